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

// A claim or failed folder, opened for the files in it. A member of the
// spool's group may plant a link where such a folder was: the runner never
// works through it (it would delete or write whatever the link leads to).
class TFolder
{
public:
    explicit TFolder(const QByteArray& Path)
        : fd_(::open(Path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
    {
    }
    ~TFolder()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TFolder(const TFolder&) = delete;
    TFolder& operator=(const TFolder&) = delete;

    int Fd() const { return fd_; }
    bool Open() const { return fd_ >= 0; }

private:
    int fd_;
};

// The folder of a path in a claim folder, and the name in it.
std::pair<QByteArray, QByteArray> Split(const QByteArray& Path)
{
    const qsizetype slash = Path.lastIndexOf('/');
    return {Path.left(slash), Path.mid(slash + 1)};
}

// Writes Bytes to a new file Name in Folder (mode 0600); false when it exists or fails.
bool WriteNewFile(const TFolder& Folder, const char* Name, const QByteArray& Bytes)
{
    const int fd = ::openat(Folder.Fd(), Name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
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
        ::unlinkat(Folder.Fd(), Name, 0);
    return ok;
}

// Reads the file Name in the folder At (AT_FDCWD: Name is a path).
std::optional<QByteArray> ReadSmallFile(int At, const char* Name)
{
    const int fd = ::openat(At, Name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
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
        // The lstat succeeded, so the reason is set by hand: Prepare words its message by this
        // value.
        errno = EEXIST;
        return false;
    }
    return ::chmod(Path.constData(), 0700) == 0;
}

// Moves From (in the folder At) to To unless To exists.
bool MoveNoReplace(int At, const QByteArray& From, const QByteArray& To)
{
    if (::renameat2(At, From.constData(), AT_FDCWD, To.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without it (NFS): a link cannot replace either.
    if (::linkat(At, From.constData(), AT_FDCWD, To.constData(), 0) != 0)
        return false;
    ::unlinkat(At, From.constData(), 0);
    return true;
}

// Gives To the times of From, both in Folder; true when From has none to give.
bool KeepTime(const TFolder& Folder, const char* From, const char* To)
{
    struct stat info {};
    if (::fstatat(Folder.Fd(), From, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    const timespec times[2] = {info.st_atim, info.st_mtim};
    return ::utimensat(Folder.Fd(), To, times, AT_SYMLINK_NOFOLLOW) == 0;
}

// The names in Folder; none when it is a link (see TFolder).
std::vector<QByteArray> Names(const QByteArray& Folder)
{
    std::vector<QByteArray> names;
    const int fd = ::open(Folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return names;
    }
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
        // The entry may have gone since the folder was read, for instance to another runner's
        // claim.
        if (::lstat(path.constData(), &info) != 0)
            continue;
        // The time in milliseconds: 12 s and 345678901 ns give 12345.
        TSpoolEntry entry{name, TEntryKind::Other, 0, qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000};
        if (S_ISLNK(info.st_mode))
            entry.Kind = TEntryKind::Link;
        else if (S_ISDIR(info.st_mode))
            entry.Kind = TEntryKind::Folder;
        else if (S_ISREG(info.st_mode))
            entry.Kind = TEntryKind::File;
        if (entry.Kind == TEntryKind::File && IsJobName(name)) {
            // Opened only to learn whether it can be read; the errno goes into the entry for
            // whoever decides on the job.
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
    const bool made = MakeFolder(making);
    const TFolder draft(making);
    if (!made || !WriteNewFile(draft, ".claim", FormatClaim(Record)) || !WriteNewFile(draft, ".name", Name)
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
    const TFolder claim(folder);
    if (!IsRegularFileIn(folder, "job")) {
        MoveNoReplace(claim.Fd(), "job", SpoolPath(Name));
        Release(folder);
        return std::nullopt;
    }
    ::fchmodat(claim.Fd(), "job", 0600, 0); // a job of another owner stays as it was
    return folder;
}

bool TSpoolFolders::WriteRecord(const QByteArray& Folder, const TClaim& Record) const
{
    const TFolder claim(Folder);
    ::unlinkat(claim.Fd(), ".claim.new", 0);
    return claim.Open() && WriteNewFile(claim, ".claim.new", FormatClaim(Record))
        && ::renameat(claim.Fd(), ".claim.new", claim.Fd(), ".claim") == 0;
}

std::optional<TClaim> TSpoolFolders::ReadRecord(const QByteArray& Folder) const
{
    const TFolder claim(Folder);
    const std::optional<QByteArray> text = claim.Open() ? ReadSmallFile(claim.Fd(), ".claim") : std::nullopt;
    return text ? ParseClaim(*text) : std::nullopt;
}

std::vector<QByteArray> TSpoolFolders::Claims() const
{
    std::vector<QByteArray> folders;
    // The test for a leading dot leaves out the ".new." folders of claims still being made.
    for (const QByteArray& name : Names(running_))
        if (IsJobName(name))
            folders.push_back(running_ + '/' + name);
    return folders;
}

qint64 TSpoolFolders::RecordAge(const QByteArray& Folder) const
{
    const TFolder claim(Folder);
    struct stat info {};
    if (!claim.Open() || ::fstatat(claim.Fd(), ".claim", &info, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    return std::max<qint64>(0, QDateTime::currentSecsSinceEpoch() - info.st_mtim.tv_sec);
}

std::optional<QByteArray> TSpoolFolders::NameIn(const QByteArray& Folder) const
{
    const TFolder claim(Folder);
    const std::optional<QByteArray> name = claim.Open() ? ReadSmallFile(claim.Fd(), ".name") : std::nullopt;
    return name && IsJobName(*name) && !name->contains('/') ? name : std::nullopt;
}

bool TSpoolFolders::KeepCopy(const QByteArray& Folder) const
{
    const TFolder claim(Folder);
    const std::optional<QByteArray> bytes = claim.Open() ? ReadSmallFile(claim.Fd(), "job") : std::nullopt;
    return bytes && WriteNewFile(claim, ".copy", *bytes) && KeepTime(claim, "job", ".copy");
}

bool TSpoolFolders::PutBack(const QByteArray& Folder, const QByteArray& Name) const
{
    const TFolder claim(Folder);
    if (!claim.Open())
        return false;
    const bool job = IsRegularFileIn(Folder, "job");
    // The job goes back as old as it came: the agent's Finished=0 is no
    // writer still at work, and the job need not wait to settle.
    if (job)
        KeepTime(claim, ".copy", "job");
    return MoveNoReplace(claim.Fd(), job ? "job" : ".copy", SpoolPath(Name));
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
    const auto [fromFolder, fromName] = Split(From);
    const TFolder source(fromFolder), target(folder);
    if (!source.Open() || !target.Open()
        || ::renameat(source.Fd(), fromName.constData(), target.Fd(), Name.constData()) != 0) {
        ::rmdir(folder.constData());
        return std::nullopt;
    }
    WriteNewFile(target, ".reason", Reason.toUtf8() + '\n');
    return folder;
}

void TSpoolFolders::Release(const QByteArray& Folder) const
{
    const TFolder claim(Folder);
    struct stat info {};
    if (!claim.Open()) {
        // A link planted in its place goes, and nothing it leads to.
        if (::lstat(Folder.constData(), &info) == 0 && S_ISLNK(info.st_mode))
            ::unlink(Folder.constData());
        return;
    }
    // The runner's own records only: a job left in it keeps the folder.
    for (const QByteArray& name : Names(Folder))
        if (name != "job")
            ::unlinkat(claim.Fd(), name.constData(), 0);
    ::rmdir(Folder.constData());
}

bool IsRegularFile(const QByteArray& Path)
{
    struct stat info {};
    return ::lstat(Path.constData(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsRegularFileIn(const QByteArray& Folder, const char* Name)
{
    const TFolder in(Folder);
    struct stat info {};
    return in.Open() && ::fstatat(in.Fd(), Name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

quint64 ProcessStart(qint64 Pid)
{
    const std::optional<QByteArray> stat = ReadSmallFile(AT_FDCWD, ("/proc/" + QByteArray::number(Pid) + "/stat").constData());
    if (!stat)
        return 0;
    // After the command's closing parenthesis: state is field 3, start time field 22.
    const QList<QByteArray> fields = stat->mid(stat->lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

bool ProcessAlive(const TProcessId& Process)
{
    // Signal 0 only tests for the process. EPERM means that it exists but belongs to another user,
    // so it counts as running.
    if (Process.Pid <= 0 || (::kill(pid_t(Process.Pid), 0) != 0 && errno != EPERM))
        return false;
    const quint64 start = ProcessStart(Process.Pid);
    // A start time unknown on either side counts as a match, which keeps the claim held. With both
    // known, pid 42 recorded at 900 and now showing 1500 is another process, and the recorded one
    // is gone.
    return Process.Start == 0 || start == 0 || start == Process.Start;
}
