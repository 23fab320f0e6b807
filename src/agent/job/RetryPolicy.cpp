#include "RetryPolicy.h"

namespace {

// "10 seconds", "1 second", "0.25 seconds".
QString SecondsText(qint32 DelayMs)
{
    if (DelayMs == 1000)
        return QStringLiteral("1 second");
    // Ten digits hold every millisecond of a 32-bit delay: "2.5", "0.25", "10".
    return QStringLiteral("%1 seconds").arg(QString::number(DelayMs / 1000.0, 'g', 10));
}

} // namespace

QString RetryStatusText(qint32 DelayMs)
{
    return QStringLiteral("Retrying in %1...").arg(SecondsText(DelayMs));
}

QString RetryLine(const QString& Name, const QString& Reason, int Tries, const TRetryPolicy& Policy)
{
    // The retries still allowed, the one that comes next among them.
    const QString left = !Policy.MaxRetries ? QString()
        : *Policy.MaxRetries - Tries + 1 == 1 ? QStringLiteral(", the last")
                                               : QStringLiteral(", %1 retries left").arg(*Policy.MaxRetries - Tries + 1);
    return QStringLiteral("%1: %2. Will retry in %3 (try nr. %4%5).")
        .arg(Name, Reason, SecondsText(Policy.DelayMs), QString::number(Tries), left);
}
