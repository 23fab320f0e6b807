/*
 * Taking bytes only advances FHead; a later Append cuts off the consumed front.
 */
#include "ByteQueue.h"

void TByteQueue::Append(const char* Bytes, qint64 Count)
{
    if (Count <= 0)
        return;
    // With 600 of 1000 bytes consumed, only 400 move; with 400 consumed, nothing is cut yet.
    if (FHead > 0 && FHead >= FData.size() / 2) {
        FData.remove(0, FHead);
        FHead = 0;
    }
    FData.append(Bytes, Count);
}

QByteArray TByteQueue::Take(qint64 Count)
{
    Count = qBound<qint64>(0, Count, Size());
    QByteArray Result(Data(), Count);
    Drop(Count);
    return Result;
}

void TByteQueue::Drop(qint64 Count)
{
    FHead += qBound<qint64>(0, Count, Size());
    if (FHead == FData.size())
        Clear();
}

void TByteQueue::Clear()
{
    FData.clear();
    FHead = 0;
}
