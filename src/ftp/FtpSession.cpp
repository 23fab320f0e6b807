#include "FtpSession.h"

namespace {

// A size as a reply or a listing gives it; nothing when it is no number.
std::optional<qint64> SizeValue(const QString& Text)
{
    bool ok = false;
    const qint64 value = Text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// The replies by which a server says it has no REST (or not in this form).
bool IsRestRefusal(int Code) { return Code == 500 || Code == 501 || Code == 502 || Code == 504; }

} // namespace

TFtpSession::TFtpSession()
{
    FClient.setObjectName(QStringLiteral("FTP"));
}

std::unique_ptr<TRemoteSession> TFtpSession::Twin() const
{
    auto twin = std::make_unique<TFtpSession>();
    twin->Digests = Digests;
    twin->FileTimes = FileTimes;
    twin->SideBySide = SideBySide;
    twin->ListMode = ListMode;
    twin->FDigest = FDigest;
    TFtpClient& to = twin->FClient;
    to.Host = FClient.Host;
    to.Port = FClient.Port;
    to.Proxy = FClient.Proxy;
    to.ProxyPort = FClient.ProxyPort;
    to.Timeout = FClient.Timeout;
    to.IPVersion = FClient.IPVersion;
    to.ReportLevel = FClient.ReportLevel;
    to.UserID = FClient.UserID;
    to.Password = FClient.Password;
    to.ProxyUser = FClient.ProxyUser;
    to.ProxyPassword = FClient.ProxyPassword;
    to.ProxyType = FClient.ProxyType;
    to.Passive = FClient.Passive;
    to.ListingFolder = FClient.ListingFolder;
    to.Security = FClient.Security;
    to.CAFile = FClient.CAFile;
    to.Fingerprint = FClient.Fingerprint;
    to.DataDigestAlgorithm = FClient.DataDigestAlgorithm;
    to.DataRateLimit = FClient.DataRateLimit;
    to.UseMlsd = FClient.UseMlsd;
    return twin;
}

void TFtpSession::Connect()
{
    // Only what goes beyond the plain commands needs to know what the server offers.
    FClient.AskFeatures = Digests != TDigestNeed::None || FileTimes || ListMode != TFtpListMode::List;
    FClient.Connect();
}

void TFtpSession::Refuse(const QString& Why)
{
    try {
        FClient.Disconnect();
    } catch (...) {
    }
    throw Exception(Why);
}

void TFtpSession::ChooseFeatures()
{
    // The strongest digest the server offers, which every transfer then takes of its bytes.
    if (Digests != TDigestNeed::None) {
        FDigest = StrongestDigest(FClient.Features());
        if (FDigest)
            FClient.DataDigestAlgorithm = FDigest->Algorithm;
        else if (Digests == TDigestNeed::Demanded)
            Refuse(QStringLiteral("Verify=3: the server offers no digest (HASH, XSHA256, XSHA1, XMD5 or XCRC)"));
    }
    FClient.UseMlsd = ListMode != TFtpListMode::List && FClient.Features().OffersMlsd();
    if (ListMode == TFtpListMode::Mlsd && !FClient.UseMlsd)
        Refuse(QStringLiteral("ListMode=MLSD: the server does not offer MLSD (no MLST feature)"));
}

void TFtpSession::Probe()
{
    if (!FClient.Connected())
        return;
    try {
        FClient.SendCommand(QStringLiteral("NOOP"));
    } catch (const std::exception&) {
    }
}

void TFtpSession::SetTransferMode(TTransferMode Mode)
{
    // The TYPE goes out with the file's first command.
    FClient.SendTypeAhead = SideBySide;
    FClient.SetTransferMode(Mode == TTransferMode::Ascii ? 1 : 2);
}

QList<TRemoteEntry> TFtpSession::ListedFiles() const
{
    const QStringList& names = FClient.FileNames();
    QList<TRemoteEntry> entries;
    entries.reserve(names.size());
    for (qsizetype i = 0; i < names.size(); ++i)
        entries.append({.Name = names[i],
                        .Size = FClient.FileSizes().value(i),
                        .Date = FClient.FileDates().value(i),
                        .Attributes = FClient.FileAttributes().value(i),
                        .Modified = FClient.FileModified().value(i)});
    return entries;
}

QList<TRemoteEntry> TFtpSession::List(const QString& Pattern)
{
    FClient.ListDirectory(Pattern, QString());
    return ListedFiles();
}

std::optional<TRemoteEntry> TFtpSession::FindFile(const QString& Name)
{
    try {
        FClient.ListDirectory(Name, QString());
    } catch (const FTPException&) {
        // Some servers refuse to list a name they do not have.
        if (FClient.ReplyCode() != 550)
            throw;
    }
    const QList<TRemoteEntry> entries = ListedFiles();
    return entries.isEmpty() ? std::nullopt : std::optional<TRemoteEntry>(entries.first());
}

std::optional<qint64> TFtpSession::RemoteSize(const QString& Name)
{
    std::optional<qint64> held;
    // SIZE goes whatever FEAT said: a server that refuses FEAT may answer it
    // all the same, and the listing of a name can mislead (netkit's ftpd
    // takes "LIST a b.txt" for two names). A refusal costs one reply.
    try {
        FClient.SendCommand(QStringLiteral("SIZE ") + Name);
        if (FClient.ReplyCode() == 213)
            held = SizeValue(FClient.LastReply().mid(4).trimmed());
    } catch (const FTPException&) {
    }
    if (!held) {
        FClient.ListDirectory(Name, QString());
        held = SizeValue(FClient.FileSizes().value(0));
    }
    return held;
}

bool TFtpSession::Fetch(const QString& Remote, const QString& Local, qint64 Offset)
{
    if (Offset <= 0) {
        FClient.Download(Remote, Local);
        return true;
    }
    try {
        // REST from the local file's size, which is Offset.
        FClient.ResumeDownload(Remote, Local);
    } catch (const FTPException&) {
        if (!IsRestRefusal(FClient.ReplyCode()) || !FClient.Connected())
            throw;
        return false;
    }
    return true;
}

void TFtpSession::Send(const QString& Local, const QString& Remote, qint64 Offset)
{
    if (Offset <= 0)
        FClient.Upload(Local, Remote);
    else
        FClient.ResumeUpload(Local, Remote, Offset);
}

void TFtpSession::Remove(const QString& Remote)
{
    FClient.DeleteRemoteFile(Remote);
    // A termination ends the wait for the reply: the removal is not known to be done.
    if (FClient.ReplyCode() == 0)
        throw Exception(QStringLiteral("No reply to DELE"));
}

QString TFtpSession::DigestName() const
{
    return FDigest ? ::DigestName(FDigest->Algorithm) : QString();
}

QString TFtpSession::ServerDigest(const QString& Remote)
{
    return FClient.ServerDigest(Remote, *FDigest);
}

QString TFtpSession::Lacks(TRemoteCapability Capability) const
{
    const QString verb = Capability == TRemoteCapability::ReadTimes ? QStringLiteral("MDTM") : QStringLiteral("MFMT");
    return FClient.Features().Has(verb) ? QString() : QStringLiteral("no ") + verb;
}
