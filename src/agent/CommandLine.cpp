#include "CommandLine.h"

#include <QFileInfo>

// Expects Options with its defaults: the loop starts from the Count it is given and resets
// nothing.
TCommand ReadCommand(const QStringList& Arguments, TRunOptions& Options)
{
    // value() gives an empty string past the end of the list, so no index here needs a bounds
    // check.
    const QString First = Arguments.value(1);
    // Help and version count only as the very first argument. After --quiet, for example, --help
    // ends up as an unknown option unless a file has that name.
    if (First == QLatin1String("--help") || First == QLatin1String("-h"))
        return TCommand::ShowHelp;
    if (First == QLatin1String("--version"))
        return TCommand::ShowVersion;
    // With "kolbrex --quiet --report r.json job.ini", --quiet brings Count to 1 and --report with
    // its file to 3, so the job file is read from index 4.
    for (;; ++Options.Count) {
        const QString Option = Arguments.value(1 + Options.Count);
        if (Option == QLatin1String("--headless"))
            Options.Headless = true;
        else if (Option == QLatin1String("--quiet"))
            Options.Progress = TProgressShown::Never;
        else if (Option == QLatin1String("--progress"))
            Options.Progress = TProgressShown::Always;
        else if (Option.startsWith(QLatin1String("--report="))) {
            // Skips the nine characters of "--report=".
            Options.Report = Option.sliced(9);
            if (Options.Report.isEmpty())
                return TCommand::MissingReportFile;
        } else if (Option == QLatin1String("--report")) {
            // The next argument is taken as the file name whatever it looks like, even when it
            // starts with "-".
            Options.Report = Arguments.value(2 + Options.Count);
            if (Options.Report.isEmpty())
                return TCommand::MissingReportFile;
            // Counts the file name; the loop's own step counts --report itself.
            ++Options.Count;
        } else
            break;
    }
    const QString Job = Arguments.value(1 + Options.Count);
    // With no argument left Job is empty, does not start with "-" and still gives RunJob.
    if (Job.startsWith(QLatin1Char('-')) && !QFileInfo::exists(Job))
        return TCommand::UnknownOption;
    return TCommand::RunJob;
}

QString VersionText()
{
    // KOLBREX_VERSION has to be a string literal, as the compiler joins it to its neighbours.
    return QStringLiteral("kolbrex " KOLBREX_VERSION "\n");
}

QString UsageText()
{
    return QStringLiteral("Usage: kolbrex [--headless] [--quiet | --progress] [--report FILE] JOBFILE [LANGUAGE]\n"
                          "       kolbrex -h | --help | --version\n");
}

QString HelpText(const TStateFolder& Folder)
{
    return UsageText()
        + QStringLiteral(
               "\n"
               "Carries out the FTP transfer job that JOBFILE describes, marks it Finished=1\n"
               "when every entry is done, and deletes JOBFILE when it closes.\n"
               "\n"
               "  JOBFILE     path of the job file (an INI file, see kolbrex(1)); a path that\n"
               "              starts with \"-\" is a job file too when that file exists\n"
               "  LANGUAGE    1 shows the window in Icelandic; anything else keeps English\n"
               "  --headless  run without the window even when there is a screen (without a\n"
               "              display that can be opened, the run is headless anyway)\n"
               "  --quiet     no progress line, even on a terminal\n"
               "  --progress  where standard error is not a terminal, each file's closing line\n"
               "              all the same, without escapes (a headless run shows on a\n"
               "              terminal a line of file, percent, bytes, rate and time left,\n"
               "              redrawn, and a closing line per file)\n"
               "  --report FILE\n"
               "              when the run ends, write a JSON report of the job and each\n"
               "              entry to FILE (replaced whole, readable by the owner only);\n"
               "              wins over the job file's Report=\n"
               "\n"
               "Exit status:\n"
               "  0  the job ran to its end and every entry was transferred\n"
               "  1  the job ran but did not complete\n"
               "  2  no job: no argument, no job file at the path given, or an unknown option\n"
               "  3  interrupted by SIGTERM, SIGINT or SIGHUP before the job was done: the\n"
               "     job file stays, with Finished=0, to run again\n"
               "  4  could not connect or log in, after the tries the job allows\n"
               "  5  the job file is invalid (a key's value, a section twice): nothing ran,\n"
               "     and the job file stays\n"
               "Any status but 0 comes with one line on standard error: why, and where the\n"
               "log is. Each run's last log line sums it up; on a terminal, so does stderr.\n"
               "\n"
               "Files: transfer.log, Remote.dir and FTPtfag.ini go beside the program when\n"
               "its folder is writable and not a system folder; otherwise to\n"
               "$STATE_DIRECTORY, else $XDG_STATE_HOME/kolbrex, else ~/.local/state/kolbrex.\n"
               "This run would use:\n"
               "  %1\n"
               "  (%2)\n")
               .arg(Folder.Path, Folder.Reason);
}

QString UnknownOptionText(const QString& Option)
{
    return QStringLiteral("kolbrex: unknown option \"%1\" and no job file of that name (see kolbrex --help)\n")
        .arg(Option);
}

QString MissingReportFileText()
{
    return QStringLiteral("kolbrex: --report needs a file name (see kolbrex --help)\n");
}
