// The members page in the real window against the loopback test server: who sees which action,
// a member invited here who joins from a process of its own, the owner's signed role change
// driven by the keyboard, and the key rotation that follows a removal. This identity founded the
// organization; Sam (signed with the shared crypto library) is a member.

#include "tests/editor/editor_fixture.h"
#include "tests/organization/peer_process.h"
#include "tests/organization/vault_loading_fixture.h"
#include "tests/pages/page_fixture.h"

#include "app/interface/home_state.h"
#include "app/interface/organization/members_page.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/interface/vault_home.h"
#include "app/organization/sharing/member_directory.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

namespace quorvane::test {
namespace {

// These texts are compared whole with the dialog's notice, so the "Bad state: " prefix is part of
// what the user sees and a change of wording there has to be made here too.
const QString kConfirmIdentity = QStringLiteral("Bad state: Confirm the full Identity ID of this member");
const QString kMemberChanged =
    QStringLiteral("Bad state: This member changed. Close this dialog and review them again.");

// Joins the vault-loading fixture, which supplies the server, store and organization, with the
// real home window. Tests either edit the organization in memory and rebuild the page, or act
// through the page and then ask the server what it received.
class MembersPageTest : public VaultLoadingTest, public HomeWindow {
public:
    void SetUp() override
    {
        // The base comes first because the steps below use its store and organization. The vault
        // is loaded before the window opens, so the members page starts with the member list and
        // not with an empty organization.
        VaultLoadingTest::SetUp();
        run(OrganizationVault::loadVault(connections(), organization));
        open(*store);
        settle();
        const QString key = organization->key();
        state().mutate([&] {
            // The page is assigned after server(key) and within the same mutate, so the members
            // page is the choice that stands when the change takes effect.
            state().server(key);
            state().page = QStringLiteral("members");
        });
        settle();
    }

    void TearDown() override
    {
        // The window closes while the store and organization it shows still exist; the base tears
        // those down afterwards.
        close();
        VaultLoadingTest::TearDown();
    }

