// How SendFile moves a file into a plain connection: the kernel hands the
// pages of the page cache to the socket (sendfile), or the program reads a
// chunk into memory and sends it.
//
// Measured with vsftpd as the receiver (bench/upload_link_bench.sh): on
// loopback the receiver takes longer over what sendfile hands it, since the
// kernel passes the sender's buffers on as they are, and the copy is the
// faster upload; across a veth pair the two are level, and sendfile spares
// the sender the copy.
#pragma once

#include "SocketAddress.h"

#include <QStringView>

enum class TFileSendPath { Kernel, Copy };

// The path for a connection from Local to Peer: a copy when the peer is this
// machine (a loopback address, or the connection's own address), else
// sendfile. Forced, when it is "sendfile" or "copy", wins over the rule
// (benchmarks compare the two on one link with it); any other text leaves the
// choice to the rule.
TFileSendPath ChooseFileSendPath(const TSocketAddress& Local, const TSocketAddress& Peer, QStringView Forced);
// The same, with Forced from the environment variable KOLBREX_FILE_SEND.
TFileSendPath FileSendPathFor(const TSocketAddress& Local, const TSocketAddress& Peer);
