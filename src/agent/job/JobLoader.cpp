#include "JobLoader.h"

#include "AgentContext.h"
#include "ByteRate.h"
#include "ControlText.h"
#include "ConnectFailure.h"
#include "dialup/DialUp.h"
#include "KnownKeys.h"
#include "Netrc.h"
#include "OthersAccess.h"
#include "ProfileFile.h"
#include "TempName.h"

#include <ByteText.h>
#include <EventPump.h>
#include <FtpSession.h>
#include <SftpErrors.h>
#include <SftpSession.h>
#include <LocalFile.h>
#include <TlsStream.h>
#include <TokenBucket.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>
#include <cstdio>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// A port that does not fit 16 bits would wrap into another one, and the
// login would go to whatever listens there.
void RequirePort(const QString& Key, qint32 Port)
{
    if (Port < 1 || Port > 65535)
        throw EInvalidJob(QStringLiteral("Invalid job file: %1=%2 is not a port (1..65535)").arg(Key).arg(Port));
}

// A port that is there but no whole number ("2121x", "2121 ; ftps",
// "99999999999") would fall back to the default port, and the login go to
// whatever listens there.
qint32 ReadPort(const ProfileFile& Job, const QString& Key, qint32 Default)
{
    const QString Text = Job.ReadString(u"FTP", Key);
    if (Text.isEmpty())
        return Default;
    const std::optional<qint32> Value = ParseProfileInteger(Text);
    if (!Value)
        throw EInvalidJob(QStringLiteral("Invalid job file: %1=%2 is not a port (1..65535)").arg(Key, Text));
    return *Value;
}

// A count or job type that is there but no number (or a negative count)
// cannot be what the job's author meant; guessing could turn an upload into
// a download.
void RequireFilesNumbers(const ProfileFile& Job)
{
    const QString type = Job.ReadString(u"Files", u"Type");
    if (!type.isEmpty() && !ParseProfileInteger(type))
        throw EInvalidJob(QStringLiteral("Invalid job file: Type=%1 is not a number").arg(type));
    const QString num = Job.ReadString(u"Files", u"Num");
    const std::optional<qint32> count = num.isEmpty() ? 0 : ParseProfileInteger(num);
    if (!count || *count < 0)
        throw EInvalidJob(QStringLiteral("Invalid job file: Num=%1 is not a number of entries").arg(num));
}

// A section written twice leaves the agent to guess which one the writer
// meant (the second one's Security=1 would be ignored).
void RequireSingleSections(const ProfileFile& Job)
{
    for (const QString& Section : {QStringLiteral("FTP"), QStringLiteral("DIALUP"), QStringLiteral("Files")})
        if (Job.SectionCount(Section) > 1)
            throw EInvalidJob(QStringLiteral("Invalid job file: the section [%1] is written more than once").arg(Section));
}

// A retry setting that is there but no count (RetryDelay=10s, MaxRetries=-1)
// would otherwise retry sooner or more often than the job's author meant. A
// missing or empty key gives nothing.
std::optional<qint32> ReadCount(const ProfileFile& Job, const QString& Key, const QString& Unit)
{
    const QString Text = Job.ReadString(u"FTP", Key);
    if (Text.isEmpty())
        return std::nullopt;
    const std::optional<qint32> Value = ParseProfileInteger(Text);
    if (!Value || *Value < 0)
        throw EInvalidJob(QStringLiteral("Invalid job file: %1=%2 is not a number of %3").arg(Key, Text, Unit));
    return Value;
}

// The most sessions a job may open side by side: beyond that a server's own
// limit of logins per client comes first, and more gain nothing.
constexpr qint32 MostConnections = 16;

// How many sessions move files side by side. A count that is there but not
// one of 1..16 would open more sessions than the server may take, or none;
// a missing or empty key gives one.
qint32 ReadConnections(const ProfileFile& Job)
{
    const QString Text = Job.ReadString(u"FTP", u"Connections");
    if (Text.isEmpty())
        return 1;
    const std::optional<qint32> Value = ParseProfileInteger(Text);
    if (!Value || *Value < 1 || *Value > MostConnections)
        throw EInvalidJob(QStringLiteral("Invalid job file: Connections=%1 is not a number of sessions (1..%2)")
                            .arg(Text)
                            .arg(MostConnections));
    return *Value;
}

