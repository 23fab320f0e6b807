#include "TransferLoop.h"

#include "AgentContext.h"
#include "dialup/DialUp.h"
#include "EntryQueue.h"
#include "FileCounters.h"
#include "FtpEventLog.h"
#include "LocalFiles.h"
#include "PartFile.h"
#include "ProfileFile.h"
#include "ResumeChoice.h"
#include "RetryPolicy.h"
#include "TempName.h"
#include "TimeKeeper.h"
#include "TransferChecks.h"
#include "TransferList.h"

#include <EventPump.h>
#include <LocalFile.h>
#include <RemoteSession.h>
#include <SockErrors.h>

#include <QElapsedTimer>

#include <mutex>
#include <utility>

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

class TTransferLoop
{
public:
    TTransferLoop(TAgentContext& Context, const TTransferPlan& Plan, TEntryRecords& Entries)
        : c_(Context), s_(Context.State), lists_(Context.Lists), session_(Context.Session), plan_(Plan),
          entries_(Entries),
          download_(Plan.JobType == 0),
          kind_(KindText(download_)),
          times_(Context, download_), checks_(Context, download_)
    {
        c_.Events.CountInto(&file_);
    }

    ~TTransferLoop() { c_.Events.CountInto(nullptr); }

    // Each entry's record tells how it went; those never reached stay skipped.
    void Run(TEntryQueue& Queue)
    {
        const qsizetype count = lists_.RemoteNameList.size();
        while (!applicationTerminating()) {
            const std::optional<qsizetype> next = Queue.Take();
            if (!next)
                break;
            const qsizetype i = *next;
            record_ = &entries_[plan_.Records[i]];
            if (const std::optional<qsizetype> earlier = plan_.EarlierWriter[std::size_t(i)]) {
                SkipSameFile(entries_[plan_.Records[*earlier]]);
                continue;
            }
            c_.View.ShowEntry(int(i + 1), int(count));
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
                NoteKeptPart(i);
            c_.View.EndEntry(outcome == TOutcome::Transferred);
            if (outcome == TOutcome::JobStopped) {
                Queue.Stop();
                break;
            }
        }
    }

private:
    void Log(const QString& Line) { c_.Log.WriteLog(Line); }

    // The entry stays skipped: Earlier writes the same file.
    void SkipSameFile(const TEntryRecord& Earlier)
    {
        record_->Failure = QStringLiteral("the entry of %1 writes the same file").arg(download_ ? Earlier.Remote : Earlier.Local);
        const QString& source = download_ ? record_->Remote : record_->Local;
        const QString& target = download_ ? record_->Local : record_->Remote;
        Log(kind_ + QStringLiteral("Skipped, ") + record_->Failure + QStringLiteral("  ") + source + QStringLiteral(" -> ")
            + target);
    }

    // An interrupted or cancelled download keeps its part, which the next
    // run resumes from.
    void NoteKeptPart(qsizetype i)
    {
        if (!download_ || !file_.DataFlowed || !(terminationSignalled() || s_.JobCancelled))
            return;
        const QString part = PartPath(lists_.LocalPathList[i]);
        if (IsOwnPart(part))
            Log(kind_ + QStringLiteral("Interrupted, the part so far kept for the next run  ") + part);
    }

    // A part an earlier run kept is this agent's own: the first attempt
    // resumes from it.
    bool ResumeKeptPart(qsizetype i)
    {
        const QString& local = lists_.LocalPathList[i];
        const QString part = PartPath(local);
        const qint64 kept = IsOwnPart(part) ? LocalStamp(part).Size : 0;
        if (kept <= 0)
            return false;
        Log(kind_ + QStringLiteral("Resuming from the part an interrupted run kept  ") + local);
        file_.DataFlowed = true;
        file_.RestartOffset = file_.BytesSoFar = kept;
        Retry(i);
        return true;
    }

    bool Ascii(qsizetype i) const { return lists_.TransTypeList.value(i) == u"1"; }

    // The name an upload travels under until it is complete and checked.
    QString WireName(qsizetype i) const
    {
        const QString& remote = lists_.RemoteNameList[i];
        return s_.TempName.isEmpty() ? remote : TempNameOf(s_.TempName, remote);
    }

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

