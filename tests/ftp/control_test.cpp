// The control session and the one-line commands against the scripted server.
#include "ClientFixture.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace kolbrex::test;

// A reply opened by "220-" ends only at a line that starts with the same code and a space, so "331
// not the end" must not be taken for an answer. If the client stopped reading there, the rest of
// the greeting would be read as the reply to USER.
TEST_F(ClientTest, MultiLineGreetingIsReadWholeBeforeLogin)
{
    FtpScript Script;
    // Inner lines of any shape belong to the reply that "220-" opened.
    Script.send("220-Welcome\r\n second line\r\nThis line has no code\r\n331 not the end\r\n220 ready\r\n")
        .login("bob", "secret")
        .expect("NOOP", "200-First\r\n200\r\n200 Last")
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    // The server is started first because the client needs its port. The local Server hides the
    // fixture's member of the same name, which still owns the object.
    ScriptedFtpServer& Server = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Server.port());
    int Connects = 0;
    bool AuthFailed = false;
    // Both handlers capture locals by reference, while the client lives on until TearDown. The
    // test therefore disconnects before it ends; a handler firing later would use variables that
    // are gone.
    Ftp.OnConnect = [&](QObject* Sender) {
        EXPECT_EQ(Sender, &Ftp);
        ++Connects;
    };
    Ftp.OnAuthenticationFailed = [&](bool&) { AuthFailed = true; };

    Ftp.Connect();
    EXPECT_TRUE(Ftp.Connected());
    EXPECT_EQ(Connects, 1);
    // Transaction returns just the first line of a reply, with its CR LF; the other lines can be
    // seen only in the statuses. The bare "200" in the middle has no space after the code, so it
    // does not end the reply.
    EXPECT_EQ(Ftp.Transaction("NOOP"), QString("200-First\r\n"));
    EXPECT_EQ(Ftp.ReplyCode(), 200);
    Ftp.Connect(); // already connected: nothing is sent
    // Set here only to show that Disconnect clears it.
    Ftp.DoAListing = true;
    Ftp.Disconnect();
    EXPECT_FALSE(Ftp.Connected());
    EXPECT_FALSE(Ftp.DoAListing);
    EXPECT_FALSE(AuthFailed);
    ASSERT_TRUE(Server.waitDone());
    EXPECT_EQ(Server.failures(), std::vector<std::string>());
    EXPECT_EQ(Server.transcript(), Lines({"USER bob", "PASS secret", "NOOP", "QUIT"}));
    // Commands are reported without their line end, reply lines with it. The password is left out,
    // so the entry is "PASS " with nothing after it.
    EXPECT_EQ(Statuses, QStringList({"220-Welcome\r\n", " second line\r\n", "This line has no code\r\n",
                                     "331 not the end\r\n", "220 ready\r\n", "USER bob",
                                     "331 Password required\r\n", "PASS ", "230 Logged in\r\n", "200-First\r\n",
                                     "200\r\n", "200 Last\r\n", "QUIT", "221 Goodbye\r\n", "Request Close Socket"}));
}

// FEAT after the login, its lines kept for the session and reported in one
// line; a digest is asked only in a way the server announced.
TEST_F(ClientTest, FeaturesAfterTheLoginAndDigestsOnlyAsAnnounced)
{
    FtpScript Script = LoggedIn();
    Script.expect("FEAT", "211-Features:\r\n XMD5\r\n SIZE\r\n211 End")
        .expect("XMD5 a b.bin", "250-Computing MD5 digest\r\n250 E768646929D9E690BCAB9921CA2CFB21")
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    ScriptedFtpServer& Server = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Server.port());
    // This has to be set before Connect, since FEAT goes out as part of connecting, directly after
    // the login.
    Ftp.AskFeatures = true;

    Ftp.Connect();
    EXPECT_TRUE(Ftp.Features().Answered);
    EXPECT_TRUE(Ftp.Features().Has(u"SIZE"));
    EXPECT_TRUE(Statuses.contains("Features: XMD5, SIZE")) << Statuses.join('|').toStdString();
    EXPECT_FALSE(Statuses.contains(" SIZE\r\n")) << "the reply's lines are not reported one by one";
    // HASH is missing from the FEAT reply, so the call must raise without sending anything. A HASH
    // command on the wire would reach the server where the script expects XMD5.
    EXPECT_THROW(Ftp.ServerDigest("a b.bin", {TDigestAlgorithm::Sha256, "HASH", "SHA-256"}), Exception);
    // The digest comes from the closing "250 " line, not from the "250-" line before it, and is
    // returned in lower case although the server wrote it in upper case.
    EXPECT_EQ(Ftp.ServerDigest("a b.bin", {TDigestAlgorithm::Md5, "XMD5", {}}), "e768646929d9e690bcab9921ca2cfb21");
    Ftp.Disconnect();
    EXPECT_TRUE(Server.waitDone());
    // The streamed message is evaluated only when the assertion fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(Server.failures().empty()) << Server.failures().front();
}

