#pragma once
// One session's part of the transfer loop: the files one after another,
// a failed attempt retried every RetryDelay (re-dialling and reconnecting
// first, resuming where it stopped) until it succeeds, runs out of tries or
// the user cancels.

#include "EntryRecord.h"

struct TAgentContext;
struct TTransferPlan;
class TEntryQueue;

// Takes entries from Queue until it is empty or stopped, and transfers each
// on Context's session, which is connected and in the job's remote folder.
// Throws what RunTransfer throws for an entry, after stopping Queue.
void TransferEntries(TAgentContext& Context, const TTransferPlan& Plan, TEntryRecords& Entries, TEntryQueue& Queue);
