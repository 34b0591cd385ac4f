// Sharing an organization's group with a member who runs under a security library of its own (a
// helper process): the offer is prepared inside a forced key rotation of the group and delivered
// by that run, with its refusals, re-signing and abandonment; the member accepts and reads; the
// revocation re-keys the group; and the user's cancellation of a preparation on the server.

#include "tests/organization/peer_process.h"
#include "tests/organization/vault_loading_fixture.h"

#include "app/core/security.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/management/organization_management_api.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rotation/rotation_planning.h"
#include "app/organization/rotation/recovery_custodians.h"
#include "app/organization/rotation/rotation_run.h"
#include "app/organization/rotation/share_offers.h"
#include "app/organization/rules/authority_pinning.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/sharing/prepared_shares.h"
#include "app/organization/sharing/recovery_readiness.h"
#include "app/organization/sharing/share_bindings.h"

namespace quorvane::test {
namespace {

using OrganizationSharing::ShareOptions;

class ShareOffersTest : public VaultLoadingTest {
public:
    std::unique_ptr<PeerProcess> member;
    QString memberId;
    QString memberDevice;

    void SetUp() override
    {
        VaultLoadingTest::SetUp();
        member = std::make_unique<PeerProcess>(server->origin(), server->caPem());
        const JsonObject joined = member->send(JsonObject{{"cmd", "signIn"}, {"totpTime", server->clock().totpNow()}});
        ASSERT_FALSE(joined.contains("error")) << joined.value("error").textOr().toStdString();
        memberId = joined.value("identityId").toText();
        memberDevice = joined.value("deviceId").toText();
        journalStatement("membership.change", {{"identityId", memberId}, {"role", "member"}});
        server->seed().member(kOrganizationId, memberId, "member");
        server->seed().memberProfile(kOrganizationId, memberId, "Kim", "kim");
        ASSERT_EQ(load(), QString());
    }

    void TearDown() override
    {
        member.reset();
        VaultLoadingTest::TearDown();
    }

    QString offer(ShareOptions options = {}, const QString& item = kVaultGroup)
    {
        return failureOf(OrganizationSharing::offerShare(connections(), organization, item, memberId,
                                                         QSet<QString>{"read"}, std::move(options)));
    }

    JsonObject* job() { return OrganizationRotation::rotationJob(*organization); }

    std::vector<zrtest::LoggedRequest> posts(const std::string& path) const
    {
        std::vector<zrtest::LoggedRequest> found;
        for (const zrtest::LoggedRequest& request : server->inspect().requests()) {
            if (request.method == "POST" && request.path == path)
                found.push_back(request);
        }
        return found;
    }

    static QString signedOf(const zrtest::LoggedRequest& request)
    {
        return strictJsonDecode(QString::fromUtf8(request.body))["signed"].textOr();
    }

    // The only grant the server holds for the member.
    std::optional<JsonObject> memberGrant()
    {
        for (const JsonValue& grant : organization->grants) {
            if (grant["recipientId"] == JsonValue(memberId))
                return server->inspect().grant(grant["id"].toText());
        }
        return std::nullopt;
    }

    // What the member opens of `id` through the grant as the server serves it now.
    JsonObject openAsMember(const JsonObject& grant, const QString& id)
    {
        const JsonObject group = organization->resources.value(kVaultGroup).toObject();
        const JsonObject item = organization->resources.value(id).toObject();
        return member->send(JsonObject{
            {"cmd", "open"},
            {"scope", key()},
            {"id", id},
            {"ancestors", JsonArray{JsonObject{{"id", kVaultGroup}, {"envelope", OrganizationVault::envelope(group)}}}},
            {"envelope", OrganizationVault::envelope(item)},
            {"binding", OrganizationSharing::shareBinding(*organization, grant)},
            {"offer", OrganizationSharing::decoded(grant.value("offer").toText())}});
    }

    // A pending grant `id` of the vault group with `rights` that this identity offers itself,
    // journaled and served, with a real key offer: the only offer a process of one identity can
    // open.
    JsonObject offerToSelf(const QString& id, const JsonArray& rights)
    {
        JsonObject data{{"id", id}, {"resourceId", kVaultGroup}, {"recipientId", identityId()}, {"rights", rights},
                        {"epoch", 1}};
        JsonObject terms = data;
        terms.insert("senderId", identityId());
        data.insert("offer",
                    run(OrganizationSharing::keyOffer(connections(), organization, terms, organization->resources, false)));
        return seedOfferedGrant(data);
    }


    // Ends the session and unlocks a new one when the library is next asked for `op`.
    void renewSessionWhileNative(const QString& op, qsizetype& asked)
    {
        whileNative[op] = [this, &asked] {
            asked = nativeOps.size();
            connections().lock(*organization);
            unlock(orgDeviceId());
        };
    }

    JsonObject memberRequest(const QString& path)
    {
        return member->send(JsonObject{{"cmd", "request"},
                                       {"organizationId", kOrganizationId},
                                       {"token", server->seed().organizationSession(kOrganizationId, memberId, memberDevice)},
                                       {"path", path}});
    }
    // Prepares a share whose first key rotation the server refuses: the job holds the share and no
    // key is renewed yet. True when it does.
    bool prepareShareBeforeAnyNewKey()
    {
        server->rotations().refuse("maintenance", 1, 503);
        return !offer().isEmpty() && job() && job()->value("share").isObject();
    }

};

// A shares the group with B; B sees the pending offer, accepts it and reads the records; A revokes
// it, the revocation's rotation runs, and B's share opens none of the new epochs.
TEST_F(ShareOffersTest, AMemberAcceptsASharedGroupReadsItAndLosesTheNewEpochsOnRevocation)
{
    ASSERT_EQ(offer(), QString());
    EXPECT_EQ(job(), nullptr) << "the rotation that carried the share completed";
    const std::optional<JsonObject> delivered = memberGrant();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->value("state"), JsonValue("pending"));
    EXPECT_EQ(delivered->value("epoch"), JsonValue(2)) << "offered on the fresh keys, never the old ones";
    EXPECT_EQ(organization->resources.value(kVaultGroup)["epoch"], JsonValue(2));
    const std::vector<zrtest::LoggedRequest> rotations = posts("/v1/keys/rotate");
    ASSERT_FALSE(rotations.empty());
    EXPECT_EQ(rotations.front().signedPayload.value("data")["shareId"], delivered->value("id"))
        << "the rotation names the share it prepares";

    // B lists the offer as pending, in its own process.
    const JsonObject listed = memberRequest("/v1/grants");
    ASSERT_TRUE(listed.contains("reply")) << listed.value("error").textOr().toStdString();
    JsonObject offered;
    for (const JsonValue& grant : listed.value("reply")["items"].toList()) {
        if (grant["id"] == delivered->value("id"))
            offered = grant.toObject();
    }
    EXPECT_EQ(offered.value("state"), JsonValue("pending"));

    // B accepts it with its own device for the organization and reads the group's records.
    const JsonObject device = member->send(JsonObject{{"cmd", "organizationDevice"},
                                                     {"organizationId", kOrganizationId},
                                                     {"ownerId", identityId()}});
    ASSERT_TRUE(device.value("deviceId").isText()) << device.value("error").textOr().toStdString();
    server->seed().device(memberId, device.value("deviceId").toText(), device.value("certificate").toText());
    const JsonObject answered = member->send(JsonObject{
        {"cmd", "respond"},
        {"organizationId", kOrganizationId},
        {"token", server->seed().organizationSession(kOrganizationId, memberId, device.value("deviceId").toText())},
        {"grant", offered},
        {"accept", true}});
    ASSERT_TRUE(answered.contains("records")) << answered.value("error").textOr().toStdString();
    EXPECT_EQ(server->inspect().grant(delivered->value("id").toText())->value("state"), JsonValue("accepted"));
    QStringList read;
    for (const JsonValue& record : answered.value("records").toList())
        read.append(record["id"].toText() + "=" + record["password"].toText());
    read.sort();
    EXPECT_EQ(read, QStringList({"r1=pw-r1", "r2=pw-r2"})) << jsonEncode(answered.value("notices")).toStdString();
    const JsonObject opened = openAsMember(*delivered, "r1");
    ASSERT_TRUE(opened.value("plaintext").isText()) << opened.value("error").textOr().toStdString();