TEST_F(ClientTest, LoginReplies)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> dialogue; // command, reply
        const char* error; // the FTPException, or empty
    };
    // For PASS the line between passing and failing lies just above 400: 400 lets the login go on,
    // 401 raises. The exception carries the server's reply line with its CR LF. A 230 to USER
    // completes the login, and PASS is then not sent.
    const Case Cases[] = {
        {"230 without PASS", {{"USER bob", "230 No password needed"}}, ""},
        {"400 to USER passes", {{"USER bob", "400 Odd but fine"}}, ""},
        {"400 to PASS passes", {{"USER bob", "331 Password"}, {"PASS secret", "400 Odd but fine"}}, ""},
        {"530 to USER", {{"USER bob", "530 Not allowed"}}, "530 Not allowed\r\n"},
        {"401 to PASS", {{"USER bob", "331 Password"}, {"PASS secret", "401 No"}}, "401 No\r\n"},
        {"greeting with 421 is not judged", {{"USER bob", "230 Fine"}}, ""},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.name);
        Statuses.clear();
        FtpScript Script;
        // The case's name selects the greeting: only a name that begins with "greeting" gets the
        // 421. Renaming that case would silently turn it into an ordinary login.
        Script.greet(std::string(C.name).starts_with("greeting") ? "421 Busy" : "220 Ready");
        std::vector<std::string> Expected;
        for (const auto& [Command, Reply] : C.dialogue) {
            Script.expect(Command, Reply);
            Expected.push_back(Command);
        }
        // QUIT is expected in the failing cases too: a refused login still takes leave of the
        // server before Connect raises.
        Script.expect("QUIT", "221 Goodbye").waitForClose();
        Expected.push_back("QUIT");
        ScriptedFtpServer& Server = Serve(std::move(Script));
        TFtpClient& Ftp = MakeClient(Server.port());
        if (*C.error) {
            EXPECT_EQ(MessageOf<FTPException>([&] { Ftp.Connect(); }), QString(C.error));
            EXPECT_FALSE(Ftp.Connected());
            EXPECT_EQ(Statuses.last(), QString("Disconnected"));
        } else {
            Ftp.Connect();
            EXPECT_TRUE(Ftp.Connected());
            Ftp.Disconnect();
        }
        ASSERT_TRUE(Server.waitDone());
        EXPECT_EQ(Server.failures(), std::vector<std::string>());
        EXPECT_EQ(Server.transcript(), Expected);
        // The client has to go before the next round, because Serve replaces the server first and
        // would otherwise destroy it while the old client still exists.
        Client.reset();
    }
}

