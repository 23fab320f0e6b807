#include "TransferList.h"

#include "AgentContext.h"
#include "ControlText.h"
#include "LocalFiles.h"
#include "ProfileFile.h"

#include <LocalFile.h>
#include <RemoteSession.h>
#include <SockErrors.h>
#include <Wildcard.h>

namespace {

class TListBuilder
{
public:
    TListBuilder(TAgentContext& Context, TTransferPlan& Plan, TEntryRecords& Entries)
        : c_(Context), plan_(Plan), entries_(Entries)
    {
    }

    void UploadMask(const QString& File, const QString& Dest, const QString& Mode)
    {
        EnterUploadFolder(Dest);
        for (const LocalMatch& match : ExpandLocalMask(File)) {
            if (!AppendUpload(Mode, match.RemoteName, match.LocalPath))
                continue;
            c_.Log.WriteLog(QStringLiteral("Debug: ") + match.LocalPath + QStringLiteral("  ") + Dest
                            + u'/' + match.RemoteName);
        }
    }

    void UploadFile(const QString& File, const QString& Dest, const QString& Mode)
    {
        AppendUpload(Mode, FileNamePart(File), File);
        EnterUploadFolder(Dest);
    }

    void DownloadMask(const QString& File, const QString& Dest, const QString& Mode)
    {
        const QString pattern = EnterRemoteFolder(File);
        QList<TRemoteEntry> entries;
        try {
            entries = c_.Session.List(pattern);
        } catch (const EListingTooLarge& E) {
            LogNotRetried(c_.Log, plan_.JobType, E.Message() + QStringLiteral(": ") + File);
            Record(File, Dest, {}, TEntryStatus::Failed, E.Message());
            return;
        }
        for (const TRemoteEntry& entry : entries) {
            // A listed name becomes a local file name: never one that leaves Dest.
            if (!IsSafeListingName(entry.Name))
                continue;
            const QString local = LocalPath(Dest, entry.Name);
            // Nor one that would carry a control character into every
            // listing of the folder, and every terminal that shows it.
            if (HasControls(entry.Name)) {
                const QString reason = QStringLiteral("Control character in the name: ") + EscapeControls(local);
                LogNotRetried(c_.Log, plan_.JobType, reason);
                Record(entry.Name, local, ParseInteger(entry.Size), TEntryStatus::Failed, reason);
                continue;
            }
            Append(Mode, entry.Name, local, entry.Size, entry.Modified);
            c_.Log.WriteLog(QStringLiteral("Debug: ") + entry.Name + QStringLiteral(" (") + entry.Size
                            + QStringLiteral(")  ") + local);
        }
    }

    void DownloadFile(const QString& File, const QString& Dest, const QString& Mode)
    {
        const QString name = EnterRemoteFolder(File);
        const std::optional<TRemoteEntry> found = c_.Session.FindFile(name);
        // Its download could never succeed, and retrying it for ever would
        // keep the entries after it from running.
        if (!found) {
            const QString line = File + QStringLiteral(": not found on the server");
            c_.Log.WriteFailure(line, line);
            Record(File, LocalPath(Dest, name), {}, TEntryStatus::NotFound, line);
            return;
        }
        Append(Mode, name, LocalPath(Dest, name), found->Size, found->Modified);
        c_.Log.WriteLog(QStringLiteral("Debug: ") + found->Name + QStringLiteral(" (") + found->Size
                        + QStringLiteral(")  ") + LocalPath(Dest, found->Name));
    }

private:
    static QString LocalPath(const QString& Dest, const QString& Name)
    {
        return Dest + u'/' + FileNamePart(Name);
    }

    // False when the source cannot be sent (or, with Remove Source, removed):
    // it gets no entry, the others still run, and the job cannot be complete.
    bool AppendUpload(const QString& Mode, const QString& RemoteName, const QString& LocalPath)
    {
        qint64 size = 0;
        try {
            size = LocalSourceSize(LocalPath);
            if (c_.State.RemoveSource)
                CheckRemovable(LocalPath);
        } catch (const EFileError& E) {
            LogNotRetried(c_.Log, plan_.JobType, E.Message());
            Record(RemoteName, LocalPath, {}, TEntryStatus::Skipped, E.Message());
            return false;
        }
        Append(Mode, RemoteName, LocalPath, QString::number(size));
        return true;
    }

    // An entry of the transfer list, and its record.
    void Append(const QString& Mode, const QString& RemoteName, const QString& LocalPath, const QString& Size,
                const QDateTime& Listed = {})
    {
        c_.Lists.TransTypeList.append(Mode);
        c_.Lists.RemoteNameList.append(RemoteName);
        c_.Lists.LocalPathList.append(LocalPath);
        (plan_.JobType == 0 ? c_.Lists.RemoteSizeList : c_.Lists.LocalSizeList).append(Size);
        if (plan_.JobType == 0)
            c_.Lists.RemoteTimeList.append(Listed);
        plan_.Records.push_back(qsizetype(entries_.size()));
        Record(RemoteName, LocalPath, ParseInteger(Size), TEntryStatus::Skipped, {});
    }

