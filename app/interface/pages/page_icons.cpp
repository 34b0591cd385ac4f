/*
 * Draws the page glyphs as vector shapes and passes the drawing code to lineIcon, which makes the
 * QIcon. The coordinates lie between 2 and 23 on both axes, and the drawing code sets neither a
 * scale nor the outline pen, so it relies on a painter prepared for it.
 */
#include "app/interface/pages/page_icons.h"

#include <QPainter>
#include <QPainterPath>

#include "app/interface/icons.h"

namespace quorvane {

namespace {

void drawPageGlyph(PageIcon icon, QPainter& painter, const QColor& colour)
{
    switch (icon) {
    case PageIcon::Cloud: {
        // Three clockwise arcs, joined by the lines arcTo adds: up the left side, over the top,
        // then down the right side to y = 19, where closing the path draws the flat base.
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
        // The dot is filled, not stroked. The painter keeps this pen and brush afterwards, so the
        // dot has to come last.
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QPointF(12, 17), 1.1, 1.1);
        break;
    }
}

}  // namespace

QIcon pageIcon(PageIcon icon, QColor colour)
{
    // The glyph uses the shade lineIcon passes in, because `colour` may be the invalid default.
    // The icon is captured by value so the callback can outlive this call.
    return lineIcon([icon = icon](QPainter& painter, const QColor& shade) { drawPageGlyph(icon, painter, shade); }, colour);
}

}  // namespace quorvane