TEST_F(ClientTest, ProxyLogins)
{
    struct Case {
        TMFtpProxyType type;
        std::vector<std::pair<std::string, std::string>> dialogue;
    };
    const Case Cases[] = {
        {proxyUserAfterLogin, {{"USER bob@ftp.example.com", "331 Password"}, {"PASS secret", "230 In"}}},
        {proxyProxyUserLoginUser,
         {{"USER gate", "331 Proxy password"},
          {"PASS gatepw", "230 Proxy open"},
          {"USER bob@ftp.example.com", "331 Password"},
          {"PASS secret", "230 In"}}},
        // A proxy that needs no login of its own ends the dialogue there.
        {proxyProxyUserLoginUser, {{"USER gate", "230 Proxy open"}}},
    };
    for (const Case& C : Cases) {
        Statuses.clear();
        FtpScript Script;
        Script.greet();
        std::vector<std::string> Expected;
        for (const auto& [Command, Reply] : C.dialogue) {
            Script.expect(Command, Reply);
            Expected.push_back(Command);
        }
        ScriptedFtpServer& Server = Serve(std::move(Script));
        // Port 0 and the foreign host name leave the proxy settings as the only way to reach the
        // scripted server, so a client that ignored them could not connect.
        TFtpClient& Ftp = MakeClient(0);
        Ftp.Host = "ftp.example.com"; // never looked up: the proxy is the peer
        Ftp.Proxy = "127.0.0.1";
        Ftp.ProxyPort = Server.port();
        Ftp.ProxyType = C.type;
        Ftp.ProxyUser = "gate";
        Ftp.ProxyPassword = "gatepw";
        Ftp.Connect();
        EXPECT_TRUE(Ftp.Connected());
        ASSERT_TRUE(Server.waitDone());
        // The transcript is compared while the client is still connected. Destroying it below
        // sends a QUIT, which the expected commands do not include.
        EXPECT_EQ(Server.transcript(), Expected);
        // The status names the user alone, and no password ever.
        EXPECT_TRUE(Statuses.contains("USER bob"));
        // "pw" would match the proxy password "gatepw" and "secret" the user's own. The check for
        // "USER bob" before it compares whole entries, so the host part must be missing from the
        // status; it has to hold even in the last case, where the line sent is "USER gate".
        EXPECT_EQ(Statuses.filter("pw").size() + Statuses.filter("secret").size(), 0) << Statuses.join("|").toStdString();
        Client.reset();
    }
}

TEST_F(ClientTest, AuthenticationNeededFillsInTheUser)
{
    FtpScript Script = LoggedIn();
    ScriptedFtpServer& Server = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Server.port());
    // MakeClient has already set the user, so it is emptied again to make the client ask. The
    // password stays, and the handler supplies only the name; it leaves Handled at false, and the
    // login goes on regardless.
    Ftp.UserID.clear();
    Ftp.OnAuthenticationNeeded = [&](bool& Handled) {
        EXPECT_FALSE(Handled);
        Ftp.UserID = "bob";
    };
    Ftp.Connect();
    ASSERT_TRUE(Server.waitDone());
    EXPECT_EQ(Server.transcript(), Lines({"USER bob", "PASS secret"}));
}

TEST_F(ClientTest, RefusedQuitRaisesAfterClosing)
{
    FtpScript Script = LoggedIn();
    Script.expect("QUIT", "500 No").waitForClose();
    ScriptedFtpServer& Server = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Server.port());
    Ftp.Connect();
    // The connection is closed before the exception leaves Disconnect, so a caller that catches it
    // holds a client that is already disconnected and may not expect to try QUIT again.
    EXPECT_EQ(MessageOf<FTPException>([&] { Ftp.Disconnect(); }), QString("500 No\r\n"));
    EXPECT_FALSE(Ftp.Connected());
    EXPECT_TRUE(Server.waitDone());
}

TEST_F(ClientTest, DestroyingAConnectedClientSendsQuit)
{
    FtpScript Script = LoggedIn();
    Script.expect("QUIT", "221 Bye").waitForClose();
    ScriptedFtpServer& Server = Serve(std::move(Script));
    // The returned reference is not kept, because the reset on the next line destroys the client.
    // Its destructor, not a call to Disconnect, has to send the QUIT.
    MakeClient(Server.port()).Connect();
    Client.reset();
    ASSERT_TRUE(Server.waitDone());
    EXPECT_EQ(Server.transcript().back(), "QUIT");
    EXPECT_EQ(Server.failures(), std::vector<std::string>());
}

