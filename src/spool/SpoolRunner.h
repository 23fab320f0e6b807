#pragma once
// Runs the spool: claims each job file, runs an agent on it (no more than
// the slots side by side), and settles what each ending means for the job.
// Ends once no job is left to run or wait for and every agent has ended;
// asked to stop, it interrupts its agents and still waits for them.

#include "AgentEnd.h"
#include "AgentProcess.h"
#include "SpoolFolders.h"
#include "SpoolSettings.h"

#include <QObject>
#include <QSet>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class TSpoolRunner : public QObject
{
public:
    explicit TSpoolRunner(TSpoolSettings Settings);
    ~TSpoolRunner() override;

    // Puts stale claims back and starts the first jobs; false (after saying
    // why) when the spool cannot be used.
    bool Start();
    // A termination signal came: interrupt the agents, start no more.
    void Stop(int Signal);

    // The runner is done, with its exit status.
    std::function<void(int)> OnFinished;

private:
    struct TJob;

    void ReturnStaleClaims();
    void Scan();
    void StartJob(const QByteArray& Name);
    void SettleJob(TJob& Job, const TAgentVerdict& Verdict);
    void ToFailed(const QByteArray& From, const QByteArray& Name, const QString& Reason);
    void EndWhenIdle(bool NothingToDo);
    int Running() const; // agents not yet ended
    void Say(const QByteArray& Name, const QString& Text) const;

    TSpoolSettings settings_;
    TSpoolFolders folders_;
    QByteArray host_;
    TProcessId self_;
    std::vector<std::unique_ptr<TJob>> jobs_;
    QSet<QByteArray> waitingShown_; // the names whose wait was said
    QSet<QByteArray> putBack_;      // interrupted in this run: they run at the next start
    QTimer rescan_;
    int sequence_ = 0;
    bool stopping_ = false;
    int exitStatus_ = 0;
};
