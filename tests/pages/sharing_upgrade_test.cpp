// The review of older personal sharing, driven with the keyboard from the hosting card against the
// loopback test server: older shares of this identity's personal scope, signed for real (offers by
// its personal device, an acceptance by the other person), are listed with the states the
// checkpoint gives them; a wrong code and a preview that no longer matches are refused in the
// dialog; the signed checkpoint settles the shares on the server and the dialog closes with the
// migration's message.
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>

#include "app/core/security.h"
#include "app/interface/design.h"
#include "app/organization/connection/organization_connections.h"
#include "app/sync/personal_sync.h"
#include "app/organization/sharing/personal_workspaces.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rotation/share_offers.h"
#include "app/organization/sharing/share_bindings.h"
#include "tests/organization/peer_identity.h"
#include "tests/organization/peer_process.h"
#include "tests/pages/server_fixture.h"
#include "tests/server/server_crypto.h"

namespace quorvane {
namespace {

using test::settle;
using test::wait;
using test::waitUntil;

const QString kItem = QStringLiteral("item-1");
const QString kUpgradePath = QStringLiteral("/v1/organizations/authorization-upgrade");

// One older share of this identity's personal scope as the server lists it for migration.
struct OlderShare {
    QString id;
    QString state;
    bool acceptance = false;  // the recipient's signed acceptance
};

class SharingUpgradeTest : public test::ServerPagesTest {
protected:
    test::PeerIdentity peer;

    void SetUp() override
    {
        ServerPagesTest::SetUp();
        store().personalHosting = PersonalHosting(QStringLiteral("self_hosted"), server->origin());
        wait(store().persist());
        sync().setHttpClientFactory(trustingHttpClientFactory(server->caPem()));
        store().organizationConnections().setHttpClientFactory(trustingHttpClientFactory(server->caPem()));
        const JsonObject registration = wait(sync().prepare());
        m_secret = registration.value(QStringLiteral("totpSecret")).toText();
        wait(sync().authenticate(zrtest::crypto::totpCode(m_secret, server->clock().totpNow())));
        server->seed().account(peer.identity.identityId, peer.identity.text);
        server->seed().device(peer.identity.identityId, peer.deviceId, peer.certificate(server->origin()));
        // A server that enforces the current authority rules, as the upgrade requires.
        server->journals().setFields(scope(), JsonObject{{"authorityProtocol3Enforced", true}});
    }

    PersonalSync& sync() { return store().personalSync(); }
    QString scope() { return sync().scope(); }
    JsonObject device() { return sync().state()->value(QStringLiteral("device")).toObject(); }
    QString identityId() { return device().value(QStringLiteral("identityId")).toText(); }

    // A fresh authenticator code: the sign-in spent the current step's.
    QString freshCode()
    {
        server->clock().advanceTotp(30);
        return zrtest::crypto::totpCode(m_secret, server->clock().totpNow());
    }

    QString signWithDevice(const QString& operation, const JsonObject& data)
    {
        const JsonObject own = device();
        JsonObject request{{"op", "remote_sign"},       {"origin", server->origin()},
                           {"deviceId", own.value("deviceId")}, {"device", own},
                           {"operationId", newId()},     {"operation", operation},
                           {"data", data}};
        return wait(store().security().call(std::move(request))).value("signed").toText();
    }

    // The server's migration item of an older share of kItem to the peer.
    JsonObject olderShare(const OlderShare& share)
    {
        const JsonObject data{{"id", share.id},      {"scopeId", scope()},         {"resourceId", kItem},
                              {"recipientId", peer.identity.identityId},           {"rights", JsonArray{"read", "share"}},
                              {"epoch", 1}};
        const QString proof = signWithDevice("grant.offer", data);
        JsonObject grant{{"id", share.id}, {"proof", proof}, {"state", share.state}, {"epoch", 1},
                         {"acceptedEnvelope", "env-1"}};
        JsonObject item{{"id", share.id}, {"proofHash", authorityProofHash(proof)},
                        {"certificate", device().value("certificate")}};
        if (share.acceptance) {
            grant.insert("acceptanceProof", peer.sign(server->origin(), "grant.accept",
                                                      JsonObject{{"id", share.id}, {"epoch", 1}, {"envelope", "env-1"}}));
            item.insert("acceptanceCertificate", peer.certificate(server->origin()));
        }
        item.insert("grant", grant);
        return item;
    }

    // The text block the review shows for a share with the state the checkpoint gives it.
    QString block(const JsonObject& item, const QString& state, bool reissue)
    {
        QString text = "Item ID: " + kItem + "\nRecipient Identity ID: " + peer.identity.identityId
            + "\nGranted by: " + identityId() + "\nRights: [read, share] · State: " + state + "\nGrant: "
            + item.value("id").toText() + "\nProof hash: " + item.value("proofHash").toText();
        if (reissue)
            text += "\nNew invitation required: this older share will be revoked.";
        return text;
    }

