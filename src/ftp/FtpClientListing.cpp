// The directory listing of TFtpClient: LIST or MLSD over a data connection,
// the raw lines kept in "Remote.dir", and the parsed entries in parallel lists.
#include "FtpClient.h"

#include "ByteCount.h"
#include "ByteText.h"
#include "EventPump.h"
#include "Finally.h"
#include "ListingDates.h"
#include "ListingFields.h"
#include "ListingNames.h"
#include "MlsdFacts.h"
#include "Wildcard.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <algorithm>

namespace {

// Replaces the file with Text.
void WriteText(const QString& FileName, QByteArrayView Text)
{
    QFile File(FileName);
    if (!File.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw EFileError::CannotOpen(FileName, File.errorString());
    if (File.write(Text.data(), Text.size()) != Text.size() || !File.flush())
        throw EFileError::CannotOpen(FileName, File.errorString());
}

// A line as received without its LF (and a CR before it), unless it is no
// more than 2 characters long.
QByteArrayView WithoutTerminator(QByteArrayView Raw)
{
    // Over 8 bytes, the line is sure to hold over 2 characters.
    if (!Raw.endsWith('\n') || (Raw.size() <= 8 && BytesToText(Raw).size() <= 2))
        return Raw;
    return Raw.chopped(Raw.size() >= 2 && Raw[Raw.size() - 2] == '\r' ? 2 : 1);
}

// Blanks and control characters only: as bytes, since no byte of a
// character beyond them is one of them.
bool IsBlank(QByteArrayView Line)
{
    return std::all_of(Line.begin(), Line.end(), [](char c) { return uchar(c) <= ' '; });
}

} // namespace

QString TFtpClient::ListingFolderPath() const
{
    return ListingFolder.isEmpty() ? QCoreApplication::applicationDirPath() : ListingFolder;
}

QString TFtpClient::ListingFile() const { return ListingFolderPath() + QStringLiteral("/Remote.dir"); }

const QStringList& TFtpClient::ListingLines() const
{
    if (!FListingLines) {
        FListingLines.emplace();
        for (qsizetype Begin = 0; Begin < FListingBytes.size();) {
            const qsizetype End = FListingBytes.indexOf("\r\n", Begin);
            FListingLines->append(BytesToText(QByteArrayView(FListingBytes).sliced(Begin, End - Begin)));
            Begin = End + 2;
        }
    }
    return *FListingLines;
}

void TFtpClient::ClearListing()
{
    FListingBytes.clear();
    FListingLines.reset();
    for (QStringList* List : {&FDirNames, &FDirSizes, &FDirDates, &FDirAttributes, &FFileNames,
                              &FFileSizes, &FFileDates, &FFileAttributes})
        List->clear();
    FFileModified.clear();
}

void TFtpClient::ListDirectory(const QString& Pattern, const QString& CacheDirectory)
{
    WithFreshSessionOnRefusal([&] { ListOnce(Pattern, CacheDirectory); });
}

void TFtpClient::ListOnce(const QString& Pattern, const QString& CacheDirectory)
{
    // A command the server did not announce is never sent.
    if (UseMlsd && !FFeatures.OffersMlsd())
        throw Exception(QStringLiteral("The server did not announce MLSD"));
    const QString Verb = UseMlsd ? QStringLiteral("MLSD") : QStringLiteral("LIST");
    if (!UseMlsd)
        RequireSendable(QStringLiteral("LIST ") + Pattern);
    FRetrievingList = true;
    TFinally Idle{[this] { FRetrievingList = false; }};
    ClearListing();
    SetCanceled(false);
    bool Succeeded = false;
    CheckConnected();
    {
        TFinally Done{[this] { CloseDataConnection(); }};
        PrepareData(transList);
        ReportStatus(1, UseMlsd ? Verb : QStringLiteral("LIST ") + Pattern);
        const QString Command = UseMlsd ? Verb : (QStringLiteral("LIST ") + Pattern.trimmed()).trimmed();
        QString Reply = Transaction(Command);
        if (!UseMlsd && InRange(ReplyCode(), 500, 599) && HasWildcard(Pattern)) {
            // Some servers refuse a pattern but list the whole folder; the
            // entries are filtered by the pattern below in any case.
            CloseDataConnection();
            PrepareData(transList);
            ReportStatus(1, QStringLiteral("LIST"));
            Reply = Transaction(QStringLiteral("LIST"));
        }
        if (InRange(ReplyCode(), 301, 599))
            ApplyFailureRule(transList, Reply, true);
        FFinalReplyDue = true;
        SetTransferSize(ParseByteCount(Reply));

        qint64 Received = 0;
        RunDataFlow([&] {
            EstablishData(transList);
            Received = ReceiveListing();
        });
        FData->RequestCloseSocket();
        SetTransferSize(Received);
        if (!Canceled() && !TimedOut()) {
            ReportStatus(1, QStringLiteral("Received %1 Bytes").arg(Received));
            CheckFinalReply(transList);
        }
        Succeeded = true;
    }

    WriteText(ListingFile(), FListingBytes);
    if (!Canceled() && !TimedOut()) {
        // The entries come from the lines as the file holds them (a line with
        // a CR inside is two there), taken from memory: another program
        // listing beside us may already have replaced the file.
        if (!CacheDirectory.isEmpty()) {
            QByteArray Cached;
            for (TListingLines Lines(FListingBytes); const auto Line = Lines.Next();)
                Cached.append(*Line).append("\r\n");
            WriteText(ListingFolderPath() + QStringLiteral("/dircache/")
                          + CacheFileName(Host, UserID, CacheDirectory, Pattern),
                      Cached);
        }
        UseMlsd ? StoreMlsdEntries(Pattern) : StoreEntries(Pattern);
    }
    if (Succeeded && OnSuccess)
        OnSuccess(transList);
}

qint64 TFtpClient::ReceiveListing()
{
    TAsyncSocket& Data = *FData;
    const auto Stopped = [&] { return Canceled() || TimedOut() || Data.Canceled(); };
    if (pumpUntil([&] { return Data.Connected() || Stopped(); }) == TWaitResult::Terminated)
        SetCanceled(true);

    TLineReader Reader;
    qint64 Received = 0;
    const auto Pull = [&] {
        const QByteArray Bytes = TakeReceived(Data);
        if (!Bytes.isEmpty()) {
            Received += Bytes.size();
            if (Received > MostListingBytes)
                throw EListingTooLarge();
            Reader.Feed(Bytes);
            TouchDataWatch();
        }
    };
    const auto Take = [&](const QByteArray& Raw) {
        const QByteArrayView Line = WithoutTerminator(Raw);
        if (!IsBlank(Line))
            AppendListingLine(FListingBytes, Line);
        if (OnListItem)
            OnListItem(BytesToText(Line));
    };
    while (!Stopped()) {
        Pull();
        if (const std::optional<QByteArray> Line = Reader.TakeLine()) {
            Take(*Line);
        } else if (!Data.Connected()) {
            // The server closed the data connection: that ends the listing,
            // and a last line without LF counts all the same.
            if (!Reader.IsEmpty())
                Take(Reader.TakeAll());
            break;
        } else {
            pumpOnce();
            if (applicationTerminating())
                SetCanceled(true);
        }
    }
    if (FDataTimedOut)
        throw ESockError(QStringLiteral("Data Connection Timed Out"));
    if (FTlsSession && !Stopped() && !Data.TlsCloseNotifyReceived())
        throw ESockError(QStringLiteral("Listing incomplete: the TLS stream ended without close_notify"));
    return Received;
}

void TFtpClient::StoreEntries(const QString& Pattern)
{
    const QDateTime Now = QDateTime::currentDateTime();
    const bool Filter = !TrimText(Pattern).isEmpty();
    TOwnFolder Own;
    // Most lines of a large folder fail the mask: their names alone are read.
    for (TListingLines Lines(FListingBytes); const auto Bytes = Lines.Next();) {
        if (IsBlank(*Bytes))
            continue;
        const QString Line = BytesToText(*Bytes);
        if (FListingStyle == styleUndetected)
            FListingStyle = DetectListingStyle({Line});
        const std::optional<TListingEntry> Named = ParseListingName(FListingStyle, Line);
        if (!Own.Takes(Line, Named.has_value()))
            break;
        if (!Named)
            continue;
        const QString Listed = WithoutListedFolder(Named->name);
        // The whole name counts, "-> target" of a link included.
        if (Filter && !MatchesPattern(Listed, Pattern))
            continue;
        const std::optional<TListingEntry> Entry = ParseListingLine(FListingStyle, Line, Now);
        StoreEntry(Entry->directory, StripLinkTarget(Listed), Entry->size, Entry->date, Entry->attributes, {});
    }
    // A listing without a line to judge counts as UNIX style.
    if (FListingStyle == styleUndetected)
        FListingStyle = DetectListingStyle({});
}

void TFtpClient::StoreMlsdEntries(const QString& Pattern)
{
    const bool Filter = !TrimText(Pattern).isEmpty();
    for (TListingLines Lines(FListingBytes); const auto Bytes = Lines.Next();) {
        const std::optional<TMlsdEntry> Entry = ParseMlsdLine(BytesToText(*Bytes));
        if (!Entry || (Filter && !MatchesPattern(Entry->name, Pattern)))
            continue;
        const QDateTime Modified = Entry->modified.value_or(QDateTime());
        StoreEntry(Entry->directory, Entry->name, Entry->size ? QString::number(*Entry->size) : QString(),
                   Modified.isValid() ? DateTimeText(Modified) : QString(), Entry->permissions, Modified);
    }
}

// Each call appends to every list of one group, empty values included, so an index means the same
// entry in all of them. The modification time is kept for files only.
void TFtpClient::StoreEntry(bool Directory, const QString& Name, const QString& Size, const QString& Date,
                            const QString& Attributes, const QDateTime& Modified)
{
    if (Directory) {
        FDirNames << Name;
        FDirSizes << Size;
        FDirDates << Date;
        FDirAttributes << Attributes;
    } else {
        FFileNames << Name;
        FFileSizes << Size;
        FFileDates << Date;
        FFileAttributes << Attributes;
        FFileModified << Modified;
    }
}
