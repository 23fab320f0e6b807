#pragma once
// What both programs share around the run of a job: handing over to the
// other program, and what is said on standard error as the run ends.

#include "job/JobRun.h"

// Runs the program Name from this program's folder with Arguments (a
// null-terminated argv); returns only when it cannot.
void RunProgramBeside(const char* Name, char** Arguments);

// After a job that was not done: why, where the log is, and after no job the
// usage. On a terminal, the run's summary before them; a report that could
// not be written after it.
void ReportEnd(const TJobRun& Run);
