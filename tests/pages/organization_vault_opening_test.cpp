// Unlocking an organization that another device founded, from its "Organization access" page:
// the fresh code, the first-contact question "Verify organization authority" (declined: the vault
// stays closed and nothing is said; confirmed: the authority is pinned), then the organization's
// records in the workspace. Also what each card offers for each lock and Windows Hello state.

#include "tests/editor/editor_fixture.h"
#include "tests/organization/vault_loading_fixture.h"
#include "tests/pages/page_fixture.h"

#include "app/interface/home_state.h"
#include "app/interface/vault_home.h"

#include <QLabel>
#include <QPushButton>

namespace quorvane::test {
namespace {

// Drives an organization from locked to open through the real home window, using key presses and
// clicks on the widgets. SetUp leaves it locked on this device with its access page showing, and
// each test then unlocks it either through the card's code dialog or directly through the fixture.
// The vault fixture supplies the server, store and organization, while HomeWindow supplies the
// window and its dialogs, so the tests can check what is on screen against both the organization's
// own state and the server's journal. Widgets are looked up again after each step, because
// settling can rebuild the page.
class OrganizationVaultOpeningTest : public VaultLoadingTest, public HomeWindow {
public:
    void SetUp() override
    {
        // The base fixture must run first, since the organization, store and server used below
        // come from it.
        VaultLoadingTest::SetUp();
        // The organization was founded elsewhere: its founder must be compared by the person.
        connections().control(server->origin()).state()->remove("createdOrganizations");
        store->servers.append(ServerConnection(organization->serverId, QStringLiteral("Acme server"), server->origin(),
                                               QStringLiteral("Connected · organizations unlock separately")));
        connections().lock(*organization);
        // Locking leaves a revocation running. Waiting for it here keeps it from finishing in the
        // middle of a test and changing the state under the open page.
        waitUntil([&] { return !organization->revokePending; });

        open(*store, QSize(1200, 800));
        // The server and page are set in one mutation, after open() has created the home state
        // that state() reaches through.
        state().mutate([this] {
            state().server(key());
            state().page = QStringLiteral("workspace");
        });
        settle();
    }

    void TearDown() override
    {
        // The window goes first because its widgets work on the store, which belongs to the base
        // fixture torn down next.
        close();
        VaultLoadingTest::TearDown();
    }


    QWidget* focus() const { return window->focusWidget(); }
    void pressKey(int pressed)
    {
        // The key goes to whichever widget holds the focus in the window, so a wrong initial focus
        // in a dialog makes the test fail. Settling afterwards can replace widgets, so pointers
        // fetched before a key press should not be reused.
        QTest::keyClick(focus(), Qt::Key(pressed));
        settle();
    }
    void type(const QString& text)
    {
        QTest::keyClicks(focus(), text);
        settle();
    }

    QWidget* accessPage() const { return home->findChild<QWidget*>(QStringLiteral("organization-access-page")); }
    // Null when the access page is not shown or has no card for this organization, so callers
    // check it before use.
    QWidget* card() const
    {
        QWidget* page = accessPage();
        return page ? page->findChild<QWidget*>(QStringLiteral("organization-card-") + kOrganizationId) : nullptr;
    }
    void pressOnCard(const QString& objectName)
    {
        // A failed ASSERT here returns from this helper only. The calling test carries on, and its
        // next wait may then never end.
        ASSERT_NE(card(), nullptr);
        auto* button = card()->findChild<QPushButton*>(objectName);
        ASSERT_NE(button, nullptr) << objectName.toStdString();
        // Focus and Return are used instead of click(), which also proves that the button can be
        // operated from the keyboard.
        button->setFocus(Qt::TabFocusReason);
        pressKey(Qt::Key_Return);
    }
    // The names of the card's buttons in their order.
    QStringList cardButtons() const
    {
        // The list is empty when there is no card, so a missing card shows up as a mismatch with
        // the expected names and not as a crash.
        QStringList names;
        if (!card())
            return names;
        for (QPushButton* button : card()->findChildren<QPushButton*>())
            names.append(button->text());
        return names;
    }

