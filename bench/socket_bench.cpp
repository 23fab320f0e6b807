// Socket benchmark: streams a file through TAsyncSocket::SendFile in one
// process into TAsyncSocket::CaptureFile in another over loopback, and beside
// it, in the same run, the same file through a plain blocking TCP copy
// (read/send and recv/write loops). Prints MB/s, CPU seconds (both processes)
// and peak RSS (the larger process) of each, and their ratio, and checks that
// every received file is byte-identical to the source.
//
//   socket_bench [size-MiB = 1024] [rounds = 3]
//
// The same binary plays the sender and the receiver (hidden first arguments
// "send" and "receive"), so each side's CPU time and peak RSS are its own.
#include "AsyncSocket.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn, so each side runs with the environment of the orchestrating process.
extern char** environ;

namespace {

// What one read or recv of the plain copy may take. Both plain loops allocate one buffer of this
// size, so it is part of their peak RSS too.
constexpr size_t PlainChunk = 256 * 1024;

// Ends whichever process calls it. In a side of the copy, the exit status 1 is what Wait in the
// orchestrating process sees, so one failed side ends the whole benchmark.
[[noreturn]] void Fail(const std::string& What)
{
    std::fprintf(stderr, "socket_bench: %s\n", What.c_str());
    std::exit(1);
}

// ---- The two sides, each in its own process ----

// Prints the listening port on stdout, then receives one connection into File.
int ReceiveOurs(const QString& File)
{
    TAsyncSocket Data;
    // No fixed port is asked for, which is why the port in use has to be announced on stdout
    // before the sender can be started.
    Data.Port = 0;
    Data.Listen(true);
    std::printf("%s\n", qPrintable(Data.PortNumberPart()));
    // Stdout is a pipe here and so fully buffered. Without the flush the line would stay in this
    // process while it waits in Accept, and ReadPort would wait for it forever.
    std::fflush(stdout);
    Data.AdoptAcceptedSocket(Data.Accept());
    Data.CaptureFile(File);
    return 0;
}

int SendOurs(int Port, const QString& File)
{
    TAsyncSocket Socket;
    Socket.Host = QStringLiteral("127.0.0.1");
    Socket.Port = Port;
    Socket.Connect();
    Socket.SendFile(File);
    // The first socket resets on close; let the rest drain to the peer instead.
    Socket.SetLingerOption(false, 0);
    Socket.Disconnect();
    return 0;
}

int ReceivePlain(const char* File)
{
    const int Listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one; getsockname then writes the chosen port back
    // into Address.
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    if (::bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 || ::listen(Listener, 1) != 0
        || ::getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
        Fail("plain receiver cannot listen");
    const int Port = ntohs(Address.sin_port);
    // The form that ReadPort parses: port 40000 goes out as ",156,64", since 156 * 256 + 64 =
    // 40000.
    std::printf(",%d,%d\n", Port / 256, Port % 256);
    std::fflush(stdout);
    const int Connection = ::accept(Listener, nullptr, nullptr);
    const int Out = ::open(File, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (Connection < 0 || Out < 0)
        Fail("plain receiver cannot accept or create its file");
    std::vector<char> Buffer(PlainChunk);
    for (;;) {
        // A result of 0 means that the sender has closed, which is the stream's only mark for the
        // end of the file. An error leaves the loop too; a file cut short that way shows up in
        // SameContent.
        const ssize_t Got = ::recv(Connection, Buffer.data(), Buffer.size(), 0);
        if (Got <= 0)
            break;
        if (::write(Out, Buffer.data(), size_t(Got)) != Got)
            Fail("plain receiver cannot write");
    }
    ::close(Out);
    ::close(Connection);
    return 0;
}

int SendPlain(int Port, const char* File)
{
    const int Socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(quint16(Port));
    const int In = ::open(File, O_RDONLY);
    if (In < 0 || ::connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0)
        Fail("plain sender cannot connect or open its file");
    std::vector<char> Buffer(PlainChunk);
    for (;;) {
        const ssize_t Got = ::read(In, Buffer.data(), Buffer.size());
        if (Got <= 0)
            break;
        // send may take less than it is offered. If it takes 200000 of 262144 bytes, the next turn
        // offers the remaining 62144 from offset 200000. MSG_NOSIGNAL turns a vanished receiver
        // into an error that Fail can report, where SIGPIPE would end the process silently.
        for (ssize_t Done = 0; Done < Got;) {
            const ssize_t Sent = ::send(Socket, Buffer.data() + Done, size_t(Got - Done), MSG_NOSIGNAL);
            if (Sent < 0)
                Fail("plain sender cannot send");
            Done += Sent;
        }
    }
    ::close(In);
    ::close(Socket);
    return 0;
}

// ---- The orchestrating process ----

struct Child {
    pid_t Pid = -1;
    // Read end of the child's stdout pipe; open from Spawn until Wait closes it.
    int Stdout = -1;
};

// Arguments[0] is both the path to run and the child's argv[0]; posix_spawn does not search PATH
// for it. Every child gets a stdout pipe, though only the receivers write to theirs.
Child Spawn(const std::vector<std::string>& Arguments)
{
    int Pipe[2];
    if (::pipe(Pipe) != 0)
        Fail("pipe");
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
    std::vector<char*> Argv;
    // The pointers borrow from Arguments, which outlives the call. The cast only satisfies the
    // argv type; posix_spawn does not write to the strings.
    for (const std::string& Argument : Arguments)
        Argv.push_back(const_cast<char*>(Argument.c_str()));
    Argv.push_back(nullptr);
    Child Result;
    if (posix_spawn(&Result.Pid, Argv[0], &Actions, nullptr, Argv.data(), environ) != 0)
        Fail("cannot start " + Arguments[0]);
    // The parent's own write end has to go as well: as long as it stayed open, ReadPort would see
    // no end of file from a receiver that died before announcing its port.
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Pipe[1]);
    Result.Stdout = Pipe[0];
    return Result;
}

// Blocks until the receiver has announced its port. Both receivers listen before they print, so a
// sender started after this call can connect at once.
int ReadPort(int Fd)
{
    char Text[64] = {};
    size_t Length = 0;
    // Reads single bytes up to the newline, the end of the pipe or 63 characters. The last byte of
    // Text is never written and stays zero, so sscanf gets a terminated string.
    while (Length < sizeof Text - 1 && ::read(Fd, Text + Length, 1) == 1 && Text[Length] != '\n')
        ++Length;
    int High = 0, Low = 0;
    if (std::sscanf(Text, ",%d,%d", &High, &Low) != 2)
        Fail("the receiver announced no port");
    return High * 256 + Low;
}

struct Usage {
    double CpuSeconds = 0;
    // Taken straight from ru_maxrss, which Linux counts in KiB.
    long PeakRssKiB = 0;
};

// Reaps the child, so it may be called once per Child. wait4 gives the resource use of that one
// process, which keeps the two sides' figures apart; a signal or a nonzero exit status counts as
// failure.
Usage Wait(const Child& C)
{
    int Status = 0;
    rusage Used{};
    if (::wait4(C.Pid, &Status, 0, &Used) != C.Pid || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        Fail("a side of the copy failed");
    ::close(C.Stdout);
    const auto Seconds = [](const timeval& T) { return double(T.tv_sec) + double(T.tv_usec) / 1e6; };
    return {Seconds(Used.ru_utime) + Seconds(Used.ru_stime), Used.ru_maxrss};
}

struct Result {
    double MBps = 0;
    double CpuSeconds = 0;
    double PeakRssMiB = 0;
};

// Runs one copy from start to end: receiver first, then its port, then the sender that needs the
// port.
Result Copy(const std::string& Self, bool Ours, const std::string& Source, const std::string& Target, qint64 Size)
{
    // A fresh target each time and no earlier writes still in flight, so no
    // copy pays for another's pages.
    ::unlink(Target.c_str());
    ::sync();
    Child Receiver = Spawn({Self, Ours ? "receive" : "receive-plain", Target});
    const int Port = ReadPort(Receiver.Stdout);
    // The receiver is already listening, so its start-up is not timed, but the sender's is. The
    // clock stops only when both processes have exited, so the receiver's last writes count as
    // well.
    const auto Start = std::chrono::steady_clock::now();
    Child Sender = Spawn({Self, Ours ? "send" : "send-plain", std::to_string(Port), Source});
    const Usage Sent = Wait(Sender);
    const Usage Received = Wait(Receiver);
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    // MB/s uses 10^6 bytes although the size is given in MiB: 1024 MiB is 1073741824 bytes, so 2
    // seconds give 536.9 MB/s. CPU time adds up over both sides, while peak RSS takes the larger
    // one.
    return {double(Size) / 1e6 / Seconds, Sent.CpuSeconds + Received.CpuSeconds,
            double(std::max(Sent.PeakRssKiB, Received.PeakRssKiB)) / 1024.0};
}

// Comparing the sizes first means that both files run out in the same 1 MiB step, so testing atEnd
// on one of them is enough.
bool SameContent(const std::string& A, const std::string& B)
{
    QFile First(QString::fromStdString(A)), Second(QString::fromStdString(B));
    if (!First.open(QIODevice::ReadOnly) || !Second.open(QIODevice::ReadOnly) || First.size() != Second.size())
        return false;
    while (!First.atEnd())
        if (First.read(1 << 20) != Second.read(1 << 20))
            return false;
    return true;
}

void MakeSource(const std::string& Name, qint64 Size)
{
    QFile File(QString::fromStdString(Name));
    if (!File.open(QIODevice::WriteOnly))
        Fail("cannot create the source file");
    // The fixed seed gives the same source bytes in every run of the same size.
    std::mt19937_64 Random(2024);
    std::vector<quint64> Block(1 << 17); // 1 MiB
    for (qint64 Written = 0; Written < Size;) {
        for (quint64& Word : Block)
            Word = Random();
        // Cuts the last block to what is still missing, so the file ends at exactly Size bytes.
        const qint64 Part = std::min<qint64>(Size - Written, qint64(Block.size() * sizeof(quint64)));
        if (File.write(reinterpret_cast<const char*>(Block.data()), Part) != Part)
            Fail("cannot write the source file");
        Written += Part;
    }
}

void Print(const char* Name, const Result& R)
{
    std::printf("%-26s %9.1f MB/s %8.2f CPU s %8.1f MiB peak RSS\n", Name, R.MBps, R.CpuSeconds, R.PeakRssMiB);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string Mode = argc > 1 ? argv[1] : "";
    // The hidden modes are tested before argv[1] is read as a size. An exception in either side
    // becomes a message and exit status 1, which Wait picks up.
    if (Mode == "receive" || Mode == "send") {
        QCoreApplication App(argc, argv);
        try {
            return Mode == "receive" ? ReceiveOurs(QString::fromLocal8Bit(argv[2]))
                                     : SendOurs(std::atoi(argv[2]), QString::fromLocal8Bit(argv[3]));
        } catch (const std::exception& E) {
            Fail(std::string(Mode) + ": " + E.what());
        }
    }
    if (Mode == "receive-plain")
        return ReceivePlain(argv[2]);
    if (Mode == "send-plain")
        return SendPlain(std::atoi(argv[2]), argv[3]);

    // atoll and atoi give 0 for text that is no number, so the check below turns away such
    // arguments along with zero and negative ones.
    const qint64 SizeMiB = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int Rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (SizeMiB <= 0 || Rounds <= 0)
        Fail("usage: socket_bench [size-MiB] [rounds]");
    const qint64 Size = SizeMiB << 20;

    // Removes the folder and the files in it when main returns.
    QTemporaryDir Dir(QDir::tempPath() + QStringLiteral("/socket_bench-XXXXXX"));
    if (!Dir.isValid())
        Fail("no temporary folder");
    const std::string Source = Dir.filePath("source.bin").toStdString();
    const std::string OursOut = Dir.filePath("ours.bin").toStdString();
    const std::string PlainOut = Dir.filePath("plain.bin").toStdString();
    MakeSource(Source, Size);

    const std::string Self = "/proc/self/exe"; // the sides run this same binary
    std::printf("socket_bench: %lld MiB over loopback, %d round(s), best of each\n", SizeMiB, Rounds);
    Result Ours, Plain;
    bool Identical = true;
    for (int Round = 0; Round < Rounds; ++Round) {
        // Alternate which copy goes first, so neither always meets the other's writeback.
        Result P, O;
        // Round 0 gives {false, true}, so the plain copy goes first; round 1 gives {true, false},
        // so TAsyncSocket does.
        for (const bool OursNow : {Round % 2 == 1, Round % 2 == 0}) {
            const std::string& Target = OursNow ? OursOut : PlainOut;
            (OursNow ? O : P) = Copy(Self, OursNow, Source, Target, Size);
            // SameContent stands on the left so that it runs for every copy, even after a
            // mismatch; once false, Identical stays false.
            Identical = SameContent(Source, Target) && Identical;
        }
        std::printf("round %d: plain %.1f MB/s, TAsyncSocket %.1f MB/s\n", Round + 1, P.MBps, O.MBps);
        // The best round is chosen by throughput alone, and its CPU time and peak RSS come with
        // it, even if another round used less of either.
        if (P.MBps > Plain.MBps)
            Plain = P;
        if (O.MBps > Ours.MBps)
            Ours = O;
    }
    Print("plain TCP copy", Plain);
    Print("SendFile -> CaptureFile", Ours);
    const double Ratio = Ours.MBps / Plain.MBps;
    // The memory target looks only at the TAsyncSocket copy of its fastest round. At 900 against
    // 1000 MB/s the ratio is 0.90, which passes.
    const bool TargetsMet = Ratio >= 0.8 && Ours.PeakRssMiB < 64;
    std::printf("throughput ratio %.2f (target >= 0.80), peak RSS %.1f MiB (target < 64): targets %s\n", Ratio,
                Ours.PeakRssMiB, TargetsMet ? "met" : "missed");
    std::printf("received files: %s\n", Identical ? "byte-identical" : "DIFFERENT");
    // Throughput depends on what else the machine runs; only wrong data fails the run.
    return Identical ? 0 : 1;
}
