#pragma once

#include <QByteArray>
#include <QIcon>
#include <QPixmap>

// The pictures built into the program (scripts/make_artwork.py draws them).
namespace Artwork {

inline constexpr int TrayFrameCount = 8;

QIcon trayStill();
// One of the TrayFrameCount animation frames; the index wraps.
QIcon trayFrame(int index);
QPixmap tile();
// The clip that plays when "working.avi" cannot be read.
QByteArray defaultClip();

} // namespace Artwork
