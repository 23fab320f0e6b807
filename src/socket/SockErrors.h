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

// A host name that gives nothing to connect to: it does not exist, or has
// no address of the family asked for ("Null Remote Address"). A lookup that
// failed for now (the resolver unreachable) is a plain ESockError.
class EHostNotFound : public ESockError {
public:
    using ESockError::ESockError;
};

// The server's certificate is not one the connection trusts; nothing was
// sent over it.
class ETlsTrustError : public ESockError {
public:
    using ESockError::ESockError;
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

// A local file that cannot be opened, read or written. Every such message
// reads "<reason>: <file name>", so a log line tells which file failed.
class EFileError : public Exception {
public:
    using Exception::Exception;
    // The reason as LocalErrorText words the system's error number (or as
    // Reason says, when given); Errno keeps the number for whoever must tell
    // a lasting failure from a passing one.
    EFileError(int Errno, const QString& FileName, const QString& Reason = {});
    // With the reason the file layer gave (for an open or a write); Errno is then 0.
    static EFileError CannotOpen(const QString& FileName, const QString& Reason);

    int Errno() const noexcept { return FErrno; } // 0: no system error number known
private:
    int FErrno = 0;
};

// The reason for a system error on a local file: "File not found", "File
// access denied", "Not a regular file" (ENXIO, which the local-file layer also
// uses for pipes and devices), "Symbolic link in the way" (ELOOP), else the
// system's own words ("File name too long", "Not a directory", ...).
QString LocalErrorText(int Errno);
