// The queue runner against a private PostgreSQL, with stub agents that end
// as their job says: job files handed over once and shown by --status; each
// ending of an agent recorded; a runner killed and its job taken over by
// another; a stopped runner's and a cut-off runner's jobs queued again or
// left to others; and a folder that feeds the queue by the spool's rules.

#include "../agent/AgentRun.h"

#include <RealPostgres.h>

#include <QDeadlineTimer>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kolbrex::test;

namespace {

const QString Runner = QStringLiteral(KOLBREX_BINARY_DIR "/src/spool/kolbrex-spool");

// Ends as the first line of its job says; "wait" holds it until a file
// "go" appears beside it. SIGTERM ends it as an interrupted agent, from
// before it says it has started.
const QByteArray StubAgent = R"sh(#!/bin/sh
report="$2"; job="$3"; here="$(dirname "$0")"
trap 'echo Finished=0 >> "$job"; exit 3' TERM
read -r how < "$job"
echo "$$" > "$here/pid.$how"
stat -c %a "$job" > "$here/mode.$how"
case $how in
done*) echo '{"schema": 1, "exit_status": 0}' > "$report"; rm -f "$job"; exit 0 ;;
fails) echo 'kolbrex: *** Failed  Reply Timed Out (a.bin); log: x' >&2; exit 1 ;;
status4) exit 4 ;;
interrupted) echo 'Finished=0' >> "$job"; exit 3 ;;
killed) kill -9 $$ ;;
wait*) while [ ! -e "$here/go" ]; do sleep 0.05; done
       rm -f "$job"; exit 0 ;;
esac
)sh";

struct TRun
{
    bool Ended = false;
    int ExitCode = -1;
    QString Output;
    QStringList Lines; // standard error
};

class Queue : public testing::Test
{
protected:
    static void SetUpTestSuite() { server_ = new RealPostgres; }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server_->started()) << server_->error().toStdString();
        static int count = 0;
        database_ = QStringLiteral("q%1").arg(++count);
        ASSERT_TRUE(server_->createDatabase(database_)) << server_->error().toStdString();
        TAgentRun::WriteFile(stub_, StubAgent);
        ::chmod(QFile::encodeName(stub_).constData(), 0700);
    }

    QString Url() const { return server_->url(database_); }
    QStringList Query(const QString& Sql) const { return server_->query(Sql, database_); }

    std::unique_ptr<QProcess> Start(const QStringList& Arguments, const QStringList& Environment = {}) const
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LC_ALL", "C");
        env.insert("KOLBREX_AGENT", stub_);
        env.insert("TMPDIR", dir_.Folder());
        for (const QString& setting : Environment)
            env.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
        process->setProcessEnvironment(env);
        process->setWorkingDirectory(dir_.Folder());
        process->start(Runner, QStringList{"--queue", Url()} + Arguments);
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    static TRun Finish(QProcess& Process, int LimitMs = 60000)
    {
        TRun run;
        run.Ended = Process.waitForFinished(LimitMs) || Process.state() == QProcess::NotRunning;
        if (!run.Ended) {
            Process.kill();
            Process.waitForFinished(5000);
        }
        run.ExitCode = Process.exitStatus() == QProcess::NormalExit ? Process.exitCode() : -1;
        run.Output = QString::fromUtf8(Process.readAllStandardOutput());
        run.Lines = QString::fromUtf8(Process.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
        return run;
    }

    TRun RunQueue(const QStringList& Arguments, const QStringList& Environment = {}) const
    {
        return Finish(*Start(Arguments, Environment));
    }

    // Hands the jobs over, one file each; their ids in order.
    QStringList Submit(const QStringList& Jobs)
    {
        QStringList files;
        for (const QString& job : Jobs) {
            files << dir_.Path(job + ".ini");
            TAgentRun::WriteFile(files.last(), job.toUtf8() + "\n");
        }
        const TRun run = RunQueue(QStringList{"--submit"} + files);
        EXPECT_EQ(run.ExitCode, 0) << run.Lines.join(u'\n').toStdString();
        for (const QString& file : files)
            EXPECT_FALSE(QFile::exists(file));
        return run.Output.split(u'\n', Qt::SkipEmptyParts);
    }

    // Waits until the agent for job How has started; its process id.
    pid_t AgentStarted(const QString& How) const
    {
        const QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            const QByteArray pid = TAgentRun::ReadFile(dir_.Path("pid." + How)).trimmed();
            if (!pid.isEmpty())
                return pid_t(pid.toLongLong());
            QThread::msleep(20);
        }
        return 0;
    }

    // Waits until Sql answers Want.
    bool Becomes(const QString& Sql, const QStringList& Want, int LimitMs = 60000) const
    {
        const QDeadlineTimer deadline(LimitMs);
        while (!deadline.hasExpired()) {
            if (Query(Sql) == Want)
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    static bool Gone(pid_t Pid)
    {
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            if (::kill(Pid, 0) != 0)
                return true;
            QThread::msleep(10);
        }
        return false;
    }

    static RealPostgres* server_;
    TAgentRun dir_;
    QString database_;
    const QString stub_ = dir_.Path("stub");
};

