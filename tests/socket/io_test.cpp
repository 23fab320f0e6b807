// Buffered I/O on real loopback connections: lines, blocks, transactions,
// and files streamed out and captured, with cancel and failure paths.
#include "SocketFixture.h"

#include "SocketMessage.h"
#include "TokenBucket.h"

#include <FileSizeLimit.h>

#include <QFile>
#include <QTemporaryDir>

#include <future>
#include <random>

namespace {

// Runs one TAsyncSocket on the test thread against a plain peer over a real connection. SetUp
// links Socket to Peer; tests then write, read, stream or capture, and compare what arrived with
// what was sent. Calls such as SendFile hold the test thread until they finish, so bulk peer work
// runs on a std::async thread, and cancels or late sends are queued with soon to run while the
// component waits. An upload needs FinishUpload before the future from PeerReadsAll is read, since
// that reader waits for the close.
class IoTest : public SocketTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first because ConnectPair and Peer come from it. A fatal failure
        // in SetUp makes GoogleTest skip the test body.
        SocketTest::SetUp();
        ASSERT_TRUE(Dir.isValid());
        ConnectPair(Socket);
    }

    QString Path(const QString& Name) const { return Dir.filePath(Name); }

    // The fixed seed gives the same bytes for the same size on each run, so tests can compare
    // against the value they wrote. Varied bytes also expose swapped or repeated chunks, which a
    // constant fill would hide.
    static std::string Pattern(qint64 Size)
    {
        std::string Bytes(size_t(Size), '\0');
        std::mt19937 Random(42);
        for (char& Byte : Bytes)
            Byte = char(Random());
        return Bytes;
    }

    // An ASSERT returns only from this helper, so the calling test goes on after a failure here.
    // The QFile destructor closes the file, so the data is written out before the component opens
    // it.
    static void WriteFile(const QString& Name, const std::string& Bytes)
    {
        QFile File(Name);
        ASSERT_TRUE(File.open(QIODevice::WriteOnly));
        ASSERT_EQ(File.write(Bytes.data(), qint64(Bytes.size())), qint64(Bytes.size()));
    }

    // Uses EXPECT because ASSERT needs a void function. If the file can't be opened, the test is
    // marked failed and an empty string comes back.
    static std::string ReadFile(const QString& Name)
    {
        QFile File(Name);
        EXPECT_TRUE(File.open(QIODevice::ReadOnly));
        return File.readAll().toStdString();
    }

    // Exactly Count bytes from the peer, on this thread (small amounts only).
    std::string PeerReceives(size_t Count)
    {
        // Each pass asks only for what is still lacking, so later bytes stay for the next call. A
        // timeout or close ends the loop early, and the short string then fails the caller's
        // comparison. No events are pumped here, so the component must already have sent its data.
        std::string Bytes;
        while (Bytes.size() < Count)
            if (Peer.receive(Bytes, Count - Bytes.size(), 5s) != PlainSocket::Result::Ok)
                break;
        return Bytes;
    }

    // The peer reads everything until the component closes, on a thread.
    std::future<std::string> PeerReadsAll()
    {
        // Keep the returned future in a variable: the destructor of a std::async future waits for
        // its thread, so a discarded one would block on the spot. A local one also ends the thread
        // before the fixture and its Peer are destroyed.
        return std::async(std::launch::async, [this] {
            std::string All;
            Peer.readAll(All, 30s);
            return All;
        });
    }

    // The peer sends Bytes and closes, on a thread.
    std::future<void> PeerSendsAndCloses(std::string Bytes)
    {
        // The closure owns the bytes, so the caller may pass a temporary that is gone before the
        // thread has sent it.
        return std::async(std::launch::async, [this, Bytes = std::move(Bytes)] {
            Peer.sendAll(Bytes, 30s);
            Peer.close();
        });
    }

    // Pumps events until at least Count bytes have moved into the component's own buffer. Tests
    // that depend on data being there beforehand call this first, since a peer's send alone
    // doesn't show that it has been read.
    void BufferHolds(qint64 Count)
    {
        ASSERT_TRUE(pumpFor([&] { return Socket.ReceiveBufferSize() >= Count; }));
    }

    // Sends the rest of an upload so the peer sees it whole, then closes.
    void FinishUpload()
    {
        // With lingering off, a close leaves the system to deliver what is still queued. Lingering
        // with a time of zero would reset the connection and could cut off the end of the upload.
        Socket.SetLingerOption(false, 0);
        Socket.Disconnect();
    }

    // 2 MB/s, bursts of 400000 bytes: a file of three chunks waits for the
    // budget a few times. Records the largest piece that moved at once.
    std::shared_ptr<TTokenBucket> LimitRate()
    {
        // The socket and the test share the bucket, so the test can ask for its burst size after
        // the transfer.
        auto Budget = std::make_shared<TTokenBucket>(2000000, TTokenBucket::TClock::now());
        Socket.SetRateLimit(Budget);
        // The component's counts are running totals, so one piece is the difference between two
        // successive totals. Totals of 400000 and then 650000 give pieces of 400000 and 250000,
        // and Largest stays 400000. Counted starts at 0 and is not reset, so this suits one
        // transfer per test.
        const auto Piece = [this](qint64 Count) {
            Largest = qMax(Largest, Count - Counted);
            Counted = Count;
        };
        Socket.OnPacketSent = [this, Piece](QObject*) { Piece(Socket.SentCount()); };
        Socket.OnPacketRecvd = [this, Piece](QObject*) { Piece(Socket.ReceivedCount()); };
        return Budget;
    }

    // Declared before Socket and so destroyed after it: the component is gone before the directory
    // and its files are removed.
    QTemporaryDir Dir;
    TAsyncSocket Socket;
    qint64 Largest = 0;
    qint64 Counted = 0;
};

