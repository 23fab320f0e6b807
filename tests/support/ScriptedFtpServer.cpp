#include "ScriptedFtpServer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>
#include <utility>

namespace kolbrex::test {

namespace {

using namespace std::chrono_literals;
using Step = FtpScript::Step;

// Waits that only the destructor ends (it sets the stop flag).
constexpr std::chrono::milliseconds untilStopped = 24h;
// Largest piece of data sent or asked for at once, and the least size of a flood block.
constexpr std::size_t chunkSize = 64 * 1024;
// Sent only to sessions accepted after the script has ended; during the script a greeting has to
// come from a step.
const std::string defaultGreeting = "220 Scripted FTP server ready\r\n";

// Upper-cases the part before the first space, so "retr a.txt" gives "RETR"; a line without a
// space is a verb as a whole. The cast to unsigned char matters because toupper is undefined for
// negative values.
std::string verbOf(const std::string& line)
{
    std::string verb = line.substr(0, line.find(' '));
    std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
    return verb;
}

// Takes all that follows the first space, so a name with spaces stays whole: "RETR a b.txt" gives
// "a b.txt". Without a space the argument is empty.
std::string argumentOf(const std::string& line)
{
    const auto space = line.find(' ');
    return space == std::string::npos ? std::string() : line.substr(space + 1);
}

// Tells the direction as the server sees it: true for the verbs with which the client uploads.
bool isReceiving(const std::string& verb)
{
    return verb == "STOR" || verb == "APPE" || verb == "STOU";
}

std::optional<ScriptedFtpServer::HostPort> parseHostPort(const std::string& argument)
{
    int n[6];
    const char* p = argument.data();
    const char* end = p + argument.size();
    for (int i = 0; i < 6; ++i) {
        const auto [next, error] = std::from_chars(p, end, n[i]);
        // The error is tested first because n[i] is not set when parsing fails, and next == end
        // before *next so that nothing past the text is read. The test for negative numbers is
        // needed since from_chars accepts a minus sign for int.
        if (error != std::errc() || n[i] < 0 || n[i] > 255 || (i < 5 && (next == end || *next != ',')))
            return std::nullopt;
        p = i < 5 ? next + 1 : next;
    }
    if (p != end)
        return std::nullopt;
    std::ostringstream host;
    host << n[0] << '.' << n[1] << '.' << n[2] << '.' << n[3];
    return ScriptedFtpServer::HostPort{host.str(), static_cast<quint16>(n[4] * 256 + n[5])};
}

// Builds one line per file, sorted by name as the map keeps them. Only size and name vary; the
// rights, owner and date are fixed, so tests can compare the text.
std::string unixListing(const std::map<std::string, std::string>& files)
{
    std::string text;
    for (const auto& [name, content] : files)
        text += "-rw-r--r--   1 ftp      ftp      " + std::to_string(content.size()) + " Jan 01 00:00 " + name + "\r\n";
    return text;
}

} // namespace

ScriptedFtpServer::ScriptedFtpServer(FtpScript script, quint16 port)
    : script_(std::move(script)), limit_(script_.waitLimit()), listener_(PlainSocket::listenOn("127.0.0.1", port)),
      files_(script_.files())
{
    if (!listener_.valid()) {
        failures_.push_back("cannot listen on 127.0.0.1");
        done_ = true;
        return;
    }
    listener_.setStop(&stop_);
    port_ = listener_.localPort();
    thread_ = std::thread([this] {
        try {
            run();
        } catch (const std::exception& e) { // a bad regex, for one: report it, never terminate
            fail(std::string("script stopped: ") + e.what());
            control_.close();
            finish();
        }
    });
}

ScriptedFtpServer::~ScriptedFtpServer()
{
    // The flag has to be set before join(): the thread may be in a wait that only the flag ends.
    // Joining here keeps the thread from using members that are about to be destroyed.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

bool ScriptedFtpServer::waitDone(std::chrono::milliseconds timeout) const
{
    // Polled rather than a condition variable: libstdc++'s timed wait is
    // invisible to the thread sanitizer, which then reports false races.
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The state is asked before the clock, so a time-out of zero still returns true for a script
    // that has ended.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// True once the script has ended, whether it was played to the end or broken off; failures() tells
// the two apart. The thread may still be serving the client.
bool ScriptedFtpServer::done() const
{
    std::lock_guard lock(mutex_);
    return done_;
}

// Returns a copy made under the lock, because the server thread may append lines while the test
// looks at the result. The other getters below do the same.
std::vector<std::string> ScriptedFtpServer::transcript() const
{
    std::lock_guard lock(mutex_);
    return transcript_;
}

std::vector<std::string> ScriptedFtpServer::failures() const
{
    std::lock_guard lock(mutex_);
    return failures_;
}

std::vector<ScriptedFtpServer::Upload> ScriptedFtpServer::uploads() const
{
    std::lock_guard lock(mutex_);
    return uploads_;
}

std::vector<qint64> ScriptedFtpServer::restOffsets() const
{
    std::lock_guard lock(mutex_);
    return restOffsets_;
}

std::vector<ScriptedFtpServer::HostPort> ScriptedFtpServer::portAddresses() const
{
    std::lock_guard lock(mutex_);
    return ports_;
}

// Starts as the script's files and follows the default handling: DELE removes entries, and kept
// uploads add, replace or extend them.
std::map<std::string, std::string> ScriptedFtpServer::files() const
{
    std::lock_guard lock(mutex_);
    return files_;
}

int ScriptedFtpServer::sessions() const
{
    std::lock_guard lock(mutex_);
    return sessions_;
}

void ScriptedFtpServer::record(const std::string& line)
{
    std::lock_guard lock(mutex_);
    transcript_.push_back(line);
}

// Locks mutex_ itself, so callers here release or have not yet taken the lock when they report a
// failure. The same holds for sendControl(), which may call this.
void ScriptedFtpServer::fail(std::string what)
{
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(what));
}

void ScriptedFtpServer::finish()
{
    std::lock_guard lock(mutex_);
    done_ = true;
}

// Body of the server thread. The first step that returns false ends the script, and the steps
// after it are not played.
void ScriptedFtpServer::run()
{
    for (const Step& step : script_.steps()) {
        // Every step but these works on a session, so the first one waits for the client.
        const bool needsSession = step.kind != Step::Kind::Accept && step.kind != Step::Kind::Delay;
        // The order of the tests matters: a step is played only after a session exists. Accept is
        // left out because it takes a session itself, and Delay so that a script can pause before
        // any client connects.
        if (stop_ || (needsSession && !control_.valid() && !acceptSession(limit_)) || !play(step)) {
            // Closing tells a client that waits for a reply that nothing more comes.
            control_.close();
            break;
        }
    }
    // Comes before the serving that follows, which can last until the destructor; otherwise
    // waitDone() would not return while a client stays connected.
    finish();
    serveAfterScript();
}

// Returns false when the script cannot go on: a wait failed, a reply could not be sent or the
// server is being stopped.
bool ScriptedFtpServer::play(const Step& step)
{
    switch (step.kind) {
    case Step::Kind::Send:
        return sendControl(step.bytes, step.byteByByte);
    case Step::Kind::Delay: {
        // Sleeps in slices of at most 20 ms so that the destructor does not have to wait out a
        // long pause. For a pause of 50 ms the last slice is cut to what remains.
        const auto until = std::chrono::steady_clock::now() + step.pause;
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                20ms, until - std::chrono::steady_clock::now()));
        return !stop_;
    }
    case Step::Kind::Expect:
        return awaitCommand(*step.command).has_value();
    case Step::Kind::Port:
    case Step::Kind::Passive:
    case Step::Kind::Rest: {
        // The command is awaited first because the handlers for PORT and REST parse the very line
        // the client sent. Each handler returns the reply to send, which is an error reply if the
        // line was malformed.
        const auto line = awaitCommand(*step.command);
        if (!line)
            return false;
        switch (step.kind) {
        case Step::Kind::Port: return sendControl(handlePort(*line, step.bytes));
        case Step::Kind::Passive: return sendControl(handlePassive(step.bytes));
        default: return sendControl(handleRest(*line, step.bytes));
        }
    }
    case Step::Kind::Transfer: {
        const auto line = awaitCommand(*step.command);
        return line && runTransfer(*line, step.transfer);
    }
    case Step::Kind::Drop:
        control_.close();
        return true;
    case Step::Kind::Accept:
        return acceptSession(limit_);
    case Step::Kind::WaitClose:
        return waitForClose();
    case Step::Kind::Flood:
        return flood(step.bytes);
    }
    return false;
}

