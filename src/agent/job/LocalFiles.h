#pragma once
// The pure pieces of building the transfer list: names, local sizes, local
// masks and remote paths. No sockets here.

#include <QList>
#include <QString>
#include <QStringView>

// The file-name part of a path that may use "/" or "\" as separators: what
// follows the last "/", "\" or ":" (the whole text when there is none).
QString FileNamePart(const QString& path);

// The folder of a local file path: up to the last "/" ("." when there is none).
// Worked out on the text, so a name that is no UTF-8 keeps its bytes.
QString FolderPart(const QString& path);

// The text of the runtime's input/output error for a system error number:
// "File not found", "File access denied" or "I/O error <n>".
QString InOutErrorText(int errnum);

// The size in bytes of a local file. The file is opened for reading and
// writing, so a file that cannot be written fails too. Throws EFileError
// with InOutErrorText of the system's error.
qint64 LocalFileSize(const QString& path);

// Creates the folder that will hold a downloaded file, with its parents,
// when it does not exist. Throws EFileError "Cannot create folder <folder>:
// <reason>" (the reason as InOutErrorText gives it).
void MakeFolderFor(const QString& filePath);

// One local file found by ExpandLocalMask.
struct LocalMatch
{
    QString LocalPath;  // the mask's folder part + the file's name
    qint64 Size = 0;    // LocalFileSize(LocalPath)
    QString RemoteName; // FileNamePart of the file's name
};

// The files that match a local mask such as "/data/out/*.txt", in byte order
// of their names, so that every run sends them in the same order. "*" and "?" match the file-name part, with case;
// folders, hidden entries (names starting with ".") and special files are
// skipped. A folder that does not exist matches nothing. Throws what
// LocalFileSize throws for a matching file.
QList<LocalMatch> ExpandLocalMask(const QString& mask);

// A remote path from a download entry, split into the folder to change into
// and the file name or mask.
struct RemotePath
{
    QString Dir;  // "pub/in" for "pub/in/a.txt", "/pub" for "/pub/a.txt", "/" for "/a.txt"
    QString Name; // FileNamePart of the path
};
RemotePath SplitRemotePath(const QString& file);

// The job's [Files] Type as the one-byte JobType: 0 downloads, anything else
// uploads. Throws ERangeError ("Range check error") outside 0..255.
quint8 JobTypeFromValue(qint32 value);

// Whether a name from a remote listing may become a local file name in the
// destination folder: not empty, not "." or "..", and free of "/", "\" and
// ":", which would lead it out of the folder or be cut away.
bool IsSafeListingName(const QString& name);
