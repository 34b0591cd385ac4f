#include "app/interface/pages/page_frame.h"

#include <QApplication>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "base/errors.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/pages/devices_page.h"
#include "app/interface/pages/page_hooks.h"
#include "app/interface/pages/settings_page.h"
#include "app/interface/pages/sync_page.h"

namespace quorvane {

namespace {

// The largest width a page column takes; wider windows leave the rest of the row empty.
constexpr int kPageMaxWidth = 920;

QWidget* unavailablePage(VaultHomeState& state, const QString& title)
{
    return state.empty(title, QStringLiteral("This page is not available in this version."));
}

QWidget* hooked(VaultHomeState& state, const PageHooks::PageBuilder& builder, const QString& title)
{
    return builder ? builder(state) : unavailablePage(state, title);
}

QCoro::Task<> runLaunched(QPointer<VaultHomeState> state, std::function<QCoro::Task<>()> action)
{
    std::optional<QString> failure;
    try {
        co_await action();
    } catch (const std::exception& thrown) {
        failure = Pages::withoutBadState(errorText(thrown));
    } catch (...) {
        failure = QStringLiteral("Unexpected failure");
    }
    if (failure && state)
        state->toast(*failure);
}

QCoro::Task<> runQuietCopy(QPointer<VaultHomeState> state, QString value, QString label)
{
    if (!state)
        co_return;
    try {
        co_await state->copy(std::move(value), std::move(label));
    } catch (...) {
        // The host refused or is absent: the clipboard is unchanged and there is nothing to say.
    }
}

}  // namespace

namespace Pages {

QString withoutBadState(const QString& text)
{
    return withoutFirst(text, QStringLiteral("Bad state: "));
}

void launch(VaultHomeState& state, std::function<QCoro::Task<>()> action)
{
    runLaunched(QPointer<VaultHomeState>(&state), std::move(action));
}

void copyQuietly(VaultHomeState& state, QString value, QString label)
{
    runQuietCopy(QPointer<VaultHomeState>(&state), std::move(value), std::move(label));
}

QWidget* pageFor(VaultHomeState& state, const QString& page)
{
    PageHooks& hooks = pageHooks();
    const bool personal = state.s().sampleMode() || state.workspace == QLatin1String("local");
    if (page == QLatin1String("group"))
        return personal ? hooked(state, hooks.groupPage, QStringLiteral("Group"))
                        : hooked(state, hooks.organizationWorkspace, QStringLiteral("Organization access"));
    if (page == QLatin1String("org"))
        return personal ? hooked(state, hooks.overviewPage, QStringLiteral("Overview"))
                        : hooked(state, hooks.organizationWorkspace, QStringLiteral("Organization access"));
    if (page == QLatin1String("members"))
        return hooked(state, hooks.organizationMembersPage, QStringLiteral("Organization members and roles"));
    if (page == QLatin1String("administration"))
        return hooked(state, hooks.organizationAdministrationPage, QStringLiteral("Administration"));
    if (page == QLatin1String("servers"))
        return hooked(state, hooks.serversPage, QStringLiteral("Servers"));
    if (page == QLatin1String("join"))
        return hooked(state, hooks.joinPage, QStringLiteral("Join"));
    if (page == QLatin1String("invites"))
        return hooked(state, hooks.invitationsPage, QStringLiteral("Invitations"));
    if (page == QLatin1String("devices"))
        return devicesPage(state);
    if (page == QLatin1String("sync"))
        return syncPage(state);
    return settingsPage(state);
}

QWidget* pageContent(VaultHomeState& state)
{
    return framedPage(state, [](VaultHomeState& state) { return pageFor(state, state.page); });
}

QWidget* framedPage(VaultHomeState& state, std::function<QWidget*(VaultHomeState&)> build)
{
    auto* frame = new PageFrame(state, [build = std::move(build)](VaultHomeState& state) {
        const bool compact = state.compactNavigation();
        auto* column = new QWidget;
        column->setMaximumWidth(kPageMaxWidth);
        auto* layout = new QVBoxLayout(column);
        if (compact)
            layout->setContentsMargins(16, 16, 16, 24);
        else
            layout->setContentsMargins(32, 26, 32, 36);
        layout->setSpacing(0);
        auto* address = new QLabel(state.serverUrl(), column);
        address->setObjectName(QStringLiteral("page-address"));
        setTextStyle(address, TextStyle::Small);
        layout->addWidget(address);
        layout->addWidget(gap(6, column));
        QWidget* page = build(state);
        page->setParent(column);
        layout->addWidget(page);
        layout->addStretch(1);

        auto* outer = new QWidget;
        auto* row = new QHBoxLayout(outer);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(column, 1, Qt::AlignTop);
        row->addStretch(0);
        column->setParent(outer);
        return outer;
    });
    frame->setObjectName(QStringLiteral("page-frame"));
    return frame;
}

QWidget* heading(VaultHomeState& state, const QString& title, const QString& subtitle, QWidget* action)
{
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("page-heading"));
    auto* outer = new QVBoxLayout(block);
    outer->setContentsMargins(0, 0, 0, 22);
    outer->setSpacing(0);

