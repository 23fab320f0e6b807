// The socket core and its timer: status levels, start-up facts, errors,
// connection check, field extraction, the pumping wait and termination.
#include "SocketFixture.h"

#include "ByteQueue.h"
#include "NativeSocket.h"
#include "SocketText.h"
#include "ThreadTimer.h"

#include <cerrno>
#include <csignal>

namespace {

using CoreTest = SocketTest;

// ---- Thread timer ----

TEST_F(CoreTest, TimerTicksOnlyWhileEnabledWithIntervalAndHandler)
{
    // A new timer is enabled with an interval of 1000 ms but has no handler, so it does not tick
    // before SetOnTimer.
    TThreadTimer Timer;
    EXPECT_TRUE(Timer.Enabled());
    EXPECT_EQ(Timer.Interval(), 1000u);

    int Ticks = 0;
    Timer.SetInterval(10);
    Timer.SetOnTimer([&](QObject* Sender) {
        EXPECT_EQ(Sender, &Timer);
        ++Ticks;
    });
    EXPECT_TRUE(pumpFor([&] { return Ticks >= 3; })) << "a running timer keeps ticking";

    // Each of the three conditions alone stops it.
    const auto Silent = [&](auto Stop, auto Restart) {
        Stop();
        // The count is cleared after the stop, so earlier ticks do not matter. The wait has a
        // condition that never holds and thus lasts its full 100 ms, ten intervals; Restart then
        // gives the next case a running timer again.
        Ticks = 0;
        pumpUntil([] { return false; }, TWaitStart::CheckFirst, 100);
        EXPECT_EQ(Ticks, 0);
        Restart();
    };
    Silent([&] { Timer.SetInterval(0); }, [&] { Timer.SetInterval(10); });
    Silent([&] { Timer.SetEnabled(false); }, [&] { Timer.SetEnabled(true); });
    // The handler is copied before it is cleared, so that the same one can be put back.
    const TNotifyEvent Handler = Timer.OnTimer();
    Silent([&] { Timer.SetOnTimer({}); }, [&] { Timer.SetOnTimer(Handler); });

    Ticks = 0;
    EXPECT_TRUE(pumpFor([&] { return Ticks >= 1; })) << "ticks again once all three hold";
}

TEST_F(CoreTest, TimerKeepsTickingWhenItsHandlerRaisesAndStopsWhenDestroyed)
{
    // Ticks is declared before the timer because the handler refers to it and must not outlive it.
    int Ticks = 0;
    auto Timer = std::make_unique<TThreadTimer>();
    Timer->SetInterval(5);
    Timer->SetOnTimer([&](QObject*) {
        ++Ticks;
        throw Exception(QStringLiteral("handler failed"));
    });
    // A second tick proves that the exception of the first neither stopped the timer nor left the
    // event loop.
    EXPECT_TRUE(pumpFor([&] { return Ticks >= 2; }));
    Timer.reset();
    Ticks = 0;
    pumpUntil([] { return false; }, TWaitStart::CheckFirst, 50);
    EXPECT_EQ(Ticks, 0);
}

// ---- Status reporting ----

TEST_F(CoreTest, StatusTextsReachOnStatusByLevel)
{
    // A text passes if its level is not above ReportLevel, so a higher setting adds texts to those
    // of the lower ones. Disconnect() reports even on a socket that was never connected.
    struct Case {
        int Level;
        QStringList Expected;
    };
    const Case Cases[] = {
        {0, {}},
        {1, {"Request Close Socket"}},
        {8, {"Disconnecting", "Request Close Socket"}},
    };
    for (const Case& C : Cases) {
        TAsyncSocket Socket;
        // The Socket of the previous row also reports while it is destroyed, into the same list,
        // so the list is emptied before each row.
        Statuses.clear();
        Record(Socket, C.Level);
        Socket.Disconnect();
        EXPECT_EQ(Statuses, C.Expected) << "ReportLevel " << C.Level;
    }

    // "Checking Error In Error Manager" is the one text at level 16.
    TAsyncSocket Socket;
    Record(Socket, 8);
    // ErrorManager works on the last error that was recorded, so it is set right before the call.
    // EAGAIN is the tolerated WouldBlock, which keeps the call from raising.
    NativeSocket::SetLastErrorFromErrno(EAGAIN);
    Socket.ErrorManager(NativeSocket::WouldBlock);
    EXPECT_FALSE(Statuses.contains("Checking Error In Error Manager"));
    Socket.ReportLevel = 16;
    Socket.ErrorManager(NativeSocket::WouldBlock);
    EXPECT_TRUE(Statuses.contains("Checking Error In Error Manager"));
}

TEST_F(CoreTest, TextAboveTheLevelLeavesStatusTextAndARaisingHandlerIsHarmless)
{
    TAsyncSocket Socket;
    Socket.ReportLevel = 4;
    Socket.ReportStatus(4, QStringLiteral("kept"));
    // Level 8 is above ReportLevel 4, so this text is dropped and StatusText() keeps the one
    // before it.
    Socket.ReportStatus(8, QStringLiteral("too detailed"));
    EXPECT_EQ(Socket.StatusText(), "kept");

    bool Disconnected = false;
    Socket.ReportLevel = 8;
    // A raising status handler must not cut the close short: OnDisconnect still fires, and
    // StatusText() still takes the last text.
    Socket.OnStatus = [](QObject*, const QString&) { throw Exception(QStringLiteral("handler failed")); };
    Socket.OnDisconnect = [&](QObject*) { Disconnected = true; };
    EXPECT_NO_THROW(Socket.Disconnect());
    EXPECT_TRUE(Disconnected);
    EXPECT_EQ(Socket.StatusText(), "Request Close Socket");
}

// ---- Construction and destruction ----

TEST_F(CoreTest, OnlyTheFirstComponentGetsStartupFactsAndUsersAreCounted)
{
    // The count is shared by all components of the process, so one left over from an earlier test
    // would spoil the numbers below.
    const int Before = TAsyncSocket::WinsockUsers();
    ASSERT_EQ(Before, 0) << "no component outlives its test";
    auto First = std::make_unique<TAsyncSocket>();
    auto Second = std::make_unique<TAsyncSocket>();
    EXPECT_EQ(TAsyncSocket::WinsockUsers(), 2);
    // This has to be an ASSERT, since the entries 0 and 5 are read next and a shorter list would
    // be indexed out of range.
    ASSERT_EQ(First->SocketInfo().size(), 6);
    EXPECT_TRUE(First->SocketInfo()[0].startsWith("Version= "));
    EXPECT_TRUE(First->SocketInfo()[5].startsWith("Max Udp pack size= "));
    EXPECT_TRUE(Second->SocketInfo().isEmpty());
    EXPECT_GE(First->Socket(), 0);
    EXPECT_NE(First->Socket(), Second->Socket());

    First.reset();
    EXPECT_EQ(TAsyncSocket::WinsockUsers(), 1);
    Second.reset();
    EXPECT_EQ(TAsyncSocket::WinsockUsers(), 0);
}

TEST_F(CoreTest, DestroyingAnIdleComponentReportsTheCloseAndFiresOnDisconnect)
{
    // The handlers fire from the destructor at the end of the inner block, so the variables they
    // write to are declared outside it.
    QStringList Seen;
    int Disconnects = 0;
    {
        TAsyncSocket Socket;
        Socket.ReportLevel = 1;
        Socket.OnStatus = [&](QObject*, const QString& S) { Seen << S; };
        Socket.OnDisconnect = [&](QObject*) { ++Disconnects; };
    }
    EXPECT_EQ(Seen, QStringList{"Request Close Socket"});
    EXPECT_EQ(Disconnects, 1);
}

TEST_F(CoreTest, CloseOpensAFreshSocket)
{
    TAsyncSocket Socket;
    Socket.Disconnect();
    EXPECT_GE(Socket.Socket(), 0);
    EXPECT_FALSE(Socket.Connected());
}

// ---- Errors ----

TEST_F(CoreTest, ErrorManagerToleratesOneCodeIgnoresNotASocketAndRaisesTheRest)
{
    // Three outcomes are told apart. The tolerated code is passed over silently, ENOTSOCK fires
    // OnError with 10038 and an empty text but does not raise, and any other code, here
    // ECONNREFUSED, fires OnError and raises with the same text.
    struct Case {
        int Errno;
        bool Fired;
        quint16 Number;
        QString Text;
        bool Raises;
    };
    const Case Cases[] = {
        {EAGAIN, false, 0, {}, false},
        {ENOTSOCK, true, 10038, {}, false},
        {ECONNREFUSED, true, 10061, "Unknown Error No. 10061", true},
    };
    for (const Case& C : Cases) {
        TAsyncSocket Socket;
        bool Fired = false;
        quint16 Number = 0;
        QString Text;
        Socket.OnError = [&](QObject*, quint16 N, const QString& T) {
            Fired = true;
            Number = N;
            Text = T;
        };
        // The error is set after the component is built, because opening a socket may itself
        // change the last error.
        NativeSocket::SetLastErrorFromErrno(C.Errno);
        QString Result;
        bool Raised = false;
        try {
            Result = Socket.ErrorManager(NativeSocket::WouldBlock);
        } catch (const ESockError& E) {
            Raised = true;
            EXPECT_EQ(E.Message(), C.Text);
        }
        SCOPED_TRACE(C.Errno);
        EXPECT_EQ(Raised, C.Raises);
        EXPECT_EQ(Fired, C.Fired);
        EXPECT_EQ(Number, C.Number);
        EXPECT_EQ(Text, C.Text);
        EXPECT_TRUE(Result.isEmpty());
        // LastError() holds the Winsock number in all three rows, also where the code was
        // tolerated.
        EXPECT_EQ(Socket.LastError(), NativeSocket::WinsockError(C.Errno));
    }
}

TEST_F(CoreTest, ErrorNumbersKeepTheWinsockNumbering)
{
    // Callers see Winsock numbers and not errno values. There is no fixed offset between them: on
    // Linux EAGAIN is 11 and becomes 10035, while ENOTSOCK is 88 and becomes 10038, so codes are
    // mapped one by one.
    const std::pair<int, quint16> Cases[] = {
        {EAGAIN, 10035}, {ENOTSOCK, 10038}, {EADDRINUSE, 10048}, {ECONNRESET, 10054},
        {ENOTCONN, 10057}, {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065}};
    for (const auto& [Errno, Number] : Cases)
        EXPECT_EQ(NativeSocket::WinsockError(Errno), Number) << Errno;

    TAsyncSocket Socket;
    QString Text = QStringLiteral("kept");
    // For 10038 the caller's text is left untouched, not cleared, which is why it starts out as
    // "kept". For 10054 the text is written.
    Socket.LookupErrorMessage(10038, Text);
    EXPECT_EQ(Text, "kept");
    Text.clear();
    Socket.LookupErrorMessage(0, Text);
    EXPECT_EQ(Text, "");
    Socket.LookupErrorMessage(10054, Text);
    EXPECT_EQ(Text, "Unknown Error No. 10054");
}

TEST_F(CoreTest, ExceptionClassesCarryTheirMessages)
{
    try {
        // The exception is caught as its base ESockError, so callers that handle only the base
        // still get the specific text, through Message() as well as what().
        throw EAbortError();
    } catch (const ESockError& E) {
        EXPECT_EQ(E.Message(), "Socket send aborted");
        EXPECT_STREQ(E.what(), "Socket send aborted");
    }
}

// ---- Connection check ----

TEST_F(CoreTest, CheckConnectedGivesOnConnectionRequiredOneChance)
{
    TAsyncSocket Socket;
    // The more specific ESockError is caught first, since a handler for Exception placed before it
    // would take both and hide the difference.
    try {
        Socket.CheckConnected();
        FAIL() << "no exception";
    } catch (const ESockError&) {
        FAIL() << "a plain Exception was expected";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "Not Connected");
    }

