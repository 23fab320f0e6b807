#pragma once
// Several sessions moving a job's files side by side. The job's own session
// goes on here, on the main thread; each other one runs on a thread of its
// own, with a session of its own (a twin of the job's), its own copy of the
// agent state, its own log writer and event handlers. All of them take their
// entries from one queue and transfer each under the same rules. Their log
// lines start with the session's number ("#2 "); the view shows the job.

#include "EntryRecord.h"

struct TAgentContext;
struct TTransferPlan;
class TEntryQueue;

// Returns when every session is done. A session that cannot log in at its
// start leaves its share to the others. Throws what the first session that
// failed that way threw (see TransferEntries), once all are done.
void TransferSideBySide(TAgentContext& Context, const TTransferPlan& Plan, TEntryRecords& Entries,
                        TEntryQueue& Queue, int Sessions);
