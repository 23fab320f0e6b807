// Downloads and uploads against the scripted server: the handshake, the
// replies that matter, and the ways a data connection fails.
#include "ClientFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <FileSizeLimit.h>

using namespace kolbrex::test;
using namespace std::chrono_literals;

namespace {

// Runs whole transfers between a TFtpClient and a server that plays a script, then compares what
// the caller got, which events fired and what the server recorded. A test extends the script from
// LoggedIn(), passes it to Serve(), connects a client to the resulting port and issues a transfer
// command; the script steps must stand in the order in which the client sends its commands. File
// content mostly comes from Pattern(From, Count), so a piece can be checked by its offset:
// Pattern(4000, 6000) is what follows the first 4000 bytes of Pattern(0, 10000). Events and
// Statuses keep growing from command to command, so tests clear them where the next check needs a
// fresh log.
QByteArray Pattern(qint64 From, qint64 Count) { return QByteArray::fromStdString(patternBytes(From, Count)); }

} // namespace

// The folder is new for each test and goes away with the fixture, but the cases of a table inside
// one test share it. Such a loop has to remove or rewrite a file that an earlier case may have
// left.
class TransferTest : public ClientTest {
protected:
    // Builds the path without creating anything, so it also serves for files and folders that are
    // meant to be missing.
    QString Local(const QString& Name) const { return Dir.filePath(Name); }
    QTemporaryDir Dir;
};

TEST_F(TransferTest, DownloadAnnouncesItsSizeAndCompletes)
{
    FtpScript Script = LoggedIn();
    // The size in the preliminary reply matches the pattern size, so the client can know it before
    // the first byte arrives.
    Script.expectPort().expectTransfer(
        "RETR a.bin", {.patternSize = 100000, .preliminary = "150 Opening BINARY mode data connection for a.bin (100000 bytes)"});
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.Connect();
    // Starts at -1 so that a handler that never ran cannot be taken for an announced size of 0.
    qint64 AnnouncedSize = -1;
    qint64 Counted = 0;
    // Takes the place of the handler that logs the event, so it has to add "start" itself for the
    // check of Events below.
    Ftp.OnTransactionStart = [&](QObject*) {
        Events << "start";
        AnnouncedSize = Ftp.TransferSize();
    };
    // The count is read inside the handler because it is back at 0 by the time Download returns.
    Ftp.OnPacketRecvd = [&](QObject* Sender) {
        EXPECT_NE(Sender, &Ftp); // the data connection
        Counted = Ftp.DataBytesReceived();
    };
    EXPECT_EQ(Ftp.DataBytesReceived(), 0);
    // Drops the statuses of the login, so that the first one left is the PORT command.
    Statuses.clear();

    Ftp.Download("a.bin", Local("a.bin"));
    EXPECT_EQ(ReadFile(Local("a.bin")), Pattern(0, 100000));
    EXPECT_EQ(AnnouncedSize, 100000);
    EXPECT_EQ(Ftp.TransferSize(), 100000);
    EXPECT_GT(Counted, 0);
    EXPECT_EQ(Ftp.DataBytesReceived(), 0);
    // The number tells the transfers apart: 8 comes with a finished download, 9 with a finished
    // upload. Success is reported after the data phase has stopped.
    EXPECT_EQ(Events, QStringList({"start", "stop", "success 8"}));
    ASSERT_EQ(Srv.portAddresses().size(), 1u);
    const auto Announced = Srv.portAddresses().front();
    // PORT carries the port as two bytes, high one first: port 50000 would be sent as 195,80,
    // since 195 * 256 + 80 = 50000.
    EXPECT_EQ(Statuses.first(), QString("PORT 127,0,0,1,%1,%2").arg(Announced.port / 256).arg(Announced.port % 256));
    EXPECT_TRUE(Statuses.contains("RETR a.bin"));
    EXPECT_TRUE(Statuses.contains("Received 100000 Bytes"));
    EXPECT_EQ(Statuses.last(), QString("226 Transfer complete\r\n"));
    // The script has to run out before its failures are read, or a late one would be missed.
    EXPECT_TRUE(Srv.waitDone());
    EXPECT_EQ(Srv.failures(), std::vector<std::string>());
}

