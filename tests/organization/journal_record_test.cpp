// The authority journal record's fixed shape: the record of an empty journal, and what every
// replayed statement leaves in it.
#include "app/organization/authority/authority_journal.h"
#include "app/organization/connection/organization_connections.h"

#include <gtest/gtest.h>

namespace quorvane::test {
namespace {

const QString kAuthority = QStringLiteral("AUTHORITYaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");

JsonObject claimsAt(qint64 position, const QString& op = QStringLiteral("membership.change"), JsonObject data = {})
{
    data.insert(QStringLiteral("authorityRevision"), position);
    return JsonObject{{QStringLiteral("iss"), kAuthority}, {QStringLiteral("op"), op}, {QStringLiteral("data"), data}};
}

TEST(AuthorityJournalRecord, AnEmptyJournalHasItsKeysInTheirFixedOrderAndTheAuthorityAsOnlyOwner)
{
    const JsonObject record = AuthorityJournal::emptyRecord(kAuthority);
    EXPECT_EQ(record.keys(),
              (QList<QString>{"revision", "head", "roles", "suspended", "teams", "governance", "securityPolicy",
                              "proposals", "verifications", "membershipExclusions", "legacyGrantPins",
                              "legacyGrantStates", "approvalBindingRevision", "strictOwnerReductionFrom",
                              "snapshots", "roleProofs", "accepted", "epochFloors", "rotationFloors", "commitments",
                              "legacy", "policy", "historicalOwners", "rootCreations", "refusedMembers",
                              "ignoredTeams"}));
    EXPECT_EQ(record.value("revision"), JsonValue(0));
    EXPECT_TRUE(record.value("head").isNull());
    EXPECT_EQ(jsonEncode(record.value("roles")), QStringLiteral(R"({"AUTHORITYaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":"owner"})"));
    EXPECT_EQ(jsonEncode(record.value("historicalOwners")), QStringLiteral(R"(["AUTHORITYaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])"));
    EXPECT_EQ(jsonEncode(record.value("snapshots")),
              QStringLiteral(R"({"0":{"head":null,"roles":{"AUTHORITYaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":"owner"},"suspended":[]}})"));
    EXPECT_EQ(jsonEncode(record.value("securityPolicy")), QStringLiteral(R"({"twoPersonApproval":false,"revision":0})"));
    EXPECT_EQ(jsonEncode(record.value("policy")), QStringLiteral(R"({"revision":0,"verifiedOnly":false,"proof":null})"));
    EXPECT_TRUE(record.value("approvalBindingRevision").isNull());
    EXPECT_TRUE(record.value("refusedMembers").isList());
    EXPECT_TRUE(record.value("commitments").isObject());
}

TEST(AuthorityJournalRecord, ThreeStatementsLeaveSnapshotsZeroToThreeAndPositionsAsRevisions)
{
    JsonObject record = AuthorityJournal::emptyRecord(kAuthority);
    for (qint64 position = 0; position < 3; ++position) {
        const QString proof = QStringLiteral("proof-%1").arg(position);
        // The second statement is ignored: it advances the chain but is not accepted.
        if (position != 1)
            AuthorityJournal::accept(record, proof, claimsAt(position));
        if (position == 2)
            record.insert(QStringLiteral("suspended"), JsonObject{{QStringLiteral("member"), JsonObject()}});
        AuthorityJournal::advance(record, QStringLiteral("head-%1").arg(position));
    }

    EXPECT_EQ(record.value("revision"), JsonValue(3));
    EXPECT_EQ(record.value("head"), JsonValue("head-2"));
    EXPECT_EQ(record.value("snapshots").toObject().keys(), (QList<QString>{"0", "1", "2", "3"}));
    EXPECT_EQ(record.value("snapshots")["2"]["head"], JsonValue("head-1"));
    EXPECT_EQ(jsonEncode(record.value("snapshots")["3"]),
              QStringLiteral(R"({"head":"head-2","roles":{"AUTHORITYaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":"owner"},)"
                             R"("suspended":["member"],"membershipExclusions":{},"teams":{},"authorityProtocol":0})"));
    EXPECT_EQ(record.value("accepted").toObject().keys(), (QList<QString>{"proof-0", "proof-2"}));
    EXPECT_EQ(record.value("accepted")["proof-2"]["data"]["authorityRevision"], JsonValue(2));
}

TEST(AuthorityJournalRecord, SnapshotsKeepTheStateOfTheirRevisionWhenTheRecordChangesLater)
{
    JsonObject record = AuthorityJournal::emptyRecord(kAuthority);
    record.insert(QStringLiteral("teams"), JsonObject{{QStringLiteral("t1"), JsonObject{{QStringLiteral("revision"), 1}}}});
    AuthorityJournal::advance(record, QStringLiteral("h0"));
    record.find(QStringLiteral("teams"))->toObject().find(QStringLiteral("t1"))->toObject().insert(QStringLiteral("revision"), 2);
    record.find(QStringLiteral("roles"))->toObject().insert(QStringLiteral("someone"), QStringLiteral("admin"));

    EXPECT_EQ(record.value("snapshots")["1"]["teams"]["t1"]["revision"], JsonValue(1));
    EXPECT_TRUE(record.value("snapshots")["1"]["roles"]["someone"].isNull());
}

TEST(AuthorityJournalRecord, TheSnapshotMemoFollowsEveryChangeOfTheSuspendedMap)
{
    JsonObject record = AuthorityJournal::emptyRecord(kAuthority);
    AuthorityJournal::SnapshotMemo memo;
    AuthorityJournal::advance(record, QStringLiteral("h0"), &memo);
    // Changed in place, as the replay does, then replaced, then left as it is.
    record.find(QStringLiteral("suspended"))->toObject().insert(QStringLiteral("member"), JsonObject());
    AuthorityJournal::advance(record, QStringLiteral("h1"), &memo);
    record.insert(QStringLiteral("suspended"), JsonObject{{QStringLiteral("other"), JsonObject()}});
    AuthorityJournal::advance(record, QStringLiteral("h2"), &memo);
    AuthorityJournal::advance(record, QStringLiteral("h3"), &memo);

    const JsonValue snapshots = record.value("snapshots");
    EXPECT_EQ(jsonEncode(snapshots["1"]["suspended"]), QStringLiteral("[]"));
    EXPECT_EQ(jsonEncode(snapshots["2"]["suspended"]), QStringLiteral(R"(["member"])"));
    EXPECT_EQ(jsonEncode(snapshots["3"]["suspended"]), QStringLiteral(R"(["other"])"));
    EXPECT_EQ(jsonEncode(snapshots["4"]["suspended"]), QStringLiteral(R"(["other"])"));
}

TEST(AuthorityJournalRecord, KeyRotationsRaiseEpochFloorsButNeverLowerThem)
{
    const auto rotation = [](const QString& id, qint64 epoch, qint64 baseRevision) {
        return claimsAt(0, QStringLiteral("keys.rotate"),
                        JsonObject{{QStringLiteral("resources"),
                                    JsonArray{JsonObject{{QStringLiteral("id"), id},
                                                         {QStringLiteral("epoch"), epoch},
                                                         {QStringLiteral("baseRevision"), baseRevision}},
                                              JsonObject{{QStringLiteral("id"), id}, {QStringLiteral("epoch"), "9"}},
                                              // Entries that name no text id or carry no integer epoch raise nothing.
                                              JsonObject{{QStringLiteral("id"), 7}, {QStringLiteral("epoch"), 9}, {QStringLiteral("baseRevision"), 0}},
                                              JsonObject{{QStringLiteral("id"), id}, {QStringLiteral("epoch"), "9"}, {QStringLiteral("baseRevision"), 0}}}}});
    };
    struct Step {
        qint64 epoch;
        qint64 baseRevision;
        const char* floor;
    };
    const Step steps[] = {
        {2, 4, R"({"epoch":2,"revision":5})"},
        {2, 7, R"({"epoch":2,"revision":8})"},
        {2, 3, R"({"epoch":2,"revision":8})"},
        {1, 20, R"({"epoch":2,"revision":8})"},
        {3, 0, R"({"epoch":3,"revision":1})"},
    };
    JsonObject record = AuthorityJournal::emptyRecord(kAuthority);
    record.insert(QStringLiteral("epochFloors"), JsonArray());  // of another kind: made a map
    int n = 0;
    for (const Step& step : steps) {
        AuthorityJournal::accept(record, QStringLiteral("p%1").arg(n++), rotation("r", step.epoch, step.baseRevision));
        EXPECT_EQ(jsonEncode(record.value("epochFloors")["r"]), QString::fromLatin1(step.floor)) << "step " << n;
    }
    // Resources listed by another operation are no rotation.
    AuthorityJournal::accept(record, QStringLiteral("note"),
                             claimsAt(0, QStringLiteral("organization.note"),
                                      JsonObject{{QStringLiteral("resources"),
                                                  JsonArray{JsonObject{{QStringLiteral("id"), "r"},
                                                                       {QStringLiteral("epoch"), 9},
                                                                       {QStringLiteral("baseRevision"), 0}}}}}));
    EXPECT_EQ(jsonEncode(record.value("epochFloors")["r"]), QStringLiteral(R"({"epoch":3,"revision":1})"));
}

}  // namespace
}  // namespace quorvane::test
