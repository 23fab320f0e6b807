#pragma once
// The words of a progress line as curl and wget show it: amounts, rates and
// times, and the line for a file in transfer and the one that closes it.

#include <QString>

// "512 B", "1.0 KiB", "12.3 MiB", "2.0 GiB" (GiB is the largest unit).
QString AmountText(double Bytes);

// AmountText per second: "250 B/s", "4.1 MiB/s".
QString RateText(double BytesPerSecond);

// "0:04", "12:07", "1:02:03".
QString ClockText(qint64 Seconds);

struct TFileProgress
{
    QString Name;
    int Number = 0; // from 1
    int Count = 0;
    qint64 Done = 0;
    qint64 Size = 0;
    double BytesPerSecond = 0;
};

// "a.bin (2/5)  43%  12.3 MiB of 28.6 MiB  4.1 MiB/s  0:04 left".
QString ProgressLine(const TFileProgress& File);

// After the file: "a.bin (2/5) 100%  28.6 MiB  4.0 MiB/s  0:07", the time
// it took; one that was not transferred ends "... of 28.6 MiB  failed".
QString ClosingLine(const TFileProgress& File, qint64 ElapsedMs, bool Transferred);
