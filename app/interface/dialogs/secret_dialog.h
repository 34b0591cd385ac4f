#pragma once
// The recovery kit and backup dialogs in the one dialog frame (DialogFrame), and what they share
// beyond it. Interface thread only.

#include <QString>

class QDialog;
class QHBoxLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace quorvane {

struct DialogColumns {
    QVBoxLayout* content;  // the column's layout; its widgets take the column as parent
    QWidget* column;
    QHBoxLayout* actions;  // right-aligned, in the order they are added
    QScrollArea* scroll;
};

// Lays out `dialog` with `title` over a column `width` logical pixels wide.
DialogColumns frameDialog(QDialog* dialog, const QString& title, int width);
// Makes the window's own close button do nothing: the dialog closes through its actions (or a lock).
void refuseWindowClose(QDialog* dialog);
// Plain, wrapped body text.
QLabel* bodyText(const QString& text, QWidget* parent);

}  // namespace quorvane
