/*
 * A frame that works as a button: releasing the left mouse button inside it, or pressing Enter or
 * Space while it has the focus, runs the callback it was built with. Both ways go through
 * activate(), which may end with the row deleted, so the handlers return straight after it. The
 * enter and leave events keep the hover flag and ask for a repaint, while the highlight is fixed
 * at construction.
 */
#include "app/interface/workspace/selectable_row.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "app/interface/design.h"

namespace quorvane {

SelectableRow::SelectableRow(std::function<void()> onClick, bool highlighted, QWidget* parent)
    : QFrame(parent), m_onClick(std::move(onClick)), m_highlighted(highlighted)
{
    setCursor(Qt::PointingHandCursor);
    // Focus comes by Tab and not by a click, so clicking does not bring up the outline.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
}

void SelectableRow::activate()
{
    if (m_onClick) {
        // The action may rebuild the screen and delete this row: run a copy.
        const std::function<void()> action = m_onClick;
        action();
    }
}

void SelectableRow::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    QPainter painter(this);
    if (hasFocus()) {
        // The keyboard focus mark: a jade outline inside the row.
        painter.setPen(QPen(QColor::fromRgba(kJade), 1));
        // A 1-pixel outline reaches one pixel past its rectangle's width and height; the -1 keeps
        // it inside.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
    if (!m_highlighted && !m_hovered)
        return;
    QColor accent = QColor::fromRgba(kJade);
    QColor fill = m_highlighted ? accent : activeVaultTheme().onSurface;
    fill.setAlphaF(m_highlighted ? 0.09 : 0.04);
    painter.fillRect(rect(), fill);
    if (m_highlighted)
        painter.fillRect(QRect(0, 0, 2, height()), accent);
}

void SelectableRow::mouseReleaseEvent(QMouseEvent* event)
{
    // A press dragged off the row before the release does not count as a click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        event->accept();
        activate();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void SelectableRow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        activate();
        return;
    }
    QFrame::keyPressEvent(event);
}

void SelectableRow::enterEvent(QEnterEvent* event)
{
    m_hovered = true;
    update();
    QFrame::enterEvent(event);
}

void SelectableRow::leaveEvent(QEvent* event)
{
    m_hovered = false;
    update();
    QFrame::leaveEvent(event);
}

}  // namespace quorvane
