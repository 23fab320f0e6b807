#include "RetryPolicy.h"

QString RetryStatusText(qint32 DelayMs)
{
    if (DelayMs == 1000)
        return QStringLiteral("Retrying in 1 second...");
    // Ten digits hold every millisecond of a 32-bit delay: "2.5", "0.25", "10".
    return QStringLiteral("Retrying in %1 seconds...").arg(QString::number(DelayMs / 1000.0, 'g', 10));
}
