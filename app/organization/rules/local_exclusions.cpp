#include "app/organization/rules/local_exclusions.h"

#include "app/core/domain.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/authority/authority_journal.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/rules/organization_security.h"
#include "app/organization/rules/signing_device.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"

namespace quorvane {

namespace {

const QString kLocalExclusions = QStringLiteral("localExclusions");
const QString kWithdrawnExclusions = QStringLiteral("withdrawnExclusions");
const QString kMembershipChange = QStringLiteral("membership.change");
const QString kMemberSecurity = QStringLiteral("organization.member-security");
const QString kAccessRevoke = QStringLiteral("organization.access-revoke");
const QString kIdentityId = QStringLiteral("identityId");
const QString kAuthorityRevision = QStringLiteral("authorityRevision");
const QString kProof = QStringLiteral("proof");
const QString kProofHash = QStringLiteral("proofHash");
const QString kCertificate = QStringLiteral("certificate");

std::optional<QString> certificateText(const JsonValue& certificate)
{
    if (!certificate.isText())
        return std::nullopt;
    return certificate.toText();
}

bool keptOperation(const QString& operation)
{
    return operation == kMembershipChange || operation == kMemberSecurity || operation == kAccessRevoke;
}

// The endpoint a retried exclusion is posted to; empty for any other operation.
QString retryEndpoint(const QString& operation)
{
    if (operation == kMembershipChange)
        return QStringLiteral("/v1/memberships");
    if (operation == kMemberSecurity)
        return QStringLiteral("/v1/organizations/member-security");
    if (operation == kAccessRevoke)
        return QStringLiteral("/v1/organizations/access-revoke");
    return {};
}

JsonObject exclusionsOf(const OrganizationAccess& access)
{
    const JsonValue exclusions = access.trust ? access.trust->value(kLocalExclusions) : JsonValue();
    return exclusions.isObject() ? exclusions.toObject() : JsonObject();
}

// The map under `key` of the loaded trust document, made an empty one when absent.
JsonObject& trustMap(OrganizationAccess& access, const QString& key)
{
    JsonValue* slot = access.trust->find(key);
    if (!slot || !slot->isObject()) {
        access.trust->insert(key, JsonObject());
        slot = access.trust->find(key);
    }
    return slot->toObject();
}

}  // namespace

QCoro::Task<> OrganizationSecurity::rememberSignedExclusion(OrganizationConnections& connections,
                                                            OrganizationAccess* access, QString operation,
                                                            QString token, JsonValue certificate)
{
    if (access->personal() || !keptOperation(operation))
        co_return;
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    // Built before the co_await: GCC 12 destroys a conditional's temporaries twice inside one.
    const std::optional<QString> signingCertificate = certificateText(certificate);
    const JsonObject claims = co_await OrganizationSharing::verifyAction(connections, access, token, signingCertificate);
    guardWorkspace(connections, access, lockGeneration, generation);
    const JsonObject data = claims.value(QStringLiteral("data")).toObject();
    if (claims.value(QStringLiteral("op")) != JsonValue(operation)
        || data.value(QStringLiteral("scopeId")) != JsonValue(access->organizationId)
        || claims.value(QStringLiteral("iss")) != JsonValue(OrganizationSharing::identityId(connections, *access)))
        throw StateError(QStringLiteral("Invalid local exclusion signature"));
    // A role change other than removal, and a restoration, exclude nobody.
    if ((operation == kMembershipChange && data.value(QStringLiteral("role")) != JsonValue("removed"))
        || (operation == kMemberSecurity && data.value(QStringLiteral("suspended")) != JsonValue(true)))
        co_return;
    if (!data.value(kAuthorityRevision).isInteger())
        throw StateError(QStringLiteral("A local exclusion must include its signed authority position"));

    co_await OrganizationTrust::loadTrust(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
    trustMap(*access, kLocalExclusions)
        .insert(token, JsonObject{{QStringLiteral("op"), operation},
                                  {QStringLiteral("data"), data},
                                  {kProof, token},
                                  {kCertificate, certificate}});
    access->rightsCache.clear();
    co_await OrganizationTrust::saveTrust(connections, access);
}

bool OrganizationSecurity::memberSuspended(const OrganizationAccess& access, const QString& identityId)
{
    const JsonValue suspended = AuthorityJournal::journalOf(access)[QStringLiteral("suspended")];
    return suspended.isObject() && suspended.toObject().contains(identityId);
}

bool OrganizationSecurity::activeOrganizationMember(const OrganizationAccess& access, const QString& identityId)
{
    if (access.personal())
        return true;
    if (locallyExcluded(access, identityId) || memberSuspended(access, identityId))
        return false;
    const QString role = AuthorityJournal::journalOf(access)[QStringLiteral("roles")][identityId].textOr();
    return role == QLatin1String("owner") || role == QLatin1String("admin") || role == QLatin1String("member");
}

bool OrganizationSecurity::locallyExcluded(const OrganizationAccess& access, const QString& identityId,
                                           const std::optional<QString>& resourceId)
{
    for (const auto& [proof, entry] : exclusionsOf(access)) {
        const JsonValue data = entry[QStringLiteral("data")];
        if (data[kIdentityId] != JsonValue(identityId))
            continue;
        if (entry[QStringLiteral("op")] != JsonValue(kAccessRevoke))
            return true;
        const JsonValue revoked = data[QStringLiteral("resourceId")];
        if (resourceId && revoked.isText()
            && (recoveryCovers(access, revoked.toText(), *resourceId)
                || recoveryCovers(access, *resourceId, revoked.toText())))
            return true;
    }
    return false;
}

JsonArray OrganizationSecurity::pendingExclusions(const OrganizationAccess& access)
{
    JsonArray pending;
    for (const auto& [proof, entry] : exclusionsOf(access)) {
        JsonObject view = entry.isObject() ? entry.toObject() : JsonObject();
        view.insert(kProof, proof);
        view.insert(kProofHash, authorityProofHash(proof));
        pending.append(view);
    }
    return pending;
}

bool OrganizationSecurity::canWithdrawSignedExclusion(OrganizationConnections& connections,
                                                      const OrganizationAccess& access, const JsonObject& exclusion)
{
    const JsonValue proof = exclusion.value(kProof);
    if (!proof.isText())
        return false;
    JsonObject claims;
    try {
        claims = OrganizationSharing::payload(proof.toText());
    } catch (const std::exception&) {
        return false;
    }
    QString self;
    try {
        self = OrganizationSharing::identityId(connections, access);
    } catch (const StateError&) {
        return false;
    }
    const JsonValue data = claims.value(QStringLiteral("data"));
    // Only its creator may withdraw it, and only the statement the entry describes.
    if (claims.value(QStringLiteral("iss")) != JsonValue(self)
        || claims.value(QStringLiteral("op")) != exclusion.value(QStringLiteral("op"))
        || data[QStringLiteral("scopeId")] != JsonValue(access.organizationId)
        || data[kIdentityId] != exclusion.value(QStringLiteral("data"))[kIdentityId])
        return false;
    const JsonValue signedAt = data[kAuthorityRevision];
    const qint64 revision = AuthorityJournal::journalOf(access)[QStringLiteral("revision")].integerOr(-1);
    // The verified journal must have moved past the signed position without taking it.
    if (!signedAt.isInteger() || revision <= signedAt.toInteger())
        return false;
    return !OrganizationAuthority::authorityStatementAccepted(access, proof.toText());
}

QCoro::Task<> OrganizationSecurity::retrySignedExclusion(OrganizationConnections& connections,
                                                         OrganizationAccess* access, QString proofHash, QString code)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    guardWorkspace(connections, access, lockGeneration, generation);
    co_await OrganizationTrust::loadAuthorization(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);

    std::optional<JsonObject> entry;
    for (const JsonValue& pending : pendingExclusions(*access)) {
        if (pending[kProofHash] == JsonValue(proofHash)) {
            entry = pending.toObject();
            break;
        }
    }
    if (!entry)
        co_return;
    const QString self = OrganizationSharing::identityId(connections, *access);
    const QString role = AuthorityJournal::journalOf(*access)[QStringLiteral("roles")][self].textOr();
    if ((role != QLatin1String("owner") && role != QLatin1String("admin")) || !activeOrganizationMember(*access, self))
        throw StateError(QStringLiteral("An active owner or administrator must retry this restriction. Its creator may "
                                        "withdraw it after authenticated nonapplication is proven."));
    const QString operation = entry->value(QStringLiteral("op")).textOr();
    const QString endpoint = retryEndpoint(operation);
    if (endpoint.isEmpty())
        throw StateError(QStringLiteral("Unsupported pending restriction"));

    const JsonObject device = co_await signingDevice(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
    // The same restriction, naming the journal position as it is now.
    JsonObject data = entry->value(QStringLiteral("data")).toObject();
    for (const auto& [key, value] : OrganizationAuthority::authorityBase(*access))
        data.insert(key, value);
    JsonObject body = co_await signWithDevice(connections, access, device, operation, data);
    guardWorkspace(connections, access, lockGeneration, generation);
    const QString token = body.value(QStringLiteral("signed")).textOr();
    OrganizationAuthority::requireSecurityStatementFits(*access, operation, token);
    co_await rememberSignedExclusion(connections, access, operation, token, device.value(kCertificate));
    guardWorkspace(connections, access, lockGeneration, generation);

    body.insert(QStringLiteral("code"), code);
    OrganizationRequestOptions options;
    options.method = QStringLiteral("POST");
    options.body = std::move(body);
    co_await connections.request(access, endpoint, std::move(options));
    co_await OrganizationTrust::loadAuthorization(connections, access);
}

QCoro::Task<> OrganizationSecurity::cancelSignedExclusion(OrganizationConnections& connections,
                                                          OrganizationAccess* access, QString proofHash,
                                                          QString confirmedIdentityId, QString reason)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    guardWorkspace(connections, access, lockGeneration, generation);
    co_await OrganizationTrust::loadAuthorization(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);

    std::optional<std::pair<QString, JsonObject>> found;
    for (const auto& [proof, stored] : exclusionsOf(*access)) {
        if (authorityProofHash(proof) == proofHash && stored.isObject()) {
            found.emplace(proof, stored.toObject());
            break;
        }
    }
    if (!found)
        co_return;
    const QString proof = found->first;
    JsonObject entry = found->second;
    entry.insert(kProof, proof);
    if (!canWithdrawSignedExclusion(connections, *access, entry))
        throw StateError(QStringLiteral(
            "Withdrawal needs a verified authority head beyond the original signed position without that request. "
            "Refresh or have an active administrator advance the journal; pending exclusions remain in force."));
    const std::optional<QString> storedCertificate = certificateText(entry.value(kCertificate));
    co_await OrganizationSharing::verifyAction(connections, access, proof, storedCertificate);
    guardWorkspace(connections, access, lockGeneration, generation);
    const QString excluded = entry.value(QStringLiteral("data"))[kIdentityId].textOr();
    const QString why = reason.trimmed();
    if (confirmedIdentityId != excluded || excluded.isEmpty() || why.isEmpty())
        throw StateError(QStringLiteral("Confirm the full Identity ID and why this pending request is withdrawn"));

    const JsonObject device = co_await signingDevice(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
    JsonObject data{{QStringLiteral("scopeId"), access->organizationId},
                    {kProofHash, proofHash},
                    {kIdentityId, excluded},
                    {QStringLiteral("reason"), why}};
    for (const auto& [key, value] : OrganizationAuthority::authorityBase(*access))
        data.insert(key, value);
    // Never sent to the server: the signed record of why this device lifted its own restriction.
    const JsonObject withdrawal =
        co_await signWithDevice(connections, access, device, QStringLiteral("local.exclusion.withdraw"), data);
    guardWorkspace(connections, access, lockGeneration, generation);

    trustMap(*access, kWithdrawnExclusions)
        .insert(proofHash, JsonObject{{QStringLiteral("intent"), found->second},
                                      {QStringLiteral("withdrawalProof"), withdrawal.value(QStringLiteral("signed"))},
                                      {kCertificate, device.value(kCertificate)}});
    trustMap(*access, kLocalExclusions).remove(proof);
    access->rightsCache.clear();
    co_await OrganizationTrust::saveTrust(connections, access);
}

}  // namespace quorvane
