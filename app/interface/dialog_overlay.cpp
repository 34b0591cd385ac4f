#include "app/interface/dialog_overlay.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QHash>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QTextEdit>

#include <algorithm>

#include "app/interface/focused_button_enter.h"

namespace quorvane {

namespace {

// Room left between the dialog and the edges of the window, unless the dialog needs it.
constexpr int kInsetX = 40;
constexpr int kInsetY = 24;
// The barrier: black at 54 % over the home screen.
constexpr int kBarrierAlpha = 138;

bool isTextInput(const QWidget* widget)
{
    if (auto* line = qobject_cast<const QLineEdit*>(widget))
        return !line->isReadOnly();
    if (auto* plain = qobject_cast<const QPlainTextEdit*>(widget))
        return !plain->isReadOnly();
    if (auto* rich = qobject_cast<const QTextEdit*>(widget))
        return !rich->isReadOnly();
    return false;
}

// A field the user fills or chooses in: a text input, a drop-down or a number box.
bool isField(const QWidget* widget)
{
    if (qobject_cast<const QComboBox*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget))
        return true;
    return isTextInput(widget);
}

bool takesTabFocus(const QWidget* widget)
{
    return widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
           !widget->focusProxy();
}

// The outermost scroll area between `widget` and `within` that scrolls `widget`, or null.
const QAbstractScrollArea* scrolledBy(const QWidget* widget, const QWidget* within)
{
    const QAbstractScrollArea* outermost = nullptr;
    for (const QWidget* parent = widget->parentWidget(); parent && parent != within; parent = parent->parentWidget())
        if (auto* area = qobject_cast<const QAbstractScrollArea*>(parent); area && area->viewport()->isAncestorOf(widget))
            outermost = area;
    return outermost;
}

// Widgets of `within` in reading order: rows from top to bottom (widgets whose vertical extents
// overlap share a row), each row from left to right. Rebuilt parts of a dialog enter Qt's focus
// chain at its end; reading order keeps Tab where the eye expects it. A widget that holds others
// of the list stands at its top edge: its whole height would make one row of everything inside
// it, read from left to right. The widgets a scroll area scrolls are read as one block at the
// area's top edge, in the order of the content they sit in: where they are scrolled to now would
// put a form scrolled halfway above the dialog's title or below its buttons.
QList<QWidget*> readingOrder(QList<QWidget*> widgets, const QWidget* within)
{
    struct Placed {
        QWidget* widget;
        QRect rect;
        const QAbstractScrollArea* block;  // the scroll area whose widgets stand here, else null
    };
    QList<const QAbstractScrollArea*> blocks;
    QHash<const QAbstractScrollArea*, QList<QWidget*>> scrolled;
    QList<QWidget*> direct;
    for (QWidget* widget : widgets) {
        const QAbstractScrollArea* area = scrolledBy(widget, within);
        auto* scroll = qobject_cast<const QScrollArea*>(area);
        if (!scroll || !scroll->widget() || !scroll->widget()->isAncestorOf(widget)) {
            direct.append(widget);
            continue;
        }
        if (!scrolled.contains(area))
            blocks.append(area);
        scrolled[area].append(widget);
    }
    // Every parent of a widget in the list, up to `within`: one walk per widget, where asking each
    // pair would grow with the square of a long dialog's controls at every Tab.
    QSet<const QWidget*> holders(blocks.cbegin(), blocks.cend());
    for (const QWidget* widget : std::as_const(direct))
        for (const QWidget* parent = widget->parentWidget(); parent && parent != within && !holders.contains(parent);
             parent = parent->parentWidget())
            holders.insert(parent);
    QList<Placed> placed;
    for (QWidget* widget : std::as_const(direct)) {
        const QSize size = holders.contains(widget) ? QSize(widget->width(), 1) : widget->size();
        placed.append({widget, QRect(widget->mapTo(within, QPoint(0, 0)), size), nullptr});
    }
    for (const QAbstractScrollArea* area : std::as_const(blocks))
        placed.append({nullptr, QRect(area->mapTo(within, QPoint(0, 0)), QSize(area->width(), 1)), area});
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b) { return a.rect.top() < b.rect.top(); });
    QList<QWidget*> ordered;
    qsizetype rowStart = 0;
    while (rowStart < placed.size()) {
        int rowBottom = placed[rowStart].rect.bottom();
        qsizetype rowEnd = rowStart + 1;
        while (rowEnd < placed.size() && placed[rowEnd].rect.top() < rowBottom) {
            rowBottom = std::max(rowBottom, placed[rowEnd].rect.bottom());
            ++rowEnd;
        }
        std::stable_sort(placed.begin() + rowStart, placed.begin() + rowEnd,
                         [](const Placed& a, const Placed& b) { return a.rect.left() < b.rect.left(); });
        for (qsizetype index = rowStart; index < rowEnd; ++index) {
            if (const QAbstractScrollArea* area = placed[index].block) {
                // The area itself, when it is a stop of its own, comes before what it scrolls.
                const QWidget* content = static_cast<const QScrollArea*>(area)->widget();
                ordered.append(readingOrder(scrolled.value(area), content));
            } else {
                ordered.append(placed[index].widget);
            }
        }
        rowStart = rowEnd;
    }
    return ordered;
}

}  // namespace

