// The share dialog and its recipient picker as Robin uses them from the group page: sharing "vg"
// with Kim (whose own application, in its own process, reviews the sender and accepts), with a
// team whose offers go out one after another and continue where a failure stopped them, resuming
// a share saved by an earlier opening, and the bounds of temporary access; and a record of Robin's
// synchronised personal vault shared with Kim by her pasted identity ID. The confirmation of an
// unverified recipient never survives a change of what it rests on.

#include "tests/pages/sharing_screens_fixture.h"

#include "app/interface/organization/share_dialog.h"
#include "app/interface/organization/share_recipient_picker.h"
#include "app/interface/screen_hooks.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/sharing/grants.h"
#include "app/organization/sharing/member_directory.h"
#include "app/organization/vault/personal_vault.h"
#include "app/sync/personal_vault.h"

#include <QAbstractItemView>
#include <QClipboard>
#include <QComboBox>
#include <QStandardItemModel>
#include <QToolButton>

namespace quorvane::test {
namespace {

const QString kTeam = QStringLiteral("t-ops");

class ShareDialogTest : public SharingScreensTest {
public:
    void TearDown() override
    {
        server->faults().clear();
        if (home)
            state().closeAboveHome();
        settle();
        sharing.reset();
        lee.reset();
        SharingScreensTest::TearDown();
    }

    std::optional<QCoro::Task<>> sharing;
    std::unique_ptr<PeerProcess> lee;
    QString leeId;

    // A third person, Lee, in a process of her own: a member with an organization device, as Kim.
    void leeJoins()
    {
        lee = std::make_unique<PeerProcess>(server->origin(), server->caPem(), QStringLiteral("sharing_screens_peer"));
        const JsonObject joined = lee->send(JsonObject{{"cmd", "signIn"}, {"totpTime", server->clock().totpNow()}});
        ASSERT_FALSE(joined.contains("error")) << joined.value("error").textOr().toStdString();
        leeId = joined.value("identityId").toText();
        journalStatement("membership.change", {{"identityId", leeId}, {"role", "member"}});
        server->seed().member(kOrganizationId, leeId, "member");
        server->seed().memberProfile(kOrganizationId, leeId, "Lee", "lee");
        const JsonObject device =
            lee->send(JsonObject{{"cmd", "organizationDevice"}, {"organizationId", kOrganizationId}, {"ownerId", identityId()}});
        ASSERT_TRUE(device.value("deviceId").isText()) << device.value("error").textOr().toStdString();
        server->seed().device(leeId, device.value("deviceId").toText(), device.value("certificate").toText());
    }

    // The share dialog of "vg", opened as a group's share action opens it: under the busy guard.
    QDialog* openShare()
    {
        VaultHomeState* target = &state();
        const QString workspace = key();
        sharing.emplace(state().perform([target, workspace] {
            return screenHooks().shareResource(*target, QStringLiteral("Team"), kVaultGroup, workspace, true);
        }));
        waitUntil([&] { return sharing->isReady() || dialog(); });
        EXPECT_NE(dialog(), nullptr) << "not opened: " << state().currentToast().toStdString();
        return dialog() && dialog()->objectName() == "share-dialog" ? dialog() : nullptr;
    }
    template <typename T>
    static T* in(QWidget* root, const QString& key)
    {
        T* found = root->findChild<T*>(key);
        EXPECT_NE(found, nullptr) << key.toStdString();
        return found;
    }
    static bool sendEnabled(QDialog* share) { return in<QPushButton>(share, "send-share-invitation")->isEnabled(); }
    // Chooses an entry of a drop-down with the arrow keys, as a person without a mouse would.
    static void choose(QComboBox* box, const QString& shown)
    {
        box->setFocus(Qt::TabFocusReason);
        const int target = box->findText(shown);
        ASSERT_GE(target, 0) << shown.toStdString();
        while (box->currentIndex() != target) {
            const int before = box->currentIndex();
            QTest::keyClick(box, before < target ? Qt::Key_Down : Qt::Key_Up);
            ASSERT_NE(box->currentIndex(), before) << "the entry cannot be reached: " << shown.toStdString();
        }
        settle();
    }
    static void tick(QCheckBox* box)
    {
        ASSERT_TRUE(box->isVisible() && box->isEnabled()) << box->objectName().toStdString();
        box->setFocus(Qt::TabFocusReason);
        QTest::keyClick(box, Qt::Key_Space);
        settle();
    }
    // Kim as the member to share with, her review confirmed.
    static void chooseKim(QWidget* share)
    {
        choose(in<QComboBox>(share, "share-member-picker"), "Kim · @kim");
        tick(in<QCheckBox>(share, "confirm-share-recipient"));
    }
    // Presses Send and waits until the offers ended: failed (Send usable again) or closed.
    void send(QDialog* share)
    {
        QPointer<QDialog> watched(share);
        auto* button = in<QPushButton>(share, "send-share-invitation");
        ASSERT_TRUE(button->isEnabled());
        button->click();
        waitUntil([&] { return !watched || !watched->isVisible() || button->text() == "Send invitation"; });
        settle();
    }
    // Sends and waits until the dialog closed; a failure shown instead is the test's failure.
    void sendAll(QDialog* share)
    {
        QPointer<QDialog> watched(share);
        send(share);
        ASSERT_TRUE(!watched || !watched->isVisible()) << notice(share, "share-error").toStdString();
        waitUntil([&] { return dialog() == nullptr && !state().busy; });
    }

    // The team "Ops" of `memberIds`, at the revision after `baseRevision`.
    void journalTeam(qint64 baseRevision, const JsonArray& memberIds)
    {
        journalStatement("organization.team.update", {{"id", kTeam},
                                                      {"name", "Ops"},
                                                      {"memberIds", memberIds},
                                                      {"deleted", false},
                                                      {"baseRevision", baseRevision}});
    }
    // What a store notification does after the members were reloaded: every screen rebuilds.
    void reloadMembers()
    {
        ASSERT_EQ(failureOf(OrganizationVerification::loadMembers(connections(), organization)), QString());
        state().rebuild();
        settle();
    }
    // The grants the server holds for `recipient` on "vg", as this identity's share list reads them.
    QList<JsonObject> grantsOf(const QString& recipient)
    {
        EXPECT_EQ(failureOf(OrganizationSharing::loadGrants(connections(), organization)), QString());
        QList<JsonObject> found;
        for (const JsonValue& grant : organization->grants)
            if (grant["recipientId"] == JsonValue(recipient) && grant["resourceId"] == JsonValue(kVaultGroup))
                found.append(*server->inspect().grant(grant["id"].toText()));
        return found;
    }
    int offersPosted() { return server->inspect().count("POST", "/v1/grants"); }
};

// The share dialog of the organization group "vg", opened as the group's share action opens it (no
// screen offers it for an organization's group: their pages give way to the access page, see
// PersonalShareTest for the journey from a group page), then used with the keyboard alone: the
// confirmation appears for an unverified member and Send waits for it; Kim confirms the sender and
// accepts on her own "Invitations" page and opens the records; "Manage access" of the share dialog
// opens the access dialog under the busy guard, where Robin revokes the share.
TEST_F(ShareDialogTest, AMemberReceivesTheGroupAcceptsItAndTheSenderRevokesItFromManageAccess)
{
    kimUnlocks();
    QDialog* share = openShare();
    ASSERT_NE(share, nullptr);
    EXPECT_TRUE(state().busy) << "the dialog runs inside the busy guard";
    EXPECT_EQ(share->windowTitle(), "Share group");
    EXPECT_EQ(texts(share, "share-item-title"), QStringList{"Team"});
    auto* members = in<QComboBox>(share, "share-member-picker");
    QStringList listed;
    for (int i = 0; i < members->count(); ++i)
        listed.append(members->itemText(i));
    EXPECT_EQ(listed, (QStringList{"Kim · @kim", "Sam · @sam"})) << "sorted by label, without Robin";
    EXPECT_FALSE(in<QComboBox>(share, "share-person-or-team")->isVisibleTo(share)) << "no teams, no team choice";
    EXPECT_FALSE(sendEnabled(share));

    choose(members, "Kim · @kim");
    EXPECT_EQ(texts(share, "share-compare-text"),
              QStringList{"Compare this Identity ID with the person through a trusted channel:"});
    EXPECT_EQ(texts(share, "share-compare-id"), QStringList{kimId});
    auto* confirm = in<QCheckBox>(share, "confirm-share-recipient");
    EXPECT_EQ(confirm->text(), "I verified this person's identity through a trusted channel");
    EXPECT_FALSE(sendEnabled(share)) << "an unverified member needs the confirmation";
    // From the member list the Tab key passes the identity ID and reaches the confirmation.
    for (int step = 0; step < 4 && QApplication::focusWidget() != confirm; ++step)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), confirm);
    QTest::keyClick(confirm, Qt::Key_Space);
    settle();
    EXPECT_TRUE(confirm->isChecked());
    EXPECT_TRUE(sendEnabled(share));
    grab("share-dialog-member");

