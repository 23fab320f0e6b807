// The runner's folders on a real file system: a member of the spool's group
// who plants a link where a claim folder was leads the runner nowhere.

#include <SpoolFolders.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

void Write(const QString& Path, const QByteArray& Bytes)
{
    QFile file(Path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Bytes);
}

// The service's state folder, and a claim folder of the runner's that a
// member swapped for a link to it: the runner releases it, reads and
// writes its records and moves its job, and nothing in the state folder
// changes; the link itself goes.
TEST(SpoolFolders, ALinkInPlaceOfAClaimFolderLeadsNowhere)
{
    QTemporaryDir dir;
    const QString spool = dir.filePath("spool"), state = dir.filePath("state");
    ASSERT_TRUE(QDir().mkpath(spool) && QDir().mkpath(state));
    const QStringList kept{"transfer.log", "Remote.dir", "FTPtfag.ini", ".claim", ".name", "job", ".copy"};
    for (const QString& name : kept)
        Write(state + '/' + name, name.toUtf8());
    const TSpoolFolders folders(QFile::encodeName(spool));
    ASSERT_FALSE(folders.Prepare());
    const QByteArray claim = QFile::encodeName(spool + "/running/job.ini");
    ASSERT_EQ(::symlink(QFile::encodeName(state).constData(), claim.constData()), 0);

    EXPECT_FALSE(folders.ReadRecord(claim));
    EXPECT_FALSE(folders.NameIn(claim));
    EXPECT_FALSE(folders.WriteRecord(claim, TClaim{"host", {1, 1}, std::nullopt}));
    EXPECT_FALSE(folders.KeepCopy(claim));
    EXPECT_FALSE(folders.PutBack(claim, "job.ini"));
    EXPECT_FALSE(IsRegularFileIn(claim, "job"));
    EXPECT_FALSE(folders.MoveToFailed(TSpoolFolders::JobPath(claim), "job.ini", "a reason"));
    folders.Release(claim);

    QStringList left = QDir(state).entryList(QDir::Files | QDir::Hidden);
    QStringList expected = kept;
    left.sort();
    expected.sort();
    EXPECT_EQ(left, expected);
    for (const QString& name : kept) {
        QFile file(state + '/' + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), name.toUtf8());
    }
    EXPECT_FALSE(QFileInfo(QFile::decodeName(claim)).isSymLink());
    EXPECT_FALSE(QFile::exists(spool + "/job.ini"));
    EXPECT_TRUE(QDir(spool + "/failed").isEmpty());
}

} // namespace
