// The operation rules of the journal replay, one table per family: owner reductions under
// two-person approval in and outside strict mode, invitations and the history of a refused
// member, sensitive action decisions and their target binding, and key rotations. Each case
// replays a journal signed by this device and by peers, and checks the failure sentence, or the
// replay notes and the roles that result.
#include "app/organization/authority/governance_approvals.h"
#include "app/organization/rules/epoch_rotation_rules.h"
#include "tests/organization/journal_fixture.h"

#include <functional>

namespace quorvane::test {
namespace {

// This note also stands for an acceptance whose inviter lost the standing to invite, so it does
// not tell on its own whether the time or the inviter was at fault.
const QString kExpiredAcceptance =
    QStringLiteral("An older invitation was accepted after expiry or containment and does not restore membership.");
// Replay goes on after this note: the statement stays in the journal but does not take its normal
// effect.
const QString kRefusedAction = QStringLiteral("An action by a historically refused member was ignored.");

// A test writes signed statements into `journal` with the helpers below, replays the whole
// document against `access`, and then reads the sentence, the notices and the stored record. This
// device is the founding owner; the peers `first`, `second` and `third` have no role until a test
// appoints them.
class OperationRulesTest : public JournalTest {
public:
    // Points at an organization that the base fixture hands out, so it is set in SetUp and not
    // owned here.
    OrganizationAccess* access = nullptr;
    Journal journal;

    void SetUp() override
    {
        // The base comes first because the identity and the organization are taken from it, and
        // fresh() comes last because it uses `access`.
        JournalTest::SetUp();
        access = &organization(identityId());
        fresh();
    }

    // An empty journal and a trust document that has never replayed one.
    void fresh()
    {
        // The trust document is replaced as a whole, so that nothing a previous case had accepted
        // is compared with the next journal. Table tests call this at the start of each case.
        access->trust = JsonObject{{"authority", identityId()}};
        // The notices are compared as exact lists in several tests, so those of an earlier case
        // must not remain.
        access->notices.clear();
        journal = journalOf(*access);
    }

    static QString idOf(const PeerIdentity& peer) { return peer.identity.identityId; }
    // Whole seconds. The offsets used for expiries, such as 3600 for an hour, are in the same
    // unit.
    static qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

    // Signed by this device, an owner from the start. It also lowers a role or takes it away, with
    // "removed" as the role.
    void appoint(const PeerIdentity& peer, const QString& role)
    {
        journal.add(self(), "membership.change", {{"identityId", idOf(peer)}, {"role", role}});
    }

    // Two-person approval on; `strict` also declares authority protocol 3, which turns strict mode on.
    void twoPersonApproval(qint64 baseRevision, bool strict)
    {
        // The base is the revision of the policy being replaced: 0 in a fresh journal, which makes
        // this policy revision 1, so the next change has to name 1.
        JsonObject data{{"baseRevision", baseRevision}, {"twoPersonApproval", true}};
        if (strict)
            data.insert("authorityProtocol", 3);
        journal.add(self(), "organization.security-policy", data);
    }

    // A proposal of `operation` over `change` (a statement's data without its chain keys).
    void propose(const JournalSigner& proposer, const QString& id, const QString& operation, const JsonObject& change)
    {
        // The target is built from the change as it would be chained at the current end of the
        // journal. The change is given without an approval id, because that id is added only to
        // the statement that carries it out.
        journal.add(proposer, "organization.approval.propose",
                    {{"id", id},
                     {"operation", operation},
                     {"targetData", OrganizationSecurity::governanceTarget(operation, journal.chained(change))},
                     {"expiresAt", now() + 3600}});
    }

    // A decision of `id` that carries the exact target hash of `operation` over `change`.
    JsonObject decision(const QString& id, const QString& operation, const JsonObject& change, bool approved = true)
    {
        // The base revision is 1 because a new proposal starts there, and a decision moves it to
        // 2. The hash is computed after the proposal was added, so at another journal position,
        // and it still matches: the place in the chain is no part of what is approved.
        return JsonObject{{"id", id},
                          {"baseRevision", 1},
                          {"approved", approved},
                          {"reason", "checked"},
                          {"targetHash", OrganizationSecurity::proposalTargetHash(operation, journal.chained(change))}};
    }

    // Proposed by this device and approved by `approver`, ready for this device to carry out.
    void approve(const JournalSigner& approver, const QString& id, const QString& operation, const JsonObject& change)
    {
        // This adds two statements but does not carry out the change. The caller still has to add
        // the change itself with this id under "approvalId", or the approval is not found.
        propose(self(), id, operation, change);
        journal.add(approver, "organization.approval.decide", decision(id, operation, change));
    }

    void invite(const JournalSigner& inviter, const QString& id, const PeerIdentity& recipient, const QString& role,
                qint64 expires)
    {
        // The expiry is an absolute time, so a moment in the past gives an invitation that is
        // expired from the start and no test has to wait.
        journal.add(inviter, "invitation.create",
                    {{"id", id}, {"role", role}, {"recipientId", idOf(recipient)}, {"expires", expires}});
    }

    // Meaningful only after a replay, because adding to the journal does not touch the stored
    // record.
    JsonObject record() const { return stored(*access); }
    // An identity without a role gives an empty value, which the tables write as {}. A removed
    // member differs from that and reads "removed".
    JsonValue roleOf(const PeerIdentity& peer) const { return record().value("roles")[idOf(peer)]; }
};

// Reductions of an owner while two-person approval is on: strict mode refuses what older history
// tolerated with a note.
TEST_F(OperationRulesTest, OwnerReductionsInAndOutsideStrictMode)
{
    const JsonObject suspension{{"identityId", idOf(first)}, {"suspended", true}};
    const JsonObject demotion{{"identityId", idOf(first)}, {"role", "admin"}};
    // Takes the change by value, so the shared suspension and demotion stay without an approval id
    // for the other cases.
    auto naming = [](JsonObject change, const QString& approvalId) {
        change.insert("approvalId", approvalId);
        return change;
    };
    const QString mismatch = QStringLiteral("SECURITY: Missing, reused or mismatched two-person approval");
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
        // Counts this device too: 2 means this device and `first`, and 3 adds `second`.
        int owners;
        QString operation;
        JsonObject change;
        bool approved;  // by the second owner, proposed by this device
        QString failure;
        QStringList notes;
        JsonValue role;  // of the target afterwards
        bool suspended;
    };
    // From three owners a reduction leaves two, so the quorum holds and strict mode asks for the
    // missing approval. From two owners it leaves one, and strict mode refuses over the quorum
    // instead. Older history lets both through; with two owners there is no owner besides the
    // signer and the target, and only the note about too few owners appears.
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
        {"suspending one of three owners under an unknown approval, strict", true, 3, "organization.member-security",
         naming(suspension, "p9"), false, mismatch, {}, {}, false},
        {"demoting one of three owners under an unknown approval, strict", true, 3, "membership.change",
         naming(demotion, "p9"), false, mismatch, {}, {}, false},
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
        // With two owners `second` keeps no role at all, so it cannot stand in as an approver.
        if (c.owners == 3)
            appoint(second, "owner");
        // The policy follows the appointments, so these are made before two-person approval
        // applies.
        twoPersonApproval(0, c.strict);
        JsonObject change = c.change;
        // The proposal and the decision cover the plain change, and the approval id goes only into
        // the copy that is carried out. Inserting it before approving would put it into the
        // target.
        if (c.approved) {
            approve(signer(second), "p1", c.operation, c.change);
            change.insert("approvalId", "p1");
        }
        journal.add(self(), c.operation, change);
        ASSERT_EQ(replay(*access, journal.document()), c.failure);
        // A refused journal has no resulting record to compare, so the remaining columns of such a
        // row are left empty.
        if (!c.failure.isEmpty())
            continue;
        EXPECT_EQ(access->notices, c.notes);
        EXPECT_EQ(roleOf(first), c.role);
        // Suspension and role are separate: a suspended owner still has the role "owner" in the
        // record, so both have to be checked.
        EXPECT_EQ(record().value("suspended").toObject().contains(idOf(first)), c.suspended);
        // The flag goes with the two notes about a missing second approval. The note about too few
        // owners alone does not set it, as the two-owner rows show.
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
    // Carried out without an approval while `second` could have given one. Older history tolerates
    // it, and it sets the flag that the rest of this test follows.
    journal.add(self(), "organization.member-security", {{"identityId", idOf(first)}, {"suspended", true}});
    // The base is 1 because the policy above became revision 1. The same object is proposed,
    // approved and, with the approval id added, signed.
    const JsonObject strictPolicy{{"baseRevision", 1}, {"twoPersonApproval", true}, {"authorityProtocol", 3}};
    // Two-person approval already applies to the policy itself, so the change needs the other
    // owner who is still active, `second`.
    approve(signer(second), "policy", "organization.security-policy", strictPolicy);
    JsonObject carriedOut = strictPolicy;
    carriedOut.insert("approvalId", "policy");
    journal.add(self(), "organization.security-policy", carriedOut);

