/*
 * Builds the message texts of the exception classes and words errno values as short reasons.
 */
#include "SockErrors.h"

#include <cerrno>
#include <cstring>

// The UTF-8 copy is kept as a member so that the pointer what() returns stays valid as long as the
// exception does.
Exception::Exception(const QString& Message)
    : FMessage(Message), FUtf8(Message.toUtf8())
{
}

EAbortError::EAbortError() : ESockError(QStringLiteral("Socket send aborted")) {}

ERangeError::ERangeError() : Exception(QStringLiteral("Range check error")) {}

// ENOENT with "a.txt" and no Reason gives "File not found: a.txt"; a given Reason replaces only
// the wording, and FErrno still keeps the number.
EFileError::EFileError(int Errno, const QString& FileName, const QString& Reason)
    : Exception((Reason.isEmpty() ? LocalErrorText(Errno) : Reason) + QStringLiteral(": ") + FileName),
      FErrno(Errno)
{
}

EFileError EFileError::CannotOpen(const QString& FileName, const QString& Reason)
{
    // The one-argument constructor leaves FErrno at its default of 0.
    return EFileError(Reason + QStringLiteral(": ") + FileName);
}

QString LocalErrorText(int Errno)
{
    switch (Errno) {
    case ENOENT:
        return QStringLiteral("File not found");
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
        return QStringLiteral("File access denied");
    case ENXIO:
        return QStringLiteral("Not a regular file");
    case ELOOP:
        return QStringLiteral("Symbolic link in the way");
    default:
        return QString::fromLocal8Bit(std::strerror(Errno));
    }
}
