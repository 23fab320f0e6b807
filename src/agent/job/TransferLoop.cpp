#include "TransferLoop.h"

#include "AgentContext.h"
#include "dialup/DialUp.h"
#include "EntryQueue.h"
#include "LocalFiles.h"
#include "ProfileFile.h"
#include "RetryPolicy.h"
#include "SideBySide.h"
#include "TimeKeeper.h"
#include "TransferList.h"

#include <ByteText.h>
#include <EventPump.h>
#include <LocalFile.h>
#include <RemoteSession.h>
#include <SockErrors.h>

#include <QElapsedTimer>

#include <algorithm>
#include <mutex>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>

namespace {

// Returns after Milliseconds, or earlier when the program is terminating,
// keeping events running meanwhile.
void WaitMilliseconds(qint32 Milliseconds)
{
    QElapsedTimer start;
    start.start();
    pumpUntil([&] { return start.elapsed() >= Milliseconds; }, TWaitStart::CheckFirst, qMax(0, Milliseconds));
}

qint64 ToInteger(const QString& Text)
{
    const std::optional<qint64> value = ParseInteger(Text);
    if (!value)
        throw Exception(QStringLiteral("'%1' is not a valid integer value").arg(Text));
    return *value;
}

qint64 ToInteger(const QString& Text, qint64 Default)
{
    return ParseInteger(Text).value_or(Default);
}

// The file and its folder on stable storage, so that nothing a crash could
// lose is left once the server's copy is gone.
bool FlushToDisk(const QString& Path)
{
    for (const QString& Name : {Path, FolderPart(Path)}) {
        const int Fd = ::open(TextToBytes(Name).constData(), O_RDONLY | O_CLOEXEC);
        if (Fd < 0)
            return false;
        const bool Synced = ::fsync(Fd) == 0;
        ::close(Fd);
        if (!Synced)
            return false;
    }
    return true;
}

class TTransferLoop
{
public:
    TTransferLoop(TAgentContext& Context, const TTransferPlan& Plan, TEntryRecords& Entries)
        : c_(Context), s_(Context.State), lists_(Context.Lists), session_(Context.Session), plan_(Plan),
          entries_(Entries),
          download_(Plan.JobType == 0),
          kind_(download_ ? QStringLiteral("Download [TRANSFER]: ") : QStringLiteral("Upload [TRANSFER]: ")),
          times_(Context, download_)
    {
    }

    // Each entry's record tells how it went; those never reached stay skipped.
    void Run(TEntryQueue& Queue)
    {
        const qsizetype count = lists_.RemoteNameList.size();
        while (!applicationTerminating()) {
            const std::optional<qsizetype> next = Queue.Take();
            if (!next)
                break;
            const qsizetype i = *next;
            c_.View.ShowEntry(int(i + 1), int(count));
            record_ = &entries_[plan_.Records[i]];
            record_->Status = TEntryStatus::Failed; // until it is done
            QElapsedTimer took;
            took.start();
            TOutcome outcome;
            try {
                outcome = TransferFile(i);
            } catch (const std::exception& E) {
                record_->Failure = ExceptionText(E);
                record_->Milliseconds = took.elapsed();
                Queue.Stop();
                throw;
            }
            record_->Milliseconds = took.elapsed();
            if (outcome != TOutcome::Transferred)
                KeepInterruptedDownload(i);
            c_.View.EndEntry(outcome == TOutcome::Transferred);
            if (outcome == TOutcome::JobStopped) {
                Queue.Stop();
                break;
            }
        }
    }

private:
    void Log(const QString& Line) { c_.Log.WriteLog(Line); }

    // Where an interrupted run keeps the part of a download it got.
    static QString PartPath(const QString& Local) { return Local + QStringLiteral(".kolbrex-part"); }

    // An interrupted job runs again later: the part of a file it got must
    // not stand under the file's name meanwhile, looking complete. Kept
    // aside, the next run resumes from it.
    void KeepInterruptedDownload(qsizetype i)
    {
        if (!download_ || !s_.DataFlowed || !terminationSignalled())
            return;
        const QString& local = lists_.LocalPathList[i];
        if (::rename(TextToBytes(local).constData(), TextToBytes(PartPath(local)).constData()) == 0) {
            Log(kind_ + QStringLiteral("Interrupted, the part so far kept for the next run  ") + PartPath(local));
            return;
        }
        Log(kind_ + QStringLiteral("Interrupted, the partial file is removed  ") + local);
        RemoveLocalFile(local);
    }

