/*
 * Hands out the parts of a DialogFrame as plain pointers and adds two helpers, an event filter
 * that refuses window closes and a wrapped plain-text label.
 */
#include "app/interface/dialogs/secret_dialog.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"

namespace quorvane {

namespace {

class CloseRefusal : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // A spontaneous event comes from the window system. A close() call in code is not
        // spontaneous and passes, so the program can still close the dialog.
        if (event->type() == QEvent::Close && event->spontaneous()) {
            event->ignore();
            return true;
        }
        return false;
    }
};

}  // namespace

DialogColumns frameDialog(QDialog* dialog, const QString& title, int width)
{
    const DialogFrame frame(dialog, title, width);
    return {frame.content(), frame.contentWidget(), frame.actions(), frame.scroll()};
}

void refuseWindowClose(QDialog* dialog)
{
    dialog->installEventFilter(new CloseRefusal(dialog));
}

QLabel* bodyText(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Qt's default format is a guess, so text containing tags could otherwise render as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace quorvane
