// Round trips against real FTP servers on loopback: what goes up comes back
// byte for byte, resumed and appended transfers join up, and listings of the
// server's own format parse.
#include "ClientFixture.h"
#include "RealFtpServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

#include <map>

using namespace kolbrex::test;

class RealServerTest : public ClientTest, public ::testing::WithParamInterface<RealFtpServer::Kind> {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        Real = std::make_unique<RealFtpServer>(GetParam());
        ASSERT_TRUE(Real->started()) << Real->error().toStdString();
        TFtpClient& Ftp = MakeClient(Real->port());
        Ftp.UserID = Real->user();
        Ftp.Password = Real->password();
        Ftp.Connect();
        Ftp.SetTransferMode(2);
    }

    void TearDown() override
    {
        ClientTest::TearDown();
        Real.reset();
    }

    QString Local(const QString& Name) const { return Dir.filePath(Name); }
    QString Remote(const QString& Name) const { return Real->home() + "/sub dir/" + Name; }

    // A folder with a blank in its name, which the server's user may change.
    void MakeRemoteFolder()
    {
        ASSERT_TRUE(QDir(Real->home()).mkdir("sub dir"));
        Real->giveToUser(Real->home() + "/sub dir");
    }

    std::unique_ptr<RealFtpServer> Real;
    QTemporaryDir Dir;
};

TEST_P(RealServerTest, FilesTravelIntact)
{
    const QByteArray Content = randomBytes(5 << 20);
    WriteFile(Local("big.bin"), Content);
    MakeRemoteFolder();
    TFtpClient& Ftp = *Client;
    Ftp.ChangeDirectory("sub dir");

    Ftp.Upload(Local("big.bin"), "file one.bin");
    EXPECT_EQ(ReadFile(Remote("file one.bin")), Content);

    Ftp.Download("file one.bin", Local("back.bin"));
    EXPECT_EQ(ReadFile(Local("back.bin")), Content);
    EXPECT_EQ(Ftp.TransferSize(), Content.size());

    // The first 1000 bytes are here already; the rest follows them.
    WriteFile(Local("partial.bin"), Content.left(1000));
    Ftp.ResumeDownload("file one.bin", Local("partial.bin"));
    EXPECT_EQ(ReadFile(Local("partial.bin")), Content);
    EXPECT_EQ(Ftp.TransferSize(), Content.size() - 1000);

    // An upload that broke off after 2 MiB goes on from there.
    const qint64 Position = 2 << 20;
    WriteFile(Local("head.bin"), Content.left(Position));
    Ftp.Upload(Local("head.bin"), "resumed.bin");
    Ftp.ResumeUpload(Local("big.bin"), "resumed.bin", Position);
    EXPECT_EQ(ReadFile(Remote("resumed.bin")), Content);
    EXPECT_FALSE(QFile::exists(Local("big.bin$TMP$")));

    WriteFile(Local("tail.bin"), "and a tail");
    Ftp.AppendUpload(Local("tail.bin"), "file one.bin");
    EXPECT_EQ(ReadFile(Remote("file one.bin")), Content + "and a tail");

    // A rename replaces the file of that name.
    Ftp.RenameRemoteFile("file one.bin", "resumed.bin");
    EXPECT_FALSE(QFile::exists(Remote("file one.bin")));
    EXPECT_EQ(ReadFile(Remote("resumed.bin")), Content + "and a tail");
    Ftp.RenameRemoteFile("resumed.bin", "file one.bin");
    EXPECT_TRUE(MessageOf<FTPException>([&] { Ftp.RenameRemoteFile("resumed.bin", "x.bin"); }).startsWith("550"));

    Ftp.DeleteRemoteFile("file one.bin");
    EXPECT_FALSE(QFile::exists(Remote("file one.bin")));
    EXPECT_TRUE(MessageOf<FTPException>([&] { Ftp.DeleteRemoteFile("file one.bin"); }).startsWith("550"));
    EXPECT_TRUE(MessageOf<FTPException>([&] { Ftp.ChangeDirectory("no such dir"); }).startsWith("550"));
    EXPECT_EQ(Ftp.DataBytesReceived() + Ftp.DataBytesSent(), 0);
}

