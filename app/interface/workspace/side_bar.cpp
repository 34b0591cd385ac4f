/*
 * Builds the side bar from plain widgets: a header with the server, a scrolling list of entries
 * and groups, and a footer with the identity and the lock button. The state's rebuilt signal leads
 * to refresh(), which compares a text signature with the last one and, if they differ, builds new
 * content, carries the scroll position and the focus over and retires the old content. Clicks do
 * not change the state directly: they queue a step through later(), because a change can bring a
 * rebuild that removes the clicked row.
 */
#include "app/interface/workspace/side_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/focus_handover.h"
#include "app/interface/home_state.h"
#include "app/interface/record_icons.h"
#include "app/interface/vault_home.h"
#include "app/interface/workspace/elided_label.h"
#include "app/interface/workspace/selectable_row.h"
#include "app/organization/connection/organization_connections.h"

namespace quorvane {

namespace {

// Pixels: the height of entries and group rows, the extra left margin per level of nesting, and
// the side of the expander, whose space is also kept on groups without one.
constexpr int kRowHeight = 34;
constexpr int kIndent = 13;
constexpr int kExpanderWidth = 18;

QColor muted()
{
    return activeVaultTheme().smallBody;
}

// The element key of an entry: its label in lower-case words joined by hyphens.
QString entryKey(const QString& label)
{
    // "Devices & sessions" becomes nav-devices-sessions: the first space adds a hyphen, the
    // ampersand and the second space add none because the key already ends in one. Marks at the
    // start add nothing while the key is empty, and a hyphen left at the end is cut off below.
    // Rewording a label therefore changes its entry's object name.
    QString key;
    for (const QChar c : label.toLower()) {
        if (c.isLetterOrNumber())
            key.append(c);
        else if (!key.endsWith(QLatin1Char('-')) && !key.isEmpty())
            key.append(QLatin1Char('-'));
    }
    while (key.endsWith(QLatin1Char('-')))
        key.chop(1);
    return QStringLiteral("nav-") + key;
}

QLabel* symbolLabel(Symbol symbol, QColor colour, int size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    // The colour is drawn into the pixmap, so a label does not follow a later theme change; the
    // panel is rebuilt for that, as signature() includes the theme.
    label->setPixmap(symbolIcon(symbol, colour).pixmap(size, size));
    label->setFixedSize(size, size);
    return label;
}

// The circular avatar with one upper-case letter.
class Avatar : public QWidget {
public:
    Avatar(const QString& letter, QWidget* parent) : QWidget(parent), m_letter(letter)
    {
        setFixedSize(28, 28);
        // The letter is painted by hand and not held by a label, so assistive tools need it as a
        // name.
        setAccessibleName(letter);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = QColor::fromRgba(kJade);
        fill.setAlphaF(0.18);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(rect());
        // The pen was off for the disc, and text is drawn with the pen, so it is set again here.
        painter.setPen(QColor::fromRgba(kJade));
        painter.setFont(vaultFont(12, QFont::DemiBold));
        painter.drawText(rect(), Qt::AlignCenter, m_letter);
    }

private:
    QString m_letter;
};

}  // namespace

SideBarPanel::SideBarPanel(VaultHomeState& state, QWidget* parent) : QWidget(parent), m_state(state)
{
    setObjectName(QStringLiteral("side-bar-panel"));
    // The first content is built here, without waiting for a signal. The panel keeps only a
    // reference to the state, so the state must outlive it.
    buildUi();
    connect(&m_state, &VaultHomeState::rebuilt, this, &SideBarPanel::refresh);
}

void SideBarPanel::buildUi()
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    refresh();
}