// After the last step: defaults (with a greeting for every new session), or
// "500 unexpected" for whatever the client still sends.
void ScriptedFtpServer::serveAfterScript()
{
    while (!stop_) {
        if (!control_.valid()) {
            // Without defaults the thread ends as soon as there is no session, so a client that
            // connects later gets no greeting. With defaults it waits for the next client without
            // a time limit.
            if (!script_.defaults() || !acceptSession(untilStopped))
                return;
            sendControl(defaultGreeting);
        }
        std::string line;
        const Result r = control_.readLine(line, untilStopped);
        if (r == Result::Stopped || r == Result::TimedOut)
            return;
        if (r != Result::Ok) {
            control_.close();
            continue;
        }
        record(line);
        if (!answer(line, "after the end of the script"))
            control_.close();
    }
}

// Replaces the current session, if there is one: the old control connection is closed before the
// wait. Only an accepted client is counted, and being stopped is not reported as a failure.
bool ScriptedFtpServer::acceptSession(std::chrono::milliseconds timeout)
{
    control_.close();
    const Result r = listener_.accept(control_, timeout);
    if (r != Result::Ok) {
        if (r != Result::Stopped)
            fail(std::string("waiting for a client to connect: ") + toString(r));
        return false;
    }
    std::lock_guard lock(mutex_);
    ++sessions_;
    return true;
}

