#pragma once
// What became of each entry of a job, in the job's order: list building
// makes the record, the transfer loop fills in how its transfer went. The
// run's summary and its report are both read off these records.

#include <QString>

#include <optional>
#include <vector>

enum class TEntryStatus {
    Done,     // transferred completely
    Failed,   // tried and not transferred
    Skipped,  // never tried: not reached, or a source that could not be read
    NotFound, // a download name the server's listing did not hold
};

// Every member has an initializer: a designated initializer may leave any out.
struct TEntryRecord
{
    bool Upload = false;
    QString Remote{};             // the remote path, as the job named its folder
    QString Local{};              // the local path
    std::optional<qint64> Size{}; // as listed (downloads) or found locally (uploads)
    TEntryStatus Status = TEntryStatus::Skipped;
    qint64 Bytes = 0;             // done: the file's size; else what this run moved of it
    int Attempts = 0;
    qint64 Milliseconds = 0;      // from the first attempt to the entry's end
    // What the completed transfer was checked against the server's own
    // figures by: "size", or the digest compared ("sha-256"); empty: neither.
    QString Verified{};
    QString Failure{};            // the last failure's reason; empty when none
};

using TEntryRecords = std::vector<TEntryRecord>;
