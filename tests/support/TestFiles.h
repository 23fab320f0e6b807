// Whole local files for the tests.
#pragma once

#include <QByteArray>
#include <QString>

namespace kolbrex::test {

// A file's bytes, or "<missing>" when it cannot be read.
QByteArray ReadFile(const QString& Path);
// Makes Path hold exactly Bytes; a file that cannot be opened fails the test.
void WriteFile(const QString& Path, const QByteArray& Bytes);

} // namespace kolbrex::test