    // Looked up afresh at each call, because a rebuild can replace the widgets. The result is null
    // while another page takes its place, as during a migration.
    QWidget* page() const { return home->findChild<QWidget*>(QStringLiteral("organization-members-page")); }
    MemberRowsView* list() const { return home->findChild<MemberRowsView*>(QStringLiteral("members-list")); }
    static void press(QWidget* root, const QString& key)
    {
        // A missing or disabled button fails here, but a fatal assertion leaves just this helper:
        // the calling test runs on.
        auto* button = root->findChild<QPushButton*>(key);
        ASSERT_TRUE(button && button->isEnabled()) << key.toStdString();
        button->click();
        settle();
    }
    static QString notice(QWidget* root, const QString& key)
    {
        // A notice that does not exist and one that is hidden both read as an empty string, so a
        // non-empty result means the user can see the message.
        auto* shown = root->findChild<Notice*>(key);
        return shown && !shown->isHidden() ? shown->message() : QString();
    }
    // The list's row of `identity`, or -1.
    int rowOf(const QString& identity) const
    {
        // Searches the model and not organization->members, so it answers for what the list shows.
        // A member the server already knows gives -1 until the list has been read again.
        MemberRowsModel* model = list()->rowModel();
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->row(row).value("identityId") == JsonValue(identity))
                return row;
        return -1;
    }
    void waitIdle()
    {
        waitUntil([&] { return !state().busy; });
        settle();
    }
    // Chooses the member's row and its `action` with the keyboard alone, then waits for `dialogName`.
    QDialog* actionByKeyboard(const QString& identity, MemberAction action, const QString& dialogName)
    {
        // Home gives a known start, then Down walks to the row. The member must be listed: for a
        // row of -1 the loop ends at once and the first row stays chosen.
        list()->setFocus();
        QTest::keyClick(list(), Qt::Key_Home);
        while (list()->currentIndex().row() < rowOf(identity))
            QTest::keyClick(list(), Qt::Key_Down);
        // Right moves along the row's actions. Four presses are enough for the longest row
        // expected in these tests, and the bound turns an action that is not offered into a failed
        // expectation instead of an endless loop.
        for (int step = 0; step < 4 && list()->focusedAction() != action; ++step)
            QTest::keyClick(list(), Qt::Key_Right);
        EXPECT_EQ(list()->focusedAction(), std::optional(action));
        QTest::keyClick(list(), Qt::Key_Return);
        return waitForDialog(dialogName);
    }
    QDialog* changeRoleByKeyboard(const QString& identity)
    {
        return actionByKeyboard(identity, MemberAction::ChangeRole, QStringLiteral("change-role-dialog"));
    }
    // Clicks the painted action of the member's row.
    QDialog* clickAction(const QString& identity, MemberAction action)
    {
        // Scrolling comes before visualRect, since the click is aimed in viewport coordinates and
        // must land on a visible row. The actions are painted, not widgets, so their rectangles
        // come from the delegate in the same order as actions(). The action must be one the row
        // offers, or indexOf gives no usable position.
        const QModelIndex index = list()->rowModel()->index(rowOf(identity));
        list()->scrollTo(index);
        const QList<MemberAction> actions = list()->rowModel()->actions(index.row());
        const QList<QRect> rects =
            static_cast<MemberRowDelegate*>(list()->itemDelegate())->actionRects(list()->visualRect(index), index);
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, rects[actions.indexOf(action)].center());
        settle();
        // Returns whatever dialog is open after one settle, without waiting for a name, so the
        // caller has to check for null and for the right dialog.
        return dialog();
    }
    // Picks `role` in the dialog's drop-down with the arrow keys and types a fresh code.
    QString chooseByKeyboard(QDialog* roles, const QString& role)
    {
        // The role must be among the drop-down's entries: the loop stops on reaching its index,
        // and findText answers -1 for an unknown text, which no key press would reach.
        auto* choice = roles->findChild<QComboBox*>(QStringLiteral("role-choice"));
        const int target = choice->findText(role);
        while (choice->currentIndex() != target)
            QTest::keyClick(choice, choice->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
        // The typed code is returned so that a test can compare it with the one in the posted
        // request.
        const QString code = nextCode();
        QTest::keyClicks(roles->findChild<QLineEdit*>(QStringLiteral("role-code")), code);
        return code;
    }
};

// Each case replaces the member list in memory, rebuilds the page and compares the invite button,
// the sharing switch and the actions of each row with the table. The viewer is the row holding
// this identity, wherever a case has one.
TEST_F(MembersPageTest, WhatEachViewerSeesFollowsTheirOwnActiveRole)
{
    const QString other = QString(43, QLatin1Char('O'));
    const QString checked = QString(43, QLatin1Char('V'));
    const QString gone = QString(43, QLatin1Char('R'));
    using A = MemberAction;
    // One viewer and what that viewer should be offered; name labels the failure messages.
    struct Case {
        const char* name;
        const char* ownRole;  // nullptr: no own row
        bool ownActive;
        bool ownVerified;
        bool invite;
        bool policyEditable;
        // Actions on: own row, another active member, a verified member, a removed member.
        QList<A> own, plain, verified, removed;
    };
    // Two contrasts carry the table. An administrator may invite but neither edit the policy nor
    // change roles, and an owner whose own row is inactive is offered no more than someone without
    // a row. A verified member's own row trades EditNames for the badge, while an owner's list for
    // a verified member holds all four actions.
    const Case cases[] = {
        {"owner", "owner", true, false, true, true,
         {A::EditNames, A::Verify, A::ChangeRole},
         {A::EditNames, A::Verify, A::ChangeRole},
         {A::EditNames, A::ShowVerification, A::Verify, A::ChangeRole},
         {A::ChangeRole}},
        {"administrator", "admin", true, false, true, false, {A::EditNames}, {}, {A::ShowVerification}, {}},
        {"member", "member", true, false, false, false, {A::EditNames}, {}, {A::ShowVerification}, {}},
        {"verified member", "member", true, true, false, false, {A::ShowVerification}, {}, {A::ShowVerification}, {}},
        {"inactive own row", "owner", false, false, false, false, {}, {}, {A::ShowVerification}, {}},
        {"no own row", nullptr, true, false, false, false, {}, {}, {A::ShowVerification}, {}},
    };
    for (const Case& c : cases) {
        JsonArray members;
        // The own row goes in first, so it is row 0 when it exists and the three others follow it
        // in a fixed order.
        if (c.ownRole) {
            JsonObject own{{"identityId", identityId()}, {"role", c.ownRole}, {"active", c.ownActive},
                           {"displayName", "Robin"}, {"username", "robin"}};
            if (c.ownVerified)
                own.insert("verification", JsonObject{{"ownerId", other}, {"verifiedAt", 1}});
            members.append(own);
        }
        members.append(JsonObject{{"identityId", other}, {"role", "member"}, {"active", true}});
        members.append(JsonObject{{"identityId", checked}, {"role", "admin"}, {"active", true},
                                  {"verification", JsonObject{{"ownerId", identityId()}, {"verifiedAt", 1}}}});
        members.append(JsonObject{{"identityId", gone}, {"role", "removed"}, {"active", false}});
        organization->members = members;
        // The set is assigned anew for each case, so the viewer verified in one case does not stay
        // verified in the next. The badge is set up in both places: the row's verification object
        // and this set.
        organization->verifiedMembers = {checked};
        if (c.ownVerified)
            organization->verifiedMembers.insert(identityId());
        // The organization was edited directly, so the page has to be rebuilt before it can show
        // the case.
        state().rebuild();
        settle();
        ASSERT_NE(page(), nullptr) << c.name;
        EXPECT_EQ(page()->findChild<QPushButton*>(QStringLiteral("members-invite")) != nullptr, c.invite) << c.name;
        EXPECT_EQ(page()->findChild<QAbstractButton*>(QStringLiteral("verified-only-sharing"))->isEnabled(), c.policyEditable)
            << c.name;
        MemberRowsModel* model = list()->rowModel();
        ASSERT_EQ(model->rowCount(), members.size()) << c.name << ": removed members are listed too";
        // With an own row the other members sit at rows 1, 2 and 3; without one they start at 0.
        const int first = c.ownRole ? 1 : 0;
        if (c.ownRole) {
            EXPECT_EQ(model->actions(0), c.own) << c.name << ": own row";
        }
        EXPECT_EQ(model->actions(first), c.plain) << c.name << ": another member";
        EXPECT_EQ(model->actions(first + 1), c.verified) << c.name << ": a verified member";
        EXPECT_EQ(model->actions(first + 2), c.removed) << c.name << ": a removed member";
    }

    // Without an own row nothing but the badge is offered, and an action not offered does nothing.
    MemberRowsModel* model = list()->rowModel();
    // The last case is still shown here: no own row, so row 0 is the plain member, row 1 the
    // verified one and row 2 the removed one. The calls go straight to the list, past the painted
    // actions, to prove that runAction itself refuses.
    list()->runAction(0, MemberAction::ChangeRole);
    list()->runAction(0, MemberAction::EditNames);
    settle();
    EXPECT_EQ(dialog(), nullptr);

    // The texts a row shows.
    EXPECT_EQ(model->index(0).data().toString(), other + QString::fromUtf8(" · @member"));
    // These rows carry no names, so the title falls back to the Identity ID with the role, and the
    // subtitle gives role, state and, on its second line, the ID.
    EXPECT_EQ(model->index(2).data(MemberRowsModel::SubtitleRole).toString(),
              QString::fromUtf8("removed · Removed\n") + gone);
    EXPECT_EQ(model->index(1).data(MemberRowsModel::ActionTextsRole).toStringList(),
              QStringList{"Organization verified"});

    // The badge opens its explanation from the keyboard as from a click.
    list()->setFocus();
    // The badge is the one action this row offers, so Return runs it without a step to the right.
    list()->setCurrentIndex(model->index(1));
    QTest::keyClick(list(), Qt::Key_Return);
    QDialog* explained = waitForDialog(QStringLiteral("member-verification-dialog"));
    EXPECT_TRUE(explained->findChild<QLabel*>(QStringLiteral("member-verification-text"))->text().startsWith(checked));
}

// Covers two states in which the page must hold back: while something runs, its buttons are
// disabled and its row actions do nothing; when the authorization asks for a migration, another
// page stands in its place.
TEST_F(MembersPageTest, NothingRunsWhileBusyAndAMigrationHidesTheList)
{
    ASSERT_NE(list(), nullptr);
    // Sam's row is found while the page is idle, so the refusal below comes from the busy flag and
    // not from a missing row.
    const int sam = rowOf(peerId());
    ASSERT_GE(sam, 0);
    state().busy = true;
    state().rebuild();
    settle();
    for (const char* key : {"members-refresh", "members-invite", "members-organization"})
        EXPECT_FALSE(page()->findChild<QPushButton*>(QString::fromLatin1(key))->isEnabled()) << key;
    // This identity is an owner and would be offered ChangeRole on Sam's row; busy alone is what
    // stops the dialog.
    list()->runAction(sam, MemberAction::ChangeRole);
    settle();
    EXPECT_EQ(dialog(), nullptr);
    state().busy = false;

    // The flag goes into a copy that is then set as a new object, so whoever still holds the
    // previous authorization sees no change. Without one, an empty document carries the flag.
    JsonObject document = organization->authorization() ? *organization->authorization() : JsonObject();
    document.insert(QStringLiteral("migrationRequired"), true);
    organization->setAuthorization(std::make_shared<JsonObject>(document));
    state().rebuild();
    settle();
    EXPECT_EQ(page(), nullptr);
    EXPECT_EQ(list(), nullptr);
    EXPECT_NE(home->findChild<QWidget*>(QStringLiteral("authority-migration-page")), nullptr);
}

// The verified-only switch pressed with the keyboard keeps the focus after its code dialog, signed
// or cancelled. The page is rebuilt while the change runs; a switch rebuilt off meanwhile could
// not take the focus back when the dialog closed, and the keyboard was left nowhere.
TEST_F(MembersPageTest, TheVerifiedOnlySwitchKeepsTheFocusAfterItsCodeDialog)
{
    // Cancelling comes first because it leaves the policy as it was; the signed pass then flips it
    // once. The switch is looked up anew in each pass, since the page was rebuilt in between.
    for (const bool sign : {false, true}) {
        SCOPED_TRACE(sign ? "signed" : "cancelled");
        auto* toggle = page()->findChild<QAbstractButton*>(QStringLiteral("verified-only-sharing"));
        ASSERT_NE(toggle, nullptr);
        const bool before = toggle->isChecked();
        toggle->setFocus(Qt::TabFocusReason);
        QTest::keyClick(toggle, Qt::Key_Space);
        QDialog* asked = waitForDialog(QStringLiteral("authenticator-code-dialog"));
        ASSERT_NE(asked, nullptr);
        if (sign) {
            QTest::keyClicks(asked->findChild<QLineEdit*>(QStringLiteral("organization-authenticator-code")), nextCode());
            asked->findChild<QPushButton*>(QStringLiteral("confirm"))->click();
        } else {
            asked->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
        }
        waitIdle();
        // The focused widget is judged by its object name, not by comparing it with toggle,
        // because the rebuild may have put a new switch in place of the one that was pressed.
        QWidget* focused = window->focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(focused->objectName().toStdString(), "verified-only-sharing");
        EXPECT_EQ(static_cast<QAbstractButton*>(focused)->isChecked(), sign ? !before : before);
    }
}

// Follows one member from invitation to a signed role change: the identity is created in another
// process, invited here, joins there, appears after a refresh and becomes an admin. The parts
// build on one another, so their order matters.
TEST_F(MembersPageTest, AMemberInvitedHereJoinsFromItsOwnProcessAndItsRoleChangesWithACodeAndAConfirmation)
{
    PeerProcess joining(server->origin(), server->caPem());
    // The identity has to exist before the invitation, because the invitation names its ID as the
    // recipient.
    const QString memberId = joining.send(JsonObject{{"cmd", "create"}}).value("identityId").toText();
    ASSERT_EQ(memberId.size(), 43);

    press(page(), QStringLiteral("members-invite"));
    QDialog* invite = waitForDialog(QStringLiteral("invite-member-dialog"));
    EXPECT_EQ(invite->findChild<QComboBox*>(QStringLiteral("invite-role"))->count(), 2) << "an owner may invite admins";
    invite->findChild<QLineEdit*>(QStringLiteral("invite-recipient"))->setText(memberId);
    press(invite, QStringLiteral("invite-create"));
    QDialog* created = waitForDialog(QStringLiteral("invitation-created-dialog"));
    // The link is read before "Done" closes the dialog that holds it. The token is what follows
    // the last slash: a link ending in "/invite/abc" gives "abc".
    const QString link = created->findChild<SecureSecretText*>(QStringLiteral("invitation-link"))->text();
    const QString token = link.mid(link.lastIndexOf(QLatin1Char('/')) + 1);
    press(created, QStringLiteral("invitation-done"));
    waitIdle();

    // The server's clock is handed over so that the other process can work out its authenticator
    // code for the time the server goes by.
    const JsonObject joined =
        joining.send(JsonObject{{"cmd", "join"}, {"invitationToken", token}, {"totpTime", server->clock().totpNow()}});
    ASSERT_FALSE(joined.contains("error")) << joined.value("error").textOr().toStdString();
    // Joining happened on the server alone; the list here keeps its last read until the refresh
    // below.
    EXPECT_EQ(rowOf(memberId), -1);
    press(page(), QStringLiteral("members-refresh"));
    waitIdle();
    ASSERT_GE(rowOf(memberId), 0) << "the new member is listed after a refresh";
    EXPECT_EQ(list()->rowModel()->index(rowOf(memberId)).data().toString(), QString::fromUtf8("Sam 2 · @member1"));
    // A server that holds empty names for a row: it reads as a row without any, not as " · @".
    server->seed().memberProfile(kOrganizationId, identityId(), "", "", 2);
    press(page(), QStringLiteral("members-refresh"));
    waitIdle();
    EXPECT_EQ(list()->rowModel()->index(rowOf(identityId())).data().toString(),
              identityId() + QString::fromUtf8(" · @member"));
    // A picture is saved only when the variable names a folder; an unset or empty one skips this.
    if (const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR"); !folder.isEmpty())
        home->window()->grab().save(folder + "/member-without-names.png");
    // The names are put back and read again, so the rest of the test works with an ordinary row.
    server->seed().memberProfile(kOrganizationId, identityId(), "Robin", "robin", 3);
    press(page(), QStringLiteral("members-refresh"));
    waitIdle();

    // The role dialog, reached and answered by the keyboard.
    QDialog* roles = changeRoleByKeyboard(memberId);
    EXPECT_EQ(roles->windowTitle(), QStringLiteral("Change organization role"));
    EXPECT_EQ(roles->findChild<QLabel*>(QStringLiteral("role-identity-id"))->text(),
              QStringLiteral("Identity ID: ") + memberId);
    // The drop-down opens on the role the member holds now. This member is not verified, so no
    // verified mark is shown and the confirmation box further down is required.
    EXPECT_EQ(roles->findChild<QComboBox*>(QStringLiteral("role-choice"))->currentText(), QStringLiteral("member"));
    EXPECT_EQ(roles->findChild<QWidget*>(QStringLiteral("role-member-verified")), nullptr);
    auto* code = roles->findChild<QLineEdit*>(QStringLiteral("role-code"));
    EXPECT_EQ(code->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(code->maxLength(), 6);
    const QString typed = chooseByKeyboard(roles, QStringLiteral("admin"));
    // The counts are taken just before saving, so later checks measure the difference. The "$"
    // ends the pattern at the path, which keeps requests to "/v1/memberships/profile" out of the
    // count.
    const int posts = server->inspect().count("POST", "/v1/memberships$");
    const int rotations = server->inspect().count("POST", "/v1/keys/rotate");

    // Enter saves: without the comparison ticked nothing is signed.
    QTest::keyClick(code, Qt::Key_Return);
    settle();
    // The refusal leaves the same dialog open with the typed code still in its field; the second
    // Enter sends that very code.
    ASSERT_EQ(dialog(), roles);
    EXPECT_EQ(notice(roles, QStringLiteral("role-error")), kConfirmIdentity);
    auto* confirm = roles->findChild<QCheckBox*>(QStringLiteral("role-confirm-identity"));
    confirm->setFocus();
    QTest::keyClick(confirm, Qt::Key_Space);
    ASSERT_TRUE(confirm->isChecked());
    QTest::keyClick(code, Qt::Key_Return);
    waitUntil([&] { return !state().currentToast().isEmpty(); });
    EXPECT_EQ(state().currentToast(), QStringLiteral("Organization role updated"));
    waitIdle();

    EXPECT_EQ(server->inspect().count("POST", "/v1/memberships$"), posts + 1);
    const auto posted = server->inspect().lastSigned("membership.change");
    ASSERT_TRUE(posted);
    const JsonValue data = posted->signedPayload.value("data");
    // The statement is checked as the server received it: the signed data names the member and the
    // new role, while the code is found in the request body outside the signed payload.
    EXPECT_EQ(data["identityId"], JsonValue(memberId));
    EXPECT_EQ(data["role"], JsonValue("admin"));
    EXPECT_EQ(strictJsonDecodeUtf8(posted->body, 24)["code"], JsonValue(typed)) << "the code travels beside the statement";
    EXPECT_EQ(server->inspect().memberRole(kOrganizationId, memberId).value_or(QString()), QStringLiteral("admin"));
    EXPECT_EQ(server->inspect().count("POST", "/v1/keys/rotate"), rotations) << "only a removal rotates keys";
    const int shown = rowOf(memberId);
    EXPECT_TRUE(list()->rowModel()->index(shown).data(MemberRowsModel::SubtitleRole).toString().startsWith(
        QString::fromUtf8("admin · Active")));
    EXPECT_EQ(list()->currentIndex().row(), shown) << "the keyboard's member survives the refresh";
}

// The dialog keeps the member as they were when it opened. If the row held by the organization
// differs at saving time, the owner would be signing for someone they did not review, so the save
// is refused.
TEST_F(MembersPageTest, AMemberWhoChangedWhileTheDialogWasOpenIsNotSigned)
{
    QDialog* roles = changeRoleByKeyboard(peerId());
    chooseByKeyboard(roles, QStringLiteral("admin"));
    roles->findChild<QCheckBox*>(QStringLiteral("role-confirm-identity"))->setChecked(true);
    // The row is replaced through the reference, in the organization's own list and without a
    // rebuild. A changed display name is enough to count as a different member, even though the
    // role is the same.
    for (JsonValue& member : organization->members)
        if (member["identityId"] == JsonValue(peerId())) {
            JsonObject renamed = member.toObject();
            renamed.insert("displayName", "Samuel");
            member = renamed;
        }
    const int posts = server->inspect().count("POST", "/v1/memberships$");
    press(roles, QStringLiteral("role-save"));
    // The refusal comes back as a notice in the dialog that is still open, and it takes "Cancel"
    // to end the flow. The unchanged count at the end proves that nothing was posted.
    ASSERT_EQ(dialog(), roles);
    EXPECT_EQ(notice(roles, QStringLiteral("role-error")), kMemberChanged);
    press(roles, QStringLiteral("role-cancel"));
    waitIdle();
    EXPECT_EQ(server->inspect().count("POST", "/v1/memberships$"), posts);
}

TEST_F(MembersPageTest, AVerifiedMemberNeedsNoConfirmationAndAStaleSessionSignsNothing)
{
    organization->verifiedMembers.insert(peerId());
    JsonObject sam;
    // Takes the row exactly as the organization holds it, so the check for a changed member passes
    // and the stale session is what ends the flow.
    for (const JsonValue& member : organization->members)
        if (member["identityId"] == JsonValue(peerId()))
            sam = member.toObject();
    const int posts = server->inspect().count("POST", "/v1/memberships$");
    // Started directly and not from the list, so that the test can pass a generation one behind
    // the current one. The dialog still opens and accepts input; the mismatch is reported after
    // "Save", as a toast and with no request posted.
    QCoro::Task<> changing =
        OrganizationAdministration::changeOrganizationRole(state(), organization, sam, organization->generation - 1);
    QDialog* roles = waitForDialog(QStringLiteral("change-role-dialog"));
    EXPECT_NE(roles->findChild<QWidget*>(QStringLiteral("role-member-verified")), nullptr);
    EXPECT_EQ(roles->findChild<QCheckBox*>(QStringLiteral("role-confirm-identity")), nullptr);
    chooseByKeyboard(roles, QStringLiteral("admin"));
    press(roles, QStringLiteral("role-save"));
    waitUntil([&] { return !state().currentToast().isEmpty(); });
    EXPECT_EQ(state().currentToast(), QStringLiteral("Organization session changed"));
    waitIdle();
    EXPECT_EQ(server->inspect().count("POST", "/v1/memberships$"), posts);
}

TEST_F(MembersPageTest, ARemovalIsSignedAndThenEveryKeyIsRotated)
{
    // Sam could read the root group "vg": once removed, its items need new keys.
    journalStatement("grant.offer", {{"id", "grant-peer"},
                                     {"resourceId", kVaultGroup},
                                     {"recipientId", peerId()},
                                     {"rights", JsonArray{"read"}}});
    // The grant was written to the server's side, so the vault is loaded again for this client to
    // know that Sam can read the group. The rotation count is taken after that load.
    run(OrganizationVault::loadVault(connections(), organization));
    const int rotations = server->inspect().count("POST", "/v1/keys/rotate");
    // Opened with the mouse here, which covers the painted action; the other role tests use the
    // keyboard.
    QDialog* roles = clickAction(peerId(), MemberAction::ChangeRole);
    ASSERT_NE(roles, nullptr);
    ASSERT_EQ(roles->objectName(), QStringLiteral("change-role-dialog"));
    chooseByKeyboard(roles, QStringLiteral("removed"));
    roles->findChild<QCheckBox*>(QStringLiteral("role-confirm-identity"))->setChecked(true);
    press(roles, QStringLiteral("role-save"));
    waitUntil([&] { return !state().currentToast().isEmpty(); });
    EXPECT_EQ(state().currentToast(), QStringLiteral("Organization role updated"));
    waitIdle();
    const auto posted = server->inspect().lastSigned("membership.change");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->signedPayload.value("data")["role"], JsonValue("removed"));
    EXPECT_EQ(server->inspect().memberRole(kOrganizationId, peerId()).value_or(QString()), QStringLiteral("removed"));
    // Asks for more rotations than before and not for a fixed number, since how many follow
    // depends on what the removed member could read.
    EXPECT_GT(server->inspect().count("POST", "/v1/keys/rotate"), rotations) << "the removal rotated the keys";
    const int sam = rowOf(peerId());
    ASSERT_GE(sam, 0) << "a removed member stays listed";
    // Being able to change the role is what is left to an owner on a removed row, the same as in
    // the table of viewers.
    EXPECT_EQ(list()->rowModel()->actions(sam), QList<MemberAction>{MemberAction::ChangeRole});
}

// Saving a name takes two steps, a post and then a fresh read of the list. Here the post succeeds
// and the read is refused, which must not look like a failed save.
TEST_F(MembersPageTest, ANameSavedWhenTheListCannotBeReadClosesTheEditorAndTheFailureIsShown)
{
    const std::string membersPath = "/v1/organizations/[^/]+/members";
    // A QPointer, because closing may delete the editor: it then turns null, and the check after
    // the save can accept a deleted editor as well as a hidden one.
    QPointer<QDialog> editor = actionByKeyboard(peerId(), MemberAction::EditNames, QStringLiteral("member-name-editor"));
    ASSERT_NE(editor, nullptr);
    editor->findChild<QLineEdit*>(QStringLiteral("member-display-name"))->setText(QStringLiteral("Samuel"));
    const int posts = server->inspect().count("POST", "/v1/memberships/profile");
    const int reads = server->inspect().count("GET", membersPath);
    // The fault is set once the page and editor are ready, and it holds for each later read of the
    // list, so a repeated read cannot succeed by chance.
    server->faults().on({"GET", membersPath, {}, {}, {}}).always().reply(400, JsonObject{{"error", "bad_request"}});
    press(editor, QStringLiteral("member-name-save"));
    // The flow has ended once the refused read is back and the vault load has let go.
    waitUntil([&] { return server->inspect().count("GET", membersPath) > reads && !organization->vaultBusy(); });
    settle();
    EXPECT_EQ(server->inspect().count("POST", "/v1/memberships/profile"), posts + 1);
    EXPECT_TRUE(!editor || !editor->isVisible()) << "the name was saved: the editor closed";
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_TRUE(state().currentToast().contains(QStringLiteral("bad_request"))) << state().currentToast().toStdString();
    // The saved answer replaced Sam's row alone: the list kept until the next read still holds Robin's.
    QStringList listed;
    for (const JsonValue& member : organization->members)
        listed.append(member["identityId"].textOr());
    EXPECT_TRUE(listed.contains(identityId())) << listed.join(", ").toStdString();
    // Exactly one entry for Sam: the saved answer took the place of the old row and was not added
    // beside it.
    EXPECT_EQ(listed.count(peerId()), 1) << listed.join(", ").toStdString();
}

// Rows are painted by the list and have no widgets of their own, so the widget count for ten
// members must equal the count for ten thousand. The rest checks that the keyboard still works at
// that length.
TEST_F(MembersPageTest, TenThousandMembersCostTheSameWidgets)
{
    auto listOf = [](int count) {
        JsonArray members;
        for (int index = 0; index < count; ++index)
            members.append(
                JsonObject{{"identityId", QStringLiteral("member-%1").arg(index)}, {"role", "member"}, {"active", true}});
        return members;
    };
    organization->members = listOf(10);
    state().rebuild();
    settle();
    const int widgets = int(page()->findChildren<QWidget*>().size());
    organization->members = listOf(10'000);
    state().rebuild();
    settle();
    EXPECT_EQ(list()->rowModel()->rowCount(), 10'000);
    EXPECT_EQ(int(page()->findChildren<QWidget*>().size()), widgets);
    list()->setFocus();
    QTest::keyClick(list(), Qt::Key_End);
    // Rows count from zero, so End lands on 9,999 in a list of 10,000.
    EXPECT_EQ(list()->currentIndex().row(), 9'999);

    // An owner's last member, reached and acted on by the keyboard alone, stays chosen and in view
    // across a rebuild; Tab leaves the list and Shift+Tab comes back to it.
    JsonArray owned = listOf(10'000);
    // The generated members do not include this identity, so an owner row is needed for ChangeRole
    // to be offered. Put in front, it moves the others down by one: "member-9999" is now at row
    // 10,000.
    owned.prepend(JsonObject{{"identityId", identityId()}, {"role", "owner"}, {"active", true}});
    organization->members = owned;
    state().rebuild();
    settle();
    list()->setFocus();
    QTest::keyClick(list(), Qt::Key_End);
    ASSERT_EQ(list()->currentIndex().row(), 10'000);
    state().rebuild();
    settle();
    EXPECT_EQ(list()->currentIndex().row(), 10'000) << "the keyboard's member survives a rebuild";
    // Staying chosen is not enough: the row must also overlap the visible part of the list after
    // the rebuild.
    EXPECT_TRUE(list()->viewport()->rect().intersects(list()->visualRect(list()->currentIndex())));
    list()->setFocus();
    QTest::keyClick(list(), Qt::Key_Tab);
    EXPECT_FALSE(list()->hasFocus());
    // The key goes to whichever widget Tab reached, so the step back starts from there without the
    // test naming that widget.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_TRUE(list()->hasFocus());
    for (int step = 0; step < 4 && list()->focusedAction() != MemberAction::ChangeRole; ++step)
        QTest::keyClick(list(), Qt::Key_Right);
    QTest::keyClick(list(), Qt::Key_Return);
    QDialog* roles = waitForDialog(QStringLiteral("change-role-dialog"));
    // The ID in the dialog shows that the action ran for the row at the end and not for its
    // neighbour, despite the shift by the owner's row.
    EXPECT_EQ(roles->findChild<QLabel*>(QStringLiteral("role-identity-id"))->text(),
              QStringLiteral("Identity ID: member-9999"));
}

}  // namespace
}  // namespace quorvane::test
