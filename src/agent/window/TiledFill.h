#pragma once

#include <QPixmap>
#include <QWidget>

// `LMDFill1`: a background of a tiled bitmap framed by a single lowered bevel.
class TiledFill : public QWidget
{
    Q_OBJECT
public:
    // Starts with the built-in tile.
    explicit TiledFill(QWidget* parent = nullptr);

    void setTile(const QPixmap& tile);
    QPixmap tile() const { return m_tile; }

    QSize sizeHint() const override { return {336, 68}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_tile;
};
