// A private PostgreSQL server for tests: initdb into a temporary folder and
// postgres on a free port of 127.0.0.1, both as the
// unprivileged user nobody (the server refuses root), trust login for the
// user "kolbrex". Stopped in the destructor. Needs root.
//
//   RealPostgres server;
//   ASSERT_TRUE(server.started()) << server.error().toStdString();
//   run("kolbrex-spool", {"--queue", server.url()});
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QProcess;

namespace kolbrex::test {

class RealPostgres {
public:
    RealPostgres();
    ~RealPostgres();
    RealPostgres(const RealPostgres&) = delete;
    RealPostgres& operator=(const RealPostgres&) = delete;

    bool started() const { return started_; }
    QString error() const { return error_; }
    quint16 port() const { return port_; }
    // postgresql://kolbrex@127.0.0.1:PORT/Database
    QString url(const QString& Database = QStringLiteral("postgres")) const;

    // Makes a fresh database of that name; false (error() says why) when it cannot.
    bool createDatabase(const QString& Name);
    // Runs one SQL statement through psql over the server's local socket;
    // its rows, a line each, columns joined by "|".
    QStringList query(const QString& Sql, const QString& Database = QStringLiteral("postgres"));

private:
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> server_;
    quint16 port_ = 0;
    bool started_ = false;
    QString error_;
};

} // namespace kolbrex::test
