#pragma once
// The queue's commands that run once and end: --submit, --status, --retry.

#include "SpoolSettings.h"

// Carries out Settings' command against its queue; the exit status (0 done,
// 1 the queue or a job file could not be used).
int RunQueueCommand(const TSpoolSettings& Settings);
