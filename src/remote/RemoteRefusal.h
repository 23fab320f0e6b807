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
