#include "TransferLoop.h"

#include "AgentContext.h"
#include "dialup/DialUp.h"
#include "LocalFiles.h"
#include "ProfileFile.h"
#include "TransferList.h"

#include <EventPump.h>
#include <FtpClient.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

namespace {

constexpr int RetryPauseSeconds = 10;

// Returns after Seconds whole seconds, or earlier when the program is
// terminating, keeping events running meanwhile.
void WaitSeconds(int Seconds)
{
    QElapsedTimer start;
    start.start();
    const qint64 limit = qint64(Seconds) * 1000;
    pumpUntil([&] { return start.elapsed() >= limit; }, TWaitStart::CheckFirst,
              int(qMax<qint64>(0, limit)));
}

qint64 ToInteger(const QString& Text)
{
    const std::optional<qint64> value = ParseInteger(Text);
    if (!value)
        throw Exception(QStringLiteral("'%1' is not a valid integer value").arg(Text));
    return *value;
}

qint64 ToInteger(const QString& Text, qint64 Default)
{
    return ParseInteger(Text).value_or(Default);
}

class TTransferLoop
{
public:
    TTransferLoop(TAgentContext& Context, const TTransferPlan& Plan)
        : c_(Context), s_(Context.State), lists_(Context.Lists), plan_(Plan),
          download_(Plan.JobType == 0),
          kind_(download_ ? QStringLiteral("Download [TRANSFER]: ") : QStringLiteral("Upload [TRANSFER]: "))
    {
    }

    // True when every entry was transferred.
    bool Run()
    {
        for (qsizetype i = 0; i < lists_.RemoteNameList.size(); ++i) {
            if (applicationTerminating())
                return false;
            if (!TransferFile(i))
                return false;
        }
        return true;
    }

private:
    void Log(const QString& Line) { c_.Log.WriteLog(Line); }

    void SetMode(qsizetype i) { c_.FTP.SetTransferMode(lists_.TransTypeList.value(i) == u"1" ? 1 : 2); }

    const QString& SizeText(qsizetype i) const
    {
        const QStringList& sizes = download_ ? lists_.RemoteSizeList : lists_.LocalSizeList;
        if (i >= sizes.size())
            throw Exception(QStringLiteral("List index out of bounds (%1)").arg(i));
        return sizes[i];
    }

    bool TransferFile(qsizetype i)
    {
        const QString& remote = lists_.RemoteNameList[i];
        const QString& local = lists_.LocalPathList[i];
        s_.TotalSize = ToInteger(SizeText(i));
        c_.View.ShowFile(c_.FTP.Host, download_ ? remote : local);
        if (download_) {
            SetMode(i);
            Log(kind_ + remote + QStringLiteral(" -> ") + local + QStringLiteral(" (") + SizeText(i)
                + QStringLiteral(" bytes)"));
        } else {
            Log(kind_ + local + QStringLiteral(" -> ") + remote + QStringLiteral(" (") + SizeText(i)
                + QStringLiteral(" bytes)"));
            SetMode(i);
        }

        s_.JobCancelled = false;
        bool success = false;
        for (int tries = 0; !success && !s_.JobCancelled; ++tries) {
            processPendingEvents();
            if (tries > 0) {
                c_.View.ShowStatus(QStringLiteral("Retrying in 10 seconds..."));
                WaitSeconds(RetryPauseSeconds);
                c_.View.ShowStatus(QStringLiteral("..."));
                // The program is closing: no attempt follows, however the
                // close came about.
                if (applicationTerminating())
                    break;
            }
            try {
                if (tries > 0) {
                    s_.RestartOffset = s_.BytesSoFar;
                    if (s_.DialActive && !Redial(tries, remote))
                        break;
                    Log(kind_ + QStringLiteral("Try nr. ") + QString::number(tries) + QStringLiteral("  ")
                        + remote);
                    s_.SocketClosed = false;
                    // A connection that stayed up is still in RemoteDir: a
                    // relative RemoteDir changed into again would fail every
                    // retry from then on.
                    const bool reconnecting = !c_.FTP.Connected();
                    c_.FTP.Connect();
                    if (reconnecting && !plan_.RemoteDir.isEmpty())
                        c_.FTP.ChangeDirectory(plan_.RemoteDir);
                    Retry(i);
                } else {
                    s_.SocketClosed = false;
                    s_.RestartOffset = 0;
                    s_.BytesSoFar = 0;
                    s_.TotalSize = ToInteger(SizeText(i), 1);
                    if (download_) {
                        MakeFolderFor(local);
                        c_.FTP.Download(remote, local);
                    } else
                        c_.FTP.Upload(local, remote);
                }
                // The client can return as if done when the control
                // connection was lost during the transfer.
                if (s_.SocketClosed)
                    throw Exception(QStringLiteral("Socket closed... "));
                success = true;
            } catch (const std::exception& E) {
                Log(kind_ + QStringLiteral("*** Failed  ") + ExceptionText(E));
                success = false;
            }
        }

        if (success && s_.RemoveSource)
            RemoveSource(remote, local);
        return success;
    }

