#pragma once
// Job file names as the runner sees them: bytes, never split or evaluated.

#include <QByteArray>
#include <QString>

// A name the runner may run: not empty and not starting with "." (a writer
// writes under such a name, then renames the finished file into place).
bool IsJobName(const QByteArray& Name);

// Name for one line of the journal: printable text as it is; line ends,
// other control characters and bytes that are not UTF-8 as \n, \t, \xNN.
QString ShownName(const QByteArray& Name);
