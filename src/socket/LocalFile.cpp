#include "LocalFile.h"

#include "ByteText.h"
#include "SockErrors.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void AdoptHandle(QFile& File, int Handle, const QString& Name, QIODevice::OpenMode Mode)
{
    // The handle is opened already; QFile must not truncate or create again.
    const QIODevice::OpenMode Kept = Mode & ~(QIODevice::Truncate | QIODevice::NewOnly | QIODevice::ExistingOnly);
    if (!File.open(Handle, Kept, QFileDevice::AutoCloseHandle)) {
        ::close(Handle);
        throw EFileError::CannotOpen(Name, File.errorString());
    }
}

// 0 for a regular file; else the error that stands for its kind.
int KindError(const struct stat& Info)
{
    return S_ISREG(Info.st_mode) ? 0 : S_ISDIR(Info.st_mode) ? EISDIR : S_ISLNK(Info.st_mode) ? ELOOP : ENXIO;
}

// Opens Name with Flags, refusing anything but a regular file, and tells
// its size. O_NONBLOCK keeps a pipe without its other end from holding the
// open; callers truncate only once the kind of file is known.
int OpenRegularFile(const QString& Name, int Flags, qint64& Size)
{
    const int Handle = ::open(TextToBytes(Name).constData(), Flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (Handle < 0)
        throw EFileError(errno, Name);
    struct stat Info {};
    const int Error = ::fstat(Handle, &Info) != 0 ? errno : KindError(Info);
    if (Error != 0) {
        ::close(Handle);
        throw EFileError(Error, Name);
    }
    ::fcntl(Handle, F_SETFL, ::fcntl(Handle, F_GETFL) & ~O_NONBLOCK);
    Size = qint64(Info.st_size);
    return Handle;
}

qint64 RegularFileSize(const QString& Name, int Flags)
{
    qint64 Size = 0;
    ::close(OpenRegularFile(Name, O_RDONLY | Flags, Size));
    return Size;
}

} // namespace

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
        throw EFileError(errno, Name);
    AdoptHandle(File, Handle, Name, Mode);
}

void OpenLocalTarget(QFile& File, const QString& Name, bool Append)
{
    // Never through a link at the last component: a file outside the
    // destination folder would be written through it.
    qint64 Size = 0;
    const int Handle = OpenRegularFile(Name, O_NOFOLLOW | (Append ? O_WRONLY | O_APPEND : O_WRONLY | O_CREAT), Size);
    // Emptied only now that it is known to be a regular file of its own.
    if (!Append && Size > 0 && ::ftruncate(Handle, 0) != 0) {
        const int Error = errno;
        ::close(Handle);
        throw EFileError(Error, Name);
    }
    AdoptHandle(File, Handle, Name,
                QIODevice::WriteOnly | QIODevice::Unbuffered | (Append ? QIODevice::Append : QIODevice::NotOpen));
}

void CheckLocalTarget(const QString& Name)
{
    const QByteArray Path = TextToBytes(Name);
    struct stat Info {};
    int Error = 0;
    if (::lstat(Path.constData(), &Info) == 0) {
        Error = KindError(Info);
        if (Error == 0 && ::faccessat(AT_FDCWD, Path.constData(), W_OK, AT_EACCESS) != 0)
            Error = errno;
    } else if (errno != ENOENT) {
        Error = errno;
    } else {
        // No file yet: its folder must take a new one.
        const qsizetype Slash = Path.lastIndexOf('/');
        const QByteArray Folder = Slash < 0 ? QByteArray(".") : Slash == 0 ? QByteArray("/") : Path.left(Slash);
        if (::faccessat(AT_FDCWD, Folder.constData(), W_OK | X_OK, AT_EACCESS) != 0)
            Error = errno;
    }
    if (Error != 0)
        throw EFileError(Error, Name);
}

qint64 LocalTargetSize(const QString& Name) { return RegularFileSize(Name, O_NOFOLLOW); }

qint64 LocalSourceSize(const QString& Name) { return RegularFileSize(Name, 0); }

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
