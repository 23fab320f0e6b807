#include "SockErrors.h"

Exception::Exception(const QString& Message)
    : FMessage(Message), FUtf8(Message.toUtf8())
{
}

EAbortError::EAbortError() : ESockError(QStringLiteral("Socket send aborted")) {}

ERangeError::ERangeError() : Exception(QStringLiteral("Range check error")) {}

EFileError EFileError::CannotOpen(const QString& FileName, const QString& Reason)
{
    return EFileError(QStringLiteral("Cannot open file \"%1\": %2").arg(FileName, Reason));
}
