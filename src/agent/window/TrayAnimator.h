#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

// `RxTrayIcon1`: the tray icon with its hint and still icon, and an animation
// of eight frames while `Animated` is on. No menu, no click handling.
class TrayAnimator : public QObject
{
    Q_OBJECT
public:
    static constexpr int FrameIntervalMs = 150;
    static inline const QString Hint = QStringLiteral("FTP Backgroun transfer agent...");

    explicit TrayAnimator(QObject* parent = nullptr);

    // Shows the icon when the desktop has a tray; without one it stays hidden
    // and the animation still keeps time, so nothing else has to care.
    void show();
    void hide();
    bool isVisible() const { return m_icon.isVisible(); }

    // On: cycles the frames every FrameIntervalMs. Off: the still icon shows again.
    void setAnimated(bool animated);
    bool Animated() const { return m_timer.isActive(); }

    // -1 while the still icon shows, else the frame showing.
    int currentFrame() const { return m_frame; }
    QIcon icon() const { return m_icon.icon(); }
    QString toolTip() const { return m_icon.toolTip(); }

private:
    void advance();

    QIcon m_still;
    QList<QIcon> m_frames;
    QSystemTrayIcon m_icon;
    QTimer m_timer;
    int m_frame = -1;
};
