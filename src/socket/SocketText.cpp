/*
 * Finds line ends and reads reply numbers in received text.
 */
#include "SocketText.h"

#include "SockErrors.h"

#include <cstring>

qint64 FindLineEnd(const char* Data, qint64 Size)
{
    const void* Lf = std::memchr(Data, '\n', size_t(Size));
    return Lf ? static_cast<const char*>(Lf) - Data : -1;
}

qint16 LeadingReplyCode(const QString& Line)
{
    qint64 Value = 0;
    int Digits = 0;
    // Ten digits at most keep Value far inside 64 bits.
    while (Digits < Line.size() && Digits < 10 && Line[Digits] >= u'0' && Line[Digits] <= u'9') {
        Value = Value * 10 + (Line[Digits].unicode() - u'0');
        ++Digits;
    }
    // This test must precede the next: "9999999999" returns 0, while "40000" fits in 32 bits and
    // raises ERangeError.
    if (Digits == 0 || Value > INT32_MAX)
        return 0;
    if (Value > 32767)
        throw ERangeError();
    return qint16(Value);
}
