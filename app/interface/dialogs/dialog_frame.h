#pragma once
// The one frame of the dialogs: a title, a content column of a fixed width, and a row of actions
// at the end. The column is as tall as its content: the dialog grows when a notice appears, up to
// the window, and only then does the column scroll. Interface thread only.

#include <QDialog>

class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace quorvane {

class DialogFrame {
public:
    // Lays out `dialog`; the content column is `contentWidth` logical pixels wide.
    DialogFrame(QDialog* dialog, const QString& title, int contentWidth);

    QVBoxLayout* content() const { return m_content; }
    QHBoxLayout* actions() const { return m_actions; }
    QScrollArea* scroll() const { return m_scroll; }
    QWidget* contentWidget() const { return m_contentWidget; }

private:
    QVBoxLayout* m_content = nullptr;
    QHBoxLayout* m_actions = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_contentWidget = nullptr;
};

// A scroll area around `column` (which it takes) whose size hint is the column's whole height at
// its width, so the dialog around it is measured from its content; it follows every change of
// the column's layout.
QScrollArea* growingScroll(QWidget* column, QWidget* parent);

}  // namespace quorvane
