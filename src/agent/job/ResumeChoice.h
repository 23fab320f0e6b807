#pragma once
// Whether a retry resumes a file or moves it whole.

#include <QtGlobal>

#include <optional>

struct TResumeCase
{
    bool OwnBytes = false; // what lies at the receiving end came from this agent
    bool Whole = false;    // a check failed, or the server cannot resume: never resume
    qint64 Received = 0;   // bytes at the receiving end
    std::optional<qint64> Size{}; // the whole file's, where known
};

// The byte the next attempt starts from; 0 moves the whole file. Only the
// agent's own bytes are resumed from, and never more than the file holds:
// those cannot be its beginning.
qint64 ResumeOffset(const TResumeCase& Case);