TEST_F(ClientTest, CommandsAndTheirEvents)
{
    struct Case {
        const char* line;  // sent through SendCommand
        const char* reply;
        const char* events; // what the handlers saw, joined by "|"
        const char* error;  // FTPException message, or empty
    };
    // The command type is found by an exact, case-sensitive match: "CWD" alone and "CWD pub" give
    // 0, but "cwd pub" and "PWD " with a trailing space fall back to 14. Replies with 400, 499,
    // 502 and 550 fail, while 150, 600 and a line without digits count as success. Unlike in the
    // login, 400 is a failure here. A 502 both fires the unsupported event and raises, and a
    // multi-line refusal raises with its first line only.
    const Case Cases[] = {
        {"CWD pub", "250 Okay", "success 0", ""},
        {"CWD", "250 Okay", "success 0", ""},
        {"cwd pub", "250 Okay", "success 14", ""},
        {"DELE a.txt", "550 No such file", "", "550 No such file\r\n"},
        {"MKD new", "257 Created", "success 1", ""},
        {"RMD old", "502 Not implemented", "unsupported 3", "502 Not implemented\r\n"},
        {"PWD", "257 \"/\"", "success 15", ""},
        {"PWD ", "257 \"/\"", "success 14", ""},
        {"REST 5", "350 Restarting", "success 14", ""},
        {"STAT", "150 Odd", "success 14", ""},
        {"SITE X", "600 Odd", "success 14", ""},
        {"SITE Y", "no digits", "success 14", ""},
        {"SITE Z", "400 Refused", "", "400 Refused\r\n"},
        {"SITE W", "499-Refused\r\n499 Really", "", "499-Refused\r\n"},
    };
    FtpScript Script = LoggedIn();
    for (const Case& C : Cases)
        Script.expect(C.line, C.reply);
    Script.expect("NOOP", "200 Fine");
    ScriptedFtpServer& Server = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Server.port());
    Ftp.Connect();
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.line);
        Events.clear();
        Statuses.clear();
        EXPECT_EQ(MessageOf<FTPException>([&] { Ftp.SendCommand(C.line); }), QString(C.error));
        EXPECT_EQ(Events.join(u'|'), QString(C.events));
        // The command is reported before any line of its reply, exactly as it was passed in.
        EXPECT_EQ(Statuses.first(), QString(C.line));
    }
    // A transfer mode other than 1 to 3 sends nothing; the server sees NOOP next.
    Events.clear();
    Ftp.SetTransferMode(0);
    Ftp.SendCommand("NOOP");
    ASSERT_TRUE(Server.waitDone());
    EXPECT_EQ(Server.failures(), std::vector<std::string>());
    EXPECT_EQ(Events, QStringList({"success 14"}));
}

// RNFR wants 350 and RNTO a 2xx; a server that will not rename onto an
// existing file has it deleted and the rename sent again, and only then.
TEST_F(ClientTest, RenamesReplacingTheTarget)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> steps; // command, reply
        const char* error; // FTPException message, or empty
    };
    const Case Cases[] = {
        {"renamed", {{"RNFR a.part", "350 Ready"}, {"RNTO a.txt", "250 Renamed"}}, ""},
        {"no source", {{"RNFR a.part", "550 No such file"}}, "550 No such file\r\n"},
        {"no 350", {{"RNFR a.part", "250 Odd"}}, "250 Odd\r\n"},
        {"target replaced",
         {{"RNFR a.part", "350 Ready"},
          {"RNTO a.txt", "553 File exists"},
          {"DELE a.txt", "250 Deleted"},
          {"RNFR a.part", "350 Ready"},
          {"RNTO a.txt", "250 Renamed"}},
         ""},
        {"refused, nothing to replace",
         {{"RNFR a.part", "350 Ready"}, {"RNTO a.txt", "550 Denied"}, {"DELE a.txt", "550 No such file"}},
         "550 Denied\r\n"},
        {"refused for now", {{"RNFR a.part", "350 Ready"}, {"RNTO a.txt", "450 Busy"}}, "450 Busy\r\n"},
    };
    FtpScript Script = LoggedIn();
    std::vector<std::string> Sent{"USER bob", "PASS secret"};
    for (const Case& C : Cases)
        for (const auto& [Command, Reply] : C.steps) {
            Script.expect(Command, Reply);
            Sent.push_back(Command);
        }
    ScriptedFtpServer& Server = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Server.port());
    Ftp.Connect();
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.name);
        EXPECT_EQ(MessageOf<FTPException>([&] { Ftp.RenameRemoteFile("a.part", "a.txt"); }), QString(C.error));
    }
    ASSERT_TRUE(Server.waitDone());
    EXPECT_EQ(Server.failures(), std::vector<std::string>());
    EXPECT_EQ(Server.transcript(), Sent);
}

