#pragma once
// The report a run leaves for the program that started it, which learns no
// more than the exit status otherwise: a JSON document (schema 1, as the
// README describes it) with the job, its times and status and every entry.

#include "EntryRecord.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QString>

#include <optional>

// Why a run did not complete: where it stopped ("connect", "login", "job",
// "list", "transfer" or "interrupted") and the log's words for it.
struct TRunFailure
{
    QString Class{};
    QString Message{};
};

struct TRunReport
{
    QString Job{}; // the job's Name
    QString Protocol{}; // "ftp", "ftps" or "sftp"
    QString Host{};
    int Port = 0;
    QDateTime Started{};
    QDateTime Ended{};
    int ExitStatus = 1;
    std::optional<TRunFailure> Failure{}; // none when the job completed
    TEntryRecords Entries{};
};

inline constexpr int ReportSchema = 1;

QJsonDocument ReportDocument(const TRunReport& Report);

// A moment as ISO 8601 with its offset from UTC: "2025-12-31T23:59:59+01:00".
QString ReportTime(const QDateTime& Moment);

// Writes Document to Path whole or not at all (a temporary file beside it,
// on the disk before a rename puts it in place), readable by its owner
// only, since it names hosts and paths. A symbolic link at Path is replaced,
// never written through. Returns why it could not, the report that was
// there left as it was; empty when written.
QString WriteReport(const QString& Path, const QJsonDocument& Document);