    // Returns once the code is submitted, without waiting for the unlock to finish. Each caller
    // must wait for its own outcome: the authority question on first contact, or the open vault
    // once the authority is pinned.
    void unlockWithCode()
    {
        pressOnCard(QStringLiteral("organization-unlock"));
        waitForDialog(QStringLiteral("organization-unlock-dialog"));
        ASSERT_EQ(focus()->objectName(), QStringLiteral("organization-totp"));
        type(nextCode());
        pressKey(Qt::Key_Return);
    }
};

TEST_F(OrganizationVaultOpeningTest, FirstContactAsksToVerifyTheAuthorityThenShowsTheRecords)
{
    ASSERT_NE(accessPage(), nullptr) << "a locked organization shows its access page";
    EXPECT_EQ(card()->findChild<QLabel*>(QStringLiteral("organization-status"))->text(),
              QStringLiteral("Locked · authenticator code required"));

    // Declining the comparison leaves the organization unlocked, its vault closed and no message.
    unlockWithCode();
    // The unlock dialog can still be topmost just after Return, so the wait goes by object name
    // and not by the mere presence of a dialog.
    QDialog* asked = waitForDialog(QStringLiteral("ask-dialog"));
    EXPECT_EQ(asked->windowTitle(), QStringLiteral("Verify organization authority"));
    const QString body = asked->findChild<QLabel*>(QStringLiteral("ask-body"))->text();
    EXPECT_EQ(body, QStringLiteral("Compare this founding owner Identity ID through a trusted channel before trusting "
                                   "membership and password authors on ")
                        + server->origin() + QStringLiteral(":\n\n") + identityId());
    asked->findChild<QPushButton*>(QStringLiteral("ask-cancel"))->click();
    // Declining ends the opening asynchronously, and the state is final only when busy clears.
    waitUntil([&] { return !state().busy; });
    EXPECT_TRUE(organization->unlocked());
    EXPECT_FALSE(organization->vaultLoaded);
    // No trust record at all and a record without a text authority both count as not pinned. The
    // first operand also guards the dereference.
    EXPECT_FALSE(organization->trust && organization->trust->value("authority").isText());
    EXPECT_EQ(state().currentToast(), QString());
    ASSERT_NE(accessPage(), nullptr);
    EXPECT_EQ(card()->findChild<QLabel*>(QStringLiteral("organization-status"))->text(),
              QStringLiteral("Unlocked · TOTP verified"));

    // "Open vault" asks again; Enter confirms, and the records are shown in the workspace.
    pressOnCard(QStringLiteral("organization-open-vault"));
    asked = waitForDialog(QStringLiteral("ask-dialog"));
    EXPECT_EQ(asked->windowTitle(), QStringLiteral("Verify organization authority"));
    pressKey(Qt::Key_Return);
    // Both conditions are needed: the open vault shows that the records arrived, and the cleared
    // busy flag that the opening has finished.
    waitUntil([&] { return state().remoteVaultOpen() && !state().busy; });
    EXPECT_EQ(organization->trust->value("authority"), JsonValue(identityId()));
    EXPECT_EQ(state().workspace, key());
    EXPECT_EQ(state().page, QStringLiteral("workspace"));
    EXPECT_EQ(accessPage(), nullptr);
    QStringList titles;
    const VisibleRecords visible = state().visibleRecords();
    for (qsizetype row = 0; row < visible.size(); ++row)
        titles.append(visible.at(row).title);
    // Sorted so that the check covers which records are visible, not the order they are listed in.
    titles.sort();
    EXPECT_EQ(titles, (QStringList{QStringLiteral("Bank"), QStringLiteral("Mail")}));

    // The access page shows the verified position to compare on another device; the page copies
    // revision and head, the card adds the organization id in front.
    state().navigate(QStringLiteral("org"));
    settle();
    ASSERT_NE(accessPage(), nullptr);
    // The expected position is read from the server's journal, independently of what the client
    // displays.
    const QString revision = QString::number(server->journals().revision(kOrganizationId));
    const QString head = server->journals().head(kOrganizationId);
    QStringList heads;
    for (QLabel* label : accessPage()->findChildren<QLabel*>(QStringLiteral("verified-authority-head")))
        heads.append(label->text());
    EXPECT_EQ(heads, (QStringList{"Verified authority head: " + head, "Verified authority head: " + head}));
    const QList<QPushButton*> copies =
        accessPage()->findChildren<QPushButton*>(QStringLiteral("copy-verified-authority-head"));
    ASSERT_EQ(copies.size(), 2);
    // The page's button comes first and the card's second. With revision 7 and head h, the page
    // copies "7", newline, "h", and the card puts the organization id on a line before them.
    const QStringList expected{revision + "\n" + head, kOrganizationId + "\n" + revision + "\n" + head};
    for (int index = 0; index < 2; ++index) {
        // Cleared for each button, so the exact comparison below sees one clipboard call and
        // arguments.first() belongs to this click.
        channel.calls.clear();
        channel.arguments.clear();
        copies.at(index)->click();
        settle();
        ASSERT_EQ(channel.calls, QStringList{"secureClipboard"});
        EXPECT_EQ(channel.arguments.first()["text"], JsonValue(expected.at(index)));
    }

    // A later opening asks nothing: the authority is pinned.
    connections().lock(*organization);
    settle();
    unlockWithCode();
    waitUntil([&] { return state().remoteVaultOpen() && !state().busy; });
    EXPECT_EQ(dialog(), nullptr);
}

TEST_F(OrganizationVaultOpeningTest, AnOrganizationLockedWhileTheQuestionIsOpenPinsNothing)
{
    unlockWithCode();
    QDialog* asked = waitForDialog(QStringLiteral("ask-dialog"));
    ASSERT_EQ(asked->windowTitle(), QStringLiteral("Verify organization authority"));
    // The lock lands while the question is still unanswered, so the answer arrives for an
    // organization that is no longer unlocked.
    connections().lock(*organization);
    settle();
    // Locking may already have closed the question. The old pointer is only compared with the
    // current topmost dialog, and is used only if it is still that one. The expectations below
    // hold either way.
    if (dialog() == asked)
        asked->findChild<QPushButton*>(QStringLiteral("ask-confirm"))->click();
    waitUntil([&] { return !state().busy; });
    EXPECT_FALSE(organization->trust && organization->trust->value("authority").isText());
    EXPECT_EQ(state().currentToast(), QString()) << "the opening ends quietly";
    EXPECT_FALSE(state().remoteVaultOpen());
}

TEST_F(OrganizationVaultOpeningTest, EachCardOffersWhatItsLockAndWindowsHelloStateAllow)
{
    struct Case {
        const char* name;
        bool unlocked;
        bool helloEnabled;
        bool helloAvailable;
        QStringList buttons;
        // A key that picks one of the three sentences below, not the text itself.
        const char* helloSentence;
    };
    const QString enabled = QStringLiteral("Windows Hello is enabled on this device. It may use face, fingerprint, or "
                                           "Windows PIN.");
    const QString available = QStringLiteral("Windows Hello is available. Unlock with an authenticator code to set it "
                                             "up for this organization.");
    const QString unavailable = QStringLiteral("Windows Hello is unavailable or not configured on this device. Use an "
                                               "authenticator code.");
    // The sentence follows the enabled flag before availability. With Hello set up but
    // unavailable, the locked card drops the Hello button yet still says "enabled", and the
    // unlocked card keeps Disable but not Replace.
    const Case cases[] = {
        {"locked, no Hello", false, false, false, {"Unlock with authenticator"}, "unavailable"},
        {"locked, Hello set up and available", false, true, true,
         {"Unlock with Windows Hello", "Unlock with authenticator"}, "enabled"},
        {"locked, Hello set up but unavailable", false, true, false, {"Unlock with authenticator"}, "enabled"},
        {"unlocked, Hello available", true, false, true,
         {"Lock", "Set up Windows Hello", "Administration", "Members and roles", "Open vault"}, "available"},
        {"unlocked, Hello set up and available", true, true, true,
         {"Lock", "Replace Windows Hello", "Disable Windows Hello", "Administration", "Members and roles", "Open vault"},
         "enabled"},
        {"unlocked, Hello set up but unavailable", true, true, false,
         {"Lock", "Disable Windows Hello", "Administration", "Members and roles", "Open vault"}, "enabled"},
    };
    // The cases share one organization and window, so each pass sets the lock and both Hello flags
    // anew and inherits nothing from the case before.
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        if (each.unlocked)
            unlock(orgDeviceId());
        else
            connections().lock(*organization);
        organization->helloEnabled = each.helloEnabled;
        connections().setHelloAvailable(each.helloAvailable);
        // Refreshed after both flags are in place, so that the card read below reflects this case.
        connections().refresh();
        settle();
        EXPECT_EQ(cardButtons(), each.buttons);
        const QString sentence = QString::fromLatin1(each.helloSentence) == "enabled"     ? enabled
                                 : QString::fromLatin1(each.helloSentence) == "available" ? available
                                                                                          : unavailable;
        EXPECT_EQ(card()->findChild<QLabel*>(QStringLiteral("organization-hello"))->text(), sentence);
        // The session-end label must exist exactly when the organization is unlocked, so its
        // presence is compared with the flag in both directions.
        EXPECT_EQ(card()->findChild<QLabel*>(QStringLiteral("organization-session-end")) != nullptr, each.unlocked);
    }
}

}  // namespace
}  // namespace quorvane::test
