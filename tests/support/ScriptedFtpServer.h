// An FTP server on 127.0.0.1 that plays an FtpScript on its own thread with
// plain POSIX sockets, so the client under test runs on the test's thread
// with its Qt event loop. Every wait of the server is bounded by the
// script's time-out; the destructor stops and joins the thread.
//
// The first step waits for the client to connect. A step that fails (a
// time-out, the client gone while a command is expected) is recorded in
// failures() and ends the script, closing the session. After the last step
// the server answers what still comes (defaults, or "500 unexpected" and a
// failure), so a script that should see the client leave ends in
// waitForClose() before the test reads failures().
#pragma once

#include "FtpScript.h"
#include "PlainSocket.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kolbrex::test {

class ScriptedFtpServer {
public:
    struct Upload {
        std::string command{};      // the STOR / APPE line
        std::string data{};         // empty unless Transfer::keepUpload
        qint64 size = 0;
        bool matchesPattern = true; // every byte equals patternBytes() at its position
    };
    struct HostPort {
        std::string host{};
        quint16 port = 0;
    };

    // Listens at once (on Port, or on a free one) and starts playing when
    // the first client connects.
    explicit ScriptedFtpServer(FtpScript script, quint16 port = 0);
    ~ScriptedFtpServer();
    ScriptedFtpServer(const ScriptedFtpServer&) = delete;
    ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

    quint16 port() const { return port_; }

    // True once every step has been played (or the script stopped on a
    // failure); false when the time-out passed first.
    bool waitDone(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool done() const;

    std::vector<std::string> transcript() const;   // command lines received, without CR LF
    std::vector<std::string> failures() const;     // unexpected commands, time-outs, socket errors
    std::vector<Upload> uploads() const;           // in order of the upload commands
    std::vector<qint64> restOffsets() const;       // arguments of REST lines
    std::vector<HostPort> portAddresses() const;   // addresses of PORT lines
    std::map<std::string, std::string> files() const; // the default-mode files, with uploads
    int sessions() const;                          // control connections accepted so far

    // A data flow stopped by Transfer::stallAfter: whether it is stopped now,
    // and letting it go on.
    bool stalled() const { return stalled_; }
    void release() { released_ = true; }

private:
    using Result = PlainSocket::Result;

    void run();
    bool play(const FtpScript::Step& step);
    void serveAfterScript();
    bool acceptSession(std::chrono::milliseconds timeout);
    std::optional<std::string> awaitCommand(const Match& command);
    bool waitForClose();
    bool answer(const std::string& line, const std::string& context);
    std::optional<bool> answerDefault(const std::string& line);
    bool sendControl(const std::string& bytes, bool byteByByte = false);
    bool flood(const std::string& unit);
    std::string handlePort(const std::string& line, const std::string& replyText);
    std::string handlePassive(const std::string& replyText);
    std::string handleRest(const std::string& line, const std::string& replyText);
    bool runTransfer(const std::string& line, const Transfer& transfer);
    void runStranger(bool receiving, const Transfer& transfer);
    bool sendData(PlainSocket& data, const Transfer& transfer, qint64 offset);
    void receiveData(PlainSocket& data, const Transfer& transfer, const std::string& line);
    bool stall(PlainSocket& data);
    void record(const std::string& line);
    void fail(std::string what);
    void finish();

    FtpScript script_;
    const std::chrono::milliseconds limit_;
    PlainSocket listener_;
    PlainSocket control_;
    quint16 port_ = 0;
    std::optional<HostPort> dataTarget_; // the last PORT address
    PlainSocket passive_;                // the data port of the last EPSV/PASV
    qint64 restOffset_ = 0;              // of an accepted REST, for the next RETR
    std::atomic<bool> stop_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> released_{false};

    mutable std::mutex mutex_;
    bool done_ = false;
    std::vector<std::string> transcript_;
    std::vector<std::string> failures_;
    std::vector<Upload> uploads_;
    std::vector<qint64> restOffsets_;
    std::vector<HostPort> ports_;
    std::map<std::string, std::string> files_;
    int sessions_ = 0;

    std::thread thread_;
};

} // namespace kolbrex::test
