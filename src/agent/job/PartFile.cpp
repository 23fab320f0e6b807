#include "PartFile.h"

#include "LocalFiles.h"

#include <ByteText.h>
#include <LocalFile.h>
#include <SockErrors.h>

#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void Sync(const QString& Path, int Flags)
{
    const int fd = ::open(TextToBytes(Path).constData(), O_RDONLY | O_CLOEXEC | Flags);
    if (fd < 0)
        throw EFileError(errno, Path);
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced)
        throw EFileError(error, Path);
}

} // namespace

QString PartPath(const QString& Local)
{
    return Local + QStringLiteral(".kolbrex-part");
}

void PreparePart(const QString& Local)
{
    const QString folder = FolderPart(Local);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(TextToBytes(folder).toStdString()), error);
    if (error)
        throw EFileError(error.value(), folder);
    // The job named Local: a failure names it too.
    const QString part = PartPath(Local);
    try {
        // A part that is not the agent's own is not resumed from, nor written through.
        if (!IsOwnPart(part))
            DiscardPart(part);
        CheckLocalTarget(part);
    } catch (const EFileError& E) {
        throw EFileError(E.Errno(), Local);
    }
    struct stat info {};
    if (::lstat(TextToBytes(Local).constData(), &info) == 0 && S_ISDIR(info.st_mode))
        throw EFileError(EISDIR, Local);
}

bool IsOwnPart(const QString& Part)
{
    struct stat info {};
    return ::lstat(TextToBytes(Part).constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1
        && info.st_uid == ::geteuid();
}

void DiscardPart(const QString& Part)
{
    if (::unlink(TextToBytes(Part).constData()) != 0 && errno != ENOENT)
        throw EFileError(errno, Part);
}

void DeliverPart(const QString& Part, const QString& Local)
{
    Sync(Part, O_NOFOLLOW);
    if (::rename(TextToBytes(Part).constData(), TextToBytes(Local).constData()) != 0)
        throw EFileError(errno, Local);
    Sync(FolderPart(Local), O_DIRECTORY);
}