QString SideBarPanel::signature() const
{
    // One string made from the values the panel shows or branches on. Whatever the panel newly
    // shows must be added here too, or a change to it alone will not bring a rebuild.
    const VaultStore& store = m_state.s();
    // A missing group is written as a control character, which keeps it apart from an empty id. A
    // flag that is off leaves an empty part, so the parts after it keep their places. Of the load
    // notices only the number counts, as only the number is shown.
    QStringList parts{m_state.page,
                      m_state.workspace,
                      m_state.groupId.value_or(QStringLiteral("\x01")),
                      m_state.listFilter,
                      m_state.serverName(),
                      m_state.serverUrl(),
                      store.name,
                      QString::number(store.loadNotices().size()),
                      store.sampleMode() ? QStringLiteral("sample") : QString(),
                      m_state.browsable() ? QStringLiteral("open") : QString(),
                      activeVaultTheme().dark ? QStringLiteral("dark") : QStringLiteral("light")};
    // The prefix marks these ids as expanded groups; how many there are varies, and the same ids
    // come again in the group list below.
    for (const QString& id : m_state.expandedGroups)
        parts.append(QStringLiteral("e:") + id);
    // The last two flags decide whether the entries "Lock organization" and "Administration"
    // exist, so a change in either must alter the signature.
    if (const OrganizationAccess* access = m_state.activeOrganization())
        parts << QStringLiteral("org") << access->key() << QString::number(access->notices.size())
              << (access->personal() ? QStringLiteral("p") : QString())
              << (m_state.remoteVaultOpen() ? QStringLiteral("o") : QString())
              << (m_state.administersOrganization(*access) ? QStringLiteral("a") : QString());
    // Groups are drawn in the store's order, so a mere reordering changes the signature as well.
    for (const VaultGroup& group : store.groups)
        parts << group.id << group.name << group.server << group.parent.value_or(QStringLiteral("\x01"))
              << (group.restricted ? QStringLiteral("r") : QString());
    // Only the group of a record matters here, for the counters on the group rows. Moving a record
    // to another group changes one part; editing its title changes none and brings no rebuild.
    for (const VaultRecord& record : store.records)
        parts << record.group.value_or(QString());
    // The separator keeps neighbours apart: without it the parts "ab", "c" and "a", "bc" would
    // give the same text.
    return parts.join(QChar(0x1f));
}

