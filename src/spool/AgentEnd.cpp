#include "AgentEnd.h"

#include <csignal>
#include <cstring>

QString SignalName(int Signal)
{
    const char* name = sigabbrev_np(Signal);
    return QString::fromLocal8Bit(name ? name : "?");
}

QString StoppingLine(int Signal, int Agents)
{
    return QStringLiteral("SIG%1: interrupting %2 agent(s), then ending").arg(SignalName(Signal)).arg(Agents);
}

TAgentVerdict JudgeAgentEnd(const TAgentEnd& End, std::optional<qint64> MaxTimeSeconds)
{
    const QString status = End.Exited ? QStringLiteral("exit status %1").arg(End.Code)
                                      : QStringLiteral("killed by signal %1 (%2)").arg(End.Code).arg(SignalName(End.Code));
    if (End.Exited && End.Code == 0)
        return {TAfterAgent::Done, status};
    // A job that ran past its time would do so again: it is not put back.
    if (End.OverTime)
        return {TAfterAgent::Fail,
                QStringLiteral("%1, interrupted after KOLBREX_SPOOL_MAXTIME=%2 seconds").arg(status).arg(MaxTimeSeconds.value_or(0))};
    // The agent takes SIGTERM, SIGINT and SIGHUP as soon as it is up: one
    // that died of them had not begun its job, which is as interrupted as any.
    const bool interrupted = End.Exited ? End.Code == AgentInterrupted
                                        : End.Code == SIGTERM || End.Code == SIGINT || End.Code == SIGHUP;
    return {interrupted ? TAfterAgent::PutBack : TAfterAgent::Fail, status};
}