    // A second press while the offer goes out sends nothing more.
    auto* send = in<QPushButton>(share, "send-share-invitation");
    send->click();
    EXPECT_FALSE(send->isEnabled()) << "Send stays usable while the offer goes out";
    send->click();
    waitUntil([&] { return dialog() == nullptr && !state().busy; });
    const QList<JsonObject> offered = grantsOf(kimId);
    ASSERT_EQ(offered.size(), 1);
    EXPECT_EQ(offered[0].value("state"), JsonValue("pending"));
    EXPECT_EQ(offered[0].value("rights"), JsonValue(JsonArray{"read"}));
    EXPECT_FALSE(offered[0].contains("expiresAt") && offered[0].value("expiresAt").isInteger());
    const QString grantId = offered[0].value("id").toText();

    ASSERT_EQ(kim->send(JsonObject{{"cmd", "invitations"}}).value("after").toList().size(), 1);
    const JsonObject accepted = kim->send(JsonObject{{"cmd", "review"}, {"grantId", grantId}, {"accept", true}});
    ASSERT_FALSE(accepted.contains("error")) << accepted.value("error").textOr().toStdString();
    EXPECT_EQ(accepted.value("title"), JsonValue("Confirm sender identity"));
    EXPECT_TRUE(accepted.value("dialog").toList().contains(JsonValue("confirm-sender-id=" + identityId())));
    EXPECT_EQ(server->inspect().grant(grantId)->value("state"), JsonValue("accepted"));
    QStringList read;
    for (const JsonValue& record : accepted.value("records").toList())
        read.append(record["id"].toText() + "=" + record["password"].toText());
    read.sort();
    EXPECT_EQ(read, QStringList({"r1=pw-r1", "r2=pw-r2"}));

    ASSERT_EQ(load(), QString());
    share = openShare();
    ASSERT_NE(share, nullptr);
    pressIn(share, "share-manage-access");
    QDialog* access = waitForDialog("access-dialog");
    ASSERT_NE(access, nullptr);
    EXPECT_TRUE(state().busy) << "the access dialog runs under the busy guard again";
    QWidget* row = access->findChild<QWidget*>("access-share-" + grantId);
    ASSERT_NE(row, nullptr);
    pressIn(row, "access-revoke");
    waitForAction(access, "access-close");
    EXPECT_EQ(server->inspect().grant(grantId)->value("state"), JsonValue("revoked"));
    pressIn(access, "access-close");
    waitUntil([&] { return dialog() == nullptr && !state().busy; });
}

// A team share: each current member receives an individual offer. The confirmation clears when
// the team's revision changes; the second offer fails, the notice says so and counts the first;
// a retry after the team changed again needs its explicit authorization, and then offers only the
// remaining member, with the permissions fixed by the first Send.
TEST_F(ShareDialogTest, ATeamShareRetryContinuesWithTheRemainingRecipients)
{
    kimUnlocks();
    leeJoins();
    journalTeam(0, JsonArray{kimId, leeId});
    QDialog* share = openShare();
    ASSERT_NE(share, nullptr);
    choose(in<QComboBox>(share, "share-person-or-team"), "Team: Ops");
    EXPECT_EQ(share->findChild<QComboBox*>("share-member-picker")->isVisibleTo(share), false);
    EXPECT_EQ(texts(share, "share-team-note"), QStringList{"Each current team member receives an individual invitation."});
    EXPECT_EQ(texts(share, "share-team-recipient-id"), (QStringList{kimId, leeId}));
    auto* confirm = in<QCheckBox>(share, "confirm-share-recipient");
    EXPECT_EQ(confirm->text(), "I verified the unverified recipients through a trusted channel");
    tick(confirm);
    ASSERT_TRUE(sendEnabled(share));

    // The team moves on while the dialog is open: the confirmation it rested on is withdrawn.
    journalTeam(1, JsonArray{kimId, leeId});
    reloadMembers();
    EXPECT_FALSE(confirm->isChecked());
    EXPECT_FALSE(sendEnabled(share));
    tick(confirm);
    in<QPushButton>(share, "share-right-write")->click();
    settle();

    server->faults().on(match("POST", "/v1/grants")).after(1).times(1).reply(409, JsonObject{{"error", "unavailable"}});
    const int before = offersPosted();
    send(share);
    ASSERT_EQ(dialog(), share);
    EXPECT_NE(notice(share, "share-error"), QString());
    EXPECT_EQ(texts(share, "share-progress"),
              QStringList{"1 individual offers sent. Retry continues with remaining recipients."});
    EXPECT_FALSE(in<QPushButton>(share, "share-right-write")->isEnabled()) << "fixed once prepared";
    EXPECT_FALSE(in<QComboBox>(share, "share-person-or-team")->isEnabled()) << "the picker is locked";
    EXPECT_TRUE(in<QCheckBox>(share, "confirm-share-recipient")->isEnabled());
    grab("share-dialog-team-retry");
    ASSERT_EQ(grantsOf(kimId).size(), 1);
    EXPECT_TRUE(grantsOf(leeId).isEmpty());

    // The team's revision moves on after the first Send: the retry waits for an explicit
    // authorization of the updated team and a fresh confirmation.
    journalTeam(2, JsonArray{kimId, leeId});
    reloadMembers();
    EXPECT_EQ(notice(share, "share-error"),
              "The team changed. Review its current members and explicitly confirm this retry.");
    EXPECT_FALSE(in<QCheckBox>(share, "confirm-share-recipient")->isChecked()) << "the confirmation was withdrawn too";
    tick(in<QCheckBox>(share, "confirm-share-recipient"));
    EXPECT_FALSE(sendEnabled(share)) << "Send waits for the authorization of the updated team";
    tick(in<QCheckBox>(share, "share-confirm-team"));
    ASSERT_TRUE(sendEnabled(share));
    // Refreshing the team's members withdraws the authorization given for the members shown before.
    // Pressed with the keyboard: the button is off while the members load, and the focus stays
    // with it, not on the authorization beside it, where the next Space would give it back unseen.
    auto* refresh = in<QPushButton>(share, "share-refresh-team");
    refresh->setFocus(Qt::TabFocusReason);
    QTest::keyClick(refresh, Qt::Key_Space);
    waitUntil([&] { return refresh->isEnabled(); });
    settle();
    EXPECT_FALSE(in<QCheckBox>(share, "share-confirm-team")->isChecked());
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), "share-refresh-team");
    EXPECT_FALSE(sendEnabled(share));
    tick(in<QCheckBox>(share, "share-confirm-team"));
    ASSERT_TRUE(sendEnabled(share));

    sendAll(share);
    EXPECT_EQ(grantsOf(kimId).size(), 1) << "Kim's offer is not sent again";
    const QList<JsonObject> offeredToLee = grantsOf(leeId);
    ASSERT_EQ(offeredToLee.size(), 1);
    EXPECT_EQ(offeredToLee[0].value("teamId"), JsonValue(kTeam));
    QStringList rights;
    for (const JsonValue& right : offeredToLee[0].value("rights").toList())
        rights.append(right.toText());
    rights.sort();
    EXPECT_EQ(rights, (QStringList{"read", "write"}));
    EXPECT_GE(offersPosted() - before, 2);
}

