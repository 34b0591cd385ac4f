#include "app/interface/editor/editor_icons.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "app/interface/design.h"

namespace quorvane {

namespace {

QPainterPath sparkle(QPointF centre, qreal radius)
{
    // Four points joined by curves that bow towards the centre.
    QPainterPath path;
    const QPointF top = centre + QPointF(0, -radius);
    const QPointF right = centre + QPointF(radius, 0);
    const QPointF bottom = centre + QPointF(0, radius);
    const QPointF left = centre + QPointF(-radius, 0);
    path.moveTo(top);
    path.quadTo(centre, right);
    path.quadTo(centre, bottom);
    path.quadTo(centre, left);
    path.quadTo(centre, top);
    path.closeSubpath();
    return path;
}

// Strokes on a 24 by 24 grid, scaled to the requested size.
class EditorIconEngine : public QIconEngine {
public:
    EditorIconEngine(EditorIcon icon, QColor colour) : m_icon(icon), m_colour(colour) {}

    QIconEngine* clone() const override { return new EditorIconEngine(m_icon, m_colour); }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        QColor colour = m_colour.isValid() ? m_colour : activeVaultTheme().onSurface;
        if (mode == QIcon::Disabled)
            colour.setAlphaF(colour.alphaF() * 0.38);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->translate(rect.topLeft());
        const qreal side = std::min(rect.width(), rect.height());
        painter->translate((rect.width() - side) / 2.0, (rect.height() - side) / 2.0);
        painter->scale(side / 24.0, side / 24.0);
        painter->setPen(QPen(colour, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->setBrush(Qt::NoBrush);
        switch (m_icon) {
        case EditorIcon::Close:
            painter->drawLine(QPointF(6, 6), QPointF(18, 18));
            painter->drawLine(QPointF(18, 6), QPointF(6, 18));
            break;
        case EditorIcon::ArrowUp:
            painter->drawLine(QPointF(12, 19), QPointF(12, 5));
            painter->drawPolyline(QPolygonF({QPointF(6, 11), QPointF(12, 5), QPointF(18, 11)}));
            break;
        case EditorIcon::Sparkle:
            painter->drawPath(sparkle(QPointF(10, 13), 7.5));
            painter->drawPath(sparkle(QPointF(18.5, 5.5), 3));
            break;
        }
        painter->restore();
    }

private:
    EditorIcon m_icon;
    QColor m_colour;
};

}  // namespace

QIcon editorIcon(EditorIcon icon, QColor colour)
{
    return QIcon(new EditorIconEngine(icon, colour));
}

}  // namespace quorvane
