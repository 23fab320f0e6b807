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

// Throws EFileError ("Folder not writable, the source cannot be removed:
// <path>", with the system's error number) when the folder of a source that
// the job removes after its upload refuses the removal: that takes write
// access to the folder, whatever the file's own mode.
void CheckRemovable(const QString& path);

// Whether a local file's system error lasts for the whole run, so that
// retrying the entry every 10 seconds cannot help: the name or path cannot
// exist here (too long, a file where a folder must be, a link or something
// other than a regular file in the way, a file too large for the file
// system), an upload's source is gone, or the file system is read-only (a
// service sandbox's folder stays so for the run). Refused access passes, as
// an operator may mend it while the agent waits; so do a full disk, I/O
// errors and everything else.
bool IsLastingLocalError(int errnum);

// One local file found by ExpandLocalMask.
struct LocalMatch
{
    QString LocalPath;  // the mask's folder part + the file's name
    QString RemoteName; // FileNamePart of the file's name
};

// The files that match a local mask such as "/data/out/*.txt", in byte order
// of their names, so that every run sends them in the same order. "*" and "?" match the file-name part, with case;
// folders, hidden entries (names starting with ".") and special files are
// skipped. A folder that does not exist matches nothing.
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