// ---- Sending text ----

TEST_F(IoTest, WritelnSendsTheTextWithCrLf)
{
    Record(Socket, 8);
    Socket.Writeln(QStringLiteral("QUIT"));
    EXPECT_EQ(PeerReceives(6), "QUIT\r\n");
    ASSERT_GE(Statuses.size(), 3);
    // Only the first three statuses are compared, as others may follow. Their order shows Writeln
    // passing through Write to the buffer send.
    EXPECT_EQ(Statuses.mid(0, 3), (QStringList{"Writeln", "Write", "Sending Buffer"}));
    EXPECT_TRUE(Socket.SendDone());
    EXPECT_EQ(Socket.SentCount(), 6);
}

TEST_F(IoTest, WriteEndsAtANulAndAnEmptyWriteReturns)
{
    // The explicit lengths keep the NUL inside the strings. Two bytes go out here, none from the
    // next two writes and three from Writeln, which makes the five expected below. The final X
    // shows that the earlier writes neither blocked nor left anything behind.
    Socket.Write(QString::fromLatin1("AB\0CD", 5));
    Socket.Write(QString());
    Socket.Write(QString::fromLatin1("\0hidden", 7));
    Socket.Writeln(QStringLiteral("X"));
    EXPECT_EQ(PeerReceives(5), "ABX\r\n");
}

TEST_F(IoTest, SendBufferOnACanceledComponentSendsNothingAndRaisesNothing)
{
    Socket.Cancel();
    EXPECT_NO_THROW(Socket.Writeln(QStringLiteral("LOST")));
    EXPECT_TRUE(Socket.Canceled());
    // The flag stays set after the dropped line, so sending works again only once it is cleared.
    // Had LOST merely been queued, its bytes would come ahead of NEXT.
    Socket.SetCanceled(false);
    Socket.Writeln(QStringLiteral("NEXT"));
    EXPECT_EQ(PeerReceives(6), "NEXT\r\n");
}

