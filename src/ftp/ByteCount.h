#pragma once

#include <QStringView>

#include <optional>

// The size a reply announces: the run of digits nearest before the first
// "BYTE" (any case), as in "150 Opening BINARY mode data connection for a.zip
// (1234 bytes)". 0 when there is none or it does not fit.
qint64 ParseByteCount(QStringView line);

// The exact size a preliminary reply states in the form "(1234 bytes)" (any
// case; the last such group counts), as servers put it when they know the
// size of what they are about to send. Nothing when the line has none, or the
// number does not fit: vaguer forms such as "48828.1 kbytes" are no size to
// check a transfer against.
std::optional<qint64> ParseStatedSize(QStringView line);
