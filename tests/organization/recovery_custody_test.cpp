// Recovery custody over stored custody entries: the custodian at a key epoch (position before
// epoch, reassignments bound to the epoch's introduction), at an authority position and now, the
// first custodian a resource inherits, the signer's standing at a statement's journal state and
// when a custodian's departure calls for a recovery transfer.
#include "tests/organization/rights_fixture.h"

#include "app/organization/rules/recovery_custody.h"
#include "app/organization/rules/resource_creations.h"

#include <limits>

namespace quorvane::test {
namespace {

using OrganizationSecurity::custodianAtEpoch;
using OrganizationSecurity::currentCustodianAt;

// Each test stores roots, creations, custody entries and signed statements through Evidence, then
// asks the custody rules who holds a resource at an epoch, at an authority position or now.
// Evidence writes into the same access object that the rules read, so everything stored before a
// query counts in its answer. Most tests list the expected answers in a table whose rows differ by
// one epoch, position or claim. Role changes and suspensions are entered before the journal is
// advanced, which makes them part of the revision reached.
class RecoveryCustody : public ::testing::Test {
public:
    // Must stay declared before e, because members are initialised in declaration order and e is
    // constructed from it.
    OrganizationAccess access{QStringLiteral("https://org.example"), QStringLiteral("org-1"), QStringLiteral("srv")};
    Evidence e{access};