TEST_F(IoTest, CancelWhileTheSocketTakesNothingRaisesAbort)
{
    // The peer never reads, so the queue cannot drain.
    const std::string Big(8 << 20, 'x');
    // The cancel has to come through the event loop, because the writes below hold this thread.
    // They offer up to 1000 * 16384 = 16384000 bytes, so a Write ends up waiting for room and the
    // cancel reaches it there.
    soon([&] { Socket.Cancel(); });
    try {
        for (int I = 0; I < 1000; ++I)
            Socket.Write(QString::fromLatin1(Big.data(), 16384));
        FAIL() << "the peer took everything";
    } catch (const EAbortError& E) {
        EXPECT_EQ(E.Message(), "Socket send aborted");
    }
    // Raising the abort also clears the flag, so the component can be used again without
    // SetCanceled(false).
    EXPECT_FALSE(Socket.Canceled());
}

TEST_F(IoTest, SendingOnAClosedConnectionEndsAndTheReplyIs421)
{
    Peer.close();
    // Waits until the component itself has noticed the close, so the transaction starts on a
    // connection known to be gone. The peer sent no 421; the component supplies that reply.
    ASSERT_TRUE(pumpFor([&] { return !Socket.Connected(); }));
    EXPECT_EQ(Socket.Transaction(QStringLiteral("USER anonymous")), "421 Disconnected");
    EXPECT_EQ(Socket.ReplyCode(), 421);
}

// ---- Reading lines ----

TEST_F(IoTest, ALineInTwoPiecesIsReadWhole)
{
    int Arrivals = 0;
    // The rest of the line is sent from the first arrival's event, so ReadLn can't find a line end
    // in what arrived first and has to wait again. The count keeps the second arrival from sending
    // more.
    Socket.OnDataAvailable = [&](QObject*) {
        if (++Arrivals == 1)
            PeerSends("lo\r\n");
    };
    PeerSends("220 Hel");
    QString Line;
    Socket.ReadLn(Line);
    EXPECT_EQ(Line, "220 Hello\r\n");
    EXPECT_EQ(Arrivals, 2);
}

TEST_F(IoTest, TwoLinesInOnePacketAreReadOneByOne)
{
    PeerSends("220-first\r\n220 second\n");
    QString Line;
    Socket.ReadLn(Line);
    EXPECT_EQ(Line, "220-first\r\n");
    // The second line is 10 characters and a bare LF, 11 bytes in all. It stays buffered for the
    // next ReadLn, and a LF without CR ends a line too.
    EXPECT_EQ(Socket.ReceiveBufferSize(), 11);
    Socket.ReadLn(Line);
    EXPECT_EQ(Line, "220 second\n");
    EXPECT_EQ(Socket.ReceiveBufferSize(), 0);
}

TEST_F(IoTest, AnUnfinishedLineWaitsUntilCanceled)
{
    TAsyncSocket Other;
    // Peer is now the far end of Other, so PeerSends no longer reaches Socket.
    ConnectPair(Other);
    int CanceledEvents = 0;
    Other.OnCanceled = [&](QObject*) { ++CanceledEvents; };
    PeerSends("220 partial");
    ASSERT_TRUE(pumpFor([&] { return Other.ReceiveBufferSize() == 11; }));
    // A preset value shows that a canceled ReadLn leaves the caller's string untouched instead of
    // emptying it.
    QString Line = QStringLiteral("previous");
    soon([&] { Other.Cancel(); });
    Other.ReadLn(Line);
    EXPECT_EQ(Line, "previous");
    EXPECT_TRUE(Other.Canceled()) << "ReadLn leaves Canceled set";
    EXPECT_GE(CanceledEvents, 1);
    EXPECT_EQ(Other.ReceiveBufferSize(), 11) << "nothing is lost";
}

TEST_F(IoTest, ANulBeforeTheLfStillEndsTheLine)
{
    TAsyncSocket Other;
    ConnectPair(Other);
    // The length of 9 counts the NUL and the CR LF; without it the string would stop after "220
    // a". Reading keeps an embedded NUL, whereas Write ends its text at one.
    PeerSends(std::string("220 a\0b\r\n", 9));
    QString Line;
    Other.ReadLn(Line);
    EXPECT_EQ(Line, QString::fromUtf8("220 a\0b\r\n", 9));
}