// A setting that decides how safely or to where the job goes: a present value
// that is none of Allowed stops the job, since any default would be a guess
// (Security=TLS would mean clear text). A missing or empty key gives Default.
qint32 ReadChoice(const ProfileFile& Job, const QString& Key, qint32 Default, const QList<qint32>& Allowed)
{
    const QString Text = Job.ReadString(u"FTP", Key);
    if (Text.isEmpty())
        return Default;
    const std::optional<qint32> Value = ParseProfileInteger(Text);
    if (Value && Allowed.contains(*Value))
        return *Value;
    QStringList Choices;
    for (qint32 Choice : Allowed)
        Choices << QString::number(Choice);
    const QString Last = Choices.takeLast();
    throw EInvalidJob(QStringLiteral("Invalid job file: %1=%2 is not %3 or %4").arg(Key, Text, Choices.join(u", "), Last));
}

// A CA file that cannot be read would leave the server unproven. Named is
// how the job's messages name the file ("CAFile=/etc/ca.pem").
void RequireReadableFile(const QString& Named, const QString& Path)
{
    // A regular file first, so that opening a pipe never waits.
    bool Readable = IsLocalFile(Path);
    if (Readable) {
        QFile File;
        try {
            OpenLocalFile(File, Path, QIODevice::ReadOnly);
        } catch (const EFileError&) {
            Readable = false;
        }
    }
    if (!Readable)
        throw EInvalidJob(QStringLiteral("Invalid job file: %1 is not a readable file").arg(Named));
}

// What decides whom the agent trusts, as OpenSSH's StrictModes has it: a
// private key that others may read is no longer private, and a list of
// trusted keys or certificates that others may write trusts whom they say.
enum class TGuarded { Secret, Trust };

void RequireGuardedFile(const QString& Named, const QString& Path, TGuarded Kind)
{
    RequireReadableFile(Named, Path);
    const QByteArray Name = TextToBytes(Path);
    struct stat info {};
    if (::stat(Name.constData(), &info) != 0)
        return; // read just now; it went meanwhile, and reading it will say so
    QByteArray Acl(1024, '\0');
    const ssize_t AclSize = ::getxattr(Name.constData(), "system.posix_acl_access", Acl.data(), size_t(Acl.size()));
    Acl.truncate(AclSize < 0 ? 0 : qsizetype(AclSize));
    const int Others = OthersAccess(info.st_mode, info.st_uid, ::geteuid(), Acl);
    if (Kind == TGuarded::Secret && Others != 0)
        throw EInvalidJob(QStringLiteral("Invalid job file: %1 may be read by group or others (chmod 600)").arg(Named));
    if (Kind == TGuarded::Trust && (Others & S_IWOTH) != 0)
        throw EInvalidJob(QStringLiteral("Invalid job file: %1 may be written by group or others (chmod go-w)").arg(Named));
}

// A file of secrets, once RequireGuardedFile has passed it.
QByteArray ReadSecretFile(const QString& Named, const QString& Path)
{
    RequireGuardedFile(Named, Path, TGuarded::Secret);
    QFile File;
    try {
        OpenLocalFile(File, Path, QIODevice::ReadOnly);
    } catch (const EFileError&) {
        throw EInvalidJob(QStringLiteral("Invalid job file: %1 is not a readable file").arg(Named));
    }
    return File.readAll();
}

// The netrc that curl and lftp read: $NETRC, else ~/.netrc.
QString NetrcPath()
{
    const QString Named = qEnvironmentVariable("NETRC");
    return Named.isEmpty() ? QDir::homePath() + QStringLiteral("/.netrc") : Named;
}

