// kolbrex-spool [SPOOL]: runs the job files dropped into the spool folder
// (default KOLBREX_SPOOL_DIR), each with one agent, in name order, until none
// is left to run. Environment: KOLBREX_SPOOL_JOBS (agents side by side,
// default 1), KOLBREX_SPOOL_MAXTIME (seconds an agent may run, default no
// limit), KOLBREX_AGENT (the agent, default kolbrex beside this program);
// STATE_DIRECTORY reaches the agents as it is.
// Exit status: 0 no job left, 1 the spool or the agent could not be used,
// 2 a setting that is not one.

#include "SpoolRunner.h"
#include "SpoolSettings.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    // Signals that would end the runner arrive through a descriptor, in the
    // event loop: whatever comes, it goes on to wait for its agents.
    const int stopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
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
        std::fprintf(stderr, "kolbrex-spool: %s\nusage: kolbrex-spool [SPOOL]\n", error->toLocal8Bit().constData());
        return 2;
    }

    TSpoolRunner runner(std::get<TSpoolSettings>(read));
    runner.OnFinished = [](int Status) { QCoreApplication::exit(Status); };
    QSocketNotifier notifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        signalfd_siginfo info{};
        while (::read(signalFd, &info, sizeof info) == sizeof info)
            if (std::find(std::begin(stopSignals), std::end(stopSignals), int(info.ssi_signo)) != std::end(stopSignals))
                runner.Stop(int(info.ssi_signo));
    });
    if (!runner.Start())
        return 1;
    return QCoreApplication::exec();
}
