#pragma once
// Runs the jobs of a PostgreSQL queue: claims one job per free agent slot,
// runs an agent on a private copy of it and records how it ended. Ends once
// nothing is queued or running anywhere (a job running on another host may
// still come to it, should that host die) and its agents have ended. A
// runner that loses its session interrupts its agents (the claims went with
// the session: another runner may take their jobs) and ends with status 1.

#include "AgentProcess.h"
#include "QueueDatabase.h"
#include "QueueFeed.h"
#include "SpoolSettings.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class TQueueRunner : public QObject
{
public:
    explicit TQueueRunner(TSpoolSettings Settings);
    ~TQueueRunner() override;

    // Opens the session and starts; false (after saying why) when the queue
    // or the work folder cannot be used.
    bool Start();
    // A termination signal came: interrupt the agents, start no more.
    void Stop(int Signal);

    std::function<void(int)> OnFinished;

private:
    struct TJob;

    void Poll();
    bool ClaimJobs();
    void StartJob(const TQueuedJob& Queued);
    void Settle(TJob& Job, const TAgentVerdict& Verdict);
    void LoseSession();
    void EndWhenIdle(bool NothingToDo);
    int Running() const;
    void Say(const QString& Who, const QString& Text) const;

    TSpoolSettings settings_;
    TQueueDatabase database_;
    std::unique_ptr<TQueueFeed> feed_;
    QByteArray host_;
    QByteArray work_; // the private copies of the jobs, one folder each
    std::vector<std::unique_ptr<TJob>> jobs_;
    QList<qint64> putBack_; // interrupted in this run: left to other runners
    QTimer poll_;
    QTimer killTimer_;
    bool stopping_ = false;
    bool lost_ = false;
    bool finished_ = false;
    int exitStatus_ = 0;
};
