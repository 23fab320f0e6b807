// The one way this program blocks: run the Qt event loop until a condition
// holds, so socket notifications, timers and user input are handled while the
// caller waits. Also the process-wide "application is terminating" flag that
// ends every such wait.
#pragma once

#include <functional>

enum class TWaitStart {
    CheckFirst, // test the condition before the first pass
    PassFirst   // let pending events run once before the first test
};

enum class TWaitResult { Done, TimedOut, Terminated };

// Waits until Done() is true, the application is terminating, or TimeoutMs
// milliseconds have passed (TimeoutMs < 0: no limit). Blocks in the event
// loop, so it burns no CPU while nothing happens. Termination wins over a
// condition that holds at the same time only when it was set first.
TWaitResult pumpUntil(const std::function<bool()>& Done,
                      TWaitStart Start = TWaitStart::CheckFirst, int TimeoutMs = -1);

// One pass: blocks until at least one event arrives (at most MaxWaitMs when
// that is >= 0) and processes everything pending. Returns at once when the
// application is terminating.
void pumpOnce(int MaxWaitMs = -1);

// Processes the events that are pending now, without waiting.
void processPendingEvents();

// The application is terminating: set by the main window's close, by
// QCoreApplication::quit() and by SIGTERM/SIGINT/SIGHUP (see installTerminationHandling).
bool applicationTerminating();
// Sets (or, for tests and a new run, clears) the flag. Setting it wakes a
// blocked wait.
void setApplicationTerminating(bool Terminating = true);

// A thread other than the main one that waits through pumpUntil: while one
// of these lives on it, setting the terminating flag wakes that thread's
// blocked wait too (it wakes the caller's own thread in any case).
class TTerminationWake
{
public:
    TTerminationWake();
    ~TTerminationWake();
    TTerminationWake(const TTerminationWake&) = delete;
    TTerminationWake& operator=(const TTerminationWake&) = delete;
};

// SIGTERM, SIGINT or SIGHUP came: the program is asked to end from outside (a
// service stopped, a shutdown), not by its own window or quit().
bool terminationSignalled();

// Routes SIGTERM, SIGINT and SIGHUP to the terminating flag (through a self-pipe, so a
// blocked wait wakes at once) and sets it on QCoreApplication::quit(). Call
// once after the application object exists.
void installTerminationHandling();
