#include "SpoolFolders.h"

#include "JobName.h"

#include <QDateTime>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes Bytes to a new file at Path (mode 0600); false when it exists or fails.
bool WriteNewFile(const QByteArray& Path, const QByteArray& Bytes)
{
    const int fd = ::open(Path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    qsizetype done = 0;
    while (done < Bytes.size()) {
        const ssize_t n = ::write(fd, Bytes.constData() + done, size_t(Bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    const bool ok = done == Bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok)
        ::unlink(Path.constData());
    return ok;
}

std::optional<QByteArray> ReadSmallFile(const QByteArray& Path)
{
    const int fd = ::open(Path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    ::close(fd);
    return bytes;
}

bool MakeFolder(const QByteArray& Path)
{
    if (::mkdir(Path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    // Not through a link; and 0700 whatever the umask or a setgid spool gave it.
    if (::lstat(Path.constData(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = EEXIST;
        return false;
    }
    return ::chmod(Path.constData(), 0700) == 0;
}

// Moves From to To unless To exists.
bool MoveNoReplace(const QByteArray& From, const QByteArray& To)
{
    if (::renameat2(AT_FDCWD, From.constData(), AT_FDCWD, To.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without it (NFS): a link cannot replace either.
    if (::link(From.constData(), To.constData()) != 0)
        return false;
    ::unlink(From.constData());
    return true;
}

// Gives To the times of From; true when From has none to give.
bool KeepTime(const QByteArray& From, const QByteArray& To)
{
    struct stat info {};
    if (::lstat(From.constData(), &info) != 0)
        return true;
    const timespec times[2] = {info.st_atim, info.st_mtim};
    return ::utimensat(AT_FDCWD, To.constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<QByteArray> Names(const QByteArray& Folder)
{
    std::vector<QByteArray> names;
    DIR* dir = ::opendir(Folder.constData());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

} // namespace

TFolderLock::TFolderLock(const QByteArray& Folder)
    : fd_(::open(Folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (fd_ >= 0)
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
}

TFolderLock::~TFolderLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

TSpoolFolders::TSpoolFolders(QByteArray Spool)
    : spool_(std::move(Spool)), running_(spool_ + "/running"), failed_(spool_ + "/failed")
{
}

std::optional<QString> TSpoolFolders::Prepare() const
{
    for (const QByteArray& folder : {running_, failed_}) {
        if (MakeFolder(folder))
            continue;
        if (errno == EEXIST || errno == 0)
            return QStringLiteral("%1 is not a folder: the runner keeps its jobs there (a job of that name must be renamed)")
                .arg(QString::fromLocal8Bit(folder));
        return QStringLiteral("cannot make %1: %2").arg(QString::fromLocal8Bit(folder), QString::fromLocal8Bit(std::strerror(errno)));
    }
    return std::nullopt;
}

std::vector<TSpoolEntry> TSpoolFolders::List() const
{
    std::vector<TSpoolEntry> entries;
    for (const QByteArray& name : Names(spool_)) {
        const QByteArray path = SpoolPath(name);
        struct stat info {};
        if (::lstat(path.constData(), &info) != 0)
            continue;
        TSpoolEntry entry{name, TEntryKind::Other, 0, qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000};
        if (S_ISLNK(info.st_mode))
            entry.Kind = TEntryKind::Link;
        else if (S_ISDIR(info.st_mode))
            entry.Kind = TEntryKind::Folder;
        else if (S_ISREG(info.st_mode))
            entry.Kind = TEntryKind::File;
        if (entry.Kind == TEntryKind::File && IsJobName(name)) {
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            entry.OpenError = fd < 0 ? errno : 0;
            if (fd >= 0)
                ::close(fd);
        }
        entries.push_back(entry);
    }
    return entries;
}

std::optional<QByteArray> TSpoolFolders::Claim(const QByteArray& Name, const QByteArray& FolderName,
                                                const TClaim& Record) const
{
    // The folder gets its record before it gets its final name, so that a
    // claim folder is never seen without one.
    const QByteArray making = running_ + "/.new." + FolderName;
    const QByteArray folder = running_ + '/' + FolderName;
    if (!MakeFolder(making) || !WriteNewFile(making + "/.claim", FormatClaim(Record))
        || !WriteNewFile(making + "/.name", Name)
        || ::rename(making.constData(), folder.constData()) != 0) {
        Release(making);
        return std::nullopt;
    }
    // The claim itself: of two runners, one renames the job, the other finds it gone.
    if (::rename(SpoolPath(Name).constData(), JobPath(folder).constData()) != 0) {
        Release(folder);
        return std::nullopt;
    }
    // Replaced by something else since it was listed: not a job to run.
    if (!IsRegularFile(JobPath(folder))) {
        MoveNoReplace(JobPath(folder), SpoolPath(Name));
        Release(folder);
        return std::nullopt;
    }
    ::chmod(JobPath(folder).constData(), 0600); // a job of another owner stays as it was
    return folder;
}

bool TSpoolFolders::WriteRecord(const QByteArray& Folder, const TClaim& Record) const
{
    const QByteArray next = Folder + "/.claim.new";
    ::unlink(next.constData());
    return WriteNewFile(next, FormatClaim(Record)) && ::rename(next.constData(), (Folder + "/.claim").constData()) == 0;
}

std::optional<TClaim> TSpoolFolders::ReadRecord(const QByteArray& Folder) const
{
    const std::optional<QByteArray> text = ReadSmallFile(Folder + "/.claim");
    return text ? ParseClaim(*text) : std::nullopt;
}

std::vector<QByteArray> TSpoolFolders::Claims() const
{
    std::vector<QByteArray> folders;
    for (const QByteArray& name : Names(running_))
        if (IsJobName(name))
            folders.push_back(running_ + '/' + name);
    return folders;
}

qint64 TSpoolFolders::RecordAge(const QByteArray& Folder) const
{
    struct stat info {};
    if (::lstat((Folder + "/.claim").constData(), &info) != 0)
        return 0;
    return std::max<qint64>(0, QDateTime::currentSecsSinceEpoch() - info.st_mtim.tv_sec);
}

std::optional<QByteArray> TSpoolFolders::NameIn(const QByteArray& Folder) const
{
    const std::optional<QByteArray> name = ReadSmallFile(Folder + "/.name");
    return name && IsJobName(*name) && !name->contains('/') ? name : std::nullopt;
}

bool TSpoolFolders::KeepCopy(const QByteArray& Folder) const
{
    const std::optional<QByteArray> bytes = ReadSmallFile(JobPath(Folder));
    return bytes && WriteNewFile(CopyPath(Folder), *bytes) && KeepTime(JobPath(Folder), CopyPath(Folder));
}

bool TSpoolFolders::PutBack(const QByteArray& Folder, const QByteArray& Name) const
{
    const QByteArray job = JobPath(Folder);
    const QByteArray from = IsRegularFile(job) ? job : CopyPath(Folder);
    // The job goes back as old as it came: the agent's Finished=0 is no
    // writer still at work, and the job need not wait to settle.
    if (from == job)
        KeepTime(CopyPath(Folder), job);
    return MoveNoReplace(from, SpoolPath(Name));
}

std::optional<QByteArray> TSpoolFolders::MoveToFailed(const QByteArray& From, const QByteArray& Name,
                                                      const QString& Reason) const
{
    static std::atomic<int> sequence{0};
    const QByteArray folder = failed_ + '/'
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1() + '.'
        + QByteArray::number(::getpid()) + '.' + QByteArray::number(++sequence);
    if (!MakeFolder(folder))
        return std::nullopt;
    if (::rename(From.constData(), (folder + '/' + Name).constData()) != 0) {
        ::rmdir(folder.constData());
        return std::nullopt;
    }
    WriteNewFile(folder + "/.reason", Reason.toUtf8() + '\n');
    return folder;
}

void TSpoolFolders::Release(const QByteArray& Folder) const
{
    // The runner's own records only: a job left in it keeps the folder.
    for (const QByteArray& name : Names(Folder))
        if (name != "job")
            ::unlink((Folder + '/' + name).constData());
    ::rmdir(Folder.constData());
}

bool IsRegularFile(const QByteArray& Path)
{
    struct stat info {};
    return ::lstat(Path.constData(), &info) == 0 && S_ISREG(info.st_mode);
}

quint64 ProcessStart(qint64 Pid)
{
    const std::optional<QByteArray> stat = ReadSmallFile("/proc/" + QByteArray::number(Pid) + "/stat");
    if (!stat)
        return 0;
    // After the command's closing parenthesis: state is field 3, start time field 22.
    const QList<QByteArray> fields = stat->mid(stat->lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

bool ProcessAlive(const TProcessId& Process)
{
    if (Process.Pid <= 0 || (::kill(pid_t(Process.Pid), 0) != 0 && errno != EPERM))
        return false;
    const quint64 start = ProcessStart(Process.Pid);
    return Process.Start == 0 || start == 0 || start == Process.Start;
}
