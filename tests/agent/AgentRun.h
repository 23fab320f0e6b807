#pragma once
// Runs the real kolbrex program headless in a folder of its own (a copy of
// the binary, since the log and the window position live beside it) and
// compares its transfer.log line by line, the date-time prefix as a pattern.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace kolbrex::test {

// In expected lines: any text (port numbers, byte counts of listings).
inline const QString Any = QStringLiteral("{*}");
// In expected lines: the date-time prefix. The programs run with LC_ALL=C,
// so it reads 12/31/25 23:59:59 (the date alone at midnight).
inline const QString DT = QStringLiteral("{DT}");

// A reply line as it reaches the log: the status text keeps the reply's CR LF.
inline QString Reply(const QString& Line)
{
    return DT + QStringLiteral(" [TRANSFER]: ") + Line + QStringLiteral("\r\n");
}
inline QString Status(const QString& Text)
{
    return DT + QStringLiteral(" [TRANSFER]: ") + Text;
}

struct TAgentResult
{
    bool Ended = false; // within the time limit
    int ExitCode = -1;
    QString Output;     // standard output
    QString Errors;     // standard error
};

class TAgentRun
{
public:
    TAgentRun()
    {
        QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                               | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther
                                               | QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup);
        EXPECT_TRUE(QFile::copy(QStringLiteral(KOLBREX_BINARY_DIR "/src/agent/kolbrex"), Binary()));
    }

    // Runs with a screen (the offscreen platform, or the X display given), so
    // that the window program beside the agent takes the job over.
    void UseWindow(const QString& Display = {})
    {
        EXPECT_TRUE(QFile::copy(QStringLiteral(KOLBREX_BINARY_DIR "/src/agent/kolbrex-window"),
                                dir_.filePath(QStringLiteral("kolbrex-window"))));
        if (Display.isEmpty())
            platform_ = QStringLiteral("offscreen");
        display_ = Display;
    }

    // Runs on a terminal of its own (through script(1)): what the program
    // writes there, standard error too, arrives as Output, lines ending in CR LF.
    // Arguments must hold no blanks: they pass through a shell.
    void UseTerminal() { terminal_ = true; }

    QString Folder() const { return dir_.path(); }
    QString Binary() const { return dir_.filePath(QStringLiteral("kolbrex")); }
    QString LogPath() const { return dir_.filePath(QStringLiteral("transfer.log")); }
    QString PlacementPath() const { return dir_.filePath(QStringLiteral("FTPtfag.ini")); }
    QString JobPath() const { return dir_.filePath(QStringLiteral("job.ini")); }
    QString Path(const QString& Name) const { return dir_.filePath(Name); }

    void WriteJob(const QString& Text) const { WriteFile(JobPath(), Text.toUtf8()); }
    // Sets Name for the program's runs; an empty Value removes it.
    void SetEnv(const QString& Name, const QString& Value) { env_.insert(Name, Value); }
    static void WriteFile(const QString& Path, const QByteArray& Bytes)
    {
        QFile file(Path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << Path.toStdString();
        file.write(Bytes);
    }
    static QByteArray ReadFile(const QString& Path)
    {
        QFile file(Path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Runs the program with Arguments, as the user nobody when AsNobody.
    // WhileRunning is called with the process id once the process has started.
    TAgentResult Run(const QStringList& Arguments, bool AsNobody = false,
                     const std::function<void(qint64 Pid)>& WhileRunning = {}, int LimitMs = 60000) const
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (!platform_.isEmpty())
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform_);
        if (!display_.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display_);
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
        for (const QString& name : env_.keys()) {
            if (env_.value(name).isEmpty())
                env.remove(name);
            else
                env.insert(name, env_.value(name));
        }
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(dir_.path());
        if (AsNobody)
            process.start(QStringLiteral("setpriv"),
                          QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                      QStringLiteral("--clear-groups"), QStringLiteral("--"), Binary()}
                              + Arguments);
        else if (terminal_)
            process.start(QStringLiteral("script"), QStringList{QStringLiteral("-qec"),
                                                                (QStringList{Binary()} + Arguments).join(u' '),
                                                                QStringLiteral("/dev/null")});
        else
            process.start(Binary(), Arguments);
        TAgentResult result;
        if (!process.waitForStarted(10000))
            return result;
        if (WhileRunning)
            WhileRunning(process.processId());
        result.Ended = process.waitForFinished(LimitMs);
        if (!result.Ended) {
            process.kill();
            process.waitForFinished(5000);
        }
        result.ExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.Output = QString::fromLocal8Bit(process.readAllStandardOutput());
        result.Errors = QString::fromLocal8Bit(process.readAllStandardError());
        return result;
    }

    // The log's lines but each run's opening line naming the job (see
    // IsJobHeader) and the run's closing summary (see Summary).
    QStringList Log() const
    {
        QStringList lines = WholeLog();
        lines.removeIf(IsJobHeader);
        if (!lines.isEmpty() && lines.last().contains(SummaryMark))
            lines.removeLast();
        return lines;
    }
    // The summary that closes the log of a run that had a job; empty without one.
    QString Summary() const
    {
        const QStringList lines = WholeLog();
        return lines.isEmpty() ? QString() : lines.last().section(SummaryMark, 1);
    }

    // The line that opens each run with a job: the job file and the process.
    static bool IsJobHeader(const QString& Line)
    {
        static const QRegularExpression header(QStringLiteral(R"(^[^\[]* \[TRANSFER\]: Job .* \(process \d+\)$)"),
                                               QRegularExpression::DotMatchesEverythingOption);
        return header.match(Line).hasMatch();
    }

private:
    static constexpr QLatin1StringView SummaryMark{" [TRANSFER]: Summary: "};

    QStringList WholeLog() const
    {
        QStringList lines = QString::fromUtf8(ReadFile(LogPath())).split(QStringLiteral("\r\n"));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    QTemporaryDir dir_;
    QString platform_; // empty: headless
    QString display_;  // empty: no X display
    bool terminal_ = false;
    QProcessEnvironment env_;
};

// Compares the log with the expected lines ({DT} stands for the prefix, {*}
// for any text; an expected entry may hold several lines separated by CR LF).
inline void ExpectLog(const QStringList& Actual, const QStringList& Expected)
{
    QStringList expected = Expected.join(QStringLiteral("\r\n")).split(QStringLiteral("\r\n"));
    const QString dateTime = QStringLiteral(R"(\d\d/\d\d/\d\d(?: \d\d:\d\d:\d\d)?)");
    const QString all = QStringLiteral("\n  ") + Actual.join(QStringLiteral("\n  "));
    ASSERT_EQ(Actual.size(), expected.size()) << "log:" << all.toStdString();
    for (qsizetype i = 0; i < expected.size(); ++i) {
        QString pattern;
        const QStringList parts = expected[i].split(DT);
        for (qsizetype p = 0; p < parts.size(); ++p) {
            const QStringList pieces = parts[p].split(Any);
            pattern += p ? dateTime : QString();
            for (qsizetype a = 0; a < pieces.size(); ++a)
                pattern += (a ? QStringLiteral(".*") : QString()) + QRegularExpression::escape(pieces[a]);
        }
        const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
        EXPECT_TRUE(re.match(Actual[i]).hasMatch())
            << "line " << i + 1 << ": " << Actual[i].toStdString() << "\n expected: " << expected[i].toStdString()
            << "\nlog:" << all.toStdString();
    }
}

} // namespace kolbrex::test
