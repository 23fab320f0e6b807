/*
 * Checks dialling at two levels, without a modem or NetworkManager. TDialUp runs against a
 * scripted backend that logs the calls it gets, so the tests compare both the outcome and the
 * order of calls. NmcliDialBackend runs against a shell script in place of nmcli, which writes its
 * arguments to a file that the tests read back. The interface check and the parser of nmcli's
 * listing are called directly with made-up data.
 */
#include "QtPrint.h"

#include "dialup/DialUp.h"
#include "dialup/NmcliDialBackend.h"

#include <EventPump.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace {

// Records what the component asks and answers from a script.
class FakeDialBackend : public DialBackend
{
public:
    // Shared between the fake and the fixture, because the fake itself is moved into TDialUp while
    // the tests go on reading and clearing the log.
    struct Calls
    {
        QStringList log;
    };

    explicit FakeDialBackend(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

    QStringList phoneBook;
    bool connected = false;
    bool connectedAfterDial = true;
    QList<DialProgress> polls; // answers in turn; the last one repeats

    QStringList PhoneBook() override
    {
        calls_->log << "PhoneBook";
        return phoneBook;
    }
    // Not logged, so the expected call lists hold however often the component asks.
    bool Connected() override { return connected; }
    void StartDial(const QString& entry, const QString& user, const QString& password) override
    {
        calls_->log << QString("StartDial %1 %2 %3").arg(entry, user, password);
    }
    DialProgress PollDial() override
    {
        calls_->log << "PollDial";
        // Of three answers, two are taken and the third stays for every later poll. An empty list
        // gives a default DialProgress.
        const DialProgress answer = polls.size() > 1 ? polls.takeFirst() : polls.value(0);
        // The link changes only with an Ended answer, so it stays down through the Running ones.
        // With connectedAfterDial false the dialler ends and no link comes up.
        if (answer.state == DialProgress::Ended)
            connected = connectedAfterDial;
        return answer;
    }
    void CancelDial() override { calls_->log << "CancelDial"; }

private:
    std::shared_ptr<Calls> calls_;
};

class DialUpTest : public testing::Test
{
protected:
    DialUpTest()
    {
        auto backend = std::make_unique<FakeDialBackend>(calls);
        // Taken before the move, which leaves backend null. The tests use this pointer to change
        // the script while TDialUp owns the object.
        fake = backend.get();
        fake->phoneBook = {"Office", "Home DSL"};
        dialup = std::make_unique<TDialUp>(std::move(backend));
        dialup->PollInterval = 1;
        dialup->ShowMessage = [this](const QString& text) { messages << text; };
    }

    // Turns the exception into text, so one comparison checks both that Dial() threw and what it
    // said. A dial that succeeds gives "no error", which matches none of the expected messages.
    std::string DialError()
    {
        try {
            dialup->Dial();
        } catch (const EDialError& e) {
            return e.Message().toStdString();
        }
        return "no error";
    }

    std::shared_ptr<FakeDialBackend::Calls> calls = std::make_shared<FakeDialBackend::Calls>();
    FakeDialBackend* fake = nullptr;
    std::unique_ptr<TDialUp> dialup;
    QStringList messages;
};

} // namespace

TEST_F(DialUpTest, TakesOnlyEntriesOfThePhoneBook)
{
    dialup->SetEntryName("Office");
    EXPECT_EQ(dialup->EntryName(), "Office");
    EXPECT_TRUE(messages.isEmpty());

    dialup->SetEntryName("office"); // names are exact, as NetworkManager's are
    EXPECT_EQ(dialup->EntryName(), "");
    dialup->SetEntryName("Mobile");
    EXPECT_EQ(dialup->EntryName(), "");
    // One message for each refused name, in order; accepting "Office" added none.
    EXPECT_EQ(messages, QStringList({"Wrong Dial-up setting: \"office\" does not exists!",
                                     "Wrong Dial-up setting: \"Mobile\" does not exists!"}));

    // An empty phone book refuses silently; so does an empty name.
    fake->phoneBook.clear();
    dialup->SetEntryName("Mobile");
    dialup->SetEntryName("");
    EXPECT_EQ(dialup->EntryName(), "");
    EXPECT_EQ(messages.size(), 2);

    // Without a message handler the refusal still clears the name.
    dialup->ShowMessage = nullptr;
    // Filled again because an empty phone book refuses silently, and then the missing handler
    // would not matter.
    fake->phoneBook = {"Office"};
    dialup->SetEntryName("Mobile");
    EXPECT_EQ(dialup->EntryName(), "");
}

