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
};

// Appends one entry per file to Context.Lists and logs the "Debug: " lines.
// Throws when the Type is out of range, an entry names no file, a change of
// folder or a listing is refused, or a local file to upload cannot be opened.
TTransferPlan BuildTransferList(TAgentContext& Context, const ProfileFile& Job);
