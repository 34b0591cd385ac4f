/*
 * Builds QIcon objects that are painted from strokes whenever a picture is needed. vaultIcon wraps
 * the switch of drawVaultGlyph in a function and hands it to lineIcon, which puts it into an
 * engine held by the icon. On drawing, the engine's paint picks the colour, maps the 24 by 24 grid
 * onto the target rectangle, sets the pen and calls that function. Glyph code therefore works in
 * grid units, and may change pen and brush freely because paint saves and restores the painter
 * around the call.
 */
#include "app/interface/icons.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

#include "app/interface/design.h"

namespace quorvane {

namespace {

// Strokes on a 24 by 24 grid, scaled to the requested size.
class LineGlyphEngine : public QIconEngine {
public:
    LineGlyphEngine(GlyphDrawer draw, QColor colour, qreal strokeWidth)
        : m_draw(std::move(draw)), m_colour(colour), m_strokeWidth(strokeWidth)
    {
    }

    // An unset colour is copied as unset, so the copy also goes on following the theme.
    QIconEngine* clone() const override { return new LineGlyphEngine(m_draw, m_colour, m_strokeWidth); }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap pixmap(size);
        // A new pixmap starts with undefined pixels, and the strokes cover only part of it.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        QColor colour = m_colour.isValid() ? m_colour : activeVaultTheme().onSurface;
        // Fades by multiplying, so a colour that is already translucent stays in proportion: alpha
        // 0.5 becomes 0.19.
        if (mode == QIcon::Disabled)
            colour.setAlphaF(colour.alphaF() * 0.38);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->translate(rect.topLeft());
        const qreal side = std::min(rect.width(), rect.height());
        // Centres the square drawing area in a rectangle that may not be square. This comes before
        // the scaling because the offset is in the rectangle's units: 48 by 24 gives side 24 and a
        // shift of 12 to the right.
        painter->translate((rect.width() - side) / 2.0, (rect.height() - side) / 2.0);
        painter->scale(side / 24.0, side / 24.0);
        // The pen width is in grid units and grows with the scale: 1.8 becomes 3.6 on a side of
        // 48.
        painter->setPen(QPen(colour, m_strokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->setBrush(Qt::NoBrush);
        m_draw(*painter, colour);
        painter->restore();
    }

private:
    GlyphDrawer m_draw;
    QColor m_colour;
    qreal m_strokeWidth;
};

void drawVaultGlyph(VaultIcon icon, QPainter& painter, const QColor& colour)
{
    switch (icon) {
    case VaultIcon::InfoOutline:
        painter.drawEllipse(QPointF(12, 12), 9, 9);
        painter.drawLine(QPointF(12, 11), QPointF(12, 16.5));
        // The dot is filled without an outline, which would make it larger by half the pen width
        // all round.
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QPointF(12, 7.8), 1.2, 1.2);
        break;
    case VaultIcon::Eye:
    case VaultIcon::EyeOff: {
        QPainterPath eye;
        // Each curve reaches halfway to its control point, so the lids peak at y 7 and y 17 and
        // leave room for the iris of radius 3.
        eye.moveTo(2, 12);
        eye.quadTo(12, 2, 22, 12);
        eye.quadTo(12, 22, 2, 12);
        painter.drawPath(eye);
        painter.drawEllipse(QPointF(12, 12), 3, 3);
        if (icon == VaultIcon::EyeOff)
            painter.drawLine(QPointF(4, 4), QPointF(20, 20));
        break;
    }
    case VaultIcon::Copy: {
        painter.drawRoundedRect(QRectF(8, 8, 12, 12), 2, 2);
        QPainterPath back;
        // Just the top and left edges of the rear sheet are drawn; the front sheet would hide the
        // rest.
        back.moveTo(16, 4.5);
        back.lineTo(6.5, 4.5);
        back.quadTo(4.5, 4.5, 4.5, 6.5);
        back.lineTo(4.5, 16);
        painter.drawPath(back);
        break;
    }
    case VaultIcon::Sun:
        painter.drawEllipse(QPointF(12, 12), 4, 4);
        for (int ray = 0; ray < 8; ++ray) {
            // Eight rays, 45 degrees apart, run from radius 7 to 9.5, clear of the disc of radius
            // 4. Ray 2 points straight down, from (12, 19) to (12, 21.5), as y grows downwards.
            const qreal angle = ray * M_PI / 4;
            painter.drawLine(QPointF(12 + 7 * std::cos(angle), 12 + 7 * std::sin(angle)),
                             QPointF(12 + 9.5 * std::cos(angle), 12 + 9.5 * std::sin(angle)));
        }
        break;
    case VaultIcon::Moon: {
        QPainterPath disc;
        disc.addEllipse(QPointF(12, 12), 8, 8);
        QPainterPath bite;
        bite.addEllipse(QPointF(16.5, 7.5), 7, 7);
        // Cutting the offset circle out of the disc leaves a crescent that is open to the upper
        // right.
        painter.drawPath(disc.subtracted(bite));
        break;
    }
    case VaultIcon::Lock: {
        painter.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
        QPainterPath shackle;
        shackle.moveTo(8, 11);
        shackle.lineTo(8, 8);
        // Qt measures angles anticlockwise from the right, so a sweep of -180 from 180 runs over
        // the top, from (8, 8) to (16, 8).
        shackle.arcTo(QRectF(8, 4, 8, 8), 180, -180);
        shackle.lineTo(16, 11);
        painter.drawPath(shackle);
        break;
    }
    case VaultIcon::Menu:
        for (qreal y : {6.0, 12.0, 18.0})
            painter.drawLine(QPointF(4, y), QPointF(20, y));
        break;
    case VaultIcon::Back:
        painter.drawLine(QPointF(20, 12), QPointF(4, 12));
        painter.drawPolyline(QPolygonF({QPointF(10, 6), QPointF(4, 12), QPointF(10, 18)}));
        break;
    case VaultIcon::FolderOpen: {
        QPainterPath folder;
        folder.moveTo(3, 19);
        folder.lineTo(3, 5);
        folder.lineTo(9, 5);
        folder.lineTo(11, 7.5);
        folder.lineTo(19, 7.5);
        folder.lineTo(19, 11);
        painter.drawPath(folder);
        painter.drawPolygon(QPolygonF({QPointF(3, 19), QPointF(6, 11), QPointF(22, 11), QPointF(19, 19)}));
        break;
    }
    case VaultIcon::Shield: {
        QPainterPath shield;
        shield.moveTo(12, 2.5);
        shield.lineTo(19.5, 5.5);
        shield.lineTo(19.5, 11);
        shield.cubicTo(19.5, 16, 16, 19.5, 12, 21.5);
        shield.cubicTo(8, 19.5, 4.5, 16, 4.5, 11);
        shield.lineTo(4.5, 5.5);
        shield.closeSubpath();
        painter.drawPath(shield);
        painter.drawPolyline(QPolygonF({QPointF(8.5, 12), QPointF(11, 14.5), QPointF(15.5, 9.5)}));
        break;
    }
    case VaultIcon::Fingerprint:
        // Concentric open arcs, opening downwards like the ridges of a fingertip.
        for (const qreal radius : {3.0, 6.0, 9.0}) {
            QPainterPath ridge;
            const QRectF box(12 - radius, 13 - radius, 2 * radius, 2 * radius);
            // From 200 degrees, just below the centre on the left, the arc runs over the top to
            // -20 degrees on the right. arcMoveTo starts the path there, without a line from the
            // origin.
            ridge.arcMoveTo(box, 200);
            ridge.arcTo(box, 200, -220);
            painter.drawPath(ridge);
        }
        painter.drawLine(QPointF(12, 12), QPointF(12, 19));
        break;
    case VaultIcon::Compass:
        painter.drawEllipse(QPointF(12, 12), 9, 9);
        painter.drawPolygon(QPolygonF({QPointF(15.5, 8.5), QPointF(13.4, 13.4), QPointF(8.5, 15.5),
                                       QPointF(10.6, 10.6)}));
        break;
    }
}

}  // namespace

QIcon vaultIcon(VaultIcon icon, QColor colour)
{
    // The icon name is captured by value because the function lives on in the engine after this
    // call returns.
    return lineIcon([icon](QPainter& painter, const QColor& shade) { drawVaultGlyph(icon, painter, shade); }, colour);
}

QIcon lineIcon(GlyphDrawer draw, QColor colour, qreal strokeWidth)
{
    // QIcon takes ownership of the engine.
    return QIcon(new LineGlyphEngine(std::move(draw), colour, strokeWidth));
}

}  // namespace quorvane