DialogOverlay::DialogOverlay(QDialog* dialog, QWidget* host, bool dismissible)
    : QWidget(host), m_dialog(dialog), m_host(host), m_dismissible(dismissible)
{
    setObjectName(QStringLiteral("dialog-barrier"));
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::NoFocus);
    hide();
    // Read before the dialog moves into this window: moving it drops the focus it chose.
    QWidget* chosen = dialog->focusWidget();
    m_lastInside = chosen;
    dialog->setParent(this, Qt::Widget);
    dialog->setAutoFillBackground(false);
    // In our own dialogs Enter is answered here, by the emphasised action: a button that made
    // itself the default when it was focused would otherwise take Enter over in a dialog that is
    // not a window. The toolkit's own dialogs (file pickers, message boxes) keep their handling.
    const QList<QPushButton*> buttons = dialog->findChildren<QPushButton*>();
    m_answersEnter = std::any_of(buttons.begin(), buttons.end(),
                                 [](const QPushButton* button) { return button->property("vaultButton").isValid(); });
    if (m_answersEnter)
        for (QPushButton* button : buttons) {
            button->setAutoDefault(false);
            button->setDefault(false);
        }
    dialog->installEventFilter(this);
    host->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, &DialogOverlay::focusChanged);
}

DialogOverlay::~DialogOverlay()
{
    // The dialog and its inputs are deleted by QWidget's destructor, after this object's members
    // are gone: the focus changes and events their deletion causes must no longer reach it.
    disconnect(qApp, nullptr, this, nullptr);
    if (m_host)
        m_host->removeEventFilter(this);
    if (m_dialog)
        m_dialog->removeEventFilter(this);
}

void DialogOverlay::open()
{
    m_focusBefore = m_host->window()->focusWidget();
    m_handBack = FocusHandover(m_host, m_focusBefore);
    setGeometry(m_host->rect());
    show();
    raise();
    m_dialog->show();
    place();
    QWidget* target = m_lastInside && m_dialog->isAncestorOf(m_lastInside) && takesTabFocus(m_lastInside)
                          ? m_lastInside.data()
                          : nullptr;
    if (m_lastInside == m_dialog)
        target = m_dialog;
    if (!target)
        target = initialFocus(m_dialog);
    (target ? target : m_dialog.data())->setFocus(Qt::PopupFocusReason);
    m_lastInside = window()->focusWidget();
}

void DialogOverlay::close()
{
    const bool wasTopmost = topmost();
    hide();
    if (!wasTopmost)
        return;
    if (m_focusBefore && m_focusBefore->isVisible())
        m_focusBefore->setFocus(Qt::PopupFocusReason);
    else if (m_host)
        m_handBack.handTo(m_host);
}

QWidget* DialogOverlay::emphasisedButton(const QWidget* dialog)
{
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->property("vaultButton").toString() == QLatin1String("filled") && button->isVisibleTo(dialog))
            return button;
    return nullptr;
}

QWidget* DialogOverlay::initialFocus(QDialog* dialog)
{
    QList<QWidget*> candidates;
    for (QWidget* widget = dialog->nextInFocusChain(); widget && widget != dialog; widget = widget->nextInFocusChain())
        if (dialog->isAncestorOf(widget) && takesTabFocus(widget))
            candidates.append(widget);
    candidates = readingOrder(candidates, dialog);
    for (QWidget* widget : candidates)
        if (isField(widget))
            return widget;
    if (QWidget* emphasised = emphasisedButton(dialog); emphasised && takesTabFocus(emphasised))
        return emphasised;
    return candidates.value(0);
}

QList<QWidget*> DialogOverlay::focusChain() const
{
    QList<QWidget*> chain;
    if (!m_dialog)
        return chain;
    for (QWidget* widget = m_dialog->nextInFocusChain(); widget && widget != m_dialog;
         widget = widget->nextInFocusChain())
        if (m_dialog->isAncestorOf(widget) && takesTabFocus(widget))
            chain.append(widget);
    return readingOrder(chain, m_dialog);
}

