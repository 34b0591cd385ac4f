// The operation rules of the journal replay, one table per family: owner reductions under
// two-person approval in and outside strict mode, invitations and the history of a refused
// member, sensitive action decisions and their target binding, and key rotations. Each case
// replays a journal signed by this device and by peers, and checks the failure sentence, or the
// replay notes and the roles that result.
#include "app/organization/epoch_rotation_rules.h"
#include "app/organization/governance_approvals.h"
#include "tests/organization/journal_fixture.h"

#include <functional>

namespace quorvane::test {
namespace {

const QString kExpiredAcceptance =
    QStringLiteral("An older invitation was accepted after expiry or containment and does not restore membership.");
const QString kRefusedAction = QStringLiteral("An action by a historically refused member was ignored.");

class OperationRulesTest : public JournalTest {
public:
    OrganizationAccess* access = nullptr;
    Journal journal;

    void SetUp() override
    {
        JournalTest::SetUp();
        access = &organization(identityId());
        fresh();
    }

    // An empty journal and a trust document that has never replayed one.
    void fresh()
    {
        access->trust = JsonObject{{"authority", identityId()}};
        access->notices.clear();
        journal = journalOf(*access);
    }

    static QString idOf(const PeerIdentity& peer) { return peer.identity.identityId; }
    static qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

    void appoint(const PeerIdentity& peer, const QString& role)
    {
        journal.add(self(), "membership.change", {{"identityId", idOf(peer)}, {"role", role}});
    }

    // Two-person approval on; `strict` also declares authority protocol 3, which turns strict mode on.
    void twoPersonApproval(qint64 baseRevision, bool strict)
    {
        JsonObject data{{"baseRevision", baseRevision}, {"twoPersonApproval", true}};
        if (strict)
            data.insert("authorityProtocol", 3);
        journal.add(self(), "organization.security-policy", data);
    }

    // A proposal of `operation` over `change` (a statement's data without its chain keys).
    void propose(const JournalSigner& proposer, const QString& id, const QString& operation, const JsonObject& change)
    {
        journal.add(proposer, "organization.approval.propose",
                    {{"id", id},
                     {"operation", operation},
                     {"targetData", OrganizationSecurity::governanceTarget(operation, journal.chained(change))},
                     {"expiresAt", now() + 3600}});
    }

    // A decision of `id` that carries the exact target hash of `operation` over `change`.
    JsonObject decision(const QString& id, const QString& operation, const JsonObject& change, bool approved = true)
    {
        return JsonObject{{"id", id},
                          {"baseRevision", 1},
                          {"approved", approved},
                          {"reason", "checked"},
                          {"targetHash", OrganizationSecurity::proposalTargetHash(operation, journal.chained(change))}};
    }

    // Proposed by this device and approved by `approver`, ready for this device to carry out.
    void approve(const JournalSigner& approver, const QString& id, const QString& operation, const JsonObject& change)
    {
        propose(self(), id, operation, change);
        journal.add(approver, "organization.approval.decide", decision(id, operation, change));
    }

    void invite(const JournalSigner& inviter, const QString& id, const PeerIdentity& recipient, const QString& role,
                qint64 expires)
    {
        journal.add(inviter, "invitation.create",
                    {{"id", id}, {"role", role}, {"recipientId", idOf(recipient)}, {"expires", expires}});
    }

