// The console's Recovery section with two or three people as users, against the loopback test server:
// Robin (this process, the owner and custodian of the group "vg") enrols Kim as recovery
// custodian from the console; Kim, in an application of her own in a helper process (the security
// library holds one identity per process), accepts the offer and passes her readiness test; Robin
// then hands the group's key custody to Kim. A recovery takeover to its end: with Lee, the group's
// custodian, contained, Kim's client re-keys the group under her recovery grant, and Robin gives
// her its ownership. Also the coverage card against the recovery target and the refusals the
// section makes before anything is signed.

#include "tests/management/console_section_fixture.h"
#include "tests/organization/peer_process.h"

#include "app/interface/management/recovery_section.h"
#include "app/organization/rules/recovery_custody.h"

namespace quorvane::test {
namespace {

class RecoverySectionTest : public ConsoleSectionTest {
public:
    // The report's resources as the test last set them (the server's own list is seeded once).
    std::shared_ptr<JsonArray> reportResources = std::make_shared<JsonArray>();

    void SetUp() override
    {
        ConsoleSectionTest::SetUp();
        ASSERT_EQ(load(), QString());
        zrtest::FaultMatch report;
        report.method = "GET";
        report.path = (QStringLiteral("/v1/organizations/") + kOrganizationId + "/administration").toStdString();
        std::shared_ptr<JsonArray> resources = reportResources;
        server->faults().on(report).always().mutate([resources](JsonObject& answer) {
            answer.insert(QStringLiteral("resources"), *resources);
        });
        boundaryAsLoaded();
    }

    // "vg" as a root group at the key version and revision this device loaded, custodian Robin.
    void boundaryAsLoaded()
    {
        const JsonValue loaded = organization->resources.value(kVaultGroup);
        *reportResources = JsonArray{JsonObject{{"id", kVaultGroup},
                                                {"kind", "group"},
                                                {"parentId", JsonValue()},
                                                {"restricted", false},
                                                {"deleted", false},
                                                {"custodianId", identityId()},
                                                {"epoch", loaded["epoch"]},
                                                {"revision", loaded["revision"]}}};
    }

    void chooseIdentity(const QString& key, const QString& identity)
    {
        auto* person = dialog()->findChild<QComboBox*>(QStringLiteral("admin-field-") + key);
        ASSERT_NE(person, nullptr) << key.toStdString();
        const int index = person->findData(identity);
        ASSERT_GE(index, 0);
        person->setCurrentIndex(index);
        Q_EMIT person->activated(index);
        settle();
        if (auto* compared = dialog()->findChild<QCheckBox*>(QStringLiteral("admin-identity-confirm-") + key))
            compared->setChecked(true);
    }

    // Robin offers `recipient` recovery custody of "vg" from the console; returns the offer's id.
    QString offerRecovery(const QString& recipient)
    {
        press("Enroll recovery custodian");
        if (title() != QStringLiteral("Offer recovery custody"))
            return {};
        chooseIdentity(QStringLiteral("recipientId"), recipient);
        tick(QStringLiteral("confirmed"));
        confirm();
        waitLoaded();
        for (const JsonValue& grant : organization->grants)
            if (grant["recipientId"] == JsonValue(recipient))
                return grant["id"].toText();
        return {};
    }

    // `person`, in her own application, accepts the recovery offer `grantId`.
    static void acceptOffer(PeerProcess& person, const QString& grantId)
    {
        ASSERT_EQ(person.send(JsonObject{{"cmd", "invitations"}}).value("after").toList().size(), 1);
        const JsonObject accepted = person.send(JsonObject{{"cmd", "review"}, {"grantId", grantId}, {"accept", true}});
        EXPECT_FALSE(accepted.contains("error")) << jsonEncode(accepted).toStdString();
    }

    // Robin hands the key custody of "vg" to `keyholder` from the console, through its three dialogs.
    void reassignCustody(const QString& keyholder)
    {
        press("Reassign key custody");
        ASSERT_EQ(title(), QStringLiteral("Choose custody boundary"));
        confirm(false);
        ASSERT_EQ(title(), QStringLiteral("Choose existing keyholder")) << error().toStdString();
        chooseIdentity(QStringLiteral("identityId"), keyholder);
        confirm(false);
        ASSERT_EQ(title(), QStringLiteral("Reassign key custody"));
        chooseIdentity(QStringLiteral("identityId"), keyholder);
        tick(QStringLiteral("confirmed"));
        confirm();
        EXPECT_EQ(dialog(), nullptr) << formError().toStdString();
        waitLoaded();
        EXPECT_EQ(error(), QString());
    }