// A temporary share whose offer failed stays prepared; opening the dialog on the item again
// resumes it: the saved expiry, justification and permissions are kept and cannot be changed,
// Send waits until the original recipient is chosen, and only that recipient is offered.
TEST_F(ShareDialogTest, ASavedShareResumesWithItsExpiryAndJustification)
{
    kimUnlocks();
    journalTeam(0, JsonArray{kimId});
    QDialog* share = openShare();
    ASSERT_NE(share, nullptr);
    chooseKim(share);
    tick(in<QCheckBox>(share, "share-temporary"));
    auto* hours = in<QLineEdit>(share, "share-duration");
    hours->setText("48");
    in<QLineEdit>(share, "share-justification")->setText("Quarter close");
    server->rotations().refuseOffers("recipient_not_member", 1);
    send(share);
    ASSERT_EQ(dialog(), share);
    EXPECT_EQ(notice(share, "share-error").isEmpty(), false);
    const JsonObject* job = OrganizationRotation::rotationJob(*organization);
    ASSERT_NE(job, nullptr);
    const JsonObject saved = job->value("share").toObject();
    ASSERT_TRUE(saved.value("expiresAt").isInteger());
    EXPECT_EQ(saved.value("justification"), JsonValue("Quarter close"));
    pressIn(share, "share-cancel");
    waitUntil([&] { return dialog() == nullptr && !state().busy; });

    // The saved share is the group's: the dialog of another item does not resume it.
    VaultHomeState* target = &state();
    const QString workspace = key();
    sharing.emplace(state().perform([target, workspace] {
        return screenHooks().shareResource(*target, QStringLiteral("Mail"), QStringLiteral("r1"), workspace, false);
    }));
    waitUntil([&] { return sharing->isReady() || dialog(); });
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(notice(dialog(), "share-resume-notice"), QString()) << "another item's saved share was resumed";
    EXPECT_TRUE(in<QPushButton>(dialog(), "share-right-write")->isEnabled());
    pressIn(dialog(), "share-cancel");
    waitUntil([&] { return dialog() == nullptr && !state().busy; });

    share = openShare();
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(notice(share, "share-resume-notice"),
              "Resume the saved request for Identity ID " + kimId
                  + ". Choose its original person or team. Only this pending recipient will be sent; expiry, "
                    "justification and permissions are retained.");
    EXPECT_EQ(texts(share, "share-expiry"),
              QStringList{"This request expires at " + SharingUi::shareTime(saved.value("expiresAt").toInteger())
                          + ". Retries keep this exact expiry and permissions."});
    EXPECT_EQ(in<QLineEdit>(share, "share-duration")->text(), "48");
    EXPECT_EQ(in<QLineEdit>(share, "share-justification")->text(), "Quarter close");
    EXPECT_FALSE(in<QLineEdit>(share, "share-duration")->isEnabled());
    EXPECT_FALSE(in<QCheckBox>(share, "share-temporary")->isEnabled());
    EXPECT_FALSE(in<QPushButton>(share, "share-right-write")->isEnabled());
    EXPECT_FALSE(sendEnabled(share));
    // Kim through a team is not the saved share, which was hers alone.
    choose(in<QComboBox>(share, "share-person-or-team"), "Team: Ops");
    tick(in<QCheckBox>(share, "confirm-share-recipient"));
    EXPECT_FALSE(sendEnabled(share)) << "the saved share was not a team's";
    choose(in<QComboBox>(share, "share-person-or-team"), "Individual member");
    choose(in<QComboBox>(share, "share-member-picker"), "Sam · @sam");
    tick(in<QCheckBox>(share, "confirm-share-recipient"));
    EXPECT_FALSE(sendEnabled(share)) << "only the saved recipient can be sent";
    chooseKim(share);
    ASSERT_TRUE(sendEnabled(share));
    grab("share-dialog-resume");
    sendAll(share);
    const QList<JsonObject> offered = grantsOf(kimId);
    ASSERT_EQ(offered.size(), 1);
    EXPECT_EQ(offered[0].value("expiresAt"), saved.value("expiresAt"));
    EXPECT_TRUE(grantsOf(peerId()).isEmpty());
    EXPECT_EQ(OrganizationRotation::rotationJob(*organization), nullptr);
}

