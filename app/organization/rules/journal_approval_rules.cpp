// The replay's own rules on approvals, containment and the pending cutover, and the accessors of
// its working state.
#include "app/organization/rules/authority_replay_state.h"

#include "app/organization/authority/authority_journal.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rules/organization_security.h"
#include "base/errors.h"
#include "base/json_maps.h"

namespace quorvane {

namespace {

const QString kRoles = QStringLiteral("roles");
const QString kSuspended = QStringLiteral("suspended");
const QString kOwner = QStringLiteral("owner");
const QString kData = QStringLiteral("data");

}  // namespace

AuthorityReplay::AuthorityReplay(OrganizationConnections& connections, OrganizationAccess& access, JsonObject document,
                                 QString authority, QString self)
    : connections(connections),
      access(access),
      document(std::move(document)),
      scope(access.organizationId),
      authority(std::move(authority)),
      self(std::move(self)),
      personal(access.personal()),
      lockGeneration(connections.lockGeneration()),
      generation(access.generation),
      record(AuthorityJournal::emptyRecord(this->authority))
{
}

void AuthorityReplay::guard() const
{
    guardWorkspace(connections, &access, lockGeneration, generation);
}

qint64 AuthorityReplay::position() const
{
    return record.value(QStringLiteral("revision")).integerOr(0);
}

JsonValue AuthorityReplay::head() const
{
    return record.value(QStringLiteral("head"));
}

JsonObject& AuthorityReplay::map(const QString& key)
{
    JsonValue* slot = record.find(key);
    if (!slot || !slot->isObject()) {
        record.insert(key, JsonObject());
        slot = record.find(key);
    }
    return slot->toObject();
}

JsonArray& AuthorityReplay::list(const QString& key)
{
    JsonValue* slot = record.find(key);
    if (!slot || !slot->isList()) {
        record.insert(key, JsonArray());
        slot = record.find(key);
    }
    return slot->toList();
}

QString AuthorityReplay::roleOf(const QString& identity) const
{
    return record.value(kRoles)[identity].textOr();
}

bool AuthorityReplay::isSuspended(const QString& identity) const
{
    const JsonValue* suspended = record.find(kSuspended);
    return suspended && suspended->isObject() && suspended->toObject().contains(identity);
}

bool AuthorityReplay::isRefused(const QString& identity) const
{
    const JsonValue* refused = record.find(QStringLiteral("refusedMembers"));
    return refused && refused->isList() && refused->toList().contains(JsonValue(identity));
}

QStringList AuthorityReplay::activeOwners() const
{
    QStringList owners;
    for (const auto& [identity, role] : mapIn(record, kRoles)) {
        if (role == JsonValue(kOwner) && !isSuspended(identity))
            owners.append(identity);
    }
    return owners;
}

QStringList AuthorityReplay::activeAdministrators() const
{
    QStringList administrators;
    for (const auto& [identity, role] : mapIn(record, kRoles)) {
        if ((role == JsonValue(kOwner) || role == JsonValue("admin")) && !isSuspended(identity))
            administrators.append(identity);
    }
    return administrators;
}

bool AuthorityReplay::twoPersonApproval() const
{
    return record.value(QStringLiteral("securityPolicy"))[QStringLiteral("twoPersonApproval")] == JsonValue(true);
}

void AuthorityReplay::pinAtPosition(const QString& key)
{
    if (record.value(key).isNull())
        record.insert(key, position());
}

void AuthorityReplay::enforcePendingCutover()
{
    if (!cutover)
        return;
    const JsonValue data = cutover->value(kData);
    if (data[QStringLiteral("authorityRevision")] != JsonValue(position()))
        return;
    // The cutover was signed at this position: the served chain must stand exactly where this
    // device stood, or the server forked the history behind this device's upgrade.
    if (data[QStringLiteral("authorityPrevious")] != head() || roleOf(cutover->value(QStringLiteral("iss")).textOr()) != kOwner)
        throw StateError(QStringLiteral("SECURITY: Pending authorization cutover was forked"));
    cutoverReached = true;
    strict = true;
    pinAtPosition(QStringLiteral("strictOwnerReductionFrom"));
    pinAtPosition(QStringLiteral("approvalBindingRevision"));
}

void AuthorityReplay::validateApproval(const JsonObject& claims, const QString& proof)
{
    const JsonValue approvalId = claims.value(kData)[QStringLiteral("approvalId")];
    JsonObject& proposals = map(QStringLiteral("proposals"));
    // The proposal as it stood before the check marks it consumed.
    const JsonValue proposal = approvalId.isText() ? proposals.value(approvalId.toText()) : JsonValue();
    const JsonObject& roles = mapIn(record, kRoles);
    const JsonObject& suspended = mapIn(record, kSuspended);
    OrganizationSecurity::validateGovernanceApproval(securityPolicy(), proposals, roles, suspended, claims, true);
    if (!twoPersonApproval() || !proposal.isObject() || proposal[QStringLiteral("targetBound")] == JsonValue(true))
        return;
    const qint64 next = position() + 1;
    unboundApprovals.append(next);
    const bool acceptedBefore = storedJournal[QStringLiteral("accepted")].isObject()
        && storedJournal[QStringLiteral("accepted")].toObject().contains(proof);
    const JsonValue reviewed = reviewedHead[QStringLiteral("revision")];
    if (!acceptedBefore && !(reviewed.isInteger() && reviewed.toInteger() >= next))
        unreviewedApprovals.append(next);
}

bool AuthorityReplay::restorationContainmentIgnored(const QString& identity, const JsonValue& position) const
{
    const JsonValue recorded = ignoredContainments.value(identity);
    return recorded.isInteger() && position.isInteger() && position.toInteger() >= recorded.toInteger()
        && !isSuspended(identity);
}

void AuthorityReplay::dropVerifications(const QString& identity, bool own, bool signedBy)
{
    JsonObject& verifications = map(QStringLiteral("verifications"));
    if (own)
        verifications.remove(identity);
    if (!signedBy)
        return;
    for (const QString& key : verifications.keys()) {
        if (verifications.value(key)[QStringLiteral("claims")][QStringLiteral("iss")] == JsonValue(identity))
            verifications.remove(key);
    }
}

void AuthorityReplay::invalidateInvitations(const QString& identity)
{
    for (const QString& id : invitations.keys()) {
        JsonObject invitation = invitations.value(id).toObject();
        if (invitation.value(QStringLiteral("iss")) == JsonValue(identity)
            || invitation.value(kData)[QStringLiteral("recipientId")] == JsonValue(identity)) {
            invitation.insert(QStringLiteral("_invalidated"), true);
            invitations.insert(id, invitation);
        }
    }
}

}  // namespace quorvane
