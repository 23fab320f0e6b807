// Pure text helpers of the buffered I/O: where a line ends, and the reply
// number at the start of a reply line.
#pragma once

#include <QString>
#include <QtGlobal>

// Index of the first LF in Data; -1 when there is none. A NUL byte is just a
// byte: a server that sends one must not hide its reply and stall the caller.
qint64 FindLineEnd(const char* Data, qint64 Size);

// The number formed by the leading decimal digits (at most 10) of Line; 0 when
// there are none or they do not fit in 32 bits. Raises ERangeError above 32767.
qint16 LeadingReplyCode(const QString& Line);