    // The part an interrupted run kept takes the file's place, to resume from.
    bool AdoptKeptPart(const QString& Local)
    {
        const QByteArray part = TextToBytes(PartPath(Local));
        struct stat info {};
        if (::lstat(part.constData(), &info) != 0 || !S_ISREG(info.st_mode)
            || ::rename(part.constData(), TextToBytes(Local).constData()) != 0)
            return false;
        Log(kind_ + QStringLiteral("Resuming from the part an interrupted run kept  ") + Local);
        return true;
    }

    bool Ascii(qsizetype i) const { return lists_.TransTypeList.value(i) == u"1"; }

    void SetMode(qsizetype i) { session_.SetTransferMode(Ascii(i) ? TTransferMode::Ascii : TTransferMode::Binary); }

    // A connection that stayed up is still in RemoteDir: a relative RemoteDir
    // changed into again would fail every retry from then on. One whose
    // change into it was refused is not, and tries again.
    void Reconnect()
    {
        if (!session_.Connected())
            inRemoteDir_ = false;
        session_.Connect();
        if (!inRemoteDir_ && !plan_.RemoteDir.isEmpty())
            session_.ChangeDirectory(plan_.RemoteDir);
        inRemoteDir_ = true;
    }

    const QString& SizeText(qsizetype i) const
    {
        const QStringList& sizes = download_ ? lists_.RemoteSizeList : lists_.LocalSizeList;
        if (i >= sizes.size())
            throw Exception(QStringLiteral("List index out of bounds (%1)").arg(i));
        return sizes[i];
    }

    enum class TOutcome {
        Transferred,
        EntryEnded, // failed for good: the next entry goes on
        JobStopped, // cancelled, or failed without a retry
    };

    // A local failure that no retry can mend.
    static bool IsLasting(const std::exception& E)
    {
        const auto* file = dynamic_cast<const EFileError*>(&E);
        return file && IsLastingLocalError(file->Errno());
    }

