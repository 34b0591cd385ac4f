// Grant loading end to end: the organization's paged grant list is verified grant by grant after
// a real authorization load; valid grants of every kind stay, a grant of another scope is dropped
// silently, each mutated grant is hidden behind its sentence, an expired grant stays marked
// revoked and its expiry is remembered in the saved trust document; and the end of a personal
// share closes its workspace while every other refusal passes through.

#include "tests/organization/sharing_road_fixture.h"

#include "app/organization/sharing/grants.h"
#include "app/organization/sharing/share_mutation.h"

namespace quorvane::test {
namespace {

using namespace OrganizationSharing;

QString hidden(const QString& id)
{
    return QStringLiteral("Sharing offer ") + id + QStringLiteral(" failed validation and was hidden.");
}

class GrantLoadingTest : public SharingRoadTest {
public:
    // A grant of the root group from this identity to the peer, its offer journaled (or, with
    // `byPeer`, from the peer to this identity); `changes` edit the listed record afterwards.
    JsonObject offer(const QString& id, const JsonObject& extra = {}, bool byPeer = false, bool journaled = true)
    {
        JsonObject data{{"id", id},
                        {"resourceId", kRootGroup},
                        {"recipientId", byPeer ? identityId() : peerId()},
                        {"rights", JsonArray{"read"}},
                        {"offer", "sealed-" + id},
                        {"epoch", 1}};
        for (const auto& [key, value] : extra)
            data.insert(key, value);
        const QString proof = journaled ? journalStatement("grant.offer", data, byPeer)
                                        : signWithDevice("grant.offer", positioned(data));
        JsonObject grant{{"id", id},
                         {"scopeId", kOrganizationId},
                         {"resourceId", kRootGroup},
                         {"senderId", byPeer ? peerId() : identityId()},
                         {"recipientId", byPeer ? identityId() : peerId()},
                         {"rights", JsonArray{"read"}},
                         {"epoch", 1},
                         {"offer", "sealed-" + id},
                         {"proof", proof},
                         {"state", "pending"},
                         {"active", true}};
        if (extra.contains("expiresAt"))
            grant.insert("expiresAt", extra.value("expiresAt"));
        return grant;
    }

    void list(const JsonObject& grant) { server->seed().grant(grant); }

    QString load() { return failureOf(loadGrants(connections(), organization)); }

    QStringList listedIds() const
    {
        QStringList ids;
        for (const JsonValue& grant : organization->grants)
            ids.append(grant["id"].toText());
        return ids;
    }