TEST_F(ClientTest, HandledFailureEndsQuietly)
{
    FtpScript Script = LoggedIn();
    Script.expect("DELE a.txt", "550 No such file")
        .expect("CWD pub", "250 Okay")
        .expect("TYPE A", "200 A")
        .expect("TYPE I", "200 I")
        .expect("TYPE L 8", "200 L");
    ScriptedFtpServer& Server = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Server.port());
    // Setting Handled suppresses the exception, so DeleteRemoteFile returns normally despite the
    // 550 and the session can go on. Without such a handler the same reply raises an FTPException.
    Ftp.OnFailure = [&](bool& Handled, TCmdType Type) {
        EXPECT_FALSE(Handled);
        Events << QString("failure %1").arg(int(Type));
        Handled = true;
    };
    Ftp.Connect();
    Ftp.DeleteRemoteFile("a.txt");
    Ftp.ChangeDirectory("pub");
    // Modes 1, 2 and 3 must send "TYPE A", "TYPE I" and "TYPE L 8" in that order; the script
    // accepts no other.
    for (int Mode = 1; Mode <= 3; ++Mode)
        Ftp.SetTransferMode(Mode);
    ASSERT_TRUE(Server.waitDone());
    EXPECT_EQ(Server.failures(), std::vector<std::string>());
    EXPECT_EQ(Events, QStringList({"failure 2", "success 0", "success 14", "success 14", "success 14"}));
}

TEST_F(ClientTest, LateReplyIsDiscardedBeforeTheNextCommand)
{
    FtpScript Script = LoggedIn();
    // This 550 answers no command. Left in the receive buffer, it would be taken for the answer to
    // CWD, which would then raise, and each later reply would be matched to the wrong command.
    Script.delay(std::chrono::milliseconds(100))
        .reply("550 Late answer to something aborted")
        .expect("CWD pub", "250 Okay");
    ScriptedFtpServer& Server = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Server.port());
    Ftp.Connect();
    // Let the late reply arrive before the command goes out.
    pumpUntil([&] { return Ftp.ReceiveBufferSize() > 0; }, TWaitStart::CheckFirst, 5000);
    Ftp.ChangeDirectory("pub");
    EXPECT_EQ(Ftp.ReplyCode(), 250);
    EXPECT_TRUE(Server.waitDone());
}

TEST_F(ClientTest, AwkwardReplies)
{
    // Longer than the longest command line the client sends, yet below the 64 KiB at which a reply
    // line is refused, so it must arrive uncut.
    const std::string Long(20000, 'x');
    FtpScript Script = LoggedIn();
    // Sent this way, the reply can be split at any point: between CR and LF, inside a code, or
    // between the two bytes of the UTF-8 character at the end. A line may be decoded only once it
    // is complete.
    Script.expect("NOOP").sendByteByByte("200-One\r\n byte\r\n200 at a time \xc3\xa9\r\n");
    Script.expect("SYST", "215 " + Long);
    // The length is given because a plain C string would end at the zero byte: "211 ", "a", the
    // zero, "b", CR and LF make 9 bytes. The zero must survive into the returned text.
    Script.expect("STAT").send(std::string("211 a\0b\r\n", 9));
    Script.expect("HELP", "214-Lines\r\n214-\r\n-\r\n214 ");
    Script.expect("FEAT", "211 End");
    ScriptedFtpServer& Server = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Server.port());
    Ftp.Connect();

    EXPECT_EQ(Ftp.Transaction("NOOP"), QString("200-One\r\n"));
    EXPECT_EQ(Statuses.mid(Statuses.size() - 3), QStringList({"200-One\r\n", " byte\r\n", QString::fromUtf8("200 at a time \xc3\xa9\r\n")}));
    EXPECT_EQ(Ftp.Transaction("SYST"), QString::fromStdString("215 " + Long + "\r\n"));
    EXPECT_EQ(Ftp.Transaction("STAT"), QString::fromUtf8("211 a\0b\r\n", 9));
    EXPECT_EQ(Ftp.ReplyCode(), 211);
    // "-" alone is an inner line: only "214 " ends the reply.
    EXPECT_EQ(Ftp.Transaction("HELP"), QString("214-Lines\r\n"));
    EXPECT_EQ(Statuses.mid(Statuses.size() - 2), QStringList({"-\r\n", "214 \r\n"}));
    Ftp.SendCommand("FEAT");
    EXPECT_EQ(Ftp.ReplyCode(), 211);
    ASSERT_TRUE(Server.waitDone());
    EXPECT_EQ(Server.failures(), std::vector<std::string>());
}

