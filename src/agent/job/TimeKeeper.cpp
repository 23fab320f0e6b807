#include "TimeKeeper.h"

#include "AgentContext.h"
#include "TransferList.h"

#include <ByteText.h>
#include <RemoteSession.h>

#include <QTimeZone>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

namespace {

// Only the modification time changes; the access time stays.
bool SetLocalModified(const QString& Path, const QDateTime& When)
{
    const qint64 Ms = When.toMSecsSinceEpoch();
    // Rounds down before the epoch too, since the nanosecond part must not be negative: -1500 ms
    // becomes -2 s plus 500 ms, where plain division would leave -1 s and -500 ms.
    const qint64 Seconds = Ms >= 0 ? Ms / 1000 : (Ms - 999) / 1000;
    const timespec Times[2] = {{0, UTIME_OMIT}, {time_t(Seconds), long(Ms - Seconds * 1000) * 1000000}};
    return ::utimensat(AT_FDCWD, TextToBytes(Path).constData(), Times, 0) == 0;
}

} // namespace

TTimeKeeper::TTimeKeeper(TAgentContext& Context, bool Download)
    : c_(Context), kind_(KindText(Download))
{
}

void TTimeKeeper::Log(const QString& Line) { c_.Log.WriteLog(kind_ + Line); }

void TTimeKeeper::Unable(const QString& Why)
{
    // exchange sets the flag and returns its former value, so only the first call logs.
    if (!std::exchange(unableLogged_, true))
        Log(QStringLiteral("KeepTimes: ") + Why);
}

void TTimeKeeper::Failed(const QString& Name, const QString& Why)
{
    Log(QStringLiteral("Time not kept  ") + Name + QStringLiteral(": ") + Why);
}

void TTimeKeeper::AfterDownload(const QString& Remote, const QString& Local, const QDateTime& Listed)
{
    QDateTime When = Listed;
    const QString lacks = c_.Session.Lacks(TRemoteCapability::ReadTimes);
    if (lacks.isEmpty()) {
        try {
            When = c_.Session.ModificationTime(Remote);
        } catch (const std::exception& E) {
            Failed(Remote, ExceptionText(E));
            return;
        }
    }
    if (!When.isValid()) {
        Unable(QStringLiteral("the server tells no file times (%1)").arg(lacks));
        return;
    }
    if (!SetLocalModified(Local, When))
        Failed(Local, QString::fromLocal8Bit(std::strerror(errno)));
}

void TTimeKeeper::AfterUpload(const QString& Remote, qint64 ModifiedNs)
{
    const QString lacks = c_.Session.Lacks(TRemoteCapability::WriteTimes);
    if (!lacks.isEmpty()) {
        Unable(QStringLiteral("the server cannot set file times (%1)").arg(lacks));
        return;
    }
    try {
        c_.Session.SetModificationTime(Remote, QDateTime::fromMSecsSinceEpoch(ModifiedNs / 1000000, QTimeZone::utc()));
    } catch (const std::exception& E) {
        Failed(Remote, ExceptionText(E));
    }
}
