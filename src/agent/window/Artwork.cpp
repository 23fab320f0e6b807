/*
 * Loads the program's pictures and fallback clip from the Qt resources compiled into it; the
 * getters first call initArtworkResources(), because ":/artwork" paths resolve only once that
 * resource is registered.
 */
#include "Artwork.h"

#include <QFile>

// Resources of a static library are registered only when something calls this.
static void initArtworkResources()
{
    static const bool once = [] {
        Q_INIT_RESOURCE(artwork);
        return true;
    }();
    (void)once;
}

namespace Artwork {

QIcon trayStill()
{
    initArtworkResources();
    return QIcon(QStringLiteral(":/artwork/tray.png"));
}

QIcon trayFrame(int index)
{
    initArtworkResources();
    // The remainder of a negative number is negative in C++, hence the second step: -1 gives -1 +
    // 8 = 7, while 9 gives 1.
    const int i = ((index % TrayFrameCount) + TrayFrameCount) % TrayFrameCount;
    return QIcon(QStringLiteral(":/artwork/tray-%1.png").arg(i));
}

QPixmap tile()
{
    initArtworkResources();
    return QPixmap(QStringLiteral(":/artwork/tile.png"));
}

QByteArray defaultClip()
{
    initArtworkResources();
    QFile file(QStringLiteral(":/artwork/working.avi"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace Artwork
