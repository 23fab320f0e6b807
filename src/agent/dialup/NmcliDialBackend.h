#pragma once
// The dial-up back end on Linux: NetworkManager's command-line tool for the
// phone book and the dial, the interface list for the connected query.

#include "DialBackend.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <memory>

class QProcess;
class QTemporaryFile;
struct ifaddrs;

// True when the list holds an interface that is up, point-to-point and has an
// IPv4 address.
bool HasPointToPointIPv4(const ifaddrs* list);

// The (name, type) pairs of "nmcli -t -e yes -f NAME,TYPE connection show".
QList<QPair<QString, QString>> ParseNmcliConnections(const QByteArray& terse);

class NmcliDialBackend : public DialBackend
{
public:
    // program: the nmcli executable, looked up on PATH when it has no folder.
    explicit NmcliDialBackend(QString program = QStringLiteral("nmcli"));
    ~NmcliDialBackend() override;

    QStringList PhoneBook() override;
    bool Connected() override;
    void StartDial(const QString& entry, const QString& user, const QString& password) override;
    DialProgress PollDial() override;
    void CancelDial() override;

private:
    QString program_;
    QHash<QString, QString> types_; // entry name -> connection type, from the last PhoneBook()
    QString entry_;                 // the entry dialled last
    std::unique_ptr<QProcess> dial_;
    std::unique_ptr<QTemporaryFile> secrets_;
};