    // One retry's transfer, once connected again: downloads resume from the
    // local file's size, uploads from the remote file's.
    void Retry(qsizetype i)
    {
        const QString& remote = lists_.RemoteNameList[i];
        const QString& local = lists_.LocalPathList[i];
        if (download_) {
            SetMode(i);
            s_.TotalSize = ToInteger(SizeText(i), 1);
            MakeFolderFor(local);
            // An attempt that failed before any data came left no local file
            // to resume from; every resume would fail on it, so fetch it whole.
            if (!QFileInfo::exists(local) || restRefused_) {
                DownloadWhole(remote, local);
                return;
            }
            try {
                c_.FTP.ResumeDownload(remote, local);
            } catch (const FTPException&) {
                // A server without REST would refuse every resume: from now
                // on each file comes whole.
                if (!IsRestRefusal(c_.FTP.ReplyCode()) || !c_.FTP.Connected())
                    throw;
                restRefused_ = true;
                Log(kind_ + QStringLiteral("Resume refused, the whole file again  ") + remote);
                DownloadWhole(remote, local);
            }
            return;
        }
        s_.TotalSize = ToInteger(SizeText(i), 1);
        c_.FTP.ListDirectory(remote, QString());
        const qint64 remoteSize = ToInteger(c_.FTP.FileSizes().value(0), 0);
        SetMode(i);
        if (remoteSize == 0)
            c_.FTP.Upload(local, remote);
        else
            c_.FTP.ResumeUpload(local, remote, remoteSize);
    }

    static bool IsRestRefusal(int Code) { return Code == 500 || Code == 501 || Code == 502 || Code == 504; }

    void DownloadWhole(const QString& remote, const QString& local)
    {
        s_.RestartOffset = 0;
        s_.BytesSoFar = 0;
        c_.FTP.Download(remote, local);
    }

    // False when there is nothing to dial with: the file then counts as failed.
    bool Redial(int tries, const QString& remote)
    {
        if (s_.DialService.trimmed().isEmpty()) {
            Log(QStringLiteral("Re-Dial [TRANSFER]: Could not dial - No dialup information provided !"));
            return false;
        }
        TDialUp& dialup = c_.Dialup;
        dialup.SetEntryName(s_.DialService);
        dialup.UserName = s_.DialUser;
        dialup.Password = s_.DialPassword;
        if (!dialup.Connected()) {
            dialup.Dial();
            Log(QStringLiteral("Re-Dial [TRANSFER]: Try nr. ") + QString::number(tries) + QStringLiteral("  ")
                + remote);
        }
        return true;
    }

    void RemoveSource(const QString& remote, const QString& local)
    {
        if (download_) {
            Log(QStringLiteral("Remove remote source file [TRANSFER]: ") + remote);
            try {
                c_.FTP.DeleteRemoteFile(remote);
            } catch (const std::exception&) {
                Log(QStringLiteral("Unable to remove file [TRANSFER]: ") + remote);
            }
            return;
        }
        Log(QStringLiteral("Remove local source file [TRANSFER]: ") + local);
        if (!QFile::remove(local))
            Log(QStringLiteral("Unable to remove file [TRANSFER]: ") + local);
    }

    TAgentContext& c_;
    TAgentState& s_;
    const TTransferList& lists_;
    const TTransferPlan& plan_;
    const bool download_;
    const QString kind_;
    bool restRefused_ = false; // the server refused REST: downloads come whole
};

} // namespace

bool RunTransfer(TAgentContext& Context)
{
    ProfileFile job(Context.State.JobFile);
    const TTransferPlan plan = BuildTransferList(Context, job);
    const bool complete = TTransferLoop(Context, plan).Run();
    job.WriteBool(u"FTP", u"Finished", true);
    return complete && plan.NotFound == 0;
}
