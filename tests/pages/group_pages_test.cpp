// The overview and group pages of the personal and the sample vault, driven from the started
// application with the keyboard: counts that match the store, the directory and its rows, the
// group's access rule, subgroups and records, and the deletion of an empty group.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/interface/design.h"
#include "base/errors.h"
#include "app/interface/pages/page_rows.h"
#include "app/interface/screen_hooks.h"
#include "tests/pages/page_fixture.h"

namespace quorvane {
namespace {

using test::byKey;
using test::openPage;
using test::settle;
using test::showsText;
using test::StartedApp;

QString labelText(const QWidget* root, const QString& key)
{
    const auto* label = root->findChild<QLabel*>(key);
    return label ? label->text() : QStringLiteral("<none>");
}

// The rows a list shows, as "title / second line".
QStringList rowsOf(const QWidget* root, const QString& key)
{
    // A missing list gives the single entry "<no list>", while a list without rows gives an empty
    // result. Comparing with {} therefore also proves that the list exists.
    QStringList rows;
    const auto* view = root->findChild<PageRowsView*>(key);
    if (!view)
        return {QStringLiteral("<no list>")};
    const QAbstractItemModel* model = view->model();
    for (int row = 0; row < model->rowCount(); ++row)
        rows.append(model->index(row, 0).data().toString() + QStringLiteral(" / ")
                    + model->index(row, 0).data(PageRowsModel::SubtitleRole).toString());
    return rows;
}

// Without a parent the group is a root. The parent is stored unchecked, so a test can name one
// that no group has, as SetUp does with "g-gone".
VaultGroup group(const QString& id, const QString& name, std::optional<QString> parent = std::nullopt,
                 bool restricted = false, const QString& server = QStringLiteral("local"))
{
    VaultGroup made(id, name, server);
    made.parent = std::move(parent);
    made.restricted = restricted;
    return made;
}

VaultRecord record(const QString& id, const QString& title, std::optional<QString> groupId,
                   const QString& server = QStringLiteral("local"))
{
    VaultRecord made(id, title);
    made.username = title.toLower() + QStringLiteral("@example.org");
    made.group = std::move(groupId);
    made.server = server;
    return made;
}

// The co_return is never reached, but it makes this function a coroutine. The exception is then
// kept in the returned task and surfaces where that task is awaited; without it, the throw would
// leave the call itself.
QCoro::Task<> refuseSharing()
{
    throw StateError(QStringLiteral("Sharing refused"));
    co_return;
}

// Each test gets a newly started application, its own identity and the same small store, so a test
// may delete or add entries without affecting the next.
class GroupPagesTest : public ::testing::Test {
protected:
    // The explicit empty argument list starts the personal vault; the sample test below uses the
    // default constructor instead.
    StartedApp app{QStringList{}};

    void SetUp() override
    {
        test::createIdentity(app, QStringLiteral("correct horse battery"));
        // The tests drive the window through its focus, so it has to be the active one before keys
        // are sent.
        app.window.activateWindow();
        QApplication::setActiveWindow(&app.window);
        VaultStore& store = app.store();
        // Five groups, four of them on "local". "g-lost" points to a parent that does not exist,
        // and "g-else" lives on "srv-1", so the pages must handle a broken link and leave out
        // another workspace.
        store.groups = {group("g-root", "Operations"), group("g-vault", "Vaults", "g-root", true),
                        group("g-empty", "Empty", "g-root"), group("g-lost", "Orphan", "g-gone"),
                        group("g-else", "Elsewhere", std::nullopt, false, "srv-1")};
        // Only the root group gets a description; the others show the page's default subtitle.
        store.groups[0].description = QStringLiteral("Day-to-day systems");
        // Three local records and one on "srv-1". "g-empty" holds none, which is what makes it
        // deletable, and "r-3" belongs to no group yet still counts for the workspace.
        store.records = {record("r-1", "Mail", "g-root"), record("r-2", "Backups", "g-vault"),
                         record("r-3", "Loose", std::nullopt), record("r-4", "Remote", "g-else", "srv-1")};
        // The lists above were assigned directly to the store, so the state is told to rebuild
        // before a test looks at the screen.
        app.state().rebuild();
        settle();
    }

    // Looked up again on every call, because navigation and rebuilds can replace what is shown and
    // leave an earlier pointer stale.
    QWidget* frame() const { return app.home()->findChild<QWidget*>(QStringLiteral("page-frame")); }
    QWidget* focus() const { return app.window.focusWidget(); }
    // The key goes to the widget that has the focus at this moment, so something must be focused
    // first. Settling afterwards lets the next key or check see the result, including a moved
    // focus.
    void key(int key) { QTest::keyClick(focus(), Qt::Key(key)); settle(); }

