/*
 * Decides what one signed statement of the organization's authority journal does to the state
 * being replayed. applyOperationRules gathers the statement with its signer, role and position,
 * turns away refused and suspended signers, and hands the rest to the handler of the operation. A
 * handler throws through fail, reports Ignored with a note, or reports Applied, in most cases
 * after writing to AuthorityReplay. The roles, suspensions, proposals and invitations kept there
 * are what later statements are judged against, so statements must come in journal order. Some
 * handlers write before their last check, so after a throw the state may hold part of a statement
 * and cannot be replayed further.
 */
#include "app/organization/rules/journal_operation_rules.h"

#include "app/core/identity_id.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/rules/authority_replay_state.h"
#include "app/organization/rules/epoch_rotation_rules.h"
#include "app/organization/rules/organization_security.h"
#include "base/errors.h"


namespace quorvane {

namespace {

const QString kOwner = QStringLiteral("owner");
const QString kAdmin = QStringLiteral("admin");
const QString kMember = QStringLiteral("member");
const QString kRemoved = QStringLiteral("removed");
const QString kIdentityId = QStringLiteral("identityId");
const QString kSuspended = QStringLiteral("suspended");
const QString kRevision = QStringLiteral("revision");
const QString kApprovalId = QStringLiteral("approvalId");
const QString kBaseRevision = QStringLiteral("baseRevision");
// Policy flag set when an active owner was suspended or demoted without a second owner's approval.
// securityPolicyChange carries it over, and memberSecurity reads it before it honours an emergency
// recovery.
const QString kUnilateral = QStringLiteral("unilateralOwnerContainment");
// From value 3 on, an owner cannot decide their own restriction, the legacy target hash no longer
// matches, and the unilateral flag cancels a stored emergency mark. A missing value reads as 0 and
// keeps the older rules.
const QString kProtocol = QStringLiteral("authorityProtocol");

// Being noreturn, it can stand in an else branch or as the last line of a handler that must
// otherwise return an outcome.
[[noreturn]] void fail(const char* sentence)
{
    throw StateError(QString::fromUtf8(sentence));
}

// Only a boolean true counts. A null, the number 1 or the text "true" reads as false, so a flag
// takes effect only in its exact form.
bool isTrue(const JsonValue& value)
{
    return value.isBool() && value.toBool();
}

// The claims' data map in place (it lives as long as `claims`); TypeError when it is not a map.
const JsonObject& dataOf(const JsonObject& claims)
{
    // Sends a missing key down the same path as a value that is not a map. Being static, it also
    // lets the conditional below pick between two lasting objects, so the returned reference never
    // points at a temporary.
    static const JsonValue absent;
    const JsonValue* data = claims.find(QStringLiteral("data"));
    return (data ? *data : absent).toObject();
}

// Tests the shape of the hash only; whether it belongs to a proof is left to the caller.
bool proofHashForm(const JsonValue& value)
{
    return value.isText() && isBase64Url43(value.toText());
}

// The removed role and an empty role both fail. Suspension is not part of the role, so callers
// that care must ask isSuspended as well.
bool anyMember(const QString& role)
{
    return role == kOwner || role == kAdmin || role == kMember;
}

bool ownerOrAdmin(const QString& role)
{
    return role == kOwner || role == kAdmin;
}

// One statement under the rules: its claims, signer and role at the position.
struct Statement {
    // The reference members borrow from the arguments of applyOperationRules, so a Statement must
    // not outlive that call.
    AuthorityReplay& replay;
    const JsonObject& claims;
    const QString& proof;
    const JsonValue& certificate;
    const QString signer;
    const QString operation;
    const JsonObject& data;  // inside `claims`
    // Read before the handler runs and kept as a copy: it remains the signer's old role even after
    // a handler rewrites the roles map.
    const QString role;
    const qint64 position;

