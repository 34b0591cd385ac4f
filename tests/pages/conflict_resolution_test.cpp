// The conflict screens of the hosting card, driven with the keyboard from the real window against
// the loopback test server: both versions of a conflicting edit masked until revealed, a copy that
// asks first, "Decide later", keeping the local version and taking the server's; an item held
// under a deleted group recovered at the top level or discarded after a confirmation. Each decision
// reaches the server through the closing pass and the card drops its button.
#include <QLabel>

#include "app/interface/secure_secret_widgets.h"
#include "app/organization/connection/organization_connections.h"
#include "app/sync/personal_sync.h"
#include "tests/pages/server_fixture.h"
#include "tests/server/server_crypto.h"

namespace quorvane {
namespace {

using test::settle;
using test::showsText;
using test::wait;
using test::waitUntil;

class ConflictResolutionTest : public test::ServerPagesTest {
protected:
    void SetUp() override
    {
        ServerPagesTest::SetUp();
        store().personalHosting = PersonalHosting(QStringLiteral("self_hosted"), server->origin());
        wait(store().persist());
        sync().setHttpClientFactory(trustingHttpClientFactory(server->caPem()));
        store().organizationConnections().setHttpClientFactory(trustingHttpClientFactory(server->caPem()));
        const JsonObject registration = wait(sync().prepare());
        const QString secret = registration.value(QStringLiteral("totpSecret")).toText();
        wait(sync().authenticate(zrtest::crypto::totpCode(secret, server->clock().totpNow())));
    }

    PersonalSync& sync() { return store().personalSync(); }

    QString pass()
    {
        wait(store().persist());
        wait(sync().sync());
        return sync().status();
    }

    VaultRecord* record(const QString& id)
    {
        for (VaultRecord& r : store().records) {
            if (r.id == id)
                return &r;
        }
        return nullptr;
    }

    VaultRecord& addRecord(const QString& id, const QString& title, const QString& password,
                           std::optional<QString> group = std::nullopt)
    {
        VaultRecord added(id, title);
        added.password = password;
        added.group = std::move(group);
        store().records.append(added);
        return store().records.last();
    }

    struct Edit {
        QString id;
        QString serverTitle;  // stored by the other device
        QString localTitle;   // made here meanwhile
    };
    // What a pass records when another device stored its titles over the revisions this device last
    // saw while this device changed the same records: this device's own writes stand in for the
    // other's, then its memory of them is taken back.
    void editedOnBothDevices(const QList<Edit>& edits)
    {
        const JsonObject seen = sync().state()->value(QStringLiteral("items")).toObject();
        for (const Edit& edit : edits)
            record(edit.id)->title = edit.serverTitle;
        ASSERT_EQ(pass(), QStringLiteral("Up to date"));
        JsonObject items = sync().state()->value(QStringLiteral("items")).toObject();
        JsonObject conflicts;
        for (const Edit& edit : edits) {
            const JsonObject served = items.value(edit.id)[QStringLiteral("resource")].toObject();
            conflicts.insert(edit.id, JsonObject{{QStringLiteral("resource"), served},
                                                 {QStringLiteral("item"), wait(sync().validate(served))}});
            items.insert(edit.id, seen.value(edit.id));
            record(edit.id)->title = edit.localTitle;
        }
        sync().state()->insert(QStringLiteral("items"), items);
        sync().state()->insert(QStringLiteral("conflicts"), conflicts);
        wait(store().persist());
    }

    // Opens the sync page and the conflict of `id` from its card button, by keyboard.
    QDialog* openConflict(const QString& id, const QString& dialogKey)
    {
        test::openPage(app, QStringLiteral("sync"));
        QAbstractButton* button = test::byKey(frame(), QStringLiteral("resolve-conflict-") + id);
        if (!button)
            return nullptr;
        button->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Space);
        return waitForDialog(dialogKey);
    }

