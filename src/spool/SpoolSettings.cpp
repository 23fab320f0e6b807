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
    TSpoolSettings settings;
    QList<QByteArray> rest = Arguments.mid(1);
    if (rest.size() == 1 && (rest[0] == "--help" || rest[0] == "-h" || rest[0] == "--version")) {
        settings.Command = rest[0] == "--version" ? TSpoolCommand::Version : TSpoolCommand::Help;
        return settings;
    }
    if (!rest.isEmpty() && rest[0] == "--queue") {
        if (rest.size() < 2 || rest[1].isEmpty())
            return QStringLiteral("--queue needs a connection string or a postgresql:// URI");
        settings.Queue = rest[1];
        rest = rest.mid(2);
        const QByteArray command = rest.value(0);
        if (command == "--submit") {
            settings.Command = TSpoolCommand::Submit;
            settings.Files = rest.mid(1);
            if (settings.Files.isEmpty())
                return QStringLiteral("--submit needs at least one job file");
        } else if (command == "--status") {
            settings.Command = TSpoolCommand::Status;
            settings.Json = rest.size() == 2 && rest[1] == "--json";
            if (rest.size() > (settings.Json ? 2 : 1))
                return QStringLiteral("--status takes --json and nothing else");
        } else if (command == "--retry") {
            settings.Command = TSpoolCommand::Retry;
            const std::optional<qint64> id = rest.size() == 2 ? Positive(QString::fromLatin1(rest[1])) : std::nullopt;
            if (!id)
                return QStringLiteral("--retry needs one job id, a number from 1 up");
            settings.RetryId = *id;
        } else if (rest.size() > 1 || command.startsWith('-')) {
            return QStringLiteral("with --queue: one folder to feed from at most, or --submit, --status or --retry");
        } else {
            settings.Spool = command;
        }
    } else {
        if (rest.size() > 1)
            return QStringLiteral("one spool folder at most, not %1 arguments").arg(rest.size());
        settings.Spool = rest.isEmpty() ? DefaultSpool : rest[0];
        if (settings.Spool.isEmpty())
            return QStringLiteral("the spool folder is an empty name");
        // Taken for a folder, an option would be made into one.
        if (settings.Spool.startsWith('-'))
            return QStringLiteral("unknown option \"%1\" (a spool folder whose name starts with - is given as ./%1)")
                .arg(QString::fromLocal8Bit(settings.Spool));
    }

    const QString jobs = Environment.value(QStringLiteral("KOLBREX_SPOOL_JOBS"), QStringLiteral("1"));
    const std::optional<qint64> count = Positive(jobs);
    if (!count)
        return NotPositive(QStringLiteral("KOLBREX_SPOOL_JOBS"), jobs);
    settings.Slots = int(*count);

    const QString maxTime = Environment.value(QStringLiteral("KOLBREX_SPOOL_MAXTIME"));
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
