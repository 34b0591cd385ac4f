#include "app/interface/pages/page_icons.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "app/interface/design.h"

namespace quorvane {

namespace {

// Strokes on a 24 by 24 grid, scaled to the requested size.
class PageGlyph : public QIconEngine {
public:
    PageGlyph(PageIcon icon, QColor colour) : m_icon(icon), m_colour(colour) {}

    QIconEngine* clone() const override { return new PageGlyph(m_icon, m_colour); }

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
        painter->setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->setBrush(Qt::NoBrush);
        draw(*painter, colour);
        painter->restore();
    }

private:
    void draw(QPainter& painter, const QColor& colour) const
    {
        switch (m_icon) {
        case PageIcon::Cloud: {
            QPainterPath cloud;
            cloud.moveTo(7, 19);
            cloud.arcTo(QRectF(2, 10, 9, 9), 270, -180);
            cloud.arcTo(QRectF(6, 4, 11, 11), 160, -150);
            cloud.arcTo(QRectF(14, 9.5, 9, 9.5), 90, -180);
            cloud.closeSubpath();
            painter.drawPath(cloud);
            break;
        }
        case PageIcon::Check:
            painter.drawEllipse(QPointF(12, 12), 9, 9);
            painter.drawPolyline(QPolygonF({QPointF(8, 12.5), QPointF(11, 15.5), QPointF(16.5, 9)}));
            break;
        case PageIcon::Desktop:
            painter.drawRoundedRect(QRectF(3, 4, 18, 12), 1.5, 1.5);
            painter.drawLine(QPointF(12, 16), QPointF(12, 20));
            painter.drawLine(QPointF(8, 20), QPointF(16, 20));
            break;
        case PageIcon::Download:
            painter.drawLine(QPointF(12, 4), QPointF(12, 15));
            painter.drawPolyline(QPolygonF({QPointF(7.5, 10.5), QPointF(12, 15), QPointF(16.5, 10.5)}));
            painter.drawPolyline(QPolygonF({QPointF(4, 16), QPointF(4, 20), QPointF(20, 20), QPointF(20, 16)}));
            break;
        case PageIcon::Warning:
            painter.drawPolygon(QPolygonF({QPointF(12, 3.5), QPointF(21.5, 20), QPointF(2.5, 20)}));
            painter.drawLine(QPointF(12, 9.5), QPointF(12, 14));
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            painter.drawEllipse(QPointF(12, 17), 1.1, 1.1);
            break;
        }
    }

    PageIcon m_icon;
    QColor m_colour;
};

}  // namespace

QIcon pageIcon(PageIcon icon, QColor colour)
{
    return QIcon(new PageGlyph(icon, colour));
}

}  // namespace quorvane
