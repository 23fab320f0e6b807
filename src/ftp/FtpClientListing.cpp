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

namespace {

// Replaces the file with Text.
void WriteText(const QString& FileName, const QByteArray& Text)
{
    QFile File(FileName);
    if (!File.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw EFileError::CannotOpen(FileName, File.errorString());
    // QFile buffers what it is given, so a full disk may show only at flush(); the destructor
    // would close the file without reporting it.
    if (File.write(Text) != Text.size() || !File.flush())
        throw EFileError::CannotOpen(FileName, File.errorString());
}

// The lines as the listing file holds them: each ended by CR LF.
QString LinesText(const QStringList& Lines)
{
    QString Text;
    for (const QString& Line : Lines)
        Text += Line + QStringLiteral("\r\n");
    return Text;
}

} // namespace

QString TFtpClient::ListingFolderPath() const
{
    return ListingFolder.isEmpty() ? QCoreApplication::applicationDirPath() : ListingFolder;
}

QString TFtpClient::ListingFile() const { return ListingFolderPath() + QStringLiteral("/Remote.dir"); }

// All lists go together: one entry is spread over several of them at the same index, so a list
// left filled would pair new names with sizes or dates of an earlier listing.
void TFtpClient::ClearListing()
{
    for (QStringList* List : {&FListingLines, &FDirNames, &FDirSizes, &FDirDates, &FDirAttributes, &FFileNames,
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
        // The data connection is closed at the end of this block, on an exception too, and so
        // before the files are written and OnSuccess runs.
        TFinally Done{[this] { CloseDataConnection(); }};
        PrepareData(transList);
        ReportStatus(1, UseMlsd ? Verb : QStringLiteral("LIST ") + Pattern);
        // The inner trim is for the pattern, the outer one drops the blank left by an empty
        // pattern: " *.txt " gives "LIST *.txt" and "" gives "LIST".
        const QString Command = UseMlsd ? Verb : (QStringLiteral("LIST ") + Pattern.trimmed()).trimmed();
        QString Reply = Transaction(Command);
        // Only a permanent refusal of a pattern is worth the second try: a 550 for "*.txt" leads
        // to a bare LIST, while a 450 goes straight to the failure rule.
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

    // A canceled or timed-out listing can get here as well: the lines that arrived go into the
    // file, but the entry lists stay empty.
    const QString Text = LinesText(FListingLines);
    WriteText(ListingFile(), TextToBytes(Text));
    if (!Canceled() && !TimedOut()) {
        // The entries come from the lines as the file holds them (a line with
        // a CR inside is two there), taken from memory: another program
        // listing beside us may already have replaced the file.
        const QStringList Lines = SplitListingLines(Text);
        // Detection runs only while the style is unknown, and the result stays in FListingStyle
        // for later listings. MLSD has a fixed format and needs no style.
        if (FListingStyle == styleUndetected && !UseMlsd)
            FListingStyle = DetectListingStyle(Lines);
        // The dircache folder must already be there: QFile creates no folders, and the exception
        // from WriteText would leave the entries unstored.
        if (!CacheDirectory.isEmpty())
            WriteText(ListingFolderPath() + QStringLiteral("/dircache/")
                          + CacheFileName(Host, UserID, CacheDirectory, Pattern),
                      TextToBytes(LinesText(Lines)));
        UseMlsd ? StoreMlsdEntries(Lines, Pattern) : StoreEntries(Lines, Pattern);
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
            Reader.Feed(Bytes);
            TouchDataWatch();
        }
    };
    const auto Take = [&](const QByteArray& Raw) {
        QString Line = BytesToText(Raw);
        if (Raw.endsWith('\n') && Line.size() > 2)
            Line.chop(Line[Line.size() - 2] == u'\r' ? 2 : 1);
        // Blank lines are left out of FListingLines but are still passed to OnListItem.
        if (!TrimText(Line).isEmpty())
            FListingLines << Line;
        if (OnListItem)
            OnListItem(Line);
    };
    // Lines waiting in the reader are handed out one per pass before the connection state is
    // looked at, so a close right after the last bytes costs no line already read. Stopped() is
    // asked before each pass, so a cancel from inside OnListItem takes effect before the next
    // line.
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
    // A timeout ends the loop above as well; throwing here keeps a partial listing from being
    // returned like a full one.
    if (FDataTimedOut)
        throw ESockError(QStringLiteral("Data Connection Timed Out"));
    // An orderly TLS close sends close_notify, so without it the listing may have been cut short.
    // A stopped listing is exempt, as it is expected to end early.
    if (FTlsSession && !Stopped() && !Data.TlsCloseNotifyReceived())
        throw ESockError(QStringLiteral("Listing incomplete: the TLS stream ended without close_notify"));
    return Received;
}

void TFtpClient::StoreEntries(const QStringList& Lines, const QString& Pattern)
{
    const QDateTime Now = QDateTime::currentDateTime();
    const bool Filter = !TrimText(Pattern).isEmpty();
    for (const QString& Line : OwnFolderLines(FListingStyle, Lines, Now)) {
        if (TrimText(Line).isEmpty())
            continue;
        const std::optional<TListingEntry> Entry = ParseListingLine(FListingStyle, Line, Now);
        if (!Entry || TrimText(Entry->name).isEmpty())
            continue;
        const QString Listed = WithoutListedFolder(Entry->name);
        // The whole name counts, "-> target" of a link included.
        if (Filter && !MatchesPattern(Listed, Pattern))
            continue;
        // No QDateTime is at hand for a LIST entry, so an invalid one is passed to keep
        // FFileModified in step with FFileNames.
        StoreEntry(Entry->directory, StripLinkTarget(Listed), Entry->size, Entry->date, Entry->attributes, {});
    }
}

void TFtpClient::StoreMlsdEntries(const QStringList& Lines, const QString& Pattern)
{
    // MLSD is sent without the pattern, so the filter here is the only one applied.
    const bool Filter = !TrimText(Pattern).isEmpty();
    for (const QString& Line : Lines) {
        const std::optional<TMlsdEntry> Entry = ParseMlsdLine(Line);
        if (!Entry || (Filter && !MatchesPattern(Entry->name, Pattern)))
            continue;
        // A missing time becomes an invalid QDateTime and thus an empty date text; a missing size
        // becomes an empty text, distinct from the "0" of an empty file.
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
