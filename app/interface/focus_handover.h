#pragma once
// FocusHandover: the keyboard focus carried across a rebuild. A screen that replaces its content
// with a new one remembers the focused control by its element key and the keys of the named
// widgets that hold it, and gives the focus to the control of the same keys in the new content.
// When the new content no longer holds that control (the item it acted on was removed), the focus
// stays in the card or row that held it if that is still there (a button that gave way to
// another), else goes to the nearest control around it that is still there: the next one, as a
// list moves on to the next item, else the one before. Without it the focus falls out of the
// screen with the deleted control, and the next Tab starts over at the top of the window.
// Interface thread only.

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

namespace quorvane {

class FocusHandover {
public:
    // The control that has the keyboard focus now, when it lies inside `content` and has an element
    // key; otherwise nothing.
    explicit FocusHandover(const QWidget* content);
    // The same for `focused` instead of the control that has the focus now.
    FocusHandover(const QWidget* content, const QWidget* focused);

    // The one control of `content` that has the remembered keys, enabled or not; when `content`
    // holds no such control, a control of the same named holder below the content's own parts
    // (a neighbour first), else the nearest remembered neighbour that is there and takes the
    // focus now. Null when nothing was remembered or nothing of it is found (a key held by more
    // than one control counts as not found).
    QWidget* successorIn(const QWidget* content) const;

    // Gives the focus to that control when it is enabled and takes the focus, and first shows it
    // and its holders up to `content` where they wait for it (a widget just placed in a layout is
    // shown only on a later turn). False otherwise.
    bool handTo(QWidget* content) const;

    // Marks `part` as a part of the screen of its own (a page, the side bar): the neighbours of a
    // control in it are looked for in that part only. A page replaced by another one leaves no
    // neighbour of its controls, and the focus does not jump to a control of the side bar that
    // happened to lie next to them in the chain.
    static void markPart(QWidget* part);

private:
    // The element keys from the widget below `content` down to the focused control; unnamed
    // holders are left out.
    QStringList m_path;
    // The same for the named controls around it in the focus chain that take the focus, nearest
    // first: those after it, then those before it.
    QList<QStringList> m_neighbours;
};

// Enables or disables `control`. Qt passes the focus of a control that is disabled on to the next
// enabled control in the chain, which for a button disabled while its own action runs is often
// past the end of the screen: `holder` (an ancestor) keeps the focus meanwhile, and gets it back
// to `control` when it is enabled again, unless the keyboard went elsewhere.
void setEnabledHoldingFocus(QWidget* control, bool enabled, QWidget* holder);

// The same for a whole screen whose controls all go off, or are rebuilt, while one of its actions
// runs: `holder` takes the focus when a control inside it has it, and `release` gives it to the
// control of the same keys afterwards, rebuilt or not, unless the keyboard went elsewhere
// meanwhile. Without it Qt passes the focus on to the first control still on, often an input
// whose text the next key replaces unseen, or out of the screen.
class FocusHold {
public:
    FocusHold() = default;
    explicit FocusHold(QWidget* holder);

    void release();

private:
    QPointer<QWidget> m_holder;
    FocusHandover m_focused{nullptr};
};

}  // namespace quorvane
