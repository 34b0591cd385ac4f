// The authority journal replay end to end: journals signed by this device through the security
// library and by peers through the shared crypto library, verified against their directory
// entries on the test server, chained, cut over, and checked at the end against rollback, forks
// and unreviewed approval history.
#include "tests/organization/journal_fixture.h"

namespace quorvane::test {
namespace {

const QString kForked = QStringLiteral("SECURITY: Organization authority history is incomplete or forked");
const QString kRollback = QStringLiteral("SECURITY: Organization authority rollback or fork detected");

// Data of a rotation fence over `resourceIds`: an operation every member may journal.
JsonObject fence(const QStringList& resourceIds = {QStringLiteral("r1")})
{
    JsonArray ids;
    for (const QString& id : resourceIds)
        ids.append(id);
    return JsonObject{{"rotationId", newId()}, {"rotationHash", authorityProofHash(newId())}, {"resourceIds", ids}};
}

class AuthorityReplayTest : public JournalTest {
public:
    // An organization founded by this device with a journal of `count` rotation fences.
    std::pair<OrganizationAccess*, Journal> fencedOrganization(int count)
    {
        OrganizationAccess& access = organization(identityId());
        Journal journal = journalOf(access);
        for (int i = 0; i < count; ++i)
            journal.add(self(), "keys.rotation-fence", fence());
        return {&access, journal};
    }
};

TEST_F(AuthorityReplayTest, AnEmptyJournalPinsTheCutoffAtZeroAndLeavesTheFounderTheOnlyOwner)
{
    OrganizationAccess& access = organization(identityId());
    ASSERT_EQ(replay(access, JsonObject{{"statements", JsonArray()}}), QString());
    const JsonObject record = stored(access);
    EXPECT_EQ(record.value("revision"), JsonValue(0));
    EXPECT_TRUE(record.value("head").isNull());
    EXPECT_EQ(record.value("roles"), JsonValue(JsonObject{{identityId(), "owner"}}));
    EXPECT_EQ(access.trust->value("approvalBindingCutoff"), JsonValue(JsonObject{{"revision", 0}, {"head", nullptr}}));
    EXPECT_EQ(access.activeOwners, QSet<QString>{identityId()});

    // Once pinned, the cutoff is met from the start of every replay; a served head or revision
    // that the empty journal does not have is a rollback or fork.
    EXPECT_EQ(replay(access, JsonObject{}), QString());
    EXPECT_EQ(replay(access, JsonObject{{"authorityRevision", 1}}), kRollback);
    EXPECT_EQ(replay(access, JsonObject{{"authorityHead", authorityProofHash("x")}}), kRollback);
}

TEST_F(AuthorityReplayTest, StatementsOutOfChainAreRefusedAsIncompleteOrForked)
{
    auto [access, journal] = fencedOrganization(3);
    const JsonArray chain = journal.statements;
    auto signedAt = [&, journal = journal](qint64 position, const JsonObject& overrides = {}) {
        JsonObject data = journal.chained(fence(), position);
        for (const auto& [key, value] : overrides)
            data.insert(key, value);
        return self().sign("keys.rotation-fence", data);
    };
    struct Case {
        const char* name;
        JsonArray statements;
    };
    const Case cases[] = {
        {"two statements at one position", JsonArray{chain[0], chain[1], signedAt(1)}},
        {"a gap", JsonArray{chain[0], chain[2]}},
        {"a first statement naming a previous head", JsonArray{signedAt(0, {{"authorityPrevious", authorityProofHash("x")}})}},
        {"a previous head that is not the head", JsonArray{chain[0], signedAt(1, {{"authorityPrevious", authorityProofHash("x")}})}},
        {"a statement of another position only", JsonArray{signedAt(0, {{"authorityRevision", 1}})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replay(*access, JsonObject{{"statements", c.statements}, {"authorityRevision", c.statements.size()}}), kForked);
        EXPECT_FALSE(access->trust->contains("authorityJournal"));
    }
    // Served in any order, the chain itself replays.
    EXPECT_EQ(replay(*access, JsonObject{{"statements", JsonArray{chain[2], chain[0], chain[1]}},
                                         {"authorityRevision", 3},
                                         {"authorityHead", journal.head()}}),
              QString());
}

TEST_F(AuthorityReplayTest, AJournalShorterThanTheStoredOneOrForkedFromItIsARollback)
{
    auto [access, journal] = fencedOrganization(3);
    ASSERT_EQ(replay(*access, journal.document()), QString());
    const JsonObject before = stored(*access);
    EXPECT_EQ(before.value("revision"), JsonValue(3));
    EXPECT_EQ(before.value("snapshots").toObject().keys(), (QList<QString>{"0", "1", "2", "3"}));
    EXPECT_EQ(before.value("accepted").toObject().size(), 3);

    Journal fork = journal;
    fork.statements.removeLast();
    fork.heads.removeLast();
    fork.add(self(), "keys.rotation-fence", fence());
    JsonObject wrongHead = journal.document();
    wrongHead.insert("authorityHead", fork.head());
    struct Case {
        const char* name;
        JsonObject document;
    };
    const Case cases[] = {
        {"shorter", journal.document(2)},
        {"as long, with another head", fork.document()},
        {"longer, through another head", [&] { Journal longer = fork; longer.add(self(), "keys.rotation-fence", fence()); return longer.document(); }()},
        {"reporting another head", wrongHead},
        {"reporting another revision", [&] { JsonObject d = journal.document(); d.insert("authorityRevision", 4); return d; }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replay(*access, c.document), kRollback);
        EXPECT_EQ(stored(*access), before);
    }

    // A longer journal that passes through the stored head moves on.
    journal.add(self(), "keys.rotation-fence", fence());
    ASSERT_EQ(replay(*access, journal.document()), QString());
    EXPECT_EQ(stored(*access).value("revision"), JsonValue(4));
    // The cutoff stays where the first replay pinned it.
    EXPECT_EQ(access->trust->value("approvalBindingCutoff"), JsonValue(JsonObject{{"revision", 3}, {"head", journal.heads[3]}}));
}

}  // namespace
}  // namespace quorvane::test
