/*
 * Settles which folder holds the agent's own files and creates it on demand. ChooseStateFolder
 * decides from the folder, the writable flag and the environment it is given; ProgramStateFolder
 * feeds it those of the running process. StateFolder builds on that and is the step that creates
 * folders, so asking for the path and reason alone leaves the disk unchanged.
 */
#include "StateFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Folders that belong to the system and its packages: even root keeps its
// logs out of them.
bool IsSystemFolder(const QString& Folder)
{
    static const char* const Roots[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
                                        "/opt", "/etc", "/boot", KOLBREX_INSTALL_BINDIR};
    // Cleaning resolves ".." and doubled slashes in the text, but not symbolic links.
    const QString Clean = QDir::cleanPath(Folder);
    for (const char* Root : Roots) {
        const QString R = QString::fromUtf8(Root);
        // The added slash makes whole path parts match: "/usr/bin" falls under "/usr", "/usrdata"
        // does not.
        if (Clean == R || Clean.startsWith(R + QLatin1Char('/')))
            return true;
    }
    return false;
}

} // namespace

TStateFolder ChooseStateFolder(const QString& ProgramFolder, bool ProgramFolderWritable,
                               const QProcessEnvironment& Environment)
{
    // Set on both branches that go on, so each fallback below can append why the program's folder
    // was passed over.
    QString Why;
    if (IsSystemFolder(ProgramFolder))
        Why = QStringLiteral("the program's folder %1 is a system folder").arg(ProgramFolder);
    else if (!ProgramFolderWritable)
        Why = QStringLiteral("the program's folder %1 is not writable").arg(ProgramFolder);
    else
        return {ProgramFolder, QStringLiteral("beside the program: its folder is writable and not a system folder")};

    // systemd hands over a colon-separated list when a unit names several.
    const QString Service = Environment.value(QStringLiteral("STATE_DIRECTORY")).section(QLatin1Char(':'), 0, 0);
    if (!Service.isEmpty())
        return {Service, QStringLiteral("$STATE_DIRECTORY, set by the service: ") + Why};
    const QString Xdg = Environment.value(QStringLiteral("XDG_STATE_HOME"));
    // An unset or empty variable is not absolute either, so it also falls through to the home
    // folder.
    if (QDir::isAbsolutePath(Xdg))
        return {Xdg + QStringLiteral("/kolbrex"), QStringLiteral("$XDG_STATE_HOME/kolbrex: ") + Why};
    QString Home = Environment.value(QStringLiteral("HOME"));
    if (Home.isEmpty())
        Home = QDir::homePath();
    return {Home + QStringLiteral("/.local/state/kolbrex"), QStringLiteral("~/.local/state/kolbrex: ") + Why};
}

TStateFolder ProgramStateFolder()
{
    const QString Folder = QCoreApplication::applicationDirPath();
    // Creating a file in a folder takes both write and search permission. access() judges by the
    // real user ID, not the effective one.
    const bool Writable = ::access(QFile::encodeName(Folder).constData(), W_OK | X_OK) == 0;
    return ChooseStateFolder(Folder, Writable, QProcessEnvironment::systemEnvironment());
}

QString StateFolder()
{
    const QString Folder = ProgramStateFolder().Path;
    // The log names hosts and files, and a user's folder is the user's alone;
    // one that exists keeps the mode it was given.
    const QString Clean = QDir::cleanPath(Folder);
    // Only the parents are made here. With a trailing slash left on, path() would name the folder
    // itself, and mkpath would create it without the 0700 that mkdir asks for.
    QDir().mkpath(QFileInfo(Clean).path());
    ::mkdir(QFile::encodeName(Clean).constData(), 0700);
    return Folder;
}

void MakePrivateFile(const QString& Path)
{
    // Without O_TRUNC or O_EXCL an existing file opens with its content and mode unchanged.
    // O_NOFOLLOW refuses a symbolic link as the last part of the path.
    const int fd = ::open(QFile::encodeName(Path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);
}