void SideBarPanel::refresh()
{
    const QString now = signature();
    // Before the first build there is no content, and the build must go on whatever the signature
    // says.
    if (now == m_signature && m_content)
        return;
    m_signature = now;
    // Read now, while m_scroll is still the old scroll area; it is replaced below. The first build
    // starts at 0.
    const int scrolled = m_scroll ? m_scroll->verticalScrollBar()->value() : 0;
    // An entry chosen with the keyboard keeps the focus: its successor in the new content takes it
    // before the old content goes, so the next Tab or Enter goes on from where the user was.
    const FocusHandover focus(m_content);
    // Kept aside because m_content is about to point at the new content; null on the first build.
    const QPointer<QWidget> old = m_content;
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    column->addWidget(divider(content));
    m_scroll = new QScrollArea(content);
    m_scroll->setObjectName(QStringLiteral("side-bar-list"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not a stop of its own for Tab, where nothing would show the focus: Tab goes on to the entries
    // inside, and the list scrolls to show each.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    // The list comes without a parent; the scroll area takes ownership of it here, as the layouts
    // do with the header and the footer.
    m_scroll->setWidget(buildList());
    m_scroll->viewport()->setAutoFillBackground(false);
    // setWidget() turns background filling on for the widget it is given, so this has to come
    // after it.
    m_scroll->widget()->setAutoFillBackground(false);
    column->addWidget(m_scroll, 1);
    column->addWidget(divider(content));
    column->addWidget(buildFooter());
    m_layout->addWidget(content);
    m_content = content;
    m_scroll->verticalScrollBar()->setValue(scrolled);
    focus.handTo(content);
    if (old) {
        // The old content may hold the row whose click caused this rebuild.
        old->hide();
        // hide() takes the old content off the screen at once, while the deletion waits for the
        // event loop, so a handler still running inside it can finish.
        old->deleteLater();
    }
}

void SideBarPanel::later(std::function<void(VaultHomeState&)> step)
{
    // The step runs on a later turn of the event loop, when the click's handler has returned. The
    // timer hangs on the state and not on the panel: the step still runs if the panel goes in
    // between, and is dropped if the state does. A step must therefore use the state it is given
    // and not capture the panel.
    QPointer<VaultHomeState> state(&m_state);
    QTimer::singleShot(0, &m_state, [state, step = std::move(step)] {
        if (state)
            step(*state);
    });
}

QWidget* SideBarPanel::buildHeader()
{
    // The outer lambda uses the panel, but only during the click itself; the queued one inside
    // captures nothing and works on the state passed to it.
    auto* row = new SelectableRow(
        [this] {
            later([](VaultHomeState& state) {
                if (state.home())
                    state.home()->setDrawerOpen(false);
                Dialogs::chooseServer(state);
            });
        },
        false);
    row->setObjectName(QStringLiteral("workspace-header"));
    row->setAccessibleName(QStringLiteral("Switch workspace"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 14, 14, 14);
    layout->setSpacing(10);
    layout->addWidget(symbolLabel(Symbol::Building, QColor::fromRgba(kJade), 20, row));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new ElidedLabel(m_state.serverName(), row);
    name->setObjectName(QStringLiteral("workspace-name"));
    name->setFont(vaultFont(13, QFont::DemiBold));
    texts->addWidget(name);
    QString url = m_state.serverUrl();
    // The scheme is 8 characters long and is left out to save room. Any other scheme stays
    // visible.
    if (const qsizetype at = url.indexOf(QStringLiteral("https://")); at >= 0)
        url.remove(at, 8);
    auto* where = new ElidedLabel(url, row);
    where->setObjectName(QStringLiteral("workspace-url"));
    setTextStyle(where, TextStyle::Small);
    texts->addWidget(where);
    layout->addLayout(texts, 1);
    layout->addWidget(symbolLabel(Symbol::ChevronUpDown, muted(), 16, row));
    return row;
}

// Builds one entry. A click queues a single step that closes the drawer, closes the detail and
// then runs the action, so the action finds detailOpen already false and may set it anew. The
// label serves as text, accessible name and, through entryKey(), object name.
QWidget* SideBarPanel::nav(const QString& label, int symbol, bool highlighted, std::function<void()> action,
                           QColor color)
{
    auto* row = new SelectableRow(
        [this, action = std::move(action)] {
            // The action is copied into the step, because the row, and with it the outer lambda,
            // may be gone when the step runs.
            later([action](VaultHomeState& state) {
                if (state.home())
                    state.home()->setDrawerOpen(false);
                state.detailOpen = false;
                action();
            });
        },
        highlighted);
    row->setObjectName(entryKey(label));
    row->setAccessibleName(label);
    row->setFixedHeight(kRowHeight);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 0, 12, 0);
    layout->setSpacing(10);
    // An invalid colour means that none was given. A given colour wins over the highlight: "Short
    // passwords" stays amber while it is chosen.
    const QColor iconColour = color.isValid() ? color : highlighted ? QColor::fromRgba(kJade) : muted();
    layout->addWidget(symbolLabel(Symbol(symbol), iconColour, 16, row));
    auto* text = new ElidedLabel(label, row);
    text->setFont(vaultFont(12.5, highlighted ? QFont::Medium : QFont::Normal));
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, highlighted ? activeVaultTheme().onSurface : muted());
    text->setPalette(palette);
    layout->addWidget(text, 1);
    return row;
}

QWidget* SideBarPanel::buildList()
{
    // Builds the list from top to bottom: notices, workspace entries, groups, filters, pages. The
    // order of the addWidget() calls is the order on screen and of the code below.
    VaultStore& store = m_state.s();
    auto* list = new QWidget;
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 10, 0, 12);
    layout->setSpacing(0);
    // This helper and the ones below hold the layout and the list by reference, so they may be
    // used only while this function runs.
    auto addNotice = [&](const QString& text, QRgb colour) {
        auto* holder = new QWidget(list);
        auto* box = new QVBoxLayout(holder);
        box->setContentsMargins(12, 4, 12, 4);
        box->addWidget(new Notice(text, QColor::fromRgba(colour), holder));
        layout->addWidget(holder);
    };
    auto caption = [&](const QString& title) {
        layout->addWidget(gap(14, list));
        auto* holder = new QWidget(list);
        auto* box = new QVBoxLayout(holder);
        box->setContentsMargins(16, 0, 16, 6);
        box->addWidget(new Eyebrow(title, holder));
        layout->addWidget(holder);
    };

    if (!store.loadNotices().isEmpty())
        addNotice(QString::number(store.loadNotices().size()) +
                      QStringLiteral(" local records are unreadable. Their encrypted data is preserved; restore a "
                                     "backup to recover them."),
                  kAmber);
    OrganizationAccess* organization = m_state.activeOrganization();
    if (organization && !organization->notices.isEmpty())
        addNotice(QStringLiteral("Security: ") + QString::number(organization->notices.size()) +
                      QStringLiteral(" items or proofs failed validation and were hidden. Review before sharing or "
                                     "rotating keys."),
                  kRed);

    // The actions below capture this reference, not the panel. It stands for the state object
    // itself, so it stays good after the function has returned and after the panel has been
    // replaced.
    VaultHomeState& state = m_state;
    // "Personal vault" and "All records" are marked only while the workspace page is shown; on the
    // settings page, for instance, neither is.
    const bool workspacePage = state.page == QLatin1String("workspace");
    layout->addWidget(nav(QStringLiteral("Personal vault"), int(Symbol::Person),
                          state.workspace == QLatin1String("local") && workspacePage,
                          [&state] {
                              state.mutate([&state] {
                                  state.server(QStringLiteral("local"));
                                  // The group and the record chosen so far belong to the view
                                  // being left, so they are cleared together with the switch.
                                  state.groupId.reset();
                                  state.recordId.reset();
                                  state.detailOpen = false;
                                  state.listFilter.clear();
                                  state.page = QStringLiteral("workspace");
                              });
                          },
                          QColor::fromRgba(kAmber)));
    if (organization) {
        // The id is copied for the action, which runs later and should not rely on the
        // organization pointer still being good.
        const QString serverId = organization->serverId;
        layout->addWidget(nav(QStringLiteral("Organization access"), int(Symbol::Building), false, [&state, serverId] {
            state.mutate([&state, serverId] {
                state.server(serverId);
                state.groupId.reset();
                state.recordId.reset();
                state.detailOpen = false;
                state.page = QStringLiteral("workspace");
                state.remoteVaultWasOpen = false;
            });
        }));
        if (state.remoteVaultOpen()) {
            // The action keeps the key and looks the organization up again when it runs. If the
            // organization is gone by then, nothing is locked.
            const QString key = organization->key();
            layout->addWidget(nav(QStringLiteral("Lock organization"), int(Symbol::LockClosed), false, [&state, key] {
                OrganizationConnections& connections = state.s().organizationConnections();
                if (OrganizationAccess* access = connections.organization(key))
                    connections.lock(*access);
            }));
        }
    }
    // In the local workspace this entry is not needed, because "Personal vault" already clears the
    // group and the filter.
    if (state.workspace != QLatin1String("local"))
        layout->addWidget(nav(QStringLiteral("All records"), int(Symbol::Grid),
                              !state.groupId && workspacePage && state.listFilter.isEmpty(), [&state] {
                                  state.mutate([&state] {
                                      state.groupId.reset();
                                      state.listFilter.clear();
                                      state.page = QStringLiteral("workspace");
                                  });
                              }));

    caption(QStringLiteral("Groups"));
    // When the workspace cannot be browsed, the caption and the button stay, but no groups are
    // listed and the button is disabled.
    const bool browsable = state.browsable();
    if (browsable) {
        for (const VaultGroup& group : store.groups) {
            // Only groups without a parent start a tree here; subgroups are reached through their
            // parents in groupNode().
            if (group.server != state.workspace || group.parent)
                continue;
            // The path holds the ancestors on one branch, so each tree starts with an empty one.
            std::set<const VaultGroup*> path;
            groupNode(layout, group, 0, path);
        }
    }
    auto* newGroupHolder = new QWidget(list);
    auto* newGroupBox = new QHBoxLayout(newGroupHolder);
    newGroupBox->setContentsMargins(10, 4, 12, 0);
    QPushButton* newGroup = vaultButton(QStringLiteral("New group or subgroup"), ButtonKind::Text, newGroupHolder);
    newGroup->setObjectName(QStringLiteral("new-group"));
    newGroup->setIcon(symbolIcon(Symbol::Plus, QColor::fromRgba(kJade)));
    newGroup->setEnabled(browsable);
    connect(newGroup, &QPushButton::clicked, this, [this] {
        later([](VaultHomeState& state) { Dialogs::editGroup(state); });
    });
    newGroupBox->addWidget(newGroup);
    newGroupBox->addStretch(1);
    layout->addWidget(newGroupHolder);

    caption(QStringLiteral("Filters"));
    // A filter and a group exclude each other: choosing a filter clears the group here, and
    // choosing a group clears the filter in groupNode().
    auto filter = [&](const QString& label, Symbol symbol, const QString& value, QColor colour = {}) {
        layout->addWidget(nav(label, int(symbol), state.listFilter == value, [&state, value] {
            state.mutate([&state, value] {
                state.listFilter = value;
                state.groupId.reset();
                state.page = QStringLiteral("workspace");
            });
        }, colour));
    };
    filter(QStringLiteral("Favorites"), Symbol::Star, QStringLiteral("favorites"));
    filter(QStringLiteral("Recently changed"), Symbol::History, QStringLiteral("recent"));
    filter(QStringLiteral("Short passwords"), Symbol::Warning, QStringLiteral("weak"), QColor::fromRgba(kAmber));

    caption(QStringLiteral("Workspace"));
    // The name is both the page to go to and the value compared with the current page, so an entry
    // is marked once its page is shown.
    auto page = [&](const QString& label, Symbol symbol, const QString& name) {
        layout->addWidget(nav(label, int(symbol), state.page == name, [&state, name] { state.navigate(name); }));
    };
    page(QStringLiteral("Organization"), Symbol::Building, QStringLiteral("org"));
    if (organization && state.administersOrganization(*organization))
        page(QStringLiteral("Administration"), Symbol::Settings, QStringLiteral("administration"));
    page(QStringLiteral("Invitations"), Symbol::Mail, QStringLiteral("invites"));
    page(QStringLiteral("Manage servers"), Symbol::ServerRack, QStringLiteral("servers"));
    page(QStringLiteral("Devices & sessions"), Symbol::Devices, QStringLiteral("devices"));
    page(QStringLiteral("Sync & activity"), Symbol::Sync, QStringLiteral("sync"));
    // Takes up the spare height, so a short list stays at the top.
    layout->addStretch(1);
    return list;
}

