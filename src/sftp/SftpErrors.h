// Exceptions of the SFTP client.
#pragma once

#include <RemoteRefusal.h>

#include <QtGlobal>

// The server refused: a request (Status: the SFTP status code it answered,
// see TSftpStatus) or, with Status 0, the login. A reply that cannot be read
// is no refusal but a broken connection (ESockError).
class ESftpError : public ERemoteRefusal {
public:
    explicit ESftpError(const QString& Message, quint32 Status = 0) : ERemoteRefusal(Message), FStatus(Status) {}
    quint32 Status() const noexcept { return FStatus; }

private:
    quint32 FStatus;
};

// The server's host key is not one the job trusts: nothing was offered to it.
class EHostKeyError : public ESftpError {
public:
    using ESftpError::ESftpError;
};
