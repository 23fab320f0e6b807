/*
 * Builds the runner's settings from its arguments and environment, or returns the message for a
 * value it refuses. The values are read in turn (folder, slots, time limit, agent) and the first
 * bad one ends the reading, so a message names one problem.
 */
#include "SpoolSettings.h"

#include <QRegularExpression>

namespace {

// A whole number from 1 up, in decimal, as a shell would write it.
std::optional<qint64> Positive(const QString& Text)
{
    // Nine digits at most keep the value at or below 999999999, which fits the int that Slots is
    // narrowed to. "0", "007" and "+5" do not match.
    static const QRegularExpression digits(QStringLiteral("^[1-9][0-9]{0,8}$"));
    if (!digits.match(Text).hasMatch())
        return std::nullopt;
    return Text.toLongLong();
}

QString NotPositive(const QString& Name, const QString& Value)
{
    return QStringLiteral("%1 must be a number from 1 up, not \"%2\"").arg(Name, Value);
}

} // namespace

std::variant<TSpoolSettings, QString> ReadSpoolSettings(const QList<QByteArray>& Arguments,
                                                        const QProcessEnvironment& Environment,
                                                        const QString& ProgramFolder, const QByteArray& DefaultSpool)
{
    // Argument 0 is the program itself, so two entries mean one folder was given.
    if (Arguments.size() > 2)
        return QStringLiteral("one spool folder at most, not %1 arguments").arg(Arguments.size() - 1);
    TSpoolSettings settings;
    settings.Spool = Arguments.size() > 1 ? Arguments[1] : DefaultSpool;
    if (settings.Spool.isEmpty())
        return QStringLiteral("the spool folder is an empty name");

    // The default stands in for an unset variable only; one set to nothing is refused.
    const QString jobs = Environment.value(QStringLiteral("KOLBREX_SPOOL_JOBS"), QStringLiteral("1"));
    const std::optional<qint64> count = Positive(jobs);
    if (!count)
        return NotPositive(QStringLiteral("KOLBREX_SPOOL_JOBS"), jobs);
    settings.Slots = int(*count);

    const QString maxTime = Environment.value(QStringLiteral("KOLBREX_SPOOL_MAXTIME"));
    // Here an empty value counts as unset and leaves no limit.
    if (!maxTime.isEmpty()) {
        settings.MaxTimeSeconds = Positive(maxTime);
        if (!settings.MaxTimeSeconds)
            return NotPositive(QStringLiteral("KOLBREX_SPOOL_MAXTIME"), maxTime);
    }

    settings.Agent = Environment.value(QStringLiteral("KOLBREX_AGENT"));
    if (settings.Agent.isEmpty())
        settings.Agent = ProgramFolder + QStringLiteral("/kolbrex");
    return settings;
}
