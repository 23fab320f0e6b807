#include "SftpSession.h"

#include "ByteText.h"
#include "Wildcard.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimeZone>

namespace {

TRemoteEntry EntryOf(const QByteArray& Name, const TSftpAttributes& Attributes, const QByteArray& LongName = {})
{
    TRemoteEntry Entry;
    Entry.Name = BytesToText(Name);
    if (Attributes.Size)
        Entry.Size = QString::number(*Attributes.Size);
    if (Attributes.ModificationTime) {
        Entry.Modified = QDateTime::fromSecsSinceEpoch(*Attributes.ModificationTime, QTimeZone::utc());
        Entry.Date = Entry.Modified.toString(Qt::ISODate);
    }
    // The permissions as the long name shows them ("-rw-r--r--").
    Entry.Attributes = BytesToText(LongName.left(LongName.indexOf(' ')));
    return Entry;
}

// A refusal that means the server holds no such file.
bool IsNoSuchFile(const ESftpError& E)
{
    return E.Status() == sftpNoSuchFile;
}

} // namespace

TSftpSession::TSftpSession()
{
    FClient.setObjectName(QStringLiteral("SFTP"));
    FClient.OnStatus = [this](QObject*, const QString& Text) {
        if (OnStatus)
            OnStatus(Text);
    };
    FClient.OnDisconnect = [this](QObject*) {
        if (OnDisconnect)
            OnDisconnect();
    };
    FClient.OnTransactionStart = [this](QObject*) {
        if (OnTransactionStart)
            OnTransactionStart();
    };
    FClient.OnTransactionStop = [this](QObject*) {
        if (OnTransactionStop)
            OnTransactionStop();
    };
    FClient.OnPacketRecvd = [this](QObject*) {
        if (OnPacketRecvd)
            OnPacketRecvd(FClient.DataBytesReceived());
    };
    FClient.OnPacketSent = [this](QObject*) {
        if (OnPacketSent)
            OnPacketSent(FClient.DataBytesSent());
    };
}

std::unique_ptr<TRemoteSession> TSftpSession::Twin() const
{
    auto twin = std::make_unique<TSftpSession>();
    twin->Digests = Digests;
    twin->FileTimes = FileTimes;
    twin->SideBySide = SideBySide;
    twin->ListingFolder = ListingFolder;
    TSftpClient& to = twin->FClient;
    to.Host = FClient.Host;
    to.Port = FClient.Port;
    to.IPVersion = FClient.IPVersion;
    to.UserID = FClient.UserID;
    to.Password = FClient.Password;
    to.KeyFile = FClient.KeyFile;
    to.KnownHosts = FClient.KnownHosts;
    to.Fingerprint = FClient.Fingerprint;
    to.Timeout = FClient.Timeout;
    to.ReportLevel = FClient.ReportLevel;
    to.RateLimit = FClient.RateLimit;
    return twin;
}

void TSftpSession::ChooseFeatures()
{
    if (Digests == TDigestNeed::Demanded) {
        FClient.Disconnect();
        throw Exception(QStringLiteral("Verify=3: SFTP servers offer no digest of a file"));
    }
}

void TSftpSession::Probe()
{
    if (!FClient.Connected())
        return;
    try {
        FClient.Stat(".");
    } catch (const std::exception&) {
    }
}

void TSftpSession::ChangeDirectory(const QString& Folder)
{
    FClient.ChangeDirectory(TextToBytes(Folder));
}

void TSftpSession::MakeDirectory(const QString& Folder)
{
    FClient.MakeDirectory(TextToBytes(Folder));
}

QString TSftpSession::ListingFile() const
{
    return (ListingFolder.isEmpty() ? QCoreApplication::applicationDirPath() : ListingFolder)
        + QStringLiteral("/Remote.dir");
}

QList<TRemoteEntry> TSftpSession::List(const QString& Pattern)
{
    const qsizetype Slash = Pattern.lastIndexOf(QLatin1Char('/'));
    const QString Folder = Slash < 0 ? QStringLiteral(".") : Slash == 0 ? QStringLiteral("/") : Pattern.left(Slash);
    const QString Mask = Pattern.mid(Slash + 1);
    QByteArray Lines;
    QList<TRemoteEntry> Files;
    // Past the bound the rest of the folder is read and dropped, so that the
    // session stays in step with the server.
    bool TooLarge = false;
    FClient.ListDirectory(TextToBytes(Folder), [&](const TSftpName& Name) {
        TooLarge = TooLarge || Lines.size() + Name.LongName.size() > MostListingBytes;
        if (TooLarge)
            return;
        AppendListingLine(Lines, Name.LongName);
        // Folders and links are no files to move; a mask matches the name alone.
        if (Name.Attributes.IsRegular() && (Mask.isEmpty() || MatchesPattern(BytesToText(Name.Name), Mask)))
            Files << EntryOf(Name.Name, Name.Attributes, Name.LongName);
    });
    if (TooLarge)
        throw EListingTooLarge();
    QFile Listing(ListingFile());
    if (Listing.open(QIODevice::WriteOnly | QIODevice::Truncate))
        Listing.write(Lines);
    return Files;
}

std::optional<TRemoteEntry> TSftpSession::FindFile(const QString& Name)
{
    try {
        const TSftpAttributes Attributes = FClient.Stat(TextToBytes(Name));
        if (!Attributes.IsRegular())
            return std::nullopt;
        return EntryOf(TextToBytes(Name.mid(Name.lastIndexOf(QLatin1Char('/')) + 1)), Attributes);
    } catch (const ESftpError& E) {
        if (!IsNoSuchFile(E))
            throw;
    }
    return std::nullopt;
}

std::optional<qint64> TSftpSession::RemoteSize(const QString& Name)
{
    try {
        const TSftpAttributes Attributes = FClient.Stat(TextToBytes(Name));
        if (Attributes.Size)
            return qint64(*Attributes.Size);
    } catch (const ESftpError& E) {
        if (!IsNoSuchFile(E))
            throw;
    }
    return std::nullopt;
}

bool TSftpSession::Fetch(const QString& Remote, const QString& Local, qint64 Offset)
{
    // Every SFTP read names its offset: any download can resume.
    FClient.Download(TextToBytes(Remote), Local, qMax<qint64>(Offset, 0));
    return true;
}

void TSftpSession::Send(const QString& Local, const QString& Remote, qint64 Offset)
{
    FClient.Upload(Local, TextToBytes(Remote), qMax<qint64>(Offset, 0));
}

void TSftpSession::Remove(const QString& Remote)
{
    FClient.Remove(TextToBytes(Remote));
}

void TSftpSession::Rename(const QString& From, const QString& To)
{
    FClient.Rename(TextToBytes(From), TextToBytes(To));
}

QString TSftpSession::ServerDigest(const QString&)
{
    throw Exception(QStringLiteral("SFTP servers offer no digest of a file"));
}

QDateTime TSftpSession::ModificationTime(const QString& Remote)
{
    const TSftpAttributes Attributes = FClient.Stat(TextToBytes(Remote));
    if (!Attributes.ModificationTime)
        throw Exception(QStringLiteral("The server tells no modification time of %1").arg(Remote));
    return QDateTime::fromSecsSinceEpoch(*Attributes.ModificationTime, QTimeZone::utc());
}

void TSftpSession::SetModificationTime(const QString& Remote, const QDateTime& When)
{
    FClient.SetModificationTime(TextToBytes(Remote), When.toSecsSinceEpoch());
}