TEST_P(RealServerTest, ListingsOfTheServersOwnFormat)
{
    MakeRemoteFolder();
    WriteFile(Remote("report.txt"), "12345");
    WriteFile(Remote("REPORT.TXT"), "1");
    WriteFile(Remote("report.txt.bak"), "1");
    WriteFile(Remote("name with blanks.txt"), QByteArray(1234, 'x'));
    ASSERT_TRUE(QDir(Remote("")).mkdir("inner"));
    TFtpClient& Ftp = *Client;
    Ftp.ChangeDirectory("sub dir");

    Ftp.ListDirectory(QString(), QString());
    EXPECT_EQ(Ftp.ListingStyle(), styleUnix);
    QStringList Names = Ftp.FileNames();
    Names.sort();
    EXPECT_EQ(Names, QStringList({"REPORT.TXT", "name with blanks.txt", "report.txt", "report.txt.bak"}));
    EXPECT_EQ(Ftp.DirNames(), QStringList({"inner"}));
    EXPECT_EQ(Ftp.FileSizes()[Ftp.FileNames().indexOf("name with blanks.txt")], QString("1234"));
    EXPECT_EQ(Ftp.FileDates().size(), 4);
    EXPECT_EQ(Ftp.FileAttributes().size(), 4);

    // A pattern keeps what matches it with case, whether or not the server
    // takes patterns itself.
    Ftp.ListDirectory("r*.txt", QString());
    EXPECT_EQ(Ftp.FileNames(), QStringList({"report.txt"}));
    EXPECT_EQ(Ftp.FileSizes(), QStringList({"5"}));
    Ftp.ListDirectory("name with blanks.txt", QString());
    // pure-ftpd takes the blanks of a LIST argument for separators of several
    // names, and finds none of them: the listing is empty, never wrong.
    const bool SplitsAtBlanks = GetParam() == RealFtpServer::Kind::PureFtpd;
    EXPECT_EQ(Ftp.FileNames(), SplitsAtBlanks ? QStringList() : QStringList({"name with blanks.txt"}));
    EXPECT_EQ(Ftp.FileSizes(), SplitsAtBlanks ? QStringList() : QStringList({"1234"}));
    EXPECT_FALSE(Ftp.RetrievingList());
}