    // The group is chosen before the page opens, so the page is shown for this id. The id is not
    // checked here, which lets a test pass one that the workspace lacks.
    QWidget* showGroup(const QString& id)
    {
        app.state().mutate([&] { app.state().groupId = id; });
        return openPage(app, QStringLiteral("group"));
    }
};

TEST_F(GroupPagesTest, TheOverviewCountsTheWorkspaceAsTheStoreHoldsIt)
{
    QWidget* page = openPage(app, QStringLiteral("org"));
    const VaultStore& store = app.store();
    // Counted here from the store itself, the way the workspace is defined.
    const auto inLocal = [](const auto& list) {
        return QString::number(std::count_if(list.cbegin(), list.cend(),
                                             [](const auto& item) { return item.server == QLatin1String("local"); }));
    };
    EXPECT_EQ(labelText(page, "group-count"), inLocal(store.groups));
    EXPECT_EQ(labelText(page, "record-count"), inLocal(store.records));
    // The fixed numbers back up the computed ones: 5 groups less "g-else" make 4, and 4 records
    // less "r-4" make 3.
    EXPECT_EQ(labelText(page, "group-count"), "4");
    EXPECT_EQ(labelText(page, "record-count"), "3");
    EXPECT_EQ(labelText(page, "page-title"), "Your personal workspace");
    EXPECT_EQ(labelText(page, "page-subtitle"), "Organize local credentials or join an organization.");
    // The rows follow the store's order, each with its parent's name below. A root and a group
    // with an unresolved parent get their own wording, and "g-else" is absent.
    EXPECT_EQ(rowsOf(page, "group-directory"),
              (QStringList{"Operations / Root group", "Vaults / Operations", "Empty / Operations",
                           "Orphan / Unknown parent group"}));
    EXPECT_EQ(labelText(page, "member-name"), store.name);
    EXPECT_EQ(labelText(page, "member-tag"), "Local identity");

    auto* join = byKey<QPushButton>(page, "join-organization");
    ASSERT_NE(join, nullptr);
    EXPECT_EQ(join->text(), "Join organization");

    // A change of the store shows at once.
    app.store().records.append(record("r-5", "Added", std::nullopt));
    app.state().rebuild();
    settle();
    EXPECT_EQ(labelText(frame(), "record-count"), "4");

    // The keyboard opens a group from the directory.
    auto* directory = frame()->findChild<PageRowsView*>("group-directory");
    ASSERT_NE(directory, nullptr);
    directory->setFocus(Qt::TabFocusReason);
    // One step down from the first row, "g-root", reaches "g-vault", which Return then opens.
    key(Qt::Key_Down);
    key(Qt::Key_Return);
    EXPECT_EQ(app.state().page, "group");
    EXPECT_EQ(app.state().groupId, std::optional<QString>("g-vault"));
    EXPECT_FALSE(app.state().detailOpen);
    EXPECT_EQ(labelText(frame(), "page-title"), "Vaults");

    // So does a click, which replaces the page that holds the clicked list.
    openPage(app, QStringLiteral("org"));
    // The list is fetched again, since the earlier pointer belonged to a page that has been left.
    directory = frame()->findChild<PageRowsView*>("group-directory");
    // Item views take mouse events on their viewport, and visualRect gives coordinates relative to
    // it. Row 2 is "Empty".
    QTest::mouseClick(directory->viewport(), Qt::LeftButton, {}, directory->visualRect(directory->model()->index(2, 0)).center());
    settle();
    EXPECT_EQ(app.state().groupId, std::optional<QString>("g-empty"));
    EXPECT_EQ(labelText(frame(), "page-title"), "Empty");

    openPage(app, QStringLiteral("org"));
    byKey<QPushButton>(frame(), "join-organization")->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Space);
    EXPECT_EQ(app.state().page, "join");
}

TEST(GroupPagesSample, TheSampleVaultCountsItsWorkspaceAndNamesTheSampleMember)
{
    StartedApp app;
    QWidget* page = openPage(app, QStringLiteral("org"));
    const VaultStore& store = app.store();
    const QString workspace = app.state().workspace;
    // Counted from the store instead of written as numbers, so the test holds when the sample's
    // content changes.
    qsizetype groups = 0;
    qsizetype records = 0;
    for (const VaultGroup& g : store.groups)
        groups += g.server == workspace;
    for (const VaultRecord& r : store.records)
        records += r.server == workspace;
    // Without this, an empty workspace would pass by comparing 0 with 0.
    EXPECT_GT(groups, 0);
    EXPECT_EQ(labelText(page, "group-count"), QString::number(groups));
    EXPECT_EQ(labelText(page, "record-count"), QString::number(records));
    EXPECT_EQ(labelText(page, "member-tag"), "Sample member");
    EXPECT_EQ(labelText(page, "page-title"), app.state().serverName());
    EXPECT_EQ(labelText(page, "page-subtitle"), "Groups, people, and access boundaries.");
}

TEST_F(GroupPagesTest, TheGroupPageShowsItsAccessRuleCountsAndWhatItHolds)
{
    struct Case {
        const char* id;
        QString subtitle;
        QString access;
        QString notice;
        QString records;
        QString subgroups;
        QStringList subgroupRows;
        QStringList recordRows;
        bool deletable;
    };
    const QString inherits = QStringLiteral("Members inherit access through the parent unless a restricted boundary stops it.");
    const QString separate = QStringLiteral("Access is managed separately. Parent-group membership does not grant access.");
    // The three cases cover the deletion rule: "g-root" has subgroups and a record, "g-vault" has
    // just one record and still cannot be deleted, and "g-empty" has neither.
    const Case cases[] = {
        {"g-root", "Day-to-day systems", "Inherits parent access", inherits, "1 records", "2 subgroups",
         {"Vaults / Restricted access", "Empty / Inherits from Operations"}, {"Mail / mail@example.org"}, false},
        {"g-vault", "A dedicated space for related credentials.", "Restricted access", separate, "1 records",
         "0 subgroups", {}, {"Backups / backups@example.org"}, false},
        {"g-empty", "A dedicated space for related credentials.", "Inherits parent access", inherits, "0 records",
         "0 subgroups", {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        QWidget* page = showGroup(QString::fromLatin1(c.id));
        EXPECT_EQ(labelText(page, "page-subtitle"), c.subtitle);
        EXPECT_EQ(labelText(page, "group-access-tag"), c.access);
        EXPECT_EQ(page->findChild<Notice*>("group-access-notice")->message(), c.notice);
        EXPECT_EQ(labelText(page, "group-record-count"), c.records);
        EXPECT_EQ(labelText(page, "group-subgroup-count"), c.subgroups);
        // The placeholder has to appear exactly when there are no subgroups, so both its presence
        // and its absence are checked.
        EXPECT_EQ(showsText(page, "No subgroups yet."), c.subgroupRows.isEmpty());
        // The subgroup list is compared only when rows are expected. The record list below is
        // compared in every case, so it must exist even for a group with no records.
        if (!c.subgroupRows.isEmpty()) {
            EXPECT_EQ(rowsOf(page, "subgroup-rows"), c.subgroupRows);
        }
        EXPECT_EQ(rowsOf(page, "group-records"), c.recordRows);
        EXPECT_EQ(byKey<QPushButton>(page, "delete-group")->isEnabled(), c.deletable);
        // The organization screens provide the share dialog: every group page offers it.
        EXPECT_NE(byKey<QPushButton>(page, "share-group"), nullptr);
    }

    // A group id that names no group of this workspace asks for a choice.
    for (const char* id : {"g-else", "g-gone"}) {
        // "g-else" is in the store but on another server, while "g-gone" is in no store entry;
        // both must end in the same prompt.
        SCOPED_TRACE(id);
        QWidget* page = showGroup(QString::fromLatin1(id));
        EXPECT_TRUE(showsText(page, "Choose a group"));
        EXPECT_TRUE(showsText(page, "Select a group in the sidebar, then open its details."));
        // No list of any kind may remain, so nothing of the foreign group's content is shown.
        EXPECT_EQ(page->findChild<PageRowsView*>(), nullptr);
    }
}

TEST_F(GroupPagesTest, RowsOpenASubgroupOrARecordFromTheKeyboard)
{
    showGroup(QStringLiteral("g-root"));
    auto* subgroups = frame()->findChild<PageRowsView*>("subgroup-rows");
    subgroups->setFocus(Qt::TabFocusReason);
    // Down moves from "Vaults" to "Empty", and Space opens a row just as Return does elsewhere.
    key(Qt::Key_Down);
    key(Qt::Key_Space);
    EXPECT_EQ(app.state().page, "group");
    EXPECT_EQ(app.state().groupId, std::optional<QString>("g-empty"));
    EXPECT_EQ(labelText(frame(), "page-title"), "Empty");

    showGroup(QStringLiteral("g-vault"));
    auto* records = frame()->findChild<PageRowsView*>("group-records");
    records->setFocus(Qt::TabFocusReason);
    // The group has a single record, so Return opens it without moving first.
    key(Qt::Key_Return);
    EXPECT_EQ(app.state().page, "workspace");
    EXPECT_EQ(app.state().recordId, std::optional<QString>("r-2"));
    EXPECT_EQ(app.state().groupId, std::optional<QString>("g-vault")) << "the group stays selected";
}

TEST_F(GroupPagesTest, AnEmptyGroupIsDeletedAfterConfirmationAndTheWorkspaceShowsNoGroup)
{
    showGroup(QStringLiteral("g-empty"));
    auto* remove = byKey<QPushButton>(frame(), "delete-group");
    ASSERT_TRUE(remove->isEnabled());

    // Declined: nothing changes.
    remove->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Space);
    // An assertion that stops the test, because first() on the next line needs a non-empty list.
    ASSERT_EQ(app.state().openDialogs().size(), 1);
    QDialog* ask = app.state().openDialogs().first();
    EXPECT_EQ(ask->windowTitle(), "Delete group?");
    EXPECT_TRUE(showsText(ask, "Only this empty group will be deleted."));
    key(Qt::Key_Escape);
    EXPECT_TRUE(app.state().openDialogs().isEmpty());
    EXPECT_EQ(app.store().groups.size(), 5);

    // The button is looked up again in the current page before the second attempt.
    remove = byKey<QPushButton>(frame(), "delete-group");
    remove->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Space);
    ASSERT_EQ(app.state().openDialogs().size(), 1);
    key(Qt::Key_Return);
    // Deletion finishes asynchronously; the store is read only once the busy state has ended and
    // the dialog is gone.
    test::waitUntil([&] { return !app.state().busy && app.state().openDialogs().isEmpty(); });
    // Comparing ids instead of a count proves that "g-empty" is the one that went and that the
    // others kept their order.
    QStringList left;
    for (const VaultGroup& g : app.store().groups)
        left.append(g.id);
    EXPECT_EQ(left, (QStringList{"g-root", "g-vault", "g-lost", "g-else"}));
    EXPECT_EQ(app.state().page, "workspace");
    EXPECT_EQ(app.state().groupId, std::nullopt);
}

TEST_F(GroupPagesTest, TheShareActionAppearsOnceTheShareDialogIsInPlace)
{
    // The hooks are shared by the whole process, so they are copied here and put back after the
    // action. The replacement also refers to the local list "shared", which must outlive its use.
    const ScreenHooks saved = screenHooks();
    QStringList shared;
    screenHooks().shareDialog = true;
    screenHooks().shareResource = [&shared](VaultHomeState&, QString title, QString id, QString workspace,
                                            bool isGroup) {
        // Records what the page passes on, so the title, id, workspace and kind can be checked
        // after the refusal.
        shared << title << id << workspace << (isGroup ? "group" : "record");
        return refuseSharing();
    };
    showGroup(QStringLiteral("g-vault"));
    auto* share = byKey<QPushButton>(frame(), "share-group");
    ASSERT_NE(share, nullptr);
    share->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Space);
    // The refusal arrives through the task, so the hooks are put back only when the action is no
    // longer busy.
    test::waitUntil([&] { return !app.state().busy; });
    screenHooks() = saved;
    EXPECT_EQ(shared, (QStringList{"Vaults", "g-vault", "local", "group"}));
    // The exception's own message reaches the user as a toast, and the page stays where it was.
    EXPECT_EQ(app.state().currentToast(), "Sharing refused");
    EXPECT_EQ(app.state().page, "group");
}


// The side bar is rebuilt with the new group while the dialog is open, and the replaced one waits
// for its deletion: the focus goes back to the new side bar's button, not past it.
TEST_F(GroupPagesTest, AGroupCreatedFromTheSideBarWithTheKeyboardLeavesTheFocusOnItsButton)
{
    // Kept for the comparison at the end, where only its address is used: the widget itself may be
    // gone by then.
    auto* add = app.home()->findChild<QPushButton*>("new-group");
    add->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Space);
    ASSERT_EQ(app.state().openDialogs().size(), 1);
    // The dialog's name input is expected to hold the focus already, so the text is typed without
    // selecting a field.
    QTest::keyClicks(focus(), "Travel");
    key(Qt::Key_Return);
    test::waitUntil([&] { return !app.state().busy && app.state().openDialogs().isEmpty(); });
    ASSERT_EQ(app.store().groups.size(), 6);
    QWidget* focused = focus();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->objectName().toStdString(), "new-group");
    // Both buttons carry the same object name, so only the address tells the new one from the
    // replaced one.
    EXPECT_NE(focused, add) << "the button of the new side bar";
    EXPECT_TRUE(focused->isVisible());
}

}  // namespace
}  // namespace quorvane
