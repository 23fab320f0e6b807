#include "ProfileFile.h"

#include <ByteText.h>
#include <LocalFile.h>
#include <QFile>
#include <SockErrors.h>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qsizetype MaxValueLength = 1023;

bool IsBlank(QChar c) { return c == u' ' || c == u'\t'; }

QStringView TrimBlanks(QStringView s)
{
    while (!s.isEmpty() && IsBlank(s.front()))
        s = s.sliced(1);
    while (!s.isEmpty() && IsBlank(s.back()))
        s.chop(1);
    return s;
}

int HexDigit(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

QByteArrayList SplitLines(const QByteArray& data)
{
    QByteArrayList lines;
    qsizetype start = 0;
    while (start < data.size()) {
        qsizetype end = data.indexOf('\n', start);
        end = end < 0 ? data.size() : end + 1;
        lines.append(data.mid(start, end - start));
        start = end;
    }
    return lines;
}

// A line without its line end, decoded.
QString LineText(const QByteArray& line)
{
    QByteArray text = line;
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    return BytesToText(text);
}

QByteArray LineEnd(const QByteArray& line)
{
    if (line.endsWith("\r\n"))
        return "\r\n";
    return line.endsWith('\n') ? "\n" : "";
}

// The section name of a "[name]" line, or nothing for any other line.
std::optional<QStringView> SectionName(QStringView text)
{
    text = TrimBlanks(text);
    if (!text.startsWith(u'['))
        return std::nullopt;
    text = text.sliced(1);
    const qsizetype close = text.indexOf(u']');
    return TrimBlanks(close < 0 ? text : text.first(close));
}

// The key of a "key=value" line, or nothing when the line has no "=".
std::optional<QStringView> KeyName(QStringView text, qsizetype* equals = nullptr)
{
    const qsizetype at = text.indexOf(u'=');
    if (at < 0)
        return std::nullopt;
    if (equals)
        *equals = at;
    return TrimBlanks(text.first(at));
}

// The lines of the first section of that name: [first, end) after its header,
// with first - 1 the header itself. Nothing when the section is missing.
std::optional<std::pair<qsizetype, qsizetype>> FindSection(const QByteArrayList& lines, QStringView section)
{
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString text = LineText(lines[i]);
        const auto name = SectionName(text);
        if (!name || name->compare(section, Qt::CaseInsensitive) != 0)
            continue;
        qsizetype end = i + 1;
        while (end < lines.size() && !SectionName(LineText(lines[end])))
            ++end;
        return std::pair{i + 1, end};
    }
    return std::nullopt;
}

std::optional<qsizetype> FindKey(const QByteArrayList& lines, std::pair<qsizetype, qsizetype> range, QStringView key)
{
    for (qsizetype i = range.first; i < range.second; ++i) {
        const QString text = LineText(lines[i]);
        const auto name = KeyName(text);
        if (name && name->compare(key, Qt::CaseInsensitive) == 0)
            return i;
    }
    return std::nullopt;
}

[[noreturn]] void ThrowUnableToWrite(const QString& path)
{
    throw Exception(QStringLiteral("Unable to write to %1").arg(path));
}

