// Epoch rotation rules over verified evidence built directly: an organization whose journal is a
// chain of unsigned statements (the rules read stored, already verified claims), a root group
// "g1" of the owner and a record "r1" under it whose epoch a key rotation set. Grant expiries are
// judged on the server's clock, so the store is a signed-in one on the loopback server.

#include "tests/organization/epoch_fixture.h"

#include "app/core/security.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/rules/historical_key_access.h"
#include "app/organization/rules/organization_security.h"

#include <functional>

namespace quorvane::test {
namespace {

using namespace epoch;

// Runs the call and returns the message of the QuorvaneError it throws, or an empty string when it
// returns normally. The inventory cases compare this text, so an empty expected value means the
// check must accept the claims.
QString failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const QuorvaneError& error) {
        // The message leaves as a plain value because the error object ends with this handler. An
        // exception of another type is not caught here and reaches the test framework instead of
        // being taken for an expected refusal.
        return error.message();
    }
    return {};
}

// Each row builds a complete set of evidence, then asks needsRotation one question about r1. Rows
// come mostly in near pairs that differ in one fact, such as the position, the person or the
// resource, so a change in the rules shows up as the row whose fact stopped mattering.
TEST_F(EpochRotationTest, EpochRotationRulesAsOneTable)
{
    // One row: build fills the journal and the fixture's group and record, and expected is the
    // answer for that record. A build must set the record itself, since the fixture keeps the one
    // left by the row before.
    struct Case {
        const char* name;
        std::function<void(EpochRotationTest&, JournalBuilder&)> build;
        bool expected;
    };
    // Gives a build whose rotation of r1 names the given revision. With 3, the base reaches
    // revision 1, two filler statements lead to 3, and the rotation extends revision 3, so
    // whatever the row appends next comes after the epoch.
    const auto rotateAt = [](qint64 position) {
        // The position is captured by value because the returned function runs long after this
        // call has ended.
        return [position](EpochRotationTest& test, JournalBuilder& journal) {
            test.base(journal);
            journal.fillTo(position);
            test.rotateRecord(journal);
        };
    };
    // A restriction this device signed and the journal has not carried yet.
    const auto localExclusion = [](EpochRotationTest& t, const QString& operation, JsonObject data) {
        data.insert("scopeId", kOrganizationId);
        // Revision 1 lies before the epoch in the rows that use this, where r1 is rotated at 3 or
        // 5. If such a restriction counts, it is therefore not because of its position.
        data.insert("authorityRevision", 1);
        const QString token = unsignedToken(JsonObject{{"iss", kOwner}, {"op", operation}, {"data", data}});
        // The token serves both as the key of the entry and as its proof. Inserting the whole map
        // replaces earlier local exclusions, so a row carries one at a time.
        t.organization->trust->insert("localExclusions", JsonObject{{token, JsonObject{
            {"op", operation}, {"data", data}, {"proof", token}, {"certificate", "c"}}}});
    };
    // The base with the holder's grant on the group and a second record in it.
    const auto groupHolder = [](EpochRotationTest& t, JournalBuilder& j) {
        // The extra field overwrites the resource the base offer names: bob's grant-b now reads
        // g1, and reaches r1 only through the group.
        t.base(j, {{"resourceId", "g1"}});
        // The returned view of r2 is not needed. The call matters for recording r2's creation,
        // which ties it to g1 as a sibling of r1.
        t.create(j, "r2", "g1", "record");
        j.fillTo(3);
        t.rotateRecord(j);
    };
    // Gives a build in which bob's grant depends on team-1 at the given team revision. The rows
    // then append a team update with baseRevision 1, so the revision chosen here decides whether
    // the grant was made before or after the state that update replaced.
    const auto teamAt = [](qint64 teamRevision) {
        return [teamRevision](EpochRotationTest& t, JournalBuilder& j) {
            t.base(j, {{"teamId", "team-1"}, {"teamRevision", teamRevision}});
            j.fillTo(3);
            t.rotateRecord(j);
        };
    };
    // The rows hold references to the helper functions above, so they must run inside this test
    // and not be kept beyond it.
    const std::vector<Case> cases = {
        {"no events", rotateAt(3), false},
        {"no events but marked", [&](EpochRotationTest& t, JournalBuilder& j) {
             rotateAt(3)(t, j);
             // The evidence is that of the row before, which needs no rotation. The mark on the
             // served record is enough by itself to change the answer.
             t.record->insert("rotationRequired", true);
         }, true},
        {"protocol-1 creation", [&](EpochRotationTest& t, JournalBuilder& j) {
             // Built without the base because the base creates with access protocol 2. Passing 0
             // to create leaves accessProtocol out of the claims, and here r1's epoch 1 rests on
             // such a creation.
             j.fillTo(1);
             t.group = t.create(j, "g1", {}, "group");
             t.record = t.create(j, "r1", "g1", "record", kOwner, false, 0);
         }, true},
        {"rotation not accepted in the journal", [&](EpochRotationTest& t, JournalBuilder& j) {
             t.base(j);
             // The unaccepted rotation still moves the journal's revision and head, and r1's proof
             // names its token. What is missing is its entry among the accepted statements, so
             // epoch 2 has nothing the rules may rely on.
             t.rotateRecord(j, kOwner, false);
         }, true},
        {"rotation signed by a suspended member", [&](EpochRotationTest& t, JournalBuilder& j) {
             t.base(j);
             // The suspension is written into the journal's current state, and the filler
             // statement after it makes a later snapshot that holds it. Carol's rotation then
             // names that later revision, where she is already suspended. Without the filler it
             // would name the revision reached before the change.
             j.setSuspended(kOther);
             j.append(kOwner, "organization.note", {});
             t.rotateRecord(j, kOther);
         }, true},
        {"holder suspended at position 10, epoch set at 8", [&](EpochRotationTest& t, JournalBuilder& j) {
             t.base(j);
             j.fillTo(8);
             t.rotateRecord(j);
             // This adds nothing: the rotation that named revision 8 has already brought the
             // journal to 9. The suspension below therefore names revision 9 and brings the
             // journal to 10, after the epoch was set.
             j.fillTo(9);
             j.append(kOwner, "organization.member-security", {{"identityId", kMember}, {"suspended", true}});
         }, true},
        {"holder suspended at position 10, epoch set at 10", [&](EpochRotationTest& t, JournalBuilder& j) {
             t.base(j);
             j.fillTo(9);
             // The same suspension, but now first: it takes the journal from 9 to 10, and the
             // rotation names 10. The new epoch was made with bob already out, so nothing he held
             // is exposed.
             j.append(kOwner, "organization.member-security", {{"identityId", kMember}, {"suspended", true}});
             t.rotateRecord(j);
         }, false},
        {"holder removed after the epoch", [&](EpochRotationTest& t, JournalBuilder& j) {
             rotateAt(3)(t, j);
             j.append(kOwner, "membership.change", {{"identityId", kMember}, {"role", "removed"}});
         }, true},
        {"a non-holder suspended after the epoch", [&](EpochRotationTest& t, JournalBuilder& j) {
             rotateAt(3)(t, j);
             // Carol is a member, but no grant names her and she created neither g1 nor r1. Her
             // suspension takes no key out of anyone's rightful hands, so the epoch stands.
             j.append(kOwner, "organization.member-security", {{"identityId", kOther}, {"suspended", true}});
         }, false},
        {"holder's access to the group revoked", [&](EpochRotationTest& t, JournalBuilder& j) {
             rotateAt(3)(t, j);
             // Bob's grant is on r1, while the revocation names its group. Losing the group counts
             // for the record under it as well.
             j.append(kOwner, "organization.access-revoke", {{"identityId", kMember}, {"resourceId", "g1"}});
         }, true},
        {"holder left the team its grant depended on", [&](EpochRotationTest& t, JournalBuilder& j) {
             t.base(j, {{"teamId", "team-1"}, {"teamRevision", 1}});
             j.fillTo(3);
             t.rotateRecord(j);
             // Grant and update both name team revision 1, so the update replaces the very team
             // state the grant relied on, and bob is missing from the new member list.
             j.append(kOwner, "organization.team.update", {{"id", "team-1"}, {"baseRevision", 1}, {"memberIds", JsonArray{kOther}}});
         }, true},
        {"team updated with the holder kept", [&](EpochRotationTest& t, JournalBuilder& j) {
             t.base(j, {{"teamId", "team-1"}, {"teamRevision", 1}});
             j.fillTo(3);
             t.rotateRecord(j);
             // Differs from the row above only in the member list. An update of the team does not
             // by itself end a grant; leaving the holder out does.
             j.append(kOwner, "organization.team.update", {{"id", "team-1"}, {"baseRevision", 1}, {"memberIds", JsonArray{kMember}}});
         }, false},
        {"grant expired after the epoch was set", [&](EpochRotationTest& t, JournalBuilder& j) {
             // Statements are dated 100 seconds apart from kSignedAt, so the rotation at revision
             // 3 is dated kSignedAt + 300. An expiry at kSignedAt + 10'000 falls after that and
             // long before the present: bob could read the epoch and has since lost the right to.
             t.base(j, {{"expiresAt", kSignedAt + 10'000}});
             j.fillTo(3);
             t.rotateRecord(j);
         }, true},
        {"grant not expired yet", [&](EpochRotationTest& t, JournalBuilder& j) {
             // The expiry has to lie ahead of the real clock, so it is counted from now and not
             // from kSignedAt. A full day keeps a small difference between device and server from
             // mattering.
             t.base(j, {{"expiresAt", QDateTime::currentSecsSinceEpoch() + 86'400}});
             j.fillTo(3);
             t.rotateRecord(j);
         }, false},
        {"undated revocation signed after the epoch", [&](EpochRotationTest& t, JournalBuilder& j) {
             rotateAt(3)(t, j);
             // This revocation carries no authorityRevision, so it can't be placed in the journal
             // and its signing time is compared instead. It is dated kSignedAt + 10'000 against
             // the rotation's kSignedAt + 300, hence after the epoch.
             t.organization->trust->insert("revoked", JsonObject{{"grant-b", JsonObject{{"proof", unsignedToken(JsonObject{
                 {"op", "grant.revoke"}, {"iat", kSignedAt + 10'000}, {"data", JsonObject{{"grantId", "grant-b"}}}})}}}});
         }, true},
        {"undated revocation signed before the epoch", [&](EpochRotationTest& t, JournalBuilder& j) {
             rotateAt(3)(t, j);
             // Dated 10'000 seconds before kSignedAt and so before the rotation: the epoch was set
             // with the grant already revoked.
             t.organization->trust->insert("revoked", JsonObject{{"grant-b", JsonObject{{"proof", unsignedToken(JsonObject{
                 {"op", "grant.revoke"}, {"iat", kSignedAt - 10'000}, {"data", JsonObject{{"grantId", "grant-b"}}}})}}}});
         }, false},
        {"local suspension of a holder, whatever the position", [&](EpochRotationTest& t, JournalBuilder& j) {
             // The epoch is set at revision 5 while the local suspension below names revision 1. A
             // journal statement that early would precede the epoch and not count; one the journal
             // has not carried yet counts all the same.
             rotateAt(5)(t, j);
             const JsonObject data{{"scopeId", kOrganizationId}, {"identityId", kMember}, {"suspended", true},
                                   {"authorityRevision", 1}};
             const QString token = unsignedToken(JsonObject{{"iss", kOwner}, {"op", "organization.member-security"}, {"data", data}});
             t.organization->trust->insert("localExclusions", JsonObject{{token, JsonObject{
                 {"op", "organization.member-security"}, {"data", data}, {"proof", token}, {"certificate", "c"}}}});
         }, true},
        {"epoch set by an unaccepted rotation beside an accepted write", [&](EpochRotationTest& t, JournalBuilder& j) {
             t.base(j);
             t.rotateRecord(j, kOwner, false);
             // The rotation's token must be moved to epochProof before proof is overwritten. The
             // record then shows an accepted latest write in proof and the unaccepted rotation as
             // the source of its epoch, and the write must not vouch for that epoch.
             t.record->insert("epochProof", t.record->value("proof"));
             t.record->insert("proof", j.append(kOwner, "resource.write", {{"id", "r1"}, {"accessProtocol", 2}}));
         }, true},
        {"an epoch no readable statement set", [&](EpochRotationTest& t, JournalBuilder& j) {
             rotateAt(3)(t, j);
             // The record still claims epoch 2, but its proof can no longer be read as the
             // statement that set it. An epoch without a known origin is answered with a rotation,
             // not with trust.
             t.record->insert("proof", "not a token");
         }, true},
        {"holder of addrecord alone suspended after the epoch", [&](EpochRotationTest& t, JournalBuilder& j) {
             // The override replaces the read right, so bob may add records but not read r1.
             // Suspending him then exposes nothing, unlike the same suspension of a reader.
             t.base(j, {{"rights", JsonArray{"addrecord"}}});
             j.fillTo(3);
             t.rotateRecord(j);
             j.append(kOwner, "organization.member-security", {{"identityId", kMember}, {"suspended", true}});
         }, false},
        {"the first custodian suspended after the epoch", [&](EpochRotationTest& t, JournalBuilder& j) {
             rotateAt(3)(t, j);
             // No grant names alice. She owns the organization and created both g1 and r1, and
             // that is enough for her suspension to count like that of a holder with a grant.
             j.append(kOther, "organization.member-security", {{"identityId", kOwner}, {"suspended", true}});
         }, true},
        {"local suspension of a non-holder", [&](EpochRotationTest& t, JournalBuilder& j) {
             rotateAt(5)(t, j);
             localExclusion(t, "organization.member-security", {{"identityId", kOther}, {"suspended", true}});
         }, false},
        {"local revocation of the holder's access to the group", [&](EpochRotationTest& t, JournalBuilder& j) {
             rotateAt(5)(t, j);
             localExclusion(t, "organization.access-revoke", {{"identityId", kMember}, {"resourceId", "g1"}});
         }, true},
        {"local revocation of a group holder's access to another record of the group", [&](EpochRotationTest& t, JournalBuilder& j) {
             groupHolder(t, j);
             // Bob's grant on g1 covers r2 as well as r1. Taking r2 from him cuts into the one
             // holding that also reaches r1, so r1's epoch is affected although the revocation
             // names its sibling.
             localExclusion(t, "organization.access-revoke", {{"identityId", kMember}, {"resourceId", "r2"}});
         }, true},
        {"local revocation of a record holder's access to a sibling record", [&](EpochRotationTest& t, JournalBuilder& j) {
             // Here bob's grant is on r1 itself. The revocation names r2, which that grant does
             // not reach, so r1 is untouched.
             t.base(j);
             t.create(j, "r2", "g1", "record");
             j.fillTo(3);
             t.rotateRecord(j);
             localExclusion(t, "organization.access-revoke", {{"identityId", kMember}, {"resourceId", "r2"}});
         }, false},
        {"local revocation of a record holder on a sibling another member holds through the group",
         [&](EpochRotationTest& t, JournalBuilder& j) {
             t.base(j);
             t.create(j, "r2", "g1", "record");
             // The history is taken out as a copy, extended and put back below. Inserting a fresh
             // map with grant-c alone would drop grant-b and leave bob without the holding this
             // row is about.
             JsonObject history = t.organization->trust->value("grantHistory").toObject();
             history.insert("grant-c", JsonObject{{"iss", kOwner}, {"op", "grant.offer"}, {"data", JsonObject{
                 {"id", "grant-c"}, {"resourceId", "g1"}, {"recipientId", kOther}, {"rights", JsonArray{"read"}}}}});
             t.organization->trust->insert("grantHistory", history);
             j.fillTo(3);
             t.rotateRecord(j);
             // Someone does reach r2 through the group, but that is carol, and the revocation
             // names bob. The person and the reach of the grant must belong together before r1 is
             // affected.
             localExclusion(t, "organization.access-revoke", {{"identityId", kMember}, {"resourceId", "r2"}});
         }, false},
        {"a non-holder's access to the group revoked", [&](EpochRotationTest& t, JournalBuilder& j) {
             rotateAt(3)(t, j);
             j.append(kOwner, "organization.access-revoke", {{"identityId", kOther}, {"resourceId", "g1"}});
         }, false},
        {"holder's access to another group revoked", [&](EpochRotationTest& t, JournalBuilder& j) {
             t.base(j);
             t.create(j, "g2", {}, "group");
             j.fillTo(3);
             t.rotateRecord(j);
             // The revocation names the right person but a second root group. Since g2 is not
             // above r1, bob's reading of r1 stays as it was.
             j.append(kOwner, "organization.access-revoke", {{"identityId", kMember}, {"resourceId", "g2"}});
         }, false},
        {"another team updated without the holder", [&](EpochRotationTest& t, JournalBuilder& j) {
             teamAt(1)(t, j);
             j.append(kOwner, "organization.team.update", {{"id", "team-2"}, {"baseRevision", 1}, {"memberIds", JsonArray{kOther}}});
         }, false},
        {"team update based on a revision before the holder's grant", [&](EpochRotationTest& t, JournalBuilder& j) {
             teamAt(2)(t, j);
             // The grant names team revision 2 and the update builds on revision 1, so the grant
             // was made on a later team state than the one this update replaced. Bob's absence
             // from its list says nothing about his grant.
             j.append(kOwner, "organization.team.update", {{"id", "team-1"}, {"baseRevision", 1}, {"memberIds", JsonArray{kOther}}});
         }, false},
        {"team deleted with the holder still listed", [&](EpochRotationTest& t, JournalBuilder& j) {
             teamAt(1)(t, j);
             // The member list alone would keep bob, as in the row where he stays. The deleted
             // flag outweighs it: a grant that depended on the team has lost its ground.
             j.append(kOwner, "organization.team.update",
                      {{"id", "team-1"}, {"baseRevision", 1}, {"memberIds", JsonArray{kMember}}, {"deleted", true}});
         }, true},
        {"a sharing cancellation by a member who did not start the share", [&](EpochRotationTest& t, JournalBuilder& j) {
             rotateAt(3)(t, j);
             // Carol is no owner and no key rotation of hers started share-1, so her cancellation
             // is passed over even though the journal accepted it.
             j.append(kOther, "organization.sharing-cancel", {{"shareId", "share-1"}, {"rootId", "r1"}});
         }, false},
        {"restricted record ends the walk", [&](EpochRotationTest& t, JournalBuilder& j) {
             j.fillTo(1);
             // The group's own epoch is protocol 1, but a restricted record does not inherit it.
             t.group = t.create(j, "g1", {}, "group", kOwner, false, 0);
             // The sixth argument makes r1 restricted, and its own creation uses protocol 2. The
             // answer then rests on r1 alone; the next row drops the restriction and gets the
             // opposite answer from the same group.
             t.record = t.create(j, "r1", "g1", "record", kOwner, true);
         }, false},
        {"parent group's epoch requires rotation", [&](EpochRotationTest& t, JournalBuilder& j) {
             j.fillTo(1);
             t.group = t.create(j, "g1", {}, "group", kOwner, false, 0);
             t.record = t.create(j, "r1", "g1", "record");
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new JournalBuilder replaces the trust data, with its grants, revocations and local
        // exclusions, but not the creations. Without this reset a row such as the one with r2
        // would leave its resources to the rows after it.
        organization->creations = JsonObject();
        JournalBuilder journal(*organization);
        c.build(*this, journal);
        EXPECT_EQ(needsRotation(*record), c.expected);
    }
}

// Builds chains of groups, each wrapped by the one before, and asks about the innermost. The
// number in the test's name counts resources, the one asked about included.
TEST_F(EpochRotationTest, WrappingChainsOf64AreEvaluatedAndLongerOnesOrCyclesRequireRotation)
{
    const auto chain = [&](int length) {
        organization->creations = JsonObject();
        // The builder ends with this call, but it writes into the organization, so the evidence
        // stays for the question asked afterwards.
        JournalBuilder journal(*organization);
        journal.fillTo(1);
        JsonObject last = create(journal, "n0", {}, "group");
        // The loop starts at 1 because n0 is the root. A length of 3 gives n0, n1 and n2, where n2
        // names n1 and n1 names n0, and the view returned is that of n2.
        for (int index = 1; index < length; ++index)
            last = create(journal, QStringLiteral("n%1").arg(index), QStringLiteral("n%1").arg(index - 1),
                          "group");
        return last;
    };
    EXPECT_FALSE(needsRotation(chain(2)));
    // The two sides of the limit: n63 at the end of 64 groups is still judged by its evidence,
    // while n64 at the end of 65 requires rotation although each link in it is in order.
    EXPECT_FALSE(needsRotation(chain(64)));
    EXPECT_TRUE(needsRotation(chain(65)));

    JsonObject looped = chain(3);
    // n0 names n2 as its parent: the walk comes back to n2.
    JsonObject root = organization->creations.value("n0").toObject();
    // Data and creation are copies, so the changed parent has to be put back at both levels.
    // Skipping either insert would leave the chain straight and the check below without its cycle.
    JsonObject data = root.value("data").toObject();
    data.insert("parentId", "n2");
    root.insert("data", data);
    organization->creations.insert("n0", root);
    // From n2 the walk goes to n1, to n0 and back to n2. It has to end there, and with the answer
    // that requires rotation.
    EXPECT_TRUE(needsRotation(looped));

    // Building a new chain also removes the loop. Only the served view gets the number as its
    // parent; the recorded creation keeps the proper text id.
    JsonObject malformed = chain(2);
    malformed.insert("parentId", 7);
    EXPECT_TRUE(needsRotation(malformed)) << "a mistyped parent fails closed";
}

// Places a grant's expiry between the two clocks, so that the device's time and the server's give
// different answers and the result shows which one was used.
TEST_F(EpochRotationTest, GrantExpiryIsJudgedOnTheServerClock)
{
    // The server runs 25 seconds ahead, the most this client adopts from a Date header.
    server->clock().setOffset(25);
    // The client learns the offset from a response, so a signed-in call has to succeed before the
    // offset is read.
    ASSERT_FALSE(call(unlock(), QStringLiteral("/v1/scopes")).failure);
    const qint64 offset = store->security().serverClockOffset(server->origin());
    // A little less than 25 is accepted for rounding and time spent on the way. The lower bound
    // keeps the gap between the clocks wide enough to put an expiry inside it.
    ASSERT_GE(offset, 20) << "the client learned the server's clock";

    // The grant expires between the device's now and the server's now.
    const qint64 deviceNow = store->clock().now().toSecsSinceEpoch();
    // With an offset of 25 the integer division gives 12: the grant has 12 seconds left on the
    // device but ended 13 seconds ago on the server.
    JournalBuilder journal(*organization);
    base(journal, {{"expiresAt", deviceNow + offset / 2}});
    journal.fillTo(3);
    rotateRecord(journal);
    EXPECT_TRUE(needsRotation(*record)) << "expired on the server's clock although not yet on the device's";
}

// A server an hour ahead is judged wrong rather than followed: its offset is not adopted, and a
// grant that has expired on that server's clock but not on the device's adds nothing.
TEST_F(EpochRotationTest, AServerOffsetTheClientDidNotAdoptLeavesTheDeviceClocksAnswer)
{
    server->clock().setOffset(3600);
    ASSERT_FALSE(call(unlock(), QStringLiteral("/v1/scopes")).failure);
    // What the sign-in taught (a second or so of rounding) stays; the hour is not adopted.
    ASSERT_LE(qAbs(store->security().serverClockOffset(server->origin())), 1);

    JournalBuilder journal(*organization);
    // The grant has 600 seconds left on the device. On the server's clock, 3600 seconds ahead, it
    // ended 3000 seconds ago, so following that clock would turn the answer below to true.
    base(journal, {{"expiresAt", store->clock().now().toSecsSinceEpoch() + 600}});
    journal.fillTo(3);
    rotateRecord(journal);
    EXPECT_FALSE(needsRotation(*record));
}

// Checks a rotation's claims by themselves, without building a journal: the recipients and the
// envelopes must have the same keys, and each recipient entry must be well formed and name a
// resource the same statement rotates.
TEST_F(EpochRotationTest, RotationRecipientInventory)
{
    // The accepted length is 43 characters; one row cuts a single character off to show that 42 is
    // refused.
    const QString recipient(43, QLatin1Char('A'));
    // The rotation lists r1 of this organization and nothing else, which is why an entry for r2
    // fails the binding.
    const auto rotation = [&](JsonObject recipients, JsonObject envelopes) {
        return JsonObject{{"op", "keys.rotate"},
                          {"data", JsonObject{{"grantRecipients", recipients},
                                              {"envelopes", envelopes},
                                              {"resources", JsonArray{JsonObject{{"id", "r1"}, {"scopeId", kOrganizationId}}}}}}};
    };
    const auto entry = [&](const QString& who, const QString& resource, JsonArray rights = {"read"}) {
        return JsonObject{{"recipientId", who}, {"rights", rights}, {"resourceId", resource}};
    };
    // The two messages tell the stages apart: the first stands for key sets that do not match or
    // are no maps, the second for an entry that is wrong in itself. They are compared in full, so
    // rewording one in the rules breaks these rows.
    const QString incomplete = QStringLiteral("SECURITY: Rotation recipient inventory is incomplete");
    const QString binding = QStringLiteral("SECURITY: Invalid rotation recipient binding");
    struct Case {
        const char* name;
        JsonObject claims;
        QString failure;
    };
    // Key sets are compared by name and not by count: recipient g with envelope h is one against
    // one and still incomplete. In the last row the resource id matches, but it was rotated under
    // org-2, so the scope has to match too.
    const std::vector<Case> cases = {
        {"complete", rotation({{"g", entry(recipient, "r1")}}, {{"g", "env"}}), {}},
        {"envelope missing", rotation({{"g", entry(recipient, "r1")}}, {{"h", "env"}}), incomplete},
        {"extra envelope", rotation({{"g", entry(recipient, "r1")}}, {{"g", "env"}, {"h", "env"}}), incomplete},
        {"recipient of 42 characters", rotation({{"g", entry(recipient.left(42), "r1")}}, {{"g", "env"}}), binding},
        {"no rights", rotation({{"g", entry(recipient, "r1", {})}}, {{"g", "env"}}), binding},
        {"resource not rotated", rotation({{"g", entry(recipient, "r2")}}, {{"g", "env"}}), binding},
        {"recipients that are not a map",
         JsonObject{{"op", "keys.rotate"}, {"data", JsonObject{{"grantRecipients", "none"}, {"envelopes", JsonObject()}}}}, incomplete},
        {"envelopes that are not a map",
         JsonObject{{"op", "keys.rotate"}, {"data", JsonObject{{"grantRecipients", JsonObject()}, {"envelopes", "none"}}}}, incomplete},
        {"resource rotated in another organization",
         JsonObject{{"op", "keys.rotate"},
                    {"data", JsonObject{{"grantRecipients", JsonObject{{"g", entry(recipient, "r1")}}},
                                        {"envelopes", JsonObject{{"g", "env"}}},
                                        {"resources", JsonArray{JsonObject{{"id", "r1"}, {"scopeId", "org-2"}}}}}}},
         binding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { OrganizationSecurity::validateRotationRecipientInventory(*organization, c.claims); }),
                  c.failure);
    }
}

// Follows a share from the rotation that starts it to its cancellation: first who may cancel, then
// which cancellation the search returns, and last what a cancellation does to an epoch set before
// it.
TEST_F(EpochRotationTest, SharingCancellationsNeedAnOwnerOrTheMemberWhoStartedTheShare)
{
    JournalBuilder journal(*organization);
    base(journal);
    // Bob's rotation starts the share. The rotation names the root as shareRootId and a
    // cancellation names it as rootId; the two must agree for bob to count as the one who started
    // it.
    journal.append(kMember, "keys.rotate", {{"shareId", "share-1"}, {"shareRootId", "r1"}});
    // The claims are made at the journal's current position but not appended, so the three
    // questions below are asked of the same journal state.
    const auto cancel = [&](const QString& issuer) {
        return journal.claims(issuer, "organization.sharing-cancel", {{"shareId", "share-1"}, {"rootId", "r1"}});
    };
    EXPECT_TRUE(OrganizationSecurity::sharingCancelAuthorized(*organization, cancel(kOwner)));
    EXPECT_TRUE(OrganizationSecurity::sharingCancelAuthorized(*organization, cancel(kMember)));
    EXPECT_FALSE(OrganizationSecurity::sharingCancelAuthorized(*organization, cancel(kOther)));

    EXPECT_FALSE(OrganizationSecurity::sharingPreparationCancellation(*organization, "share-1", "r1"));
    // Accepted into the journal and matching in both share and root, so the signer is the one
    // thing that can rule it out.
    journal.append(kOther, "organization.sharing-cancel", {{"shareId", "share-1"}, {"rootId", "r1"}});
    EXPECT_FALSE(OrganizationSecurity::sharingPreparationCancellation(*organization, "share-1", "r1"))
        << "an unauthorized cancellation is passed over";
    const QString token = journal.append(kMember, "organization.sharing-cancel", {{"shareId", "share-1"}, {"rootId", "r1"}});
    const std::optional<JsonObject> found = OrganizationSecurity::sharingPreparationCancellation(*organization, "share-1", "r1");
    ASSERT_TRUE(found);
    // The result carries the token of the statement it came from, which shows that bob's
    // cancellation was found and not carol's earlier one.
    EXPECT_EQ(found->value("_proof"), JsonValue(token));

    // A rotation that was in place before an authorized cancellation of a share reaching it must go.
    rotateRecord(journal);
    // Bob's cancellation of share-1 is already in the journal when this epoch is set, so it does
    // not count against it.
    EXPECT_FALSE(needsRotation(*record));
    journal.append(kOwner, "organization.sharing-cancel", {{"shareId", "share-2"}, {"rootId", "r1"}});
    // The cancellation of share-2 names r1 as its root and follows the epoch. As an owner, alice
    // needs no rotation of her own that started share-2.
    EXPECT_TRUE(needsRotation(*record));
}

// The member who started the share, suspended since: the journal state the cancellation names
// holds no active signer. Only a key rotation starts a share.
TEST_F(EpochRotationTest, ACancellationByTheShareStarterSuspendedSinceOrByTheSignerOfAnotherStatementIsNotAuthorized)
{
    JournalBuilder journal(*organization);
    base(journal);
    journal.append(kMember, "keys.rotate", {{"shareId", "share-1"}, {"shareRootId", "r1"}});
    // A statement that is no key rotation starts no share, whatever it carries.
    journal.append(kOther, "organization.note", {{"shareId", "share-2"}, {"shareRootId", "r1"}});
    EXPECT_FALSE(OrganizationSecurity::sharingCancelAuthorized(
        *organization, journal.claims(kOther, "organization.sharing-cancel", {{"shareId", "share-2"}, {"rootId", "r1"}})));
    // A rotation of the signer starts only its own share of its own root.
    journal.append(kOther, "keys.rotate", {{"shareId", "share-3"}, {"shareRootId", "r1"}});
    // Carol did start a share on r1, but it was share-3. The check after this keeps the share and
    // changes the root to g1, so each half of the match is tested alone.
    EXPECT_FALSE(OrganizationSecurity::sharingCancelAuthorized(
        *organization, journal.claims(kOther, "organization.sharing-cancel", {{"shareId", "share-4"}, {"rootId", "r1"}})));
    EXPECT_FALSE(OrganizationSecurity::sharingCancelAuthorized(
        *organization, journal.claims(kOther, "organization.sharing-cancel", {{"shareId", "share-3"}, {"rootId", "g1"}})));
    // An owner's cancellation is found only for the share and root it names.
    journal.append(kOwner, "organization.sharing-cancel", {{"shareId", "share-5"}, {"rootId", "r1"}});
    // The journal now holds alice's cancellation of share-5 on r1. A wrong share and a wrong root
    // each find nothing, and the exact pair shows that the statement was there to be found.
    EXPECT_FALSE(OrganizationSecurity::sharingPreparationCancellation(*organization, "share-6", "r1"));
    EXPECT_FALSE(OrganizationSecurity::sharingPreparationCancellation(*organization, "share-5", "g1"));
    EXPECT_TRUE(OrganizationSecurity::sharingPreparationCancellation(*organization, "share-5", "r1"));
    // Made while bob is still active, these claims name revision 5: the base reaches 1 and the
    // four statements appended since bring it to 5. They are kept to be judged again after his
    // suspension.
    const JsonObject before = journal.claims(kMember, "organization.sharing-cancel", {{"shareId", "share-1"}, {"rootId", "r1"}});
    journal.setSuspended(kMember);
    // The statement takes the suspension into the state at revision 6. The state at 5 was left
    // before the change and still has bob active.
    journal.append(kOwner, "organization.note", {});
    EXPECT_TRUE(OrganizationSecurity::sharingCancelAuthorized(*organization, before));
    // The same share, root and signer as the claims just accepted, but naming revision 6. The
    // signer is judged by the state his statement names, not by the latest one.
    EXPECT_FALSE(OrganizationSecurity::sharingCancelAuthorized(
        *organization, journal.claims(kMember, "organization.sharing-cancel", {{"shareId", "share-1"}, {"rootId", "r1"}})));
}

// The rules remember what they read from the journal between questions; a statement accepted
// after a first answer must change the next one.
TEST_F(EpochRotationTest, AnswersFollowStatementsAcceptedAfterAFirstAnswer)
{
    JournalBuilder journal(*organization);
    base(journal);
    journal.fillTo(3);
    // r1's epoch is set at revision 3, so the suspension of carol, which names 4, comes after it.
    // Only her lack of any holding keeps the first answer at false.
    rotateRecord(journal);
    journal.append(kOwner, "organization.member-security", {{"identityId", kOther}, {"suspended", true}});
    EXPECT_FALSE(needsRotation(*record)) << "carol holds nothing yet";
    // A later rotation names carol as a reader of the group: her suspension now exposed r1's epoch.
    journal.append(kOwner, "keys.rotate",
                   {{"accessProtocol", 2},
                    {"grantRecipients", JsonObject{{"grant-c", JsonObject{{"id", "grant-c"}, {"resourceId", "g1"},
                                                                          {"recipientId", kOther}, {"rights", JsonArray{"read"}}}}}},
                    {"resources", JsonArray()}});
    // The rotation lists no resources and so sets no epoch of its own; what it adds is a holder.
    // An answer still resting on the holders read the first time would remain false.
    EXPECT_TRUE(needsRotation(*record));
}

// Asks for the state of g1 that wrapped r1's epoch, once before and once after an earlier rotation
// of g1 is accepted. The position a statement names decides what it applies to, not the moment of
// its acceptance.
TEST_F(EpochRotationTest, TheWrappingParentFollowsRotationsAcceptedAfterAFirstAnswer)
{
    JournalBuilder journal(*organization);
    base(journal);
    journal.fillTo(2);
    // g1's rotation at position 2 enters the chain now but is accepted only later.
    const JsonObject rotation = journal.claims(
        kOwner, "keys.rotate",
        {{"accessProtocol", 2},
         {"resources", JsonArray{JsonObject{{"id", "g1"}, {"scopeId", kOrganizationId}, {"kind", "group"}, {"epoch", 2},
                                            {"baseRevision", 4}}}}});
    const QString token = unsignedToken(rotation);
    // The chain moves on without the statement being accepted. This has to come before r1's
    // rotation, so that g1's names revision 2 and r1's names 3; the other way round, g1's rotation
    // would be too late to be the wrapping key.
    AuthorityJournal::advance(journal.record(), authorityProofHash(token));
    rotateRecord(journal);

    const JsonObject before = OrganizationHistory::historicalWrappingParent(*organization, *record);
    // With the rotation still unaccepted the group as created is the answer: the creation's token
    // and revision 1.
    EXPECT_EQ(before.value("proof"), group->value("proof"));
    EXPECT_EQ(before.value("revision"), JsonValue(1));

    // The claims accepted now still name revision 2, before r1's epoch, so g1's rotation becomes
    // the wrapping state. Its revision is the one it was based on plus one: 4 gives 5.
    AuthorityJournal::accept(journal.record(), token, rotation);
    const JsonObject after = OrganizationHistory::historicalWrappingParent(*organization, *record);
    EXPECT_EQ(after.value("proof"), JsonValue(token));
    EXPECT_EQ(after.value("revision"), JsonValue(5));
}

// The same question with another source of evidence: a view of g1 that is no key rotation and
// counts only once a rotation's commitment names its hash.
TEST_F(EpochRotationTest, TheWrappingParentFollowsCommitmentsRecordedAfterAFirstAnswer)
{
    JournalBuilder journal(*organization);
    base(journal);
    journal.fillTo(2);
    // An accepted statement describing g1, which only a rotation's commitment ties to g1's view.
    const QString described = journal.append(
        kOwner, "organization.note",
        {{"resources", JsonArray{JsonObject{{"id", "g1"}, {"scopeId", kOrganizationId}, {"kind", "group"}, {"epoch", 2},
                                            {"baseRevision", 6}}}}});
    // Makes the statement known as a view of g1. The commitment below holds a hash alone, so the
    // token it stands for has to be found among the views the organization has.
    organization->resources.insert("g1", JsonObject{{"proof", described}});
    rotateRecord(journal);

    // The note is accepted and describes g1 at epoch 2, yet it changes nothing so far, because
    // nothing committed by a rotation points to it.
    EXPECT_EQ(OrganizationHistory::historicalWrappingParent(*organization, *record).value("proof"), group->value("proof"));

    // A copy again: the new entry counts only after the map is put back into the journal record.
    JsonObject commitments = journal.record().value("commitments").toObject();
    commitments.insert("c1", JsonObject{
        {"operation", "keys.rotate"},
        {"linkData", JsonObject{{"resourceViewHashes",
                                 JsonObject{{OrganizationAuthority::selectorHash(kOrganizationId, "resource", "g1"),
                                             authorityProofHash(described)}}}}},
        {"claims", JsonObject{{"jti", "rotation-c1"}, {"data", JsonObject{{"authorityRevision", 2}}}}}});
    journal.record().insert("commitments", commitments);
    const JsonObject after = OrganizationHistory::historicalWrappingParent(*organization, *record);
    EXPECT_EQ(after.value("proof"), JsonValue(described));
    // The view is based on revision 6, so it describes revision 7. The commitment names position
    // 2, which lies before r1's epoch at 3.
    EXPECT_EQ(after.value("revision"), JsonValue(7));
}

// Of the views of g1 a rotation's commitment names, only one the journal accepted, that lists g1
// alone and was committed before the record's epoch stands for the record's wrapping parent, and a
// rotation of g1 before the epoch outranks a commitment at or before its own position; anything
// else leaves the group as created.
TEST_F(EpochRotationTest, OnlyAnAcceptedViewOfTheGroupAloneCommittedBeforeTheEpochStandsForTheParent)
{
    JournalBuilder journal(*organization);
    base(journal);
    journal.fillTo(3);
    rotateRecord(journal);  // the record's epoch is set at position 3
    // Each view below gets its own base revision, 6, 8, 10 and 12 for those of g1, so the revision
    // in an answer tells which view was chosen: 6 leads to 7, 8 would lead to 9.
    const auto g1At = [](qint64 baseRevision) {
        return JsonObject{{"id", "g1"}, {"scopeId", kOrganizationId}, {"kind", "group"}, {"epoch", 2}, {"baseRevision", baseRevision}};
    };
    // Makes a signed view without moving the chain, so r1's epoch stays at position 3. The claims
    // name no position of their own; that comes from the commitment that refers to them.
    const auto view = [&](const JsonArray& resources, bool accepted) {
        const JsonObject claims{{"iss", kOwner}, {"op", "organization.note"}, {"data", JsonObject{{"resources", resources}}}};
        const QString token = unsignedToken(claims);
        if (accepted)
            AuthorityJournal::accept(journal.record(), token, claims);
        return token;
    };
    const QString committed = view({g1At(6)}, true);
    const QString other = view({g1At(8)}, true);
    const QString unaccepted = view({g1At(10)}, false);
    const QString several = view({g1At(12), JsonObject{{"id", "g2"}}}, true);
    const QString elsewhere =
        view({JsonObject{{"id", "g2"}, {"scopeId", kOrganizationId}, {"kind", "group"}, {"baseRevision", 14}}}, true);
    // Every one of them is known for g1, the uncommitted "other" first.
    organization->resources.insert("g1", JsonObject{{"proof", other}, {"epochProof", committed}});
    // The candidates are spread over the served resources, the trusted resources and the completed
    // rotations, under both proof and epochProof. A row that falls back to the creation therefore
    // does so because its view is refused, not because its token is unknown.
    organization->trust->insert("resources", JsonObject{{"g1", JsonObject{{"proof", unaccepted}, {"epochProof", several}}}});
    organization->trust->insert("rotation", JsonObject{{"completed", JsonObject{{"x", JsonObject{{"id", "g1"}, {"proof", elsewhere}}}}}});

    // Replaces the whole commitments map, so each row is judged with one commitment and nothing is
    // left from the row before.
    const auto commit = [&](const QString& viewed, qint64 position) {
        journal.record().insert(
            "commitments",
            JsonObject{{"c1", JsonObject{{"operation", "keys.rotate"},
                                         {"linkData", JsonObject{{"resourceViewHashes",
                                                                  JsonObject{{OrganizationAuthority::selectorHash(kOrganizationId, "resource", "g1"),
                                                                              authorityProofHash(viewed)}}}}},
                                         {"claims", JsonObject{{"jti", "rotation-c1"}, {"data", JsonObject{{"authorityRevision", position}}}}}}}});
    };
    struct Case {
        const char* name;
        QString viewed;
        qint64 position;
        QString proof;
        qint64 revision;
    };
    // The token of g1's creation is the answer to which the refused views fall back, together with
    // revision 1.
    const QString created = group->value("proof").toText();
    // The first row shows that a commitment is taken at all. The next three keep its position and
    // change the view; the last keeps the view and moves the commitment to position 4, after the
    // epoch at 3.
    const Case cases[] = {
        {"the committed view", committed, 1, committed, 7},
        {"a view the journal did not accept", unaccepted, 1, created, 1},
        {"a view that lists another resource too", several, 1, created, 1},
        {"a view of another resource", elsewhere, 1, created, 1},
        {"a view committed after the epoch", committed, 4, created, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        commit(c.viewed, c.position);
        const JsonObject parent = OrganizationHistory::historicalWrappingParent(*organization, *record);
        EXPECT_EQ(parent.value("proof"), JsonValue(c.proof));
        EXPECT_EQ(parent.value("revision"), JsonValue(c.revision));
    }

    // Rotations of g1 accepted at positions 2, then 1, then 4 after the epoch: the latest before
    // the epoch outranks the view committed at its own position, whatever order they were
    // accepted in; the one after the epoch describes a later key.
    commit(committed, 2);
    // A rotation whose entries are no map or name no text id lists nothing.
    const JsonObject malformed{{"iss", kOwner},
                               {"op", "keys.rotate"},
                               {"jti", "malformed"},
                               {"data", JsonObject{{"authorityRevision", 2}, {"resources", JsonArray{5, JsonObject{{"id", 7}}}}}}};
    // Accepted at position 2, where it would compete with the real rotation of g1. It must be
    // passed over without disturbing the reading of the others.
    AuthorityJournal::accept(journal.record(), unsignedToken(malformed), malformed);
    QString before;
    for (const auto& [position, baseRevision] : std::initializer_list<std::pair<qint64, qint64>>{{2, 20}, {1, 10}, {4, 30}}) {
        const JsonObject rotation{{"iss", kOwner},
                                  {"op", "keys.rotate"},
                                  {"jti", QStringLiteral("g1-at-%1").arg(position)},
                                  {"data", JsonObject{{"authorityRevision", position}, {"resources", JsonArray{g1At(baseRevision)}}}}};
        const QString token = unsignedToken(rotation);
        AuthorityJournal::accept(journal.record(), token, rotation);
        // The first pass is the rotation at position 2, and its token is the expected answer. The
        // later passes must not replace it.
        if (before.isEmpty())
            before = token;
    }
    const JsonObject parent = OrganizationHistory::historicalWrappingParent(*organization, *record);
    EXPECT_EQ(parent.value("proof"), JsonValue(before));
    // Revision 21 comes from base revision 20 at position 2. The other candidates would show as 11
    // for position 1, 31 for position 4 and 7 for the committed view.
    EXPECT_EQ(parent.value("revision"), JsonValue(21));
}

// The creations covering a resource, found by walking up from it, are exactly those a scan of
// every creation asking recoveryCovers accepts, in the creations' order.
TEST_F(EpochRotationTest, CoveringCreationsAreThoseThatCoverInCreationOrder)
{
    JournalBuilder journal(*organization);
    journal.fillTo(1);
    // Listed root first: the walk meets them the other way round.
    create(journal, "top", {}, "group");
    create(journal, "mid", "top", "group");
    create(journal, "leaf", "mid", "record");
    // Restricted, so it takes no cover from top although it names it as parent. The record inside
    // it tests the same stop from one level further down.
    create(journal, "sealed", "top", "group", kOwner, true);
    create(journal, "inside", "sealed", "record");
    // Its parent has no creation, so the walk upward has to end there. The two loop groups after
    // it name each other, and into-loop enters that cycle from outside.
    create(journal, "orphan", "missing", "record");
    create(journal, "loop-a", "loop-b", "group");
    create(journal, "loop-b", "loop-a", "group");
    create(journal, "into-loop", "loop-a", "record");
    // Covers both ends of the walk: resources in the middle and at the root, and an id for which
    // no creation exists.
    for (const QString resource : {"leaf", "mid", "top", "inside", "sealed", "orphan", "into-loop", "unknown"}) {
        SCOPED_TRACE(resource.toStdString());
        // The slow way serves as the measure: ask recoveryCovers about each creation in turn. The
        // quick walk upward must give the same ids.
        QStringList scanned;
        for (const auto& [id, creation] : organization->creations)
            if (OrganizationSecurity::recoveryCovers(*organization, id, resource))
                scanned.append(id);
        QStringList walked;
        for (const auto& [id, creation] : OrganizationSecurity::coveringCreations(*organization, resource)) {
            // The walk hands out pointers to creations, and the one returned under an id must
            // match the creation stored under that id.
            EXPECT_EQ(*creation, organization->creations.value(id));
            walked.append(id);
        }
        // The comparison includes order and repetition, so a walk that returned its finds from the
        // leaf upward, or listed a creation twice in a loop, would fail.
        EXPECT_EQ(walked, scanned);
    }
    // Leaf, mid and top cover the leaf. The fixed count makes sure the comparison above did not
    // pass merely because both lists were empty.
    EXPECT_EQ(OrganizationSecurity::coveringCreations(*organization, "leaf").size(), 3u);
}

}  // namespace
}  // namespace quorvane::test