    // Handled alone is not believed: the connection is tested again after the handler, and a
    // second failure raises without another call.
    int Calls = 0;
    Socket.OnConnectionRequired = [&](bool& Handled) {
        ++Calls;
        Handled = true; // claims success without connecting
    };
    EXPECT_THROW(Socket.CheckConnected(), Exception);
    EXPECT_EQ(Calls, 1);

    Socket.OnConnectionRequired = [&](bool& Handled) { Handled = false; };
    EXPECT_THROW(Socket.CheckConnected(), Exception);

    Socket.OnConnectionRequired = [&](bool& Handled) {
        // A connection made inside the handler satisfies the second test, so CheckConnected()
        // returns normally.
        ConnectPair(Socket);
        Handled = true;
    };
    EXPECT_NO_THROW(Socket.CheckConnected());
    EXPECT_TRUE(Socket.Connected());
}

// ---- Pure helpers ----

TEST(SocketText, DelimitedField)
{
    // Fields are counted from 1. A text without the delimiter is its own first field, a leading
    // delimiter makes the first field empty, and a number past the last field gives an empty text.
    struct Case {
        QString Text;
        int N;
        QString Field;
    };
    const Case Cases[] = {
        {"CWD incoming", 1, "CWD"},
        {"PWD", 1, "PWD"},
        {"RETR a b", 2, "a"},
        {"RETR a b", 3, "b"},
        {"RETR a", 3, ""},
        {" leading", 1, ""},
        {"", 1, ""},
    };
    for (const Case& C : Cases)
        EXPECT_EQ(TAsyncSocket::DelimitedField(C.Text, u' ', C.N), C.Field) << C.Text.toStdString() << " " << C.N;
}

