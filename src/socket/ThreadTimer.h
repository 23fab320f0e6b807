// Periodic timer of the socket component: ticks every Interval milliseconds
// on the main thread while Enabled, Interval != 0 and OnTimer is set.
#pragma once

#include "SocketEvents.h"

#include <QObject>

class TThreadTimer : public QObject {
    Q_OBJECT
public:
    explicit TThreadTimer(QObject* Owner = nullptr);
    ~TThreadTimer() override;

    bool Enabled() const { return FEnabled; }
    quint32 Interval() const { return FInterval; }
    const TNotifyEvent& OnTimer() const { return FOnTimer; }

    // Setting a value it already has does nothing; any other change restarts
    // the countdown. Raises Exception "No Timer" when the system refuses one.
    void SetEnabled(bool Value);
    void SetInterval(quint32 Value);
    // Always restarts the countdown, even with the same handler.
    void SetOnTimer(TNotifyEvent Value);

    // Brings the system timer in line with the settings.
    void UpdateTimer();
    // Fires OnTimer.
    void Tick();

protected:
    void timerEvent(QTimerEvent* Event) override;

private:
    quint32 FInterval = 1000;
    TNotifyEvent FOnTimer;
    bool FEnabled = true;
    int FTimerId = 0;
};
