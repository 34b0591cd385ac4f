// The rules the replay applies to statements: owner quorum and strict mode, restorations that
// answer a containment the replay ignored, the rotation fence shape, and the pruning of pending
// local exclusions that the journal has since applied.
#include "tests/organization/journal_fixture.h"

namespace quorvane::test {
namespace {

// The hash comes from a second newId(), so it is well formed but unrelated to the rotationId
// beside it. Each call gives a new rotation, which lets a test journal many fences in a row.
JsonObject fence(const JsonArray& resourceIds = {"r1"})
{
    return JsonObject{{"rotationId", newId()}, {"rotationHash", authorityProofHash(newId())}, {"resourceIds", resourceIds}};
}

class JournalRulesTest : public JournalTest {
public:
    // Points at the access that organization() returns by reference. The tests overwrite its trust
    // document between cases and read the replayed record back from it.
    OrganizationAccess* access = nullptr;
    Journal journal;

    void SetUp() override
    {
        JournalTest::SetUp();
        access = &organization(identityId());
        // The local journal starts from this access, so a test that resets the trust document also
        // has to call journalOf again before adding statements.
        journal = journalOf(*access);
    }

    // Only adds the signed statement to the local journal. Nothing is judged until a test hands
    // journal.document() to replay.
    void appoint(const PeerIdentity& peer, const QString& role)
    {
        journal.add(self(), "membership.change", {{"identityId", peer.identity.identityId}, {"role", role}});
    }
};

TEST_F(JournalRulesTest, OwnerQuorumUnderTwoPersonApprovalAndStrictMode)
{
    const QString firstId = first.identity.identityId;
    struct Case {
        const char* name;
        // This identity is an owner from the start, so a value of 2 means three owners in all.
        int extraOwners;  // none, first, or first and second
        JournalSigner signer;
        QString operation;
        JsonObject data;
        // An empty text means that the replay accepts the whole journal.
        QString failure;
    };
    const Case cases[] = {
        {"suspending one of three owners without an approval", 2, self(), "organization.member-security",
         {{"identityId", firstId}, {"suspended", true}}, "SECURITY: Owner reduction requires a second owner approval"},
        {"demoting one of three owners without an approval", 2, self(), "membership.change",
         {{"identityId", firstId}, {"role", "admin"}}, "SECURITY: Owner reduction requires a second owner approval"},
        {"suspending one of two owners", 1, self(), "organization.member-security",
         {{"identityId", firstId}, {"suspended", true}}, "SECURITY: Owner suspension would leave an unrecoverable quorum"},
        {"suspending one of two owners as an emergency of the other", 1, self(), "organization.member-security",
         {{"identityId", firstId}, {"suspended", true}, {"emergencyRecovery", true}}, QString()},
        {"suspending oneself as an emergency", 1, self(), "organization.member-security",
         {{"identityId", identityId()}, {"suspended", true}, {"emergencyRecovery", true}},
         "SECURITY: Owner suspension would leave an unrecoverable quorum"},
        {"the only owner suspending itself", 0, self(), "organization.member-security",
         {{"identityId", identityId()}, {"suspended", true}}, "SECURITY: Owner suspension would leave an unrecoverable quorum"},
        {"demoting one of two owners", 1, self(), "membership.change", {{"identityId", firstId}, {"role", "member"}},
         "SECURITY: Owner reduction would break the required owner quorum"},
        {"a suspended owner signing", 1, signer(first), "keys.rotation-fence", fence(), "SECURITY: Suspended identity signed an authority action"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole document, which drops the journal record that an accepted replay
        // stored for an earlier case. The next case builds an unrelated journal, and that must not
        // be compared with the old record.
        access->trust = JsonObject{{"authority", identityId()}};
        journal = journalOf(*access);
        if (c.extraOwners > 0)
            appoint(first, "owner");
        if (c.extraOwners > 1)
            appoint(second, "owner");
        // The policy follows the appointments, so the owners it will protect already stand when it
        // takes effect. With one extra owner it is the second statement, signed at revision 1.
        journal.add(self(), "organization.security-policy",
                    {{"baseRevision", 0}, {"twoPersonApproval", true}, {"authorityProtocol", 3}});
        // The setup is chosen by the text of the expected failure, so rewording that sentence in
        // the table would also drop this suspension. It needs the emergency flag because
        // suspending one of two owners is refused without it.
        if (c.failure.contains("Suspended identity"))
            journal.add(self(), "organization.member-security",
                        {{"identityId", firstId}, {"suspended", true}, {"emergencyRecovery", true}});
        journal.add(c.signer, c.operation, c.data);
        EXPECT_EQ(replay(*access, journal.document()), c.failure);
        // Only the accepted emergency suspension goes on to the record checks below.
        if (!c.failure.isEmpty())
            continue;
        const JsonObject record = stored(*access);
        // Strict owner reduction starts at the revision the policy was signed at. In the accepted
        // case one appointment comes before the policy, so both sides are 1.
        EXPECT_EQ(record.value("strictOwnerReductionFrom"), JsonValue(c.extraOwners));
        EXPECT_EQ(record.value("suspended")[firstId]["emergencyRecovery"], JsonValue(true));
        // The exclusion carries the revision reached by the suspension itself: appointment, policy
        // and suspension make 3.
        EXPECT_EQ(record.value("membershipExclusions")[firstId], JsonValue(journal.revision()));
    }
}

// A member whose late acceptance was refused stays refused: its containment is ignored, and so
// is a restoration that answers only that containment; a genuine suspension is judged normally.
TEST_F(JournalRulesTest, ARestorationAnsweringAnIgnoredContainmentIsIgnored)
{
    const QString firstId = first.identity.identityId;
    const QString secondId = second.identity.identityId;
    // The invitation has already run out an hour before it is journaled. Its creation still
    // replays without a notice, and the refusal falls on the acceptance.
    const qint64 expired = QDateTime::currentSecsSinceEpoch() - 3600;
    // The second identity must be a member, so that its suspensions and restorations concern
    // someone the journal knows.
    appoint(second, "member");
    journal.add(self(), "invitation.create", {{"id", "i1"}, {"role", "member"}, {"recipientId", firstId}, {"expires", expired}});
    journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
    // Signed by the identity whose acceptance was just refused, so it never takes effect.
    const JsonObject containment =
        journal.add(signer(first), "organization.member-security", {{"identityId", secondId}, {"suspended", true}});
    // Signed by the owner, yet at this point the only suspension to lift is the ignored one. The
    // same data signed again after a genuine suspension is accepted below.
    const JsonObject ignoredRestoration =
        journal.add(self(), "organization.member-security", {{"identityId", secondId}, {"suspended", false}});
    journal.add(self(), "organization.member-security", {{"identityId", secondId}, {"suspended", true}});
    const JsonObject restoration =
        journal.add(self(), "organization.member-security", {{"identityId", secondId}, {"suspended", false}});

    // The ignored statements do not fail the replay. They only leave notices, in journal order.
    ASSERT_EQ(replay(*access, journal.document()), QString());
    const JsonObject record = stored(*access);
    EXPECT_EQ(access->notices, (QStringList{
                                   "An older invitation was accepted after expiry or containment and does not restore membership.",
                                   "An action by a historically refused member was ignored.",
                                   "A restoration answering an ignored containment was ignored.",
                               }));
    EXPECT_EQ(record.value("refusedMembers"), JsonValue(JsonArray{firstId}));
    // Accepted statements are keyed by their proof, so the two restorations stay apart although
    // they name the same member and the same change.
    const JsonObject accepted = record.value("accepted").toObject();
    EXPECT_FALSE(accepted.contains(containment.value("proof").toText()));
    EXPECT_FALSE(accepted.contains(ignoredRestoration.value("proof").toText()));
    EXPECT_TRUE(accepted.contains(restoration.value("proof").toText()));
    // Ignored statements keep their place in the chain.
    EXPECT_EQ(record.value("commitments").toObject().size(), journal.revision());
    // There is one snapshot more than there are statements: seven statements give seven
    // commitments and eight snapshots.
    EXPECT_EQ(record.value("snapshots").toObject().size(), journal.revision() + 1);
    EXPECT_FALSE(record.value("suspended").toObject().contains(secondId));
}

// Each refused case breaks a single rule of an otherwise valid fence, because all of them share
// one failure text and the text alone cannot show which rule was hit.
TEST_F(JournalRulesTest, ARotationFenceNamesOneToTwoHundredDistinctResources)
{
    JsonArray twoHundred;
    // Gives r0 to r199, the largest list that is accepted.
    for (int i = 0; i < 200; ++i)
        twoHundred.append(QStringLiteral("r%1").arg(i));
    JsonArray twoHundredOne = twoHundred;
    // The added id is new, so only the count of 201 can be the reason for the refusal.
    twoHundredOne.append("r200");
    JsonArray twoHundredRepeating = twoHundred;
    // Overwrites r199 with an id that already stands at index 17. The length stays 200, so only
    // the repeat can be the reason for the refusal.
    twoHundredRepeating[199] = "r17";
    // Starts from a valid fence and replaces one field, so the other fields cannot cause the
    // refusal.
    auto with = [](const QString& key, const JsonValue& value) {
        JsonObject data = fence();
        data.insert(key, value);
        return data;
    };
    const QString refused = QStringLiteral("SECURITY: Invalid rotation fence");
    struct Case {
        const char* name;
        JournalSigner signer;
        JsonObject data;
        QString failure;
    };
    const Case cases[] = {
        {"200 distinct resources", self(), fence(twoHundred), QString()},
        {"201 resources", self(), fence(twoHundredOne), refused},
        {"no resource", self(), fence({}), refused},
        {"a repeated resource", self(), fence({"r1", "r2", "r1"}), refused},
        {"a repeat among 200 resources", self(), fence(twoHundredRepeating), refused},
        {"a resource id that is not a text", self(), fence({"r1", 2}), refused},
        {"a rotation hash of another form", self(), with("rotationHash", "short"), refused},
        {"a rotation id that is not a text", self(), with("rotationId", 7), refused},
        {"a signer without membership", signer(first), fence(), refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case signs its fence as the first statement of a new journal. This identity needs
        // no appointment for that, while the first peer has no membership at all and is refused.
        access->trust = JsonObject{{"authority", identityId()}};
        journal = journalOf(*access);
        journal.add(c.signer, "keys.rotation-fence", c.data);
        EXPECT_EQ(replay(*access, journal.document()), c.failure);
    }
}

// A suspension this device signed at revision 5 stays pending until the journal accepts a
// suspension of the same member signed at revision 5 or later; a pending removal or access
// revocation only goes with a statement of its own kind.
TEST_F(JournalRulesTest, APendingLocalExclusionGoesOnceTheJournalAppliesItsKind)
{
    const QString firstId = first.identity.identityId;
    // Builds a local exclusion as the trust document keeps it, for the first peer and signed at
    // revision 5. The fields in change are inserted last, so they would replace a default of the
    // same name.
    auto pending = [&](const QString& operation, const JsonObject& change) {
        JsonObject data{{"scopeId", kJournalOrganization}, {"authorityRevision", 5}, {"identityId", firstId}};
        for (const auto& [key, value] : change)
            data.insert(key, value);
        return JsonObject{{"op", operation}, {"data", data}, {"proof", "pending-token"}};
    };
    const JsonObject suspension = pending("organization.member-security", {{"suspended", true}});
    struct Case {
        const char* name;
        // The revision at which the case's own statement is signed, which equals the number of
        // statements before it.
        int suspendedAt;
        QString operation;
        JsonObject data;
        // Whether the pending entry is still there after the replay.
        bool kept;
        JsonObject pending;
    };
    const Case cases[] = {
        {"a suspension at revision 4", 4, "organization.member-security", {{"identityId", firstId}, {"suspended", true}}, true, suspension},
        {"a suspension at revision 5", 5, "organization.member-security", {{"identityId", firstId}, {"suspended", true}}, false, suspension},
        {"a suspension at revision 6", 6, "organization.member-security", {{"identityId", firstId}, {"suspended", true}}, false, suspension},
        {"a removal at revision 6", 6, "membership.change", {{"identityId", firstId}, {"role", "removed"}}, true, suspension},
        {"a suspension of another member at revision 6", 6, "organization.member-security",
         {{"identityId", second.identity.identityId}, {"suspended", true}}, true, suspension},
        {"a pending removal and a removal at revision 6", 6, "membership.change", {{"identityId", firstId}, {"role", "removed"}},
         false, pending("membership.change", {{"role", "removed"}})},
        {"a pending removal and a suspension at revision 6", 6, "organization.member-security",
         {{"identityId", firstId}, {"suspended", true}}, true, pending("membership.change", {{"role", "removed"}})},
        {"a pending access revocation and a suspension at revision 6", 6, "organization.member-security",
         {{"identityId", firstId}, {"suspended", true}}, true, pending("organization.access-revoke", {{"resourceId", "r1"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The exclusion is filed under the same text as its proof, and the final check looks it up
        // by that key.
        access->trust = JsonObject{{"authority", identityId()}, {"localExclusions", JsonObject{{"pending-token", c.pending}}}};
        journal = journalOf(*access);
        appoint(first, "member");
        // The second peer is needed as a member for the case that suspends someone other than the
        // person the pending exclusion names.
        appoint(second, "member");
        // The two appointments bring the journal to revision 2, and fences fill the rest because
        // they change no membership. For 4 it adds two fences, and the statement is then signed at
        // 4, below the pending 5, so the exclusion stays. A value under 2 would add no fence and
        // sign at 2 instead.
        while (journal.revision() < c.suspendedAt)
            journal.add(self(), "keys.rotation-fence", fence());
        journal.add(self(), c.operation, c.data);
        ASSERT_EQ(replay(*access, journal.document()), QString());
        // Checked only after a successful replay, so an entry that stays was kept by the pruning
        // rule and not by a refused journal.
        EXPECT_EQ(access->trust->value("localExclusions").toObject().contains("pending-token"), c.kept);
    }
}

}  // namespace
}  // namespace quorvane::test
