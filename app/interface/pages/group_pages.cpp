/*
 * Builds the page of a whole workspace and the page of one group from the store as it is at the
 * call. Row lists hold positions into a shared snapshot of the store's lists, so positions and
 * snapshot must stay together. Clicks write the selection into the home screen state inside
 * mutate: the directory leads to a group page, a subgroup to the same page for another group, and
 * a record to the workspace page. Deletion is a chain of coroutines from the question through the
 * store to leaving the page, guarded because the home screen may close on the way. Other handlers
 * hold the state by reference, so it must outlive the pages.
 */
#include "app/interface/pages/group_pages.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/home_state.h"
#include "app/interface/pages/flow_layout.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/pages/page_rows.h"
#include "app/interface/record_icons.h"
#include "app/interface/screen_hooks.h"
#include "app/interface/workspace/visible_records.h"

namespace quorvane {

namespace {

// The workspace key of the personal workspace; any other key gets the organization wording.
const QString kLocal = QStringLiteral("local");

// The workspace's groups as positions in the store's list, in list order.
QList<qsizetype> workspaceGroups(const VaultStore& store, const QString& workspace)
{
    // Positions mean something only for the list they were taken from. With groups of the
    // workspaces local, acme, local, the result for "local" is 0 and 2.
    QList<qsizetype> positions;
    for (qsizetype index = 0; index < store.groups.size(); ++index)
        if (store.groups.at(index).server == workspace)
            positions.append(index);
    return positions;
}

// What the directory says under a group: where it hangs. A parent id that names no group of the
// store still says that the group is not a root.
QString parentText(const QList<VaultGroup>& groups, const VaultGroup& group)
{
    if (!group.parent)
        return QStringLiteral("Root group");
    for (const VaultGroup& candidate : groups)
        if (candidate.id == *group.parent)
            return candidate.name;
    return QStringLiteral("Unknown parent group");
}

// The families are tried in this order, and the style hint steers Qt to another serif face if none
// is installed. The size is in pixels, so the font resolution of the screen does not change it.
QFont numeralFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("Noto Serif"), QStringLiteral("DejaVu Serif"), QStringLiteral("Georgia"),
                      QStringLiteral("Times New Roman"), QStringLiteral("serif")});
    font.setStyleHint(QFont::Serif);
    font.setPixelSize(34);
    return font;
}

// The key becomes the object name of the number label, not of the panel, so the count can be found
// and read directly.
QWidget* countPanel(const QString& caption, qsizetype count, const QString& key)
{
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(new Eyebrow(caption, content));
    auto* number = new QLabel(QString::number(count), content);
    number->setObjectName(key);
    number->setFont(numeralFont());
    layout->addWidget(number);
    return new Panel(content, 18);
}

QWidget* captionRow(const QString& caption, QWidget* parent, QWidget* action = nullptr)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new Eyebrow(caption, row), 1, Qt::AlignVCenter);
    // The action may arrive without a parent; the row takes it over, so it is destroyed with the
    // row. Without an action the caption fills the row alone.
    if (action) {
        action->setParent(row);
        layout->addWidget(action, 0, Qt::AlignVCenter);
    }
    return row;
}

QWidget* memberPanel(const VaultStore& store)
{
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* who = new QHBoxLayout;
    who->setSpacing(12);
    auto* avatar = new QLabel(content);
    avatar->setPixmap(symbolIcon(Symbol::Person, QColor::fromRgba(kJade)).pixmap(26, 26));
    who->addWidget(avatar);
    auto* name = new QLabel(store.name, content);
    name->setObjectName(QStringLiteral("member-name"));
    setTextStyle(name, TextStyle::TitleMedium);
    who->addWidget(name, 1);
    auto* tag = new Tag(store.sampleMode() ? QStringLiteral("Sample member") : QStringLiteral("Local identity"),
                        QColor::fromRgba(kAmber), content);
    tag->setObjectName(QStringLiteral("member-tag"));
    who->addWidget(tag);
    layout->addLayout(who);
    layout->addWidget(gap(14, content));
    auto* notice = new Notice(QStringLiteral("Organization membership, external-sharing policies, and administration are "
                                             "controlled by each organization's server, in that organization's "
                                             "workspace."),
                              QColor::fromRgba(kAmber), content);
    notice->setObjectName(QStringLiteral("member-notice"));
    layout->addWidget(notice);
    auto* panel = new Panel(content, 18);
    panel->setObjectName(QStringLiteral("member-panel"));
    return panel;
}

