// The runner's decisions, without a file system: which spool entries run,
// wait or fail, the claim record and when a claim is stale, what an agent's
// ending means for its job and for its row in the queue, the command line
// and the environment, names shown in the journal and rows in --status.

#include <AgentEnd.h>
#include <Claim.h>
#include <JobName.h>
#include <QueueRules.h>
#include <SpoolScan.h>
#include <SpoolSettings.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace {

constexpr qint64 Now = 1'000'000'000'000;

TEST(SpoolScan, RunsSettledReadableFilesInByteOrderAndLeavesTheRestAlone)
{
    const qint64 old = Now - SettleMs;
    const std::vector<TSpoolEntry> entries{
        {"b.ini", TEntryKind::File, 0, old},
        {"a b", TEntryKind::File, 0, old},
        {"-rf", TEntryKind::File, 0, old},
        {"\xC3\xA9t\xC3\xA9", TEntryKind::File, 0, old}, // after every ASCII name
        {"$(touch X)", TEntryKind::File, 0, old},
        {".writing", TEntryKind::File, 0, old},
        {"link", TEntryKind::Link, 0, old},
        {"running", TEntryKind::Folder, 0, old},
        {"fifo", TEntryKind::Other, 0, old},
        {"fresh", TEntryKind::File, 0, Now - SettleMs + 1},
        {"ahead", TEntryKind::File, 0, Now + 500},       // a writer's clock a little ahead
        {"far-ahead", TEntryKind::File, 0, Now + 3600'000}, // never settles: runs
        {"locked", TEntryKind::File, EACCES, old},
        {"locked-fresh", TEntryKind::File, EACCES, Now},
        {"taken", TEntryKind::File, ENOENT, old}, // claimed by another runner after the listing
    };
    std::vector<std::pair<QByteArray, TJobAction>> got;
    for (const TJobDecision& d : DecideJobs(entries, Now))
        got.emplace_back(d.Name, d.Action);
    const std::vector<std::pair<QByteArray, TJobAction>> want{
        {"$(touch X)", TJobAction::Run},  {"-rf", TJobAction::Run},       {"a b", TJobAction::Run},
        {"ahead", TJobAction::Wait},      {"b.ini", TJobAction::Run},     {"far-ahead", TJobAction::Run},
        {"fresh", TJobAction::Wait},      {"locked", TJobAction::Fail},   {"locked-fresh", TJobAction::Wait},
        {"\xC3\xA9t\xC3\xA9", TJobAction::Run},
    };
    EXPECT_EQ(got, want);
    const auto locked = DecideJobs({{"locked", TEntryKind::File, EACCES, old}}, Now);
    EXPECT_EQ(locked.at(0).Reason, "cannot be read: Permission denied");
}

TEST(JobName, DotNamesAreNotJobsAndShownNamesStayOnOneLine)
{
    EXPECT_FALSE(IsJobName(""));
    EXPECT_FALSE(IsJobName(".job.ini"));
    EXPECT_TRUE(IsJobName("job.ini."));
    // Backslashes are doubled so that a real one cannot be taken for the start of an escape. One
    // byte that is not valid UTF-8 changes the form of the whole name: the newline is shown as \n
    // in the third case but as \x0a in the last.
    const std::vector<std::pair<QByteArray, QString>> cases{
        {"plain.ini", "plain.ini"},
        {"a b $(x) `y` [z *", "a b $(x) `y` [z *"},
        {"new\nline\ttab", "new\\nline\\ttab"},
        {"back\\slash", "back\\\\slash"},
        {"bell\x07", "bell\\x07"},
        {"caf\xC3\xA9", QString::fromUtf8("caf\xC3\xA9")},
        {"caf\xE9\n", "caf\\xe9\\x0a"}, // not UTF-8: every byte outside printable ASCII
    };
    for (const auto& [name, shown] : cases)
        EXPECT_EQ(ShownName(name), shown) << name.toStdString();
}

TEST(Claim, RecordsReadBackAndWhatIsNotOneIsRefused)
{
    const TClaim full{"vm1", {100, 555}, TProcessId{200, 777}};
    // The second number of a process may be 0 and still reads back; a process number of 0 is
    // refused, as "runner 0 2" below shows.
    const TClaim noAgent{"vm1", {100, 0}, std::nullopt};
    for (const TClaim& claim : {full, noAgent})
        EXPECT_EQ(ParseClaim(FormatClaim(claim)), claim);
    EXPECT_EQ(FormatClaim(full), "host vm1\nrunner 100 555\nagent 200 777\n");
    // Host and runner lines are both required, each process needs its two numbers, and an unknown
    // line spoils the whole record instead of being passed over.
    for (const QByteArray bad : {"", "host vm1\n", "runner 1 2\n", "host vm1\nrunner 0 2\n", "host vm1\nrunner x 2\n",
                                 "host vm1\nrunner 1\n", "host vm1\nrunner 1 2\nagent 3\n", "host vm1\nrunner 1 2\nother\n"})
        EXPECT_EQ(ParseClaim(bad), std::nullopt) << bad.toStdString();
    // The slash is replaced so that the host name stays a single path component.
    EXPECT_EQ(ClaimFolderName("a/b", 42, 7), "a_b.42.7");
}

TEST(Claim, StaleOnlyOnThisHostWithRunnerAndAgentBothGone)
{
    const TProcessId runner{100, 1}, agent{200, 2};
    struct Case
    {
        const char* What;
        std::optional<TClaim> Claim;
        std::vector<TProcessId> Alive;
        TClaimState Want;
    };
    const std::vector<Case> cases{
        {"both gone", TClaim{"here", runner, agent}, {}, TClaimState::Stale},
        {"no agent yet, runner gone", TClaim{"here", runner, std::nullopt}, {}, TClaimState::Stale},
        {"runner runs", TClaim{"here", runner, agent}, {runner}, TClaimState::Held},
        {"agent outlived its runner", TClaim{"here", runner, agent}, {agent}, TClaimState::Held},
        {"another machine's", TClaim{"there", runner, agent}, {}, TClaimState::Held},
        {"unreadable record", std::nullopt, {}, TClaimState::Held},
    };
    for (const Case& c : cases) {
        const auto alive = [&](const TProcessId& p) { return std::find(c.Alive.begin(), c.Alive.end(), p) != c.Alive.end(); };
        EXPECT_EQ(JudgeClaim(c.Claim, "here", alive), c.Want) << c.What;
    }
    // Another host's claim held past the bound (or past a longer time limit) is worth a word.
    const TClaim there{"there", runner, agent}, here{"here", runner, agent};
    EXPECT_FALSE(LongHeldElsewhere(there, "here", ForeignClaimNoticeSeconds, std::nullopt));
    EXPECT_TRUE(LongHeldElsewhere(there, "here", ForeignClaimNoticeSeconds + 1, std::nullopt));
    EXPECT_FALSE(LongHeldElsewhere(there, "here", ForeignClaimNoticeSeconds + 1, 7200));
    EXPECT_TRUE(LongHeldElsewhere(there, "here", 7201, 7200));
    EXPECT_FALSE(LongHeldElsewhere(here, "here", 99999, std::nullopt));
    EXPECT_FALSE(LongHeldElsewhere(std::nullopt, "here", 99999, std::nullopt));
}

TEST(AgentEnd, StatusDecidesBetweenDonePutBackAndFailed)
{
    struct Case
    {
        TAgentEnd End;
        TAfterAgent Want;
        QString Reason;
    };
    const std::vector<Case> cases{
        {{true, 0, false}, TAfterAgent::Done, "exit status 0"},
        {{true, 0, true}, TAfterAgent::Done, "exit status 0"}, // done just as its time ran out
        {{true, 1, false}, TAfterAgent::Fail, "exit status 1"},
        {{true, 2, false}, TAfterAgent::Fail, "exit status 2"},
        {{true, 3, false}, TAfterAgent::PutBack, "exit status 3"},
        {{true, 3, true}, TAfterAgent::Fail, "exit status 3, interrupted after KOLBREX_SPOOL_MAXTIME=60 seconds"},
        {{true, 1, true}, TAfterAgent::Fail, "exit status 1, interrupted after KOLBREX_SPOOL_MAXTIME=60 seconds"},
        {{false, SIGTERM, false}, TAfterAgent::PutBack, "killed by signal 15 (TERM)"}, // before it was up to take it
        {{false, SIGINT, false}, TAfterAgent::PutBack, "killed by signal 2 (INT)"},
        {{false, SIGHUP, false}, TAfterAgent::PutBack, "killed by signal 1 (HUP)"},
        {{false, SIGTERM, true}, TAfterAgent::Fail, "killed by signal 15 (TERM), interrupted after KOLBREX_SPOOL_MAXTIME=60 seconds"},
        {{false, SIGKILL, false}, TAfterAgent::Fail, "killed by signal 9 (KILL)"},
        {{false, SIGSEGV, false}, TAfterAgent::Fail, "killed by signal 11 (SEGV)"},
    };
    for (const Case& c : cases) {
        const TAgentVerdict verdict = JudgeAgentEnd(c.End, 60);
        EXPECT_EQ(verdict.Action, c.Want) << c.Reason.toStdString();
        EXPECT_EQ(verdict.Reason, c.Reason);
    }
    EXPECT_EQ(StateAfter(TAfterAgent::Done), TQueueState::Done);
    EXPECT_EQ(StateAfter(TAfterAgent::PutBack), TQueueState::Queued);
    EXPECT_EQ(StateAfter(TAfterAgent::Fail), TQueueState::Failed);
}

TEST(QueueRules, StatusRowsAsLinesAndAsJson)
{
    struct Case
    {
        TQueueRow Row;
        QString Line;
        QByteArray Json;
    };
    const std::vector<Case> cases{
        {{1, "nightly.ini", TQueueState::Queued, {}, 0, {}}, "1\tnightly.ini\tqueued\t-\t0\t",
         R"({"host":null,"id":1,"name":"nightly.ini","reason":null,"state":"queued","tries":0})"},
        {{12, "a\tb\nc", TQueueState::Failed, "vm2", 3, "exit status 1; kolbrex: x\ty"},
         "12\ta\\tb\\nc\tfailed\tvm2\t3\texit status 1; kolbrex: x\\ty",
         R"({"host":"vm2","id":12,"name":"a\tb\nc","reason":"exit status 1; kolbrex: x\ty","state":"failed","tries":3})"},
        {{7, QString::fromUtf8("caf\xC3\xA9"), TQueueState::Running, "h", 2, "taken over from g"},
         QString::fromUtf8("7\tcaf\xC3\xA9\trunning\th\t2\ttaken over from g"),
         "{\"host\":\"h\",\"id\":7,\"name\":\"caf\xC3\xA9\",\"reason\":\"taken over from g\",\"state\":\"running\",\"tries\":2}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusLine(c.Row), c.Line);
        EXPECT_EQ(StatusJson(c.Row), c.Json);
    }
    for (const TQueueState state : {TQueueState::Queued, TQueueState::Running, TQueueState::Done, TQueueState::Failed})
        EXPECT_EQ(ParseState(StateName(state)), state);
    EXPECT_EQ(ParseState("lost"), std::nullopt);
}

TEST(SpoolSettings, QueueCommands)
{
    struct Case
    {
        QList<QByteArray> Arguments;
        TSpoolCommand Command;
        QByteArray Spool;
        QList<QByteArray> Files;
        bool Json;
        qint64 RetryId;
        QString Error;
    };
    const QByteArray url = "postgresql://k@db/q";
    const std::vector<Case> cases{
        {{"--queue", url}, TSpoolCommand::Run, {}, {}, false, 0, {}},
        {{"--queue", url, "/srv/drop"}, TSpoolCommand::Run, "/srv/drop", {}, false, 0, {}},
        {{"--queue", url, "--submit", "a.ini", "-b"}, TSpoolCommand::Submit, {}, {"a.ini", "-b"}, false, 0, {}},
        {{"--queue", url, "--status"}, TSpoolCommand::Status, {}, {}, false, 0, {}},
        {{"--queue", url, "--status", "--json"}, TSpoolCommand::Status, {}, {}, true, 0, {}},
        {{"--queue", url, "--retry", "17"}, TSpoolCommand::Retry, {}, {}, false, 17, {}},
        {{"--queue"}, {}, {}, {}, false, 0, "--queue needs a connection string or a postgresql:// URI"},
        {{"--queue", ""}, {}, {}, {}, false, 0, "--queue needs a connection string or a postgresql:// URI"},
        {{"--queue", url, "--submit"}, {}, {}, {}, false, 0, "--submit needs at least one job file"},
        {{"--queue", url, "--status", "--xml"}, {}, {}, {}, false, 0, "--status takes --json and nothing else"},
        {{"--queue", url, "--retry", "0"}, {}, {}, {}, false, 0, "--retry needs one job id, a number from 1 up"},
        {{"--queue", url, "--retry", "1", "2"}, {}, {}, {}, false, 0, "--retry needs one job id, a number from 1 up"},
        {{"--queue", url, "a", "b"}, {}, {}, {}, false, 0,
         "with --queue: one folder to feed from at most, or --submit, --status or --retry"},
        {{"--queue", url, "--stats"}, {}, {}, {}, false, 0,
         "with --queue: one folder to feed from at most, or --submit, --status or --retry"},
    };
    for (const Case& c : cases) {
        const auto read = ReadSpoolSettings(QList<QByteArray>{"kolbrex-spool"} + c.Arguments, {}, "/usr/bin", "/var/spool/kolbrex");
        if (!c.Error.isEmpty()) {
            ASSERT_TRUE(std::holds_alternative<QString>(read)) << c.Error.toStdString();
            EXPECT_EQ(std::get<QString>(read), c.Error);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<TSpoolSettings>(read)) << std::get<QString>(read).toStdString();
        const TSpoolSettings& s = std::get<TSpoolSettings>(read);
        EXPECT_EQ(s.Queue, url);
        EXPECT_EQ(s.Command, c.Command);
        EXPECT_EQ(s.Spool, c.Spool);
        EXPECT_EQ(s.Files, c.Files);
        EXPECT_EQ(s.Json, c.Json);
        EXPECT_EQ(s.RetryId, c.RetryId);
    }
}

// Help and the version touch nothing, whatever the environment says.
TEST(SpoolSettings, HelpAndVersion)
{
    QProcessEnvironment broken;
    broken.insert("KOLBREX_SPOOL_JOBS", "0");
    for (const auto& [argument, command] : {std::pair{"--help", TSpoolCommand::Help}, {"-h", TSpoolCommand::Help},
                                            {"--version", TSpoolCommand::Version}}) {
        const auto read = ReadSpoolSettings({"kolbrex-spool", argument}, broken, "/usr/bin", "/var/spool/kolbrex");
        ASSERT_TRUE(std::holds_alternative<TSpoolSettings>(read)) << argument;
        EXPECT_EQ(std::get<TSpoolSettings>(read).Command, command) << argument;
    }
}

TEST(SpoolSettings, EnvironmentAndArgument)
{
    struct Case
    {
        QList<QByteArray> Arguments;
        std::vector<std::pair<QString, QString>> Environment;
        QByteArray Spool;
        int Slots;
        QString Agent;
        std::optional<qint64> MaxTime;
        QString Error;
    };
    const std::vector<Case> cases{
        {{"kolbrex-spool"}, {}, "/var/spool/kolbrex", 1, "/usr/bin/kolbrex", std::nullopt, {}},
        {{"kolbrex-spool", "/srv/sp\xE9ol"}, {{"KOLBREX_SPOOL_JOBS", "4"}, {"KOLBREX_AGENT", "/opt/k"}, {"KOLBREX_SPOOL_MAXTIME", "3600"}},
         "/srv/sp\xE9ol", 4, "/opt/k", 3600, {}},
        {{"kolbrex-spool"}, {{"KOLBREX_SPOOL_JOBS", "0"}}, {}, 0, {}, {}, "KOLBREX_SPOOL_JOBS must be a number from 1 up, not \"0\""},
        {{"kolbrex-spool"}, {{"KOLBREX_SPOOL_JOBS", "$(id)"}}, {}, 0, {}, {}, "KOLBREX_SPOOL_JOBS must be a number from 1 up, not \"$(id)\""},
        {{"kolbrex-spool"}, {{"KOLBREX_SPOOL_MAXTIME", "10s"}}, {}, 0, {}, {}, "KOLBREX_SPOOL_MAXTIME must be a number from 1 up, not \"10s\""},
        {{"kolbrex-spool"}, {{"KOLBREX_SPOOL_MAXTIME", "99999999999"}}, {}, 0, {}, {}, "KOLBREX_SPOOL_MAXTIME must be a number from 1 up, not \"99999999999\""},
        {{"kolbrex-spool", "a", "b"}, {}, {}, 0, {}, {}, "one spool folder at most, not 2 arguments"},
        {{"kolbrex-spool", ""}, {}, {}, 0, {}, {}, "the spool folder is an empty name"},
        // Taken for a folder, it was made into one ("cannot make --help/running").
        {{"kolbrex-spool", "--spool"}, {}, {}, 0, {}, {},
         "unknown option \"--spool\" (a spool folder whose name starts with - is given as ./--spool)"},
    };
    for (const Case& c : cases) {
        QProcessEnvironment environment;
        for (const auto& [name, value] : c.Environment)
            environment.insert(name, value);
        const auto read = ReadSpoolSettings(c.Arguments, environment, "/usr/bin", "/var/spool/kolbrex");
        if (!c.Error.isEmpty()) {
            ASSERT_TRUE(std::holds_alternative<QString>(read));
            EXPECT_EQ(std::get<QString>(read), c.Error);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<TSpoolSettings>(read)) << std::get<QString>(read).toStdString();
        const TSpoolSettings& s = std::get<TSpoolSettings>(read);
        EXPECT_EQ(s.Spool, c.Spool);
        EXPECT_EQ(s.Slots, c.Slots);
        EXPECT_EQ(s.Agent, c.Agent);
        EXPECT_EQ(s.MaxTimeSeconds, c.MaxTime);
    }
}

} // namespace