TEST_F(TransferTest, DownloadVariants)
{
    // Replies with and without a size, both replies before the data, a
    // multi-line preliminary reply, a stranger who connects first, and an
    // empty local name (the remote name, in the current folder).
    struct Case {
        const char* name;
        Transfer transfer;
        // What TransferSize() returns when the data phase starts: the size found in the reply, or
        // 0 when the reply names none.
        qint64 sizeBeforeData;
    };
    // In the multi-line case the size stands in the middle line, so looking at just the first or
    // the last line of the reply would give 0 instead of 5.
    const Case Cases[] = {
        {"no size", {.content = "hello", .preliminary = "150 Here it comes"}, 0},
        {"together", {.content = "hello", .preliminary = "150 Opening (5 bytes)", .finalBeforeData = true}, 5},
        {"multi-line", {.content = "hello", .preliminary = "150-Opening\r\n150-for a.txt (5 bytes)\r\n150 now"}, 5},
        {"stranger", {.content = "hello", .strangerFirst = true}, 0},
    };
    // The current folder belongs to the whole process, so it is put back at the end for the tests
    // that follow. The checks in the loop are EXPECTs, which do not leave the function, so a
    // failed one does not skip that.
    const QString Previous = QDir::currentPath();
    QDir::setCurrent(Dir.path());
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.name);
        Events.clear();
        // All cases download the same five bytes; a file left by the case before would hide a
        // download that wrote nothing.
        QFile::remove(Local("a.txt"));
        FtpScript Script = LoggedIn();
        Script.expectPort().expectTransfer("RETR a.txt", C.transfer);
        ScriptedFtpServer& Srv = Serve(std::move(Script));
        TFtpClient& Ftp = MakeClient(Srv.port());
        Ftp.Connect();
        qint64 SizeBeforeData = -1;
        // This handler records the size and logs nothing, which is why "start" is missing from the
        // events expected below.
        Ftp.OnTransactionStart = [&](QObject*) { SizeBeforeData = Ftp.TransferSize(); };
        Ftp.Download("a.txt", QString());
        EXPECT_EQ(ReadFile(Local("a.txt")), QByteArray("hello"));
        EXPECT_EQ(SizeBeforeData, C.sizeBeforeData);
        // Afterwards the size is the number of bytes received, even where no reply announced it.
        EXPECT_EQ(Ftp.TransferSize(), 5);
        EXPECT_EQ(Events, QStringList({"stop", "success 8"}));
        EXPECT_TRUE(Srv.waitDone());
        // The client resets a stranger's connection as soon as it is accepted,
        // which the server's stranger may see before its connect completes.
        auto Failures = Srv.failures();
        std::erase(Failures, "the stranger could not connect from 127.0.0.2");
        EXPECT_EQ(Failures, std::vector<std::string>());
        // Drops the client while the locals that its handler captures by reference still exist.
        Client.reset();
    }
    QDir::setCurrent(Previous);
}

// A refusal before the data phase leaves the event log empty; one that comes after it leaves
// "start|stop" without a success. In both cases the exception carries the server's reply, except
// when the control connection is gone and the client supplies a 421 of its own.
TEST_F(TransferTest, RefusedRepliesFailTheDownload)
{
    struct Case {
        const char* name;
        bool resume;
        // Adds the steps that follow the login, up to the reply or the disconnect that makes the
        // download fail.
        std::function<void(FtpScript&)> script;
        const char* error;
        const char* events;
    };
    // For a reply of several lines the exception holds the first one: "501-Not\r\n501 today\r\n"
    // is reported as "501-Not\r\n".
    const Case Cases[] = {
        {"PORT refused", false, [](FtpScript& S) { S.expectPort("500 No PORT"); }, "500 No PORT\r\n", ""},
        {"RETR refused", false, [](FtpScript& S) { S.expectPort().expect("RETR a.txt", "550 No such file"); },
         "550 No such file\r\n", ""},
        {"RETR refused on resume", true,
         [](FtpScript& S) { S.expectPort().expectRest().expect("RETR a.txt", "550 No such file"); },
         "550 No such file\r\n", ""},
        {"REST unsupported", true, [](FtpScript& S) { S.expectPort().expectRest("502 No REST"); },
         "502 No REST\r\n", ""},
        {"refusal in a later line", false,
         [](FtpScript& S) { S.expectPort().expect("RETR a.txt").send("501-Not\r\n501 today\r\n"); },
         "501-Not\r\n", ""},
        {"426 after the data", false,
         [](FtpScript& S) {
             // The three bytes arrive whole, yet the download fails: the final reply decides, not
             // the end of the data.
             S.expectPort().expectTransfer("RETR a.txt", {.content = "hel", .final = "426 Connection closed; transfer aborted"});
         },
         "426 Connection closed; transfer aborted\r\n", "start|stop"},
        {"data dropped early", false,
         [](FtpScript& S) {
             // Here the data connection ends after 2 of the 5 bytes, and the error is still the
             // text of the final reply, not one about the socket.
             S.expectPort().expectTransfer("RETR a.txt",
                                           {.content = "hello", .final = "426 Transfer aborted", .dropAfter = 2});
         },
         "426 Transfer aborted\r\n", "start|stop"},
        {"control connection lost", false,
         [](FtpScript& S) { S.expectPort().expectTransfer("RETR a.txt", {.content = "hello", .final = std::nullopt}).drop(); },
         "421 Disconnected", "start|stop"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.name);
        Events.clear();
        // A resume needs a local file to start from. Writing it anew for each case undoes what the
        // previous download did to it.
        WriteFile(Local("a.txt"), "0123456789");
        FtpScript Script = LoggedIn();
        C.script(Script);
        ScriptedFtpServer& Srv = Serve(std::move(Script));
        TFtpClient& Ftp = MakeClient(Srv.port());
        Ftp.Connect();
        const auto Run = [&] {
            if (C.resume)
                Ftp.ResumeDownload("a.txt", Local("a.txt"));
            else
                Ftp.Download("a.txt", Local("a.txt"));
        };
        EXPECT_EQ(MessageOf<FTPException>(Run), QString(C.error));
        // REST and RETR are no commands whose refusal means "unsupported".
        EXPECT_EQ(Events.join(u'|'), QString(C.events));
        // The counter returns to 0 after a failure too, so the next transfer does not start from
        // old bytes.
        EXPECT_EQ(Ftp.DataBytesReceived(), 0);
        EXPECT_TRUE(Srv.waitDone());
        Client.reset();
    }
}