    TOutcome TransferFile(qsizetype i)
    {
        const QString& remote = lists_.RemoteNameList[i];
        const QString& local = lists_.LocalPathList[i];
        s_.TotalSize = ToInteger(SizeText(i));
        // After an entry that ran out of tries, the first attempt sees to the
        // connection and the mode, so that a lost one costs a try, not the job.
        const bool recheck = std::exchange(recheck_, false);
        c_.View.ShowFile(session_.Host(), download_ ? remote : local);
        if (download_) {
            if (!recheck)
                SetMode(i);
            Log(kind_ + remote + QStringLiteral(" -> ") + local + QStringLiteral(" (") + SizeText(i)
                + QStringLiteral(" bytes)"));
        } else {
            Log(kind_ + local + QStringLiteral(" -> ") + remote + QStringLiteral(" (") + SizeText(i)
                + QStringLiteral(" bytes)"));
            if (!recheck)
                SetMode(i);
        }

        s_.JobCancelled = false;
        s_.DataFlowed = false;
        whole_ = false;
        const TLocalStamp sourceStamp = download_ ? TLocalStamp{} : LocalStamp(local);
        bool success = false;
        // What moved of a file that is not done.
        const auto failed = [&](TOutcome Outcome) {
            record_->Bytes = s_.DataFlowed ? s_.BytesSoFar : 0;
            return Outcome;
        };
        for (int tries = 0; !success && !s_.JobCancelled; ++tries) {
            processPendingEvents();
            if (tries > 0) {
                if (!s_.Retry.MayRetry(tries)) {
                    Log(kind_ + QStringLiteral("*** Failed, no more tries  ") + remote);
                    recheck_ = true;
                    return failed(TOutcome::EntryEnded);
                }
                c_.View.ShowStatus(RetryStatusText(s_.Retry.DelayMs));
                WaitMilliseconds(s_.Retry.DelayMs);
                c_.View.ShowStatus(QStringLiteral("..."));
                // The program is closing: no attempt follows, however the
                // close came about.
                if (applicationTerminating())
                    break;
            }
            ++record_->Attempts;
            try {
                if (tries > 0) {
                    s_.RestartOffset = s_.BytesSoFar;
                    if (s_.DialActive && !Redial(tries, remote))
                        break;
                    Log(kind_ + QStringLiteral("Try nr. ") + QString::number(tries) + QStringLiteral("  ")
                        + remote);
                    s_.SocketClosed = false;
                    Reconnect();
                    Retry(i);
                } else {
                    if (recheck) {
                        // The entry before ran out of tries, perhaps while its
                        // connection went down unnoticed yet.
                        session_.Probe();
                        Reconnect();
                        SetMode(i);
                    }
                    s_.SocketClosed = false;
                    StartOver();
                    s_.TotalSize = ToInteger(SizeText(i), 1);
                    if (download_) {
                        PrepareDownloadTarget(local);
                        if (AdoptKeptPart(local)) {
                            s_.DataFlowed = true;
                            s_.RestartOffset = s_.BytesSoFar = LocalStamp(local).Size;
                            Retry(i);
                        } else {
                            FetchWhole(remote, local);
                        }
                    } else {
                        session_.Send(local, remote, 0);
                    }
                }
                // A transfer can return as if done when the connection
                // was lost during it.
                if (s_.SocketClosed)
                    throw Exception(QStringLiteral("Socket closed... "));
                record_->Verified = CheckTransfer(i, sourceStamp);
                success = true;
            } catch (const std::exception& E) {
                record_->Failure = ExceptionText(E);
                if (IsLasting(E)) {
                    LogNotRetried(c_.Log, plan_.JobType, ExceptionText(E));
                    return failed(TOutcome::EntryEnded);
                }
                const QString reason = QStringLiteral("*** Failed  ") + ExceptionText(E);
                c_.Log.WriteFailure(kind_ + reason, QStringLiteral("%1 (%2)").arg(reason, download_ ? remote : local));
                success = false;
            }
        }

        if (!success)
            return failed(TOutcome::JobStopped);
        record_->Status = TEntryStatus::Done;
        record_->Bytes = download_ ? LocalStamp(local).Size : sourceStamp.Size;
        if (s_.KeepTimes)
            download_ ? times_.AfterDownload(remote, local, lists_.RemoteTimeList.value(i))
                      : times_.AfterUpload(remote, sourceStamp.ModifiedNs);
        if (s_.RemoveSource)
            RemoveSource(remote, local, sourceStamp);
        return TOutcome::Transferred;
    }

    // The checks a completed attempt passes before the file counts as done
    // and its source may go, as far as Verify asks. Returns what the file was
    // verified by: the digest's name, "size", or nothing.
    QString CheckTransfer(qsizetype i, const TLocalStamp& sourceStamp)
    {
        // Without checks, nothing may be removed unchecked: that cannot be undone.
        if (s_.Verify == 0 && !s_.RemoveSource)
            return {};
        // A source that changed meanwhile is not removed, and its size says nothing.
        const bool sized = download_ ? CheckArrived(i)
            : (s_.RemoveSource || s_.Verify >= 2) && LocalStamp(lists_.LocalPathList[i]) == sourceStamp
            && CheckServerHolds(i, sourceStamp.Size);
        // ASCII mode may change line ends on the way: only binary bytes compare.
        if (s_.Verify >= 2 && !session_.DigestName().isEmpty() && !Ascii(i) && CheckDigest(i))
            return session_.DigestName();
        return sized ? QStringLiteral("size") : QString();
    }