// Temporary access without a policy limit: at most 168 hours, a whole number of at least 1, and a
// justification of at most 500 characters that must not be blank. A refused Send leaves every
// input editable and sends nothing; a template without "read" still shares "read".
TEST_F(ShareDialogTest, TemporaryAccessStaysWithinItsBoundsAndEveryShareKeepsRead)
{
    journalStatement("organization.template.update", {{"id", "tpl-edit"},
                                                      {"name", "Editors"},
                                                      {"kind", "group"},
                                                      {"rights", JsonArray{"write", "addrecord"}},
                                                      {"deleted", false}});
    journalStatement("organization.template.update", {{"id", "tpl-record"},
                                                      {"name", "Record readers"},
                                                      {"kind", "record"},
                                                      {"rights", JsonArray{"read"}},
                                                      {"deleted", false}});
    journalStatement("organization.template.update", {{"id", "tpl-old"},
                                                      {"name", "Former editors"},
                                                      {"kind", "group"},
                                                      {"rights", JsonArray{"write", "share", "owner"}},
                                                      {"deleted", true}});
    kimUnlocks();
    QDialog* share = openShare();
    ASSERT_NE(share, nullptr);
    auto* templates = in<QComboBox>(share, "share-template");
    ASSERT_EQ(templates->count(), 1) << "only the group templates that are not deleted";
    choose(templates, "Editors");
    QStringList chosen;
    for (QPushButton* chip : share->findChildren<QPushButton*>())
        if (chip->objectName().startsWith("share-right-") && chip->isChecked())
            chosen.append(chip->objectName().mid(12));
    chosen.sort();
    EXPECT_EQ(chosen, (QStringList{"addrecord", "read", "write"})) << "read is kept although the template lacks it";
    EXPECT_FALSE(in<QPushButton>(share, "share-right-read")->isEnabled());

    chooseKim(share);
    EXPECT_FALSE(in<QWidget>(share, "share-duration")->isVisibleTo(share));
    tick(in<QCheckBox>(share, "share-temporary"));
    EXPECT_EQ(in<QLineEdit>(share, "share-duration")->text(), "24");
    EXPECT_EQ(texts(share, "share-duration-limit"), QStringList{"Maximum 168 hours"});
    auto* hours = in<QLineEdit>(share, "share-duration");
    auto* justification = in<QLineEdit>(share, "share-justification");
    justification->setFocus();
    QTest::keyClicks(justification, QString(501, QLatin1Char('x')));
    EXPECT_EQ(justification->text().size(), 500);

    struct Case {
        QString hours;
        QString justification;
        QString error;
    };
    const QString limit = "Bad state: Enter a duration within the organization policy limit";
    const QString reason = "Bad state: Enter the justification for temporary access";
    const Case cases[] = {
        {"", "Audit", limit},   {"0", "Audit", limit},   {"-3", "Audit", limit},  {"2.5", "Audit", limit},
        {"169", "Audit", limit}, {"abc", "Audit", limit}, {"168", "  ", reason},   {"1", "", reason},
    };
    const int before = offersPosted();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hours.toStdString());
        hours->setText(c.hours);
        justification->setText(c.justification);
        send(share);
        ASSERT_EQ(dialog(), share);
        EXPECT_EQ(notice(share, "share-error"), c.error);
        EXPECT_TRUE(hours->isEnabled() && justification->isEnabled() && templates->isEnabled()
                    && in<QCheckBox>(share, "share-temporary")->isEnabled())
            << "a refused Send leaves everything editable";
    }
    EXPECT_EQ(offersPosted(), before) << "nothing was offered";
    grab("share-dialog-temporary");

    hours->setText("168");
    justification->setText("  Audit  ");
    sendAll(share);
    const QList<JsonObject> offered = grantsOf(kimId);
    ASSERT_EQ(offered.size(), 1);
    EXPECT_NEAR(double(offered[0].value("expiresAt").toInteger()),
                double(signedExpiryAt(*store, server->origin(), 168 * 3600)), 120.0)
        << "the maximum itself is accepted";
}

// Failures the dialog cannot show any longer are the floating message: an offer that fails after
// the dialog was dismissed, and the loading failure of the access dialog opened by "Manage access".
TEST_F(ShareDialogTest, FailuresAfterTheDialogClosedAreShown)
{
    // The record detail's "Share" opens the dialog of that record, with the rights of a record.
    state().mutate([&] { state().recordId = QStringLiteral("r1"); });
    settle();
    auto* detailShare = home->findChild<QPushButton*>("share-record");
    ASSERT_NE(detailShare, nullptr);
    ASSERT_TRUE(detailShare->isEnabled());
    detailShare->click();
    QDialog* share = waitForDialog("share-dialog");
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(share->windowTitle(), "Share record");
    EXPECT_EQ(texts(share, "share-item-title"), QStringList{"Mail"});
    EXPECT_EQ(notice(share, "share-item-notice"), "The recipient must accept before opening this record.");
    EXPECT_EQ(share->findChild<QPushButton*>("share-right-addrecord"), nullptr);
    EXPECT_TRUE(state().busy);
    pressIn(share, "share-cancel");
    waitUntil([&] { return dialog() == nullptr && !state().busy; });

    kimUnlocks();
    share = openShare();
    ASSERT_NE(share, nullptr);
    chooseKim(share);
    server->rotations().refuseOffers("recipient_not_member", 1);
    in<QPushButton>(share, "send-share-invitation")->click();
    share->reject();
    waitUntil([&] { return !state().currentToast().isEmpty(); });
    EXPECT_TRUE(state().currentToast().startsWith("The prepared share can no longer be delivered (recipient_not_member)."))
        << state().currentToast().toStdString();
    waitUntil([&] { return dialog() == nullptr && !state().busy; });

    // The prepared share is still there, so the next opening resumes it; "Manage access" then
    // fails to load.
    share = openShare();
    ASSERT_NE(share, nullptr);
    organization->vaultLoaded = false;
    server->faults().on(match("GET", "/v1/scopes/.+")).reply(503, JsonObject{{"error", "unavailable"}});
    pressIn(share, "share-manage-access");
    const QString failed = "Server request failed: unavailable (503)";
    waitUntil([&] {
        return dialog() == nullptr && !state().busy
            && (state().currentToast() == failed || state().queuedToasts().contains(failed));
    });
}

// A personal-sharing workspace takes a pasted identity ID: every pasted ID needs the confirmation,
// each keystroke withdraws it, and the own identity ID is shown for the other person to compare.
TEST_F(ShareDialogTest, APastedIdentityNeedsAConfirmationThatEveryKeystrokeWithdraws)
{
    OrganizationAccess personal(server->origin(), QStringLiteral("personal-") + identityId(),
                                QStringLiteral("personal-sharing"));
    personal.personalSync = &store->personalSync();
    std::optional<ShareRecipientChoice> reported;
    QWidget frame;
    auto* layout = new QVBoxLayout(&frame);
    auto* picker = new ShareRecipientPicker(state(), personal, identityId(), {},
                                            [&](const ShareRecipientChoice& choice) { reported = choice; }, &frame);
    layout->addWidget(picker);
    frame.show();
    settle();
    EXPECT_EQ(texts(picker, "share-own-identity"), QStringList{identityId()});
    EXPECT_EQ(picker->findChild<QComboBox*>(), nullptr) << "no member list for personal sharing";
    auto* input = in<QLineEdit>(picker, "share-recipient-identity");
    auto* confirm = in<QCheckBox>(picker, "confirm-share-recipient");
    EXPECT_FALSE(confirm->isVisible()) << "nothing to confirm yet";

    input->setFocus();
    QTest::keyClicks(input, "  " + kimId);
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->identityIds(), QStringList{kimId}) << "surrounding spaces are not part of the ID";
    EXPECT_TRUE(reported->verifiedIds().isEmpty());
    EXPECT_FALSE(reported->ready());
    tick(confirm);
    EXPECT_TRUE(reported->ready());
    QTest::keyClick(input, Qt::Key_Backspace);
    EXPECT_FALSE(confirm->isChecked());
    EXPECT_FALSE(reported->ready()) << "a changed ID needs a fresh confirmation";
    EXPECT_EQ(reported->identityIds(), QStringList{kimId.chopped(1)});

    picker->rebuild(false, true);
    EXPECT_FALSE(input->isEnabled()) << "locked: the recipient is fixed";
    EXPECT_TRUE(confirm->isEnabled()) << "while the confirmation stays usable";
    picker->rebuild(true, true);
    EXPECT_FALSE(confirm->isEnabled());
}

