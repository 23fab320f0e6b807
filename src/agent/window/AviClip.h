#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

// A clip of the kind a classic animation control plays: RIFF AVI with one
// video stream, frames uncompressed (8-bit palettised or 24-bit) or RLE8,
// no sound. Every frame is decoded up front, so playing never touches the file.
class AviClip
{
public:
    // Limits that keep a hostile or broken file from exhausting memory.
    static constexpr int MaxDimension = 1024;
    static constexpr qint64 MaxDecodedBytes = 64 * 1024 * 1024;
    static constexpr qint64 MaxFileBytes = 64 * 1024 * 1024;

    AviClip() = default;

    // Decodes a whole clip. On failure returns an empty clip and, when error
    // is given, a one-line reason. Never throws on bad input.
    static AviClip fromData(const QByteArray& data, QString* error = nullptr);
    static AviClip fromFile(const QString& fileName, QString* error = nullptr);

    bool isEmpty() const { return m_frames.isEmpty(); }
    QSize size() const { return m_size; }
    qsizetype frameCount() const { return m_frames.size(); }
    const QImage& frame(qsizetype index) const { return m_frames.at(index); }
    // Time each frame stays on screen, from the clip's frame rate.
    int frameIntervalMs() const { return m_frameIntervalMs; }

private:
    AviClip(QList<QImage> frames, QSize size, int frameIntervalMs)
        : m_frames(std::move(frames)), m_size(size), m_frameIntervalMs(frameIntervalMs) {}

    QList<QImage> m_frames;
    QSize m_size;
    int m_frameIntervalMs = 100;
};
