// How SendFile moves a file into a plain connection: the kernel hands the
// pages of the page cache to the socket (sendfile), or the program reads a
// chunk into memory and sends it. Which is faster depends on the link, not on
// the file: see the README's Performance section for the measurements the
// rule follows.
#pragma once

#include "SocketAddress.h"

#include <QStringView>

enum class TFileSendPath { Kernel, Copy };

// The path for a file sent to Peer. Forced, when it is "sendfile" or "copy",
// wins over the rule (benchmarks compare the two on one link with it); any
// other text leaves the choice to the rule.
TFileSendPath ChooseFileSendPath(const TSocketAddress& Peer, QStringView Forced);
// The same, with Forced from the environment variable KOLBREX_FILE_SEND, read
// once per process.
TFileSendPath FileSendPathFor(const TSocketAddress& Peer);