    std::optional<QString> atEpoch(const QString& resource, qint64 epoch) { return custodianAtEpoch(access, resource, epoch); }
};

TEST_F(RecoveryCustody, WithoutEntriesTheFirstCustodianHoldsEveryEpochAndPosition)
{
    e.rootGroup("g", "alice");
    e.create("r", "bob", "g", "record");
    EXPECT_EQ(atEpoch("g", 1), "alice");
    EXPECT_EQ(atEpoch("g", 9), "alice");
    EXPECT_EQ(OrganizationSecurity::currentCustodian(access, "g"), "alice");
    // A record in a non-restricted group starts with the group's custodian, not its creator.
    EXPECT_EQ(OrganizationSecurity::currentCustodian(access, "r"), "alice");
    // An unknown resource gives nullopt, not an empty name, both at an epoch and now.
    EXPECT_EQ(atEpoch("unknown", 1), std::nullopt);
    EXPECT_EQ(OrganizationSecurity::currentCustodian(access, "unknown"), std::nullopt);
}

TEST_F(RecoveryCustody, AtAnEpochThePositionDecidesBeforeTheEpoch)
{
    // Both entries sit at position 5, so only the epoch in the key can separate them. At epoch 4
    // keys 3 and 4 both apply and the higher wins; at epoch 3 only key 3 does; at epoch 2 neither
    // does.
    e.rootGroup("same-position", "alice");
    e.custody("same-position", "3", "carol", 5);
    e.custody("same-position", "4", "dave", 5);
    e.rootGroup("positions", "alice");
    e.custody("positions", "5", "erin", 9);
    e.custody("positions", "2", "frank", 4);
    e.rootGroup("unpositioned", "alice");
    e.custody("unpositioned", "2", "gina");
    // Reading only the leading digit would turn this key into epoch 2 and make it a rival of
    // gina's entry.
    e.custody("unpositioned", "2x", "unparsed", 0);

    struct Case {
        const char* resource;
        qint64 epoch;
        std::optional<QString> custodian;
    };
    const Case cases[] = {
        {"same-position", 4, "dave"},   // same position, higher epoch
        {"same-position", 3, "carol"},  // the entry for epoch 4 does not apply to epoch 3
        {"same-position", 2, "alice"},  // no entry applies: the first custodian
        {"positions", 7, "erin"},       // position 9 beats position 4 despite the lower epoch
        {"positions", 4, "frank"},
        {"positions", 1, "alice"},
        {"unpositioned", 2, "gina"},    // a transfer key that does not parse never applies
        {"unpositioned", 1, "alice"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(atEpoch(c.resource, c.epoch), c.custodian) << c.resource << " epoch " << c.epoch;
}

TEST_F(RecoveryCustody, AReassignmentHoldsTheEpochsIntroducedAtOrAfterItsPosition)
{
    // Advanced first so that the revisions named by the statements below exist in the journal.
    e.advanceTo(14);
    e.rootGroup("g", "alice", 11);  // epoch 1 is introduced at revision 11
    // The three rotations for epoch 2 are accepted in the order 14, 12, 13, so neither the first
    // nor the last accepted gives the right introduction. Taking 13 or 14 instead of 12 would let
    // the entry at position 13 in as well.
    e.accept("keys.rotate", "alice", e.positioned(14, {{"resources", JsonArray{JsonObject{{"id", "g"}, {"epoch", 2}}}}}));
    e.accept("keys.rotate", "alice", e.positioned(12, {{"resources", JsonArray{JsonObject{{"id", "g"}, {"epoch", 2}}}}}));
    e.accept("keys.rotate", "alice", e.positioned(13, {{"resources", JsonArray{JsonObject{{"id", "g"}, {"epoch", 2}}}}}));
    e.accept("keys.rotate", "alice", e.positioned(10, {{"resources", JsonArray{JsonObject{{"id", "g"}, {"epoch", 3}}}}}));
    // Lists another resource. If ids were not compared, epoch 4 of g would count as introduced at
    // 13 and the reassignment would hold it.
    e.accept("keys.rotate", "alice", e.positioned(13, {{"resources", JsonArray{JsonObject{{"id", "other"}, {"epoch", 4}}}}}));
    // With a colon in the key, the position is compared with the epoch's introduction, and the
    // leading 3 does not limit the epochs. The entry therefore holds epoch 2, introduced at 12,
    // but not epoch 3, introduced at 10.
    e.custody("g", "3:12", "reassigned", 12);
    e.custody("g", "3:13", "too-late", 13);  // after epoch 2's introduction

    EXPECT_EQ(atEpoch("g", 2), "reassigned");  // introduced at 12, the earliest of its three rotations
    EXPECT_EQ(atEpoch("g", 1), "alice");       // introduced at 11
    EXPECT_EQ(atEpoch("g", 3), "alice");       // introduced at 10
    EXPECT_EQ(atEpoch("g", 4), "alice");       // never introduced for this resource
}

TEST_F(RecoveryCustody, AtAPositionTheGreatestPositionNotAboveItWinsAndTiesGoToTheFirstStored)
{
    e.rootGroup("g", "alice");
    // An entry without a position counts as position 0: it ties with the next entry and wins as
    // the first stored, while at position -1 neither applies.
    e.custody("g", "2", "unpositioned");
    e.custody("g", "3", "zero", 0);
    // Stored before key 4 at the same position, so settling the tie by ascending key would wrongly
    // give five-later.
    e.custody("g", "9", "five", 5);
    e.custody("g", "4", "five-later", 5);

    struct Case {
        qint64 position;
        std::optional<QString> custodian;
    };
    const Case cases[] = {
        {-1, "alice"}, {0, "unpositioned"}, {4, "unpositioned"}, {5, "five"},
        {std::numeric_limits<qint64>::max(), "five"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(currentCustodianAt(access, "g", c.position), c.custodian) << c.position;
    // The present custodian equals the answer at the largest possible position.
    EXPECT_EQ(OrganizationSecurity::currentCustodian(access, "g"), "five");
}

TEST_F(RecoveryCustody, TheFirstCustodianOfAChildIsItsParentsCustodianWhenItWasCreated)
{
    // The parent passes from alice to bob at 5 and to carol at 9. A child created at 7 therefore
    // starts with bob, one at 12 with carol, and one at 4 or without a position with alice.
    e.rootGroup("g", "alice");
    e.custody("g", "2", "bob", 5);
    e.custody("g", "3", "carol", 9);
    e.custody("g", "4", "carol-again", 9);
    e.create("at-12", "x", "g", "record", false, 12);
    e.create("at-7", "x", "g", "record", false, 7);
    e.create("at-4", "x", "g", "record", false, 4);
    e.create("unpositioned", "x", "g", "record");
    // A restricted group starts with its creator, whatever the parent's custody says. The record
    // nested in it then inherits dave, not carol.
    e.create("restricted", "dave", "g", "group", true, 12);
    e.create("nested", "x", "restricted", "record", false, 12);
    // Each names the other as parent, so the walk up never meets a root. It has to end with
    // nullopt instead of recursing forever.
    e.create("loop-a", "x", "loop-b");
    e.create("loop-b", "x", "loop-a");

    struct Case {
        const char* resource;
        std::optional<QString> custodian;
    };
    const Case cases[] = {
        {"at-12", "carol"}, {"at-7", "bob"}, {"at-4", "alice"}, {"unpositioned", "alice"},
        {"restricted", "dave"}, {"nested", "dave"}, {"loop-a", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrganizationTrust::originalCustodian(access, c.resource), c.custodian) << c.resource;
}

TEST_F(RecoveryCustody, TheSignerIsActiveOnlyAtTheJournalStateItsStatementNames)
{
    e.role("bob", "member");
    e.role("carol", "member");
    e.suspend("carol");
    e.role("dave", "removed");
    e.advanceTo(3);

    // Builds the signer, the revision and the head that the check compares. The head of revision 2
    // under revision 3 makes a statement whose parts exist but do not belong together.
    const auto statement = [&](const QString& signer, const JsonValue& revision, const JsonValue& previous) {
        return JsonObject{{"iss", signer}, {"data", JsonObject{{"authorityRevision", revision}, {"authorityPrevious", previous}}}};
    };
    struct Case {
        const char* name;
        JsonObject claims;
        bool active;
    };
    // The last three rows name a valid revision and head, so only the signer's standing can refuse
    // them. Carol still has her member role there; the suspension alone makes her inactive.
    const Case cases[] = {
        {"owner at its state", statement("alice", 3, e.previous(3)), true},
        {"member at its state", statement("bob", 2, e.previous(2)), true},
        {"owner on a different head", statement("alice", 3, e.previous(2)), false},
        {"no snapshot for the revision", statement("alice", 4, e.previous(3)), false},
        {"revision not an integer", statement("alice", "3", e.previous(3)), false},
        {"suspended member", statement("carol", 3, e.previous(3)), false},
        {"removed", statement("dave", 3, e.previous(3)), false},
        {"unknown", statement("erin", 3, e.previous(3)), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrganizationSecurity::authorityActorActiveAt(access, c.claims), c.active) << c.name;
}

TEST_F(RecoveryCustody, ATransferIsNeededWhenTheCustodianWasRemovedOrSuspendedAtThatRevision)
{
    // Custody goes from alice to bob at 2 and to carol at 4, while bob is removed by revision 3
    // and carol suspended by revision 5. Custodian and standing must both be taken at the revision
    // asked about: at 2 bob is still a member, at 3 he holds g but is gone.
    e.rootGroup("g", "alice");
    e.custody("g", "2", "bob", 2);
    e.custody("g", "3", "carol", 4);
    e.role("bob", "member");
    e.role("carol", "member");
    e.advanceTo(2);
    e.role("bob", "removed");
    e.advanceTo(3);
    e.suspend("carol");
    e.advanceTo(5);

    const auto at = [](const JsonValue& revision) { return JsonObject{{"data", JsonObject{{"authorityRevision", revision}}}}; };
    const JsonObject g{{"id", "g"}};
    struct Case {
        const char* name;
        JsonObject claims;
        JsonObject resource;
        bool needed;
    };
    // The answer is false when there is no custodian to replace, and also when the revision is not
    // an integer or has no snapshot, as with 6 here.
    const Case cases[] = {
        {"custodian still a member", at(2), g, false},
        {"custodian removed", at(3), g, true},
        {"member custodian in the suspended list", at(5), g, true},
        {"first custodian active", at(1), g, false},
        {"no custodian at all", at(3), JsonObject{{"id", "unknown"}}, false},
        {"revision not an integer", at("3"), g, false},
        {"no snapshot for the revision", at(6), g, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrganizationSecurity::recoveryTransferNeededAt(access, c.claims, c.resource), c.needed) << c.name;

    // Now: the present custodian (carol) is suspended at the present revision; restored, she is not.
    EXPECT_TRUE(OrganizationSecurity::recoveryTransferNeeded(access, g));
    // The restoration has to be part of the present revision, so the journal moves on to 6 before
    // the question is asked again.
    e.unsuspend("carol");
    e.advanceTo(6);
    EXPECT_FALSE(OrganizationSecurity::recoveryTransferNeeded(access, g));
}

}  // namespace
}  // namespace quorvane::test
