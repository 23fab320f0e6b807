#include "QueueCommands.h"

#include "QueueDatabase.h"
#include "QueueFeed.h"

#include <cstdio>

namespace {

void Fail(const QString& Text)
{
    std::fprintf(stderr, "kolbrex-spool: %s\n", Text.toLocal8Bit().constData());
}

// One id a line on standard output, in the order of the files.
int Submit(TQueueDatabase& Database, const QList<QByteArray>& Files)
{
    int status = 0;
    for (const QByteArray& path : Files) {
        const TSubmitted stored = SubmitFile(Database, path, path.mid(path.lastIndexOf('/') + 1));
        if (stored.Id)
            std::printf("%lld\n", *stored.Id);
        if (!stored.Failure.isEmpty()) {
            Fail(QStringLiteral("%1: %2").arg(QString::fromLocal8Bit(path), stored.Failure));
            status = 1;
        }
    }
    return status;
}

int Status(TQueueDatabase& Database, bool Json)
{
    const std::optional<std::vector<TQueueRow>> rows = Database.Rows();
    if (!rows) {
        Fail(Database.Error());
        return 1;
    }
    for (const TQueueRow& row : *rows)
        std::printf("%s\n", Json ? StatusJson(row).constData() : StatusLine(row).toUtf8().constData());
    return 0;
}

} // namespace

int RunQueueCommand(const TSpoolSettings& Settings)
{
    TQueueDatabase database;
    if (!database.Open(*Settings.Queue)) {
        Fail(QStringLiteral("the queue cannot be used: %1").arg(database.Error()));
        return 1;
    }
    switch (Settings.Command) {
    case TSpoolCommand::Submit:
        return Submit(database, Settings.Files);
    case TSpoolCommand::Status:
        return Status(database, Settings.Json);
    case TSpoolCommand::Retry:
        if (database.Retry(Settings.RetryId))
            return 0;
        Fail(database.Error());
        return 1;
    case TSpoolCommand::Run:
    case TSpoolCommand::Help:
    case TSpoolCommand::Version:
        break;
    }
    return 1;
}
