#include "app/interface/focus_handover.h"

#include <QApplication>
#include <QWidget>

namespace quorvane {

namespace {

QStringList keyPath(const QWidget* widget, const QWidget* content)
{
    QStringList path;
    for (; widget && widget != content; widget = widget->parentWidget())
        if (!widget->objectName().isEmpty())
            path.prepend(widget->objectName());
    return path;
}

// A named control that the keyboard can reach in `content` now.
bool reachable(const QWidget* widget, const QWidget* content)
{
    return widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
           widget->isVisibleTo(content) && !widget->objectName().isEmpty();
}

// The one control of `content` with these keys; null when there is none or more than one.
QWidget* uniqueAt(const QWidget* content, const QStringList& path)
{
    QWidget* found = nullptr;
    for (QWidget* candidate : content->findChildren<QWidget*>(path.last())) {
        if (keyPath(candidate, content) != path)
            continue;
        if (found)
            return nullptr;
        found = candidate;
    }
    return found;
}

// A few on each side are enough: the controls of the removed item come first, and past them lies
// the next item or the page's own controls.
constexpr int kNeighboursEachSide = 8;
// Bounds the walk past controls that the keyboard cannot reach.
constexpr int kChainSteps = 64;

}  // namespace

FocusHandover::FocusHandover(const QWidget* content) : FocusHandover(content, QApplication::focusWidget()) {}

FocusHandover::FocusHandover(const QWidget* content, const QWidget* focused)
{
    if (!content || !focused || focused == content || !content->isAncestorOf(focused) || focused->objectName().isEmpty())
        return;
    m_path = keyPath(focused, content);
    for (const bool forward : {true, false}) {
        int found = 0;
        int steps = 0;
        // The walk ends where the chain leaves `content`: past it the chain goes round the window
        // and would come back in at the content's other end.
        for (const QWidget* widget = forward ? focused->nextInFocusChain() : focused->previousInFocusChain();
             widget && widget != focused && content->isAncestorOf(widget) && found < kNeighboursEachSide &&
             steps < kChainSteps;
             widget = forward ? widget->nextInFocusChain() : widget->previousInFocusChain(), ++steps) {
            if (reachable(widget, content)) {
                m_neighbours.append(keyPath(widget, content));
                ++found;
            }
        }
    }
}

QWidget* FocusHandover::successorIn(const QWidget* content) const
{
    if (!content || m_path.isEmpty())
        return nullptr;
    if (QWidget* successor = uniqueAt(content, m_path))
        return successor;
    for (const QStringList& neighbour : m_neighbours) {
        if (QWidget* successor = uniqueAt(content, neighbour); successor && reachable(successor, content))
            return successor;
    }
    return nullptr;
}

bool FocusHandover::handTo(QWidget* content) const
{
    QWidget* successor = successorIn(content);
    if (!successor || !successor->isEnabled() || successor->focusPolicy() == Qt::NoFocus ||
        !successor->isVisibleTo(content))
        return false;
    content->show();
    successor->setFocus(Qt::OtherFocusReason);
    return true;
}

}  // namespace quorvane
