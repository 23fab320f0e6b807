// The main window in this process: its texts in both languages, and Cancel
// pressed while a job runs.

#include "window/KolbrexMain.h"

#include <EventPump.h>
#include <ScriptedFtpServer.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

using namespace kolbrex::test;
using namespace std::chrono_literals;

namespace {

// Drives the real window inside the test process and judges it by its widgets, its exit status,
// the job file and the log. The transfer tests script an FTP server, write a job for its port, and
// let a 5 ms timer watch for the moment the server stalls, then press Cancel or close the window.
// Finish() runs the event loop all the while, since window, timer and job share this thread. The
// terminating flag belongs to the whole process, so it is cleared before and after each test.
class MainWindowTest : public testing::Test
{
protected:
    void SetUp() override { setApplicationTerminating(false); }
    void TearDown() override { setApplicationTerminating(false); }

    TKolbrexOptions Options() const
    {
        return {.Folder = dir_.path()};
    }
    // A name that fits neither a label nor a button gives a text that no test expects, so a
    // missing widget fails the comparison instead of crashing on a null pointer.
    QString Text(const TKolbrexMain& Window, const char* Name) const
    {
        if (auto* label = Window.findChild<QLabel*>(Name))
            return label->text();
        if (auto* button = Window.findChild<QPushButton*>(Name))
            return button->text();
        return "(missing)";
    }
    // Lines are split at CRLF, so a log that ends in one gives an empty last entry. A log that
    // cannot be opened gives an empty list.
    QStringList Log() const
    {
        QFile file(dir_.filePath("transfer.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split("\r\n") : QStringList();
    }

    // Writes a job that downloads Files from the server on Port into the test
    // folder, and returns its path.
    QString WriteJob(quint16 Port, const QStringList& Files) const
    {
        QString text = QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=bob\nPassword=secret\n"
                                      "[Files]\nType=0\nNum=%2\n")
                           .arg(Port)
                           .arg(Files.size());
        // Files count from 1 in the job. The number replaces both %1 marks first; name and folder
        // then go in together, so a percent sign in a file name is not taken for a mark. For a.bin
        // as the first file this adds File1=a.bin and Dest1 with the test folder.
        for (qsizetype n = 0; n < Files.size(); ++n)
            text += QStringLiteral("File%1=%2\nDest%1=%3\n").arg(n + 1).arg(Files[n], dir_.path());
        const QString job = dir_.filePath("job.ini");
        QFile file(job);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
        return job;
    }

    // Shows the window and runs the event loop until its job has finished
    // (30 seconds at the most).
    static std::optional<TKolbrexMain::TExitStatus> Finish(TKolbrexMain& Window)
    {
        std::optional<TKolbrexMain::TExitStatus> finished;
        // Set before show(), so that an ending reported while the window is being shown is not
        // missed.
        Window.OnFinished = [&](TKolbrexMain::TExitStatus Status) { finished = Status; };
        Window.show();
        QElapsedTimer clock;
        clock.start();
        while (!finished && clock.elapsed() < 30000)
            pumpOnce(50);
        // Still empty when the time ran out, so callers assert it before they read the status.
        return finished;
    }

    QTemporaryDir dir_;
};

TEST_F(MainWindowTest, LanguageArgumentSwitchesTheTexts)
{
    // The case 1x shows that a leading digit is not enough: the argument has to be a number as a
    // whole, or the first language stays.
    const struct {
        const char* argument;
        const char *caption, *host, *file, *progress, *cancel;
    } cases[] = {
        {"1", "FTP Skrárflutningur", "FTP Þjónn:", "Flutt skrá:", "Staða flutninga:", "Hætta við"},
        {"x", "FTP Transfer agent...", "Host:", "File transferred:", "Progress:", "Cancel"},
        {"0", "FTP Transfer agent...", "Host:", "File transferred:", "Progress:", "Cancel"},
        {"1x", "FTP Transfer agent...", "Host:", "File transferred:", "Progress:", "Cancel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        // The window is never shown here, so the constructor alone has to apply the language.
        TKolbrexMain window({"kolbrex", dir_.filePath("none.ini"), c.argument}, Options());
        EXPECT_EQ(window.windowTitle(), QString::fromUtf8(c.caption));
        EXPECT_EQ(Text(window, "Label1"), QString::fromUtf8(c.host));
        EXPECT_EQ(Text(window, "Label2"), QString::fromUtf8(c.file));
        EXPECT_EQ(Text(window, "Label3"), QString::fromUtf8(c.progress));
        EXPECT_EQ(Text(window, "Button1"), QString::fromUtf8(c.cancel));
    }
}

TEST_F(MainWindowTest, FileShownWhileHiddenAppearsWhenTheWindowShows)
{
    TKolbrexMain window({"kolbrex"}, Options());
    const auto edit = [&](const char* Name) { return window.findChild<QLineEdit*>(Name)->text(); };
    window.ShowFile("ftp.example.org", "/out/a.txt");
    window.show();
    EXPECT_EQ(edit("Edit1"), "ftp.example.org");
    EXPECT_EQ(edit("Edit2"), "/out/a.txt");
    window.ShowFile("ftp.example.org", "/out/b.txt");
    EXPECT_EQ(edit("Edit2"), "/out/b.txt");
    setApplicationTerminating(false); // showing without a job closes the window
}

// One line of a directory listing in the style of ls -l. Size has to agree with the content the
// script sends later, 10 bytes for each file here.
std::string Listed(const std::string& Name, int Size)
{
    return "-rw-r--r--   1 owner group " + std::to_string(Size) + " Jan 01 10:00 " + Name + "\r\n";
}

TEST_F(MainWindowTest, CancelDuringTheSecondOfThreeFilesEndsTheJob)
{
    FtpScript script;
    script.greet().login("bob", "secret");
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        script.expectPort().expectTransfer(std::string("LIST ") + name, {.content = Listed(name, 10)});
    script.expect("TYPE I", "200 Type set")
        .expectPort()
        .expectTransfer("RETR a.bin", {.content = "0123456789"})
        .expect("TYPE I", "200 Type set")
        .expectPort()
        .expectTransfer("RETR b.bin", {.content = "0123456789", .final = std::nullopt, .stallAfter = 4})
        // The window closes 100 ms after Cancel, in the middle of this wait.
        .expect("QUIT")
        .delay(500ms)
        .reply("221 Goodbye")
        .waitForClose();
    ScriptedFtpServer server(std::move(script));
    const QString job = WriteJob(server.port(), {"a.bin", "b.bin", "c.bin"});

    TKolbrexMain window({"kolbrex", job}, Options());
    // Presses Cancel once the second file stands still and its four bytes
    // have reached the part (a busy machine may take a while after the
    // server sent them); reads the job file while the agent waits for the
    // QUIT reply.
    QByteArray jobAtQuit;
    QFile file(job);
    const QString part = dir_.filePath("b.bin.kolbrex-part");
    bool clicked = false;
    QTimer watch;
    watch.callOnTimeout([&] {
        if (server.stalled() && QFileInfo(part).size() == 4 && !clicked) {
            clicked = true;
            window.findChild<QPushButton*>("Button1")->click();
        }
        const auto commands = server.transcript();
        if (jobAtQuit.isEmpty() && !commands.empty() && commands.back() == "QUIT" && file.open(QIODevice::ReadOnly)) {
            jobAtQuit = file.readAll();
            file.close();
        }
    });
    watch.start(5);

    const auto finished = Finish(window);
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, TKolbrexMain::JobIncomplete);
    const auto commands = server.transcript();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "QUIT"), 1);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR c.bin"), 0);
    EXPECT_TRUE(jobAtQuit.contains("Finished=1")) << jobAtQuit.toStdString();
    EXPECT_FALSE(QFile::exists(job));
    const QStringList log = Log();
    const auto cancel = log.indexOf("       [TRANSFER]: Transfer canceled by user !");
    ASSERT_GE(cancel, 0) << log.join('\n').toStdString();
    const auto failed = log.indexOf(QRegularExpression("^Download \\[TRANSFER\\]: \\*\\*\\* Failed  .+"));
    EXPECT_GT(failed, cancel) << log.join('\n').toStdString();
    EXPECT_FALSE(log.join('\n').contains("Try nr."));
    EXPECT_FALSE(log.join('\n').contains("c.bin ->"));
    // What came of the cancelled file waits beside its name, not under it.
    EXPECT_FALSE(QFile::exists(dir_.filePath("b.bin")));
    QFile kept(part);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "0123");
    EXPECT_TRUE(log.contains("Download [TRANSFER]: Interrupted, the part so far kept for the next run  " + part))
        << log.join('\n').toStdString();
}

