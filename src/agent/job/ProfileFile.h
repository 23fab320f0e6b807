#pragma once
// The job file: an INI file read and written with the private-profile rules
// that the programs writing job files rely on.

#include <QByteArrayList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

// The integer rule of the job file: blanks before the number are skipped, an
// optional sign follows, "$" introduces hexadecimal, nothing may trail.
// Returns nothing when the text is not a number or does not fit 64 bits.
std::optional<qint64> ParseInteger(QStringView text);

// An integer key's text: "0x"/"0X" on a text longer than two characters reads
// the rest as hexadecimal; otherwise ParseInteger. Only signed 32-bit values
// convert.
std::optional<qint32> ParseProfileInteger(QStringView text);

class ProfileFile
{
public:
    // Reads the file once; a missing or unreadable file reads as empty, so
    // every key yields its default.
    explicit ProfileFile(QString path);

    const QString& Path() const { return path_; }

    // Section and key match without regard to case (first section, first key
    // of that name). The value is trimmed of blanks, loses one pair of
    // enclosing quotation marks (" or '), and keeps at most 1023 characters.
    // There are no comments inside a line: "a ; b" is the value.
    QString ReadString(QStringView section, QStringView key, const QString& def = {}) const;
    // How many "[section]" lines name the section (without regard to case).
    int SectionCount(QStringView section) const;
    // The keys of the section's lines as written, in their order.
    QStringList Keys(QStringView section) const;
    qint32 ReadInteger(QStringView section, QStringView key, qint32 def) const;
    // Any non-zero number is true; text that does not convert gives def.
    bool ReadBool(QStringView section, QStringView key, bool def) const;

    // Adds the key (and the section, and the file) or replaces its value,
    // keeping every other line byte for byte. The file is replaced through a
    // temporary file and a rename that keep its owner, group and mode; where
    // the folder or the owner does not allow that, it is rewritten in place.
    // Throws Exception "Unable to write to <path>" when the file refuses the
    // write (or, for a new file, its folder); throws std::invalid_argument
    // for a value with a line break, which no INI line can hold.
    void WriteString(QStringView section, QStringView key, const QString& value);
    // Booleans are written as "0" or "1".
    void WriteBool(QStringView section, QStringView key, bool value);

private:
    QString path_;
    QByteArrayList lines_; // the file as last read or written, each line with its line end
};
