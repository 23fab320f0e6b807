#pragma once
// Building the transfer list from the job's [Files] section: local masks for
// uploads, remote listings for downloads, and the changes of remote folder
// that the entries ask for.

#include <QString>

class ProfileFile;
struct TAgentContext;

struct TTransferPlan
{
    quint8 JobType = 0; // 0 downloads every entry, anything else uploads
    QString RemoteDir;  // the remote folder changed into last; empty when none
    // Download names the remote listing did not hold: they got no entry, and
    // the job cannot be complete.
    int NotFound = 0;
    // Upload sources that could not be read (or removed, as the job asks):
    // they got no entry, and the job cannot be complete either.
    int LocalFailures = 0;
};

class TTransferLog;

// Logs that an entry failed for good, for Reason: it is not retried, and the
// job goes on with the next entry.
void LogNotRetried(TTransferLog& Log, quint8 JobType, const QString& Reason);

// Appends one entry per file to Context.Lists and logs the "Debug: " lines.
// Throws when the Type is out of range, an entry names no file, or a change
// of folder or a listing is refused.
TTransferPlan BuildTransferList(TAgentContext& Context, const ProfileFile& Job);
