// The report document built from a run's records, its times, and how it is
// written: whole or not at all, replacing an older one (and a link in its
// place), readable by the owner only.

#include "job/RunReport.h"

#include "QtPrint.h"

#include <FileSizeLimit.h>
#include <TestFiles.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QDir>

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

using namespace kolbrex::test;

namespace {

// Builds reports in memory, turns them into JSON with ReportDocument and compares them as parsed
// objects, so key order and spacing do not matter. ReportTime is checked separately for its
// offsets. The last test passes a document to WriteReport and examines the file left on disk: its
// content, its mode and its neighbours in the folder.
QJsonObject Parse(const QByteArray& Json)
{
    // Text that does not parse gives an empty object, so the expected JSON of a new case has to be
    // valid itself.
    return QJsonDocument::fromJson(Json).object();
}

TEST(RunReport, EntriesAsRecorded)
{
    const struct
    {
        const char* Name;
        // Fields left out keep their defaults, and the cases rely on this: no Status reads as
        // skipped, no Size and no Verified as null. Milliseconds become seconds, 1250 giving 1.25.
        // A Failure of several lines is folded into one with single spaces, and it is kept even
        // when a later attempt succeeded.
        TEntryRecord Record;
        const char* Json; // the entry's object as written
    } cases[] = {
        {"upload done, size compared",
         {.Upload = true, .Remote = "in/a.bin", .Local = "/out/a.bin", .Size = 5000, .Status = TEntryStatus::Done,
          .Bytes = 5000, .Attempts = 2, .Milliseconds = 1250, .Verified = "size",
          .Failure = "Reply Timed Out"},
         R"({"direction":"upload","remote":"in/a.bin","local":"/out/a.bin","status":"done","size":5000,
             "bytes":5000,"attempts":2,"seconds":1.25,"verified":"size","failure":"Reply Timed Out"})"},
        {"download failed, part moved",
         {.Remote = "b.bin", .Local = "/in/b.bin", .Size = 9000, .Status = TEntryStatus::Failed, .Bytes = 4000,
          .Attempts = 3, .Milliseconds = 20, .Failure = "550-Not now\r\n 550 Later\r\n"},
         R"({"direction":"download","remote":"b.bin","local":"/in/b.bin","status":"failed","size":9000,
             "bytes":4000,"attempts":3,"seconds":0.02,"verified":null,"failure":"550-Not now 550 Later"})"},
        {"not found",
         {.Remote = "pub/gone.bin", .Local = "/in/gone.bin", .Status = TEntryStatus::NotFound,
          .Failure = "pub/gone.bin: not found on the server"},
         R"({"direction":"download","remote":"pub/gone.bin","local":"/in/gone.bin","status":"not found",
             "size":null,"bytes":0,"attempts":0,"seconds":0,"verified":null,
             "failure":"pub/gone.bin: not found on the server"})"},
        {"never reached, a name beyond 32 bits",
         {.Upload = true, .Remote = "caf\u00e9 \"x\".bin", .Local = "/out/caf\u00e9 \"x\".bin",
          .Size = 5LL << 32},
         R"({"direction":"upload","remote":"café \"x\".bin","local":"/out/café \"x\".bin","status":"skipped",
             "size":21474836480,"bytes":0,"attempts":0,"seconds":0,"verified":null,"failure":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TRunReport report{.Entries = {c.Record}};
        const QJsonObject written = Parse(ReportDocument(report).toJson());
        // The whole array is compared, so an extra entry, or a key missing from or added to the
        // object, fails the case.
        EXPECT_EQ(written.value("entries").toArray(), QJsonArray{Parse(c.Json)});
    }
}

