#pragma once
// A download is written beside its final name, as NAME.kolbrex-part, and
// takes the name only once it is complete and checked: whoever watches the
// folder never finds a partial file under NAME, and a NAME that stood there
// is replaced, never written into.

#include <QString>

// Where the download of Local is written until it is delivered.
QString PartPath(const QString& Local);

// Makes the folder that will hold Local, with its parents, removes a part
// that is not the agent's own, and checks that the part may be written and
// then take Local's name (no folder stands there): a failure that lasts is
// met before the server is asked for the file. Throws EFileError.
void PreparePart(const QString& Local);

// Whether Part holds bytes this agent may resume from: a regular file of the
// agent's user with no other name (not a link, nor a hard link to a file
// elsewhere, which appending would change).
bool IsOwnPart(const QString& Part);

// Clears the way for a download that starts at byte 0: whatever stands at
// Part goes, so that the bytes land in a file of the agent's own.
void DiscardPart(const QString& Part);

// The complete, checked Part takes Local's name: the part on stable storage
// first, then renamed onto Local, then the folder, so that a crash leaves
// either what stood at Local or the whole new file. Throws EFileError.
void DeliverPart(const QString& Part, const QString& Local);
