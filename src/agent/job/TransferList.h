#pragma once
// Building the transfer list from the job's [Files] section: local masks for
// uploads, remote listings for downloads, and the changes of remote folder
// that the entries ask for.

#include "EntryRecord.h"

#include <QString>

#include <optional>
#include <vector>

class ProfileFile;
struct TAgentContext;

struct TTransferPlan
{
    quint8 JobType = 0; // 0 downloads every entry, anything else uploads
    QString RemoteDir;  // the remote folder changed into last; empty when none
    // For each entry of the transfer list, the index of its record. Download
    // names the remote listing did not hold and upload sources that could
    // not be read (or removed, as the job asks) have a record but no entry.
    std::vector<qsizetype> Records;
    // For each entry, the earlier one that writes the same file: this one is
    // skipped (see SameFile.h).
    std::vector<std::optional<qsizetype>> EarlierWriter;
};

class TTransferLog;

// What starts the lines of a file's transfer: "Download [TRANSFER]: " or
// "Upload [TRANSFER]: ".
QString KindText(bool Download);

// Logs that an entry failed for good, for Reason: it is not retried, and the
// job goes on with the next entry.
void LogNotRetried(TTransferLog& Log, quint8 JobType, const QString& Reason);

// Appends one entry per file to Context.Lists and logs the "Debug: " lines;
// appends a record per file to Entries, those without an entry too.
// Throws when the Type is out of range, an entry names no file, or a change
// of folder or a listing is refused.
TTransferPlan BuildTransferList(TAgentContext& Context, const ProfileFile& Job, TEntryRecords& Entries);