// Returns the first line that matches. Other lines before it are recorded and answered, and the
// wait starts anew with the full limit after each. Even an unexpected command that was noted as a
// failure does not end the wait, as long as its reply could be sent.
std::optional<std::string> ScriptedFtpServer::awaitCommand(const Match& command)
{
    const std::string context = "expecting " + command.describe();
    for (;;) {
        std::string line;
        if (const Result r = control_.readLine(line, limit_); r != Result::Ok) {
            if (r != Result::Stopped)
                fail(context + ": " + toString(r));
            return std::nullopt;
        }
        record(line);
        // Tested before answer(), so a command that the script expects here wins over the test's
        // own answers and the defaults.
        if (command.matches(line))
            return line;
        if (!answer(line, context))
            return std::nullopt;
    }
}

bool ScriptedFtpServer::waitForClose()
{
    for (;;) {
        std::string line;
        const Result r = control_.readLine(line, limit_);
        // A connection error counts as closing too, since the client may end the connection
        // abruptly. Running into the time limit is the failure.
        if (r == Result::Closed || r == Result::Error) {
            control_.close();
            return true;
        }
        if (r != Result::Ok) {
            if (r != Result::Stopped)
                fail(std::string("waiting for the client to close: ") + toString(r));
            return false;
        }
        record(line);
        answer(line, "waiting for the client to close"); // a failed send means it closed
    }
}

// A command that the script does not expect here: the test's own answers,
// the defaults, or a failure.
bool ScriptedFtpServer::answer(const std::string& line, const std::string& context)
{
    // The test's own answers come first, so they can override a default such as the one for USER.
    // The result tells whether a reply was sent, not whether the command was known.
    for (const auto& [command, replyText] : script_.answers())
        if (command.matches(line))
            return sendControl(replyText + "\r\n");
    if (script_.defaults())
        if (const auto answered = answerDefault(line))
            return *answered;
    fail("unexpected command '" + line + "' while " + context);
    return sendControl("500 unexpected\r\n");
}

// nullopt means that there is no default for the verb; false means that there is one but its reply
// or transfer could not be completed.
std::optional<bool> ScriptedFtpServer::answerDefault(const std::string& line)
{
    static const std::map<std::string, std::string> fixed = {
        {"USER", "331 Password required"},
        {"PASS", "230 Logged in"},
        {"TYPE", "200 Type set"},
        {"CWD", "250 Directory changed"},
        {"PWD", "257 \"/\" is the current directory"},
        {"NOOP", "200 OK"},
        {"SYST", "215 UNIX Type: L8"},
        {"QUIT", "221 Goodbye"},
    };
    const std::string verb = verbOf(line);
    const std::string name = argumentOf(line);
    if (const auto it = fixed.find(verb); it != fixed.end())
        return sendControl(it->second + "\r\n");
    if (verb == "PORT")
        return sendControl(handlePort(line, "200 PORT command successful"));
    if (verb == "REST")
        return sendControl(handleRest(line, "350 Restarting"));
    if (verb == "EPSV")
        return sendControl(handlePassive("229 Entering Extended Passive Mode (|||{port}|)"));
    if (verb == "PASV")
        return sendControl(handlePassive("227 Entering Passive Mode (127,0,0,1,{p1},{p2})"));
    if (verb == "DELE") {
        std::unique_lock lock(mutex_);
        const bool erased = files_.erase(name) > 0;
        // The lock is released before the reply is sent, as a failed send is reported through
        // fail(), which takes the same lock.
        lock.unlock();
        return sendControl(erased ? "250 Deleted\r\n" : "550 No such file\r\n");
    }
    if (verb == "RETR" || verb == "LIST") {
        std::unique_lock lock(mutex_);
        const auto it = files_.find(name);
        Transfer transfer;
        if (verb == "LIST")
            transfer.content = script_.listingText().value_or(unixListing(files_));
        else if (it != files_.end())
            transfer.content = it->second;
        else {
            lock.unlock();
            // No transfer follows that would use up the offset, so it is cleared here; otherwise a
            // REST before a missing file would apply to the next download.
            restOffset_ = 0;
            return sendControl("550 No such file\r\n");
        }
        lock.unlock();
        return runTransfer(line, transfer);
    }
    if (isReceiving(verb))
        return runTransfer(line, Transfer{});
    return std::nullopt;
}

