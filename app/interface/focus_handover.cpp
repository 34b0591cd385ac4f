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

}  // namespace

FocusHandover::FocusHandover(const QWidget* content) : FocusHandover(content, QApplication::focusWidget()) {}

FocusHandover::FocusHandover(const QWidget* content, const QWidget* focused)
{
    if (!content || !focused || focused == content || !content->isAncestorOf(focused) || focused->objectName().isEmpty())
        return;
    m_path = keyPath(focused, content);
}

QWidget* FocusHandover::successorIn(const QWidget* content) const
{
    if (!content || m_path.isEmpty())
        return nullptr;
    QWidget* successor = nullptr;
    for (QWidget* candidate : content->findChildren<QWidget*>(m_path.last())) {
        if (keyPath(candidate, content) != m_path)
            continue;
        if (successor)
            return nullptr;
        successor = candidate;
    }
    return successor;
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
