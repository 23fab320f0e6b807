// kolbrex-spool [SPOOL]: runs the job files dropped into the spool folder
// (default KOLBREX_SPOOL_DIR), each with one agent, in name order, until none
// is left to run. kolbrex-spool --queue URL [FOLDER]: runs the jobs of a
// PostgreSQL queue (fed from FOLDER's job files), until none is queued or
// running; --queue URL --submit FILE..., --status [--json], --retry ID. Environment: KOLBREX_SPOOL_JOBS (agents side by side,
// default 1), KOLBREX_SPOOL_MAXTIME (seconds an agent may run, default no
// limit), KOLBREX_AGENT (the agent, default kolbrex beside this program);
// STATE_DIRECTORY reaches the agents as it is.
// Exit status: 0 no job left, 1 the spool or the agent could not be used,
// 2 a setting that is not one.

#include "QueueCommands.h"
#include "QueueRunner.h"
#include "SpoolRunner.h"
#include "SpoolSettings.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <unistd.h>

const char* const Usage = "usage: kolbrex-spool [SPOOL]\n"
                          "       kolbrex-spool --queue URL [FOLDER]\n"
                          "       kolbrex-spool --queue URL --submit FILE...\n"
                          "       kolbrex-spool --queue URL --status [--json]\n"
                          "       kolbrex-spool --queue URL --retry ID\n"
                          "       kolbrex-spool -h | --help | --version\n";

// Runs the spool or the queue until it is done; termination signals stop it.
template <typename TRunner>
int Run(const TSpoolSettings& Settings, int SignalFd)
{
    TRunner runner(Settings);
    runner.OnFinished = [](int Status) { QCoreApplication::exit(Status); };
    const int stopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    QSocketNotifier notifier(SignalFd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        signalfd_siginfo info{};
        while (::read(SignalFd, &info, sizeof info) == sizeof info)
            if (std::find(std::begin(stopSignals), std::end(stopSignals), int(info.ssi_signo)) != std::end(stopSignals))
                runner.Stop(int(info.ssi_signo));
    });
    if (!runner.Start())
        return 1;
    return QCoreApplication::exec();
}

int main(int argc, char** argv)
{
    // Signals that would end the runner arrive through a descriptor, in the
    // event loop: whatever comes, it goes on to wait for its agents.
    sigset_t caught;
    ::sigemptyset(&caught);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
        ::sigaddset(&caught, signal);
    ::sigprocmask(SIG_BLOCK, &caught, nullptr);
    ::signal(SIGPIPE, SIG_IGN); // a journal gone must not end the runner before its agents
    const int signalFd = ::signalfd(-1, &caught, SFD_CLOEXEC | SFD_NONBLOCK);

    QCoreApplication app(argc, argv);
    QList<QByteArray> arguments; // the spool folder's name as bytes, whatever the locale
    for (int i = 0; i < argc; ++i)
        arguments << QByteArray(argv[i]);
    const auto read = ReadSpoolSettings(arguments, QProcessEnvironment::systemEnvironment(),
                                        QCoreApplication::applicationDirPath(), KOLBREX_SPOOL_DIR);
    if (const QString* error = std::get_if<QString>(&read)) {
        std::fprintf(stderr, "kolbrex-spool: %s\n%s", error->toLocal8Bit().constData(), Usage);
        return 2;
    }
    const TSpoolSettings& settings = std::get<TSpoolSettings>(read);
    if (settings.Command == TSpoolCommand::Version) {
        std::printf("kolbrex-spool %s\n", KOLBREX_VERSION);
        return 0;
    }
    if (settings.Command == TSpoolCommand::Help) {
        std::printf("Runs the job files of the spool folder SPOOL (default %s), each with one\n"
                    "agent, or the jobs of a PostgreSQL queue. See kolbrex-spool(1).\n%s",
                    KOLBREX_SPOOL_DIR, Usage);
        return 0;
    }
    if (settings.Queue && settings.Command != TSpoolCommand::Run)
        return RunQueueCommand(settings);
    return settings.Queue ? Run<TQueueRunner>(settings, signalFd) : Run<TSpoolRunner>(settings, signalFd);
}
