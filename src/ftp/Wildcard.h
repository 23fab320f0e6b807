#pragma once

#include <QStringView>

// Whether the whole name matches pattern, with case: "*" stands for any run of
// characters (none included), "?" for exactly one, every other character for
// itself. Time grows with the product of the two lengths at worst, so no
// pattern and no name a server sends can make it run away.
bool MatchesPattern(QStringView name, QStringView pattern);

// Whether a text holds "*" or "?", and so is a pattern rather than a name.
bool HasWildcard(QStringView text);
