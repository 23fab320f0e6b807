/*
 * Checks the helpers that cut and split paths, limit a job type to one byte, judge names and errno
 * values, and expand a mask into local files. The tests before the fixture are plain tables of
 * input and expected result. The mask tests share a fixture that fills a fresh temporary folder
 * before each of them, because their results depend on the kinds of entries and the exact name
 * bytes on disk.
 */
#include "QtPrint.h"

#include "job/LocalFiles.h"

#include <ByteText.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <SockErrors.h>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// The length is set with ftruncate, so the file gets its size without any content being written. A
// failed ASSERT returns from this function alone; the caller goes on.
void MakeFile(const QString& path, qint64 size)
{
    // By its bytes: some names here are not UTF-8.
    const int fd = ::open(TextToBytes(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path.toStdString();
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

} // namespace

TEST(FileNamePart, TakesWhatFollowsTheLastSeparator)
{
    // A colon separates just as both slashes do, so "report 10:30.txt" is cut to "30.txt". A path
    // that ends in a separator has an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\out\\a.txt", "a.txt"}, {"/pub/data/x.zip", "x.zip"}, {"pub/in\\mix.txt", "mix.txt"},
        {"c:a.txt", "a.txt"},        {"a.txt", "a.txt"},           {"report 10:30.txt", "30.txt"},
        {"dir/", ""},                {"", ""},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(FileNamePart(path), name) << path;
}

TEST(SplitRemotePath, FolderToChangeIntoAndName)
{
    struct Case { const char* file; const char* dir; const char* name; };
    // The cut is at the last slash, which is dropped from the folder unless what is left is empty
    // or ends in a colon or slash: "/a.txt" gives "/", "x:/a.txt" gives "x:/". A backslash in the
    // folder comes back as a slash.
    const Case cases[] = {
        {"pub/in/a.txt", "pub/in", "a.txt"}, {"/pub/a.txt", "/pub", "a.txt"},
        {"/a.txt", "/", "a.txt"},            {"/pub/data/*.zip", "/pub/data", "*.zip"},
        {"dir1/x", "dir1", "x"},             {"pub\\in/a.txt", "pub/in", "a.txt"},
        {"x:/a.txt", "x:/", "a.txt"},        {"a//b", "a//", "b"},
        {"dir/", "dir", ""},
    };
    for (const Case& c : cases) {
        const RemotePath split = SplitRemotePath(c.file);
        EXPECT_EQ(split.Dir, c.dir) << c.file;
        EXPECT_EQ(split.Name, c.name) << c.file;
    }
}

TEST(JobType, OneByteOrRangeCheckError)
{
    EXPECT_EQ(JobTypeFromValue(0), 0);
    EXPECT_EQ(JobTypeFromValue(1), 1);
    EXPECT_EQ(JobTypeFromValue(255), 255);
    // Cut down to one byte, 256 and 65536 would become 0 and -1 would become 255, all valid types,
    // so these values have to throw.
    for (qint32 bad : {256, -1, 65536}) {
        try {
            JobTypeFromValue(bad);
            ADD_FAILURE() << bad << " was taken";
        } catch (const ERangeError& e) {
            EXPECT_EQ(e.Message(), "Range check error");
        }
    }
}

TEST(IsSafeListingName, RefusesNamesThatLeaveOrNameNoFile)
{
    // Dots matter only when they are the whole name, so "..." and "a..b" pass.
    for (const char* good : {"a.txt", "report 2024.zip", ".profile", "...", "a..b", "ünïcode.txt"})
        EXPECT_TRUE(IsSafeListingName(QString::fromUtf8(good))) << good;
    for (const char* bad : {"", ".", "..", "../etc/passwd", "sub/a.txt", "/abs", "..\\win.ini", "c:boot.ini", "a:b"})
        EXPECT_FALSE(IsSafeListingName(bad)) << bad;
}

// Only what no retry within the run can mend ends an entry; access that an
// operator may grant, space, I/O and anything unknown are retried as before.
TEST(IsLastingLocalError, LastingAndPassingErrors)
{
    for (int lasting : {ENAMETOOLONG, ENOTDIR, EISDIR, ELOOP, ENXIO, EFBIG, ENOENT, EROFS})
        EXPECT_TRUE(IsLastingLocalError(lasting)) << lasting;
    for (int passing : {0, EACCES, EPERM, ENOSPC, EDQUOT, EIO, EMFILE, ENFILE, ENOMEM, EINTR, EAGAIN, ETXTBSY, EBUSY,
                        ESTALE})
        EXPECT_FALSE(IsLastingLocalError(passing)) << passing;
}

class ExpandLocalMaskTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Made out of name order, so that the folder's own order differs.
        const std::pair<const char*, qint64> files[] = {
            {"x1.txt", 6}, {"caf\xE9.txt", 8}, {"b.txt", 4000}, {"c.TXT", 1}, {".hidden.txt", 5},
            {"notes.doc", 2}, {"a.txt", 3}, {"a:b.txt", 7},
        };
        for (const auto& [name, size] : files)
            MakeFile(dir.path() + u'/' + BytesToText(name), size);
        // The folder and the pipe have names that match "*.txt", so only their kind can keep them
        // out of a result.
        ASSERT_TRUE(QDir(dir.path()).mkdir("sub.txt"));
        ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("pipe.txt")).constData(), 0644), 0);
    }

    QTemporaryDir dir;
};

TEST_F(ExpandLocalMaskTest, MatchesVisibleFilesOnly)
{
    const QString d = dir.path() + "/";
    const QList<LocalMatch> found = ExpandLocalMask(d + "*.txt");
    ASSERT_EQ(found.size(), 5);
    // In byte order of the names; no hidden file, folder, pipe, or name in
    // another case. A Latin-1 name keeps its bytes.
    const QString latin1 = BytesToText("caf\xE9.txt");
    // The dot (0x2E) sorts before the colon (0x3A), so a.txt precedes a:b.txt. The colon also cuts
    // the remote name, so two matches share the name b.txt.
    const LocalMatch expected[] = {
        {d + "a.txt", "a.txt"}, {d + "a:b.txt", "b.txt"}, {d + "b.txt", "b.txt"},
        {d + latin1, latin1}, {d + "x1.txt", "x1.txt"},
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(found[i].LocalPath, expected[i].LocalPath);
        EXPECT_EQ(found[i].RemoteName, expected[i].RemoteName) << expected[i].LocalPath.toStdString();
    }

    struct Case { const char* mask; int count; };
    // "*" finds seven of the eight files, all but the hidden one. A folder that does not exist
    // gives an empty list.
    const Case cases[] = {{"?.txt", 2}, {"x?.txt", 1}, {"*.TXT", 1}, {"*", 7}, {"a.txt", 1}, {"caf?.txt", 1},
                          {"*.zip", 0}, {"missing/*.txt", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(ExpandLocalMask(d + c.mask).size(), c.count) << c.mask;
}

TEST_F(ExpandLocalMaskTest, MaskWithoutFolderUsesTheCurrentOne)
{
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const QList<LocalMatch> found = ExpandLocalMask("?.txt");
    // The current folder belongs to the whole process, so it is put back before an assertion can
    // leave the test.
    QDir::setCurrent(before);
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].LocalPath, "a.txt");
    EXPECT_EQ(found[1].LocalPath, "b.txt");
}
