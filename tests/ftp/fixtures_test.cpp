// The test servers themselves, driven by a plain blocking socket client.
#include "FtpScript.h"
#include "PlainSocket.h"
#include "RealFtpServer.h"
#include "ScriptedFtpServer.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace kolbrex::test;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

// Runs a small FTP client against a scripted server and against real ones, and checks both what
// the client receives and what the server has recorded. A test with a fixed script moves it into a
// server, plays the client's side in the same order, and calls waitDone() before it reads the
// transcript, uploads or failures. For a transfer the client listens and sends PORT, then the
// transfer command, then accepts the data connection. The limit below bounds the client's socket
// calls, so a silent server fails a test instead of hanging it.
constexpr auto wait = 5s;

// A minimal active-mode FTP client on plain sockets.
struct Client {
    explicit Client(quint16 port) : control(PlainSocket::connectTo("127.0.0.1", port, wait)) {}

    std::string line()
    {
        std::string text;
        const auto result = control.readLine(text, wait);
        // A failed read becomes text such as <timed out>, so a comparison with an expected reply
        // fails and shows the cause.
        return result == PlainSocket::Result::Ok ? text : std::string("<") + toString(result) + ">";
    }
    // The whole reply; returns its last line.
    std::string reply()
    {
        std::string text = line();
        // A reply that opens with 220- runs until a line that starts with 220 and a blank; lines
        // between, such as " 2nd line", are dropped. A line starting with < is a failed read and
        // ends the loop, which might otherwise never stop.
        if (text.size() > 3 && text[3] == '-')
            for (const std::string end = text.substr(0, 3) + " "; !text.starts_with(end) && !text.starts_with("<");)
                text = line();
        return text;
    }
    std::string command(const std::string& text)
    {
        control.sendAll(text + "\r\n", wait);
        return reply();
    }
    // Listens for the server's data connection and announces it with PORT.
    std::string port()
    {
        // Listening comes before PORT is sent, because a server may connect as soon as it has the
        // address.
        data = PlainSocket::listenOn();
        const quint16 p = data.localPort();
        // PORT carries the port as two bytes: 5001 is sent as 19,137.
        return command("PORT 127,0,0,1," + std::to_string(p / 256) + "," + std::to_string(p % 256));
    }
    PlainSocket acceptData()
    {
        PlainSocket accepted;
        data.accept(accepted, wait);
        return accepted;
    }

    PlainSocket control;
    // The listening socket, not the accepted connection; it stays open after a transfer, so a
    // second connection can be accepted and its local port can still be read.
    PlainSocket data;
};

TEST(ScriptedFtpServer, RecordsTheTranscriptAndReportsUnexpectedCommands)
{
    FtpScript script;
    script.send("220-Welcome\r\n 2nd line\r\n220 Ready\r\n")
        .expect("USER bob", "331 Password required")
        .expect(Match::prefix("PASS "))
        .sendByteByByte("230 Logged in\r\n")
        .expect(Match::regex("CWD [a-z]+"), "250 OK")
        .expect("QUIT", "221 Bye")
        .waitForClose();
    ScriptedFtpServer server(std::move(script));

    {
        // The block ends the client's life before waitDone(), as the script's last step waits for
        // the connection to close.
        Client client(server.port());
        EXPECT_EQ(client.reply(), "220 Ready");
        EXPECT_EQ(client.command("USER bob"), "331 Password required");
        EXPECT_EQ(client.command("PASS secret"), "230 Logged in");
        // A command outside the script is answered with 500 and recorded, but the script stays at
        // its step: the CWD that follows still matches.
        EXPECT_EQ(client.command("NOOP"), "500 unexpected");
        EXPECT_EQ(client.command("CWD incoming"), "250 OK");
        EXPECT_EQ(client.command("QUIT"), "221 Bye");
    }
    ASSERT_TRUE(server.waitDone());
    EXPECT_EQ(server.transcript(), (Lines{"USER bob", "PASS secret", "NOOP", "CWD incoming", "QUIT"}));
    ASSERT_EQ(server.failures().size(), 1u);
    EXPECT_NE(server.failures()[0].find("'NOOP'"), std::string::npos);
}

TEST(ScriptedFtpServer, DropsTheControlConnectionInsideAReplyAndTakesASecondSession)
{
    FtpScript script;
    script.greet().expect("USER bob").replyAndDrop("331 Password required", 5).acceptSession().greet("220 Again");
    ScriptedFtpServer server(std::move(script));

    Client first(server.port());
    first.reply();
    first.control.sendAll("USER bob\r\n", wait);
    std::string rest;
    // Ok here means that the server closed the connection; the text is then the first 5 bytes of
    // the reply, 331 P.
    EXPECT_EQ(first.control.readAll(rest, wait), PlainSocket::Result::Ok);
    EXPECT_EQ(rest, "331 P");

    Client second(server.port());
    EXPECT_EQ(second.reply(), "220 Again");
    ASSERT_TRUE(server.waitDone());
    EXPECT_EQ(server.sessions(), 2);
    EXPECT_TRUE(server.failures().empty());
}