TEST_F(IoTest, APartialLineAfterThePeerClosedIsDisconnected)
{
    TAsyncSocket Other;
    ConnectPair(Other);
    PeerSends("220 partial");
    Peer.close();
    // Both conditions matter: the 11 bytes must be buffered and the close noticed before ReadLn is
    // called, so that the result doesn't depend on which came first.
    ASSERT_TRUE(pumpFor([&] { return Other.ReceiveBufferSize() == 11 && !Other.Connected(); }));
    QString Line;
    Other.ReadLn(Line);
    EXPECT_EQ(Line, "421 Disconnected");
    // The flag stays clear, which lets a caller tell a lost connection from a cancel.
    EXPECT_FALSE(Other.Canceled());
    EXPECT_EQ(Other.ReceiveBufferSize(), 11) << "the partial line stays buffered";
}

TEST_F(IoTest, AFloodBeyond64KiBIsReadWhole)
{
    const std::string Flood(100 * 1024, 'f');
    // Sent from a thread because the peer may have to wait until ReadLn on this thread has drained
    // the connection.
    auto Sending = std::async(std::launch::async, [&] { Peer.sendAll(Flood + "\r\n220 next\r\n", 30s); });
    QString Line;
    Socket.ReadLn(Line);
    EXPECT_EQ(Line.size(), qsizetype(Flood.size() + 2));
    Sending.get();

    auto Again = std::async(std::launch::async, [&] { Peer.sendAll(Flood, 30s); });
    Again.get();
    // The 10 extra bytes are "220 next\r\n", left over from the first send: 102400 + 10 = 102410.
    BufferHolds(qint64(Flood.size() + 10));
    // Read(0) takes all of it, so the next command's reply is read cleanly.
    EXPECT_EQ(Socket.Read(0).size(), qsizetype(Flood.size() + 10));
    PeerSends("200 ok\r\n");
    Socket.ReadLn(Line);
    EXPECT_EQ(Line, "200 ok\r\n");
}

// ---- Reading blocks ----

TEST_F(IoTest, ReadTakesExactlyTheCountOrEverything)
{
    // A count of 0 means whatever is buffered, so an empty buffer gives an empty result at once
    // instead of a wait.
    EXPECT_EQ(Socket.Read(0), "");
    PeerSends("0123456789");
    BufferHolds(10);
    EXPECT_EQ(Socket.Read(4), "0123");
    EXPECT_EQ(Socket.Read(0), "456789");
    EXPECT_EQ(Socket.ReceiveBufferSize(), 0);

    PeerSends("abc");
    BufferHolds(3);
    // Three bytes are buffered and five are wanted. The last two are sent only while Read is
    // waiting, so it must join both arrivals.
    soon([&] { PeerSends("de"); });
    EXPECT_EQ(Socket.Read(5), "abcde");
}

TEST_F(IoTest, ACanceledReadRaisesAndKeepsWhatWasBuffered)
{
    PeerSends("abc");
    BufferHolds(3);
    soon([&] { Socket.Cancel(); });
    EXPECT_THROW(Socket.Read(5), EAbortError);
    // Unlike ReadLn, which leaves Canceled set, Read reports the cancel by raising and clears the
    // flag.
    EXPECT_FALSE(Socket.Canceled());
    EXPECT_EQ(Socket.ReceiveBufferSize(), 3);
}

// ---- Transactions ----