// The organization side of the picker over a workspace's loaded data: only active, present,
// unsuspended members other than this identity are offered; a verified member is ready without a
// confirmation; under the verified-only policy an unverified member cannot be chosen and a team
// holding one is not allowed; a deleted team falls back to an empty individual choice, reported
// after the next frame.
TEST_F(ShareDialogTest, ThePickerOffersEligibleMembersAndKeepsToTheVerifiedOnlyPolicy)
{
    OrganizationAccess access(server->origin(), kOrganizationId, QStringLiteral("server"));
    auto row = [](const QString& id, const QString& name, bool active = true) {
        return JsonObject{{"identityId", id}, {"displayName", name}, {"username", name.toLower()},
                          {"active", active}, {"profileRevision", 1}};
    };
    access.members = JsonArray{row("self", "Robin"), row("bo", "Bo"),        row("ann", "Ann"),
                               row("sus", "Sue"),    row("gone", "Gil"),     row("idle", "Ida", false)};
    access.verifiedMembers = {"ann"};
    JsonObject team{{"id", "t1"}, {"name", "Ops"}, {"memberIds", JsonArray{"sus", "ann", "bo", "ann"}}, {"revision", 3}};
    auto journal = [&](bool deleted) {
        team.insert("deleted", deleted);
        access.trust = JsonObject{{"removedMembers", JsonObject{{"gone", JsonObject()}}},
                                  {"authorityJournal", JsonObject{{"teams", JsonObject{{"t1", team}}}}}};
    };
    journal(false);
    std::optional<ShareRecipientChoice> reported;
    QWidget frame;
    auto* layout = new QVBoxLayout(&frame);
    auto* picker = new ShareRecipientPicker(
        state(), access, "self", [](const QString& id) { return id == "sus"; },
        [&](const ShareRecipientChoice& choice) { reported = choice; }, &frame);
    layout->addWidget(picker);
    frame.show();
    settle();

    auto* members = in<QComboBox>(picker, "share-member-picker");
    QStringList listed;
    for (int i = 0; i < members->count(); ++i)
        listed.append(members->itemText(i));
    EXPECT_EQ(listed, (QStringList{"Ann · @ann", "Bo · @bo"}));
    auto* confirm = in<QCheckBox>(picker, "confirm-share-recipient");
    choose(members, "Ann · @ann");
    ASSERT_TRUE(reported);
    EXPECT_TRUE(reported->ready()) << "a verified member needs no confirmation";
    EXPECT_FALSE(confirm->isVisible());
    EXPECT_NE(picker->findChild<QToolButton*>("share-identity-details"), nullptr);
    choose(members, "Bo · @bo");
    EXPECT_FALSE(reported->ready());
    EXPECT_TRUE(confirm->isVisible());
    // Bo is no longer active while chosen: he is no longer the choice.
    const JsonArray everyone = access.members;
    access.members = JsonArray{row("self", "Robin"), row("bo", "Bo", false), row("ann", "Ann")};
    picker->rebuild(false, false);
    settle();
    EXPECT_TRUE(picker->choice().identityIds().isEmpty()) << "an inactive member stays chosen";
    access.members = everyone;
    picker->rebuild(false, false);
    settle();
    choose(members, "Bo · @bo");

    choose(in<QComboBox>(picker, "share-person-or-team"), "Team: Ops");
    EXPECT_EQ(reported->identityIds(), (QStringList{"ann", "bo"})) << "each eligible member once, in the team's order";
    EXPECT_EQ(reported->verifiedIds(), QSet<QString>{"ann"});
    EXPECT_EQ(reported->teamRevision(), 3);
    EXPECT_NE(picker->findChild<QWidget*>("verified-share-member-ann"), nullptr);
    EXPECT_EQ(picker->findChild<QWidget*>("verified-share-member-bo"), nullptr);

    access.sharingPolicy = JsonObject{{"verifiedOnly", true}, {"revision", 2}};
    picker->rebuild(false, false);
    settle();
    EXPECT_FALSE(reported->policyAllows());
    EXPECT_FALSE(reported->ready());
    EXPECT_FALSE(confirm->isVisible()) << "nothing to confirm that the policy refuses";
    EXPECT_EQ(texts(picker, "share-verified-only"),
              QStringList{"Organization policy: share only with owner-verified members. An owner must verify other "
                          "members first."});
    choose(in<QComboBox>(picker, "share-person-or-team"), "Individual member");
    auto* model = qobject_cast<QStandardItemModel*>(members->model());
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->item(0)->isEnabled());
    EXPECT_FALSE(model->item(1)->isEnabled()) << "an unverified member cannot be chosen";

    choose(in<QComboBox>(picker, "share-person-or-team"), "Team: Ops");
    journal(true);
    reported.reset();
    picker->rebuild(false, false);
    EXPECT_FALSE(reported) << "reported after the next frame, not from inside the rebuild";
    settle();
    ASSERT_TRUE(reported);
    EXPECT_TRUE(reported->identityIds().isEmpty());
    EXPECT_EQ(reported->teamId(), std::nullopt);
    EXPECT_FALSE(in<QComboBox>(picker, "share-person-or-team")->isVisibleTo(picker)) << "no teams left";
    EXPECT_EQ(members->currentIndex(), -1);
}

// An organization of ten thousand members: the drop-down lists them all, sorted by label, and a
// person without a mouse reaches any of them by typing the start of the name or by Home and End.
// A store reload that leaves the members as they were keeps the list it built.
TEST_F(ShareDialogTest, TenThousandMembersAreListedOnceAndReachedByKeyboard)
{
    constexpr int kMembers = 10000;
    OrganizationAccess access(server->origin(), kOrganizationId, QStringLiteral("server"));
    JsonArray rows{JsonObject{{"identityId", "self"}, {"displayName", "Robin"}, {"username", "robin"}, {"active", true}}};
    for (int i = 0; i < kMembers; ++i) {
        // Listed in the reverse of their row order once sorted by name.
        const QString number = QStringLiteral("%1").arg(kMembers - 1 - i, 5, 10, QLatin1Char('0'));
        rows.append(JsonObject{{"identityId", "id-" + QString::number(i)},
                               {"displayName", "Quinn" + number},
                               {"username", "q" + number},
                               {"active", true},
                               {"profileRevision", 1}});
    }
    access.members = rows;
    access.verifiedMembers = {"id-0"};
    std::optional<ShareRecipientChoice> reported;
    QWidget frame;
    auto* layout = new QVBoxLayout(&frame);
    auto* picker = new ShareRecipientPicker(state(), access, "self", {},
                                            [&](const ShareRecipientChoice& choice) { reported = choice; }, &frame);
    layout->addWidget(picker);
    frame.resize(530, 400);
    frame.show();
    settle();

    auto* members = in<QComboBox>(picker, "share-member-picker");
    ASSERT_EQ(members->count(), kMembers);
    EXPECT_EQ(members->itemText(0), "Quinn00000 · @q00000");
    EXPECT_EQ(members->itemData(0).toString(), "id-9999");
    EXPECT_EQ(members->itemText(kMembers - 1), "Quinn09999 · @q09999");
    auto* model = qobject_cast<QStandardItemModel*>(members->model());
    ASSERT_NE(model, nullptr);
    QStandardItem* first = model->item(0);

    members->setFocus(Qt::TabFocusReason);
    // The drop-down's type-ahead forgets what was typed after a pause; on a loaded machine the
    // keystrokes must still count as one search.
    const int typingPause = QApplication::keyboardInputInterval();
    QApplication::setKeyboardInputInterval(600'000);
    QTest::keyClicks(members, "Quinn04321");
    QApplication::setKeyboardInputInterval(typingPause);
    settle();
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->identityIds(), QStringList{"id-5678"}) << "typing the name chooses its member";
    auto* confirm = in<QCheckBox>(picker, "confirm-share-recipient");
    for (int step = 0; step < 4 && QApplication::focusWidget() != confirm; ++step)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), confirm);
    QTest::keyClick(confirm, Qt::Key_Space);
    settle();
    EXPECT_TRUE(reported->ready());
    if (const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR"); !folder.isEmpty())
        frame.grab().save(folder + "/share-picker-10000.png");

    members->setFocus(Qt::TabFocusReason);
    QTest::keyClick(members, Qt::Key_End);
    settle();
    EXPECT_EQ(reported->identityIds(), QStringList{"id-0"});
    EXPECT_TRUE(reported->ready()) << "the verified member needs no confirmation";
    QTest::keyClick(members, Qt::Key_Home);
    settle();
    EXPECT_EQ(reported->identityIds(), QStringList{"id-9999"});
    // The open list is walked with the keys as well, and Enter chooses.
    QTest::keyClick(members, Qt::Key_Space);
    settle();
    QAbstractItemView* list = members->view();
    ASSERT_TRUE(list->isVisible()) << "Space opens the list";
    QTest::keyClick(list, Qt::Key_End);
    QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Return);
    settle();
    EXPECT_FALSE(list->isVisible());
    EXPECT_EQ(reported->identityIds(), QStringList{"id-1"});

    state().rebuild();
    settle();
    EXPECT_EQ(model->item(0), first) << "unchanged members are not listed again";
    EXPECT_EQ(members->currentIndex(), kMembers - 2) << "the chosen member stays chosen";
}

