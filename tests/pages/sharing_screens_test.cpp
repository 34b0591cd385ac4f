// The sharing screens with two people as users, against the loopback test server: Robin (this
// process, the organization's owner) shares the group "vg" with Kim, who runs an application of
// her own in a helper process (the security library holds one identity per process) and answers
// the offer on her "Invitations" page after confirming the sender; Robin manages the share from the
// access dialog: revokes it, cancels a preparation that could not be delivered with a fresh code,
// and renews a temporary share. Also the recovery readiness dialog, whose failed test is shown as a
// failure rather than as an empty result.

#include "app/interface/workspace/elided_label.h"
#include "tests/pages/sharing_screens_fixture.h"

namespace quorvane::test {
namespace {

// Kim sees the offer on her "Invitations" page once she refreshes, reviews the sender, cancels
// once (nothing is sent), then confirms and accepts and reads the records; Robin revokes the share
// from the access dialog.
TEST_F(SharingScreensTest, TheRecipientAcceptsOnHerInvitationsPageAndTheSenderRevokesFromTheAccessDialog)
{
    // Kim's organization device exists before the offer, as a member's does.
    kimUnlocks();
    ASSERT_EQ(offer(), QString());
    const std::optional<JsonObject> delivered = kimGrant();
    ASSERT_TRUE(delivered);
    const QString grantId = delivered->value("id").toText();

    // The offer Robin sent is Kim's to review, not his: his own "Invitations" page stays empty.
    state().navigate(QStringLiteral("invites"));
    settle();
    EXPECT_NE(home->findChild<QWidget*>(QStringLiteral("invitations-empty")), nullptr) << "the sender is offered his own share";
    state().mutate([this] {
        state().server(key());
        state().page = QStringLiteral("workspace");
    });
    settle();

    const JsonObject listed = kim->send(JsonObject{{"cmd", "invitations"}});
    EXPECT_EQ(listed.value("before"), JsonValue("empty")) << "nothing is listed before the share list is loaded";
    ASSERT_TRUE(listed.value("after").isList()) << jsonEncode(listed).toStdString();
    const JsonArray after = listed.value("after").toList();
    ASSERT_EQ(after.size(), 1) << jsonEncode(listed).toStdString();
    EXPECT_EQ(after[0]["id"], JsonValue(grantId));
    const JsonArray lines = after[0]["lines"].toList();
    EXPECT_EQ(lines, (JsonArray{"Shared item vg", server->origin(), identityId(), "Sender identity ID", identityId(),
                                "Access: read"}))
        << "no expiry and no team line for a share without them";
    kim->send(JsonObject{{"cmd", "grab"}, {"path", qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR") + "/invitations.png"}});

    // Cancelled: the offer stays pending on the server and on the page.
    const JsonObject cancelled = kim->send(JsonObject{{"cmd", "review"}, {"grantId", grantId}, {"accept", false}});
    EXPECT_EQ(cancelled.value("title"), JsonValue("Confirm sender identity"));
    const JsonArray asked = cancelled.value("dialog").toList();
    EXPECT_TRUE(asked.contains(JsonValue("confirm-sender-text=Verify this identity ID with the sender through a trusted "
                                         "channel:")));
    EXPECT_TRUE(asked.contains(JsonValue("confirm-sender-id=" + identityId())));
    EXPECT_TRUE(asked.contains(JsonValue("confirm-sender-rights=Permissions: read")));
    EXPECT_EQ(server->inspect().grant(grantId)->value("state"), JsonValue("pending"));
    EXPECT_EQ(cancelled.value("offers").toList().size(), 1);

    // Confirmed: the sender is pinned, the offer accepted and the group's records readable.
    const JsonObject accepted = kim->send(JsonObject{{"cmd", "review"}, {"grantId", grantId}, {"accept", true}});
    ASSERT_FALSE(accepted.contains("error")) << accepted.value("error").textOr().toStdString();
    EXPECT_EQ(accepted.value("toast"), JsonValue(QString())) << "no failure was shown";
    EXPECT_EQ(server->inspect().grant(grantId)->value("state"), JsonValue("accepted"));
    QStringList read;
    for (const JsonValue& record : accepted.value("records").toList())
        read.append(record["id"].toText() + "=" + record["password"].toText());
    read.sort();
    EXPECT_EQ(read, QStringList({"r1=pw-r1", "r2=pw-r2"}));
    EXPECT_EQ(accepted.value("offers"), JsonValue("empty")) << "an accepted offer is no longer listed";

    // Robin, an owner, is offered the console beside his organization's vault.
    bool offered = false;
    for (const ElidedLabel* label : home->findChildren<ElidedLabel*>())
        offered = offered || (label->fullText() == "Administration" && label->isVisible());
    EXPECT_TRUE(offered);

    // Robin sees Kim's accepted share in the access dialog and revokes it there.
    QDialog* access = openAccess();
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->windowTitle(), "Access · Team");
    grab("access-dialog");
    QWidget* row = access->findChild<QWidget*>("access-share-" + grantId);
    ASSERT_NE(row, nullptr) << organization->notices.join("\n").toStdString();
    EXPECT_EQ(texts(row, "access-share-title"), QStringList{"Kim · @kim"});
    EXPECT_EQ(texts(row, "access-share-subtitle"), QStringList{"read · accepted"});
    EXPECT_EQ(row->findChild<QPushButton*>("access-approve-renewal"), nullptr) << "a permanent share is not renewed";
    EXPECT_EQ(access->findChild<QPushButton*>("access-test-recovery"), nullptr) << "Robin holds no recovery share";
    pressIn(row, "access-revoke");
    // Escape while the revocation runs leaves the dialog open, so its outcome is seen.
    QTest::keyClick(access, Qt::Key_Escape);
    waitForAction(access, "access-close");
    ASSERT_EQ(dialog(), access);
    EXPECT_EQ(notice(access, "access-error"), QString());
    EXPECT_EQ(server->inspect().grant(grantId)->value("state"), JsonValue("revoked"));
    EXPECT_EQ(access->findChild<QWidget*>("access-share-" + grantId), nullptr) << "a revoked share is no longer listed";
    EXPECT_EQ(state().currentToast(), QString::fromUtf8("Access revoked for Kim · @kim")) << "the revocation says so";
    grab("access-revoked");
    EXPECT_EQ(organization->resources.value(kVaultGroup)["epoch"], JsonValue(3)) << "the revocation re-keyed the group";

    // Kim's next refresh takes the records away, and tells her why they went.
    const JsonObject refreshed = kim->send(JsonObject{{"cmd", "refresh"}});
    ASSERT_FALSE(refreshed.contains("error")) << refreshed.value("error").textOr().toStdString();
    EXPECT_EQ(refreshed.value("records"), JsonValue(JsonArray()));
    EXPECT_EQ(refreshed.value("administration"), JsonValue(false)) << "a plain member is not offered the console";
    EXPECT_EQ(refreshed.value("toast"),
              JsonValue("2 records are no longer available to you: their shares were revoked or they were deleted"));
}

// "Revoke" pressed with the keyboard: the dialog is rebuilt with everything off while the
// revocation runs. Refused, the focus is back on the same row's "Revoke"; done, the row is gone
// and the focus goes on to the next control, "Close". Without the dialog holding the focus
// meanwhile, Qt passed it on out of the dialog, which took it back on "Close" after a refusal too.
TEST_F(SharingScreensTest, RevokePressedWithTheKeyboardKeepsTheFocusInTheAccessDialog)
{
    kimUnlocks();
    ASSERT_EQ(offer(), QString());
    const std::optional<JsonObject> delivered = kimGrant();
    ASSERT_TRUE(delivered);
    const QString grantId = delivered->value("id").toText();
    QDialog* access = openAccess();
    ASSERT_NE(access, nullptr);
    struct Case {
        const char* name;
        bool refused;
        QString focused;
    };
    const Case cases[] = {
        {"refused by the server", true, "access-revoke"},
        {"done", false, "access-close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refused)
            server->faults().on(match("POST", "/v1/grants/revoke")).times(1).reply(503, JsonObject{{"error", "unavailable"}});
        QWidget* row = access->findChild<QWidget*>("access-share-" + grantId);
        ASSERT_NE(row, nullptr);
        auto* revoke = row->findChild<QPushButton*>("access-revoke");
        ASSERT_NE(revoke, nullptr);
        revoke->setFocus(Qt::TabFocusReason);
        QTest::keyClick(revoke, Qt::Key_Space);
        waitForAction(access, "access-close");
        ASSERT_EQ(dialog(), access);
        EXPECT_EQ(notice(access, "access-error").isEmpty(), !c.refused) << notice(access, "access-error").toStdString();
        EXPECT_EQ(access->findChild<QWidget*>("access-share-" + grantId) != nullptr, c.refused);
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(focused->objectName().toStdString(), c.focused.toStdString());
        if (c.refused)
            EXPECT_TRUE(access->findChild<QWidget*>("access-share-" + grantId)->isAncestorOf(focused));
    }
    EXPECT_EQ(server->inspect().grant(grantId)->value("state"), JsonValue("revoked"));
}

// A recovery share: its review warns what recovery custody gives; once accepted, Kim's readiness
// test opens the boundary with it; Robin's access dialog offers "Manage custody", not "Revoke".
// With nothing offered, the "Invitations" page says what is true: while Robin is unlocked in the
// organization, that nothing was offered to him; once it is locked, that he must connect and unlock.
TEST_F(SharingScreensTest, AnEmptyInvitationsPageSaysWhyItIsEmpty)
{
    const QString nothingOffered = QStringLiteral("No record or group has been offered to you. Refresh to check again.");
    const QString connectFirst =
        QStringLiteral("Connect to a server and unlock an organization to receive its record and group invitations.");
    struct Case {
        const char* name;
        bool locked;
        QString shown;
        QString notShown;
    };
    const Case cases[] = {
        {"unlocked", false, nothingOffered, connectFirst},
        {"locked", true, connectFirst, nothingOffered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.locked)
            connections().lock(*organization);
        state().navigate(QStringLiteral("invites"));
        settle();
        QWidget* empty = home->findChild<QWidget*>(QStringLiteral("invitations-empty"));
        ASSERT_NE(empty, nullptr);
        EXPECT_TRUE(showsText(empty, c.shown));
        EXPECT_FALSE(showsText(empty, c.notShown));
    }
}

TEST_F(SharingScreensTest, ARecoveryShareIsReviewedWithItsWarningAndTestedReady)
{
    kimUnlocks();
    ShareOptions withCode;
    withCode.code = nextCode();
    ASSERT_EQ(failureOf(OrganizationSharing::offerShare(connections(), organization, kVaultGroup, kimId,
                                                        QSet<QString>{"read", "recovery"}, withCode)),
              QString());
    const QString grantId = kimGrant()->value("id").toText();
    ASSERT_EQ(kim->send(JsonObject{{"cmd", "invitations"}}).value("after").toList().size(), 1);
    const JsonObject accepted = kim->send(JsonObject{{"cmd", "review"}, {"grantId", grantId}, {"accept", true}});
    EXPECT_TRUE(accepted.value("dialog").toList().contains(JsonValue(
        "confirm-sender-rights=Permissions: read, recovery")));
    EXPECT_TRUE(jsonEncode(accepted.value("dialog"))
                    .contains("Accepting recovery custody gives this client decryption access to the encryption boundary "
                              "and its inheriting contents. Test recovery readiness after accepting."));
    EXPECT_EQ(server->inspect().grant(grantId)->value("state"), JsonValue("accepted"))
        << accepted.value("toast").textOr().toStdString();

    const JsonObject tested = kim->send(JsonObject{{"cmd", "readiness"}});
    ASSERT_TRUE(tested.contains("rows")) << jsonEncode(tested).toStdString();
    const JsonArray rows = tested.value("rows").toList();
    EXPECT_TRUE(rows.contains(JsonValue("readiness-title=Boundary vg"))) << jsonEncode(rows).toStdString();
    EXPECT_TRUE(rows.contains(JsonValue("readiness-subtitle=Recovery key is usable on this client")))
        << jsonEncode(rows).toStdString();
    EXPECT_FALSE(rows.contains(JsonValue(
        "readiness-empty=No accepted recovery offers are available. Accept a recovery invitation first.")));

    QDialog* access = openAccess();
    ASSERT_NE(access, nullptr);
    QWidget* row = access->findChild<QWidget*>("access-share-" + grantId);
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->findChild<QPushButton*>("access-manage-custody"), nullptr);
    EXPECT_EQ(row->findChild<QPushButton*>("access-revoke"), nullptr) << "a recovery share is not revoked here";
    EXPECT_EQ(access->findChild<QPushButton*>("access-test-recovery"), nullptr)
        << "Kim's recovery share is no test of Robin's own recovery access";
}

// Kim reads "vg" through an accepted share and holds a recovery offer of it that she has not
// accepted: the recovery test judges the recovery share alone, so the boundary is not ready even
// though her other share opens it.
TEST_F(SharingScreensTest, ARecoveryShareIsReadyOnlyThroughItselfNotThroughAnotherShare)
{
    kimUnlocks();
    ShareOptions withCode;
    withCode.code = nextCode();
    ASSERT_EQ(failureOf(OrganizationSharing::offerShare(connections(), organization, kVaultGroup, kimId,
                                                        QSet<QString>{"read", "recovery"}, withCode)),
              QString());
    const QString recoveryId = kimGrant()->value("id").toText();
    // The read share comes last, so that the key Kim accepts with it is the group's current one.
    ASSERT_EQ(offer(), QString());
    QString readId;
    for (const JsonValue& grant : organization->grants)
        if (grant["recipientId"] == JsonValue(kimId) && grant["id"] != JsonValue(recoveryId))
            readId = grant["id"].toText();
    ASSERT_FALSE(readId.isEmpty());
    ASSERT_EQ(kim->send(JsonObject{{"cmd", "invitations"}}).value("after").toList().size(), 2);
    kim->send(JsonObject{{"cmd", "review"}, {"grantId", readId}, {"accept", true}});
    ASSERT_EQ(server->inspect().grant(readId)->value("state"), JsonValue("accepted"));
    ASSERT_EQ(server->inspect().grant(recoveryId)->value("state"), JsonValue("pending"));

    const JsonObject tested = kim->send(JsonObject{{"cmd", "readiness"}});
    ASSERT_TRUE(tested.contains("rows")) << jsonEncode(tested).toStdString();
    const JsonArray rows = tested.value("rows").toList();
    EXPECT_TRUE(rows.contains(JsonValue("readiness-title=Boundary vg"))) << jsonEncode(rows).toStdString();
    EXPECT_TRUE(rows.contains(JsonValue("readiness-subtitle=Bad state: Accept the current recovery key first")))
        << jsonEncode(rows).toStdString();
}

// An offer Kim does not want: "Reject" answers at once, without a question.
TEST_F(SharingScreensTest, RejectSendsTheRejectionWithoutAQuestion)
{
    kimUnlocks();
    ASSERT_EQ(offer(), QString());
    const QString grantId = kimGrant()->value("id").toText();
    const JsonObject listed = kim->send(JsonObject{{"cmd", "invitations"}});
    ASSERT_TRUE(listed.value("after").isList()) << jsonEncode(listed).toStdString();
    ASSERT_EQ(listed.value("after").toList().size(), 1);
    const JsonObject rejected = kim->send(JsonObject{{"cmd", "reject"}, {"grantId", grantId}});
    EXPECT_EQ(rejected.value("toast"), JsonValue(QString()));
    EXPECT_EQ(server->inspect().grant(grantId)->value("state"), JsonValue("rejected"));
    EXPECT_EQ(rejected.value("offers"), JsonValue("empty"));
}

// A share the run could not deliver waits for Robin's "Cancel pending share": the button stays
// off until the consequence is confirmed, a short code is refused before anything is sent, and a
// fresh code releases the preparation on the server.
TEST_F(SharingScreensTest, APendingPreparationIsCancelledWithAFreshCode)
{
    server->rotations().refuseOffers("recipient_not_member", 1);
    ASSERT_FALSE(offer().isEmpty());
    const JsonObject* job = OrganizationRotation::rotationJob(*organization);
    ASSERT_NE(job, nullptr);
    const QString shareId = job->value("share")["id"].toText();

    QDialog* access = openAccess();
    ASSERT_NE(access, nullptr);
    EXPECT_NE(access->findChild<QPushButton*>("access-finish"), nullptr);
    EXPECT_EQ(access->findChild<QPushButton*>("access-finish")->text(), "Finish prepared share");
    pressIn(access, "access-cancel-pending");
    QDialog* cancel = waitForDialog("cancel-share-dialog");
    ASSERT_NE(cancel, nullptr);
    waitUntil([&] { return !state().busy; });
    EXPECT_EQ(notice(cancel, "cancel-share-notice"),
              "The prepared keys were never sent to the recipient. Cancelling records a signed release, rotates the "
              "affected items again, and lets you share them afresh.\nReported reason: recipient_not_member");
    auto* submit = cancel->findChild<QPushButton*>("cancel-share-submit");
    EXPECT_FALSE(submit->isEnabled()) << "off until the consequence is confirmed";
    cancel->findChild<QCheckBox*>("cancel-share-confirm")->click();
    EXPECT_TRUE(submit->isEnabled());
    grab("cancel-pending-share");

    const int sent = server->inspect().count("POST", "/v1/organizations/sharing-cancel");
    auto* code = cancel->findChild<QLineEdit*>("cancel-share-code");
    code->setFocus();
    QTest::keyClicks(code, "12345");
    // Enter in the code: everything is off while the cancellation runs, and after the refusal
    // the focus is back in the code, so the next digit goes there.
    QTest::keyClick(code, Qt::Key_Return);
    waitForAction(cancel, "cancel-share-keep");
    EXPECT_EQ(notice(cancel, "cancel-share-error"), "Bad state: Enter a fresh six-digit authenticator code");
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/sharing-cancel"), sent);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), "cancel-share-code");

    code->clear();
    QTest::keyClicks(code, nextCode());
    submit->click();
    waitForAction(cancel, "cancel-share-keep");
    waitUntil([&] { return dialog() == nullptr; });
    EXPECT_EQ(state().currentToast(), "Pending share cancelled and keys repaired");
    EXPECT_EQ(server->rotations().sharePreparation(shareId)->value("cancelled"), JsonValue(true));
    EXPECT_EQ(OrganizationRotation::rotationJob(*organization), nullptr);
}

// A temporary share: its row shows its end and "Approve renewal"; the duration is checked against
// the policy limit (168 hours without one) and the justification after it, before anything is
// revoked; then the old share is revoked and a fresh one offered with the new end.
TEST_F(SharingScreensTest, ATemporaryShareIsRenewedWithinThePolicyLimit)
{
    ShareOptions temporary;
    temporary.expiresAt = signedExpiryAt(*store, server->origin(), 3600);
    ASSERT_EQ(offer(temporary), QString());
    const QString oldId = kimGrant()->value("id").toText();

    QDialog* access = openAccess();
    ASSERT_NE(access, nullptr);
    QWidget* row = access->findChild<QWidget*>("access-share-" + oldId);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(texts(row, "access-share-subtitle"),
              QStringList{"read · pending\nExpires: " + SharingUi::shareTime(*temporary.expiresAt)});
    pressIn(row, "access-approve-renewal");
    QDialog* renew = waitForDialog("renew-share-dialog");
    ASSERT_NE(renew, nullptr);
    waitUntil([&] { return !state().busy; });
    auto* hours = renew->findChild<QLineEdit*>("renew-share-hours");
    auto* justification = renew->findChild<QLineEdit*>("renew-share-justification");
    auto* submit = renew->findChild<QPushButton*>("renew-share-submit");
    EXPECT_EQ(hours->text(), "24");
    EXPECT_FALSE(submit->isEnabled());
    renew->findChild<QCheckBox*>("renew-share-approve")->click();
    grab("renew-temporary-share");

    QTest::keyClicks(justification, QString(501, QLatin1Char('x')));
    EXPECT_EQ(justification->text().size(), 500) << "the justification holds at most 500 characters";
    justification->clear();
    // Submitted from the keyboard, by Enter in either input or Space on the button: everything is
    // off while the renewal runs, and after each refusal the focus is back where it was.
    struct Case {
        QString hours;
        QString justification;
        QString error;
        QString pressed;
    };
    const QString limit = "Bad state: Choose a duration within the policy limit";
    const QString inHours = "renew-share-hours";
    const QString inReason = "renew-share-justification";
    const QString onSubmit = "renew-share-submit";
    const Case cases[] = {
        {"", "Audit continues", limit, inHours},    {"0", "Audit continues", limit, inHours},
        {"-3", "Audit continues", limit, inHours},  {"abc", "Audit continues", limit, inHours},
        {"169", "Audit continues", limit, onSubmit}, {"168", "  ", "Bad state: Enter the reason access is still required", inReason},
        {"169", "", limit, inReason},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hours.toStdString() + " / " + c.pressed.toStdString());
        hours->setText(c.hours);
        justification->setText(c.justification);
        QWidget* pressed = renew->findChild<QWidget*>(c.pressed);
        pressed->setFocus(Qt::TabFocusReason);
        QTest::keyClick(pressed, c.pressed == onSubmit ? Qt::Key_Space : Qt::Key_Return);
        waitForAction(renew, "renew-share-cancel");
        ASSERT_EQ(dialog(), renew);
        EXPECT_EQ(notice(renew, "renew-share-error"), c.error);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), c.pressed.toStdString());
    }
    EXPECT_EQ(server->inspect().grant(oldId)->value("state"), JsonValue("pending")) << "nothing was revoked";