// The login's password, where the job keeps it: in the job file, on the
// first line of PasswordFile, or (with neither) in the netrc entry for
// Host, which gives the user too when the job names none. None of it is
// logged.
void ReadLogin(const ProfileFile& Job, const QString& Host, QString& UserID, QString& Password)
{
    Password = Job.ReadString(u"FTP", u"Password");
    const QString PasswordFile = Job.ReadString(u"FTP", u"PasswordFile");
    if (!PasswordFile.isEmpty()) {
        if (!Password.isEmpty())
            throw EInvalidJob(QStringLiteral("Invalid job file: Password= and PasswordFile= are both set; give one"));
        const QString Named = QStringLiteral("PasswordFile=") + PasswordFile;
        const QByteArray Text = ReadSecretFile(Named, PasswordFile);
        const qsizetype End = Text.indexOf('\n');
        QByteArray Line = End < 0 ? Text : Text.left(End);
        if (Line.endsWith('\r'))
            Line.chop(1);
        if (Line.isEmpty())
            throw EInvalidJob(QStringLiteral("Invalid job file: %1 holds no password on its first line").arg(Named));
        Password = QString::fromUtf8(Line);
        return;
    }
    const QString Netrc = NetrcPath();
    if (!Password.isEmpty() || !QFileInfo::exists(Netrc))
        return;
    if (const std::optional<TNetrcLogin> Found =
            FindNetrcLogin(ReadSecretFile(QStringLiteral("netrc ") + Netrc, Netrc), Host, UserID)) {
        UserID = Found->Login;
        Password = Found->Password;
    }
}

// A pin that can never match must not pass for no pin at all.
void RequireFingerprints(const QString& Text)
{
    try {
        ParseFingerprints(Text);
    } catch (const ESockError&) {
        throw EInvalidJob(QStringLiteral("Invalid job file: Fingerprint=%1 is not a list of SHA-256 fingerprints "
                                       "(64 hex digits each)").arg(Text));
    }
}

// The budget that every transfer of the job shares. A rate that cannot be
// read must not turn into no limit at all, nor into a guessed one. A missing
// or empty key, or 0, sets no limit.
std::shared_ptr<TTokenBucket> ReadRateLimit(const ProfileFile& Job)
{
    const QString Text = Job.ReadString(u"FTP", u"RateLimit");
    if (Text.isEmpty())
        return nullptr;
    const std::optional<qint64> Rate = ParseByteRate(Text);
    if (!Rate)
        throw EInvalidJob(QStringLiteral("Invalid job file: RateLimit=%1 is not a number of bytes per second "
                                       "(k, M or G may follow)").arg(Text));
    if (*Rate == 0)
        return nullptr;
    return std::make_shared<TTokenBucket>(*Rate, TTokenBucket::TClock::now());
}

// How the remote folders are listed. A present value that is none of the
// three stops the job: MLSD guessed as LIST would hide a typing error.
TFtpListMode ReadListMode(const ProfileFile& Job)
{
    const QString Text = Job.ReadString(u"FTP", u"ListMode");
    const QString Mode = Text.trimmed().toUpper();
    if (Mode.isEmpty() || Mode == u"LIST")
        return TFtpListMode::List;
    if (Mode == u"MLSD")
        return TFtpListMode::Mlsd;
    if (Mode == u"AUTO")
        return TFtpListMode::Auto;
    throw EInvalidJob(QStringLiteral("Invalid job file: ListMode=%1 is not LIST, MLSD or AUTO").arg(Text));
}

// Verify 2 compares a digest where the server offers one; 3 demands one.
TDigestNeed DigestNeed(int Verify)
{
    return Verify >= 3 ? TDigestNeed::Demanded : Verify == 2 ? TDigestNeed::WhereOffered : TDigestNeed::None;
}

// Host key pins as ssh-keygen -lf prints them: a pin that can never match
// must not pass for no pin at all.
void RequireHostKeyFingerprints(const QString& Text)
{
    static const QRegularExpression Pin(QStringLiteral("^SHA256:[A-Za-z0-9+/]{43}$"),
                                        QRegularExpression::CaseInsensitiveOption);
    if (Text.isEmpty())
        return;
    for (const QString& Item : Text.split(QLatin1Char(',')))
        if (!Pin.match(Item.trimmed()).hasMatch())
            throw EInvalidJob(QStringLiteral("Invalid job file: Fingerprint=%1 is not a list of host key fingerprints "
                                           "(SHA256: and 43 base64 characters each, as ssh-keygen -lf prints them)")
                                .arg(Text));
}