// When another identity holds the item's key custody, the custodian notice shows and Send stays
// off even with a ready recipient; a custody that moves while the dialog is open does the same on
// the next redraw.
TEST_F(ShareDialogTest, AnotherKeyCustodianKeepsSendOff)
{
    kimUnlocks();
    QDialog* share = openShare();
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(notice(share, "share-custodian-notice"), QString()) << "this identity holds the custody";
    chooseKim(share);
    ASSERT_TRUE(sendEnabled(share));

    // The custody moved to Kim, as an accepted reassignment leaves it in the trust document.
    JsonObject trust = organization->trust.value_or(JsonObject());
    trust.insert("custodyEpochs", JsonObject{{kVaultGroup, JsonObject{{"1:kim", kimId}}}});
    trust.insert("custodyPositions", JsonObject{{kVaultGroup, JsonObject{{"1:kim", qint64(1) << 40}}}});
    organization->trust = trust;
    ASSERT_EQ(OrganizationSecurity::currentCustodian(*organization, kVaultGroup), kimId);
    state().rebuild();
    settle();
    EXPECT_EQ(notice(share, "share-custodian-notice"),
              "Ask the current key custodian to add recipients. Delegated sharing requires their key rotation.");
    EXPECT_FALSE(sendEnabled(share));
    const int before = offersPosted();
    in<QPushButton>(share, "send-share-invitation")->click();
    settle();
    EXPECT_EQ(offersPosted(), before);
}

// A personal-vault item is not shared while the personal server is not up to date: the refusal is
// the floating message and no dialog opens.
TEST_F(ShareDialogTest, APersonalItemWaitsForPersonalSynchronization)
{
    server->faults().on(match("GET", "/v1/.*")).always().reply(503, JsonObject{{"error", "unavailable"}});
    VaultHomeState* target = &state();
    sharing.emplace(state().perform([target] {
        return screenHooks().shareResource(*target, QStringLiteral("Mail"), QStringLiteral("p1"),
                                           QStringLiteral("local"), false);
    }));
    waitUntil([&] { return sharing->isReady() || dialog(); });
    ASSERT_EQ(dialog(), nullptr);
    const QString refused = "Finish personal server synchronization before sharing";
    EXPECT_TRUE(state().currentToast() == refused || state().queuedToasts().contains(refused))
        << state().currentToast().toStdString();
    EXPECT_FALSE(state().busy);
}

// The workspace is dropped while its dialog is open and the screen shows another workspace (so
// nothing closes the dialog): nothing of the dropped workspace is read, Send is off, the dialog
// says why, nothing is offered, and Cancel still closes it.
TEST_F(ShareDialogTest, AWorkspaceDroppedWhileTheDialogIsOpenSendsNothing)
{
    kimUnlocks();
    QDialog* share = openShare();
    ASSERT_NE(share, nullptr);
    chooseKim(share);
    ASSERT_TRUE(sendEnabled(share));
    const int before = offersPosted();
    state().mutate([this] { state().workspace = QStringLiteral("local"); });
    settle();

    QPointer<QDialog> watched(share);
    connections().forget(server->origin());
    organization = nullptr;
    connections().refresh();
    state().rebuild();
    settle();
    ASSERT_TRUE(watched && watched->isVisible());
    EXPECT_FALSE(sendEnabled(share));
    EXPECT_FALSE(in<QComboBox>(share, "share-member-picker")->isEnabled());
    EXPECT_FALSE(in<QPushButton>(share, "share-manage-access")->isEnabled());
    EXPECT_EQ(notice(share, "share-error"), "Bad state: Organization locked during operation");
    EXPECT_EQ(notice(share, "share-custodian-notice"), QString()) << "no custody is read from a dropped workspace";
    in<QPushButton>(share, "send-share-invitation")->click();
    settle();
    pressIn(share, "share-cancel");
    waitUntil([&] { return dialog() == nullptr && !state().busy; });
    EXPECT_EQ(offersPosted(), before);
}

// An item of a locked organization opens no share dialog: the floating message says to unlock it.
TEST_F(ShareDialogTest, ALockedOrganizationsItemOpensNoShareDialog)
{
    connections().lock(*organization);
    VaultHomeState* target = &state();
    const QString workspace = key();
    sharing.emplace(state().perform([target, workspace] {
        return screenHooks().shareResource(*target, QStringLiteral("Team"), kVaultGroup, workspace, true);
    }));
    waitUntil([&] { return sharing->isReady() || dialog(); });
    EXPECT_EQ(dialog(), nullptr);
    const QString refused = QString::fromUtf8("Connect and unlock the item’s server workspace before sharing");
    EXPECT_TRUE(state().currentToast() == refused || state().queuedToasts().contains(refused))
        << state().currentToast().toStdString();
}

// An organization whose policy requires temporary access: every share starts temporary, cannot be
// made permanent, and keeps to the policy's own limit.
TEST_F(ShareDialogTest, APolicyRequiringTemporaryAccessMakesEveryShareTemporary)
{
    journalStatement("organization.security-policy",
                     {{"baseRevision", 0}, {"requireTemporaryAccess", true}, {"maxTemporaryAccessHours", 12}});
    kimUnlocks();
    QDialog* share = openShare();
    ASSERT_NE(share, nullptr);
    auto* temporary = in<QCheckBox>(share, "share-temporary");
    EXPECT_TRUE(temporary->isChecked());
    EXPECT_FALSE(temporary->isEnabled());
    EXPECT_EQ(texts(share, "share-temporary-note"), QStringList{"Required by organization policy"});
    EXPECT_EQ(texts(share, "share-duration-limit"), QStringList{"Maximum 12 hours"});
    chooseKim(share);
    in<QLineEdit>(share, "share-duration")->setText("13");
    in<QLineEdit>(share, "share-justification")->setText("Audit");
    const int before = offersPosted();
    send(share);
    ASSERT_EQ(dialog(), share);
    EXPECT_EQ(notice(share, "share-error"), "Bad state: Enter a duration within the organization policy limit");
    EXPECT_EQ(offersPosted(), before);
    in<QLineEdit>(share, "share-duration")->setText("12");
    sendAll(share);
    const QList<JsonObject> offered = grantsOf(kimId);
    ASSERT_EQ(offered.size(), 1);
    EXPECT_TRUE(offered[0].value("expiresAt").isInteger()) << "the share was made permanent";
}

