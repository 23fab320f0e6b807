#include "RunTransfer.h"

#include "AgentContext.h"
#include "EntryQueue.h"
#include "ProfileFile.h"
#include "SameFile.h"
#include "SideBySide.h"
#include "TransferList.h"
#include "TransferLoop.h"

#include <EventPump.h>

#include <algorithm>

bool RunTransfer(TAgentContext& Context, TEntryRecords& Entries)
{
    ProfileFile job(Context.State.JobFile);
    TTransferPlan plan = BuildTransferList(Context, job, Entries);
    const TTransferList& lists = Context.Lists;
    plan.EarlierWriter = EarlierWriters(plan.JobType == 0 ? lists.LocalPathList : lists.RemoteNameList);
    // A termination may have cut the list building short.
    const bool listWhole = !applicationTerminating();
    const qsizetype count = Context.Lists.RemoteNameList.size();
    TEntryQueue queue(count);
    const int sessions = SessionCount(Context.State.Connections, count);
    if (sessions > 1)
        TransferSideBySide(Context, plan, Entries, queue, sessions);
    else
        TransferEntries(Context, plan, Entries, queue);
    // A termination after the last file leaves nothing undone.
    const bool complete = listWhole && std::all_of(Entries.begin(), Entries.end(), [](const TEntryRecord& Entry) {
        return Entry.Status == TEntryStatus::Done;
    });
    // An interrupted job is to run again: it stays unfinished.
    if (!complete && terminationSignalled())
        return false;
    job.WriteBool(u"FTP", u"Finished", true);
    return complete;
}
