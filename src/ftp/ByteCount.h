#pragma once

#include <QStringView>

// The size a reply announces: the run of digits nearest before the first
// "BYTE" (any case), as in "150 Opening BINARY mode data connection for a.zip
// (1234 bytes)". 0 when there is none or it does not fit.
qint64 ParseByteCount(QStringView line);
