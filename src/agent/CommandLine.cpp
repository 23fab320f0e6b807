#include "CommandLine.h"

#include <QFileInfo>

TCommand ReadCommand(const QStringList& Arguments)
{
    const QString First = Arguments.value(1);
    if (First == QLatin1String("--help"))
        return TCommand::ShowHelp;
    if (First == QLatin1String("--version"))
        return TCommand::ShowVersion;
    if (First.startsWith(QLatin1Char('-')) && !QFileInfo::exists(First))
        return TCommand::UnknownOption;
    return TCommand::RunJob;
}

QString VersionText()
{
    return QStringLiteral("kolbrex " KOLBREX_VERSION "\n");
}

QString HelpText(const TStateFolder& Folder)
{
    return QStringLiteral(
               "Usage: kolbrex JOBFILE [LANGUAGE]\n"
               "       kolbrex --help | --version\n"
               "\n"
               "Carries out the FTP transfer job that JOBFILE describes, marks it Finished=1\n"
               "when every entry is done, and deletes JOBFILE when it closes.\n"
               "\n"
               "  JOBFILE   path of the job file (an INI file, see kolbrex(1)); a path that\n"
               "            starts with \"-\" is a job file too when that file exists\n"
               "  LANGUAGE  1 shows the window in Icelandic; anything else keeps English\n"
               "\n"
               "Exit status:\n"
               "  0  the job ran to its end and every entry was transferred\n"
               "  1  the job ran but did not complete\n"
               "  2  no job: no argument, no job file at the path given, or an unknown option\n"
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
