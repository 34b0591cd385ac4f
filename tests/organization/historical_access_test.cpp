// Historical key access end to end: after a parent group's key rotation, its older children open
// through the parent's revision at their own epoch, fetched from the server and verified, or
// stood in for by the signed descriptor when the server pruned it; a family deeper than 64 ids
// is refused.

#include "tests/organization/vault_loading_fixture.h"

#include "app/organization/sharing/historical_access.h"

namespace quorvane::test {
namespace {

class HistoricalAccessTest : public VaultLoadingTest {
public:
    int historicalFetches() { return server->inspect().count("GET", "/v1/resources/vg/revisions/1"); }
};

TEST_F(HistoricalAccessTest, AnOlderChildOpensThroughItsParentAtItsEpoch)
{
    rotateGroup();
    ASSERT_EQ(load(), "");
    EXPECT_EQ(organization->notices, QStringList());
    EXPECT_EQ(storeIds(key()), QStringList({"r1", "r2", "vg"}));
    ASSERT_NE(storeRecord("r2"), nullptr);
    EXPECT_EQ(storeRecord("r2")->password, "pw-r2");
    EXPECT_EQ(organization->resources.value(kVaultGroup)["epoch"], JsonValue(2));
    EXPECT_GE(historicalFetches(), 1);
}

TEST_F(HistoricalAccessTest, APrunedParentRevisionFallsBackToItsSignedDescriptor)
{
    rotateGroup();
    // Both children build the family, each asking for the parent's revision once.
    for (const int status : {410, 404}) {
        server->faults().on(match("GET", "/v1/resources/vg/revisions/1")).times(2).reply(status, JsonObject{{"error", "gone"}});
        ASSERT_EQ(load(), "") << status;
        EXPECT_EQ(organization->notices, QStringList()) << status;
        EXPECT_EQ(storeIds(key()), QStringList({"r1", "r2", "vg"})) << status;
        server->faults().clear();
    }
    // Any other refusal is the open's failure: the children are hidden.
    server->faults().on(match("GET", "/v1/resources/vg/revisions/1")).times(2).reply(500, JsonObject{{"error", "broken"}});
    ASSERT_EQ(load(), "");
    EXPECT_EQ(organization->notices, QStringList({undecryptedNotice("r1"), undecryptedNotice("r2")}));
    EXPECT_EQ(storeIds(key()), QStringList({"vg"}));
}

TEST_F(HistoricalAccessTest, AServedParentThatIsNotTheSignedOneIsRefused)
{
    rotateGroup();
    ASSERT_EQ(load(), "");
    const JsonObject resources = organization->resources;
    const JsonObject child = resources.value("r1").toObject();
    const JsonObject family = run(OrganizationHistory::historicalWrappingResources(connections(), organization, child, resources));
    EXPECT_EQ(family.value(kVaultGroup)["revision"], JsonValue(1));
    EXPECT_EQ(family.value("r1"), resources.value("r1"));

    // The server answers the current revision, which verifies on its own, for the older one.
    server->faults().on(match("GET", "/v1/resources/vg/revisions/1")).reply(200, JsonObject{{"resource", resources.value(kVaultGroup)}});
    EXPECT_EQ(failureOf(OrganizationHistory::historicalWrappingResources(connections(), organization, child, resources)),
              "SECURITY: Historical parent does not match its signed epoch");
}

// The signed descriptor names the parent revision by id, revision, ciphertext and proof; the other
// fields of the served revision (its place, restriction, epoch, kind and scope) count only as far
// as its own signature covers them.
TEST_F(HistoricalAccessTest, AServedParentRevisionIsVerifiedBeyondWhatItsDescriptorNames)
{
    rotateGroup();
    ASSERT_EQ(load(), "");
    const JsonObject resources = organization->resources;
    const JsonObject child = resources.value("r1").toObject();
    const JsonObject older = server->inspect().revisions(kVaultGroup).front();
    const std::pair<const char*, JsonValue> changes[] = {
        {"parentId", "r2"}, {"restricted", true}, {"epoch", 2}, {"kind", "record"}, {"scopeId", "elsewhere"},
    };
    for (const auto& [field, value] : changes) {
        SCOPED_TRACE(field);
        JsonObject served = older;
        served.insert(field, value);
        server->faults().clear();
        server->faults().on(match("GET", "/v1/resources/vg/revisions/1")).always().reply(200, JsonObject{{"resource", served}});
        EXPECT_EQ(failureOf(OrganizationHistory::historicalWrappingResources(connections(), organization, child, resources)),
                  "Organization revision signature mismatch");
    }
}

// A child's wrapping parent is the group as the last signed statement before the child's epoch
// describes it. A journaled key rotation that lists the group as something else (a record, a
// deleted group, a group of another organization, or without the revision it rotated) leaves
// the child below it without a parent to open through: the child stays hidden.
TEST_F(HistoricalAccessTest, ASignedParentThatIsNotThisGroupIsRefused)
{
    struct Case {
        const char* name;
        const char* child;
        std::function<void(JsonObject&)> change;
    };
    const Case cases[] = {
        {"listed as a record", "c-record", [](JsonObject& entry) { entry.insert("kind", "record"); }},
        {"listed as deleted", "c-deleted", [](JsonObject& entry) { entry.insert("deleted", true); }},
        {"listed in another organization", "c-elsewhere", [](JsonObject& entry) { entry.insert("scopeId", "elsewhere"); }},
        {"listed without its base revision", "c-unpositioned", [](JsonObject& entry) { entry.remove("baseRevision"); }},
    };
    // Each child is created right after its own rotation, so that rotation is the last statement
    // that describes the group before the child's epoch.
    for (const Case& c : cases) {
        const JsonObject current = server->inspect().revisions(kVaultGroup).back();
        JsonObject entry{{"id", kVaultGroup},
                         {"scopeId", kOrganizationId},
                         {"kind", "group"},
                         {"parentId", nullptr},
                         {"restricted", false},
                         {"ciphertext", current.value("ciphertext")},
                         {"epoch", current.value("epoch")},
                         {"deleted", false},
                         {"baseRevision", current.value("revision")}};
        c.change(entry);
        journalStatement("keys.rotate", {{"resources", JsonArray{entry}},
                                         {"grantRecipients", JsonObject()},
                                         {"envelopes", JsonObject()},
                                         {"accessProtocol", 2}});
        addRecord(c.child, kVaultGroup, c.name);
    }
    rotateGroup();

    ASSERT_EQ(load(), "");
    EXPECT_EQ(storeIds(key()), QStringList({"r1", "r2", "vg"}));
    const JsonObject resources = organization->resources;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(organization->notices.contains(undecryptedNotice(c.child)));
        const JsonObject child = run(connections().request(organization, "/v1/resources/" + QString(c.child))).value("resource").toObject();
        // Served or pruned, the signed statement itself is refused: a pruned revision would
        // otherwise let it stand in for the group.
        for (const bool pruned : {false, true}) {
            SCOPED_TRACE(pruned ? "pruned" : "served");
            server->faults().clear();
            if (pruned)
                server->faults().on(match("GET", "/v1/resources/vg/revisions/.*")).always().reply(410, JsonObject{{"error", "gone"}});
            EXPECT_EQ(failureOf(OrganizationHistory::historicalWrappingResources(connections(), organization, child, resources)),
                      "SECURITY: Invalid signed historical parent");
        }
    }
}

// The historical fallback opens through a recovery share only when it is this identity's own,
// carries the recovery right, covers the item and holds the key at its group's present epoch.
// Every offer here is sealed for nobody: taking any of them would fail the opening, which the
// owner's own keys make without one.
TEST_F(HistoricalAccessTest, ARecoveryShareOpensHistoryOnlyWhereItHoldsThisItemsKey)
{
    addGroup("other", {}, "Other");
    struct Case {
        const char* name;
        QString resourceId;
        QString recipientId;
        JsonValue rights;
        int epoch;
    };
    const JsonArray recovery{"read", "recovery"};
    const Case cases[] = {
        {"another member's", kVaultGroup, peerId(), recovery, 1},
        {"without the recovery right", kVaultGroup, identityId(), JsonArray{"read"}, 1},
        {"of a group that does not cover the item", "other", identityId(), recovery, 1},
        {"at an epoch no rotation re-wrapped for the group's older revision", kVaultGroup, identityId(), recovery, 2},
    };
    rotateGroup();
    int index = 0;
    for (const Case& c : cases) {
        const JsonObject data{{"id", QStringLiteral("rec-%1").arg(++index)},
                              {"resourceId", c.resourceId},
                              {"recipientId", c.recipientId},
                              {"rights", c.rights},
                              {"offer", "sealed-for-nobody"},
                              {"epoch", c.epoch}};
        seedOfferedGrant(data);
    }
    ASSERT_EQ(load(), "");
    EXPECT_EQ(organization->notices, QStringList());
    EXPECT_EQ(storeIds(key()), QStringList({"other", "r1", "r2", "vg"}));
    EXPECT_GE(historicalFetches(), 1) << "the children opened through the group's older revision";
}

// A restricted item's key derives from no parent: its family is itself, and no revision of the
// group above it is asked for, so one the server refuses does not stop it.
TEST_F(HistoricalAccessTest, ARestrictedItemsFamilyEndsWithIt)
{
    rotateGroup();
    ASSERT_EQ(load(), "");
    const JsonObject resources = organization->resources;
    JsonObject restricted = resources.value("r1").toObject();
    restricted.insert("restricted", true);
    const int fetched = historicalFetches();
    server->faults().on(match("GET", "/v1/resources/vg/revisions/1")).always().reply(500, JsonObject{{"error", "broken"}});
    EXPECT_EQ(failureOf(OrganizationHistory::historicalWrappingResources(connections(), organization, restricted, resources)),
              "");
    EXPECT_EQ(historicalFetches(), fetched);
}

TEST_F(HistoricalAccessTest, AFamilyOfMoreThanSixtyFourItemsIsRefused)
{
    QString parent;
    for (int depth = 0; depth < 64; ++depth) {
        const QString id = QStringLiteral("h%1").arg(depth, 2, 10, QLatin1Char('0'));
        addGroup(id, parent);
        parent = id;
    }
    // A record below it cannot be sealed: the key tree ends there too.
    VaultRecord record("deep", "Too deep");
    record.server = key();
    record.group = parent;
    create("deep", "record", parent, record.toJson(), envelopes.value(parent).toObject());
    ASSERT_EQ(load(), "");
    // The deepest group has 63 parents: its family is complete. The record below it is one too
    // many, for the key tree as for the historical family.
    EXPECT_EQ(organization->notices, QStringList({undecryptedNotice("deep")}));
    const JsonObject resources = organization->resources;
    const JsonObject deepest = resources.value("h63").toObject();
    const JsonObject family =
        run(OrganizationHistory::historicalWrappingResources(connections(), organization, deepest, resources));
    EXPECT_EQ(family.value("h00"), resources.value("h00"));
    const JsonObject served = run(connections().request(organization, "/v1/resources/deep")).value("resource").toObject();
    EXPECT_EQ(failureOf(OrganizationHistory::historicalWrappingResources(connections(), organization, served, resources)),
              "Invalid recovery wrapping hierarchy");
}

// A parent chain that comes back to an item already seen can never reach a root: a group created
// as its own parent is refused as such, before it is fetched and verified once more.
TEST_F(HistoricalAccessTest, AFamilyWhoseParentsComeBackToAnItemAlreadySeenIsRefused)
{
    VaultGroup group("loop", "Loop", key());
    group.parent = QStringLiteral("loop");
    const JsonObject loop = create("loop", "group", "loop", group.toJson(), envelopes.value(kVaultGroup).toObject());
    ASSERT_EQ(load(), "");
    EXPECT_EQ(failureOf(OrganizationHistory::historicalWrappingResources(connections(), organization, loop,
                                                                         organization->resources)),
              "Invalid recovery wrapping hierarchy");
}

}  // namespace
}  // namespace quorvane::test