    hours->setText("48");
    justification->setText("Audit continues");
    submit->click();
    waitForAction(renew, "renew-share-cancel");
    waitUntil([&] { return dialog() == nullptr; });
    EXPECT_EQ(server->inspect().grant(oldId)->value("state"), JsonValue("revoked"));
    const std::optional<JsonObject> renewed = kimGrant("pending");
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->value("id"), JsonValue(oldId));
    const qint64 end = renewed->value("expiresAt").toInteger();
    EXPECT_NEAR(double(end), double(signedExpiryAt(*store, server->origin(), 48 * 3600)), 120.0);
}

// A temporary share given through a team is renewed only while the recipient is still in that
// team: when she leaves it while the renewal dialog is open, the renewal is refused with its
// sentence before the old share is revoked, and nothing new is offered.
TEST_F(SharingScreensTest, ATeamShareIsNotRenewedOnceTheRecipientLeftTheTeam)
{
    journalStatement("organization.team.update", {{"id", "t1"}, {"name", "Ops"}, {"baseRevision", 0}, {"memberIds", JsonArray{kimId}}});
    ASSERT_EQ(load(), QString());
    ShareOptions temporary;
    temporary.expiresAt = signedExpiryAt(*store, server->origin(), 3600);
    temporary.teamId = QStringLiteral("t1");
    temporary.teamRevision = 1;
    ASSERT_EQ(offer(temporary), QString());
    const QString oldId = kimGrant()->value("id").toText();
    EXPECT_EQ(kimGrant()->value("teamId"), JsonValue("t1"));

    QDialog* access = openAccess();
    ASSERT_NE(access, nullptr);
    QWidget* row = access->findChild<QWidget*>("access-share-" + oldId);
    ASSERT_NE(row, nullptr);
    pressIn(row, "access-approve-renewal");
    QDialog* renew = waitForDialog("renew-share-dialog");
    ASSERT_NE(renew, nullptr);
    waitUntil([&] { return !state().busy; });
    journalStatement("organization.team.update", {{"id", "t1"}, {"name", "Ops"}, {"baseRevision", 1}, {"memberIds", JsonArray()}});
    const int grants = server->inspect().count("POST", ".*grant.*");
    renew->findChild<QCheckBox*>("renew-share-approve")->click();
    renew->findChild<QLineEdit*>("renew-share-hours")->setText("48");
    renew->findChild<QLineEdit*>("renew-share-justification")->setText("Audit continues");
    renew->findChild<QPushButton*>("renew-share-submit")->click();
    waitForAction(renew, "renew-share-cancel");
    ASSERT_EQ(dialog(), renew);
    EXPECT_EQ(notice(renew, "renew-share-error"), "Bad state: The recipient is no longer a member of this team");
    EXPECT_EQ(server->inspect().grant(oldId)->value("state"), JsonValue("pending")) << "nothing was revoked";
    EXPECT_EQ(server->inspect().count("POST", ".*grant.*"), grants) << "nothing was offered";
}

