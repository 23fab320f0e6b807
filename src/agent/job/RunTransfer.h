#pragma once
// The transfer routine: builds the transfer list, then transfers the files
// (see TransferLoop.h), with Connections above 1 on up to that many sessions
// side by side (see SideBySide.h), and marks the job Finished=1.

#include "EntryRecord.h"

struct TAgentContext;

// True when every entry of the job was transferred; Entries receives a
// record of each, in the job's order, telling how it went. Throws what list
// building throws, an unconvertible remote size, a refused transfer mode
// while a file is prepared, and a refused write of Finished=1.
bool RunTransfer(TAgentContext& Context, TEntryRecords& Entries);