// A local file that cannot be made fails the download after the data phase
// began: its end is announced all the same, so no animation outlives it.
TEST_F(TransferTest, LocalFileThatCannotBeMadeEndsTheDataPhase)
{
    FtpScript Script = LoggedIn();
    Script.expectPort().expectTransfer("RETR a.txt", {.content = "hello", .final = std::nullopt}).answerDefaults();
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.Connect();
    // The folder is never created, so opening the local file fails although the server has
    // accepted RETR.
    const QString Missing = Local("no such folder/a.txt");
    EXPECT_EQ(MessageOf<EFileError>([&] { Ftp.Download("a.txt", Missing); }),
              "File not found: " + Missing);
    EXPECT_EQ(Events.join(u'|'), "start|stop");
    EXPECT_EQ(Ftp.DataBytesReceived(), 0);
}

// A local file that fails in the middle of a download (past the size limit
// here, like a full disk) leaves no reply behind: the server's late 426 is
// read with the transfer, and the next command gets its own reply.
TEST_F(TransferTest, LocalFailureMidDownloadLeavesNoReplyBehind)
{
    FtpScript Script = LoggedIn();
    // The 426 is held back for 300 ms so that it arrives after the local write has failed. If the
    // client left it unread, it would be taken as the answer to TYPE I, and the reply code at the
    // end would be 426 instead of 200.
    Script.expectPort()
        .expectTransfer("RETR a.bin", {.patternSize = 200000, .final = std::nullopt})
        .delay(300ms)
        .reply("426 Connection closed; transfer aborted")
        .expect("TYPE I", "200 Type set");
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.Connect();

    const QString Failure = MessageOf<EFileError>([&] {
        // The limit lives in the lambda, so it covers the download and not the checks after it. At
        // 50000 of 200000 bytes the write fails with most of the file still to come.
        const TFileSizeLimit Limit(50000);
        Ftp.Download("a.bin", Local("a.bin"));
    });

    // Just the end of the message is compared: the file's path must be there, whatever reason
    // precedes it.
    EXPECT_TRUE(Failure.endsWith(": " + Local("a.bin"))) << Failure.toStdString();
    EXPECT_TRUE(Statuses.contains("426 Connection closed; transfer aborted\r\n")) << Statuses.join('|').toStdString();
    Ftp.SetTransferMode(2);
    EXPECT_EQ(Ftp.ReplyCode(), 200);
}

