// What the window and the terminal show of a job whose sessions move files
// side by side: the whole job's bytes and entries, the animation while any
// session moves data, and one closing line.

#include "QtPrint.h"
#include "job/JobProgress.h"

#include <QCoreApplication>
#include <QStringList>
#include <gtest/gtest.h>

#include <thread>

namespace {

class TRecordingView : public TAgentView
{
public:
    void HideForJob() override {}
    void ShowJobName(const QString&) override {}
    void ShowFile(const QString& Host, const QString& File) override { Calls << "file " + Host + " " + File; }
    void ShowStatus(const QString& Text) override { Calls << "status " + Text; }
    void ShowProgress(int Percent) override { Calls << QStringLiteral("percent %1").arg(Percent); }
    void SetTrayAnimated(bool On) override { Calls << QStringLiteral("tray %1").arg(On); }
    void SetClipActive(bool On) override { Calls << QStringLiteral("clip %1").arg(On); }
    void ShowJob(int Ended, int Count, qint64 Done, qint64 Size) override
    {
        Calls << QStringLiteral("job %1/%2 %3/%4").arg(Ended).arg(Count).arg(Done).arg(Size);
    }
    void EndEntry(bool Transferred) override { Calls << QStringLiteral("end %1").arg(Transferred); }
    void ShowMessage(const QString& Text) override { Calls << "message " + Text; }

    QStringList Calls;
};

} // namespace

TEST(JobProgress, TheWholeJobAcrossItsSessions)
{
    TRecordingView view;
    TJobProgress progress(view, "host", {100, 300}, 2);
    EXPECT_EQ(view.Calls, QStringList({"file host 2 files", "percent 0", "job 0/2 0/400"}));
    view.Calls.clear();

    const auto first = progress.SessionView(0);
    const auto second = progress.SessionView(1);
    first->ShowEntry(1, 2);
    second->ShowEntry(2, 2);
    first->SetTrayAnimated(true);
    second->SetTrayAnimated(true);
    first->ShowBytes(50, 100);
    second->ShowBytes(150, 300);
    first->SetTrayAnimated(false);
    first->EndEntry(true);
    second->ShowProgress(50); // a session's own file: not the job's
    second->SetTrayAnimated(false);
    second->EndEntry(false);
    progress.End(false);
    EXPECT_EQ(view.Calls, QStringList({"tray 1", "percent 12", "job 0/2 50/400", "percent 50", "job 0/2 200/400",
                                       "percent 62", "job 1/2 250/400", "tray 0", "percent 25", "job 2/2 100/400", "end 0"}));
}

// A session on a thread of its own: its calls arrive on the view's thread.
TEST(JobProgress, CallsFromAnotherThreadArriveOnTheViewsThread)
{
    TRecordingView view;
    TJobProgress progress(view, "host", {10}, 2);
    view.Calls.clear();
    const auto other = progress.SessionView(1);
    std::thread([&] {
        other->ShowEntry(1, 1);
        other->ShowStatus("Log: #2 line");
        other->ShowBytes(10, 10);
    }).join();
    EXPECT_TRUE(view.Calls.isEmpty());
    QCoreApplication::processEvents();
    EXPECT_EQ(view.Calls, QStringList({"status Log: #2 line", "percent 100", "job 0/1 10/10"}));
}
