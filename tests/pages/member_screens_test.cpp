// The member name editor, the owner's verification and its badge, the verified-only sharing
// switch, and member invitations, from the real window against the loopback test server: this
// identity founded the organization, Sam (signed with the shared crypto library) is a member, and
// a second identity in a process of its own joins through an invitation link.

#include "tests/editor/editor_fixture.h"
#include "tests/organization/peer_process.h"
#include "tests/organization/vault_loading_fixture.h"
#include "tests/pages/page_fixture.h"

#include "app/interface/home_state.h"
#include "app/interface/organization/member_invitations.h"
#include "app/interface/organization/member_names.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/interface/vault_home.h"
#include "app/organization/connection/invitations.h"
#include "app/organization/sharing/member_directory.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace quorvane::test {
namespace {

// Compared whole with the editor's notice after the code dialog is cancelled, so the "Bad state: "
// prefix and the closing words about nothing being signed both have to appear in the window.
const QString kUnsignedVerification =
    QStringLiteral("Bad state: Enter a fresh authenticator code to change organization verification. No statement was "
                   "signed.");

// Each test starts a real interface flow, finds the dialogs and widgets it opens by object name,
// acts on them as a user would, and then checks both the window and what the test server received.
// The flows are coroutines that stay suspended while a dialog is open, so a test has to answer the
// dialogs in the order they come before it waits for the flow's result.
class MemberScreensTest : public VaultLoadingTest, public HomeWindow {
public:
    // The order matters: the base set-up comes first because the next lines use the connections,
    // the organization and the store, and the vault is loaded before the window opens on that
    // store.
    void SetUp() override
    {
        VaultLoadingTest::SetUp();
        run(OrganizationVault::loadVault(connections(), organization));
        open(*store, QSize(1200, 800));
        settle();
    }

    // Reverse of SetUp: the window opened on the store is closed before the base fixture is torn
    // down.
    void TearDown() override
    {
        close();
        VaultLoadingTest::TearDown();
    }


    // Searches all descendants of root, not just direct children. A missing widget is recorded as
    // a failure but still returned as null, because the ASSERT macros cannot be used in a function
    // that returns a value.
    template <typename Widget = QPushButton>
    Widget* in(QWidget* root, const QString& key)
    {
        auto* found = root->findChild<Widget*>(key);
        EXPECT_NE(found, nullptr) << key.toStdString();
        return found;
    }
    // QPushButton::click() does nothing on a disabled button, so the enabled check keeps such a
    // press from passing unnoticed. A failed ASSERT leaves only this helper; the calling test goes
    // on.
    void press(QWidget* root, const QString& key)
    {
        QPushButton* button = in(root, key);
        ASSERT_TRUE(button && button->isEnabled()) << key.toStdString();
        button->click();
        settle();
    }
    // Sets the text from code, which also works on a disabled field, and replaces whatever was
    // there.
    static void setText(QWidget* root, const QString& key, const QString& text)
    {
        auto* input = root->findChild<QLineEdit*>(key);
        ASSERT_NE(input, nullptr) << key.toStdString();
        input->setText(text);
    }
    // An absent notice and a hidden one both read as an empty string, so an empty result means
    // that no message is showing. It asks isHidden() rather than isVisible(), which would also
    // depend on whether the parents are on screen.
    static QString notice(QWidget* root, const QString& key)
    {
        auto* shown = root->findChild<Notice*>(key);
        return shown && !shown->isHidden() ? shown->message() : QString();
    }

    // Types a fresh code into the code dialog and confirms it.
    void enterCode()
    {
        // The action that asks for the code must already have been started by the caller. Each
        // call takes another code from nextCode().
        QDialog* asked = waitForDialog(QStringLiteral("authenticator-code-dialog"));
        setText(asked, QStringLiteral("organization-authenticator-code"), nextCode());
        press(asked, QStringLiteral("confirm"));
    }

    // Looks through the directory as it stands at the time of the call, so a call after a reload
    // sees the new names, while a row fetched earlier keeps the old ones. An unknown identity
    // gives an empty object, which callers can test with isEmpty().
    JsonObject row(const QString& identity) const
    {
        for (const JsonValue& member : organization->members)
            if (member["identityId"] == JsonValue(identity))
                return member.toObject();
        return {};
    }

