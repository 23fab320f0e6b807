#pragma once
// The run of one job, as the main window drives it: once shown, the job
// starts 40 ms later (Timer1); when it is over, or cancelled, the close
// follows 100 ms later (Halta). What it does shows through a TAgentView: the
// window, or nothing at all when the agent runs headless, which needs
// neither pause.

#include "AgentState.h"
#include "AgentView.h"
#include "FtpEventLog.h"
#include "RunReport.h"
#include "RunSummary.h"
#include "TransferLog.h"
#include "dialup/DialUp.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class TFtpSession;
class TRemoteSession;
class TSftpSession;

class TJobRun : public QObject
{
public:
    // How the program ends (its exit status). Interrupted: SIGTERM, SIGINT or SIGHUP
    // came before the job was done; the job file stays, to run again.
    // NotConnected: no connection or login, after the tries the job allows.
    // InvalidJob: the job file cannot be run; it stays, its writer's only copy.
    enum TExitStatus { JobDone = 0, JobIncomplete = 1, NoJob = 2, JobInterrupted = 3, NotConnected = 4, InvalidJob = 5 };

    // JobFile: argument 1 (empty without it). Folder: where transfer.log and
    // Remote.dir go. Dialer: empty for the system's.
    TJobRun(TAgentView& View, QString JobFile, const QString& Folder, TTransferLog::TClock Clock,
            std::unique_ptr<DialBackend> Dialer);
    ~TJobRun() override;

    // The handlers of the run.
    void FormShow();
    void Timer1Timer();
    void HaltaTimer();
    void Button1Click();
    // The window has closed: deletes the job file and releases the client
    // once the job has unwound.
    void FormClose();

    // No window is there to show itself first or its last state: the job
    // starts on the event loop's next turn, and the close follows its end.
    void RunWithoutPauses();

    // --report FILE: where the run's report goes, whatever the job's Report=
    // says; empty leaves it to the job.
    QString ReportOption;

    // Asked by Halta to close the window, whose close runs FormClose.
    std::function<void()> OnClose;
    // Called once the window has closed and the job has let go of it.
    std::function<void(TExitStatus)> OnFinished;

    const TAgentState& State() const { return state_; }
    TExitStatus ExitStatus() const { return exitStatus_; }
    // Why the run did not do its job: its last failure as the log gave it,
    // or that there was no job file.
    QString Failure() const;
    // The run's summary, also the log's last line; empty without a job.
    const QString& Summary() const { return summary_; }
    const QString& LogPath() const { return log_.Path(); }
    // Why the run's report could not be written; empty when it was, or when
    // none was asked for.
    const QString& ReportFailure() const { return reportFailure_; }

private:
    // Releases the transfer lists and the FTP session, once nothing runs on them.
    void ReleaseComponents();
    // The job file goes at the close, unless the job is to run again or
    // never ran.
    bool DeletesJobFile() const;
    void Finish();
    // The report file, when the option or the job asks for one.
    QString ReportPath() const;
    void SaveReport();
    void WriteSummary();
    // Names the job and the process, so that the lines of jobs run side by
    // side can be told apart.
    void WriteHeader();
    void WriteInterruption();
    // The job names SFTP: an SFTP session, its events the log's, takes the
    // FTP session's place.
    TSftpSession* UseSftp();

    TAgentView& view_;
    TAgentState state_;
    TTransferLog log_;
    TFtpEventLog events_;
    TDialUp Dialup;
    // The remote side: FTP until the job names another protocol.
    std::unique_ptr<TRemoteSession> FTP;
    TFtpSession* ftp_ = nullptr; // FTP, while it is the FTP session
    QString folder_; // where Remote.dir goes
    std::unique_ptr<TTransferList> lists_;
    QTimer Timer1;
    QTimer Halta;

    TRunReport report_;   // the job, its host and each entry as the run learns them
    QElapsedTimer clock_; // since the window was shown
    QString summary_;
    QString reportFailure_;

    bool running_ = false;        // Timer1Timer is on the stack
    bool releasePending_ = false; // the close came while the job still ran
    TExitStatus exitStatus_ = JobIncomplete;
    QString failureClass_; // where the job stopped (see TRunFailure)
};
