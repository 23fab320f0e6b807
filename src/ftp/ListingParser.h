// Splitting the lines of a LIST answer into directory entries. Servers lay out
// their listings in one of four styles, told apart once per connection by the
// first line of the first listing.
#pragma once

#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <cstdint>
#include <optional>

// Values below styleUnix mean that no style has been detected yet.
enum TListingStyle : std::uint8_t {
    styleUndetected = 1,
    styleUnix = 2,    // ls -l lines
    styleDataset = 8, // dataset records under a "Volume" header line
    styleDos = 16,    // date first, directories marked <DIR>
    styleBracket = 19, // a bracketed rights field in the second column
};

struct TListingEntry {
    QString name;       // as found in the line; a UNIX link keeps its "-> target"
    bool directory = false; // UNIX symbolic links count as directories
    QString attributes; // the rights text of the style; empty in the DOS style
    QString date;       // DateTimeText of the entry's time (DateText for datasets)
    QString size;       // a byte count in all styles but the dataset style
};

// The lines of a listing's bytes, one after another, as views into them (a
// listing can hold millions): a line ends at CR LF, at a lone CR or at a
// lone LF, and a terminator at the very end opens no further line.
class TListingLines {
public:
    explicit TListingLines(QByteArrayView text) : Text(text) {}
    std::optional<QByteArrayView> Next();

private:
    QByteArrayView Text;
    qsizetype Begin = 0;
};


// The style of a listing, judged by its first line that is not blank. A
// listing without one counts as UNIX style.
TListingStyle DetectListingStyle(const QStringList& lines);

// The entry that one listing line describes in the given style, or nothing
// when the line describes none or names nothing (header and total lines,
// devices, lines too short or malformed). Dates that depend on the present
// are reckoned from now. Never throws, whatever the server sent.
std::optional<TListingEntry> ParseListingLine(TListingStyle style, QStringView line, const QDateTime& now);

// What ParseListingLine tells of the line's name and kind, and no more: the
// entry has its name and directory flag, and nothing when ParseListingLine
// gives nothing. Cheap enough for every line of a large folder, of which a
// mask may keep a few.
std::optional<TListingEntry> ParseListingName(TListingStyle style, QStringView line);

// Tells, line by line, which lines describe the listed folder itself. Some
// servers answer "LIST *" as "ls -l *" does: after the matching entries come
// the contents of each matching subfolder, under a blank line and a header
// line "sub:". From the first such header after an entry on (a line ending in
// ":" that is no entry itself), the lines belong to other folders.
class TOwnFolder {
public:
    // Whether Line, the next line of the listing (an entry or not), belongs
    // to the listed folder.
    bool Takes(QStringView line, bool entry);

private:
    bool EntrySeen = false;
    bool Ended = false;
};
