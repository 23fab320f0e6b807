#include "TransferLog.h"

#include "LocalFiles.h"

#include <QCoreApplication>
#include <QFile>
#include <SockErrors.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

QString ExceptionText(const std::exception& E)
{
    if (const auto* own = dynamic_cast<const Exception*>(&E))
        return own->Message();
    return QString::fromUtf8(E.what());
}

TTransferLog::TTransferLog(QString path, TClock clock)
    : path_(std::move(path)), clock_(std::move(clock))
{
}

QString TTransferLog::DefaultPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/transfer.log");
}

QString TTransferLog::DT() const
{
    const std::time_t now = clock_ ? clock_() : std::time(nullptr);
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

void TTransferLog::WriteLog(const QString& Line)
{
    if (OnShow)
        OnShow(QStringLiteral("Log: ") + Line);

    const QByteArray name = QFile::encodeName(path_);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw EFileError(InOutErrorText(errno));

    const QByteArray bytes = Line.toUtf8() + "\r\n";
    qsizetype written = 0;
    int error = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        written += n;
    }
    if (::close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error != 0)
        throw EFileError(InOutErrorText(error));
}