// Adds the row of one group and, if it is expanded, the rows of its children below it, depth
// first. The path holds the groups from the root down to this one by address, not by id. Example:
// two groups have the id 7 and the second also has the parent 7. The second then finds itself
// among its children, and the recursion stops there because its address is already on the path.
void SideBarPanel::groupNode(QVBoxLayout* layout, const VaultGroup& group, int depth,
                             std::set<const VaultGroup*>& path)
{
    // Groups with repeated ids could make a node its own descendant: never draw a group twice on
    // one path.
    if (!path.insert(&group).second)
        return;
    VaultHomeState& state = m_state;
    const QList<VaultGroup>& groups = state.s().groups;
    // Needed for a collapsed group too, to know whether it gets an expander. The pointers lead
    // into the store's list, which must not change while the rows are built.
    QList<const VaultGroup*> children;
    for (const VaultGroup& candidate : groups)
        if (candidate.parent == group.id && candidate.server == state.workspace)
            children.append(&candidate);
    const bool expanded = state.expandedGroups.count(group.id) > 0;
    const bool selected = state.groupId == group.id;
    // The click actions keep a copy of the id, because the group itself may have been replaced by
    // the time of a click.
    const QString id = group.id;

    auto* row = new SelectableRow(
        [this, id] {
            later([id](VaultHomeState& state) {
                if (state.home())
                    state.home()->setDrawerOpen(false);
                state.mutate([&state, id] {
                    state.groupId = id;
                    state.detailOpen = false;
                    state.page = QStringLiteral("workspace");
                    state.listFilter.clear();
                    state.recordId.reset();
                });
            });
        },
        selected);
    row->setObjectName(QStringLiteral("group-") + group.id);
    row->setAccessibleName(group.name);
    row->setFixedHeight(kRowHeight);
    auto* box = new QHBoxLayout(row);
    // At depth 2 the left margin is 10 + 13 * 2 = 36 pixels.
    box->setContentsMargins(10 + kIndent * depth, 0, 14, 0);
    box->setSpacing(6);
    if (!children.isEmpty()) {
        // The button lies on the row and takes its own clicks, so folding a group does not also
        // choose it.
        QToolButton* expander = tinyIcon(symbolIcon(expanded ? Symbol::ChevronDown : Symbol::ChevronRight, muted()),
                                         expanded ? QStringLiteral("Collapse") : QStringLiteral("Expand"),
                                         [this, id] {
                                             later([id](VaultHomeState& state) {
                                                 state.mutate([&state, id] {
                                                     // erase() returns how many ids it removed: 1 means
                                                     // the group was expanded and is now collapsed, 0
                                                     // means it was collapsed, so its id is inserted.
                                                     if (!state.expandedGroups.erase(id))
                                                         state.expandedGroups.insert(id);
                                                 });
                                             });
                                         },
                                         row);
        expander->setObjectName(QStringLiteral("group-expander-") + group.id);
        expander->setIconSize(QSize(13, 13));
        expander->setFixedSize(kExpanderWidth, kExpanderWidth);
        box->addWidget(expander);
    } else {
        // Leaves the expander's width empty, so that folder icons on the same level line up.
        box->addSpacing(kExpanderWidth);
    }
    box->addWidget(symbolLabel(Symbol::Folder, selected ? QColor::fromRgba(kJade) : muted(), 15, row));
    auto* name = new ElidedLabel(group.name, row);
    name->setFont(vaultFont(12.5, selected ? QFont::Medium : QFont::Normal));
    box->addWidget(name, 1);
    // A restricted group shows a lock in the place where other groups show their count.
    if (group.restricted) {
        QLabel* mark = symbolLabel(Symbol::LockClosed, QColor::fromRgba(kAmber), 12, row);
        mark->setObjectName(QStringLiteral("group-restricted-") + group.id);
        mark->setToolTip(QStringLiteral("Restricted access"));
        box->addWidget(mark);
    } else {
        // Counts the group's own records; those of its subgroups are counted on their own rows.
        // Each such row walks through all records, so 50 rows over 10,000 records make 500,000
        // comparisons per rebuild, which the signature check in refresh() spares when nothing
        // shown has changed.
        qsizetype count = 0;
        for (const VaultRecord& record : state.s().records)
            if (record.group == group.id)
                ++count;
        auto* counter = new QLabel(QString::number(count), row);
        counter->setObjectName(QStringLiteral("group-count-") + group.id);
        setTextStyle(counter, TextStyle::Small);
        box->addWidget(counter);
    }
    layout->addWidget(row);
    if (expanded)
        for (const VaultGroup* child : children)
            groupNode(layout, *child, depth + 1, path);
    // Taken off again on the way back, so the path holds only ancestors and the group may still
    // appear on another branch.
    path.erase(&group);
}

