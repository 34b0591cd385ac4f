// Grant liveness and revocation queries over stored, already verified evidence: revocation by a
// journal position, liveness at a signed time with its tolerance, chains of derived grants,
// trusted offers and access revocations along an inheritance path.
#include "tests/organization/workspace_fixture.h"

#include "app/organization/rules/grant_queries.h"

namespace quorvane::test {
namespace {

// Tests write offers, revocations, journal entries or resource creations straight into an
// in-memory access object, ask the OrganizationTrust queries for a verdict and compare it, often
// through a table of cases. Tokens are unsigned and offers are stored as ready claims, so what is
// tested is how stored evidence is read, not how it is verified. Two scales run side by side:
// journal revisions, which are small integers, and signing times in seconds, placed around the
// fixed instant T so that boundary results don't depend on the clock. Evidence has to be stored
// before the query that should see it.
constexpr qint64 T = 1'700'000'000;

class GrantQueries : public ::testing::Test {
public:
    OrganizationAccess access{QStringLiteral("https://org.example"), QStringLiteral("org-1"), QStringLiteral("s")};

    void SetUp() override
    {
        // The three maps start empty and the authority journal is left out on purpose: it comes
        // into being on the first journal() call, which lets a test query the state before any
        // journal exists.
        access.trust = JsonObject{{"roots", JsonObject()}, {"resources", JsonObject()}, {"revoked", JsonObject()}};
    }

    // Dereferences the trust document, so it relies on SetUp having assigned one.
    JsonObject& trust() { return *access.trust; }
    // Returns a reference into the trust document itself, creating an empty map first if the key
    // is missing, so an insert on the result changes what the queries read.
    JsonObject& trustMap(const QString& key)
    {
        if (!trust().contains(key))
            trust().insert(key, JsonObject());
        return trust().find(key)->toObject();
    }
    JsonObject& journal() { return trustMap(QStringLiteral("authorityJournal")); }

    // A verified grant offer: issued at `issuedAt`, optionally expiring and derived from a parent.
    void offer(const QString& id, std::optional<qint64> issuedAt = std::nullopt,
               std::optional<qint64> expiresAt = std::nullopt, const QString& parent = {})
    {
        JsonObject data;
        if (expiresAt)
            data.insert("expiresAt", *expiresAt);
        // A grant without a parent gets no parentGrantId at all, which is what ends a chain of
        // derived grants.
        if (!parent.isEmpty())
            data.insert("parentGrantId", parent);
        JsonObject claims{{"op", "grant.offer"}, {"data", data}};
        if (issuedAt)
            claims.insert("iat", *issuedAt);
        // Stored as plain claims under the grant's id, where the queries also look up a parent by
        // its id.
        access.grantOffers.insert(id, claims);
    }