// A Send refused from the keyboard leaves the focus where the keyboard was: in the duration Enter
// was pressed in, or on Send. Everything in the dialog is off while the offers go out: Qt passed
// the focus on out of the dialog, which took it back on Send, not on the duration the refusal is
// about.
TEST_F(ShareDialogTest, ASendRefusedFromTheKeyboardLeavesTheFocusWhereItWas)
{
    kimUnlocks();
    QDialog* share = openShare();
    ASSERT_NE(share, nullptr);
    chooseKim(share);
    tick(in<QCheckBox>(share, "share-temporary"));
    auto* hours = in<QLineEdit>(share, "share-duration");
    auto* justification = in<QLineEdit>(share, "share-justification");
    justification->setText("Audit");
    struct Case {
        const char* name;
        QString pressed;
        Qt::Key key;
        QString hours;
        bool refusedByServer;
        QString error;  // empty: any
    };
    const Case cases[] = {
        {"Enter in a duration out of bounds", "share-duration", Qt::Key_Return, "0", false,
         "Bad state: Enter a duration within the organization policy limit"},
        {"Space on Send, an offer the server refuses", "send-share-invitation", Qt::Key_Space, "24", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hours->setText(c.hours);
        if (c.refusedByServer)
            server->faults().on(match("POST", "/v1/grants")).times(1).reply(409, JsonObject{{"error", "unavailable"}});
        QWidget* pressed = in<QWidget>(share, c.pressed);
        pressed->setFocus(Qt::TabFocusReason);
        QTest::keyClick(pressed, c.key);
        auto* button = in<QPushButton>(share, "send-share-invitation");
        waitUntil([&] { return !share->isVisible() || button->text() == "Send invitation"; });
        settle();
        ASSERT_EQ(dialog(), share);
        if (c.error.isEmpty())
            EXPECT_NE(notice(share, "share-error"), QString());
        else
            EXPECT_EQ(notice(share, "share-error"), c.error);
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(focused->objectName().toStdString(), c.pressed.toStdString());
        EXPECT_TRUE(share->isAncestorOf(focused)) << "the focus stays in the dialog";
    }
    EXPECT_EQ(justification->text(), "Audit");
}

// Robin's personal vault, synchronised with his personal server (the test server, where Kim's
// account lives too) through the personal-sharing workspace of his own scope, as the application's
// engines wire it; it holds the record "p1". The home screen shows the personal vault.
class PersonalShareTest : public ShareDialogTest {
public:
    const QString kPersonalRecord = QStringLiteral("p1");

    void SetUp() override
    {
        ShareDialogTest::SetUp();
        sync().setPersonalVault(createPersonalVault(connections(), sync()));
        VaultRecord record(kPersonalRecord, QStringLiteral("Garden"));
        record.password = QStringLiteral("pw-p1");
        store->records.append(record);
        run(store->persist());
        state().mutate([this] {
            state().server(QStringLiteral("local"));
            state().page = QStringLiteral("workspace");
        });
        settle();
    }

    QString personalKey() { return server->origin() + "/personal-" + identityId(); }

    // The share dialog of "p1", opened from its record detail with the keyboard: under the busy
    // guard, after the personal synchronization the opening runs itself.
    QDialog* openPersonalShare()
    {
        state().mutate([this] { state().recordId = kPersonalRecord; });
        settle();
        auto* button = home->findChild<QPushButton*>("share-record");
        EXPECT_TRUE(button && button->isEnabled());
        if (!button || !button->isEnabled())
            return nullptr;
        // The pass the home screen starts by itself once the window is active refuses a share
        // pressed meanwhile ("Finish personal server synchronization before sharing"), as it
        // would refuse a person's: the press waits until that pass is over.
        while (sync().syncing())
            waitUntil([&] { return !sync().syncing(); });
        button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(button, Qt::Key_Space);
        waitUntil([&] { return dialog() || !state().busy; });
        EXPECT_NE(dialog(), nullptr) << "not opened: " << state().currentToast().toStdString();
        return dialog() && dialog()->objectName() == "share-dialog" ? dialog() : nullptr;
    }

    // Clears the focused recipient input and pastes `text` into it with the keyboard.
    static void paste(QLineEdit* input, const QString& text)
    {
        ASSERT_EQ(QApplication::focusWidget(), input);
        QTest::keyClick(input, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(input, Qt::Key_Delete);
        QApplication::clipboard()->setText(text);
        QTest::keyClick(input, Qt::Key_V, Qt::ControlModifier);
        settle();
    }
};

// Robin shares a personal record with Kim by her pasted identity ID, with the keyboard alone: an
// ID that is not complete, or his own, keeps Send off and says why, before anything is sent; Kim's
// ID asks for the confirmation, then Send offers the record from his personal scope. Kim, in her
// own application, finds the offer on her "Invitations" page, confirms the sender, accepts and
// reads the record.
TEST_F(PersonalShareTest, APastedIdentityReceivesAPersonalRecordAndReadsIt)
{
    QDialog* share = openPersonalShare();
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(sync().status(), "Up to date");
    EXPECT_EQ(share->windowTitle(), "Share record");
    EXPECT_EQ(texts(share, "share-own-identity"), QStringList{identityId()});
    EXPECT_EQ(share->findChild<QCheckBox*>("share-temporary"), nullptr) << "no temporary access in personal sharing";
    auto* input = in<QLineEdit>(share, "share-recipient-identity");
    auto* confirm = in<QCheckBox>(share, "confirm-share-recipient");
    EXPECT_FALSE(sendEnabled(share));
    const int before = offersPosted();
    EXPECT_EQ(QApplication::focusWidget(), input) << "the dialog opens on the recipient input";

    struct Refused {
        const char* name;
        QString pasted;
        QString problem;
    };
    const Refused refused[] = {
        {"cut short", kimId.chopped(1), "Enter the recipient’s complete identity ID"},
        {"one character too many", kimId + "A", "Enter the recipient’s complete identity ID"},
        {"a character outside the alphabet", kimId.chopped(1) + "=", "Enter the recipient’s complete identity ID"},
        {"two IDs on one line", kimId + " " + kimId, "Enter the recipient’s complete identity ID"},
        {"his own", identityId(), "Choose another identity"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        paste(input, c.pasted);
        EXPECT_EQ(notice(share, "share-recipient-identity-error"), c.problem);
        EXPECT_FALSE(confirm->isVisibleTo(share)) << "nothing to confirm about an ID that cannot receive it";
        EXPECT_FALSE(sendEnabled(share));
        QTest::keyClick(input, Qt::Key_Return);
        settle();
        EXPECT_EQ(dialog(), share);
        EXPECT_EQ(notice(share, "share-error"), QString());
    }
    EXPECT_EQ(offersPosted(), before) << "nothing was offered";
    grab("share-dialog-personal-refused");

    // Surrounding spaces come with a paste and are not part of the ID.
    paste(input, "  " + kimId + "\n");
    EXPECT_EQ(notice(share, "share-recipient-identity-error"), QString());
    EXPECT_FALSE(sendEnabled(share)) << "every pasted ID needs the confirmation";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), confirm);
    EXPECT_EQ(confirm->text(), "I verified this person's identity through a trusted channel");
    QTest::keyClick(confirm, Qt::Key_Space);
    settle();
    ASSERT_TRUE(sendEnabled(share));
    grab("share-dialog-personal");
    // The main button is the dialog's default: Return sends.
    QTest::keyClick(confirm, Qt::Key_Return);
    waitUntil([&] { return dialog() == nullptr && !state().busy; });
    EXPECT_EQ(state().currentToast(), "Share invitation sent") << "sending says what happened";
    grab("share-sent");
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "share-record")
        << "the focus goes back to the control that opened the dialog";

    OrganizationAccess* personal = connections().organization(personalKey());
    ASSERT_NE(personal, nullptr);
    std::optional<JsonObject> offered;
    for (const JsonValue& grant : personal->grants)
        if (grant["recipientId"] == JsonValue(kimId))
            offered = server->inspect().grant(grant["id"].toText());
    ASSERT_TRUE(offered) << personal->notices.join("\n").toStdString();
    EXPECT_EQ(offered->value("scopeId"), JsonValue("personal-" + identityId()));
    EXPECT_EQ(offered->value("resourceId"), JsonValue(kPersonalRecord));
    EXPECT_EQ(offered->value("state"), JsonValue("pending"));
    EXPECT_EQ(offered->value("rights"), JsonValue(JsonArray{"read"}));
    const QString grantId = offered->value("id").toText();

    const JsonObject listed = kim->send(JsonObject{{"cmd", "invitations"}});
    ASSERT_TRUE(listed.value("after").isList()) << jsonEncode(listed).toStdString();
    const JsonArray after = listed.value("after").toList();
    ASSERT_EQ(after.size(), 1) << jsonEncode(listed).toStdString();
    EXPECT_EQ(after[0]["id"], JsonValue(grantId));
    EXPECT_EQ(after[0]["lines"], JsonValue(JsonArray{"Shared item p1", server->origin(), identityId(), "Sender identity ID",
                                                     identityId(), "Access: read"}));
    const JsonObject accepted = kim->send(JsonObject{{"cmd", "review"}, {"grantId", grantId}, {"accept", true}});
    ASSERT_FALSE(accepted.contains("error")) << accepted.value("error").textOr().toStdString();
    EXPECT_TRUE(accepted.value("dialog").toList().contains(JsonValue("confirm-sender-id=" + identityId())));
    EXPECT_EQ(accepted.value("toast"), JsonValue(QString())) << "no failure was shown";
    EXPECT_EQ(server->inspect().grant(grantId)->value("state"), JsonValue("accepted"));
    QStringList read;
    for (const JsonValue& record : accepted.value("records").toList())
        read.append(record["server"].toText() + " " + record["title"].toText() + "=" + record["password"].toText());
    EXPECT_EQ(read, QStringList{personalKey() + " Garden=pw-p1"});
    EXPECT_EQ(accepted.value("offers"), JsonValue("empty"));
}

