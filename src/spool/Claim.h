#pragma once
// A claim: the folder in running/ that holds a job while an agent runs it,
// with a record of who claimed it. Two runners (on one machine or on several
// sharing the spool) never hold the same job: the job's rename out of the
// spool succeeds for one of them only.

#include <QByteArray>

#include <functional>
#include <optional>

// A process, with its start time (clock ticks after boot, from
// /proc/PID/stat) so that a process id used again is not taken for it.
struct TProcessId
{
    qint64 Pid = 0;
    quint64 Start = 0; // 0: unknown
    bool operator==(const TProcessId&) const = default;
};

struct TClaim
{
    QByteArray Host;
    TProcessId Runner;
    std::optional<TProcessId> Agent; // none until the agent has started
    bool operator==(const TClaim&) const = default;
};

// The record's text ("host NAME", "runner PID START", "agent PID START"
// lines) and back; nullopt for a record that is not one.
QByteArray FormatClaim(const TClaim& Claim);
std::optional<TClaim> ParseClaim(const QByteArray& Text);

// The claim folder's name, unique to the runner and its Sequence-th claim.
// A host name holds no "/", yet the name must stay one path component.
QByteArray ClaimFolderName(const QByteArray& Host, qint64 RunnerPid, int Sequence);

enum class TClaimState {
    Held,  // its runner or its agent still runs, or it belongs to another machine
    Stale, // this machine's, and both its runner and its agent are gone
};

// A record that cannot be read is held: a job is never run twice on a guess.
TClaimState JudgeClaim(const std::optional<TClaim>& Claim, const QByteArray& Host,
                       const std::function<bool(const TProcessId&)>& Alive);

// A claim of another host keeps its job until a runner of that host starts
// again; one held longer than this (or than the agents' time limit, when
// that is longer) is worth a word: that host may be gone for good.
constexpr qint64 ForeignClaimNoticeSeconds = 3600;
bool LongHeldElsewhere(const std::optional<TClaim>& Claim, const QByteArray& Host, qint64 AgeSeconds,
                       std::optional<qint64> MaxTimeSeconds);