TEST(SocketText, LeadingReplyCode)
{
    // Up to ten leading digits are read, and no digits give 0. A value above 32767 raises, as
    // 40000 does, and so does 1234567890, the first ten digits of the longer number. 9999999999
    // does not even fit 32 bits and gives 0 instead of an error.
    constexpr int RangeError = -1;
    const std::pair<QString, int> Cases[] = {
        {"550 No such file\r\n", 550},
        {"220-Welcome\r\n", 220},
        {"hello\r\n", 0},
        {"", 0},
        {"32767 max", 32767},
        {"40000 out of range", RangeError},
        {"12345678901", RangeError}, // ten digits are taken: 1234567890
        {"9999999999 too long for 32 bits", 0},
    };
    for (const auto& [Line, Code] : Cases) {
        if (Code == RangeError)
            EXPECT_THROW(LeadingReplyCode(Line), ERangeError) << Line.toStdString();
        else
            EXPECT_EQ(LeadingReplyCode(Line), Code) << Line.toStdString();
    }
}

TEST(SocketText, FindLineEndLooksPastNulBytes)
{
    // The result is the index of the first line feed, so "220 ok\r\n" gives 7 and "a\nb\n" gives
    // 1. The length is passed along, since a search that stops at NUL would miss the line feed at
    // index 3.
    const std::pair<std::string, qint64> Cases[] = {
        {"220 ok\r\n", 7}, {"no end", -1}, {"a\nb\n", 1}, {std::string("x\0y\n", 4), 3}, {"", -1}};
    for (const auto& [Data, End] : Cases)
        EXPECT_EQ(FindLineEnd(Data.data(), qint64(Data.size())), End);
}

