// ERemoteRefusal: the server refused a request (a reply, a status code) and
// the session goes on. Each protocol's own refusal descends from it, so the
// job can tell "the server said no" from a lost connection without reading
// the protocol's codes.
#pragma once

#include <SockErrors.h>

class ERemoteRefusal : public Exception {
public:
    using Exception::Exception;
    // The server refused for now (busy, too many users, going down), so the
    // same request may be granted later; not a refused login or a missing file.
    virtual bool ForNow() const { return false; }
};

// The most of a listing the agent takes in: beyond it, memory and Remote.dir
// would grow with whatever a server sends.
constexpr qint64 MostListingBytes = qint64(256) << 20;

// A listing larger than MostListingBytes: the folder is not listed, and the
// session goes on.
class EListingTooLarge : public ERemoteRefusal {
public:
    EListingTooLarge() : ERemoteRefusal(QStringLiteral("Listing too large: more than %1 MiB").arg(MostListingBytes >> 20)) {}
};