TEST_F(TransferTest, ResumeDownloadAppendsTheRest)
{
    FtpScript Script = LoggedIn();
    // The pattern size is that of the whole remote file, while the reply announces what is left of
    // it: 1500 - 1000 = 500.
    Script.expectPort()
        .expectRest("350 Restarting at 1000")
        .expectTransfer("RETR big.bin", {.patternSize = 1500, .preliminary = "150 Opening (500 bytes)"});
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    // The length of the local file becomes the REST offset. Its content is the start of the same
    // pattern, so a rest appended at the wrong place would break the comparison with Pattern(0,
    // 1500).
    WriteFile(Local("big.bin"), Pattern(0, 1000));
    Ftp.Connect();
    Statuses.clear();
    Ftp.ResumeDownload("big.bin", Local("big.bin"));
    EXPECT_EQ(ReadFile(Local("big.bin")), Pattern(0, 1500));
    EXPECT_EQ(Srv.restOffsets(), std::vector<qint64>({1000}));
    // After a resume the size and the "Received" status count the 500 bytes of this transfer, not
    // the 1500 of the finished file.
    EXPECT_EQ(Ftp.TransferSize(), 500);
    EXPECT_TRUE(Statuses.contains("REST RETR big.bin"));
    EXPECT_TRUE(Statuses.contains("Received 500 Bytes"));
    // The flag is static and so not tied to this client; it must be down again once the resume is
    // over.
    EXPECT_FALSE(TAsyncSocket::ResumeTransfer);
    EXPECT_EQ(Events, QStringList({"start", "stop", "success 8"}));
    EXPECT_TRUE(Srv.waitDone());
    EXPECT_EQ(Srv.failures(), std::vector<std::string>());

    // Without a local file there is nothing to resume: nothing is sent.
    EXPECT_FALSE(MessageOf([&] { Ftp.ResumeDownload("big.bin", Local("none.bin")); }).isEmpty());
    // Two lines for the login, then PORT, REST and RETR. A sixth would mean that the resume
    // without a local file had sent something.
    EXPECT_EQ(Srv.transcript().size(), 5u);
}

// Ends downloads from both sides of the accept, by Abort() and by time-out. The two differ in what
// remains: an abort keeps the session usable, a time-out closes it.
TEST_F(TransferTest, AbortAndTimeOuts)
{
    struct Case {
        const char* name;
        Transfer transfer;
        // Milliseconds for Ftp.Timeout. The cases with 0 are ended by Abort() instead, and the
        // value also selects how the script goes on after the transfer.
        int timeout;
        bool abortOnFirstPacket;
        bool abortWhileWaiting;
        const char* error;
        const char* events;
    };
    // With no data connection the log holds "stop" alone, because a download announces its start
    // after the accept but its end in either case. The stalling server sends 1000 bytes of a
    // megabyte and then goes quiet with the connection open.
    const Case Cases[] = {
        {"abort while the server has not connected", {.connect = false}, 0, false, true, "Accepting Canceled", "stop"},
        {"abort while the data flows", {.patternSize = 1 << 20, .final = std::nullopt, .stallAfter = 1000}, 0, true, false,
         "Socket send aborted", "start|stop"},
        {"server never connects back", {.connect = false}, 300, false, false, "Accepting Timed Out", "stop"},
        {"data flow stalls", {.patternSize = 1 << 20, .final = std::nullopt, .stallAfter = 1000}, 300, false, false,
         "Data Connection Timed Out", "start|stop"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.name);
        Events.clear();
        FtpScript Script = LoggedIn();
        Script.expectPort().expectTransfer("RETR a.bin", C.transfer);
        // After a time-out the server must see the client close the connection; after an abort it
        // must get a NOOP on the same one.
        if (C.timeout > 0)
            Script.waitForClose();
        else
            Script.expect("NOOP", "200 Still here");
        ScriptedFtpServer& Srv = Serve(std::move(Script));
        TFtpClient& Ftp = MakeClient(Srv.port());
        Ftp.Timeout = C.timeout;
        Ftp.Connect();
        // Aborts from inside the packet handler, while the download that called it is still
        // running.
        if (C.abortOnFirstPacket)
            Ftp.OnPacketRecvd = [&](QObject*) { Ftp.Abort(); };
        // The abort has to hit the wait for the data connection. The 150 shows that this wait is
        // near, and the 50 ms let the client leave the status handler and enter it; the timer then
        // fires from the event loop that runs during the wait.
        if (C.abortWhileWaiting)
            Ftp.OnStatus = [&](QObject*, const QString& Status) {
                if (Status.startsWith("150"))
                    QTimer::singleShot(50, [&] { Ftp.Abort(); });
            };
        EXPECT_EQ(MessageOf<ESockError>([&] { Ftp.Download("a.bin", Local("a.bin")); }), QString(C.error));
        EXPECT_EQ(Events.join(u'|'), QString(C.events));
        if (C.abortOnFirstPacket) {
            // What arrived before the abort stays on disk: at least one byte, and no more than the
            // 1000 the server sent.
            EXPECT_GT(QFileInfo(Local("a.bin")).size(), 0);
            EXPECT_LE(QFileInfo(Local("a.bin")).size(), 1000);
        }
        if (C.timeout > 0) {
            // The server's side is in an unknown state: only a new session can go on.
            EXPECT_FALSE(Ftp.Connected());
        } else {
            // The session goes on; whatever the server said late is discarded.
            Ftp.SendCommand("NOOP");
            // A late reply to the broken transfer must not be taken for the answer to NOOP.
            EXPECT_EQ(Ftp.ReplyCode(), 200);
        }
        EXPECT_TRUE(Srv.waitDone());
        EXPECT_EQ(Srv.failures(), std::vector<std::string>());
        Client.reset();
    }
}

