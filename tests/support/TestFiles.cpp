/*
 * Reads and writes whole files through a local QFile, whose destructor flushes and closes it on
 * return.
 */
#include "TestFiles.h"

#include <QFile>
#include <gtest/gtest.h>

namespace kolbrex::test {

QByteArray ReadFile(const QString& Path)
{
    QFile File(Path);
    return File.open(QIODevice::ReadOnly) ? File.readAll() : QByteArray("<missing>");
}

void WriteFile(const QString& Path, const QByteArray& Bytes)
{
    QFile File(Path);
    // A failed ASSERT_TRUE returns only from this void function; the calling test keeps running.
    ASSERT_TRUE(File.open(QIODevice::WriteOnly | QIODevice::Truncate)) << Path.toStdString();
    File.write(Bytes);
}

} // namespace kolbrex::test