TEST(ScriptedFtpServer, EndsAScriptThatWaitsInVainAndClosesTheSession)
{
    FtpScript script;
    // 300 ms is far below the client's 5 s, so the server gives up first and the client sees an
    // orderly close.
    script.timeout(300ms).greet().expect("USER bob", "331 Password required");
    ScriptedFtpServer server(std::move(script));

    Client client(server.port());
    client.reply();
    std::string rest;
    EXPECT_EQ(client.control.readAll(rest, wait), PlainSocket::Result::Ok); // closed by the server
    ASSERT_TRUE(server.waitDone());
    ASSERT_EQ(server.failures().size(), 1u);
    EXPECT_NE(server.failures()[0].find("timed out"), std::string::npos);
}

struct DownloadCase {
    const char* name;
    qint64 rest;      // 0: no REST
    Transfer transfer;
    std::string data; // what the client receives
};

// GoogleTest finds this function by its name and prints a case by it instead of dumping its bytes.
void PrintTo(const DownloadCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScriptedDownload : public testing::TestWithParam<DownloadCase> {};

TEST_P(ScriptedDownload, ServesTheDataAfterPort)
{
    const DownloadCase& c = GetParam();
    FtpScript script;
    script.greet().expectPort();
    // The script must ask for REST exactly when the client sends it below, or the two sides get
    // out of step.
    if (c.rest)
        script.expectRest();
    script.expectTransfer("RETR a.bin", c.transfer);
    ScriptedFtpServer server(std::move(script));

    Client client(server.port());
    client.reply();
    EXPECT_EQ(client.port(), "200 PORT command successful");
    if (c.rest) {
        EXPECT_EQ(client.command("REST " + std::to_string(c.rest)), "350 Restarting");
    }
    EXPECT_EQ(client.command("RETR a.bin"), "150 Opening data connection");
    PlainSocket data = client.acceptData();
    EXPECT_EQ(data.peerAddress(), "127.0.0.1");
    std::string received;
    EXPECT_EQ(data.readAll(received, wait), PlainSocket::Result::Ok);
    EXPECT_EQ(received, c.data);
    // A transfer with no final reply leaves the client waiting until its read runs out, which
    // line() reports as <timed out>.
    EXPECT_EQ(client.reply(), c.transfer.final.value_or("<timed out>"));

    ASSERT_TRUE(server.waitDone());
    EXPECT_TRUE(server.failures().empty());
    ASSERT_EQ(server.portAddresses().size(), 1u);
    // The server's parsed PORT address must name the socket the client listens on.
    EXPECT_EQ(server.portAddresses()[0].port, client.data.localPort());
}

// REST 4 skips four of the ten bytes, leaving 456789; the large case skips 100000 of 3000000 and
// expects the 2900000 bytes of the pattern from that offset. The case names become part of the
// test names, so they hold only letters.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedDownload,
    testing::Values(DownloadCase{"Whole", 0, {.content = "0123456789"}, "0123456789"},
                    DownloadCase{"FromRestOffset", 4, {.content = "0123456789"}, "456789"},
                    DownloadCase{"DroppedAfterThreeBytes",
                                 0,
                                 {.content = "0123456789", .final = "426 Connection closed", .dropAfter = 3},
                                 "012"},
                    DownloadCase{"FinalReplyBeforeTheData", 0, {.content = "x", .finalBeforeData = true}, "x"},
                    DownloadCase{"LargePattern", 100000, {.patternSize = 3000000}, patternBytes(100000, 2900000)}),
    [](const auto& info) { return info.param.name; });

TEST(ScriptedFtpServer, ReceivesAnUploadAfterPort)
{
    FtpScript script;
    script.greet().expectPort().expectTransfer("STOR up.txt", {.preliminary = "150 Go", .final = "226 Stored"});
    ScriptedFtpServer server(std::move(script));

    Client client(server.port());
    client.reply();
    client.port();
    EXPECT_EQ(client.command("STOR up.txt"), "150 Go");
    PlainSocket data = client.acceptData();
    data.sendAll("uploaded bytes", wait);
    // In stream mode the end of the data connection marks the end of the file, so the server can
    // send 226 only after this.
    data.close();
    EXPECT_EQ(client.reply(), "226 Stored");

    ASSERT_TRUE(server.waitDone());
    EXPECT_TRUE(server.failures().empty());
    ASSERT_EQ(server.uploads().size(), 1u);
    EXPECT_EQ(server.uploads()[0].command, "STOR up.txt");
    EXPECT_EQ(server.uploads()[0].data, "uploaded bytes");
}