// The window's close box while a transfer waits: the job unwinds first (no
// retry, since the program is terminating), then the client is released and
// the job file, written once more by the ending job, is gone.
TEST_F(MainWindowTest, CloseDuringATransferLetsTheJobUnwindFirst)
{
    FtpScript script;
    script.greet()
        .login("bob", "secret")
        .expectPort()
        .expectTransfer("LIST a.bin", {.content = Listed("a.bin", 10)})
        .expect("TYPE I", "200 Type set")
        .expectPort()
        .expectTransfer("RETR a.bin", {.content = "0123456789", .final = std::nullopt, .stallAfter = 4})
        .answerDefaults();
    ScriptedFtpServer server(std::move(script));
    const QString job = WriteJob(server.port(), {"a.bin"});

    TKolbrexMain window({"kolbrex", job}, Options());
    QTimer watch;
    watch.callOnTimeout([&] {
        // Once the window is hidden, the visibility check keeps later ticks from closing it again.
        if (server.stalled() && window.isVisible())
            window.close();
    });
    watch.start(5);

    QElapsedTimer clock;
    clock.start();
    const auto finished = Finish(window);
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, TKolbrexMain::JobIncomplete);
    EXPECT_LT(clock.elapsed(), 9000); // no 10-second pause
    EXPECT_FALSE(QFile::exists(job));
    const QStringList log = Log();
    EXPECT_EQ(log.filter("*** Failed").size(), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter("Try nr.").isEmpty());
    // The last entry is the empty one after the final CRLF. With 6 entries, log[4] is the summary
    // and log[3] the line before it.
    ASSERT_GE(log.size(), 4);
    EXPECT_TRUE(log[log.size() - 3].endsWith(" [TRANSFER]: Disconnected !")) << log.join('\n').toStdString();
    EXPECT_TRUE(log[log.size() - 2].contains(" [TRANSFER]: Summary: 0 files done, 1 failed, 0 skipped; 0 bytes in "))
        << log.join('\n').toStdString();
}

} // namespace
