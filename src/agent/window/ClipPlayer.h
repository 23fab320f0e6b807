#pragma once

#include "AviClip.h"

#include <QString>
#include <QTimer>
#include <QWidget>

// The animation control `Animate1`: shows a clip in a 32 x 32 box and, while
// active, plays the whole clip over and over. The clip file is read the first
// time it is needed; when it is missing or unreadable the built-in clip plays
// instead, so starting the animation can never fail a transfer.
class ClipPlayer : public QWidget
{
    Q_OBJECT
public:
    static constexpr int Side = 32;

    explicit ClipPlayer(QWidget* parent = nullptr);

    // Bare names are taken from the current folder. Setting a name drops the
    // clip read so far; the new file is read when next needed.
    void setFileName(const QString& fileName);
    QString fileName() const { return m_fileName; }

    // Starts (true) or stops (false) the animation. Never throws.
    void setActive(bool active) noexcept;
    bool isActive() const { return m_active; }

    // What is showing: the named file, or the built-in clip, and why.
    bool usesBuiltInClip() const { ensureLoaded(); return m_builtIn; }
    QString loadError() const { ensureLoaded(); return m_loadError; }
    const AviClip& clip() const;
    qsizetype currentFrame() const { return m_frame; }

    QSize sizeHint() const override { return {Side, Side}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void ensureLoaded() const noexcept;
    void advance();

    QString m_fileName = QStringLiteral("working.avi");
    // Read on first use, also from const accessors.
    mutable AviClip m_clip;
    mutable bool m_loaded = false;
    mutable bool m_builtIn = false;
    mutable QString m_loadError;
    bool m_active = false;
    qsizetype m_frame = 0;
    QTimer m_timer;
};