TEST(RunReport, TheJobAndItsTimes)
{
    const QDate day(2025, 12, 31);
    TRunReport report{.Job = "Nightly",
                      .Protocol = "ftps",
                      .Host = "ftp.example.com",
                      .Port = 2121,
                      .Started = QDateTime(day, QTime(23, 59, 58), Qt::OffsetFromUTC, 3600),
                      .Ended = QDateTime(day, QTime(23, 59, 59, 900), Qt::OffsetFromUTC, 3600),
                      .ExitStatus = 4,
                      .Failure = TRunFailure{"login", "Connect error: 530 Login incorrect.\r\n(ftp.example.com port 2121)"}};
    EXPECT_EQ(Parse(ReportDocument(report).toJson()),
              Parse(R"json({"schema":1,"job":"Nightly","protocol":"ftps","host":"ftp.example.com","port":2121,
                        "started":"2025-12-31T23:59:58+01:00","ended":"2025-12-31T23:59:59+01:00",
                        "exit_status":4,
                        "failure":{"class":"login","message":"Connect error: 530 Login incorrect. (ftp.example.com port 2121)"},
                        "totals":{"done":0,"failed":0,"skipped":0,"retries":0,"bytes":0},"entries":[]})json"));
    // A job done has no failure; the totals count its entries.
    report.ExitStatus = 0;
    report.Failure.reset();
    report.Entries = {{.Status = TEntryStatus::Done, .Bytes = 3000, .Attempts = 3}, {.Status = TEntryStatus::NotFound}};
    const QJsonObject done = Parse(ReportDocument(report).toJson());
    EXPECT_TRUE(done.value("failure").isNull());
    EXPECT_EQ(done.value("totals").toObject(), Parse(R"({"done":1,"failed":0,"skipped":1,"retries":2,"bytes":3000})"));

    const struct
    {
        int Offset; // seconds ahead of UTC
        const char* Text;
    } offsets[] = {{0, "2025-12-31T08:05:09+00:00"}, {-(5 * 3600 + 30 * 60), "2025-12-31T08:05:09-05:30"},
                   {13 * 3600 + 45 * 60, "2025-12-31T08:05:09+13:45"}};
    for (const auto& o : offsets)
        EXPECT_EQ(ReportTime(QDateTime(day, QTime(8, 5, 9), Qt::OffsetFromUTC, o.Offset)),
                  QString::fromLatin1(o.Text));
}

// An older report (even one others could read) is replaced whole, and the
// new one is the owner's alone. A folder that is not there is a failure,
// with the system's reason.
TEST(RunReport, WrittenWholeForTheOwnerOnly)
{
    QTemporaryDir dir;
    // The old file is longer than the new report and readable by others, so leftover bytes or an
    // inherited mode would show up below. The inner block closes it, putting its bytes on disk
    // before WriteReport runs.
    const QString path = dir.filePath("report.json");
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(10000, 'x'));
        old.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup);
    }
    const QJsonDocument document = ReportDocument({.Job = "J", .Host = "h", .Port = 21});
    // An empty string means success; otherwise the result is the reason for the failure.
    EXPECT_EQ(WriteReport(path, document), QString());
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(written.readAll()), document);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    // The mask drops the file type and keeps the permission bits, including the set-id and sticky
    // ones.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Hidden files are listed too, so a temporary file left beside the report would be noticed.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"report.json"});

    const QString failure = WriteReport(dir.filePath("none/report.json"), document);
    EXPECT_FALSE(failure.isEmpty());
    // The missing folder must not be created on the way to the failure.
    EXPECT_FALSE(QFile::exists(dir.filePath("none")));
}

// A link at the report's name is replaced by the report; the file it
// points to keeps its bytes. A report the disk cannot take whole leaves
// the one before as it was, and no temporary file beside it.
TEST(RunReport, NeverThroughALinkNorHalfWritten)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("report.json");
    const QString target = dir.filePath("precious.txt");
    WriteFile(target, "precious");
    ASSERT_TRUE(QFile::link(target, path));
    const QJsonDocument document = ReportDocument({.Job = "J", .Host = "h", .Port = 21});
    EXPECT_EQ(WriteReport(path, document), QString());
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    EXPECT_EQ(QJsonDocument::fromJson(ReadFile(path)), document);
    EXPECT_EQ(ReadFile(target), "precious");

    const QJsonDocument bigger = ReportDocument({.Job = QString(4000, u'j'), .Host = "h", .Port = 21});
    {
        const TFileSizeLimit limit(2000); // as a full disk
        EXPECT_EQ(WriteReport(path, bigger), QString::fromLocal8Bit(std::strerror(EFBIG)));
    }
    EXPECT_EQ(QJsonDocument::fromJson(ReadFile(path)), document);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"precious.txt", "report.json"}));
}

} // namespace