QWidget* SideBarPanel::buildFooter()
{
    VaultHomeState& state = m_state;
    // The footer lies outside the scroll area, so its entries and the lock button stay in view
    // however long the list is.
    auto* footer = new QWidget;
    auto* layout = new QVBoxLayout(footer);
    layout->setContentsMargins(0, 8, 0, 10);
    layout->setSpacing(0);
    layout->addWidget(nav(QStringLiteral("Join organization"), int(Symbol::Link), state.page == QLatin1String("join"),
                          [&state] { state.navigate(QStringLiteral("join")); }, QColor::fromRgba(kJade)));
    layout->addWidget(nav(QStringLiteral("Security & settings"), int(Symbol::Settings),
                          state.page == QLatin1String("settings"),
                          [&state] { state.navigate(QStringLiteral("settings")); }));

    auto* identity = new QWidget(footer);
    identity->setObjectName(QStringLiteral("identity-row"));
    auto* row = new QHBoxLayout(identity);
    row->setContentsMargins(16, 10, 10, 0);
    row->setSpacing(10);
    const QString name = state.s().name;
    // The avatar shows the first letter in upper case, H for "home", and V when the name is empty,
    // so it is not left blank.
    const QString letter = name.isEmpty() ? QStringLiteral("V") : name.left(1).toUpper();
    auto* avatar = new Avatar(letter, identity);
    avatar->setObjectName(QStringLiteral("identity-avatar"));
    row->addWidget(avatar);
    auto* label = new ElidedLabel(name, identity);
    label->setObjectName(QStringLiteral("identity-name"));
    label->setFont(vaultFont(12.5, QFont::Medium));
    row->addWidget(label, 1);
    // The lock request is queued like the other clicks, so the button is not removed in the middle
    // of its own click.
    QToolButton* lock = tinyIcon(symbolIcon(Symbol::LockClosed), QStringLiteral("Lock all vaults"),
                                 [this] { later([](VaultHomeState& state) { state.requestLock(); }); }, identity);
    lock->setObjectName(QStringLiteral("lock-all-vaults"));
    row->addWidget(lock);
    layout->addWidget(identity);
    return footer;
}

namespace Workspace {

QWidget* sidebar(VaultHomeState& state)
{
    // No parent is passed, so the caller has to place the panel in a layout or under a parent, or
    // delete it.
    return new SideBarPanel(state);
}

}  // namespace Workspace

}  // namespace quorvane
