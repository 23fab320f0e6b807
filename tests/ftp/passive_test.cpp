// Passive data connections and the fall-back from active mode, against the
// scripted server: which commands go out, where the data connection goes,
// and what the client remembers for the rest of the run.
#include "ClientFixture.h"

#include <QTemporaryDir>

using namespace kolbrex::test;
using namespace std::chrono_literals;

namespace {

// The braces are filled with the port the server listens on for the transfer. EPSV gives it as one
// number, PASV as two bytes, high one first: port 50000 would read 195,80, since 195 * 256 + 80 =
// 50000.
const std::string Epsv = "229 Entering Extended Passive Mode (|||{port}|)";
const std::string Pasv = "227 Entering Passive Mode (127,0,0,1,{p1},{p2})";

} // namespace

// Gives each test its own temporary folder for the local side of the transfers. Rounds within one
// test share it, so later ones overwrite the files of earlier ones.
class PassiveTest : public ClientTest {
protected:
    QString Local(const QString& Name) const { return Dir.filePath(Name); }
    QTemporaryDir Dir;
};

// The script is an exact order of commands: a data connection serves one transfer, so the
// download, the upload and the listing each have to ask for a new EPSV port first.
TEST_F(PassiveTest, TransfersAndListingsGoThroughEpsv)
{
    FtpScript Script = LoggedIn();
    Script.expectPassive("EPSV", Epsv)
        .expectTransfer("RETR a.txt", {.content = "hello"})
        .expectPassive("EPSV", Epsv)
        .expectTransfer("STOR b.txt")
        .expectPassive("EPSV", Epsv)
        .expectTransfer("LIST", {.content = "-rw-r--r--   1 ftp ftp 5 Jan 01 00:00 a.txt\r\n"});
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.Passive = passiveOn;
    Ftp.Connect();
    WriteFile(Local("b.txt"), "upload");

    Ftp.Download("a.txt", Local("a.txt"));
    Ftp.Upload(Local("b.txt"), "b.txt");
    Ftp.ListDirectory(QString(), QString());
    EXPECT_EQ(ReadFile(Local("a.txt")), "hello");
    ASSERT_EQ(Srv.uploads().size(), 1u);
    EXPECT_EQ(Srv.uploads().front().data, "upload");
    EXPECT_EQ(Ftp.FileNames(), QStringList{"a.txt"});
    // The whole list is compared, so each operation has to report start, stop and then its own
    // success before the next one begins.
    EXPECT_EQ(Events, QStringList({"start", "stop", "success 8", "start", "stop", "success 9", "start", "stop",
                                   "success 4"}));
    EXPECT_TRUE(Srv.waitDone());
    EXPECT_EQ(Srv.failures(), std::vector<std::string>());
    // No address was announced with PORT, so active mode was not tried.
    EXPECT_TRUE(Srv.portAddresses().empty());
}

TEST_F(PassiveTest, RefusedEpsvFallsBackToPasvForTheRest)
{
    // The refusals that mean "no EPSV here", and an EPSV port nobody listens on.
    const std::string DeadPort = "229 Entering Extended Passive Mode (|||" + std::to_string(PlainSocket::freePort()) + "|)";
    // The replies lead to PASV in different ways: the 5xx codes refuse the command, while the two
    // 229 replies accept it but give port 0 or a port where the connection itself fails.
    for (const std::string& Refusal : {std::string("500 Unknown command"), std::string("501 Syntax error"),
                                       std::string("502 Not implemented"),
                                       std::string("522 Network protocol not supported, use (1)"),
                                       std::string("229 Entering Extended Passive Mode (|||0|)"), DeadPort}) {
        SCOPED_TRACE(Refusal);
        // Statuses left from the round before would be counted again below, where exactly one is
        // expected.
        Statuses.clear();
        FtpScript Script = LoggedIn();
        // EPSV is expected once and PASV twice: the second download has to start with PASV
        // straight away, and another EPSV would not match the script.
        Script.expect("EPSV", Refusal)
            .expectPassive("PASV", Pasv)
            .expectTransfer("RETR a.txt", {.content = "one"})
            .expectPassive("PASV", Pasv)
            .expectTransfer("RETR a.txt", {.content = "two"});
        ScriptedFtpServer& Srv = Serve(std::move(Script));
        TFtpClient& Ftp = MakeClient(Srv.port());
        Ftp.Passive = passiveOn;
        Ftp.Timeout = 5000;
        Ftp.Connect();
        Ftp.Download("a.txt", Local("a.txt"));
        EXPECT_EQ(ReadFile(Local("a.txt")), "one");
        Ftp.Download("a.txt", Local("a.txt"));
        EXPECT_EQ(ReadFile(Local("a.txt")), "two");
        EXPECT_EQ(Statuses.count("EPSV refused, using PASV"), 1);
        EXPECT_TRUE(Srv.waitDone());
        EXPECT_EQ(Srv.failures(), std::vector<std::string>());
    }
}

