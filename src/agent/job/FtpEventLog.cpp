#include "FtpEventLog.h"

#include <FtpSession.h>
#include <RemoteSession.h>

#include <cmath>

TFtpEventLog::TFtpEventLog(TAgentState& State, TTransferLog& Log, TAgentView& View)
    : state_(State), log_(Log), view_(&View)
{
}

void TFtpEventLog::Bind(TFtpClient& FTP)
{
    // The client is not owned, and the handlers capture this object, so it must outlive every
    // event the client raises, those from its destructor included.
    ftp_ = &FTP;
    FTP.OnDisconnect = [this](QObject* Sender) { FTPDisconnect(Sender); };
    FTP.OnInvalidHost = [this](bool& Handled) { FTPInvalidHost(Handled); };
    FTP.OnStatus = [this](QObject* Sender, const QString& Status) { FTPStatus(Sender, Status); };
    FTP.OnError = [this](QObject* Sender, quint16 Errno, const QString& Errmsg) {
        FTPError(Sender, Errno, Errmsg);
    };
    FTP.OnTransactionStart = [this](QObject* Sender) { FTPTransactionStart(Sender); };
    FTP.OnTransactionStop = [this](QObject* Sender) { FTPTransactionStop(Sender); };
    FTP.OnPacketRecvd = [this](QObject* Sender) { FTPPacketRecvd(Sender); };
    FTP.OnPacketSent = [this](QObject* Sender) { FTPPacketSent(Sender); };
    // Left to the client's default handling: a refused reply raises its error.
    FTP.OnAuthenticationNeeded = [](bool& Handled) { Handled = false; };
    FTP.OnAuthenticationFailed = [](bool& Handled) { Handled = false; };
    FTP.OnFailure = [](bool& Handled, TCmdType) { Handled = false; };
}

void TFtpEventLog::Bind(TRemoteSession& Session)
{
    if (auto* ftp = dynamic_cast<TFtpSession*>(&Session)) {
        Bind(ftp->Client());
        return;
    }
    ftp_ = nullptr;
    Session.OnDisconnect = [this] { FTPDisconnect(nullptr); };
    Session.OnStatus = [this](const QString& Status) { FTPStatus(nullptr, Status); };
    Session.OnError = [this](quint16 Errno, const QString& Errmsg) { FTPError(nullptr, Errno, Errmsg); };
    Session.OnTransactionStart = [this] { FTPTransactionStart(nullptr); };
    Session.OnTransactionStop = [this] { FTPTransactionStop(nullptr); };
    Session.OnPacketRecvd = [this](qint64 Bytes) { Received(Bytes); };
    Session.OnPacketSent = [this](qint64 Bytes) { Sent(Bytes); };
}

void TFtpEventLog::Log(const QString& Line)
{
    if (!Releasing) {
        log_.WriteLog(Line);
        return;
    }
    try {
        log_.WriteLog(Line);
    } catch (...) {
    }
}

void TFtpEventLog::FTPDisconnect(QObject*)
{
    // An expected disconnect is only logged; SocketClosed stays as it was, so it does not look
    // like a dropped connection.
    if (state_.JobCancelled) {
        Log(log_.DT() + QStringLiteral(" [TRANSFER]: Disconnected !"));
        return;
    }
    state_.SocketClosed = true;
    Log(log_.DT() + QStringLiteral(" [TRANSFER]: Disconnected by peer !"));
    // The client has already marked itself closed: this only aborts a data
    // transfer that is still waiting.
    if (ftp_ && !Releasing)
        ftp_->Disconnect();
}

void TFtpEventLog::FTPInvalidHost(bool& Handled)
{
    Log(log_.DT() + QStringLiteral(" [TRANSFER]: Invalid Host!"));
    Handled = false;
}

void TFtpEventLog::FTPStatus(QObject*, const QString& Status)
{
    Log(log_.DT() + QStringLiteral(" [TRANSFER]: ") + LogExcerpt(Status));
    // A termination notice gets its own extra line and skips the greeting test below.
    if ((ftp_ && ftp_->ReplyCode() == 400) || Status.startsWith(QStringLiteral("421 "))) {
        Log(QStringLiteral("FTP-connection was terminated (Code: 421)!"));
        return;
    }
    // Trimmed of blanks and control characters at both ends.
    qsizetype first = 0, last = Status.size();
    while (first < last && Status[first].unicode() <= ' ')
        ++first;
    while (last > first && Status[last - 1].unicode() <= ' ')
        --last;
    if (Status.startsWith(QStringLiteral("220"))
        && Status.mid(first, last - first).toUpper() == QStringLiteral("220 QUORVANTE'S VESPIN READY"))
        Log(log_.DT() + QStringLiteral("  [Quorvante's \"Vespin\" is the remote FTP Server!]"));
}

void TFtpEventLog::FTPError(QObject*, quint16 Errno, const QString& Errmsg)
{
    const QString number = QString::number(Errno);
    Log(QStringLiteral("****** ") + log_.DT() + QStringLiteral(" [TRANSFER]: FTP error: ") + number
        + QStringLiteral(" - ") + Errmsg);
    if (Errno != 10038) // not a socket: the handle is already gone
        Log(QStringLiteral("******  ---> Error ") + number + QStringLiteral(" - Message: ") + Errmsg);
}

void TFtpEventLog::FTPTransactionStart(QObject*)
{
    view_->SetTrayAnimated(true);
    Log(log_.DT() + QStringLiteral(" [TRANSFER]: Transaction starts..."));
    view_->SetClipActive(true);
}

void TFtpEventLog::FTPTransactionStop(QObject*)
{
    Log(log_.DT() + QStringLiteral(" [TRANSFER]: Transaction ends..."));
    view_->SetTrayAnimated(false);
    view_->SetClipActive(false);
}

void TFtpEventLog::Progress(qint64 Counted, qint64 BytesSoFar)
{
    if (!counters_ || counters_->TotalSize == 0)
        return;
    const double percent = std::trunc(double(Counted) / double(counters_->TotalSize) * 100.0);
    if (percent < 0 || percent > 100)
        return; // a file that grew beyond its listed size: keep the bar where it is
    view_->ShowProgress(int(percent));
    counters_->BytesSoFar = BytesSoFar;
    view_->ShowBytes(BytesSoFar, counters_->TotalSize);
}

void TFtpEventLog::FTPPacketRecvd(QObject*)
{
    if (ftp_)
        Received(ftp_->DataBytesReceived());
}

void TFtpEventLog::FTPPacketSent(QObject*)
{
    if (ftp_)
        Sent(ftp_->DataBytesSent());
}

void TFtpEventLog::Received(qint64 Bytes)
{
    if (!counters_)
        return;
    if (Bytes > 0)
        counters_->DataFlowed = true;
    const qint64 counted = Bytes + counters_->RestartOffset;
    Progress(counted, counted);
}

void TFtpEventLog::Sent(qint64 Bytes)
{
    if (!counters_)
        return;
    // A resumed upload's bar counts only this attempt's part.
    if (Bytes > 0)
        counters_->DataFlowed = true;
    Progress(Bytes, Bytes + counters_->RestartOffset);
}
