// A growable byte queue: appended at the back, consumed from the front.
// Consumed bytes are reclaimed lazily, so taking many small pieces off a large
// buffer does not copy the rest every time.
#pragma once

#include <QByteArray>

class TByteQueue {
public:
    qint64 Size() const { return FData.size() - FHead; }
    bool IsEmpty() const { return Size() == 0; }
    const char* Data() const { return FData.constData() + FHead; }

    void Append(const char* Bytes, qint64 Count);
    // Removes and returns the first Count bytes (at most Size()).
    QByteArray Take(qint64 Count);
    // Drops the first Count bytes (at most Size()).
    void Drop(qint64 Count);
    void Clear();

private:
    QByteArray FData;
    qint64 FHead = 0;
};
