#include "SpoolRunner.h"

#include "JobName.h"

#include <QDateTime>

#include <algorithm>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

struct TSpoolRunner::TJob
{
    QByteArray Name;
    QByteArray Folder; // its claim folder
    TClaim Record;
    std::unique_ptr<TAgentProcess> Agent;
    // Set by SettleJob. The entry stays in jobs_ until a later turn of the event loop, but no
    // longer takes up a slot.
    bool Ended = false;
};

TSpoolRunner::TSpoolRunner(TSpoolSettings Settings)
    : settings_(std::move(Settings)), folders_(settings_.Spool)
{
    // The last byte stays zero, because gethostname need not terminate a name that it had to cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    host_ = QByteArray(host).isEmpty() ? QByteArray("localhost") : QByteArray(host);
    // The start time goes into every claim, so that a later process with the same pid is not taken
    // for this runner.
    self_ = {::getpid(), ProcessStart(::getpid())};
    rescan_.setInterval(500);
    connect(&rescan_, &QTimer::timeout, this, [this] { Scan(); });
}

TSpoolRunner::~TSpoolRunner() = default;

void TSpoolRunner::Say(const QByteArray& Name, const QString& Text) const
{
    const QString line = (Name.isEmpty() ? QString() : ShownName(Name) + QStringLiteral(": ")) + Text + u'\n';
    std::fputs(line.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

bool TSpoolRunner::Start()
{
    if (const std::optional<QString> failure = folders_.Prepare()) {
        Say({}, *failure);
        return false;
    }
    // Before the first scan, so that this scan already lists the jobs that go back.
    ReturnStaleClaims();
    rescan_.start();
    QTimer::singleShot(0, this, [this] { Scan(); }); // in the event loop, which its end leaves
    return true;
}

void TSpoolRunner::ReturnStaleClaims()
{
    // Runners of this host starting together would each put the same claims
    // back, and one would find the other's work gone: one at a time.
    const TFolderLock lock = folders_.LockClaims();
    for (const QByteArray& folder : folders_.Claims()) {
        const std::optional<TClaim> record = folders_.ReadRecord(folder);
        if (const qint64 age = folders_.RecordAge(folder);
            LongHeldElsewhere(record, host_, age, settings_.MaxTimeSeconds)) {
            Say(folders_.NameIn(folder).value_or(QByteArray("?")),
                QStringLiteral("claimed by host %1 at %2 for %3 minutes: it stays there until a runner of that host "
                               "starts again (for a host gone for good, move the job back by hand)")
                    .arg(ShownName(record->Host), ShownName(folder))
                    .arg(age / 60));
        }
        if (JudgeClaim(record, host_, ProcessAlive) != TClaimState::Stale)
            continue;
        const std::optional<QByteArray> name = folders_.NameIn(folder);
        if (!name) {
            folders_.Release(folder);
            continue;
        }
        if (IsRegularFileIn(folder, "job")) {
            if (folders_.PutBack(folder, *name))
                Say(*name, QStringLiteral("back in the spool: its runner and agent ended before it did"));
            else
                ToFailed(TSpoolFolders::JobPath(folder), *name,
                         QStringLiteral("its runner and agent ended before it did, and the spool holds a new job of its name"));
        } else {
            // The agent deleted the job as it ended, but how it ended was never seen.
            ToFailed(TSpoolFolders::CopyPath(folder), *name,
                     QStringLiteral("its runner ended before its agent, whose exit status is not known"));
        }
        folders_.Release(folder);
    }
}

void TSpoolRunner::ToFailed(const QByteArray& From, const QByteArray& Name, const QString& Reason)
{
    if (const std::optional<QByteArray> folder = folders_.MoveToFailed(From, Name, Reason))
        Say(Name, QStringLiteral("moved to %1: %2").arg(QString::fromLocal8Bit(*folder), Reason));
    else
        Say(Name, QStringLiteral("%1; it could not be moved to failed/ and stays at %2")
                      .arg(Reason, QString::fromLocal8Bit(From)));
}

void TSpoolRunner::Scan()
{
    bool pending = false; // a job runs, or waits for a slot or to settle
    if (!stopping_) {
        for (const TJobDecision& job : DecideJobs(folders_.List(), QDateTime::currentMSecsSinceEpoch())) {
            // A job put back during this run is passed over before it can count as pending, so it
            // does not keep the runner from ending.
            if (putBack_.contains(job.Name))
                continue;
            switch (job.Action) {
            case TJobAction::Fail:
                ToFailed(folders_.SpoolPath(job.Name), job.Name, job.Reason);
                break;
            case TJobAction::Wait:
                // Said once, not again at every scan while the job settles.
                if (!waitingShown_.contains(job.Name))
                    Say(job.Name, QStringLiteral("waits: changed within the last %1 seconds").arg(SettleMs / 1000));
                waitingShown_.insert(job.Name);
                pending = true;
                break;
            case TJobAction::Run:
                // Pending even when the slots are full or another runner wins the claim: the next
                // scan looks again.
                pending = true;
                if (Running() < settings_.Slots) {
                    waitingShown_.remove(job.Name);
                    StartJob(job.Name);
                }
                break;
            }
            // StartJob sets this when the agent cannot be started; the rest of the list is then
            // left in the spool.
            if (stopping_)
                break;
        }
    }
    EndWhenIdle(!pending);
}

int TSpoolRunner::Running() const
{
    return int(std::count_if(jobs_.begin(), jobs_.end(), [](const auto& j) { return !j->Ended; }));
}

void TSpoolRunner::EndWhenIdle(bool NothingToDo)
{
    // A job in jobs_ holds the end back even while stopping, so its agent's result is still dealt
    // with. Work that only waits holds it back unless the runner is stopping.
    if (!jobs_.empty() || (!NothingToDo && !stopping_))
        return;
    rescan_.stop();
    if (OnFinished)
        OnFinished(exitStatus_);
}

void TSpoolRunner::StartJob(const QByteArray& Name)
{
    TClaim record{host_, self_, std::nullopt};
    const std::optional<QByteArray> folder =
        folders_.Claim(Name, ClaimFolderName(host_, self_.Pid, ++sequence_), record);
    if (!folder)
        return; // another runner has it
    if (!folders_.KeepCopy(*folder)) {
        Say(Name, QStringLiteral("no copy could be kept (%1); back in the spool").arg(QString::fromLocal8Bit(std::strerror(errno))));
        if (!folders_.PutBack(*folder, Name))
            Say(Name, QStringLiteral("stays at %1").arg(QString::fromLocal8Bit(*folder)));
        putBack_.insert(Name); // not tried again until the next start
        folders_.Release(*folder);
        return;
    }

    auto job = std::make_unique<TJob>();
    TJob& j = *job;
    j.Name = Name;
    j.Folder = *folder;
    j.Record = record;
    j.Agent = std::make_unique<TAgentProcess>(TAgentProcess::TOptions{
        settings_.Agent, {QString::fromLocal8Bit(TSpoolFolders::JobPath(*folder))}, settings_.MaxTimeSeconds});
    j.Agent->OnLine = [this, &j](const QString& Line) { Say(j.Name, Line); };
    j.Agent->OnOverTime = [this, &j] {
        Say(j.Name, QStringLiteral("still running after KOLBREX_SPOOL_MAXTIME=%1 seconds: interrupted")
                        .arg(*settings_.MaxTimeSeconds));
    };
    j.Agent->OnEnded = [this, &j](const TAgentEnd& End) {
        const TAgentVerdict verdict = JudgeAgentEnd(End, settings_.MaxTimeSeconds);
        Say(j.Name, verdict.Reason);
        SettleJob(j, verdict);
    };
    jobs_.push_back(std::move(job));

    if (!j.Agent->Start()) {
        Say(j.Name, QStringLiteral("the agent %1 could not be started: %2").arg(settings_.Agent, j.Agent->StartError()));
        exitStatus_ = 1;
        stopping_ = true;
        SettleJob(j, {TAfterAgent::PutBack, {}});
        return;
    }
    j.Record.Agent = TProcessId{j.Agent->ProcessId(), ProcessStart(j.Agent->ProcessId())};
    folders_.WriteRecord(j.Folder, j.Record);
    Say(Name, QStringLiteral("started (process %1)").arg(j.Agent->ProcessId()));
}

void TSpoolRunner::SettleJob(TJob& Job, const TAgentVerdict& Verdict)
{
    Job.Ended = true;
    const QByteArray job = TSpoolFolders::JobPath(Job.Folder);
    switch (Verdict.Action) {
    case TAfterAgent::Done:
        ::unlink(job.constData());
        break;
    case TAfterAgent::PutBack:
        if (folders_.PutBack(Job.Folder, Job.Name)) {
            Say(Job.Name, QStringLiteral("back in the spool"));
            putBack_.insert(Job.Name);
            ::unlink(job.constData()); // the copy went back in its place
        } else {
            ToFailed(IsRegularFileIn(Job.Folder, "job") ? job : TSpoolFolders::CopyPath(Job.Folder), Job.Name,
                     QStringLiteral("interrupted, and the spool holds a new job of its name"));
        }
        break;
    case TAfterAgent::Fail: {
        const QString failure = Job.Agent->LastFailure();
        const QString reason = failure.isEmpty() ? Verdict.Reason : Verdict.Reason + QStringLiteral("; ") + failure;
        // The job as it came: the agent may have changed the file it ran.
        ToFailed(TSpoolFolders::CopyPath(Job.Folder), Job.Name, reason);
        if (!IsRegularFileIn(Job.Folder, ".copy"))
            ::unlink(job.constData());
        break;
    }
    }
    folders_.Release(Job.Folder);
    // Let go of the process once its signal handlers have returned.
    QTimer::singleShot(0, this, [this, &Job] {
        std::erase_if(jobs_, [&](const std::unique_ptr<TJob>& j) { return j.get() == &Job; });
        Scan();
    });
}

void TSpoolRunner::Stop(int Signal)
{
    Say({}, StoppingLine(Signal, Running()));
    stopping_ = true;
    for (const auto& job : jobs_)
        if (!job->Ended)
            job->Agent->Interrupt();
    EndWhenIdle(true);
}
