/*
 * Drives the tray icon from one timer, whose running state doubles as the animated flag; m_frame
 * is -1 while it is stopped.
 */
#include "TrayAnimator.h"

#include "Artwork.h"

TrayAnimator::TrayAnimator(QObject* parent)
    : QObject(parent)
    , m_still(Artwork::trayStill())
{
    for (int i = 0; i < Artwork::TrayFrameCount; ++i)
        m_frames.append(Artwork::trayFrame(i));
    m_icon.setIcon(m_still);
    m_icon.setToolTip(Hint);
    m_timer.setInterval(FrameIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &TrayAnimator::advance);
}

void TrayAnimator::show()
{
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_icon.show();
}

void TrayAnimator::hide()
{
    m_icon.hide();
}

void TrayAnimator::setAnimated(bool animated)
{
    // A repeated request changes nothing, so a running animation is not thrown back to frame 0.
    if (animated == m_timer.isActive())
        return;
    if (animated) {
        m_frame = 0;
        m_icon.setIcon(m_frames.at(0));
        m_timer.start();
    } else {
        m_timer.stop();
        m_frame = -1;
        m_icon.setIcon(m_still);
    }
}

void TrayAnimator::advance()
{
    // With eight frames, 7 wraps to (7 + 1) % 8 = 0.
    m_frame = (m_frame + 1) % m_frames.size();
    m_icon.setIcon(m_frames.at(m_frame));
}