    void tick(const QString& key) { dialog()->findChild<QCheckBox*>(QStringLiteral("admin-field-") + key)->setChecked(true); }

    void confirm(bool code = true)
    {
        if (code)
            dialog()->findChild<QLineEdit*>(QStringLiteral("organization-authenticator-code"))->setText(nextCode());
        dialog()->findChild<QPushButton*>(QStringLiteral("confirm"))->click();
        settle();
    }
};

TEST_F(RecoverySectionTest, ACustodianIsEnrolledPassesTheReadinessTestAndTakesOverCustody)
{
    PeerProcess kim(server->origin(), server->caPem(), QStringLiteral("sharing_screens_peer"));
    QString kimId;
    ASSERT_NO_FATAL_FAILURE(joinInOwnProcess(kim, QStringLiteral("Kim"), QStringLiteral("member"), kimId));
    ASSERT_EQ(load(), QString());
    boundaryAsLoaded();

    openSection(QStringLiteral("Recovery"));
    EXPECT_TRUE(showsText(page(), QStringLiteral("No recovery custodians enrolled.")));
    press("Enroll recovery custodian");
    ASSERT_EQ(title(), QStringLiteral("Offer recovery custody"));
    chooseIdentity(QStringLiteral("recipientId"), kimId);
    confirm();
    EXPECT_EQ(dialog(), nullptr) << formError().toStdString();
    waitLoaded();
    EXPECT_EQ(error(), QStringLiteral("Recovery decryption access must be explicitly acknowledged."));

    press("Enroll recovery custodian");
    chooseIdentity(QStringLiteral("recipientId"), kimId);
    tick(QStringLiteral("confirmed"));
    confirm();
    EXPECT_EQ(dialog(), nullptr) << formError().toStdString();
    waitLoaded();
    ASSERT_EQ(error(), QString());
    std::optional<JsonObject> offer;
    for (const JsonValue& grant : organization->grants)
        if (grant["recipientId"] == JsonValue(kimId))
            offer = server->inspect().grant(grant["id"].toText());
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->value("rights"), JsonValue(JsonArray{"read", "recovery"}));
    const QString grantId = offer->value("id").toText();
    EXPECT_NE(page()->findChild<QWidget*>(QStringLiteral("recovery-offer-") + grantId), nullptr);

    // Kim accepts on her own client and her recovery key opens the boundary there.
    ASSERT_EQ(kim.send(JsonObject{{"cmd", "invitations"}}).value("after").toList().size(), 1);
    const JsonObject accepted = kim.send(JsonObject{{"cmd", "review"}, {"grantId", grantId}, {"accept", true}});
    ASSERT_EQ(server->inspect().grant(grantId)->value("state"), JsonValue("accepted"))
        << accepted.value("toast").textOr().toStdString();
    const JsonObject tested = kim.send(JsonObject{{"cmd", "readiness"}});
    EXPECT_TRUE(tested.value("rows").toList().contains(JsonValue("readiness-subtitle=Recovery key is usable on this client")))
        << jsonEncode(tested).toStdString();

    // This client holds no recovery grant of its own: its test says so.
    press("Test this client’s recovery keys");
    waitLoaded();
    EXPECT_TRUE(console()->readinessTested);
    EXPECT_TRUE(showsText(page(), QStringLiteral("This identity has no accepted recovery offers to test. Accept a "
                                                 "recovery invitation first.")));