    // The listed size of entry i, when the listing gave one.
    std::optional<qint64> ListedSize(qsizetype i) const { return ParseInteger(SizeText(i)); }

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
        file_ = {};
        file_.TotalSize = ToInteger(SizeText(i));
        // After an entry that ran out of tries, the first attempt sees to the
        // connection and the mode, so that a lost one costs a try, not the job.
        const bool recheck = std::exchange(recheck_, false);
        Announce(i, recheck);

        s_.JobCancelled = false;
        whole_ = false;
        const TLocalStamp sourceStamp = download_ ? TLocalStamp{} : LocalStamp(local);
        bool success = false;
        // What moved of a file that is not done.
        const auto failed = [&](TOutcome Outcome) {
            record_->Bytes = file_.DataFlowed ? file_.BytesSoFar : 0;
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
                c_.View.ShowRetry(RetryLine(download_ ? remote : FileNamePart(local), record_->Failure, tries, s_.Retry));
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
                if (!Attempt(i, tries, recheck, sourceStamp))
                    break;
                success = true;
            } catch (const std::exception& E) {
                record_->Failure = ExceptionText(E);
                if (IsLasting(E)) {
                    LogNotRetried(c_.Log, plan_.JobType, ExceptionText(E));
                    return failed(TOutcome::EntryEnded);
                }
                if (dynamic_cast<const ECheckFailed*>(&E))
                    whole_ = true;
                const QString reason = QStringLiteral("*** Failed  ") + ExceptionText(E);
                c_.Log.WriteFailure(kind_ + reason, QStringLiteral("%1 (%2)").arg(reason, download_ ? remote : local));
            }
        }

        if (!success)
            return failed(TOutcome::JobStopped);
        record_->Status = TEntryStatus::Done;
        record_->Bytes = download_ ? LocalStamp(local).Size : sourceStamp.Size;
        if (s_.KeepTimes && !download_)
            times_.AfterUpload(remote, sourceStamp.ModifiedNs);
        if (s_.RemoveSource)
            RemoveSource(remote, local, sourceStamp);
        return TOutcome::Transferred;
    }

    // The file's header line and, unless the entry before left the
    // connection in doubt, its mode.
    void Announce(qsizetype i, bool Recheck)
    {
        const QString& remote = lists_.RemoteNameList[i];
        const QString& local = lists_.LocalPathList[i];
        c_.View.ShowFile(session_.Host(), download_ ? remote : local);
        const QString size = QStringLiteral(" (") + SizeText(i) + QStringLiteral(" bytes)");
        if (download_) {
            if (!Recheck)
                SetMode(i);
            Log(kind_ + remote + QStringLiteral(" -> ") + local + size);
        } else {
            Log(kind_ + local + QStringLiteral(" -> ") + remote + size);
            if (!Recheck)
                SetMode(i);
        }
    }

    // One attempt at entry i, up to the file's delivery under its name.
    // Throws what fails it; false when a re-dial has nothing to dial with.
    bool Attempt(qsizetype i, int Tries, bool Recheck, const TLocalStamp& SourceStamp)
    {
        const QString& remote = lists_.RemoteNameList[i];
        const QString& local = lists_.LocalPathList[i];
        if (Tries > 0) {
            file_.RestartOffset = file_.BytesSoFar;
            if (s_.DialActive && !Redial(Tries, remote))
                return false;
            Log(kind_ + QStringLiteral("Try nr. ") + QString::number(Tries) + QStringLiteral("  ") + remote);
            s_.SocketClosed = false;
            Reconnect();
            Retry(i);
        } else {
            if (Recheck) {
                // The entry before ran out of tries, perhaps while its
                // connection went down unnoticed yet.
                session_.Probe();
                Reconnect();
                SetMode(i);
            }
            s_.SocketClosed = false;
            StartOver();
            file_.TotalSize = ToInteger(SizeText(i), 1);
            if (download_) {
                PreparePart(local);
                if (!ResumeKeptPart(i))
                    FetchWhole(remote, local);
            } else {
                session_.Send(local, WireName(i), 0);
            }
        }
        // A transfer can return as if done when the connection was lost during it.
        if (s_.SocketClosed)
            throw Exception(QStringLiteral("Socket closed... "));
        const QString wire = download_ ? remote : WireName(i);
        record_->Verified = checks_.Check({wire, download_ ? PartPath(local) : local, Ascii(i),
                                           download_ ? ListedSize(i) : std::nullopt, SourceStamp});
        if (download_)
            Deliver(i);
        else if (wire != remote)
            session_.Rename(wire, remote);
        return true;
    }

    // The checked part takes the file's name, with the server's time first
    // where the job keeps times, so that the file appears whole and dated.
    void Deliver(qsizetype i)
    {
        const QString& local = lists_.LocalPathList[i];
        if (s_.KeepTimes)
            times_.AfterDownload(lists_.RemoteNameList[i], PartPath(local), lists_.RemoteTimeList.value(i));
        DeliverPart(PartPath(local), local);
    }

    // One retry's transfer, once connected again.
    void Retry(qsizetype i)
    {
        const QString& local = lists_.LocalPathList[i];
        file_.TotalSize = ToInteger(SizeText(i), 1);
        if (download_) {
            const QString& remote = lists_.RemoteNameList[i];
            SetMode(i);
            PreparePart(local);
            const qint64 offset = ResumeOffset(
                {file_.DataFlowed, whole_ || restRefused_, LocalStamp(PartPath(local)).Size, ListedSize(i)});
            if (offset == 0) {
                FetchWhole(remote, local);
                return;
            }
            if (!session_.Fetch(remote, PartPath(local), offset)) {
                // A server that cannot resume would refuse every resume: from
                // now on each file comes whole.
                restRefused_ = true;
                Log(kind_ + QStringLiteral("Resume refused, the whole file again  ") + remote);
                FetchWhole(remote, local);
            }
            return;
        }
        const QString wire = WireName(i);
        // A temporary name may be hidden from listings (proftpd lists no
        // dot-files): its size is asked instead, in the file's mode.
        const bool listed = wire == lists_.RemoteNameList[i];
        if (!listed)
            SetMode(i);
        const qint64 offset = ResumeOffset({file_.DataFlowed, whole_, RemoteHolds(wire, listed), LocalStamp(local).Size});
        if (listed)
            SetMode(i);
        if (offset == 0)
            StartOver();
        session_.Send(local, wire, offset);
    }

    // What the server holds of an upload this run began, by its listing or
    // by its size; a server that refuses to say counts as holding nothing.
    qint64 RemoteHolds(const QString& Wire, bool Listed)
    {
        if (!file_.DataFlowed || whole_)
            return 0;
        try {
            if (!Listed)
                return session_.RemoteSize(Wire).value_or(0);
            if (const std::optional<TRemoteEntry> held = session_.FindFile(Wire))
                return ToInteger(held->Size, 0);
        } catch (const ERemoteRefusal&) {
        }
        return 0;
    }

    // The attempt moves the whole file: the progress counts from 0 again.
    void StartOver()
    {
        file_.RestartOffset = 0;
        file_.BytesSoFar = 0;
    }

    // Into a part of the agent's own, whatever stood there.
    void FetchWhole(const QString& remote, const QString& local)
    {
        StartOver();
        const QString part = PartPath(local);
        DiscardPart(part);
        // Nothing to resume, so nothing the server could refuse.
        (void)session_.Fetch(remote, part, 0);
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
            try {
                // A time query that timed out ended the connection; the
                // source still goes, or the next run fetches it again.
                if (!session_.Connected())
                    Reconnect();
                session_.Remove(remote);
            } catch (const std::exception&) {
                Log(QStringLiteral("Unable to remove file [TRANSFER]: ") + remote);
            }
            return;
        }
        if (checks_.Undecided()) {
            Log(QStringLiteral("Size not confirmed by the server, source not removed [TRANSFER]: ") + local);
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
    TTransferChecks checks_;
    TFileCounters file_;       // of the entry in transfer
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