// A server that refuses the transfer after its preliminary reply never
// connects: its reply ends the wait for the data connection at once, long
// before the time-out, and the session goes on.
TEST_F(TransferTest, RefusalWhileWaitingForTheDataConnection)
{
    struct Case {
        const char* command;
        const char* refusal;
        std::function<void(TFtpClient&)> action;
    };
    WriteFile(Local("up.bin"), "up");
    const Case Cases[] = {
        {"RETR a.bin", "425 Can't open data connection", [&](TFtpClient& Ftp) { Ftp.Download("a.bin", Local("a.bin")); }},
        {"STOR up.bin", "550 Permission denied", [&](TFtpClient& Ftp) { Ftp.Upload(Local("up.bin"), QString()); }},
        {"LIST", "451-Local error\r\n451 in processing", [&](TFtpClient& Ftp) { Ftp.ListDirectory(QString(), QString()); }},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.command);
        Events.clear();
        FtpScript Script = LoggedIn();
        Script.expectPort()
            .expectTransfer(C.command, {.connect = false})
            .reply(C.refusal)
            .expect("NOOP", "200 Still here");
        ScriptedFtpServer& Srv = Serve(std::move(Script));
        TFtpClient& Ftp = MakeClient(Srv.port());
        Ftp.Timeout = 30000;
        Ftp.Connect();
        const QString FirstLine = QString(C.refusal).section("\r\n", 0, 0) + "\r\n";
        EXPECT_EQ(MessageOf<FTPException>([&] { C.action(Ftp); }), FirstLine);
        EXPECT_EQ(Statuses.last(), QString(C.refusal).section("\r\n", -1) + "\r\n");
        if (QString(C.command) != "LIST") { // a listing starts its data phase before the accept
            EXPECT_FALSE(Events.contains("start"));
        }
        Ftp.SendCommand("NOOP");
        EXPECT_EQ(Ftp.ReplyCode(), 200);
        EXPECT_TRUE(Srv.waitDone());
        EXPECT_EQ(Srv.failures(), std::vector<std::string>());
        Client.reset();
    }
}

// The reply to the transfer command, or the final reply after the data,
// that never comes: the transfer ends after Timeout, closing the session.
TEST_F(TransferTest, TransferRepliesThatNeverCome)
{
    struct Case {
        const char* name;
        // Adds the steps after PORT up to the point where the server falls silent.
        std::function<void(FtpScript&)> script;
        bool upload;
    };
    WriteFile(Local("up.bin"), Pattern(0, 5000));
    // In the last two cases the data phase itself finishes, and the transfer still fails, because
    // it counts as done only with the final reply.
    const Case Cases[] = {
        {"no reply to RETR", [](FtpScript& S) { S.expect("RETR a.bin"); }, false},
        {"no reply to STOR", [](FtpScript& S) { S.expect("STOR up.bin"); }, true},
        {"no final reply after a download", [](FtpScript& S) { S.expectTransfer("RETR a.bin", {.content = "hello", .final = std::nullopt}); }, false},
        {"no final reply after an upload", [](FtpScript& S) { S.expectTransfer("STOR up.bin", {.final = std::nullopt}); }, true},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.name);
        FtpScript Script = LoggedIn();
        Script.expectPort();
        C.script(Script);
        // The server says nothing more and waits for the client to hang up, so the script finishes
        // only if the time-out really closes the session.
        Script.waitForClose();
        ScriptedFtpServer& Srv = Serve(std::move(Script));
        TFtpClient& Ftp = MakeClient(Srv.port());
        Ftp.Timeout = 300;
        Ftp.Connect();
        const auto Run = [&] {
            if (C.upload)
                Ftp.Upload(Local("up.bin"), QString());
            else
                Ftp.Download("a.bin", Local("a.bin"));
        };
        EXPECT_EQ(MessageOf<ESockError>(Run), QString("Reply Timed Out"));
        EXPECT_FALSE(Ftp.Connected());
        EXPECT_FALSE(Events.contains("success 8") || Events.contains("success 9"));
        EXPECT_TRUE(Srv.waitDone());
        EXPECT_EQ(Srv.failures(), std::vector<std::string>());
        Client.reset();
    }
}

