#pragma once
// How far apart, and how often, the transfer loop tries a file again.

#include <QString>
#include <optional>

struct TRetryPolicy
{
    qint32 DelayMs = 10000;           // the pause before each retry
    std::optional<qint32> MaxRetries; // retries after the first attempt; none: no limit

    // Whether a file that failed Attempts times may be tried once more.
    bool MayRetry(int Attempts) const { return !MaxRetries || Attempts <= *MaxRetries; }
};

// The status bar's text during the pause: "Retrying in 10 seconds...",
// "Retrying in 1 second...", "Retrying in 0.25 seconds...".
QString RetryStatusText(qint32 DelayMs);

// What a terminal shows of a failed attempt of Name before the pause:
// "a.bin: Reply Timed Out. Try nr. 2 in 10 seconds, 3 retries left." (no
// count without MaxRetries). Tries: the attempts made so far.
QString RetryLine(const QString& Name, const QString& Reason, int Tries, const TRetryPolicy& Policy);
