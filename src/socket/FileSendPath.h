// How SendFile moves a file into a plain connection: the kernel hands the
// pages of the page cache to the socket (sendfile), or the program reads a
// chunk into memory and sends it.
//
// Measured with vsftpd as the receiver (bench/upload_link_bench.sh): the copy
// is the faster upload on loopback and at least level across a veth pair, and
// on both the receiver works less. On those links the kernel passes the
// sender's buffers to the receiver as they are, and the receiver takes longer
// over what sendfile built. Through a network
// device the receiving kernel builds its own buffers, and sendfile spares the
// sender the copy.
#pragma once

#include "SocketAddress.h"

#include <QStringView>

enum class TFileSendPath { Kernel, Copy };

// The path for a connection from Local to Peer: a copy when the bytes stay in
// this kernel (a loopback peer, a connection to the machine's own address, or
// a Local address on a virtual interface such as a veth or a bridge), else
// sendfile. LocalOnDevice: Local belongs to an interface with a network
// device behind it (see LocalOnNetworkDevice). Forced, when it is "sendfile"
// or "copy", wins over the rule (benchmarks compare the two on one link with
// it); any other text leaves the choice to the rule.
TFileSendPath ChooseFileSendPath(const TSocketAddress& Local, const TSocketAddress& Peer, bool LocalOnDevice,
                                 QStringView Forced);
// Whether the interface that holds Address has a network device behind it
// (its /sys/class/net entry links to one); true when that cannot be told, so
// an unknown link keeps sendfile.
bool LocalOnNetworkDevice(const TSocketAddress& Address);
// The path for a connected socket's file, with Forced from the environment
// variable KOLBREX_FILE_SEND.
TFileSendPath FileSendPathFor(const TSocketAddress& Local, const TSocketAddress& Peer);
