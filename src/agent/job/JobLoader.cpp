#include "JobLoader.h"

#include "AgentContext.h"
#include "dialup/DialUp.h"
#include "ProfileFile.h"

#include <FtpClient.h>

namespace {

// A port that does not fit 16 bits would wrap into another one, and the
// login would go to whatever listens there.
void RequirePort(const QString& Key, qint32 Port)
{
    if (Port < 1 || Port > 65535)
        throw Exception(QStringLiteral("Invalid job file: %1=%2 is not a port (1..65535)").arg(Key).arg(Port));
}

// A count or job type that is there but no number (or a negative count)
// cannot be what the job's author meant; guessing could turn an upload into
// a download.
void RequireFilesNumbers(const ProfileFile& Job)
{
    const QString type = Job.ReadString(u"Files", u"Type");
    if (!type.isEmpty() && !ParseProfileInteger(type))
        throw Exception(QStringLiteral("Invalid job file: Type=%1 is not a number").arg(type));
    const QString num = Job.ReadString(u"Files", u"Num");
    const std::optional<qint32> count = num.isEmpty() ? 0 : ParseProfileInteger(num);
    if (!count || *count < 0)
        throw Exception(QStringLiteral("Invalid job file: Num=%1 is not a number of entries").arg(num));
}

} // namespace

void LoadJob(TAgentContext& Context)
{
    TAgentState& state = Context.State;
    TFtpClient& ftp = Context.FTP;
    TTransferLog& log = Context.Log;
    ProfileFile job(state.JobFile);

    if (state.HideForm)
        Context.View.HideForJob();
    Context.View.ShowJobName(job.ReadString(u"FTP", u"Name"));
    state.RemoveSource = job.ReadBool(u"FTP", u"Remove Source", false);

    ftp.Host = job.ReadString(u"FTP", u"Host");
    log.WriteLog(QStringLiteral("Debug: ") + ftp.Host);
    ftp.UserID = job.ReadString(u"FTP", u"UserID");
    log.WriteLog(QStringLiteral("Debug: ") + ftp.UserID);
    ftp.Password = job.ReadString(u"FTP", u"Password");
    const int security = job.ReadInteger(u"FTP", u"Security", securityNone);
    if (security < securityNone || security > securityImplicit)
        throw Exception(QStringLiteral("Security=%1 is not 0, 1 or 2").arg(security));
    ftp.Security = TFtpSecurity(security);
    ftp.CAFile = job.ReadString(u"FTP", u"CAFile");
    ftp.Fingerprint = job.ReadString(u"FTP", u"Fingerprint");
    ftp.Port = job.ReadInteger(u"FTP", u"Port", ftp.Security == securityImplicit ? 990 : 21);
    log.WriteLog(QStringLiteral("Debug: ") + QString::number(ftp.Port));
    ftp.Proxy = job.ReadString(u"FTP", u"Proxy");
    ftp.ProxyPort = job.ReadInteger(u"FTP", u"ProxyPort", 21);
    ftp.Timeout = job.ReadInteger(u"FTP", u"TimeOut", 60000);
    // Values outside the table keep today's behaviour: active, IPv4.
    const int passive = job.ReadInteger(u"FTP", u"Passive", passiveOff);
    ftp.Passive = passive == passiveOn || passive == passiveFallback ? TPassiveMode(passive) : passiveOff;
    const int ipVersion = job.ReadInteger(u"FTP", u"IPVersion", 4);
    ftp.IPVersion = ipVersion == 0 || ipVersion == 6 ? ipVersion : 4;
    RequirePort(QStringLiteral("Port"), ftp.Port);
    // Only a proxy uses its port: a stray value without one stops no job.
    if (!ftp.Proxy.isEmpty())
        RequirePort(QStringLiteral("ProxyPort"), ftp.ProxyPort);
    RequireFilesNumbers(job);

    TDialUp& dialup = Context.Dialup;
    state.DialService = job.ReadString(u"DIALUP", u"Service", dialup.EntryName());
    state.DialUser = job.ReadString(u"DIALUP", u"User", dialup.UserName);
    state.DialPassword = job.ReadString(u"DIALUP", u"Password", dialup.Password);
    state.DialActive = job.ReadBool(u"DIALUP", u"Active", dialup.Connected());

    job.WriteBool(u"FTP", u"Finished", false);

    ftp.ReportLevel = 1; // its commands and replies reach the log
    try {
        ftp.Connect();
    } catch (const std::exception& E) {
        log.WriteLog(log.DT() + QStringLiteral(" [TRANSFER]: Connect error: ") + ExceptionText(E));
        throw;
    }
}
