// The headless run's progress line on standard error: shown on a terminal,
// absent on a pipe and with --quiet, forced by --progress; a closing line per
// file, and the summary right after the last one.

#include "AgentRun.h"
#include "QtPrint.h"

#include <RealFtpServer.h>

#include <QFileInfo>
#include <QRegularExpression>

using namespace kolbrex::test;

namespace {

TEST(TerminalProgress, ShownWhereItIsWanted)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    TAgentRun::WriteFile(server.home() + "/big.bin", QByteArray(8 * 1024 * 1024, 'b'));
    TAgentRun::WriteFile(server.home() + "/small.bin", QByteArray(24, 's'));

    // A line redrawn in place, then the closing lines, each ending what was drawn.
    const QString rate = QStringLiteral(R"(\d+(\.\d)? (B|KiB|MiB|GiB)/s)");
    const QRegularExpression progress(
        QStringLiteral(R"(^\rbig\.bin \(1/2\) +\d+%  \d+(\.\d)? (B|KiB|MiB) of 8\.0 MiB  )"
                       R"(%1  (\d+:\d\d|-:--) left\x1b\[K)"
                       R"([^\n]*\rbig\.bin \(1/2\) 100%  8\.0 MiB  %1  \d+:\d\d\x1b\[K\n)"
                       R"([^\n]*\rsmall\.bin \(2/2\) 100%  24 B  %1  0:\d\d\x1b\[K\n)")
            .arg(rate));
    // Into a pipe: the closing lines alone, without a terminal's escapes; a
    // small file closes with its rate too.
    const QRegularExpression closing(
        QStringLiteral(R"(^big\.bin \(1/2\) 100%  8\.0 MiB  %1  \d+:\d\d\nsmall\.bin \(2/2\) 100%  24 B  (?!0 B/s)%1  0:\d\d\n$)")
            .arg(rate));
    const QString summary = QStringLiteral("kolbrex: 2 files done, 0 failed, 0 skipped; ");

    const struct
    {
        const char* Name;
        bool Terminal;
        QStringList Options;
        bool Shown;
    } cases[] = {
        {"terminal", true, {}, true},
        {"terminal, --quiet", true, {"--quiet"}, false},
        {"pipe", false, {}, false},
        {"pipe, --progress", false, {"--progress"}, true},
        {"pipe, --progress then --quiet", false, {"--progress", "--quiet"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TAgentRun agent;
        agent.WriteJob(QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=%2\nPassword=%3\nTimeOut=5000\n"
                                      "[Files]\nType=0\nNum=2\nFile1=big.bin\nDest1=%4\nFile2=small.bin\nDest2=%4\n")
                           .arg(server.port())
                           .arg(server.user(), server.password(), agent.Folder()));
        if (c.Terminal)
            agent.UseTerminal();
        const TAgentResult result = agent.Run(c.Options + QStringList{agent.JobPath()});
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, 0);
        EXPECT_EQ(QFileInfo(agent.Path("big.bin")).size(), 8 * 1024 * 1024);
        // The terminal's own line ends aside, what stderr said.
        QString said = c.Terminal ? result.Output : result.Errors;
        said.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        if (c.Shown && c.Terminal) {
            EXPECT_TRUE(progress.match(said).hasMatch()) << said.toStdString();
            said = said.mid(said.lastIndexOf(QStringLiteral("\x1b[K\n")) + 4);
        } else if (c.Shown) {
            EXPECT_TRUE(closing.match(said).hasMatch()) << said.toStdString();
            said.clear();
        }
        // After the last closing line, at once: the summary on a terminal, else nothing.
        EXPECT_TRUE(c.Terminal ? said.startsWith(summary) && said.count(u'\n') == 1 && !said.contains(u'\r')
                               : said.isEmpty())
            << said.toStdString();
    }
}

} // namespace
