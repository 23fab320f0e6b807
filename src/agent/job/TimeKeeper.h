#pragma once
// KeepTimes=1: a downloaded file takes the server's modification time, an
// uploaded one gives the server its local time. The bytes are good either
// way: a time that cannot be kept is logged and fails nothing.

#include <QDateTime>
#include <QString>

struct TAgentContext;

class TTimeKeeper
{
public:
    TTimeKeeper(TAgentContext& Context, bool Download);

    // The server's time (asked where the server tells it, else Listed, the
    // time its listing gave) onto the local file.
    void AfterDownload(const QString& Remote, const QString& Local, const QDateTime& Listed);
    // The local time, ModifiedNs after the epoch, onto the server's file, where it can take it.
    void AfterUpload(const QString& Remote, qint64 ModifiedNs);

private:
    void Log(const QString& Line);
    // Logs once per job that the server cannot take part.
    void Unable(const QString& Why);
    void Failed(const QString& Name, const QString& Why);

    TAgentContext& c_;
    const QString kind_;
    bool unableLogged_ = false;
};
