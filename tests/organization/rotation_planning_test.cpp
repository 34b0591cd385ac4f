// Rotation planning and widening over epoch evidence built directly (see epoch_fixture.h), on an
// organization workspace with a session on the loopback server: the key-family walk, the epoch and
// its floors, what must be rotated now, the subtree a planned job targets, pruning, widening and
// the re-queue of exposed families, and the server's rotation flags.

#include "tests/organization/rotation_fixture.h"


namespace quorvane::test {
namespace {

using namespace epoch;
using namespace OrganizationRotation;

// The message expected from rotationRelated when a chain of parents loops back on itself, as p and
// q do in the first test.
const QString kHierarchy = QStringLiteral("Invalid rotation hierarchy");

// A missing parent is written as JSON null, so the parentId key is present on a root too.
JsonObject node(const QString& id, const QString& parent = {}, bool restricted = false)
{
    return {{"id", id}, {"parentId", parent.isEmpty() ? JsonValue() : JsonValue(parent)}, {"restricted", restricted}};
}

// A restricted item starts a family of its own and belongs to it: s, c and d go together, while g,
// a and b form the family above, although s sits under g.
TEST(RotationFamilies, ItemsBehindOneWrappingBoundaryFormOneFamily)
{
    // Besides the two families, o names a parent that is absent from the map, and p and q name
    // each other.
    const JsonObject map{{"g", node("g")},          {"a", node("a", "g")},       {"b", node("b", "g")},
                         {"s", node("s", "g", true)}, {"c", node("c", "s")},       {"d", node("d", "s")},
                         {"o", node("o", "missing")}, {"p", node("p", "q")},       {"q", node("q", "p")}};
    struct Case {
        const char* first;
        const char* second;
        bool related;
    };
    // A broken or unknown link is not an error: o, whose parent is absent, and zz, which is not in
    // the map at all, are each related to themselves and not to g.
    const Case cases[] = {
        {"a", "b", true},   {"a", "g", true},   {"c", "d", true},  {"s", "c", true},   {"g", "s", false},
        {"a", "c", false},  {"o", "o", true},   {"o", "g", false}, {"zz", "zz", true}, {"zz", "g", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rotationRelated(map, c.first, c.second), c.related) << c.first << " " << c.second;
    // Both ends of the loop are tried, so the refusal may not depend on where the walk enters it.
    // A call that returns an answer instead of throwing reaches ADD_FAILURE.
    for (const char* id : {"p", "q"}) {
        try {
            rotationRelated(map, id, "g");
            ADD_FAILURE() << id;
        } catch (const StateError& error) {
            EXPECT_EQ(error.message(), kHierarchy);
        }
    }
}

TEST(RotationFloors, TheNewEpochAndBothFloorTestsFollowTheJournalFloor)
{
    OrganizationAccess access("https://o.test", "org", "srv");
    // Only r has a floor, epoch 5 at revision 9; the item called free has no entry and is held to
    // nothing.
    access.trust = JsonObject{
        {"authorityJournal", JsonObject{{"epochFloors", JsonObject{{"r", JsonObject{{"epoch", 5}, {"revision", 9}}}}}}}};
    struct Case {
        const char* name;
        JsonObject resource;
        qint64 epoch;
        bool below;
        bool behind;
    };
    // The new epoch is one past the higher of the item's epoch and the floor's: epoch 3 gives 6,
    // epoch 7 gives 8. Below compares revisions only when the epochs are equal, so epoch 6 at
    // revision 8 is not below. Behind is true when either number is lower, so that same item is
    // behind. The floorRepair mark lifts behind but leaves below as it was.
    const Case cases[] = {
        {"epoch 3 under a floor at 5", {{"id", "r"}, {"epoch", 3}, {"revision", 20}}, 6, true, true},
        {"epoch 7 above a floor at 5", {{"id", "r"}, {"epoch", 7}, {"revision", 20}}, 8, false, false},
        {"no floor", {{"id", "free"}, {"epoch", 3}, {"revision", 1}}, 4, false, false},
        {"the floor's epoch, an older revision", {{"id", "r"}, {"epoch", 5}, {"revision", 8}}, 6, true, true},
        {"the floor itself", {{"id", "r"}, {"epoch", 5}, {"revision", 9}}, 6, false, false},
        {"a later epoch, an older revision", {{"id", "r"}, {"epoch", 6}, {"revision", 8}}, 7, false, true},
        {"a floor repair", {{"id", "r"}, {"epoch", 5}, {"revision", 8}, {"floorRepair", true}}, 6, true, false},
    };
    // One call yields a predicate for this access, which is then applied to each case.
    const auto behind = behindRotationFloor(access);
    for (const Case& c : cases) {
        EXPECT_EQ(rotationEpoch(access, c.resource), c.epoch) << c.name;
        EXPECT_EQ(belowRotationFloor(access, c.resource), c.below) << c.name;
        EXPECT_EQ(behind(c.resource), c.behind) << c.name;
    }
}

TEST_F(RotationPlanningTest, WhatMustBeRotatedNow)
{
    JournalBuilder journal(*organization);
    base(journal);
    journal.fillTo(3);
    rotateRecord(journal);
    const JsonObject rotated = *record;
    // Models a plain write on top of a rotation: the rotation's statement moves to epochProof,
    // where it still accounts for epoch 2, and the new write becomes proof. The epoch stays the
    // same, so the verdict turns on who issued the write.
    const auto writtenBy = [&](const QString& issuer, qint64 baseRevision) {
        JsonObject resource = rotated;
        resource.insert("epochProof", rotated.value("proof"));
        resource.insert("proof", journal.append(issuer, "resource.write",
                                                {{"id", "r1"}, {"kind", "record"}, {"parentId", "g1"}, {"epoch", 2},
                                                 {"baseRevision", baseRevision}}));
        return resource;
    };
    // The same write is expected to stand when it comes from kOwner and to call for a rotation
    // when it comes from kMember, who is not entered here.
    organization->activeOwners.insert(kOwner);
    // The journal committed g1 as the owner's root group: its creator owns what lies under it.
    JsonObject roots{{"g1", JsonObject{{"id", "g1"}, {"identityId", kOwner},
                                       {"proofHash", authorityProofHash(group->value("proof").toText())}}}};
    journal.record().insert("rootCreations", roots);
    const JsonObject created = create(journal, "r9", "g1", "record");
    // Parent and kind match r9, so the creator is what separates the two creation verdicts.
    const JsonObject createdByReader = create(journal, "r8", "g1", "record", kMember);
    // Identical to the first case except for the flag, which alone turns the answer to true.
    JsonObject marked = rotated;
    marked.insert("rotationRequired", true);
    JsonObject otherRotator = rotated;
    otherRotator.insert("proof", journal.append(kOther, "keys.rotate", {{"resources", JsonArray()}}));
    // The second value of each case is the expected answer: true means the item has to be rotated
    // now.
    const std::pair<const char*, std::pair<JsonObject, bool>> cases[] = {
        {"the custodian's own rotation", {rotated, false}},
        {"an exposed epoch", {marked, true}},
        {"an unchanged creation its creator may still make", {created, false}},
        {"an unchanged creation by a reader who may not make it", {createdByReader, true}},
        {"a write by an owner", {writtenBy(kOwner, 1), false}},
        {"a write by a reader", {writtenBy(kMember, 1), true}},
        {"a rotation by another member", {otherRotator, true}},
    };
    for (const auto& [name, c] : cases)
        EXPECT_EQ(rotationRequiredNow(connections(), *organization, c.first), c.second) << name;
}

TEST_F(RotationPlanningTest, APlannedJobTargetsTheLoadedSubtreeAndIsSaved)
{
    JournalBuilder journal(*organization);
    organization->grants = JsonArray{JsonObject{{"id", "grant-1"}, {"resourceId", "a"}}};
    // The tree under R is a, plus the restricted s with b inside it. The parent of c is not
    // loaded, and other stands apart from R.
    loaded("R");
    loaded("a", "R", false, "record");
    loaded("s", "R", true);
    loaded("b", "s", false, "record");
    loaded("c", "elsewhere", false, "record");
    loaded("other");
    // The record remembers an earlier state of "a" and an item that is no longer loaded.
    JsonObject resources = organization->trust->value("resources").toObject();
    // Revision 0 is deliberately out of date; the job's source must carry the loaded state of a
    // instead.
    resources.insert("a", JsonObject{{"id", "a"}, {"revision", 0}});
    resources.insert("kept", JsonObject{{"id", "kept"}, {"deleted", true}});
    resources.insert("shapeless", "not a map");
    organization->trust->insert("resources", resources);
    custodian("kept", self());

    run(planRotation(connections(), organization, "R"));
    // The walk from R stops at the restricted s, so neither s nor b is a target.
    EXPECT_EQ(guarded, (QStringList{"R", "a"}));
    // The keys are compared as an ordered list, so their order in the job counts: targets comes
    // last, and a share goes just before it.
    EXPECT_EQ(job().keys(), (QList<QString>{"source", "completed", "sourceGrants", "force", "targets"}));
    EXPECT_EQ(job().value("targets"), JsonValue(JsonArray{"R", "a"}));
    EXPECT_EQ(job().value("force"), JsonValue(true));
    EXPECT_EQ(job().value("completed"), JsonValue(JsonObject()));
    EXPECT_EQ(job().value("sourceGrants"), JsonValue(organization->grants));
    const JsonObject source = job().value("source").toObject();
    // The source covers more than the targets. Remembered items come first in their old order, a
    // and kept, then the loaded ones not yet listed; the entry that is not a map is left out.
    EXPECT_EQ(source.keys(), (QList<QString>{"a", "kept", "R", "s", "b", "c", "other"}));
    EXPECT_EQ(source.value("a"), organization->resources.value("a"));
    const JsonObject planned = job();
    EXPECT_EQ(storedTrust().value(kRotation), JsonValue(planned));

    // A restricted root is its own target with what inherits from it; a share travels along.
    organization->trust->remove(kRotation);
    // Emptied so that the next comparison sees only what the second plan guarded.
    guarded.clear();
    const JsonObject share{{"id", "share-1"}, {"resourceId", "s"}};
    run(planRotation(connections(), organization, "s", share));
    EXPECT_EQ(guarded, (QStringList{"s", "b"}));
    EXPECT_EQ(job().value("targets"), JsonValue(JsonArray{"s", "b"}));
    EXPECT_EQ(job().value("share"), JsonValue(share));
    EXPECT_EQ(job().keys(), (QList<QString>{"source", "completed", "sourceGrants", "force", "share", "targets"}));
}

TEST_F(RotationPlanningTest, PruningDropsOnlyWhatThisDeviceCouldNeverRekey)
{
    JournalBuilder journal(*organization);
    base(journal);
    loaded("loaded");
    custodian("mine", self());
    custodian("theirs", kOther);
    // An item with an id stays if it is loaded, belongs to the base journal, or has this device's
    // identity as custodian. That removes theirs and nobody. Entries without an id, or that are
    // not maps, stay untouched.
    JsonObject resources{{"loaded", JsonObject{{"id", "loaded"}}},
                         {"g1", JsonObject{{"id", "g1"}}},
                         {"mine", JsonObject{{"id", "mine"}}},
                         {"theirs", JsonObject{{"id", "theirs"}}},
                         {"nobody", JsonObject{{"id", "nobody"}}},
                         {"idless", JsonObject{{"revision", 3}}},
                         {"text", "kept as it is"}};
    organization->trust->insert("resources", resources);
    pruneUnrotatableResources(connections(), *organization);
    EXPECT_EQ(organization->trust->value("resources").toObject().keys(),
              (QList<QString>{"loaded", "g1", "mine", "idless", "text"}));

    // Planning prunes once the vault is loaded.
    organization->trust->insert("resources", resources);
    organization->vaultLoaded = true;
    run(planRotation(connections(), organization, "loaded"));
    // With theirs gone from the record and nobody gone from the source, pruning has to run before
    // the source is gathered.
    EXPECT_FALSE(organization->trust->value("resources").toObject().contains("theirs"));
    EXPECT_FALSE(job().value("source").toObject().contains("nobody"));
}

TEST_F(RotationPlanningTest, AnExistingJobIsKeptOrRefusedBeforeAnythingIsLoaded)
{
    JournalBuilder journal(*organization);
    const JsonObject plain{{"source", JsonObject()}, {"completed", JsonObject()}, {"force", false}};
    organization->trust->insert(kRotation, plain);
    // R is not loaded here, yet the call succeeds: the waiting job is left exactly as it was,
    // without targets for R.
    run(prepareRotation(connections(), organization, "R"));
    EXPECT_EQ(job(), plain);

    JsonObject sharing = plain;
    sharing.insert("share", JsonObject{{"id", "share-1"}});
    organization->trust->insert(kRotation, sharing);
    // The job holds share-1, so asking for share-2 is refused, and the job must come out
    // unchanged.
    EXPECT_EQ(failureOf(prepareRotation(connections(), organization, "R", JsonObject{{"id", "share-2"}})),
              "Finish the prepared share before changing access or starting another rotation.");
    EXPECT_EQ(job(), sharing);
    // The count covers both calls above, so neither keeping nor refusing a job may read the
    // authorization.
    EXPECT_EQ(authorizationReads(), 0);

    // Without the sharing steps nothing is planned.
    organization->trust->remove(kRotation);
    setSharingSteps({});
    // R is loaded so that the failure comes from the absent sharing steps and not from an absent
    // item.
    loaded("R");
    EXPECT_EQ(failureOf(planRotation(connections(), organization, "R")), QString::fromLatin1(kSharingStepsMissing));
    // A failed plan must leave no job behind, since a later prepareRotation would keep it as a
    // waiting one.
    EXPECT_EQ(rotationJob(*organization), nullptr);
}

}  // namespace
}  // namespace quorvane::test
