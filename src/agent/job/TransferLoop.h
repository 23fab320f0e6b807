#pragma once
// The transfer routine: builds the transfer list, then transfers the files
// one after another, retrying a failed attempt every 10 seconds (re-dialling
// and reconnecting first, resuming where it stopped) until it succeeds or the
// user cancels, and marks the job Finished=1.

#include "EntryRecord.h"

struct TAgentContext;
struct TTransferPlan;
class TEntryQueue;

// One session's part of the transfer loop: takes entries from Queue until it
// is empty or stopped, and transfers each on Context's session, which is
// connected and in the job's remote folder. Throws what RunTransfer throws
// for an entry, after stopping Queue.
void TransferEntries(TAgentContext& Context, const TTransferPlan& Plan, TEntryRecords& Entries, TEntryQueue& Queue);

// With Connections above 1, up to that many sessions take the entries in
// turn, each under the same rules.
// True when every entry of the job was transferred; Entries receives a
// record of each, in the job's order, telling how it went. Throws what list
// building throws, an unconvertible remote size, a refused transfer mode
// while a file is prepared, and a refused write of Finished=1.
bool RunTransfer(TAgentContext& Context, TEntryRecords& Entries);
