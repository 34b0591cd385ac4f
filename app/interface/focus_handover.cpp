#include "app/interface/focus_handover.h"

#include <QApplication>
#include <QVariant>
#include <QWidget>

#include <utility>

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

// Whether `widget` shows in `content`, or will once the layouts that have just taken its holders
// show them on a later turn: nothing from it up to `content` was hidden on purpose. A part of the
// screen that a rebuild replaced is hidden on purpose until it is deleted.
bool shownOrShowing(const QWidget* widget, const QWidget* content)
{
    for (; widget; widget = widget->parentWidget()) {
        if (widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide))
            return false;
        if (widget == content)
            break;
    }
    return true;
}

// A named control that the keyboard can reach in `content` now.
bool reachable(const QWidget* widget, const QWidget* content)
{
    return widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
           shownOrShowing(widget, content) && !widget->objectName().isEmpty();
}

// The one control of `content` with these keys; null when there is none or more than one. A
// replaced part still waiting for its deletion does not count.
QWidget* uniqueAt(const QWidget* content, const QStringList& path)
{
    QWidget* found = nullptr;
    for (QWidget* candidate : content->findChildren<QWidget*>(path.last())) {
        if (keyPath(candidate, content) != path || !shownOrShowing(candidate, content))
            continue;
        if (found)
            return nullptr;
        found = candidate;
    }
    return found;
}

const char* const kPartProperty = "quorvaneFocusPart";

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
    // The part of the screen that holds the control, when it lies inside `content`.
    const QWidget* part = content;
    for (const QWidget* holder = focused->parentWidget(); holder && holder != content; holder = holder->parentWidget())
        if (holder->property(kPartProperty).toBool()) {
            part = holder;
            break;
        }
    for (const bool forward : {true, false}) {
        int found = 0;
        int steps = 0;
        // The walk ends where the chain leaves `content` (past it the chain goes round the window
        // and would come back in at the content's other end), or the part that holds the control.
        for (const QWidget* widget = forward ? focused->nextInFocusChain() : focused->previousInFocusChain();
             widget && widget != focused && part->isAncestorOf(widget) && found < kNeighboursEachSide &&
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
    // The named holder of the control (a card, a row) when it is still there and lies inside one
    // of the content's parts: a neighbour inside it first, else the first control of it that the
    // keyboard reaches, as when a card's button gives way to another in its place.
    const QStringList holderPath = m_path.mid(0, m_path.size() - 1);
    QWidget* holder = holderPath.size() >= 2 ? uniqueAt(content, holderPath) : nullptr;
    if (holder) {
        for (const QStringList& neighbour : m_neighbours) {
            if (neighbour.size() <= holderPath.size() || neighbour.mid(0, holderPath.size()) != holderPath)
                continue;
            if (QWidget* successor = uniqueAt(content, neighbour); successor && reachable(successor, content))
                return successor;
        }
        for (QWidget* control : holder->findChildren<QWidget*>()) {
            if (reachable(control, content) && uniqueAt(content, keyPath(control, content)) == control)
                return control;
        }
    }
    for (const QStringList& neighbour : m_neighbours) {
        if (QWidget* successor = uniqueAt(content, neighbour); successor && reachable(successor, content))
            return successor;
    }
    return nullptr;
}

void FocusHandover::markPart(QWidget* part)
{
    part->setProperty(kPartProperty, true);
}

bool FocusHandover::handTo(QWidget* content) const
{
    QWidget* successor = successorIn(content);
    if (!successor || !successor->isEnabled() || successor->focusPolicy() == Qt::NoFocus)
        return false;
    // Shown now rather than on the turn their layouts would show them, since only a shown
    // control takes the focus.
    QList<QWidget*> holders;
    for (QWidget* holder = successor; holder; holder = holder->parentWidget()) {
        holders.prepend(holder);
        if (holder == content)
            break;
    }
    for (QWidget* holder : holders)
        if (holder->isHidden())
            holder->show();
    successor->setFocus(Qt::OtherFocusReason);
    return true;
}

void setEnabledHoldingFocus(QWidget* control, bool enabled, QWidget* holder)
{
    // The holder remembers which control it holds the focus for, so that it gives back only what
    // it took.
    static const char* const kHeldFor = "quorvaneFocusHeldFor";
    const auto heldFor = [holder] { return holder->property(kHeldFor).value<QObject*>(); };
    if (!enabled && control->hasFocus()) {
        holder->setProperty(kHeldFor, QVariant::fromValue<QObject*>(control));
        holder->setFocus(Qt::OtherFocusReason);
    }
    const bool giveBack = enabled && !control->isEnabled() && holder->hasFocus() && heldFor() == control;
    if (enabled && heldFor() == control)
        holder->setProperty(kHeldFor, QVariant());
    control->setEnabled(enabled);
    if (giveBack && control->isVisible())
        control->setFocus(Qt::OtherFocusReason);
}

FocusHold::FocusHold(QWidget* holder) : m_focused(holder)
{
    if (!holder || !holder->isAncestorOf(QApplication::focusWidget()))
        return;
    m_holder = holder;
    holder->setFocus(Qt::OtherFocusReason);
}

void FocusHold::release()
{
    QWidget* holder = std::exchange(m_holder, nullptr);
    if (holder && holder->hasFocus())
        m_focused.handTo(holder);
}

}  // namespace quorvane
