#pragma once
// Whether the job's first connect and login, having failed, may go well when
// tried again after a pause.

#include <exception>

// True for what mends itself: the server down or restarting (the connection
// refused, reset, timed out, a handshake cut off), the resolver failing for
// now, a refusal for now (FTP's 4xx, such as 421). False for what only a
// change of the job or the server mends: a refused login, a certificate or
// host key not trusted, a name that does not exist, a job the agent cannot
// carry out (everything that is no failure of the connection).
bool MayMendByRetry(const std::exception& Failure);
