// The files that transfers read and write: a download's target is never
// written through a link nor into anything but a regular file, a source is
// only read, and every failure names the file with the system's reason.
#include "LocalFile.h"
#include "SockErrors.h"

#include <AsNobody.h>
#include <TestFiles.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace kolbrex::test;

namespace {

// The error number and message that Action throws (0 and "no error" when none).
std::pair<int, QString> FailureOf(const std::function<void()>& Action)
{
    try {
        Action();
    } catch (const EFileError& E) {
        return {E.Errno(), E.Message()};
    }
    return {0, QStringLiteral("no error")};
}

class LocalFileTest : public testing::Test
{
protected:
    void SetUp() override
    {
        WriteFile(Path("outside.txt"), "keep me");
        ASSERT_EQ(::symlink(QFile::encodeName(Path("outside.txt")).constData(),
                            QFile::encodeName(Path("link.txt")).constData()),
                  0);
        ASSERT_EQ(::symlink("nowhere.txt", QFile::encodeName(Path("dangling.txt")).constData()), 0);
        ASSERT_EQ(::mkfifo(QFile::encodeName(Path("pipe.txt")).constData(), 0644), 0);
        ASSERT_TRUE(QDir(Dir.path()).mkdir("folder.txt"));
        WriteFile(Path("old.txt"), "old,");
    }

    QString Path(const QString& Name) const { return Dir.filePath(Name); }

    QTemporaryDir Dir;
};

TEST_F(LocalFileTest, TargetIsNeverALinkNorAnythingButARegularFile)
{
    struct Case {
        const char* name;
        int errnum;
        const char* reason;
    };
    const Case cases[] = {
        {"link.txt", ELOOP, "Symbolic link in the way"},
        {"dangling.txt", ELOOP, "Symbolic link in the way"}, // nothing is made where it points
        {"pipe.txt", ENXIO, "Not a regular file"},           // and the open does not wait for a reader
        {"folder.txt", EISDIR, "Is a directory"},
        {"old.txt/a.txt", ENOTDIR, "Not a directory"},
        {"missing/a.txt", ENOENT, "File not found"},
    };
    for (const bool Append : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (Append ? " (append)" : ""));
            QFile File;
            const auto [errnum, message] = FailureOf([&] { OpenLocalTarget(File, Path(c.name), Append); });
            EXPECT_EQ(errnum, c.errnum);
            EXPECT_EQ(message, QString::fromLatin1(c.reason) + ": " + Path(c.name));
            EXPECT_EQ(FailureOf([&] { LocalTargetSize(Path(c.name)); }).first, c.errnum);
            EXPECT_EQ(FailureOf([&] { CheckLocalTarget(Path(c.name)); }), std::make_pair(errnum, message));
        }
    }
    EXPECT_EQ(ReadFile(Path("outside.txt")), "keep me");
    EXPECT_FALSE(QFile::exists(Path("nowhere.txt")));
    EXPECT_EQ(FailureOf([&] { QFile File; OpenLocalTarget(File, "/dev/null", false); }).first, ENXIO);
}

TEST_F(LocalFileTest, TargetIsCreatedEmptiedOrContinued)
{
    CheckLocalTarget(Path("new.txt"));
    CheckLocalTarget(Path("old.txt"));
    EXPECT_FALSE(QFile::exists(Path("new.txt"))); // the check makes nothing

    QFile File;
    OpenLocalTarget(File, Path("new.txt"), false);
    EXPECT_EQ(File.write("new"), 3);
    File.close();
    EXPECT_EQ(ReadFile(Path("new.txt")), "new");

    EXPECT_EQ(LocalTargetSize(Path("old.txt")), 4);
    OpenLocalTarget(File, Path("old.txt"), true);
    EXPECT_EQ(File.write("more"), 4);
    File.close();
    EXPECT_EQ(ReadFile(Path("old.txt")), "old,more");

    OpenLocalTarget(File, Path("old.txt"), false);
    File.close();
    EXPECT_EQ(ReadFile(Path("old.txt")), "");
}

// A source is read through links (masks go through them by design); a
// folder or a pipe is no source, and a pipe without a writer does not hold
// the open.
TEST_F(LocalFileTest, SourceSizeThroughLinks)
{
    EXPECT_EQ(LocalSourceSize(Path("link.txt")), 7);
    const qint64 Big = (qint64(5) << 30) + 7; // past the 2 GiB and the 4 GiB marks; sparse
    WriteFile(Path("big.bin"), "");
    ASSERT_EQ(::truncate(QFile::encodeName(Path("big.bin")).constData(), Big), 0);
    EXPECT_EQ(LocalSourceSize(Path("big.bin")), Big);

    const std::pair<const char*, int> failures[] = {
        {"pipe.txt", ENXIO}, {"folder.txt", EISDIR}, {"dangling.txt", ENOENT}, {"missing.txt", ENOENT}};
    for (const auto& [name, errnum] : failures)
        EXPECT_EQ(FailureOf([&] { LocalSourceSize(Path(name)); }).first, errnum) << name;
}

// Reading is all a source needs: a file the user may only read has its size
// taken, one the user may not read fails with its name.
TEST(LocalSourceAsUnprivilegedUser, ReadOnlyAndUnreadableFiles)
{
    if (!CanRunAsNobody())
        GTEST_SKIP() << "switching to user nobody needs root";
    QTemporaryDir Dir;
    ASSERT_EQ(::chmod(QFile::encodeName(Dir.path()).constData(), 0755), 0);
    WriteFile(Dir.filePath("ro.txt"), "read only");
    WriteFile(Dir.filePath("secret.txt"), "secret");
    ASSERT_EQ(::chmod(QFile::encodeName(Dir.filePath("ro.txt")).constData(), 0444), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(Dir.filePath("secret.txt")).constData(), 0600), 0);
    RunTestAsNobody("LocalSourceAsNobody.ReadOnlyAndUnreadableFiles", Dir.path());
}

TEST(LocalSourceAsNobody, ReadOnlyAndUnreadableFiles)
{
    const QString Folder = NobodyChildArgument();
    if (Folder.isEmpty())
        GTEST_SKIP() << "runs as nobody from LocalSourceAsUnprivilegedUser";
    EXPECT_EQ(LocalSourceSize(Folder + "/ro.txt"), 9);
    const auto [errnum, message] = FailureOf([&] { LocalSourceSize(Folder + "/secret.txt"); });
    EXPECT_EQ(errnum, EACCES);
    EXPECT_EQ(message, "File access denied: " + Folder + "/secret.txt");
}

} // namespace
