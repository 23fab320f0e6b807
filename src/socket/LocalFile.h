// Local files by name, the name's bytes as BytesToText holds them. QFile and
// QDir pass names through the locale, which turns bytes that are not UTF-8
// into replacement characters: a file named in Latin-1 could then not be
// found, or a second file would appear under a different name.
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

// Opens File on the named file; throws EFileError::CannotOpen with the
// system's reason. WriteOnly and ReadWrite create the file unless
// ExistingOnly is given; WriteOnly alone truncates it, as QFile does.
void OpenLocalFile(QFile& File, const QString& Name, QIODevice::OpenMode Mode);

// Whether the name leads to anything (a file, a folder, a device), through links.
bool LocalEntryExists(const QString& Name);
bool IsLocalFile(const QString& Name); // a regular file, through links
bool RemoveLocalFile(const QString& Name);

// What tells one state of a file from another, through links.
struct TLocalStamp
{
    qint64 Size = -1; // -1: nothing by that name
    qint64 ModifiedNs = 0;
    bool operator==(const TLocalStamp&) const = default;
};
TLocalStamp LocalStamp(const QString& Name);

// The regular files of Folder (through links), without hidden ones (names
// starting with "."), in byte order of their names.
QStringList LocalFilesIn(const QString& Folder);
