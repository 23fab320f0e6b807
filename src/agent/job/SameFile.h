#pragma once
// Two entries whose transfers would write one file: the later one would
// replace the earlier one's copy, or, with sessions side by side, write into
// it at the same time and resume from the other's bytes. Only the earlier
// one runs.

#include <QStringList>

#include <optional>
#include <vector>

// For each entry, the first earlier one that writes the same file, if any.
// Targets: what each entry writes, a local path (as its folder spells it:
// "in/./a.txt" is "in/a.txt") or a name in the job's one remote folder.
std::vector<std::optional<qsizetype>> EarlierWriters(const QStringList& Targets);
