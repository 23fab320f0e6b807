#pragma once
// Who moves which file when several sessions run: each free session takes the
// next entry of the transfer list, in the list's order, until none is left
// or the job is stopped. Safe to share between the sessions' threads.

#include <QtGlobal>

#include <mutex>
#include <optional>

// Sessions worth opening for Entries files when the job allows Connections:
// never more than there are files, and always the job's first one.
int SessionCount(int Connections, qsizetype Entries);

class TEntryQueue
{
public:
    explicit TEntryQueue(qsizetype Count) : count_(Count) {}

    // The index of the next entry to transfer; nothing once every entry has
    // been taken or the queue was stopped.
    std::optional<qsizetype> Take();
    // No entry is taken from now on: a cancel, or a failure that ends the
    // job. The entries in transfer finish as they go.
    void Stop();

private:
    std::mutex lock_;
    const qsizetype count_;
    qsizetype next_ = 0;
    bool stopped_ = false;
};