// Runs all uploads in one session, so each also shows that the one before left the connection
// ready for the next PORT, whether it succeeded or was refused after its data.
TEST_F(TransferTest, Uploads)
{
    WriteFile(Local("up.bin"), Pattern(0, 300000));
    WriteFile(Local("empty.bin"), QByteArray());
    FtpScript Script = LoggedIn();
    // The last step is a plain command, not a transfer: STOR nope.bin is refused before a data
    // connection is used.
    Script.expectPort()
        .expectTransfer("STOR up.bin", {.preliminary = "150 Ok to send data"})
        .expectPort()
        .expectTransfer("APPE remote.bin")
        .expectPort()
        .expectTransfer("STOR empty.bin")
        .expectPort()
        .expectTransfer("STOR full.bin", {.final = "552 Disk full"})
        .expectPort()
        .expect("STOR nope.bin", "502 No STOR");
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.Connect();
    qint64 SizeBeforeData = -1;
    qint64 Counted = 0;
    Ftp.OnTransactionStart = [&](QObject*) {
        Events << "start";
        SizeBeforeData = Ftp.TransferSize();
    };
    // Keeps the count from the latest packet, which for a finished upload is the whole file; after
    // the transfer the counter itself is back at 0.
    Ftp.OnPacketSent = [&](QObject*) { Counted = Ftp.DataBytesSent(); };
    Statuses.clear();

    Ftp.Upload(Local("up.bin"), QString());
    EXPECT_EQ(SizeBeforeData, 300000);
    EXPECT_EQ(Counted, 300000);
    // The status shows the local path, the server gets the bare name.
    EXPECT_TRUE(Statuses.contains("STOR " + Local("up.bin")));
    Ftp.AppendUpload(Local("up.bin"), "remote.bin");
    Ftp.Upload(Local("empty.bin"), QString());
    // The empty file goes through the same start, stop and success as the others, although it has
    // no byte to send.
    EXPECT_EQ(Events, QStringList({"start", "stop", "success 9", "start", "stop", "success 9", "start", "stop",
                                   "success 9"}));
    Events.clear();
    EXPECT_EQ(MessageOf<FTPException>([&] { Ftp.Upload(Local("up.bin"), "full.bin"); }), QString("552 Disk full\r\n"));
    EXPECT_EQ(MessageOf<FTPException>([&] { Ftp.Upload(Local("up.bin"), "nope.bin"); }), QString("502 No STOR\r\n"));
    // Start and stop belong to full.bin, whose data went through before the 552. The 502 for
    // nope.bin adds just "unsupported 9", since no data phase began.
    EXPECT_EQ(Events, QStringList({"start", "stop", "unsupported 9"}));
    EXPECT_EQ(Ftp.DataBytesSent(), 0);
    // A local file that is not there fails before anything is sent.
    EXPECT_FALSE(MessageOf([&] { Ftp.Upload(Local("missing.bin"), QString()); }).isEmpty());

    ASSERT_TRUE(Srv.waitDone());
    EXPECT_EQ(Srv.failures(), std::vector<std::string>());
    const auto Uploads = Srv.uploads();
    // Four data phases: up.bin, remote.bin, empty.bin and full.bin. The refused nope.bin has none.
    // Being an ASSERT, this also guards the indexes used below.
    ASSERT_EQ(Uploads.size(), 4u);
    // Index 2 is the empty file, checked separately. Index 3 is full.bin: the server received all
    // of it and refused it afterwards.
    for (int I : {0, 1, 3}) {
        EXPECT_EQ(Uploads[I].size, 300000);
        EXPECT_TRUE(Uploads[I].matchesPattern);
    }
    EXPECT_EQ(Uploads[1].command, "APPE remote.bin");
    EXPECT_EQ(Uploads[2].size, 0);
    // Two lines for the login, then PORT and a transfer command for each of five attempts: 2 + 5 *
    // 2 = 12. The missing local file adds none.
    EXPECT_EQ(Srv.transcript().size(), 2u + 5 * 2);
}