TEST_F(ClientTest, DroppedConnectionReadsAs421)
{
    FtpScript Script = LoggedIn();
    // The reply is opened with "250-" and never finished. Its code must not count as success when
    // the connection goes away.
    Script.expect("CWD pub").replyAndDrop("250-Partial reply", 8);
    ScriptedFtpServer& Server = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Server.port());
    Ftp.Connect();
    // The client makes up this 421 itself, which is why the text has no CR LF, unlike a line read
    // from the server.
    EXPECT_EQ(MessageOf<FTPException>([&] { Ftp.ChangeDirectory("pub"); }), QString("421 Disconnected"));
    EXPECT_FALSE(Ftp.Connected());
    // MessageOf catches the base Exception here. With no connection left, the command is turned
    // down locally instead of being reported as a server reply.
    EXPECT_EQ(MessageOf([&] { Ftp.ChangeDirectory("pub"); }), QString("Not Connected"));
}

// A line break would smuggle in a second command; a line longer than the
// socket sends whole would lose its CR LF, and both sides would wait.
TEST_F(ClientTest, LinesThatWouldNotArriveAsOneAreRefusedBeforeSending)
{
    // With CR LF, the longest line the socket sends whole.
    const std::string Longest = "NOOP " + std::string(16384 - 2 - 5, 'x');
    // Longest has 5 + 16377 = 16382 characters, and CR LF brings it to exactly 16384 bytes.
    FtpScript Script = LoggedIn();
    Script.expect(Longest, "200 Fine");
    ScriptedFtpServer& Server = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Server.port());
    Ftp.Connect();
    const QString Smuggled = "a.txt\r\nDELE important.txt";
    const QString Long(17000, u'n');
    // The actions cover CR LF, a lone LF and a lone CR, then lines that are too long. Longest plus
    // "x" takes 16385 bytes with its line end, one over the limit; the 17000-character names
    // exceed it by themselves.
    for (const auto& Action : std::vector<std::function<void()>>{
             [&] { Ftp.ChangeDirectory(Smuggled); },
             [&] { Ftp.DeleteRemoteFile("a\nb"); },
             [&] { Ftp.SendCommand("NOOP\r"); },
             [&] { Ftp.Download(Smuggled, "local.txt"); },
             [&] { Ftp.Upload("/etc/hostname", Smuggled); },
             [&] { Ftp.ResumeUpload("/etc/hostname", Smuggled, 0); },
             [&] { Ftp.ListDirectory(Smuggled, QString()); },
             [&] { Ftp.SendCommand(QString::fromStdString(Longest) + "x"); },
             [&] { Ftp.Download(Long, "local.txt"); },
             [&] { Ftp.ResumeDownload(Long, "/etc/hostname"); },
             [&] { Ftp.Upload("/etc/hostname", Long); },
             [&] { Ftp.ResumeUpload("/etc/hostname", Long, 0); },
             [&] { Ftp.ListDirectory(Long, QString()); },
         })
        EXPECT_TRUE(MessageOf(Action).startsWith("Command refused: "));
    // Sent after all the refusals, this shows that the limit itself is still allowed and that a
    // refusal leaves the session usable.
    Ftp.SendCommand(QString::fromStdString(Longest));
    ASSERT_TRUE(Server.waitDone());
    // Nothing but the login and the longest line may have arrived; any part of a refused command
    // would show up here.
    EXPECT_EQ(Server.transcript(), Lines({"USER bob", "PASS secret", Longest.c_str()}));
}