// What only an FTP session can do: with SFTP such a key would be dropped
// unseen (a Proxy the job relies on, a CAFile it believes checked).
void RequireNoFtpOnlyKeys(const ProfileFile& Job)
{
    for (const QString& Key : {QStringLiteral("Security"), QStringLiteral("Passive"), QStringLiteral("CAFile"),
                               QStringLiteral("Proxy")})
        if (!Job.ReadString(u"FTP", Key).isEmpty())
            throw EInvalidJob(QStringLiteral("Invalid job file: %1= is for FTP; Protocol=SFTP takes none").arg(Key));
}

// What every protocol's job holds besides its server: the job's name and
// report, the window, the removal of sources.
// A key the agent does not read is said once, in the log and on stderr; the
// job runs as before.
void WarnOfUnknownKeys(TTransferLog& Log, const ProfileFile& Job)
{
    for (const QString& Section : {QStringLiteral("FTP"), QStringLiteral("DIALUP"), QStringLiteral("Files")})
        for (const QString& Warning : UnknownKeyWarnings(Section, Job.Keys(Section))) {
            Log.WriteLog(Warning);
            std::fputs(TextToBytes(QStringLiteral("kolbrex: ") + EscapeControls(Warning) + u'\n').constData(), stderr);
            std::fflush(stderr);
        }
}

void LoadHead(TAgentContext& Context, const ProfileFile& Job)
{
    TAgentState& state = Context.State;
    RequireSingleSections(Job);
    WarnOfUnknownKeys(Context.Log, Job);
    if (state.HideForm)
        Context.View.HideForJob();
    state.JobName = Job.ReadString(u"FTP", u"Name");
    Context.View.ShowJobName(state.JobName);
    state.Report = Job.ReadString(u"FTP", u"Report");
    state.RemoveSource = Job.ReadBool(u"FTP", u"Remove Source", false);
}

// An upload's temporary name: a pattern that names no other file of the
// folder, or none at all. A pattern that cannot be one would put the upload
// somewhere else, or straight under its final name.
QString ReadTempName(const ProfileFile& Job)
{
    const QString Pattern = Job.ReadString(u"FTP", u"TempName");
    if (!Pattern.isEmpty() && !IsTempNamePattern(Pattern))
        throw EInvalidJob(QStringLiteral("Invalid job file: TempName=%1 is not a name with one * for the file's name "
                                       "(and no /)")
                            .arg(Pattern));
    return Pattern;
}

// The checks and the retries, the files, the dial-up; Finished=0.
void LoadTail(TAgentContext& Context, ProfileFile& Job)
{
    TAgentState& state = Context.State;
    TRemoteSession& session = Context.Session;
    state.Verify = ReadChoice(Job, QStringLiteral("Verify"), 1, {0, 1, 2, 3});
    state.KeepTimes = ReadChoice(Job, QStringLiteral("KeepTimes"), 0, {0, 1}) == 1;
    session.Digests = DigestNeed(state.Verify);
    session.FileTimes = state.KeepTimes;
    state.TempName = ReadTempName(Job);
    state.CreateFolders = ReadChoice(Job, QStringLiteral("CreateFolders"), 0, {0, 1}) == 1;
    RequireFilesNumbers(Job);
    state.Retry.DelayMs = ReadCount(Job, QStringLiteral("RetryDelay"), QStringLiteral("milliseconds"))
                              .value_or(state.Retry.DelayMs);
    state.Retry.MaxRetries = ReadCount(Job, QStringLiteral("MaxRetries"), QStringLiteral("retries"));
    state.Connections = ReadConnections(Job);

    TDialUp& dialup = Context.Dialup;
    state.DialService = Job.ReadString(u"DIALUP", u"Service", dialup.EntryName());
    state.DialUser = Job.ReadString(u"DIALUP", u"User", dialup.UserName);
    state.DialPassword = Job.ReadString(u"DIALUP", u"Password", dialup.Password);
    state.DialActive = Job.ReadBool(u"DIALUP", u"Active", dialup.Connected());

    Job.WriteBool(u"FTP", u"Finished", false);
}

