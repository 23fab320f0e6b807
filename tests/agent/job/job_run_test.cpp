// The pauses around a job: the window's run waits before the job and before
// the close, so the window can show itself and its last state; a run without
// a window goes from one to the next on the event loop's next turns.

#include "job/JobRun.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

namespace {

using kolbrex::test::WriteFile;

class TSilentView : public TAgentView
{
public:
    void HideForJob() override {}
    void ShowJobName(const QString&) override {}
    void ShowFile(const QString&, const QString&) override {}
    void ShowStatus(const QString&) override {}
    void ShowProgress(int) override {}
    void SetTrayAnimated(bool) override {}
    void SetClipActive(bool) override {}
    void ShowMessage(const QString&) override {}
};

// A port on loopback that nothing listens on: the job's connect fails at once.
quint16 ClosedPort()
{
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
    return server.serverPort();
}

// Turns of the event loop (none of them waiting) until the run closed, at most Most.
int TurnsToClose(const bool& Closed, int Most)
{
    int turns = 0;
    while (!Closed && turns < Most) {
        QCoreApplication::processEvents();
        ++turns;
    }
    return turns;
}

TEST(JobRun, OnlyTheWindowPausesBeforeTheJobAndBeforeTheClose)
{
    struct Case {
        const char* name;
        bool job;     // a job file that names a server, or none
        bool paused;  // the window's run
    };
    const Case cases[] = {
        {"no job file, headless", false, false},
        {"a job, headless", true, false},
        {"no job file, window", false, true},
        {"a job, window", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        const QString jobFile = folder.filePath("job.ini");
        if (c.job)
            WriteFile(jobFile, QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nMaxRetries=0\n[Files]\nNum=0\n").arg(ClosedPort()).toUtf8());
        TSilentView view;
        TJobRun run(view, jobFile, folder.path(), {}, nullptr);
        if (!c.paused)
            run.RunWithoutPauses();
        bool closed = false, finished = false;
        run.OnClose = [&] {
            closed = true;
            run.FormClose();
        };
        run.OnFinished = [&](TJobRun::TExitStatus) { finished = true; };

        run.FormShow();
        // The job (if any) on the first turn, the close on the next.
        const int turns = TurnsToClose(closed, 3);
        if (c.paused) {
            EXPECT_FALSE(closed) << "the window's run closed without its pauses";
            for (int i = 0; i < 200 && !closed; ++i) {
                QThread::msleep(10);
                QCoreApplication::processEvents();
            }
        } else {
            EXPECT_TRUE(closed) << "after " << turns << " turns";
        }
        EXPECT_TRUE(closed);
        EXPECT_TRUE(finished);
        EXPECT_EQ(run.ExitStatus(), c.job ? TJobRun::NotConnected : TJobRun::NoJob);
    }
}

} // namespace
