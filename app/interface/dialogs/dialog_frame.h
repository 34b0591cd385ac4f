#pragma once
// The common frame of the workspace dialogs: a title, a content column of a fixed width that
// scrolls when the window is too small, and a row of actions at the end. Interface thread only.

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
    // Gives the scrolling column the height of its content, at most `maxHeight`; call it after
    // the content is complete and whenever it grows.
    void fit(int maxHeight = 560);

private:
    QVBoxLayout* m_content = nullptr;
    QHBoxLayout* m_actions = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_contentWidget = nullptr;
};

}  // namespace quorvane