    // Moves the focus with Tab to the widget with `name`; false when a round of the dialog does
    // not reach it.
    bool tabTo(const QString& name)
    {
        for (int step = 0; step < 12; ++step) {
            if (focus() && focus()->objectName() == name)
                return true;
            key(Qt::Key_Tab);
        }
        return false;
    }

    void waitForDecision()
    {
        waitForNoDialog();
        waitUntil([&] { return !state().busy && !sync().syncing(); });
        settle();
    }

    bool cardOffers(const QString& id) { return test::byKey(frame(), QStringLiteral("resolve-conflict-") + id) != nullptr; }

    int clipboardCopies() const
    {
        int copies = 0;
        for (const auto& call : app.channel().calls)
            copies += call.method == QLatin1String("secureClipboard");
        return copies;
    }

    static SecretValue* versionRow(QDialog* dialog, const char* key)
    {
        return dialog->findChild<SecretValue*>(QString::fromLatin1(key));
    }
};

TEST_F(ConflictResolutionTest, AConflictingEditShowsBothVersionsMaskedAndKeepsOrTakesAVersionAsChosen)
{
    addRecord(QStringLiteral("r-mail"), QStringLiteral("Mail"), QStringLiteral("hunter2-mail"));
    addRecord(QStringLiteral("r-bank"), QStringLiteral("Bank"), QStringLiteral("hunter2-bank"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    editedOnBothDevices({{"r-mail", "Mail (phone)", "Mail (laptop)"}, {"r-bank", "Bank (phone)", "Bank (laptop)"}});
    ASSERT_EQ(pass(), QStringLiteral("2 conflicts need attention"));

    QDialog* shown = openConflict(QStringLiteral("r-mail"), QStringLiteral("personal-conflict-dialog"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->windowTitle(), QStringLiteral("Resolve Mail (laptop)"));
    EXPECT_FALSE(shown->isWindow()) << "an overlay of the one window";
    EXPECT_EQ(notice(shown, QStringLiteral("conflict-notice")), QStringLiteral("Both versions are preserved until you choose. Keeping local creates a new "
                                                "revision; the server history retains the previous one."));
    SecretValue* local = versionRow(shown, "conflict-local-version");
    SecretValue* remote = versionRow(shown, "conflict-server-version");
    ASSERT_TRUE(local && remote);
    for (SecretValue* row : {local, remote}) {
        EXPECT_EQ(row->shownText(), QString::fromUtf16(kConcealedBullets));
        EXPECT_FALSE(showsText(shown, QStringLiteral("hunter2")));
    }
    EXPECT_EQ(focus()->objectName(), QStringLiteral("conflict-use-server")) << "the emphasised action";

    // Revealed with the keyboard: the whole local record, compact, as this device holds it.
    const QString localJson = strictJsonEncode(record(QStringLiteral("r-mail"))->toJson());
    ASSERT_TRUE(tabTo(QStringLiteral("secret-value-toggle")));
    ASSERT_TRUE(local->isAncestorOf(focus()));
    key(Qt::Key_Space);
    EXPECT_EQ(local->shownText(), localJson);
    EXPECT_EQ(remote->shownText(), QString::fromUtf16(kConcealedBullets)) << "each row is revealed on its own";

    // Copying asks first: declined, nothing is copied; confirmed, the row's whole text is.
    key(Qt::Key_Tab);
    ASSERT_EQ(focus()->objectName(), QStringLiteral("secret-value-copy"));
    key(Qt::Key_Return);
    QDialog* ask = waitForDialog(QStringLiteral("ask-dialog"));
    EXPECT_EQ(ask->windowTitle(), QStringLiteral("Copy complete record?"));
    EXPECT_TRUE(showsText(ask, QStringLiteral("This copies all fields, including passwords and other secrets.")));
    key(Qt::Key_Escape);
    waitForDialog(QStringLiteral("personal-conflict-dialog"));
    EXPECT_EQ(clipboardCopies(), 0);
    ASSERT_TRUE(tabTo(QStringLiteral("secret-value-copy")));
    key(Qt::Key_Return);
    waitForDialog(QStringLiteral("ask-dialog"));
    key(Qt::Key_Return);
    waitForDialog(QStringLiteral("personal-conflict-dialog"));
    ASSERT_EQ(clipboardCopies(), 1);
    EXPECT_EQ(app.channel().calls.back().argument[QStringLiteral("text")].toText(), localJson);

    // "Decide later" changes nothing.
    ASSERT_TRUE(tabTo(QStringLiteral("conflict-decide-later")));
    key(Qt::Key_Return);
    waitForNoDialog();
    EXPECT_EQ(sync().conflicts().size(), 2);
    EXPECT_EQ(record(QStringLiteral("r-mail"))->title, QStringLiteral("Mail (laptop)"));
    EXPECT_TRUE(cardOffers(QStringLiteral("r-mail")));

    // Keep local: uploaded over the other device's revision; the button goes.
    shown = openConflict(QStringLiteral("r-mail"), QStringLiteral("personal-conflict-dialog"));
    ASSERT_TRUE(tabTo(QStringLiteral("conflict-keep-local")));
    key(Qt::Key_Return);
    waitForDecision();
    EXPECT_EQ(record(QStringLiteral("r-mail"))->title, QStringLiteral("Mail (laptop)"));
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-mail")).size(), 3u);
    EXPECT_FALSE(sync().conflicts().contains(QStringLiteral("r-mail")));
    EXPECT_FALSE(cardOffers(QStringLiteral("r-mail")));
    EXPECT_TRUE(cardOffers(QStringLiteral("r-bank")));

    // Escape decides later too; Enter takes the server's version, which replaces the local edit.
    openConflict(QStringLiteral("r-bank"), QStringLiteral("personal-conflict-dialog"));
    key(Qt::Key_Escape);
    waitForNoDialog();
    EXPECT_TRUE(sync().conflicts().contains(QStringLiteral("r-bank")));
    openConflict(QStringLiteral("r-bank"), QStringLiteral("personal-conflict-dialog"));
    key(Qt::Key_Return);
    waitForDecision();
    EXPECT_EQ(record(QStringLiteral("r-bank"))->title, QStringLiteral("Bank (phone)"));
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-bank")).size(), 2u) << "nothing was uploaded";
    EXPECT_TRUE(sync().conflicts().isEmpty());
    EXPECT_EQ(sync().status(), QStringLiteral("Up to date"));
    EXPECT_FALSE(cardOffers(QStringLiteral("r-bank")));
}

TEST_F(ConflictResolutionTest, AVersionThatIsGoneIsNamedAndTheTitleFallsBackToTheOtherVersion)
{
    addRecord(QStringLiteral("r-gone"), QStringLiteral("Shop"), QStringLiteral("hunter2"));
    VaultGroup group(QStringLiteral("g-nameless"), QString(), QStringLiteral("local"));
    store().groups.append(group);
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    const auto served = [&](const QString& id) {
        const JsonObject resource = sync().state()->value(QStringLiteral("items"))[id][QStringLiteral("resource")].toObject();
        return JsonObject{{QStringLiteral("resource"), resource}, {QStringLiteral("item"), wait(sync().validate(resource))}};
    };
    JsonObject deletedHere = served(QStringLiteral("r-gone"));
    JsonObject deletedThere = deletedHere;
    JsonObject resource = deletedThere.value(QStringLiteral("resource")).toObject();
    resource.insert(QStringLiteral("deleted"), true);
    deletedThere.insert(QStringLiteral("resource"), resource);

    const struct {
        const char* name;
        bool localKept;
        JsonObject conflict;
        QString id;
        QString title;
        QString localShown;  // empty: masked
        QString serverShown;
    } cases[] = {
        {"deleted here", false, deletedHere, "r-gone", "Resolve Shop", "Deleted locally", {}},
        {"deleted on the server", true, deletedThere, "r-gone", "Resolve Shop", {}, "Deleted on server"},
        {"neither has a title or a name", true, served(QStringLiteral("g-nameless")), "g-nameless", "Resolve conflict", {}, {}},
    };
    const QList<VaultRecord> records = store().records;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store().records = records;
        if (!c.localKept)
            store().records.clear();
        JsonObject conflicts{{c.id, c.conflict}};
        sync().state()->insert(QStringLiteral("conflicts"), conflicts);
        store().refresh();
        QDialog* shown = openConflict(c.id, QStringLiteral("personal-conflict-dialog"));
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->windowTitle(), c.title);
        const QString masked = QString::fromUtf16(kConcealedBullets);
        EXPECT_EQ(versionRow(shown, "conflict-local-version")->shownText(), c.localShown.isEmpty() ? masked : c.localShown);
        EXPECT_EQ(versionRow(shown, "conflict-server-version")->shownText(), c.serverShown.isEmpty() ? masked : c.serverShown);
        key(Qt::Key_Escape);
        waitForNoDialog();
    }
}

TEST_F(ConflictResolutionTest, AnItemFromADeletedGroupIsRecoveredAtTheTopOrDiscardedOnlyAfterConfirmation)
{
    VaultGroup trips(QStringLiteral("g-trips"), QStringLiteral("Trips"), QStringLiteral("local"));
    store().groups.append(trips);
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    wait(store().deleteGroup(trips));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    // Added here while another device deleted the group.
    addRecord(QStringLiteral("r-flight"), QStringLiteral("Flight"), QStringLiteral("seat-12A"), QStringLiteral("g-trips"));
    addRecord(QStringLiteral("r-hotel"), QStringLiteral("Hotel"), QStringLiteral("room-7"), QStringLiteral("g-trips"));
    ASSERT_EQ(pass(), QStringLiteral("2 conflicts need attention"));

    QDialog* shown = openConflict(QStringLiteral("r-flight"), QStringLiteral("personal-deleted-parent-dialog"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->windowTitle(), QStringLiteral("Item from a deleted group"));
    EXPECT_TRUE(showsText(shown, QStringLiteral("Flight"))) << "which of the held items this is";
    EXPECT_EQ(notice(shown, QStringLiteral("conflict-notice")), QStringLiteral("Its parent group was deleted on another device. Save a new copy at the root of "
                                                "your personal vault, or discard this item with the preserved local content "
                                                "and its unsent encrypted upload. Unrelated items keep syncing either way."));
    EXPECT_EQ(focus()->objectName(), QStringLiteral("conflict-recover"));
    key(Qt::Key_Return);
    waitForDecision();
    EXPECT_EQ(record(QStringLiteral("r-flight")), nullptr);
    const VaultRecord& recovered = store().records.last();
    EXPECT_EQ(recovered.title, QStringLiteral("Flight"));
    EXPECT_FALSE(recovered.group.has_value()) << "at the top level";
    EXPECT_EQ(server->inspect().revisions(recovered.id).size(), 1u);
    EXPECT_FALSE(cardOffers(QStringLiteral("r-flight")));

    // Discard asks first; "Cancel" keeps everything.
    openConflict(QStringLiteral("r-hotel"), QStringLiteral("personal-deleted-parent-dialog"));
    ASSERT_TRUE(tabTo(QStringLiteral("conflict-discard")));
    key(Qt::Key_Return);
    QDialog* ask = waitForDialog(QStringLiteral("ask-dialog"));
    EXPECT_EQ(ask->windowTitle(), QStringLiteral("Discard this item?"));
    EXPECT_TRUE(showsText(ask, QStringLiteral("The preserved local content and the unsent encrypted upload are removed. A copy "
                                              "the server already stored is deleted there too. This cannot be undone.")));
    ASSERT_TRUE(tabTo(QStringLiteral("ask-cancel")));
    key(Qt::Key_Return);
    waitForNoDialog();
    EXPECT_NE(record(QStringLiteral("r-hotel")), nullptr);
    EXPECT_TRUE(cardOffers(QStringLiteral("r-hotel")));

    openConflict(QStringLiteral("r-hotel"), QStringLiteral("personal-deleted-parent-dialog"));
    ASSERT_TRUE(tabTo(QStringLiteral("conflict-discard")));
    key(Qt::Key_Return);
    waitForDialog(QStringLiteral("ask-dialog"));
    EXPECT_EQ(focus()->objectName(), QStringLiteral("ask-confirm"));
    key(Qt::Key_Return);
    waitForDecision();
    EXPECT_EQ(record(QStringLiteral("r-hotel")), nullptr);
    EXPECT_TRUE(server->inspect().revisions(QStringLiteral("r-hotel")).empty());
    EXPECT_TRUE(sync().conflicts().isEmpty());
    EXPECT_EQ(sync().status(), QStringLiteral("Up to date"));
    EXPECT_FALSE(cardOffers(QStringLiteral("r-hotel")));
}

TEST_F(ConflictResolutionTest, ARefusedDecisionIsShownAndTheConflictStays)
{
    addRecord(QStringLiteral("r-mail"), QStringLiteral("Mail"), QStringLiteral("hunter2"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    editedOnBothDevices({{"r-mail", "Mail (phone)", "Mail (laptop)"}});
    openConflict(QStringLiteral("r-mail"), QStringLiteral("personal-conflict-dialog"));
    // The hosting setting moved to another server meanwhile: the connection refuses.
    store().personalHosting.url = QStringLiteral("https://elsewhere.example");
    key(Qt::Key_Return);
    waitForDecision();
    EXPECT_EQ(state().currentToast(), QStringLiteral("Personal server changed during synchronization"));
    EXPECT_TRUE(sync().conflicts().contains(QStringLiteral("r-mail")));
    EXPECT_EQ(record(QStringLiteral("r-mail"))->title, QStringLiteral("Mail (laptop)"));
}

// A conflict is found by a pass long after the save: the record it concerns says so where the user
// looks for it, and leads to the same resolution as the sync page.
TEST_F(ConflictResolutionTest, TheRecordWithAConflictSaysSoAndLeadsToItsResolution)
{
    addRecord(QStringLiteral("r-mail"), QStringLiteral("Mail"), QStringLiteral("hunter2-mail"));
    addRecord(QStringLiteral("r-bank"), QStringLiteral("Bank"), QStringLiteral("hunter2-bank"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    editedOnBothDevices({{"r-mail", "Mail (phone)", "Mail (laptop)"}});
    ASSERT_EQ(pass(), QStringLiteral("1 conflict needs attention"));

    const auto showRecord = [&](const QString& id) {
        state().mutate([&] {
            state().workspace = QStringLiteral("local");
            state().page = QStringLiteral("workspace");
            state().groupId.reset();
            state().recordId = id;
        });
        settle();
    };
    const auto conflictNotice = [&] { return app.home()->findChild<Notice*>(QStringLiteral("record-conflict-notice")); };
    showRecord(QStringLiteral("r-bank"));
    EXPECT_EQ(conflictNotice(), nullptr) << "a record without a conflict says nothing";
    showRecord(QStringLiteral("r-mail"));
    ASSERT_NE(conflictNotice(), nullptr);
    if (const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR"); !folder.isEmpty())
        app.window.grab().save(folder + "/record-conflict.png");
    auto* resolve = app.home()->findChild<QPushButton*>(QStringLiteral("record-resolve-conflict"));
    ASSERT_TRUE(resolve && resolve->isEnabled());

    resolve->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Space);
    QDialog* shown = waitForDialog(QStringLiteral("personal-conflict-dialog"));
    EXPECT_EQ(shown->windowTitle(), QStringLiteral("Resolve Mail (laptop)"));
    key(Qt::Key_Return);  // the server's version
    waitForDecision();
    EXPECT_TRUE(sync().conflicts().isEmpty());
    showRecord(QStringLiteral("r-mail"));
    EXPECT_EQ(conflictNotice(), nullptr);
}

}  // namespace
}  // namespace quorvane
