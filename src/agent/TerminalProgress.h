#pragma once
// The headless run's progress on a terminal: one line per file, redrawn in
// place at most five times a second, and a closing line when the file ends.
// Into a pipe or a file (--progress) only the closing lines go, without a
// terminal's escapes.

#include <QElapsedTimer>
#include <QString>

#include <cstdio>

class TTerminalProgress
{
public:
    explicit TTerminalProgress(std::FILE* Out);

    void StartEntry(int Number, int Count);
    void StartFile(const QString& Path);
    void Update(qint64 Done, qint64 Size);
    // The line shows the whole job, Ended of Count entries over.
    void UpdateJob(int Ended, int Count, qint64 Done, qint64 Size);
    void EndEntry(bool Transferred);
    // Clears a line left unfinished, before other text comes out.
    void Break();
    // A line of its own between the progress lines (a retry's).
    void Note(const QString& Line);

private:
    double BytesPerSecond() const;
    void Write(const QString& Line, bool Closing);

    std::FILE* out_;
    const bool terminal_; // out_ is a terminal: lines are redrawn in place
    int number_ = 0;
    int count_ = 0;
    QString name_;
    qint64 done_ = 0;
    qint64 size_ = 0;
    bool started_ = false; // a file of the entry is under way
    bool open_ = false;    // a line without its end is on the terminal
    QElapsedTimer clock_;  // since the file began
    qint64 drawnAt_ = -1;  // clock_ time of the last redraw
};