    ASSERT_EQ(failureOf(OrganizationSharing::revokeShare(connections(), organization, delivered->value("id").toText())),
              QString());
    EXPECT_EQ(server->inspect().grant(delivered->value("id").toText())->value("state"), JsonValue("revoked"));
    EXPECT_EQ(organization->resources.value(kVaultGroup)["epoch"], JsonValue(3));
    EXPECT_EQ(organization->resources.value("r1")["epoch"], JsonValue(3));
    EXPECT_EQ(job(), nullptr);
    const JsonObject after = openAsMember(*delivered, "r1");
    EXPECT_FALSE(after.contains("plaintext"));
    ASSERT_NE(storeRecord("r1"), nullptr);
    EXPECT_EQ(storeRecord("r1")->password, QStringLiteral("pw-r1")) << "the owner still reads it";
}

// Refusals of the posted offer: a refusal that voids the statement is re-signed (on the same base,
// remembering the refused signature), at most three attempts; on an unchanged base any other
// retriable refusal stops, because the refused offer may still commit.
TEST_F(ShareOffersTest, RefusedOffersAreReSignedWithinThreeAttempts)
{
    struct Case {
        const char* name;
        const char* code;
        int refusals;
        int expectedPosts;
        QString failure;  // empty: delivered
    };
    const Case cases[] = {
        {"two voided statements", "expired_or_invalid_assertion", 2, 3, QString()},
        {"three voided statements", "expired_or_invalid_assertion", 3, 3,
         QStringLiteral("Server request failed: expired_or_invalid_assertion (409)")},
        {"a revision conflict on an unchanged journal", "authority_revision_conflict", 1, 1,
         QString::fromLatin1(OrganizationSharing::kOfferUnresolved)},
        {"a team change on an unchanged journal", "team_membership_changed", 1, 1,
         QString::fromLatin1(OrganizationSharing::kOfferUnresolved)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->faults().clear();
        const std::size_t before = posts("/v1/grants").size();
        server->rotations().refuseOffers(c.code, c.refusals);
        const QString failure = offer();
        EXPECT_EQ(failure, c.failure);
        const std::vector<zrtest::LoggedRequest> sent = posts("/v1/grants");
        ASSERT_EQ(sent.size() - before, std::size_t(c.expectedPosts));
        QSet<QString> tokens;
        for (std::size_t index = before; index < sent.size(); ++index)
            tokens.insert(signedOf(sent[index]));
        EXPECT_EQ(tokens.size(), c.expectedPosts) << "each attempt carries a fresh signature";
        if (c.failure.isEmpty()) {
            EXPECT_EQ(job(), nullptr);
            continue;
        }
        // The job keeps the last signed offer and the refused signatures that may still commit.
        ASSERT_NE(job(), nullptr);
        EXPECT_EQ(job()->value("offer")["signed"], JsonValue(signedOf(sent.back())));
        if (c.refusals == 3) {
            EXPECT_EQ(job()->value("offerReceipts").toList().size(), 2);
        }
        // Whatever happened, the share resumes with the same settings and is delivered.
        server->faults().clear();
        EXPECT_EQ(offer(), QString());
        EXPECT_EQ(job(), nullptr);
        // Share something else next round: a grant is offered once per share.
        const std::optional<JsonObject> grant = memberGrant();
        ASSERT_TRUE(grant);
        ASSERT_EQ(failureOf(OrganizationSharing::revokeShare(connections(), organization, grant->value("id").toText())),
                  QString());
    }
}

// A refusal after the journal moved past the offer's base: the offer is re-signed on the new base,
// with the refused signature forgotten, and the second attempt is delivered.
TEST_F(ShareOffersTest, AnOfferRefusedAfterTheJournalMovedIsReSignedOnTheNewBase)
{
    // Grants of another group to the other member, who revokes them one by one below.
    for (const char* id : {"grant-peer-1", "grant-peer-2"})
        journalStatement("grant.offer", {{"id", id}, {"resourceId", kRootGroup}, {"recipientId", peerId()},
                                         {"rights", JsonArray{"read"}}});
    ASSERT_EQ(load(), QString());
    int round = 0;
    for (const char* code : {"authority_revision_conflict", "team_membership_changed"}) {
        SCOPED_TRACE(code);
        const std::size_t before = posts("/v1/grants").size();
        // While the key offer is wrapped, the journal moves on: the offer is signed on a base that
        // is already behind.
        const QString revoked = QStringLiteral("grant-peer-%1").arg(++round);
        whileNative["share_offer"] = [this, revoked] { journalStatement("grant.revoke", {{"id", revoked}}, true); };
        server->rotations().refuseOffers(code, 1);
        EXPECT_EQ(offer(), QString());
        const std::vector<zrtest::LoggedRequest> sent = posts("/v1/grants");
        ASSERT_EQ(sent.size() - before, 2u);
        const qint64 first = sent[before].signedPayload.value("data")["authorityRevision"].toInteger();
        const qint64 second = sent[before + 1].signedPayload.value("data")["authorityRevision"].toInteger();
        EXPECT_GT(second, first);
        EXPECT_EQ(sent[before].signedPayload.value("data")["offer"], sent[before + 1].signedPayload.value("data")["offer"])
            << "the key offer stays as first signed";
        EXPECT_EQ(job(), nullptr);
        ASSERT_EQ(failureOf(OrganizationSharing::revokeShare(connections(), organization,
                                                             memberGrant()->value("id").toText())),
                  QString());
    }
}

// The session ends and a new one starts while the key offer is wrapped: the offer judged in the
// session that ended is neither signed nor posted in the new one.
TEST_F(ShareOffersTest, AKeyOfferWrappedWhileTheSessionIsRenewedIsNeitherSignedNorPosted)
{
    qsizetype wrapped = -1;
    renewSessionWhileNative("share_offer", wrapped);
    EXPECT_EQ(offer(), QStringLiteral("Organization locked during operation"));
    ASSERT_GE(wrapped, 0);
    EXPECT_FALSE(nativeOps.mid(wrapped).contains("remote_sign"));
    EXPECT_TRUE(posts("/v1/grants").empty());
}

// An acknowledgement that does not echo the share id and the signed token is not a delivery.
TEST_F(ShareOffersTest, AnAcknowledgementThatDoesNotMatchTheSignedOfferFails)
{
    zrtest::FaultMatch match;
    match.method = "POST";
    match.path = "/v1/grants";
    server->faults().on(match).times(1).commitThenReply(200, JsonValue(JsonObject{{"id", "another"}, {"proof", "x"}}));
    EXPECT_EQ(offer(), QStringLiteral("SECURITY: Sharing response does not match the signed offer"));
    EXPECT_EQ(posts("/v1/grants").size(), 1u) << "not retried";
    ASSERT_NE(job(), nullptr);
    EXPECT_TRUE(job()->value("offer")["signed"].isText()) << "the signed offer stays in the job";

    // Each of the two fields alone, on shares of other items once the committed one is finished.
    const struct {
        const char* name;
        QString item;
        QString field;
    } cases[] = {{"another id", "r1", "id"}, {"another proof", "r2", "proof"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->faults().clear();
        ASSERT_EQ(failureOf(OrganizationRotation::rotateSharedKeys(connections(), organization, std::nullopt)), QString());
        ASSERT_EQ(job(), nullptr);
        const QString field = c.field;
        server->faults().on(match).times(1).mutate([field](JsonObject& reply) { reply.insert(field, "another"); });
        EXPECT_EQ(offer({}, c.item), QStringLiteral("SECURITY: Sharing response does not match the signed offer"));
        ASSERT_NE(job(), nullptr);
    }
}

// A share that can no longer be delivered and no authenticator code at hand: the job is marked for
// the user's "Cancel pending share" and paused; with a code, the cancellation discards the job and
// the items are re-keyed.
TEST_F(ShareOffersTest, AnUndeliverableShareWaitsForTheUsersCancellation)
{
    server->rotations().refuseOffers("recipient_not_member", 1);
    EXPECT_EQ(offer(), QStringLiteral("The prepared share can no longer be delivered (recipient_not_member). Use "
                                      "\"Cancel pending share\" with a fresh authenticator code; the affected items are "
                                      "repaired afterwards and can be shared again."));
    ASSERT_NE(job(), nullptr);
    EXPECT_EQ(job()->value("shareAbandonRequired")["reason"], JsonValue("recipient_not_member"));
    EXPECT_EQ(job()->value("backgroundPaused"), JsonValue(true));
    EXPECT_FALSE(OrganizationRotation::backgroundMayRotate(*job()));
    const QString shareId = job()->value("share")["id"].toText();

    EXPECT_EQ(failureOf(OrganizationSharing::cancelPreparedShare(connections(), organization, nextCode(), kVaultGroup)),
              QString());
    EXPECT_EQ(server->rotations().sharePreparation(shareId)->value("cancelled"), JsonValue(true));
    EXPECT_EQ(job(), nullptr);
    const JsonObject interrupted = organization->trust->value("interruptedRotations").toObject();
    ASSERT_EQ(interrupted.size(), 1);
    const JsonValue discarded = interrupted.begin()->second;
    EXPECT_EQ(discarded["abandonedShare"]["reason"], JsonValue("cancelled"));
    EXPECT_EQ(discarded["abandonedShare"]["share"]["id"], JsonValue(shareId));
    EXPECT_FALSE(discarded.toObject().contains("pending"));
    EXPECT_FALSE(discarded.toObject().contains("share"));
    // Nothing is left to cancel for the item.
    EXPECT_EQ(failureOf(OrganizationSharing::cancelPreparedShare(connections(), organization, nextCode(), kVaultGroup)),
              QStringLiteral("No pending share preparation was found for this item"));
}

// A prepared share resumed after its recipient left the organization is undeliverable by this
// device's own judgement: the run asks for the user's cancellation and posts nothing.
TEST_F(ShareOffersTest, APreparedShareWhoseRecipientLeftWaitsForTheUsersCancellation)
{
    server->rotations().refuseOffers("authority_revision_conflict", 1);
    ASSERT_EQ(offer(), QString::fromLatin1(OrganizationSharing::kOfferUnresolved));
    const std::size_t sent = posts("/v1/grants").size();
    journalStatement("membership.change", {{"identityId", memberId}, {"role", "removed"}});
    server->seed().member(kOrganizationId, memberId, "removed");
    EXPECT_EQ(failureOf(OrganizationRotation::rotateSharedKeys(connections(), organization, std::nullopt)),
              QStringLiteral("The prepared share can no longer be delivered (recipient_not_member). Use \"Cancel "
                             "pending share\" with a fresh authenticator code; the affected items are repaired "
                             "afterwards and can be shared again."));
    ASSERT_NE(job(), nullptr);
    EXPECT_EQ(job()->value("shareAbandonRequired")["reason"], JsonValue("recipient_not_member"));
    EXPECT_EQ(posts("/v1/grants").size(), sent);
}

// The run abandons a share with the user's code and sets its job aside: the offer reports the
// abandonment, not a delivery.
TEST_F(ShareOffersTest, AnOfferTheRunAbandonedIsNotReportedAsDelivered)
{
    server->rotations().refuseOffers("recipient_not_member", 1);
    ShareOptions options;
    options.code = nextCode();
    EXPECT_EQ(offer(options), QStringLiteral("The prepared share could not be delivered (recipient_not_member) and was "
                                             "cancelled; the affected items were repaired. Share the item again."));
    EXPECT_EQ(job(), nullptr);
    EXPECT_FALSE(memberGrant());
}

// Each answer of the server to a signed cancellation, as the cancellation maps it.
TEST_F(ShareOffersTest, EachSharingCancellationReplyMapsToCancelledDeliveredOrAFailure)
{
    // A preparation the server knows: a committed rotation that names it.
    rotateGroup(JsonObject{{"shareId", "share-1"}, {"shareRootId", kVaultGroup}});
    struct Case {
        const char* name;
        int status;
        JsonObject reply;
        QString failure;  // empty: answered false (cancelled)
    };
    const Case cases[] = {
        {"another share id", 200, JsonObject{{"cancelled", true}, {"shareId", "share-2"}},
         QStringLiteral("SECURITY: Sharing cancellation response mismatch")},
        {"not cancelled", 200, JsonObject{{"cancelled", false}, {"shareId", "share-1"}},
         QStringLiteral("SECURITY: Sharing cancellation response mismatch")},
        {"an unknown preparation", 404, JsonObject{{"error", "sharing_preparation_not_found"}}, QString()},
        {"another scope", 403, JsonObject{{"error", "wrong_resource_scope"}}, QString()},
        {"another kind of 404", 404, JsonObject{{"error", "not_found"}}, QStringLiteral("Server request failed: not_found (404)")},
        {"another kind of 403", 403, JsonObject{{"error", "forbidden"}}, QStringLiteral("Server request failed: forbidden (403)")},
        {"an unknown preparation under another status", 409, JsonObject{{"error", "sharing_preparation_not_found"}},
         QStringLiteral("Server request failed: sharing_preparation_not_found (409)")},
        {"another scope under another status", 409, JsonObject{{"error", "wrong_resource_scope"}},
         QStringLiteral("Server request failed: wrong_resource_scope (409)")},
        {"completed without a verified offer", 409, JsonObject{{"error", "sharing_already_completed"}},
         QStringLiteral("Server request failed: sharing_already_completed (409)")},
        {"another refusal", 409, JsonObject{{"error", "authority_revision_conflict"}},
         QStringLiteral("Server request failed: authority_revision_conflict (409)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zrtest::FaultMatch match;
        match.method = "POST";
        match.path = "/v1/organizations/sharing-cancel";
        server->faults().on(match).times(1).reply(c.status, c.reply);
        const Outcome<bool> outcome = run(settle(OrganizationSharing::cancelSharingPreparation(
            connections(), organization, "share-1", kVaultGroup, nextCode())));
        EXPECT_EQ(failureOfSettled(outcome), c.failure);
        if (c.failure.isEmpty()) {
            ASSERT_TRUE(outcome.value);
            EXPECT_FALSE(*outcome.value);
        }
        server->faults().clear();
    }
    EXPECT_EQ(server->rotations().sharePreparation("share-1")->value("cancelled"), JsonValue(false));

    // The server's own answers: a cancellation at another root, then the cancellation itself.
    EXPECT_EQ(failureOf(OrganizationSharing::cancelSharingPreparation(connections(), organization, "share-1", "r1",
                                                                      nextCode())),
              QString());
    EXPECT_EQ(server->rotations().sharePreparation("share-1")->value("cancelled"), JsonValue(false));
    const Outcome<bool> cancelled = run(settle(
        OrganizationSharing::cancelSharingPreparation(connections(), organization, "share-1", kVaultGroup, nextCode())));
    ASSERT_TRUE(cancelled.value);
    EXPECT_FALSE(*cancelled.value);
    EXPECT_EQ(server->rotations().sharePreparation("share-1")->value("cancelled"), JsonValue(true));
}

// A preparation another device left behind: a committed rotation names the share, no offer was
// delivered and this device's job does not carry it. "Cancel pending share" finds it from any item
// below its root and cancels it on the server, after which it is no longer lost.
TEST_F(ShareOffersTest, ALostPreparationIsFoundFromBelowItsRootAndCancelled)
{
    rotateGroup(JsonObject{{"shareId", "share-9"}, {"shareRootId", kVaultGroup}});
    ASSERT_EQ(load(), QString());
    const JsonObject lost{{"shareId", "share-9"}, {"rootId", kVaultGroup}};
    for (const QString& item : {QStringLiteral("r1"), kVaultGroup})
        EXPECT_EQ(run(OrganizationSharing::lostSharePreparation(connections(), organization, item)), lost) << item.toStdString();
    // Once its cancellation is journaled, the preparation is no longer lost.
    ASSERT_EQ(failureOf(OrganizationSharing::cancelSharingPreparation(connections(), organization, "share-9", kVaultGroup,
                                                                      nextCode())),
              QString());
    EXPECT_EQ(run(OrganizationSharing::lostSharePreparation(connections(), organization, "r1")), std::nullopt);

    // "Cancel pending share" on an item below the root of another lost preparation.
    rotateGroup(JsonObject{{"shareId", "share-8"}, {"shareRootId", kVaultGroup}});
    ASSERT_EQ(load(), QString());
    EXPECT_EQ(failureOf(OrganizationSharing::cancelPreparedShare(connections(), organization, nextCode(), "r1")), QString());
    EXPECT_EQ(server->rotations().sharePreparation("share-8")->value("cancelled"), JsonValue(true));
    EXPECT_EQ(failureOf(OrganizationSharing::cancelPreparedShare(connections(), organization, nextCode(), "r1")),
              QStringLiteral("No pending share preparation was found for this item"));
}

// A delivered share that the user then tries to cancel: the server says it completed, the verified
// offer shows it, and the answer is "delivered". Only that answer, for the root the offer names,
// counts as a delivery.
TEST_F(ShareOffersTest, CancellingADeliveredShareAnswersDelivered)
{
    ASSERT_EQ(offer(), QString());
    const std::optional<JsonObject> grant = memberGrant();
    ASSERT_TRUE(grant);
    const QString shareId = grant->value("id").toText();
    ASSERT_TRUE(run(settle(OrganizationSharing::cancelSharingPreparation(connections(), organization, shareId,
                                                                         kVaultGroup, nextCode())))
                    .value.value_or(false));

    struct Case {
        const char* name;
        QString root;
        int status;
        QString error;
    };
    const Case refused[] = {
        {"completed under another status", kVaultGroup, 400, "sharing_already_completed"},
        {"another refusal", kVaultGroup, 409, "authority_revision_conflict"},
        {"completed at another root", "r1", 409, "sharing_already_completed"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        zrtest::FaultMatch match;
        match.method = "POST";
        match.path = "/v1/organizations/sharing-cancel";
        server->faults().on(match).times(1).reply(c.status, JsonObject{{"error", c.error}});
        const Outcome<bool> outcome = run(settle(
            OrganizationSharing::cancelSharingPreparation(connections(), organization, shareId, c.root, nextCode())));
        EXPECT_EQ(failureOfSettled(outcome),
                  "Server request failed: " + c.error + " (" + QString::number(c.status) + ")");
        server->faults().clear();
    }
}

// A revocation whose post failed is posted again, the same statement, while the server still lists
// the grant as live.
TEST_F(ShareOffersTest, ARevocationWhosePostFailedIsPostedAgain)
{
    ASSERT_EQ(offer(), QString());
    const QString grantId = memberGrant()->value("id").toText();
    zrtest::FaultMatch match;
    match.method = "POST";
    match.path = "/v1/grants/revoke";
    server->faults().on(match).times(1).reply(503, JsonObject{{"error", "unavailable"}});
    EXPECT_NE(failureOf(OrganizationSharing::revokeShare(connections(), organization, grantId)), QString());
    EXPECT_TRUE(organization->trust->value("revoked")[grantId].isObject()) << "kept before the post";
    EXPECT_EQ(server->inspect().grant(grantId)->value("state"), JsonValue("pending"));

    EXPECT_EQ(failureOf(OrganizationSharing::revokeShare(connections(), organization, grantId)), QString());
    EXPECT_EQ(server->inspect().grant(grantId)->value("state"), JsonValue("revoked"));
    const std::vector<zrtest::LoggedRequest> sent = posts("/v1/grants/revoke");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(signedOf(sent[1]), signedOf(sent[0])) << "the stored statement, not a second one";
    // Once the server holds it, a further call posts nothing.
    EXPECT_EQ(failureOf(OrganizationSharing::revokeShare(connections(), organization, grantId)), QString());
    EXPECT_EQ(posts("/v1/grants/revoke").size(), 2u);
}

// Revoking while another rotation job waits: that job runs, and the revoked item is re-keyed in a
// rotation of its own afterwards.
TEST_F(ShareOffersTest, ARevocationBehindAnotherJobStillReKeysTheRevokedItem)
{
    addGroup("vh", {}, "Other");
    addRecord("h1", "vh", "Other item");
    ASSERT_EQ(load(), QString());
    ASSERT_EQ(offer(), QString());
    const QString grantId = memberGrant()->value("id").toText();
    ASSERT_EQ(failureOf(OrganizationRotation::prepareRotation(connections(), organization, "vh")), QString());
    ASSERT_NE(job(), nullptr);
    const qint64 otherEpoch = organization->resources.value("vh")["epoch"].toInteger();

    EXPECT_EQ(failureOf(OrganizationSharing::revokeShare(connections(), organization, grantId)), QString());
    EXPECT_EQ(organization->resources.value("vh")["epoch"].toInteger(), otherEpoch + 1) << "the waiting job ran";
    EXPECT_EQ(organization->resources.value(kVaultGroup)["epoch"], JsonValue(3)) << "and the revoked group was re-keyed";
    EXPECT_EQ(job(), nullptr);
}

// Revoking while another job waits and stays waiting: the group that job re-keys was rotated
// elsewhere while its batch was pending, so the run pauses that family for the user and ends
// without re-keying the revoked item. The revocation holds on the server, and the user is told the
// item's keys are replaced only once the waiting rotation has finished.
TEST_F(ShareOffersTest, ARevocationBehindAJobThatStaysPausedTellsTheUserItWaits)
{
    addGroup("vh", {}, "Other");
    addRecord("h1", "vh", "Other item");
    ASSERT_EQ(load(), QString());
    ASSERT_EQ(offer({}, "vh"), QString());
    const std::optional<JsonObject> grant = memberGrant();
    ASSERT_TRUE(grant);
    const QString grantId = grant->value("id").toText();
    ASSERT_EQ(grant->value("resourceId"), JsonValue("vh"));
    const JsonValue epochBefore = organization->resources.value("vh")["epoch"];

    ASSERT_EQ(failureOf(OrganizationRotation::prepareRotation(connections(), organization, kVaultGroup)), QString());
    server->rotations().refuse("maintenance", 1, 503);
    EXPECT_NE(failureOf(OrganizationRotation::rotateSharedKeys(connections(), organization, std::nullopt)), QString());
    ASSERT_TRUE(job() && job()->value("pending").isObject());
    rotateGroup();

    EXPECT_EQ(failureOf(OrganizationSharing::revokeShare(connections(), organization, grantId)), QString());
    EXPECT_EQ(posts("/v1/grants/revoke").size(), 1u);
    ASSERT_NE(job(), nullptr) << "the other job waits for the user";
    EXPECT_EQ(job()->value("state"), JsonValue("blocked"));
    EXPECT_EQ(organization->resources.value("vh")["epoch"], epochBefore) << "the revoked item is not re-keyed yet";
    const QString sentence = QStringLiteral("Access to item vh was revoked. Its keys are replaced only after the pending "
                                            "key rotation on this device has finished; resume key rotation to complete "
                                            "the revocation.");
    EXPECT_TRUE(organization->notices.contains(sentence));
    EXPECT_TRUE(organization->trust->value("rotationWarnings").toList().contains(JsonValue(sentence)));
}

// A prepared share left in its job resumes only with its own item, recipient, rights and settings,
// and keeps any other share from starting meanwhile.
TEST_F(ShareOffersTest, APreparedShareResumesOnlyWithItsOwnSettings)
{
    server->rotations().refuseOffers("authority_revision_conflict", 1);
    ShareOptions settings;
    settings.justification = QStringLiteral("Audit");
    ASSERT_EQ(offer(settings), QString::fromLatin1(OrganizationSharing::kOfferUnresolved));
    ASSERT_NE(job(), nullptr);
    const JsonValue prepared = job()->value("share");
    EXPECT_EQ(prepared["justification"], JsonValue("Audit"));
    EXPECT_EQ(prepared["rights"], JsonValue(JsonArray{"read"}));

    const QString settingsSentence = QStringLiteral(
        "This prepared share has different expiry, team, justification, or approval settings. Resume it with its "
        "original settings. A changed team revision requires explicit confirmation of the current team.");
    const QString pendingSentence = QStringLiteral("Finish the pending key rotation or share before starting another.");
    ShareOptions otherEnd = settings;
    otherEnd.expiresAt = store->security().serverNow(server->origin()).toSecsSinceEpoch() + 3600;
    ShareOptions noJustification;
    ShareOptions newTeamRevision = settings;
    newTeamRevision.teamRevision = 2;
    newTeamRevision.confirmUpdatedTeam = true;  // without a team id the confirmation confirms nothing
    struct Case {
        const char* name;
        QString item;
        QString recipient;
        QSet<QString> rights;
        ShareOptions options;
        QString failure;
    };
    const Case cases[] = {
        {"another end", kVaultGroup, memberId, {"read"}, otherEnd, settingsSentence},
        {"no justification", kVaultGroup, memberId, {"read"}, noJustification, settingsSentence},
        {"a team revision without a team", kVaultGroup, memberId, {"read"}, newTeamRevision, settingsSentence},
        {"other rights", kVaultGroup, memberId, {"read", "share"}, settings, pendingSentence},
        {"another recipient", kVaultGroup, peerId(), {"read"}, settings, pendingSentence},
        {"another item", "r1", memberId, {"read"}, settings, pendingSentence},
    };
    const std::size_t sent = posts("/v1/grants").size();
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf(OrganizationSharing::offerShare(connections(), organization, c.item, c.recipient,
                                                            c.rights, c.options)),
                  c.failure)
            << c.name;
        EXPECT_EQ(job()->value("share"), prepared) << c.name;
    }
    EXPECT_EQ(posts("/v1/grants").size(), sent) << "nothing was resumed";

    // With its own settings the same share is resumed and its stored offer delivered.
    const QString shareId = prepared["id"].toText();
    EXPECT_EQ(offer(settings), QString());
    EXPECT_EQ(job(), nullptr);
    ASSERT_TRUE(memberGrant());
    EXPECT_EQ(memberGrant()->value("id"), JsonValue(shareId));
}

// Answers to offers this identity cannot give: one addressed to someone else, one already revoked.
TEST_F(ShareOffersTest, AnAnswerToAnOfferNotAddressedHereOrRevokedIsRefused)
{
    ASSERT_EQ(offer(), QString());
    const JsonObject grant = *memberGrant();
    EXPECT_EQ(failureOf(OrganizationSharing::respondShare(connections(), organization, grant, false)),
              QStringLiteral("This invitation is no longer pending"));
    EXPECT_EQ(failureOf(OrganizationSharing::respondShare(connections(), organization, grant, true)),
              QStringLiteral("This invitation is no longer pending"));
    ASSERT_EQ(failureOf(OrganizationSharing::revokeShare(connections(), organization, grant.value("id").toText())),
              QString());
    EXPECT_EQ(failureOf(OrganizationSharing::respondShare(connections(), organization, grant, true)),
              QStringLiteral("This sharing grant was revoked."));
    EXPECT_EQ(posts("/v1/grants/accept").size() + posts("/v1/grants/reject").size(), 0u);

    // An offer to this identity already accepted, as the server lists it now, is not answered again.
    ASSERT_EQ(failureOf(OrganizationSharing::respondShare(connections(), organization,
                                                          offerToSelf("g-answered", JsonArray{"read"}), true)),
              QString());
    const auto listed = std::find_if(organization->grants.cbegin(), organization->grants.cend(),
                                     [](const JsonValue& row) { return row["id"] == JsonValue("g-answered"); });
    ASSERT_NE(listed, organization->grants.cend());
    ASSERT_EQ((*listed)["state"], JsonValue("accepted"));
    const JsonObject answered = listed->toObject();
    for (const bool accept : {true, false}) {
        EXPECT_EQ(failureOf(OrganizationSharing::respondShare(connections(), organization, answered, accept)),
                  QStringLiteral("This invitation is no longer pending"))
            << accept;
    }
    EXPECT_EQ(posts("/v1/grants/accept").size() + posts("/v1/grants/reject").size(), 1u);
}

// An answer checks the grant it answers against its signed offer itself, whatever listed it: a row
// that promises other rights or carries another key is refused before anything is signed or sent.
TEST_F(ShareOffersTest, AnAnswerToAGrantThatDiffersFromItsSignedOfferIsRefused)
{
    const QString proof = journalStatement("grant.offer", {{"id", "g-here"},
                                                           {"resourceId", kVaultGroup},
                                                           {"recipientId", identityId()},
                                                           {"rights", JsonArray{"read"}},
                                                           {"offer", "sealed-here"},
                                                           {"epoch", 1}});
    const JsonObject listed{{"id", "g-here"},       {"scopeId", kOrganizationId}, {"resourceId", kVaultGroup},
                            {"senderId", identityId()}, {"recipientId", identityId()}, {"rights", JsonArray{"read"}},
                            {"epoch", 1},           {"offer", "sealed-here"},     {"proof", proof},
                            {"state", "pending"},   {"active", true}};
    struct Case {
        const char* name;
        const char* field;
        JsonValue value;
        const char* failure;
    };
    const Case cases[] = {
        {"more rights", "rights", JsonArray{"read", "write"}, "Sharing offer signature mismatch"},
        {"another recipient's offer", "recipientId", JsonValue(peerId()), "Sharing offer signature mismatch"},
        {"another key", "offer", "sealed-elsewhere", "Sharing key mismatch"},
        {"another epoch", "epoch", 2, "Sharing key mismatch"},
    };
    const qsizetype signaturesBefore = nativeOps.count("remote_sign");
    for (const Case& c : cases) {
        for (const bool accept : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (accept ? ", accepted" : ", rejected"));
            JsonObject grant = listed;
            grant.insert(QString::fromLatin1(c.field), c.value);
            EXPECT_EQ(failureOf(OrganizationSharing::respondShare(connections(), organization, grant, accept)),
                      QString::fromLatin1(c.failure));
        }
    }
    EXPECT_EQ(nativeOps.count("remote_sign"), signaturesBefore);
    EXPECT_EQ(nativeOps.count("share_accept"), 0);
    EXPECT_EQ(posts("/v1/grants/accept").size() + posts("/v1/grants/reject").size(), 0u);
}

// The session ends and a new one starts while the library opens an offer being accepted: the
// acceptance judged in the session that ended is neither signed nor posted in the new one. In a
// session that lasts, the same acceptance goes through.
TEST_F(ShareOffersTest, AnOfferOpenedWhileTheSessionIsRenewedIsNeitherSignedNorPostedAsAccepted)
{
    const JsonObject grant = offerToSelf("g-self", JsonArray{"read"});
    qsizetype opened = -1;
    renewSessionWhileNative("share_accept", opened);
    EXPECT_EQ(failureOf(OrganizationSharing::respondShare(connections(), organization, grant, true)),
              QStringLiteral("Organization locked during operation"));
    ASSERT_GE(opened, 0);
    EXPECT_FALSE(nativeOps.mid(opened).contains("remote_sign"));
    EXPECT_TRUE(posts("/v1/grants/accept").empty());
    EXPECT_EQ(server->inspect().grant("g-self")->value("state"), JsonValue("pending"));

    EXPECT_EQ(failureOf(OrganizationSharing::respondShare(connections(), organization, grant, true)), QString());
    EXPECT_EQ(posts("/v1/grants/accept").size(), 1u);
    EXPECT_EQ(server->inspect().grant("g-self")->value("state"), JsonValue("accepted"));
}

// Accepting pins the sender's root key, and only an owner of the workspace is trusted on first use:
// a plain member whose key this device never pinned is refused before anything is pinned, signed
// or sent. Once the user has pinned the member, the offer itself is what is judged.
TEST_F(ShareOffersTest, AnOfferFromAMemberWhoseKeyWasNeverPinnedIsNotAccepted)
{
    const QString proof = peer.sign(server->origin(), "grant.offer",
                                    positioned({{"id", "g-from-sam"},
                                                {"resourceId", kVaultGroup},
                                                {"recipientId", identityId()},
                                                {"rights", JsonArray{"read"}},
                                                {"offer", "sealed-by-sam"},
                                                {"epoch", 1}}));
    const JsonObject grant{{"id", "g-from-sam"},  {"scopeId", kOrganizationId}, {"resourceId", kVaultGroup},
                           {"senderId", peerId()}, {"recipientId", identityId()}, {"rights", JsonArray{"read"}},
                           {"epoch", 1},          {"offer", "sealed-by-sam"},   {"proof", proof},
                           {"state", "pending"},  {"active", true}};
    ASSERT_FALSE(organization->activeOwners.contains(peerId()));
    const qsizetype signaturesBefore = nativeOps.count("remote_sign");
    EXPECT_EQ(failureOf(OrganizationSharing::respondShare(connections(), organization, grant, true)),
              QStringLiteral("Verify and pin the sender Identity ID first."));
    EXPECT_FALSE(OrganizationTrust::trustValue(*organization, "roots").toObject().contains(peerId()));
    EXPECT_EQ(nativeOps.count("remote_sign"), signaturesBefore);
    EXPECT_EQ(nativeOps.count("share_accept"), 0);
    EXPECT_EQ(posts("/v1/grants/accept").size(), 0u);

    // Pinned by the user, the member's offer is judged on its own: this one was never journaled.
    ASSERT_EQ(failureOf(OrganizationTrust::pinIdentity(connections(), organization, peerId())), QString());
    EXPECT_EQ(failureOf(OrganizationSharing::respondShare(connections(), organization, grant, true)),
              QStringLiteral("SECURITY: Sharing offer is missing from the ordered authority history"));
}

// Recovery custody is held per encryption boundary of an organization, judged on the items as the
// server serves them now: a view listed before a change can neither refuse a boundary nor pass an
// item that is none. Every refusal comes before anything is signed.
TEST_F(ShareOffersTest, RecoveryCustodyIsOfferedOnlyOnAnOrganizationsEncryptionBoundaries)
{
    const QString boundary = QStringLiteral("Choose a root group or a restricted group. Recovery covers its inheriting "
                                            "contents.");
    addGroup("inner", kVaultGroup, "Inner");
    ASSERT_EQ(load(), QString());
    const auto provision = [&](OrganizationAccess* access, const QString& item) {
        return failureOf(OrganizationSecurity::provisionRecoveryCustodian(connections(), access, item, memberId,
                                                                          std::nullopt, nextCode(), false));
    };
    OrganizationAccess& personal = connections().addOrganization(std::make_unique<OrganizationAccess>(
        server->origin(), sync().scope(), QStringLiteral("personal-sharing")));
    personal.personalSync = &sync();
    const qsizetype signatures = nativeOps.count("remote_sign");
    EXPECT_EQ(provision(&personal, kVaultGroup), QStringLiteral("Recovery custody is an organization feature"));

    struct Case {
        const char* name;
        QString item;
        std::function<void()> staleView;
    };
    const Case refused[] = {
        {"a record", "r1", {}},
        {"a group that inherits its parent's key", "inner", {}},
        {"an item that is gone", "gone", {}},
        {"a record an old view holds as a root group", "r1",
         [&] {
             JsonObject stale = organization->resources.value("r1").toObject();
             stale.insert("kind", "group");
             stale.insert("parentId", JsonValue());
             organization->resources.insert("r1", stale);
         }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        if (c.staleView)
            c.staleView();
        EXPECT_EQ(provision(organization, c.item), boundary);
    }
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
    EXPECT_EQ(job(), nullptr);
    EXPECT_FALSE(memberGrant());

    // A view listed before the root group was served still offers it.
    organization->resources.remove(kVaultGroup);
    EXPECT_EQ(provision(organization, kVaultGroup), QString());
    ASSERT_TRUE(memberGrant());
    EXPECT_EQ(memberGrant()->value("rights"), JsonValue(JsonArray{"read", "recovery"}));
}

// A recovery share this client cannot open, because its boundary did not verify in the vault load
// or because the share was never accepted, asks for the same thing: the current recovery key.
TEST_F(ShareOffersTest, ReadinessAsksForTheCurrentRecoveryKeyWhereNoAcceptedShareOpensTheBoundary)
{
    // "hidden" is a root group whose served revision is forged: the vault load leaves it out.
    addGroup("hidden", {}, "Hidden");
    const JsonObject forged = OrganizationSharing::payload(creations.value("hidden").toText()).value("data").toObject();
    server->resources().serveSigned("hidden", 1, peer.sign(server->origin(), "resource.write", positioned(forged)),
                                    peer.certificate(server->origin()));
    for (const QString& item : {QStringLiteral("hidden"), kVaultGroup}) {
        const JsonObject data{{"id", "rec-" + item},
                              {"resourceId", item},
                              {"recipientId", identityId()},
                              {"rights", JsonArray{"read", "recovery"}},
                              {"offer", "sealed-" + item},
                              {"epoch", 1}};
        seedOfferedGrant(data);
    }
    // Not tested: a recovery share of another member, and a share of this identity without recovery.
    seedOfferedGrant(JsonObject{{"id", "rec-member"},
                                {"resourceId", kVaultGroup},
                                {"recipientId", memberId},
                                {"rights", JsonArray{"read", "recovery"}},
                                {"offer", "sealed-member"},
                                {"epoch", 1}});
    seedOfferedGrant(JsonObject{{"id", "read-self"},
                                {"resourceId", kVaultGroup},
                                {"recipientId", identityId()},
                                {"rights", JsonArray{"read"}},
                                {"offer", "sealed-read"},
                                {"epoch", 1}});
    const JsonArray rows = run(OrganizationSecurity::testRecoveryReadiness(connections(), organization));
    JsonObject byItem;
    for (const JsonValue& row : rows)
        byItem.insert(row["resourceId"].textOr(), row);
    ASSERT_EQ(rows.size(), 2) << jsonEncode(rows).toStdString();
    ASSERT_EQ(byItem.size(), 2) << jsonEncode(rows).toStdString();
    EXPECT_FALSE(organization->resources.contains("hidden"));
    for (const QString& item : {QStringLiteral("hidden"), kVaultGroup}) {
        SCOPED_TRACE(item.toStdString());
        EXPECT_EQ(byItem.value(item), JsonValue(JsonObject{{"resourceId", item},
                                                           {"grantId", "rec-" + item},
                                                           {"epoch", 1},
                                                           {"ready", false},
                                                           {"error", "Bad state: Accept the current recovery key first"}}));
    }
}

// Accepting recovery custody takes a pending offer that grants the recovery right: an offer of
// reading only is not accepted through it, and stays pending.
TEST_F(ShareOffersTest, RecoveryCustodyIsAcceptedOnlyFromAnOfferOfTheRecoveryRight)
{
    offerToSelf("g-read", JsonArray{"read"});
    offerToSelf("g-recovery", JsonArray{"read", "recovery"});
    OrganizationManagementApi api(connections(), *organization);
    EXPECT_EQ(failureOf(api.acceptRecovery("g-read")),
              QStringLiteral("This recovery offer is no longer available for this identity. Refresh the organization."));
    EXPECT_EQ(nativeOps.count("share_accept"), 0);
    EXPECT_TRUE(posts("/v1/grants/accept").empty());
    EXPECT_EQ(server->inspect().grant("g-read")->value("state"), JsonValue("pending"));

    EXPECT_EQ(failureOf(api.acceptRecovery("g-recovery")), QString());
    EXPECT_EQ(server->inspect().grant("g-recovery")->value("state"), JsonValue("accepted"));
}

// The session ends and a new one starts while an accepted recovery share opens its boundary: the
// report of the session that ended is not given, whatever the opening found. In the new session
// the same test reports the boundary ready.
TEST_F(ShareOffersTest, ReadinessTestedWhileTheSessionIsRenewedIsNotReported)
{
    const JsonObject grant = offerToSelf("g-recovery", JsonArray{"read", "recovery"});
    ASSERT_EQ(failureOf(OrganizationSharing::respondShare(connections(), organization, grant, true)), QString());
    qsizetype opened = -1;
    renewSessionWhileNative("tree_open", opened);
    EXPECT_EQ(failureOf(OrganizationSecurity::testRecoveryReadiness(connections(), organization)),
              QStringLiteral("Organization locked during operation"));
    ASSERT_GE(opened, 0) << "the boundary was being opened";

    const JsonObject ready{{"resourceId", kVaultGroup}, {"grantId", "g-recovery"}, {"epoch", 1}, {"ready", true}};
    EXPECT_EQ(run(OrganizationSecurity::testRecoveryReadiness(connections(), organization)), JsonArray{ready});
}

// A recovery share travels with the user's fresh authenticator code; without one it waits, signed,
// in its job, and the same share resumes once a code is given.
TEST_F(ShareOffersTest, ARecoveryShareIsDeliveredOnlyWithAFreshCode)
{
    const QSet<QString> recovery{"read", "recovery"};
    EXPECT_EQ(failureOf(OrganizationSharing::offerShare(connections(), organization, kVaultGroup, memberId, recovery)),
              QString::fromLatin1(OrganizationSharing::kRecoveryCodeRequired));
    ASSERT_NE(job(), nullptr);
    const JsonValue signedOffer = job()->value("offer")["signed"];
    EXPECT_TRUE(signedOffer.isText());
    EXPECT_TRUE(posts("/v1/grants").empty());

    ShareOptions options;
    options.code = nextCode();
    EXPECT_EQ(failureOf(OrganizationSharing::offerShare(connections(), organization, kVaultGroup, memberId, recovery, options)),
              QString());
    const std::vector<zrtest::LoggedRequest> sent = posts("/v1/grants");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(JsonValue(signedOf(sent[0])), signedOffer) << "the offer signed before is the one delivered";
    EXPECT_EQ(strictJsonDecode(QString::fromUtf8(sent[0].body))["code"], JsonValue(*options.code));
    EXPECT_EQ(memberGrant()->value("rights"), JsonValue(JsonArray{"read", "recovery"}));
}

// Under two-person approval a recovery offer without an approved proposal is refused before any
// key is made, and nothing is signed or offered.
TEST_F(ShareOffersTest, ARecoveryOfferWaitsForTheApprovalThePolicyAsksFor)
{
    journalStatement("organization.security-policy",
                     {{"baseRevision", 0}, {"twoPersonApproval", true}, {"authorityProtocol", 3}});
    ASSERT_EQ(load(), QString());
    const qsizetype signatures = nativeOps.count("remote_sign");
    ShareOptions options;
    options.code = nextCode();
    EXPECT_EQ(failureOf(OrganizationSharing::offerShare(connections(), organization, kVaultGroup, memberId,
                                                        QSet<QString>{"read", "recovery"}, options)),
              "SECURITY: Missing, reused or mismatched two-person approval");
    EXPECT_EQ(job(), nullptr);
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
    EXPECT_TRUE(posts("/v1/keys/rotate").empty());
    EXPECT_FALSE(memberGrant());
}

// The checks an offer makes before it prepares anything.
TEST_F(ShareOffersTest, AnOfferIsRefusedBeforeAnyJobWhenItCannotStart)
{
    struct Case {
        const char* name;
        QString item;
        QString recipient;
        QSet<QString> rights;
        QString failure;
    };
    const Case cases[] = {
        {"an item that is not loaded", "gone", memberId, {"read"}, "The item is no longer available"},
        {"oneself", kVaultGroup, identityId(), {"read"}, "Choose another identity"},
        {"recovery with write", kVaultGroup, memberId, {"recovery", "write"},
         "An organization owner with current key custody must provision recovery access"},
        {"a right nobody has", kVaultGroup, memberId, {"read", "unheard"}, "You cannot grant these permissions"},
        {"a removed member", kVaultGroup, peerId(), {"read"}, "Sharing is blocked for a suspended or removed member"},
    };
    journalStatement("membership.change", {{"identityId", peerId()}, {"role", "removed"}});
    server->seed().member(kOrganizationId, peerId(), "removed");
    ASSERT_EQ(load(), QString());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(OrganizationSharing::offerShare(connections(), organization, c.item, c.recipient, c.rights)),
                  c.failure);
        EXPECT_EQ(job(), nullptr);
    }
    EXPECT_TRUE(posts("/v1/keys/rotate").empty());
}

// A revocation the server lists that cannot be authenticated leaves unknown who still holds the
// group: nothing is prepared, signed or offered until it is resolved.
TEST_F(ShareOffersTest, AnOfferWaitsWhileRevocationEvidenceCannotBeAuthenticated)
{
    listUnauthenticatedRevocation(memberId);
    const qsizetype signatures = nativeOps.count("remote_sign");
    EXPECT_EQ(offer(), QStringLiteral("Resolve invalid revocation evidence before sharing."));
    EXPECT_TRUE(organization->authorizationIncomplete());
    EXPECT_EQ(job(), nullptr);
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
    EXPECT_TRUE(posts("/v1/keys/rotate").empty());
    EXPECT_TRUE(posts("/v1/grants").empty());
}

// The group's key custody was reassigned to the member, who holds it under a permanent owner
// grant: this identity, though it still holds sharing rights, cannot make the fresh keys a new
// recipient needs, so it signs and offers nothing.
TEST_F(ShareOffersTest, OnlyTheItemsKeyCustodianSharesIt)
{
    reassignGroupCustodyTo(memberId);
    ASSERT_EQ(load(), QString());
    ASSERT_EQ(OrganizationSecurity::currentCustodian(*organization, kVaultGroup), memberId);

    const qsizetype signatures = nativeOps.count("remote_sign");
    EXPECT_EQ(offer(), QStringLiteral("Ask the original key custodian to share this item. New recipients require fresh "
                                      "keys for the item and its inheriting contents."));
    EXPECT_EQ(job(), nullptr);
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
    EXPECT_TRUE(posts("/v1/keys/rotate").empty());
    EXPECT_TRUE(posts("/v1/grants").empty());
}

// The custody moved to the member after this identity prepared its share and before the run
// re-keyed anything: the resumed run makes no keys for items whose custodian is someone else.
TEST_F(ShareOffersTest, APreparedShareIsNotRotatedOnceItsCustodyMovedToAnother)
{
    ASSERT_TRUE(prepareShareBeforeAnyNewKey());
    reassignGroupCustodyTo(memberId);
    const std::size_t rotations = posts("/v1/keys/rotate").size();
    const qsizetype signatures = nativeOps.count("remote_sign");
    EXPECT_EQ(failureOf(OrganizationRotation::rotateSharedKeys(connections(), organization, std::nullopt)),
              QStringLiteral("Every inheriting item must be rotated by its original key custodian before sharing."));
    EXPECT_EQ(OrganizationSecurity::currentCustodian(*organization, kVaultGroup), memberId);
    EXPECT_EQ(posts("/v1/keys/rotate").size(), rotations);
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
    EXPECT_TRUE(posts("/v1/grants").empty());
}

// This device signed its own suspension (the post has not gone through) after preparing the share
// and before any key was renewed: the group's items wait for an active, unsuspended custodian, so
// the prepared offer is not delivered over keys that were never renewed. The batch signed before
// the suspension is only sent again as it was; nothing new is signed.
TEST_F(ShareOffersTest, APreparedShareIsNotDeliveredWhileItsItemsWaitForRotation)
{
    ASSERT_TRUE(prepareShareBeforeAnyNewKey());
    suspendSelfBeforePosting();
    const qsizetype signatures = nativeOps.count("remote_sign");
    EXPECT_EQ(failureOf(OrganizationRotation::rotateSharedKeys(connections(), organization, std::nullopt)),
              QStringLiteral("Some items still require key rotation before sharing."));
    ASSERT_NE(job(), nullptr);
    EXPECT_TRUE(job()->value("share").isObject());
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
    for (const zrtest::LoggedRequest& sent : posts("/v1/keys/rotate"))
        EXPECT_EQ(signedOf(sent), signedOf(posts("/v1/keys/rotate").front()));
    EXPECT_TRUE(posts("/v1/grants").empty());
}

// The group was rotated elsewhere while the share's first batch waited: the run sets that batch
// aside and pauses the group's family for the user, and the prepared offer is not delivered over
// keys it never renewed.
TEST_F(ShareOffersTest, APreparedShareIsNotDeliveredWhileItsFamilyIsPaused)
{
    ASSERT_TRUE(prepareShareBeforeAnyNewKey());
    rotateGroup();
    EXPECT_EQ(failureOf(OrganizationRotation::rotateSharedKeys(connections(), organization, std::nullopt)), QString());
    ASSERT_NE(job(), nullptr);
    EXPECT_TRUE(job()->value("share").isObject());
    for (const QString& id : {kVaultGroup, QStringLiteral("r1"), QStringLiteral("r2")})
        EXPECT_EQ(job()->value("itemErrors")[id],
                  JsonValue(QStringLiteral("A revision in this key family changed. The original wrapping keys are "
                                           "retained; resume to rotate the authenticated revision.")))
            << id.toStdString();
    EXPECT_TRUE(posts("/v1/grants").empty());
}

// The share's first batch is committed, naming the share, when the group above the shared one is
// exposed: the share is abandoned on the server with the user's code, not dropped from the job
// while its committed preparation keeps every device from editing the items.
TEST_F(ShareOffersTest, AGroupExposedAboveACommittedSharePreparationAbandonsTheShare)
{
    addGroup("sub", kVaultGroup, "Sub");
    for (int index = 0; index < 11; ++index)
        addRecord(QStringLiteral("s%1").arg(index), "sub", QStringLiteral("Item %1").arg(index));
    journalStatement("grant.offer", {{"id", "grant-above"},
                                     {"resourceId", kVaultGroup},
                                     {"recipientId", memberId},
                                     {"rights", JsonArray{"read"}}});
    ASSERT_EQ(load(), QString());

    auto sharing = settle(OrganizationSharing::offerShare(connections(), organization, "sub", memberId,
                                                          QSet<QString>{"read"}, ShareOptions{}));
    const zrtest::FaultMatch authorization{"GET", "/v1/scopes/.*/authorization", {}, {}, {}};
    bool revoked = false;
    while (!sharing.isReady()) {
        const std::shared_ptr<zrtest::Gate> gate = server->faults().on(authorization).hold();
        waitUntil([&] { return gate->arrived() || sharing.isReady(); });
        if (!gate->arrived())
            break;
        if (!revoked && job() && !job()->value("completed").toObject().isEmpty()) {
            journalStatement("grant.revoke", {{"id", "grant-above"}});
            revoked = true;
        }
        gate->release();
    }
    server->faults().clear();
    EXPECT_TRUE(revoked);
    EXPECT_EQ(settledFailure(std::move(sharing)),
              QStringLiteral("The prepared share can no longer be delivered (ancestor_key_rotation_required). Use "
                             "\"Cancel pending share\" with a fresh authenticator code; the affected items are "
                             "repaired afterwards and can be shared again."));
    ASSERT_NE(job(), nullptr);
    EXPECT_TRUE(job()->value("share").isObject());
    EXPECT_EQ(job()->value("shareAbandonRequired")["reason"], JsonValue("ancestor_key_rotation_required"));
    EXPECT_TRUE(posts("/v1/grants").empty());
}

// The server refuses the offer because keys it was made on were exposed meanwhile: the run goes
// back to its items, and with nothing left to renew the share is offered again and delivered.
TEST_F(ShareOffersTest, AnOfferRefusedForExposedKeysIsOfferedAgainAfterTheItemsAreJudged)
{
    server->rotations().refuseOffers("rotation_keys_exposed", 1);
    EXPECT_EQ(offer(), QString());
    EXPECT_EQ(posts("/v1/grants").size(), 2u);
    EXPECT_EQ(job(), nullptr);
}

// The items' keys were renewed for the share, but the offer's post did not go through; then this
// device signed its own suspension, which exposes the renewed keys again. The prepared offer is
// not delivered over them: the run is told to renew the keys first.
TEST_F(ShareOffersTest, APreparedShareWhoseRenewedKeysWereExposedIsNotDelivered)
{
    zrtest::FaultMatch grants;
    grants.method = "POST";
    grants.path = "/v1/grants";
    server->faults().on(grants).reply(503, JsonObject{{"error", "unavailable"}});
    EXPECT_NE(offer(), QString());
    server->faults().clear();
    ASSERT_NE(job(), nullptr);
    ASSERT_TRUE(job()->value("share").isObject());
    ASSERT_FALSE(job()->value("completed").toObject().isEmpty()) << "the keys were renewed";
    suspendSelfBeforePosting();
    const std::size_t grantPosts = posts("/v1/grants").size();
    const qsizetype signatures = nativeOps.count("remote_sign");
    EXPECT_EQ(failureOf(OrganizationSharing::finishPreparedShare(connections(), organization, organization->resources,
                                                                 std::nullopt)),
              QStringLiteral("Server request failed: rotation_keys_exposed (409)"));
    EXPECT_EQ(posts("/v1/grants").size(), grantPosts);
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
    ASSERT_NE(job(), nullptr);
    EXPECT_TRUE(job()->value("share").isObject());
}

}  // namespace
}  // namespace quorvane::test