// EPSV is refused first because its reply carries no address; only PASV can name another host. The
// client takes just the port from the reply and connects to the address its control connection
// already has.
TEST_F(PassiveTest, TheDataConnectionGoesToTheControlPeerWhateverPasvNames)
{
    FtpScript Script = LoggedIn();
    // The server listens on 127.0.0.1 only: a client that believed the reply would fail.
    Script.expect("EPSV", "502 Not implemented")
        .expectPassive("PASV", "227 Entering Passive Mode (127,0,0,2,{p1},{p2})")
        .expectTransfer("RETR a.txt", {.content = "hello"});
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.Passive = passiveOn;
    Ftp.Connect();
    Ftp.Download("a.txt", Local("a.txt"));
    EXPECT_EQ(ReadFile(Local("a.txt")), "hello");
    EXPECT_TRUE(Statuses.contains("PASV reply names 127.0.0.2, connecting to 127.0.0.1 instead"));
    EXPECT_TRUE(Srv.waitDone());
    EXPECT_EQ(Srv.failures(), std::vector<std::string>());
}

// The login is scripted by hand because USER has to carry the real host after the user name, which
// tells the proxy where to go. The control peer is then the proxy, so the EPSV port is opened
// there too.
TEST_F(PassiveTest, ThroughAProxyTheDataConnectionGoesToTheProxy)
{
    FtpScript Script;
    Script.greet()
        .expect("USER bob@far.invalid", "331 Password required")
        .expect("PASS secret", "230 Logged in")
        .expectPassive("EPSV", Epsv)
        .expectTransfer("RETR a.txt", {.content = "via proxy"});
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(0);
    Ftp.Host = QStringLiteral("far.invalid"); // never looked up, never connected to
    Ftp.Proxy = QStringLiteral("127.0.0.1");
    Ftp.ProxyPort = Srv.port();
    Ftp.Passive = passiveOn;
    Ftp.Connect();
    Ftp.Download("a.txt", Local("a.txt"));
    EXPECT_EQ(ReadFile(Local("a.txt")), "via proxy");
    EXPECT_TRUE(Srv.waitDone());
    EXPECT_EQ(Srv.failures(), std::vector<std::string>());
}

// A 550 to EPSV ends the transfer without trying PASV, unlike the 500, 501, 502 and 522 replies. A
// 227 without numbers is a failure too, although its code reports success.
TEST_F(PassiveTest, RefusedPassiveCommandsFailTheTransfer)
{
    // Passive mode switched off on the server, and a PASV reply without a port.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> exchange;
        const char* error;
    };
    const Case Cases[] = {
        {"EPSV forbidden", {{"EPSV", "550 Permission denied."}}, "550 Permission denied.\r\n"},
        {"PASV forbidden", {{"EPSV", "502 No"}, {"PASV", "550 Permission denied."}}, "550 Permission denied.\r\n"},
        {"PASV without a port", {{"EPSV", "502 No"}, {"PASV", "227 Entering Passive Mode"}}, "227 Entering Passive Mode\r\n"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.name);
        FtpScript Script = LoggedIn();
        for (const auto& [Command, Reply] : C.exchange)
            Script.expect(Command, Reply);
        // After the failed negotiation QUIT must be the next command, which also shows that the
        // session is still usable.
        Script.expect("QUIT", "221 Bye").waitForClose();
        ScriptedFtpServer& Srv = Serve(std::move(Script));
        TFtpClient& Ftp = MakeClient(Srv.port());
        Ftp.Passive = passiveOn;
        Ftp.Connect();
        EXPECT_EQ(MessageOf<FTPException>([&] { Ftp.Download("a.txt", Local("a.txt")); }), C.error);
        Ftp.Disconnect();
        EXPECT_TRUE(Srv.waitDone());
        EXPECT_EQ(Srv.failures(), std::vector<std::string>()) << "no RETR may follow";
    }
}

