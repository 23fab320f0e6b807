#pragma once
// The keys a job file may hold. A key the agent does not know (a typing
// error such as Pasive=1) would be ignored without a word, and the job run
// otherwise than its author meant: each gets a warning, naming the known
// key it resembles.

#include <QString>
#include <QStringList>

// "Pasive: not a key of [FTP]; Passive?" for each key of Keys, as written in
// Section ("FTP", "DIALUP" or "Files"), that the agent does not read; the
// resemblance is left out when no known key is near.
QStringList UnknownKeyWarnings(const QString& Section, const QStringList& Keys);
