// Local files by name, the name's bytes as BytesToText holds them. QFile and
// QDir pass names through the locale, which turns bytes that are not UTF-8
// into replacement characters: a file named in Latin-1 could then not be
// found, or a second file would appear under a different name.
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

// Opens File on the named file; throws EFileError with the system's reason.
// WriteOnly and ReadWrite create the file unless ExistingOnly is given;
// WriteOnly alone truncates it, as QFile does.
void OpenLocalFile(QFile& File, const QString& Name, QIODevice::OpenMode Mode);

// Opens File for writing received data into: never through a symbolic link
// at the last component, and only onto a regular file (a pipe or device is
// neither waited for nor written). Append continues an existing file;
// otherwise the file is created or emptied. Throws EFileError (ELOOP for a
// link, EISDIR for a folder, ENXIO for anything else that is no regular file).
void OpenLocalTarget(QFile& File, const QString& Name, bool Append);
// Throws what OpenLocalTarget would for Name (no Append), without touching
// it: a link, anything but a regular file, a name too long, a folder where
// none can be, or no write access. Lets a caller meet such a failure before
// it asks a server for the data.
void CheckLocalTarget(const QString& Name);
// The size of a file that received data will continue, by the same rule.
qint64 LocalTargetSize(const QString& Name);
// The size of a regular file to send, through links. Reading is all it
// takes; a pipe is not waited for. Throws EFileError as above.
qint64 LocalSourceSize(const QString& Name);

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
