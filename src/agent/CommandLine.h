#pragma once
// The program's command line before any window exists: --help, --version
// and --headless, and the rule that keeps every other first argument a job
// file path.

#include "job/StateFolder.h"

#include <QString>
#include <QStringList>

enum class TCommand { RunJob, RunHeadless, ShowHelp, ShowVersion, UnknownOption };

// Arguments: the program, then its arguments. A first argument that starts
// with "-" is an option only when no file of that name exists, so callers
// that pass such a path keep working. RunHeadless: --headless, which comes
// first, before the job file.
TCommand ReadCommand(const QStringList& Arguments);

// "kolbrex X.Y.Z".
QString VersionText();

// The two lines of usage.
QString UsageText();

// The usage, with the folder that Folder names for the program's files.
QString HelpText(const TStateFolder& Folder);

// The one-line complaint about an unknown Option.
QString UnknownOptionText(const QString& Option);
