#include "AgentEnd.h"

#include <cstring>

TAgentVerdict JudgeAgentEnd(const TAgentEnd& End, std::optional<qint64> MaxTimeSeconds)
{
    if (!End.Exited)
        return {TAfterAgent::Fail, QStringLiteral("killed by signal %1 (%2)")
                                       .arg(End.Code)
                                       .arg(QString::fromLocal8Bit(sigabbrev_np(End.Code) ? sigabbrev_np(End.Code) : "?"))};
    const QString status = QStringLiteral("exit status %1").arg(End.Code);
    if (End.Code == 0)
        return {TAfterAgent::Done, status};
    // A job that ran past its time would do so again: it is not put back.
    if (End.OverTime)
        return {TAfterAgent::Fail,
                QStringLiteral("%1, interrupted after KOLBREX_SPOOL_MAXTIME=%2 seconds").arg(status).arg(MaxTimeSeconds.value_or(0))};
    if (End.Code == AgentInterrupted)
        return {TAfterAgent::PutBack, status};
    return {TAfterAgent::Fail, status};
}
