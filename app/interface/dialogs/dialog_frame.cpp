#include "app/interface/dialogs/dialog_frame.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/interface/design.h"

namespace quorvane {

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

    m_scroll = new QScrollArea(dialog);
    m_scroll->setObjectName(QStringLiteral("dialog-scroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_contentWidget = new QWidget;
    m_contentWidget->setObjectName(QStringLiteral("dialog-content"));
    m_contentWidget->setFixedWidth(contentWidth);
    m_content = new QVBoxLayout(m_contentWidget);
    m_content->setContentsMargins(0, 0, 0, 0);
    m_content->setSpacing(0);
    m_scroll->setWidget(m_contentWidget);
    m_scroll->setFixedWidth(contentWidth + 2);
    outer->addWidget(m_scroll, 1);

    m_actions = new QHBoxLayout;
    m_actions->setContentsMargins(0, 16, 0, 0);
    m_actions->setSpacing(8);
    m_actions->addStretch(1);
    outer->addLayout(m_actions);
}

void DialogFrame::fit(int maxHeight)
{
    m_contentWidget->adjustSize();
    m_scroll->setMinimumHeight(std::min(m_contentWidget->sizeHint().height(), maxHeight));
}

}  // namespace quorvane