TEST_F(DialUpTest, DialWithoutEntryReturnsAtOnce)
{
    // The name is refused, so no entry is set. The log is cleared afterwards to drop what the
    // setter itself asked; whatever is in it later comes from Dial().
    dialup->SetEntryName("Mobile");
    calls->log.clear();
    dialup->Dial();
    EXPECT_TRUE(calls->log.isEmpty());
}

TEST_F(DialUpTest, DialPollsUntilTheConnectionIsUp)
{
    dialup->SetEntryName("Office");
    dialup->UserName = "jon";
    dialup->Password = "s3cret";
    // Two Running answers and one Ended make exactly three PollDial entries below. The third
    // brings the link up, and a successful dial ends without CancelDial.
    fake->polls = {{DialProgress::Running, {}}, {DialProgress::Running, {}}, {DialProgress::Ended, {}}};
    EXPECT_FALSE(dialup->Connected());
    dialup->Dial();
    EXPECT_TRUE(dialup->Connected());
    EXPECT_EQ(calls->log, QStringList({"PhoneBook", "StartDial Office jon s3cret", "PollDial", "PollDial", "PollDial"}));
}

TEST_F(DialUpTest, DialFailures)
{
    dialup->SetEntryName("Office");

    // The Running answer is used up by the first poll, so the second one meets the failure. The
    // backend's message is passed on behind the entry's name.
    fake->polls = {{DialProgress::Running, {}}, {DialProgress::Failed, "Error: Connection activation failed: no modem"}};
    EXPECT_EQ(DialError(), "Unable to dial \"Office\": Error: Connection activation failed: no modem");
    EXPECT_EQ(calls->log.last(), "CancelDial");

    // The dialler ended but no link came up: polled until the time-out.
    dialup->Timeout = 30;
    // The single answer repeats, so every poll says Ended while Connected() stays false. The
    // time-out is in milliseconds and the message in whole seconds, so 30 reads as 0.
    fake->polls = {{DialProgress::Ended, {}}};
    fake->connectedAfterDial = false;
    EXPECT_EQ(DialError(), "Unable to dial \"Office\": no connection after 0 seconds");
    EXPECT_EQ(calls->log.last(), "CancelDial");

    // Now the dialler itself never ends; the outcome is the same time-out.
    fake->polls = {{DialProgress::Running, {}}};
    EXPECT_EQ(DialError(), "Unable to dial \"Office\": no connection after 0 seconds");

    // The agent closing ends the wait as well.
    calls->log.clear();
    // Long enough that the time-out cannot be what ends this dial.
    dialup->Timeout = 120000;
    // This flag lives outside the fixture, so it must be cleared again or later tests would start
    // with it set.
    setApplicationTerminating(true);
    const std::string closing = DialError();
    setApplicationTerminating(false);
    EXPECT_EQ(closing, "Unable to dial \"Office\": the agent is closing");
    // The two blanks after Office are the separators before the empty user and password. No
    // PollDial appears: the closing is noticed before the first poll, yet the dial already started
    // is still cancelled.
    EXPECT_EQ(calls->log, QStringList({"StartDial Office  ", "CancelDial"}));
}

