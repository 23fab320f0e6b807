/*
 * Records a fake FTP server's behaviour as data; nothing here sends or waits. Calls that describe
 * what happens on the wire append steps through add(), and their order is the order of play. The
 * remaining setters store defaults, answers, files, a listing and a time limit beside the steps,
 * so their place among the step calls does not matter. Match compares a received line with the
 * expected one, and patternByte() with patternBytes() produces large transfer contents that can be
 * computed again from the offset alone.
 */
#include "FtpScript.h"

#include <regex>

namespace kolbrex::test {

Match Match::prefix(std::string start)
{
    Match m(std::move(start));
    m.kind = Kind::Prefix;
    return m;
}

Match Match::regex(std::string pattern)
{
    Match m(std::move(pattern));
    m.kind = Kind::Regex;
    return m;
}

// The pattern is compiled on each call, so a malformed one throws std::regex_error here and not
// when the Match is built.
bool Match::matches(const std::string& line) const
{
    switch (kind) {
    case Kind::Exact:
        return line == text;
    case Kind::Prefix:
        return line.starts_with(text);
    case Kind::Regex:
        return std::regex_match(line, std::regex(text));
    }
    return false;
}

std::string Match::describe() const
{
    switch (kind) {
    case Kind::Exact:
        return "'" + text + "'";
    case Kind::Prefix:
        return "a line starting with '" + text + "'";
    case Kind::Regex:
        return "a line matching /" + text + "/";
    }
    return {};
}

// Index 1048576 gives 1048576 % 251 = 149 plus 1 * 7, so 156, where index 149 gives 149.
char patternByte(qint64 index)
{
    // 251 is prime and the high bits shift it, so a block moved by any
    // power-of-two distance shows.
    return static_cast<char>(index % 251 + (index >> 20) * 7);
}

// Neither argument may be negative. Starting from 250, the remainder runs 250, 0, 1, just as index
// % 251 does.
std::string patternBytes(qint64 from, qint64 count)
{
    // patternByte() unrolled: counting the remainder up beats a division per byte.
    std::string bytes(static_cast<std::size_t>(count), '\0');
    qint64 remainder = from % 251;
    for (qint64 i = 0; i < count; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(remainder + ((from + i) >> 20) * 7);
        if (++remainder == 251)
            remainder = 0;
    }
    return bytes;
}

FtpScript& FtpScript::add(Step step)
{
    steps_.push_back(std::move(step));
    return *this;
}

FtpScript& FtpScript::send(std::string bytes)
{
    return add({.kind = Step::Kind::Send, .bytes = std::move(bytes)});
}

FtpScript& FtpScript::sendByteByByte(std::string bytes)
{
    return add({.kind = Step::Kind::Send, .bytes = std::move(bytes), .byteByByte = true});
}

FtpScript& FtpScript::reply(std::string text)
{
    return send(std::move(text) + "\r\n");
}

FtpScript& FtpScript::greet(std::string text)
{
    return reply(std::move(text));
}

FtpScript& FtpScript::delay(std::chrono::milliseconds pause)
{
    return add({.kind = Step::Kind::Delay, .pause = pause});
}

FtpScript& FtpScript::flood(std::string unit)
{
    return add({.kind = Step::Kind::Flood, .bytes = std::move(unit)});
}

FtpScript& FtpScript::expect(Match command)
{
    return add({.kind = Step::Kind::Expect, .command = std::move(command)});
}

// Queues two steps, so the reply goes out only after the command has matched.
FtpScript& FtpScript::expect(Match command, std::string replyText)
{
    return expect(std::move(command)).reply(std::move(replyText));
}

FtpScript& FtpScript::login(const std::string& user, const std::string& password)
{
    return expect("USER " + user, "331 Password required")
        .expect("PASS " + password, "230 Logged in");
}

FtpScript& FtpScript::expectPort(std::string replyText)
{
    return add({.kind = Step::Kind::Port, .bytes = std::move(replyText), .command = Match::prefix("PORT ")});
}

// The reply stays inside the step because {port} can only be filled in once the data port is open.
FtpScript& FtpScript::expectPassive(Match command, std::string replyText)
{
    return add({.kind = Step::Kind::Passive, .bytes = std::move(replyText), .command = std::move(command)});
}

FtpScript& FtpScript::expectRest(std::string replyText)
{
    return add({.kind = Step::Kind::Rest, .bytes = std::move(replyText), .command = Match::prefix("REST ")});
}

FtpScript& FtpScript::expectTransfer(Match command, Transfer transfer)
{
    return add({.kind = Step::Kind::Transfer, .command = std::move(command), .transfer = std::move(transfer)});
}

FtpScript& FtpScript::drop()
{
    return add({.kind = Step::Kind::Drop});
}

// Cuts after adding CR LF: "226 Done" with 9 bytes sends the text and CR without LF, and a count
// above 10 sends the whole line.
FtpScript& FtpScript::replyAndDrop(std::string text, std::size_t bytes)
{
    text += "\r\n";
    text.resize(std::min(bytes, text.size()));
    return send(std::move(text)).drop();
}

FtpScript& FtpScript::acceptSession()
{
    return add({.kind = Step::Kind::Accept});
}

FtpScript& FtpScript::loginAgain(const std::string& user, const std::string& password)
{
    return acceptSession().greet().login(user, password);
}

FtpScript& FtpScript::waitForClose()
{
    return add({.kind = Step::Kind::WaitClose});
}

FtpScript& FtpScript::answerDefaults()
{
    defaults_ = true;
    return *this;
}

FtpScript& FtpScript::answer(Match command, std::string replyText)
{
    answers_.emplace_back(std::move(command), std::move(replyText));
    return *this;
}

// A second call with the same name replaces the content.
FtpScript& FtpScript::file(std::string name, std::string content)
{
    files_[std::move(name)] = std::move(content);
    return *this;
}

FtpScript& FtpScript::listing(std::string text)
{
    listing_ = std::move(text);
    return *this;
}

FtpScript& FtpScript::timeout(std::chrono::milliseconds limit)
{
    timeout_ = limit;
    return *this;
}

} // namespace kolbrex::test