    // A revocation signed at `signedAt` on revision `revision` (none: an undated one).
    void revoke(const QString& id, std::optional<qint64> revision, qint64 signedAt = T, JsonObject extra = {})
    {
        JsonObject data{{"id", id}};
        // Leaving the key out, rather than writing null or zero, is what makes a revocation
        // undated.
        if (revision)
            data.insert("authorityRevision", *revision);
        JsonObject entry{{"proof", unsignedToken(JsonObject{{"iat", signedAt}, {"op", "grant.revoke"}, {"data", data}})},
                         {"certificate", nullptr}};
        // Extras land beside the proof, outside the signed data; effectiveFromBeginning is given
        // this way.
        for (const auto& [key, value] : extra)
            entry.insert(key, value);
        trustMap(QStringLiteral("revoked")).insert(id, entry);
    }
};

TEST_F(GrantQueries, RevocationCountsFromThePositionAfterItsRevision)
{
    // A revocation on revision 7 leaves the grant standing at position 7 and ends it from position
    // 8. The child has no revocation of its own and changes at the same positions through its
    // parent.
    offer("g7");
    revoke("g7", 7);
    offer("child", {}, {}, "g7");
    offer("undated-legacy");
    revoke("undated-legacy", std::nullopt);
    // An undated revocation of a grant recorded as accepted takes the binding revision as its
    // position: with 5 here, undated-legacy stands at 5 and is revoked at 6. A grant recorded as
    // rejected gets no such position and counts as revoked from 0.
    journal().insert("approvalBindingRevision", 5);
    journal().insert("legacyGrantStates", JsonObject{{"undated-legacy", "accepted"}, {"undated-rejected", "rejected"}});
    revoke("undated-rejected", std::nullopt);
    // The flag overrides the revision: despite revision 9, the grant is already revoked at
    // position 0.
    revoke("from-beginning", 9, T, JsonObject{{"effectiveFromBeginning", true}});
    // The two malformed entries differ: a proof that is not text does not revoke at a position,
    // while text that cannot be read as a token revokes from the start.
    trustMap("revoked").insert("no-proof", JsonObject{{"proof", 3}});
    trustMap("revoked").insert("unreadable", JsonObject{{"proof", "not a token"}});
    // Two grants naming each other as parent must not loop forever; the query ends and answers
    // revoked.
    offer("a", {}, {}, "b");
    offer("b", {}, {}, "a");

    struct Case {
        const char* grant;
        qint64 position;
        bool revoked;
    };
    const Case cases[] = {
        {"g7", 7, false},           {"g7", 8, true},
        {"child", 7, false},        {"child", 8, true},
        {"undated-legacy", 5, false}, {"undated-legacy", 6, true},
        {"undated-rejected", 0, true},
        {"from-beginning", 0, true},
        {"no-proof", 100, false},
        {"unreadable", 0, true},
        {"a", 0, true},
        {"never-revoked", 100, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OrganizationTrust::grantRevokedAt(access, c.grant, c.position), c.revoked)
            << c.grant << " at " << c.position;
    }
    EXPECT_EQ(OrganizationTrust::undatedRevocationPosition(access, "undated-legacy"), 5);
    EXPECT_FALSE(OrganizationTrust::undatedRevocationPosition(access, "undated-rejected"));
}

TEST_F(GrantQueries, RevokedNowFollowsParentsAndCountsAnyEntryAndAnyCycle)
{
    // The entry is a bare number, not an object: for this query the mere presence of an id in the
    // map is enough.
    trustMap("revoked").insert("odd", 1);
    offer("parent");
    revoke("parent", 3);
    offer("child", {}, {}, "parent");
    offer("a", {}, {}, "b");
    offer("b", {}, {}, "a");
    offer("free");
    EXPECT_TRUE(OrganizationTrust::grantRevoked(access, "odd"));
    EXPECT_TRUE(OrganizationTrust::grantRevoked(access, "child"));
    EXPECT_TRUE(OrganizationTrust::grantRevoked(access, "a"));
    EXPECT_FALSE(OrganizationTrust::grantRevoked(access, "free"));
}

TEST_F(GrantQueries, LivenessAllowsThirtySecondsEachWay)
{
    // With 30 seconds of tolerance a grant is over once its expiry plus 30 is no later than T:
    // T-30 has ended, T-29 is still live. An issue time may lie up to 30 seconds ahead, so T+30
    // passes and T+31 does not.
    offer("expires-T-30", T - 1000, T - 30);
    offer("expires-T-29", T - 1000, T - 29);
    offer("issued-T+30", T + 30);
    offer("issued-T+31", T + 31);
    offer("revoked-T-30", T - 1000);
    // Both revocations carry revision 1, so only the signing time separates them: one signed at
    // T-30 has taken effect, one signed at T-29 has not yet.
    revoke("revoked-T-30", 1, T - 30);
    offer("revoked-T-29", T - 1000);
    revoke("revoked-T-29", 1, T - 29);
    offer("from-beginning", T - 1000);
    // Signed well after T, yet the grant is not live, because the flag makes the signing time
    // irrelevant.
    revoke("from-beginning", 1, T + 1000, JsonObject{{"effectiveFromBeginning", true}});
    // Unlike the query by position, liveness fails for an entry without a usable proof.
    trustMap("revoked").insert("proofless", JsonObject{{"proof", nullptr}});
    trustMap("revoked").insert("unreadable", JsonObject{{"proof", "not a token"}});
    // This grant has no stored offer; its expiry is found in the history alone. An id with no
    // evidence anywhere, such as "unknown" below, counts as live.
    trustMap("grantHistory").insert("historic", JsonObject{{"data", JsonObject{{"expiresAt", T - 100}}}});
    offer("child-of-expired", T - 1000, {}, "expires-T-30");
    offer("child-of-live", T - 1000, {}, "expires-T-29");

    struct Case {
        const char* grant;
        bool live;
    };
    const Case cases[] = {
        {"expires-T-30", false}, {"expires-T-29", true},
        {"issued-T+30", true},   {"issued-T+31", false},
        {"revoked-T-30", false}, {"revoked-T-29", true},
        {"from-beginning", false}, {"proofless", false},
        {"unreadable", false},
        {"historic", false},     {"unknown", true},
        {"child-of-expired", false}, {"child-of-live", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrganizationTrust::grantLiveAt(access, c.grant, T), c.live) << c.grant;
}

TEST_F(GrantQueries, AChainOfSixtyFourGrantsCanBeLiveAndOfSixtyFiveCannot)
{
    for (int length : {64, 65}) {
        // Clears the previous chain. Each grant names the next as its parent and the last names
        // none, so the query on the first has to walk the full length: 64 grants pass, 65 exceed
        // the limit.
        access.grantOffers = {};
        for (int i = 1; i <= length; ++i)
            offer(QStringLiteral("c%1-%2").arg(length).arg(i), T, {},
                  i < length ? QStringLiteral("c%1-%2").arg(length).arg(i + 1) : QString());
        EXPECT_EQ(OrganizationTrust::grantLiveAt(access, QStringLiteral("c%1-1").arg(length), T), length == 64)
            << length;
    }
}

TEST_F(GrantQueries, AnOfferIsTrustedThroughTheJournalOrAPin)
{
    const QString journaled = unsignedToken(JsonObject{{"op", "grant.offer"}});
    const QString pinned = unsignedToken(JsonObject{{"op", "grant.offer"}, {"jti", "p"}});
    const QString upgraded = unsignedToken(JsonObject{{"op", "grant.offer"}, {"jti", "u"}});
    // The journal lists accepted proofs by the token itself, so the grant id passed with a
    // journaled offer does not matter.
    journal().insert("accepted", JsonObject{{journaled, JsonObject()}});
    // Pins in the journal hold a hash of the proof, those directly in the trust document the whole
    // token. Either kind binds one grant id to one proof, so a pinned proof fails under another id
    // and another proof fails under a pinned id.
    journal().insert("legacyGrantPins", JsonObject{{"g-upgraded", authorityProofHash(upgraded)}});
    trustMap("legacyGrantPins").insert("g-pinned", pinned);

    EXPECT_TRUE(OrganizationTrust::trustedGrantOffer(access, "any", journaled));
    EXPECT_TRUE(OrganizationTrust::trustedGrantOffer(access, "g-pinned", pinned));
    EXPECT_FALSE(OrganizationTrust::trustedGrantOffer(access, "g-other", pinned));
    EXPECT_TRUE(OrganizationTrust::trustedGrantOffer(access, "g-upgraded", upgraded));
    EXPECT_FALSE(OrganizationTrust::trustedGrantOffer(access, "g-upgraded", pinned));
}

TEST_F(GrantQueries, AnAccessRevocationCutsOffItsWholeInheritancePathBeforeItsPosition)
{
    const auto created = [this](const QString& id, const QString& parent, bool restricted = false) {
        JsonObject data{{"restricted", restricted}};
        if (!parent.isEmpty())
            data.insert("parentId", parent);
        access.creations.insert(id, JsonObject{{"data", data}});
    };
    created("root", {});
    created("team", "root");
    created("record", "team");
    created("sealed", "root", true);
    created("inside-sealed", "sealed");
    created("elsewhere", {});
    created("secured", {});
    const QString member = QStringLiteral("MEMBERaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    // Must run before the first journal() call below, which would create the journal.
    EXPECT_FALSE(OrganizationTrust::accessGrantExcluded(access, member, "team", {}, {})) << "no journal yet";
    // Only p1 can cut anything off: p2 has its revision as text, p3 is another operation and p4
    // names no resource.
    journal().insert("accepted", JsonObject{
        {"p1", JsonObject{{"op", "organization.access-revoke"},
                          {"data", JsonObject{{"identityId", member}, {"resourceId", "team"}, {"authorityRevision", 5}}}}},
        {"p2", JsonObject{{"op", "organization.access-revoke"},
                          {"data", JsonObject{{"identityId", member}, {"resourceId", "elsewhere"}, {"authorityRevision", "5"}}}}},
        {"p3", JsonObject{{"op", "organization.device-security"},
                          {"data", JsonObject{{"identityId", member}, {"resourceId", "secured"}, {"authorityRevision", 5}}}}},
        // Naming no resource, it cuts off nothing (and stops no other revocation from counting).
        {"p4", JsonObject{{"op", "organization.access-revoke"},
                          {"data", JsonObject{{"identityId", member}, {"authorityRevision", 5}}}}},
    });

    struct Case {
        const char* name;
        QString identity;
        const char* resource;
        // The source is the revision on which the access was given, the position the one at which
        // it is judged. Against the revocation on revision 5, access given on 5 is cut off and on
        // 6 is not; judged at 5 it still holds, at 6 it does not.
        std::optional<qint64> source;
        std::optional<qint64> position;
        bool excluded;
    };
    const Case cases[] = {
        {"the revoked group", member, "team", {}, {}, true},
        {"an item inheriting from it", member, "record", {}, {}, true},
        {"a group it inherits from", member, "root", {}, {}, true},
        {"a restricted group beside it", member, "inside-sealed", {}, {}, false},
        {"an unrelated tree (revision not an integer)", member, "elsewhere", {}, {}, false},
        {"a tree another operation names", member, "secured", {}, {}, false},
        {"another identity", QStringLiteral("OTHERaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), "team", {}, {}, false},
        {"evaluated at the revocation's own revision", member, "record", {}, 5, false},
        {"evaluated after it", member, "record", {}, 6, true},
        {"given on that revision", member, "record", 5, {}, true},
        {"given on a later revision", member, "record", 6, {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OrganizationTrust::accessGrantExcluded(access, c.identity, c.resource, c.source, c.position), c.excluded)
            << c.name;
    }
}

using PersonalGrantQueries = WorkspaceTest;

TEST_F(PersonalGrantQueries, OnlyTheJournalTrustsAnOfferAndUndatedRevocationsHaveNoPosition)
{
    const QString offerToken = unsignedToken(JsonObject{{"op", "grant.offer"}});
    workspace->trust = JsonObject{
        {"legacyGrantPins", JsonObject{{"g", offerToken}}},
        {"authorityJournal", JsonObject{{"approvalBindingRevision", 3},
                                        {"legacyGrantStates", JsonObject{{"g", "accepted"}}},
                                        {"legacyGrantPins", JsonObject{{"h", authorityProofHash(offerToken)}}}}},
    };
    // The trust document pins this very token for "g", which would be enough in the organization
    // tests above; here only the hash pinned in the journal for "h" counts.
    EXPECT_FALSE(OrganizationTrust::trustedGrantOffer(*workspace, "g", offerToken));
    EXPECT_TRUE(OrganizationTrust::trustedGrantOffer(*workspace, "h", offerToken));
    // The same kind of journal data, a binding revision and an accepted state, gave position 5 in
    // the organization test but gives none here.
    EXPECT_FALSE(OrganizationTrust::undatedRevocationPosition(*workspace, "g"));
}

}  // namespace
}  // namespace quorvane::test
