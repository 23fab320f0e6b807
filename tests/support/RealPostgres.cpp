#include "RealPostgres.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTcpServer>

#include <algorithm>
#include <unistd.h>

namespace kolbrex::test {

namespace {

const QStringList AsNobody{QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                           QStringLiteral("--clear-groups"), QStringLiteral("--")};

// The newest server installed: /usr/lib/postgresql/VERSION/bin.
QString ServerBin()
{
    QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(versions.begin(), versions.end(), [](const QString& A, const QString& B) { return A.toInt() < B.toInt(); });
    for (auto it = versions.crbegin(); it != versions.crend(); ++it)
        if (QFile::exists(QStringLiteral("/usr/lib/postgresql/%1/bin/postgres").arg(*it)))
            return QStringLiteral("/usr/lib/postgresql/%1/bin/").arg(*it);
    return {};
}

quint16 FreePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace

RealPostgres::RealPostgres()
{
    const QString bin = ServerBin();
    if (bin.isEmpty()) {
        error_ = QStringLiteral("not installed");
        return;
    }
    if (!dir_.isValid() || ::chown(QFile::encodeName(dir_.path()).constData(), 65534, 65534) != 0) {
        error_ = QStringLiteral("no folder for the server");
        return;
    }
    const QString data = dir_.path() + QStringLiteral("/data");
    QProcess init;
    init.setProcessChannelMode(QProcess::MergedChannels);
    init.setWorkingDirectory(dir_.path());
    init.start(AsNobody.first(), AsNobody.mid(1) + QStringList{bin + "initdb", "-D", data, "-U", "kolbrex",
                                                               "--auth=trust", "--no-sync", "-E", "UTF8"});
    if (!init.waitForFinished(120000) || init.exitCode() != 0) {
        error_ = QStringLiteral("initdb failed: ") + QString::fromLocal8Bit(init.readAll());
        return;
    }
    // A port taken between the probe and the start makes the server end; the next one is tried.
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
        port_ = FreePort();
        server_ = std::make_unique<QProcess>();
        server_->setProcessChannelMode(QProcess::MergedChannels);
        server_->setWorkingDirectory(dir_.path());
        const QStringList command = AsNobody
            + QStringList{bin + "postgres", "-D", data, "-p", QString::number(port_), "-k", dir_.path(),
                          "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "max_connections=200"};
        server_->start(command.first(), command.mid(1));
        QByteArray log;
        const QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && server_->state() != QProcess::NotRunning) {
            server_->waitForReadyRead(500);
            log += server_->readAll();
            if (log.contains("database system is ready to accept connections")) {
                started_ = true;
                break;
            }
        }
        if (!started_) {
            server_->kill();
            server_->waitForFinished(5000);
            error_ = QStringLiteral("postgres did not start: ") + QString::fromLocal8Bit(log + server_->readAll());
        }
    }
    if (started_)
        error_.clear();
}

RealPostgres::~RealPostgres()
{
    if (server_ && server_->state() != QProcess::NotRunning) {
        server_->terminate(); // a smart shutdown ends the sessions still open
        if (!server_->waitForFinished(20000)) {
            server_->kill();
            server_->waitForFinished(5000);
        }
    }
}

QString RealPostgres::url(const QString& Database) const
{
    return QStringLiteral("postgresql://kolbrex@127.0.0.1:%1/%2").arg(port_).arg(Database);
}

QStringList RealPostgres::query(const QString& Sql, const QString& Database)
{
    QProcess psql;
    psql.start(QStringLiteral("psql"), {"-X", "-qAt", "-v", "ON_ERROR_STOP=1", "-h", dir_.path(), "-p",
                                        QString::number(port_), "-U", "kolbrex", "-d", Database, "-c", Sql});
    if (!psql.waitForFinished(60000) || psql.exitCode() != 0) {
        error_ = QString::fromLocal8Bit(psql.readAllStandardError());
        return {QStringLiteral("psql failed: ") + error_};
    }
    return QString::fromUtf8(psql.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

bool RealPostgres::createDatabase(const QString& Name)
{
    const QStringList result = query(QStringLiteral("CREATE DATABASE \"%1\"").arg(Name));
    return result.isEmpty();
}

} // namespace kolbrex::test
