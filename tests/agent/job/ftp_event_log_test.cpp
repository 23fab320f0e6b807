// The handlers of the FTP client's events: their log lines, the flags they
// set and what they show.

#include "job/FtpEventLog.h"

#include <FtpClient.h>

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Calls the handlers of TFtpEventLog directly, with no connection made, and checks what they leave
// behind in the log file, in the shared TAgentState and on the view. The view double and the log's
// OnShow hook append to one list, so a test can check the order of view calls against shown log
// lines. The log's clock is fixed at zero, so DT() gives an expected line the same text as the one
// written earlier.
class TRecordingView : public TAgentView
{
public:
    void HideForJob() override {}
    void ShowJobName(const QString&) override {}
    void ShowFile(const QString&, const QString&) override {}
    void ShowStatus(const QString&) override {}
    void ShowProgress(int Percent) override { Calls << QStringLiteral("progress %1").arg(Percent); }
    void ShowBytes(qint64 Done, qint64 Size) override { Calls << QStringLiteral("bytes %1 of %2").arg(Done).arg(Size); }
    void SetTrayAnimated(bool Animated) override { Calls << QStringLiteral("tray %1").arg(Animated); }
    void SetClipActive(bool Active) override { Calls << QStringLiteral("clip %1").arg(Active); }
    void ShowMessage(const QString&) override {}
    QStringList Calls;
};

class FtpEventLogTest : public testing::Test
{
protected:
    FtpEventLogTest() : log_(dir_.filePath("transfer.log"), [] { return std::time_t(0); })
    {
        log_.OnShow = [this](const QString& Text) { view_.Calls << Text; };
        events_.Bind(ftp_);
    }
    // Runs before the members are destroyed, so the flag is already set when ftp_ goes.
    ~FtpEventLogTest() override { events_.Releasing = true; }

    QStringList Lines() const
    {
        QFile file(log_.Path());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // Each entry ends in CRLF, which leaves an empty piece after the last one. An emptied file
        // splits into just that piece, so removing it gives an empty list.
        QStringList lines = QString::fromUtf8(file.readAll()).split("\r\n");
        lines.removeLast();
        return lines;
    }
    QString DT() const { return log_.DT(); }

    // Declaration order matters: log_ takes its path from dir_, and events_ is built from state_,
    // log_ and view_.
    QTemporaryDir dir_;
    TAgentState state_;
    TTransferLog log_;
    TRecordingView view_;
    TFtpEventLog events_{state_, log_, view_};
    TFtpClient ftp_; // released first, its last events going to events_
};

TEST_F(FtpEventLogTest, ErrorIsLoggedTwiceUnlessTheHandleWasNoSocket)
{
    events_.FTPError(&ftp_, 10061, "Unknown Error No. 10061");
    events_.FTPError(&ftp_, 10038, "");
    EXPECT_EQ(Lines(), (QStringList{
                           "****** " + DT() + " [TRANSFER]: FTP error: 10061 - Unknown Error No. 10061",
                           "******  ---> Error 10061 - Message: Unknown Error No. 10061",
                           "****** " + DT() + " [TRANSFER]: FTP error: 10038 - ",
                       }));
}

TEST_F(FtpEventLogTest, StatusNotesCode421AndTheVespinGreeting)
{
    const QString terminated = "FTP-connection was terminated (Code: 421)!";
    const QString vespin = DT() + "  [Quorvante's \"Vespin\" is the remote FTP Server!]";
    const struct {
        const char* status;
        QString note;      // empty: none
        QString logged{};  // as the log shows the status (a control character written out); empty: as it is
    } cases[] = {
        {"421 Service not available\r\n", terminated},
        {"421-Going down\r\n", {}},
        {"421", {}},
        {"220 Quorvante's Vespin ready\r\n", vespin},
        {"220 \t quorvante's vespin ready \x01", {}, "220 \t quorvante's vespin ready \\x01"}, // only the ends are trimmed
        {"220 QUORVANTE'S VESPIN READY", vespin},
        {"220-Quorvante's Vespin ready", {}},
        {"230 Quorvante's Vespin ready", {}},
    };
    for (const auto& c : cases) {
        QFile::resize(log_.Path(), 0); // the log stays open: emptied, not removed
        events_.FTPStatus(&ftp_, c.status);
        QStringList expected{DT() + " [TRANSFER]: " + (c.logged.isEmpty() ? QString(c.status) : c.logged)};
        if (!c.note.isEmpty())
            expected << c.note;
        EXPECT_EQ(Lines(), QString(expected.join("\r\n")).split("\r\n")) << c.status;
    }
}

