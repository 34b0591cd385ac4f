// Trust on first use of the authority and of root keys, against the test server's directory: a
// pin is set once and then only confirmed, and a failure changes and saves nothing. Also the
// member authority check and the rules the authorization load applies to a fresh document.
#include "tests/organization/workspace_fixture.h"

#include "app/organization/authority/organization_trust.h"
#include "app/organization/rules/authority_pinning.h"

namespace quorvane::test {
namespace {

using namespace OrganizationTrust;

const QString kKeyChanged = QStringLiteral("SECURITY: Pinned identity key changed");
const QString kAuthorityChanged = QStringLiteral("SECURITY: Organization authority changed");

class AuthorityPinningTest : public WorkspaceTest {
public:
    PeerIdentity peer;
    PeerIdentity stranger;

    void SetUp() override
    {
        WorkspaceTest::SetUp();
        publishPeer(peer);
        publishPeer(stranger);
    }

    JsonValue pinnedRoot(const QString& identityId) { return workspace->trust->value("roots")[identityId]; }
    JsonValue storedTrust() { return OrganizationTrust::unpackTrust(storedTrustPlaintext()); }

    void pinRootDirectly(const QString& identityId, const QString& rootKey)
    {
        run(loadTrust(connections(), workspace));
        workspace->trust->find("roots")->toObject().insert(identityId, rootKey);
    }
};

TEST_F(AuthorityPinningTest, AnIdentitysRootKeyIsPinnedFromItsDirectoryEntryAndSaved)
{
    run(pinIdentity(connections(), workspace, peer.identity.identityId));
    EXPECT_EQ(pinnedRoot(peer.identity.identityId), JsonValue(peer.identity.text));
    EXPECT_EQ(storedTrust()["roots"][peer.identity.identityId], JsonValue(peer.identity.text));

    // Pinning again confirms: the directory is asked again, the pin stays.
    run(pinIdentity(connections(), workspace, peer.identity.identityId));
    EXPECT_EQ(server->inspect().count("GET", "/v1/identities/" + peer.identity.identityId.toStdString()), 2);
    EXPECT_EQ(pinnedRoot(peer.identity.identityId), JsonValue(peer.identity.text));
}

TEST_F(AuthorityPinningTest, ARootKeyOtherThanThePinnedOneFailsAndNothingIsReplacedOrSaved)
{
    pinRootDirectly(peer.identity.identityId, stranger.identity.text);
    const int seals = opsNamed("seal");
    EXPECT_EQ(failureOf(pinIdentity(connections(), workspace, peer.identity.identityId)), kKeyChanged);
    EXPECT_EQ(pinnedRoot(peer.identity.identityId), JsonValue(stranger.identity.text));
    EXPECT_EQ(opsNamed("seal"), seals);
    EXPECT_FALSE(trustRow());

    // Through trustAuthority as well: the authority stays unset.
    EXPECT_EQ(failureOf(trustAuthority(connections(), workspace, peer.identity.identityId)), kKeyChanged);
    EXPECT_TRUE(workspace->trust->value("authority").isNull());
    EXPECT_FALSE(trustRow());
}

// A trust document whose pinned roots are not a map is damaged: nothing is pinned into it or saved.
TEST_F(AuthorityPinningTest, RootsThatAreNotAMapPinNothing)
{
    run(loadTrust(connections(), workspace));
    workspace->trust->insert("roots", JsonArray{peer.identity.text});
    EXPECT_EQ(failureOf(pinIdentity(connections(), workspace, peer.identity.identityId)),
              "The trust document's roots is not a map");
    EXPECT_EQ(workspace->trust->value("roots"), JsonValue(JsonArray{peer.identity.text}));
    EXPECT_FALSE(trustRow());
}

TEST_F(AuthorityPinningTest, AFailedDirectoryFetchPinsNothing)
{
    const PeerIdentity unknown;  // not on the server
    EXPECT_FALSE(failureOf(trustAuthority(connections(), workspace, unknown.identity.identityId)).isEmpty());
    EXPECT_TRUE(workspace->trust->value("authority").isNull());
    EXPECT_TRUE(pinnedRoot(unknown.identity.identityId).isNull());
    EXPECT_FALSE(trustRow());
}

TEST_F(AuthorityPinningTest, TheAuthorityIsPinnedOnceAndThenOnlyConfirmed)
{
    run(trustAuthority(connections(), workspace, peer.identity.identityId));
    EXPECT_EQ(workspace->trust->value("authority"), JsonValue(peer.identity.identityId));
    EXPECT_EQ(pinnedRoot(peer.identity.identityId), JsonValue(peer.identity.text));
    EXPECT_EQ(storedTrust()["authority"], JsonValue(peer.identity.identityId));

    run(trustAuthority(connections(), workspace, peer.identity.identityId));
    EXPECT_EQ(workspace->trust->value("authority"), JsonValue(peer.identity.identityId));

    const int fetches = server->inspect().count("GET", "/v1/identities/" + stranger.identity.identityId.toStdString());
    EXPECT_EQ(failureOf(trustAuthority(connections(), workspace, stranger.identity.identityId)), kAuthorityChanged);
    EXPECT_EQ(workspace->trust->value("authority"), JsonValue(peer.identity.identityId));
    EXPECT_EQ(storedTrust()["authority"], JsonValue(peer.identity.identityId));
    // Refused before anything of the other identity is fetched or pinned.
    EXPECT_EQ(server->inspect().count("GET", "/v1/identities/" + stranger.identity.identityId.toStdString()), fetches);
    EXPECT_TRUE(pinnedRoot(stranger.identity.identityId).isNull());

    // The pin survives a lock: the next session reads it from the stored row.
    lockWorkspace();
    EXPECT_EQ(failureOf(trustAuthority(connections(), workspace, stranger.identity.identityId)), kAuthorityChanged);
}

TEST_F(AuthorityPinningTest, OfTwoAuthoritiesPinnedAtOnceOneHoldsAndTheOtherFails)
{
    run(loadTrust(connections(), workspace));
    auto first = settle(trustAuthority(connections(), workspace, peer.identity.identityId));
    auto second = settle(trustAuthority(connections(), workspace, stranger.identity.identityId));
    const Done firstDone = QCoro::waitFor(std::move(first));
    const Done secondDone = QCoro::waitFor(std::move(second));
    ASSERT_NE(bool(firstDone.failure), bool(secondDone.failure));
    try {
        std::rethrow_exception(firstDone.failure ? firstDone.failure : secondDone.failure);
    } catch (const QuorvaneError& error) {
        EXPECT_EQ(error.message(), kAuthorityChanged);
    }
    const QString winner = firstDone.failure ? stranger.identity.identityId : peer.identity.identityId;
    EXPECT_EQ(workspace->trust->value("authority"), JsonValue(winner));
    EXPECT_EQ(storedTrust()["authority"], JsonValue(winner));
}

TEST_F(AuthorityPinningTest, APersonalSharingWorkspaceKeepsNoLegacyGrantPins)
{
    run(loadTrust(connections(), workspace));
    workspace->trust->insert("legacyGrantPins", JsonObject{{"g1", "p1"}});
    seedLegacyGrantPins(*workspace);
    EXPECT_FALSE(workspace->trust->contains("legacyGrantPins"));
}

// --- Member rows against the journal ----------------------------------------------------------

TEST(MemberAuthorityTest, AMemberRowMustAgreeWithTheSignedJournal)
{
    OrganizationAccess access(QStringLiteral("https://o.test"), QStringLiteral("org"), QStringLiteral("srv"));
    access.trust = JsonObject{{"authorityJournal", JsonObject{
        {"roles", JsonObject{{"own", "owner"}, {"adm", "admin"}, {"mem", "member"}, {"gone", "removed"}, {"sus", "member"}}},
        {"suspended", JsonObject{{"sus", JsonObject{{"revision", 3}}}}},
    }}};
    const auto row = [](const char* id, const char* role, bool active, JsonValue suspended = false) {
        return JsonObject{{"identityId", id}, {"role", role}, {"active", active}, {"suspended", suspended}};
    };
    struct Case {
        const char* name;
        JsonObject row;
        bool agrees;
    };
    const std::vector<Case> cases{
        {"owner", row("own", "owner", true), true},
        {"administrator", row("adm", "admin", true), true},
        {"removed member inactive", row("gone", "removed", false), true},
        {"suspended member shown suspended", row("sus", "member", true, true), true},
        {"member shown suspended the journal does not suspend", row("mem", "member", true, true), true},
        {"role differs", row("adm", "owner", true), false},
        {"removed member shown active", row("gone", "removed", true), false},
        {"active member shown inactive", row("mem", "member", false), false},
        {"suspended member not shown suspended", row("sus", "member", true, false), false},
        {"suspension as text", row("sus", "member", true, "true"), false},
        {"active as text", JsonObject{{"identityId", "mem"}, {"role", "member"}, {"active", "true"}}, false},
        {"identity the journal does not know", row("new", "member", true), false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        try {
            verifyMemberAuthority(access, item.row);
            EXPECT_TRUE(item.agrees);
        } catch (const StateError& error) {
            EXPECT_FALSE(item.agrees);
            EXPECT_EQ(error.message(), QStringLiteral("SECURITY: Organization membership disagrees with its signed authority history"));
        }
    }
    access.trust.reset();
    EXPECT_THROW(verifyMemberAuthority(access, row("own", "owner", true)), StateError);
}

// --- Rules of the authorization load ------------------------------------------------------------

TEST(AuthorizationLoadRulesTest, LegacyGrantPinsAreSeededOnceInOrganizationsAndDroppedInPersonalScopes)
{
    OrganizationAccess access(QStringLiteral("https://o.test"), QStringLiteral("org"), QStringLiteral("srv"));
    access.trust = JsonObject{{"grantHistory", JsonObject{{"g1", JsonObject{{"_proof", "p1"}}},
                                                          {"g2", JsonObject{{"_proof", 2}}},
                                                          {"g3", "odd"}}}};
    seedLegacyGrantPins(access);
    EXPECT_EQ(access.trust->value("legacyGrantPins"), JsonValue(JsonObject{{"g1", "p1"}}));
    access.trust->insert("grantHistory", JsonObject{{"g4", JsonObject{{"_proof", "p4"}}}});
    seedLegacyGrantPins(access);
    EXPECT_EQ(access.trust->value("legacyGrantPins"), JsonValue(JsonObject{{"g1", "p1"}}));

    OrganizationAccess bare(QStringLiteral("https://o.test"), QStringLiteral("org2"), QStringLiteral("srv"));
    bare.trust = JsonObject();
    seedLegacyGrantPins(bare);
    EXPECT_EQ(bare.trust->value("legacyGrantPins"), JsonValue(JsonObject()));
}

TEST(AuthorizationLoadRulesTest, TheUpgradeNoticesGoOnlyUnderTheOrderedAccessProtocolWithoutMigration)
{
    const QString upgrade = QStringLiteral("Older personal sharing needs an upgrade. Open Personal sharing and choose "
                                           "Upgrade older sharing, then resume sync.");
    const QString owner = QStringLiteral("The owner must upgrade older sharing before this item can be opened. Ask the "
                                         "owner to choose Upgrade older sharing in Personal sharing.");
    const QString other = QStringLiteral("Item r1 could not be decrypted and was hidden.");
    struct Case {
        JsonObject document;
        bool dropped;
    };
    for (const Case& item : std::vector<Case>{{JsonObject{{"accessProtocol", 2}}, true},
                                              {JsonObject{{"accessProtocol", 2}, {"migrationRequired", false}}, true},
                                              {JsonObject{{"accessProtocol", 2}, {"migrationRequired", true}}, false},
                                              {JsonObject{{"accessProtocol", 1}}, false},
                                              {JsonObject{{"accessProtocol", "2"}}, false}}) {
        OrganizationAccess access(QStringLiteral("https://o.test"), QStringLiteral("org"), QStringLiteral("srv"));
        access.notices = QStringList{upgrade, other, owner, upgrade};
        applyUpgradeNoticeRule(access, item.document);
        EXPECT_EQ(access.notices, (item.dropped ? QStringList{other} : QStringList{upgrade, other, owner, upgrade}))
            << jsonEncode(item.document).toStdString();
    }
}

TEST(AuthorizationLoadRulesTest, GrantIndexRevocationProofsSweepAndUnpositionedPlaceholders)
{
    OrganizationAccess access(QStringLiteral("https://o.test"), QStringLiteral("org"), QStringLiteral("srv"));
    const JsonObject offer{{"data", JsonObject{{"recipientId", "bob"}, {"resourceId", "r1"}}}, {"_proof", "p"}};
    indexGrantOffer(access, offer);
    indexGrantOffer(access, offer);
    EXPECT_EQ(access.grantIndex.value("bob/r1").size(), 2);

    const JsonObject document{{"grants", JsonArray{JsonObject{{"id", "a"}, {"revocationProof", "t"}},
                                                   JsonObject{{"id", "b"}, {"revocationProof", nullptr}},
                                                   JsonObject{{"id", "c"}}}}};
    const JsonArray revoking = grantsWithRevocationProofs(document);
    ASSERT_EQ(revoking.size(), 1);
    EXPECT_EQ(revoking[0]["id"], JsonValue("a"));

    const QString undated = unsignedToken(JsonObject{{"op", "grant.revoke"}, {"data", JsonObject{{"id", "g-known"}}}});
    const QString undatedOther = unsignedToken(JsonObject{{"op", "grant.revoke"}, {"data", JsonObject{{"id", "g-other"}}}});
    const QString dated = unsignedToken(
        JsonObject{{"op", "grant.revoke"}, {"data", JsonObject{{"id", "g-known"}, {"authorityRevision", 4}}}});
    access.trust = JsonObject{{"revoked", JsonObject{
        {"g1", JsonObject{{"proof", undated}}},
        {"g2", JsonObject{{"proof", undatedOther}}},
        {"g3", JsonObject{{"proof", dated}}},
        {"g4", JsonObject{{"proof", "not a token"}}},
        {"g5", JsonObject{{"effectiveFromBeginning", true}}},
    }}};
    const JsonArray swept = sweepRevoked(access, [](const QString& grantId) { return grantId == "g-known"; });
    EXPECT_EQ(swept, (JsonArray{JsonObject{{"proof", undated}}, JsonObject{{"proof", "not a token"}}}));
    EXPECT_EQ(access.trust->value("revoked").toObject().keys(), (QList<QString>{"g2", "g3", "g5"}));

    const JsonObject revocation{{"proof", "t2"}, {"certificate", "c2"}};
    rememberUnpositionedRevocation(access, "g6", revocation);
    rememberUnpositionedRevocation(access, "g3", revocation);
    EXPECT_EQ(access.trust->value("revoked")["g6"],
              JsonValue(JsonObject{{"proof", "t2"}, {"certificate", "c2"}, {"unpositioned", true}}));
    EXPECT_EQ(access.trust->value("revoked")["g3"], JsonValue(JsonObject{{"proof", dated}}));
}

}  // namespace
}  // namespace quorvane::test