// passiveFallback starts with PORT and changes to passive mode once active mode proves unusable.
// The client remembers this across a reconnect; the new client of the next part starts with PORT
// again.
TEST_F(PassiveTest, ActiveModeFallsBackWhenRefusedOrNeverConnectedBack)
{
    // Refused: the same transfer goes on passively at once.
    {
        FtpScript Script = LoggedIn();
        // The refused PORT and the EPSV after it belong to one upload, whose caller sees no error.
        // The download then begins with EPSV, without another PORT.
        Script.expect(Match::prefix("PORT "), "550 Permission denied.")
            .expectPassive("EPSV", Epsv)
            .expectTransfer("STOR b.txt")
            .expectPassive("EPSV", Epsv)
            .expectTransfer("RETR a.txt", {.content = "x"});
        ScriptedFtpServer& Srv = Serve(std::move(Script));
        TFtpClient& Ftp = MakeClient(Srv.port());
        Ftp.Passive = passiveFallback;
        Ftp.Connect();
        WriteFile(Local("b.txt"), "upload");
        Ftp.Upload(Local("b.txt"), "b.txt");
        Ftp.Download("a.txt", Local("a.txt"));
        // Joining the matches with a bar checks their number as well: a second report would add a
        // second part to the text.
        EXPECT_EQ(Statuses.filter("Active mode refused").join('|'),
                  "Active mode refused (550 Permission denied.), passive from now on");
        EXPECT_TRUE(Srv.waitDone());
        EXPECT_EQ(Srv.failures(), std::vector<std::string>());
    }
    // Never connected back: that attempt fails on its time-out and ends the
    // session; the next, on a new session, is passive.
    {
        Statuses.clear();
        FtpScript Script = LoggedIn();
        // The server accepts PORT and RETR but opens no data connection, so the client's time-out
        // has to end the wait.
        Script.expectPort()
            .expectTransfer("RETR a.txt", {.connect = false})
            .loginAgain("bob", "secret")
            .expectPassive("EPSV", Epsv)
            .expectTransfer("RETR a.txt", {.content = "late"});
        ScriptedFtpServer& Srv = Serve(std::move(Script));
        TFtpClient& Ftp = MakeClient(Srv.port());
        Ftp.Passive = passiveFallback;
        Ftp.Timeout = 300;
        Ftp.Connect();
        EXPECT_EQ(MessageOf([&] { Ftp.Download("a.txt", Local("a.txt")); }), "Accepting Timed Out");
        EXPECT_TRUE(Statuses.contains("Active mode refused (no data connection within the time-out), passive from now on"));
        EXPECT_FALSE(Ftp.Connected());
        // The same client logs in again. The script expects EPSV right after the login, so the
        // choice made in the failed session has to survive.
        Ftp.Connect();
        Ftp.Download("a.txt", Local("a.txt"));
        EXPECT_EQ(ReadFile(Local("a.txt")), "late");
        EXPECT_TRUE(Srv.waitDone());
        EXPECT_EQ(Srv.failures(), std::vector<std::string>());
    }
    // Without the fall-back a refused PORT fails as before, and a 4xx never falls back.
    for (const auto& [Mode, Reply] : {std::pair{passiveOff, "550 Permission denied."},
                                      std::pair{passiveFallback, "421 Too busy"}}) {
        // passiveOff takes the permanent 550 as final, and passiveFallback does the same with the
        // temporary 421, so in both rounds QUIT follows PORT with no EPSV between.
        FtpScript Script = LoggedIn();
        Script.expect(Match::prefix("PORT "), Reply).expect("QUIT", "221 Bye").waitForClose();
        ScriptedFtpServer& Srv = Serve(std::move(Script));
        TFtpClient& Ftp = MakeClient(Srv.port());
        Ftp.Passive = Mode;
        Ftp.Connect();
        EXPECT_EQ(MessageOf<FTPException>([&] { Ftp.Download("a.txt", Local("a.txt")); }),
                  QString::fromLatin1(Reply) + "\r\n");
        Ftp.Disconnect();
        EXPECT_TRUE(Srv.waitDone());
        EXPECT_EQ(Srv.failures(), std::vector<std::string>());
    }
}
