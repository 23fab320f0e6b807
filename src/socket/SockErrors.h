// Exception classes of the socket layer and the base class that every failure
// of the system descends from.
#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

// The general exception: one message text.
class Exception : public std::exception {
public:
    explicit Exception(const QString& Message);

    const QString& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FUtf8.constData(); }

private:
    QString FMessage;
    QByteArray FUtf8;
};

// Errors of the socket layer.
class ESockError : public Exception {
public:
    using Exception::Exception;
};

// A read or write that was canceled ("Socket send aborted").
class EAbortError : public ESockError {
public:
    EAbortError();
};

// A value outside the range its destination can hold (16-bit counts, ports,
// reply numbers, negative time-outs).
class ERangeError : public Exception {
public:
    ERangeError();
};

// A local file that cannot be opened, read or written.
class EFileError : public Exception {
public:
    using Exception::Exception;
    // "Cannot open file "<name>": <reason>" with the reason the file layer gave.
    static EFileError CannotOpen(const QString& FileName, const QString& Reason);
};