    // Runs `flow` (started now) until it ends, answering dialogs with `step` as they come.
    template <typename T>
    std::optional<T> finished(std::shared_ptr<std::optional<T>> result)
    {
        // Only waits: into() has already started the flow, and any dialog it needs must be
        // answered before this call or the value never arrives. Callers use value_or(false), so an
        // empty optional counts as a failed flow too.
        waitUntil([&] { return result->has_value(); });
        return *result;
    }
};

// Runs a task to its end and leaves the outcome where a test can poll it. The shared pointers are
// taken by value, so the coroutine holds its own share of both while it is suspended and the test
// carries on with the dialogs.
template <typename T>
QCoro::Task<> into(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> result, std::shared_ptr<QString> failure)
{
    // A throw has to fill the result as well, otherwise finished() would wait for a value that
    // never comes. For a bool flow this means false can be either an ordinary refusal or an
    // exception; the failure text tells them apart, which is why the tests print it.
    try {
        *result = co_await std::move(task);
    } catch (const std::exception& thrown) {
        *failure = errorText(thrown);
        *result = T{};
    }
}

// Uses no fixture, because failureSentence() is static and needs neither the server nor a window.
TEST(MemberNameEditorSentences, TheFirstServerCodeInTheTextChoosesTheSentence)
{
    struct Case {
        const char* failure;
        const char* shown;
    };
    // The sentence is chosen by finding a code inside the longer error text. Where two codes
    // occur, their position does not decide: "username_taken and display_name_taken" gives the
    // display name sentence although the username code stands first. Text without a known code
    // comes back unchanged, as the last case shows.
    const Case cases[] = {
        {"Server request failed: canonical_names_required (409)",
         "Use normalized names without extra spaces; usernames must be lowercase."},
        {"Server request failed: verified_names_locked (409)",
         "These names are locked by organization verification. Ask an owner to reverify them."},
        {"Server request failed: display_name_taken (409)",
         "That display name is already used in this organization. Choose another name."},
        {"Server request failed: username_taken (409)", "That username is already reserved. Choose another username."},
        {"Server request failed: profile_revision_conflict (409)",
         "This profile changed. Close this window and reopen it before saving."},
        {"username_taken and display_name_taken",
         "That display name is already used in this organization. Choose another name."},
        {"Bad state: Organization locked during operation", "Bad state: Organization locked during operation"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MemberNameEditor::failureSentence(QString::fromUtf8(c.failure)), QString::fromUtf8(c.shown))
            << c.failure;
}

// The badge needs two things at once: the identity in verifiedMembers and an active row in
// members. The verification object in the row itself does not count, which the last case proves by
// carrying one and still showing no badge.
TEST_F(MemberScreensTest, TheBadgeShowsOnlyAJournalCheckedVerificationOfAnActiveRow)
{
    struct Case {
        const char* name;
        bool inVerifiedSet;
        std::optional<bool> active;  // none: no row
        bool shown;
    };
    const Case cases[] = {
        {"verified and active", true, true, true},
        {"verified but inactive", true, false, false},
        {"verified but no row", true, std::nullopt, false},
        {"active but not verified", false, true, false},
    };
    for (const Case& c : cases) {
        // A fresh access object for each case keeps rows and verified identities from leaking into
        // the next one.
        OrganizationAccess access(server->origin(), QStringLiteral("badge-org"), QStringLiteral("srv"));
        // 43 characters is the length of a real identity ID, as the invitation test below asserts
        // for one made by the peer process.
        const QString member = QString(43, QLatin1Char('M'));
        // Every row that is added claims a verification, so the cases differ only in the active
        // flag and in the verified set.
        if (c.active)
            access.members.append(JsonObject{{"identityId", member},
                                             {"active", *c.active},
                                             {"verification", JsonObject{{"ownerId", identityId()}, {"verifiedAt", 1}}}});
        if (c.inVerifiedSet)
            access.verifiedMembers.insert(member);
        MemberVerificationBadge badge(state(), access, member);
        EXPECT_EQ(badge.verified(), c.shown) << c.name;
        // The "not verified" label must exist exactly when the badge is absent, so a badge that
        // showed both or neither would fail here.
        EXPECT_EQ(badge.findChild<QLabel*>(QStringLiteral("member-not-verified")) != nullptr, !c.shown) << c.name;
    }
}

TEST_F(MemberScreensTest, ANameChangeIsSignedWithoutACodeAndServerRefusalsReadAsSentences)
{
    auto result = std::make_shared<std::optional<bool>>();
    auto failure = std::make_shared<QString>();
    // The last argument says that an owner is editing, which is what enables the username field
    // checked below. The task is kept in a local while the test works through the dialog.
    QCoro::Task<> editing = into(OrganizationNames::editOrganizationName(state(), organization, row(peerId()), true),
                                 result, failure);
    QDialog* editor = waitForDialog(QStringLiteral("member-name-editor"));
    EXPECT_EQ(editor->windowTitle(), QStringLiteral("Organization display name"));
    EXPECT_EQ(editor->findChild<QCheckBox*>(QStringLiteral("confirm-member-verification")), nullptr);
    EXPECT_EQ(editor->findChild<QPushButton*>(QStringLiteral("member-remove-verification")), nullptr);
    EXPECT_EQ(in<QLabel>(editor, QStringLiteral("member-identity-id"))->text(), peerId());
    EXPECT_TRUE(in<QLineEdit>(editor, QStringLiteral("member-username"))->isEnabled()) << "an owner edits usernames";

    // The five codes, each from a real refusal of the post.
    const char* codes[] = {"canonical_names_required", "verified_names_locked", "display_name_taken", "username_taken",
                           "profile_revision_conflict"};
    // Each planted 409 has to be used up by a single post, since the saves after this loop rely on
    // the server's own answers.
    for (const char* code : codes) {
        server->faults().on(match("POST", "/v1/memberships/profile")).reply(409, JsonObject{{"error", code}});
        press(editor, QStringLiteral("member-name-save"));
        // The save button is off while a request is running, so its return marks the end of the
        // attempt; reading the notice sooner could find the previous one.
        waitUntil([&] { return in<QPushButton>(editor, QStringLiteral("member-name-save"))->isEnabled(); });
        EXPECT_EQ(notice(editor, QStringLiteral("member-name-error")),
                  MemberNameEditor::failureSentence(QString::fromUtf8(code)))
            << code;
        EXPECT_EQ(dialog(), editor) << "the editor stays open for another attempt";
    }
    // The server's own refusal: the owner's display name is taken. Saved from the keyboard, by
    // Enter in the name and by Space on "Save name": everything is off while the name is signed,
    // and the focus is back where it was after the refusal, so the next key goes there and not
    // into the username.
    setText(editor, QStringLiteral("member-display-name"), QStringLiteral("robin"));
    // The expected name shows where the focus went. After End and "x", a focus in the name field
    // turns "robin" into "robinx", while on the button the letter types nothing and the name stays
    // "robin".
    const struct {
        const char* name;
        QString pressed;
        Qt::Key key;
        QString nameAfter;
    } presses[] = {
        {"Enter in the name", QStringLiteral("member-display-name"), Qt::Key_Return, QStringLiteral("robinx")},
        {"Space on Save name", QStringLiteral("member-name-save"), Qt::Key_Space, QStringLiteral("robin")},
    };
    auto* name = in<QLineEdit>(editor, QStringLiteral("member-display-name"));
    auto* username = in<QLineEdit>(editor, QStringLiteral("member-username"));
    const QString usernameBefore = username->text();
    for (const auto& step : presses) {
        SCOPED_TRACE(step.name);
        // The first pass leaves "robinx" in the field, so the taken name is put back; otherwise
        // the second save would not meet the same refusal.
        name->setText(QStringLiteral("robin"));
        QWidget* control = in<QWidget>(editor, step.pressed);
        // Reaching a line edit by Tab selects its whole text, so the selection is dropped
        // afterwards to keep a later key from replacing the name.
        control->setFocus(Qt::TabFocusReason);
        name->deselect();
        QTest::keyClick(control, step.key);
        waitUntil([&] { return in<QPushButton>(editor, QStringLiteral("member-name-save"))->isEnabled(); });
        settle();
        EXPECT_EQ(notice(editor, QStringLiteral("member-name-error")),
                  QStringLiteral("That display name is already used in this organization. Choose another name."));
        // Asks the application for the focus instead of reusing the control, because the keys
        // below must go where a user's next key would really land.
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(focused->objectName().toStdString(), step.pressed.toStdString());
        QTest::keyClick(focused, Qt::Key_End);
        QTest::keyClicks(focused, QStringLiteral("x"));
        EXPECT_EQ(name->text().toStdString(), step.nameAfter.toStdString());
        // Typing must not have reached the username, the field next to the name that would be
        // changed by a focus that moved on.
        EXPECT_EQ(username->text().toStdString(), usernameBefore.toStdString());
    }

    // Surrounding spaces go, inner ones stay; no code travels with the statement.
    setText(editor, QStringLiteral("member-display-name"), QStringLiteral("  Sam Lee "));
    setText(editor, QStringLiteral("member-username"), QStringLiteral(" sam.lee "));
    // The refused saves above have posted to this address too, so the count is taken now and only
    // the difference of one is checked.
    const int posts = server->inspect().count("POST", "/v1/memberships/profile");
    press(editor, QStringLiteral("member-name-save"));
    // These two checks must come before finished(), because they look at the editor while the save
    // is still under way.
    EXPECT_EQ(in<QPushButton>(editor, QStringLiteral("member-name-save"))->text(), QString::fromUtf8("Saving…"));
    EXPECT_FALSE(in<QPushButton>(editor, QStringLiteral("member-name-cancel"))->isEnabled());
    const std::optional<bool> saved = finished(result);
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(*saved) << failure->toStdString();
    EXPECT_EQ(server->inspect().count("POST", "/v1/memberships/profile"), posts + 1);
    const auto posted = server->inspect().lastSigned("membership.profile");
    ASSERT_TRUE(posted);
    // Comparing the encoded text of the whole object also catches an extra or missing field. The
    // base revision is still 1 because none of the seven refused saves changed the profile.
    EXPECT_EQ(jsonEncode(posted->signedPayload.value("data")),
              jsonEncode(JsonObject{{"scopeId", kOrganizationId},
                                    {"identityId", peerId()},
                                    {"displayName", "Sam Lee"},
                                    {"username", "sam.lee"},
                                    {"baseRevision", 1}}));
    // Looks in the request body around the signed payload, the place where an authenticator code
    // would travel if one were sent.
    EXPECT_FALSE(strictJsonDecodeUtf8(posted->body, 24).toObject().contains("code"));
    EXPECT_EQ(row(peerId()).value("username"), JsonValue("sam.lee")) << "the reload shows the new names";
}

TEST_F(MemberScreensTest, AnOtherMembersUsernameIsSentUnchangedAndAVerifiedMemberIsNotRenamedByThem)
{
    auto result = std::make_shared<std::optional<bool>>();
    auto failure = std::make_shared<QString>();
    // The last argument is now false, for someone who is not an owner, which turns the username
    // field off.
    QCoro::Task<> editing = into(OrganizationNames::editOrganizationName(state(), organization, row(peerId()), false),
                                 result, failure);
    QDialog* editor = waitForDialog(QStringLiteral("member-name-editor"));
    QLineEdit* username = in<QLineEdit>(editor, QStringLiteral("member-username"));
    EXPECT_FALSE(username->isEnabled());
    // Text can be set from code even though the field is disabled. The signed statement must still
    // say "sam", which shows that the username comes from the member's row and not from the field.
    username->setText(QStringLiteral("changed"));
    setText(editor, QStringLiteral("member-display-name"), QStringLiteral("Samuel"));
    press(editor, QStringLiteral("member-name-save"));
    EXPECT_TRUE(finished(result).value_or(false)) << failure->toStdString();
    EXPECT_EQ(server->inspect().lastSigned("membership.profile")->signedPayload.value("data")["username"],
              JsonValue("sam"));

    // A verified member: no dialog for someone who is not an owner.
    JsonObject verified = row(peerId());
    // Only this copy of the row is marked as verified; the organization is left as it is. The flow
    // therefore decides from the row it is handed and ends with false before any dialog opens.
    verified.insert("verification", JsonObject{{"ownerId", identityId()}, {"verifiedAt", 1}});
    auto refused = std::make_shared<std::optional<bool>>();
    QCoro::Task<> again = into(OrganizationNames::editOrganizationName(state(), organization, verified, false), refused,
                               failure);
    EXPECT_EQ(finished(refused), std::optional<bool>(false));
    EXPECT_EQ(dialog(), nullptr);
}

TEST_F(MemberScreensTest, VerifyModeNeedsTheCheckboxAndACodeAndTheBadgeFollows)
{
    auto result = std::make_shared<std::optional<bool>>();
    auto failure = std::make_shared<QString>();
    QCoro::Task<> verifying =
        into(OrganizationNames::verifyOrganizationMember(state(), organization, row(peerId())), result, failure);
    QDialog* editor = waitForDialog(QStringLiteral("member-name-editor"));
    EXPECT_EQ(editor->windowTitle(), QStringLiteral("Verify organization member"));
    EXPECT_EQ(editor->findChild<QPushButton*>(QStringLiteral("member-remove-verification")), nullptr)
        << "an unverified member has nothing to remove";
    // The save button depends on the checkbox: it is off when the editor opens and comes on once
    // the identity check has been confirmed.
    QPushButton* save = in(editor, QStringLiteral("member-name-save"));
    EXPECT_EQ(save->text(), QStringLiteral("Verify and lock names"));
    EXPECT_FALSE(save->isEnabled());
    in<QCheckBox>(editor, QStringLiteral("confirm-member-verification"))->setChecked(true);
    EXPECT_TRUE(save->isEnabled());

    // No code: nothing is signed and the editor says so.
    const int posts = server->inspect().count("POST", "/v1/memberships/verify");
    press(editor, QStringLiteral("member-name-save"));
    QDialog* asked = waitForDialog(QStringLiteral("authenticator-code-dialog"));
    // Cancelling the code ends this attempt only. The editor stays open with its box still ticked,
    // so the second save below goes straight to the code dialog.
    asked->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    waitUntil([&] { return !notice(editor, QStringLiteral("member-name-error")).isEmpty(); });
    EXPECT_EQ(notice(editor, QStringLiteral("member-name-error")), kUnsignedVerification);
    EXPECT_EQ(server->inspect().count("POST", "/v1/memberships/verify"), posts);

    press(editor, QStringLiteral("member-name-save"));
    enterCode();
    EXPECT_TRUE(finished(result).value_or(false)) << failure->toStdString();
    // Verifying also brings the organization in memory up to date, so the badge built next needs
    // no separate reload.
    EXPECT_TRUE(organization->verifiedMembers.contains(peerId()));
    MemberVerificationBadge badge(state(), *organization, peerId());
    ASSERT_TRUE(badge.verified());
    in(&badge, QStringLiteral("member-verified"))->click();
    QDialog* explained = waitForDialog(QStringLiteral("member-verification-dialog"));
    const QString text = in<QLabel>(explained, QStringLiteral("member-verification-text"))->text();
    // Only the beginning and the end of the explanation are compared; the text between them is
    // left unchecked.
    EXPECT_TRUE(text.startsWith(peerId() + QStringLiteral("\n\nVerified by owner ") + identityId() + "\n"))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(
        QStringLiteral("\nOrganization names are locked. Identity verification does not guarantee device security.")));
    press(explained, QStringLiteral("member-verification-close"));

    // Verified now: the editor offers the removal, which asks first.
    auto removed = std::make_shared<std::optional<bool>>();
    // The row is fetched again because the verification has changed it; the row read at the start
    // of the test would open the editor without its removal button.
    QCoro::Task<> removing =
        into(OrganizationNames::verifyOrganizationMember(state(), organization, row(peerId())), removed, failure);
    editor = waitForDialog(QStringLiteral("member-name-editor"));
    // Declined: nothing is asked or signed, and the editor stays for another choice.
    const int verifies = server->inspect().count("POST", "/v1/memberships/verify");
    press(editor, QStringLiteral("member-remove-verification"));
    QDialog* question = waitForDialog(QStringLiteral("ask-dialog"));
    question->findChild<QPushButton*>(QStringLiteral("ask-cancel"))->click();
    settle();
    EXPECT_EQ(dialog(), editor) << "a declined removal went on to its code";
    EXPECT_EQ(server->inspect().count("POST", "/v1/memberships/verify"), verifies);
    EXPECT_TRUE(organization->verifiedMembers.contains(peerId()));
    press(editor, QStringLiteral("member-remove-verification"));
    question = waitForDialog(QStringLiteral("ask-dialog"));
    EXPECT_EQ(question->windowTitle(), QStringLiteral("Remove organization verification?"));
    // Removal takes two steps after the button: this question and then a fresh code, just as
    // verifying needs one.
    question->findChild<QPushButton*>(QStringLiteral("ask-confirm"))->click();
    settle();
    enterCode();
    EXPECT_TRUE(finished(removed).value_or(false)) << failure->toStdString();
    EXPECT_FALSE(organization->verifiedMembers.contains(peerId()));
}

TEST_F(MemberScreensTest, TheVerifiedOnlySwitchSignsOnlyWithACodeAndOnlyForOwners)
{
    // The function hands back a widget without an owner here, so the test holds it in a unique_ptr
    // that deletes it at the end.
    std::unique_ptr<QWidget> notOwner(OrganizationNames::organizationVerificationPolicy(state(), organization, false));
    EXPECT_FALSE(in<QAbstractButton>(notOwner.get(), QStringLiteral("verified-only-sharing"))->isEnabled());

    std::unique_ptr<QWidget> owner(OrganizationNames::organizationVerificationPolicy(state(), organization, true));
    QAbstractButton* toggle = in<QAbstractButton>(owner.get(), QStringLiteral("verified-only-sharing"));
    EXPECT_FALSE(toggle->isChecked());
    const int posts = server->inspect().count("POST", "/v1/organizations/sharing-policy");
    // A click does not flip the switch at once; it starts a flow that asks for a code. The state
    // stays busy until that flow ends, which is what the waits below watch.
    toggle->click();
    QDialog* asked = waitForDialog(QStringLiteral("authenticator-code-dialog"));
    EXPECT_EQ(asked->windowTitle(), QStringLiteral("Require verified recipients"));
    EXPECT_FALSE(toggle->isChecked()) << "the switch shows the stored policy until it is signed";
    asked->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    waitUntil([&] { return !state().busy; });
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/sharing-policy"), posts);
    // Cancelling is silent: no toast appears and nothing is posted.
    EXPECT_EQ(state().currentToast(), QString());

    toggle->click();
    enterCode();
    waitUntil([&] { return !state().busy; });
    EXPECT_EQ(state().currentToast(), QString());
    // The signed policy must have reached the organization in memory. The ASSERT guards the
    // dereference on the next line.
    ASSERT_TRUE(organization->sharingPolicy);
    EXPECT_EQ(organization->sharingPolicy->value("verifiedOnly"), JsonValue(true));
}

TEST_F(MemberScreensTest, AMemberInvitedHereJoinsFromItsOwnProcessAndIsListed)
{
    // The peer runs in its own process, so the token passed to it later is all it gets from the
    // invitation made here.
    PeerProcess joining(server->origin(), server->caPem());
    const QString memberId = joining.send(JsonObject{{"cmd", "create"}}).value("identityId").toText();
    ASSERT_EQ(memberId.size(), 43);

    QCoro::Task<> inviting = OrganizationAdministration::inviteOrganizationMember(state(), organization, false);
    QDialog* invite = waitForDialog(QStringLiteral("invite-member-dialog"));
    QComboBox* role = in<QComboBox>(invite, QStringLiteral("invite-role"));
    EXPECT_EQ(role->count(), 1) << "an administrator offers only the member role";
    // The spaces around the ID must be trimmed; the recipientId in the signed statement is
    // compared with the bare ID further down.
    setText(invite, QStringLiteral("invite-recipient"), QStringLiteral(" ") + memberId + QStringLiteral(" "));
    // The server's time is read just before the invitation is made, because the expiry check below
    // counts from it.
    const qint64 serverNow = store->security().serverNow(server->origin()).toSecsSinceEpoch();
    press(invite, QStringLiteral("invite-create"));

    QDialog* created = waitForDialog(QStringLiteral("invitation-created-dialog"));
    EXPECT_TRUE(state().busy) << "the home screen stays busy while the result is shown";
    EXPECT_EQ(in<QLabel>(created, QStringLiteral("invitation-names"))->text(),
              QString::fromUtf8("Name assigned on join · @member1"));
    // Searching by the protected widget type is itself part of the check: a plain label with the
    // same name would not be found.
    auto* link = created->findChild<SecureSecretText*>(QStringLiteral("invitation-link"));
    ASSERT_NE(link, nullptr) << "the link is a protected value";
    const QString prefix = server->origin() + QStringLiteral("/invite/");
    ASSERT_TRUE(link->text().startsWith(prefix));
    // The link is the server's origin, "/invite/" and then the token, so cutting off the prefix
    // leaves the 64 lowercase hex digits.
    const QString token = link->text().mid(prefix.size());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(token).hasMatch()) << token.toStdString();