// Where the server announces MLSD, its listing gives the entries LIST gives,
// with exact sizes and times; where it announces MDTM and MFMT, a time set
// comes back as set.
TEST_P(RealServerTest, MachineListingsAndTimes)
{
    MakeRemoteFolder();
    WriteFile(Remote("report.txt"), "12345");
    Real->giveToUser(Remote("report.txt"));
    WriteFile(Remote("name with blanks.txt"), QByteArray(1234, 'x'));
    WriteFile(Remote("empty.dat"), {});
    ASSERT_TRUE(QDir(Remote("")).mkdir("inner"));
    TFtpClient& Ftp = *Client;
    Ftp.Disconnect();
    Ftp.AskFeatures = true;
    Ftp.Connect();
    Ftp.ChangeDirectory("sub dir");
    const TFtpFeatures& Features = Ftp.Features();
    // vsftpd announces neither MLSD nor MFMT.
    const bool Vsftpd = GetParam() == RealFtpServer::Kind::Vsftpd;
    ASSERT_EQ(Features.OffersMlsd(), !Vsftpd) << Features.Summary().toStdString();
    ASSERT_EQ(Features.Has(u"MFMT"), !Vsftpd) << Features.Summary().toStdString();
    ASSERT_TRUE(Features.Has(u"MDTM")) << Features.Summary().toStdString();

    const QDateTime When(QDate(2021, 3, 4), QTime(5, 6, 7), QTimeZone::utc());
    if (!Vsftpd) {
        Ftp.SetModificationTime("report.txt", When);
        EXPECT_EQ(QFileInfo(Remote("report.txt")).lastModified().toUTC(), When);
    } else {
        EXPECT_TRUE(MessageOf([&] { Ftp.SetModificationTime("report.txt", When); }).contains("did not announce MFMT"));
        QFile File(Remote("report.txt"));
        ASSERT_TRUE(File.open(QIODevice::ReadWrite) && File.setFileTime(When, QFileDevice::FileModificationTime));
    }
    EXPECT_EQ(Ftp.ModificationTime("report.txt"), When);

    // Name to size, and the folders: the servers need not list in the same order.
    const auto Entries = [&] {
        std::map<QString, QString> Files;
        for (qsizetype i = 0; i < Ftp.FileNames().size(); ++i)
            Files[Ftp.FileNames()[i]] = Ftp.FileSizes().value(i);
        return std::pair(Files, Ftp.DirNames());
    };
    Ftp.ListDirectory(QString(), QString());
    const auto Listed = Entries();
    ASSERT_EQ(Listed.first.size(), 3u);
    EXPECT_TRUE(Ftp.FileModified().value(0).isNull());
    Ftp.UseMlsd = true;
    if (Vsftpd) {
        EXPECT_TRUE(MessageOf([&] { Ftp.ListDirectory(QString(), QString()); }).contains("did not announce MLSD"));
        return;
    }
    Ftp.ListDirectory(QString(), QString());
    // Remote.dir holds the raw MLSD lines.
    EXPECT_EQ(ReadFile(Ftp.ListingFile()), (Ftp.ListingLines().join("\r\n") + "\r\n").toUtf8());
    EXPECT_TRUE(Ftp.ListingLines().filter(QRegularExpression("type=file", QRegularExpression::CaseInsensitiveOption)).size() == 3);
    EXPECT_EQ(Entries(), Listed);
    EXPECT_EQ(Ftp.FileModified().value(Ftp.FileNames().indexOf("report.txt")), When);
    Ftp.ListDirectory("*.txt", QString());
    EXPECT_EQ(Ftp.FileNames().size(), 2);
}

// The server's end of an upload's data connection is destroyed (with ss -K,
// as when its transfer process dies): the client sees a reset and the upload
// fails at once. Without a time-out, nothing else could end it.
TEST_P(RealServerTest, UploadWhoseDataConnectionIsReset)
{
    WriteFile(Local("big.bin"), QByteArray(128 << 20, 'x'));
    MakeRemoteFolder();
    TFtpClient& Ftp = *Client;
    Ftp.ChangeDirectory("sub dir");
    Ftp.Timeout = 0;
    QString DataPort;
    Ftp.OnStatus = [&](QObject*, const QString& Status) {
        if (Status.startsWith("PORT ")) {
            const QStringList Numbers = Status.mid(5).split(',');
            DataPort = QString::number(Numbers.value(4).toInt() * 256 + Numbers.value(5).toInt());
        }
    };
    int Killed = -1;
    Ftp.OnPacketSent = [&](QObject*) {
        if (Killed < 0)
            Killed = QProcess::execute("ss", {"-K", "dst", "127.0.0.1", "dport", "=", DataPort});
    };
    const QString Error = MessageOf([&] { Ftp.Upload(Local("big.bin"), "big.bin"); });
    // Some kernels cannot destroy sockets: the upload then simply completes.
    if (Killed != 0 || Error.isEmpty())
        GTEST_SKIP() << "ss -K cannot destroy sockets here";
    EXPECT_EQ(Error, QString("Transfer failed..."));
    EXPECT_LT(QFileInfo(Remote("big.bin")).size(), 128 << 20);
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServerTest,
                         ::testing::ValuesIn(RealFtpServer::allKinds),
                         [](const auto& Info) { return std::string(RealFtpServer::name(Info.param)); });