TEST(ScriptedFtpServer, SendsAStrangerFromAnotherAddressBeforeTheRealDataConnection)
{
    FtpScript script;
    script.greet().expectPort().expectTransfer("RETR a", {.content = "real", .strangerFirst = true});
    ScriptedFtpServer server(std::move(script));

    Client client(server.port());
    client.reply();
    client.port();
    client.command("RETR a");
    PlainSocket stranger = client.acceptData();
    EXPECT_EQ(stranger.peerAddress(), "127.0.0.2");
    stranger.close(); // refused: only then does the real one come
    PlainSocket data = client.acceptData();
    EXPECT_EQ(data.peerAddress(), "127.0.0.1");
    std::string received;
    data.readAll(received, wait);
    EXPECT_EQ(received, "real");
    ASSERT_TRUE(server.waitDone());
    EXPECT_TRUE(server.failures().empty());
}

TEST(ScriptedFtpServer, StallsTheDataFlowUntilReleased)
{
    FtpScript script;
    script.greet().expectPort().expectTransfer("RETR a", {.content = "abcdef", .stallAfter = 2});
    ScriptedFtpServer server(std::move(script));

    Client client(server.port());
    client.reply();
    client.port();
    client.command("RETR a");
    PlainSocket data = client.acceptData();
    std::string received;
    // TCP may hand over the two bytes one at a time, so this reads until both are there; received
    // keeps growing, and readAll() adds the rest to it.
    while (received.size() < 2 && data.receive(received, 10, wait) == PlainSocket::Result::Ok) {}
    EXPECT_EQ(received, "ab");
    EXPECT_EQ(data.waitReadable(100ms), PlainSocket::Result::TimedOut); // nothing flows while stalled
    EXPECT_TRUE(server.stalled());
    server.release();
    data.readAll(received, wait);
    EXPECT_EQ(received, "abcdef");
    ASSERT_TRUE(server.waitDone());
    EXPECT_TRUE(server.failures().empty());
}

TEST(ScriptedFtpServer, AnswersDefaultsWithFilesAcrossSessions)
{
    FtpScript script;
    script.answerDefaults().file("old.txt", "old");
    ScriptedFtpServer server(std::move(script));

    // Each session appends to the file the last one left: old, old+new, old+new+new.
    for (int session = 0; session < 2; ++session) {
        Client client(server.port());
        EXPECT_EQ(client.reply(), "220 Scripted FTP server ready");
        EXPECT_EQ(client.command("USER x"), "331 Password required");
        EXPECT_EQ(client.command("PASS y"), "230 Logged in");
        client.port();
        EXPECT_EQ(client.command("APPE old.txt"), "150 Opening data connection");
        // The accepted socket is a temporary that closes at the end of this statement, which ends
        // the upload.
        client.acceptData().sendAll("+new", wait);
        EXPECT_EQ(client.reply(), "226 Transfer complete");
        EXPECT_EQ(client.command("QUIT"), "221 Goodbye");
    }
    EXPECT_EQ(server.files().at("old.txt"), "old+new+new");
    EXPECT_EQ(server.sessions(), 2);
    EXPECT_TRUE(server.failures().empty());
}

class RealServer : public testing::TestWithParam<RealFtpServer::Kind> {};

TEST_P(RealServer, AcceptsTheLoginAndAnActiveModeUpload)
{
    RealFtpServer server(GetParam());
    ASSERT_TRUE(server.started()) << server.error().toStdString();

    Client client(server.port());
    // Only the codes are compared, since each server words its replies in its own way.
    EXPECT_EQ(client.reply().substr(0, 3), "220");
    EXPECT_EQ(client.command("USER " + server.user().toStdString()).substr(0, 3), "331");
    EXPECT_EQ(client.command("PASS " + server.password().toStdString()).substr(0, 3), "230");
    EXPECT_EQ(client.command("TYPE I").substr(0, 3), "200");
    EXPECT_EQ(client.port().substr(0, 3), "200");
    EXPECT_EQ(client.command("STOR up.txt").substr(0, 1), "1"); // pyftpdlib connects at PORT: 125
    client.acceptData().sendAll("uploaded", wait);
    EXPECT_EQ(client.reply().substr(0, 3), "226");
    EXPECT_EQ(client.command("QUIT").substr(0, 3), "221");

    QFile file(server.home() + "/up.txt");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "uploaded");
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealServer,
                         testing::ValuesIn(RealFtpServer::allKinds),
                         [](const auto& info) { return RealFtpServer::name(info.param); });

} // namespace