// Interfaces as getifaddrs() lists them.
TEST(HasPointToPointIPv4, OnlyAnUpPointToPointLinkWithIPv4Counts)
{
    // Only the family is filled in; the address itself stays zero in all cases.
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    struct Case { const char* name; unsigned flags; sockaddr* addr; bool expected; };
    const Case cases[] = {
        {"lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, reinterpret_cast<sockaddr*>(&v4), false},
        {"eth0", IFF_UP | IFF_BROADCAST | IFF_RUNNING, reinterpret_cast<sockaddr*>(&v4), false},
        {"ppp0", IFF_UP | IFF_POINTOPOINT | IFF_RUNNING, reinterpret_cast<sockaddr*>(&v6), false},
        {"ppp0", IFF_POINTOPOINT, reinterpret_cast<sockaddr*>(&v4), false},
        {"ppp0", IFF_UP | IFF_POINTOPOINT | IFF_RUNNING, nullptr, false},
        {"ppp0", IFF_UP | IFF_POINTOPOINT | IFF_RUNNING, reinterpret_cast<sockaddr*>(&v4), true},
    };
    for (const Case& c : cases) {
        ifaddrs lo {};
        lo.ifa_name = const_cast<char*>("lo");
        lo.ifa_flags = IFF_UP | IFF_LOOPBACK;
        lo.ifa_addr = reinterpret_cast<sockaddr*>(&v4);
        ifaddrs entry {};
        entry.ifa_name = const_cast<char*>(c.name);
        entry.ifa_flags = c.flags;
        // Null in one case, as getifaddrs() reports an interface that has no address.
        entry.ifa_addr = c.addr;
        // The case hangs behind a loopback entry, so the function must follow ifa_next to find it.
        // The loopback lacks IFF_POINTOPOINT and so cannot satisfy the check itself.
        lo.ifa_next = &entry;
        EXPECT_EQ(HasPointToPointIPv4(&lo), c.expected) << c.name << " " << c.flags;
    }
    EXPECT_FALSE(HasPointToPointIPv4(nullptr));
}

TEST(ParseNmcliConnections, TerseLinesWithEscapes)
{
    // After C++ unescaping the first line reads Office\:dial:gsm: the escaped colon belongs to the
    // name and the bare one separates the type. The empty line at the end must yield no entry.
    const auto found = ParseNmcliConnections("Office\\:dial:gsm\nWired connection 1:802-3-ethernet\n"
                                             "back\\\\slash:pppoe\n\n");
    ASSERT_EQ(found.size(), 3);
    EXPECT_EQ(found[0], qMakePair(QString("Office:dial"), QString("gsm")));
    EXPECT_EQ(found[1], qMakePair(QString("Wired connection 1"), QString("802-3-ethernet")));
    EXPECT_EQ(found[2], qMakePair(QString("back\\slash"), QString("pppoe")));
}

// A stand-in for nmcli that logs its arguments, and for "connection up" the
// mode and content of the password file it was given.
class NmcliBackendTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // arg() puts the log's path in both places marked %1; %s and %a are not numbered and stay.
        // printf turns the doubled backslash into one, so the listing holds Office\:dial, as terse
        // nmcli output would. The password file is recorded while the call runs, since it is gone
        // afterwards. In hang mode, exec makes the sleep take over the script's process, so ending
        // that process leaves no sleep behind.
        script.write(QString(R"(#!/bin/sh
log='%1'
printf 'ARGS' >> "$log"; printf ' <%s>' "$@" >> "$log"; echo >> "$log"
case "$*" in
  *"connection show"*) printf 'Office\\:dial:gsm\nWired:802-3-ethernet\nHome DSL:pppoe\n' ;;
  *"connection up"*)
    while [ $# -gt 1 ]; do
      if [ "$1" = passwd-file ]; then stat -c 'MODE %a' "$2" >> "$log"; cat "$2" >> "$log"; echo "$2" > '%1.secrets'; fi
      shift
    done
    case "$FAKE_NMCLI" in
      fail) echo 'Error: Connection activation failed: no modem' >&2; exit 4 ;;
      hang) exec sleep 60 ;;
    esac ;;
esac
exit 0
)").arg(log).toUtf8());
        // Must come before the script is run: buffered text has to reach the file, and Linux
        // refuses to execute a file still open for writing.
        script.close();
        ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // The variable belongs to the whole test process and is inherited by the script, so it is
    // removed even when a test stopped early.
    void TearDown() override { qunsetenv("FAKE_NMCLI"); }

    QString Log() const
    {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The password file that the last "connection up" was given.
    QString LastPasswordFile() const
    {
        // Each "connection up" with a password file overwrites this record; trimming removes the
        // line end that echo adds.
        QFile file(log + ".secrets");
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
    }

    // Keeps the answer that ended the wait, message included, so that no further poll is needed.
    // If the time runs out first, the state is still Running and the callers' checks fail.
    DialProgress WaitForDial(NmcliDialBackend& backend)
    {
        DialProgress progress;
        pumpUntil([&] { return (progress = backend.PollDial()).state != DialProgress::Running; },
                  TWaitStart::CheckFirst, 20000);
        return progress;
    }

    // Declared before program and log, whose initialisers use it.
    QTemporaryDir dir;
    QString program = dir.filePath("nmcli");
    QString log = dir.filePath("calls.log");
};

