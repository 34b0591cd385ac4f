// Organization management, signed changes: the one road on which an administrative change is
// checked, signed, recorded and posted. The checks run in a fixed order and every refusal comes
// before signing, so a refused change leaves no statement and no pending exclusion behind;
// exclusions and a policy cutover are recorded before the post, so they hold even when the post
// fails. Interface thread only.

#include "app/organization/management/organization_management_api.h"

#include "app/organization/authority/authority_journal.h"
#include "app/organization/authority/governance_approvals.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/authority/security_policy.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rotation/share_offers.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/rules/local_exclusions.h"
#include "app/organization/rules/signing_device.h"
#include "app/organization/sharing/grants.h"
#include "app/organization/sharing/member_directory.h"
#include "base/errors.h"

#include <QSet>

namespace quorvane {

namespace {

const QString kMembershipChange = QStringLiteral("membership.change");
const QString kMemberSecurity = QStringLiteral("organization.member-security");
const QString kAccessRevoke = QStringLiteral("organization.access-revoke");
const QString kSecurityPolicy = QStringLiteral("organization.security-policy");
const QString kTeamUpdate = QStringLiteral("organization.team.update");
const QString kPropose = QStringLiteral("organization.approval.propose");
const QString kDecide = QStringLiteral("organization.approval.decide");
const QString kIdentityId = QStringLiteral("identityId");
const QString kSuspended = QStringLiteral("suspended");
const QString kRole = QStringLiteral("role");
const QString kBaseRevision = QStringLiteral("baseRevision");
const QString kRevision = QStringLiteral("revision");
const QString kIncidentId = QStringLiteral("incidentId");
const QString kMemberIds = QStringLiteral("memberIds");
const QString kOperation = QStringLiteral("operation");
const QString kTargetData = QStringLiteral("targetData");
const QString kScopeId = QStringLiteral("scopeId");

QString textOf(const JsonValue& value)
{
    return value.isText() ? value.toText() : jsonEncode(value);
}

bool nonNegativeWhole(const JsonValue& value)
{
    return value.isInteger() && value.toInteger() >= 0;
}

// Whether walking up from `startId` through "parentId" reaches `coverId` in the report's
// resources: a restricted resource, an unknown id or a loop ends the walk without success.
bool covers(const QHash<QString, JsonObject>& resources, const QString& coverId, const QString& startId)
{
    QSet<QString> seen;
    QString current = startId;
    for (;;) {
        if (current == coverId)
            return true;
        if (seen.contains(current))
            return false;
        seen.insert(current);
        const auto resource = resources.constFind(current);
        if (resource == resources.cend() || resource->value(QStringLiteral("restricted")) == JsonValue(true))
            return false;
        const JsonValue parent = resource->value(QStringLiteral("parentId"));
        if (parent.isNull())
            return false;
        current = textOf(parent);
    }
}

}  // namespace

namespace OrganizationSecurity {

QCoro::Task<> acceptRecoveryCustody(OrganizationConnections& connections, OrganizationAccess* access, JsonObject grant)
{
    co_await OrganizationSharing::respondShare(connections, access, std::move(grant), true);
}

}  // namespace OrganizationSecurity

QString OrganizationManagementApi::identityBinding(const QString& identityId) const
{
    JsonObject row;
    for (const JsonValue& member : m_access.members) {
        if (member[kIdentityId] == JsonValue(identityId)) {
            row = member.toObject();
            break;
        }
    }
    const JsonObject binding{
        {kIdentityId, identityId},
        {QStringLiteral("displayName"), row.value(QStringLiteral("displayName"))},
        {QStringLiteral("username"), row.value(QStringLiteral("username"))},
        {kRevision, row.value(QStringLiteral("profileRevision"))},
        {QStringLiteral("active"), row.value(QStringLiteral("active"))},
        {kSuspended, OrganizationSecurity::memberSuspended(m_access, identityId)},
        {QStringLiteral("verified"), m_access.verifiedMembers.contains(identityId)},
    };
    return strictJsonEncode(binding);
}

QCoro::Task<> OrganizationManagementApi::refreshMembers()
{
    co_await OrganizationVerification::loadMembers(m_connections, &m_access);
}

QCoro::Task<> OrganizationManagementApi::validateIdentityConsent(IdentityConsent consent)
{
    if (consent.isEmpty())
        co_return;
    const qint64 lockGeneration = m_connections.lockGeneration();
    const qint64 generation = m_access.generation;
    OrganizationAccess* access = &m_access;
    co_await refreshMembers();
    guardWorkspace(m_connections, access, lockGeneration, generation);
    // The whole binding is compared: a member whose name, profile, standing or verification
    // changed since the user confirmed them is someone the user has not reviewed.
    for (auto entry = consent.cbegin(); entry != consent.cend(); ++entry) {
        if (entry.value() != identityBinding(entry.key()))
            throw StateError(QStringLiteral("The selected member changed. Review and confirm their identity again."));
    }
}

bool OrganizationManagementApi::directorySuspended(const QString& identityId) const
{
    for (const JsonValue& member : m_access.members)
        if (member[kIdentityId] == JsonValue(identityId))
            return member[kSuspended] == JsonValue(true);
    return false;
}

bool OrganizationManagementApi::cutoverExempt(const QString& operation, const JsonObject& data) const
{
    JsonValue proposed;
    JsonValue target;
    if (operation == kPropose) {
        proposed = data.value(kOperation);
        target = data.value(kTargetData);
    } else if (operation == kDecide) {
        const JsonObject approval = verifiedApproval(textOf(data.value(QStringLiteral("id"))));
        proposed = approval.value(kOperation);
        target = approval.value(kTargetData);
    } else {
        return OrganizationSecurity::preCutoverContainment(operation, data);
    }
    return proposed.isText() && target.isObject()
        && OrganizationSecurity::preCutoverContainment(proposed.toText(), target.toObject());
}

void OrganizationManagementApi::requireJournalConsistency(const QString& operation, const JsonObject& data) const
{
    const JsonValue record = AuthorityJournal::journalOf(m_access);
    if (!record.isObject())
        return;
    const JsonObject& journal = record.toObject();

    if (operation == kTeamUpdate) {
        const JsonValue id = data.value(QStringLiteral("id"));
        const JsonValue ignored = journal.value(QStringLiteral("ignoredTeams"));
        if (ignored.isList() && ignored.toList().contains(id) && data.value(QStringLiteral("deleted")) == JsonValue(true)) {
            const JsonValue members = data.value(kMemberIds);
            if (!nonNegativeWhole(data.value(kBaseRevision)) || !members.isList() || !members.toList().isEmpty())
                throw StateError(QStringLiteral("Retiring this team may only sign an empty membership at the revision "
                                                "the server reports. Refresh the organization; no statement was signed."));
            return;
        }
        const JsonValue revision = journal.value(QStringLiteral("teams"))[textOf(id)][kRevision];
        const qint64 journalRevision = revision.isInteger() ? revision.toInteger() : 0;
        if (data.value(kBaseRevision) != JsonValue(journalRevision) || !data.value(kMemberIds).isList())
            throw StateError(QStringLiteral("This team changed in the verified organization journal (revision %1). "
                                            "Refresh the organization and review it again; no statement was signed.")
                                 .arg(journalRevision));
        return;
    }

    if (operation == kSecurityPolicy) {
        const JsonValue revision = journal.value(QStringLiteral("securityPolicy"))[kRevision];
        const JsonValue journalRevision = revision.isNull() ? JsonValue(0) : revision;
        if (data.value(kBaseRevision) != journalRevision)
            throw StateError(QStringLiteral("The organization security policy changed in the verified journal "
                                            "(revision %1). Refresh the organization and review it again; no "
                                            "statement was signed.")
                                 .arg(textOf(journalRevision)));
        return;
    }

    if (operation != kMemberSecurity)
        return;
    const QString target = textOf(data.value(kIdentityId));
    if (data.value(kSuspended) == JsonValue(true)) {
        const JsonValue refused = journal.value(QStringLiteral("refusedMembers"));
        if (refused.isList() && refused.toList().contains(JsonValue(target)))
            return;
        const JsonValue roles = journal.value(QStringLiteral("roles"));
        const QString targetRole = roles[target].textOr();
        const QString ownRole = roles[OrganizationSharing::identityId(m_connections, m_access)].textOr();
        // An administrator may contain a plain member; containing an owner or administrator
        // takes an owner.
        const bool current = targetRole == QLatin1String("owner") || targetRole == QLatin1String("admin")
            || targetRole == QLatin1String("member");
        if (!current || !(ownRole == QLatin1String("owner") || targetRole == QLatin1String("member")))
            throw StateError(QStringLiteral("SECURITY: This identity is not a current member of the verified "
                                            "organization journal, or its role needs an owner. No suspension was "
                                            "signed."));
        return;
    }
    const JsonValue* suspended = journal.find(kSuspended);
    const JsonValue* entry = suspended && suspended->isObject() ? suspended->toObject().find(target) : nullptr;
    const JsonValue incident = data.value(kIncidentId);
    if (entry) {
        const JsonValue journaled = (*entry)[kIncidentId];
        if (!incident.isText() || (journaled.isText() && journaled != incident))
            throw StateError(QStringLiteral("Restoration must name the journaled suspension incident. Refresh the "
                                            "organization; no statement was signed."));
        return;
    }
    if (!directorySuspended(target) || !incident.isText())
        throw StateError(QStringLiteral("This member is not suspended in the verified organization journal. Refresh "
                                        "the organization; no statement was signed."));
}

QCoro::Task<JsonObject> OrganizationManagementApi::mutate(QString operation, JsonObject data, QString code,
                                                          ManagementMutation options)
{
    OrganizationConnections& connections = m_connections;
    OrganizationAccess* access = &m_access;
    // 1. Everything below is judged for the session and vault unlock this change started in.
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    guardWorkspace(connections, access, lockGeneration, generation);

    // 2. The checks read the journal as this device verified it just now.
    co_await OrganizationTrust::loadAuthorization(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);

    // 3. and 4.
    requireJournalConsistency(operation, data);
    if (!cutoverExempt(operation, data))
        OrganizationSecurity::requireCurrentAuthorityProtocol(*access);

    // 5. A membership change must be bound to the member the user reviewed.
    const QString target = textOf(data.value(kIdentityId));
    if (operation == kMembershipChange && !options.identityConsent.contains(target))
        throw StateError(QStringLiteral("SECURITY: This membership change was not bound to the member whose identity "
                                        "was reviewed. Reopen the member, confirm their full Identity ID and try "
                                        "again; no statement was signed."));

    // 6.
    co_await validateIdentityConsent(options.identityConsent);
    guardWorkspace(connections, access, lockGeneration, generation);

    // 7. A decision binds the proposal exactly as the journal holds it now.
    if (operation == kDecide) {
        const JsonObject proposal = verifiedApproval(textOf(data.value(QStringLiteral("id"))));
        if (proposal.value(QStringLiteral("state")) != JsonValue("pending")
            || proposal.value(kRevision) != data.value(kBaseRevision)
            || proposal.value(QStringLiteral("targetHash")) != data.value(QStringLiteral("targetHash")))
            throw StateError(QStringLiteral("This proposal changed or its exact target was not confirmed. Refresh and "
                                            "review it again."));
    }

    // 8. Owner quorum of older organizations.
    const bool reducesOwners = (operation == kMemberSecurity && data.value(kSuspended) == JsonValue(true))
        || (operation == kMembershipChange && data.value(kRole) != JsonValue("owner"));
    if (reducesOwners && access->activeOwners.contains(target) && access->activeOwners.size() <= 2) {
        const JsonValue policy = AuthorityJournal::journalOf(*access)[QStringLiteral("securityPolicy")];
        if (policy[QStringLiteral("twoPersonApproval")] == JsonValue(true)
            && policy[QStringLiteral("unilateralOwnerContainment")] == JsonValue(true))
            throw StateError(QStringLiteral("This older organization has unapproved owner reductions. Obtain another "
                                            "owner approval to repair its security policy before reducing the "
                                            "remaining owner quorum. No pending exclusion was created."));
    }

    // 9. Sensitive approval.
    bool sensitive = operation == kSecurityPolicy || operation == QLatin1String("organization.recovery-ownership")
        || operation == QLatin1String("organization.custody-reassign");
    if (operation == kMembershipChange)
        sensitive = data.value(kRole) == JsonValue("owner")
            || OrganizationSecurity::ownerRoleChangeRequiresApproval(*access, data);
    if (operation == kMemberSecurity)
        sensitive = data.value(kSuspended) == JsonValue(false)
            || OrganizationSecurity::ownerSuspensionRequiresApproval(*access, data);
    if (sensitive) {
        JsonObject scoped = data;
        scoped.insert(kScopeId, access->organizationId);
        OrganizationSecurity::requireSensitiveApproval(connections, *access, operation, scoped);
    }

    // 10. and 11. A current custodian keeps the keys of what it holds: custody moves first.
    if (operation == kMembershipChange && data.value(kRole) == JsonValue("removed")) {
        const JsonObject report = co_await this->report();
        guardWorkspace(connections, access, lockGeneration, generation);
        for (const JsonObject& resource : managementRows(report.value(QStringLiteral("resources")))) {
            if (resource.value(QStringLiteral("deleted")) != JsonValue(true)
                && resource.value(QStringLiteral("custodianId")) == data.value(kIdentityId))
                throw StateError(QStringLiteral("Transfer custody or suspend the member before removing a current "
                                                "custodian. No pending exclusion was created."));
        }
    }
    if (operation == kAccessRevoke && OrganizationSecurity::activeOrganizationMember(*access, target)) {
        const JsonObject report = co_await this->report();
        guardWorkspace(connections, access, lockGeneration, generation);
        QHash<QString, JsonObject> resources;
        for (const JsonObject& resource : managementRows(report.value(QStringLiteral("resources"))))
            resources.insert(textOf(resource.value(QStringLiteral("id"))), resource);
        const QString revoked = textOf(data.value(QStringLiteral("resourceId")));
        for (auto resource = resources.cbegin(); resource != resources.cend(); ++resource) {
            if (resource->value(QStringLiteral("custodianId")) != data.value(kIdentityId))
                continue;
            if (covers(resources, resource.key(), revoked) || covers(resources, revoked, resource.key()))
                throw StateError(QStringLiteral("Transfer custody or suspend the member before revoking a current "
                                                "custodian. No pending exclusion was created."));
        }
    }

    // 12. A policy is signed under authority protocol 3 and only where the server enforces it.
    if (operation == kSecurityPolicy) {
        OrganizationSecurity::requireAuthorityProtocol3Server(*access);
        OrganizationSecurity::validatedSecurityPolicy(data);
        data.insert(QStringLiteral("authorityProtocol"), 3);
    }

    // 13. and 14.
    const JsonObject device = co_await OrganizationSecurity::signingDevice(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
    data.insert(kScopeId, access->organizationId);
    for (const auto& [key, value] : OrganizationAuthority::authorityBase(*access))
        data.insert(key, value);
    JsonObject body = co_await OrganizationSecurity::signWithDevice(connections, access, device, operation, data);
    guardWorkspace(connections, access, lockGeneration, generation);
    const QString token = body.value(QStringLiteral("signed")).textOr();
    const JsonValue certificate = device.value(QStringLiteral("certificate"));

    // 15. - 17. Recorded before the post: they hold even when the post fails.
    OrganizationAuthority::requireSecurityStatementFits(*access, operation, token);
    if (operation == kSecurityPolicy) {
        co_await OrganizationSecurity::rememberAuthorityCutover(connections, access, token, certificate.textOr());
        guardWorkspace(connections, access, lockGeneration, generation);
    }
    co_await OrganizationSecurity::rememberSignedExclusion(connections, access, operation, token, certificate);
    guardWorkspace(connections, access, lockGeneration, generation);

    // 18. and 19.
    const QString path = options.path ? *options.path : managementGovernancePath(operation);
    body.insert(QStringLiteral("code"), code);
    OrganizationRequestOptions post;
    post.method = QStringLiteral("POST");
    post.body = std::move(body);
    co_return co_await connections.request(access, path, std::move(post));
}

QCoro::Task<> OrganizationManagementApi::acceptRecovery(QString grantId)
{
    OrganizationConnections& connections = m_connections;
    OrganizationAccess* access = &m_access;
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    co_await OrganizationSharing::loadGrants(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
    std::optional<JsonObject> grant;
    for (const JsonValue& row : access->grants) {
        if (row[QStringLiteral("id")] == JsonValue(grantId)) {
            grant = row.toObject();
            break;
        }
    }
    const QString self = OrganizationSharing::identityId(connections, *access);
    const bool available = grant && grant->value(QStringLiteral("state")) == JsonValue("pending")
        && grant->value(QStringLiteral("active")) != JsonValue(false)
        && grant->value(QStringLiteral("recipientId")) == JsonValue(self)
        && grant->value(QStringLiteral("rights")).isList()
        && grant->value(QStringLiteral("rights")).toList().contains(JsonValue("recovery"));
    if (!available)
        throw StateError(QStringLiteral("This recovery offer is no longer available for this identity. Refresh the "
                                        "organization."));
    co_await OrganizationSecurity::acceptRecoveryCustody(connections, access, std::move(*grant));
}

}  // namespace quorvane