// Being stopped returns false without a failure, because the destructor causes it and not the
// client.
bool ScriptedFtpServer::sendControl(const std::string& bytes, bool byteByByte)
{
    Result r = Result::Ok;
    if (!byteByByte)
        r = control_.sendAll(bytes, limit_);
    for (std::size_t i = 0; byteByByte && i < bytes.size() && r == Result::Ok; ++i) {
        r = control_.sendAll(std::string_view(bytes).substr(i, 1), limit_);
        std::this_thread::sleep_for(2ms); // so the client sees one byte per read
    }
    if (r != Result::Ok && r != Result::Stopped)
        fail(std::string("sending a reply: ") + toString(r));
    return r == Result::Ok;
}

// Ends when the client closes the connection; a client still reading after
// the script's time-out is a failure.
bool ScriptedFtpServer::flood(const std::string& unit)
{
    std::string block;
    // Repeats the unit until the block holds at least chunkSize bytes, always in whole units: 20
    // bytes repeated 3277 times make 65540.
    while (!unit.empty() && block.size() < chunkSize)
        block += unit;
    // One deadline for the whole flood, besides the limit of each send. A client that keeps
    // reading lets every send succeed, so without it the loop would not end.
    const auto until = std::chrono::steady_clock::now() + limit_;
    for (;;) {
        const Result r = control_.sendAll(block, limit_);
        if (r == Result::Closed || r == Result::Error) {
            control_.close();
            return true;
        }
        if (r != Result::Ok || std::chrono::steady_clock::now() >= until) {
            if (r != Result::Stopped)
                fail("the client kept taking a flood of '" + unit.substr(0, 20) + "'");
            return false;
        }
    }
}

// Checks the address, then remembers it for the next transfer; the connection itself is opened
// only in runTransfer(). Malformed or non-loopback addresses are recorded as failures, answered
// with 501 and leave the earlier data settings as they were.
std::string ScriptedFtpServer::handlePort(const std::string& line, const std::string& replyText)
{
    const auto target = parseHostPort(argumentOf(line));
    if (!target) {
        fail("malformed PORT line '" + line + "'");
        return "501 Syntax error in PORT\r\n";
    }
    if (!PlainSocket::isLoopback(target->host)) {
        fail("PORT address " + target->host + " is not on loopback");
        return "501 Only loopback data connections\r\n";
    }
    dataTarget_ = target;
    // The last of PORT and passive commands decides: runTransfer() prefers a valid passive
    // listener, so an old one would hide the new PORT address.
    passive_.close();
    std::lock_guard lock(mutex_);
    ports_.push_back(*target);
    return replyText + "\r\n";
}

// Opens a listener on a free port and fills its number into the reply. For port 50000, {port}
// becomes 50000, {p1} 195 and {p2} 80, as 195 * 256 + 80 = 50000.
std::string ScriptedFtpServer::handlePassive(const std::string& replyText)
{
    // Drops the address of an earlier PORT, so that a transfer after this command cannot fall back
    // to an active connection.
    dataTarget_.reset();
    passive_ = PlainSocket::listenOn("127.0.0.1", 0, 1);
    if (!passive_.valid()) {
        fail("cannot open a passive data port");
        return "425 Cannot open a data port\r\n";
    }
    passive_.setStop(&stop_);
    const quint16 port = passive_.localPort();
    std::string text = replyText;
    for (const auto& [name, value] : {std::pair<std::string, int>{"{port}", port}, {"{p1}", port / 256}, {"{p2}", port % 256}})
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
            text.replace(at, name.size(), std::to_string(value));
    return text + "\r\n";
}

