#pragma once
// An upload's temporary name (the job file's TempName): a pattern whose one
// `*` stands for the file's name, so that a program watching the server's
// folder never takes a file that is still arriving.

#include <QString>

// Whether Pattern can name an upload's temporary file: exactly one `*`, no
// `/` (the file stays in its folder), and more than the `*` alone (which
// would be the final name itself).
bool IsTempNamePattern(const QString& Pattern);

// Name under Pattern: "*.part" and "a.txt" give "a.txt.part".
QString TempNameOf(const QString& Pattern, const QString& Name);