    // The clipboard reply has to be in place before the button is pressed. The recorded calls are
    // cleared so that entry 0 below belongs to this copy.
    channel.replies.insert(QStringLiteral("secureClipboard"), ChannelReply::success(JsonValue(true)));
    channel.calls.clear();
    channel.arguments.clear();
    press(created, QStringLiteral("invitation-copy-token"));
    waitUntil([&] { return !state().currentToast().isEmpty(); });
    ASSERT_EQ(channel.calls, QStringList{QStringLiteral("secureClipboard")});
    EXPECT_EQ(channel.arguments[0]["text"], JsonValue(token)) << "the token alone, not the link";
    EXPECT_TRUE(state().currentToast().startsWith(QString::fromUtf8("Invitation token copied · current clipboard clears in ")));
    EXPECT_EQ(dialog(), created) << "copying leaves the dialog open";

    const auto signedInvitation = server->inspect().lastSigned("invitation.create");
    ASSERT_TRUE(signedInvitation);
    const JsonObject data = signedInvitation->signedPayload.value("data").toObject();
    // Compares the names and the order of the first eight keys; anything that follows them is not
    // checked here.
    EXPECT_EQ(data.keys().mid(0, 8), (QList<QString>{"id", "scopeId", "recipientId", "username", "displayName", "role",
                                                     "tokenHash", "expires"}));
    EXPECT_EQ(data.value("recipientId"), JsonValue(memberId));
    EXPECT_TRUE(data.value("username").isNull());
    EXPECT_TRUE(data.value("displayName").isNull());
    // The statement names the token by its hash, and the token itself reaches the invited person
    // through the link or the copy.
    EXPECT_EQ(data.value("tokenHash"), JsonValue(authorityProofHash(token)));
    // 604,740 seconds is seven days (604,800) less one minute. The tolerance of two seconds allows
    // for the time between reading the clock and signing.
    EXPECT_NEAR(double(data.value("expires").toInteger()), double(serverNow + 604'740), 2.0);
    EXPECT_FALSE(strictJsonDecodeUtf8(signedInvitation->body, 24).toObject().contains("code"))
        << "a member invitation sends no code";
    press(created, QStringLiteral("invitation-done"));
    waitUntil([&] { return !state().busy; });

    // The other person joins with the token from its own process.
    const JsonObject joined =
        joining.send(JsonObject{{"cmd", "join"}, {"invitationToken", token}, {"totpTime", server->clock().totpNow()}});
    ASSERT_FALSE(joined.contains("error")) << joined.value("error").textOr().toStdString();
    // The join happened in another process, so the directory has to be loaded again before the new
    // row can be found.
    run(OrganizationVerification::loadMembers(connections(), organization));
    const JsonObject member = row(memberId);
    ASSERT_FALSE(member.isEmpty()) << "the new member is in the verified directory";
    // The invitation left the username null, and the member still ends up with the name the dialog
    // announced, "@member1".
    EXPECT_EQ(member.value("username"), JsonValue("member1"));
    EXPECT_EQ(member.value("active"), JsonValue(true));
    MemberVerificationBadge badge(state(), *organization, memberId);
    EXPECT_FALSE(badge.verified());
}

TEST_F(MemberScreensTest, AnOwnersAdministratorInvitationCarriesTheCodeBesideTheStatement)
{
    // A made-up ID of the right length is enough, because nobody joins with this invitation.
    const QString invitee = QString(43, QLatin1Char('A'));
    QCoro::Task<> inviting = OrganizationAdministration::inviteOrganizationMember(state(), organization, true);
    QDialog* invite = waitForDialog(QStringLiteral("invite-member-dialog"));
    QComboBox* role = in<QComboBox>(invite, QStringLiteral("invite-role"));
    ASSERT_EQ(role->count(), 2);
    QLineEdit* code = in<QLineEdit>(invite, QStringLiteral("invite-code"));
    // isVisibleTo() asks whether the field would show inside its dialog, so the answer reflects
    // the chosen role and not the state of the window.
    EXPECT_FALSE(code->isVisibleTo(invite)) << "a member invitation asks for no code";
    role->setCurrentText(QStringLiteral("admin"));
    EXPECT_TRUE(code->isVisibleTo(invite));
    EXPECT_EQ(code->echoMode(), QLineEdit::Password);
    setText(invite, QStringLiteral("invite-recipient"), invitee);
    setText(invite, QStringLiteral("invite-username"), QStringLiteral(" ada "));
    setText(invite, QStringLiteral("invite-display-name"), QStringLiteral("Ada"));
    // Kept in a variable because the same code is compared with the posted body below.
    const QString fresh = nextCode();
    code->setText(fresh);
    press(invite, QStringLiteral("invite-create"));
    QDialog* created = waitForDialog(QStringLiteral("invitation-created-dialog"));
    EXPECT_EQ(in<QLabel>(created, QStringLiteral("invitation-names"))->text(), QString::fromUtf8("Ada · @ada"));
    const auto posted = server->inspect().lastSigned("invitation.create");
    ASSERT_TRUE(posted);
    EXPECT_EQ(strictJsonDecodeUtf8(posted->body, 24)["code"], JsonValue(fresh));
    const JsonValue data = posted->signedPayload.value("data");
    // The code goes in the request body next to the signed statement and must not become part of
    // the statement's data.
    EXPECT_FALSE(data.toObject().contains("code"));
    EXPECT_EQ(data["role"], JsonValue("admin"));
    EXPECT_EQ(data["username"], JsonValue("ada"));
    press(created, QStringLiteral("invitation-done"));
    waitUntil([&] { return !state().busy; });
}

TEST_F(MemberScreensTest, PendingInvitationsShowOnlyVerifiedOnesAndAcceptJoins)
{
    const QString invited = QStringLiteral("fedcba9876543210fedcba9876543210");
    // This identity's own account signs the invitations to itself, as good a signer as any for the
    // invitee's checks; one of three is tampered with.
    PersonalSync& control = connections().control(server->origin());
    // The control connection takes over the session of the account that signs below, so both act
    // for the same identity.
    control.state()->insert("session", sync().state()->value("session"));
    const QString accountCertificate = sync().state()->value("device")["certificate"].toText();
    const qint64 serverNow = store->security().serverNow(server->origin()).toSecsSinceEpoch();
    QStringList tokens;
    // The tokens are collected in the order of the IDs, so tokens[1] is inv-b. With no displayName
    // in the data, the dialog has to say that the name will be assigned on joining.
    for (const char* id : {"inv-a", "inv-b", "inv-c"}) {
        const JsonObject data{{"id", id},       {"scopeId", invited},           {"recipientId", identityId()},
                              {"role", "member"}, {"expires", serverNow + 3600}, {"username", "robin2"}};
        tokens.append(run(connections().signedAction(&sync(), QStringLiteral("invitation.create"), data))
                          .value("signed")
                          .toText());
    }
    QString tampered = tokens[1];
    // The new character differs whatever was there: "A" becomes "B", and anything else becomes
    // "A".
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    tokens[1] = tampered;
    // The invitations are seeded straight into the server, so the altered one reaches the window
    // and has to be caught by the checks made there.
    for (const QString& token : tokens)
        server->seed().invitation(token, accountCertificate, identityId());

    const ServerConnection saved(QStringLiteral("srv"), QStringLiteral("Acme server"), server->origin(),
                                 QStringLiteral("Connected · organizations unlock separately"));
    QCoro::Task<> reviewing = OrganizationAdministration::reviewOrganizationInvitations(state(), saved);
    QDialog* pending = waitForDialog(QStringLiteral("pending-invitations-dialog"));
    EXPECT_EQ(in<QLabel>(pending, QStringLiteral("pending-own-identity"))->text(),
              QStringLiteral("Your server identity ID: ") + identityId());
    // Of the three invitations only inv-a and inv-c get an accept button; inv-b is counted in the
    // failure notice instead.
    EXPECT_EQ(pending->findChildren<QPushButton*>(QStringLiteral("pending-accept")).size(), 2);
    EXPECT_TRUE(notice(pending, QStringLiteral("pending-failures")).startsWith(QStringLiteral("1 invitation(s) ")));
    // The cards use the same object names for their parts, so the title, subtitle and button are
    // looked up inside this card and not in the whole dialog.
    QWidget* first = in<QWidget>(pending, QStringLiteral("pending-invitation-inv-a"));
    EXPECT_EQ(in<QLabel>(first, QStringLiteral("pending-title"))->text(), QStringLiteral("Organization ") + invited);
    EXPECT_EQ(in<QLabel>(first, QStringLiteral("pending-subtitle"))->text(),
              QString::fromUtf8("Your name will be assigned on joining · @robin2\nRole: member · Invited by ")
                  + identityId());

    press(first, QStringLiteral("pending-accept"));
    QDialog* question = waitForDialog(QStringLiteral("ask-dialog"));
    EXPECT_EQ(question->windowTitle(), QStringLiteral("Join this organization?"));
    question->findChild<QPushButton*>(QStringLiteral("ask-confirm"))->click();
    waitUntil([&] { return state().currentToast() == QStringLiteral("Organization joined. Unlock it separately to continue."); });
    waitUntil([&] { return dialog() == nullptr; });
    // Asks the server for the role, so the test rests on a membership that was really recorded and
    // not just on the toast.
    EXPECT_EQ(server->inspect().memberRole(invited, identityId()).value_or(QString()), QStringLiteral("member"));
}

}  // namespace
}  // namespace quorvane::test