bool WriteAt(int fd, const QByteArray& content)
{
    for (qsizetype done = 0; done < content.size();) {
        const ssize_t n = ::pwrite(fd, content.constData() + done, size_t(content.size() - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Replaces the file's content with a temporary file and a rename, so that no
// reader ever sees half a file; the new file gets the old one's owner, group
// and mode. Where that cannot be (a folder we may not write, an owner we may
// not give away) the open file is overwritten in place instead.
bool StoreFile(const QByteArray& path, QFile* existing, const QByteArray& content)
{
    struct stat info {};
    const bool exists = existing && ::fstat(existing->handle(), &info) == 0;
    QByteArray temporary = path + ".XXXXXX";
    if (const int fd = ::mkostemp(temporary.data(), O_CLOEXEC); fd >= 0) {
        mode_t mode = info.st_mode & 07777;
        if (!exists) {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        bool replaced = ::fchmod(fd, mode) == 0 && (!exists || ::fchown(fd, info.st_uid, info.st_gid) == 0)
                        && WriteAt(fd, content) && ::fsync(fd) == 0;
        replaced = ::close(fd) == 0 && replaced && ::rename(temporary.constData(), path.constData()) == 0;
        if (replaced)
            return true;
        ::unlink(temporary.constData());
    }
    if (!exists)
        return false;
    // Written first, cut after: a failure leaves the longer file, not a shorter one.
    const int handle = existing->handle();
    return WriteAt(handle, content) && ::ftruncate(handle, off_t(content.size())) == 0 && ::fsync(handle) == 0;
}

} // namespace

std::optional<qint64> ParseInteger(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    int base = 10;
    if (i < text.size() && text[i] == u'$') {
        base = 16;
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // The magnitude may reach 2^63 for the most negative number.
    const quint64 limit = quint64(std::numeric_limits<qint64>::max()) + (negative ? 1 : 0);
    quint64 magnitude = 0;
    for (; i < text.size(); ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0 || digit >= base)
            return std::nullopt;
        if (magnitude > (limit - quint64(digit)) / quint64(base))
            return std::nullopt;
        magnitude = magnitude * quint64(base) + quint64(digit);
    }
    // Two's complement wrap (defined since C++20) covers the most negative number.
    return negative ? qint64(0 - magnitude) : qint64(magnitude);
}

std::optional<qint32> ParseProfileInteger(QStringView text)
{
    std::optional<qint64> value;
    if (text.size() > 2 && (text.startsWith(u"0x") || text.startsWith(u"0X")))
        value = ParseInteger(QString(u'$' + text.sliced(2).toString()));
    else
        value = ParseInteger(text);
    if (!value || *value < std::numeric_limits<qint32>::min() || *value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(*value);
}

ProfileFile::ProfileFile(QString path)
    : path_(std::move(path))
{
    QFile file;
    try {
        OpenLocalFile(file, path_, QIODevice::ReadOnly);
        lines_ = SplitLines(file.readAll());
    } catch (const EFileError&) {
        // No file: every key yields its default.
    }
}

QString ProfileFile::ReadString(QStringView section, QStringView key, const QString& def) const
{
    const auto range = FindSection(lines_, section);
    if (!range)
        return def;
    const auto at = FindKey(lines_, *range, key);
    if (!at)
        return def;
    const QString text = LineText(lines_[*at]);
    qsizetype equals = 0;
    KeyName(text, &equals);
    QStringView value = TrimBlanks(QStringView(text).sliced(equals + 1));
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
        value = value.sliced(1, value.size() - 2);
    if (value.size() > MaxValueLength) {
        value = value.first(MaxValueLength);
        if (value.back().isHighSurrogate())
            value.chop(1); // never leave half a character
    }
    return value.toString();
}

QStringList ProfileFile::Keys(QStringView section) const
{
    QStringList keys;
    if (const auto range = FindSection(lines_, section))
        for (qsizetype i = range->first; i < range->second; ++i) {
            const QString text = LineText(lines_[i]);
            if (const auto name = KeyName(text); name && !name->isEmpty())
                keys.append(name->toString());
        }
    return keys;
}

int ProfileFile::SectionCount(QStringView section) const
{
    return int(std::count_if(lines_.begin(), lines_.end(), [section](const QByteArray& line) {
        const QString text = LineText(line);
        const auto name = SectionName(text);
        return name && name->compare(section, Qt::CaseInsensitive) == 0;
    }));
}

qint32 ProfileFile::ReadInteger(QStringView section, QStringView key, qint32 def) const
{
    return ParseProfileInteger(ReadString(section, key)).value_or(def);
}

bool ProfileFile::ReadBool(QStringView section, QStringView key, bool def) const
{
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void ProfileFile::WriteString(QStringView section, QStringView key, const QString& value)
{
    if (value.contains(u'\n') || value.contains(u'\r'))
        throw std::invalid_argument("a profile value cannot hold a line break");

    // Start from the file as it is now. Opening it for writing asks the system
    // whether we may change it: replacing it by a rename would not ask.
    QByteArrayList lines;
    QFile current;
    const bool exists = LocalEntryExists(path_);
    if (exists) {
        try {
            OpenLocalFile(current, path_, QIODevice::ReadWrite | QIODevice::ExistingOnly);
        } catch (const EFileError&) {
            ThrowUnableToWrite(path_);
        }
        lines = SplitLines(current.readAll());
    }

    QByteArray lineEnd = "\n";
    for (const QByteArray& line : lines)
        if (line.endsWith("\r\n")) {
            lineEnd = "\r\n";
            break;
        }
    if (!lines.isEmpty() && LineEnd(lines.last()).isEmpty())
        lines.last() += lineEnd;

    const QByteArray keyLine = TextToBytes(key.toString() + u'=' + value) + lineEnd;
    if (const auto range = FindSection(lines, section)) {
        if (const auto at = FindKey(lines, *range, key)) {
            const QString text = LineText(lines[*at]);
            qsizetype equals = 0;
            KeyName(text, &equals);
            lines[*at] = TextToBytes(text.first(equals + 1) + value) + LineEnd(lines[*at]);
        } else {
            // After the section's last line that is not blank, so that blank
            // lines keep separating it from the next section.
            qsizetype insert = range->first;
            for (qsizetype i = range->first; i < range->second; ++i)
                if (!TrimBlanks(LineText(lines[i])).isEmpty())
                    insert = i + 1;
            lines.insert(insert, keyLine);
        }
    } else {
        lines.append(TextToBytes(u'[' + section.toString() + u']') + lineEnd);
        lines.append(keyLine);
    }

    if (!StoreFile(TextToBytes(path_), exists ? &current : nullptr, lines.join()))
        ThrowUnableToWrite(path_);
    lines_ = std::move(lines);
}

void ProfileFile::WriteBool(QStringView section, QStringView key, bool value)
{
    WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}