// Robin shares his personal group "Garden beds" with Kim with the keyboard alone, from the group's
// own page: Tab reaches "Share group", Space opens the dialog, Kim's pasted ID and the confirmation
// make Send usable, Return sends. Kim accepts in her own application and reads both records.
TEST_F(PersonalShareTest, APersonalGroupIsSharedFromItsPageWithTheKeyboardAlone)
{
    const QString groupId = QStringLiteral("pg");
    store->groups.append(VaultGroup(groupId, QStringLiteral("Garden beds"), QStringLiteral("local")));
    for (const char* id : {"pg1", "pg2"}) {
        VaultRecord record(QString::fromLatin1(id), QStringLiteral("Bed ") + QString::fromLatin1(id));
        record.group = groupId;
        record.password = QStringLiteral("pw-") + QString::fromLatin1(id);
        store->records.append(record);
    }
    run(store->persist());
    state().mutate([&] {
        state().groupId = groupId;
        state().page = QStringLiteral("group");
    });
    settle();
    while (sync().syncing())
        waitUntil([&] { return !sync().syncing(); });

    auto* edit = home->findChild<QPushButton*>("edit-group");
    auto* shareButton = home->findChild<QPushButton*>("share-group");
    ASSERT_TRUE(edit && shareButton) << "the personal group's page offers its share action";
    edit->setFocus(Qt::TabFocusReason);
    for (int step = 0; step < 30 && QApplication::focusWidget() != shareButton; ++step)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), shareButton) << "Tab reaches \"Share group\"";
    QTest::keyClick(shareButton, Qt::Key_Space);
    waitUntil([&] { return dialog() || !state().busy; });
    QDialog* share = dialog() && dialog()->objectName() == "share-dialog" ? dialog() : nullptr;
    ASSERT_NE(share, nullptr) << "not opened: " << state().currentToast().toStdString();
    EXPECT_EQ(share->windowTitle(), "Share group");
    EXPECT_EQ(texts(share, "share-item-title"), QStringList{"Garden beds"});

    auto* input = in<QLineEdit>(share, "share-recipient-identity");
    auto* confirm = in<QCheckBox>(share, "confirm-share-recipient");
    ASSERT_EQ(QApplication::focusWidget(), input);
    paste(input, kimId);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), confirm);
    QTest::keyClick(confirm, Qt::Key_Space);
    settle();
    ASSERT_TRUE(sendEnabled(share));
    QTest::keyClick(confirm, Qt::Key_Return);
    waitUntil([&] { return dialog() == nullptr && !state().busy; });

    OrganizationAccess* personal = connections().organization(personalKey());
    ASSERT_NE(personal, nullptr);
    QString grantId;
    for (const JsonValue& grant : personal->grants)
        if (grant["recipientId"] == JsonValue(kimId) && grant["resourceId"] == JsonValue(groupId))
            grantId = grant["id"].toText();
    ASSERT_FALSE(grantId.isEmpty()) << personal->notices.join("\n").toStdString();
    const JsonArray offered = kim->send(JsonObject{{"cmd", "invitations"}}).value("after").toList();
    ASSERT_EQ(offered.size(), 1);
    EXPECT_EQ(offered[0]["id"], JsonValue(grantId));
    const JsonObject accepted = kim->send(JsonObject{{"cmd", "review"}, {"grantId", grantId}, {"accept", true}});
    ASSERT_FALSE(accepted.contains("error")) << accepted.value("error").textOr().toStdString();
    EXPECT_EQ(server->inspect().grant(grantId)->value("state"), JsonValue("accepted"));
    QStringList read;
    for (const JsonValue& record : accepted.value("records").toList())
        read.append(record["title"].toText() + "=" + record["password"].toText());
    read.sort();
    EXPECT_EQ(read, (QStringList{"Bed pg1=pw-pg1", "Bed pg2=pw-pg2"}));
}

}  // namespace
}  // namespace quorvane::test