    // The server's digest of its copy against the one taken of the bytes as
    // they passed. A mismatch fails the attempt, and the retry moves the file
    // whole: bytes that failed a check are never resumed from. A server that
    // will not give the digest of this file leaves it to the sizes, unless
    // Verify=3 demands it.
    bool CheckDigest(qsizetype i)
    {
        const QString& remote = lists_.RemoteNameList[i];
        QString theirs;
        try {
            theirs = session_.ServerDigest(remote);
        } catch (const ERemoteRefusal&) {
            if (s_.Verify >= 3)
                throw;
            Log(kind_ + QStringLiteral("No digest from the server, sizes only  ") + remote);
            return false;
        }
        const QString ours = session_.DataDigest();
        if (theirs != ours) {
            whole_ = true;
            throw Exception(QStringLiteral("Digest check failed: the server's %1 is %2, the transferred bytes' %3")
                                .arg(session_.DigestName(), theirs, ours));
        }
        return true;
    }

    // The listed size of entry i, when the listing gave one.
    std::optional<qint64> ListedSize(qsizetype i) const { return ParseInteger(SizeText(i)); }

    // A data connection that closed early reads like a complete file: fewer
    // bytes than the listing showed fail the attempt (the retry resumes from
    // them). In ASCII mode line ends may change the count, so it is not judged.
    // True when a size was compared: the listed one here, or the one the
    // server stated for the transfer, which the client compared.
    bool CheckArrived(qsizetype i)
    {
        if (Ascii(i))
            return false;
        const std::optional<qint64> listed = ListedSize(i);
        if (!listed)
            return session_.FetchSizeChecked();
        const qint64 arrived = LocalStamp(lists_.LocalPathList[i]).Size;
        if (arrived < *listed)
            throw Exception(QStringLiteral("Transfer incomplete: %1 of %2 bytes arrived").arg(arrived).arg(*listed));
        return true;
    }

    // Removing an upload's source cannot be undone: first the server must
    // show the whole file. A different size fails the attempt, and the retry
    // sends the file whole. In ASCII mode line ends may change the count, so
    // it is not judged. True when the size was compared.
    bool CheckServerHolds(qsizetype i, qint64 sent)
    {
        if (Ascii(i))
            return false;
        const std::optional<qint64> held = session_.RemoteSize(lists_.RemoteNameList[i]);
        if (held != sent) {
            whole_ = true;
            throw Exception(QStringLiteral("Size check failed: the server holds %1 of %2 bytes")
                                .arg(held ? QString::number(*held) : QStringLiteral("none"))
                                .arg(sent));
        }
        return true;
    }

    // One retry's transfer, once connected again. Only bytes that an earlier
    // attempt of this run moved are resumed from: a file of the same name that
    // was there before is not this file, and is replaced whole.
    void Retry(qsizetype i)
    {
        const QString& remote = lists_.RemoteNameList[i];
        const QString& local = lists_.LocalPathList[i];
        s_.TotalSize = ToInteger(SizeText(i), 1);
        if (download_) {
            SetMode(i);
            PrepareDownloadTarget(local);
            // A local file bigger than the server's copy cannot be its beginning.
            const qint64 partial = LocalStamp(local).Size;
            const std::optional<qint64> listed = ListedSize(i);
            if (!s_.DataFlowed || whole_ || restRefused_ || partial <= 0 || (listed && partial > *listed)) {
                FetchWhole(remote, local);
                return;
            }
            if (!session_.Fetch(remote, local, partial)) {
                // A server that cannot resume would refuse every resume: from
                // now on each file comes whole.
                restRefused_ = true;
                Log(kind_ + QStringLiteral("Resume refused, the whole file again  ") + remote);
                FetchWhole(remote, local);
            }
            return;
        }
        qint64 remoteSize = 0;
        if (s_.DataFlowed && !whole_) {
            // A server that refuses to say counts as holding nothing.
            try {
                if (const std::optional<TRemoteEntry> held = session_.FindFile(remote))
                    remoteSize = ToInteger(held->Size, 0);
            } catch (const ERemoteRefusal&) {
            }
        }
        SetMode(i);
        if (remoteSize <= 0 || remoteSize > LocalStamp(local).Size) {
            StartOver();
            session_.Send(local, remote, 0);
        } else {
            session_.Send(local, remote, remoteSize);
        }
    }

    // The attempt sends the whole file: the progress counts from 0 again.
    void StartOver()
    {
        s_.RestartOffset = 0;
        s_.BytesSoFar = 0;
    }

    void FetchWhole(const QString& remote, const QString& local)
    {
        StartOver();
        // Nothing to resume, so nothing the server could refuse.
        (void)session_.Fetch(remote, local, 0);
    }

