/*
 * Runs a single test of this same program again in a child process with user and group 65534. The
 * parent test hands over one argument through an environment variable; the child test reads it
 * back, and finds it empty in an ordinary run, which tells it to skip itself. Switching the user
 * needs root, so callers ask for that first.
 */
#include "AsNobody.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

#include <unistd.h>

namespace kolbrex::test {

namespace {

const char* const ArgumentVariable = "KOLBREX_AS_NOBODY";

} // namespace

bool CanRunAsNobody()
{
    return ::geteuid() == 0;
}

QString NobodyChildArgument()
{
    return qEnvironmentVariable(ArgumentVariable);
}

void RunTestAsNobody(const QString& Test, const QString& Argument)
{
    // Executing the program needs search permission on each folder up to the root. The skip
    // returns from this function only, not from its caller.
    for (QDir Folder(QCoreApplication::applicationDirPath());; Folder.cdUp()) {
        if (!(QFileInfo(Folder.path()).permissions() & QFileDevice::ExeOther))
            GTEST_SKIP() << "nobody cannot reach " << Folder.path().toStdString();
        if (Folder.isRoot())
            break;
    }
    QProcess Child;
    QProcessEnvironment Environment = QProcessEnvironment::systemEnvironment();
    Environment.insert(ArgumentVariable, Argument);
    Child.setProcessEnvironment(Environment);
    Child.setProcessChannelMode(QProcess::MergedChannels);
    Child.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                            QCoreApplication::applicationFilePath(), "--gtest_filter=" + Test});
    ASSERT_TRUE(Child.waitForFinished(60000)) << "the child did not end";
    const QString Output = QString::fromUtf8(Child.readAll());
    EXPECT_EQ(Child.exitCode(), 0) << Output.toStdString();
    // Exit status 0 is not enough: a filter that matches no test, or a skipped test, also ends
    // with 0.
    EXPECT_TRUE(Output.contains("[  PASSED  ] 1 test") && !Output.contains("SKIPPED")) << Output.toStdString();
}

} // namespace kolbrex::test