    auto* titleBlock = new QWidget(block);
    auto* titles = new QVBoxLayout(titleBlock);
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(4);
    QLabel* titleLabel = sectionTitle(title, titleBlock);
    titleLabel->setObjectName(QStringLiteral("page-title"));
    titleLabel->setWordWrap(true);
    titles->addWidget(titleLabel);
    auto* subtitleLabel = new QLabel(subtitle, titleBlock);
    subtitleLabel->setObjectName(QStringLiteral("page-subtitle"));
    subtitleLabel->setWordWrap(true);
    setTextStyle(subtitleLabel, TextStyle::Small);
    titles->addWidget(subtitleLabel);

    if (!action) {
        outer->addWidget(titleBlock);
        return block;
    }
    action->setParent(block);
    if (state.compactNavigation()) {
        outer->addWidget(titleBlock);
        outer->addSpacing(12);
        outer->addWidget(action, 0, Qt::AlignLeft);
    } else {
        auto* row = new QHBoxLayout;
        row->setSpacing(16);
        row->addWidget(titleBlock, 1);
        row->addWidget(action, 0, Qt::AlignVCenter);
        outer->addLayout(row);
    }
    return block;
}

}  // namespace Pages

// --- PageFrame ----------------------------------------------------------------------------------------

PageFrame::PageFrame(VaultHomeState& state, Builder build, QWidget* parent)
    : QScrollArea(parent), m_state(state), m_build(std::move(build))
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not a stop of its own for Tab, where nothing would show the focus: Tab goes on to the page's
    // controls, and the frame scrolls to show each. It keeps click focus: it holds the focus that
    // waits for a control to be enabled again (see refocus).
    setFocusPolicy(Qt::ClickFocus);
    viewport()->setAutoFillBackground(false);
    connect(&state, &VaultHomeState::rebuilt, this, &PageFrame::scheduleRebuild);
    rebuildNow();
}

QWidget* PageFrame::keep(const QString& key, const std::function<QWidget*()>& make)
{
    return KeptElements::keep(key, make);
}

void PageFrame::scheduleRebuild()
{
    if (m_pending)
        return;
    m_pending = true;
    // A rebuild is often asked for from inside a control's own signal; replacing the page then
    // would delete the control while it still runs.
    QTimer::singleShot(0, this, [this] {
        if (m_pending)
            rebuildNow();
    });
}

void PageFrame::rebuildNow()
{
    m_pending = false;
    const int scrolled = verticalScrollBar()->value();
    // Every store change rebuilds the page. Moving a kept element takes the keyboard focus from
    // it, and a control made anew is another widget: either way the focus would fall out of the
    // page and the next Tab would land on the window's own buttons.
    QPointer<QWidget> focused = QApplication::focusWidget();
    const bool keptFocus = m_kept.holdsFocus(focused);
    const FocusHandover handover = focused && focused == this ? m_waiting
                                   : keptFocus                ? FocusHandover(nullptr)
                                                              : FocusHandover(widget(), focused);
    // While a dialog over the page holds the focus, the control the frame waits for still waits.
    if (!focused || focused == this || isAncestorOf(focused))
        m_waiting = FocusHandover(nullptr);
    QWidget* old = takeWidget();
    if (old) {
        old->hide();
        old->deleteLater();
    }
    QWidget* page = m_kept.rebuild(this, [this] { return m_build(m_state); });
    page->setAutoFillBackground(false);
    setWidget(page);
    refocus(page, keptFocus ? focused.data() : nullptr, handover);
    if (scrolled > 0) {
        QPointer<PageFrame> self(this);
        QTimer::singleShot(0, this, [self, scrolled] {
            if (self)
                self->verticalScrollBar()->setValue(scrolled);
        });
    }
}

void PageFrame::focusInEvent(QFocusEvent* event)
{
    QScrollArea::focusInEvent(event);
    // A dialog handing the focus back: the control it waited for takes it, if enabled again.
    if (event->reason() == Qt::PopupFocusReason && widget()) {
        const FocusHandover waiting = m_waiting;
        m_waiting = FocusHandover(nullptr);
        refocus(widget(), nullptr, waiting);
    }
}

void PageFrame::focusOutEvent(QFocusEvent* event)
{
    QScrollArea::focusOutEvent(event);
    // Moved on by the user: nothing waits any more. A dialog opening (a popup) or another window
    // becoming active leaves the wait as it is.
    if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason)
        m_waiting = FocusHandover(nullptr);
}

void PageFrame::refocus(QWidget* page, QWidget* kept, const FocusHandover& handover)
{
    QWidget* successor = kept ? kept : handover.successorIn(page);
    if (!successor || successor->focusPolicy() == Qt::NoFocus)
        return;
    if (!successor->isEnabled()) {
        // Disabled for now (as "Sync now" during a pass): the focus waits in the page.
        m_waiting = handover;
        setFocus(Qt::OtherFocusReason);
        return;
    }
    // Shown now rather than on the layout's own later turn, so the control can take the focus.
    page->show();
    successor->setFocus(Qt::OtherFocusReason);
}

}  // namespace quorvane