std::string ScriptedFtpServer::handleRest(const std::string& line, const std::string& replyText)
{
    const std::string argument = argumentOf(line);
    qint64 offset = -1;
    const auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), offset);
    // The whole argument has to be a number: "100x" stops before the end and is refused, as are an
    // empty argument and "-5".
    if (error != std::errc() || end != argument.data() + argument.size() || offset < 0) {
        fail("malformed REST line '" + line + "'");
        return "501 Syntax error in REST\r\n";
    }
    // Only a 3xx reply makes the offset count. If the script refuses REST with a 502, the next
    // RETR starts at 0, while restOffsets() still shows what the client asked for.
    restOffset_ = replyText.starts_with('3') ? offset : 0;
    std::lock_guard lock(mutex_);
    restOffsets_.push_back(offset);
    return replyText + "\r\n";
}

// Sends the preliminary reply, opens the data connection, moves the data, closes the connection
// and then sends the final reply. A data connection that cannot be opened is a failure answered
// with 425, but the script goes on if that reply gets through.
bool ScriptedFtpServer::runTransfer(const std::string& line, const Transfer& transfer)
{
    const std::string verb = verbOf(line);
    const bool receiving = isReceiving(verb);
    // Taking the offset sets it back to 0, so one REST affects one RETR.
    const qint64 offset = verb == "RETR" ? std::exchange(restOffset_, 0) : 0;

    // Both replies are joined into one send when the final one is to come before the data, so the
    // client may find them in a single read.
    std::string head;
    if (!transfer.preliminary.empty())
        head = transfer.preliminary + "\r\n";
    if (transfer.finalBeforeData && transfer.final)
        head += *transfer.final + "\r\n";
    if (!head.empty() && !sendControl(head))
        return false;
    if (!transfer.connect)
        return true;
    PlainSocket data;
    if (passive_.valid()) {
        const Result r = passive_.accept(data, limit_);
        passive_.close(); // one connection per passive command
        if (r != Result::Ok) {
            if (r == Result::Stopped)
                return false;
            fail("no data connection to the passive port for '" + line + "': " + toString(r));
            return sendControl("425 Can't open data connection\r\n");
        }
    } else {
        // The address of a PORT command is not cleared after a transfer, so this happens when none
        // was given or a passive command came later and its listener is used up.
        if (!dataTarget_) {
            fail("'" + line + "' without a PORT or passive command before it");
            return sendControl("425 Use PORT or PASV first\r\n");
        }
        if (transfer.strangerFirst)
            runStranger(receiving, transfer);
        data = PlainSocket::connectTo(dataTarget_->host, dataTarget_->port, limit_, transfer.sourceAddress, &stop_);
        if (!data.valid()) {
            if (stop_)
                return false;
            fail("cannot open the data connection to " + dataTarget_->host + ":"
                 + std::to_string(dataTarget_->port) + " for '" + line + "'");
            return sendControl("425 Can't open data connection\r\n");
        }
    }
    if (receiving)
        receiveData(data, transfer, line);
    else if (!sendData(data, transfer, offset))
        return false;
    std::this_thread::sleep_for(transfer.closeDelay);
    // The data connection ends before the final reply is sent, so a client that hears of success
    // can already read to the end of the data.
    transfer.reset ? data.reset() : data.close();

    // With finalBeforeData the final reply went out with the head and must not be sent twice;
    // without a final reply the client is left waiting for one.
    if (transfer.finalBeforeData || !transfer.final)
        return true;
    return sendControl(*transfer.final + "\r\n");
}

// A connection from 127.0.0.2 that the client should refuse; it lasts until
// the client closes it, and only then does the real one follow.
void ScriptedFtpServer::runStranger(bool receiving, const Transfer& transfer)
{
    PlainSocket stranger =
        PlainSocket::connectTo(dataTarget_->host, dataTarget_->port, limit_, "127.0.0.2", &stop_);
    if (!stranger.valid()) {
        if (!stop_)
            fail("the stranger could not connect from 127.0.0.2");
        return;
    }
    // In an upload the stranger sends nothing and only reads, as the client is the one to send. In
    // a download it offers its own content, which the client should not take for the file.
    if (!receiving) {
        stranger.sendAll(transfer.strangerContent, limit_); // may fail: the client may close at once
        stranger.shutdownWrite();
    }
    std::string swallowed;
    if (stranger.readAll(swallowed, limit_) == Result::TimedOut)
        fail("the client kept the stranger's data connection from 127.0.0.2 open");
}

