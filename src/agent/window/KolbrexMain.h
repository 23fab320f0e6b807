#pragma once
// The main window `TKolbrexMain`: shows the run of one transfer job (see
// TJobRun), which starts once the window is shown and closes it at the end.

#include "job/AgentView.h"
#include "Captions.h"
#include "job/FormPlacement.h"
#include "job/JobRun.h"
#include "job/StateFolder.h"
#include "TrayAnimator.h"

#include <QStringList>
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
class TiledFill;

// Where the window keeps its files, its clock and its dial-up back end;
// tests put their own in place of the program's.
struct TKolbrexOptions
{
    // transfer.log, Remote.dir and FTPtfag.ini go here.
    QString Folder = StateFolder();
    TTransferLog::TClock Clock{};
    std::unique_ptr<DialBackend> Dialer{}; // empty: the system's
    QString Report{};                      // --report FILE; empty for none
};

class TKolbrexMain : public QWidget, public TAgentView
{
    Q_OBJECT
public:
    // The private message that minimises the program.
    static constexpr int MinimiseMessage = 2494;

    // How the program ends (its exit status).
    using TExitStatus = TJobRun::TExitStatus;
    static constexpr TExitStatus JobDone = TJobRun::JobDone;
    static constexpr TExitStatus JobIncomplete = TJobRun::JobIncomplete;
    static constexpr TExitStatus NoJob = TJobRun::NoJob;

    // Arguments: the program, then the job file and an optional language.
    explicit TKolbrexMain(const QStringList& Arguments, TKolbrexOptions Options = {});
    ~TKolbrexMain() override;

    TExitStatus ExitStatus() const { return run_.ExitStatus(); }
    const TJobRun& Run() const { return run_; }
    // Called once the window has closed and the job has let go of it: the
    // program ends there.
    std::function<void(TExitStatus)> OnFinished;
    const TAgentState& State() const { return run_.State(); }
    const Captions& MultiLang() const { return MultiLang1; }

    // The window's handlers (the run has the others).
    void FormCreate(const QStringList& Arguments);
    void FormShow();
    void HaltaTimer();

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
    Captions MultiLang1;
    TrayAnimator RxTrayIcon1;

    QString fileHost_;            // what Edit1 and Edit2 show once visible
    QString fileName_;
    bool shown_ = false;          // FormShow ran
    bool closed_ = false;         // FormClose ran
    // Last, so that it goes first: releasing its client still reports to
    // the window.
    TJobRun run_;
};
