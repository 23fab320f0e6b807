#include "TransferLog.h"

#include "ControlText.h"

#include <ByteText.h>
#include <QFile>
#include <QRegularExpression>
#include <SockErrors.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString OneLine(const QString& Text)
{
    QStringList lines = Text.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
    for (QString& line : lines)
        line = line.trimmed();
    return EscapeControls(lines.join(u' '));
}

QString ExceptionText(const std::exception& E)
{
    if (const auto* own = dynamic_cast<const Exception*>(&E))
        return LogExcerpt(own->Message());
    return LogExcerpt(QString::fromUtf8(E.what()));
}

QString LogExcerpt(const QString& Text)
{
    constexpr qsizetype Limit = 4096;
    // Spares short texts the conversion: 1365 UTF-16 units give at most 4095 bytes and pass, 1366
    // might give 4098 and are measured below.
    if (Text.size() * 3 <= Limit) // no character takes more than 3 bytes
        return Text;
    const QByteArray bytes = Text.toUtf8();
    return bytes.size() <= Limit ? Text : QString::fromUtf8(bytes.first(Limit));
}

TTransferLog::TTransferLog(QString path, TClock clock)
    : path_(std::move(path)), clock_(std::move(clock))
{
}

TTransferLog::~TTransferLog()
{
    Close();
}

std::time_t TTransferLog::Now() const
{
    return clock_ ? clock_() : std::time(nullptr);
}

QString TTransferLog::DT() const
{
    const std::time_t now = Now();
    // Many lines share a second; the text is made once for each.
    if (now == dtTime_ && !dtText_.isEmpty())
        return dtText_;
    std::tm local{};
    localtime_r(&now, &local);
    char text[128];
    const bool midnight = local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0;
    const std::size_t length = std::strftime(text, sizeof text, midnight ? "%x" : "%x %X", &local);
    dtTime_ = now;
    dtText_ = QString::fromLocal8Bit(text, qsizetype(length));
    return dtText_;
}

void TTransferLog::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Marks that no file is held, so a second Close does nothing and the next Open opens the path
    // again.
    fd_ = -1;
}

void TTransferLog::Open()
{
    // A file moved or removed by log rotation goes on receiving lines
    // otherwise; looking costs a call, so it happens once a second.
    const std::time_t now = Now();
    // With no file held this shortcut does not apply: after a failure the very next line tries
    // again, even within the same second.
    if (fd_ >= 0 && now == checkedAt_)
        return;
    checkedAt_ = now;
    const QByteArray name = QFile::encodeName(path_);
    if (fd_ >= 0) {
        struct stat atPath {};
        // Device and inode together identify a file; a failed stat, as when the name is gone, also
        // leads to reopening.
        if (::stat(name.constData(), &atPath) == 0 && atPath.st_dev == device_ && atPath.st_ino == inode_)
            return;
        Close();
    }
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        Fail(errno);
    struct stat held {};
    ::fstat(fd, &held);
    fd_ = fd;
    device_ = held.st_dev;
    inode_ = held.st_ino;
}

void TTransferLog::WriteLog(const QString& Line)
{
    // A reply's status text keeps the reply's own line end.
    const bool replyEnd = Line.endsWith(u"\r\n");
    const QString tagged = Tag + EscapeControls(QStringView(Line).chopped(replyEnd ? 2 : 0))
        + (replyEnd ? QStringLiteral("\r\n") : QString());
    if (OnShow)
        OnShow(QStringLiteral("Log: ") + tagged);

    Open();
    const QByteArray bytes = TextToBytes(tagged) + "\r\n";
    qsizetype written = 0;
    int error = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        written += n;
    }
    if (error != 0) {
        // The next line tries a fresh file (the disk may have room again).
        Close();
        Fail(error);
    }
}

void TTransferLog::WriteFailure(const QString& Line, QString Reason)
{
    // Stored first, because WriteLog can throw.
    lastFailure_ = std::move(Reason);
    WriteLog(Line);
}

void TTransferLog::Fail(int error)
{
    if (!failureShown_) {
        failureShown_ = true;
        std::fprintf(stderr, "Unable to write to %s: %s\n", TextToBytes(path_).constData(), std::strerror(error));
        std::fflush(stderr);
    }
    throw EFileError(error, path_);
}
