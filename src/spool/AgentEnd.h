#pragma once
// What becomes of a job once its agent has ended.

#include <QString>

#include <optional>

struct TAgentEnd
{
    bool Exited = true; // false: ended by a signal
    int Code = 0;       // the exit status, or the signal's number
    bool OverTime = false; // the runner interrupted it past KOLBREX_SPOOL_MAXTIME
};

enum class TAfterAgent {
    Done,    // the copy kept before the start goes
    PutBack, // interrupted: the job returns to the spool, to run again
    Fail,    // the copy goes to failed/ with the reason
};

struct TAgentVerdict
{
    TAfterAgent Action = TAfterAgent::Done;
    QString Reason; // how the agent ended, in words
};

// The agent's own status for an interrupted job.
constexpr int AgentInterrupted = 3;

// "TERM" for SIGTERM; "?" for a number that names no signal.
QString SignalName(int Signal);
// The runner's line when a termination signal stops it.
QString StoppingLine(int Signal, int Agents);

// MaxTimeSeconds: the limit the runner applied, for the reason's words.
TAgentVerdict JudgeAgentEnd(const TAgentEnd& End, std::optional<qint64> MaxTimeSeconds);