TEST_F(IoTest, TransactionReadsOneReplyLineAndItsCode)
{
    // The code comes from the number at the start of the line, and is 0 when there is none.
    // "230-More" shows that a single line is taken as the reply even when its dash announces
    // further lines.
    const std::pair<std::string, int> Cases[] = {
        {"550 No such file\r\n", 550}, {"hello\r\n", 0}, {"230-More\r\n", 230}};
    Record(Socket, 1);
    for (const auto& [Reply, Code] : Cases) {
        Statuses.clear();
        // The reply is sent ahead of the command, so no second thread is needed to answer while
        // Transaction holds this one.
        PeerSends(Reply);
        const QString Line = Socket.Transaction(QStringLiteral("NOOP"));
        EXPECT_EQ(Line.toStdString(), Reply);
        EXPECT_EQ(Socket.LastReply(), Line);
        EXPECT_EQ(Socket.ReplyCode(), Code);
        EXPECT_EQ(Statuses, QStringList{Line}) << "the reply line is reported at level 1";
        // Also removes the command from the peer's side, so the next round compares only its own
        // six bytes.
        EXPECT_EQ(PeerReceives(6), "NOOP\r\n");
    }

    PeerSends("40000 beyond 16 bits\r\n");
    // 40000 is above 32767, the largest signed 16-bit value, so the code is rejected instead of
    // wrapping round.
    EXPECT_THROW(Socket.Transaction(QStringLiteral("NOOP")), ERangeError);
}

TEST_F(IoTest, ACanceledTransactionGivesAnEmptyReply)
{
    Record(Socket, 1);
    PeerSends("200 stale\r\n");
    // Leaves a reply and the code 200 behind, so the empty reply and 0 checked below prove that
    // both were reset.
    Socket.Transaction(QStringLiteral("NOOP"));
    // Canceled once the command is out and the reply is awaited.
    Statuses.clear();
    Socket.ReportLevel = 8;
    // The status text is the trigger: ReadLn is reported once the command has been written, so the
    // cancel falls into the wait for the reply. Level 8 is needed to see that status. Only texts
    // starting with 200 are kept, which would reveal the stale reply being reported again.
    Socket.OnStatus = [&](QObject*, const QString& Status) {
        if (Status == "ReadLn")
            soon([&] { Socket.Cancel(); });
        else if (Status.startsWith("200"))
            Statuses << Status;
    };
    EXPECT_EQ(Socket.Transaction(QStringLiteral("NOOP")), "");
    EXPECT_EQ(Socket.ReplyCode(), 0);
    EXPECT_TRUE(Statuses.isEmpty()) << "nothing reported at level 1";
}

TEST_F(IoTest, TheReplyIs421WhenThePeerClosesBeforeAnswering)
{
    auto Closing = std::async(std::launch::async, [&] {
        std::string Command;
        // The command is read before closing, because a close with unread data would reset the
        // connection instead of ending it in order.
        Peer.readLine(Command, 10s);
        Peer.close();
        return Command;
    });
    EXPECT_EQ(Socket.Transaction(QStringLiteral("PASS secret")), "421 Disconnected");
    EXPECT_EQ(Socket.ReplyCode(), 421);
    EXPECT_EQ(Closing.get(), "PASS secret");
}

// ---- Sending files ----

// Each path a plain connection may send a file by (sendfile, or a copy
// through the program), forced for the test.
class SendPathTest : public IoTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        qputenv("KOLBREX_FILE_SEND", GetParam());
        IoTest::SetUp();
    }
    void TearDown() override
    {
        IoTest::TearDown();
        qunsetenv("KOLBREX_FILE_SEND");
    }
};
INSTANTIATE_TEST_SUITE_P(Paths, SendPathTest, ::testing::Values("sendfile", "copy"));

TEST_P(SendPathTest, SendFileStreamsTheWholeFileInChunks)
{
    const std::string Bytes = Pattern(2 * ChunkSize + 1000);
    WriteFile(Path("out.bin"), Bytes);
    int Packets = 0;
    Socket.OnPacketSent = [&](QObject* Sender) {
        EXPECT_EQ(Sender, &Socket);
        EXPECT_TRUE(Socket.TransferActive());
        ++Packets;
    };
    auto Received = PeerReadsAll();
    Socket.SendFile(Path("out.bin"));
    EXPECT_EQ(Socket.SentCount(), qint64(Bytes.size()));
    EXPECT_EQ(Socket.TransferSize(), qint64(Bytes.size()));
    EXPECT_GE(Packets, 3);
    EXPECT_FALSE(Socket.TransferActive());
    FinishUpload();
    EXPECT_TRUE(Received.get() == Bytes) << "the peer received the file byte for byte";
}

