#pragma once
// The queue's rules, without a database: the states of a job, what an
// agent's ending does to its row, how --status shows a row, and the times
// that bound how long a job may run on two hosts at once.

#include "AgentEnd.h"

#include <QString>

#include <optional>

enum class TQueueState { Queued, Running, Done, Failed };

// "queued", "running", "done", "failed": the words of the table and of --status.
QString StateName(TQueueState State);
std::optional<TQueueState> ParseState(const QString& Name);

// Done: done; interrupted: queued again; any failure: failed.
TQueueState StateAfter(TAfterAgent Action);

struct TQueueRow
{
    qint64 Id = 0;
    QString Name;
    TQueueState State = TQueueState::Queued;
    QString Host; // the last runner's host; empty before the first claim
    int Tries = 0;
    QString Reason;
};

// "ID NAME STATE HOST TRIES REASON", separated by tabs; the name and the
// reason with their control characters escaped, an empty host as "-".
QString StatusLine(const TQueueRow& Row);
// The same as one line of JSON; an empty host or reason is null.
QByteArray StatusJson(const TQueueRow& Row);

// How long each side waits before it takes the other for gone. The runner
// asks the database at least every PollMs; an exchange unanswered for
// ClientTimeoutMs (the TCP user timeout) ends its session, and it then
// interrupts its agents and kills those still running KillGraceMs later.
// The server drops a session whose peer has been silent for ServerTimeoutMs
// (keepalive probes and its own TCP user timeout); only then do the job's
// locks go, and another runner can take the job.
namespace QueueTiming {
constexpr int PollMs = 500;
constexpr int ClientTimeoutMs = 4000;
constexpr int KillGraceMs = 2000;
constexpr int ClientKeepaliveIdleS = 2, ClientKeepaliveIntervalS = 1, ClientKeepaliveCount = 2;
constexpr int ServerKeepaliveIdleS = 6, ServerKeepaliveIntervalS = 1, ServerKeepaliveCount = 4;
constexpr int ServerTimeoutMs = 10000;
// A runner cut off from the database has stopped its agents before the
// server frees their jobs; the rest is the margin for a busy machine.
static_assert(PollMs + ClientTimeoutMs + KillGraceMs + 2000 <= ServerTimeoutMs);
static_assert((ServerKeepaliveIdleS + ServerKeepaliveIntervalS * ServerKeepaliveCount) * 1000 == ServerTimeoutMs);
} // namespace QueueTiming

// The lock space of the queue's advisory locks: the first key of each, the
// job's id the second (0: the schema's own).
constexpr int QueueLockClass = 0x6b627278; // "kbrx"