// A line for whoever watches the agent's standard error (cron's mail, a
// service's journal) while the job waits.
void SayOnStandardError(const QString& Text)
{
    std::fputs(TextToBytes(Text + u'\n').constData(), stderr);
    std::fflush(stderr);
}

// The server was reached and said no to the login, not for now only; a host
// key it could not prove is no login refused.
bool RefusedLogin(const std::exception& E)
{
    const auto* refusal = dynamic_cast<const ERemoteRefusal*>(&E);
    return refusal && !refusal->ForNow() && !dynamic_cast<const EHostKeyError*>(&E);
}

// The session connects and settles what it uses for the job. A failure that
// a pause may mend (the server restarting, the network down for a minute) is
// tried again as a failed transfer is, with RetryDelay and MaxRetries; any
// other ends the job at once.
void ConnectSession(TAgentContext& Context)
{
    TRemoteSession& session = Context.Session;
    TTransferLog& log = Context.Log;
    const TRetryPolicy& retry = Context.State.Retry;
    for (int tries = 0;; ++tries) {
        if (tries > 0)
            log.WriteLog(QStringLiteral("Connect [TRANSFER]: Try nr. %1  %2").arg(tries).arg(session.Host()));
        try {
            session.Connect();
            break;
        } catch (const std::exception& E) {
            const QString reason = QStringLiteral("Connect error: ") + ExceptionText(E);
            const QString failure = QStringLiteral("%1 (%2 port %3)").arg(reason, session.Host()).arg(session.Port());
            log.WriteFailure(log.DT() + QStringLiteral(" [TRANSFER]: ") + reason, failure);
            if (!MayMendByRetry(E) || !retry.MayRetry(tries + 1) || applicationTerminating())
                throw EConnectFailed(ExceptionText(E), RefusedLogin(E));
            const QString pause = RetryStatusText(retry.DelayMs);
            SayOnStandardError(QStringLiteral("kolbrex: %1; %2").arg(failure, pause));
            Context.View.ShowStatus(pause);
            pumpUntil([] { return false; }, TWaitStart::CheckFirst, retry.DelayMs);
            Context.View.ShowStatus(QStringLiteral("..."));
            // A termination or the window's close ends the pause, and the job.
            if (applicationTerminating())
                throw EConnectFailed(ExceptionText(E), RefusedLogin(E));
        }
    }
    session.ChooseFeatures();
}

} // namespace

TRemoteProtocol ReadProtocol(const QString& JobFile)
{
    const QString Text = ProfileFile(JobFile).ReadString(u"FTP", u"Protocol");
    const QString Name = Text.trimmed().toUpper();
    if (Name.isEmpty() || Name == u"FTP")
        return TRemoteProtocol::Ftp;
    if (Name == u"SFTP")
        return TRemoteProtocol::Sftp;
    throw EInvalidJob(QStringLiteral("Invalid job file: Protocol=%1 is not FTP or SFTP").arg(Text));
}