TEST_P(SendPathTest, SendFileOfAnEmptyFileReturnsAtOnceAndResumeStartsAtTheOffset)
{
    WriteFile(Path("empty"), "");
    int Packets = 0;
    Socket.OnPacketSent = [&](QObject*) { ++Packets; };
    Socket.SendFile(Path("empty"));
    EXPECT_EQ(Socket.SentCount(), 0);
    EXPECT_EQ(Socket.TransferSize(), 0);
    EXPECT_EQ(Packets, 0);

    const std::string Bytes = Pattern(5000);
    WriteFile(Path("resume.bin"), Bytes);
    TAsyncSocket::ResumeTransfer = true;
    TAsyncSocket::ResumeOffset = 1000;
    auto Received = PeerReadsAll();
    Socket.SendFile(Path("resume.bin"));
    EXPECT_EQ(Socket.SentCount(), 5000) << "the offset counts as sent";
    FinishUpload();
    EXPECT_TRUE(Received.get() == Bytes.substr(1000));
}

TEST_F(IoTest, SendFileCanceledRaisesAbortAndRestoresMemoryMode)
{
    WriteFile(Path("big.bin"), Pattern(16 << 20)); // more than the socket buffers hold
    // Nobody reads at the peer, so the send gets stuck partway and the cancel finds it waiting.
    soon([&] { Socket.Cancel(); });
    EXPECT_THROW(Socket.SendFile(Path("big.bin")), EAbortError);
    EXPECT_FALSE(Socket.Canceled());
    EXPECT_FALSE(Socket.TransferActive());
    EXPECT_LT(Socket.SentCount(), 16 << 20);
}

TEST_F(IoTest, SendFileFailsWhenTheFileIsMissingOrThePeerGoesAway)
{
    EXPECT_THROW(Socket.SendFile(Path("missing")), EFileError);
    EXPECT_FALSE(Socket.TransferActive());

    WriteFile(Path("big.bin"), Pattern(32 << 20));
    Peer.close(); // unread data makes the peer reset the connection
    try {
        Socket.SendFile(Path("big.bin"));
        FAIL() << "a send to a vanished peer reported success";
    } catch (const EAbortError&) {
        FAIL() << "not canceled";
    } catch (const ESockError& E) {
        // Only the start of the message is checked, because the error number depends on how the
        // broken connection shows up.
        EXPECT_TRUE(E.Message().startsWith("Unknown Error No. ")) << E.Message().toStdString();
    }
    EXPECT_FALSE(Socket.TransferActive());
}

// The peer takes a part, then resets the connection while the socket buffers
// are full: the send fails at once instead of waiting for a write event that
// never comes.
TEST_P(SendPathTest, SendFileFailsAtOnceWhenThePeerResetsMidway)
{
    WriteFile(Path("big.bin"), Pattern(32 << 20));
    auto Resetting = std::async(std::launch::async, [&] {
        std::string Part;
        Peer.receive(Part, 1 << 20, 10s);
        Peer.close(); // with unread data: a reset
    });
    try {
        Socket.SendFile(Path("big.bin"));
        FAIL() << "a send to a vanished peer reported success";
    } catch (const ESockError& E) {
        EXPECT_TRUE(E.Message().startsWith("Unknown Error No. ")) << E.Message().toStdString();
    }
    Resetting.get();
    EXPECT_LT(Socket.SentCount(), 32 << 20);
    EXPECT_FALSE(Socket.TransferActive());
}

