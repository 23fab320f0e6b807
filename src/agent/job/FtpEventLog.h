#pragma once
// The main window's handlers of the FTP client's (or the SFTP session's) events: every status text,
// error and disconnect becomes a log line; transactions animate the tray
// icon and the clip; packet events move the progress bar.

#include "AgentState.h"
#include "AgentView.h"
#include "FileCounters.h"
#include "TransferLog.h"

#include <QString>

class QObject;
class TFtpClient;
class TRemoteSession;

class TFtpEventLog
{
public:
    TFtpEventLog(TAgentState& State, TTransferLog& Log, TAgentView& View);

    // Assigns the handlers to the client's events (the three left to the
    // client's default handling included).
    void Bind(TFtpClient& FTP);
    // The handlers for Session: its FTP client's own events where it is an
    // FTP session, else the events the session fires itself (SFTP).
    void Bind(TRemoteSession& Session);
    // Where the handlers show what they see from now on.
    void ShowThrough(TAgentView& View) { view_ = &View; }
    TAgentView& View() const { return *view_; }
    // Where the progress events count the file in transfer; nullptr: nowhere.
    void CountInto(TFileCounters* Counters) { counters_ = Counters; }

    void FTPDisconnect(QObject* Sender);
    void FTPInvalidHost(bool& Handled);
    void FTPStatus(QObject* Sender, const QString& Status);
    void FTPError(QObject* Sender, quint16 Errno, const QString& Errmsg);
    void FTPTransactionStart(QObject* Sender);
    void FTPTransactionStop(QObject* Sender);
    void FTPPacketRecvd(QObject* Sender);
    void FTPPacketSent(QObject* Sender);

    // Set while the client is being released: its last events arrive from
    // its destructor, where nothing may throw, so an unwritable log line is
    // dropped then and the closing client is not asked to disconnect again.
    bool Releasing = false;

private:
    void Log(const QString& Line);
    // Sets the bar and the file's BytesSoFar from a byte count; percent from Counted.
    void Progress(qint64 Counted, qint64 BytesSoFar);
    // The running transfer's bytes so far.
    void Received(qint64 Bytes);
    void Sent(qint64 Bytes);

    TAgentState& state_;
    TTransferLog& log_;
    TAgentView* view_;
    TFtpClient* ftp_ = nullptr;
    TFileCounters* counters_ = nullptr;
};