    // The personal workspace loaded as opening a share of a personal record loads it: what the
    // hosting card then knows of older shares.
    void loadOwnWorkspace()
    {
        OrganizationConnections& connections = store().organizationConnections();
        wait(OrganizationVault::loadVault(connections, &OrganizationSharing::personalWorkspace(connections, sync(), scope())));
    }

    // Opens the review from the hosting card of the sync page, with the keyboard; none when the
    // card offers no upgrade.
    QDialog* openReview()
    {
        loadOwnWorkspace();
        test::openPage(app, QStringLiteral("sync"));
        QAbstractButton* upgrade = test::byKey(frame(), QStringLiteral("upgrade-older-sharing"));
        if (!upgrade)
            return nullptr;
        upgrade->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Space);
        // The preview runs under the busy guard: either the dialog opens or the guard reports.
        waitUntil([&] { return dialog() || !state().busy; });
        if (!dialog())
            ADD_FAILURE() << "no review: " << state().currentToast().toStdString();
        return dialog();
    }

    bool tabTo(const QString& name)
    {
        for (int step = 0; step < 12; ++step) {
            if (focus() && focus()->objectName() == name)
                return true;
            key(Qt::Key_Tab);
        }
        return false;
    }

    // Signs with the code, by Enter in the code or Space on the control `pressed`, and waits until
    // the dialog is idle again or has closed.
    void signWith(const QString& code, const QString& pressed = QStringLiteral("upgrade-code"))
    {
        if (!tabTo(QStringLiteral("upgrade-code")))
            return;
        auto* input = qobject_cast<QLineEdit*>(focus());
        input->clear();
        type(code);
        if (!tabTo(pressed))
            return;
        key(pressed == QLatin1String("upgrade-code") ? Qt::Key_Return : Qt::Key_Space);
        waitUntil([&] {
            QDialog* shown = dialog();
            return !shown || shown->findChild<QPushButton*>(QStringLiteral("upgrade-cancel"))->isEnabled();
        });
    }

    QString errorShown(QDialog* shown)
    {
        auto* notice = shown->findChild<Notice*>(QStringLiteral("upgrade-error"));
        return notice && notice->isVisible() ? notice->message() : QString();
    }

