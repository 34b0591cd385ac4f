// Organization governance, first slice: approval proposals and decisions, the security policy,
// membership changes, member suspension and restoration, and access revocations. Every statement
// passes the signed gate and a fresh authenticator code, must come from a member allowed to sign
// it, is checked against the organization's two-person approval rule while that rule is on, and
// is appended to the organization's authority journal in chain order.

#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"

#include "base/fingerprint.h"

#include <QCryptographicHash>
#include <QStringList>

namespace zrtest {

namespace {

// Takes signed governance statements and applies them to an organization's policy, proposals and
// member rows. Handlers start with checkGovernance, which may hand back an earlier answer, then
// check the statement and the signer's role, ask requireApproval where two people must agree, and
// journal through commitGovernance. Policy, proposal and member changes follow the commit, so a
// refusal on the way leaves them alone. A proposal moves from pending to approved or rejected, and
// an approved one becomes consumed once used. The Inspect methods read the same state under the
// core's mutex.
const QString kOwner = QStringLiteral("owner");

// Proposals may be made this far ahead, and judged with this much slack for signing time.
constexpr qint64 kMaxProposalLifetime = 86'700;
// With iat 1000, an expiry from 971 to 87700 is accepted: 1000 - 30 is already too early, and 1000
// + 86700 is the last value allowed.
constexpr qint64 kProposalSlack = 30;

// Rebuilds a value without the null members of its objects, at any depth, so that a field sent as
// null and a field left out give the same canonical text. Null elements of a list stay in place:
// {"a":null,"b":[null,1]} becomes {"b":[null,1]}.
JsonValue withoutNulls(const JsonValue& value)
{
    if (value.isList()) {
        JsonArray list;
        for (const JsonValue& element : value.toList())
            list.append(withoutNulls(element));
        return list;
    }
    if (!value.isObject())
        return value;
    JsonObject object;
    for (const auto& [key, member] : value.toObject()) {
        if (!member.isNull())
            object.insert(key, withoutNulls(member));
    }
    return object;
}

// The fields of a change that an approval binds.
QStringList boundFields(const QString& operation, const JsonObject& data)
{
    // targetHash picks these fields both from a proposal's target and from the final change, so
    // the names must fit both. A field missing from a list could change between approval and use
    // without the hash noticing.
    if (operation == QLatin1String("membership.change"))
        return {"scopeId", "identityId", "role"};
    if (operation == QLatin1String("organization.member-security")) {
        // Suspending binds the incident details as well, because openIncident is given the same
        // statement data. Lifting a suspension opens no incident and binds only the three basic
        // fields.
        if (data.value(QStringLiteral("suspended")) == JsonValue(true))
            return {"scopeId", "identityId", "suspended", "incidentId", "reason", "kind"};
        return {"scopeId", "identityId", "suspended"};
    }
    if (operation == QLatin1String("organization.security-policy"))
        return {"scopeId", "baseRevision", "twoPersonApproval", "requireTemporaryAccess", "maxTemporaryAccessHours",
                "accessReviewDays", "minimumRecoveryCustodians"};
    if (operation == QLatin1String("grant.offer"))
        return {"scopeId", "resourceId", "recipientId", "rights", "expiresAt", "teamId", "teamRevision"};
    if (operation == QLatin1String("organization.recovery-ownership")
        || operation == QLatin1String("organization.custody-reassign"))
        return {"scopeId", "resourceId", "identityId", "epoch", "baseRevision"};
    return {};
}

// Unpadded base64url SHA-256 of the canonical JSON of {operation, targetData}.
QString targetHash(const QString& operation, const JsonObject& data)
{
    JsonObject target;
    for (const QString& field : boundFields(operation, data)) {
        // A proposal with teamId null matches a change without teamId. Fields outside boundFields,
        // such as approvalId, do not enter the hash, so the final change can name its proposal and
        // still match the target that was approved.
        if (!data.value(field).isNull())
            target.insert(field, data.value(field));
    }
    const QString text = quorvane::canonicalJsonText(
        withoutNulls(JsonObject{{QStringLiteral("operation"), operation}, {QStringLiteral("targetData"), target}}));
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString codeOf(const QByteArray& body)
{
    const JsonValue decoded = quorvane::strictJsonDecodeUtf8(body, 24);
    return decoded[QStringLiteral("code")].textOr();
}

}  // namespace

JsonObject GovernanceState::defaultPolicy()
{
    // Revision 0 stands for a policy nobody has changed yet: the first change must name
    // baseRevision 0 and is stored as revision 1. A policy change also starts from these values
    // when it builds the new policy.
    return JsonObject{{QStringLiteral("revision"), 0},
                      {QStringLiteral("twoPersonApproval"), false},
                      {QStringLiteral("requireTemporaryAccess"), false},
                      {QStringLiteral("maxTemporaryAccessHours"), 168},
                      {QStringLiteral("accessReviewDays"), 90},
                      {QStringLiteral("minimumRecoveryCustodians"), 0}};
}

GovernanceState& ServerCore::governanceOf(const QString& organizationId)
{
    auto found = state.governance.find(organizationId);
    if (found == state.governance.end())
        found = state.governance.emplace(organizationId, GovernanceState{}).first;
    return found->second;
}

// Null means there is no row at all. A removed member still has a row with the role "removed", and
// a suspended one keeps its role, so callers must check both before they treat a row as an active
// member.
const MemberRow* ServerCore::memberRow(const QString& organizationId, const QString& identityId) const
{
    const auto members = state.members.find(organizationId);
    if (members == state.members.end())
        return nullptr;
    const auto row = members->second.find(identityId);
    return row == members->second.end() ? nullptr : &row->second;
}

// Callers must test again before they use the request: when it holds an answer, the scope and code
// checks below were skipped. The replay check comes first so that a repeated request gets its
// answer without another authenticator code.
SignedRequest ServerCore::checkGovernance(Exchange& exchange, const QString& operation, std::optional<Answer>& again)
{
    SignedRequest request = checkSigned(exchange, {operation});
    again = replayed(request);
    if (again)
        return request;
    // An account session signs for its own personal scope.
    const QString scope = exchange.organizationId.isEmpty() ? ownScope(exchange) : exchange.organizationId;
    // Compared as JSON values, so a missing or non-text scopeId fails too. The code check comes
    // after this, so a statement for the wrong scope is refused before a code is tried.
    if (request.data.value(QStringLiteral("scopeId")) != JsonValue(scope))
        refuse(403, "scope_mismatch", QStringLiteral("The statement names another organization"));
    AccountRow& account = accountOf(exchange.identityId);
    checkCode(account.codes, account.totpSecret, codeOf(exchange.body));
    return request;
}

// A signer without a member row counts as neither owner nor administrator. Suspension takes away
// both, so a suspended owner cannot sign the lifting of their own suspension.
void ServerCore::requireSignerRole(const Exchange& exchange, bool ownerOnly)
{
    const MemberRow* signer = memberRow(exchange.organizationId, exchange.identityId);
    const bool owner = signer && signer->role == kOwner && !signer->suspended;
    const bool admin = signer && signer->role == QLatin1String("admin") && !signer->suspended;
    if (ownerOnly ? !owner : !(owner || admin))
        refuse(403, ownerOnly ? "owner_required" : "forbidden",
               ownerOnly ? QStringLiteral("An active organization owner must sign this change")
                         : QStringLiteral("An active owner or administrator must sign this change"));
}

// Returns null when the two-person rule is off and the matching proposal when it is on; otherwise
// it refuses. Callers hand the result to consume after the commit, so that one approval serves one
// change.
ProposalRow* ServerCore::requireApproval(const Exchange& exchange, const SignedRequest& request)
{
    GovernanceState& governance = governanceOf(exchange.organizationId);
    // The policy in force decides, not the one being signed: turning the rule on needs no
    // approval, while turning it off does.
    if (!governance.policy.value(QStringLiteral("twoPersonApproval")).boolOr(false))
        return nullptr;
    const JsonValue approvalId = request.data.value(QStringLiteral("approvalId"));
    const auto found = approvalId.isText() ? governance.proposals.find(approvalId.toText()) : governance.proposals.end();
    // The proposer, not the approver, signs the final change. The hash is computed again from this
    // statement, so a proposal to make an owner an administrator does not cover making the same
    // owner a plain member. An expiry equal to now is already too late.
    if (found == governance.proposals.end() || found->second.state != QLatin1String("approved")
        || found->second.proposer != exchange.identityId || found->second.operation != request.op
        || found->second.targetHash != targetHash(request.op, request.data) || found->second.expiresAt <= now())
        refuse(403, "approval_required", QStringLiteral("This change needs an approved proposal of its exact target"));
    return &found->second;
}

namespace {

void consume(ProposalRow* approval)
{
    if (approval)
        approval->state = QStringLiteral("consumed");
}

}  // namespace

// Must run right after appendAuthorityStatement for the same scope, because it attaches the link
// to the last statement in the journal. Without a text link the journal stays as the append left
// it.
void ServerCore::linkPersonalStatement(const Exchange& exchange, const QString& scope)
{
    if (!exchange.organizationId.isEmpty())
        return;
    AuthorityJournal& journal = state.journals[scope];
    const JsonValue link = quorvane::strictJsonDecodeUtf8(exchange.body, 24)[QStringLiteral("authorityLink")];
    if (link.isText()) {
        journal.statements.back().insert(QStringLiteral("authorityLink"), link);
        // The link becomes the end of the chain, so the head has to be its hash.
        journal.head = crypto::proofHash(link.toText());
    }
}

Answer ServerCore::commitGovernance(const Exchange& exchange, const SignedRequest& request)
{
    const QString scope = exchange.organizationId.isEmpty() ? ownScope(exchange) : exchange.organizationId;
    const DeviceRow* device = accountOf(exchange.identityId).device(exchange.deviceId);
    // The order matters: append, then link, and only then read revision and head. Read before the
    // link, the head in the answer would not be the one the journal ends up with.
    appendAuthorityStatement(scope, request, device ? device->certificate : QString());
    linkPersonalStatement(exchange, scope);
    const AuthorityJournal& journal = state.journals[scope];
    return commitSigned(request, JsonObject{{QStringLiteral("ok"), true},
                                            {QStringLiteral("authorityRevision"), journal.revision()},
                                            {QStringLiteral("authorityHead"), journal.head}});
}

Answer ServerCore::governanceAction(Exchange& exchange)
{
    const QString action = exchange.capture(0);
    const QString operation = QStringLiteral("organization.") + action;
    std::optional<Answer> again;
    const SignedRequest request = checkGovernance(exchange, operation, again);
    if (again)
        return *again;
    requireSignerRole(exchange, true);
    GovernanceState& governance = governanceOf(exchange.organizationId);
    const JsonObject& data = request.data;

    if (action == QLatin1String("approval.propose")) {
        const JsonValue id = data.value(QStringLiteral("id"));
        const JsonValue proposed = data.value(QStringLiteral("operation"));
        const JsonValue target = data.value(QStringLiteral("targetData"));
        const JsonValue expiresAt = data.value(QStringLiteral("expiresAt"));
        const qint64 issuedAt = request.payload.value(QStringLiteral("iat")).integerOr(0);
        if (!id.isText() || !proposed.isText() || !target.isObject() || !expiresAt.isInteger()
            || expiresAt.toInteger() <= issuedAt - kProposalSlack || expiresAt.toInteger() > issuedAt + kMaxProposalLifetime)
            refuse(400, "invalid_request", QStringLiteral("A proposal needs an id, an operation, a target and an expiry"));
        // A consumed, rejected or expired proposal still holds its id, since this lookup ignores
        // state and expiry.
        if (governance.proposals.count(id.toText()))
            refuse(409, "proposal_exists", QStringLiteral("This proposal id is taken"));
        Answer answer = commitGovernance(exchange, request);
        ProposalRow row;
        row.operation = proposed.toText();
        row.targetData = target.toObject();
        // The server computes the hash itself, in the same way requireApproval later does from the
        // change. Target fields that boundFields does not name are kept in targetData but are not
        // bound.
        row.targetHash = targetHash(row.operation, row.targetData);
        row.proposer = exchange.identityId;
        row.expiresAt = expiresAt.toInteger();
        governance.proposals[id.toText()] = row;
        return answer;
    }

    if (action == QLatin1String("approval.decide")) {
        const JsonValue id = data.value(QStringLiteral("id"));
        const auto found = id.isText() ? governance.proposals.find(id.toText()) : governance.proposals.end();
        if (found == governance.proposals.end())
            refuse(404, "proposal_not_found", QStringLiteral("No such proposal"));
        if (!data.value(QStringLiteral("approved")).isBool() || !data.value(QStringLiteral("reason")).isText())
            refuse(400, "invalid_request", QStringLiteral("A decision needs approved and a reason"));
        // Together with the owner check above, this is what makes the rule take two people: a
        // proposer who is an owner still cannot decide.
        if (found->second.proposer == exchange.identityId)
            refuse(403, "approver_is_proposer", QStringLiteral("A different owner must decide this proposal"));
        // The decision must repeat the stored target hash, so the approver signs for the exact
        // target. Once the state has left pending, a second decision gets 409, even if it agrees
        // with the first.
        if (found->second.state != QLatin1String("pending") || data.value(QStringLiteral("baseRevision")) != JsonValue(1)
            || data.value(QStringLiteral("targetHash")) != JsonValue(found->second.targetHash))
            refuse(409, "approval_conflict", QStringLiteral("The proposal changed or its target was not confirmed"));
        Answer answer = commitGovernance(exchange, request);
        found->second.state = data.value(QStringLiteral("approved")).toBool() ? QStringLiteral("approved")
                                                                               : QStringLiteral("rejected");
        found->second.approver = exchange.identityId;
        return answer;
    }

    // security-policy
    if (data.value(QStringLiteral("baseRevision")) != governance.policy.value(QStringLiteral("revision")))
        refuse(409, "policy_conflict", QStringLiteral("The security policy changed; review it again"));
    if (data.value(QStringLiteral("authorityProtocol")) != JsonValue(3))
        refuse(400, "authority_protocol_required", QStringLiteral("Policy changes are signed under authority protocol 3"));
    struct Bound {
        const char* key;
        qint64 low;
        qint64 high;
    };
    static const Bound kBounds[] = {
        {"maxTemporaryAccessHours", 1, 8760}, {"accessReviewDays", 1, 366}, {"minimumRecoveryCustodians", 0, 10}};
    for (const char* key : {"twoPersonApproval", "requireTemporaryAccess"}) {
        if (data.contains(QString::fromLatin1(key)) && !data.value(QString::fromLatin1(key)).isBool())
            refuse(400, "invalid_policy", QStringLiteral("Invalid security policy field %1").arg(QString::fromLatin1(key)));
    }
    // The limits themselves are allowed: accessReviewDays 366 passes and 367 is refused. A field
    // that is left out is skipped, but one sent as null is refused.
    for (const Bound& bound : kBounds) {
        const JsonValue value = data.value(QString::fromLatin1(bound.key));
        if (data.contains(QString::fromLatin1(bound.key))
            && (!value.isInteger() || value.toInteger() < bound.low || value.toInteger() > bound.high))
            refuse(400, "invalid_policy", QStringLiteral("Invalid security policy field %1").arg(QString::fromLatin1(bound.key)));
    }
    ProposalRow* approval = requireApproval(exchange, request);
    Answer answer = commitGovernance(exchange, request);
    consume(approval);
    // Starts from the defaults and not from the policy in force, so a statement must carry each
    // setting it wants to keep: an accessReviewDays of 30 goes back to 90 if the next change
    // leaves it out.
    JsonObject policy = GovernanceState::defaultPolicy();
    for (const auto& [key, value] : policy) {
        if (key != QLatin1String("revision") && data.contains(key))
            policy.insert(key, data.value(key));
    }
    // baseRevision was found equal to the stored revision, so this moves it up by exactly one, for
    // example from 4 to 5. An approval bound to baseRevision 4 then no longer fits.
    policy.insert(QStringLiteral("revision"), data.value(QStringLiteral("baseRevision")).toInteger() + 1);
    policy.insert(QStringLiteral("authorityProtocol"), 3);
    governance.policy = policy;
    return answer;
}

Answer ServerCore::membershipChange(Exchange& exchange)
{
    std::optional<Answer> again;
    const SignedRequest request = checkGovernance(exchange, QStringLiteral("membership.change"), again);
    if (again)
        return *again;
    const JsonValue identity = request.data.value(QStringLiteral("identityId"));
    const QString role = request.data.value(QStringLiteral("role")).textOr();
    static const QStringList kRoles{kOwner, QStringLiteral("admin"), QStringLiteral("member"), QStringLiteral("removed")};
    if (!identity.isText() || !kRoles.contains(role))
        refuse(400, "invalid_request", QStringLiteral("A membership change names an identity and a role"));
    const MemberRow* target = memberRow(exchange.organizationId, identity.toText());
    // Covers both directions: making someone an owner and changing a present owner. Either needs
    // an owner's signature and, while the rule is on, an approval. An administrator alone may turn
    // another administrator into a member.
    const bool ownerChange = role == kOwner || (target && target->role == kOwner);
    requireSignerRole(exchange, ownerChange);
    ProposalRow* approval = ownerChange ? requireApproval(exchange, request) : nullptr;
    Answer answer = commitGovernance(exchange, request);
    consume(approval);
    // The index creates a row for an identity that had none. Only the role is written, so a
    // suspended member whose role changes stays suspended, and a removal keeps the row.
    state.members[exchange.organizationId][identity.toText()].role = role;
    return answer;
}

Answer ServerCore::memberSecurity(Exchange& exchange)
{
    std::optional<Answer> again;
    const SignedRequest request = checkGovernance(exchange, QStringLiteral("organization.member-security"), again);
    if (again)
        return *again;
    const JsonValue identity = request.data.value(QStringLiteral("identityId"));
    const JsonValue suspended = request.data.value(QStringLiteral("suspended"));
    if (!identity.isText() || !suspended.isBool())
        refuse(400, "invalid_request", QStringLiteral("A member-security change names an identity and suspended"));
    const MemberRow* target = memberRow(exchange.organizationId, identity.toText());
    if (!target || target->role == QLatin1String("removed"))
        refuse(404, "member_not_found", QStringLiteral("No such member"));
    // Suspending a member who is not an owner needs no approval, so it can take effect at once.
    // Lifting a suspension, or suspending an owner, needs one while the rule is on.
    const bool sensitive = !suspended.toBool() || target->role == kOwner;
    requireSignerRole(exchange, target->role == kOwner);
    ProposalRow* approval = sensitive ? requireApproval(exchange, request) : nullptr;
    Answer answer = commitGovernance(exchange, request);
    consume(approval);
    state.members[exchange.organizationId][identity.toText()].suspended = suspended.toBool();
    if (suspended.toBool())
        openIncident(exchange.organizationId, request.data);
    return answer;
}

Answer ServerCore::accessRevoke(Exchange& exchange)
{
    std::optional<Answer> again;
    const SignedRequest request = checkGovernance(exchange, QStringLiteral("organization.access-revoke"), again);
    if (again)
        return *again;
    if (!request.data.value(QStringLiteral("identityId")).isText()
        || !request.data.value(QStringLiteral("resourceId")).isText())
        refuse(400, "invalid_request", QStringLiteral("An access revocation names an identity and a resource"));
    requireSignerRole(exchange, false);
    // The revocation is only journaled here; no grant or member row changes.
    return commitGovernance(exchange, request);
}

JsonArray Inspect::journal(const QString& scopeId) const
{
    std::lock_guard lock(m_core->mutex);
    JsonArray statements;
    const auto found = m_core->state.journals.find(scopeId);
    if (found != m_core->state.journals.end()) {
        for (const JsonObject& statement : found->second.statements)
            statements.append(statement);
    }
    return statements;
}

JsonObject Inspect::securityPolicy(const QString& organizationId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.governance.find(organizationId);
    // An organization without a row reads as the default policy. find is used instead of
    // governanceOf so that looking does not create a row.
    return found == m_core->state.governance.end() ? GovernanceState::defaultPolicy() : found->second.policy;
}

std::optional<QString> Inspect::proposalState(const QString& organizationId, const QString& proposalId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.governance.find(organizationId);
    if (found == m_core->state.governance.end())
        return std::nullopt;
    const auto proposal = found->second.proposals.find(proposalId);
    return proposal == found->second.proposals.end() ? std::nullopt : std::optional<QString>(proposal->second.state);
}

std::optional<bool> Inspect::memberSuspended(const QString& organizationId, const QString& identityId) const
{
    std::lock_guard lock(m_core->mutex);
    // memberRow takes no lock itself, so it can be called with the mutex held. Its pointer is read
    // before the lock is released.
    const MemberRow* row = m_core->memberRow(organizationId, identityId);
    return row ? std::optional<bool>(row->suspended) : std::nullopt;
}

}  // namespace zrtest
