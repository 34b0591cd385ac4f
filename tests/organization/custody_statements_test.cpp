// Recovery ownerships and custody reassignments over journaled statements: an ownership counts
// only when bound to committed key custody (an eligible transfer, the latest rotation, the
// custodian at the statement), and a reassignment only from a root or restricted group to a new
// custodian with durable signed key authority, written for every resource created before it.
#include "tests/organization/rights_fixture.h"

#include "app/organization/connection/signed_actions.h"
#include "app/organization/rules/custody_reassignment.h"
#include "app/organization/rules/recovery_ownership.h"

namespace quorvane::test {
namespace {

const QString kUnbound = QStringLiteral("SECURITY: Recovery ownership is not bound to committed key custody");
const QString kBoundary = QStringLiteral("SECURITY: Invalid custody reassignment boundary");
const QString kNoAuthority = QStringLiteral("SECURITY: Custody reassignment lacks durable signed key authority");
const QString kOtherEpoch = QStringLiteral("SECURITY: Custody reassignment targets a different key epoch");

QString syncFailure(const std::function<void()>& step)
{
    try {
        step();
    } catch (const StateError& error) {
        return error.message();
    }
    return {};
}

JsonArray rotated(const QString& id, qint64 epoch, std::optional<qint64> baseRevision = std::nullopt)
{
    JsonObject entry{{"id", id}, {"epoch", epoch}};
    if (baseRevision)
        entry.insert("baseRevision", *baseRevision);
    return JsonArray{entry};
}

// Alice's root group "g" (created on revision 1) and its record "r"; Bob holds a recovery grant
// "rg" offered on revision 2, Alice is removed, and Bob takes custody of epoch 2 by a transfer on
// revision 5 (base revision 10). The ownership statement comes on revision 8.
class RecoveryOwnership : public ::testing::Test {
public:
    OrganizationAccess access{QStringLiteral("https://org.example"), QStringLiteral("org-1"), QStringLiteral("srv")};
    Evidence e{access};
    JsonObject transfer;

    void SetUp() override { arrange(); }

    // Starts again from the scenario alone (a new builder starts a new trust document).
    void arrange()
    {
        Evidence fresh(access);
        access.creations = JsonObject();
        access.grantOffers = JsonObject();
        access.grantIndex.clear();
        access.rightsCache.clear();
        access.notices.clear();
        e.role("alice", "owner");
        e.role("bob", "member");
        e.advanceTo(2);
        e.rootGroup("g", "alice", 1);
        e.create("r", "alice", "g", "record", false, 1);
        e.create("child", "alice", "g", "group", false, 1);
        e.offer(Offer("rg", "alice", "bob", "g", {"read", "recovery"}, 2));
        e.role("alice", "removed");
        e.advanceTo(10);
        transfer = JsonObject{{"iss", "bob"},
                              {"op", "keys.rotate"},
                              {"data", e.positioned(5, {{"custodyTransfers", JsonObject{{"g", "rg"}}},
                                                        {"resources", rotated("g", 2, 10)}})}};
        const QString proof = e.accept("keys.rotate", "bob", transfer.value("data").toObject());
        transfer.insert("_proof", proof);
        e.trustMap("custodyTransfers").insert(proof, transfer);
        e.custody("g", "2", "bob", 6);
    }

    QString own(qint64 revision = 8, const QString& resource = "g", JsonObject changes = {})
    {
        JsonObject fields{{"resourceId", resource}, {"identityId", "bob"}, {"epoch", 2}, {"baseRevision", 11}};
        for (const auto& [key, value] : changes)
            fields.insert(key, value);
        return e.accept("organization.recovery-ownership", "bob", e.positioned(revision, fields));
    }

    QString derive(std::optional<qint64> before = std::nullopt)
    {
        return syncFailure([&] { OrganizationSecurity::validateRecoveryOwnership(access, before); });
    }

