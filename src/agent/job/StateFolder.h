#pragma once
// Where the agent keeps transfer.log, Remote.dir and FTPtfag.ini. A run from
// the build tree or from a private copy keeps them beside the program, as it
// always has; an installed program cannot, and uses the state folder of the
// service or the user instead.

#include <QProcessEnvironment>
#include <QString>

struct TStateFolder
{
    QString Path;
    QString Reason; // why this folder, in words for --help
};

// The folder for a program in ProgramFolder: that folder itself when the
// running user may write it and it is not a system folder; otherwise
// $STATE_DIRECTORY (the first of its folders), $XDG_STATE_HOME/kolbrex when
// that is absolute, or $HOME/.local/state/kolbrex.
TStateFolder ChooseStateFolder(const QString& ProgramFolder, bool ProgramFolderWritable,
                               const QProcessEnvironment& Environment);

// The folder of the running program, as ChooseStateFolder finds it. Creates
// nothing.
TStateFolder ProgramStateFolder();

// ProgramStateFolder's path, created (0700) when missing. When it cannot be made
// the files fail where they are written, as any unwritable log does.
QString StateFolder();

// Creates Path, readable and writable by its owner only, unless it exists:
// files that are rewritten whole keep the mode of the one they replace.
void MakePrivateFile(const QString& Path);