TEST(ByteQueue, KeepsOrderAcrossTakesAndCompaction)
{
    TByteQueue Queue;
    std::string Expected;
    for (int Round = 0; Round < 200; ++Round) {
        // Pieces of 37 to 47 bytes go in and 20 or 50 come out, so takes rarely end where a piece
        // does, and the changing letter reveals bytes out of order. Round 0 asks for 50 bytes of
        // 37 and must get just those 37.
        const std::string Piece(37 + Round % 11, char('a' + Round % 26));
        Queue.Append(Piece.data(), qint64(Piece.size()));
        Expected += Piece;
        const qint64 Count = Round % 3 == 0 ? 50 : 20;
        const QByteArray Taken = Queue.Take(Count);
        ASSERT_EQ(Taken.toStdString(), Expected.substr(0, size_t(Count)));
        Expected.erase(0, size_t(Count));
        ASSERT_EQ(Queue.Size(), qint64(Expected.size()));
        ASSERT_EQ(std::string(Queue.Data(), size_t(Queue.Size())), Expected);
    }
    // The count is far above what is left, so this take must empty the queue without failing.
    EXPECT_EQ(Queue.Take(1 << 20).size(), qsizetype(Expected.size()));
    EXPECT_TRUE(Queue.IsEmpty());
}

