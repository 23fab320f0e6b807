#pragma once
// A transfer rate written as curl's --limit-rate takes it.

#include <QStringView>

#include <optional>

// Bytes per second: a whole number, optionally followed by k or K (times
// 1024), m or M (1024^2) or g or G (1024^3). Nothing when the text is not
// such a rate (blanks, a sign, a fraction, "5MB") or the rate does not fit
// 63 bits.
std::optional<qint64> ParseByteRate(QStringView Text);
