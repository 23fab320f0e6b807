#include "TransferList.h"

#include "AgentContext.h"
#include "LocalFiles.h"
#include "ProfileFile.h"

#include <FtpClient.h>
#include <LocalFile.h>
#include <SockErrors.h>
#include <Wildcard.h>

namespace {

class TListBuilder
{
public:
    TListBuilder(TAgentContext& Context, TTransferPlan& Plan) : c_(Context), plan_(Plan) {}

    void UploadMask(const QString& File, const QString& Dest, const QString& Mode)
    {
        if (!Dest.isEmpty())
            ChangeDirectory(Dest);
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
        if (!Dest.isEmpty())
            ChangeDirectory(Dest);
    }

    void DownloadMask(const QString& File, const QString& Dest, const QString& Mode)
    {
        const QString pattern = EnterRemoteFolder(File);
        c_.FTP.ListDirectory(pattern, QString());
        const QStringList& names = c_.FTP.FileNames();
        const QStringList& sizes = c_.FTP.FileSizes();
        for (qsizetype j = 0; j < names.size(); ++j) {
            // A listed name becomes a local file name: never one that leaves Dest.
            if (!IsSafeListingName(names[j]))
                continue;
            const QString local = LocalPath(Dest, names[j]);
            Append(Mode, names[j], local);
            c_.Lists.RemoteSizeList.append(sizes.value(j));
            c_.Log.WriteLog(QStringLiteral("Debug: ") + names[j] + QStringLiteral(" (") + sizes.value(j)
                            + QStringLiteral(")  ") + local);
        }
    }

    void DownloadFile(const QString& File, const QString& Dest, const QString& Mode)
    {
        const QString name = EnterRemoteFolder(File);
        try {
            c_.FTP.ListDirectory(name, QString());
        } catch (const FTPException&) {
            // Some servers refuse to list a name they do not have: that is
            // an empty listing, not a failed job.
            if (c_.FTP.ReplyCode() != 550)
                throw;
        }
        const QStringList& names = c_.FTP.FileNames();
        const QStringList& sizes = c_.FTP.FileSizes();
        // Its download could never succeed, and retrying it for ever would
        // keep the entries after it from running.
        if (names.isEmpty()) {
            const QString line = File + QStringLiteral(": not found on the server");
            c_.Log.WriteFailure(line, line);
            ++plan_.NotFound;
            return;
        }
        Append(Mode, name, LocalPath(Dest, name));
        c_.Lists.RemoteSizeList.append(sizes.value(0));
        c_.Log.WriteLog(QStringLiteral("Debug: ") + names[0] + QStringLiteral(" (") + sizes.value(0)
                        + QStringLiteral(")  ") + LocalPath(Dest, names[0]));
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
            ++plan_.LocalFailures;
            return false;
        }
        Append(Mode, RemoteName, LocalPath);
        c_.Lists.LocalSizeList.append(QString::number(size));
        return true;
    }

    void Append(const QString& Mode, const QString& RemoteName, const QString& LocalPath)
    {
        c_.Lists.TransTypeList.append(Mode);
        c_.Lists.RemoteNameList.append(RemoteName);
        c_.Lists.LocalPathList.append(LocalPath);
    }

    void ChangeDirectory(const QString& Dir)
    {
        plan_.RemoteDir = Dir;
        c_.FTP.ChangeDirectory(Dir);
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
};

} // namespace

void LogNotRetried(TTransferLog& Log, quint8 JobType, const QString& Reason)
{
    const QString words = QStringLiteral("*** Failed, not retried  ") + Reason;
    Log.WriteFailure((JobType == 0 ? QStringLiteral("Download [TRANSFER]: ") : QStringLiteral("Upload [TRANSFER]: "))
                         + words,
                     words);
}

TTransferPlan BuildTransferList(TAgentContext& Context, const ProfileFile& Job)
{
    TTransferPlan plan;
    plan.JobType = JobTypeFromValue(Job.ReadInteger(u"Files", u"Type", 0));
    const qint32 count = Job.ReadInteger(u"Files", u"Num", 0);
    TListBuilder builder(Context, plan);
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
    return plan;
}
