// Exceptions of the SFTP client.
#pragma once

#include "SockErrors.h"

#include <QtGlobal>

// A failure of the SSH session or of an SFTP request. Status is the SFTP
// status code the server answered (see TSftpStatus), or 0 when the failure
// is no answer of the server's (a broken packet, a refused login).
class ESftpError : public Exception {
public:
    explicit ESftpError(const QString& Message, quint32 Status = 0) : Exception(Message), FStatus(Status) {}
    quint32 Status() const noexcept { return FStatus; }

private:
    quint32 FStatus;
};

// The server's host key is not one the job trusts: nothing was offered to it.
class EHostKeyError : public ESftpError {
public:
    using ESftpError::ESftpError;
};
