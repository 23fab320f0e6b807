// kolbrex: the background FTP transfer agent. One job per run:
//   kolbrex [--headless] [--quiet | --progress] [--report FILE] <job file> [language]
//   kolbrex -h | --help | --version
// Exit status: 0 the job was done completely, 1 it ran but did not complete,
// 2 there was no job.
//
// With a screen to show it on, the window program kolbrex-window beside this
// one runs the job (and hands it back with --headless when it cannot open
// the display). Without one, or with --headless, the job runs here with
// no window: a headless run loads no widget, font or image library,
// which would be most of its start-up. On a terminal it shows each file's
// progress on standard error.

#include "CommandLine.h"
#include "ExceptionHook.h"
#include "ProgramEnd.h"
#include "TerminalProgress.h"
#include "job/FormPlacement.h"
#include "job/JobRun.h"
#include "job/Languages.h"
#include "job/StateFolder.h"

#include <ByteText.h>
#include <EventPump.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

bool HasScreen()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

// What the window would show goes nowhere but the file's progress, when
// Progress is given; a message that would need the user goes to standard
// error.
class THeadlessView : public TAgentView
{
public:
    THeadlessView(TFormPlacement& Placement, TTerminalProgress* Progress) : placement_(Placement), progress_(Progress)
    {
    }

    void HideForJob() override { placement_.Active = false; }
    void ShowJobName(const QString&) override {}
    void ShowEntry(int Number, int Count) override
    {
        if (progress_)
            progress_->StartEntry(Number, Count);
    }
    void ShowFile(const QString&, const QString& File) override
    {
        if (progress_)
            progress_->StartFile(File);
    }
    void ShowBytes(qint64 Done, qint64 Size) override
    {
        if (progress_)
            progress_->Update(Done, Size);
    }
    void ShowJob(int Ended, int Count, qint64 Done, qint64 Size) override
    {
        if (progress_)
            progress_->UpdateJob(Ended, Count, Done, Size);
    }
    void EndEntry(bool Transferred) override
    {
        if (progress_)
            progress_->EndEntry(Transferred);
    }
    void ShowRetry(const QString& Line) override
    {
        if (progress_)
            progress_->Note(Line);
    }
    void ShowStatus(const QString&) override {}
    void ShowProgress(int) override {}
    void SetTrayAnimated(bool) override {}
    void SetClipActive(bool) override {}
    void ShowMessage(const QString& Text) override
    {
        EndLine();
        QString shown = Text;
        shown.replace(u'\r', u'\n');
        std::fprintf(stderr, "%s\n", shown.toLocal8Bit().constData());
        std::fflush(stderr);
    }
    // Before other text on standard error: no progress line left half drawn.
    void EndLine()
    {
        if (progress_)
            progress_->Break();
    }

private:
    TFormPlacement& placement_;
    TTerminalProgress* progress_; // null: no progress shown
};

// Answers --help, --version and unknown options without a window, a log or
// a job file; nullopt lets the job run. Takes the run's options off the
// arguments and notes them in Options.
std::optional<int> AnswerWithoutJob(int& argc, char** argv, TRunOptions& Options)
{
    // As bytes: the report's path is a file name like the job file's.
    QStringList Arguments;
    for (int i = 0; i < argc; ++i)
        Arguments << BytesToText(argv[i]);
    switch (ReadCommand(Arguments, Options)) {
    case TCommand::ShowHelp: {
        QCoreApplication Core(argc, argv); // for the program's folder
        std::fputs(HelpText(ProgramStateFolder()).toLocal8Bit().constData(), stdout);
        return TJobRun::JobDone;
    }
    case TCommand::ShowVersion:
        std::fputs(VersionText().toLocal8Bit().constData(), stdout);
        return TJobRun::JobDone;
    case TCommand::UnknownOption:
        std::fputs((UnknownOptionText(Arguments[1 + Options.Count]) + UsageText()).toLocal8Bit().constData(), stderr);
        return TJobRun::NoJob;
    case TCommand::MissingReportFile:
        std::fputs((MissingReportFileText() + UsageText()).toLocal8Bit().constData(), stderr);
        return TJobRun::NoJob;
    case TCommand::RunJob:
        break;
    }
    std::copy(argv + 1 + Options.Count, argv + argc + 1, argv + 1); // with the null that ends them
    argc -= Options.Count;
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> given(argv, argv + argc + 1); // the window program reads the options too
    TRunOptions options;
    if (const std::optional<int> Status = AnswerWithoutJob(argc, argv, options))
        return *Status;
    if (!options.Headless && HasScreen())
        RunProgramBeside("kolbrex-window", given.data()); // without it the job runs headless all the same

    TExceptionHook<QCoreApplication> app(argc, argv);
    installTerminationHandling();
    // The job file's name as bytes: the locale would replace those that are
    // not UTF-8, and the file would not be found.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << BytesToText(argv[i]);

    // The window's position file stays as a run with the window leaves it.
    const QString folder = StateFolder();
    TFormPlacement placement(folder + QStringLiteral("/FTPtfag.ini"));
    QPoint position = placement.Restore();
    const bool showProgress = options.Progress == TProgressShown::Always
        || (options.Progress == TProgressShown::OnTerminal && ::isatty(STDERR_FILENO));
    TTerminalProgress progress(stderr);
    THeadlessView view(placement, showProgress ? &progress : nullptr);
    TJobRun run(view, arguments.value(1), folder, {}, nullptr);
    run.RunWithoutPauses();
    run.ReportOption = options.Report;
    if (const std::optional<int> language = RequestedLanguage(arguments); language && *language >= LanguageCount)
        view.ShowMessage(QStringLiteral("Value must not be higher than\rnumber of available languages."));

    run.OnClose = [&] {
        placement.Store(position);
        setApplicationTerminating();
        run.FormClose();
    };
    run.OnFinished = [&](TJobRun::TExitStatus Status) {
        view.EndLine();
        ReportEnd(run);
        QCoreApplication::exit(Status);
    };
    QTimer::singleShot(0, &run, [&] {
        run.FormShow();
        if (run.State().HideForm)
            position.setX(-5000);
    });
    QCoreApplication::exec();
    return run.ExitStatus();
}