    void Record(const QString& Remote, const QString& Local, std::optional<qint64> Size, TEntryStatus Status,
                const QString& Failure)
    {
        entries_.push_back({.Upload = plan_.JobType != 0,
                            .Remote = Remote,
                            .Local = Local,
                            .Size = Size,
                            .Status = Status,
                            .Failure = Failure});
    }

    void ChangeDirectory(const QString& Dir)
    {
        plan_.RemoteDir = Dir;
        c_.Session.ChangeDirectory(Dir);
    }

    // The folder an upload entry goes to. With CreateFolders, one the server
    // will not change into is made, a folder at a time, each changed into
    // (or made where it is missing), as curl's --ftp-create-dirs does.
    void EnterUploadFolder(const QString& Dest)
    {
        if (Dest.isEmpty())
            return;
        if (!c_.State.CreateFolders)
            return ChangeDirectory(Dest);
        try {
            return ChangeDirectory(Dest);
        } catch (const ERemoteRefusal&) {
        }
        if (Dest.startsWith(u'/'))
            c_.Session.ChangeDirectory(QStringLiteral("/"));
        for (const QString& Folder : Dest.split(u'/', Qt::SkipEmptyParts)) {
            try {
                c_.Session.ChangeDirectory(Folder);
                continue;
            } catch (const ERemoteRefusal&) {
            }
            c_.Session.MakeDirectory(Folder);
            c_.Session.ChangeDirectory(Folder);
        }
    }

    // A download entry may start with a remote folder: change into it and
    // return the name or mask that follows.
    QString EnterRemoteFolder(const QString& File)
    {
        if (!File.contains(u'/'))
            return File;
        const RemotePath path = SplitRemotePath(File);
        ChangeDirectory(path.Dir);
        return path.Name;
    }

    TAgentContext& c_;
    TTransferPlan& plan_;
    TEntryRecords& entries_;
};

// The folder the transfers ran in, as the job named it, and the name.
QString JoinRemotePath(const QString& Dir, const QString& Name)
{
    if (Dir.isEmpty())
        return Name;
    return Dir.endsWith(u'/') ? Dir + Name : Dir + u'/' + Name;
}

} // namespace

QString KindText(bool Download)
{
    return Download ? QStringLiteral("Download [TRANSFER]: ") : QStringLiteral("Upload [TRANSFER]: ");
}

void LogNotRetried(TTransferLog& Log, quint8 JobType, const QString& Reason)
{
    const QString words = QStringLiteral("*** Failed, not retried  ") + Reason;
    Log.WriteFailure(KindText(JobType == 0)
                         + words,
                     words);
}

TTransferPlan BuildTransferList(TAgentContext& Context, const ProfileFile& Job, TEntryRecords& Entries)
{
    TTransferPlan plan;
    plan.JobType = JobTypeFromValue(Job.ReadInteger(u"Files", u"Type", 0));
    const qint32 count = Job.ReadInteger(u"Files", u"Num", 0);
    const qsizetype first = qsizetype(Entries.size());
    TListBuilder builder(Context, plan, Entries);
    for (qint32 n = 1; n <= count; ++n) {
        const QString number = QString::number(n);
        const bool ascii = Job.ReadBool(u"Files", QString(QStringLiteral("TransType") + number), false);
        const QString file = Job.ReadString(u"Files", QString(QStringLiteral("File") + number));
        const QString dest = Job.ReadString(u"Files", QString(QStringLiteral("Dest") + number));
        // Num beyond the entries written, or a File left out: nothing to
        // transfer, and a download would send RETR without a name.
        if (file.isEmpty())
            throw Exception(QStringLiteral("File%1 is empty").arg(n));
        const QString mode = ascii ? QStringLiteral("1") : QStringLiteral("0");
        const bool upload = plan.JobType != 0;
        if (HasWildcard(file))
            upload ? builder.UploadMask(file, dest, mode) : builder.DownloadMask(file, dest, mode);
        else
            upload ? builder.UploadFile(file, dest, mode) : builder.DownloadFile(file, dest, mode);
    }
    // Every file goes to or comes from the folder changed into last. A name
    // not found stays as the job wrote it.
    for (qsizetype r = first; r < qsizetype(Entries.size()); ++r)
        if (Entries[r].Status != TEntryStatus::NotFound)
            Entries[r].Remote = JoinRemotePath(plan.RemoteDir, Entries[r].Remote);
    return plan;
}
