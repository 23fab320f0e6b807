#pragma once
// One agent run on one job file: started with the signals the runner takes
// through a descriptor let through again, its standard error passed on line
// by line (the last "kolbrex: " line kept as the reason it gave), and
// interrupted once it runs past the time limit.

#include "AgentEnd.h"

#include <QObject>
#include <QProcess>
#include <QTimer>

#include <functional>
#include <optional>

class TAgentProcess : public QObject
{
public:
    struct TOptions
    {
        QString Agent;
        QStringList Arguments;
        std::optional<qint64> MaxTimeSeconds;
        // The kernel kills the agent when the runner dies: for a runner
        // whose claims end with it, so that no agent outlives its claim.
        bool DiesWithRunner = false;
    };

    explicit TAgentProcess(TOptions Options);

    // False when it could not be started; StartError() says why.
    bool Start();
    QString StartError() const { return process_.errorString(); }
    qint64 ProcessId() const { return process_.processId(); }
    void Interrupt() { process_.terminate(); }
    void Kill() { process_.kill(); }
    QString LastFailure() const { return lastFailure_; }

    std::function<void(const QString&)> OnLine; // a line of its standard error
    std::function<void()> OnOverTime;           // interrupted past the time limit
    std::function<void(const TAgentEnd&)> OnEnded;

private:
    void ReadErrors(bool AtEnd);

    TOptions options_;
    QProcess process_;
    QTimer maxTime_;
    QByteArray errors_; // standard error not yet passed on
    QString lastFailure_;
    bool overTime_ = false;
};
