#pragma once
// The runner's session with the queue's PostgreSQL database (libpq). A job
// is claimed by a session-level advisory lock on its id: the claim lasts as
// long as the session, so when a runner's host dies the server ends its
// session, the lock goes, and another runner takes the job over. Each call
// waits for its answer; a session that broke stays broken (Lost()).

#include "QueueRules.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

struct pg_conn;

struct TQueuedJob
{
    qint64 Id = 0;
    QString Name;
    QByteArray Job; // the job file's bytes
    int Tries = 0;  // this run included
};

class TQueueDatabase
{
public:
    TQueueDatabase();
    ~TQueueDatabase();

    // Opens the session, with keepalives on both sides, and makes the tables
    // on first use. False (Error() says why) when it cannot.
    bool Open(const QByteArray& Url);
    QString Error() const { return error_; }
    bool Lost() const;

    std::optional<qint64> Submit(const QString& Name, const QByteArray& Job);
    std::optional<std::vector<TQueueRow>> Rows();
    // False: no such job, or not failed (Error() says which).
    bool Retry(qint64 Id);

    // Claims the first job that is queued, or running under a claim whose
    // session is gone, leaving out the ids in Skip. False on a failure; Job
    // stays empty when there is none.
    bool Claim(const QByteArray& Host, qint64 RunnerPid, const QList<qint64>& Skip, std::optional<TQueuedJob>& Job);
    // Settles a claimed job and lets go of its claim. Report (JSON) and Job
    // (the job's new text) replace theirs when given.
    bool Settle(qint64 Id, TQueueState State, const QString& Reason, const std::optional<QByteArray>& Report,
                const std::optional<QByteArray>& Job);
    // The jobs queued or running anywhere, but for those in Skip.
    std::optional<qint64> Pending(const QList<qint64>& Skip);
    bool Ping();

private:
    struct TParam
    {
        QByteArray Value;
        bool Binary = false;
        bool Null = false;
    };
    struct TResultFree
    {
        void operator()(struct pg_result* Result) const;
    };
    using TResult = std::unique_ptr<struct pg_result, TResultFree>;

    // Runs one statement; nullopt (Error() set) unless it succeeded.
    std::optional<TResult> Exec(const char* Sql, const std::vector<TParam>& Params = {});
    bool PrepareTables();

    pg_conn* conn_ = nullptr;
    QString error_;
};
