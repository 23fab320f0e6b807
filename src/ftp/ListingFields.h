// Small string tools for cutting listing lines into fields. A blank is the
// space character only; tabs and other control characters are ordinary
// characters inside a line and are removed only at its ends by trimming.
#pragma once

#include <QChar>
#include <QString>
#include <QStringView>
#include <optional>

// The text without blanks and control characters (code 32 and below) at
// either end.
QString TrimText(QStringView text);

// Column n (from 0) of the trimmed line, columns being separated by runs of
// blanks; empty when the line has n or fewer columns.
QString ColumnOf(QStringView line, int n);

// Word n (from 0): n times cut the line after its first blank and trim the
// rest, then take the text before the next blank, trimmed. Unlike ColumnOf,
// leading blanks are not skipped, so for " a b" word 0 is empty.
QString WordOf(QStringView line, int n);

// What follows column n (as ColumnOf counts) and the blank after it, trimmed:
// the tail of a line that holds a name with blanks. Empty when the line has no
// column n. The column is found by its position, never by its text, so a size
// that reads like the year ("2019 Mar 5 2019 notes.txt") cannot cut the name.
QString TextAfter(QStringView line, int n);

// Field n (from 1) of the line without its trailing blanks, split at sep;
// empty when n is below 1 or above the number of fields (a line that is empty
// or all blanks has none).
QString FieldOf(int n, QStringView line, QChar sep);

// Replaces the first occurrence of find (any case) by repl again and again
// until none is left, so ReplaceAll(s, "  ", " ") leaves single blanks only.
// When repl holds find itself, that would never end: each occurrence in the
// original text is then replaced once.
QString ReplaceAll(QStringView line, QStringView find, QStringView repl);

// 1-based position of the last occurrence of find in line, 0 if none.
qsizetype LastPosition(QStringView find, QStringView line);

// 1 to 12 for a three-letter English month abbreviation in any case, else -1.
int MonthNumber(QStringView word);

// A whole text read as a decimal integer with an optional sign; nothing when
// it is not one or does not fit.
std::optional<qint64> DecimalNumber(QStringView text);

// WordOf(line, n) as a decimal integer, -1 when it is not one or does not fit
// an int.
int WordAsNumber(QStringView line, int n);
