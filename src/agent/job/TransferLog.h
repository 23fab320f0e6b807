#pragma once
// The transfer log: one plain-text line per event, appended to "transfer.log"
// in the agent's state folder, each line also shown in the window's status bar.
// One of these serves one thread; several may append to the same file, since
// each line goes out in one write to a file opened for appending.

#include <QString>

#include <ctime>
#include <exception>
#include <functional>

// The message of a caught exception, as the log lines end with it (cut as
// LogExcerpt cuts it).
QString ExceptionText(const std::exception& E);

// Text on one line: a server's reply keeps its line ends in the log, but
// where a line of its own is wanted its lines are joined by blanks, and any
// other control character is escaped (see ControlText.h).
QString OneLine(const QString& Text);

// At most the first 4 KiB (UTF-8) of Text: a server's reply line may be far
// longer, and the log must not grow with whatever a server sends.
QString LogExcerpt(const QString& Text);

class TTransferLog
{
public:
    // The wall clock; tests put a fixed moment in its place.
    using TClock = std::function<std::time_t()>;

    // path: the log file; an empty clock reads the system time.
    explicit TTransferLog(QString path, TClock clock = {});
    ~TTransferLog();
    TTransferLog(const TTransferLog&) = delete;
    TTransferLog& operator=(const TTransferLog&) = delete;

    const QString& Path() const { return path_; }
    const TClock& Clock() const { return clock_; }

    // Written before every line, and shown with it: which of several
    // sessions moving files side by side wrote it. Empty: nothing.
    QString Tag;

    // The date-time prefix: the local date in the locale's short format, a
    // blank and the time in its long format; the date alone at 00:00:00.
    QString DT() const;

    // Shows "Log: " + Line, then appends Line and CR LF with one write. The
    // file stays open between lines; it is opened again when the file at the
    // path is no longer the one held (moved or removed by log rotation),
    // which is looked at once a second. Throws EFileError ("File access
    // denied: <path>", ...) when the file cannot be opened or written;
    // the first such failure also goes to standard error, with the path and
    // the system's reason, as nobody would learn of it otherwise.
    void WriteLog(const QString& Line);

    // Writes Line as WriteLog does, and keeps Reason (its words, with the
    // host, file or key they concern) as the run's last failure: what the
    // program says on standard error when the job did not complete. Kept
    // even when the line cannot be written.
    void WriteFailure(const QString& Line, QString Reason);
    const QString& LastFailure() const { return lastFailure_; }
    // Keeps Reason as the run's last failure, written elsewhere.
    void KeepFailure(QString Reason) { lastFailure_ = std::move(Reason); }

    // Receives the text for the status bar; an empty one is skipped.
    std::function<void(const QString&)> OnShow;

private:
    std::time_t Now() const;
    // Makes fd_ the file at the path, opening it when needed.
    void Open();
    void Close();
    [[noreturn]] void Fail(int error);

    QString path_;
    TClock clock_;
    int fd_ = -1;
    quint64 device_ = 0; // identity of the file held open
    quint64 inode_ = 0;
    std::time_t checkedAt_ = 0; // the second the path was last looked at
    bool failureShown_ = false;
    QString lastFailure_;
    mutable std::time_t dtTime_ = 0; // the second dtText_ shows
    mutable QString dtText_;
};