    grab(QStringLiteral("recovery-offers"));
    // Robin hands the group's key custody to Kim, who holds its current key.
    ASSERT_EQ(load(), QString());
    boundaryAsLoaded();
    wait(console()->refresh());
    settle();
    ASSERT_NO_FATAL_FAILURE(reassignCustody(kimId));
    EXPECT_EQ(journalOperations().last(), QStringLiteral("organization.custody-reassign"));
    const JsonObject reassigned = lastStatementData();
    EXPECT_EQ(reassigned.value("resourceId"), JsonValue(kVaultGroup));
    EXPECT_EQ(reassigned.value("identityId"), JsonValue(kimId));
    EXPECT_EQ(reassigned.value("epoch"), organization->resources.value(kVaultGroup)["epoch"]);
}

TEST_F(RecoverySectionTest, AfterARecoveryTakeoverAnOwnerRestoresOwnershipToTheProvenCustodian)
{
    // Kim and Lee, each in an application of her own: both accept recovery custody of "vg", and
    // Robin then hands its key custody to Lee.
    PeerProcess kim(server->origin(), server->caPem(), QStringLiteral("sharing_screens_peer"));
    PeerProcess lee(server->origin(), server->caPem(), QStringLiteral("sharing_screens_peer"));
    QString kimId;
    QString leeId;
    ASSERT_NO_FATAL_FAILURE(joinInOwnProcess(kim, QStringLiteral("Kim"), QStringLiteral("member"), kimId));
    ASSERT_NO_FATAL_FAILURE(joinInOwnProcess(lee, QStringLiteral("Lee"), QStringLiteral("member"), leeId));
    server->seed().administrationResource(kOrganizationId, JsonObject{{"id", kVaultGroup},
                                                                      {"kind", "group"},
                                                                      {"parentId", JsonValue()},
                                                                      {"restricted", false},
                                                                      {"deleted", false},
                                                                      {"custodianId", identityId()}});
    ASSERT_EQ(load(), QString());
    boundaryAsLoaded();
    openSection(QStringLiteral("Recovery"));
    const QString kimGrant = offerRecovery(kimId);
    ASSERT_FALSE(kimGrant.isEmpty()) << error().toStdString();
    const QString leeGrant = offerRecovery(leeId);
    ASSERT_FALSE(leeGrant.isEmpty()) << error().toStdString();
    // The coverage card's lines that start with `prefix`.
    const auto coverageLines = [&](const QString& prefix) {
        QStringList lines;
        if (QWidget* coverage = page()->findChild<QWidget*>(QStringLiteral("recovery-coverage-") + kVaultGroup))
            for (const QLabel* label : coverage->findChildren<QLabel*>())
                for (const QString& text : label->text().split(QLatin1Char('\n')))
                    if (text.startsWith(prefix))
                        lines.append(text);
        return lines;
    };
    wait(console()->refresh());
    settle();
    EXPECT_EQ(coverageLines(QStringLiteral("Pending offers: ")), QStringList{QStringLiteral("Pending offers: 2")});
    const QStringList primary = coverageLines(QStringLiteral("Primary custodian: "));
    ASSERT_EQ(primary.size(), 1);
    EXPECT_TRUE(primary[0].endsWith(QStringLiteral(" (available)"))) << primary[0].toStdString();
    ASSERT_NO_FATAL_FAILURE(acceptOffer(kim, kimGrant));
    ASSERT_NO_FATAL_FAILURE(acceptOffer(lee, leeGrant));
    ASSERT_EQ(load(), QString());
    boundaryAsLoaded();
    wait(console()->refresh());
    settle();
    // The server's coverage names both custodians who accepted, which meets the default target.
    QWidget* coverage = page()->findChild<QWidget*>(QStringLiteral("recovery-coverage-") + kVaultGroup);
    ASSERT_NE(coverage, nullptr);
    const QStringList labels = kimId < leeId ? QStringList{"Kim · @kim", "Lee · @lee"} : QStringList{"Lee · @lee", "Kim · @kim"};
    EXPECT_EQ(coverageLines(QStringLiteral("Recovery custodians: ")),
              QStringList{QStringLiteral("Recovery custodians: ") + labels.join(QStringLiteral(", "))});
    EXPECT_EQ(coverageLines(QStringLiteral("Pending offers: ")), QStringList{QStringLiteral("Pending offers: 0")});
    EXPECT_EQ(coverage->findChild<Tag*>(QStringLiteral("recovery-coverage-tag"))->text(), QStringLiteral("Accepted coverage"));
    ASSERT_NO_FATAL_FAILURE(reassignCustody(leeId));
    ASSERT_EQ(OrganizationSecurity::currentCustodian(*organization, kVaultGroup), leeId);
    ASSERT_EQ(load(), QString());
    EXPECT_TRUE(ManagementRecovery::recoveryOwnershipTargets(*console()).isEmpty()) << "a reassignment is no takeover";

    // Lee's laptop is stolen: Robin contains her, and nobody can move the group's key forward but
    // a recovery custodian.
    console()->move(QStringLiteral("Members"));
    settle();
    openDetails(leeId);
    press("Mark compromised");
    ASSERT_EQ(title(), QStringLiteral("Contain compromised account"));
    confirmDialog(QStringLiteral("laptop stolen"));
    waitLoaded();
    ASSERT_EQ(dialog(), nullptr) << formError().toStdString();
    ASSERT_EQ(server->inspect().memberSuspended(kOrganizationId, leeId), true);
    const qint64 epoch = server->inspect().revisions(kVaultGroup).back().value("epoch").toInteger();

    // Kim's client re-keys the group under her recovery grant: the takeover.
    const JsonObject rotated = kim.send(JsonObject{{"cmd", "rotate"}});
    ASSERT_FALSE(rotated.contains("error")) << jsonEncode(rotated).toStdString();
    EXPECT_EQ(rotated.value("custodian")[kVaultGroup], JsonValue(kimId)) << jsonEncode(rotated).toStdString();
    const std::optional<zrtest::LoggedRequest> takeover = server->inspect().lastSigned("keys.rotate");
    ASSERT_TRUE(takeover.has_value());
    EXPECT_EQ(takeover->signedPayload.value("iss"), JsonValue(kimId));
    EXPECT_EQ(takeover->signedPayload.value("data")["custodyTransfers"][kVaultGroup], JsonValue(kimGrant));
    const JsonObject rekeyed = server->inspect().revisions(kVaultGroup).back();
    EXPECT_GT(rekeyed.value("epoch").toInteger(), epoch);

    // Kim's rotation re-offered her recovery grant at the new key version; the server lists it as
    // waiting for her answer (for her next grant listing only). The custody it carries is hers
    // already, and so is the key: her readiness test opens the boundary.
    zrtest::FaultMatch kimGrants;
    kimGrants.method = "GET";
    kimGrants.path = "/v1/grants";
    server->faults().on(kimGrants).times(1).mutate([kimGrant](JsonObject& answer) {
        JsonArray items = answer.value("items").toList();
        for (JsonValue& item : items)
            if (item["id"] == JsonValue(kimGrant))
                item.toObject().insert("state", "pending");
        answer.insert("items", items);
    });
    const JsonObject ready = kim.send(JsonObject{{"cmd", "readiness"}});
    EXPECT_EQ(ready.value("rows").toList().count(JsonValue("readiness-subtitle=Recovery key is usable on this client")), 1)
        << jsonEncode(ready).toStdString();

    // Robin sees the proven custodian and gives her the group's ownership back.
    ASSERT_EQ(load(), QString());
    console()->move(QStringLiteral("Recovery"));
    wait(console()->refresh());
    settle();
    EXPECT_EQ(OrganizationSecurity::currentCustodian(*organization, kVaultGroup), kimId)
        << organization->notices.join(QLatin1Char('\n')).toStdString();
    const QList<JsonObject> targets = ManagementRecovery::recoveryOwnershipTargets(*console());
    ASSERT_EQ(targets.size(), 1);
    EXPECT_EQ(targets[0].value("custodianId"), JsonValue(kimId));
    QWidget* card = page()->findChild<QWidget*>(QStringLiteral("recovery-ownership"));
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(showsText(card, QStringLiteral("Current custodian: Kim · @kim\nIdentity: ") + kimId + QStringLiteral("\nItem: ") +
                                    kVaultGroup + QStringLiteral(" · key version ") +
                                    QString::number(rekeyed.value("epoch").toInteger()) + QStringLiteral(" · revision ") +
                                    QString::number(rekeyed.value("revision").toInteger())));
    grab(QStringLiteral("recovery-ownership"));
    press("Restore resource ownership");
    ASSERT_EQ(title(), QStringLiteral("Restore resource ownership"));
    chooseIdentity(QStringLiteral("identityId"), kimId);
    confirm();
    waitLoaded();
    EXPECT_EQ(error(), QStringLiteral("Resource ownership must be explicitly acknowledged."));
    EXPECT_NE(journalOperations().last(), QStringLiteral("organization.recovery-ownership"));
    press("Restore resource ownership");
    chooseIdentity(QStringLiteral("identityId"), kimId);
    tick(QStringLiteral("confirmed"));
    confirm();
    EXPECT_EQ(dialog(), nullptr) << formError().toStdString();
    waitLoaded();
    EXPECT_EQ(error(), QString());

    // Journaled with the exact target, honoured by this client, and no longer waiting on the server.
    ASSERT_EQ(journalOperations().last(), QStringLiteral("organization.recovery-ownership"));
    EXPECT_EQ(lastStatementData(), (JsonObject{{"scopeId", kOrganizationId},
                                               {"resourceId", kVaultGroup},
                                               {"identityId", kimId},
                                               {"epoch", rekeyed.value("epoch")},
                                               {"baseRevision", rekeyed.value("revision")},
                                               {"authorityRevision", lastStatementData().value("authorityRevision")},
                                               {"authorityPrevious", lastStatementData().value("authorityPrevious")}}));
    ASSERT_EQ(load(), QString());
    wait(console()->refresh());
    settle();
    JsonArray ownerships;
    for (const auto& [id, ownership] : organization->trust->value("recoveryOwnerships").toObject())
        ownerships.append(JsonObject{{"resourceId", ownership["resourceId"]}, {"recipientId", ownership["recipientId"]}});
    EXPECT_EQ(ownerships, (JsonArray{JsonObject{{"resourceId", kVaultGroup}, {"recipientId", kimId}}}));
    EXPECT_TRUE(ManagementRecovery::recoveryOwnershipTargets(*console()).isEmpty());
    EXPECT_EQ(page()->findChild<QWidget*>(QStringLiteral("recovery-ownership")), nullptr);
}

TEST_F(RecoverySectionTest, CoverageIsMeasuredAgainstTheTargetAndRefusalsSignNothing)
{
    struct Case {
        const char* name;
        JsonValue minimum;
        int target;
    };
    const Case cases[] = {{"absent", JsonValue(), 1}, {"zero", JsonValue(0), 1}, {"three", JsonValue(3), 3},
                          {"fifty", JsonValue(50), 20}};
    openSection(QStringLiteral("Recovery"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonObject policy = console()->governance.value("policy").toObject();
        if (c.minimum.isNull())
            policy.remove("minimumRecoveryCustodians");
        else
            policy.insert("minimumRecoveryCustodians", c.minimum);
        console()->governance.insert("policy", policy);
        EXPECT_EQ(ManagementRecovery::recoveryTarget(*console()), c.target);
    }
    console()->governance.insert("policy", JsonObject{{"minimumRecoveryCustodians", 2}});
    console()->redraw([&] {
        console()->report.insert("recoveryHealth",
                                 JsonArray{JsonObject{{"resourceId", kVaultGroup},
                                                      {"custodianId", identityId()},
                                                      {"custodianAvailable", true},
                                                      {"recoveryCustodians", JsonArray{peerId(), identityId()}}},
                                           JsonObject{{"resourceId", "r9"}, {"recoveryCustodians", JsonArray{peerId()}},
                                                      {"pendingRecovery", 1}}});
    });
    settle();
    const auto tagOf = [&](const QString& id) {
        QWidget* entry = page()->findChild<QWidget*>(QStringLiteral("recovery-coverage-") + id);
        return entry ? entry->findChild<Tag*>(QStringLiteral("recovery-coverage-tag"))->text() : QString();
    };
    EXPECT_EQ(tagOf(kVaultGroup), QStringLiteral("Accepted coverage")) << "exactly the target";
    EXPECT_EQ(tagOf("r9"), QStringLiteral("Needs attention"));
    console()->redraw([&] { console()->report.insert("recoveryHealth", JsonArray{}); });
    console()->governance.insert("policy", JsonObject{{"minimumRecoveryCustodians", 1}});
    settle();
    EXPECT_TRUE(showsText(page(), QStringLiteral("No recovery coverage reported. Enroll at least 1 independent recovery "
                                                 "custodian per encryption boundary.")));

    const int statements = server->inspect().journal(kOrganizationId).size();
    // Sam holds no key of "vg": nobody to hand custody to.
    press("Reassign key custody");
    confirm(false);
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(error(), QStringLiteral("Reassignment needs an active member with accepted, permanent owner or recovery keys "
                                      "for this group. Restore or provision a keyholder first; administration alone "
                                      "cannot reconstruct lost keys."));
    // No takeover waits for its ownership.
    ManagementRecovery::proposeRecoveryOwnership(console());
    settle();
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(error(), QStringLiteral("No proven recovery takeover currently needs resource ownership. Refresh after "
                                      "recovery completes."));
    // Without a boundary this identity keeps, there is nothing to offer.
    reportResources->clear();
    wait(console()->refresh());
    settle();
    press("Enroll recovery custodian");
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(error(), QStringLiteral("Recovery enrollment needs a boundary whose current key custodian is this identity "
                                      "and another active recipient. Organization administration alone does not provide "
                                      "its keys."));
    press("Reassign key custody");
    EXPECT_EQ(error(), QStringLiteral("No encryption boundaries are available."));
    EXPECT_EQ(server->inspect().journal(kOrganizationId).size(), statements);
}

}  // namespace
}  // namespace quorvane::test
