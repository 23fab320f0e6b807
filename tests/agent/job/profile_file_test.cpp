#include "QtPrint.h"

#include <AsNobody.h>
#include <TestFiles.h>
#include "job/ProfileFile.h"

#include <ByteText.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <SockErrors.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kolbrex::test;

namespace {

// Tries one write of Finished=1 and returns the message of the Exception it raised, or "no error".
// On success the file has changed, so callers can go on to check the new value. An exception of an
// unrelated type passes through.
std::string WriteError(ProfileFile& profile)
{
    try {
        profile.WriteBool(u"FTP", u"Finished", true);
    } catch (const Exception& e) {
        return e.Message().toStdString();
    }
    return "no error";
}

} // namespace

// Leading blanks, a sign and a "$" for hexadecimal are taken, so "-$15" is -(1*16+5) = -21. "0x"
// counts only at the very start of the text: a blank or sign before it makes the whole text fail.
// Trailing characters fail too, even a blank.
TEST(ProfileInteger, ConvertsLikeTheJobFileRule)
{
    struct Case { const char16_t* text; std::optional<qint32> value; };
    // The lowest value is spelled -2147483647 - 1 because 2147483648 does not fit a 32-bit int
    // literal. "$FFFFFFFF" is out of range and does not wrap round to -1.
    const Case cases[] = {
        {u"21", 21},         {u"0x15", 21},       {u"0X15", 21},       {u"$15", 21},
        {u"$fF", 255},       {u"  21", 21},       {u"+21", 21},        {u"-21", -21},
        {u"-$15", -21},      {u"0", 0},           {u"0x0", 0},         {u"007", 7},
        {u"2147483647", 2147483647}, {u"-2147483648", -2147483647 - 1}, {u"$7FFFFFFF", 2147483647},
        // Nothing else converts: the caller takes the key's default.
        {u"0x", {}},         {u"abc", {}},        {u"", {}},           {u"$", {}},
        {u"+", {}},          {u"21 ", {}},        {u"2 1", {}},        {u"1e3", {}},
        {u"0x1g", {}},       {u"0x-5", {}},       {u"-0x15", {}},      {u" 0x15", {}},
        {u"$ 15", {}},       {u"2147483648", {}}, {u"-2147483649", {}}, {u"$FFFFFFFF", {}},
        {u"99999999999999999999999", {}}, {u"yes", {}}, {u"true", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseProfileInteger(c.text), c.value) << QString::fromUtf16(c.text).toStdString();
}

// ParseInteger has the 64-bit range and knows "$" but not "0x"; that prefix is taken by
// ParseProfileInteger alone, so one cannot stand in for the other. One past the largest value
// gives no result instead of wrapping.
TEST(ProfileInteger, SixtyFourBitCountsConvertWithoutTheHexPrefixRule)
{
    EXPECT_EQ(ParseInteger(u"5000000000"), 5000000000LL);
    EXPECT_EQ(ParseInteger(u"9223372036854775807"), std::numeric_limits<qint64>::max());
    EXPECT_EQ(ParseInteger(u"-9223372036854775808"), std::numeric_limits<qint64>::min());
    EXPECT_EQ(ParseInteger(u"$7FFFFFFFFFFFFFFF"), std::numeric_limits<qint64>::max());
    EXPECT_EQ(ParseInteger(u"9223372036854775808"), std::nullopt);
    EXPECT_EQ(ParseInteger(u"0x15"), std::nullopt);
}

class ProfileFileTest : public testing::Test
{
protected:
    // Declared before path, whose initializer uses it; members are initialized in this order. The
    // file itself does not exist until a test writes it.
    QTemporaryDir dir;
    QString path = dir.filePath("job.ini");
};

TEST_F(ProfileFileTest, ReadsValuesByTheProfileRules)
{
    // Longer than the 1023 characters a read returns, so File2 shows the cut.
    const QByteArray longValue(2000, 'x');
    // Section names differ in case and blanks from those asked for below, Host occurs twice, and
    // the last two lines end in a bare LF while the others end in CRLF.
    WriteFile(path,
             "; written by the dispatcher\r\n"
             "[ftp]\r\n"
             "Name=Nightly upload\r\n"
             "host =   ftp.example.com   \r\n"
             "UserID=\"\"\r\n"
             "Password=\" se cret \"\r\n"
             "Proxy=\"half\r\n"
             "ProxyPort='2121'\r\n"
             "TimeOut=30000 ; ms\r\n"
             "Port=0x15\r\n"
             "Remove Source=yes\r\n"
             "HideForm=2\r\n"
             "Host=second.example.com\r\n"
             "\r\n"
             "[ Files ]\r\n"
             "File1=/data/out/*.txt\r\n"
             "Dest1=in = coming\r\n"
             "File3=/data/caf\xE9.txt\r\n"
             "File2=" + longValue + "\r\n"
             "Type\r\n"
             "[DIALUP]\n"
             "Service=\tOffice\t\n");
    const ProfileFile job(path);

    struct Case { const char16_t* section; const char16_t* key; QString expected; };
    const Case cases[] = {
        {u"FTP", u"Name", "Nightly upload"},
        {u"FTP", u"HOST", "ftp.example.com"},     // names without regard to case, first key wins
        {u"FTP", u"UserID", ""},                  // empty in quotes is empty, not the default
        {u"FTP", u"Password", " se cret "},       // quotes go, the blanks inside stay
        {u"FTP", u"Proxy", "\"half"},             // an unpaired quote stays
        {u"FTP", u"ProxyPort", "2121"},
        {u"FTP", u"TimeOut", "30000 ; ms"},       // no inline comments in a value
        {u"files", u"File1", "/data/out/*.txt"},
        {u"Files", u"Dest1", "in = coming"},      // only the first "=" separates
        {u"Files", u"File3", BytesToText("/data/caf\xE9.txt")}, // Latin-1 keeps its bytes
        {u"Files", u"File2", QString(1023, u'x')}, // at most 1023 characters
        {u"Files", u"Type", "default"},           // a line without "=" is no key
        {u"DIALUP", u"Service", "Office"},        // tabs are blanks too
        {u"DIALUP", u"User", "default"},
        {u"Nothing", u"Host", "default"},
    };
    // A result of "default" means that the key was not found; an existing key with an empty value
    // gives an empty string instead.
    for (const Case& c : cases)
        EXPECT_EQ(job.ReadString(c.section, c.key, "default"), c.expected)
            << QString::fromUtf16(c.key).toStdString();

    EXPECT_EQ(job.ReadInteger(u"FTP", u"Port", 21), 21);
    // The single quotes are gone before the text is converted.
    EXPECT_EQ(job.ReadInteger(u"FTP", u"ProxyPort", 21), 2121);
    // The value is "30000 ; ms". It is not cut at the first character that does not fit: the whole
    // text fails and the default is returned.
    EXPECT_EQ(job.ReadInteger(u"FTP", u"TimeOut", 60000), 60000);
    EXPECT_FALSE(job.ReadBool(u"FTP", u"Remove Source", false)); // words do not convert
    EXPECT_TRUE(job.ReadBool(u"FTP", u"HideForm", false));       // any non-zero number is true
    EXPECT_TRUE(job.ReadBool(u"FTP", u"Missing", true));
}

TEST_F(ProfileFileTest, IntegerKeysOfTheJobFile)
{
    struct Case { const char* line; qint32 port; };
    const Case cases[] = {{"Port=0x15", 21}, {"Port=$15", 21}, {"Port=0x", 21}, {"Port=abc", 21},
                          {"Port=2121", 2121}, {"Port=", 21}, {"Port=\" 990\"", 990}};
    // The quoted " 990" loses its quotes first, and the blank left in front is allowed, so it
    // gives 990. An empty value gives the default, not 0.
    for (const Case& c : cases) {
        WriteFile(path, QByteArray("[FTP]\nHost=h\n") + c.line + "\n");
        EXPECT_EQ(ProfileFile(path).ReadInteger(u"FTP", u"Port", 21), c.port) << c.line;
    }
}

TEST_F(ProfileFileTest, CountsEachSectionWithoutRegardToCase)
{
    // "[FTP]" and " [ ftp ] " make the count of two. "x=[FTP]" is a key line and "[FTPS]" is
    // another section, so neither adds to it.
    WriteFile(path, "[FTP]\nHost=a\n[Files]\nNum=0\n [ ftp ] \nSecurity=1\nx=[FTP]\n[FTPS]\n[DIALUP\n");
    const ProfileFile job(path);
    struct Case { const char16_t* section; int count; };
    const Case cases[] = {
        {u"FTP", 2},    // blanks inside the brackets, a value that looks like one: not a header
        {u"Files", 1},
        {u"DIALUP", 1}, // an unclosed bracket still opens a section, as reading it does
        {u"Agent", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(job.SectionCount(c.section), c.count) << QString::fromUtf16(c.section).toStdString();
    // Security stands only in the second FTP section, so the read finds nothing and returns the
    // empty default.
    EXPECT_EQ(job.ReadString(u"FTP", u"Security"), ""); // reading takes the first one only
}

TEST_F(ProfileFileTest, MissingFileGivesDefaults)
{
    // Opening a file that does not exist is no error; each read then falls back to its default,
    // which is an empty string where the call names none.
    const ProfileFile job(dir.filePath("none.ini"));
    EXPECT_EQ(job.ReadString(u"FTP", u"Host"), "");
    EXPECT_EQ(job.ReadInteger(u"FTP", u"TimeOut", 60000), 60000);
    EXPECT_FALSE(job.ReadBool(u"FTP", u"HideForm", false));
}

TEST_F(ProfileFileTest, WriteReplacesOrAddsOneKeyAndKeepsEveryOtherLine)
{
    struct Case { const char* name; QByteArray before; const char* section; const char* key; QByteArray after; };
    // A replaced line keeps everything up to its "=" and loses the rest, trailing blanks included:
    // "  Finished = 0  " becomes "  Finished =1". Added lines take the line end the file already
    // uses, and a last line without one gets it first, or the new header would run into "Num=0".
    const Case cases[] = {
        {"replace keeps spacing, CRLF and other lines",
         "; job 17\r\n[ftp]\r\nHost = h  \r\n  Finished = 0  \r\nPort=21\r\n\r\n[Files]\r\nNum=0\r\n",
         "FTP", "finished",
         "; job 17\r\n[ftp]\r\nHost = h  \r\n  Finished =1\r\nPort=21\r\n\r\n[Files]\r\nNum=0\r\n"},
        {"add after the section's last line, before the blank separator",
         "[FTP]\nHost=h\n\n\n[Files]\nNum=0\n",
         "FTP", "Finished",
         "[FTP]\nHost=h\nFinished=1\n\n\n[Files]\nNum=0\n"},
        {"add to an empty section",
         "[FTP]\n[Files]\nNum=0\n",
         "FTP", "Finished",
         "[FTP]\nFinished=1\n[Files]\nNum=0\n"},
        {"add the section at the end of a file without a final line end",
         "[Files]\r\nNum=0",
         "FTP", "Finished",
         "[Files]\r\nNum=0\r\n[FTP]\r\nFinished=1\r\n"},
        {"only the first of two keys changes",
         "[FTP]\nFinished=0\nFinished=0\n",
         "FTP", "Finished",
         "[FTP]\nFinished=1\nFinished=0\n"},
        {"a key of the same name in another section stays",
         "[DIALUP]\nFinished=0\n[FTP]\nHost=h\n",
         "FTP", "Finished",
         "[DIALUP]\nFinished=0\n[FTP]\nHost=h\nFinished=1\n"},
    };
    for (const Case& c : cases) {
        WriteFile(path, c.before);
        ProfileFile job(path);
        job.WriteBool(QString::fromLatin1(c.section), QString::fromLatin1(c.key), true);
        EXPECT_EQ(ReadFile(path), c.after) << c.name;
        // Asks the object that did the write, so its values in memory have to match the file. The
        // default is false, so true can only come from the written key.
        EXPECT_TRUE(job.ReadBool(u"FTP", u"Finished", false)) << c.name;
    }

    // A value read from a Latin-1 file goes back as the same bytes.
    WriteFile(path, "[FTP]\nName=J\xF3n\n");
    ProfileFile job(path);
    // Byte 0xF3 followed by "n" is not valid UTF-8. Written back as UTF-8 it would become the two
    // bytes C3 B3, and User would no longer equal Name on disk.
    job.WriteString(u"FTP", u"User", job.ReadString(u"FTP", u"Name"));
    EXPECT_EQ(ReadFile(path), "[FTP]\nName=J\xF3n\nUser=J\xF3n\n");
}

TEST_F(ProfileFileTest, WriteCreatesTheFileAndReplacesItWhole)
{
    ProfileFile job(path);
    job.WriteBool(u"FTP", u"Finished", false);
    EXPECT_EQ(ReadFile(path), "[FTP]\nFinished=0\n");

    // A user's job file stays the user's, whoever runs the agent.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    }
    job.WriteBool(u"FTP", u"Finished", true);
    EXPECT_EQ(ReadFile(path), "[FTP]\nFinished=1\n");
    EXPECT_EQ(ProfileFile(path).ReadString(u"FTP", u"Finished"), "1");

    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u); // the job file keeps its access rights
    if (root) {
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"job.ini"}); // no temporary left

    // A line break would make a second line, a key of its own.
    EXPECT_THROW(job.WriteString(u"FTP", u"Name", "a\nHost=elsewhere"), std::invalid_argument);
    EXPECT_EQ(ReadFile(path), "[FTP]\nFinished=1\n");
}

// A read-only job file in a folder anyone may write is refused: the rename
// would get through, but the file says no. A writable job file in a folder
// nobody may write is written in place.
TEST_F(ProfileFileTest, WritesAsUnprivilegedUser)
{
    if (!CanRunAsNobody())
        GTEST_SKIP() << "switching to user nobody needs root";
    const QByteArray content = "[FTP]\nHost=h\nFinished=0\n";
    // QTemporaryDir gives the folder to its owner alone, so it is opened up for nobody to reach
    // the files and to create or rename entries in it.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
    WriteFile(path, content);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0444), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir("locked"));
    const QString lockedPath = dir.filePath("locked/job.ini");
    WriteFile(lockedPath, content);
    // The file may be written by anyone but its folder, made by root, keeps its own rights, so a
    // new file cannot be put beside it and renamed over it.
    ASSERT_EQ(::chmod(QFile::encodeName(lockedPath).constData(), 0666), 0);

    // The other test is found by this full name, so renaming it means changing the string as well.
    // The folder's path is handed over as its argument.
    RunTestAsNobody("ProfileFileAsNobody.ReadOnlyFileRefusedWritableFileInPlace", dir.path());
    // A skip does not leave the calling function by itself; without this return the checks below
    // would run on files that were never written.
    if (IsSkipped())
        return;

    EXPECT_EQ(ReadFile(path), content);
    EXPECT_EQ(ReadFile(lockedPath), "[FTP]\nHost=h\nFinished=1\n");
    // Only files are listed, so the folder "locked" does not appear here.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"job.ini"});
    EXPECT_EQ(QDir(dir.filePath("locked")).entryList(QDir::Files | QDir::Hidden), QStringList{"job.ini"});
}

TEST(ProfileFileAsNobody, ReadOnlyFileRefusedWritableFileInPlace)
{
    // The argument is empty in an ordinary run of the whole suite, where nothing has prepared the
    // files, so the test skips itself.
    const QString dir = NobodyChildArgument();
    if (dir.isEmpty())
        GTEST_SKIP() << "runs as nobody from ProfileFileTest.WritesAsUnprivilegedUser";
    ProfileFile readOnly(dir + "/job.ini");
    EXPECT_EQ(readOnly.ReadString(u"FTP", u"Host"), "h");
    EXPECT_EQ(WriteError(readOnly), "Unable to write to " + (dir + "/job.ini").toStdString());
    // The default is true, so false shows that the old Finished=0 is still held after the failed
    // write.
    EXPECT_FALSE(readOnly.ReadBool(u"FTP", u"Finished", true)); // nothing changed in memory either

    ProfileFile inPlace(dir + "/locked/job.ini");
    EXPECT_EQ(WriteError(inPlace), "no error");
    EXPECT_TRUE(inPlace.ReadBool(u"FTP", u"Finished", false));
}
