#include "LocalFiles.h"

#include <ByteText.h>
#include <LocalFile.h>
#include <SockErrors.h>
#include <Wildcard.h>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

QString FileNamePart(const QString& path)
{
    // Without a separator cut stays -1, and mid(0) returns the whole text; a path ending in one
    // gives an empty name.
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

void CheckRemovable(const QString& path)
{
    // AT_EACCESS tests the effective user, the one a removal would run as, instead of the real
    // one.
    if (::faccessat(AT_FDCWD, TextToBytes(FolderPart(path)).constData(), W_OK | X_OK, AT_EACCESS) != 0)
        throw EFileError(errno, path, QStringLiteral("Folder not writable, the source cannot be removed"));
}

bool IsLastingLocalError(int errnum)
{
    switch (errnum) {
    case ENAMETOOLONG:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENXIO:
    case EFBIG:
    case EINVAL:
    case EILSEQ:
    case ENOENT:
    case EROFS:
        return true;
    default:
        return false;
    }
}

QList<LocalMatch> ExpandLocalMask(const QString& mask)
{
    // A mask without "/" leaves dir empty and is all pattern.
    const QString dir = mask.left(mask.lastIndexOf(u'/') + 1);
    const QString pattern = mask.mid(dir.size());
    QList<LocalMatch> matches;
    // Files only: no folders, no hidden entries, no devices, pipes or sockets.
    for (const QString& name : LocalFilesIn(dir)) {
        if (!MatchesPattern(name, pattern))
            continue;
        // The two names can differ: a local file "a:b.txt" is sent as "b.txt".
        matches.append({dir + name, FileNamePart(name)});
    }
    return matches;
}

// "/pub/a.txt" becomes "\pub\a.txt", is cut to "\pub\", loses the trailing "\" and returns as
// "/pub"; "C:\a.txt" keeps its separator and gives "C:/".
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
    // Checked before the cast, which would turn 256 into 0 and so an upload into a download.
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