// Each wait for a reply ends: after Timeout when nothing comes, at the size
// bound when it never ends (a flood lasts until the client closes). Either way the control connection is closed, so
// that a retry starts a fresh session.
TEST_F(ClientTest, RepliesThatNeverComeOrNeverEnd)
{
    struct Case {
        const char* name;
        std::function<void(FtpScript&)> script;
        std::function<void(TFtpClient&)> action;
        const char* error;
    };
    const auto Login = [](FtpScript& S) { S.greet().login("bob", "secret"); };
    // The first three cases are silent or stop halfway and must end by Timeout; the others must
    // end by size. The floods cover many lines, tiny lines, a line without end and a greeting,
    // which is read before any login. The last case sends a finished line of 70006 bytes, so
    // having its line end at hand does not excuse a line over 65536.
    const Case Cases[] = {
        {"never greets", [](FtpScript& S) { S.waitForClose(); }, [](TFtpClient& Ftp) { Ftp.Connect(); },
         "Reply Timed Out"},
        {"greets halfway", [](FtpScript& S) { S.send("220 Hel").waitForClose(); },
         [](TFtpClient& Ftp) { Ftp.Connect(); }, "Reply Timed Out"},
        {"never answers a command", [&](FtpScript& S) { Login(S); S.expect("CWD pub").waitForClose(); },
         [](TFtpClient& Ftp) { Ftp.Connect(); Ftp.ChangeDirectory("pub"); }, "Reply Timed Out"},
        {"never ends a multi-line reply", [&](FtpScript& S) { Login(S); S.expect("HELP").flood("214-more\r\n"); },
         [](TFtpClient& Ftp) { Ftp.Connect(); Ftp.SendCommand("HELP"); }, "Reply too long"},
        {"floods tiny lines", [&](FtpScript& S) { Login(S); S.expect("HELP").flood(" \n"); },
         [](TFtpClient& Ftp) { Ftp.Connect(); Ftp.SendCommand("HELP"); }, "Reply too long"},
        {"never ends a line", [&](FtpScript& S) { Login(S); S.expect("HELP").flood("x"); },
         [](TFtpClient& Ftp) { Ftp.Connect(); Ftp.SendCommand("HELP"); }, "Reply too long"},
        {"greets without end", [](FtpScript& S) { S.flood("220-Welcome\r\n"); },
         [](TFtpClient& Ftp) { Ftp.Connect(); }, "Reply too long"},
        {"a line over 64 KiB in one piece",
         [&](FtpScript& S) { Login(S); S.expect("HELP", "214 " + std::string(70000, 'y')).waitForClose(); },
         [](TFtpClient& Ftp) { Ftp.Connect(); Ftp.SendCommand("HELP"); }, "Reply too long"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.name);
        FtpScript Script;
        C.script(Script);
        ScriptedFtpServer& Server = Serve(std::move(Script));
        TFtpClient& Ftp = MakeClient(Server.port());
        // Long enough to show that the floods end by their size.
        Ftp.Timeout = QString(C.error) == "Reply Timed Out" ? 300 : 30000;
        // These failures are socket errors, not FTPExceptions, since no reply was completed that
        // could be judged.
        EXPECT_EQ(MessageOf<ESockError>([&] { C.action(Ftp); }), QString(C.error));
        EXPECT_FALSE(Ftp.Connected());
        // The tiny lines are two bytes each, so 20000 of them are only 40000 bytes. A bound on
        // bytes alone could let far more of them through, each adding a status entry.
        EXPECT_LE(Statuses.size(), 20000);
        ASSERT_TRUE(Server.waitDone());
        EXPECT_EQ(Server.failures(), std::vector<std::string>());
        // The count above is meant for a single case, so the list starts empty for the next one.
        Statuses.clear();
        Client.reset();
    }
}

// A transfer leaves the control connection silent for as long as it runs;
// without keepalive, a NAT device or firewall drops it meanwhile.
TEST_F(ClientTest, ControlConnectionIsKeptAlive)
{
    ScriptedFtpServer& Server = Serve(LoggedIn());
    TFtpClient& Ftp = MakeClient(Server.port());
    Ftp.Connect();
    // Reads an integer option from the client's own control socket. Value starts at -1, so a
    // failed call cannot pass for a real setting.
    const auto Option = [&](int Level, int Name) {
        int Value = -1;
        socklen_t Size = sizeof Value;
        EXPECT_EQ(::getsockopt(Ftp.Socket(), Level, Name, &Value, &Size), 0);
        return Value;
    };
    EXPECT_EQ(Option(SOL_SOCKET, SO_KEEPALIVE), 1);
    // Both times are in seconds: probing starts after 60 seconds of silence and is repeated every
    // 15 seconds while no answer comes.
    EXPECT_EQ(Option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(Option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

TEST_F(ClientTest, ServerThatHangsUpAfterTheGreeting)
{
    FtpScript Script;
    Script.greet("421 Too many users").drop();
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    // The greeting's code is not judged, so Connect goes on to the login and finds the connection
    // closed there. The error is therefore the client's own "421 Disconnected", not the server's
    // "421 Too many users".
    EXPECT_EQ(MessageOf<FTPException>([&] { Ftp.Connect(); }), QString("421 Disconnected"));
    EXPECT_FALSE(Ftp.Connected());
    EXPECT_EQ(Statuses.last(), QString("Disconnected"));
}
