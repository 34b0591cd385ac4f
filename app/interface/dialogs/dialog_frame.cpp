#include "app/interface/dialogs/dialog_frame.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/interface/design.h"

namespace quorvane {

namespace {

// A scroll area that asks for the full height of its column instead of the toolkit's cap of a
// few dozen lines, and asks again whenever the column's layout changes.
class GrowingScroll : public QScrollArea {
public:
    GrowingScroll(QWidget* column, QWidget* parent) : QScrollArea(parent)
    {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Tab moves between the column's controls, not onto the area around them.
        setFocusPolicy(Qt::NoFocus);
        setWidget(column);
        viewport()->setAutoFillBackground(false);
        column->setAutoFillBackground(false);
        column->installEventFilter(this);
        // Room for the scroll bar beside the column once the window is too small for it.
        setMinimumWidth(column->minimumWidth() + verticalScrollBar()->sizeHint().width());
    }

    QSize sizeHint() const override
    {
        const QWidget* column = widget();
        if (!column)
            return QScrollArea::sizeHint();
        const int width = column->minimumWidth() == column->maximumWidth()
                              ? column->minimumWidth()
                              : column->sizeHint().width();
        const int height = column->hasHeightForWidth() ? column->heightForWidth(width) : column->sizeHint().height();
        return {width + verticalScrollBar()->sizeHint().width(), height + 2 * frameWidth()};
    }

    QSize minimumSizeHint() const override { return {minimumWidth(), 48}; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == widget() && event->type() == QEvent::LayoutRequest)
            updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }
};

}  // namespace

QScrollArea* growingScroll(QWidget* column, QWidget* parent)
{
    return new GrowingScroll(column, parent);
}

DialogFrame::DialogFrame(QDialog* dialog, const QString& title, int contentWidth)
{
    dialog->setWindowTitle(title);
    auto* outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(24, 22, 24, 18);
    outer->setSpacing(0);
    QLabel* heading = sectionTitle(title, dialog);
    heading->setObjectName(QStringLiteral("dialog-title"));
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    heading->setMaximumWidth(contentWidth);
    outer->addWidget(heading);
    outer->addWidget(gap(16, dialog));

    m_contentWidget = new QWidget;
    m_contentWidget->setObjectName(QStringLiteral("dialog-content"));
    m_contentWidget->setFixedWidth(contentWidth);
    m_content = new QVBoxLayout(m_contentWidget);
    m_content->setContentsMargins(0, 0, 0, 0);
    m_content->setSpacing(0);
    m_scroll = growingScroll(m_contentWidget, dialog);
    m_scroll->setObjectName(QStringLiteral("dialog-scroll"));
    outer->addWidget(m_scroll, 1);

    m_actions = new QHBoxLayout;
    m_actions->setContentsMargins(0, 16, 0, 0);
    m_actions->setSpacing(8);
    m_actions->addStretch(1);
    outer->addLayout(m_actions);
}

}  // namespace quorvane
