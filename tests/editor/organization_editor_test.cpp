// The record editor, the group editor and the delete action on an open organization vault, driven
// as a user drives them: the same screens and keys as for the personal vault, with every change
// going through the test server, acknowledged and reloaded before the screen shows it, and a
// refusal shown in the editor's red notice with the editor left open.

#include "tests/editor/editor_fixture.h"
#include "tests/organization/vault_loading_fixture.h"

#include "app/interface/dialogs/dialogs.h"
#include "app/interface/vault_home.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvane::test {
namespace {

class OrganizationEditorTest : public VaultLoadingTest {
public:
    std::unique_ptr<QWidget> window;
    VaultHome* home = nullptr;

    void SetUp() override
    {
        VaultLoadingTest::SetUp();
        ASSERT_EQ(load(), "");
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        home = new VaultHome(*store, defaultHomeScreens(), window.get());
        layout->addWidget(home);
        window->resize(1200, 800);
        window->show();
        state().mutate([this] {
            state().page = QStringLiteral("workspace");
            state().groupId = kVaultGroup;
        });
        state().server(key());
        settle();
    }

    void TearDown() override
    {
        window.reset();
        VaultLoadingTest::TearDown();
    }

    VaultHomeState& state() const { return home->state(); }

    // Runs the event loop until the open editor has closed or shows a notice.
    void waitForEditor(EditorDriver& driver)
    {
        waitUntil([&] { return !driver.editor() || !driver.error().isEmpty(); });
        settle();
    }

    int posts() const { return server->inspect().count("POST", "/v1/resources"); }
};

TEST_F(OrganizationEditorTest, EditCreateAndDeleteARecordAsAUserDoes)
{
    ASSERT_TRUE(state().remoteVaultOpen());
    EditorDriver driver(state());

    // Edit: change the title and press Enter, as in the personal vault.
    driver.startEdit(*storeRecord("r1"));
    ASSERT_NE(driver.editor(), nullptr);
    driver.setTitle("Mail (work)");
    QTest::keyClick(driver.inEditor<QLineEdit>("record-title"), Qt::Key_Return);
    waitForEditor(driver);
    EXPECT_EQ(driver.editor(), nullptr) << driver.error().toStdString();
    EXPECT_EQ(storeRecord("r1")->title, "Mail (work)");
    EXPECT_EQ(server->inspect().revisions("r1").size(), 2u);
    EXPECT_EQ(state().recordId, std::optional<QString>("r1"));

    // Create: a website credential in the selected group.
    driver.startNew("website");
    ASSERT_NE(driver.editor(), nullptr);
    driver.setTitle("Payroll");
    driver.setValue("Password", "pw-payroll");
    driver.save();
    waitForEditor(driver);
    EXPECT_EQ(driver.editor(), nullptr) << driver.error().toStdString();
    const std::optional<QString> created = state().recordId;
    ASSERT_TRUE(created);
    ASSERT_NE(storeRecord(*created), nullptr);
    EXPECT_EQ(storeRecord(*created)->title, "Payroll");
    EXPECT_EQ(storeRecord(*created)->group, std::optional<QString>(kVaultGroup));
    EXPECT_EQ(server->inspect().revisions(*created).size(), 1u);

    // Delete: the record's delete action, confirmed in its dialog.
    QCoro::Task<> removing = Dialogs::removeRecord(state(), *storeRecord("r2"));
    settle();
    ASSERT_NE(driver.dialog(), nullptr);
    driver.click("ask-confirm");
    waitUntil([&] { return storeRecord("r2") == nullptr || removing.isReady(); });
    settle();
    EXPECT_EQ(storeRecord("r2"), nullptr);
    EXPECT_EQ(server->inspect().revisions("r2").back().value("deleted"), JsonValue(true));
    QStringList expected{"r1", *created, "vg"};
    expected.sort();
    EXPECT_EQ(storeIds(key()), expected);
}

TEST_F(OrganizationEditorTest, ARefusalShowsInTheEditorWhichStaysOpen)
{
    EditorDriver driver(state());
    driver.startEdit(*storeRecord("r1"));
    ASSERT_NE(driver.editor(), nullptr);
    // Another device saves the record first.
    JsonObject other = OrganizationSharing::payload(creations.value("r1").toText()).value("data").toObject();
    other.insert("baseRevision", 1);
    server->seed().signedRevision(signWithDevice("resource.write", positioned(other)), certificate());

    driver.setTitle("Mine");
    driver.save();
    waitForEditor(driver);
    ASSERT_NE(driver.editor(), nullptr);
    EXPECT_EQ(driver.error(), "Server request failed: resource_revision_conflict (409)");
    EXPECT_EQ(storeRecord("r1")->title, "Mail");
    driver.click("cancel-record");
}

TEST_F(OrganizationEditorTest, TheGroupEditorCreatesAndRenamesThroughTheServer)
{
    EditorDriver driver(state());
    QCoro::Task<> creating = Dialogs::editGroup(state());
    settle();
    ASSERT_NE(driver.find<QLineEdit>("group-name"), nullptr);
    driver.find<QLineEdit>("group-name")->setText("Finance");
    auto* parent = driver.find<QComboBox>("parent-group");
    ASSERT_NE(parent, nullptr);
    const int index = parent->findData(kVaultGroup);
    ASSERT_GT(index, 0);
    parent->setCurrentIndex(index);
    Q_EMIT parent->activated(index);
    driver.click("save-group");
    waitUntil([&] { return creating.isReady(); });
    settle();
    const VaultGroup* created = nullptr;
    for (const VaultGroup& group : store->groups)
        if (group.server == key() && group.name == "Finance")
            created = &group;
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->parent, std::optional<QString>(kVaultGroup));
    EXPECT_EQ(posts(), 1);

    QCoro::Task<> renaming = Dialogs::editGroup(state(), *storeGroup(kVaultGroup));
    settle();
    ASSERT_NE(driver.find<QLineEdit>("group-name"), nullptr);
    driver.find<QLineEdit>("group-name")->setText("Team A");
    driver.click("save-group");
    waitUntil([&] { return renaming.isReady(); });
    settle();
    EXPECT_EQ(storeGroup(kVaultGroup)->name, "Team A");
    EXPECT_EQ(server->inspect().revisions(kVaultGroup).size(), 2u);
}

}  // namespace
}  // namespace quorvane::test
