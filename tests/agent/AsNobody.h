#pragma once
// Root may write through read-only files and folders, so refusals are shown by
// running one test of this binary again as the unprivileged user nobody. The
// parent test prepares files that nobody can reach and calls RunTestAsNobody;
// the child test does the work and its own checks, and is skipped when the
// binary runs normally.

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <gtest/gtest.h>
#include <unistd.h>

// The argument the parent handed to the child; empty outside a child run.
inline QString NobodyChildArgument()
{
    return qEnvironmentVariable("KOLBREX_AS_NOBODY");
}

// Switching to nobody needs root; the parent test skips without it.
inline bool CanRunAsNobody()
{
    return ::geteuid() == 0;
}

// Runs the test named "Suite.Name" as nobody with the argument, and fails the
// calling test unless it ran and passed there.
inline void RunTestAsNobody(const QString& test, const QString& argument)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KOLBREX_AS_NOBODY", argument);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                            QCoreApplication::applicationFilePath(), "--gtest_filter=" + test});
    ASSERT_TRUE(child.waitForFinished(60000)) << "the child did not end";
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test") && !output.contains("SKIPPED")) << output.toStdString();
}