    // False when there is nothing to dial with: the file then counts as failed.
    bool Redial(int tries, const QString& remote)
    {
        if (s_.DialService.trimmed().isEmpty()) {
            const QString reason = QStringLiteral("Could not dial - No dialup information provided !");
            c_.Log.WriteFailure(QStringLiteral("Re-Dial [TRANSFER]: ") + reason, reason);
            record_->Failure = reason;
            return false;
        }
        TDialUp& dialup = c_.Dialup;
        // Another session may be dialling: its events go on meanwhile.
        std::unique_lock lock(dialup.Lock, std::defer_lock);
        while (!lock.try_lock())
            pumpOnce(50);
        dialup.SetEntryName(s_.DialService);
        dialup.UserName = s_.DialUser;
        dialup.Password = s_.DialPassword;
        if (!dialup.Connected()) {
            dialup.Dial();
            Log(QStringLiteral("Re-Dial [TRANSFER]: Try nr. ") + QString::number(tries) + QStringLiteral("  ")
                + remote);
        }
        return true;
    }

    void RemoveSource(const QString& remote, const QString& local, const TLocalStamp& sourceStamp)
    {
        if (download_) {
            Log(QStringLiteral("Remove remote source file [TRANSFER]: ") + remote);
            if (!FlushToDisk(local)) {
                Log(QStringLiteral("Unable to flush file to disk [TRANSFER]: ") + local);
                Log(QStringLiteral("Unable to remove file [TRANSFER]: ") + remote);
                return;
            }
            try {
                session_.Remove(remote);
            } catch (const std::exception&) {
                Log(QStringLiteral("Unable to remove file [TRANSFER]: ") + remote);
            }
            return;
        }
        // A file still being written was sent only in part.
        if (LocalStamp(local) != sourceStamp) {
            Log(QStringLiteral("Source file changed during the transfer, not removed [TRANSFER]: ") + local);
            return;
        }
        Log(QStringLiteral("Remove local source file [TRANSFER]: ") + local);
        if (!RemoveLocalFile(local))
            Log(QStringLiteral("Unable to remove file [TRANSFER]: ") + local);
    }

    TAgentContext& c_;
    TAgentState& s_;
    const TTransferList& lists_;
    TRemoteSession& session_;
    const TTransferPlan& plan_;
    TEntryRecords& entries_;
    TEntryRecord* record_ = nullptr; // of the entry in transfer
    const bool download_;
    const QString kind_;
    TTimeKeeper times_;
    bool restRefused_ = false; // the server refused REST: downloads come whole
    bool whole_ = false;       // the copy at the receiving end failed a check: the file goes whole
    bool recheck_ = false;     // an entry ran out of tries: the next one sees to the connection
    bool inRemoteDir_ = true;  // the session is where the list building left it
};

} // namespace

void TransferEntries(TAgentContext& Context, const TTransferPlan& Plan, TEntryRecords& Entries, TEntryQueue& Queue)
{
    TTransferLoop(Context, Plan, Entries).Run(Queue);
}

bool RunTransfer(TAgentContext& Context, TEntryRecords& Entries)
{
    ProfileFile job(Context.State.JobFile);
    const TTransferPlan plan = BuildTransferList(Context, job, Entries);
    // A termination may have cut the list building short.
    const bool listWhole = !applicationTerminating();
    const qsizetype count = Context.Lists.RemoteNameList.size();
    TEntryQueue queue(count);
    const int sessions = SessionCount(Context.State.Connections, count);
    if (sessions > 1)
        TransferSideBySide(Context, plan, Entries, queue, sessions);
    else
        TransferEntries(Context, plan, Entries, queue);
    // A termination after the last file leaves nothing undone.
    const bool complete = listWhole && std::all_of(Entries.begin(), Entries.end(), [](const TEntryRecord& Entry) {
        return Entry.Status == TEntryStatus::Done;
    });
    // An interrupted job is to run again: it stays unfinished.
    if (!complete && terminationSignalled())
        return false;
    job.WriteBool(u"FTP", u"Finished", true);
    return complete;
}