bool DialogOverlay::focusNextPrevChild(bool next)
{
    const QList<QWidget*> chain = focusChain();
    if (chain.isEmpty())
        return true;
    const qsizetype at = chain.indexOf(window()->focusWidget());
    qsizetype target = 0;
    if (at < 0)
        target = next ? 0 : chain.size() - 1;
    else
        target = (at + (next ? 1 : chain.size() - 1)) % chain.size();
    chain[target]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

bool DialogOverlay::topmost() const
{
    if (!m_host || !isVisible())
        return false;
    const QObjectList siblings = m_host->children();
    for (auto it = siblings.crbegin(); it != siblings.crend(); ++it) {
        auto* overlay = qobject_cast<DialogOverlay*>(*it);
        if (overlay && overlay->isVisible())
            return overlay == this;
    }
    return false;
}

void DialogOverlay::focusChanged(QWidget*, QWidget* now)
{
    if (!m_dialog || !now || !topmost())
        return;
    if (now == m_dialog || m_dialog->isAncestorOf(now)) {
        m_lastInside = now;
        return;
    }
    // Focus may only leave for a popup of the dialog (a drop-down list, a menu) or for another
    // window; never for the home screen under the barrier, nor for the home screen itself, which
    // a click on the barrier focuses (the click passes up to the first parent that takes focus).
    if (now->window() != window())
        return;
    if (auto* over = qobject_cast<DialogOverlay*>(now->parentWidget()); over && over != this)
        return;
    // A dialog on its way out: the overlay hands the focus back when it closes.
    if (!m_dialog->isVisible())
        return;
    QWidget* back = m_lastInside && m_lastInside->isVisible() ? m_lastInside.data() : initialFocus(m_dialog);
    (back ? back : m_dialog.data())->setFocus(Qt::OtherFocusReason);
}

void DialogOverlay::place()
{
    if (!m_dialog || !m_host)
        return;
    const QRect area = rect();
    const QRect inset = area.adjusted(kInsetX, kInsetY, -kInsetX, -kInsetY);
    const QSize minimum = m_dialog->minimumSize().expandedTo(m_dialog->minimumSizeHint());
    const QSize hint = m_dialog->sizeHint().expandedTo(minimum);
    // The dialog grows with its content up to the window; a dialog that needs more than the inset
    // room (the compact record editor covers the whole window) takes the window.
    const int width = std::min(hint.width(), minimum.width() > inset.width() ? area.width() : inset.width());
    const int height = std::min(hint.height(), minimum.height() > inset.height() ? area.height() : inset.height());
    QRect frame(0, 0, width, height);
    frame.moveCenter(area.center());
    frame.moveTopLeft(QPoint(std::max(0, frame.left()), std::max(0, frame.top())));
    m_dialog->setGeometry(frame);
}

bool DialogOverlay::event(QEvent* event)
{
    // The dialog's size hint changed (an error notice appeared, a section grew).
    if (event->type() == QEvent::LayoutRequest)
        place();
    return QWidget::event(event);
}

bool DialogOverlay::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_host && event->type() == QEvent::Resize) {
        setGeometry(m_host->rect());
        place();
    } else if (watched == m_dialog && event->type() == QEvent::KeyPress) {
        return handleKey(static_cast<QKeyEvent*>(event));
    }
    return QWidget::eventFilter(watched, event);
}

bool DialogOverlay::handleKey(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Cancel) || event->key() == Qt::Key_Escape) {
        if (!m_dismissible) {
            event->accept();
            return true;
        }
        return false;
    }
    if (!m_answersEnter || !FocusedButtonEnter::isEnter(event))
        return false;
    // Enter on a focused push or tool button presses that button; anywhere else in the dialog it
    // runs the emphasised action, never "Cancel".
    QAbstractButton* button = FocusedButtonEnter::pressedByEnter(window()->focusWidget());
    if (button && m_dialog->isAncestorOf(button)) {
        if (button->isEnabled())
            button->click();
        event->accept();
        return true;
    }
    if (auto* emphasised = qobject_cast<QPushButton*>(emphasisedButton(m_dialog))) {
        if (emphasised->isEnabled())
            emphasised->click();
        event->accept();
        return true;
    }
    // Without an emphasised action Enter belongs to the dialog's own handling (the record type
    // picker picks its highlighted row).
    return false;
}

void DialogOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, kBarrierAlpha));
}

void DialogOverlay::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (!m_dialog || m_dialog->geometry().contains(event->position().toPoint()))
        return;
    if (m_dismissible && event->button() == Qt::LeftButton)
        m_dialog->reject();
}

void DialogOverlay::keyPressEvent(QKeyEvent* event)
{
    // Keys the dialog left alone stop here, never reaching the home screen under the barrier.
    event->accept();
}

}  // namespace quorvane
