// Grant validity now (expiry on the server's clock and its memory, teams, departed senders,
// access revocations, membership) and the search for this identity's usable recovery grant.
#include "tests/organization/rights_fixture.h"

#include "app/core/security.h"
#include "app/organization/rules/grant_validity.h"

namespace quorvane::test {
namespace {

using OrganizationSecurity::grantContextActive;

// Judges hand-built grant rows against a small workspace: bob, carol and this identity are
// members, alice's root group g holds record r, and her root group h stands apart as the place a
// rule about g must not reach. A row goes straight to grantContextActive without being served or
// signed, so a verdict depends on the row, the recipient argument and what the test put into the
// journal or the trust state beforehand. Some judgements also write to that trust state, so the
// order of calls within a test matters.
class GrantValidity : public RightsTest {
public:
    void SetUp() override
    {
        RightsTest::SetUp();
        for (const char* member : {"bob", "carol"})
            e().role(QString::fromLatin1(member), "member");
        e().role(self, "member");
        e().rootGroup("g", "alice");
        e().create("r", "alice", "g", "record");
        e().rootGroup("h", "alice");
    }

    // The recipient argument decides whose membership is judged, not the row's recipientId.
    // Several cases below leave bob in the row and pass carol, dave or alice here, and the verdict
    // follows the argument.
    bool active(const JsonObject& row, const QString& recipient = QStringLiteral("bob"))
    {
        return grantContextActive(connections(), access(), row, recipient);
    }

    // The extra fields go in last and replace the defaults, so {"state", "pending"} turns the
    // accepted row into a pending one. Without extras the row has no expiry, team, sender or
    // authorityRevision, which the cases below call unpositioned.
    static JsonObject grant(const QString& id, const QString& resource, JsonObject extra = {})
    {
        JsonObject row{{"id", id}, {"resourceId", resource}, {"recipientId", "bob"}, {"state", "accepted"}, {"epoch", 1}};
        for (const auto& [key, value] : extra)
            row.insert(key, value);
        return row;
    }

