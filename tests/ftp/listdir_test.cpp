// ListDirectory against the scripted server: the exact bytes a server sends,
// the listing file, filtering, the style kept per connection, refusals,
// cancels and time-outs.
#include "ClientFixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace kolbrex::test;

namespace {

// CR LF and LF-only lines, a blank line, a "total" line, a link, a device, and
// a last line without terminator.
const std::string UnixListing = "total 12\r\n"
                                "-rw-r--r--   1 owner group       5 Jan 12 10:30 report.txt\r\n"
                                "-rw-r--r--   1 owner group       1 Jan 12 10:30 REPORT.TXT\n"
                                "\r\n"
                                "-rw-r--r--   1 owner group       1 Mar  1  2020 report.txt.bak\n"
                                "lrwxrwxrwx   1 owner group       9 Jan 12 10:30 docs -> /data/docs\r\n"
                                "crw-rw-rw-   1 root  root     1, 3 Jan 12 10:30 null\r\n"
                                "drwxr-xr-x   2 owner group    4096 Feb  2 09:00 pub\r\n"
                                "-rw-r--r--   1 owner group     123 Jan 12 10:30 a name with blanks.txt";

} // namespace

// The listing file and the dircache folder sit beside the executable unless
// a folder is named; the cases here keep them there and take turns on them,
// also when a test runner starts them side by side.
class ListingTest : public ClientTest {
protected:
    void SetUp() override
    {
        PrivateListingFolder = false;
        if (geteuid() != 0) // run by a test as nobody, which holds the lock
            return ClientTest::SetUp();
        const QByteArray LockName = QFile::encodeName(QCoreApplication::applicationDirPath() + "/Remote.dir.lock");
        Lock = ::open(LockName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(Lock, 0);
        // Bounded: each holder is itself bounded by its time limit.
        const QDeadlineTimer Deadline(120000);
        while (::flock(Lock, LOCK_EX | LOCK_NB) != 0) {
            ASSERT_FALSE(Deadline.hasExpired()) << "the listing file stayed locked";
            QThread::msleep(20);
        }
        ClientTest::SetUp();
    }

    void TearDown() override
    {
        QDir(QCoreApplication::applicationDirPath() + "/dircache").removeRecursively();
        ClientTest::TearDown();
        if (Lock >= 0)
            ::close(Lock);
    }

    int Lock = -1;
};

TEST_F(ListingTest, LinesFileAndEntries)
{
    FtpScript Script = LoggedIn();
    Script.expectPort()
        .expectTransfer("LIST", {.content = UnixListing})
        .expectPort()
        .expectTransfer("LIST *.txt", {.content = UnixListing})
        .expectPort()
        .expectTransfer("LIST d*", {.content = UnixListing})
        .expectPort()
        .expectTransfer("LIST *docs", {.content = UnixListing});
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.Connect();
    QStringList Items;
    bool Retrieving = false;
    Ftp.OnListItem = [&](const QString& Line) {
        Items << Line;
        Retrieving = Ftp.RetrievingList();
    };
    Statuses.clear();

    Ftp.ListDirectory(QString(), QString());
    EXPECT_TRUE(Retrieving);
    EXPECT_FALSE(Ftp.RetrievingList());
    EXPECT_EQ(Items.size(), 9);
    EXPECT_EQ(Items[3], QString("\r\n")); // a blank line reaches the event as it came
    EXPECT_EQ(Items[8], QString("-rw-r--r--   1 owner group     123 Jan 12 10:30 a name with blanks.txt"));
    EXPECT_EQ(Ftp.ListingLines().size(), 8);
    EXPECT_EQ(Ftp.ListingLines()[2], QString("-rw-r--r--   1 owner group       1 Jan 12 10:30 REPORT.TXT"));
    EXPECT_EQ(ReadFile(Ftp.ListingFile()), (Ftp.ListingLines().join("\r\n") + "\r\n").toUtf8());
    EXPECT_EQ(Ftp.ListingStyle(), styleUnix);
    EXPECT_EQ(Ftp.FileNames(),
              QStringList({"report.txt", "REPORT.TXT", "report.txt.bak", "a name with blanks.txt"}));
    EXPECT_EQ(Ftp.FileSizes(), QStringList({"5", "1", "1", "123"}));
    EXPECT_EQ(Ftp.FileAttributes()[0], QString("-rw-r--r--"));
    EXPECT_EQ(Ftp.FileDates().size(), 4);
    EXPECT_EQ(Ftp.DirNames(), QStringList({"docs", "pub"}));
    EXPECT_EQ(Ftp.DirSizes(), QStringList({"9", "4096"}));
    EXPECT_EQ(Ftp.DirDates().size(), 2);
    EXPECT_EQ(Ftp.DirAttributes().size(), 2);
    EXPECT_EQ(Ftp.TransferSize(), qint64(UnixListing.size()));
    EXPECT_EQ(Statuses[2], QString("LIST ")); // after PORT and its reply
    EXPECT_TRUE(Statuses.contains(QString("Received %1 Bytes").arg(UnixListing.size())));
    EXPECT_EQ(Statuses.last(), QString("226 Transfer complete\r\n"));
    EXPECT_EQ(Events, QStringList({"start", "stop", "success 4"}));

    // Patterns match whole names with case; a link matches with its target.
    Ftp.ListDirectory("*.txt", QString());
    EXPECT_EQ(Ftp.FileNames(), QStringList({"report.txt", "a name with blanks.txt"}));
    EXPECT_TRUE(Ftp.DirNames().isEmpty());
    Ftp.ListDirectory("d*", QString());
    EXPECT_EQ(Ftp.DirNames(), QStringList({"docs"}));
    Ftp.ListDirectory("*docs", QString());
    EXPECT_EQ(Ftp.DirNames(), QStringList({"docs"}));
    EXPECT_TRUE(Ftp.FileNames().isEmpty());
    ASSERT_TRUE(Srv.waitDone());
    EXPECT_EQ(Srv.failures(), std::vector<std::string>());
}

TEST_F(ListingTest, StyleIsKeptUntilDisconnect)
{
    const std::string Dos = "02-10-99  03:45PM       <DIR>          sub\r\n"
                            "02-10-99  03:45PM                 1234 file.txt\r\n";
    FtpScript Script = LoggedIn();
    // An empty first listing makes it UNIX style for the whole session.
    Script.expectPort()
        .expectTransfer("LIST nothing*", {.content = ""})
        .expectPort()
        .expectTransfer("LIST", {.content = Dos})
        .expect("QUIT", "221 Bye")
        .loginAgain("bob", "secret")
        .expectPort()
        .expectTransfer("LIST", {.content = Dos});
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.Connect();
    Ftp.ListDirectory("nothing*", QString());
    EXPECT_EQ(Ftp.ListingStyle(), styleUnix);
    EXPECT_TRUE(Ftp.ListingLines().isEmpty());
    Ftp.ListDirectory(QString(), QString());
    EXPECT_EQ(Ftp.ListingStyle(), styleUnix);
    EXPECT_TRUE(Ftp.FileNames().isEmpty());
    Ftp.Disconnect();
    EXPECT_EQ(Ftp.ListingStyle(), styleUndetected);
    EXPECT_EQ(Ftp.ListingLines().size(), 2); // not emptied by Disconnect
    Ftp.Connect();
    Ftp.ListDirectory(QString(), QString());
    EXPECT_EQ(Ftp.ListingStyle(), styleDos);
    EXPECT_EQ(Ftp.FileNames(), QStringList({"file.txt"}));
    EXPECT_EQ(Ftp.FileSizes(), QStringList({"1234"}));
    EXPECT_EQ(Ftp.DirNames(), QStringList({"sub"}));
    ASSERT_TRUE(Srv.waitDone());
    EXPECT_EQ(Srv.failures(), std::vector<std::string>());
}

TEST_F(ListingTest, AutomaticListingAfterLogin)
{
    FtpScript Script = LoggedIn();
    Script.expectPort().expectTransfer("LIST", {.content = UnixListing});
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.DoAListing = true;
    Ftp.Connect();
    EXPECT_EQ(Ftp.ListingStyle(), styleUnix);
    EXPECT_EQ(Ftp.FileNames().size(), 4);
    ASSERT_TRUE(Srv.waitDone());

    // A listing that fails does not fail the login.
    FtpScript Refusing = LoggedIn();
    Refusing.expectPort().expect("LIST", "550 No listing for you");
    Client.reset();
    ScriptedFtpServer& Srv2 = Serve(std::move(Refusing));
    TFtpClient& Ftp2 = MakeClient(Srv2.port());
    Ftp2.DoAListing = true;
    Ftp2.Connect();
    EXPECT_TRUE(Ftp2.Connected());
    EXPECT_EQ(Ftp2.ListingStyle(), styleUndetected);
    ASSERT_TRUE(Srv2.waitDone());
}

TEST_F(ListingTest, RefusedListings)
{
    FtpScript Script = LoggedIn();
    // A server that refuses patterns is asked for the whole folder.
    Script.expectPort()
        .expect("LIST *.txt", "550 No such file or directory")
        .expectPort()
        .expectTransfer("LIST", {.content = UnixListing})
        // A refused plain name, and a refused plain listing, are failures.
        .expectPort()
        .expect("LIST report.txt", "550 No such file")
        .expectPort()
        .expect("LIST *.txt", "550 No such file or directory")
        .expectPort()
        .expect("LIST", "502 Not implemented")
        .expectPort("425 No PORT here");
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.Connect();
    Statuses.clear();
    Ftp.ListDirectory("*.txt", QString());
    EXPECT_EQ(Ftp.FileNames(), QStringList({"report.txt", "a name with blanks.txt"}));
    EXPECT_TRUE(Statuses.contains("LIST"));
    EXPECT_EQ(Events, QStringList({"start", "stop", "success 4"}));
    Events.clear();
    EXPECT_EQ(MessageOf<FTPException>([&] { Ftp.ListDirectory("report.txt", QString()); }),
              QString("550 No such file\r\n"));
    EXPECT_TRUE(Ftp.FileNames().isEmpty());
    EXPECT_EQ(MessageOf<FTPException>([&] { Ftp.ListDirectory("*.txt", QString()); }),
              QString("502 Not implemented\r\n"));
    EXPECT_EQ(Events, QStringList({"unsupported 4"}));
    EXPECT_EQ(MessageOf<FTPException>([&] { Ftp.ListDirectory(QString(), QString()); }),
              QString("425 No PORT here\r\n"));
    EXPECT_FALSE(Ftp.RetrievingList());
    ASSERT_TRUE(Srv.waitDone());
    EXPECT_EQ(Srv.failures(), std::vector<std::string>());
}

TEST_F(ListingTest, AbortCancelAndTimeOut)
{
    FtpScript Script = LoggedIn();
    Transfer Stalling{.content = UnixListing, .final = std::nullopt, .stallAfter = 76};
    Script.expectPort()
        .expectTransfer("LIST", {.content = UnixListing, .stallAfter = 76})
        .expectPort()
        .expectTransfer("LIST", Stalling)
        .expectPort()
        .expectTransfer("LIST", Stalling);
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.Connect();

    // Abort: the lines that came are kept and parsed, the server's final
    // reply is read.
    Ftp.OnListItem = [&](const QString& Line) {
        if (Line.contains("report.txt"))
            Ftp.Abort();
    };
    Ftp.ListDirectory(QString(), QString());
    EXPECT_EQ(Ftp.ListingLines().size(), 2);
    EXPECT_EQ(Ftp.FileNames(), QStringList({"report.txt"}));
    EXPECT_EQ(Events, QStringList({"start", "stop", "stop", "success 4"}));

    // Cancel of the control connection: the lines are kept, none is parsed.
    Events.clear();
    Ftp.OnListItem = [&](const QString& Line) {
        if (Line.contains("report.txt"))
            Ftp.Cancel();
    };
    Ftp.ListDirectory(QString(), QString());
    EXPECT_EQ(Ftp.ListingLines().size(), 2);
    EXPECT_EQ(ReadFile(Ftp.ListingFile()).count("\r\n"), 2);
    EXPECT_TRUE(Ftp.FileNames().isEmpty());
    EXPECT_EQ(Events, QStringList({"start", "stop", "success 4"}));

    // A flow that stands still longer than Timeout fails the listing.
    Events.clear();
    Ftp.OnListItem = nullptr;
    Ftp.Timeout = 300;
    EXPECT_EQ(MessageOf<ESockError>([&] { Ftp.ListDirectory(QString(), QString()); }),
              QString("Data Connection Timed Out"));
    EXPECT_EQ(Events, QStringList({"start", "stop"}));
    EXPECT_FALSE(Ftp.RetrievingList());
    ASSERT_TRUE(Srv.waitDone());
}

TEST_F(ListingTest, DirectoryCache)
{
    FtpScript Script = LoggedIn();
    Script.expectPort().expectTransfer("LIST *.txt", {.content = UnixListing}).expectPort().expectTransfer(
        "LIST *.txt", {.content = UnixListing});
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.Connect();
    const QString Cache = QCoreApplication::applicationDirPath() + "/dircache";
    QDir(Cache).removeRecursively();
    QFile::remove(Ftp.ListingFile());

    // Without the folder the call fails after the listing file is written.
    EXPECT_FALSE(MessageOf([&] { Ftp.ListDirectory("*.txt", "pub"); }).isEmpty());
    EXPECT_TRUE(QFile::exists(Ftp.ListingFile()));
    EXPECT_FALSE(Events.contains("success 4"));

    ASSERT_TRUE(QDir().mkpath(Cache));
    Ftp.ListDirectory("*.txt", "pub");
    EXPECT_EQ(QDir(Cache).entryList(QDir::Files), QStringList({"127_0_0_1_bob_pub_!_txt"}));
    EXPECT_EQ(ReadFile(Cache + "/127_0_0_1_bob_pub_!_txt"), ReadFile(Ftp.ListingFile()));
    ASSERT_TRUE(Srv.waitDone());
}

TEST_F(ListingTest, ListingFileThatCannotBeWritten)
{
    if (CanRunAsNobody())
        return RunTestAsNobody("ListingTest.ListingFileThatCannotBeWritten");
    // As nobody, the folder of the executable is not writable.
    FtpScript Script = LoggedIn();
    Script.expectPort().expectTransfer("LIST", {.content = UnixListing});
    ScriptedFtpServer& Srv = Serve(std::move(Script));
    TFtpClient& Ftp = MakeClient(Srv.port());
    Ftp.Connect();
    EXPECT_TRUE(MessageOf<EFileError>([&] { Ftp.ListDirectory(QString(), QString()); }).contains("Remote.dir"));
    EXPECT_EQ(Ftp.ListingLines().size(), 8);
    EXPECT_TRUE(Ftp.FileNames().isEmpty());
    EXPECT_FALSE(Ftp.RetrievingList());
    EXPECT_EQ(Events, QStringList({"start", "stop"}));
    ASSERT_TRUE(Srv.waitDone());
}