QPushButton* iconButton(const QString& text, Symbol symbol, ButtonKind kind, const QString& key, QWidget* parent = nullptr)
{
    QPushButton* button = vaultButton(text, kind, parent);
    // Outlined and text buttons get a jade icon. A filled button passes an invalid colour instead,
    // which leaves the choice to symbolIcon.
    button->setIcon(symbolIcon(symbol, kind == ButtonKind::Filled ? QColor() : QColor::fromRgba(kJade)));
    button->setObjectName(key);
    return button;
}

// The group is a copy, since the store's own entry is what gets deleted. The store pointer is not
// guarded and must stay valid until the deletion has finished. If the deletion throws, the
// exception leaves at the await and the selection is untouched, so the user stays on the group's
// page.
QCoro::Task<> deleteAndLeave(QPointer<VaultHomeState> state, VaultStore* store, VaultGroup group)
{
    co_await store->deleteGroup(std::move(group));
    if (state)
        state->mutate([&] {
            // Selection and page change in one mutate. With only the selection cleared, the group
            // page would be left with no group and show its "Choose a group" text.
            state->groupId.reset();
            state->page = QStringLiteral("workspace");
        });
}

// Asks first, then deletes. The state is tested on entry and again after the dialog, because the
// home screen can go away while the question is open.
QCoro::Task<> deleteGroup(QPointer<VaultHomeState> state, VaultGroup group)
{
    if (!state)
        co_return;
    QCoro::Task<bool> asking = Dialogs::ask(*state, QStringLiteral("Delete group?"),
                                            QStringLiteral("Only this empty group will be deleted."),
                                            QStringLiteral("Delete"));
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !state)
        co_return;
    VaultStore* store = &state->s();
    // The action captures values only: a guarded pointer, the store pointer and a copy of the
    // group. It therefore depends on no reference to this coroutine's locals.
    QCoro::Task<> deleting =
        state->perform([state, store, group] { return deleteAndLeave(state, store, group); });
    co_await std::move(deleting);
}

}  // namespace

