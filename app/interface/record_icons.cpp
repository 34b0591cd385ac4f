#include "app/interface/record_icons.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "app/interface/icons.h"

namespace quorvane {

namespace {

QPainterPath star(qreal cx, qreal cy, qreal outer, qreal inner)
{
    QPainterPath path;
    for (int i = 0; i < 10; ++i) {
        const qreal radius = i % 2 == 0 ? outer : inner;
        const qreal angle = -M_PI / 2 + i * M_PI / 5;
        const QPointF point(cx + radius * std::cos(angle), cy + radius * std::sin(angle));
        if (i == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    path.closeSubpath();
    return path;
}

void lockBody(QPainter& painter, bool open)
{
    painter.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
    QPainterPath shackle;
    shackle.moveTo(8, 11);
    shackle.lineTo(8, 8);
    shackle.arcTo(QRectF(8, 4, 8, 8), 180, -180);
    if (!open)
        shackle.lineTo(16, 11);
    painter.drawPath(shackle);
}

void drawSymbol(Symbol symbol, QPainter& p, const QColor& colour)
{
    switch (symbol) {
    case Symbol::Globe:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawEllipse(QPointF(12, 12), 4, 9);
        p.drawLine(QPointF(3, 12), QPointF(21, 12));
        break;
    case Symbol::Storage:
        for (qreal y : {3.5, 9.5, 15.5})
            p.drawRoundedRect(QRectF(4, y, 16, 5), 1.5, 1.5);
        for (qreal y : {6.0, 12.0, 18.0})
            p.drawPoint(QPointF(7, y));
        break;
    case Symbol::Key:
        p.drawEllipse(QPointF(8, 12), 4, 4);
        p.drawLine(QPointF(12, 12), QPointF(21, 12));
        p.drawLine(QPointF(18, 12), QPointF(18, 15.5));
        p.drawLine(QPointF(21, 12), QPointF(21, 15));
        break;
    case Symbol::CodeBrackets:
        p.drawPolyline(QPolygonF({QPointF(8, 6), QPointF(3, 12), QPointF(8, 18)}));
        p.drawPolyline(QPolygonF({QPointF(16, 6), QPointF(21, 12), QPointF(16, 18)}));
        break;
    case Symbol::ServerRack:
        p.drawRoundedRect(QRectF(4, 4, 16, 7), 1.5, 1.5);
        p.drawRoundedRect(QRectF(4, 13, 16, 7), 1.5, 1.5);
        p.drawLine(QPointF(7, 7.5), QPointF(9, 7.5));
        p.drawLine(QPointF(7, 16.5), QPointF(9, 16.5));
        p.drawPoint(QPointF(17, 7.5));
        p.drawPoint(QPointF(17, 16.5));
        break;
    case Symbol::Document:
        p.drawPolygon(QPolygonF({QPointF(6, 3), QPointF(14, 3), QPointF(18, 7), QPointF(18, 21), QPointF(6, 21)}));
        for (qreal y : {10.0, 13.5, 17.0})
            p.drawLine(QPointF(9, y), QPointF(15, y));
        break;
    case Symbol::Sliders:
        for (qreal y : {6.0, 12.0, 18.0})
            p.drawLine(QPointF(4, y), QPointF(20, y));
        p.setBrush(colour);
        p.drawEllipse(QPointF(9, 6), 1.8, 1.8);
        p.drawEllipse(QPointF(15, 12), 1.8, 1.8);
        p.drawEllipse(QPointF(7, 18), 1.8, 1.8);
        break;
    case Symbol::Archive:
        p.drawRect(QRectF(3, 4, 18, 5));
        p.drawPolyline(QPolygonF({QPointF(5, 9), QPointF(5, 20), QPointF(19, 20), QPointF(19, 9)}));
        p.drawLine(QPointF(10, 13), QPointF(14, 13));
        break;
    case Symbol::Building:
        p.drawRect(QRectF(5, 3, 14, 18));
        for (qreal y : {7.0, 11.0, 15.0}) {
            p.drawPoint(QPointF(9, y));
            p.drawPoint(QPointF(15, y));
        }
        p.drawLine(QPointF(11, 21), QPointF(11, 18));
        p.drawLine(QPointF(13, 21), QPointF(13, 18));
        break;
    case Symbol::Person:
        p.drawEllipse(QPointF(12, 8), 4, 4);
        p.drawArc(QRectF(4, 14, 16, 14), 0, 180 * 16);
        break;
    case Symbol::Grid:
        for (qreal x : {4.0, 13.0})
            for (qreal y : {4.0, 13.0})
                p.drawRoundedRect(QRectF(x, y, 7, 7), 1.5, 1.5);
        break;
    case Symbol::Plus:
        p.drawLine(QPointF(12, 5), QPointF(12, 19));
        p.drawLine(QPointF(5, 12), QPointF(19, 12));
        break;
    case Symbol::Star:
        p.drawPath(star(12, 12.5, 9, 4));
        break;
    case Symbol::StarFilled:
        p.setBrush(colour);
        p.drawPath(star(12, 12.5, 9, 4));
        break;
    case Symbol::History:
        p.drawArc(QRectF(3, 3, 18, 18), 150 * 16, -300 * 16);
        p.drawPolyline(QPolygonF({QPointF(3, 8), QPointF(4.5, 11), QPointF(7.5, 9.5)}));
        p.drawPolyline(QPolygonF({QPointF(12, 7), QPointF(12, 12), QPointF(15, 14)}));
        break;
    case Symbol::Warning:
        p.drawPolygon(QPolygonF({QPointF(12, 3.5), QPointF(21, 20), QPointF(3, 20)}));
        p.drawLine(QPointF(12, 9.5), QPointF(12, 14));
        p.drawPoint(QPointF(12, 17));
        break;
    case Symbol::Link:
        p.drawRoundedRect(QRectF(2.5, 9, 10, 6), 3, 3);
        p.drawRoundedRect(QRectF(11.5, 9, 10, 6), 3, 3);
        break;
    case Symbol::Settings:
        p.drawEllipse(QPointF(12, 12), 3, 3);
        for (int tooth = 0; tooth < 8; ++tooth) {
            const qreal angle = tooth * M_PI / 4;
            p.drawLine(QPointF(12 + 6 * std::cos(angle), 12 + 6 * std::sin(angle)),
                       QPointF(12 + 8.5 * std::cos(angle), 12 + 8.5 * std::sin(angle)));
        }
        p.drawEllipse(QPointF(12, 12), 6, 6);
        break;
    case Symbol::Folder:
        p.drawPolygon(QPolygonF({QPointF(3, 6), QPointF(9, 6), QPointF(11, 8.5), QPointF(21, 8.5), QPointF(21, 19),
                                 QPointF(3, 19)}));
        break;
    case Symbol::ChevronLeft:
        p.drawPolyline(QPolygonF({QPointF(15, 6), QPointF(9, 12), QPointF(15, 18)}));
        break;
    case Symbol::ChevronRight:
        p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(15, 12), QPointF(9, 18)}));
        break;
    case Symbol::ChevronDown:
        p.drawPolyline(QPolygonF({QPointF(6, 9), QPointF(12, 15), QPointF(18, 9)}));
        break;
    case Symbol::ChevronUpDown:
        p.drawPolyline(QPolygonF({QPointF(7, 9), QPointF(12, 4.5), QPointF(17, 9)}));
        p.drawPolyline(QPolygonF({QPointF(7, 15), QPointF(12, 19.5), QPointF(17, 15)}));
        break;
    case Symbol::More:
        p.setBrush(colour);
        for (qreal x : {6.0, 12.0, 18.0})
            p.drawEllipse(QPointF(x, 12), 1.3, 1.3);
        break;
    case Symbol::Search:
        p.drawEllipse(QPointF(10.5, 10.5), 6.5, 6.5);
        p.drawLine(QPointF(15.5, 15.5), QPointF(20.5, 20.5));
        break;
    case Symbol::Pencil:
        p.drawPolygon(QPolygonF({QPointF(4, 20), QPointF(5, 15), QPointF(16, 4), QPointF(20, 8), QPointF(9, 19)}));
        p.drawLine(QPointF(13.5, 6.5), QPointF(17.5, 10.5));
        break;
    case Symbol::Share:
        p.drawEllipse(QPointF(18, 5.5), 2.5, 2.5);
        p.drawEllipse(QPointF(6, 12), 2.5, 2.5);
        p.drawEllipse(QPointF(18, 18.5), 2.5, 2.5);
        p.drawLine(QPointF(8.2, 10.8), QPointF(15.8, 6.7));
        p.drawLine(QPointF(8.2, 13.2), QPointF(15.8, 17.3));
        break;
    case Symbol::People:
        p.drawEllipse(QPointF(9, 8), 3.5, 3.5);
        p.drawArc(QRectF(2, 14, 14, 12), 0, 180 * 16);
        p.drawEllipse(QPointF(16.5, 8.5), 2.8, 2.8);
        p.drawArc(QRectF(13, 14.5, 9, 10), 0, 180 * 16);
        break;
    case Symbol::Bin:
        p.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
        p.drawPolyline(QPolygonF({QPointF(9, 6.5), QPointF(9, 3.5), QPointF(15, 3.5), QPointF(15, 6.5)}));
        p.drawPolyline(QPolygonF({QPointF(6, 6.5), QPointF(7, 20.5), QPointF(17, 20.5), QPointF(18, 6.5)}));
        break;
    case Symbol::Check:
        p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19, 7)}));
        break;
    case Symbol::Minus:
        p.drawLine(QPointF(6, 12), QPointF(18, 12));
        break;
    case Symbol::LockClosed:
        lockBody(p, false);
        break;
    case Symbol::LockOpen:
        lockBody(p, true);
        break;
    case Symbol::Devices:
        p.drawRoundedRect(QRectF(2.5, 5, 14, 10), 1.5, 1.5);
        p.drawLine(QPointF(6, 19), QPointF(13, 19));
        p.drawRoundedRect(QRectF(16, 9, 5.5, 11), 1.5, 1.5);
        break;
    case Symbol::Sync:
        p.drawArc(QRectF(4, 4, 16, 16), 30 * 16, 150 * 16);
        p.drawArc(QRectF(4, 4, 16, 16), 210 * 16, 150 * 16);
        p.drawPolyline(QPolygonF({QPointF(17, 3.5), QPointF(19, 8), QPointF(14.5, 8.5)}));
        p.drawPolyline(QPolygonF({QPointF(7, 20.5), QPointF(5, 16), QPointF(9.5, 15.5)}));
        break;
    case Symbol::Mail:
        p.drawRoundedRect(QRectF(3, 5.5, 18, 13), 1.5, 1.5);
        p.drawPolyline(QPolygonF({QPointF(3.5, 6.5), QPointF(12, 13), QPointF(20.5, 6.5)}));
        break;
    }
}

}  // namespace

Symbol recordSymbol(const QString& typeId)
{
    if (typeId == QLatin1String("website"))
        return Symbol::Globe;
    if (typeId == QLatin1String("database"))
        return Symbol::Storage;
    if (typeId == QLatin1String("recovery_key"))
        return Symbol::Key;
    if (typeId == QLatin1String("api_credential"))
        return Symbol::CodeBrackets;
    if (typeId == QLatin1String("server"))
        return Symbol::ServerRack;
    if (typeId == QLatin1String("secure_note"))
        return Symbol::Document;
    if (typeId == QLatin1String("custom"))
        return Symbol::Sliders;
    return Symbol::Archive;
}

QIcon recordIcon(const QString& typeId, QColor colour)
{
    return symbolIcon(recordSymbol(typeId), colour);
}

QIcon symbolIcon(Symbol symbol, QColor colour)
{
    return lineIcon([symbol = symbol](QPainter& painter, const QColor& shade) { drawSymbol(symbol, painter, shade); }, colour, 1.7);
}

}  // namespace quorvane
