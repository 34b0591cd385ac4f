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

namespace quorvane {

namespace {

// Room the title, the actions and the margins take around the column.
constexpr int kFrameHeight = 190;

class CloseRefusal : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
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
    dialog->setWindowTitle(title);
    auto* outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(24, 22, 24, 18);
    outer->setSpacing(0);
    outer->addWidget(sectionTitle(title, dialog));
    outer->addWidget(gap(16, dialog));
    auto* scroll = new QScrollArea(dialog);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* column = new QWidget;
    column->setFixedWidth(width);
    auto* content = new QVBoxLayout(column);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    scroll->setWidget(column);
    scroll->viewport()->setAutoFillBackground(false);
    column->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);
    outer->addWidget(gap(18, dialog));
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch(1);
    outer->addLayout(actions);
    return {content, column, actions, scroll};
}

void fitContent(QDialog* dialog, QScrollArea* scroll)
{
    QWidget* column = scroll->widget();
    column->adjustSize();
    const int room = dialog->parentWidget() ? dialog->parentWidget()->window()->height() - kFrameHeight : 560;
    scroll->setMinimumSize(column->width() + scroll->verticalScrollBar()->sizeHint().width(),
                           std::max(120, std::min(column->sizeHint().height(), room)));
    dialog->adjustSize();
}

void refuseWindowClose(QDialog* dialog)
{
    dialog->installEventFilter(new CloseRefusal(dialog));
}

QLabel* bodyText(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace quorvane
