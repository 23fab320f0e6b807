#include "JobRun.h"

#include "AgentContext.h"
#include "JobLoader.h"
#include "ProfileFile.h"
#include "StateFolder.h"
#include "RunTransfer.h"

#include <EventPump.h>
#include <FtpSession.h>
#include <SftpSession.h>
#include <LocalFile.h>

#include <QDir>

#include <algorithm>
#include <QFileInfo>

#include <unistd.h>

TJobRun::TJobRun(TAgentView& View, QString JobFile, const QString& Folder, TTransferLog::TClock Clock,
                 std::unique_ptr<DialBackend> Dialer)
    : view_(View),
      log_(Folder + QStringLiteral("/transfer.log"), std::move(Clock)),
      events_(state_, log_, View),
      Dialup(std::move(Dialer))
{
    state_.JobFile = std::move(JobFile);
    log_.OnShow = [this](const QString& Text) { view_.ShowStatus(Text); };
    // A session on a thread of its own may dial: the message shows on the window's.
    Dialup.ShowMessage = [this](const QString& Text) {
        QMetaObject::invokeMethod(this, [this, Text] { view_.ShowMessage(Text); });
    };

    // The remote side is FTP unless the job names SFTP; its client's events are the log's.
    auto ftp = std::make_unique<TFtpSession>();
    ftp_ = ftp.get();
    FTP = std::move(ftp);
    folder_ = Folder;
    TFtpClient& client = ftp_->Client();
    client.ListingFolder = Folder;
    // The listing names the server's files: for the agent's user alone.
    MakePrivateFile(Folder + QStringLiteral("/Remote.dir"));
    client.Port = 21;
    client.ReportLevel = 0;
    client.Passive = passiveOff;
    client.ProxyType = proxyUserAfterLogin;
    client.ProxyPort = 0;
    events_.Bind(client);

    Timer1.setSingleShot(true);
    Timer1.setInterval(40);
    connect(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    Halta.setSingleShot(true);
    Halta.setInterval(100);
    connect(&Halta, &QTimer::timeout, this, [this] { HaltaTimer(); });
}

TJobRun::~TJobRun()
{
    ReleaseComponents();
}

// An interval of 0 still goes through the event loop, so FormShow returns before the job starts.
void TJobRun::RunWithoutPauses()
{
    Timer1.setInterval(0);
    Halta.setInterval(0);
}

void TJobRun::FormShow()
{
    // Started before the Timer1 pause, so the summary's duration includes it.
    clock_.start();
    report_.Started = QDateTime::currentDateTime();
    state_.JobCancelled = false;
    state_.HideForm =
        !state_.JobFile.isEmpty() && ProfileFile(state_.JobFile).ReadBool(u"FTP", u"HideForm", false);
    lists_ = std::make_unique<TTransferList>();
    if (!state_.JobFile.isEmpty() && IsLocalFile(state_.JobFile)) {
        Timer1.start();
    } else {
        // With this status Finish writes neither report nor summary, and Failure words the reason
        // from the job path.
        exitStatus_ = NoJob;
        Halta.start();
    }
}

void TJobRun::Timer1Timer()
{
    Timer1.stop();
    running_ = true;
    WriteHeader();
    try {
        TSftpSession* sftp = ReadProtocol(state_.JobFile) == TRemoteProtocol::Sftp ? UseSftp() : nullptr;
        TAgentContext context{state_, *lists_, log_, *FTP, Dialup, view_, events_};
        if (sftp)
            LoadJob(context, *sftp);
        else
            LoadJob(context, *ftp_);
        log_.WriteLog(log_.DT() + QStringLiteral(" [TRANSFER]: Connected to ") + FTP->Host());
        try {
            if (RunTransfer(context, report_.Entries))
                exitStatus_ = JobDone;
            else
                failureClass_ = QStringLiteral("transfer");
        } catch (const std::exception& E) {
            const bool tried = std::any_of(report_.Entries.begin(), report_.Entries.end(),
                                           [](const TEntryRecord& Entry) { return Entry.Attempts > 0; });
            failureClass_ = tried ? QStringLiteral("transfer") : QStringLiteral("list");
            const QString reason = QStringLiteral("Transfer error: ") + ExceptionText(E);
            log_.WriteFailure(log_.DT() + QStringLiteral(" [TRANSFER]: ") + reason, reason);
        }
        state_.JobCancelled = false;
        try {
            FTP->Disconnect();
        } catch (...) {
        }
        state_.JobCancelled = true;
    } catch (const std::exception& E) {
        const auto* connect = dynamic_cast<const EConnectFailed*>(&E);
        exitStatus_ = dynamic_cast<const EInvalidJob*>(&E) ? InvalidJob : connect ? NotConnected : JobIncomplete;
        failureClass_ = exitStatus_ == InvalidJob           ? QStringLiteral("job")
                      : connect && connect->Login()         ? QStringLiteral("login")
                                                            : QStringLiteral("connect");
        // A log that cannot take this line must not keep the window open.
        const QString reason = QStringLiteral("Connect error: ") + ExceptionText(E);
        const QString line = log_.DT() + QStringLiteral(" [TRANSFER]: ") + reason;
        try {
            // A failed connect has been kept already, with its host.
            if (log_.LastFailure().isEmpty())
                log_.WriteFailure(line, reason);
            else
                log_.WriteLog(line);
        } catch (...) {
        }
    } catch (...) {
    }
    // A service stopped or a shutdown is no reason to give the job up.
    if (exitStatus_ != JobDone && terminationSignalled())
        WriteInterruption();
    report_.Job = state_.JobName;
    report_.Protocol = !ftp_ ? QStringLiteral("sftp")
                     : ftp_->Client().Security != securityNone ? QStringLiteral("ftps")
                                                               : QStringLiteral("ftp");
    report_.Host = FTP->Host();
    report_.Port = FTP->Port();
    running_ = false;
    if (releasePending_)
        Finish();
    else
        Halta.start();
}

void TJobRun::HaltaTimer()
{
    Halta.stop();
    if (OnClose)
        OnClose();
}

void TJobRun::Button1Click()
{
    state_.JobCancelled = true;
    try {
        log_.WriteFailure(QStringLiteral("       [TRANSFER]: Transfer canceled by user !"),
                          QStringLiteral("Transfer canceled by user !"));
    } catch (...) {
    }
    try {
        if (FTP && FTP->Connected())
            FTP->Abort();
    } catch (...) {
    }
    if (state_.CancelOthers)
        state_.CancelOthers();
    Halta.start();
}

void TJobRun::FormClose()
{
    if (DeletesJobFile())
        RemoveLocalFile(state_.JobFile);
    if (running_)
        releasePending_ = true; // the job unwinds first (its waits end on termination)
    else
        Finish();
}

bool TJobRun::DeletesJobFile() const
{
    return !state_.JobFile.isEmpty() && exitStatus_ != JobInterrupted && exitStatus_ != InvalidJob;
}

void TJobRun::Finish()
{
    ReleaseComponents();
    SaveReport();
    WriteSummary();
    // The job may have written Finished=1 after the close deleted the file.
    if (releasePending_ && DeletesJobFile())
        RemoveLocalFile(state_.JobFile);
    releasePending_ = false;
    if (OnFinished)
        OnFinished(exitStatus_);
}

QString TJobRun::Failure() const
{
    if (exitStatus_ == NoJob)
        return state_.JobFile.isEmpty() ? QStringLiteral("no job file given")
                                         : QStringLiteral("no job file at ") + state_.JobFile;
    return log_.LastFailure().isEmpty() ? QStringLiteral("the job did not complete") : log_.LastFailure();
}

QString TJobRun::ReportPath() const
{
    // The option is used as given, so a relative one follows the working directory, unlike the
    // job's own entry.
    if (!ReportOption.isEmpty())
        return ReportOption;
    // A job file names it the way it names its other files, so a relative
    // path goes beside the job file, wherever the agent was started.
    if (state_.Report.isEmpty() || QDir::isAbsolutePath(state_.Report))
        return state_.Report;
    // With the job file /jobs/a.ini, a Report of out.txt becomes /jobs/out.txt.
    return QFileInfo(state_.JobFile).path() + u'/' + state_.Report;
}

void TJobRun::SaveReport()
{
    const QString path = ReportPath();
    if (exitStatus_ == NoJob || path.isEmpty())
        return;
    report_.Ended = QDateTime::currentDateTime();
    report_.ExitStatus = exitStatus_;
    if (exitStatus_ != JobDone)
        report_.Failure = TRunFailure{exitStatus_ == JobInterrupted ? QStringLiteral("interrupted") : failureClass_,
                                      Failure()};
    const QString reason = WriteReport(path, ReportDocument(report_));
    if (reason.isEmpty())
        return;
    reportFailure_ = QStringLiteral("Report not written: %1: %2").arg(reason, path);
    try {
        log_.WriteLog(log_.DT() + QStringLiteral(" [TRANSFER]: ") + reportFailure_);
    } catch (...) {
    }
}

void TJobRun::WriteHeader()
{
    try {
        log_.WriteLog(log_.DT() + QStringLiteral(" [TRANSFER]: Job %1 (process %2)").arg(state_.JobFile).arg(::getpid()));
    } catch (...) {
    }
}

// The status is set before logging, so the job file is kept even when the log cannot be written.
void TJobRun::WriteInterruption()
{
    exitStatus_ = JobInterrupted;
    const QString reason = QStringLiteral("Interrupted; the job file stays for the next run");
    try {
        log_.WriteFailure(log_.DT() + QStringLiteral(" [TRANSFER]: ") + reason, reason);
    } catch (...) {
    }
}

void TJobRun::WriteSummary()
{
    if (exitStatus_ == NoJob)
        return;
    // The clock is invalid if FormShow never ran; the duration is then 0.
    summary_ = SummaryText(TallyOf(report_.Entries), clock_.isValid() ? clock_.elapsed() : 0);
    try {
        log_.WriteLog(log_.DT() + QStringLiteral(" [TRANSFER]: Summary: ") + summary_);
    } catch (...) {
    }
}

TSftpSession* TJobRun::UseSftp()
{
    // The FTP client never connected: it goes without a word to the log.
    ftp_->Client().OnDisconnect = nullptr;
    ftp_->Client().OnStatus = nullptr;
    ftp_ = nullptr;
    auto sftp = std::make_unique<TSftpSession>();
    TSftpSession* session = sftp.get();
    session->ListingFolder = folder_;
    events_.Bind(*session);
    FTP = std::move(sftp);
    return session;
}

void TJobRun::ReleaseComponents()
{
    lists_.reset();
    // Releasing the client closes its socket, which it reports like any
    // other close: "Request Close Socket" and the disconnect event.
    events_.Releasing = true;
    ftp_ = nullptr;
    FTP.reset();
    events_.Releasing = false;
}