    ASSERT_EQ(replay(*access, journal.document()), QString());
    const JsonValue policy = record().value("securityPolicy");
    // The new policy does not mention this flag, so finding it here shows that it was carried over
    // from the replaced one.
    EXPECT_EQ(policy["unilateralOwnerContainment"], JsonValue(true));
    EXPECT_EQ(policy["authorityProtocol"], JsonValue(3));
    EXPECT_EQ(policy["revision"], JsonValue(2));
    // Consumed by the one statement it was made for, so naming "policy" again would not authorize
    // another.
    EXPECT_EQ(record().value("proposals")["policy"]["consumed"], JsonValue(true));

    // With `first` suspended, this device and `second` are the active owners. The emergency mark
    // would otherwise be the way for one of them to suspend the other alone.
    journal.add(self(), "organization.member-security",
                {{"identityId", idOf(second)}, {"suspended", true}, {"emergencyRecovery", true}});
    // Replayed on the same access, so the longer journal continues the one accepted above.
    EXPECT_EQ(replay(*access, journal.document()), "SECURITY: Owner suspension would leave an unrecoverable quorum");
}

// Restorations of a genuinely suspended member under two-person approval: each needs a second
// owner's approval made for the suspension in force, used once.
TEST_F(OperationRulesTest, RestorationsNeedAnApprovalOfTheCurrentSuspension)
{
    const QString operation = QStringLiteral("organization.member-security");
    const JsonObject suspension{{"identityId", idOf(third)}, {"suspended", true}};
    const JsonObject restoration{{"identityId", idOf(third)}, {"suspended", false}};
    // The restoration as it is carried out. The proposals and decisions use the plain
    // `restoration`, whose target does not hold the approval id.
    JsonObject approved = restoration;
    approved.insert("approvalId", "r1");
    // These lambdas write to whatever `journal` is when they run, so they can be set up once and
    // used after each fresh().
    auto suspend = [&] { journal.add(self(), operation, suspension); };
    auto restore = [&](const JsonObject& data) { journal.add(self(), operation, data); };
    struct Case {
        const char* name;
        // A function and not a list of statements, because the statements have to be signed at
        // their place in the journal, and that journal is made anew for each case.
        std::function<void()> history;
        QString failure;
    };
    const Case cases[] = {
        {"with a second owner's approval",
         [&] {
             approve(signer(first), "r1", operation, restoration);
             restore(approved);
         },
         QString()},
        {"without an approval", [&] { restore(restoration); }, "SECURITY: Missing, reused or mismatched two-person approval"},
        {"with an approval used before",
         [&] {
             // The first restoration uses "r1" up. The new suspension makes a restoration possible
             // again, but the same id no longer authorizes it.
             approve(signer(first), "r1", operation, restoration);
             restore(approved);
             suspend();
             restore(approved);
         },
         "SECURITY: Missing, reused or mismatched two-person approval"},
        {"with an approval decided after a new suspension",
         [&] {
             // The proposal is older than the second suspension, and the failure already comes
             // with the decision: an owner cannot approve against a state that has changed since
             // the proposal.
             propose(self(), "r1", operation, restoration);
             suspend();
             journal.add(signer(first), "organization.approval.decide", decision("r1", operation, restoration));
         },
         "SECURITY: Restoration decision does not cover the current suspension"},
        {"with an approval that predates a new suspension",
         [&] {
             // Here proposal and decision both come before the second suspension and pass. The
             // failure comes with the restoration, which has another sentence than the late
             // decision above.
             approve(signer(first), "r1", operation, restoration);
             suspend();
             restore(approved);
         },
         "SECURITY: Restoration approval predates the current suspension"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        appoint(first, "owner");
        appoint(second, "owner");
        appoint(third, "member");
        twoPersonApproval(0, false);
        // The member has to be suspended before the history starts, since a restoration can be
        // proposed only for a suspension in force.
        suspend();
        c.history();
        ASSERT_EQ(replay(*access, journal.document()), c.failure);
        if (c.failure.isEmpty()) {
            EXPECT_FALSE(record().value("suspended").toObject().contains(idOf(third)));
        }
    }
}

// Invitations: who may invite whom, and acceptances that come too late or after the inviter lost
// the standing to invite, which are ignored and leave a newcomer refused.
TEST_F(OperationRulesTest, InvitationsAndTheHistoryOfARefusedMember)
{
    // An hour is far beyond the 30 seconds of grace, so these cases do not depend on how long the
    // test takes.
    const qint64 expired = now() - 3600;
    const qint64 open = now() + 3600;
    struct Case {
        const char* name;
        std::function<void()> history;
        QString failure;
        QStringList notes;
        JsonValue firstRole;
        // Identities whose late acceptance left them refused. The list is compared exactly, so an
        // identity released or added by mistake shows.
        JsonArray refused;
    };
    const Case cases[] = {
        {"an acceptance within the 30 seconds of grace",
         [&] {
             // Ten seconds past the expiry, inside the 30 of grace, with room left for the time
             // the case takes.
             invite(self(), "i1", first, "member", now() - 10);
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {}, "member", {}},
        {"an acceptance after expiry",
         [&] {
             // The replay does not fail: the acceptance is noted, gives no role and puts the
             // newcomer on the refused list.
             invite(self(), "i1", first, "member", expired);
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {kExpiredAcceptance}, {}, {idOf(first)}},
        {"a refused member is ignored until an owner gives it a role",
         [&] {
             // The four notes follow the statements: the late acceptance of `first`, its ignored
             // invitation, the acceptance by `second` which that invitation cannot admit, and the
             // first cancellation. The appointment then takes `first` off the refused list, and
             // `second` stays on it.
             invite(self(), "i1", first, "member", expired);
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
             // Its invitation is kept only so that the acceptance finds it and admits nobody.
             invite(signer(first), "i2", second, "member", open);
             journal.add(signer(second), "invitation.accept", {{"id", "i2"}});
             journal.add(signer(first), "organization.sharing-cancel", {{"shareId", "s1"}, {"rootId", "g1"}});
             appoint(first, "member");
             // The same data as the cancellation before the appointment. It adds no fifth note,
             // which shows that the actions of `first` count again.
             journal.add(signer(first), "organization.sharing-cancel", {{"shareId", "s1"}, {"rootId", "g1"}});
         },
         QString(), {kExpiredAcceptance, kRefusedAction, kExpiredAcceptance, kRefusedAction}, "member",
         {idOf(second)}},
        {"a removed member accepting late stays refused",
         [&] {
             // The late acceptance neither restores the earlier role nor clears the record: the
             // role stays "removed" and the identity also goes on the refused list.
             appoint(first, "member");
             appoint(first, "removed");
             invite(self(), "i1", first, "member", expired);
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {kExpiredAcceptance}, "removed", {idOf(first)}},
        {"an invitation of an administrator who became a member",
         [&] {
             // The inviter is judged again when the invitation is accepted. `second` could invite
             // when it signed but is a plain member by then, so the open expiry does not help.
             appoint(second, "admin");
             invite(signer(second), "i1", first, "member", open);
             appoint(second, "member");
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {kExpiredAcceptance}, {}, {idOf(first)}},
        {"an administrator invitation of an owner who became an administrator",
         [&] {
             // An administrator may still invite members, but this invitation is for an
             // administrator, which takes an owner. The standing is measured against the role that
             // is offered.
             appoint(second, "owner");
             invite(signer(second), "i1", first, "admin", open);
             appoint(second, "admin");
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {kExpiredAcceptance}, {}, {idOf(first)}},
        {"an administrator invitation of an owner",
         [&] {
             // The counterpart of the case before: the same invitation while the inviter is still
             // an owner admits `first`.
             appoint(second, "owner");
             invite(signer(second), "i1", first, "admin", open);
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {}, "admin", {}},
        {"an invitation of an administrator suspended since",
         [&] {
             // The role of the inviter does not change here. The suspension alone takes away its
             // standing.
             appoint(second, "admin");
             invite(signer(second), "i1", first, "member", open);
             journal.add(self(), "organization.member-security", {{"identityId", idOf(second)}, {"suspended", true}});
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {kExpiredAcceptance}, {}, {idOf(first)}},
        {"an invitation of an administrator removed and appointed again",
         [&] {
             // At the acceptance `second` is an administrator just as when it invited. The removal
             // in between voided the invitation, and a new appointment does not revive it.
             appoint(second, "admin");
             invite(signer(second), "i1", first, "member", open);
             appoint(second, "removed");
             appoint(second, "admin");
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {kExpiredAcceptance}, {}, {idOf(first)}},
        {"a suspended member accepting an administrator invitation",
         [&] {
             // `first` already has a role, so the ignored acceptance leaves it a member and does
             // not put it on the refused list, unlike a newcomer or a removed member.
             appoint(first, "member");
             journal.add(self(), "organization.member-security", {{"identityId", idOf(first)}, {"suspended", true}});
             invite(self(), "i1", first, "admin", open);
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         QString(), {kExpiredAcceptance}, "member", {}},
        {"an invitation whose expiry is no integer",
         [&] {
             // The creation itself passes with the text expiry. The sentence is that of the
             // acceptance, the point where the expiry is needed.
             journal.add(self(), "invitation.create", {{"id", "i1"}, {"role", "member"}, {"recipientId", idOf(first)}, {"expires", "later"}});
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         "SECURITY: Invalid invitation acceptance authority", {}, {}, {}},
        {"an invitation without a text id",
         [&] {
             // An id that is not text is refused with the sentence for duplicates, so that
             // sentence covers both faults.
             journal.add(self(), "invitation.create", {{"id", 1}, {"role", "member"}, {"recipientId", idOf(first)}, {"expires", open}});
         },
         "Duplicate invitation in authority history", {}, {}, {}},
        {"an administrator inviting an administrator",
         [&] {
             // An administrator may invite members, as the cases above show, but not to its own
             // role.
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
             // The id alone makes the repetition; the second invitation names another recipient
             // and is refused as well.
             invite(self(), "i1", first, "member", open);
             invite(self(), "i1", second, "member", open);
         },
         "Duplicate invitation in authority history", {}, {}, {}},
        {"an acceptance by someone else",
         [&] {
             // `second` signs, but the invitation names `first` as its recipient.
             invite(self(), "i1", first, "member", open);
             journal.add(signer(second), "invitation.accept", {{"id", "i1"}});
         },
         "SECURITY: Invalid invitation acceptance authority", {}, {}, {}},
        {"an acceptance of a cancelled invitation",
         [&] {
             // The cancellation takes the pending invitation away. A later acceptance then fails
             // the whole replay and is not passed over with a note, as an expired one is.
             invite(self(), "i1", first, "member", open);
             journal.add(self(), "invitation.cancel", {{"id", "i1"}});
             journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
         },
         "Missing pending invitation in authority history", {}, {}, {}},
        {"a cancellation by a member",
         [&] {
             // This device made the invitation, and `second` is a member without a hand in it.
             appoint(second, "member");
             invite(self(), "i1", first, "member", open);
             journal.add(signer(second), "invitation.cancel", {{"id", "i1"}});
         },
         "SECURITY: Invalid invitation cancellation authority", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Runs after fresh(), so that the captured journal is the new one.
        c.history();
        ASSERT_EQ(replay(*access, journal.document()), c.failure);
        if (!c.failure.isEmpty())
            continue;
        EXPECT_EQ(access->notices, c.notes);
        // An empty expected role means that the roles hold no entry for `first`.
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
    // From here on `first` is on the refused list, and what it signs below is noted and kept
    // apart.
    journal.add(signer(first), "invitation.accept", {{"id", "i1"}});
    // Creates "t1" under a refused signature, so the team has no accepted beginning for later
    // edits to build on.
    journal.add(signer(first), "organization.team.update", {{"id", "t1"}, {"baseRevision", 0}, {"memberIds", JsonArray{idOf(first)}}});
    // Signed by an owner, and still not applied, because its base is the ignored creation.
    journal.add(self(), "organization.team.update", {{"id", "t1"}, {"baseRevision", 0}, {"memberIds", JsonArray{idOf(second)}}});
    // The deletion passes as revision 4, one above its base of 3. It names `second` as a member,
    // but the stored team has no members.
    journal.add(self(), "organization.team.update",
                {{"id", "t1"}, {"baseRevision", 3}, {"memberIds", JsonArray{idOf(second)}}, {"deleted", true}, {"name", "Ops"}});
    // The counterpart of "t1": this team begins with an owner's statement and is known at revision
    // 1.
    journal.add(self(), "organization.team.update", {{"id", "t2"}, {"baseRevision", 0}, {"memberIds", JsonArray{idOf(second)}}});
    // Tries to empty "t2" on base 1. The members stay, but the revision moves to 2.
    journal.add(signer(first), "organization.team.update", {{"id", "t2"}, {"baseRevision", 1}, {"memberIds", JsonArray()}});
    // An ignored suspension never takes hold, so `second` is not suspended in the steps that
    // follow.
    journal.add(signer(first), "organization.member-security", {{"identityId", idOf(second)}, {"suspended", true}});
    const JsonObject restoration{{"identityId", idOf(second)}, {"suspended", false}};
    // There is no suspension in force to restore. That would normally fail the replay; here the
    // proposal, its decision and the restoration are each ignored with a note, because they answer
    // the ignored containment.
    propose(self(), "r1", "organization.member-security", restoration);
    journal.add(signer(third), "organization.approval.decide", decision("r1", "organization.member-security", restoration));
    JsonObject answered = restoration;
    answered.insert("approvalId", "r1");
    journal.add(self(), "organization.member-security", answered);
    journal.add(self(), "membership.verify",
                {{"identityId", idOf(first)}, {"verified", true}, {"baseRevision", 0}, {"displayName", "Sam"}, {"username", "sam"}});

    ASSERT_EQ(replay(*access, journal.document()), QString());
    // Nine notes in the order of the statements that caused them. The creation of "t2" by an owner
    // and the deletion of "t1" add none, so a missing or extra note points at one step.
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
    // No entry is left here: "t1" was deleted, and "t2" was never an ignored team.
    EXPECT_EQ(record().value("ignoredTeams"), JsonValue(JsonArray()));
    // The proposal is not stored at all, unlike one with a bad expiry, which is kept and marked
    // invalid.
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
    // Builds the decision when it is called, after the proposal was added, and then lets the case
    // spoil one field of it.
    auto decided = [&](std::function<void(JsonObject&)> edit) {
        JsonObject data = decision("p1", operation, change);
        edit(data);
        return data;
    };
    // Replaces the current hash with the legacy one over the same change, so the form of the hash
    // is the one thing that differs.
    auto legacyHash = [&](JsonObject& data) {
        data.insert("targetHash", OrganizationSecurity::legacyProposalTargetHash(operation, journal.chained(change)));
    };
    // `owner` points at a peer of the fixture, which outlives the table.
    struct Decision {
        const PeerIdentity* owner;  // null for this device
        std::function<void(JsonObject&)> edit;
    };
    // Without an edit the decision stays as it is, with the exact hash, approved and with a
    // reason.
    const auto as = [](const PeerIdentity* owner, std::function<void(JsonObject&)> edit = [](JsonObject&) {}) {
        return Decision{owner, std::move(edit)};
    };
    struct Case {
        const char* name;
        bool protocol3;
        QList<Decision> decisions;
        QString failure;
        // Whether the decision was tied to the target by a hash. Left empty where the replay
        // fails.
        JsonValue targetBound;
        bool legacyBound;
        bool approved;
    };
    // Below protocol 3 a missing hash is tolerated and recorded as not bound, and the legacy hash
    // binds but leaves a trace. A wrong hash is refused at either level. A rejection is a decision
    // like an approval: it is bound and uses up the one decision the proposal can have.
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
        {"a second decision on the decided revision", false,
         {as(&second), as(&first, [](JsonObject& d) { d.insert("baseRevision", 2); })}, invalid, {}, false, false},
        {"an approval that is no boolean", false, {as(&second, [](JsonObject& d) { d.insert("approved", "yes"); })},
         invalid, {}, false, false},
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
        // Declares protocol 3 before the proposal, so that the stricter rules already hold when
        // the decision comes. Two-person approval is never turned on here, so the outcomes do not
        // depend on it.
        if (c.protocol3)
            journal.add(self(), "organization.authorization-upgrade",
                        {{"legacyGrants", JsonArray()}, {"approvalBindingRevision", journal.revision()}, {"authorityProtocol", 3}});
        // This device is the proposer, which is why a null owner in the table stands for the case
        // where the proposer decides its own proposal.
        propose(self(), "p1", operation, change);
        for (const Decision& d : c.decisions)
            journal.add(d.owner ? signer(*d.owner) : self(), "organization.approval.decide", decided(d.edit));
        ASSERT_EQ(replay(*access, journal.document()), c.failure);
        if (!c.failure.isEmpty())
            continue;
        const JsonValue proposal = record().value("proposals")["p1"];
        // The one accepted decision moves the proposal from 1 to 2. A later decision is refused on
        // either base, as the two cases with a second decision show.
        EXPECT_EQ(proposal["revision"], JsonValue(2));
        EXPECT_EQ(proposal["targetBound"], c.targetBound);
        // The key is present only when the legacy form was used, so its presence is tested and not
        // its value.
        EXPECT_EQ(proposal.toObject().contains("legacyTargetHash"), c.legacyBound);
        EXPECT_EQ(proposal["approved"], JsonValue(c.approved));
        // The fallback to `first` is never reached: the one case decided by this device fails
        // above.
        EXPECT_EQ(proposal["approver"], JsonValue(idOf(c.decisions.last().owner ? *c.decisions.last().owner : first)));
        EXPECT_EQ(roleOf(first), JsonValue("owner"));
    }

    // At protocol 3 the owner a demotion affects cannot decide it either.
    fresh();
    appoint(first, "owner");
    appoint(second, "owner");
    journal.add(self(), "organization.authorization-upgrade",
                {{"legacyGrants", JsonArray()}, {"approvalBindingRevision", journal.revision()}, {"authorityProtocol", 3}});
    // Another operation than in the table, to show that the rule about the affected owner covers
    // role changes as well as suspensions.
    const JsonObject demotion{{"identityId", idOf(first)}, {"role", "admin"}};
    propose(self(), "p1", "membership.change", demotion);
    journal.add(signer(first), "organization.approval.decide", decision("p1", "membership.change", demotion));
    EXPECT_EQ(replay(*access, journal.document()), "SECURITY: Affected owner cannot decide their restriction");
}

// A proposal that expired when it was made or runs out more than a day later, or whose target
// cannot be hashed, is kept with a note but cannot authorize: an approving decision counts as none.
TEST_F(OperationRulesTest, AnInvalidProposalCannotBeApproved)
{
    const QString operation = QStringLiteral("organization.member-security");
    const JsonObject change{{"identityId", idOf(first)}, {"suspended", true}};
    JsonObject unhashable = change;
    // A real number cannot be hashed as part of a target, so no decision could be tied to this
    // change.
    unhashable.insert("reason", 1.5);
    const QString expiryNote = QStringLiteral("An older approval proposal has invalid expiry and cannot authorize changes.");
    const QString metadataNote =
        QStringLiteral("An older approval proposal contains unsupported metadata and cannot be approved.");
    struct Case {
        const char* name;
        JsonObject target;
        qint64 expiresIn;  // seconds from now
        QString note;
    };
    // A proposal may run for at most a day, 86,400 seconds. Two days are 172,800, and an hour
    // before now is past already. The third case has a valid expiry of an hour, so the target is
    // its one fault.
    const Case cases[] = {
        {"expired an hour before", change, -3600, expiryNote},
        {"running out in two days", change, 2 * 86'400, expiryNote},
        {"a target with a real number", unhashable, 3600, metadataNote},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        appoint(first, "owner");
        appoint(second, "owner");
        // Written out instead of using propose(), which sets a fixed expiry of one hour.
        journal.add(self(), "organization.approval.propose",
                    {{"id", "p1"},
                     {"operation", operation},
                     {"targetData", journal.chained(c.target)},
                     {"expiresAt", now() + c.expiresIn}});
        // Carries no target hash, since the third target has none. A missing hash alone does not
        // prevent approval below protocol 3, so the result below comes from the proposal being
        // invalid.
        journal.add(signer(second), "organization.approval.decide",
                    {{"id", "p1"}, {"baseRevision", 1}, {"approved", true}, {"reason", "checked"}});
        ASSERT_EQ(replay(*access, journal.document()), QString());
        EXPECT_TRUE(access->notices.contains(c.note));
        const JsonValue proposal = record().value("proposals")["p1"];
        EXPECT_EQ(proposal["invalid"], JsonValue(true));
        // The decision said true. The replay accepts the statement but does not record an
        // approval.
        EXPECT_EQ(proposal["approved"], JsonValue(false));
    }
}

// A key rotation is a journal operation only as an ordered access rotation or with custody
// transfers; an ordered one must hand an envelope to exactly its grant recipients.
TEST_F(OperationRulesTest, KeyRotationsInTheJournal)
{
    // The rotation moves the resource to epoch 2. Its scope has to be this organization, which one
    // of the cases changes.
    const JsonArray resources{JsonObject{{"id", "r1"}, {"scopeId", kJournalOrganization}, {"epoch", 2}, {"baseRevision", 1}}};
    // Keyed by grant id, as the envelopes are; the two sets of keys have to be the same.
    const JsonObject recipients{{"g1", JsonObject{{"recipientId", idOf(second)}, {"rights", JsonArray{"read"}}, {"resourceId", "r1"}}}};
    // The complete ordered rotation, which passes as it stands. The spoiled cases are this object
    // with one key replaced or removed.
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
    // Without access protocol 2 or custody transfers, a rotation is an ordinary unknown statement:
    // an owner gets the sentence for an invalid operation and a member the one for not being an
    // owner. Empty custody transfers count as none. Envelopes fail both ways: none for "g1" is too
    // few, and "g1" with "g2" is too many for the one recipient.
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
        // `first` signs and `second` receives. `third` stays without a role for the case of a
        // signer from outside.
        appoint(first, "member");
        appoint(second, "member");
        const JsonObject rotation = journal.add(c.signer, "keys.rotate", c.data);
        ASSERT_EQ(replay(*access, journal.document()), c.failure);
        if (c.failure.isEmpty()) {
            // A passing replay alone could hide a statement that was skipped, so the proof is
            // looked up among the accepted ones.
            EXPECT_TRUE(record().value("accepted").toObject().contains(rotation.value("proof").toText()));
        }
    }
}

// The authorization upgrade: its binding revision, the emergency owner it names, and the legacy
// grants it pins, whose revocation is final.
TEST_F(OperationRulesTest, AuthorizationUpgradeCheckpoints)
{
    // Any text gives a hash of the right form. The proofs need not exist, because a legacy grant
    // lies outside the journal.
    const QString hashA = authorityProofHash("grant a");
    const QString hashB = authorityProofHash("grant b");
    auto grant = [](const QString& id, const QString& proofHash, const QString& state) {
        return JsonObject{{"id", id}, {"proofHash", proofHash}, {"state", state}};
    };
    const QString invalidGrant = QStringLiteral("SECURITY: Invalid legacy grant checkpoint");
    struct Case {
        const char* name;
        // Several upgrades in a row show what the later one may change about grants that the
        // earlier one pinned.
        QList<JsonArray> upgrades;  // each signed by this device at its own position
        QString failure;
        JsonValue states;           // legacyGrantStates afterwards
        QStringList revoked;        // grants whose revocation the upgrades record
    };
    // The state may move on, from pending to accepted or from accepted to revoked, but not back
    // from revoked. A rejected grant counts as revoked too, and "g2" keeps its state though the
    // second upgrade does not repeat it. The proof hash is fixed by the first mention. A grant
    // with the prefix "initial-" belongs to the creation of the organization and cannot be listed
    // as legacy.
    const Case cases[] = {
        {"pending then accepted", {{grant("g1", hashA, "pending")}, {grant("g1", hashA, "accepted")}}, QString(),
         JsonObject{{"g1", "accepted"}}, {}},
        {"a revocation stays", {{grant("g1", hashA, "accepted"), grant("g2", hashB, "rejected")}, {grant("g1", hashA, "revoked")}},
         QString(), JsonObject{{"g1", "revoked"}, {"g2", "rejected"}}, {"g1", "g2"}},
        {"a revoked grant restored", {{grant("g1", hashA, "revoked")}, {grant("g1", hashA, "accepted")}},
         "SECURITY: An authorization checkpoint cannot restore a revoked grant", {}, {}},
        {"another proof for a pinned grant", {{grant("g1", hashA, "pending")}, {grant("g1", hashB, "pending")}}, invalidGrant,
         {}, {}},
        {"an unknown state", {{grant("g1", hashA, "granted")}}, invalidGrant, {}, {}},
        {"a proof hash of another form", {{grant("g1", "short", "pending")}}, invalidGrant, {}, {}},
        {"a grant that is not a map", {{JsonValue("g1")}}, invalidGrant, {}, {}},
        {"a grant without an id", {{JsonObject{{"proofHash", hashA}, {"state", "pending"}}}}, invalidGrant, {}, {}},
        {"a grant without a proof hash", {{JsonObject{{"id", "g1"}, {"state", "pending"}}}}, invalidGrant, {}, {}},
        {"a state that is not text", {{JsonObject{{"id", "g1"}, {"proofHash", hashA}, {"state", 1}}}}, invalidGrant, {}, {}},
        {"a grant created with the organization", {{grant("initial-g1", hashA, "pending")}},
         "SECURITY: Server listed a journaled grant as legacy", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        QStringList upgradeProofs;
        // Each upgrade names the journal revision at which it is itself signed: 0 for the first
        // and 1 for the second.
        for (const JsonArray& grants : c.upgrades)
            upgradeProofs.append(journal
                                     .add(self(), "organization.authorization-upgrade",
                                          {{"legacyGrants", grants}, {"approvalBindingRevision", journal.revision()}})
                                     .value("proof")
                                     .toText());
        ASSERT_EQ(replay(*access, journal.document()), c.failure);
        if (!c.failure.isEmpty())
            continue;
        EXPECT_EQ(record().value("legacyGrantStates"), c.states);
        // The second upgrade was signed at revision 1, and the record still says 0: the first
        // upgrade fixes the binding revision for good.
        EXPECT_EQ(record().value("approvalBindingRevision"), JsonValue(0));
        // Revocations are kept in the trust document itself and not in the record that the other
        // checks read.
        const JsonValue revoked = access->trust->value("revoked");
        for (const QString& id : c.revoked)
            EXPECT_TRUE(revoked.toObject().contains(id)) << id.toStdString();
        // The equal size rules out a revocation of a grant that the case did not name.
        EXPECT_EQ(revoked.toObject().size(), c.revoked.size());
    }

    // A legacy grant cannot claim the proof of a statement the journal already holds.
    fresh();
    // Puts one statement into the journal, whose hash the next upgrade then claims as the proof of
    // a legacy grant.
    appoint(second, "member");
    journal.add(self(), "organization.authorization-upgrade",
                {{"legacyGrants", JsonArray{grant("g1", journal.head().toText(), "pending")}},
                 {"approvalBindingRevision", journal.revision()}});
    EXPECT_EQ(replay(*access, journal.document()), invalidGrant);

    // The signer and the binding revision, and an emergency upgrade's single active owner.
    const QString invalidUpgrade = QStringLiteral("SECURITY: Invalid authorization upgrade checkpoint");
    // These cases vary the signer and the organization around one upgrade, where the table above
    // varied the grants.
    struct Standing {
        const char* name;
        bool twoPersonApproval;
        JournalSigner signer;
        JsonObject data;  // the binding revision is the upgrade's position unless given here
        QString failure;
    };
    // An emergency upgrade needs two-person approval turned on and its signer as the only active
    // owner. `second` is an owner in each case, so the emergency fails even with the approval
    // policy on, while a plain upgrade to protocol 3 passes beside it.
    const Standing standings[] = {
        {"an administrator", false, signer(first), {{"legacyGrants", JsonArray()}}, invalidUpgrade},
        {"another binding revision", false, self(), {{"legacyGrants", JsonArray()}, {"approvalBindingRevision", 1}}, invalidUpgrade},
        {"no legacy grant list", false, self(), {}, invalidUpgrade},
        {"an emergency without two-person approval", false, self(), {{"legacyGrants", JsonArray()}, {"emergencyRecovery", true}},
         "SECURITY: Invalid emergency governance upgrade"},
        {"an emergency beside another active owner", true, self(), {{"legacyGrants", JsonArray()}, {"emergencyRecovery", true}},
         "SECURITY: Invalid emergency governance upgrade"},
        {"an upgrade to protocol 3 beside another active owner", true, self(),
         {{"legacyGrants", JsonArray()}, {"authorityProtocol", 3}}, QString()},
    };
    for (const Standing& c : standings) {
        SCOPED_TRACE(c.name);
        fresh();
        appoint(first, "admin");
        appoint(second, "owner");
        if (c.twoPersonApproval)
            twoPersonApproval(0, false);
        JsonObject data = c.data;
        // Two appointments precede the upgrade, so the right value is 2, or 3 with the policy
        // statement. The case that gives 1 itself is wrong for that reason.
        if (!data.contains("approvalBindingRevision"))
            data.insert("approvalBindingRevision", journal.revision());
        journal.add(c.signer, "organization.authorization-upgrade", data);
        EXPECT_EQ(replay(*access, journal.document()), c.failure);
    }

    // The only owner, but no two-person approval to recover.
    fresh();
    // The journal is empty here, so 0 is the correct binding revision and cannot be the cause of
    // the refusal.
    journal.add(self(), "organization.authorization-upgrade",
                {{"legacyGrants", JsonArray()}, {"approvalBindingRevision", 0}, {"emergencyRecovery", true}});
    EXPECT_EQ(replay(*access, journal.document()), "SECURITY: Invalid emergency governance upgrade");
}

// Authority protocol 3, once declared, stays through a later policy change that does not repeat it.
TEST_F(OperationRulesTest, AuthorityProtocol3OutlivesAPolicyChange)
{
    journal.add(self(), "organization.authorization-upgrade",
                {{"legacyGrants", JsonArray()}, {"approvalBindingRevision", 0}, {"authorityProtocol", 3}});
    // The base is still 0, since the upgrade declared the protocol without counting as a revision
    // of the policy.
    journal.add(self(), "organization.security-policy", {{"baseRevision", 0}, {"twoPersonApproval", false}});
    ASSERT_EQ(replay(*access, journal.document()), QString());
    EXPECT_EQ(record().value("securityPolicy")["authorityProtocol"], JsonValue(3));
}

// The emergency mark of a suspension, which lets the only owner left appoint another owner, is
// kept only for another owner's suspension, and not after unapproved owner reductions once
// authority protocol 3 holds.
TEST_F(OperationRulesTest, AnEmergencySuspensionIsMarkedOnlyForAnotherOwner)
{
    const QString operation = QStringLiteral("organization.member-security");
    struct Case {
        const char* name;
        std::function<void()> history;
        std::function<QString()> target;
        std::function<JsonObject()> suspension;  // signed by this device
        // Whether the stored suspension carries the mark. All four suspensions are accepted, and
        // the mark is what differs.
        bool marked;
    };
    auto emergency = [&](const QString& target) {
        return JsonObject{{"identityId", target}, {"suspended", true}, {"emergencyRecovery", true}};
    };
    // The first three cases ask for the mark without two-person approval, so only the standing of
    // the target decides. A member's suspension needs no recovery of ownership, and an owner who
    // suspends itself cannot claim one.
    const Case cases[] = {
        {"another owner", [&] { appoint(first, "owner"); }, [&] { return idOf(first); },
         [&] { return emergency(idOf(first)); }, true},
        {"a member", [&] { appoint(first, "member"); }, [&] { return idOf(first); },
         [&] { return emergency(idOf(first)); }, false},
        {"this device itself", [&] { appoint(first, "owner"); }, [&] { return identityId(); },
         [&] { return emergency(identityId()); }, false},
        {"another owner after an unapproved reduction, at protocol 3",
         [&] {
             // Four owners with this device. The suspension of `second` without an approval sets
             // the flag, and three active owners are left when `first` is to be suspended.
             appoint(first, "owner");
             appoint(second, "owner");
             appoint(third, "owner");
             twoPersonApproval(0, false);
             journal.add(self(), operation, {{"identityId", idOf(second)}, {"suspended", true}});
             journal.add(self(), "organization.authorization-upgrade",
                         {{"legacyGrants", JsonArray()}, {"approvalBindingRevision", journal.revision()}, {"authorityProtocol", 3}});
             // The emergency mark is part of the approved change. The approval by `third` lets the
             // suspension through but does not bring the mark back.
             approve(signer(third), "p1", operation, emergency(idOf(first)));
         },
         [&] { return idOf(first); },
         [&] {
             JsonObject data = emergency(idOf(first));
             data.insert("approvalId", "p1");
             return data;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        c.history();
        // The suspension is built only now, after the history has run and the approval it may name
        // exists.
        journal.add(self(), operation, c.suspension());
        ASSERT_EQ(replay(*access, journal.document()), QString());
        // The mark is stored as false when it is not granted, so the check expects false and not a
        // missing key.
        EXPECT_EQ(record().value("suspended")[c.target()]["emergencyRecovery"], JsonValue(c.marked));
    }
}

// The emergency upgrade of the last active owner names it, and warns when older owner reductions
// went without a second owner.
TEST_F(OperationRulesTest, AnEmergencyUpgradeAfterUnapprovedReductions)
{
    appoint(first, "owner");
    appoint(second, "owner");
    twoPersonApproval(0, false);
    // Leaves this device and `second` as active owners. It goes without an approval that `second`
    // could have given.
    journal.add(self(), "organization.member-security", {{"identityId", idOf(first)}, {"suspended", true}});
    // Now this device is the only active owner, and two-person approval is on: the two conditions
    // for the emergency upgrade below.
    journal.add(self(), "organization.member-security", {{"identityId", idOf(second)}, {"suspended", true}});
    journal.add(self(), "organization.authorization-upgrade",
                {{"legacyGrants", JsonArray()}, {"approvalBindingRevision", journal.revision()}, {"emergencyRecovery", true}});

    ASSERT_EQ(replay(*access, journal.document()), QString());
    // Looked for among the other notes, since the unapproved suspensions add their own.
    EXPECT_TRUE(access->notices.contains(
        "An emergency owner recovery was signed in an organization with unapproved owner reductions. Review the owner it "
        "appoints."));
    EXPECT_EQ(record().value("securityPolicy")["emergencyRecoveryOwner"], JsonValue(identityId()));
    // Five statements come before the upgrade: two appointments, the policy and two suspensions.
    EXPECT_EQ(record().value("approvalBindingRevision"), JsonValue(5));
}

// The remaining rows: who may sign them, what their data must hold, and the sentence otherwise.
// `first` is an administrator, `second` a member and `third` has no role.
TEST_F(OperationRulesTest, StandingAndContentOfTheOtherRows)
{
    // The sentence for a row that is reserved to owners. An unknown operation signed by anyone
    // else also ends here, since the signer is judged before the operation.
    const QString notOwner =
        QStringLiteral("SECURITY: Statement signed by an identity that was not an owner at this authority revision");
    // A valid root group, first revision and first epoch, without a parent. Each refused root
    // below spoils one of these fields, repeats the creation or has another signer.
    const JsonObject root{{"id", "g1"}, {"kind", "group"}, {"baseRevision", 0}, {"epoch", 1}};
    auto with = [](JsonObject data, const QString& key, const JsonValue& value) {
        data.insert(key, value);
        return data;
    };
    // The data is given without chain keys; they are added when the step goes into the journal.
    struct Step {
        JournalSigner signer;
        QString operation;
        JsonObject data;
    };
    struct Case {
        const char* name;
        // Earlier steps prepare the state and the last one is the subject. The sentence does not
        // name the step, so a step that only prepares has to be valid by itself.
        QList<Step> steps;
        QString failure;
    };
    const QString firstId = idOf(first);
    const QString secondId = idOf(second);
    // Names `second`, a member in good standing. The cases that fail replace the identity, the
    // signer or the state of the organization.
    const JsonObject recovery{{"resourceId", "g1"}, {"identityId", secondId}, {"epoch", 1}, {"baseRevision", 0}};
    // The steps start at policy and team revision 0. Under two-person approval recovery ownership
    // and an offer with the right "recovery" need an approval, while a plain offer by a member
    // passes. Proposals expire at 1, which is long past; such a proposal is still kept, so a
    // second one with its id is a repetition. A revocation by someone without a role passes the
    // replay, but a grant offer by the same signer does not.
    const Case cases[] = {
        // Administration.
        {"an administrator restricting a member's device", {{signer(first), "organization.device-security", {{"identityId", secondId}}}}, QString()},
        {"an administrator restricting an administrator", {{signer(first), "organization.access-revoke", {{"identityId", firstId}}}},
         "SECURITY: Owner required to restrict administrator access"},
        {"a member starting a review", {{signer(second), "organization.review.start", {{"id", "rv1"}}}},
         "SECURITY: Unauthorized organization administration"},
        {"a member editing a team", {{signer(second), "organization.team.update", {{"id", "t1"}, {"baseRevision", 0}, {"memberIds", JsonArray()}}}},
         "SECURITY: Unauthorized organization administration"},
        {"a team edit on a stale revision",
         {{signer(first), "organization.team.update", {{"id", "t1"}, {"baseRevision", 0}, {"memberIds", JsonArray{secondId}}}},
          {self(), "organization.team.update", {{"id", "t1"}, {"baseRevision", 0}, {"memberIds", JsonArray()}}}},
         "SECURITY: Invalid team history"},
        {"a team edit without a text id",
         {{self(), "organization.team.update", {{"id", 1}, {"baseRevision", 0}, {"memberIds", JsonArray()}}}},
         "SECURITY: Invalid team history"},
        {"a team edit whose members are not a list",
         {{self(), "organization.team.update", {{"id", "t1"}, {"baseRevision", 0}, {"memberIds", secondId}}}},
         "SECURITY: Invalid team history"},
        {"a team member that is not text",
         {{self(), "organization.team.update", {{"id", "t1"}, {"baseRevision", 0}, {"memberIds", JsonArray{secondId, 2}}}}},
         "SECURITY: Invalid team history"},
        // Member security.
        {"an administrator suspending an administrator",
         {{signer(first), "organization.member-security", {{"identityId", firstId}, {"suspended", true}}}},
         "SECURITY: Invalid member security authority"},
        {"a suspension of someone without a role",
         {{self(), "organization.member-security", {{"identityId", idOf(third)}, {"suspended", true}}}},
         "SECURITY: Invalid member security authority"},
        {"a member suspending an administrator",
         {{signer(second), "organization.member-security", {{"identityId", firstId}, {"suspended", true}}}},
         "SECURITY: Invalid member security authority"},
        {"a suspension flag that is no boolean",
         {{self(), "organization.member-security", {{"identityId", secondId}, {"suspended", "true"}}}},
         "SECURITY: Invalid member security authority"},
        {"an administrator restoring a member",
         {{signer(first), "organization.member-security", {{"identityId", secondId}, {"suspended", true}}},
          {signer(first), "organization.member-security", {{"identityId", secondId}, {"suspended", false}}}},
         "Owner required to restore membership"},
        // Sensitive administration.
        {"an administrator changing the security policy",
         {{signer(first), "organization.security-policy", {{"baseRevision", 0}, {"twoPersonApproval", true}}}},
         "SECURITY: Owner required for sensitive security administration"},
        {"a security policy on a stale revision", {{self(), "organization.security-policy", {{"baseRevision", 1}, {"twoPersonApproval", false}}}},
         "SECURITY: Invalid security policy revision"},
        {"a proposal without a text id",
         {{self(), "organization.approval.propose", {{"id", 1}, {"operation", "membership.change"}, {"targetData", JsonObject()}, {"expiresAt", 1}}}},
         "SECURITY: Invalid sensitive action proposal"},
        {"a proposal whose target is no map",
         {{self(), "organization.approval.propose", {{"id", "p1"}, {"operation", "membership.change"}, {"targetData", "x"}, {"expiresAt", 1}}}},
         "SECURITY: Invalid sensitive action proposal"},
        {"a proposal whose expiry is no integer",
         {{self(), "organization.approval.propose", {{"id", "p1"}, {"operation", "membership.change"}, {"targetData", JsonObject()}, {"expiresAt", "1"}}}},
         "SECURITY: Invalid sensitive action proposal"},
        {"a repeated proposal id",
         {{self(), "organization.approval.propose", {{"id", "p1"}, {"operation", "membership.change"}, {"targetData", JsonObject()}, {"expiresAt", 1}}},
          {self(), "organization.approval.propose", {{"id", "p1"}, {"operation", "membership.change"}, {"targetData", JsonObject()}, {"expiresAt", 1}}}},
         "SECURITY: Invalid sensitive action proposal"},
        {"a restoration proposal for someone not suspended",
         {{self(), "organization.approval.propose",
           {{"id", "p1"}, {"operation", "organization.member-security"},
            {"targetData", JsonObject{{"identityId", secondId}, {"suspended", false}}}, {"expiresAt", 1}}}},
         "SECURITY: Restoration can only be proposed for the current suspension"},
        // Recovery, sharing and grants.
        {"an administrator approving recovery ownership", {{signer(first), "organization.recovery-ownership", recovery}},
         "SECURITY: Owner required to approve recovery ownership"},
        {"recovery ownership for someone without a role",
         {{self(), "organization.custody-reassign", with(recovery, "identityId", idOf(third))}},
         "SECURITY: Owner required to approve recovery ownership"},
        {"recovery ownership for a member", {{self(), "organization.recovery-ownership", recovery}}, QString()},
        {"recovery ownership for a suspended member",
         {{self(), "organization.member-security", {{"identityId", secondId}, {"suspended", true}}},
          {self(), "organization.recovery-ownership", recovery}},
         "SECURITY: Owner required to approve recovery ownership"},
        {"recovery ownership without an approval under two-person approval",
         {{self(), "organization.security-policy", {{"baseRevision", 0}, {"twoPersonApproval", true}}},
          {self(), "organization.recovery-ownership", recovery}},
         "SECURITY: Missing, reused or mismatched two-person approval"},
        {"a sharing cancellation by a member", {{signer(second), "organization.sharing-cancel", {{"shareId", "s1"}, {"rootId", "g1"}}}}, QString()},
        {"a sharing cancellation without its root", {{signer(second), "organization.sharing-cancel", {{"shareId", "s1"}}}},
         "SECURITY: Invalid sharing cancellation statement"},
        {"a sharing cancellation without its share", {{signer(second), "organization.sharing-cancel", {{"rootId", "g1"}}}},
         "SECURITY: Invalid sharing cancellation statement"},
        {"a sharing cancellation by someone without a role",
         {{signer(third), "organization.sharing-cancel", {{"shareId", "s1"}, {"rootId", "g1"}}}},
         "SECURITY: Invalid sharing cancellation statement"},
        {"a member offering a grant", {{signer(second), "grant.offer", {{"resourceId", "g1"}, {"recipientId", firstId}, {"rights", JsonArray{"read"}}}}},
         QString()},
        {"a grant offer by someone without a role",
         {{signer(third), "grant.offer", {{"resourceId", "g1"}, {"recipientId", firstId}, {"rights", JsonArray{"read"}}}}},
         "SECURITY: Owner required to provision recovery custody"},
        {"an administrator offering recovery",
         {{signer(first), "grant.offer", {{"resourceId", "g1"}, {"recipientId", secondId}, {"rights", JsonArray{"read", "recovery"}}}}},
         "SECURITY: Owner required to provision recovery custody"},
        {"an owner offering recovery without an approval under two-person approval",
         {{self(), "organization.security-policy", {{"baseRevision", 0}, {"twoPersonApproval", true}}},
          {self(), "grant.offer", {{"resourceId", "g1"}, {"recipientId", secondId}, {"rights", JsonArray{"read", "recovery"}}}}},
         "SECURITY: Missing, reused or mismatched two-person approval"},
        {"a revocation by someone without a role", {{signer(third), "grant.revoke", {{"grantId", "x"}}}}, QString()},
        // Owner-only rows.
        {"a root group", {{self(), "resource.write", root}}, QString()},
        {"a root group created twice", {{self(), "resource.write", root}, {self(), "resource.write", root}},
         "SECURITY: Invalid root creation in authority history"},
        {"a nested resource", {{self(), "resource.write", with(root, "parentId", "g0")}},
         "SECURITY: Invalid root creation in authority history"},
        {"a root of another kind", {{self(), "resource.write", with(root, "kind", "item")}},
         "SECURITY: Invalid root creation in authority history"},
        {"a root on a later revision", {{self(), "resource.write", with(root, "baseRevision", 1)}},
         "SECURITY: Invalid root creation in authority history"},
        {"a root of a later epoch", {{self(), "resource.write", with(root, "epoch", 2)}},
         "SECURITY: Invalid root creation in authority history"},
        {"a deleted root", {{self(), "resource.write", with(root, "deleted", true)}},
         "SECURITY: Invalid root creation in authority history"},
        {"a root without a text id", {{self(), "resource.write", with(root, "id", 1)}},
         "SECURITY: Invalid root creation in authority history"},
        {"an administrator creating a root", {{signer(first), "resource.write", root}}, notOwner},
        {"an administrator changing a role", {{signer(first), "membership.change", {{"identityId", secondId}, {"role", "admin"}}}},
         notOwner},
        {"an unknown role", {{self(), "membership.change", {{"identityId", secondId}, {"role", "guest"}}}},
         "Invalid role in authority history"},
        {"the last owner leaving", {{self(), "membership.change", {{"identityId", identityId()}, {"role", "member"}}}},
         "Authority history removes its last owner"},
        {"a sharing policy", {{self(), "organization.sharing-policy", {{"baseRevision", 0}, {"verifiedOnly", true}}}}, QString()},
        {"a sharing policy on a stale revision", {{self(), "organization.sharing-policy", {{"baseRevision", 1}, {"verifiedOnly", true}}}},
         "Invalid sharing policy history"},
        {"a sharing policy without its flag", {{self(), "organization.sharing-policy", {{"baseRevision", 0}}}},
         "Invalid sharing policy history"},
        {"a verification of a member",
         {{self(), "membership.verify", {{"identityId", secondId}, {"verified", true}, {"baseRevision", 0}, {"displayName", "B"}, {"username", "b"}}}},
         QString()},
        {"a verification of someone without a role",
         {{self(), "membership.verify", {{"identityId", idOf(third)}, {"verified", true}, {"baseRevision", 0}, {"displayName", "C"}, {"username", "c"}}}},
         "SECURITY: Invalid member verification statement"},
        {"a verification without a user name",
         {{self(), "membership.verify", {{"identityId", secondId}, {"verified", true}, {"baseRevision", 0}, {"displayName", "B"}}}},
         "SECURITY: Invalid member verification statement"},
        {"a verification whose flag is no boolean",
         {{self(), "membership.verify", {{"identityId", secondId}, {"verified", "yes"}, {"baseRevision", 0}, {"displayName", "B"}, {"username", "b"}}}},
         "SECURITY: Invalid member verification statement"},
        {"a verification without a base revision",
         {{self(), "membership.verify", {{"identityId", secondId}, {"verified", true}, {"displayName", "B"}, {"username", "b"}}}},
         "SECURITY: Invalid member verification statement"},
        {"a verification without a display name",
         {{self(), "membership.verify", {{"identityId", secondId}, {"verified", true}, {"baseRevision", 0}, {"username", "b"}}}},
         "SECURITY: Invalid member verification statement"},
        {"an unknown operation by an owner", {{self(), "organization.rename", {{"name", "x"}}}},
         "Invalid operation in organization authority history"},
        {"an unknown operation by a member", {{signer(second), "organization.rename", {{"name", "x"}}}}, notOwner},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Both appointments precede the steps of each case, so the tables can speak of an
        // administrator and a member without further preparation.
        appoint(first, "admin");
        appoint(second, "member");
        JsonObject last;
        // Ends up as the statement of the last step, the one whose acceptance is checked below.
        for (const Step& step : c.steps)
            last = journal.add(step.signer, step.operation, step.data);
        ASSERT_EQ(replay(*access, journal.document()), c.failure);
        if (c.failure.isEmpty()) {
            // Several accepted rows leave no trace that this test reads, so the accepted proofs
            // are the common evidence that the row was taken in.
            EXPECT_TRUE(record().value("accepted").toObject().contains(last.value("proof").toText()));
        }
    }
}

// Removing an owner drops the verifications it signed and voids the invitations it made; removing
// a member voids the invitations made to it. Both stay void once the identity has its role again.
TEST_F(OperationRulesTest, ARemovalTakesTheVerificationsAndInvitationsOfItsIdentity)
{
    const qint64 open = now() + 3600;
    appoint(first, "owner");
    appoint(second, "member");
    appoint(third, "member");
    // Signed by `first`, so that its removal has a verification to take along, though the verified
    // member itself is not touched.
    journal.add(signer(first), "membership.verify",
                {{"identityId", idOf(second)}, {"verified", true}, {"baseRevision", 0}, {"displayName", "B"}, {"username", "b"}});
    // Offers the role of administrator, which would show in the record: `second` is already a
    // member and would rise if the acceptance counted.
    invite(signer(first), "i1", second, "admin", open);
    // The inviter of this one, this device, keeps its role throughout. Here it is the recipient
    // who is removed.
    invite(self(), "i2", third, "admin", open);
    appoint(first, "removed");
    appoint(third, "removed");
    // With both roles given back, inviters and recipients stand as they did when the invitations
    // were made. If the acceptances are refused, only the removals in between can be the reason.
    appoint(first, "owner");
    appoint(third, "member");
    journal.add(signer(second), "invitation.accept", {{"id", "i1"}});
    journal.add(signer(third), "invitation.accept", {{"id", "i2"}});

    ASSERT_EQ(replay(*access, journal.document()), QString());
    // `second` is still a member, and the signer is an owner again, but the verification does not
    // return with the role.
    EXPECT_FALSE(record().value("verifications").toObject().contains(idOf(second)));
    EXPECT_EQ(roleOf(second), JsonValue("member"));
    EXPECT_EQ(roleOf(third), JsonValue("member"));
    // One note for each acceptance. Both invitations are open for another hour, so neither note is
    // about time.
    EXPECT_EQ(access->notices, (QStringList{kExpiredAcceptance, kExpiredAcceptance}));
}

// The effects of the owner-only rows on the record.
TEST_F(OperationRulesTest, OwnerRowsChangeTheRecord)
{
    // The role has to come first, because a verification of someone without one fails the replay.
    appoint(second, "member");
    journal.add(self(), "membership.verify",
        {{"identityId", idOf(second)}, {"verified", true}, {"baseRevision", 0}, {"displayName", "B"}, {"username", "b"}});
    // The returned statement is kept because the record is expected to hold its proof.
    const JsonObject policy = journal.add(self(), "organization.sharing-policy", {{"baseRevision", 0}, {"verifiedOnly", true}});
    const JsonObject root = journal.add(self(), "resource.write", {{"id", "g1"}, {"kind", "group"}, {"baseRevision", 0}, {"epoch", 1}});
    // Comes last on purpose: an earlier role change would precede the verification and drop
    // nothing.
    appoint(second, "admin");

    ASSERT_EQ(replay(*access, journal.document()), QString());
    // Base 0 leads to revision 1. The whole object is compared, so an additional key would fail
    // here too.
    EXPECT_EQ(record().value("policy"),
              JsonValue(JsonObject{{"revision", 1}, {"verifiedOnly", true}, {"proof", policy.value("proof")}}));
    // The creation is stored with the hash of its proof, while the policy above keeps the proof
    // itself.
    EXPECT_EQ(record().value("rootCreations")["g1"],
              JsonValue(JsonObject{{"id", "g1"},
                                   {"identityId", identityId()},
                                   {"proofHash", authorityProofHash(root.value("proof").toText())}}));
    // The verification named the member before its role changed, so the change drops it.
    EXPECT_FALSE(record().value("verifications").toObject().contains(idOf(second)));
    EXPECT_EQ(record().value("roles")[idOf(second)], JsonValue("admin"));
}

}  // namespace
}  // namespace quorvane::test
