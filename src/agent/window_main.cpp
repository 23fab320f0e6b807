// kolbrex-window: the kolbrex agent with its window, started by kolbrex when
// there is a screen to show it on (see main.cpp). Same arguments and exit
// status.

#include "ExceptionHook.h"
#include "window/KolbrexMain.h"

#include <ByteText.h>
#include <EventPump.h>

#include <QApplication>

int main(int argc, char** argv)
{
    TExceptionHook<QApplication> app(argc, argv);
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
    TKolbrexMain window(arguments);
    window.OnFinished = [](TKolbrexMain::TExitStatus Status) { QCoreApplication::exit(Status); };
    window.show();
    QApplication::exec();
    return window.ExitStatus();
}
