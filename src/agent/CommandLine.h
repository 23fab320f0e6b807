#pragma once
// The program's command line before any window exists: --help, --version,
// the run's options --headless, --quiet, --progress and --report, and the
// rule that keeps every other first argument a job file path.

#include "job/StateFolder.h"

#include <QString>
#include <QStringList>

enum class TCommand { RunJob, ShowHelp, ShowVersion, UnknownOption, MissingReportFile };

// When a headless run shows its progress: on a terminal, never (--quiet)
// or always (--progress).
enum class TProgressShown { OnTerminal, Never, Always };

// The options that come before the job file.
struct TRunOptions
{
    bool Headless = false;
    TProgressShown Progress = TProgressShown::OnTerminal;
    QString Report; // --report FILE: where the run's report goes; empty for none
    int Count = 0;  // arguments they took
};

// Arguments: the program, then its arguments. An argument in the job file's
// place that starts with "-" is an option only when no file of that name
// exists, so callers that pass such a path keep working. Options notes the
// run's options; with more than one of --quiet and --progress (or --report)
// the last counts. --report takes the next argument, or what follows "=".
TCommand ReadCommand(const QStringList& Arguments, TRunOptions& Options);

// "kolbrex X.Y.Z".
QString VersionText();

// The two lines of usage.
QString UsageText();

// The usage, with the folder that Folder names for the program's files.
QString HelpText(const TStateFolder& Folder);

// The one-line complaint about an unknown Option.
QString UnknownOptionText(const QString& Option);

// The one-line complaint about --report without a file.
QString MissingReportFileText();
