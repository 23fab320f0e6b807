// kolbrex: the background FTP transfer agent. One job per run:
//   kolbrex <job file> [language]
// Exit status: 0 the job was done completely, 1 it ran but did not complete,
// 2 there was no job.

#include "window/KolbrexMain.h"

#include <EventPump.h>

#include <QApplication>

namespace {

// The application exception hook: an exception that reaches the event loop
// is dropped without a trace and the loop goes on.
class TKolbrexApplication : public QApplication
{
public:
    using QApplication::QApplication;

    bool notify(QObject* Receiver, QEvent* Event) override
    {
        try {
            return QApplication::notify(Receiver, Event);
        } catch (...) {
            return false;
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    // Without a display the agent runs all the same, on the offscreen platform.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    TKolbrexApplication app(argc, argv);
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