TEST_F(TransferTest, UploadFailures)
{
    struct Case {
        const char* name;
        // Selects AppendUpload and APPE instead of Upload and STOR. The two word some failures
        // differently: an abort is "Transfer failed..." for STOR but "Socket send aborted" for
        // APPE.
        bool append;
        Transfer transfer;
        int timeout;
        bool abort;
        const char* error;
    };
    // A stalled server keeps the data connection open after 100000 bytes and stops reading, so the
    // upload can end only by Abort() or by the time-out. With 30000 ms in the reset case, a wait
    // for the time-out would be plain to see.
    const Case Cases[] = {
        {"abort during STOR", false, {.stallAfter = 100000}, 0, true, "Transfer failed..."},
        {"abort during APPE", true, {.stallAfter = 100000}, 0, true, "Socket send aborted"},
        {"server stops reading", false, {.stallAfter = 100000}, 300, false, "Data Connection Timed Out"},
        {"server never connects back", true, {.connect = false}, 300, false, "Accepting Timed Out"},
        // Noticed when it happens, long before the time-out.
        {"server resets the data connection", false, {.final = "451 Aborted", .dropAfter = 100000}, 30000, false,
         "Transfer failed..."},
    };
    // Larger than what the socket buffers can take, so a server that stops
    // reading stops the flow.
    WriteFile(Local("up.bin"), Pattern(0, 64 << 20));
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.name);
        Events.clear();
        FtpScript Script = LoggedIn();
        Script.expectPort().expectTransfer(C.append ? "APPE up.bin" : "STOR up.bin", C.transfer);
        ScriptedFtpServer& Srv = Serve(std::move(Script));
        TFtpClient& Ftp = MakeClient(Srv.port());
        Ftp.Timeout = C.timeout;
        Ftp.Connect();
        // Aborts once the server reports that it has stopped reading, so the abort falls in the
        // middle of the flow and not before it. The timer can fire during the upload because the
        // client keeps the event loop running while it waits.
        QTimer Poll;
        QObject::connect(&Poll, &QTimer::timeout, [&] {
            if (Srv.stalled())
                Ftp.Abort();
        });
        if (C.abort)
            Poll.start(10);
        const auto Run = [&] {
            if (C.append)
                Ftp.AppendUpload(Local("up.bin"), QString());
            else
                Ftp.Upload(Local("up.bin"), QString());
        };
        EXPECT_EQ(MessageOf(Run), QString(C.error));
        EXPECT_FALSE(Events.contains("success 9"));
        // The flow ends once, however it ends: the animation stops with it.
        EXPECT_EQ(Events.count("stop"), 1);
        Client.reset();
    }
}

// The rest goes straight from the source, and only the rest counts as sent.
TEST_F(TransferTest, ResumeUploadSendsTheRestFromTheSource)
{
    WriteFile(Local("up.bin"), Pattern(0, 10000));
    FtpScript Script = LoggedIn();
    // The third APPE is refused at once, so the server records two uploads for three calls.
    Script.expectPort()
        .expectTransfer("APPE up.bin")
        .expectPort()
        .expectTransfer("APPE other.bin")
        .expectPort()
        .expect("APPE up.bin", "553 Not allowed");
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.Connect();
    qint64 Counted = 0;
    Ftp.OnPacketSent = [&](QObject*) { Counted = Ftp.DataBytesSent(); };

    // A remote name of blanks counts as empty, so the server gets APPE up.bin. With offset 4000 of
    // 10000 bytes, 6000 are left to send.
    Ftp.ResumeUpload(Local("up.bin"), "  ", 4000);
    EXPECT_EQ(Counted, 6000);
    EXPECT_EQ(Ftp.TransferSize(), 6000);
    // The offset equals the file size, so nothing is left. The command is sent all the same and
    // ends as a success with an upload of 0 bytes.
    Ftp.ResumeUpload(Local("up.bin"), "other.bin", 10000);
    // Offset 0 asks for the whole file; the refusal must come through as the server's reply, as
    // for a plain upload.
    EXPECT_EQ(MessageOf<FTPException>([&] { Ftp.ResumeUpload(Local("up.bin"), QString(), 0); }),
              QString("553 Not allowed\r\n"));
    EXPECT_FALSE(QFile::exists(Local("up.bin$TMP$")));
    // After two successes and a refusal the folder holds the source alone: no helper file was left
    // beside it.
    EXPECT_EQ(QDir(Dir.path()).entryList(QDir::Files), QStringList({"up.bin"}));
    ASSERT_TRUE(Srv.waitDone());
    const auto Uploads = Srv.uploads();
    ASSERT_EQ(Uploads.size(), 2u);
    EXPECT_EQ(QByteArray::fromStdString(Uploads[0].data), Pattern(4000, 6000));
    EXPECT_EQ(Uploads[1].size, 0);
}