TEST_F(NmcliBackendTest, PhoneBookHoldsDialUpEntriesOnly)
{
    NmcliDialBackend backend(program);
    EXPECT_EQ(backend.PhoneBook(), QStringList({"Office:dial", "Home DSL"}));
    EXPECT_EQ(Log(), "ARGS <-t> <-e> <yes> <-f> <NAME,TYPE> <connection> <show>\n");

    // Without NetworkManager the phone book is empty.
    NmcliDialBackend missing(dir.filePath("no-such-nmcli"));
    EXPECT_TRUE(missing.PhoneBook().isEmpty());
}

TEST_F(NmcliBackendTest, DialPassesThePasswordInAPrivateFileOnly)
{
    NmcliDialBackend backend(program);
    backend.StartDial("Office:dial", "jon", "pa ss:wörd");
    ASSERT_EQ(WaitForDial(backend).state, DialProgress::Ended);

    const QString secretsPath = LastPasswordFile();
    // StartDial fetches the listing itself, as PhoneBook() was not called before. The entry's
    // type, gsm, gives the prefix of both settings. The user name is passed as an argument, while
    // the password shows up only in the file's content.
    EXPECT_EQ(Log(), QString("ARGS <-t> <-e> <yes> <-f> <NAME,TYPE> <connection> <show>\n"
                             "ARGS <connection> <modify> <--temporary> <id> <Office:dial> <gsm.username> <jon>\n"
                             "ARGS <connection> <up> <id> <Office:dial> <passwd-file> <%1>\n"
                             "MODE 600\n"
                             "gsm.password:pa ss:wörd\n").arg(secretsPath));
    EXPECT_FALSE(QFile::exists(secretsPath)); // removed once the dial is over
}

TEST_F(NmcliBackendTest, DialWithoutCredentialsKeepsTheEntrysOwn)
{
    NmcliDialBackend backend(program);
    backend.PhoneBook();
    backend.StartDial("Home DSL", "", "");
    ASSERT_EQ(WaitForDial(backend).state, DialProgress::Ended);
    // Only the tail is compared. The line ends right after the name, so no password file was
    // passed.
    EXPECT_TRUE(Log().endsWith("ARGS <connection> <up> <id> <Home DSL>\n")) << Log().toStdString();
}

TEST_F(NmcliBackendTest, FailuresAndCancel)
{
    NmcliDialBackend backend(program);
    EXPECT_THROW(backend.StartDial("Wired", "", ""), EDialError); // not a dial-up entry
    // The password file holds one setting to a line, so a password with a line break is refused.
    EXPECT_THROW(backend.StartDial("Office:dial", "", "two\nlines"), EDialError);

    qputenv("FAKE_NMCLI", "fail");
    backend.StartDial("Office:dial", "", "pw");
    const DialProgress failed = WaitForDial(backend);
    EXPECT_EQ(failed.state, DialProgress::Failed);
    EXPECT_EQ(failed.message, "Error: Connection activation failed: no modem");

    EXPECT_FALSE(QFile::exists(LastPasswordFile()));

    // A dial given up on is stopped in NetworkManager too, and its password file goes.
    qputenv("FAKE_NMCLI", "hang");
    backend.StartDial("Office:dial", "", "pw");
    // A file write wakes no event loop: look every 10 ms, for 20 s at most.
    for (int i = 0; i < 2000 && Log().count("gsm.password:pw") < 2; ++i)
        pumpOnce(10);
    // The log still holds the password line of the failed dial above, so the second one shows that
    // this dial's script has read its file.
    ASSERT_EQ(Log().count("gsm.password:pw"), 2);
    EXPECT_EQ(backend.PollDial().state, DialProgress::Running);
    backend.CancelDial();
    // Nothing is pumped in between, so CancelDial() has to see the "down" call through and remove
    // the file before it returns.
    EXPECT_TRUE(Log().endsWith("ARGS <connection> <down> <id> <Office:dial>\n")) << Log().toStdString();
    EXPECT_FALSE(QFile::exists(LastPasswordFile()));
}
