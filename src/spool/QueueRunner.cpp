#include "QueueRunner.h"

#include "JobName.h"
#include "SpoolFolders.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct TQueueRunner::TJob
{
    TQueuedJob Queued;
    QByteArray Folder; // its private copy and the agent's report
    std::unique_ptr<TAgentProcess> Agent;
    bool Ended = false;

    QByteArray JobPath() const { return Folder + "/job"; }
    QByteArray ReportPath() const { return Folder + "/report.json"; }
    QString Who() const { return ShownName(Queued.Name.toUtf8()) + QStringLiteral(" [%1]").arg(Queued.Id); }
};

namespace {

std::optional<QByteArray> ReadFile(const QByteArray& Path)
{
    QFile file(QString::fromLocal8Bit(Path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// Made 0600 from the start: the job holds its password.
bool WritePrivateFile(const QByteArray& Path, const QByteArray& Bytes)
{
    const int fd = ::open(Path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    QFile file;
    return file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle) && file.write(Bytes) == Bytes.size()
        && file.flush();
}

} // namespace

TQueueRunner::TQueueRunner(TSpoolSettings Settings) : settings_(std::move(Settings))
{
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    host_ = QByteArray(host).isEmpty() ? QByteArray("localhost") : QByteArray(host);
    poll_.setInterval(QueueTiming::PollMs);
    connect(&poll_, &QTimer::timeout, this, [this] { Poll(); });
    killTimer_.setSingleShot(true);
    killTimer_.setInterval(QueueTiming::KillGraceMs);
    connect(&killTimer_, &QTimer::timeout, this, [this] {
        for (const auto& job : jobs_)
            if (!job->Ended)
                job->Agent->Kill();
    });
}

TQueueRunner::~TQueueRunner()
{
    if (!work_.isEmpty())
        QDir(QString::fromLocal8Bit(work_)).removeRecursively();
}

void TQueueRunner::Say(const QString& Who, const QString& Text) const
{
    const QString line = (Who.isEmpty() ? QString() : Who + QStringLiteral(": ")) + Text + u'\n';
    std::fputs(line.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

bool TQueueRunner::Start()
{
    if (!database_.Open(*settings_.Queue)) {
        Say({}, QStringLiteral("the queue cannot be used: %1").arg(database_.Error()));
        return false;
    }
    QByteArray work = QFile::encodeName(QDir::tempPath()) + "/kolbrex-queue.XXXXXX";
    if (!::mkdtemp(work.data())) {
        Say({}, QStringLiteral("no work folder can be made in %1: %2")
                    .arg(QDir::tempPath(), QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    work_ = work;
    if (!settings_.Spool.isEmpty()) {
        feed_ = std::make_unique<TQueueFeed>(database_, settings_.Spool, host_);
        feed_->OnSay = [this](const QByteArray& Name, const QString& Text) { Say(ShownName(Name), Text); };
    }
    poll_.start();
    QTimer::singleShot(0, this, [this] { Poll(); }); // in the event loop, which its end leaves
    return true;
}

int TQueueRunner::Running() const
{
    return int(std::count_if(jobs_.begin(), jobs_.end(), [](const auto& j) { return !j->Ended; }));
}

void TQueueRunner::Poll()
{
    if (stopping_ || lost_)
        return;
    if (feed_ && !feed_->Scan())
        return LoseSession();
    if (Running() >= settings_.Slots) {
        // The poll keeps the session's silence short: a cut-off runner
        // learns of it before the server gives its jobs away.
        if (!database_.Ping())
            LoseSession();
        return;
    }
    if (!ClaimJobs())
        return LoseSession();
    if (!jobs_.empty())
        return;
    const std::optional<qint64> pending = database_.Pending(putBack_);
    if (!pending)
        return LoseSession();
    EndWhenIdle(*pending == 0 && !(feed_ && feed_->Waiting()));
}

bool TQueueRunner::ClaimJobs()
{
    while (Running() < settings_.Slots && !stopping_) {
        std::optional<TQueuedJob> queued;
        if (!database_.Claim(host_, ::getpid(), putBack_, queued))
            return false;
        if (!queued)
            return true;
        StartJob(*queued);
    }
    return true;
}

void TQueueRunner::StartJob(const TQueuedJob& Queued)
{
    auto job = std::make_unique<TJob>();
    TJob& j = *job;
    j.Queued = Queued;
    j.Folder = work_ + '/' + QByteArray::number(Queued.Id) + '.' + QByteArray::number(Queued.Tries);
    jobs_.push_back(std::move(job));
    if (::mkdir(j.Folder.constData(), 0700) != 0 || !WritePrivateFile(j.JobPath(), Queued.Job)) {
        Say(j.Who(), QStringLiteral("no private copy can be made in %1: %2")
                         .arg(QString::fromLocal8Bit(work_), QString::fromLocal8Bit(std::strerror(errno))));
        return Settle(j, {TAfterAgent::PutBack, QStringLiteral("no private copy could be made")});
    }
    j.Agent = std::make_unique<TAgentProcess>(TAgentProcess::TOptions{
        settings_.Agent,
        {QStringLiteral("--report"), QString::fromLocal8Bit(j.ReportPath()), QString::fromLocal8Bit(j.JobPath())},
        settings_.MaxTimeSeconds,
        true});
    j.Agent->OnLine = [this, &j](const QString& Line) { Say(j.Who(), Line); };
    j.Agent->OnOverTime = [this, &j] {
        Say(j.Who(), QStringLiteral("still running after KOLBREX_SPOOL_MAXTIME=%1 seconds: interrupted")
                         .arg(*settings_.MaxTimeSeconds));
    };
    j.Agent->OnEnded = [this, &j](const TAgentEnd& End) {
        const TAgentVerdict verdict = JudgeAgentEnd(End, settings_.MaxTimeSeconds);
        Say(j.Who(), verdict.Reason);
        Settle(j, verdict);
    };
    if (!j.Agent->Start()) {
        Say(j.Who(), QStringLiteral("the agent %1 could not be started: %2").arg(settings_.Agent, j.Agent->StartError()));
        exitStatus_ = 1;
        stopping_ = true;
        return Settle(j, {TAfterAgent::PutBack, QStringLiteral("the agent could not be started")});
    }
    Say(j.Who(), QStringLiteral("started (process %1, try %2)").arg(j.Agent->ProcessId()).arg(Queued.Tries));
}

void TQueueRunner::Settle(TJob& Job, const TAgentVerdict& Verdict)
{
    Job.Ended = true;
    if (!lost_) {
        const TQueueState state = StateAfter(Verdict.Action);
        const QString failure = Job.Agent ? Job.Agent->LastFailure() : QString();
        QString reason = state == TQueueState::Done ? QString() : Verdict.Reason;
        if (state == TQueueState::Failed && !failure.isEmpty())
            reason += QStringLiteral("; ") + failure;
        // Queued again as the agent left it (Finished=0); a failed job stays
        // as it came, to be queued again as it was.
        const std::optional<QByteArray> text = state == TQueueState::Queued ? ReadFile(Job.JobPath()) : std::nullopt;
        if (database_.Settle(Job.Queued.Id, state, reason, ReadFile(Job.ReportPath()), text)) {
            Say(Job.Who(), reason.isEmpty() ? StateName(state) : StateName(state) + QStringLiteral(": ") + reason);
            if (state == TQueueState::Queued)
                putBack_.append(Job.Queued.Id);
        } else {
            LoseSession();
        }
    }
    QDir(QString::fromLocal8Bit(Job.Folder)).removeRecursively();
    // Let go of the process once its signal handlers have returned.
    QTimer::singleShot(0, this, [this, &Job] {
        std::erase_if(jobs_, [&](const std::unique_ptr<TJob>& j) { return j.get() == &Job; });
        if (stopping_ || lost_)
            EndWhenIdle(true);
        else
            Poll();
    });
}

void TQueueRunner::LoseSession()
{
    if (lost_)
        return;
    lost_ = true;
    exitStatus_ = 1;
    Say({}, QStringLiteral("the queue's session is lost (%1): interrupting %2 agent(s), whose jobs other runners take over")
                .arg(database_.Error())
                .arg(Running()));
    for (const auto& job : jobs_)
        if (!job->Ended)
            job->Agent->Interrupt();
    killTimer_.start();
    EndWhenIdle(true);
}

void TQueueRunner::Stop(int Signal)
{
    Say({}, StoppingLine(Signal, Running()));
    stopping_ = true;
    for (const auto& job : jobs_)
        if (!job->Ended)
            job->Agent->Interrupt();
    EndWhenIdle(true);
}

void TQueueRunner::EndWhenIdle(bool NothingToDo)
{
    if (!jobs_.empty() || !NothingToDo || finished_)
        return;
    finished_ = true;
    poll_.stop();
    killTimer_.stop();
    if (OnFinished)
        OnFinished(exitStatus_);
}