    JsonObject record() const { return stored(*access); }
    JsonValue roleOf(const PeerIdentity& peer) const { return record().value("roles")[idOf(peer)]; }
};

// Reductions of an owner while two-person approval is on: strict mode refuses what older history
// tolerated with a note.
TEST_F(OperationRulesTest, OwnerReductionsInAndOutsideStrictMode)
{
    const JsonObject suspension{{"identityId", idOf(first)}, {"suspended", true}};
    const JsonObject demotion{{"identityId", idOf(first)}, {"role", "admin"}};
    const QString suspensionNote =
        "An older owner suspension had no second-owner approval; emergency owner promotion is disabled.";
    const QString demotionNote =
        "An older owner role reduction had no second-owner approval; emergency owner promotion is disabled.";
    // Said at the end of any replay that leaves a single active owner under two-person approval.
    const QString fewOwners = "Two-person approval has fewer than two active owners. Emergency owner recovery is "
                              "required before sensitive changes.";
    struct Case {
        const char* name;
        bool strict;
        int owners;
        QString operation;
        JsonObject change;
        bool approved;  // by the second owner, proposed by this device
        QString failure;
        QStringList notes;
        JsonValue role;  // of the target afterwards
        bool suspended;
    };
    const Case cases[] = {
        {"suspending one of three owners, older history", false, 3, "organization.member-security", suspension, false,
         QString(), {suspensionNote}, "owner", true},
        {"demoting one of three owners, older history", false, 3, "membership.change", demotion, false, QString(),
         {demotionNote}, "admin", false},
        {"suspending one of three owners, strict", true, 3, "organization.member-security", suspension, false,
         "SECURITY: Owner reduction requires a second owner approval", {}, {}, false},
        {"demoting one of three owners, strict", true, 3, "membership.change", demotion, false,
         "SECURITY: Owner reduction requires a second owner approval", {}, {}, false},
        {"suspending one of three owners with approval, strict", true, 3, "organization.member-security", suspension,
         true, QString(), {}, "owner", true},
        {"demoting one of three owners with approval, strict", true, 3, "membership.change", demotion, true, QString(),
         {}, "admin", false},
        {"suspending one of two owners, older history", false, 2, "organization.member-security", suspension, false,
         QString(), {fewOwners}, "owner", true},
        {"demoting one of two owners, older history", false, 2, "membership.change", demotion, false, QString(),
         {fewOwners}, "admin", false},
        {"demoting one of two owners, strict", true, 2, "membership.change", demotion, false,
         "SECURITY: Owner reduction would break the required owner quorum", {}, {}, false},
        {"suspending one of two owners, strict", true, 2, "organization.member-security", suspension, false,
         "SECURITY: Owner suspension would leave an unrecoverable quorum", {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        appoint(first, "owner");
        if (c.owners == 3)
            appoint(second, "owner");
        twoPersonApproval(0, c.strict);
        JsonObject change = c.change;
        if (c.approved) {
            approve(signer(second), "p1", c.operation, c.change);
            change.insert("approvalId", "p1");
        }
        journal.add(self(), c.operation, change);
        ASSERT_EQ(replay(*access, journal.document()), c.failure);
        if (!c.failure.isEmpty())
            continue;
        EXPECT_EQ(access->notices, c.notes);
        EXPECT_EQ(roleOf(first), c.role);
        EXPECT_EQ(record().value("suspended").toObject().contains(idOf(first)), c.suspended);
        EXPECT_EQ(record().value("securityPolicy")["unilateralOwnerContainment"] == JsonValue(true),
                  c.notes.contains(suspensionNote) || c.notes.contains(demotionNote));
    }
}

// A tolerated owner suspension outlives the move to strict mode: the new policy keeps the flag and
// protocol 3, and the one-owner emergency suspension it disabled is refused.
TEST_F(OperationRulesTest, ATolerantReductionDisablesTheEmergencySuspension)
{
    appoint(first, "owner");
    appoint(second, "owner");
    twoPersonApproval(0, false);
    journal.add(self(), "organization.member-security", {{"identityId", idOf(first)}, {"suspended", true}});
    const JsonObject strictPolicy{{"baseRevision", 1}, {"twoPersonApproval", true}, {"authorityProtocol", 3}};
    approve(signer(second), "policy", "organization.security-policy", strictPolicy);
    JsonObject carriedOut = strictPolicy;
    carriedOut.insert("approvalId", "policy");
    journal.add(self(), "organization.security-policy", carriedOut);

    ASSERT_EQ(replay(*access, journal.document()), QString());
    const JsonValue policy = record().value("securityPolicy");
    EXPECT_EQ(policy["unilateralOwnerContainment"], JsonValue(true));
    EXPECT_EQ(policy["authorityProtocol"], JsonValue(3));
    EXPECT_EQ(policy["revision"], JsonValue(2));
    EXPECT_EQ(record().value("proposals")["policy"]["consumed"], JsonValue(true));

    journal.add(self(), "organization.member-security",
                {{"identityId", idOf(second)}, {"suspended", true}, {"emergencyRecovery", true}});
    EXPECT_EQ(replay(*access, journal.document()), "SECURITY: Owner suspension would leave an unrecoverable quorum");
}

// Invitations: who may invite whom, and acceptances that come too late or after the inviter lost
// the standing to invite, which are ignored and leave a newcomer refused.
TEST_F(OperationRulesTest, InvitationsAndTheHistoryOfARefusedMember)
{
    const qint64 expired = now() - 3600;
    const qint64 open = now() + 3600;
    struct Case {
        const char* name;
        std::function<void()> history;
        QString failure;
        QStringList notes;
        JsonValue firstRole;
        JsonArray refused;
    };
    const Case cases[] = {
        {"an acceptance within the 30 seconds of grace",
         [&] {
             invite(self(), "i1", first, "member", now() - 10);
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {}, "member", {}},
        {"an acceptance after expiry",
         [&] {
             invite(self(), "i1", first, "member", expired);
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {kExpiredAcceptance}, {}, {idOf(first)}},
        {"a refused member is ignored until an owner gives it a role",
         [&] {
             invite(self(), "i1", first, "member", expired);
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
             // Its invitation is kept only so that the acceptance finds it and admits nobody.
             invite(signer(first), "i2", second, "member", open);
             journal.add(signer(second), "invitation.accept", {{"id", "i2"}});
             journal.add(signer(first), "organization.sharing-cancel", {{"shareId", "s1"}, {"rootId", "g1"}});
             appoint(first, "member");
             journal.add(signer(first), "organization.sharing-cancel", {{"shareId", "s1"}, {"rootId", "g1"}});
         },
         QString(), {kExpiredAcceptance, kRefusedAction, kExpiredAcceptance, kRefusedAction}, "member",
         {idOf(second)}},
        {"a removed member accepting late stays refused",
         [&] {
             appoint(first, "member");
             appoint(first, "removed");
             invite(self(), "i1", first, "member", expired);
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {kExpiredAcceptance}, "removed", {idOf(first)}},
        {"an invitation of an administrator who became a member",
         [&] {
             appoint(second, "admin");
             invite(signer(second), "i1", first, "member", open);
             appoint(second, "member");
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {kExpiredAcceptance}, {}, {idOf(first)}},
        {"an administrator invitation of an owner who became an administrator",
         [&] {
             appoint(second, "owner");
             invite(signer(second), "i1", first, "admin", open);
             appoint(second, "admin");
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {kExpiredAcceptance}, {}, {idOf(first)}},
        {"an administrator invitation of an owner",
         [&] {
             appoint(second, "owner");
             invite(signer(second), "i1", first, "admin", open);
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {}, "admin", {}},
        {"an invitation of an administrator suspended since",
         [&] {
             appoint(second, "admin");
             invite(signer(second), "i1", first, "member", open);
             journal.add(self(), "organization.member-security", {{"identityId", idOf(second)}, {"suspended", true}});
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {kExpiredAcceptance}, {}, {idOf(first)}},
        {"an administrator inviting an administrator",
         [&] {
             appoint(second, "admin");
             invite(signer(second), "i1", first, "admin", open);
         },
         "SECURITY: Unauthorized invitation in authority history", {}, {}, {}},
        {"a member inviting",
         [&] {
             appoint(second, "member");
             invite(signer(second), "i1", first, "member", open);
         },
         "SECURITY: Unauthorized invitation in authority history", {}, {}, {}},
        {"an invitation to another role",
         [&] { invite(self(), "i1", first, "owner", open); },
         "SECURITY: Unauthorized invitation in authority history", {}, {}, {}},
        {"a repeated invitation id",
         [&] {
             invite(self(), "i1", first, "member", open);
             invite(self(), "i1", second, "member", open);
         },
         "Duplicate invitation in authority history", {}, {}, {}},
        {"an acceptance by someone else",
         [&] {
             invite(self(), "i1", first, "member", open);
             journal.add(signer(second), "invitation.accept", {{"id", "i1"}});
         },
         "SECURITY: Invalid invitation acceptance authority", {}, {}, {}},
        {"an acceptance of a cancelled invitation",
         [&] {
             invite(self(), "i1", first, "member", open);
             journal.add(self(), "invitation.cancel", {{"id", "i1"}});
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         "Missing pending invitation in authority history", {}, {}, {}},
        {"a cancellation by a member",
         [&] {
             appoint(second, "member");
             invite(self(), "i1", first, "member", open);
             journal.add(signer(second), "invitation.cancel", {{"id", "i1"}});
         },
         "SECURITY: Invalid invitation cancellation authority", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        c.history();
        ASSERT_EQ(replay(*access, journal.document()), c.failure);
        if (!c.failure.isEmpty())
            continue;
        EXPECT_EQ(access->notices, c.notes);
        EXPECT_EQ(roleOf(first), c.firstRole);
        EXPECT_EQ(record().value("refusedMembers"), JsonValue(c.refused));
    }
}

// What a refused member started stays apart from the organization: its team can only be deleted,
// its containment is not answered by a restoration, and a proposal to restore is ignored.
TEST_F(OperationRulesTest, TheTracesOfARefusedMember)
{
    appoint(second, "member");
    appoint(third, "owner");
    invite(self(), "i1", first, "member", now() - 3600);
    journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
    journal.add(signer(first), "organization.team.update", {{"id", "t1"}, {"baseRevision", 0}, {"memberIds", JsonArray{idOf(first)}}});
    journal.add(self(), "organization.team.update", {{"id", "t1"}, {"baseRevision", 0}, {"memberIds", JsonArray{idOf(second)}}});
    journal.add(self(), "organization.team.update",
                {{"id", "t1"}, {"baseRevision", 3}, {"memberIds", JsonArray{idOf(second)}}, {"deleted", true}, {"name", "Ops"}});
    journal.add(self(), "organization.team.update", {{"id", "t2"}, {"baseRevision", 0}, {"memberIds", JsonArray{idOf(second)}}});
    journal.add(signer(first), "organization.team.update", {{"id", "t2"}, {"baseRevision", 1}, {"memberIds", JsonArray()}});
    journal.add(signer(first), "organization.member-security", {{"identityId", idOf(second)}, {"suspended", true}});
    const JsonObject restoration{{"identityId", idOf(second)}, {"suspended", false}};
    propose(self(), "r1", "organization.member-security", restoration);
    journal.add(signer(third), "organization.approval.decide", decision("r1", "organization.member-security", restoration));
    JsonObject answered = restoration;
    answered.insert("approvalId", "r1");
    journal.add(self(), "organization.member-security", answered);
    journal.add(self(), "membership.verify",
                {{"identityId", idOf(first)}, {"verified", true}, {"baseRevision", 0}, {"displayName", "Sam"}, {"username", "sam"}});

    ASSERT_EQ(replay(*access, journal.document()), QString());
    EXPECT_EQ(access->notices, (QStringList{kExpiredAcceptance, kRefusedAction,
                                            "A team edit that builds on an ignored action was not applied.",
                                            kRefusedAction, kRefusedAction,
                                            "A restoration proposal for an ignored containment was ignored.",
                                            "A decision on an ignored restoration proposal was ignored.",
                                            "A restoration answering an ignored containment was ignored.",
                                            "A verification of a historically refused member was ignored."}));
    const JsonObject teams = record().value("teams").toObject();
    const JsonValue deleted = teams.value("t1");
    EXPECT_EQ(deleted["memberIds"], JsonValue(JsonArray()));
    EXPECT_EQ(deleted["memberSince"], JsonValue(JsonObject()));
    EXPECT_EQ(deleted["revision"], JsonValue(4));
    EXPECT_EQ(deleted["deleted"], JsonValue(true));
    EXPECT_EQ(deleted["name"], JsonValue("Ops"));
    // A known team only counts the refused edit, so that later edits on its base are refused too.
    EXPECT_EQ(teams.value("t2")["revision"], JsonValue(2));
    EXPECT_EQ(teams.value("t2")["memberIds"], JsonValue(JsonArray{idOf(second)}));
    EXPECT_EQ(record().value("ignoredTeams"), JsonValue(JsonArray()));
    EXPECT_FALSE(record().value("proposals").toObject().contains("r1"));
    EXPECT_FALSE(record().value("suspended").toObject().contains(idOf(second)));
    EXPECT_EQ(record().value("verifications"), JsonValue(JsonObject()));
}

// Decisions on a proposal to suspend the owner `first`: one decision, by another owner, bound to
// the proposal's target; the legacy form of the target hash only before authority protocol 3.
TEST_F(OperationRulesTest, DecisionsOnSensitiveActionProposals)
{
    // A character the older clients escaped makes the legacy target hash differ from the current one.
    const JsonObject change{{"identityId", idOf(first)}, {"suspended", true}, {"incidentId", QStringLiteral("inc\u00a01")}};
    const QString operation = QStringLiteral("organization.member-security");
    const QString invalid = QStringLiteral("SECURITY: Invalid sensitive action approval");
    const QString mismatch = QStringLiteral("SECURITY: Approval target hash does not match its proposal");
    auto decided = [&](std::function<void(JsonObject&)> edit) {
        JsonObject data = decision("p1", operation, change);
        edit(data);
        return data;
    };
    auto legacyHash = [&](JsonObject& data) {
        data.insert("targetHash", OrganizationSecurity::legacyProposalTargetHash(operation, journal.chained(change)));
    };
    struct Decision {
        const PeerIdentity* owner;  // null for this device
        std::function<void(JsonObject&)> edit;
    };
    const auto as = [](const PeerIdentity* owner, std::function<void(JsonObject&)> edit = [](JsonObject&) {}) {
        return Decision{owner, std::move(edit)};
    };
    struct Case {
        const char* name;
        bool protocol3;
        QList<Decision> decisions;
        QString failure;
        JsonValue targetBound;
        bool legacyBound;
        bool approved;
    };
    const Case cases[] = {
        {"the exact target hash", false, {as(&second)}, QString(), true, false, true},
        {"a rejection", false, {as(&second, [](JsonObject& d) { d.insert("approved", false); })}, QString(), true, false,
         false},
        {"no target hash", false, {as(&second, [](JsonObject& d) { d.remove("targetHash"); })}, QString(), false, false,
         true},
        {"the legacy target hash below protocol 3", false, {as(&second, legacyHash)}, QString(), true, true, true},
        {"the legacy target hash at protocol 3", true, {as(&second, legacyHash)}, mismatch, {}, false, false},
        {"the exact target hash at protocol 3", true, {as(&second)}, QString(), true, false, true},
        {"another target hash", false, {as(&second, [](JsonObject& d) { d.insert("targetHash", authorityProofHash("x")); })},
         mismatch, {}, false, false},
        {"the affected owner below protocol 3", false, {as(&first)}, QString(), true, false, true},
        {"the affected owner at protocol 3", true, {as(&first)}, "SECURITY: Affected owner cannot decide their restriction",
         {}, false, false},
        {"the proposer", false, {as(nullptr)}, invalid, {}, false, false},
        {"a second decision", false, {as(&second), as(&first)}, invalid, {}, false, false},
        {"a decision on revision 2", false, {as(&second, [](JsonObject& d) { d.insert("baseRevision", 2); })}, invalid, {},
         false, false},
        {"a decision without a reason", false, {as(&second, [](JsonObject& d) { d.remove("reason"); })}, invalid, {},
         false, false},
        {"a decision on an unknown proposal", false, {as(&second, [](JsonObject& d) { d.insert("id", "p2"); })}, invalid,
         {}, false, false},
        {"a member deciding", false, {as(&third)}, "SECURITY: Owner required for sensitive security administration", {},
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        appoint(first, "owner");
        appoint(second, "owner");
        appoint(third, "member");
        if (c.protocol3)
            journal.add(self(), "organization.authorization-upgrade",
                        {{"legacyGrants", JsonArray()}, {"approvalBindingRevision", journal.revision()}, {"authorityProtocol", 3}});
        propose(self(), "p1", operation, change);
        for (const Decision& d : c.decisions)
            journal.add(d.owner ? signer(*d.owner) : self(), "organization.approval.decide", decided(d.edit));
        ASSERT_EQ(replay(*access, journal.document()), c.failure);
        if (!c.failure.isEmpty())
            continue;
        const JsonValue proposal = record().value("proposals")["p1"];
        EXPECT_EQ(proposal["revision"], JsonValue(2));
        EXPECT_EQ(proposal["targetBound"], c.targetBound);
        EXPECT_EQ(proposal.toObject().contains("legacyTargetHash"), c.legacyBound);
        EXPECT_EQ(proposal["approved"], JsonValue(c.approved));
        EXPECT_EQ(proposal["approver"], JsonValue(idOf(c.decisions.last().owner ? *c.decisions.last().owner : first)));
        EXPECT_EQ(roleOf(first), JsonValue("owner"));
    }
}

// A key rotation is a journal operation only as an ordered access rotation or with custody
// transfers; an ordered one must hand an envelope to exactly its grant recipients.
TEST_F(OperationRulesTest, KeyRotationsInTheJournal)
{
    const JsonArray resources{JsonObject{{"id", "r1"}, {"scopeId", kJournalOrganization}, {"epoch", 2}, {"baseRevision", 1}}};
    const JsonObject recipients{{"g1", JsonObject{{"recipientId", idOf(second)}, {"rights", JsonArray{"read"}}, {"resourceId", "r1"}}}};
    const JsonObject ordered{{"accessProtocol", 2}, {"resources", resources}, {"grantRecipients", recipients},
                             {"envelopes", JsonObject{{"g1", "sealed"}}}};
    auto with = [&](const QString& key, const JsonValue& value) {
        JsonObject data = ordered;
        data.insert(key, value);
        return data;
    };
    auto without = [&](const QString& key) {
        JsonObject data = ordered;
        data.remove(key);
        return data;
    };
    const QString incomplete = QStringLiteral("SECURITY: Rotation recipient inventory is incomplete");
    struct Case {
        const char* name;
        JournalSigner signer;
        JsonObject data;
        QString failure;
    };
    const Case cases[] = {
        {"an ordered rotation by an owner", self(), ordered, QString()},
        {"an ordered rotation by a member", signer(first), ordered, QString()},
        {"custody transfers of an older rotation", signer(first),
         JsonObject{{"resources", resources}, {"custodyTransfers", JsonObject{{"r1", JsonObject{{"to", idOf(first)}}}}}},
         QString()},
        {"an envelope missing", self(), with("envelopes", JsonObject()), incomplete},
        {"an envelope for nobody", self(), with("envelopes", JsonObject{{"g1", "sealed"}, {"g2", "sealed"}}), incomplete},
        {"no recipient inventory", self(), without("grantRecipients"), incomplete},
        {"a recipient of another organization's resource", self(),
         with("resources", JsonArray{JsonObject{{"id", "r1"}, {"scopeId", "elsewhere"}, {"epoch", 2}}}),
         "SECURITY: Invalid rotation recipient binding"},
        {"an ordered rotation by a non-member", signer(third), ordered, "SECURITY: Inactive recovery custodian"},
        {"a rotation without access protocol 2 by an owner", self(), without("accessProtocol"),
         "Invalid operation in organization authority history"},
        {"a rotation without access protocol 2 by a member", signer(first), without("accessProtocol"),
         "SECURITY: Statement signed by an identity that was not an owner at this authority revision"},
        {"empty custody transfers by an owner", self(),
         JsonObject{{"resources", resources}, {"custodyTransfers", JsonObject()}},
         "Invalid operation in organization authority history"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        appoint(first, "member");
        appoint(second, "member");
        const JsonObject rotation = journal.add(c.signer, "keys.rotate", c.data);
        ASSERT_EQ(replay(*access, journal.document()), c.failure);
        if (c.failure.isEmpty())
            EXPECT_TRUE(record().value("accepted").toObject().contains(rotation.value("proof").toText()));
    }
}

}  // namespace
}  // namespace quorvane::test
