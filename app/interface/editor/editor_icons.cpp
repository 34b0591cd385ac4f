/*
 * Draws the cross, arrow and star as vector shapes whose coordinates lie between about 2 and 22 on
 * both axes. editorIcon hands the glyph to lineIcon as a callback, and the drawing code sets no
 * pen itself, so colour and stroke width have to be on the painter already.
 */
#include "app/interface/editor/editor_icons.h"

#include <QPainter>
#include <QPainterPath>

#include "app/interface/icons.h"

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

void drawEditorGlyph(EditorIcon icon, QPainter& painter)
{
    switch (icon) {
    case EditorIcon::Close:
        painter.drawLine(QPointF(6, 6), QPointF(18, 18));
        painter.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    case EditorIcon::ArrowUp:
        painter.drawLine(QPointF(12, 19), QPointF(12, 5));
        painter.drawPolyline(QPolygonF({QPointF(6, 11), QPointF(12, 5), QPointF(18, 11)}));
        break;
    case EditorIcon::Sparkle:
        painter.drawPath(sparkle(QPointF(10, 13), 7.5));
        painter.drawPath(sparkle(QPointF(18.5, 5.5), 3));
        break;
    }
}

}  // namespace

QIcon editorIcon(EditorIcon icon, QColor colour)
{
    // The enum is captured by value because the callback can run long after this call returns,
    // whenever the icon is drawn.
    return lineIcon([icon](QPainter& painter, const QColor&) { drawEditorGlyph(icon, painter); }, colour, 1.7);
}

}  // namespace quorvane
