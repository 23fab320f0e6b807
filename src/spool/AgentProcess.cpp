#include "AgentProcess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

TAgentProcess::TAgentProcess(TOptions Options) : options_(std::move(Options))
{
    process_.setProgram(options_.Agent);
    // The path as one argument, never through a shell.
    process_.setArguments(options_.Arguments);
    process_.setStandardInputFile(QProcess::nullDevice());
    process_.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    const bool dies = options_.DiesWithRunner;
    const pid_t runner = ::getpid();
    process_.setChildProcessModifier([dies, runner] {
        // The runner takes its signals through a descriptor; the agent must get them.
        sigset_t all;
        ::sigfillset(&all);
        ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // A runner that died before the request was made is not there to see.
        if (dies && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != runner))
            ::_exit(127);
    });
    connect(&process_, &QProcess::readyReadStandardError, this, [this] { ReadErrors(false); });
    connect(&process_, &QProcess::finished, this, [this] {
        maxTime_.stop();
        ReadErrors(true);
        if (OnEnded)
            OnEnded({process_.exitStatus() == QProcess::NormalExit, process_.exitCode(), overTime_});
    });
    maxTime_.setSingleShot(true);
    connect(&maxTime_, &QTimer::timeout, this, [this] {
        overTime_ = true;
        if (OnOverTime)
            OnOverTime();
        process_.terminate();
    });
}

bool TAgentProcess::Start()
{
    process_.start();
    if (!process_.waitForStarted(-1))
        return false;
    if (options_.MaxTimeSeconds)
        maxTime_.start(std::chrono::seconds(*options_.MaxTimeSeconds));
    return true;
}

void TAgentProcess::ReadErrors(bool AtEnd)
{
    errors_ += process_.readAllStandardError();
    qsizetype end;
    while ((end = errors_.indexOf('\n')) >= 0 || (AtEnd && !errors_.isEmpty())) {
        const QByteArray line = end >= 0 ? errors_.left(end) : errors_;
        errors_.remove(0, end >= 0 ? end + 1 : errors_.size());
        const QString text = QString::fromUtf8(line);
        if (text.startsWith(QStringLiteral("kolbrex: ")))
            lastFailure_ = text;
        if (OnLine)
            OnLine(text);
    }
}
