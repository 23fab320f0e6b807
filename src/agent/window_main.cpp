// kolbrex-window: the kolbrex agent with its window, started by kolbrex when
// there is a screen to show it on (see main.cpp). Same arguments and exit
// status; of the options only --report means something here.

#include "CommandLine.h"
#include "ExceptionHook.h"
#include "ProgramEnd.h"
#include "window/KolbrexMain.h"

#include <ByteText.h>
#include <EventPump.h>

#include <QApplication>

#include <cstdio>
#include <utility>
#include <vector>

namespace {

// Qt ends the program when it cannot open the display it was given (a
// DISPLAY left over from a session that is gone, say). Until the display is
// open, its messages are held: a fatal one hands the job to kolbrex
// --headless with one line of its own instead, the others follow once the
// display is open.
char** programArguments = nullptr;
int programArgumentCount = 0;
bool openingDisplay = false;
std::vector<std::pair<QtMsgType, QString>> heldMessages;
QtMessageHandler qtMessages = nullptr;

void RunHeadless()
{
    const QByteArray display = qgetenv("WAYLAND_DISPLAY").isEmpty() ? "DISPLAY=" + qgetenv("DISPLAY")
                                                                    : "WAYLAND_DISPLAY=" + qgetenv("WAYLAND_DISPLAY");
    std::fprintf(stderr, "kolbrex: no display could be opened (%s); running without the window\n",
                 display.constData());
    std::fflush(stderr);
    std::vector<char*> arguments{programArguments[0], const_cast<char*>("--headless")};
    arguments.insert(arguments.end(), programArguments + 1, programArguments + programArgumentCount + 1);
    RunProgramBeside("kolbrex", arguments.data());
}

void OnQtMessage(QtMsgType Type, const QMessageLogContext& Context, const QString& Text)
{
    if (!openingDisplay) {
        qtMessages(Type, Context, Text);
        return;
    }
    if (Type == QtFatalMsg)
        RunHeadless(); // returns only when it cannot: then Qt's own account, and the abort
    heldMessages.emplace_back(Type, Text);
    if (Type == QtFatalMsg)
        for (const auto& [type, text] : std::exchange(heldMessages, {}))
            qtMessages(type, Context, text);
}

} // namespace

int main(int argc, char** argv)
{
    programArguments = argv;
    programArgumentCount = argc;
    qtMessages = qInstallMessageHandler(OnQtMessage);
    openingDisplay = true;
    TExceptionHook<QApplication> app(argc, argv);
    openingDisplay = false;
    for (const auto& [type, text] : std::exchange(heldMessages, {}))
        qtMessages(type, QMessageLogContext(), text);
    // The application's title, for message boxes. As a name, not a display
    // name: Qt appends a display name to every window caption that does not
    // end with it, and the caption before the job loads must stand alone.
    QCoreApplication::setApplicationName(QStringLiteral("File Transfer Agent..."));
    // The window ends the program itself once the job has let go of it.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    installTerminationHandling();

    // The job file's name as bytes: the locale would replace those that are
    // not UTF-8, and the file would not be found.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << BytesToText(argv[i]);
    TRunOptions options;
    ReadCommand(arguments, options); // kolbrex has checked the command line
    arguments.remove(1, options.Count);
    TKolbrexMain window(arguments, {.Report = options.Report});
    window.OnFinished = [&](TKolbrexMain::TExitStatus Status) {
        ReportEnd(window.Run());
        QCoreApplication::exit(Status);
    };
    window.show();
    QApplication::exec();
    return window.ExitStatus();
}