// Sends the content or a generated pattern from the offset on. Returns false only when the server
// is being stopped; a client that closes early or a failed send lets the script go on.
bool ScriptedFtpServer::sendData(PlainSocket& data, const Transfer& transfer, qint64 offset)
{
    const bool pattern = transfer.patternSize >= 0;
    const qint64 total = pattern ? transfer.patternSize : static_cast<qint64>(transfer.content.size());
    // An offset past the end is cut to the size, so nothing is sent.
    qint64 position = std::min(offset, total);
    for (qint64 sent = 0;; ) {
        // The marks count bytes sent on this connection, not positions in the file: with offset
        // 50000 and dropAfter 100, bytes 50000 to 50099 go out. If both marks are equal, the flow
        // stalls first and then drops.
        if (sent == transfer.stallAfter && !stall(data))
            return !stop_; // the client closed while stalled
        if (sent == transfer.dropAfter || position >= total)
            return true;
        // Cuts the piece so that it ends exactly on the next mark, which the tests for equality
        // above rely on. With 200000 bytes and dropAfter 100000, the pieces are 65536 and 34464.
        qint64 count = std::min<qint64>(chunkSize, total - position);
        for (const qint64 mark : {transfer.stallAfter, transfer.dropAfter})
            if (mark > sent)
                count = std::min(count, mark - sent);
        const std::string bytes = pattern ? patternBytes(position, count)
                                          : transfer.content.substr(static_cast<std::size_t>(position),
                                                                    static_cast<std::size_t>(count));
        const Result r = data.sendAll(bytes, limit_);
        if (r == Result::Closed)
            return true; // the client may abort a download
        if (r != Result::Ok) {
            if (r != Result::Stopped)
                fail(std::string("sending data: ") + toString(r));
            return r != Result::Stopped;
        }
        position += count;
        sent += count;
    }
}

// Reads until the client closes, a mark ends the flow or receiving fails. What arrived is added to
// uploads_ in each case, so a test can also look at a partial upload.
void ScriptedFtpServer::receiveData(PlainSocket& data, const Transfer& transfer, const std::string& line)
{
    Upload upload{.command = line};
    std::string chunk;
    for (;;) {
        if (upload.size == transfer.stallAfter && !stall(data))
            break;
        if (upload.size == transfer.dropAfter)
            break;
        std::size_t count = chunkSize;
        for (const qint64 mark : {transfer.stallAfter, transfer.dropAfter})
            if (mark > upload.size)
                count = static_cast<std::size_t>(std::min<qint64>(static_cast<qint64>(count), mark - upload.size));
        chunk.clear();
        const Result r = data.receive(chunk, count, limit_);
        if (r != Result::Ok) {
            if (r == Result::TimedOut || r == Result::Error)
                fail(std::string("receiving '") + line + "': " + toString(r));
            break;
        }
        // Each piece is compared with the pattern at its own position, so a large upload can be
        // checked without keeping its data. After one mismatch the result stays false.
        if (upload.matchesPattern)
            upload.matchesPattern = chunk == patternBytes(upload.size, static_cast<qint64>(chunk.size()));
        upload.size += static_cast<qint64>(chunk.size());
        if (transfer.keepUpload)
            upload.data += chunk;
    }
    std::lock_guard lock(mutex_);
    // The file store changes only with defaults on and the data kept; otherwise upload.data is
    // empty and would wipe the file. APPE extends the old content, and the other verbs replace it.
    if (script_.defaults() && transfer.keepUpload) {
        std::string& file = files_[argumentOf(line)];
        file = verbOf(line) == "APPE" ? file + upload.data : upload.data;
    }
    // Comes last because the move empties upload, whose data the file store needs above.
    uploads_.push_back(std::move(upload));
}

// Holds the data flow until the test releases it; false when the client
// closed the connection meanwhile (or the wait ran out).
bool ScriptedFtpServer::stall(PlainSocket& data)
{
    stalled_ = true;
    const auto until = std::chrono::steady_clock::now() + limit_;
    bool open = true;
    while (!released_ && !stop_) {
        if (data.waitPeerClosed(20ms) == Result::Ok) {
            open = false;
            break;
        }
        if (std::chrono::steady_clock::now() >= until) {
            fail("a stalled data flow was neither released nor closed by the client");
            open = false;
            break;
        }
    }
    // Cleared on the way out and not on entry: a release given just before the stall begins still
    // counts, and one release ends one stall.
    released_ = false;
    stalled_ = false;
    return open && !stop_;
}

} // namespace kolbrex::test
