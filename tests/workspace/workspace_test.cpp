// The workspace over the sample vault, as a user sees it: the side bar's entries and tree, the
// record list under filters, search and type choices, the record detail, the layout switch at
// 760 pixels and the website opening rule; and over a real identity, the side bar's notice of
// records that did not load.
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/core/local_database.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/organization/connection/organization_connections.h"
#include "app/interface/workspace/record_detail.h"
#include "app/interface/workspace/selectable_row.h"
#include "tests/workspace/workspace_fixture.h"

namespace quorvane {
namespace {

using test::SampleWorkspace;
using test::settle;

// The record ids of the sample team in the order of their titles, not of their ids: "dns" stands
// before "payments" because the list sorts by what the user reads. The ids match the element keys
// "record-row-<id>" once the prefix is cut off.
const QStringList kTeamByTitle{"cloud-root", "code-hosting", "dns", "payments", "postgres"};

QStringList groupRows(const SampleWorkspace& workspace)
{
    // Several widgets of one group share the "group-" prefix. For the group production the keys
    // come back as "production", "expander-production" and "restricted-production", and just the
    // first is a row. The button "group-details" belongs to the list and is dropped by its whole
    // name. A new kind of widget keyed "group-..." needs its own exclusion here, or it is taken
    // for a group.
    QStringList rows;
    for (const QString& key : workspace.keys(QStringLiteral("group-")))
        if (!key.startsWith(QLatin1String("expander-")) && !key.startsWith(QLatin1String("count-")) &&
            !key.startsWith(QLatin1String("restricted-")) && key != QLatin1String("details"))
            rows.append(key);
    return rows;
}

bool highlighted(const SampleWorkspace& workspace, const QString& key)
{
    // A missing or hidden row gives false just as an unlit one does. A negative check therefore
    // needs another check that the row exists, as the list of "nav-" keys does for
    // "nav-all-records".
    auto* row = workspace.find<SelectableRow>(key);
    return row && row->highlighted();
}

TEST(SideBar, ListsTheEntriesAndTheGroupTreeOfTheSampleTeam)
{
    // A width of 1200 lies above the switch at 760 pixels, so the side bar stands beside the list
    // and its rows can be found without opening the navigation drawer.
    SampleWorkspace workspace(1200, 1500);
    EXPECT_EQ(workspace.text(QStringLiteral("workspace-name")), QStringLiteral("Harbor Lantern Studio"));
    EXPECT_EQ(workspace.text(QStringLiteral("workspace-url")), QStringLiteral("vault.harborlantern.example"));
    // keys() sorts by vertical position, so this checks the order on screen as well as the
    // entries. The parentheses around the expected list are needed: the preprocessor does not
    // treat braces as grouping, and the commas would otherwise split it into further macro
    // arguments.
    EXPECT_EQ(workspace.keys(QStringLiteral("nav-")),
              (QStringList{"personal-vault", "all-records", "favorites", "recently-changed", "short-passwords",
                           "organization", "invitations", "manage-servers", "devices-sessions", "sync-activity",
                           "join-organization", "security-settings"}))
        << "no organization is active: no organization access, lock or administration";
    EXPECT_EQ(groupRows(workspace),
              (QStringList{"engineering", "production", "database", "queues", "staging", "finance", "marketing"}));
    EXPECT_TRUE(highlighted(workspace, QStringLiteral("group-database")));
    EXPECT_FALSE(highlighted(workspace, QStringLiteral("nav-all-records"))) << "a group is selected";
    // The four are cloud-root, code-hosting, dns and postgres; payments is the one in finance. The
    // "0" for engineering shows that an empty group still has its count label, since text() would
    // give an empty string if the label were missing.
    EXPECT_EQ(workspace.text(QStringLiteral("group-count-database")), QStringLiteral("4"));
    EXPECT_EQ(workspace.text(QStringLiteral("group-count-finance")), QStringLiteral("1"));
    EXPECT_EQ(workspace.text(QStringLiteral("group-count-engineering")), QStringLiteral("0"));
    EXPECT_NE(workspace.find(QStringLiteral("group-restricted-production")), nullptr);
    EXPECT_EQ(workspace.find(QStringLiteral("group-count-production")), nullptr) << "a restricted group shows no count";
    EXPECT_TRUE(workspace.find<QAbstractButton>(QStringLiteral("new-group"))->isEnabled());
    EXPECT_EQ(workspace.text(QStringLiteral("identity-name")), QStringLiteral("Robin Vale"));
    EXPECT_EQ(workspace.find(QStringLiteral("identity-avatar"))->accessibleName(), QStringLiteral("R"));

    // click() settles the interface before it returns, so the state and the rebuilt rows can be
    // read at once. It returns false when nothing clickable has the key, and the assertion then
    // ends the test before later checks mislead.
    ASSERT_TRUE(workspace.click(QStringLiteral("nav-personal-vault")));
    EXPECT_EQ(workspace.state().workspace, QStringLiteral("local"));
    EXPECT_FALSE(workspace.state().groupId.has_value());
    EXPECT_FALSE(workspace.keys(QStringLiteral("nav-")).contains(QStringLiteral("all-records")))
        << "the local vault has no \"All records\"";
    EXPECT_TRUE(highlighted(workspace, QStringLiteral("nav-personal-vault")));
    EXPECT_TRUE(groupRows(workspace).isEmpty()) << "the sample groups belong to the team workspace";
}

TEST(SideBar, ExpandingSelectingAndFilteringChangeTheHomeState)
{
    SampleWorkspace workspace(1200, 1500);
    VaultHomeState& state = workspace.state();

    // The tree starts expanded, so this click folds production: database and queues leave the list
    // and staging stays, which makes the first two its descendants. The selected group is now out
    // of sight but must remain selected.
    ASSERT_TRUE(workspace.click(QStringLiteral("group-expander-production")));
    EXPECT_EQ(groupRows(workspace), (QStringList{"engineering", "production", "staging", "finance", "marketing"}));
    EXPECT_EQ(state.groupId, QStringLiteral("database")) << "the expander does not select";

    ASSERT_TRUE(workspace.click(QStringLiteral("group-finance")));
    EXPECT_EQ(state.groupId, QStringLiteral("finance"));
    EXPECT_FALSE(state.recordId.has_value()) << "selecting a group clears the record";
    EXPECT_EQ(workspace.keys(QStringLiteral("record-row-")), QStringList{"payments"});

    // The click on finance has just cleared the record, so one is selected again here. Without it
    // the check that a filter keeps the selected record would have nothing to keep.
    state.mutate([&] { state.recordId = QStringLiteral("payments"); });
    ASSERT_TRUE(workspace.click(QStringLiteral("nav-favorites")));
    EXPECT_EQ(state.listFilter, QStringLiteral("favorites"));
    EXPECT_FALSE(state.groupId.has_value());
    EXPECT_EQ(state.recordId, QStringLiteral("payments")) << "a filter keeps the selected record";
    EXPECT_TRUE(highlighted(workspace, QStringLiteral("nav-favorites")));

    ASSERT_TRUE(workspace.click(QStringLiteral("nav-manage-servers")));
    EXPECT_EQ(state.page, QStringLiteral("servers"));
    EXPECT_TRUE(highlighted(workspace, QStringLiteral("nav-manage-servers")));
}

// An organization workspace with a live session and a loaded vault of one group and one record.
OrganizationAccess& openOrganization(SampleWorkspace& workspace, bool loaded)
{
    // The returned reference is the entry held by the connections, not a copy, so a caller can
    // watch the same object change when the interface locks the organization.
    VaultStore& store = workspace.store();
    OrganizationAccess& access = store.organizationConnections().registerOrganization(
        QStringLiteral("https://vault.harborlantern.example"), QStringLiteral("studio"), QStringLiteral("sample-team"));
    access.name = QStringLiteral("Studio vault");
    // The session consists of a token, a running stopwatch and an expiry ten minutes ahead. The
    // expiry is counted from the store's own clock, so it agrees with the time the store itself
    // works with.
    access.accessToken = QStringLiteral("session-token");
    access.sessionWatch = store.organizationConnections().startStopwatch();
    access.expiresAt = store.clock().now().addSecs(600);
    // The one difference between the two tests that call this helper. With the same session, true
    // makes remoteVaultOpen() hold and false does not, so a live session alone does not open the
    // vault.
    access.vaultLoaded = loaded;
    // The side bar shows how many notices there are, not their texts: these two entries become "2
    // items or proofs" in the security notice.
    access.notices = {QStringLiteral("item x failed"), QStringLiteral("proof y failed")};
    // The group and the record both carry access.key() as their server, which ties them to this
    // organization and not to the sample team. The record also names the group by its id "ops".
    VaultGroup group(QStringLiteral("ops"), QStringLiteral("Operations"), access.key());
    store.groups.append(group);
    VaultRecord record(QStringLiteral("org-record"), QStringLiteral("Shared router"));
    record.server = access.key();
    record.group = QStringLiteral("ops");
    store.records.append(record);
    // The sample starts with the group database and a record selected. Both are cleared together
    // with the change of workspace, because a group left over from the team would narrow the
    // organization's list.
    workspace.state().mutate([&] {
        workspace.state().server(access.key());
        workspace.state().groupId.reset();
        workspace.state().recordId.reset();
    });
    settle();
    return access;
}

TEST(SideBar, AnOpenOrganizationAddsItsEntriesAndItsLockEmptiesTheList)
{
    SampleWorkspace workspace(1200, 1500);
    OrganizationAccess& access = openOrganization(workspace, true);
    ASSERT_TRUE(workspace.state().remoteVaultOpen());
    EXPECT_EQ(workspace.text(QStringLiteral("workspace-name")), QStringLiteral("Studio vault"));
    EXPECT_EQ(workspace.keys(QStringLiteral("nav-")),
              (QStringList{"personal-vault", "organization-access", "lock-organization", "all-records", "favorites",
                           "recently-changed", "short-passwords", "organization", "administration", "invitations",
                           "manage-servers", "devices-sessions", "sync-activity", "join-organization",
                           "security-settings"}));
    EXPECT_EQ(groupRows(workspace), QStringList{"ops"});
    EXPECT_EQ(workspace.keys(QStringLiteral("record-row-")), QStringList{"org-record"});
    // Other notices may be on screen too, so the loop looks for one visible notice with exactly
    // this text. The number in it comes from the two entries in access.notices.
    bool securityNotice = false;
    for (Notice* notice : workspace.home()->findChildren<Notice*>())
        securityNotice = securityNotice ||
                         (notice->isVisibleTo(workspace.home()) &&
                          notice->message() == QStringLiteral("Security: 2 items or proofs failed validation and were "
                                                              "hidden. Review before sharing or rotating keys."));
    EXPECT_TRUE(securityNotice);

    // The lock must reach three places: the flag on the connection's own entry, the state derived
    // from it and the list of visible records. The record added to the store must not stay
    // readable through the list.
    ASSERT_TRUE(workspace.click(QStringLiteral("nav-lock-organization")));
    EXPECT_FALSE(access.vaultLoaded);
    EXPECT_FALSE(workspace.state().remoteVaultOpen());
    EXPECT_TRUE(workspace.state().visibleRecords().isEmpty());
}

TEST(SideBar, AnOrganizationWhoseVaultIsNotLoadedOffersNoLock)
{
    // The session is as live as in the test above and just the vault is not loaded. The entry for
    // organization access must still be there, while the lock, which would have nothing to close,
    // must not.
    SampleWorkspace workspace(1200, 1500);
    openOrganization(workspace, false);
    EXPECT_FALSE(workspace.state().remoteVaultOpen());
    EXPECT_TRUE(workspace.keys(QStringLiteral("nav-")).contains(QStringLiteral("organization-access")));
    EXPECT_FALSE(workspace.keys(QStringLiteral("nav-")).contains(QStringLiteral("lock-organization")));
}

// The notices the side bar shows, each as its text and its colour.
std::vector<std::string> sideBarNotices(const VaultHome* home)
{
    std::vector<std::string> shown;
    auto* bar = home->findChild<QWidget*>(QStringLiteral("side-bar-panel"));
    // A missing panel yields a text of its own and not an empty vector. The test that expects no
    // notices would otherwise pass when the side bar was not there at all.
    if (!bar)
        return {"no side bar"};
    for (Notice* notice : bar->findChildren<Notice*>())
        if (notice->isVisibleTo(home))
            shown.push_back((notice->message() + QStringLiteral(" | ") + notice->colour().name(QColor::HexArgb)).toStdString());
    return shown;
}

TEST(SideBar, UnreadableLocalRecordsLoadedFromDiskAreCountedInAnAmberNotice)
{
    const QString password = QStringLiteral("lantern harbour 42");
    // Started with an explicit empty argument list and without the sample vault, since the test
    // needs an identity whose records go through the database and can be read back from disk.
    test::StartedApp app{QStringList{}};
    VaultStore& store = app.store();
    // Creating, saving, locking and unlocking are coroutines. waitFor runs the event loop until
    // each has finished, so the next line sees its result.
    QCoro::waitFor(store.create(QStringLiteral("Ada"), password, PersonalHosting(QStringLiteral("local"), QString())));
    QStringList damaged;
    // Three records are saved and the two titled "Damaged" are remembered by their row ids in the
    // objects table, which are the workspace and the record id joined by a slash, such as
    // "local/<id>".
    for (const QString& title : {QStringLiteral("Kept"), QStringLiteral("Damaged one"), QStringLiteral("Damaged two")}) {
        VaultRecord record(newId(), title);
        if (title.startsWith(QLatin1String("Damaged")))
            damaged.append(QStringLiteral("local/") + record.id);
        QCoro::waitFor(store.saveRecord(record));
    }
    settle();
    ASSERT_TRUE(store.unlocked());
    // The baseline before any damage: it shows that the notice checked later comes from the
    // changed rows and not from the way the records were created.
    EXPECT_EQ(sideBarNotices(app.home()), std::vector<std::string>{}) << "every record reads";

    // Rows that no longer open, as a damaged disk or a torn write leaves them.
    QCoro::waitFor(store.lock());
    // The row stays in place with "{}" as its envelope, which is well-formed JSON without any
    // content. The record is therefore still counted as present but cannot be opened. The vault is
    // locked at this point, so the unlock that follows has to read the changed rows.
    for (const QString& row : damaged)
        store.database()->execute("UPDATE objects SET envelope=? WHERE id=?", {QStringLiteral("{}"), row});
    QCoro::waitFor(store.unlock(password));
    settle();
    // Of the three saved records one still reads, and the other two make up the number in the
    // notice. This is an assertion because the notice means little if the damage did not take
    // effect.
    ASSERT_EQ(store.records.size(), 1);
    EXPECT_EQ(sideBarNotices(app.home()),
              std::vector<std::string>{"2 local records are unreadable. Their encrypted data is preserved; restore a "
                                       "backup to recover them. | #ffc9a66b"});
}

TEST(Layout, SevenHundredSixtyPixelsIsWide)
{
    // The two widths on either side of the switch: 760 is the first wide width and 759 the last
    // compact one. A comparison with the boundary on the wrong side would fail in one of the two
    // rounds. Each round starts its own application, so no selection carries over.
    for (const int width : {760, 759}) {
        SCOPED_TRACE(width);
        SampleWorkspace workspace(width, 800);
        const bool wide = width == 760;
        EXPECT_EQ(workspace.find(QStringLiteral("side-bar")) != nullptr, wide);
        EXPECT_NE(workspace.find(QStringLiteral("record-list")), nullptr);
        EXPECT_EQ(workspace.find(QStringLiteral("record-detail")) != nullptr, wide)
            << "the compact layout shows the list until a record is opened";
        EXPECT_EQ(workspace.find<QAbstractButton>(QStringLiteral("new-record"))->toolTip(),
                  wide ? QStringLiteral("New record · Ctrl N") : QStringLiteral("New record"));
        EXPECT_EQ(workspace.find(QStringLiteral("search-shortcut-hint")) != nullptr, wide);
        // The wide layout shows the detail of the selected record without a click. The remaining
        // steps concern the compact layout, where list and detail take turns in the same place.
        if (wide) {
            EXPECT_EQ(workspace.text(QStringLiteral("record-detail-title")), QStringLiteral("Cloud console · root account"));
            continue;
        }
        // Record rows are painted by a list view and are not widgets, so find() returns null for
        // this key. click() then looks up the row in the model, scrolls to it and presses the
        // mouse at its centre.
        ASSERT_TRUE(workspace.click(QStringLiteral("record-row-dns")));
        EXPECT_EQ(workspace.find(QStringLiteral("record-list")), nullptr);
        EXPECT_EQ(workspace.text(QStringLiteral("record-detail-title")), QStringLiteral("DNS provider · studio account"));
        // Goes back through the state and not through a button, so nothing settles the interface
        // on its own; without the settle() that follows, the checks would look at the old page.
        workspace.state().backWithinVault();
        settle();
        EXPECT_NE(workspace.find(QStringLiteral("record-list")), nullptr);
        EXPECT_EQ(workspace.find(QStringLiteral("record-detail")), nullptr);
    }
}

// Chooses a group in the side bar, through the navigation drawer in the compact layout.
void chooseGroup(const SampleWorkspace& workspace, const QString& id)
{
    // In the compact layout the groups are not on screen until the drawer is open. An ASSERT needs
    // a function that returns void and leaves just this helper: the caller goes on after a failure
    // here, and its own checks decide how far.
    if (workspace.state().compactNavigation()) {
        ASSERT_TRUE(workspace.click(QStringLiteral("open-navigation")));
    }
    ASSERT_TRUE(workspace.click(QStringLiteral("group-") + id));
}

// "Group details" leaves the workspace for the group page from inside the button's own mouse
// handling; the toolkit still works on the button after its click, so the workspace that holds it
// must outlive that event. Seen after the group's last record was deleted: a real mouse click, not
// a programmatic one, goes through the handler that touches the button afterwards.
TEST(RecordList, GroupDetailsOfAGroupWhoseLastRecordWasDeletedOpensTheGroupPage)
{
    // One width for each layout, as 1200 is above the switch and 600 below it. The path to the
    // delete button differs between them, while the page reached at the end must be the same.
    for (const int width : {1200, 600}) {
        SCOPED_TRACE(width);
        SampleWorkspace workspace(width, 800);
        VaultHomeState& state = workspace.state();
        chooseGroup(workspace, QStringLiteral("finance"));
        ASSERT_EQ(workspace.keys(QStringLiteral("record-row-")), QStringList{"payments"});
        // In the wide layout the detail already shows payments, the first record of the list. In
        // the compact layout it appears, with its delete button, after the row has been opened.
        if (state.compactNavigation()) {
            ASSERT_TRUE(workspace.click(QStringLiteral("record-row-payments")));
        }
        ASSERT_TRUE(workspace.click(QStringLiteral("delete-record")));
        ASSERT_NE(workspace.dialog(), nullptr);
        workspace.dialog()->findChild<QAbstractButton*>(QStringLiteral("ask-confirm"))->click();
        settle();
        settle();
        ASSERT_TRUE(workspace.keys(QStringLiteral("record-row-")).isEmpty());
        chooseGroup(workspace, QStringLiteral("finance"));

        auto* details = workspace.find<QToolButton>(QStringLiteral("group-details"));
        ASSERT_NE(details, nullptr);
        // A QPointer turns null when its object is destroyed, while a plain pointer would keep its
        // old value. It is what allows the test to ask twice whether the button still exists.
        const QPointer<QToolButton> clicked(details);
        // mouseClick delivers press and release before it returns, so the next check looks at the
        // moment right after the button's own handling. The button must still exist there and be
        // gone after settle(), which proves that the removal is put off and not left out.
        QTest::mouseClick(details, Qt::LeftButton, {}, details->rect().center());
        EXPECT_FALSE(clicked.isNull()) << "the button was deleted while its mouse release was handled";
        settle();
        EXPECT_TRUE(clicked.isNull()) << "the workspace goes once the click is over";
        EXPECT_EQ(state.page, QStringLiteral("group"));
        EXPECT_EQ(workspace.text(QStringLiteral("page-title")), QStringLiteral("Finance"));
        EXPECT_EQ(workspace.text(QStringLiteral("group-record-count")), QStringLiteral("0 records"));
    }
}

TEST(RecordList, FiltersSearchSortAndTypeChoicesShowTheirRecords)
{
    // One choice made in the home state and what the list must then show. An empty emptyTitle
    // means that the texts of the empty state are not compared, and the number of rows doubles as
    // the expected record count.
    struct Case {
        const char* name;
        std::function<void(VaultHomeState&)> set;
        QStringList rows;  // in order; empty: the empty state
        QString title;
        QString emptyTitle;
        QString emptyText;
    };
    const Case cases[] = {
        {"all records by title", [](VaultHomeState&) {}, kTeamByTitle, "All records", "", ""},
        {"a group", [](VaultHomeState& s) { s.groupId = QStringLiteral("database"); },
         {"cloud-root", "code-hosting", "dns", "postgres"}, "Database credentials", "", ""},
        {"favorites", [](VaultHomeState& s) { s.listFilter = QStringLiteral("favorites"); }, {"cloud-root"},
         "Favorites", "", ""},
        {"short passwords, none in the sample", [](VaultHomeState& s) { s.listFilter = QStringLiteral("weak"); }, {},
         "Short passwords", "No records yet", "Add a credential to this vault."},
        {"a search", [](VaultHomeState& s) { s.search = QStringLiteral("CONSOLE"); }, {"cloud-root"}, "All records", "",
         ""},
        {"a search without matches", [](VaultHomeState& s) { s.search = QStringLiteral("zzqx"); }, {}, "All records",
         "No matches", "Try another title, username, or website."},
        {"a search within a filter", [](VaultHomeState& s) {
             // The team's one favourite is cloud-root, which does not match "postgres", so filter
             // and search together leave nothing. As soon as there is a search text, the empty
             // list says "No matches"; a filter that finds nothing by itself says "No records
             // yet".
             s.listFilter = QStringLiteral("favorites");
             s.search = QStringLiteral("postgres");
         }, {}, "Favorites", "No matches", "Try another title, username, or website."},
        {"the local vault", [](VaultHomeState& s) { s.server(QStringLiteral("local")); }, {"personal"}, "All records",
         "", ""},
        {"a type chosen elsewhere stays chosen", [](VaultHomeState& s) {
             // The type is set after the change of workspace. The list is then empty, and the
             // drop-down must still show "database", so that the user can see why.
             s.server(QStringLiteral("sample-partner"));
             s.typeFilter = QStringLiteral("database");
         }, {}, "All records", "No records yet", "Add a credential to this vault."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleWorkspace workspace;
        VaultHomeState& state = workspace.state();
        // The starting group is cleared before the case runs, not after it: the case "a group"
        // chooses one itself, and the reverse order would wipe out that choice.
        state.mutate([&] {
            state.groupId.reset();
            c.set(state);
        });
        settle();
        EXPECT_EQ(workspace.keys(QStringLiteral("record-row-")), c.rows);
        EXPECT_EQ(workspace.text(QStringLiteral("record-list-title")), c.title);
        EXPECT_EQ(workspace.text(QStringLiteral("record-count")), QString::number(c.rows.size()));
        if (c.rows.isEmpty()) {
            EXPECT_NE(workspace.find(QStringLiteral("record-list-empty")), nullptr);
            EXPECT_NE(workspace.find(QStringLiteral("workspace-empty")), nullptr) << "no record to show beside the list";
        }
        if (!c.emptyTitle.isEmpty()) {
            QWidget* empty = workspace.find(QStringLiteral("record-list-empty"));
            ASSERT_NE(empty, nullptr);
            // The two texts are looked for among all labels inside the empty state, so the check
            // does not depend on their order or on keys of their own. On a failure the texts that
            // were found are printed.
            QStringList texts;
            for (QLabel* label : empty->findChildren<QLabel*>())
                texts.append(label->text());
            EXPECT_TRUE(texts.contains(c.emptyTitle)) << texts.join(QLatin1Char('|')).toStdString();
            EXPECT_TRUE(texts.contains(c.emptyText)) << texts.join(QLatin1Char('|')).toStdString();
        }
        auto* types = workspace.find<QComboBox>(QStringLiteral("record-type-filter"));
        ASSERT_NE(types, nullptr);
        EXPECT_EQ(types->currentData().toString(), state.typeFilter) << "the drop-down shows the current filter";
    }
}

TEST(RecordList, TypingAndChoosingATypeNarrowTheList)
{
    SampleWorkspace workspace;
    VaultHomeState& state = workspace.state();
    state.mutate([&] { state.groupId.reset(); });
    settle();

    auto* types = workspace.find<QComboBox>(QStringLiteral("record-type-filter"));
    ASSERT_NE(types, nullptr);
    QStringList offered;
    // The offered types are fixed along with their order, since the test later selects index 0 as
    // "All types".
    for (int i = 0; i < types->count(); ++i)
        offered.append(types->itemText(i));
    EXPECT_EQ(offered, (QStringList{"All types", "Website credential", "Database credential", "Backup or recovery key",
                                    "API credential", "Server credential", "Secure note", "Custom record",
                                    "Legacy record"}));
    // The entry is found by its stored value and not by its caption, which is the value that ends
    // up in typeFilter.
    const int database = types->findData(QStringLiteral("database"));
    types->setCurrentIndex(database);
    // Qt emits activated when a user picks an entry, not when setCurrentIndex changes it. The
    // signal is therefore sent by hand, or the filter would stay as it was.
    Q_EMIT types->activated(database);
    settle();
    EXPECT_EQ(state.typeFilter, QStringLiteral("database"));
    EXPECT_EQ(workspace.keys(QStringLiteral("record-row-")), QStringList{"postgres"});

    auto* search = workspace.find<QLineEdit>(QStringLiteral("search-records"));
    ASSERT_NE(search, nullptr);
    search->setFocus();
    // Looked up again and not reused, so the test does not rely on the drop-down surviving the
    // rebuild that follows a change of filter. Going back to "All types" is needed first: under
    // "database" the list holds just postgres, and a search for "dns" would find nothing.
    types = workspace.find<QComboBox>(QStringLiteral("record-type-filter"));
    types->setCurrentIndex(0);
    Q_EMIT types->activated(0);
    settle();
    search = workspace.find<QLineEdit>(QStringLiteral("search-records"));
    // The text goes in key by key, so the list may be rebuilt between two letters. The later
    // comparison of pointers makes sure that the user keeps typing into the same field throughout.
    QTest::keyClicks(search, QStringLiteral("dns"));
    settle();
    EXPECT_EQ(state.search, QStringLiteral("dns"));
    EXPECT_EQ(workspace.keys(QStringLiteral("record-row-")), QStringList{"dns"});
    EXPECT_EQ(workspace.find<QLineEdit>(QStringLiteral("search-records")), search) << "the field survives rebuilds";
    EXPECT_EQ(workspace.text(QStringLiteral("record-detail-title")), QStringLiteral("DNS provider · studio account"))
        << "the wide layout shows the first visible record";

    // Escape empties the search and leaves the focus where the next search is typed.
    const int narrowed = int(workspace.keys(QStringLiteral("record-row-")).size());
    QTest::keyClick(search, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(state.search.isEmpty());
    EXPECT_TRUE(search->text().isEmpty());
    EXPECT_TRUE(search->hasFocus());
    EXPECT_GT(workspace.keys(QStringLiteral("record-row-")).size(), narrowed);
}

TEST(RecordDetail, LocationNamesOnlyAGroupOfTheRecordsOwnWorkspace)
{
    SampleWorkspace workspace;
    VaultStore& store = workspace.store();
    QString filed;
    // The id is looked up by workspace and name, so the last case below depends on what the user
    // reads and not on how the sample names its groups internally.
    for (const VaultGroup& group : store.groups)
        if (group.server == QLatin1String("sample-team") && group.name == QLatin1String("Database credentials"))
            filed = group.id;
    ASSERT_FALSE(filed.isEmpty());
    // A group of the same id in another workspace is not where an organization record lives.
    store.groups.append(VaultGroup(QStringLiteral("elsewhere"), QStringLiteral("Private drafts"), QStringLiteral("local")));
    struct Case {
        const char* id;
        std::optional<QString> group;
        const char* location;
    };
    // No group gives the workspace name alone. A group id that matches nothing and one that
    // matches a group of "local" are treated alike: the record was shared from a place this user
    // cannot see, and the name "Private drafts" must not appear.
    const Case cases[] = {
        {"loose", std::nullopt, "Harbor Lantern Studio"},
        {"received", QStringLiteral("group-this-client-cannot-see"), "Harbor Lantern Studio  /  Shared with you"},
        {"misfiled", QStringLiteral("elsewhere"), "Harbor Lantern Studio  /  Shared with you"},
        {"filed", filed, "Harbor Lantern Studio  /  Database credentials"},
    };
    for (const Case& c : cases) {
        VaultRecord record(QString::fromLatin1(c.id), QString::fromLatin1(c.id));
        record.server = QStringLiteral("sample-team");
        record.group = c.group;
        store.records.append(record);
        workspace.state().mutate([&] {
            workspace.state().groupId.reset();
            workspace.state().recordId = record.id;
        });
        settle();
        EXPECT_EQ(workspace.text(QStringLiteral("record-location")), QString::fromUtf8(c.location)) << c.id;
    }
}

// A title or a value that cannot wrap (one long word, a long address) keeps to the detail's width:
// the favourite star, the actions and the copy buttons stay inside the window.
TEST(RecordDetail, ALongUnbrokenTitleOrValueKeepsTheActionsInView)
{
    SampleWorkspace workspace;
    // Eight letters forty times make 320 characters without a place to break the line, far wider
    // than the detail column.
    const QString word = QStringLiteral("Unbroken").repeated(40);
    const struct {
        const char* name;
        QString title;
        QString username;
    } cases[] = {
        {"title", word, QStringLiteral("maya")},
        {"username", QStringLiteral("Short"), word + QStringLiteral("@example.org")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultRecord record(QStringLiteral("long-") + QString::fromLatin1(c.name), c.title);
        record.server = QStringLiteral("sample-team");
        record.permissions = {right::owner};
        // The template provides the fields, so it has to be applied before the loop that looks for
        // the one with the role "username". The owner right set above makes sure that the actions
        // are not missing for lack of permission.
        record.applyTemplate(QStringLiteral("website"));
        for (CustomField& field : record.fields)
            if (field.role == QStringLiteral("username"))
                field.value = c.username;
        workspace.store().records.append(record);
        workspace.state().mutate([&] {
            workspace.state().groupId.reset();
            workspace.state().recordId = record.id;
        });
        settle();
        auto* scroll = workspace.find<QScrollArea>(QStringLiteral("record-detail-scroll"));
        ASSERT_NE(scroll, nullptr);
        const QRect view = scroll->viewport()->rect();
        for (const char* key : {"toggle-favorite", "edit-record", "delete-record"}) {
            QWidget* control = workspace.find(QString::fromLatin1(key));
            ASSERT_NE(control, nullptr) << key;
            // The position is translated into the viewport's coordinates, so it can be compared
            // with a rectangle that starts at 0,0. These three controls sit at the top and must
            // lie entirely within view, in height as well as in width.
            const QRect at(control->mapTo(scroll->viewport(), QPoint()), control->size());
            EXPECT_TRUE(view.contains(at)) << key;
        }
        for (QAbstractButton* copy : scroll->widget()->findChildren<QAbstractButton*>()) {
            if (!copy->isVisibleTo(scroll->widget()))
                continue;
            const QRect at(copy->mapTo(scroll->viewport(), QPoint()), copy->size());
            // Copy buttons further down may lie below the visible part and be reached by
            // scrolling, so just the right edge counts here. QRect::right() is the last column
            // inside the rectangle on both sides, so equal values still fit.
            EXPECT_LE(at.right(), view.right()) << copy->objectName().toStdString();
        }
    }
}

TEST(RecordDetail, ShowsTheSampleRecordWithConcealedValuesThatStartHiddenPerRecord)
{
    SampleWorkspace workspace;
    EXPECT_EQ(workspace.text(QStringLiteral("record-location")),
              QStringLiteral("Harbor Lantern Studio  /  Database credentials"));
    EXPECT_EQ(workspace.text(QStringLiteral("record-detail-type")), QStringLiteral("Website credential"));
    EXPECT_TRUE(workspace.text(QStringLiteral("record-updated")).endsWith(QStringLiteral(" · sample")));
    EXPECT_EQ(workspace.text(QStringLiteral("record-permissions")),
              QStringLiteral("Can read · Can edit · Can delete · Can share · Record owner"));
    EXPECT_NE(workspace.find(QStringLiteral("record-notes")), nullptr);
    EXPECT_EQ(workspace.find(QStringLiteral("record-format-notice")), nullptr);
    EXPECT_TRUE(workspace.find<QAbstractButton>(QStringLiteral("share-record"))->isEnabled());
    EXPECT_TRUE(workspace.find<QAbstractButton>(QStringLiteral("delete-record"))->isEnabled());

    // Searches anew on each call, because showing another record brings other value widgets. A
    // pointer kept from the previous record must not be used after the change.
    auto concealedValue = [&]() -> SecretValue* {
        for (SecretValue* value : workspace.home()->findChildren<SecretValue*>())
            if (value->isVisibleTo(workspace.home()) && value->concealed())
                return value;
        return nullptr;
    };
    SecretValue* password = concealedValue();
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->shownText(), QString::fromUtf16(kConcealedBullets));
    // The name of a value widget starts with the id of its record and a slash. This is how the
    // test tells the value of dns from that of cloud-root, although both are concealed fields in
    // the same place.
    EXPECT_TRUE(password->objectName().startsWith(QStringLiteral("cloud-root/")));
    password->setRevealed(true);
    EXPECT_EQ(password->shownText(), QStringLiteral("Trial_Demos#52Qw8tz"));

    ASSERT_TRUE(workspace.click(QStringLiteral("record-row-dns")));
    SecretValue* next = concealedValue();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->objectName().startsWith(QStringLiteral("dns/")));
    EXPECT_FALSE(next->revealed()) << "another record's value starts hidden";

    ASSERT_TRUE(workspace.click(QStringLiteral("toggle-favorite")));
    settle();
    bool favourite = false;
    for (const VaultRecord& record : workspace.store().records)
        if (record.id == QLatin1String("dns"))
            favourite = record.favorite;
    EXPECT_TRUE(favourite);
    // The star is painted and not a widget, so it is read from the model. If the row were missing,
    // row() would give an invalid index, whose data converts to false, and the check would fail as
    // it should.
    EXPECT_TRUE(workspace.row(QStringLiteral("record-row-dns")).data(RecordListModel::FavoriteRole).toBool())
        << "the row shows the favourite star";
}

TEST(RecordDetail, CopyGoesThroughTheHostAndARefusalShowsNothing)
{
    SampleWorkspace workspace;
    SecretValue* password = nullptr;
    for (SecretValue* value : workspace.home()->findChildren<SecretValue*>())
        if (value->isVisibleTo(workspace.home()) && value->concealed())
            password = value;
    ASSERT_NE(password, nullptr);
    // Calls made while the application started are dropped, so that the size checked below counts
    // this copy alone.
    workspace.app.channel().calls.clear();
    password->copyButton()->click();
    settle();
    // An assertion and not an expectation, because back() on an empty list is undefined behaviour.
    ASSERT_EQ(workspace.app.channel().calls.size(), 1u);
    const auto& call = workspace.app.channel().calls.back();
    EXPECT_EQ(call.method, QStringLiteral("secureClipboard"));
    EXPECT_EQ(call.argument.toObject().value(QStringLiteral("text")).toText(), QStringLiteral("Trial_Demos#52Qw8tz"));
    EXPECT_EQ(workspace.state().currentToast(), QStringLiteral("Password copied · current clipboard clears in 30s"));

    SampleWorkspace refused;
    // The prepared failure is put in the queue before the click, so that the channel answers the
    // copy request with it.
    refused.app.channel().failures.push_back(
        ChannelReply::failure(QStringLiteral("clipboard_failed"), QStringLiteral("Clipboard unavailable")));
    for (SecretValue* value : refused.home()->findChildren<SecretValue*>())
        if (value->isVisibleTo(refused.home()) && value->concealed())
            password = value;
    password->copyButton()->click();
    settle();
    // A toast may be showing or still be waiting in the queue, so both are checked: a confirmation
    // that would appear a moment later is just as wrong.
    EXPECT_EQ(refused.state().currentToast(), QString()) << "only a copy that happened is confirmed";
    EXPECT_TRUE(refused.state().queuedToasts().isEmpty()) << refused.state().queuedToasts().join(QStringLiteral(" | ")).toStdString();
}

// Enter on a focused button presses it outside dialogs too, for push and tool buttons alike;
// Enter on a focused check box or elsewhere presses nothing.
TEST(Keyboard, EnterOnAFocusedButtonPressesIt)
{
    SampleWorkspace workspace;
    workspace.app.window.activateWindow();
    // A widget reports hasFocus() as true just in the active window. Without this step the focus
    // checks below could fail although the keyboard handling works.
    QApplication::setActiveWindow(&workspace.app.window);
    SecretValue* password = nullptr;
    for (SecretValue* value : workspace.home()->findChildren<SecretValue*>())
        if (value->isVisibleTo(workspace.home()) && value->concealed())
            password = value;
    ASSERT_NE(password, nullptr);
    workspace.app.channel().calls.clear();

    QToolButton* copy = password->copyButton();
    copy->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(copy->hasFocus());
    QTest::keyClick(copy, Qt::Key_Return);
    settle();
    ASSERT_EQ(workspace.app.channel().calls.size(), 1u) << "Enter on the copy button copied";
    EXPECT_EQ(workspace.app.channel().calls.back().method, QStringLiteral("secureClipboard"));

    auto* edit = workspace.find<QAbstractButton>(QStringLiteral("edit-record"));
    ASSERT_NE(edit, nullptr);
    edit->setFocus(Qt::TabFocusReason);
    // The Enter key of the number pad arrives with KeypadModifier set. It must press the button
    // all the same, so the rule that Enter with a modifier is not a press has to leave this one
    // out.
    QTest::keyClick(edit, Qt::Key_Enter, Qt::KeypadModifier);
    settle();
    ASSERT_NE(workspace.dialog(), nullptr) << "Enter on \"Edit record\" opened the editor";
    EXPECT_EQ(workspace.dialog()->objectName(), QStringLiteral("record-editor"));
    // The editor must be closed before the last step, or the key press would be tested with a
    // dialog open above the home screen.
    workspace.state().closeAboveHome();
    settle();

    // With a modifier, Enter is not a press.
    copy = password->copyButton();
    copy->setFocus(Qt::TabFocusReason);
    QTest::keyClick(copy, Qt::Key_Return, Qt::ControlModifier);
    settle();
    // Still the one call from the first Enter: Ctrl with Enter has added none.
    EXPECT_EQ(workspace.app.channel().calls.size(), 1u);
}

TEST(RecordDetail, ARevealedValueStaysRevealedThroughAFavouriteToggleOfItsRecord)
{
    SampleWorkspace workspace;
    auto concealedValue = [&]() -> SecretValue* {
        for (SecretValue* value : workspace.home()->findChildren<SecretValue*>())
            if (value->isVisibleTo(workspace.home()) && value->concealed())
                return value;
        return nullptr;
    };
    ASSERT_NE(concealedValue(), nullptr);
    concealedValue()->setRevealed(true);
    ASSERT_TRUE(workspace.click(QStringLiteral("toggle-favorite")));
    settle();
    // The value is found again after it was revealed, which means concealed() tells the kind of
    // field and revealed() whether its text is showing at the moment. Looking for a hidden text
    // here would miss it.
    ASSERT_NE(concealedValue(), nullptr);
    EXPECT_TRUE(concealedValue()->objectName().startsWith(QStringLiteral("cloud-root/")));
    EXPECT_TRUE(concealedValue()->revealed()) << "the same value of the same record";
    EXPECT_EQ(concealedValue()->shownText(), QStringLiteral("Trial_Demos#52Qw8tz"));

    workspace.state().mutate([&] { workspace.state().recordId = QStringLiteral("dns"); });
    settle();
    ASSERT_NE(concealedValue(), nullptr);
    EXPECT_TRUE(concealedValue()->objectName().startsWith(QStringLiteral("dns/")));
    EXPECT_FALSE(concealedValue()->revealed()) << "another record's value starts hidden";
}

TEST(RecordDetail, RightsAndFormatDecideTheActions)
{
    SampleWorkspace workspace;
    VaultStore& store = workspace.store();
    VaultRecord limited(QStringLiteral("limited"), QStringLiteral("Limited"));
    limited.server = QStringLiteral("sample-team");
    // The rights include writing and deleting but neither sharing nor ownership. With a
    // templateVersion of 2 the format notice appears and editing is off although the right to
    // write is there, while deleting stays possible.
    limited.permissions = {right::read, right::write, right::remove};
    limited.templateVersion = 2;
    // Three lines, the middle one blank. The buttons are numbered by the addresses that remain, so
    // the ftp line has the key "open-website-1" and not 2. It is listed like the others and
    // refused when clicked.
    limited.urls = QStringLiteral("https://a.example\n   \nftp://files.example");
    store.records.append(limited);
    workspace.state().mutate([&] {
        workspace.state().groupId.reset();
        workspace.state().recordId = QStringLiteral("limited");
    });
    settle();
    EXPECT_NE(workspace.find(QStringLiteral("record-format-notice")), nullptr);
    EXPECT_FALSE(workspace.find<QAbstractButton>(QStringLiteral("edit-record"))->isEnabled());
    EXPECT_FALSE(workspace.find<QAbstractButton>(QStringLiteral("share-record"))->isEnabled());
    EXPECT_TRUE(workspace.find<QAbstractButton>(QStringLiteral("delete-record"))->isEnabled());
    EXPECT_TRUE(workspace.find<QAbstractButton>(QStringLiteral("record-access"))->isEnabled());
    EXPECT_EQ(workspace.text(QStringLiteral("record-location")), QStringLiteral("Harbor Lantern Studio"))
        << "an organization record outside any group is not in the personal vault";
    EXPECT_EQ(workspace.text(QStringLiteral("record-permissions")), QStringLiteral("Can read · Can edit · Can delete"));
    EXPECT_EQ(workspace.keys(QStringLiteral("open-website-")), (QStringList{"0", "1"})) << "blank lines are not listed";

    ASSERT_TRUE(workspace.click(QStringLiteral("open-website-1")));
    EXPECT_EQ(workspace.state().currentToast(), QStringLiteral("Only HTTP and HTTPS website links can be opened"));

    // A record in a group whose parent chain loops still draws, with its own rights only.
    VaultGroup first(QStringLiteral("loop-a"), QStringLiteral("Loop A"), QStringLiteral("sample-team"));
    // Each of the two groups names the other as its parent, so a walk up the chain that did not
    // remember where it had been would never end. The record hangs in this loop, and drawing its
    // detail has to come to an end.
    first.parent = QStringLiteral("loop-b");
    VaultGroup second(QStringLiteral("loop-b"), QStringLiteral("Loop B"), QStringLiteral("sample-team"));
    second.parent = QStringLiteral("loop-a");
    store.groups << first << second;
    VaultRecord looped(QStringLiteral("looped"), QStringLiteral("Looped"));
    looped.server = QStringLiteral("sample-team");
    looped.group = QStringLiteral("loop-a");
    looped.permissions = {right::read};
    store.records.append(looped);
    workspace.state().mutate([&] { workspace.state().recordId = QStringLiteral("looped"); });
    settle();
    EXPECT_EQ(workspace.text(QStringLiteral("record-detail-title")), QStringLiteral("Looped"));
    EXPECT_EQ(workspace.text(QStringLiteral("record-permissions")), QStringLiteral("Can read"));
    // Neither group has an ancestor at the top of the tree, so there is no place to draw them. The
    // filter on "loop" would catch both ids, "loop-a" and "loop-b".
    EXPECT_EQ(groupRows(workspace).filter(QStringLiteral("loop")), QStringList{}) << "groups in a loop are never drawn";
}

// Receives the addresses handed to the platform's URL launcher.
class Launcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    // Called by its name at run time, with the address as its one argument. A renamed slot would
    // still compile, but no address would arrive here any more.
    void open(const QUrl& url) { opened.append(url); }
};

TEST(OpenWebsite, OnlyHttpAndHttpsAddressesReachTheLauncher)
{
    SampleWorkspace workspace;
    Launcher launcher;
    // QDesktopServices names its handler slot by string; this is its only interface.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &launcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &launcher, "open");
    // The schemes that must be refused are caught as well. If one were let through, it would show
    // up in the launcher's list and not start a program on the machine that runs the test.
    QDesktopServices::setUrlHandler(QStringLiteral("ftp"), &launcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &launcher, "open");
    struct Case {
        const char* line;
        const char* opened;  // "" when refused
    };
    const Case cases[] = {
        {"  https://console.cloud.example/login ", "https://console.cloud.example/login"},
        {"dashboard.dns.example/zones", "https://dashboard.dns.example/zones"},
        {"http://intranet.example", "http://intranet.example"},
        {"ftp://files.example/backup", ""},
        {"file:///etc/passwd", ""},
        {"https://bad host.example", ""},
        {"https://user@host.example", ""},
        {"   ", ""},
    };
    for (const Case& c : cases) {
        launcher.opened.clear();
        const QString before = workspace.state().currentToast();
        QCoro::waitFor(Workspace::openWebsite(workspace.state(), QString::fromUtf8(c.line)));
        const QString expected = QString::fromUtf8(c.opened);
        if (expected.isEmpty()) {
            EXPECT_TRUE(launcher.opened.isEmpty()) << c.line;
            EXPECT_TRUE(workspace.state().currentToast() == QStringLiteral("Only HTTP and HTTPS website links can be opened") ||
                        workspace.state().queuedToasts().contains(
                            QStringLiteral("Only HTTP and HTTPS website links can be opened")))
                << c.line;
        } else {
            ASSERT_EQ(launcher.opened.size(), 1) << c.line;
            EXPECT_EQ(launcher.opened.first(), QUrl(expected)) << c.line;
        }
    }
    // The handlers are registered for the whole process, not for one window, while the launcher
    // lives just as long as this test. They are taken off so that later tests do not inherit them.
    for (const char* scheme : {"https", "http", "ftp", "file"})
        QDesktopServices::unsetUrlHandler(QString::fromUtf8(scheme));
}

// Draws the workspace of the sample vault in both layouts; with QUORVANE_SCREENSHOT_DIR set the
// pictures are kept there as PNG files for review.
TEST(Screenshots, WideAndCompactWorkspacesDraw)
{
    struct Shot {
        const char* file;
        int width;
        int height;
        bool openDetail;
    };
    const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR");
    // 1380 is wide and 420 compact. The third picture needs a click on a row first, since the
    // compact layout starts with the list and shows the detail in its place.
    for (const Shot& shot : {Shot{"workspace-wide.png", 1380, 880, false}, Shot{"workspace-compact.png", 420, 860, false},
                             Shot{"workspace-compact-detail.png", 420, 860, true}}) {
        SCOPED_TRACE(shot.file);
        SampleWorkspace workspace(shot.width, shot.height);
        if (shot.openDetail) {
            ASSERT_TRUE(workspace.click(QStringLiteral("record-row-cloud-root")));
        }
        const QPixmap picture = workspace.app.window.grab();
        // A size that differs means that the layout held the window at another width and the
        // picture shows something else than its name says. QPixmap::size() counts device pixels,
        // so the comparison holds at a scale of 1.
        EXPECT_EQ(picture.size(), QSize(shot.width, shot.height));
        if (!folder.isEmpty()) {
            // The folder has to exist already: save() does not create it and returns false, which
            // fails the test. The format follows from the ending ".png" of the file name.
            EXPECT_TRUE(picture.save(folder + QLatin1Char('/') + QString::fromUtf8(shot.file)));
        }
    }
}

}  // namespace
}  // namespace quorvane

#include "workspace_test.moc"
