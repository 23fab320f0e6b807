// The transfer log: the date-time prefix and the appending of lines.

#include "job/TransferLog.h"

#include <SockErrors.h>

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>

namespace {

// Local time in the C locale and UTC, so the prefix has one known form.
class TransferLogTest : public testing::Test
{
protected:
    // The time zone and locale belong to the whole process, and tzset makes the C library take up
    // the new TZ before any time is formatted.
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        std::setlocale(LC_TIME, "C");
    }

    // Gives a moment on 31 December 2025: tm_year counts from 1900 and tm_mon from 0, so 11 is
    // December. timegm reads the fields as UTC, which matches the zone set in SetUp.
    static std::time_t At(int Hour, int Minute, int Second)
    {
        std::tm moment{};
        moment.tm_year = 2025 - 1900;
        moment.tm_mon = 11;
        moment.tm_mday = 31;
        moment.tm_hour = Hour;
        moment.tm_min = Minute;
        moment.tm_sec = Second;
        return ::timegm(&moment);
    }

    QTemporaryDir dir_;
};

TEST_F(TransferLogTest, PrefixIsDateAndTimeAndTheDateAloneAtMidnight)
{
    const struct {
        int hour, minute, second;
        const char* prefix;
    } cases[] = {
        {0, 0, 0, "12/31/25"},
        {0, 0, 1, "12/31/25 00:00:01"},
        {23, 59, 59, "12/31/25 23:59:59"},
        {12, 0, 0, "12/31/25 12:00:00"},
    };
    for (const auto& c : cases) {
        const std::time_t moment = At(c.hour, c.minute, c.second);
        // The injected clock stands still at the case's moment, so the expected prefix does not
        // depend on when the test runs.
        TTransferLog log(dir_.filePath("transfer.log"), [moment] { return moment; });
        EXPECT_EQ(log.DT(), QString::fromLatin1(c.prefix));
    }
}

TEST_F(TransferLogTest, AppendsLinesWithCrLfAndShowsThem)
{
    const QString path = dir_.filePath("transfer.log");
    TTransferLog log(path);
    QStringList shown;
    log.OnShow = [&](const QString& Text) { shown << Text; };
    log.WriteLog("first");
    log.WriteLog(QString::fromUtf8("Þjónn"));
    // A second log on the same path, while the first still exists, must add to the file and not
    // truncate it. It has no OnShow, so "third" is missing from shown.
    TTransferLog again(path);
    again.WriteLog("third");

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file gets the bare text in UTF-8; the "Log: " prefix goes only to OnShow.
    EXPECT_EQ(file.readAll(), QByteArray("first\r\n") + QString::fromUtf8("Þjónn").toUtf8() + "\r\nthird\r\n");
    EXPECT_EQ(shown, (QStringList{"Log: first", QString::fromUtf8("Log: Þjónn")}));
}

TEST_F(TransferLogTest, UnwritableLogRaisesTheFileError)
{
    // Neither path can be opened as a file even by root, which a case built on permission bits
    // could not promise.
    const struct {
        QString path;
        const char* reason;
    } cases[] = {
        {dir_.filePath("missing/transfer.log"), "File not found"},
        {dir_.path(), "Is a directory"},
    };
    for (const auto& c : cases) {
        TTransferLog log(c.path);
        QString shown;
        log.OnShow = [&](const QString& Text) { shown = Text; };
        try {
            log.WriteLog("line");
            ADD_FAILURE() << "no error for " << c.path.toStdString();
        } catch (const EFileError& E) {
            EXPECT_EQ(E.Message(), QString::fromLatin1(c.reason) + ": " + c.path);
        }
        EXPECT_EQ(shown, "Log: line"); // shown before the file refused it
    }
}

TEST_F(TransferLogTest, FollowsTheFileToItsPathAgainAfterRotationWithinASecond)
{
    const QString path = dir_.filePath("transfer.log");
    std::time_t now = At(12, 0, 0);
    // Captured by reference, so each step of now below moves the log's clock.
    TTransferLog log(path, [&now] { return now; });
    auto content = [](const QString& name) {
        QFile file(name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    };

    log.WriteLog("a");
    ASSERT_TRUE(QFile::rename(path, path + ".1"));
    log.WriteLog("b"); // the same second: still the file held open
    now += 1;
    log.WriteLog("c");
    ASSERT_TRUE(QFile::remove(path));
    now += 1;
    log.WriteLog("d");

    EXPECT_EQ(content(path + ".1"), "a\r\nb\r\n");
    // "c" went to a new file at the path, which was then removed, so only "d" is left.
    EXPECT_EQ(content(path), "d\r\n");
}

} // namespace
