#include "LocalFiles.h"

#include <ByteText.h>
#include <LocalFile.h>
#include <SockErrors.h>
#include <Wildcard.h>
#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString FileNamePart(const QString& path)
{
    qsizetype cut = -1;
    for (QChar separator : {u'/', u'\\', u':'})
        cut = std::max(cut, path.lastIndexOf(separator));
    return path.mid(cut + 1);
}

QString FolderPart(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString InOutErrorText(int errnum)
{
    switch (errnum) {
    case ENOENT:
        return QStringLiteral("File not found");
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
        return QStringLiteral("File access denied");
    default:
        return QStringLiteral("I/O error %1").arg(errnum);
    }
}

void MakeFolderFor(const QString& filePath)
{
    const QString folder = FolderPart(filePath);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(TextToBytes(folder).toStdString()), error);
    if (error)
        throw EFileError(QStringLiteral("Cannot create folder %1: %2").arg(folder, InOutErrorText(error.value())));
}

qint64 LocalFileSize(const QString& path)
{
    const int fd = ::open(TextToBytes(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw EFileError(InOutErrorText(errno));
    struct stat info {};
    const int result = ::fstat(fd, &info);
    const int error = errno;
    ::close(fd);
    if (result != 0)
        throw EFileError(InOutErrorText(error));
    return qint64(info.st_size);
}

QList<LocalMatch> ExpandLocalMask(const QString& mask)
{
    const QString dir = mask.left(mask.lastIndexOf(u'/') + 1);
    const QString pattern = mask.mid(dir.size());
    QList<LocalMatch> matches;
    // Files only: no folders, no hidden entries, no devices, pipes or sockets.
    for (const QString& name : LocalFilesIn(dir)) {
        if (!MatchesPattern(name, pattern))
            continue;
        const QString path = dir + name;
        matches.append({path, LocalFileSize(path), FileNamePart(name)});
    }
    return matches;
}

RemotePath SplitRemotePath(const QString& file)
{
    QString p = file;
    p.replace(u'/', u'\\');
    const qsizetype cut = std::max(p.lastIndexOf(u'\\'), p.lastIndexOf(u':'));
    QString dir = p.left(cut + 1);
    // A trailing "\" goes, unless it is the root or follows a drive or another "\".
    if (dir.size() > 1 && dir.back() == u'\\' && dir[dir.size() - 2] != u':' && dir[dir.size() - 2] != u'\\')
        dir.chop(1);
    dir.replace(u'\\', u'/');
    return {dir, FileNamePart(p)};
}

quint8 JobTypeFromValue(qint32 value)
{
    if (value < 0 || value > 255)
        throw ERangeError();
    return quint8(value);
}

bool IsSafeListingName(const QString& name)
{
    if (name.isEmpty() || name == u"." || name == u"..")
        return false;
    return !name.contains(u'/') && !name.contains(u'\\') && !name.contains(u':');
}