    JsonObject ownerships() { return e.trust().value("recoveryOwnerships").toObject(); }
};

TEST_F(RecoveryOwnership, ABoundStatementMakesTheCustodianTheGroupsOwner)
{
    const QString proof = own();
    const JsonObject claims = OrganizationSharing::payload(proof);
    access.rightsCache.insert("memo", {"owner"});
    EXPECT_EQ(derive(), QString());
    const QString id = "recovery-owner-" + claims.value("jti").toText();
    const JsonObject expected{{"id", id},
                              {"resourceId", "g"},
                              {"recipientId", "bob"},
                              {"senderId", "bob"},
                              {"epoch", 2},
                              {"proof", proof},
                              {"creationProofHash", authorityProofHash(access.creations.value("g")["_proof"].toText())}};
    EXPECT_EQ(ownerships(), (JsonObject{{id, expected}}));
    EXPECT_TRUE(access.rightsCache.isEmpty());

    // The bound leaves out statements at or after it.
    EXPECT_EQ(derive(8), QString());
    EXPECT_TRUE(ownerships().isEmpty());
    EXPECT_EQ(derive(9), QString());
    EXPECT_EQ(ownerships().size(), 1);
}

TEST_F(RecoveryOwnership, WithoutStatementsTheMapEmptiesAndTheMemoClears)
{
    e.trust().insert("recoveryOwnerships", JsonObject{{"stale", JsonObject()}});
    access.rightsCache.insert("memo", {"owner"});
    EXPECT_EQ(derive(), QString());
    EXPECT_EQ(e.trust().value("recoveryOwnerships"), JsonValue(JsonObject()));
    EXPECT_TRUE(access.rightsCache.isEmpty());
}

TEST_F(RecoveryOwnership, AnUnboundStatementFailsTheWholeDerivationAndChangesNothing)
{
    struct Case {
        const char* name;
        std::function<void(RecoveryOwnership&)> arrange;
        QString failure;
    };
    const Case cases[] = {
        {"bound", [](RecoveryOwnership& t) { t.own(); }, {}},
        {"base revision equal to the rotation's", [](RecoveryOwnership& t) { t.own(8, "g", {{"baseRevision", 10}}); }, kUnbound},
        {"another epoch than the latest rotation's", [](RecoveryOwnership& t) { t.own(8, "g", {{"epoch", 3}}); }, kUnbound},
        {"another organization", [](RecoveryOwnership& t) { t.own(8, "g", {{"scopeId", "org-2"}}); }, kUnbound},
        {"a non-restricted child group", [](RecoveryOwnership& t) { t.own(8, "child"); }, kUnbound},
        {"a reassignment to someone else between transfer and statement",
         [](RecoveryOwnership& t) {
             t.e.custody("g", "3:7", "carol", 7);
             t.own();
         },
         kUnbound},
        {"the owner suspended after the offer",
         [](RecoveryOwnership& t) {
             t.e.accept("organization.member-security", "alice", t.e.positioned(3, {{"identityId", "bob"}, {"suspended", true}}));
             t.own();
         },
         kUnbound},
        {"an access revoke of the owner on a child of the group",
         [](RecoveryOwnership& t) {
             t.e.accept("organization.access-revoke", "alice", t.e.positioned(4, {{"identityId", "bob"}, {"resourceId", "r"}}));
             t.own();
         },
         kUnbound},
        {"the recovery grant revoked before the statement",
         [](RecoveryOwnership& t) {
             t.e.revoke("rg", 6);
             t.own();
         },
         kUnbound},
        {"a recovery grant known only from a custody record",
         [](RecoveryOwnership& t) {
             const JsonValue offer = t.access.grantOffers.value("rg");
             t.access.grantOffers.remove("rg");
             t.e.trustMap("recoveryCustodies").insert("rg:1", JsonObject{{"grantId", "rg"}, {"claims", offer}});
             t.own();
         },
         {}},
        {"the custody transfer signed by another identity",
         [](RecoveryOwnership& t) {
             JsonObject& transfers = t.e.trustMap("custodyTransfers");
             transfers.find(t.transfer.value("_proof").toText())->toObject().insert("iss", "carol");
             t.own();
         },
         kUnbound},
        {"a later statement that is no rotation lists the group at another epoch",
         [](RecoveryOwnership& t) {
             t.e.accept("organization.note", "bob", t.e.positioned(7, {{"resources", rotated("g", 3, 12)}}));
             t.own();
         },
         {}},
        {"a rotation on the statement's own revision lists the group at another epoch",
         [](RecoveryOwnership& t) {
             t.e.accept("keys.rotate", "bob", t.e.positioned(8, {{"resources", rotated("g", 3, 12)}}));
             t.own();
         },
         {}},
        {"a later rotation of another group",
         [](RecoveryOwnership& t) {
             t.e.accept("keys.rotate", "bob", t.e.positioned(7, {{"resources", rotated("other", 3, 12)}}));
             t.own();
         },
         {}},
        {"the recovery grant offered to another identity",
         [](RecoveryOwnership& t) {
             t.access.grantOffers.find("rg")->toObject().find("data")->toObject().insert("recipientId", "carol");
             t.own();
         },
         kUnbound},
        {"an unpositioned recovery grant offer",
         [](RecoveryOwnership& t) {
             t.access.grantOffers.find("rg")->toObject().find("data")->toObject().remove("authorityRevision");
             t.own();
         },
         kUnbound},
        {"the recovery grant offered after the transfer",
         [](RecoveryOwnership& t) {
             t.access.grantOffers.find("rg")->toObject().find("data")->toObject().insert("authorityRevision", 6);
             t.own();
         },
         kUnbound},
        {"the owner suspended before the offer",
         [](RecoveryOwnership& t) {
             t.e.accept("organization.member-security", "alice", t.e.positioned(1, {{"identityId", "bob"}, {"suspended", true}}));
             t.own();
         },
         {}},
        {"the owner suspended on the statement's own revision",
         [](RecoveryOwnership& t) {
             t.e.accept("organization.member-security", "alice", t.e.positioned(8, {{"identityId", "bob"}, {"suspended", true}}));
             t.own();
         },
         {}},
        {"another member suspended after the offer",
         [](RecoveryOwnership& t) {
             t.e.accept("organization.member-security", "alice", t.e.positioned(3, {{"identityId", "carol"}, {"suspended", true}}));
             t.own();
         },
         {}},
        {"the owner removed after the offer",
         [](RecoveryOwnership& t) {
             t.e.accept("membership.change", "alice", t.e.positioned(3, {{"identityId", "bob"}, {"role", "removed"}}));
             t.own();
         },
         kUnbound},
        {"an access revoke of the owner on a group apart from it",
         [](RecoveryOwnership& t) {
             t.e.accept("organization.access-revoke", "alice", t.e.positioned(4, {{"identityId", "bob"}, {"resourceId", "h"}}));
             t.own();
         },
         {}},
        {"no grant offer anywhere",
         [](RecoveryOwnership& t) {
             t.access.grantOffers.remove("rg");
             t.own();
         },
         kUnbound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryOwnership& t = *this;
        arrange();
        c.arrange(t);
        t.e.trust().insert("recoveryOwnerships", JsonObject{{"previous", JsonObject()}});
        t.access.rightsCache.insert("memo", {"owner"});
        EXPECT_EQ(t.derive(), c.failure);
        if (c.failure.isEmpty())
            continue;
        EXPECT_EQ(t.ownerships(), (JsonObject{{"previous", JsonObject()}}));
        EXPECT_FALSE(t.access.rightsCache.isEmpty());
    }
}

TEST_F(RecoveryOwnership, AStatementOnAnIgnoredTransferIsSkippedWithAWarning)
{
    e.trustMap("invalidCustodyTransfers").insert("ignored", JsonObject{{"iss", "bob"}, {"data", e.positioned(4, {{"custodyTransfers", JsonObject{{"g", "rg"}}}})}});
    own();
    e.accept("organization.recovery-ownership", "bob", e.positioned(9, {{"resourceId", "unknown"}}));
    EXPECT_EQ(derive(), QString());
    EXPECT_TRUE(ownerships().isEmpty());
    EXPECT_EQ(access.notices,
              QStringList{"A historical recovery ownership depends on an unauthenticated custody transfer and was ignored."});
}

TEST_F(RecoveryOwnership, OnlyAnIgnoredTransferSignedBeforeTheStatementOfAGroupCoveringItsGroupSetsItAside)
{
    const auto ignored = [&](qint64 revision, const QString& resource) {
        arrange();
        e.trustMap("invalidCustodyTransfers")
            .insert("ignored", JsonObject{{"iss", "bob"}, {"data", e.positioned(revision, {{"custodyTransfers", JsonObject{{resource, "rg"}}}})}});
        own();
        EXPECT_EQ(derive(), QString());
    };
    ignored(9, "g");
    EXPECT_EQ(ownerships().size(), 1) << "an ignored transfer signed after the statement";
    EXPECT_TRUE(access.notices.isEmpty());
    ignored(4, "elsewhere");
    EXPECT_EQ(ownerships().size(), 1) << "an ignored transfer of a group that does not cover it";
    EXPECT_TRUE(access.notices.isEmpty());
}

// Alice's root group "g" (created on revision 5, epoch 1) rotated to epoch 2 on revision 15, with
// a record created on revision 10, a restricted subgroup and its record; the reassignment to
// "dave" is signed on revision 20.
class CustodyReassignment : public RightsTest {
public:
    void SetUp() override
    {
        RightsTest::SetUp();
        arrange();
    }

    // Starts again from the scenario alone.
    void arrange()
    {
        evidence.emplace(access());
        access().creations = JsonObject();
        access().grantOffers = JsonObject();
        access().grantIndex.clear();
        access().rightsCache.clear();
        e().role("alice", "owner");
        e().role("dave", "member");
        e().advanceTo(21);
        e().rootGroup("g", "alice", 5);
        e().create("old", "alice", "g", "record", false, 10);
        e().create("late", "alice", "g", "record", false, 20);
        e().create("locked", "alice", "g", "group", true, 10);
        e().create("inside", "alice", "locked", "record", false, 11);
        e().create("plain", "alice", "g", "group", false, 10);
        e().accept("keys.rotate", "alice", e().positioned(15, {{"resources", rotated("g", 2)}}));
    }

    JsonObject reassign(const QString& custodian, qint64 epoch = 2, const QString& group = "g", qint64 revision = 20)
    {
        return OrganizationSharing::payload(e().accept(
            "organization.custody-reassign", "alice",
            e().positioned(revision, {{"resourceId", group}, {"identityId", custodian}, {"epoch", epoch}, {"baseRevision", 3}})));
    }

    QString apply(const JsonObject& statement)
    {
        return syncFailure([&] { OrganizationSecurity::applyCustodyReassignment(connections(), access(), statement); });
    }

    JsonValue keysOf(const QString& resource) { return e().trust().value("custodyEpochs")[resource]; }
};

TEST_F(CustodyReassignment, TheNewCustodianHoldsTheNextEpochOfEveryResourceCreatedBefore)
{
    // Alice created the group: the creator source.
    const JsonObject statement = reassign("alice", 2);
    EXPECT_EQ(apply(statement), QString());
    EXPECT_EQ(keysOf("g"), JsonValue(JsonObject{{"3:21", "alice"}}));
    EXPECT_EQ(e().trust().value("custodyPositions")["g"], JsonValue(JsonObject{{"3:21", 21}}));
    EXPECT_EQ(e().trust().value("custodyCreationProofs")["g"]["3:21"],
              JsonValue(authorityProofHash(access().creations.value("g")["_proof"].toText())));
    EXPECT_EQ(keysOf("old"), JsonValue(JsonObject{{"2:21", "alice"}}));
    EXPECT_EQ(keysOf("plain"), JsonValue(JsonObject{{"2:21", "alice"}}));
    for (const char* untouched : {"late", "locked", "inside"})
        EXPECT_TRUE(keysOf(untouched).isNull()) << untouched;

    EXPECT_EQ(apply(reassign("alice", 4)), QString());
    EXPECT_EQ(keysOf("g")["5:21"], JsonValue("alice"));
    EXPECT_EQ(apply(reassign("alice", 1)), kOtherEpoch);

    // Nothing for a resource the access does not know.
    const JsonObject unknown = reassign("alice", 2, "unknown");
    const JsonObject before = e().trust();
    EXPECT_EQ(apply(unknown), QString());
    EXPECT_EQ(e().trust(), before);

    // A rotation signed after the statement does not raise the epochs it hands over.
    arrange();
    e().accept("keys.rotate", "alice", e().positioned(21, {{"resources", rotated("g", 3)}}));
    EXPECT_EQ(apply(reassign("alice", 2)), QString());
    EXPECT_EQ(keysOf("g"), JsonValue(JsonObject{{"3:21", "alice"}}));
}

TEST_F(CustodyReassignment, OnlyARootOrRestrictedGroupWithAnEpochAndBaseRevisionIsABoundary)
{
    EXPECT_EQ(apply(reassign("alice", 2, "plain")), kBoundary);
    EXPECT_EQ(apply(reassign("alice", 2, "old")), kBoundary);
    e().create("loose", "alice", {}, "record", false, 10);
    EXPECT_EQ(apply(reassign("alice", 2, "loose")), kBoundary);
    JsonObject noBase = reassign("alice");
    noBase.find("data")->toObject().remove("baseRevision");
    EXPECT_EQ(apply(noBase), kBoundary);
    EXPECT_EQ(apply(reassign("alice", 2, "locked")), QString());
    EXPECT_EQ(keysOf("inside"), JsonValue(JsonObject{{"2:21", "alice"}}));
}

TEST_F(CustodyReassignment, ANewCustodianWithoutDurableSignedAuthorityIsRefused)
{
    struct Case {
        const char* name;
        std::function<void(CustodyReassignment&)> arrange;
        QString failure;
    };
    const Case cases[] = {
        {"no source at all", [](CustodyReassignment&) {}, kNoAuthority},
        {"an owner grant from the group's owner",
         [](CustodyReassignment& t) { t.e().offer(Offer("o", "alice", "dave", "g", {"owner"}, 12)); }, {}},
        {"a recovery grant from the epoch's custodian",
         [](CustodyReassignment& t) { t.e().offer(Offer("o", "alice", "dave", "g", {"read", "recovery"}, 12)); }, {}},
        {"a recovery grant from someone who is not the custodian",
         [](CustodyReassignment& t) { t.e().offer(Offer("o", "erin", "dave", "g", {"read", "recovery"}, 12)); }, kNoAuthority},
        {"an owner grant with an expiry",
         [](CustodyReassignment& t) {
             t.e().offer(Offer("o", "alice", "dave", "g", {"owner"}, 12, 1, {{"expiresAt", kSignedAt + 86'400}}));
         },
         kNoAuthority},
        {"an owner grant to another member",
         [](CustodyReassignment& t) { t.e().offer(Offer("o", "alice", "erin", "g", {"owner"}, 12)); }, kNoAuthority},
        {"an owner grant from a member who holds no owner right",
         [](CustodyReassignment& t) { t.e().offer(Offer("o", "erin", "dave", "g", {"owner"}, 12)); }, kNoAuthority},
        {"an owner grant of a restricted group inside it",
         [](CustodyReassignment& t) { t.e().offer(Offer("o", "alice", "dave", "locked", {"owner"}, 12)); }, kNoAuthority},
        {"a recovery grant from the custodian that the journal never accepted",
         [](CustodyReassignment& t) {
             t.e().offer(Offer("o", "alice", "dave", "g", {"read", "recovery"}, 12, 1, {}, false));
         },
         kNoAuthority},
        {"an owner grant to a team",
         [](CustodyReassignment& t) { t.e().offer(Offer("o", "alice", "dave", "g", {"owner"}, 12, 1, {{"teamId", "t"}})); },
         kNoAuthority},
        {"an owner grant bound to a team's revision",
         [](CustodyReassignment& t) {
             t.e().offer(Offer("o", "alice", "dave", "g", {"owner"}, 12, 1, {{"teamRevision", 3}}));
         },
         kNoAuthority},
        {"an owner grant offered at the statement's revision",
         [](CustodyReassignment& t) { t.e().offer(Offer("o", "alice", "dave", "g", {"owner"}, 20)); }, kNoAuthority},
        {"an owner grant revoked before it",
         [](CustodyReassignment& t) {
             t.e().offer(Offer("o", "alice", "dave", "g", {"owner"}, 12));
             t.e().revoke("o", 14);
         },
         kNoAuthority},
        {"an owner grant below the membership exclusion",
         [](CustodyReassignment& t) {
             t.e().offer(Offer("o", "alice", "dave", "g", {"owner"}, 11));
             t.e().journal().find("snapshots")->toObject().find("20")->toObject().insert(
                 "membershipExclusions", JsonObject{{"dave", 12}});
         },
         kNoAuthority},
        {"an owner grant at the membership exclusion",
         [](CustodyReassignment& t) {
             t.e().offer(Offer("o", "alice", "dave", "g", {"owner"}, 12));
             t.e().journal().find("snapshots")->toObject().find("20")->toObject().insert(
                 "membershipExclusions", JsonObject{{"dave", 12}});
         },
         {}},
        {"an owner grant cut off by an access revocation",
         [](CustodyReassignment& t) {
             t.e().offer(Offer("o", "alice", "dave", "g", {"owner"}, 12));
             t.e().accept("organization.access-revoke", "alice", t.e().positioned(13, {{"identityId", "dave"}, {"resourceId", "g"}}));
         },
         kNoAuthority},
        {"a recovery ownership of the group",
         [](CustodyReassignment& t) {
             const QString proof = t.e().accept("organization.recovery-ownership", "dave", t.e().positioned(16, {{"resourceId", "g"}}));
             t.e().trustMap("recoveryOwnerships").insert("recovery-owner-x", JsonObject{{"id", "recovery-owner-x"}, {"resourceId", "g"}, {"recipientId", "dave"}, {"proof", proof}});
         },
         {}},
        {"a recovery ownership of another member",
         [](CustodyReassignment& t) {
             const QString proof = t.e().accept("organization.recovery-ownership", "erin", t.e().positioned(16, {{"resourceId", "g"}}));
             t.e().trustMap("recoveryOwnerships").insert("recovery-owner-x", JsonObject{{"id", "recovery-owner-x"}, {"resourceId", "g"}, {"recipientId", "erin"}, {"proof", proof}});
         },
         kNoAuthority},
        {"a recovery ownership of a restricted group inside it",
         [](CustodyReassignment& t) {
             const QString proof = t.e().accept("organization.recovery-ownership", "dave", t.e().positioned(16, {{"resourceId", "locked"}}));
             t.e().trustMap("recoveryOwnerships").insert("recovery-owner-x", JsonObject{{"id", "recovery-owner-x"}, {"resourceId", "locked"}, {"recipientId", "dave"}, {"proof", proof}});
         },
         kNoAuthority},
        {"a recovery ownership signed at the statement's revision",
         [](CustodyReassignment& t) {
             const QString proof = t.e().accept("organization.recovery-ownership", "dave", t.e().positioned(20, {{"resourceId", "g"}}));
             t.e().trustMap("recoveryOwnerships").insert("recovery-owner-x", JsonObject{{"id", "recovery-owner-x"}, {"resourceId", "g"}, {"recipientId", "dave"}, {"proof", proof}});
         },
         kNoAuthority},
        {"a recovery ownership below the membership exclusion",
         [](CustodyReassignment& t) {
             const QString proof = t.e().accept("organization.recovery-ownership", "dave", t.e().positioned(16, {{"resourceId", "g"}}));
             t.e().trustMap("recoveryOwnerships").insert("recovery-owner-x", JsonObject{{"id", "recovery-owner-x"}, {"resourceId", "g"}, {"recipientId", "dave"}, {"proof", proof}});
             t.e().journal().find("snapshots")->toObject().find("20")->toObject().insert(
                 "membershipExclusions", JsonObject{{"dave", 17}});
         },
         kNoAuthority},
        {"a recovery ownership revoked before the statement",
         [](CustodyReassignment& t) {
             const QString proof = t.e().accept("organization.recovery-ownership", "dave", t.e().positioned(16, {{"resourceId", "g"}}));
             t.e().trustMap("recoveryOwnerships").insert("recovery-owner-x", JsonObject{{"id", "recovery-owner-x"}, {"resourceId", "g"}, {"recipientId", "dave"}, {"proof", proof}});
             t.e().revoke("recovery-owner-x", 18);
         },
         kNoAuthority},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arrange();
        c.arrange(*this);
        EXPECT_EQ(apply(reassign("dave")), c.failure);
        EXPECT_EQ(keysOf("g").isNull(), !c.failure.isEmpty());
    }
}

TEST_F(CustodyReassignment, TheCreatorCountsOnlyWhileItsInitialGrantStands)
{
    e().revoke("initial-g", 18);
    EXPECT_EQ(apply(reassign("alice")), kNoAuthority);
    EXPECT_TRUE(keysOf("g").isNull());

    // Nor once a membership exclusion after the creation voided it.
    arrange();
    e().journal().find("snapshots")->toObject().find("20")->toObject().insert("membershipExclusions",
                                                                              JsonObject{{"alice", 6}});
    EXPECT_EQ(apply(reassign("alice")), kNoAuthority);
    EXPECT_TRUE(keysOf("g").isNull());

    // Nor for a group created on the statement's own revision.
    arrange();
    e().rootGroup("new", "alice", 20);
    EXPECT_EQ(apply(reassign("alice", 1, "new")), kNoAuthority);
    EXPECT_TRUE(keysOf("new").isNull());
}

}  // namespace
}  // namespace quorvane::test