    // The revision stamped on what a statement leaves behind. A suspension signed at position 10
    // is stored with revision 11, so it already counts for a statement at position 11.
    qint64 next() const { return position + 1; }
    // Hides whether the value was missing or of another type, so handlers that need a real text
    // test isText on the value too.
    QString text(const QString& key) const { return data.value(key).textOr(); }
    // Files the claims with the proof as key, so the same proof leaves one entry. Handlers call it
    // once their checks have passed.
    void governance() const { replay.map(QStringLiteral("governance")).insert(proof, claims); }
    // Lets the replay go on where fail would end it. It undoes nothing: what a handler wrote
    // before calling it stays, and refusedSigner and invitationAnswer rely on that.
    OperationOutcome ignore(const char* sentence) const
    {
        replay.note(QString::fromUtf8(sentence));
        return OperationOutcome::Ignored;
    }
};

void removeFromList(JsonArray& list, const QString& value)
{
    list.removeAll(JsonValue(value));
}

// Keeps the list free of repeats when several statements name the same identity or team.
void appendOnce(JsonArray& list, const QString& value)
{
    if (!list.contains(JsonValue(value)))
        list.append(value);
}

// A refused member's action leaves only the traces that keep later statements apart from it.
OperationOutcome refusedSigner(const Statement& s)
{
    AuthorityReplay& replay = s.replay;
    const JsonValue id = s.data.value(QStringLiteral("id"));
    if (s.operation == QLatin1String("invitation.create") && id.isText()) {
        // Stored with a mark instead of being dropped, so that a later answer still finds a
        // pending entry. An acceptance by its recipient can then be ignored, where a missing entry
        // would throw.
        JsonObject invitation = s.claims;
        invitation.insert(QStringLiteral("_invalidated"), true);
        replay.invitations.insert(id.toText(), invitation);
    } else if (s.operation == QLatin1String("organization.team.update") && id.isText()) {
        JsonObject& teams = replay.map(QStringLiteral("teams"));
        if (const JsonValue team = teams.value(id.toText()); team.isObject()) {
            // The team's content stays, but its revision moves as if the edit had counted, because
            // teamUpdate wants a later edit's base to equal the stored revision. With revision 4
            // stored, the next edit must name base 5.
            JsonObject bumped = team.toObject();
            bumped.insert(kRevision, bumped.value(kRevision).integerOr(0) + 1);
            teams.insert(id.toText(), bumped);
        } else {
            // There is no entry whose revision could move, so the id itself is remembered.
            // teamUpdate then ignores edits of this team until a well-formed deletion arrives.
            appendOnce(replay.list(QStringLiteral("ignoredTeams")), id.toText());
        }
    } else if (s.operation == QLatin1String("organization.member-security") && isTrue(s.data.value(kSuspended))
               && s.data.value(kIdentityId).isText()) {
        // The suspension itself is not stored, only the position after it, so that a later
        // restoration answering it can be told from one with no suspension behind it.
        replay.ignoredContainments.insert(s.text(kIdentityId), s.next());
    }
    return s.ignore("An action by a historically refused member was ignored.");
}

// Takes an owner's checkpoint: it pins the approval binding revision, may raise the protocol, may
// name an emergency recovery owner, and then fixes the proof hash and state of each listed legacy
// grant.
OperationOutcome authorizationUpgrade(const Statement& s)
{
    AuthorityReplay& replay = s.replay;
    const JsonValue legacyGrants = s.data.value(QStringLiteral("legacyGrants"));
    // The checkpoint must name the position it is replayed at, so data signed for position 12
    // fails at position 13.
    if (s.role != kOwner || !legacyGrants.isList()
        || s.data.value(QStringLiteral("approvalBindingRevision")) != JsonValue(s.position))
        fail("SECURITY: Invalid authorization upgrade checkpoint");
    replay.pinAtPosition(QStringLiteral("approvalBindingRevision"));
    // Other values are passed over without an error, and nothing here lowers a protocol that was
    // raised before.
    if (s.data.value(kProtocol) == JsonValue(3))
        replay.securityPolicy().insert(kProtocol, 3);
    // Accepted only while two-person approval is on and the signer is the sole active owner, the
    // case where no second owner is there to approve. With two active owners the list comparison
    // fails.
    if (isTrue(s.data.value(QStringLiteral("emergencyRecovery")))) {
        if (!replay.twoPersonApproval() || replay.activeOwners() != QStringList{s.signer})
            fail("SECURITY: Invalid emergency governance upgrade");
        replay.securityPolicy().insert(QStringLiteral("emergencyRecoveryOwner"), s.signer);
        if (isTrue(replay.securityPolicy().value(kUnilateral)))
            replay.note(QStringLiteral("An emergency owner recovery was signed in an organization with unapproved owner "
                                       "reductions. Review the owner it appoints."));
    }
    static const QStringList states{QStringLiteral("pending"), QStringLiteral("accepted"), QStringLiteral("revoked"),
                                    QStringLiteral("rejected")};
    // Each grant is checked and stored before the next one, so an id listed twice is judged
    // against its own first entry: the hash must be the same and a revoked state cannot be taken
    // back.
    for (const JsonValue& grant : legacyGrants.toList()) {
        const JsonValue id = grant[QStringLiteral("id")];
        const JsonValue proofHash = grant[QStringLiteral("proofHash")];
        const JsonValue state = grant[QStringLiteral("state")];
        // The type tests stand before the toText calls that depend on them. A proof hash already
        // among the commitments is refused, since the journal covers that grant itself.
        if (!grant.isObject() || !id.isText() || !proofHash.isText()
            || replay.map(QStringLiteral("commitments")).contains(proofHash.toText()) || !state.isText()
            || !states.contains(state.toText()) || !proofHashForm(proofHash))
            fail("SECURITY: Invalid legacy grant checkpoint");
        JsonObject& pins = replay.map(QStringLiteral("legacyGrantPins"));
        if (pins.contains(id.toText()) && pins.value(id.toText()) != proofHash)
            fail("SECURITY: Invalid legacy grant checkpoint");
        if (OrganizationAuthority::journaledLegacyGrantId(replay.access, id.toText(), replay.journaledGrantSelectors))
            fail("SECURITY: Server listed a journaled grant as legacy");
        JsonObject& grantStates = replay.map(QStringLiteral("legacyGrantStates"));
        const QString before = grantStates.value(id.toText()).textOr();
        // Revoked and rejected form one final class: a grant may move from one to the other, but
        // not from either back to pending or accepted.
        const bool revoked = state.toText() == QLatin1String("revoked") || state.toText() == QLatin1String("rejected");
        if ((before == QLatin1String("revoked") || before == QLatin1String("rejected")) && !revoked)
            fail("SECURITY: An authorization checkpoint cannot restore a revoked grant");
        replay.map(QStringLiteral("legacyGrantPins")).insert(id.toText(), proofHash);
        grantStates.insert(id.toText(), state);
        // Keeps this checkpoint's proof and certificate with the grant id as the evidence for its
        // revocation.
        if (revoked)
            replay.legacyRevocations.insert(id.toText(),
                                            JsonObject{{QStringLiteral("proof"), s.proof}, {QStringLiteral("certificate"), s.certificate}});
    }
    return OperationOutcome::Applied;
}

// Suspends or restores one identity. Authority, owner quorum and approval are settled before the
// target's own entries change. A restoration then lifts only the suspension, while a suspension
// also writes an exclusion, drops verifications and invalidates invitations.
OperationOutcome memberSecurity(const Statement& s)
{
    AuthorityReplay& replay = s.replay;
    const QString target = s.text(kIdentityId);
    const JsonValue suspended = s.data.value(kSuspended);
    const QString targetRole = replay.roleOf(target);
    const bool targetRefused = replay.isRefused(target);
    // An admin may act on plain members and on refused identities, not on owners or other admins.
    // A target without a role passes only if it is refused.
    if (!ownerOrAdmin(s.role) || !suspended.isBool() || (targetRole.isEmpty() && !targetRefused)
        || (s.role == kAdmin && targetRole != kMember && !targetRefused))
        fail("SECURITY: Invalid member security authority");
    JsonObject& policy = replay.securityPolicy();
    const bool emergency = isTrue(s.data.value(QStringLiteral("emergencyRecovery")));
    const QStringList owners = replay.activeOwners();
    // The owners are counted without the target. Of three active owners one can be suspended here,
    // as two remain. Of two, the suspension leaves one and passes only as an emergency recovery
    // signed by someone else while the unilateral flag is unset. If no other owner remains it
    // fails.
    if (suspended.toBool() && targetRole == kOwner && replay.twoPersonApproval() && replay.strict) {
        const qsizetype others = owners.size() - (owners.contains(target) ? 1 : 0);
        if (others == 0
            || (others == 1 && !(emergency && s.signer != target && !isTrue(policy.value(kUnilateral)))))
            fail("SECURITY: Owner suspension would leave an unrecoverable quorum");
    }
    if (!suspended.toBool()) {
        // Asked before validateApproval, because approvalPropose never stores an ignored proposal
        // and there would be no entry to validate.
        const JsonValue approvalId = s.data.value(kApprovalId);
        if ((approvalId.isText() && replay.ignoredRestorationProposals.contains(approvalId.toText()))
            || replay.restorationContainmentIgnored(target, s.position))
            return s.ignore("A restoration answering an ignored containment was ignored.");
        replay.validateApproval(s.claims, s.proof);
    } else if (targetRole == kOwner && !replay.isSuspended(target) && replay.twoPersonApproval() && owners.size() >= 3) {
        // For an active owner among three or more, an approval that is named gets validated in
        // either mode. A missing one ends a strict replay; otherwise the suspension goes through
        // and the unilateral flag records it.
        if (!s.data.value(kApprovalId).isNull())
            replay.validateApproval(s.claims, s.proof);
        else if (replay.strict)
            fail("SECURITY: Owner reduction requires a second owner approval");
        else {
            policy.insert(kUnilateral, true);
            replay.note(QStringLiteral("An older owner suspension had no second-owner approval; emergency owner promotion is disabled."));
        }
    }
    if (!suspended.toBool()) {
        // The first check also lets admins through, so lifting a suspension needs this narrower
        // test.
        if (s.role != kOwner)
            fail("Owner required to restore membership");
        // Nothing else is rolled back: the exclusion written by the suspension and the
        // verifications and invitations it ended stay as they are.
        replay.map(kSuspended).remove(target);
        return OperationOutcome::Applied;
    }
    replay.map(QStringLiteral("membershipExclusions")).insert(target, s.next());
    replay.dropVerifications(target, true, true);
    replay.invalidateInvitations(target);
    // Read after the approval step, so a unilateral flag set by this very statement counts in the
    // next test.
    const JsonObject& currentPolicy = replay.securityPolicy();
    // The signer's claim of an emergency is kept only against an owner and only when someone else
    // signed. With the unilateral flag set, protocol 2 still stores true, while protocol 3 stores
    // false.
    const bool storedEmergency = emergency && s.signer != target && targetRole == kOwner
        && !(isTrue(currentPolicy.value(kUnilateral)) && currentPolicy.value(kProtocol).integerOr(0) >= 3);
    // A second suspension replaces the first and moves the revision forward, which makes
    // restoration proposals from before it too old for approvalDecide.
    replay.map(kSuspended).insert(target, JsonObject{{QStringLiteral("proof"), s.proof},
                                                     {kRevision, s.next()},
                                                     {QStringLiteral("incidentId"), s.data.value(QStringLiteral("incidentId"))},
                                                     {QStringLiteral("emergencyRecovery"), storedEmergency}});
    return OperationOutcome::Applied;
}

// Apart from the target of a restriction, it judges only who signed. The claims are filed under
// governance without a look at their other contents.
OperationOutcome administration(const Statement& s)
{
    if (!ownerOrAdmin(s.role))
        fail("SECURITY: Unauthorized organization administration");
    const bool restriction = s.operation == QLatin1String("organization.device-security")
        || s.operation == QLatin1String("organization.access-revoke");
    // The target's role decides, whoever the target is, so an admin cannot restrict an owner,
    // another admin or themselves.
    if (restriction && s.role != kOwner && ownerOrAdmin(s.replay.roleOf(s.text(kIdentityId))))
        fail("SECURITY: Owner required to restrict administrator access");
    s.governance();
    return OperationOutcome::Applied;
}

// Stores the statement's data as the team's new entry, with a revision and joining revisions
// computed here. The base must equal the stored revision, so edits form one chain, and a team not
// yet stored starts from base 0.
OperationOutcome teamUpdate(const Statement& s)
{
    AuthorityReplay& replay = s.replay;
    if (!ownerOrAdmin(s.role))
        fail("SECURITY: Unauthorized organization administration");
    const QString id = s.text(QStringLiteral("id"));
    const JsonValue base = s.data.value(kBaseRevision);
    const JsonValue memberIds = s.data.value(QStringLiteral("memberIds"));
    const bool deleted = isTrue(s.data.value(QStringLiteral("deleted")));
    JsonObject& teams = replay.map(QStringLiteral("teams"));
    JsonArray& ignoredTeams = replay.list(QStringLiteral("ignoredTeams"));
    // The edit that would have created this team was ignored, so there is no stored revision to
    // check a base against. Only a deletion with a base of 0 or more and a member list can close
    // the gap.
    if (ignoredTeams.contains(JsonValue(id))) {
        if (!deleted || !base.isInteger() || base.toInteger() < 0 || !memberIds.isList())
            return s.ignore("A team edit that builds on an ignored action was not applied.");
        // The deletion's own base is taken at its word: base 3 gives a deleted, empty team at
        // revision 4. With the id off the list, later edits go through the usual chain check.
        removeFromList(ignoredTeams, id);
        JsonObject entry = s.data;
        entry.insert(QStringLiteral("memberIds"), JsonArray());
        entry.insert(kRevision, base.toInteger() + 1);
        entry.insert(QStringLiteral("memberSince"), JsonObject());
        entry.insert(QStringLiteral("deleted"), true);
        teams.insert(id, entry);
        s.governance();
        return OperationOutcome::Applied;
    }
    const JsonValue stored = teams.value(id);
    if (!s.data.value(QStringLiteral("id")).isText() || base != JsonValue(stored[kRevision].integerOr(0))
        || !memberIds.isList())
        fail("SECURITY: Invalid team history");
    const qint64 revision = base.toInteger() + 1;
    JsonObject memberSince;
    // A deletion leaves memberSince empty, so a team brought back under the same id starts every
    // membership anew.
    if (!deleted) {
        for (const JsonValue& member : memberIds.toList()) {
            if (!member.isText())
                fail("SECURITY: Invalid team history");
            // Members who stay keep the revision they joined at. If A joined at 2 and an edit from
            // base 4 lists A and B, A keeps 2 and B gets 5. Someone left out loses the entry and
            // starts over on return.
            const JsonValue since = stored[QStringLiteral("memberSince")][member.toText()];
            memberSince.insert(member.toText(), since.isNull() ? JsonValue(revision) : since);
        }
    }
    // The computed fields go in after the copy, so they win over a revision or memberSince that
    // the statement carried itself.
    JsonObject entry = s.data;
    entry.insert(kRevision, revision);
    entry.insert(QStringLiteral("memberSince"), memberSince);
    teams.insert(id, entry);
    s.governance();
    return OperationOutcome::Applied;
}

// Builds the new policy from the statement's validated fields, not from the old policy, so what
// must outlast a change is carried over explicitly below.
OperationOutcome securityPolicyChange(const Statement& s)
{
    AuthorityReplay& replay = s.replay;
    replay.validateApproval(s.claims, s.proof);
    const JsonObject old = replay.securityPolicy();
    // A change signed against revision 2 fails once another change has made it 3, so two edits of
    // the same base cannot both apply.
    if (s.data.value(kBaseRevision) != old.value(kRevision))
        fail("SECURITY: Invalid security policy revision");
    JsonObject policy = OrganizationSecurity::validatedSecurityPolicy(s.data);
    // Without this, an ordinary policy change would wipe the record of an unapproved owner
    // reduction and open the emergency route again.
    if (isTrue(old.value(kUnilateral)))
        policy.insert(kUnilateral, true);
    policy.insert(kRevision, s.data.value(kBaseRevision).toInteger() + 1);
    // Keeps a policy change from taking the organization back to the rules below protocol 3.
    if (old.value(kProtocol).integerOr(0) >= 3)
        policy.insert(kProtocol, 3);
    replay.record.insert(QStringLiteral("securityPolicy"), policy);
    s.governance();
    return OperationOutcome::Applied;
}

// The flag must be exactly false. A proposal that leaves it out is not a restoration and skips the
// suspension checks.
bool restorationProposal(const QString& operation, const JsonValue& targetData)
{
    return operation == QLatin1String("organization.member-security") && targetData[kSuspended] == JsonValue(false);
}

// Files a proposal for approvalDecide to settle. A bad expiry or a target that cannot be hashed
// does not throw: the entry is kept and marked invalid, so a decision finds it but cannot turn it
// into an approval.
OperationOutcome approvalPropose(const Statement& s)
{
    AuthorityReplay& replay = s.replay;
    const JsonValue id = s.data.value(QStringLiteral("id"));
    const JsonValue targetData = s.data.value(QStringLiteral("targetData"));
    const JsonValue expiresAt = s.data.value(QStringLiteral("expiresAt"));
    JsonObject& proposals = replay.map(QStringLiteral("proposals"));
    // A decision keeps the proposal's entry in the map, so being decided does not free an id for
    // another proposal.
    if (!id.isText() || proposals.contains(id.toText()) || !targetData.isObject() || !expiresAt.isInteger())
        fail("SECURITY: Invalid sensitive action proposal");
    const QString operation = s.text(QStringLiteral("operation"));
    bool ignored = false;
    if (restorationProposal(operation, targetData)) {
        const QString target = targetData[kIdentityId].textOr();
        if (replay.restorationContainmentIgnored(target, s.position)) {
            // Remembered so that the decision and the restoration naming this proposal are ignored
            // as well, instead of failing for want of an entry.
            replay.ignoredRestorationProposals.insert(id.toText());
            replay.note(QStringLiteral("A restoration proposal for an ignored containment was ignored."));
            ignored = true;
        } else {
            // The suspension must exist and must already count at this position: with revision 11,
            // a proposal at position 11 passes.
            const JsonValue suspension = replay.record.value(kSuspended)[target];
            if (!suspension.isObject() || suspension[kRevision].integerOr(0) > s.position)
                fail("SECURITY: Restoration can only be proposed for the current suspension");
        }
    }
    const qint64 issuedAt = s.claims.value(QStringLiteral("iat")).integerOr(0);
    // The lower bound is exclusive and the upper one inclusive. Issued at 1,000,000, a proposal
    // may expire from 999,971 up to 1,086,700.
    const bool expiryValid = expiresAt.toInteger() > issuedAt - 30 && expiresAt.toInteger() <= issuedAt + 86'700;
    if (!expiryValid)
        replay.note(QStringLiteral("An older approval proposal has invalid expiry and cannot authorize changes."));
    // Stays null when hashing throws. The null marks the proposal invalid below and keeps
    // approvalDecide from calling it target bound.
    JsonValue targetHash;
    try {
        targetHash = OrganizationSecurity::proposalTargetHash(operation, targetData.toObject());
    } catch (const StateError&) {
        replay.note(QStringLiteral("An older approval proposal contains unsupported metadata and cannot be approved."));
    }
    // Left until here, so the notes on expiry and metadata are also written for an ignored
    // proposal.
    if (ignored)
        return OperationOutcome::Ignored;
    // Revision 1 means undecided. approvalDecide accepts no other value and writes 2, so a
    // proposal is decided once.
    proposals.insert(id.toText(), JsonObject{{QStringLiteral("creationRevision"), s.next()},
                                             {QStringLiteral("proposer"), s.signer},
                                             {QStringLiteral("operation"), operation},
                                             {QStringLiteral("targetData"), targetData},
                                             {QStringLiteral("expiresAt"), expiresAt},
                                             {kRevision, 1},
                                             {QStringLiteral("approved"), false},
                                             {QStringLiteral("consumed"), false},
                                             {QStringLiteral("targetHash"), targetHash},
                                             {QStringLiteral("invalid"), targetHash.isNull() || !expiryValid}});
    s.governance();
    return OperationOutcome::Applied;
}

// Settles a proposal by an owner other than its proposer. It works on a copy and stores it after
// the last check, so a refused decision leaves the proposal as it was.
OperationOutcome approvalDecide(const Statement& s)
{
    AuthorityReplay& replay = s.replay;
    const QString id = s.text(QStringLiteral("id"));
    if (replay.ignoredRestorationProposals.contains(id))
        return s.ignore("A decision on an ignored restoration proposal was ignored.");
    JsonObject& proposals = replay.map(QStringLiteral("proposals"));
    // A non-text id gives a null slot instead of a lookup under the empty text. The pointer leads
    // into the map, so it is used only until the copy is taken, before anything is inserted.
    JsonValue* slot = s.data.value(QStringLiteral("id")).isText() ? proposals.find(id) : nullptr;
    const JsonValue approved = s.data.value(QStringLiteral("approved"));
    if (!slot || !slot->isObject() || s.data.value(kBaseRevision) != slot->toObject().value(kRevision)
        || slot->toObject().value(kRevision) != JsonValue(1) || slot->toObject().value(QStringLiteral("proposer")) == JsonValue(s.signer)
        || !approved.isBool() || !s.data.value(QStringLiteral("reason")).isText())
        fail("SECURITY: Invalid sensitive action approval");
    JsonObject proposal = slot->toObject();
    const QString operation = proposal.value(QStringLiteral("operation")).textOr();
    const JsonValue targetData = proposal.value(QStringLiteral("targetData"));
    const QString target = targetData[kIdentityId].textOr();
    // Rejecting needs no such check. If a proposal was created at revision 12 for a suspension of
    // revision 11 and the member is suspended again with revision 15, approving fails, because the
    // proposal is older than the suspension it would lift.
    if (approved.toBool() && restorationProposal(operation, targetData)) {
        const JsonValue suspension = replay.record.value(kSuspended)[target];
        if (!suspension.isObject()
            || proposal.value(QStringLiteral("creationRevision")).integerOr(0) <= suspension[kRevision].integerOr(0))
            fail("SECURITY: Restoration decision does not cover the current suspension");
    }
    const qint64 protocol = replay.securityPolicy().value(kProtocol).integerOr(0);
    // Applies to approving and rejecting alike. Owners may still decide proposals that restore
    // them or leave them the owner role.
    if (protocol >= 3 && s.signer == target
        && ((operation == QLatin1String("membership.change") && targetData[QStringLiteral("role")] != JsonValue(kOwner))
            || (operation == QLatin1String("organization.member-security") && isTrue(targetData[kSuspended]))))
        fail("SECURITY: Affected owner cannot decide their restriction");
    const JsonValue decided = s.data.value(QStringLiteral("targetHash"));
    const JsonValue proposalHash = proposal.value(QStringLiteral("targetHash"));
    const bool exact = decided.isText() && decided == proposalHash;
    bool legacy = false;
    // The older hash form is tried only below protocol 3 and after the current form failed. If it
    // cannot be computed, that counts as no match, not as an error of its own.
    if (!exact && decided.isText() && protocol < 3 && targetData.isObject()) {
        try {
            legacy = decided.toText() == OrganizationSecurity::legacyProposalTargetHash(operation, targetData.toObject());
        } catch (const StateError&) {
            legacy = false;
        }
    }
    // A decision may leave the hash out and is then stored with targetBound false, but one that
    // names a hash has to match.
    if (!decided.isNull() && !exact && !legacy)
        fail("SECURITY: Approval target hash does not match its proposal");
    proposal.insert(QStringLiteral("targetBound"), proposalHash.isNull() ? false : (exact || legacy));
    if (legacy)
        proposal.insert(QStringLiteral("legacyTargetHash"), decided);
    proposal.insert(kRevision, 2);
    // Approving an invalid proposal is recorded as not approved, and as the revision is already 2
    // it cannot be tried again.
    proposal.insert(QStringLiteral("approved"), approved.toBool() && !isTrue(proposal.value(QStringLiteral("invalid"))));
    proposal.insert(QStringLiteral("approver"), s.signer);
    proposals.insert(id, proposal);
    s.governance();
    return OperationOutcome::Applied;
}

// The target must be an unsuspended member of any role, and an approval is required. The handler
// itself stores nothing.
OperationOutcome recoveryOwnership(const Statement& s)
{
    const JsonValue target = s.data.value(kIdentityId);
    if (s.role != kOwner || !target.isText() || s.replay.isSuspended(target.toText())
        || !anyMember(s.replay.roleOf(target.toText())))
        fail("SECURITY: Owner required to approve recovery ownership");
    s.replay.validateApproval(s.claims, s.proof);
    return OperationOutcome::Applied;
}

// Checks form and standing and stores nothing: a text id, a hash of the right shape and 1 to 200
// distinct resource ids. In a personal replay the signer needs no role.
OperationOutcome rotationFence(const Statement& s)
{
    const JsonValue rotationId = s.data.value(QStringLiteral("rotationId"));
    const JsonValue resourceIds = s.data.value(QStringLiteral("resourceIds"));
    bool valid = (s.replay.personal || anyMember(s.role)) && rotationId.isText()
        && proofHashForm(s.data.value(QStringLiteral("rotationHash"))) && resourceIds.isList()
        && !resourceIds.toList().isEmpty() && resourceIds.toList().size() <= 200;
    if (valid) {
        // Texts without repeats. A fence names a resource or a few: those are compared with one
        // another, without building a set at every fence of a long journal.
        const JsonArray& ids = resourceIds.toList();
        // At 16 ids the pairwise way costs at most 120 comparisons; from 17 on the set takes over.
        constexpr qsizetype kCompared = 16;
        QSet<QString> seen;
        for (qsizetype i = 0; valid && i < ids.size(); ++i) {
            const JsonValue& id = ids[i];
            if (!id.isText()) {
                valid = false;
            } else if (ids.size() <= kCompared) {
                // The loop stops at the first id that is not a text, so each earlier entry is
                // known to be one.
                for (qsizetype j = 0; valid && j < i; ++j)
                    valid = ids[j].toText() != id.toText();
            } else {
                valid = !seen.contains(id.toText());
                seen.insert(id.toText());
            }
        }
    }
    if (!valid)
        fail("SECURITY: Invalid rotation fence");
    return OperationOutcome::Applied;
}

// Admins can invite members, and only owners can invite admins. Ownership cannot be given this
// way; it goes through membershipChange and its approval.
OperationOutcome invitationCreate(const Statement& s)
{
    const QString invitedRole = s.text(QStringLiteral("role"));
    if ((invitedRole != kMember && invitedRole != kAdmin) || !ownerOrAdmin(s.role)
        || (invitedRole == kAdmin && s.role != kOwner))
        fail("SECURITY: Unauthorized invitation in authority history");
    const JsonValue id = s.data.value(QStringLiteral("id"));
    // Only pending invitations hold an id, those of refused members included. Once answered, the
    // id is free again.
    if (!id.isText() || s.replay.invitations.contains(id.toText()))
        fail("Duplicate invitation in authority history");
    // The whole claims are kept because the answer is later checked against the issuer as well as
    // the data.
    s.replay.invitations.insert(id.toText(), s.claims);
    return OperationOutcome::Applied;
}

// Settles a pending invitation. An answer by the wrong party or without a pending entry throws,
// while an acceptance that came too late or lost its backing is only ignored.
OperationOutcome invitationAnswer(const Statement& s)
{
    AuthorityReplay& replay = s.replay;
    const QString id = s.text(QStringLiteral("id"));
    const JsonValue pending = replay.invitations.value(id);
    if (!s.data.value(QStringLiteral("id")).isText() || !pending.isObject())
        fail("Missing pending invitation in authority history");
    // Removed before the outcome is known, so even an ignored acceptance uses the invitation up.
    // The entry was copied above and stays readable.
    replay.invitations.remove(id);
    if (s.operation == QLatin1String("invitation.cancel")) {
        if (!ownerOrAdmin(s.role))
            fail("SECURITY: Invalid invitation cancellation authority");
        return OperationOutcome::Applied;
    }
    const JsonValue invitationData = pending[QStringLiteral("data")];
    const JsonValue expires = invitationData[QStringLiteral("expires")];
    if (invitationData[QStringLiteral("recipientId")] != JsonValue(s.signer) || !expires.isInteger())
        fail("SECURITY: Invalid invitation acceptance authority");
    const QString invitedRole = invitationData[QStringLiteral("role")].textOr();
    const QString inviter = pending[QStringLiteral("iss")].textOr();
    const QString inviterRole = replay.roleOf(inviter);
    // Judged by the state at acceptance: the inviter must still hold a role that could issue this
    // invitation and must not be suspended. Expiry has a slack of 30, so an invitation that
    // expires at 1000 can be accepted at 1029 but not at 1030.
    const bool admits = !isTrue(pending[QStringLiteral("_invalidated")])
        && expires.toInteger() > s.claims.value(QStringLiteral("iat")).integerOr(0) - 30 && !replay.isSuspended(s.signer)
        && !replay.isSuspended(inviter) && (invitedRole == kAdmin ? inviterRole == kOwner : ownerOrAdmin(inviterRole));
    if (!admits) {
        // Someone without standing joins the refused members, so later statements of theirs can be
        // passed over instead of ending the replay. A signer who already holds a role keeps it.
        if (s.role.isEmpty() || s.role == kRemoved)
            appendOnce(replay.list(QStringLiteral("refusedMembers")), s.signer);
        return s.ignore("An older invitation was accepted after expiry or containment and does not restore membership.");
    }
    // A valid acceptance ends an earlier refusal, which is why applyOperationRules lets refused
    // signers through for this operation.
    removeFromList(replay.list(QStringLiteral("refusedMembers")), s.signer);
    replay.map(QStringLiteral("roles")).insert(s.signer, invitedRole);
    replay.dropVerifications(s.signer, true, false);
    replay.map(QStringLiteral("roleProofs")).insert(s.signer, s.proof);
    return OperationOutcome::Applied;
}

// Admits a resource write only as the first version of a top-level group: no parent, base 0, epoch
// 1, not deleted and an id not used before. The creator and the proof's hash are kept under that
// id.
OperationOutcome rootCreation(const Statement& s)
{
    JsonObject& roots = s.replay.map(QStringLiteral("rootCreations"));
    const JsonValue id = s.data.value(QStringLiteral("id"));
    if (s.data.value(QStringLiteral("kind")) != JsonValue("group") || !s.data.value(QStringLiteral("parentId")).isNull()
        || s.data.value(kBaseRevision) != JsonValue(0) || s.data.value(QStringLiteral("epoch")) != JsonValue(1)
        || isTrue(s.data.value(QStringLiteral("deleted"))) || !id.isText() || roots.contains(id.toText()))
        fail("SECURITY: Invalid root creation in authority history");
    roots.insert(id.toText(), JsonObject{{QStringLiteral("id"), id},
                                         {kIdentityId, s.signer},
                                         {QStringLiteral("proofHash"), authorityProofHash(s.proof)}});
    return OperationOutcome::Applied;
}

// Gives a member a new role. The quorum and approval checks rest on the role and owner count read
// before the change, while the last-owner check runs on the changed roles.
OperationOutcome membershipChange(const Statement& s)
{
    AuthorityReplay& replay = s.replay;
    const QString target = s.text(kIdentityId);
    const QString newRole = s.text(QStringLiteral("role"));
    const QString targetRole = replay.roleOf(target);
    const qsizetype owners = replay.activeOwners().size();
    // Only the loss of an unsuspended owner under two-person approval counts. Demoting a suspended
    // owner needs no second approval here.
    const bool reduction =
        newRole != kOwner && targetRole == kOwner && !replay.isSuspended(target) && replay.twoPersonApproval();
    // Going from three owners to two leaves one to propose and one to decide. Going from two to
    // one would leave an owner who cannot decide their own proposals.
    if (reduction && replay.strict && owners <= 2)
        fail("SECURITY: Owner reduction would break the required owner quorum");
    const bool named = !s.data.value(kApprovalId).isNull();
    if (reduction && owners >= 3) {
        if (named)
            replay.validateApproval(s.claims, s.proof);
        else if (replay.strict)
            fail("SECURITY: Owner reduction requires a second owner approval");
        else {
            // The same trade as in memberSecurity: the older change stands, but the flag stays
            // behind as its record.
            replay.securityPolicy().insert(kUnilateral, true);
            replay.note(QStringLiteral("An older owner role reduction had no second-owner approval; emergency owner promotion is disabled."));
        }
    }
    // A new owner needs an approval in either replay mode. Restating the role of an existing owner
    // needs one only if the statement names it.
    if (newRole == kOwner && (targetRole != kOwner || named))
        replay.validateApproval(s.claims, s.proof);
    if (newRole != kOwner && newRole != kAdmin && newRole != kMember && newRole != kRemoved)
        fail("Invalid role in authority history");

    removeFromList(replay.list(QStringLiteral("refusedMembers")), target);
    replay.map(QStringLiteral("roles")).insert(target, newRole);
    if (newRole != targetRole)
        replay.dropVerifications(target, true, false);
    if (targetRole == kOwner && newRole != kOwner)
        replay.dropVerifications(target, false, true);
    // Removal leaves the same traces as a suspension: an exclusion from the next position, dropped
    // verifications and invalidated invitations.
    if (newRole == kRemoved) {
        replay.map(QStringLiteral("membershipExclusions")).insert(target, s.next());
        replay.invalidateInvitations(target);
        replay.dropVerifications(target, true, true);
    }
    replay.map(QStringLiteral("roleProofs")).insert(target, s.proof);
    // This handler only adds to the list, so a former owner stays on it after a demotion.
    if (newRole == kOwner)
        appendOnce(replay.list(QStringLiteral("historicalOwners")), target);
    // Covers what the quorum checks leave out, such as a sole owner stepping down without
    // two-person approval. Suspended owners count too, since only the role is looked at.
    bool ownerLeft = false;
    for (const auto& [identity, role] : replay.map(QStringLiteral("roles")))
        ownerLeft = ownerLeft || role == JsonValue(kOwner);
    if (!ownerLeft)
        fail("Authority history removes its last owner");
    return OperationOutcome::Applied;
}

OperationOutcome sharingPolicy(const Statement& s)
{
    JsonObject& policy = s.replay.map(QStringLiteral("policy"));
    const JsonValue verifiedOnly = s.data.value(QStringLiteral("verifiedOnly"));
    if (s.data.value(kBaseRevision) != policy.value(kRevision) || !verifiedOnly.isBool())
        fail("Invalid sharing policy history");
    // Overwrites the map that policy refers to, so that reference must not be read after this
    // line.
    s.replay.record.insert(QStringLiteral("policy"),
                           JsonObject{{kRevision, s.data.value(kBaseRevision).toInteger() + 1},
                                      {QStringLiteral("verifiedOnly"), verifiedOnly},
                                      {QStringLiteral("proof"), s.proof}});
    return OperationOutcome::Applied;
}

OperationOutcome memberVerification(const Statement& s)
{
    const QString target = s.text(kIdentityId);
    // Asked before the role test, because a refused identity may have no role and would otherwise
    // end the replay.
    if (s.replay.isRefused(target))
        return s.ignore("A verification of a historically refused member was ignored.");
    if (!anyMember(s.replay.roleOf(target)) || !s.data.value(QStringLiteral("verified")).isBool()
        || !s.data.value(kBaseRevision).isInteger() || !s.data.value(QStringLiteral("displayName")).isText()
        || !s.data.value(QStringLiteral("username")).isText())
        fail("SECURITY: Invalid member verification statement");
    // The latest statement about a member replaces the earlier one, and a withdrawal with verified
    // false is stored in the same way.
    s.replay.map(QStringLiteral("verifications"))
        .insert(target, JsonObject{{QStringLiteral("proof"), s.proof}, {QStringLiteral("claims"), s.claims}});
    return OperationOutcome::Applied;
}

}  // namespace

// The order of the rows is part of the rules: standing first, then operations with a role rule of
// their own, then the owner gate. An operation added above the gate has to bring its own role
// check; one added below it is for owners only.
OperationOutcome applyOperationRules(AuthorityReplay& replay, const JsonObject& claims, const QString& proof,
                                     const JsonValue& certificate)
{
    const QString signer = claims.value(QStringLiteral("iss")).textOr();
    // Claims whose data is not a map throw here, before any rule is asked.
    const Statement s{replay,
                      claims,
                      proof,
                      certificate,
                      signer,
                      claims.value(QStringLiteral("op")).textOr(),
                      dataOf(claims),
                      replay.roleOf(signer),
                      replay.position()};
    const QString& op = s.operation;

    // Standing comes first: a refused member's history is ignored, a suspended one's refused.
    if (replay.isRefused(signer) && op != QLatin1String("invitation.accept"))
        return refusedSigner(s);
    // An acceptance is let past both standing tests because invitationAnswer judges it: it can end
    // a refusal, but it does not admit a suspended signer.
    if (replay.isSuspended(signer) && op != QLatin1String("invitation.accept"))
        fail("SECURITY: Suspended identity signed an authority action");

    if (op == QLatin1String("organization.authorization-upgrade"))
        return authorizationUpgrade(s);
    if (op == QLatin1String("organization.member-security"))
        return memberSecurity(s);
    if (op == QLatin1String("organization.device-security") || op == QLatin1String("organization.access-revoke")
        || op == QLatin1String("organization.incident-update") || op == QLatin1String("organization.template.update")
        || op == QLatin1String("organization.review.start") || op == QLatin1String("organization.review.attest")
        || op == QLatin1String("organization.review.close"))
        return administration(s);
    if (op == QLatin1String("organization.team.update"))
        return teamUpdate(s);
    if (op == QLatin1String("organization.security-policy") || op == QLatin1String("organization.approval.propose")
        || op == QLatin1String("organization.approval.decide")) {
        // The only owner test for these three operations; their handlers do not look at the
        // signer's role.
        if (s.role != kOwner)
            fail("SECURITY: Owner required for sensitive security administration");
        if (op == QLatin1String("organization.security-policy"))
            return securityPolicyChange(s);
        return op == QLatin1String("organization.approval.propose") ? approvalPropose(s) : approvalDecide(s);
    }
    if (op == QLatin1String("organization.recovery-ownership") || op == QLatin1String("organization.custody-reassign"))
        return recoveryOwnership(s);
    if (op == QLatin1String("organization.sharing-cancel")) {
        if (!anyMember(s.role) || !s.data.value(QStringLiteral("shareId")).isText()
            || !s.data.value(QStringLiteral("rootId")).isText())
            fail("SECURITY: Invalid sharing cancellation statement");
        return OperationOutcome::Applied;
    }
    if (op == QLatin1String("grant.offer")) {
        // A recovery right needs an owner and an approval even in a personal replay, where other
        // offers need no role.
        const JsonValue rights = s.data.value(QStringLiteral("rights"));
        const bool recovery = rights.isList() && rights.toList().contains(JsonValue("recovery"));
        if ((!replay.personal && !anyMember(s.role)) || (recovery && s.role != kOwner))
            fail("SECURITY: Owner required to provision recovery custody");
        if (recovery)
            replay.validateApproval(claims, proof);
        return OperationOutcome::Applied;
    }
    // A rotation passes only with access protocol 2 or at least one custody transfer. Any other
    // keys.rotate matches no later row and throws.
    const JsonValue transfers = s.data.value(QStringLiteral("custodyTransfers"));
    if (op == QLatin1String("keys.rotate")
        && (s.data.value(QStringLiteral("accessProtocol")) == JsonValue(2) || (transfers.isObject() && !transfers.toObject().isEmpty()))) {
        if (!replay.personal && !anyMember(s.role))
            fail("SECURITY: Inactive recovery custodian");
        // Every recipient an ordered key-access rotation names must get an envelope bound to a
        // rotated resource of this scope.
        if (s.data.value(QStringLiteral("accessProtocol")) == JsonValue(2))
            OrganizationSecurity::validateRotationRecipientInventory(replay.access, s.claims);
        return OperationOutcome::Applied;
    }
    if (op == QLatin1String("keys.rotation-fence"))
        return rotationFence(s);
    if (op == QLatin1String("grant.revoke"))
        return OperationOutcome::Applied;
    if (op == QLatin1String("invitation.create"))
        return invitationCreate(s);
    if (op == QLatin1String("invitation.accept") || op == QLatin1String("invitation.cancel"))
        return invitationAnswer(s);

    // The owner-only rows, and every operation the journal does not know.
    if (s.role != kOwner)
        fail("SECURITY: Statement signed by an identity that was not an owner at this authority revision");
    // The handlers from here on do not test the signer's role and depend on the gate above.
    if (op == QLatin1String("resource.write"))
        return rootCreation(s);
    if (op == QLatin1String("membership.change"))
        return membershipChange(s);
    if (op == QLatin1String("organization.sharing-policy"))
        return sharingPolicy(s);
    if (op == QLatin1String("membership.verify"))
        return memberVerification(s);
    // An unknown operation throws instead of being skipped, so a new one needs a row here before a
    // journal that contains it can be replayed.
    fail("Invalid operation in organization authority history");
}

}  // namespace quorvane
