#include "SideBySide.h"

#include "AgentContext.h"
#include "EntryQueue.h"
#include "FtpEventLog.h"
#include "JobProgress.h"
#include "TransferList.h"
#include "TransferLoop.h"

#include <EventPump.h>
#include <RemoteSession.h>

#include <QThread>

#include <algorithm>
#include <latch>
#include <mutex>

namespace {

// What a session writes before each line of the log.
QString TagOf(int Number)
{
    return QStringLiteral("#%1 ").arg(Number);
}

// One of the other sessions, on its own thread.
class TOtherSession
{
public:
    TOtherSession(TAgentContext& Job, const TTransferPlan& Plan, TEntryRecords& Entries, TEntryQueue& Queue,
                  int Number, TJobProgress& Progress)
        : job_(Job), plan_(Plan), entries_(Entries), queue_(Queue), number_(Number), progress_(Progress),
          state_(Job.State)
    {
        state_.CancelOthers = nullptr;
    }

    // Returns once the session has taken its settings from the job's, so
    // that the job's session is not read while it works.
    void Start(QObject& Waker)
    {
        std::latch made(1);
        thread_.reset(QThread::create([this, &made] { Run(made); }));
        // The end wakes the main thread's wait for it.
        QObject::connect(thread_.get(), &QThread::finished, &Waker, [] {});
        thread_->start();
        made.wait();
    }

    // A Cancel: the session's transfer in progress is aborted, on its thread.
    void Cancel()
    {
        const std::lock_guard lock(lock_);
        if (receiver_)
            QMetaObject::invokeMethod(receiver_, cancel_);
    }

    bool Ended() const { return thread_->isFinished(); }
    void Join() { thread_->wait(); }

    std::exception_ptr Error;
    QString LastFailure;

private:
    void Run(std::latch& Made)
    {
        const TTerminationWake wake;
        TTransferLog log(job_.Log.Path(), job_.Log.Clock());
        log.Tag = TagOf(number_);
        const std::unique_ptr<TAgentView> view = progress_.SessionView(number_ - 1);
        log.OnShow = [&view](const QString& Text) { view->ShowStatus(Text); };
        TFtpEventLog events(state_, log, *view);
        std::unique_ptr<TRemoteSession> session;
        try {
            session = job_.Session.Twin();
        } catch (const std::exception& E) {
            Made.count_down();
            NotOpened(log, E);
            return;
        }
        Made.count_down();
        events.Bind(*session);
        TAgentContext context{state_, job_.Lists, log, *session, job_.Dialup, *view, events};
        {
            QObject receiver; // where a Cancel arrives; gone before the session is
            {
                const std::lock_guard lock(lock_);
                receiver_ = &receiver;
                cancel_ = [this, &session] {
                    state_.JobCancelled = true;
                    if (session->Connected())
                        session->Abort();
                };
            }
            if (Open(*session, log))
                try {
                    TransferEntries(context, plan_, entries_, queue_);
                } catch (const std::exception&) {
                    Error = std::current_exception();
                }
            // The session ends as the job's does: an expected disconnect.
            state_.JobCancelled = false;
            try {
                session->Disconnect();
            } catch (...) {
            }
            state_.JobCancelled = true;
            const std::lock_guard lock(lock_);
            receiver_ = nullptr;
        }
        LastFailure = log.LastFailure();
        // Releasing the session closes its socket, which it reports.
        events.Releasing = true;
    }

    // Logs in and changes into the job's remote folder. A server that takes
    // no further session (a limit of logins) leaves its files to the others.
    bool Open(TRemoteSession& Session, TTransferLog& Log)
    {
        try {
            Session.Connect();
            if (!plan_.RemoteDir.isEmpty())
                Session.ChangeDirectory(plan_.RemoteDir);
            return true;
        } catch (const std::exception& E) {
            NotOpened(Log, E);
            return false;
        }
    }

    static void NotOpened(TTransferLog& Log, const std::exception& E)
    {
        try {
            Log.WriteLog(Log.DT() + QStringLiteral(" [TRANSFER]: Session not opened, the others go on: ")
                         + ExceptionText(E));
        } catch (...) {
        }
    }

    TAgentContext& job_;
    const TTransferPlan& plan_;
    TEntryRecords& entries_;
    TEntryQueue& queue_;
    const int number_;
    TJobProgress& progress_;
    TAgentState state_; // the session's own copy
    std::unique_ptr<QThread> thread_;
    std::mutex lock_;             // of the two below
    QObject* receiver_ = nullptr; // while the session runs
    std::function<void()> cancel_;
};

// Each entry's size as the transfer list gives it.
std::vector<qint64> EntrySizes(const TAgentContext& Context, const TTransferPlan& Plan)
{
    const QStringList& sizes = Plan.JobType == 0 ? Context.Lists.RemoteSizeList : Context.Lists.LocalSizeList;
    std::vector<qint64> bytes;
    bytes.reserve(std::size_t(sizes.size()));
    for (const QString& size : sizes)
        bytes.push_back(qMax<qint64>(size.toLongLong(), 0));
    return bytes;
}

} // namespace

void TransferSideBySide(TAgentContext& Context, const TTransferPlan& Plan, TEntryRecords& Entries,
                        TEntryQueue& Queue, int Sessions)
{
    TJobProgress progress(Context.View, Context.Session.Host(), EntrySizes(Context, Plan), Sessions);
    QObject waker; // the other sessions' ends wake the wait for them
    Context.Session.SideBySide = true;
    std::vector<std::unique_ptr<TOtherSession>> others;
    for (int number = 2; number <= Sessions; ++number) {
        others.push_back(std::make_unique<TOtherSession>(Context, Plan, Entries, Queue, number, progress));
        others.back()->Start(waker);
    }
    Context.State.CancelOthers = [&] {
        Queue.Stop();
        for (const auto& other : others)
            other->Cancel();
    };
    const std::unique_ptr<TAgentView> view = progress.SessionView(0);
    TAgentView& jobView = Context.Events.View();
    Context.Events.ShowThrough(*view);
    Context.Log.Tag = TagOf(1);
    TAgentContext first{Context.State, Context.Lists, Context.Log, Context.Session, Context.Dialup, *view,
                        Context.Events};
    std::exception_ptr error;
    try {
        TransferEntries(first, Plan, Entries, Queue);
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    const auto allEnded = [&] {
        return std::all_of(others.begin(), others.end(), [](const auto& other) { return other->Ended(); });
    };
    // A termination ends the others' waits too; what they show still comes here.
    while (pumpUntil(allEnded) == TWaitResult::Terminated && !allEnded()) {
        processPendingEvents();
        QThread::msleep(5);
    }
    for (const auto& other : others) {
        other->Join();
        if (!other->LastFailure.isEmpty())
            Context.Log.KeepFailure(other->LastFailure);
        if (!error)
            error = other->Error;
    }
    processPendingEvents(); // what the others showed last
    Context.Log.Tag.clear();
    Context.Events.ShowThrough(jobView);
    Context.State.CancelOthers = nullptr;
    Context.Session.SideBySide = false;
    progress.End(std::all_of(Entries.begin(), Entries.end(),
                             [](const TEntryRecord& Entry) { return Entry.Status == TEntryStatus::Done; }));
    if (error)
        std::rethrow_exception(error);
}
