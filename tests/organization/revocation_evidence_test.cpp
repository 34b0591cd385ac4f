// The revocation evidence rules over stored, already verified evidence: which grant a revocation
// names (offers, implied initial-owner and recovery-owner grants, with and without a journal
// position), which stored evidence is undated, what the authority checkpoint covers, and who may
// still sign a legacy revocation.
#include "tests/organization/rights_fixture.h"
#include "tests/organization/workspace_fixture.h"

#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rules/revocation_evidence.h"
#include "base/errors.h"

namespace quorvane::test {
namespace {

// Exercises the revocation rules on a bare access object: the tests place evidence straight into
// its offers, creations and trust map, then ask the rules about single grants, entries or signers.
// The tokens here are unsigned, because these rules start from evidence that counts as verified
// already. The second fixture below runs on the rights fixture instead, where a revocation's
// signer is judged against journaled authority.
class RevocationEvidence : public ::testing::Test {
public:
    // The second argument is the organization id, and creation() repeats it as the scopeId of its
    // statements, so the two must change together.
    OrganizationAccess access{QStringLiteral("https://org.example"), QStringLiteral("org-1"), QStringLiteral("s")};

    void SetUp() override
    {
        // trustMap() reaches through access.trust, so a value has to be in place before any helper
        // runs. No authorityJournal is put in, so each test begins without accepted statements,
        // roles or a checkpoint.
        access.trust = JsonObject{{"roots", JsonObject()}, {"resources", JsonObject()}, {"revoked", JsonObject()}};
    }

    // Creates the map on first use and returns a reference into the stored trust, so an insert or
    // an assignment on the result changes what the rules read. Asking for a key therefore has a
    // side effect: it leaves an empty map behind where there was none.
    JsonObject& trustMap(const QString& key)
    {
        if (!access.trust->contains(key))
            access.trust->insert(key, JsonObject());
        return access.trust->find(key)->toObject();
    }
    JsonObject& journal() { return trustMap(QStringLiteral("authorityJournal")); }
    // Works like trustMap() one level down. Asking for a map inside the journal also creates the
    // journal itself when it is still absent.
    JsonObject& journalMap(const QString& key)
    {
        if (!journal().contains(key))
            journal().insert(key, JsonObject());
        return journal().find(key)->toObject();
    }

    // A verified offer of `grantId` by "grantor", with its journal position when given.
    JsonObject offer(const QString& grantId, std::optional<qint64> position = std::nullopt)
    {
        // Without a position the authorityRevision key is left out altogether, not set to null;
        // that absence is what makes an offer a legacy one in these tests.
        JsonObject data{{"id", grantId}, {"resourceId", "r-1"}, {"recipientId", "member"}, {"rights", JsonArray{"read"}}};
        if (position)
            data.insert("authorityRevision", *position);
        JsonObject claims{{"iss", "grantor"}, {"op", "grant.offer"}, {"jti", grantId}, {"data", data}};
        // The token is built before _proof is added, so its payload does not contain itself. The
        // offer is returned but not stored: the test decides whether it goes into the offers, the
        // history or the journal.
        claims.insert("_proof", unsignedToken(claims));
        return claims;
    }

    // A verified creation of `resourceId` by "creator".
    JsonObject creation(const QString& resourceId, const QString& kind, std::optional<qint64> position = std::nullopt)
    {
        // Base revision 0 marks the write as the item's creation.
        JsonObject data{{"scopeId", "org-1"}, {"id", resourceId}, {"baseRevision", 0}, {"kind", kind}};
        if (position)
            data.insert("authorityRevision", *position);
        JsonObject claims{{"iss", "creator"}, {"op", "resource.write"}, {"data", data}};
        claims.insert("_proof", unsignedToken(claims));
        // Unlike offer(), this stores the statement at once, so a second call with the same
        // resource id replaces the first.
        access.creations.insert(resourceId, claims);
        return claims;
    }