namespace Pages {

QWidget* organizationPage(VaultHomeState& state)
{
    const VaultStore& store = state.s();
    const bool personal = state.workspace == kLocal;
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("organization-page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QPushButton* join = iconButton(QStringLiteral("Join organization"), Symbol::Link, ButtonKind::Outlined,
                                   QStringLiteral("join-organization"));
    // The button is sender and context at once, so the connection lives exactly as long as the
    // button.
    QObject::connect(join, &QPushButton::clicked, join, [&state] { state.navigate(QStringLiteral("join")); });
    layout->addWidget(heading(state, personal ? QStringLiteral("Your personal workspace") : state.serverName(),
                              personal ? QStringLiteral("Organize local credentials or join an organization.")
                                       : QStringLiteral("Groups, people, and access boundaries."),
                              join));

    const QList<qsizetype> groups = workspaceGroups(store, state.workspace);
    // Counts by workspace, not by group, so records without a group in this workspace are
    // included. This number can be higher than the sum over the group pages.
    qsizetype records = 0;
    for (const VaultRecord& record : store.records)
        if (record.server == state.workspace)
            ++records;
    auto* counts = new QHBoxLayout;
    counts->setSpacing(14);
    counts->addWidget(countPanel(QStringLiteral("Groups"), groups.size(), QStringLiteral("group-count")), 1);
    counts->addWidget(countPanel(QStringLiteral("Records"), records, QStringLiteral("record-count")), 1);
    layout->addLayout(counts);

    layout->addWidget(gap(24, page));
    layout->addWidget(captionRow(QStringLiteral("Group directory"), page));
    layout->addWidget(gap(10, page));
    // The rows keep the group list they were counted from (shared, not copied): a change of the
    // store before the frame rebuilds the page cannot move a row under them.
    const QList<VaultGroup> all = store.groups;
    auto* directory = new PageRowsView(
        int(groups.size()),
        [all, groups](int row) {
            // Two steps from row to group: with positions 0 and 2, row 1 reads entry 2 of the
            // snapshot. Using the row number directly would show groups of other workspaces.
            const VaultGroup& group = all.at(groups.at(row));
            return PageRow{group.id,
                           group.restricted ? symbolIcon(Symbol::LockClosed, QColor::fromRgba(kAmber))
                                            : symbolIcon(Symbol::Folder, QColor::fromRgba(kJade)),
                           group.name, parentText(all, group)};
        },
        [&state](const QString& id) {
            // The id is copied into the inner lambda, because the reference belongs to the caller
            // of the click handler.
            state.mutate([&state, id] {
                state.groupId = id;
                // Closes a record detail left open earlier, so that it does not carry over into
                // the newly chosen group.
                state.detailOpen = false;
                state.page = QStringLiteral("group");
            });
        },
        page);
    directory->setObjectName(QStringLiteral("group-directory"));
    layout->addWidget(directory);

    layout->addWidget(gap(24, page));
    layout->addWidget(captionRow(QStringLiteral("Members & policies"), page));
    layout->addWidget(gap(10, page));
    layout->addWidget(memberPanel(store));
    return page;
}

QWidget* groupPage(VaultHomeState& state)
{
    const VaultGroup* selected = state.group();
    // Without a selected group there is nothing to describe, so a placeholder replaces the whole
    // page.
    if (!selected)
        return state.empty(QStringLiteral("Choose a group"),
                           QStringLiteral("Select a group in the sidebar, then open its details."));
    // A copy, because the handlers and row functions below outlive this call, while the pointer
    // may not survive a change of the store.
    const VaultGroup group = *selected;
    const VaultStore& store = state.s();
    const QList<VaultGroup> all = store.groups;

    // Direct children only: if A holds B and B holds C, the page of A counts one subgroup. A root
    // group has no parent value and so never matches. All groups are searched, and the positions
    // fit the snapshot taken above.
    QList<qsizetype> subgroups;
    for (qsizetype index = 0; index < store.groups.size(); ++index)
        if (store.groups.at(index).parent == group.id)
            subgroups.append(index);
    QList<qsizetype> positions;
    for (qsizetype index = 0; index < store.records.size(); ++index)
        if (store.records.at(index).group == group.id)
            positions.append(index);
    // Shares the store's records instead of copying them.
    const VisibleRecords records(store.records, positions);

    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("group-page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QPushButton* edit = iconButton(QStringLiteral("Edit group"), Symbol::Pencil, ButtonKind::Outlined,
                                   QStringLiteral("edit-group"));
    // The dialog gets the group as the page showed it, not a fresh reading of the store.
    QObject::connect(edit, &QPushButton::clicked, edit, [&state, group] {
        launch(state, [&state, group] { return Dialogs::editGroup(state, group); });
    });
    layout->addWidget(heading(state, group.name,
                              group.description.isEmpty() ? QStringLiteral("A dedicated space for related credentials.")
                                                          : group.description,
                              edit));

    auto* tags = new QWidget(page);
    auto* tagFlow = new FlowLayout(8, 8, tags);
    auto* access = new Tag(group.restricted ? QStringLiteral("Restricted access") : QStringLiteral("Inherits parent access"),
                           QColor::fromRgba(group.restricted ? kAmber : kJade), tags);
    access->setObjectName(QStringLiteral("group-access-tag"));
    tagFlow->addWidget(access);
    auto* recordTag = new Tag(QString::number(records.size()) + QStringLiteral(" records"),
                              activeVaultTheme().smallBody, tags);
    recordTag->setObjectName(QStringLiteral("group-record-count"));
    tagFlow->addWidget(recordTag);
    auto* subgroupTag = new Tag(QString::number(subgroups.size()) + QStringLiteral(" subgroups"),
                                activeVaultTheme().smallBody, tags);
    subgroupTag->setObjectName(QStringLiteral("group-subgroup-count"));
    tagFlow->addWidget(subgroupTag);
    layout->addWidget(tags);
    layout->addWidget(gap(14, page));

    auto* rule = new Notice(group.restricted
                                ? QStringLiteral("Access is managed separately. Parent-group membership does not grant access.")
                                : QStringLiteral("Members inherit access through the parent unless a restricted boundary "
                                                 "stops it."),
                            QColor::fromRgba(group.restricted ? kAmber : kJade), page);
    rule->setObjectName(QStringLiteral("group-access-notice"));
    layout->addWidget(rule);
    layout->addWidget(gap(24, page));

    QPushButton* create = iconButton(QStringLiteral("Create subgroup"), Symbol::Plus, ButtonKind::Text,
                                     QStringLiteral("create-subgroup"));
    // The same dialog as for editing, called without a group. Nothing but the state is passed, so
    // the new group's parent is not chosen here.
    QObject::connect(create, &QPushButton::clicked, create, [&state] {
        launch(state, [&state] { return Dialogs::editGroup(state); });
    });
    layout->addWidget(captionRow(QStringLiteral("Subgroups"), page, create));
    layout->addWidget(gap(10, page));
    if (subgroups.isEmpty()) {
        auto* none = new QLabel(QStringLiteral("No subgroups yet."));
        none->setObjectName(QStringLiteral("no-subgroups"));
        setTextStyle(none, TextStyle::Small);
        layout->addWidget(new Panel(none, 16, page));
    }
    const QString parentName = group.name;
    // The row list is built even when there are no subgroups and is then hidden below, leaving the
    // "No subgroups yet." panel in its place. A click changes only the selected group; the page
    // value is already "group", so the same page is shown for the subgroup.
    auto* subgroupRows = new PageRowsView(
        int(subgroups.size()),
        [all, subgroups, parentName](int row) {
            const VaultGroup& subgroup = all.at(subgroups.at(row));
            return PageRow{subgroup.id, symbolIcon(Symbol::Folder, QColor::fromRgba(kJade)), subgroup.name,
                           subgroup.restricted ? QStringLiteral("Restricted access")
                                               : QStringLiteral("Inherits from ") + parentName};
        },
        [&state](const QString& id) { state.mutate([&state, id] { state.groupId = id; }); }, page);
    subgroupRows->setObjectName(QStringLiteral("subgroup-rows"));
    subgroupRows->setVisible(!subgroups.isEmpty());
    layout->addWidget(subgroupRows);

    layout->addWidget(gap(24, page));
    layout->addWidget(captionRow(QStringLiteral("Records"), page));
    layout->addWidget(gap(10, page));
    auto* recordRows = new PageRowsView(
        int(records.size()),
        [records](int row) {
            const VaultRecord& record = records.at(row);
            return PageRow{record.id, symbolIcon(Symbol::Key, QColor::fromRgba(kJade)), record.title,
                           record.subtitle(), false};
        },
        [&state](const QString& id) {
            // All four values change together: the record, the open detail and the workspace page
            // that shows it. The selected group is left as it is.
            state.mutate([&state, id] {
                state.recordId = id;
                // The compact layout shows a chosen record over the list.
                state.detailOpen = true;
                state.page = QStringLiteral("workspace");
            });
        },
        page);
    recordRows->setObjectName(QStringLiteral("group-records"));
    layout->addWidget(recordRows);
    layout->addWidget(gap(18, page));

    auto* actions = new QWidget(page);
    auto* actionFlow = new FlowLayout(10, 8, actions);
    QPushButton* add = iconButton(QStringLiteral("Add record"), Symbol::Plus, ButtonKind::Filled,
                                  QStringLiteral("group-add-record"), actions);
    // Decided when the page is built, whereas the handler looks at the hook again at the click.
    // The empty optional passed there means that no existing record is handed over for editing.
    add->setEnabled(bool(screenHooks().editRecord));
    QObject::connect(add, &QPushButton::clicked, add, [&state] {
        if (screenHooks().editRecord)
            screenHooks().editRecord(state, std::nullopt);
    });
    actionFlow->addWidget(add);
    // Offered once the organization screens have put their share dialog in place.
    if (screenHooks().shareDialog) {
        QPushButton* share = iconButton(QStringLiteral("Share group"), Symbol::Share, ButtonKind::Outlined,
                                        QStringLiteral("share-group"), actions);
        QObject::connect(share, &QPushButton::clicked, share, [&state, group] {
            // Passes the workspace of the group itself rather than the one currently selected, so
            // the share stays with the group's own workspace. The hook is read when the action
            // runs, not when the page is built.
            state.perform([&state, group] {
                return screenHooks().shareResource(state, group.name, group.id, group.server, true);
            });
        });
        actionFlow->addWidget(share);
    }
    QPushButton* remove = vaultButton(QStringLiteral("Delete group"), ButtonKind::Text, actions);
    remove->setObjectName(QStringLiteral("delete-group"));
    // Both lists must be empty: no subgroups but two records still disables the button. Looking at
    // direct children is enough, since deeper groups can only hang below one of them. The value is
    // fixed until the page is built again.
    remove->setEnabled(subgroups.isEmpty() && records.isEmpty());
    QObject::connect(remove, &QPushButton::clicked, remove, [&state, group] {
        // The returned task is dropped and the coroutine runs on by itself, possibly longer than
        // this button and page. That is why it gets a guarded pointer to the state instead of the
        // captured reference.
        deleteGroup(QPointer<VaultHomeState>(&state), group);
    });
    actionFlow->addWidget(remove);
    layout->addWidget(actions);
    layout->addWidget(gap(10, page));
    auto* deletionRule = new QLabel(QStringLiteral("Groups must contain no records or subgroups before deletion."), page);
    setTextStyle(deletionRule, TextStyle::Small);
    layout->addWidget(deletionRule);
    return page;
}

}  // namespace Pages

}  // namespace quorvane