    // Reads the expiry kept for a grant id in the trust state. A null value means nothing is
    // remembered.
    JsonValue rememberedExpiry(const QString& id) { return e().trust().value("expiredGrants")[id]; }
};

// Judging an expired grant stores its expiry under the grant's id, and that entry outlives a
// later, longer expiry in the row. With the server at second T, expiresAt T is already too late
// and T is stored; raising the row to T + 1000 changes nothing, because the stored T has been
// reached. A stored T + 500 lies ahead of the clock, so it is discarded and the row's own expiry
// decides again.
TEST_F(GrantValidity, AGrantExpiresAtItsServerSecondAndStaysExpiredUntilTheServerClockReadsEarlier)
{
    // Results are collected here and asserted after the loop, so a round that is thrown away
    // because the second turned reports no failures.
    struct Seen {
        bool atExpiry, raised, rememberedAfterRaise, clockBefore, memoryDropped, beforeExpiry;
        JsonValue remembered;
    };
    Seen seen{};
    qint64 now = 0;
    // The server second must not turn between the judgements and the reading of the clock.
    do {
        now = serverNow();
        // A repeated round must start without the memory left by the one before, or the first
        // judgement would not be the one that creates it.
        e().trust().remove("expiredGrants");
        seen.atExpiry = active(grant("g-1", "g", {{"expiresAt", now}}));
        seen.remembered = rememberedExpiry("g-1");
        seen.raised = active(grant("g-1", "g", {{"expiresAt", now + 1000}}));
        seen.rememberedAfterRaise = rememberedExpiry("g-1") == JsonValue(now);
        // A memory from a server clock that ran ahead: the clock now reads before it.
        e().trustMap("expiredGrants").insert("g-1", now + 500);
        seen.clockBefore = active(grant("g-1", "g", {{"expiresAt", now + 1000}}));
        seen.memoryDropped = rememberedExpiry("g-1").isNull();
        // A second id keeps this boundary free of anything stored for g-1: one second before its
        // expiry a grant still counts.
        seen.beforeExpiry = active(grant("g-2", "g", {{"expiresAt", now + 1}}));
    } while (serverNow() != now);

    EXPECT_FALSE(seen.atExpiry);
    EXPECT_EQ(seen.remembered, JsonValue(now));
    EXPECT_FALSE(seen.raised);
    EXPECT_TRUE(seen.rememberedAfterRaise);
    EXPECT_TRUE(seen.clockBefore);
    EXPECT_TRUE(seen.memoryDropped);
    EXPECT_TRUE(seen.beforeExpiry);
    // An expiry that is not a number is refused rather than read as no limit; the row on the next
    // line, with no expiry at all, is the one that counts as open-ended.
    EXPECT_FALSE(active(grant("odd-expiry", "g", {{"expiresAt", "tomorrow"}})));
    EXPECT_TRUE(active(grant("no-expiry", "g")));
    // The verified offer's terms replace the row's: its expiry counts though the row has none.
    e().offer({"offered", "alice", "bob", "g", {"read"}, std::nullopt, 1, {{"expiresAt", now - 10}}});
    EXPECT_FALSE(active(grant("offered", "g")));
}

TEST_F(GrantValidity, ExpiryIsJudgedOnTheServersClockNotTheDevices)
{
    // The server runs 20 seconds ahead; the client learns it from the next answer's Date header.
    server->clock().setOffset(20);
    // The offset is learned from an answer, so without this request the client would still judge
    // on the device's time.
    run(sync().request("GET", "/v1/info"));
    // The Date header has whole seconds: the learned offset may be a second short.
    ASSERT_GE(store->security().serverClockOffset(server->origin()), 19);
    // With D as the device's second, the server reads about D + 20. An expiry of D + 10 still lies
    // ahead on the device but has passed on the server, while D + 60 leaves some 40 seconds on the
    // server.
    const qint64 deviceNow = store->clock().now().toSecsSinceEpoch();
    EXPECT_FALSE(active(grant("device-valid", "g", {{"expiresAt", deviceNow + 10}})));
    EXPECT_TRUE(active(grant("server-valid", "g", {{"expiresAt", deviceNow + 60}})));
}

TEST_F(GrantValidity, ATeamGrantCountsOnlyWithinTheRecipientsTeamMembership)
{
    // bob's window in this team runs from revision 2, when he joined, to the team's current
    // revision 4, both ends included. Revisions 1 and 5 fall outside it.
    e().journalMap("teams").insert("t", JsonObject{{"revision", 4}, {"memberIds", JsonArray{"bob"}}, {"memberSince", JsonObject{{"bob", 2}}}});
    // Without a recorded joining revision, membership is proven for the current revision alone: 4
    // counts and 3 does not.
    e().journalMap("teams").insert("no-since", JsonObject{{"revision", 4}, {"memberIds", JsonArray{"bob"}}, {"memberSince", JsonObject()}});
    // Still lists bob at the very revision the grant names, so the deletion is what ends the
    // grant.
    e().journalMap("teams").insert("gone", JsonObject{{"revision", 3}, {"memberIds", JsonArray{"bob"}}, {"deleted", true}});

    struct Case {
        const char* team;
        JsonValue teamRevision;
        const char* recipient;
        bool active;
    };
    const Case cases[] = {
        {"t", 1, "bob", false},  // before the recipient joined
        {"t", 2, "bob", true},       {"t", 4, "bob", true},
        {"t", 5, "bob", false},  // newer than the team
        {"t", nullptr, "bob", false}, {"t", 2, "carol", false},
        {"t", 4, "carol", false},  // at the team's revision, but not in the team
        {"no-since", 3, "bob", false}, {"no-since", 4, "bob", true},
        {"gone", 3, "bob", false},   {"unknown", 1, "bob", false},
    };
    for (const Case& c : cases) {
        JsonObject row = grant("team-grant", "g", {{"teamId", c.team}, {"teamRevision", c.teamRevision}});
        // Row and judged recipient are kept equal here, so a refusal comes from the team rules and
        // not from a disagreement between the two.
        row.insert("recipientId", c.recipient);
        EXPECT_EQ(active(row, c.recipient), c.active) << c.team << " " << strictJsonEncode(c.teamRevision).toStdString() << " " << c.recipient;
    }
}

TEST_F(GrantValidity, MembershipExclusionsRevocationsAndDepartedSendersInvalidateGrants)
{
    e().role("dave", "removed");
    e().role("erin", "member");
    e().suspend("erin");
    e().role("frank", "member");
    e().removeMember("frank");
    // The two boundaries differ. A grant positioned at carol's exclusion, 7, counts again, whereas
    // one positioned at the revocation of bob's access, 5, is still ended and needs 6.
    e().excludeFrom("carol", 7);
    e().advanceTo(8);
    e().accept("organization.access-revoke", "alice", e().positioned(5, {{"identityId", "bob"}, {"resourceId", "g"}}));
    // Neither another member's revocation nor another statement naming bob touches his grant on h.
    e().accept("organization.access-revoke", "alice", e().positioned(5, {{"identityId", "dave"}, {"resourceId", "h"}}));
    e().accept("organization.note", "alice", e().positioned(5, {{"identityId", "bob"}, {"resourceId", "h"}}));

    // A departed sender matters while a grant is pending. Adding a rotationProof lifts that rule
    // in a later case; the proof's content plays no part in this judgement and is the concern of
    // grant verification.
    const JsonObject pendingFromDave{{"state", "pending"}, {"senderId", "dave"}};
    struct Case {
        const char* name;
        JsonObject row;
        const char* recipient;
        bool active;
    };
    // The revocation names g, yet the rows are for r: it reaches down the path to what the group
    // contains. The accepted rows carry no sender, so the sender rule cannot decide them.
    const Case cases[] = {
        {"revoked on the path, positioned at the revocation", grant("x", "r", {{"authorityRevision", 5}}), "bob", false},
        {"revoked on the path, unpositioned", grant("x", "r"), "bob", false},
        {"revoked on the path, positioned after", grant("x", "r", {{"authorityRevision", 6}}), "bob", true},
        {"off the revoked path", grant("x", "h"), "bob", true},
        {"positioned before the exclusion", grant("x", "h", {{"authorityRevision", 6}}), "carol", false},
        {"positioned at the exclusion", grant("x", "h", {{"authorityRevision", 7}}), "carol", true},
        {"unpositioned, excluded recipient", grant("x", "h"), "carol", false},
        {"removed recipient", grant("x", "h"), "dave", false},
        {"suspended recipient", grant("x", "h"), "erin", false},
        {"recipient in removedMembers", grant("x", "h"), "frank", false},
        {"unknown recipient", grant("x", "h"), "nobody", false},
        {"pending from a departed sender", grant("x", "h", pendingFromDave), "bob", false},
        {"re-offered by a key rotation", grant("x", "h", {{"state", "pending"}, {"senderId", "dave"}, {"rotationProof", "t"}}), "bob", true},
        {"pending from an active sender", grant("x", "h", {{"state", "pending"}, {"senderId", "alice"}}), "bob", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(active(c.row, c.recipient), c.active) << c.name;
}

TEST_F(GrantValidity, InPersonalSharingAGrantNeedsItsTrustedOfferFromAnIssuerWhoMayShare)
{
    // Setting personalSync switches to the rules of personal sharing, where the bare accepted rows
    // that pass in the tests above need a trusted offer with the same id.
    access().personalSync = &sync();
    e().trust().insert("authority", "alice");
    e().offer({"trusted", "alice", "bob", "g", {"read"}});
    // The final false is what sets this offer apart from the trusted one; without it the row on h
    // would pass.
    e().offer({"untrusted", "alice", "bob", "h", {"read"}, std::nullopt, 1, {}, false});
    e().offer({"reshared", "bob", "carol", "g", {"read"}});
    // dave's offer is trusted and comes from alice, so his suspension on the next line is the one
    // thing left to refuse him.
    e().offer({"to-suspended", "alice", "dave", "g", {"read"}});
    e().suspend("dave");

    EXPECT_TRUE(active(grant("trusted", "g")));
    EXPECT_FALSE(active(grant("untrusted", "h")));
    EXPECT_FALSE(active(grant("reshared", "g"), "carol")) << "bob holds read on g, not share";
    EXPECT_TRUE(active(grant("initial-g", "g"), "alice")) << "the creator's own source has no offer";
    EXPECT_FALSE(active(grant("to-suspended", "g"), "dave")) << "a suspended recipient";
}

TEST_F(GrantValidity, APendingLocalAccessRevocationEndsTheRecipientsGrantsOnItsPathOnly)
{
    // The revocation is kept under localExclusions and is not journaled, so it takes effect here
    // before any journal position exists for it.
    const JsonObject claims{{"op", "organization.access-revoke"}, {"data", JsonObject{{"identityId", "bob"}, {"resourceId", "g"}}}};
    e().trust().insert("localExclusions", JsonObject{{unsignedToken(claims), claims}});
    // r lies under g, so a revocation on g covers it; h is a separate root.
    EXPECT_FALSE(active(grant("x", "r")));
    EXPECT_TRUE(active(grant("x", "h")));
}

// Adds the resource list and the rows needed to search for a recovery grant for record r. The
// inherited workspace still applies, because a candidate must also pass the validity rules tested
// above.
class RecoveryGrants : public GrantValidity {
public:
    // A grant's epoch is compared with that of the resource it is on, not of the record searched
    // for: a grant on g needs epoch 2 although r itself is at 1.
    JsonObject resources{{"g", JsonObject{{"id", "g"}, {"kind", "group"}, {"epoch", 2}}},
                         {"r", JsonObject{{"id", "r"}, {"kind", "record"}, {"parentId", "g"}, {"epoch", 1}}},
                         {"h", JsonObject{{"id", "h"}, {"kind", "group"}, {"epoch", 1}}}};

    // A usable row as it stands: this identity's accepted grant on g at g's epoch 2, with the
    // recovery right. A case spoils it by overriding fields.
    JsonObject recovery(const QString& id, JsonObject extra = {})
    {
        JsonObject row{{"id", id},           {"resourceId", "g"},
                       {"recipientId", self}, {"rights", JsonArray{"read", "recovery"}},
                       {"state", "accepted"}, {"epoch", 2}};
        for (const auto& [key, value] : extra)
            row.insert(key, value);
        return row;
    }

    // The id of the grant found for record r among `rows`, or "" for none.
    QString found(const JsonArray& rows)
    {
        const std::optional<JsonObject> grant = OrganizationSecurity::recoveryGrantFor(
            connections(), access(), resources.value("r").toObject(), resources, rows);
        return grant ? grant->value("id").toText() : QString();
    }
};

TEST_F(RecoveryGrants, TheFirstUsableRecoveryGrantAtTheCurrentEpochCoveringTheResourceIsFound)
{
    // The row of this id still says accepted; the revocation recorded here must win over it.
    e().revoke("revoked", 0);
    const qint64 later = serverNow() + 3600;
    struct Case {
        const char* name;
        JsonArray rows;
        const char* found;
    };
    // The row on h also moves to epoch 1, h's own epoch, so that it fails for not covering r and
    // not for being outdated.
    const Case cases[] = {
        {"open-ended at the current epoch", {recovery("open")}, "open"},
        {"the first usable in list order", {recovery("old-epoch", {{"epoch", 1}}), recovery("open")}, "open"},
        {"an older epoch of the group", {recovery("old-epoch", {{"epoch", 1}})}, ""},
        {"time-limited, not the custodian", {recovery("limited", {{"expiresAt", later}})}, ""},
        {"team grant, not the custodian", {recovery("team", {{"teamId", "t"}, {"teamRevision", 1}})}, ""},
        {"without recovery", {recovery("read-only", {{"rights", JsonArray{"read"}}})}, ""},
        {"to someone else", {recovery("other", {{"recipientId", "bob"}})}, ""},
        {"inactive", {recovery("inactive", {{"active", false}})}, ""},
        {"pending", {recovery("pending", {{"state", "pending"}})}, ""},
        {"revoked", {recovery("revoked")}, ""},
        {"on a group that does not cover the record", {recovery("elsewhere", {{"resourceId", "h"}, {"epoch", 1}})}, ""},
        {"on a resource not listed", {recovery("unlisted", {{"resourceId", "gone"}})}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(found(c.rows), QString::fromLatin1(c.found)) << c.name;

    // As the record's current custodian this identity may use a time-limited grant.
    e().custody("r", "1", self);
    EXPECT_EQ(found({recovery("limited", {{"expiresAt", later}})}), "limited");
    // Suspended, this identity holds no usable grant at all.
    e().suspend(self);
    EXPECT_EQ(found({recovery("open")}), "");
}

TEST_F(RecoveryGrants, APendingGrantCarriedByAJournaledCustodyTransferCountsBeforeItsAcceptance)
{
    // The returned token links the parts: the grant carries it as rotationProof, and the custody
    // transfer is stored under it.
    const QString rotation = e().accept("keys.rotate", self, e().positioned(0, {{"resources", JsonArray{JsonObject{{"id", "g"}, {"epoch", 2}}}}}));
    const JsonObject continued = recovery("continued", {{"state", "pending"}, {"rotationProof", rotation}});
    EXPECT_EQ(found({continued}), "");

    e().custody("g", "2", self);
    // The key joins the grant's id and the epoch, here 2, the same epoch as the custody of g
    // above.
    e().trustMap("recoveryCustodies").insert("continued:2", JsonObject{{"grantId", "continued"}, {"recipientId", self}});
    EXPECT_EQ(found({continued}), "");  // no custody transfer names the grant yet
    e().trustMap("custodyTransfers")
        .insert(rotation, JsonObject{{"iss", self}, {"data", JsonObject{{"custodyTransfers", JsonObject{{"g", "continued"}}}}}});
    EXPECT_EQ(found({continued}), "continued");
    // The custody records and the transfer are still in place, so the unknown proof alone makes
    // this search come up empty.
    EXPECT_EQ(found({recovery("continued", {{"state", "pending"}, {"rotationProof", "not journaled"}})}), "");
}

TEST_F(RecoveryGrants, AContinuedGrantNeedsThisIdentitysCustodyOfThatGrantAndItsOwnTransferOfIt)
{
    const QString rotation = e().accept("keys.rotate", self, e().positioned(0, {{"resources", JsonArray{JsonObject{{"id", "g"}, {"epoch", 2}}}}}));
    // The defaults describe the fully bound state, and a case overrides one field to break one
    // link. An empty custodian, holder or signer stands for this identity and is filled in by the
    // loop.
    struct Case {
        const char* name;
        QString state = QStringLiteral("pending");
        QString custodian{};
        QString custodyGrant = QStringLiteral("continued");
        QString custodyHolder{};
        QString transferSigner{};
        QString transferred = QStringLiteral("continued");
        const char* found = "";
    };
    std::vector<Case> cases = {
        {.name = "all bound", .found = "continued"},
        {.name = "a rejected grant", .state = "rejected"},
        {.name = "another identity is the custodian", .custodian = "bob"},
        {.name = "the custody record is of another grant", .custodyGrant = "other"},
        {.name = "the custody record is another identity's", .custodyHolder = "bob"},
        {.name = "the transfer is signed by another identity", .transferSigner = "bob"},
        {.name = "the transfer names another grant", .transferred = "other"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop writes this state anew in each round; clearing it first keeps one case's
        // custody from supporting the next.
        for (const char* map : {"custodyEpochs", "custodyPositions", "recoveryCustodies", "custodyTransfers"})
            e().trust().remove(QString::fromLatin1(map));
        e().custody("g", "2", c.custodian.isEmpty() ? self : c.custodian);
        e().trustMap("recoveryCustodies")
            .insert("continued:2", JsonObject{{"grantId", c.custodyGrant}, {"recipientId", c.custodyHolder.isEmpty() ? self : c.custodyHolder}});
        e().trustMap("custodyTransfers")
            .insert(rotation, JsonObject{{"iss", c.transferSigner.isEmpty() ? self : c.transferSigner},
                                         {"data", JsonObject{{"custodyTransfers", JsonObject{{"g", c.transferred}}}}}});
        EXPECT_EQ(found({recovery("continued", {{"state", c.state}, {"rotationProof", rotation}})}), QString::fromLatin1(c.found));
    }
}

}  // namespace
}  // namespace quorvane::test