void LoadJob(TAgentContext& Context, TFtpSession& Ftp)
{
    TFtpClient& ftp = Ftp.Client();
    TTransferLog& log = Context.Log;
    ProfileFile job(Context.State.JobFile);
    LoadHead(Context, job);

    ftp.Host = job.ReadString(u"FTP", u"Host");
    log.WriteLog(QStringLiteral("Debug: ") + ftp.Host);
    ftp.UserID = job.ReadString(u"FTP", u"UserID");
    ReadLogin(job, ftp.Host, ftp.UserID, ftp.Password);
    log.WriteLog(QStringLiteral("Debug: ") + ftp.UserID);
    // Known before anything else can stop the job: the report names it.
    ftp.Port = ReadPort(job, QStringLiteral("Port"), 21);
    ftp.Security = TFtpSecurity(ReadChoice(job, QStringLiteral("Security"), securityNone,
                                           {securityNone, securityExplicit, securityImplicit}));
    if (ftp.Security == securityImplicit && job.ReadString(u"FTP", u"Port").isEmpty())
        ftp.Port = 990;
    ftp.CAFile = job.ReadString(u"FTP", u"CAFile");
    if (!ftp.CAFile.isEmpty())
        RequireGuardedFile(QStringLiteral("CAFile=") + ftp.CAFile, ftp.CAFile, TGuarded::Trust);
    ftp.Fingerprint = job.ReadString(u"FTP", u"Fingerprint");
    RequireFingerprints(ftp.Fingerprint);
    log.WriteLog(QStringLiteral("Debug: ") + QString::number(ftp.Port));
    ftp.Proxy = job.ReadString(u"FTP", u"Proxy");
    // Only a proxy uses its port: a stray value without one stops no job.
    ftp.ProxyPort = ftp.Proxy.isEmpty() ? job.ReadInteger(u"FTP", u"ProxyPort", 21)
                                        : ReadPort(job, QStringLiteral("ProxyPort"), 21);
    ftp.Timeout = job.ReadInteger(u"FTP", u"TimeOut", 60000);
    ftp.Passive = TPassiveMode(ReadChoice(job, QStringLiteral("Passive"), passiveOff, {passiveOff, passiveOn, passiveFallback}));
    ftp.IPVersion = ReadChoice(job, QStringLiteral("IPVersion"), 4, {0, 4, 6});
    Ftp.ListMode = ReadListMode(job);
    RequirePort(QStringLiteral("Port"), ftp.Port);
    if (!ftp.Proxy.isEmpty())
        RequirePort(QStringLiteral("ProxyPort"), ftp.ProxyPort);
    ftp.DataRateLimit = ReadRateLimit(job);

    LoadTail(Context, job);
    ftp.ReportLevel = 1; // its commands and replies reach the log
    ConnectSession(Context);
}

void LoadJob(TAgentContext& Context, TSftpSession& Sftp)
{
    TSftpClient& sftp = Sftp.Client();
    TTransferLog& log = Context.Log;
    ProfileFile job(Context.State.JobFile);
    LoadHead(Context, job);
    RequireNoFtpOnlyKeys(job);

    sftp.Host = job.ReadString(u"FTP", u"Host");
    log.WriteLog(QStringLiteral("Debug: ") + sftp.Host);
    sftp.UserID = job.ReadString(u"FTP", u"UserID");
    ReadLogin(job, sftp.Host, sftp.UserID, sftp.Password);
    log.WriteLog(QStringLiteral("Debug: ") + sftp.UserID);
    sftp.KeyFile = job.ReadString(u"FTP", u"KeyFile");
    if (!sftp.KeyFile.isEmpty())
        RequireGuardedFile(QStringLiteral("KeyFile=") + sftp.KeyFile, sftp.KeyFile, TGuarded::Secret);
    // Named: that file alone; else the user's and the system's.
    const QString knownHosts = job.ReadString(u"FTP", u"KnownHosts");
    if (!knownHosts.isEmpty()) {
        RequireGuardedFile(QStringLiteral("KnownHosts=") + knownHosts, knownHosts, TGuarded::Trust);
        sftp.KnownHosts = {knownHosts};
    }
    sftp.Fingerprint = job.ReadString(u"FTP", u"Fingerprint");
    RequireHostKeyFingerprints(sftp.Fingerprint);
    sftp.Port = ReadPort(job, QStringLiteral("Port"), 22);
    log.WriteLog(QStringLiteral("Debug: ") + QString::number(sftp.Port));
    sftp.Timeout = job.ReadInteger(u"FTP", u"TimeOut", 60000);
    sftp.IPVersion = ReadChoice(job, QStringLiteral("IPVersion"), 4, {0, 4, 6});
    RequirePort(QStringLiteral("Port"), sftp.Port);
    sftp.RateLimit = ReadRateLimit(job);

    LoadTail(Context, job);
    sftp.ReportLevel = 1; // its steps reach the log
    ConnectSession(Context);
}