    JsonObject listed(const QString& id) const
    {
        for (const JsonValue& grant : organization->grants) {
            if (grant["id"] == JsonValue(id))
                return grant.toObject();
        }
        return {};
    }
};

TEST_F(GrantLoadingTest, ValidGrantsOfEveryKindStayAndEachMutatedOneIsHiddenBehindItsSentence)
{
    list(JsonObject{{"id", "initial-" + kRootGroup}, {"scopeId", kOrganizationId}, {"resourceId", kRootGroup},
                    {"senderId", identityId()},      {"recipientId", identityId()}, {"rights", JsonArray{"owner"}},
                    {"epoch", 1},                    {"offer", ""},                 {"proof", rootCreation},
                    {"state", "accepted"}});
    list(offer("a-pending"));
    JsonObject accepted = offer("b-accepted");
    accepted.insert("state", "accepted");
    accepted.insert("acceptedEnvelope", "envelope-b");
    accepted.insert("acceptanceProof", peer.sign(server->origin(), "grant.accept",
                                                 {{"id", "b-accepted"}, {"epoch", 1}, {"envelope", "envelope-b"}}));
    list(accepted);

    JsonObject moreRights = offer("m-rights");
    moreRights.insert("rights", JsonArray{"read", "write"});
    list(moreRights);
    list(offer("m-unjournaled", {}, false, false));
    JsonObject keyed = offer("m-key");
    keyed.insert("offer", "another-offer");
    list(keyed);
    JsonObject ownerWithOffer{{"id", "initial-other"}, {"scopeId", kOrganizationId}, {"resourceId", "other"},
                              {"senderId", identityId()}, {"recipientId", identityId()}, {"rights", JsonArray{"owner"}},
                              {"epoch", 1},  {"offer", ""}, {"proof", rootCreation}, {"state", "accepted"}};
    list(ownerWithOffer);
    // The peer holds no right on the root group, so it cannot have shared it.
    list(offer("p-untrusted", {}, true));

    // The list also carries a grant of another scope, after the others.
    server->faults().on(match("GET", "/v1/grants")).mutate([](JsonObject& reply) {
        JsonArray items = reply.value("items").toList();
        JsonObject foreign = items.first().toObject();
        foreign.insert("id", "zz-foreign");
        foreign.insert("scopeId", "fedcba9876543210fedcba9876543210");
        items.append(foreign);
        reply.insert("items", items);
        reply.insert("cursor", "zz-foreign");
    });

    ASSERT_EQ(load(), "");
    EXPECT_EQ(listedIds(), QStringList({"a-pending", "b-accepted", "initial-" + kRootGroup}));
    for (const char* id : {"m-rights", "m-unjournaled", "m-key", "initial-other", "p-untrusted"})
        EXPECT_TRUE(organization->notices.contains(hidden(QString::fromLatin1(id)))) << id;
    for (const QString& notice : organization->notices)
        EXPECT_FALSE(notice.contains("zz-foreign")) << notice.toStdString();
    EXPECT_EQ(listed("b-accepted").value("state"), JsonValue("accepted"));
    EXPECT_NE(listed("a-pending").value("active"), JsonValue(false));

    // A failed read leaves the list as it was.
    server->faults().on(match("GET", "/v1/grants")).reply(500, JsonObject{{"error", "unavailable"}});
    EXPECT_EQ(load(), QStringLiteral("Server request failed: unavailable (500)"));
    EXPECT_EQ(listedIds(), QStringList({"a-pending", "b-accepted", "initial-" + kRootGroup}));
}

// A sender who may share reaches no further than its own rights: an offer of a right it does not
// hold is hidden; a grant whose revocation the journal holds stays listed but revoked, whatever
// state the server gives it.
TEST_F(GrantLoadingTest, OffersBeyondTheSendersRightsAreHiddenAndJournaledRevocationsHold)
{
    const auto withRights = [](JsonObject grant, const JsonArray& rights) {
        grant.insert("rights", rights);
        return grant;
    };
    list(withRights(offer("c-share", {{"rights", JsonArray{"read", "share"}}}), JsonArray{"read", "share"}));
    list(offer("p-within", {}, true));
    list(withRights(offer("p-beyond", {{"rights", JsonArray{"read", "write"}}}, true), JsonArray{"read", "write"}));
    list(offer("r-revoked"));
    journalStatement("grant.revoke", {{"id", "r-revoked"}});

    ASSERT_EQ(load(), "");
    EXPECT_EQ(listedIds(), QStringList({"c-share", "p-within", "r-revoked"}));
    EXPECT_TRUE(organization->notices.contains(hidden("p-beyond")));
    EXPECT_EQ(listed("r-revoked").value("state"), JsonValue("revoked"));
    EXPECT_EQ(listed("r-revoked").value("active"), JsonValue(false));
    EXPECT_NE(listed("p-within").value("active"), JsonValue(false));
}

// A lock while a grant that then fails validation is verified ends the load: it is not taken for
// that grant's own failure, and the grants verified before it are not kept for the locked workspace.
TEST_F(GrantLoadingTest, ALockWhileAGrantIsVerifiedEndsTheLoadAndKeepsNoGrant)
{
    list(offer("a-pending"));
    list(offer("m-unjournaled", {}, false, false));
    // Locked while the second grant listed, the one that fails validation, is verified.
    int verifications = 0;
    store->security().setRequestHook([&](SecurityCore::NativeStage stage, const QString& op) {
        if (stage == SecurityCore::NativeStage::SentToWorker && op == QLatin1String("remote_verify")
            && server->inspect().count("GET", "/v1/grants") > 0 && ++verifications == 2)
            connections().lock(*organization);
    });
    EXPECT_EQ(load(), QStringLiteral("Organization locked during operation"));
    store->security().setRequestHook({});
    EXPECT_EQ(verifications, 2);
    EXPECT_TRUE(organization->grants.isEmpty());
    EXPECT_FALSE(organization->notices.contains(hidden("m-unjournaled")));
}

TEST_F(GrantLoadingTest, GrantsWaitingForTheSharingUpgradeShowItsSentenceOnce)
{
    for (const char* id : {"u-first", "u-second", "u-third"}) {
        JsonObject grant = offer(QString::fromLatin1(id));
        grant.insert("authorizationUpgradeRequired", true);
        list(grant);
    }
    ASSERT_EQ(load(), "");
    EXPECT_TRUE(listedIds().isEmpty());
    EXPECT_EQ(organization->notices,
              QStringList({QStringLiteral("The owner must upgrade older sharing before this item can be opened. Ask the "
                                          "owner to choose Upgrade older sharing in Personal sharing.")}));
}

TEST_F(GrantLoadingTest, AnExpiredGrantStaysMarkedRevokedAndItsExpiryIsRemembered)
{
    const qint64 past = store->security().serverNow(server->origin()).toSecsSinceEpoch() - 600;
    list(offer("e-expired", {{"expiresAt", past}}));
    ASSERT_EQ(load(), "");
    EXPECT_EQ(listedIds(), QStringList({"e-expired"}));
    EXPECT_EQ(listed("e-expired").value("active"), JsonValue(false));
    EXPECT_EQ(listed("e-expired").value("state"), JsonValue("revoked"));
    // Only the client's copy is marked; the server's record is unchanged.
    EXPECT_EQ(server->inspect().grant("e-expired")->value("state"), JsonValue("pending"));

    // The saved trust document keeps the expiry for the next load after a lock.
    connections().lock(*organization);
    waitUntil([&] { return !organization->revokePending; });
    organization = &unlock(orgDeviceId());
    ASSERT_EQ(load(), "");
    EXPECT_TRUE(organization->trust->value("expiredGrants").toObject().contains("e-expired"));
    EXPECT_EQ(listed("e-expired").value("state"), JsonValue("revoked"));
}

TEST_F(GrantLoadingTest, OffersAndTheirAnswersPostedToTheServerLoadAsTheServerKeepsThem)
{
    // This identity offers the root group to the peer through the server, which journals it.
    OrganizationRequestOptions post;
    post.method = QStringLiteral("POST");
    post.body = signedBody("grant.offer",
                           positioned({{"id", "o-offer"}, {"resourceId", kRootGroup}, {"recipientId", peerId()},
                                       {"rights", JsonArray{"read"}}, {"offer", "sealed-o"}, {"epoch", 1}}),
                           device);
    ASSERT_FALSE(call(*organization, "/v1/grants", post).failure);
    // The peer offered it back twice (its offers are listed as the server would keep them).
    list(offer("q-accepted", {}, true));
    list(offer("q-rejected", {}, true));

    const auto answer = [&](const QString& path, const QString& operation, const JsonObject& data) {
        return failureOf(shareMutation(connections(), organization, path, operation, data));
    };
    EXPECT_EQ(answer("/v1/grants/accept", "grant.accept", {{"id", "q-accepted"}, {"epoch", 1}, {"envelope", "env-q"}}), "");
    EXPECT_EQ(answer("/v1/grants/reject", "grant.reject", {{"id", "q-rejected"}}), "");
    EXPECT_EQ(answer("/v1/grants/accept", "grant.accept", {{"id", "q-rejected"}, {"epoch", 1}, {"envelope", "env"}}),
              QStringLiteral("Server request failed: grant_not_pending (409)"));
    EXPECT_EQ(answer("/v1/grants/accept", "grant.accept", {{"id", "o-offer"}, {"epoch", 1}, {"envelope", "env"}}),
              QStringLiteral("Server request failed: forbidden (403)"));
    EXPECT_EQ(answer("/v1/grants/revoke", "grant.revoke", {{"id", "o-offer"}}), "");

    EXPECT_EQ(server->inspect().grant("q-accepted")->value("state"), JsonValue("accepted"));
    EXPECT_EQ(server->inspect().grant("q-rejected")->value("state"), JsonValue("rejected"));
    EXPECT_EQ(server->inspect().grant("o-offer")->value("state"), JsonValue("revoked"));
    ASSERT_EQ(load(), "");
    // The revoked offer stays listed, inactive; the peer's offers of a group it holds no right on
    // are hidden whatever their answer.
    EXPECT_EQ(listedIds(), QStringList({"o-offer"}));
    EXPECT_EQ(listed("o-offer").value("active"), JsonValue(false));
    EXPECT_TRUE(organization->notices.contains(hidden("q-accepted")));
}

TEST_F(GrantLoadingTest, AWithdrawnPersonalShareClosesItsWorkspaceAndOtherRefusalsPassThrough)
{
    auto share = std::make_unique<OrganizationAccess>(server->origin(), QStringLiteral("personal-") + peerId(),
                                                      QStringLiteral("personal-sharing"));
    share->personalSync = &sync();
    share->trust = JsonObject{{"authority", peerId()}, {"roots", JsonObject()}, {"resources", JsonObject()},
                              {"revoked", JsonObject()}};
    OrganizationAccess* shared = &connections().addOrganization(std::move(share));
    const QString key = shared->key();
    server->faults().on(match("GET", "/v1/scopes/[^/]+/authorization")).times(2).reply(403, JsonObject{{"error", "scope_forbidden"}});
    EXPECT_EQ(failureOf(loadGrants(connections(), shared)), "");
    EXPECT_EQ(connections().organization(key), nullptr);
    EXPECT_EQ(server->inspect().count("GET", "/v1/grants"), 0);

    // The user's own personal vault is never an ended share: the refusal reaches the caller.
    auto own = std::make_unique<OrganizationAccess>(server->origin(), sync().scope(), QStringLiteral("personal-sharing"));
    own->personalSync = &sync();
    OrganizationAccess* mine = &connections().addOrganization(std::move(own));
    EXPECT_EQ(failureOf(loadGrants(connections(), mine)), QStringLiteral("Server request failed: scope_forbidden (403)"));
    EXPECT_EQ(connections().organization(mine->key()), mine);

    // Nor is any other status on another identity's share.
    auto other = std::make_unique<OrganizationAccess>(server->origin(), QStringLiteral("personal-") + peerId(),
                                                      QStringLiteral("personal-sharing"));
    other->personalSync = &sync();
    other->trust = JsonObject{{"authority", peerId()}};
    OrganizationAccess* again = &connections().addOrganization(std::move(other));
    server->faults().on(match("GET", "/v1/scopes/[^/]+/authorization")).reply(404, JsonObject{{"error", "scope_forbidden"}});
    EXPECT_EQ(failureOf(loadSharedAuthorization(connections(), again)),
              QStringLiteral("Server request failed: scope_forbidden (404)"));
    EXPECT_EQ(connections().organization(again->key()), again);

    // A 403 of another code on another identity's share, and the same refusal of an organization,
    // are no ended share either.
    server->faults().on(match("GET", "/v1/scopes/[^/]+/authorization")).reply(403, JsonObject{{"error", "forbidden"}});
    EXPECT_EQ(failureOf(loadSharedAuthorization(connections(), again)), QStringLiteral("Server request failed: forbidden (403)"));
    EXPECT_EQ(connections().organization(again->key()), again);
    server->faults().on(match("GET", "/v1/scopes/[^/]+/authorization")).always().reply(403, JsonObject{{"error", "scope_forbidden"}});
    EXPECT_EQ(failureOf(loadSharedAuthorization(connections(), organization)),
              QStringLiteral("Server request failed: scope_forbidden (403)"));
    EXPECT_EQ(connections().organization(organization->key()), organization);
}

}  // namespace
}  // namespace quorvane::test
