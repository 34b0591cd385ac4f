#include "app/interface/workspace/workspace_view.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/record_icons.h"
#include "app/interface/screen_hooks.h"
#include "app/interface/workspace/record_detail.h"
#include "app/interface/workspace/record_list.h"

namespace quorvane {

namespace {

constexpr int kListWidth = 302;

// The list column in the wide layout: surface colour with a divider rule on its right edge.
class ListColumn : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const VaultTheme& theme = activeVaultTheme();
        painter.fillRect(rect(), theme.surface);
        painter.fillRect(QRect(width() - 1, 0, 1, height()), theme.outline);
    }
};

}  // namespace

WorkspaceView::WorkspaceView(VaultHomeState& state, QWidget* parent) : QWidget(parent), m_state(state)
{
    setObjectName(QStringLiteral("workspace"));
    buildUi();
    connect(&m_state, &VaultHomeState::rebuilt, this, &WorkspaceView::refresh);
}

void WorkspaceView::buildUi()
{
    m_layout = new QHBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_compact = m_state.compactNavigation();
    if (!m_compact) {
        auto* column = new ListColumn(this);
        column->setObjectName(QStringLiteral("record-list-column"));
        column->setFixedWidth(kListWidth);
        auto* inner = new QHBoxLayout(column);
        inner->setContentsMargins(0, 0, 1, 0);
        m_list = new RecordListPanel(m_state, column);
        inner->addWidget(m_list);
        m_layout->addWidget(column);
    }
    refresh();
}

void WorkspaceView::replace(QPointer<QWidget>& slot, QWidget* widget, int stretch)
{
    if (slot) {
        // The old widget may hold the control whose click caused this change.
        slot->hide();
        slot->deleteLater();
    }
    slot = widget;
    if (widget)
        m_layout->addWidget(widget, stretch);
}

void WorkspaceView::refresh()
{
    if (m_state.compactNavigation() != m_compact)
        return;  // the home screen builds a new workspace for the other layout
    // The wide layout's list refreshed first on this rebuild (it connected to `rebuilt` before
    // this view did) and has just picked the shown record from its one filtering.
    const std::optional<VaultRecord> shown = !m_compact && m_list ? m_list->shownRecord() : m_state.record();

    if (m_compact) {
        if (shown) {
            if (m_list) {
                QPointer<QWidget> list(m_list.data());
                replace(list, nullptr, 0);
                m_list = nullptr;
            }
            if (m_detail && m_detail->record().id == shown->id) {
                m_detail->setRecord(*shown);
            } else {
                QPointer<QWidget> old(m_detail.data());
                auto* detail = new RecordDetailView(m_state, *shown, this);
                replace(old, detail, 1);
                m_detail = detail;
            }
        } else {
            if (m_detail) {
                QPointer<QWidget> old(m_detail.data());
                replace(old, nullptr, 0);
                m_detail = nullptr;
            }
            if (!m_list) {
                QPointer<QWidget> none;
                auto* list = new RecordListPanel(m_state, this);
                replace(none, list, 1);
                m_list = list;
            }
        }
        return;
    }

    if (shown) {
        if (m_empty)
            replace(m_empty, nullptr, 0);
        // Another record is drawn into the same view: while a search runs the first match changes
        // with many keystrokes, and a view made anew each time costs a whole new scroll area.
        if (m_detail) {
            m_detail->setRecord(*shown);
        } else {
            QPointer<QWidget> old(m_detail.data());
            auto* detail = new RecordDetailView(m_state, *shown, this);
            replace(old, detail, 1);
            m_detail = detail;
        }
        return;
    }
    // The last shown record went (deleted, or out of the list by its own change) while a control
    // of its detail had the focus: the empty pane's "New record" takes it in that place, where
    // hiding the detail would drop it out to the top of the window.
    const bool focusInDetail = m_detail && m_detail->isAncestorOf(QApplication::focusWidget());
    if (m_detail) {
        QPointer<QWidget> old(m_detail.data());
        replace(old, nullptr, 0);
        m_detail = nullptr;
    }
    if (!m_empty) {
        QPushButton* create = vaultButton(QStringLiteral("New record"), ButtonKind::Filled);
        create->setObjectName(QStringLiteral("empty-new-record"));
        create->setIcon(symbolIcon(Symbol::Plus, activeVaultTheme().onPrimary));
        create->setEnabled(bool(screenHooks().editRecord));
        VaultHomeState& state = m_state;
        connect(create, &QPushButton::clicked, create, [&state] {
            if (screenHooks().editRecord)
                screenHooks().editRecord(state, std::nullopt);
        });
        QWidget* empty = m_state.empty(QStringLiteral("A place for every secret"),
                                       QStringLiteral("Select a record to view it, or create your first credential."),
                                       {}, create);
        empty->setObjectName(QStringLiteral("workspace-empty"));
        replace(m_empty, empty, 1);
    }
    if (focusInDetail) {
        // Shown now rather than on the layout's later turn: only a shown control takes the focus.
        m_empty->show();
        QWidget* create = m_empty->findChild<QWidget*>(QStringLiteral("empty-new-record"));
        if (create && create->isEnabled())
            create->setFocus(Qt::OtherFocusReason);
    }
}

namespace Workspace {

QWidget* workspace(VaultHomeState& state)
{
    return new WorkspaceView(state);
}

}  // namespace Workspace

}  // namespace quorvane