RealPostgres* Queue::server_ = nullptr;

TEST_F(Queue, JobsHandedOverOnceAreShownAndEachEndingIsRecorded)
{
    const QStringList ids = Submit({"done", "fails", "status4", "interrupted", "killed"});
    EXPECT_EQ(ids, (QStringList{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(RunQueue({"--status"}).Output,
              "1\tdone.ini\tqueued\t-\t0\t\n2\tfails.ini\tqueued\t-\t0\t\n3\tstatus4.ini\tqueued\t-\t0\t\n"
              "4\tinterrupted.ini\tqueued\t-\t0\t\n5\tkilled.ini\tqueued\t-\t0\t\n");

    // The interrupted job is left for the next start, and the runner ends.
    const TRun run = RunQueue({}, {"KOLBREX_SPOOL_JOBS=2"});
    ASSERT_TRUE(run.Ended);
    EXPECT_EQ(run.ExitCode, 0) << run.Lines.join(u'\n').toStdString();
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const QString h = QString::fromLocal8Bit(host);
    EXPECT_EQ(RunQueue({"--status"}).Output,
              "1\tdone.ini\tdone\t" + h + "\t1\t\n"
              "2\tfails.ini\tfailed\t" + h + "\t1\texit status 1; kolbrex: *** Failed  Reply Timed Out (a.bin); log: x\n"
              "3\tstatus4.ini\tfailed\t" + h + "\t1\texit status 4\n"
              "4\tinterrupted.ini\tqueued\t" + h + "\t1\texit status 3\n"
              "5\tkilled.ini\tfailed\t" + h + "\t1\tkilled by signal 9 (KILL)\n")
        << run.Lines.join(u'\n').toStdString();
    EXPECT_EQ(TAgentRun::ReadFile(dir_.Path("mode.done")), "600\n"); // the private copy
    EXPECT_EQ(Query("SELECT id, report->>'exit_status' FROM kolbrex_jobs WHERE report IS NOT NULL"),
              QStringList{"1|0"});
    // Queued again as the agent left it; a failed job as it came.
    EXPECT_EQ(Query("SELECT convert_from(job, 'UTF8') FROM kolbrex_jobs WHERE id IN (2, 4) ORDER BY id"),
              (QStringList{"fails", "interrupted", "Finished=0"}));

    const QStringList json = RunQueue({"--status", "--json"}).Output.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(json.size(), 5);
    const QJsonObject failed = QJsonDocument::fromJson(json[1].toUtf8()).object();
    EXPECT_EQ(failed, (QJsonObject{{"id", 2}, {"name", "fails.ini"}, {"state", "failed"}, {"host", h}, {"tries", 1},
                                   {"reason", "exit status 1; kolbrex: *** Failed  Reply Timed Out (a.bin); log: x"}}));
    EXPECT_TRUE(QJsonDocument::fromJson(json[0].toUtf8()).object().value("reason").isNull());

    EXPECT_EQ(RunQueue({"--retry", "2"}).ExitCode, 0);
    const TRun notFailed = RunQueue({"--retry", "1"});
    EXPECT_EQ(notFailed.ExitCode, 1);
    EXPECT_EQ(notFailed.Lines, QStringList{"kolbrex-spool: job 1 is not a failed job of the queue"});
    EXPECT_EQ(Query("SELECT id, state, tries, reason IS NULL FROM kolbrex_jobs WHERE id = 2"), QStringList{"2|queued|1|t"});
}

TEST_F(Queue, AKilledRunnersJobIsTakenOverByAnother)
{
    Submit({"wait"});
    auto first = Start({});
    const pid_t agent = AgentStarted("wait");
    ASSERT_NE(agent, 0);
    QFile::remove(dir_.Path("pid.wait"));
    auto second = Start({}); // waits: a job runs elsewhere
    ASSERT_TRUE(Becomes("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kolbrex-spool'", {"2"}));

    const QString killed = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    ::kill(pid_t(first->processId()), SIGKILL);
    // Its agent goes with it, and only then runs again under the second.
    EXPECT_TRUE(Gone(agent));
    const pid_t again = AgentStarted("wait");
    ASSERT_NE(again, 0);
    std::printf("taken over %s ms after the runner's SIGKILL\n",
                qPrintable(Query("SELECT round(extract(epoch FROM started - '" + killed + "'::timestamptz) * 1000) "
                                 "FROM kolbrex_jobs").value(0)));
    EXPECT_NE(again, agent);
    Finish(*first);

    TAgentRun::WriteFile(dir_.Path("go"), "");
    const TRun run = Finish(*second);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(Query("SELECT state, tries FROM kolbrex_jobs"), QStringList{"done|2"});
    EXPECT_EQ(run.Lines.filter("wait.ini [1]: started (process ").size(), 1) << run.Lines.join(u'\n').toStdString();
}

TEST_F(Queue, AStoppedRunnerQueuesItsJobsAgain)
{
    Submit({"wait1", "wait2"});
    auto runner = Start({}, {"KOLBREX_SPOOL_JOBS=2"});
    ASSERT_NE(AgentStarted("wait1"), 0);
    ASSERT_NE(AgentStarted("wait2"), 0);
    ::kill(pid_t(runner->processId()), SIGTERM);
    const TRun run = Finish(*runner);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_TRUE(run.Lines.contains("SIGTERM: interrupting 2 agent(s), then ending")) << run.Lines.join(u'\n').toStdString();
    EXPECT_EQ(Query("SELECT state, tries, reason, convert_from(job, 'UTF8') FROM kolbrex_jobs ORDER BY id"),
              (QStringList{"queued|1|exit status 3|wait1", "Finished=0", "queued|1|exit status 3|wait2", "Finished=0"}));
}

// The server ends the runner's session: the runner learns of it, interrupts
// its agent and ends; the job, claimed by nobody, goes to the next runner.
TEST_F(Queue, ARunnerThatLosesItsSessionStopsItsAgents)
{
    Submit({"wait"});
    auto runner = Start({});
    const pid_t agent = AgentStarted("wait");
    ASSERT_NE(agent, 0);
    QFile::remove(dir_.Path("pid.wait"));
    Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'kolbrex-spool'");
    const TRun lost = Finish(*runner);
    EXPECT_EQ(lost.ExitCode, 1);
    EXPECT_EQ(lost.Lines.filter(QRegularExpression("^the queue's session is lost \\(.+\\): interrupting 1 agent\\(s\\), "
                                                   "whose jobs other runners take over$")).size(),
              1)
        << lost.Lines.join(u'\n').toStdString();
    EXPECT_TRUE(Gone(agent));
    EXPECT_EQ(Query("SELECT state, tries FROM kolbrex_jobs"), QStringList{"running|1"});

    TAgentRun::WriteFile(dir_.Path("go"), "");
    const TRun next = RunQueue({});
    EXPECT_EQ(next.ExitCode, 0);
    EXPECT_EQ(Query("SELECT state, tries FROM kolbrex_jobs"), QStringList{"done|2"});
}

// Two runners feed from one folder: each settled job file is queued once,
// one still being written waits, and what is no job stays.
TEST_F(Queue, AFolderFeedsTheQueueByTheSpoolsRules)
{
    const QString folder = dir_.Path("spool");
    ASSERT_TRUE(QDir().mkpath(folder + "/sub"));
    const timespec past[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
    for (int i = 0; i < 20; ++i) {
        const QString path = folder + QStringLiteral("/job%1.ini").arg(i, 2, 10, QChar(u'0'));
        TAgentRun::WriteFile(path, QStringLiteral("done%1\n").arg(i).toUtf8());
        ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), past, 0);
    }
    TAgentRun::WriteFile(folder + "/fresh.ini", "done-fresh\n");
    TAgentRun::WriteFile(folder + "/.writing", "done-dot\n");
    ASSERT_TRUE(QFile::link(folder + "/job00.ini", folder + "/link"));

    auto one = Start({folder}, {"KOLBREX_SPOOL_JOBS=3"});
    auto two = Start({folder}, {"KOLBREX_SPOOL_JOBS=3"});
    const TRun first = Finish(*one), second = Finish(*two);
    const std::string journal = (first.Lines + second.Lines).join(u'\n').toStdString();
    EXPECT_EQ(first.ExitCode, 0) << journal;
    EXPECT_EQ(second.ExitCode, 0) << journal;
    EXPECT_EQ(Query("SELECT count(*), count(DISTINCT name), min(state), max(state), max(tries) FROM kolbrex_jobs"),
              QStringList{"21|21|done|done|1"})
        << journal;
    EXPECT_EQ(Query("SELECT count(*) FROM kolbrex_jobs WHERE name = 'fresh.ini'"), QStringList{"1"});
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              (QStringList{".writing", "link", "sub"}));
    EXPECT_EQ((first.Lines + second.Lines).filter(": queued as job ").size(), 21) << journal;
}

} // namespace
