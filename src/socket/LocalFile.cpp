#include "LocalFile.h"

#include "ByteText.h"
#include "SockErrors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void OpenLocalFile(QFile& File, const QString& Name, QIODevice::OpenMode Mode)
{
    int Flags = O_CLOEXEC;
    const bool Reads = Mode & QIODevice::ReadOnly, Writes = Mode & QIODevice::WriteOnly;
    Flags |= Reads && Writes ? O_RDWR : Writes ? O_WRONLY : O_RDONLY;
    if (Writes && !(Mode & QIODevice::ExistingOnly))
        Flags |= O_CREAT;
    if (Writes && ((Mode & QIODevice::Truncate) || !(Reads || (Mode & QIODevice::Append))))
        Flags |= O_TRUNC;
    if (Mode & QIODevice::Append)
        Flags |= O_APPEND;
    const int Handle = ::open(TextToBytes(Name).constData(), Flags, 0666);
    if (Handle < 0)
        throw EFileError::CannotOpen(Name, QString::fromLocal8Bit(std::strerror(errno)));
    // The handle is opened already; QFile must not truncate or create again.
    const QIODevice::OpenMode Kept = Mode & ~(QIODevice::Truncate | QIODevice::NewOnly | QIODevice::ExistingOnly);
    if (!File.open(Handle, Kept, QFileDevice::AutoCloseHandle)) {
        ::close(Handle);
        throw EFileError::CannotOpen(Name, File.errorString());
    }
}

bool LocalEntryExists(const QString& Name)
{
    struct stat Info {};
    return ::stat(TextToBytes(Name).constData(), &Info) == 0;
}

bool IsLocalFile(const QString& Name)
{
    struct stat Info {};
    return ::stat(TextToBytes(Name).constData(), &Info) == 0 && S_ISREG(Info.st_mode);
}

TLocalStamp LocalStamp(const QString& Name)
{
    struct stat Info {};
    if (::stat(TextToBytes(Name).constData(), &Info) != 0)
        return {};
    return {qint64(Info.st_size), qint64(Info.st_mtim.tv_sec) * 1000000000 + Info.st_mtim.tv_nsec};
}

bool RemoveLocalFile(const QString& Name) { return ::unlink(TextToBytes(Name).constData()) == 0; }

QStringList LocalFilesIn(const QString& Folder)
{
    QByteArray Path = TextToBytes(Folder.isEmpty() ? QStringLiteral(".") : Folder);
    if (!Path.endsWith('/'))
        Path += '/';
    QList<QByteArray> Names;
    if (DIR* Dir = ::opendir(Path.constData())) {
        while (const dirent* Entry = ::readdir(Dir)) {
            const QByteArray Name(Entry->d_name);
            struct stat Info {};
            if (!Name.startsWith('.') && ::stat((Path + Name).constData(), &Info) == 0 && S_ISREG(Info.st_mode))
                Names << Name;
        }
        ::closedir(Dir);
    }
    std::sort(Names.begin(), Names.end());
    QStringList Files;
    for (const QByteArray& Name : Names)
        Files << BytesToText(Name);
    return Files;
}