// ---- Waiting and termination ----

TEST_F(CoreTest, PumpUntilEndsByConditionTimeOrTermination)
{
    bool Flag = false;
    soon([&] { Flag = true; });
    EXPECT_EQ(pumpUntil([&] { return Flag; }), TWaitResult::Done);
    EXPECT_EQ(pumpUntil([] { return false; }, TWaitStart::CheckFirst, 10), TWaitResult::TimedOut);

    soon([] { setApplicationTerminating(); });
    // This wait has no condition that could hold and is given no bound, so the termination queued
    // above has to end it.
    EXPECT_EQ(pumpUntil([] { return false; }), TWaitResult::Terminated);
    setApplicationTerminating(false);

    // A pass-first wait runs what is pending before its first test, yet never
    // blocks when the condition already holds.
    bool Ran = false;
    soon([&] { Ran = true; });
    EXPECT_EQ(pumpUntil([] { return true; }, TWaitStart::PassFirst), TWaitResult::Done);
    EXPECT_TRUE(Ran);
}

TEST_F(CoreTest, TerminationEndsAWaitAsACancel)
{
    TAsyncSocket Socket;
    ConnectPair(Socket);
    soon([] { setApplicationTerminating(); });
    // The peer never sends the five bytes, so Read is still waiting when the queued action sets
    // the flag.
    EXPECT_THROW(Socket.Read(5), EAbortError);
    EXPECT_FALSE(Socket.Canceled()) << "EAbortError clears Canceled";
    setApplicationTerminating(false);
}

TEST_F(CoreTest, SigtermSetsTheTerminatingFlagAndWakesTheWait)
{
    // This must come before the signal is sent, because the default action of SIGTERM would end
    // the test process.
    installTerminationHandling();
    TAsyncSocket Socket;
    ConnectPair(Socket);
    soon([] { ::kill(::getpid(), SIGTERM); });
    EXPECT_THROW(Socket.Read(5), EAbortError);
    EXPECT_TRUE(applicationTerminating());
    setApplicationTerminating(false);
}

TEST_F(CoreTest, QuitSetsTheTerminatingFlag)
{
    installTerminationHandling();
    // The quit is queued because it has no effect before exec() is running.
    soon([] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    EXPECT_TRUE(applicationTerminating());
    setApplicationTerminating(false);
}

TEST_F(CoreTest, CancelSetsTheFlagAndReportsIt)
{
    TAsyncSocket Socket;
    Record(Socket, 8);
    // On an idle component a cancel raises nothing; it sets the flag and reports one text.
    Socket.Cancel();
    EXPECT_TRUE(Socket.Canceled());
    EXPECT_EQ(Statuses, QStringList{"Canceling"});
}

} // namespace
