// Arbitrary listings through the style detection, the line parser of every
// style and the helpers that take the names it yields. Besides crashes and
// hangs it stops on a broken promise: an entry without a name, a link target
// left in a name, a cache file name that leaves its folder.
#include "ByteText.h"
#include "ListingDates.h"
#include "ListingFields.h"
#include "ListingNames.h"
#include "ListingParser.h"
#include "Wildcard.h"

#include <QDateTime>

#include <cstdint>
#include <cstdlib>

namespace {

// A leap day, so that moving a date to the year before can meet a missing day.
const QDateTime kNow(QDate(2024, 2, 29), QTime(12, 0), Qt::UTC);

void Check(bool holds)
{
    if (!holds)
        std::abort();
}

void CheckEntry(const TListingEntry& entry, const QString& pattern)
{
    Check(!TrimText(entry.name).isEmpty());
    Check(!StripLinkTarget(entry.name).contains(u"->"));
    Check(MatchesPattern(entry.name, u"*"));
    if (!entry.name.contains(u'*') && !entry.name.contains(u'?'))
        Check(MatchesPattern(entry.name, entry.name));
    MatchesPattern(entry.name, pattern);
    const QString cached = CacheFileName(u"10.1.2.3", u"guest", entry.name, pattern);
    Check(!cached.contains(u'/') && !cached.contains(u'.'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Listing lines arrive as bytes; a name need not be UTF-8.
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString text = BytesToText(bytes);
    Check(TextToBytes(text) == bytes);
    QStringList lines;
    for (TListingLines cut(bytes); const auto line = cut.Next();)
        lines << BytesToText(*line);
    // The first line doubles as the pattern that a caller lists with.
    const QString pattern = lines.value(0);
    const TListingStyle detected = DetectListingStyle(lines);
    Check(detected == styleUnix || detected == styleDataset || detected == styleDos || detected == styleBracket);
    for (const QString& line : lines) {
        Check(!line.contains(u'\r') && !line.contains(u'\n'));
        for (TListingStyle style : {styleUnix, styleDataset, styleDos, styleBracket}) {
            const auto entry = ParseListingLine(style, line, kNow);
            const auto named = ParseListingName(style, line);
            // The names alone decide which lines a mask keeps.
            Check(entry.has_value() == named.has_value());
            if (entry) {
                Check(named->name == entry->name && named->directory == entry->directory);
                CheckEntry(*entry, pattern);
            }
        }
        Check(ParseDosDate(line, kNow).isValid());
        if (const auto date = ParseUnixDate(line, kNow))
            Check(date->isValid());
    }
    return 0;
}
