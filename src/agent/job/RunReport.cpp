#include "RunReport.h"

#include "ControlText.h"
#include "RunSummary.h"
#include "TransferLog.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// The system's words for errno.
QString SystemReason()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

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
    // There is no default case, so a compiler that checks enum switches can point out a status
    // added later. A value outside the four yields a null string.
    return {};
}

// Empty text becomes JSON null, so a reader can tell "nothing to say" from a message.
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
    // The sign is split off before dividing: -5400 s is -90 minutes, printed from 90 as "-01:30".
    // Dividing -30 directly would give hour 0 and lose the minus.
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
    const TRunTally tally = TallyOf(Report.Entries);
    const QJsonValue failure = Report.Failure
        ? QJsonValue(QJsonObject{{QStringLiteral("class"), Report.Failure->Class},
                                 {QStringLiteral("message"), OneLine(Report.Failure->Message)}})
        : QJsonValue(QJsonValue::Null);
    return QJsonDocument(QJsonObject{
        {QStringLiteral("schema"), ReportSchema},
        {QStringLiteral("job"), Report.Job},
        {QStringLiteral("protocol"), Report.Protocol},
        {QStringLiteral("host"), Report.Host},
        {QStringLiteral("port"), Report.Port},
        {QStringLiteral("started"), ReportTime(Report.Started)},
        {QStringLiteral("ended"), ReportTime(Report.Ended)},
        {QStringLiteral("exit_status"), Report.ExitStatus},
        {QStringLiteral("failure"), failure},
        {QStringLiteral("totals"), QJsonObject{{QStringLiteral("done"), tally.Done},
                                               {QStringLiteral("failed"), tally.Failed},
                                               {QStringLiteral("skipped"), tally.Skipped},
                                               {QStringLiteral("retries"), tally.Retries},
                                               {QStringLiteral("bytes"), double(tally.Bytes)}}},
        {QStringLiteral("entries"), entries},
    });
}

QString WriteReport(const QString& Path, const QJsonDocument& Document)
{
    const QByteArray bytes = Document.toJson(QJsonDocument::Indented);
    const QByteArray target = QFile::encodeName(Path);
    // Made anew beside the report (never through a link planted there, and
    // readable by the owner alone from its first byte), then renamed onto
    // its name: a link of that name is replaced, its target never touched.
    QByteArray temporary = QFile::encodeName(QFileInfo(Path).path()) + "/.report-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return SystemReason();
    QString reason;
    for (qsizetype written = 0; reason.isEmpty() && written < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n > 0)
            written += n;
        else if (n < 0 && errno != EINTR)
            reason = SystemReason();
    }
    // A report that did not reach the disk whole must not stand in for the last one.
    if (reason.isEmpty() && ::fsync(fd) != 0)
        reason = SystemReason();
    if (::close(fd) != 0 && reason.isEmpty())
        reason = SystemReason();
    if (reason.isEmpty() && ::rename(temporary.constData(), target.constData()) != 0)
        reason = SystemReason();
    if (!reason.isEmpty())
        ::unlink(temporary.constData());
    return reason;
}