// A reply line may be 64 KiB long: the log keeps its first 4 KiB, and so do
// the failure lines that end with such a line.
TEST_F(FtpEventLogTest, LongRepliesAreLoggedCut)
{
    const QString ascii = "214 " + QString(70000, u'x');
    // The cut falls between characters here: 4 bytes of "214 " and 1364 characters of 3 bytes make
    // exactly 4096, which is why ExceptionText can be held to that size for both replies.
    const QString wide = "214 " + QString(3000, QChar(0x20ac)); // 3 bytes each in UTF-8
    for (const QString& reply : {ascii, wide}) {
        QFile::resize(log_.Path(), 0);
        events_.FTPStatus(&ftp_, reply);
        const QString line = Lines().value(0);
        const QString prefix = DT() + " [TRANSFER]: ";
        ASSERT_TRUE(line.startsWith(prefix));
        const QByteArray logged = line.mid(prefix.size()).toUtf8();
        EXPECT_LE(logged.size(), 4096);
        EXPECT_GE(logged.size(), 4096 - 3);
        // Leaves the last few bytes out of the comparison; 4090 is 4 + 1362 * 3, again a whole
        // number of characters.
        EXPECT_TRUE(reply.toUtf8().startsWith(logged.left(4090)));
        EXPECT_EQ(ExceptionText(FTPException(reply)).toUtf8().size(), 4096);
    }
    EXPECT_EQ(ExceptionText(FTPException("550 Short\r\n")), "550 Short\r\n");
}

TEST_F(FtpEventLogTest, DisconnectMarksTheSocketClosedUnlessExpected)
{
    state_.JobCancelled = false;
    events_.FTPDisconnect(&ftp_);
    EXPECT_TRUE(state_.SocketClosed);
    // Reset, so that the second disconnect would be seen setting it.
    state_.SocketClosed = false;
    state_.JobCancelled = true;
    events_.FTPDisconnect(&ftp_);
    EXPECT_FALSE(state_.SocketClosed);
    EXPECT_EQ(Lines(), (QStringList{DT() + " [TRANSFER]: Disconnected by peer !", DT() + " [TRANSFER]: Disconnected !"}));

    // Starts as true to show that the handler itself writes false.
    bool handled = true;
    events_.FTPInvalidHost(handled);
    EXPECT_FALSE(handled);
    EXPECT_EQ(Lines().last(), DT() + " [TRANSFER]: Invalid Host!");
}

TEST_F(FtpEventLogTest, TransactionsAnimateAroundTheirLogLines)
{
    events_.FTPTransactionStart(&ftp_);
    events_.FTPTransactionStop(&ftp_);
    // The hook gets its text with "Log: " in front, which the lines in the file do not have. The
    // tray starts before the first line is shown and stops after the last.
    EXPECT_EQ(view_.Calls, (QStringList{"tray 1", "Log: " + DT() + " [TRANSFER]: Transaction starts...", "clip 1",
                                        "Log: " + DT() + " [TRANSFER]: Transaction ends...", "tray 0", "clip 0"}));
}

// Between transfers the client counts no bytes, so the offset alone moves the bar.
// The bytes shown beside it are the whole file's, a resumed upload's too.
TEST_F(FtpEventLogTest, ProgressCountsTheRestartOffsetForDownloadsOnly)
{
    const struct {
        qint64 total, offset;
        bool download;
        QStringList calls;
        qint64 bytesSoFar;
    } cases[] = {
        {200, 50, true, {"progress 25", "bytes 50 of 200"}, 50},
        {3, 1, true, {"progress 33", "bytes 1 of 3"}, 1},
        {200, 200, true, {"progress 100", "bytes 200 of 200"}, 200},
        {200, 300, true, {}, -1},    // beyond the listed size: unchanged
        {0, 50, true, {}, -1},       // no size: no progress
        {200, 50, false, {"progress 0", "bytes 50 of 200"}, 50},
    };
    for (const auto& c : cases) {
        view_.Calls.clear();
        TFileCounters file{.TotalSize = c.total, .RestartOffset = c.offset, .BytesSoFar = -1};
        events_.CountInto(&file);
        c.download ? events_.FTPPacketRecvd(&ftp_) : events_.FTPPacketSent(&ftp_);
        events_.CountInto(nullptr);
        EXPECT_EQ(view_.Calls, c.calls) << c.total << " " << c.offset;
        EXPECT_EQ(file.BytesSoFar, c.bytesSoFar);
    }
}

} // namespace