// The record detail's "Access" opens the access dialog of that record; its failures would reach
// the home screen's floating message.
TEST_F(SharingScreensTest, TheRecordDetailsAccessButtonOpensTheAccessDialogOfTheRecord)
{
    // A share of the group above the record is the group's, not listed for the record.
    kimUnlocks();
    ASSERT_EQ(offer(), QString());
    state().mutate([&] { state().recordId = QStringLiteral("r1"); });
    settle();
    auto* button = home->findChild<QPushButton*>("record-access");
    ASSERT_NE(button, nullptr);
    button->click();
    QDialog* access = waitForDialog("access-dialog");
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->windowTitle(), "Access · Mail");
    EXPECT_EQ(notice(access, "access-warning"),
              "Revoking access blocks future downloads. Copies already decrypted by a recipient cannot be recalled. Key "
              "rotation protects future revisions.");
    EXPECT_TRUE(state().busy) << "the record detail runs it under the busy guard";
    for (QWidget* row : access->findChildren<QWidget*>())
        EXPECT_FALSE(row->objectName().startsWith("access-share-")) << row->objectName().toStdString();
    pressIn(access, "access-close");
    waitUntil([&] { return dialog() == nullptr && !state().busy; });
}

// The readiness dialog: a workspace without recovery shares says so; a test that failed says that
// it failed, never that no offers exist; a failure that closed the vault on screen (which closes
// every dialog) is the floating message.
TEST_F(SharingScreensTest, TheReadinessDialogShowsAFailedTestAsAFailure)
{
    struct Case {
        const char* name;
        bool failing;
        bool vaultOnScreen;
        QString empty;
        QString error;
        QString toast;
    };
    const QString failed = "Server request failed: unavailable (503)";
    const Case cases[] = {
        {"no recovery shares", false, true, "No accepted recovery offers are available. Accept a recovery invitation first.",
         {}, {}},
        {"the vault does not load", true, false, {}, "The recovery test could not finish: " + failed, {}},
        {"the vault on screen does not load", true, true, {}, {}, failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state().mutate([&] { state().server(c.vaultOnScreen ? key() : QStringLiteral("local")); });
        if (c.failing) {
            organization->vaultLoaded = false;
            server->faults().on(match("GET", "/v1/scopes/.+")).reply(503, JsonObject{{"error", "unavailable"}});
        }
        QCoro::Task<> showing = SharingUi::showMyRecoveryReadiness(state(), organization);
        waitUntil([&] { return showing.isReady() || dialog(); });
        if (c.toast.isEmpty()) {
            QDialog* readiness = waitForDialog("recovery-readiness-dialog");
            ASSERT_NE(readiness, nullptr);
            EXPECT_EQ(texts(readiness, "readiness-empty"), c.empty.isEmpty() ? QStringList() : QStringList{c.empty});
            EXPECT_EQ(notice(readiness, "readiness-error"), c.error);
            EXPECT_EQ(state().currentToast(), QString()) << "shown once, in the dialog";
            if (c.failing)
                grab("recovery-readiness-failed");
            pressIn(readiness, "readiness-close");
        } else {
            EXPECT_EQ(state().currentToast(), c.toast);
        }
        waitUntil([&] { return dialog() == nullptr && showing.isReady(); });
        server->faults().clear();
        ASSERT_EQ(load(), QString());
    }
}

}  // namespace
}  // namespace quorvane::test