TEST_F(IoTest, APacketHandlerThatPumpsDoesNotStallTheTransfer)
{
    const std::string Bytes = Pattern(4 * ChunkSize);
    WriteFile(Path("out.bin"), Bytes);
    // Pumping inside the handler can deliver the socket's events while SendFile is still busy with
    // a piece. The transfer must not end up waiting for an event that was already used up there.
    Socket.OnPacketSent = [](QObject*) { processPendingEvents(); };
    auto Received = PeerReadsAll();
    Socket.SendFile(Path("out.bin"));
    FinishUpload();
    EXPECT_TRUE(Received.get() == Bytes);
}

// ---- Capturing files ----

TEST_F(IoTest, CaptureFileWritesEverythingUntilThePeerCloses)
{
    PeerSends("early ");
    // These six bytes are in the component's buffer before the capture starts, so it has to write
    // them to the file ahead of anything new, and count them.
    BufferHolds(6);
    const std::string Rest = Pattern(3 * ChunkSize + 123);
    int Packets = 0;
    Socket.OnPacketRecvd = [&](QObject*) { ++Packets; };
    auto Sending = PeerSendsAndCloses(Rest);
    Socket.CaptureFile(Path("in.bin"));
    Sending.get();
    EXPECT_TRUE(ReadFile(Path("in.bin")) == "early " + Rest);
    EXPECT_EQ(Socket.ReceivedCount(), qint64(6 + Rest.size()));
    EXPECT_GE(Packets, 1);
    EXPECT_FALSE(Socket.TransferActive());
    EXPECT_EQ(Socket.ReceiveBufferSize(), 0) << "the buffered bytes went into the file";
}

// A digest taken on the way must see exactly the file's bytes, in order:
// those sent from a resume offset on (read by the component itself then, not
// sent by the kernel from the page cache), and those captured, including
// what was buffered before the capture began.
TEST_F(IoTest, FileDataShowsEverySentByteAsItPasses)
{
    std::string Seen;
    // Blocks are appended in the order of the calls, so a gap, a repeat or a swap makes Seen
    // differ from the file.
    Socket.OnFileData = [&](const char* Bytes, qint64 Size) { Seen.append(Bytes, std::size_t(Size)); };
    const std::string Bytes = Pattern(3 * ChunkSize + 777);
    WriteFile(Path("out.bin"), Bytes);
    TAsyncSocket::ResumeTransfer = true;
    TAsyncSocket::ResumeOffset = 1000;
    auto Received = PeerReadsAll();
    Socket.SendFile(Path("out.bin"));
    FinishUpload();
    EXPECT_TRUE(Received.get() == Bytes.substr(1000));
    EXPECT_TRUE(Seen == Bytes.substr(1000)) << Seen.size() << " bytes seen";
}

TEST_F(IoTest, FileDataShowsEveryCapturedByteAsItPasses)
{
    std::string Seen;
    Socket.OnFileData = [&](const char* Bytes, qint64 Size) { Seen.append(Bytes, std::size_t(Size)); };
    PeerSends("early ");
    BufferHolds(6);
    const std::string Rest = Pattern(3 * ChunkSize + 777);
    auto Sending = PeerSendsAndCloses(Rest);
    Socket.CaptureFile(Path("in.bin"));
    Sending.get();
    EXPECT_TRUE(Seen == "early " + Rest) << Seen.size() << " bytes seen";
}

TEST_F(IoTest, CaptureFileAfterThePeerClosedReturnsAtOnce)
{
    PeerSends("all of it");
    Peer.close();
    // The close has been handled before the capture begins, so CaptureFile can't rely on a further
    // close event to end it. It must save the nine buffered bytes and return.
    ASSERT_TRUE(pumpFor([&] { return !Socket.Connected(); }));
    Socket.CaptureFile(Path("in.bin"));
    EXPECT_EQ(ReadFile(Path("in.bin")), "all of it");
    EXPECT_EQ(Socket.ReceivedCount(), 9);
}