// Root may write anywhere, so a read-only file in a read-only folder only
// shows as a less privileged user: the test runs itself again as nobody.
TEST_F(TransferTest, ResumeUploadOfAReadOnlyFile)
{
    // The parent run only prepares a folder and starts the child, whose run does the actual test.
    // Without the right to switch users, the test goes on below in this process.
    if (CanRunAsNobody()) {
        // The fixture's own folder is open to its owner alone, so the child gets one that any user
        // can enter and write to.
        QTemporaryDir Shared(QDir::tempPath() + "/kolbrex-ro-XXXXXX");
        QFile::setPermissions(Shared.path(), QFileDevice::Permissions(0x7777));
        RunTestAsNobody("TransferTest.ResumeUploadOfAReadOnlyFile", Shared.path());
        return;
    }
    // The child finds the shared folder in its argument; a run without a child has none and uses
    // the fixture's folder.
    const QString Folder = (NobodyChildArgument().isEmpty() ? Dir.path() : NobodyChildArgument()) + "/ro";
    ASSERT_TRUE(QDir().mkpath(Folder));
    const QString File = Folder + "/ro.bin";
    WriteFile(File, Pattern(0, 5000));
    const auto ReadOnly = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    QFile::setPermissions(File, ReadOnly);
    // Comes last, because creating the file needs write access to the folder. The execute bits
    // stay on, or the file could not be reached by its path; without write access no temporary
    // copy can be made beside it.
    QFile::setPermissions(Folder, ReadOnly | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    FtpScript Script = LoggedIn();
    Script.expectPort().expectTransfer("APPE ro.bin");
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.Connect();
    Ftp.ResumeUpload(File, QString(), 3000);
    ASSERT_TRUE(Srv.waitDone());
    ASSERT_EQ(Srv.uploads().size(), 1u);
    // From offset 3000 of 5000 bytes, the 2000 that remain are sent, with nothing but read access
    // to the source.
    EXPECT_EQ(QByteArray::fromStdString(Srv.uploads()[0].data), Pattern(3000, 2000));
    EXPECT_EQ(QDir(Folder).entryList(QDir::Files), QStringList({"ro.bin"}));
}

// When the control connection is canceled (the component's Cancel, or the
// application terminating) before the data flows, nothing moves, and the
// transfer must not count as done; what the server says meanwhile is drained.
TEST_F(TransferTest, CanceledControlConnectionFailsTheTransfer)
{
    FtpScript Script = LoggedIn();
    // The server is ready to complete both transfers, so a failure can come only from the client's
    // side.
    Script.expectPort().expectTransfer("RETR a.txt", {.content = "hello"}).expectPort().expectTransfer("STOR up.txt");
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    WriteFile(Local("up.txt"), "up");
    Ftp.Connect();
    // Cancels at the moment when the data phase has been announced but no data has been handled.
    // The handler stays in place and therefore hits the upload below as well.
    Ftp.OnTransactionStart = [&](QObject*) {
        Events << "start";
        Ftp.Cancel();
    };
    EXPECT_EQ(MessageOf<EAbortError>([&] { Ftp.Download("a.txt", Local("a.txt")); }), QString("Socket send aborted"));
    EXPECT_EQ(Events, QStringList({"start", "stop"}));
    // The server's answer to the broken transfer (226, or 425 when it saw
    // the data connection go first) is drained and reported.
    EXPECT_TRUE(QRegularExpression("^(226|425) .*\r\n$").match(Statuses.last()).hasMatch()) << Statuses.last().toStdString();
    // The upload runs on the same session: the cancel broke off the transfer, not the connection,
    // and the drained reply does not get in the way of the new PORT.
    EXPECT_EQ(MessageOf<EAbortError>([&] { Ftp.Upload(Local("up.txt"), QString()); }), QString("Socket send aborted"));
    // Each canceled transfer adds a start and a stop, and neither adds a success.
    EXPECT_EQ(Events, QStringList({"start", "stop", "start", "stop"}));
    ASSERT_TRUE(Srv.waitDone());
}

// A TYPE held back goes out with the command after it; both are reported
// before their replies, and a refused TYPE fails that command after its reply
// was read, so the next reply is not taken for it.
TEST_F(TransferTest, TypeAheadGoesOutWithTheNextCommand)
{
    FtpScript Script = LoggedIn();
    Script.expect("TYPE I", "200 Type set to I")
        .expectPort()
        .expectTransfer("RETR a.bin", {.content = "hello", .preliminary = "150 Opening (5 bytes)"})
        .expect("TYPE A", "504 Type not implemented")
        .expect("CWD in", "250 Okay")
        .expect("NOOP", "200 NOOP ok");
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.SendTypeAhead = true;
    Ftp.Connect();
    const std::size_t LoggedIn = Srv.transcript().size();
    Statuses.clear();

    Ftp.SetTransferMode(2);
    EXPECT_EQ(Srv.transcript().size(), LoggedIn);
    Ftp.Download("a.bin", Local("a.bin"));
    EXPECT_EQ(ReadFile(Local("a.bin")), "hello");
    ASSERT_GE(Statuses.size(), 4);
    EXPECT_EQ(Statuses[0], "TYPE I");
    EXPECT_TRUE(Statuses[1].startsWith("PORT ")) << Statuses[1].toStdString();
    EXPECT_EQ(Statuses[2], "200 Type set to I\r\n");

    Ftp.SetTransferMode(1);
    EXPECT_TRUE(MessageOf<FTPException>([&] { Ftp.ChangeDirectory("in"); }).startsWith("504 Type not implemented"));
    Ftp.SendCommand("NOOP");
    EXPECT_EQ(Ftp.ReplyCode(), 200);
    EXPECT_TRUE(Srv.waitDone());
    EXPECT_EQ(Srv.failures(), std::vector<std::string>());
}
