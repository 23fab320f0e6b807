#include "NmcliDialBackend.h"

#include <EventPump.h>
#include <QProcess>
#include <QSet>
#include <QTemporaryFile>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

namespace {

// How long a quick question to NetworkManager (phone book, user name, hang-up)
// may take before we give up on it.
constexpr int QueryTimeoutMs = 15000;

// Connection types that dial and so bring up a point-to-point link.
const QSet<QString> DialUpTypes = {
    QStringLiteral("gsm"), QStringLiteral("cdma"), QStringLiteral("pppoe"), QStringLiteral("bluetooth"),
};

struct RunResult
{
    bool ok = false;
    QByteArray output;
    QString error;
};

// The last non-empty line of the tool's error output, or how it ended.
QString FailureText(QProcess& process)
{
    const QList<QByteArray> lines = process.readAllStandardError().trimmed().split('\n');
    if (!lines.last().isEmpty())
        return QString::fromUtf8(lines.last()).trimmed();
    if (process.error() == QProcess::FailedToStart)
        return QStringLiteral("cannot run %1: %2").arg(process.program(), process.errorString());
    if (process.exitStatus() == QProcess::CrashExit)
        return QStringLiteral("%1 was stopped").arg(process.program());
    return QStringLiteral("%1 ended with status %2").arg(process.program()).arg(process.exitCode());
}

void Launch(QProcess& process, const QString& program, const QStringList& args)
{
    process.setProgram(program);
    process.setArguments(args);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QIODevice::ReadOnly);
}

bool Finished(const QProcess& process)
{
    return process.state() == QProcess::NotRunning;
}

// Runs the tool to its end, keeping the event loop running meanwhile.
RunResult Run(const QString& program, const QStringList& args)
{
    QProcess process;
    Launch(process, program, args);
    if (pumpUntil([&] { return Finished(process); }, TWaitStart::CheckFirst, QueryTimeoutMs) != TWaitResult::Done) {
        process.kill();
        process.waitForFinished(1000);
        return {false, {}, QStringLiteral("%1 did not answer").arg(program)};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {false, {}, FailureText(process)};
    return {true, process.readAllStandardOutput(), {}};
}

// Splits one line of terse output at the unescaped ":", undoing "\:" and "\\".
QStringList TerseFields(const QString& line)
{
    QStringList fields(1);
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] == u'\\' && i + 1 < line.size())
            fields.last() += line[++i];
        else if (line[i] == u':')
            fields.append(QString());
        else
            fields.last() += line[i];
    }
    return fields;
}

} // namespace

bool HasPointToPointIPv4(const ifaddrs* list)
{
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        if ((flags & IFF_UP) && (flags & IFF_POINTOPOINT) && entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
            return true;
    }
    return false;
}

QList<QPair<QString, QString>> ParseNmcliConnections(const QByteArray& terse)
{
    QList<QPair<QString, QString>> connections;
    for (const QByteArray& line : terse.split('\n')) {
        const QStringList fields = TerseFields(QString::fromUtf8(line));
        if (fields.size() == 2 && !fields[0].isEmpty())
            connections.append({fields[0], fields[1]});
    }
    return connections;
}

NmcliDialBackend::NmcliDialBackend(QString program)
    : program_(std::move(program))
{
}

NmcliDialBackend::~NmcliDialBackend()
{
    CancelDial();
}

QStringList NmcliDialBackend::PhoneBook()
{
    // Without NetworkManager there is no phone book, as there are no entries
    // on a machine without dial-up support.
    types_.clear();
    const RunResult result = Run(program_, {"-t", "-e", "yes", "-f", "NAME,TYPE", "connection", "show"});
    QStringList names;
    if (!result.ok)
        return names;
    for (const auto& [name, type] : ParseNmcliConnections(result.output))
        if (DialUpTypes.contains(type) && !types_.contains(name)) {
            types_.insert(name, type);
            names.append(name);
        }
    return names;
}

bool NmcliDialBackend::Connected()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        throw EDialError(QStringLiteral("Unable to list the network interfaces: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(errno))));
    const bool up = HasPointToPointIPv4(list);
    ::freeifaddrs(list);
    return up;
}

void NmcliDialBackend::StartDial(const QString& entry, const QString& user, const QString& password)
{
    CancelDial();
    if (!types_.contains(entry))
        PhoneBook();
    const QString type = types_.value(entry);
    if (type.isEmpty())
        throw EDialError(QStringLiteral("\"%1\" is not a dial-up entry").arg(entry));

    if (!user.isEmpty()) {
        // --temporary: the user name holds for this session of NetworkManager
        // and never replaces the one stored in the entry.
        const RunResult result = Run(program_, {"connection", "modify", "--temporary", "id", entry,
                                                type + QStringLiteral(".username"), user});
        if (!result.ok)
            throw EDialError(result.error);
    }

    QStringList args = {"connection", "up", "id", entry};
    if (!password.isEmpty()) {
        // The password travels in a file only we can read, never on a
        // command line where every user could see it.
        if (password.contains(u'\n') || password.contains(u'\r'))
            throw EDialError(QStringLiteral("A dial-up password cannot hold a line break"));
        secrets_ = std::make_unique<QTemporaryFile>(); // created with mode 0600
        if (!secrets_->open() || secrets_->write((type + QStringLiteral(".password:") + password + u'\n').toUtf8()) < 0
            || !secrets_->flush()) {
            secrets_.reset();
            throw EDialError(QStringLiteral("Unable to hand the dial-up password over"));
        }
        args << "passwd-file" << secrets_->fileName();
    }

    entry_ = entry;
    dial_ = std::make_unique<QProcess>();
    Launch(*dial_, program_, args);
}

DialProgress NmcliDialBackend::PollDial()
{
    if (!dial_)
        return {DialProgress::Failed, QStringLiteral("no dial in progress")};
    if (!Finished(*dial_))
        return {DialProgress::Running, {}};
    secrets_.reset(); // removes the file
    if (dial_->exitStatus() != QProcess::NormalExit || dial_->exitCode() != 0)
        return {DialProgress::Failed, FailureText(*dial_)};
    return {DialProgress::Ended, {}};
}

void NmcliDialBackend::CancelDial()
{
    if (dial_ && !Finished(*dial_)) {
        dial_->kill();
        dial_->waitForFinished(1000);
        // NetworkManager goes on activating without the tool: stop it too.
        Run(program_, {"connection", "down", "id", entry_});
    }
    dial_.reset();
    secrets_.reset();
}
