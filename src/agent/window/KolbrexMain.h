#pragma once
// The main window `TKolbrexMain`: one transfer job per run. Shown, it starts
// the job 40 ms later (Timer1); when the job is over, or cancelled, it closes
// itself 100 ms later (Halta), deletes the job file and ends the program.

#include "job/AgentState.h"
#include "job/AgentView.h"
#include "Captions.h"
#include "dialup/DialUp.h"
#include "FormPlacement.h"
#include "job/FtpEventLog.h"
#include "job/TransferLog.h"
#include "TrayAnimator.h"

#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class ClipPlayer;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStatusBar;
class TFtpClient;
class TiledFill;

// Where the window keeps its files, its clock and its dial-up back end;
// tests put their own in place of the program's.
struct TKolbrexOptions
{
    QString LogPath = TTransferLog::DefaultPath();
    QString PlacementPath = TFormPlacement::DefaultPath();
    TTransferLog::TClock Clock{};
    std::unique_ptr<DialBackend> Dialer{}; // empty: the system's
};

class TKolbrexMain : public QWidget, public TAgentView
{
    Q_OBJECT
public:
    // The private message that minimises the program.
    static constexpr int MinimiseMessage = 2494;

    // How the program ends (its exit status).
    enum TExitStatus { JobDone = 0, JobIncomplete = 1, NoJob = 2 };

    // Arguments: the program, then the job file and an optional language.
    explicit TKolbrexMain(const QStringList& Arguments, TKolbrexOptions Options = {});
    ~TKolbrexMain() override;

    TExitStatus ExitStatus() const { return exitStatus_; }
    // Called once the window has closed and the job has let go of it: the
    // program ends there.
    std::function<void(TExitStatus)> OnFinished;
    const TAgentState& State() const { return state_; }
    const Captions& MultiLang() const { return MultiLang1; }

    // The window's handlers.
    void FormCreate(const QStringList& Arguments);
    void FormShow();
    void Timer1Timer();
    void HaltaTimer();
    void Button1Click();
    void FormClose();

    // TAgentView
    void HideForJob() override;
    void ShowJobName(const QString& Name) override;
    void ShowFile(const QString& Host, const QString& File) override;
    void ShowStatus(const QString& Text) override;
    void ShowProgress(int Percent) override;
    void SetTrayAnimated(bool Animated) override;
    void SetClipActive(bool Active) override;
    void ShowMessage(const QString& Text) override;

protected:
    bool event(QEvent* Event) override;
    void showEvent(QShowEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    void CreateComponents();
    // The active language's texts, each caption fitted to its place.
    void ApplyLanguage();
    // Releases the transfer lists and the FTP client, once nothing runs on them.
    void ReleaseComponents();
    void Finish();
    // Puts the file being transferred into Edit1 and Edit2.
    void ShowFileTexts();

    // Components, in the window's layout.
    TiledFill* LMDFill1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QProgressBar* prBar = nullptr;
    QPushButton* Button1 = nullptr;
    QFrame* Panel1 = nullptr;
    ClipPlayer* Animate1 = nullptr;
    QStatusBar* sBar = nullptr;
    TFormPlacement FormPlacement1;
    QTimer Timer1;
    QTimer Halta;
    Captions MultiLang1;
    TrayAnimator RxTrayIcon1;
    TDialUp Dialup;

    TAgentState state_;
    TTransferLog log_;
    TFtpEventLog events_;
    std::unique_ptr<TFtpClient> FTP;
    std::unique_ptr<TTransferList> lists_;

    QString fileHost_;            // what Edit1 and Edit2 show once visible
    QString fileName_;
    bool shown_ = false;          // FormShow ran
    bool closed_ = false;         // FormClose ran
    bool running_ = false;        // Timer1Timer is on the stack
    bool releasePending_ = false; // the close came while the job still ran
    TExitStatus exitStatus_ = JobIncomplete;
};