    // Creation pins hold the hash of the proof, while the legacyGrantPins filled below hold the
    // whole proof token. Mixing the two forms up would make a pin match nothing.
    void pinCreation(const JsonObject& created)
    {
        trustMap("creationPins").insert(created.value("data")["id"].toText(), authorityProofHash(created.value("_proof").toText()));
    }
};

// All the evidence sits side by side in one access object, so each lookup must pick out its own
// grant among near misses that differ in one respect, such as a missing pin, a missing proof or
// another operation.
TEST_F(RevocationEvidence, KnownGrantsWithAndWithoutAJournalPosition)
{
    // Offers: a legacy one pinned on this device, one the journal accepted, one only remembered
    // in the grant history, and one nothing vouches for.
    const JsonObject legacy = offer("g-legacy");
    access.grantOffers.insert("g-legacy", legacy);
    const JsonObject journaled = offer("g-journaled", 3);
    access.grantOffers.insert("g-journaled", journaled);
    // Accepted statements are keyed by their proof token. This offer has no pin, so the journal
    // entry alone vouches for it.
    journalMap("accepted").insert(journaled.value("_proof").toText(), journaled);
    const JsonObject remembered = offer("g-remembered");
    // Left out of grantOffers on purpose: the lookup has to fall back to the history to find it.
    trustMap("grantHistory").insert("g-remembered", remembered);
    access.grantOffers.insert("g-untrusted", offer("g-untrusted"));
    JsonObject unproved = offer("g-unproved");
    unproved.remove("_proof");
    access.grantOffers.insert("g-unproved", unproved);
    // Signed on a journal position, though the journal as it stands does not hold it.
    const JsonObject positioned = offer("g-positioned", 2);
    access.grantOffers.insert("g-positioned", positioned);
    trustMap("legacyGrantPins").insert("g-legacy", legacy.value("_proof"));
    trustMap("legacyGrantPins").insert("g-remembered", remembered.value("_proof"));
    // The pin makes this offer known although the journal never accepted it. Its position 2 still
    // keeps it out of the unpositioned lookup.
    trustMap("legacyGrantPins").insert("g-positioned", positioned.value("_proof"));

    // Root groups: pinned, pinned but positioned, unpinned, pinned to another statement, committed
    // by the journal's founding checkpoint without a position of its own, and a pinned item.
    pinCreation(creation("grp", "group"));
    pinCreation(creation("grp-positioned", "group", 4));
    creation("grp-unpinned", "group");
    creation("grp-repinned", "group");
    // The extra offer merely supplies a different proof to hash and is never stored, so the pin
    // exists but does not match the creation's own proof.
    trustMap("creationPins").insert("grp-repinned", authorityProofHash(offer("g-other").value("_proof").toText()));
    const JsonObject committed = creation("grp-committed", "group");
    // The entry matches the creation by both signer and proof hash and stands in for a pin. A
    // group committed this way counts as positioned even though its statement carries no
    // authorityRevision.
    journalMap("rootCreations")
        .insert("grp-committed", JsonObject{{"identityId", "creator"},
                                            {"proofHash", authorityProofHash(committed.value("_proof").toText())}});
    // Pinned just like grp, so the kind is the one thing that can rule it out.
    pinCreation(creation("item", "item"));

    // A recovery ownership the journal accepted.
    const JsonObject ownership{{"iss", "owner"},
                               {"op", "organization.recovery-ownership"},
                               {"jti", "j1"},
                               {"data", JsonObject{{"resourceId", "grp"}, {"identityId", "heir"}, {"authorityRevision", 6}}}};
    // The map key serves as the statement's proof: it comes back as _proof in the grant expected
    // at the end of this test.
    journalMap("accepted").insert("ownership-proof", ownership);
    // Another operation under the next statement id, and a recovery ownership naming no resource.
    journalMap("accepted").insert(
        "revocation-proof",
        JsonObject{{"iss", "owner"},
                   {"op", "organization.access-revoke"},
                   {"jti", "j3"},
                   {"data", JsonObject{{"resourceId", "grp"}, {"identityId", "heir"}, {"authorityRevision", 7}}}});
    journalMap("accepted").insert(
        "unbound-ownership-proof",
        JsonObject{{"iss", "owner"},
                   {"op", "organization.recovery-ownership"},
                   {"jti", "j4"},
                   {"data", JsonObject{{"identityId", "heir"}, {"authorityRevision", 8}}}});

    struct Case {
        const char* name;
        // A JsonValue rather than a text, so that a number and a null can be passed as ids too.
        JsonValue grantId;
        bool known;
        bool knownUnpositioned;
    };
    // Implied grants have derived ids: "initial-" plus the root group's id, and "recovery-owner-"
    // plus the jti of the accepted ownership. So initial-grp leads to the creation of grp, and
    // recovery-owner-j1 to statement j1. The prefix must match from the start, which is why
    // offer-1-grp and offer-of-owner-j1 find nothing.
    const std::vector<Case> cases{
        {"number", 5, false, false},
        {"null", JsonValue(), false, false},
        {"legacy offer", "g-legacy", true, true},
        {"journaled offer", "g-journaled", true, false},
        {"offer known only from the history", "g-remembered", true, true},
        {"untrusted offer", "g-untrusted", false, false},
        {"offer without a proof", "g-unproved", false, false},
        {"positioned offer the journal did not accept", "g-positioned", true, false},
        {"pinned root group", "initial-grp", true, true},
        {"positioned root group", "initial-grp-positioned", true, false},
        {"unpinned root group", "initial-grp-unpinned", false, false},
        {"root group pinned to another statement", "initial-grp-repinned", false, false},
        {"root group the founding checkpoint committed", "initial-grp-committed", true, false},
        {"an id that only ends in a root group's id", "offer-1-grp", false, false},
        {"an item is no group", "initial-item", false, false},
        {"no creation", "initial-missing", false, false},
        {"recovery owner", "recovery-owner-j1", true, false},
        {"recovery owner of another statement", "recovery-owner-j2", false, false},
        {"recovery owner named by another operation", "recovery-owner-j3", false, false},
        {"recovery ownership naming no resource", "recovery-owner-j4", false, false},
        {"an id that only ends in a recovery ownership's id", "offer-of-owner-j1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OrganizationTrust::knownRevocationGrant(access, c.grantId).has_value(), c.known);
        // Passing true narrows the lookup to grants without a journal position: g-journaled,
        // signed on position 3, is found by the first call and not by this one.
        EXPECT_EQ(OrganizationTrust::knownRevocationGrant(access, c.grantId, true).has_value(), c.knownUnpositioned);
    }

    EXPECT_EQ(*OrganizationTrust::knownRevocationGrant(access, "g-legacy"), legacy);
    // An implied initial grant is assembled from the creation: the creator is both issuer and
    // recipient, with owner rights. It has neither a _proof nor a position.
    EXPECT_EQ(*OrganizationTrust::knownRevocationGrant(access, "initial-grp"),
              (JsonObject{{"iss", "creator"},
                          {"data", JsonObject{{"id", "initial-grp"},
                                              {"resourceId", "grp"},
                                              {"recipientId", "creator"},
                                              {"rights", JsonArray{"owner"}}}}}));
    // Here issuer and recipient differ: the owner signed, the heir receives. Position 6 is carried
    // over from the ownership statement, which keeps this grant out of the unpositioned lookup.
    EXPECT_EQ(*OrganizationTrust::knownRevocationGrant(access, "recovery-owner-j1"),
              (JsonObject{{"iss", "owner"},
                          {"_proof", "ownership-proof"},
                          {"data", JsonObject{{"id", "recovery-owner-j1"},
                                              {"resourceId", "grp"},
                                              {"recipientId", "heir"},
                                              {"rights", JsonArray{"owner"}},
                                              {"authorityRevision", 6}}}}));
}

TEST_F(RevocationEvidence, UndatedEvidenceIsUnreadableOrARevocationWithoutAnIntegerPosition)
{
    // Wraps claims the way stored evidence holds them, as a map with the token under "proof".
    auto entry = [](const JsonObject& claims) { return JsonValue(JsonObject{{"proof", unsignedToken(claims)}}); };
    struct Case {
        const char* name;
        JsonValue entry;
        bool undated;
    };
    // A token that is present but unreadable counts as undated, while an entry with no token text
    // at all does not. For a readable one the operation decides first, then the type of the
    // position: the integer 4 dates a revocation, the text "4" does not.
    const std::vector<Case> cases{
        {"not a map", "proof", false},
        {"proof not a text", JsonObject{{"proof", 3}}, false},
        {"unreadable token", JsonObject{{"proof", "not a token"}}, true},
        {"revocation without position", entry({{"op", "grant.revoke"}, {"data", JsonObject{{"id", "g"}}}}), true},
        {"revocation with a null position",
         entry({{"op", "grant.revoke"}, {"data", JsonObject{{"id", "g"}, {"authorityRevision", nullptr}}}}), true},
        {"revocation with a text position",
         entry({{"op", "grant.revoke"}, {"data", JsonObject{{"id", "g"}, {"authorityRevision", "4"}}}}), true},
        {"revocation with a position",
         entry({{"op", "grant.revoke"}, {"data", JsonObject{{"id", "g"}, {"authorityRevision", 4}}}}), false},
        {"another operation", entry({{"op", "organization.authorization-upgrade"}, {"data", JsonObject()}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OrganizationTrust::undatedRevocationEvidence(c.entry), c.undated);
    }
}

TEST_F(RevocationEvidence, TheCheckpointCoversOnlyUndatedRevocationsOfGrantsItRevokedOrRejected)
{
    // A null position leaves the key out, so the default produces a legacy revocation.
    auto claims = [](const QString& grantId, JsonValue position = JsonValue()) {
        JsonObject data{{"id", grantId}};
        if (!position.isNull())
            data.insert("authorityRevision", position);
        return JsonObject{{"op", "grant.revoke"}, {"data", data}};
    };
    EXPECT_FALSE(OrganizationTrust::checkpointedLegacyRevocation(access, claims("g-revoked")));  // no checkpoint
    journalMap("legacyGrantStates") =
        JsonObject{{"g-revoked", "revoked"}, {"g-rejected", "rejected"}, {"g-accepted", "accepted"}};
    EXPECT_TRUE(OrganizationTrust::checkpointedLegacyRevocation(access, claims("g-revoked")));
    EXPECT_TRUE(OrganizationTrust::checkpointedLegacyRevocation(access, claims("g-rejected")));
    EXPECT_FALSE(OrganizationTrust::checkpointedLegacyRevocation(access, claims("g-accepted")));
    EXPECT_FALSE(OrganizationTrust::checkpointedLegacyRevocation(access, claims("g-unknown")));
    // The same grant passed above without a position. Position 3 alone takes it out of the
    // checkpoint's cover, since a dated revocation is not a legacy one.
    EXPECT_FALSE(OrganizationTrust::checkpointedLegacyRevocation(access, claims("g-revoked", 3)));
}

TEST_F(RevocationEvidence, ALegacyRevocationSignerMustHoldAnActiveRole)
{
    journalMap("roles") = JsonObject{{"owner", "owner"}, {"admin", "admin"},     {"member", "member"},
                                     {"gone", "removed"}, {"paused", "owner"}};
    // Paused keeps the owner role in the map above, so the suspension alone must make it inactive.
    journalMap("suspended") = JsonObject{{"paused", true}};
    struct Case {
        JsonValue identity;
        bool active;
    };
    // The stranger has no role entry at all, and 7 is not a text; both count as inactive and raise
    // no error.
    const std::vector<Case> cases{{"owner", true}, {"admin", true},  {"member", true},
                                  {"gone", false}, {"paused", false}, {"stranger", false}, {7, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity.textOr("non-text").toStdString());
        EXPECT_EQ(OrganizationTrust::legacyRevocationSignerActive(access, c.identity), c.active);
    }
}

// Rights of a revocation's signer: at its journal position when the journal carries it, at its
// signing time when the checkpoint covers it, none otherwise.
class RevocationSignerRights : public RightsTest {
public:
    // Rights are always asked for on grp, whatever grant id the revocation names; the ids used
    // below need no offer behind them.
    RightsSet rightsOf(const JsonObject& revocation)
    {
        return OrganizationTrust::revocationAuthorRights(connections(), access(), revocation, "grp");
    }

    // Takes the claims by value, so the caller's object stays as it was, and computes the token
    // before _proof goes in.
    static JsonObject withProof(JsonObject claims)
    {
        claims.insert("_proof", unsignedToken(claims));
        return claims;
    }
};

TEST_F(RevocationSignerRights, JournaledAtItsPositionCheckpointedAtItsSigningTimeOtherwiseNone)
{
    e().rootGroup("grp", "alice");
    e().advanceTo(2);
    const JsonObject journaledData = e().positioned(2, {{"id", "g-1"}});
    const QString journaled = e().accept("grant.revoke", "alice", journaledData);
    JsonObject journaledClaims = OrganizationSharing::payload(journaled);
    // The decoded payload lacks its own token, so the exact one that accept() returned is put
    // back; it ties these claims to the journaled statement.
    journaledClaims.insert("_proof", journaled);
    EXPECT_TRUE(rightsOf(journaledClaims).contains("owner"));
    // The same claims that the journal never accepted carry no position the rights can be read at.
    EXPECT_TRUE(rightsOf(withProof(JsonObject{{"iss", "alice"}, {"op", "grant.revoke"}, {"data", journaledData}})).isEmpty());

    const JsonObject legacy = withProof(
        JsonObject{{"iss", "alice"}, {"iat", kSignedAt}, {"op", "grant.revoke"}, {"data", JsonObject{{"id", "g-legacy"}}}});
    EXPECT_TRUE(rightsOf(legacy).isEmpty());  // not covered by a checkpoint yet
    // Nothing in the revocation changes between the two checks. Recording g-legacy as revoked is
    // what turns its signer's rights from none into owner.
    e().journal().insert("legacyGrantStates", JsonObject{{"g-legacy", "revoked"}});
    EXPECT_TRUE(rightsOf(legacy).contains("owner"));
    // The checkpoint covers a revocation by its grant id, not by its signer. Mallory names the
    // covered g-legacy too, but holds nothing on grp and so gets no rights.
    EXPECT_TRUE(rightsOf(withProof(JsonObject{{"iss", "mallory"}, {"op", "grant.revoke"}, {"data", JsonObject{{"id", "g-legacy"}}}}))
                    .isEmpty());

    // A signer that is not a text raises a TypeError instead of yielding an empty set. The grant
    // is covered by now, so the call gets as far as reading the signer.
    JsonObject unsigned_ = legacy;
    unsigned_.insert("iss", 5);
    EXPECT_THROW(rightsOf(unsigned_), TypeError);
    // The signing time is what a checkpointed revocation is judged by, so a text in its place is
    // also an error and not a lack of rights.
    JsonObject textTime = legacy;
    textTime.insert("iat", "yesterday");
    EXPECT_THROW(rightsOf(textTime), TypeError);
}

}  // namespace
}  // namespace quorvane::test
