#include "QueueFeed.h"

#include "JobName.h"
#include "SpoolFolders.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// The name as the table keeps it: text as it is, other bytes escaped.
QString NameText(const QByteArray& Name)
{
    const QString text = QString::fromUtf8(Name);
    return text.toUtf8() == Name ? text : ShownName(Name);
}

QString ErrnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

TSubmitted SubmitFile(TQueueDatabase& Database, const QByteArray& Path, const QByteArray& Name)
{
    QFile file(QString::fromLocal8Bit(Path));
    if (!file.open(QIODevice::ReadOnly))
        return {std::nullopt, QStringLiteral("cannot be read: %1").arg(file.errorString())};
    const QByteArray job = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {std::nullopt, QStringLiteral("cannot be read: %1").arg(file.errorString())};
    const std::optional<qint64> id = Database.Submit(NameText(Name), job);
    if (!id)
        return {std::nullopt, QStringLiteral("not stored: %1").arg(Database.Error())};
    // Stored first, removed then: a failure between the two can only
    // leave the file to be handed over a second time, never lose it.
    if (::unlink(Path.constData()) != 0)
        return {id, QStringLiteral("stored, but cannot be removed: %1").arg(ErrnoText())};
    return {id, {}};
}

TQueueFeed::TQueueFeed(TQueueDatabase& Database, QByteArray Folder, QByteArray Host)
    : database_(Database), folder_(std::move(Folder)), host_(std::move(Host))
{
}

void TQueueFeed::Say(const QByteArray& Name, const QString& Text) const
{
    if (OnSay)
        OnSay(Name, Text);
}

bool TQueueFeed::Scan()
{
    waiting_ = false;
    const TSpoolFolders folder(folder_);
    for (const TJobDecision& job : DecideJobs(folder.List(), QDateTime::currentMSecsSinceEpoch())) {
        if (job.Action == TJobAction::Wait) {
            waiting_ = true;
            continue;
        }
        if (job.Action == TJobAction::Fail) {
            if (!shown_.contains(job.Name))
                Say(job.Name, job.Reason + QStringLiteral("; left in the folder"));
            shown_.insert(job.Name);
            continue;
        }
        // Taken out of the writers' sight under a dot-name first: of the
        // runners feeding from one folder, one renames it, the others find
        // it gone.
        const QByteArray taken = folder.SpoolPath(".kolbrex-submit." + host_ + '.'
                                                  + QByteArray::number(::getpid()) + '.'
                                                  + QByteArray::number(++sequence_));
        if (::rename(folder.SpoolPath(job.Name).constData(), taken.constData()) != 0)
            continue;
        if (!IsRegularFile(taken)) { // replaced since it was listed: not a job
            ::rename(taken.constData(), folder.SpoolPath(job.Name).constData());
            continue;
        }
        const TSubmitted stored = SubmitFile(database_, taken, job.Name);
        if (stored.Id) {
            Say(job.Name, QStringLiteral("queued as job %1").arg(*stored.Id));
            // Under its dot-name it is not handed over again.
            if (!stored.Failure.isEmpty())
                Say(job.Name, QStringLiteral("%1: %2").arg(stored.Failure, QString::fromLocal8Bit(taken)));
            continue;
        }
        if (::renameat2(AT_FDCWD, taken.constData(), AT_FDCWD, folder.SpoolPath(job.Name).constData(), RENAME_NOREPLACE) != 0)
            Say(job.Name, QStringLiteral("%1; it stays at %2").arg(stored.Failure, QString::fromLocal8Bit(taken)));
        else if (!shown_.contains(job.Name))
            Say(job.Name, stored.Failure);
        shown_.insert(job.Name);
        if (database_.Lost())
            return false;
    }
    return true;
}
