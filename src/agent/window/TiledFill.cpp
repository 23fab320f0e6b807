/*
 * Paints from whichever tile is held: the built-in one until setTile replaces it and schedules a
 * repaint.
 */
#include "TiledFill.h"

#include "Artwork.h"

#include <QPainter>
#include <qdrawutil.h>

TiledFill::TiledFill(QWidget* parent)
    : QWidget(parent)
    , m_tile(Artwork::tile())
{
}

void TiledFill::setTile(const QPixmap& tile)
{
    m_tile = tile;
    update();
}

void TiledFill::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (m_tile.isNull())
        painter.fillRect(rect(), palette().window());
    else
        painter.drawTiledPixmap(rect(), m_tile);
    // Drawn last, since the fill covers the edge pixels too.
    qDrawShadeRect(&painter, rect(), palette(), /*sunken=*/true, /*lineWidth=*/1);
}
