// The journal replay holds every ordered key-access rotation to its recipient inventory: a
// recipient without an envelope, or bound to a resource the rotation does not cover, fails the
// whole replay.

#include "tests/organization/journal_fixture.h"

namespace quorvane::test {
namespace {

using RotationInventoryReplayTest = JournalTest;

// Replays a journal that holds a single keys.rotate entry and compares the failure text, once for
// a complete recipient inventory and once for each way of breaking it. One builder varies the two
// things under test, the envelope map and the resource the recipient is bound to, so the rest of
// the entry is the same in every case.
TEST_F(RotationInventoryReplayTest, AKeyRotationWhoseRecipientsLackEnvelopesFailsTheReplay)
{
    OrganizationAccess& access = organization(identityId());
    const auto rotation = [&](const JsonObject& envelopes, const QString& boundResource) {
        const JsonObject recipient{{"recipientId", first.identity.identityId}, {"rights", JsonArray{"read"}},
                                   {"resourceId", boundResource}};
        return JsonObject{{"accessProtocol", 2},
                          {"resources", JsonArray{JsonObject{{"id", "r1"}, {"scopeId", kJournalOrganization},
                                                             {"epoch", 2}, {"baseRevision", 1}}}},
                          {"grantRecipients", JsonObject{{"grant-1", recipient}}},
                          {"envelopes", envelopes}};
    };
    struct Case {
        const char* name;
        JsonObject data;
        QString failure;
    };
    const std::vector<Case> cases = {
        {"complete", rotation({{"grant-1", "ZW52"}}, "r1"), {}},
        {"envelope missing", rotation({}, "r1"), QStringLiteral("SECURITY: Rotation recipient inventory is incomplete")},
        {"bound elsewhere", rotation({{"grant-1", "ZW52"}}, "r9"), QStringLiteral("SECURITY: Invalid rotation recipient binding")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What an earlier case left here has to go first, because the last check takes this
        // member's presence as the outcome of its own replay.
        access.trust->remove("authorityJournal");
        Journal journal = journalOf(access);
        journal.add(self(), "keys.rotate", c.data);
        EXPECT_EQ(replay(access, journal.document()), c.failure);
        // A failed replay must store nothing; only the complete case, with its empty failure text,
        // leaves a journal behind.
        EXPECT_EQ(access.trust->contains("authorityJournal"), c.failure.isEmpty());
    }
}

}  // namespace
}  // namespace quorvane::test
