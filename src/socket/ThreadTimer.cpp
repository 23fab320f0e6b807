/*
 * Wraps a QObject timer so that its settings can change at any time. Each setter stores its value
 * and calls UpdateTimer, which drops the running system timer and starts a new one if the settings
 * allow it. Expiry comes back through timerEvent, which calls Tick and so the handler.
 */
#include "ThreadTimer.h"

#include "SockErrors.h"

#include <QTimerEvent>
#include <QtDebug>

TThreadTimer::TThreadTimer(QObject* Owner) : QObject(Owner) {}

TThreadTimer::~TThreadTimer()
{
    FEnabled = false;
    UpdateTimer();
}

void TThreadTimer::SetEnabled(bool Value)
{
    if (Value == FEnabled)
        return;
    FEnabled = Value;
    UpdateTimer();
}

void TThreadTimer::SetInterval(quint32 Value)
{
    if (Value == FInterval)
        return;
    FInterval = Value;
    UpdateTimer();
}

void TThreadTimer::SetOnTimer(TNotifyEvent Value)
{
    FOnTimer = std::move(Value);
    UpdateTimer();
}

void TThreadTimer::UpdateTimer()
{
    // The old timer goes first: its id would be overwritten below, and it would keep firing with
    // nothing left to kill it.
    if (FTimerId != 0) {
        killTimer(FTimerId);
        FTimerId = 0;
    }
    if (FInterval != 0 && FEnabled && FOnTimer) {
        // QObject timers take an int; longer periods are clamped rather than wrapped.
        const int Ms = FInterval > quint32(INT_MAX) ? INT_MAX : int(FInterval);
        FTimerId = startTimer(Ms, Qt::PreciseTimer);
        if (FTimerId == 0)
            throw Exception(QStringLiteral("No Timer"));
    }
}

void TThreadTimer::Tick()
{
    if (FOnTimer)
        FOnTimer(this);
}

void TThreadTimer::timerEvent(QTimerEvent* Event)
{
    // Only the current timer counts; an event with another id must not reach the handler.
    if (Event->timerId() != FTimerId)
        return;
    // No exception may leave Qt's event dispatch: show it and keep ticking.
    try {
        Tick();
    } catch (const std::exception& E) {
        qWarning("TThreadTimer: %s", E.what());
    } catch (...) {
        qWarning("TThreadTimer: unknown exception");
    }
}
