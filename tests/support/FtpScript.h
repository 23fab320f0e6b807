// The script that a ScriptedFtpServer plays: what it sends, which command
// lines it expects, how it runs data connections and which faults it injects.
//
//   FtpScript script;
//   script.greet()
//         .login("bob", "secret")
//         .expect("TYPE I", "200 Type set to I")
//         .expectPort()
//         .expectTransfer("RETR a.txt", {.content = "hello"})
//         .expect("QUIT", "221 Goodbye")
//         .waitForClose();
//   ScriptedFtpServer server(std::move(script));
#pragma once

#include <QtGlobal>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kolbrex::test {

// How an expected command line (without CR LF) is compared with the one received.
struct Match {
    enum class Kind { Exact, Prefix, Regex };

    Match(const char* line) : text(line) {}
    Match(std::string line) : text(std::move(line)) {}
    static Match prefix(std::string start);
    static Match regex(std::string pattern); // ECMAScript, must match the whole line

    bool matches(const std::string& line) const;
    std::string describe() const;

    Kind kind = Kind::Exact;
    std::string text;
};

// The data side of one transfer command: the preliminary reply, a connection
// to the last PORT address (or the client's connection to the port that the
// last EPSV/PASV opened), the data, the close, the final reply. RETR, LIST
// and NLST make the server send; STOR, APPE and STOU make it receive until
// the client closes. Designated initializers go in declaration order:
// {.content = "abc", .final = "426 Aborted", .dropAfter = 2}.
struct Transfer {
    // Bytes served by a sending command. RETR starts at the offset of an
    // accepted REST.
    std::string content{};
    // At 0 or more: serve this many bytes of patternBytes() instead of content
    // (for large files without holding them in memory).
    qint64 patternSize = -1;

    // Sent after the command, before connecting. An empty text sends nothing.
    std::string preliminary = "150 Opening data connection";
    // Sent after the data connection closed; nullopt sends no final reply.
    std::optional<std::string> final = "226 Transfer complete";
    // Send the preliminary and the final reply in one write before connecting.
    bool finalBeforeData = false;

    // false: never connect back after PORT (the client waits until it aborts);
    // in passive mode, never take the client's connection.
    bool connect = true;
    // Local address the data connection binds to before connecting; a
    // loopback address other than 127.0.0.1 makes the client see a stranger.
    std::string sourceAddress = "127.0.0.1";
    // A stranger connects first from 127.0.0.2 (sending strangerContent or
    // swallowing what it gets) and the real connection follows once the
    // client has closed the stranger's.
    bool strangerFirst = false;
    std::string strangerContent = "STRANGER DATA\r\n";

    // Close the data connection after this many bytes of data.
    qint64 dropAfter = -1;
    // End the data connection with a reset instead of an orderly close.
    bool reset = false;
    // Wait this long before ending the data connection (an upload's sender
    // has then handed everything to its kernel).
    std::chrono::milliseconds closeDelay{};
    // After this many bytes stop the flow (stop sending, or stop reading),
    // keeping the connection open, until ScriptedFtpServer::release() or the
    // client closes it.
    qint64 stallAfter = -1;
    // false: only count and check uploaded bytes against patternBytes().
    bool keepUpload = true;
};

// A deterministic byte pattern with no short period, for large transfers.
char patternByte(qint64 index);
std::string patternBytes(qint64 from, qint64 count);

class FtpScript {
public:
    // One step of the script; read by ScriptedFtpServer.
    struct Step {
        enum class Kind { Send, Delay, Expect, Port, Passive, Rest, Transfer, Drop, Accept, WaitClose, Flood };
        Kind kind;
        std::string bytes{};               // Send, Flood; the reply of Expect, Port, Rest
        bool byteByByte = false;           // Send
        std::chrono::milliseconds pause{}; // Delay
        std::optional<Match> command{};    // Expect, Port, Rest, Transfer
        kolbrex::test::Transfer transfer{}; // Transfer
    };

    // Control connection output.
    FtpScript& send(std::string bytes);                     // exactly these bytes, one write
    FtpScript& sendByteByByte(std::string bytes);           // one write per byte
    FtpScript& reply(std::string text);                     // text + CR LF (multi-line: CR LF inside)
    FtpScript& greet(std::string text = "220 Scripted FTP server ready");
    FtpScript& delay(std::chrono::milliseconds pause);      // late reply: delay, then reply
    // Unit over and over until the client closes the connection: an endless
    // multi-line reply ("211-more\r\n") or a line without end ("x").
    FtpScript& flood(std::string unit);

    // Commands. An unexpected command is answered "500 unexpected" and
    // recorded as a failure; the server keeps waiting for the expected one.
    FtpScript& expect(Match command);
    FtpScript& expect(Match command, std::string replyText);
    FtpScript& login(const std::string& user, const std::string& password); // USER 331, PASS 230
    // Any PORT line: records and checks the address (loopback only), replies.
    FtpScript& expectPort(std::string replyText = "200 PORT command successful");
    // A passive command (EPSV, PASV): opens a data port on 127.0.0.1 for the
    // next transfer and replies with replyText, where {port} stands for the
    // port and {p1},{p2} for its high and low byte.
    FtpScript& expectPassive(Match command, std::string replyText);
    // Any REST line: records the offset, replies; a 3xx reply makes the next
    // RETR start at that offset.
    FtpScript& expectRest(std::string replyText = "350 Restarting");
    // The transfer command, then its data connection to the last PORT address.
    FtpScript& expectTransfer(Match command, Transfer transfer = {});

    // Faults and sessions.
    FtpScript& drop();                                      // close the control connection
    FtpScript& replyAndDrop(std::string text, std::size_t bytes); // first bytes of text + CR LF, then close
    FtpScript& acceptSession();                             // close any session, accept the next one
    FtpScript& loginAgain(const std::string& user, const std::string& password); // acceptSession, greet, login: a retry's new session
    FtpScript& waitForClose();                              // until the client closes the control connection

    // Default replies: consulted for a command that the current step does not
    // expect, while waiting for close, and after the last step (where the
    // server then keeps serving, greeting each new session).
    FtpScript& answerDefaults(); // USER 331, PASS 230, TYPE, CWD, DELE, PORT, EPSV, PASV, REST, RETR, STOR, APPE, LIST, NOOP, PWD, QUIT
    FtpScript& answer(Match command, std::string replyText); // checked before the defaults
    FtpScript& file(std::string name, std::string content); // served by a default RETR
    FtpScript& listing(std::string text);                   // sent by a default LIST (else built from the files)

    // Limit of every blocking wait of the server (default 10 s).
    FtpScript& timeout(std::chrono::milliseconds limit);

    const std::vector<Step>& steps() const { return steps_; }
    bool defaults() const { return defaults_; }
    const std::vector<std::pair<Match, std::string>>& answers() const { return answers_; }
    const std::map<std::string, std::string>& files() const { return files_; }
    const std::optional<std::string>& listingText() const { return listing_; }
    std::chrono::milliseconds waitLimit() const { return timeout_; }

private:
    FtpScript& add(Step step);

    std::vector<Step> steps_;
    bool defaults_ = false;
    std::vector<std::pair<Match, std::string>> answers_;
    std::map<std::string, std::string> files_;
    std::optional<std::string> listing_;
    std::chrono::milliseconds timeout_{10000};
};

} // namespace kolbrex::test
