/*
 * Shows a clip centred in a fixed box and steps through it with a timer while active. Painting,
 * starting and the clip accessors all go through ensureLoaded(), which reads the file once and
 * keeps the result until setFileName() drops it. The timer runs only for clips with more than one
 * frame, so advance() never divides by zero.
 */
#include "ClipPlayer.h"

#include "Artwork.h"

#include <QPainter>

ClipPlayer::ClipPlayer(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(Side, Side);
    connect(&m_timer, &QTimer::timeout, this, &ClipPlayer::advance);
}

void ClipPlayer::setFileName(const QString& fileName)
{
    // Stopping first and restoring the state last makes a running animation load the new clip at
    // once and take over its frame interval.
    const bool active = m_active;
    setActive(false);
    m_fileName = fileName;
    m_loaded = false;
    setActive(active);
}

const AviClip& ClipPlayer::clip() const
{
    ensureLoaded();
    return m_clip;
}

void ClipPlayer::setActive(bool active) noexcept
{
    if (active == m_active)
        return;
    m_active = active;
    m_frame = 0;
    m_timer.stop();
    if (active) {
        ensureLoaded();
        if (m_clip.frameCount() > 1)
            m_timer.start(m_clip.frameIntervalMs());
    }
    update();
}

// A decoration must never fail the work it decorates: whatever goes wrong
// with the named file, the built-in clip takes its place.
void ClipPlayer::ensureLoaded() const noexcept
{
    if (m_loaded)
        return;
    // Set before the attempt, so a failed load is not repeated at every paint.
    m_loaded = true;
    try {
        m_builtIn = false;
        m_clip = AviClip::fromFile(m_fileName, &m_loadError);
        if (m_clip.isEmpty()) {
            m_builtIn = true;
            m_clip = AviClip::fromData(Artwork::defaultClip());
        }
    } catch (...) {
        m_builtIn = true;
        m_clip = AviClip();
    }
}

void ClipPlayer::advance()
{
    m_frame = (m_frame + 1) % m_clip.frameCount();
    update();
}

void ClipPlayer::paintEvent(QPaintEvent*)
{
    ensureLoaded();
    if (m_clip.isEmpty())
        return;
    const QImage& image = m_clip.frame(m_frame);
    QPainter painter(this);
    // A 20-pixel-wide image starts at x = 6; one of 40 starts at -4 and loses 4 pixels on each
    // side.
    painter.drawImage((width() - image.width()) / 2, (height() - image.height()) / 2, image);
}
