#include "RunReport.h"

#include "ControlText.h"
#include "TransferLog.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

QString StatusName(TEntryStatus Status)
{
    switch (Status) {
    case TEntryStatus::Done:
        return QStringLiteral("done");
    case TEntryStatus::Failed:
        return QStringLiteral("failed");
    case TEntryStatus::Skipped:
        return QStringLiteral("skipped");
    case TEntryStatus::NotFound:
        return QStringLiteral("not found");
    }
    return {};
}

QJsonValue LineOrNull(const QString& Text)
{
    return Text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(OneLine(Text));
}

QJsonObject EntryObject(const TEntryRecord& Entry)
{
    return {
        {QStringLiteral("direction"), Entry.Upload ? QStringLiteral("upload") : QStringLiteral("download")},
        {QStringLiteral("remote"), EscapeControls(Entry.Remote)},
        {QStringLiteral("local"), EscapeControls(Entry.Local)},
        {QStringLiteral("status"), StatusName(Entry.Status)},
        {QStringLiteral("size"), Entry.Size ? QJsonValue(double(*Entry.Size)) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("bytes"), double(Entry.Bytes)},
        {QStringLiteral("attempts"), Entry.Attempts},
        {QStringLiteral("seconds"), double(Entry.Milliseconds) / 1000.0},
        {QStringLiteral("verified"), LineOrNull(Entry.Verified)},
        {QStringLiteral("failure"), LineOrNull(Entry.Failure)},
    };
}

} // namespace

QString ReportTime(const QDateTime& Moment)
{
    const int offset = Moment.offsetFromUtc() / 60;
    const int minutes = offset < 0 ? -offset : offset;
    return Moment.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
        + QStringLiteral("%1%2:%3")
              .arg(QChar(offset < 0 ? u'-' : u'+'))
              .arg(minutes / 60, 2, 10, QLatin1Char('0'))
              .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QJsonDocument ReportDocument(const TRunReport& Report)
{
    QJsonArray entries;
    for (const TEntryRecord& Entry : Report.Entries)
        entries.append(EntryObject(Entry));
    return QJsonDocument(QJsonObject{
        {QStringLiteral("schema"), ReportSchema},
        {QStringLiteral("job"), Report.Job},
        {QStringLiteral("host"), Report.Host},
        {QStringLiteral("port"), Report.Port},
        {QStringLiteral("started"), ReportTime(Report.Started)},
        {QStringLiteral("ended"), ReportTime(Report.Ended)},
        {QStringLiteral("exit_status"), Report.ExitStatus},
        {QStringLiteral("entries"), entries},
    });
}

QString WriteReport(const QString& Path, const QJsonDocument& Document)
{
    QSaveFile file(Path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // The temporary file becomes the report: it must never be readable by others.
    if (::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    file.write(Document.toJson(QJsonDocument::Indented));
    if (!file.commit())
        return file.errorString();
    return {};
}
