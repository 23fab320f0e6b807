#include "EventPump.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <vector>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Written by the signal handler, so it is atomic and lock-free.
std::atomic<bool> Terminating{false};
std::atomic<bool> Signalled{false};
int SignalPipe[2] = {-1, -1};

// The event loops of the other threads that wait, to wake on termination.
std::mutex WakeLock;
std::vector<QAbstractEventDispatcher*> Waking;

void OnTerminationSignal(int)
{
    Signalled.store(true);
    Terminating.store(true);
    const char Byte = 1;
    // Async-signal-safe wake-up of the event loop; a full pipe already wakes it.
    [[maybe_unused]] ssize_t Ignored = ::write(SignalPipe[1], &Byte, 1);
}

// Sees QCoreApplication::quit() (delivered as a Quit event) and sets the flag.
class TQuitWatcher : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* Watched, QEvent* Event) override
    {
        if (Watched == QCoreApplication::instance() && Event->type() == QEvent::Quit)
            setApplicationTerminating();
        return false;
    }
};

} // namespace

bool applicationTerminating()
{
    return Terminating.load();
}

bool terminationSignalled()
{
    return Signalled.load();
}

void setApplicationTerminating(bool Value)
{
    Terminating.store(Value);
    if (!Value)
        return;
    if (auto* Dispatcher = QAbstractEventDispatcher::instance())
        Dispatcher->wakeUp();
    const std::lock_guard Lock(WakeLock);
    for (QAbstractEventDispatcher* Dispatcher : Waking)
        if (Dispatcher)
            Dispatcher->wakeUp();
}

TTerminationWake::TTerminationWake()
{
    const std::lock_guard Lock(WakeLock);
    Waking.push_back(QAbstractEventDispatcher::instance());
}

TTerminationWake::~TTerminationWake()
{
    const std::lock_guard Lock(WakeLock);
    std::erase(Waking, QAbstractEventDispatcher::instance());
}

void processPendingEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void pumpOnce(int MaxWaitMs)
{
    if (applicationTerminating() || MaxWaitMs == 0) {
        processPendingEvents();
        return;
    }
    if (MaxWaitMs < 0) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return;
    }
    // A bounded pass: the timer's event ends the blocking wait.
    QTimer Waker;
    Waker.setSingleShot(true);
    Waker.setTimerType(Qt::PreciseTimer);
    Waker.start(MaxWaitMs);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

TWaitResult pumpUntil(const std::function<bool()>& Done, TWaitStart Start, int TimeoutMs)
{
    const QDeadlineTimer Deadline = TimeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                                  : QDeadlineTimer(TimeoutMs, Qt::PreciseTimer);
    // A pass that cannot block: events already pending run before the first test,
    // yet a condition that already holds never waits for a further event.
    if (Start == TWaitStart::PassFirst)
        processPendingEvents();
    for (;;) {
        if (Done())
            return TWaitResult::Done;
        if (applicationTerminating())
            return TWaitResult::Terminated;
        if (Deadline.hasExpired())
            return TWaitResult::TimedOut;
        pumpOnce(Deadline.isForever() ? -1 : int(qMax<qint64>(1, Deadline.remainingTime())));
    }
}

void installTerminationHandling()
{
    static bool Installed = false;
    if (Installed)
        return;
    Installed = true;

    auto* App = QCoreApplication::instance();
    if (App)
        App->installEventFilter(new TQuitWatcher(App));

    if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* Notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, App);
    QObject::connect(Notifier, &QSocketNotifier::activated, [] {
        char Buffer[64];
        while (::read(SignalPipe[0], Buffer, sizeof Buffer) > 0) {
        }
        setApplicationTerminating();
    });

    struct sigaction Action {};
    Action.sa_handler = OnTerminationSignal;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &Action, nullptr);
    ::sigaction(SIGINT, &Action, nullptr);
    // A closed terminal or a finished ssh session: the job is cut off as by
    // a shutdown, and stays for the next run.
    ::sigaction(SIGHUP, &Action, nullptr);
}