    int acceptedUpgrades() const
    {
        int accepted = 0;
        for (const auto& logged : server->inspect().requests())
            accepted += logged.path == kUpgradePath.toStdString() && logged.status == 200;
        return accepted;
    }

private:
    QString m_secret;
};

TEST_F(SharingUpgradeTest, OlderSharesAreReviewedRefusedWhenStaleOrWronglyConfirmedAndThenSettled)
{
    const JsonArray listed{olderShare({"m-pending", "pending"}), olderShare({"m-accepted", "accepted", true}),
                           olderShare({"m-rejected", "rejected"})};
    server->journals().addItems(scope(), "migrationGrants", listed);

    QDialog* review = openReview();
    ASSERT_NE(review, nullptr);
    EXPECT_FALSE(review->isWindow()) << "an overlay of the one window";
    EXPECT_TRUE(state().busy) << "the home screen stays busy while the review is open";
    // Sorted by grant id; live shares that no checkpoint pinned are revoked and need a new invitation.
    const QString expected = QStringList{block(listed[1].toObject(), "revoked", true),
                                         block(listed[0].toObject(), "revoked", true),
                                         block(listed[2].toObject(), "rejected", false)}
                                 .join("\n\n");
    EXPECT_EQ(review->findChild<QPlainTextEdit*>("upgrade-review-rows")->toPlainText(), expected);
    EXPECT_EQ(review->findChild<Notice*>("upgrade-reissue-notice")->message(),
              "2 older shares will be revoked. New invitation required for each recipient to regain access.");

    // With QUORVANE_SCREENSHOT_DIR set, a picture of the review for a person to look at.
    if (const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR"); !folder.isEmpty())
        app.window.grab().save(folder + "/sharing-upgrade-review.png");

    // Nothing is signed before the recipients are confirmed.
    auto* sign = review->findChild<QPushButton*>("upgrade-sign");
    EXPECT_FALSE(sign->isEnabled());
    ASSERT_TRUE(tabTo("upgrade-confirmation"));
    key(Qt::Key_Space);
    EXPECT_TRUE(sign->isEnabled());

    // A wrong code: the server refuses it, and the dialog keeps the confirmation and the code.
    signWith("000000");
    ASSERT_EQ(dialog(), review);
    EXPECT_TRUE(errorShown(review).startsWith("Server request failed: ")) << errorShown(review).toStdString();
    EXPECT_TRUE(review->findChild<QCheckBox*>("upgrade-confirmation")->isChecked());
    EXPECT_EQ(review->findChild<QLineEdit*>("upgrade-code")->text(), "000000");
    EXPECT_EQ(acceptedUpgrades(), 0);

    // One more older share reached the server after the review: the reviewed preview is stale.
    // Signed from the button this time: it is off while the checkpoint is sent, and the focus is
    // back on it after the refusal.
    server->journals().addItems(scope(), "migrationGrants", {olderShare({"m-late", "pending"})});
    signWith(freshCode(), "upgrade-sign");
    ASSERT_EQ(dialog(), review);
    EXPECT_EQ(errorShown(review), "Bad state: Authorization history changed. Review the updated grants before signing.");
    ASSERT_NE(focus(), nullptr);
    EXPECT_EQ(focus()->objectName().toStdString(), "upgrade-sign");
    EXPECT_EQ(acceptedUpgrades(), 0);

    // Cancelled and reviewed again, the late share is listed; signed, the checkpoint settles them all.
    ASSERT_TRUE(tabTo("upgrade-cancel"));
    key(Qt::Key_Return);
    waitForNoDialog();
    waitUntil([&] { return !state().busy; });
    review = openReview();
    ASSERT_NE(review, nullptr);
    EXPECT_EQ(review->findChild<QPlainTextEdit*>("upgrade-review-rows")->toPlainText().count("Grant: "), 4);
    ASSERT_TRUE(tabTo("upgrade-confirmation"));
    key(Qt::Key_Space);
    signWith(freshCode());
    ASSERT_EQ(dialog(), nullptr) << errorShown(review).toStdString();
    waitUntil([&] { return !state().busy; });
    EXPECT_EQ(acceptedUpgrades(), 1);
    EXPECT_EQ(state().currentToast(),
              "Personal sharing upgraded. Reissue new invitations for revoked shares; remaining active recipients can "
              "accept refreshed keys.");

    const JsonArray journaled = server->inspect().journal(scope());
    ASSERT_EQ(journaled.size(), 1);
    const JsonObject claims = zrtest::crypto::unverifiedPayload(journaled[0]["proof"].toText()).value_or(JsonObject());
    EXPECT_EQ(claims.value("op"), JsonValue("organization.authorization-upgrade"));
    QStringList settled;
    for (const JsonValue& grant : claims.value("data")["legacyGrants"].toList())
        settled << grant["id"].toText() + "=" + grant["state"].toText();
    EXPECT_EQ(settled, (QStringList{"m-accepted=revoked", "m-late=revoked", "m-pending=revoked", "m-rejected=rejected"}));

    // Settled, nothing is left to upgrade and the card no longer offers it.
    EXPECT_EQ(openReview(), nullptr);
}

TEST_F(SharingUpgradeTest, OnlyOlderSharesAreOfferedAnUpgradeAndAServerWithoutTheCurrentRulesIsToldFirst)
{
    // A new account: its personal authorization lists no older share, so nothing is offered.
    EXPECT_EQ(openReview(), nullptr);
    ASSERT_NE(frame(), nullptr);
    EXPECT_NE(test::byKey(frame(), QStringLiteral("sync-now")), nullptr) << "the card itself is shown";

    server->journals().addItems(scope(), "migrationGrants", {olderShare({"m-pending", "pending"})});
    QDialog* review = openReview();
    ASSERT_NE(review, nullptr) << "an older share is offered its upgrade";
    EXPECT_EQ(review->findChild<QPlainTextEdit*>("upgrade-review-rows")->toPlainText().count("Grant: "), 1);
    key(Qt::Key_Escape);
    waitForNoDialog();
    waitUntil([&] { return !state().busy; });

    // Refused before any dialog opens: the home screen's message says why.
    server->journals().setFields(scope(), JsonObject{{"authorityProtocol3Enforced", false}});
    QAbstractButton* upgrade = test::byKey(frame(), QStringLiteral("upgrade-older-sharing"));
    ASSERT_NE(upgrade, nullptr);
    upgrade->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Space);
    waitUntil([&] { return !state().busy; });
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(state().currentToast(), "Upgrade this server before upgrading organization authorization. It does not "
                                      "advertise enforcement of the required governance rules.");
    EXPECT_EQ(acceptedUpgrades(), 0);
}

// Key migration that cannot finish yet: a share prepared in the personal vault waits for its
// fresh code, so the checkpoint is saved and the closing message says what remains.
TEST_F(SharingUpgradeTest, AMigrationThatRemainsPendingSaysSoWhenTheDialogCloses)
{
    OrganizationAccess& workspace =
        OrganizationSharing::personalWorkspace(store().organizationConnections(), sync(), scope());
    server->journals().addItems(scope(), "migrationGrants", {olderShare({"m-pending", "pending"})});
    QDialog* review = openReview();
    ASSERT_NE(review, nullptr);
    ASSERT_TRUE(workspace.trust);
    workspace.trust->insert("rotation", JsonObject{{"share", JsonObject{{"id", "share-1"}, {"resourceId", kItem}}}});
    ASSERT_TRUE(tabTo("upgrade-confirmation"));
    key(Qt::Key_Space);
    signWith(freshCode());
    ASSERT_EQ(dialog(), nullptr) << errorShown(review).toStdString();
    waitUntil([&] { return !state().busy; });
    EXPECT_EQ(acceptedUpgrades(), 1);
    EXPECT_EQ(state().currentToast(), "Sharing checkpoint saved. Key migration remains pending: Finish the prepared share "
                                      "with a fresh authenticator code before automatic work can resume");
}

// The upgrade end to end with a current share beside an older one: Kim, in a process of her own,
// holds a share of a personal item that was uploaded by the personal sync and shared under the
// current rules; the checkpoint revokes an older share of the same item and the key migration
// runs; Kim's share, as the server then holds it, still opens the item.
TEST_F(SharingUpgradeTest, ARecipientWithACurrentShareStillOpensTheItemAfterTheKeysAreMigrated)
{
    test::PeerProcess kim(server->origin(), server->caPem());
    const JsonObject joined = kim.send(JsonObject{{"cmd", "signIn"}, {"totpTime", server->clock().totpNow()}});
    ASSERT_FALSE(joined.contains("error")) << joined.value("error").textOr().toStdString();
    const QString kimId = joined.value("identityId").toText();

    VaultRecord record(kItem, "Bank");
    record.password = "correct pass";
    store().records.append(record);
    wait(store().persist());
    wait(sync().sync());
    ASSERT_EQ(sync().status(), "Up to date");

    OrganizationConnections& connections = store().organizationConnections();
    OrganizationAccess& workspace = OrganizationSharing::personalWorkspace(connections, sync(), scope());
    const auto failure = [](QCoro::Task<> task) -> QString {
        try {
            wait(std::move(task));
        } catch (const QuorvaneError& error) {
            return error.message();
        }
        return {};
    };
    OrganizationSharing::ShareOptions options;
    options.code = freshCode();
    const QString offered =
        failure(OrganizationSharing::offerShare(connections, &workspace, kItem, kimId, QSet<QString>{"read"}, options));
    ASSERT_EQ(offered, QString()) << offered.toStdString();
    std::optional<JsonObject> current;
    for (const JsonValue& grant : workspace.grants)
        if (grant["recipientId"] == JsonValue(kimId))
            current = server->inspect().grant(grant["id"].toText());
    ASSERT_TRUE(current);
    const auto open = [&](const JsonObject& grant) {
        const JsonObject item = workspace.resources.value(kItem).toObject();
        return kim.send(JsonObject{{"cmd", "open"},
                                   {"scope", workspace.key()},
                                   {"id", kItem},
                                   {"ancestors", JsonArray()},
                                   {"envelope", OrganizationVault::envelope(item)},
                                   {"binding", OrganizationSharing::shareBinding(workspace, grant)},
                                   {"offer", OrganizationSharing::decoded(grant.value("offer").toText())}});
    };
    const auto opened = [](const JsonObject& answer) {
        return answer.value("plaintext").isText() ? strictJsonDecode(answer.value("plaintext").toText())["password"].textOr()
                                                  : answer.value("error").textOr();
    };
    ASSERT_EQ(opened(open(*current)), "correct pass");

    // An older share of the same item, which the checkpoint revokes.
    server->journals().addItems(scope(), "migrationGrants", {olderShare({"m-older", "accepted", true})});
    QDialog* review = openReview();
    ASSERT_NE(review, nullptr);
    ASSERT_TRUE(tabTo("upgrade-confirmation"));
    key(Qt::Key_Space);
    signWith(freshCode());
    ASSERT_EQ(dialog(), nullptr) << errorShown(review).toStdString();
    waitUntil([&] { return !state().busy; });
    EXPECT_EQ(acceptedUpgrades(), 1);
    EXPECT_EQ(state().currentToast(),
              "Personal sharing upgraded. Reissue new invitations for revoked shares; remaining active recipients can "
              "accept refreshed keys.");

    // Kim's share, as the server now holds it, is at the item's current key and opens it.
    const std::optional<JsonObject> refreshed = server->inspect().grant(current->value("id").toText());
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->value("epoch"), workspace.resources.value(kItem)["epoch"]);
    EXPECT_EQ(opened(open(*refreshed)), "correct pass");
}

}  // namespace
}  // namespace quorvane
