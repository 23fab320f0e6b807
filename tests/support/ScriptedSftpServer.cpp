#include "ScriptedSftpServer.h"

#include "PlainSocket.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <signal.h>

#include <chrono>
#include <thread>

namespace kolbrex::test {

namespace {

using namespace std::chrono_literals;
const QString python = QStringLiteral("/usr/bin/python3"); // the interpreter that has Debian's paramiko

} // namespace

ScriptedSftpServer::ScriptedSftpServer(ScriptedSftpOptions options)
{
    if (!dir_.isValid() || !QDir(dir_.path()).mkdir("root")) {
        error_ = "cannot create a temporary folder";
        return;
    }
    port_ = PlainSocket::freePort();
    QStringList arguments{QStringLiteral(KOLBREX_SOURCE_DIR "/tests/support/sftp_fault_server.py"),
                          QString::number(port_), root(), user(), knownHostsFile()};
    if (options.dropAfter)
        arguments << "--drop-after" << QString::number(*options.dropAfter);
    if (options.stallAfter)
        arguments << "--stall-after" << QString::number(*options.stallAfter);
    if (options.errorAfter)
        arguments << "--error-after" << QString::number(*options.errorAfter);
    if (options.kbdintOnly)
        arguments << "--kbdint-only";
    if (options.kbdintRounds != 1)
        arguments << "--kbdint-rounds" << QString::number(options.kbdintRounds);
    if (options.keepaliveSeconds)
        arguments << "--keepalive" << QString::number(*options.keepaliveSeconds);
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setStandardOutputFile(dir_.filePath("server.log"));
    process_->start(python, arguments);
    if (!process_->waitForStarted(10000)) {
        error_ = "cannot start " + python + ": " + process_->errorString();
        return;
    }
    process_->write((password() + "\n").toUtf8());
    process_->waitForBytesWritten(5000);
    process_->closeWriteChannel();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && process_->state() == QProcess::Running) {
        if (QFile::exists(knownHostsFile())) {
            started_ = true;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    error_ = "the scripted server did not start: " + QString::fromLocal8Bit(log());
}

ScriptedSftpServer::~ScriptedSftpServer()
{
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

QString ScriptedSftpServer::root() const
{
    return dir_.filePath("root");
}

QString ScriptedSftpServer::knownHostsFile() const
{
    return dir_.filePath("known_hosts");
}

QByteArray ScriptedSftpServer::log() const
{
    QFile file(dir_.filePath("server.log"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace kolbrex::test
