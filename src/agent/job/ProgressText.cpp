#include "ProgressText.h"

#include <algorithm>
#include <cmath>

namespace {

// A name longer than this would push the line past 80 columns, where a
// terminal wraps it and "\r" no longer redraws it in place.
constexpr qsizetype LongestName = 32;

QString ShownName(const QString& Name)
{
    if (Name.size() <= LongestName)
        return Name;
    const qsizetype half = (LongestName - 3) / 2;
    return Name.left(half) + QStringLiteral("...") + Name.right(LongestName - 3 - half);
}

// "a.bin (2/5)  43%".
QString Head(const TFileProgress& File, int Percent)
{
    // In one pass: a "%1" in the name stays as it is.
    return QStringLiteral("%1 (%2/%3) %4%")
        .arg(ShownName(File.Name), QString::number(File.Number), QString::number(File.Count),
             QStringLiteral("%1").arg(Percent, 3));
}

int Percent(const TFileProgress& File)
{
    if (File.Size <= 0)
        return 0;
    return int(std::clamp<qint64>(File.Done * 100 / File.Size, 0, 100));
}

} // namespace

QString AmountText(double Bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB"};
    int unit = 0;
    for (; Bytes >= 1024.0 && unit < 3; ++unit)
        Bytes /= 1024.0;
    return unit == 0 ? QStringLiteral("%1 B").arg(qint64(Bytes))
                     : QStringLiteral("%1 %2").arg(Bytes, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString RateText(double BytesPerSecond)
{
    return AmountText(BytesPerSecond) + QStringLiteral("/s");
}

QString ClockText(qint64 Seconds)
{
    const qint64 hours = Seconds / 3600;
    const QLatin1Char zero('0');
    const QString minutesSeconds =
        QStringLiteral("%1:%2").arg(Seconds / 60 % 60, hours ? 2 : 1, 10, zero).arg(Seconds % 60, 2, 10, zero);
    return hours ? QStringLiteral("%1:%2").arg(hours).arg(minutesSeconds) : minutesSeconds;
}

QString ProgressLine(const TFileProgress& File)
{
    // Before the first bytes have taken measurable time, no end can be foreseen.
    const QString left = File.BytesPerSecond > 0
        ? ClockText(qint64(std::ceil(double(qMax<qint64>(File.Size - File.Done, 0)) / File.BytesPerSecond)))
        : QStringLiteral("-:--");
    return QStringLiteral("%1  %2 of %3  %4  %5 left")
        .arg(Head(File, Percent(File)), AmountText(double(File.Done)), AmountText(double(File.Size)),
             RateText(File.BytesPerSecond), left);
}

QString ClosingLine(const TFileProgress& File, qint64 ElapsedMs, bool Transferred)
{
    if (!Transferred)
        return QStringLiteral("%1  %2 of %3  failed")
            .arg(Head(File, Percent(File)), AmountText(double(File.Done)), AmountText(double(File.Size)));
    return QStringLiteral("%1  %2  %3  %4")
        .arg(Head(File, 100), AmountText(double(File.Size)), RateText(File.BytesPerSecond),
             ClockText(ElapsedMs / 1000));
}
