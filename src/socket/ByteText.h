// Names are bytes: on Linux file systems and on the FTP wire alike. Text in
// this program holds them without loss: valid UTF-8 decodes as usual, and
// every other byte becomes a lone surrogate U+DC80..U+DCFF that encodes back
// to that same byte. The window may show such a character as a replacement;
// the wire and the disk get the original bytes.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

QString BytesToText(QByteArrayView Bytes);
QByteArray TextToBytes(QStringView Text);

// Appends Line and CR LF to Lines, a listing that may grow large: grown by
// reserve, which reallocates, so a large block's pages move instead of being
// copied beside the old ones, as append would.
void AppendListingLine(QByteArray& Lines, QByteArrayView Line);
