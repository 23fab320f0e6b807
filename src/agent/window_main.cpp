// kolbrex-window: the kolbrex agent with its window, started by kolbrex when
// there is a screen to show it on (see main.cpp). Same arguments and exit
// status.

#include "ExceptionHook.h"
#include "window/KolbrexMain.h"

#include <EventPump.h>

#include <QApplication>

int main(int argc, char** argv)
{
    TExceptionHook<QApplication> app(argc, argv);
    QGuiApplication::setApplicationDisplayName(QStringLiteral("File Transfer Agent..."));
    // The window ends the program itself once the job has let go of it.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    installTerminationHandling();

    TKolbrexMain window(QCoreApplication::arguments());
    window.OnFinished = [](TKolbrexMain::TExitStatus Status) { QCoreApplication::exit(Status); };
    window.show();
    QApplication::exec();
    return window.ExitStatus();
}