TEST_F(IoTest, CaptureFileWithResumeAppends)
{
    WriteFile(Path("in.bin"), "old,");
    TAsyncSocket::ResumeTransfer = true;
    auto Sending = PeerSendsAndCloses("new");
    Socket.CaptureFile(Path("in.bin"));
    Sending.get();
    EXPECT_EQ(ReadFile(Path("in.bin")), "old,new");
    // Only the new bytes count here, not the four already in the file, unlike SendFile, where the
    // offset is included.
    EXPECT_EQ(Socket.ReceivedCount(), 3);
}

TEST_F(IoTest, CaptureFileCanceledKeepsThePartialFile)
{
    PeerSends("partial");
    BufferHolds(7);
    // The peer stays connected and sends no more, so the capture would not end without the cancel.
    soon([&] { Socket.Cancel(); });
    EXPECT_THROW(Socket.CaptureFile(Path("in.bin")), EAbortError);
    EXPECT_FALSE(Socket.Canceled());
    EXPECT_EQ(ReadFile(Path("in.bin")), "partial");
}

TEST_F(IoTest, CaptureFileReportsFilesItCannotOpenOrWrite)
{
    PeerSends("kept");
    BufferHolds(4);
    // Opening fails before the buffered bytes are taken, which is why they can still be read
    // afterwards.
    EXPECT_THROW(Socket.CaptureFile(Path("no/such/dir/in.bin")), EFileError);
    EXPECT_FALSE(Socket.TransferActive());
    EXPECT_EQ(Socket.Read(0), "kept") << "the buffer is as before";

    // A file that cannot take the data (past the size limit here, like a full
    // disk): the lost data fails the capture instead of vanishing.
    auto Sending = PeerSendsAndCloses(Pattern(100000));
    try {
        // Half of the 100000 bytes fit, so the failure comes partway through. The object is
        // destroyed on leaving the try block, before the handler looks at the error.
        const kolbrex::test::TFileSizeLimit Limit(50000);
        Socket.CaptureFile(Path("in.bin"));
        ADD_FAILURE() << "the capture ignored the failed write";
    } catch (const EFileError& E) {
        EXPECT_EQ(E.Errno(), EFBIG);
        EXPECT_TRUE(E.Message().endsWith(": " + Path("in.bin"))) << E.Message().toStdString();
    }
    Sending.get();
}

TEST_F(IoTest, ResumeNeedsAnExistingFile)
{
    TAsyncSocket::ResumeTransfer = true;
    EXPECT_THROW(Socket.CaptureFile(Path("absent")), EFileError);
    // A refused resume must not leave behind an empty file created by the attempt to open it.
    EXPECT_FALSE(QFile::exists(Path("absent")));
}

// ---- A rate limit ----

TEST_F(IoTest, ALimitedSendFileSendsTheWholeFileInPiecesOfABurstAtMost)
{
    const auto Budget = LimitRate();
    const std::string Bytes = Pattern(3 * ChunkSize + 123);
    WriteFile(Path("out.bin"), Bytes);
    auto Received = PeerReadsAll();
    Socket.SendFile(Path("out.bin"));
    EXPECT_EQ(Socket.SentCount(), qint64(Bytes.size()));
    FinishUpload();
    EXPECT_TRUE(Received.get() == Bytes) << "the peer received the file byte for byte";
    // Compares the largest step between two packet events with the burst, so a piece sent without
    // regard to the budget would show.
    EXPECT_LE(Largest, Budget->Burst());
}

TEST_F(IoTest, ALimitedCaptureFileTakesEverythingInPiecesOfABurstAtMost)
{
    const auto Budget = LimitRate();
    const std::string Bytes = Pattern(3 * ChunkSize + 123);
    // The peer sends without a limit of its own, so only the component's budget keeps the pieces
    // small.
    auto Sending = PeerSendsAndCloses(Bytes);
    Socket.CaptureFile(Path("in.bin"));
    Sending.get();
    EXPECT_TRUE(ReadFile(Path("in.bin")) == Bytes);
    EXPECT_EQ(Socket.ReceivedCount(), qint64(Bytes.size()));
    EXPECT_LE(Largest, Budget->Burst());
}

} // namespace
