#include "app/organization/rules/resource_creations.h"

#include "app/organization/authority/authority_journal.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/sharing_upgrade.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rules/author_rights.h"
#include "app/organization/rules/local_exclusions.h"
#include "app/organization/rules/organization_security.h"
#include "app/organization/rules/recovery_custody.h"

namespace quorvane {

namespace {

const QString kData = QStringLiteral("data");
const QString kProof = QStringLiteral("_proof");
const QString kParentId = QStringLiteral("parentId");
const QString kKind = QStringLiteral("kind");
const QString kRestricted = QStringLiteral("restricted");
const QString kAuthorityRevision = QStringLiteral("authorityRevision");
const QString kRecoveryOwnerships = QStringLiteral("recoveryOwnerships");

using OrganizationTrust::trustValue;

using OrganizationTrust::entriesOf;

QString neededRight(const JsonObject& creation)
{
    return creation.value(kData)[kKind] == JsonValue("record") ? QStringLiteral("addrecord")
                                                               : QStringLiteral("owner");
}

std::optional<qint64> integerOf(const JsonValue& value)
{
    return value.isInteger() ? std::optional<qint64>(value.toInteger()) : std::nullopt;
}

bool removedMember(const OrganizationAccess& access, const QString& identityId)
{
    const JsonValue removed = trustValue(access, QStringLiteral("removedMembers"));
    return removed.isObject() && removed.toObject().contains(identityId);
}

// The journal snapshot of `revision`, when it is a map whose head is `previous`.
bool snapshotMatches(const OrganizationAccess& access, qint64 revision, const JsonValue& previous)
{
    const JsonValue snapshot =
        AuthorityJournal::journalOf(access)[QStringLiteral("snapshots")][QString::number(revision)];
    return snapshot.isObject() && snapshot[QStringLiteral("head")] == previous;
}

// The rotation of step "rotation": the custodian of the resource's epoch, other than the creator,
// who holds ownership or recovery on the parent now, signed a key rotation (committed where it
// must be) that lists this very resource as the creation shaped it, at the resource's epoch.
QCoro::Task<bool> rotationEndorses(OrganizationConnections& connections, OrganizationAccess* access,
                                   JsonObject resource, JsonObject action, JsonObject creation)
{
    const QString resourceId = resource.value(QStringLiteral("id")).textOr();
    const JsonValue epoch = resource.value(QStringLiteral("epoch"));
    const JsonValue data = creation.value(kData);
    const std::optional<QString> custodian =
        OrganizationSecurity::custodianAtEpoch(*access, resourceId, epoch.toInteger());
    if (!custodian || JsonValue(*custodian) == creation.value(QStringLiteral("iss")))
        co_return false;
    const RightsSet parentRights =
        OrganizationTrust::authorRights(connections, *access, *custodian, data[kParentId].toText());
    if (!parentRights.contains(QStringLiteral("owner")) && !parentRights.contains(QStringLiteral("recovery")))
        co_return false;

    JsonObject statement;
    JsonValue token;
    if (action.value(QStringLiteral("op")) == JsonValue("keys.rotate")) {
        statement = action;
        token = resource.value(QStringLiteral("proof"));
    } else {
        token = resource.value(QStringLiteral("epochProof"));
        // The arguments are named before the wait: temporaries inside an awaited call are not
        // safe with every compiler this builds with.
        std::optional<QString> certificate;
        if (resource.value(QStringLiteral("epochCertificate")).isText())
            certificate = resource.value(QStringLiteral("epochCertificate")).toText();
        QString proof = token.textOr();
        const std::weak_ptr<const void> alive = access->lifetime();
        statement = co_await OrganizationSharing::verifyAction(connections, access, std::move(proof), std::move(certificate));
        if (alive.expired())
            throw StateError(QStringLiteral("Organization locked during operation"));
    }

    if (statement.value(QStringLiteral("op")) != JsonValue("keys.rotate")
        || statement.value(QStringLiteral("iss")) != JsonValue(*custodian))
        co_return false;
    if (OrganizationVault::rotationRequiresJournal(connections, *access, statement)
        && !(token.isText() && OrganizationAuthority::authorityStatementAccepted(*access, token.toText())))
        co_return false;
    const JsonValue listed = statement.value(kData)[QStringLiteral("resources")];
    if (!listed.isList())
        co_return false;
    for (const JsonValue& entry : listed.toList()) {
        if (entry[QStringLiteral("id")] == JsonValue(resourceId)
            && entry[QStringLiteral("scopeId")] == JsonValue(access->organizationId)
            && entry[kParentId] == data[kParentId] && entry[kKind] == data[kKind]
            && entry[kRestricted] == data[kRestricted] && entry[QStringLiteral("epoch")] == epoch)
            co_return true;
    }
    co_return false;
}

}  // namespace

QCoro::Task<QString> OrganizationTrust::validateResourceCreation(OrganizationConnections& connections,
                                                                 OrganizationAccess* access, JsonObject resource,
                                                                 JsonObject action)
{
    const QString resourceId = resource.value(QStringLiteral("id")).textOr();
    const JsonValue found = access->creations.value(resourceId);
    if (!found.isObject() || !found[kProof].isText())
        throw StateError(QStringLiteral("Missing authenticated creation proof"));
    const JsonObject creation = found.toObject();
    const JsonValue data = creation.value(kData);

    for (const QString& field : {QStringLiteral("id"), QStringLiteral("scopeId"), kKind, kParentId, kRestricted}) {
        if (data[field] != resource.value(field))
            throw StateError(QStringLiteral("SECURITY: Resource creation shape changed"));
    }

    const bool hasParent = data[kParentId].isText();
    if (!access->personal() && data[kParentId].isNull()) {
        if (rootCreationAuthorized(*access, creation))
            co_return QStringLiteral("root");
        throw StateError(QStringLiteral("SECURITY: Root group creation is not committed in the signed authority history"));
    }

    if (access->trust) {
        const QString proofHash = authorityProofHash(*access, creation.value(kProof).toText());
        if (!access->trust->value(QStringLiteral("creationPins")).isObject())
            access->trust->insert(QStringLiteral("creationPins"), JsonObject());
        const JsonValue pinned = access->trust->value(QStringLiteral("creationPins"))[resourceId];
        if (!pinned.isNull()) {
            if (pinned == JsonValue(proofHash))
                co_return QStringLiteral("pinned");
            throw StateError(QStringLiteral("SECURITY: Resource creation proof changed"));
        }
    }

    if (currentCreationRight(connections, *access, creation))
        co_return QStringLiteral("current");
    if (creationRightAtPosition(connections, *access, creation) || creationRightAtSignedTime(connections, *access, creation))
        co_return QStringLiteral("positioned");

    const JsonValue epoch = resource.value(QStringLiteral("epoch"));
    if (hasParent && epoch.isInteger() && epoch.toInteger() > 1) {
        const bool endorsed = co_await rotationEndorses(connections, access, resource, action, creation);
        if (endorsed)
            co_return QStringLiteral("rotation");
    }

    if (hasParent
        && (data[kRestricted] == JsonValue(true) || (!data[kAuthorityRevision].isInteger() && journalCheckpointed(*access)))
        && custodyStatementEndorses(*access, resourceId) && custodyEndorsementBinds(*access, resourceId, creation))
        co_return QStringLiteral("custody");

    if (legacyPersonalAuthorityPending(connections, *access, creation.value(QStringLiteral("iss")).textOr(), resourceId,
                                       neededRight(creation), true))
        throw OrganizationSharingUpgradeRequired(access->ownPersonal());
    throw StateError(
        QStringLiteral("SECURITY: This creation was not previously trusted; its current custodian must rotate and endorse it"));
}

bool OrganizationTrust::currentCreationRight(OrganizationConnections& connections, OrganizationAccess& access,
                                             const JsonObject& creation)
{
    const JsonValue creator = creation.value(QStringLiteral("iss"));
    if (!creator.isText() || removedMember(access, creator.toText())
        || OrganizationSecurity::memberSuspended(access, creator.toText()))
        return false;
    const JsonValue data = creation.value(kData);
    const JsonValue parent = data[kParentId];
    if (parent.isText())
        return authorRights(connections, access, creator.toText(), parent.toText()).contains(neededRight(creation));
    if (!parent.isNull())
        return false;
    if (!access.personal())
        return data[kKind] == JsonValue("group") && access.activeOwners.contains(creator.toText());
    return trustValue(access, QStringLiteral("authority")) == creator;
}

bool OrganizationTrust::creationRightAtPosition(OrganizationConnections& connections, OrganizationAccess& access,
                                                const JsonObject& creation)
{
    const JsonValue data = creation.value(kData);
    const JsonValue creator = creation.value(QStringLiteral("iss"));
    const JsonValue revision = data[kAuthorityRevision];
    if (access.personal() || !creator.isText() || !data[kParentId].isText() || !revision.isInteger()
        || !snapshotMatches(access, revision.toInteger(), data[QStringLiteral("authorityPrevious")]))
        return false;
    RightsPoint point;
    point.historical = true;
    point.atRevision = revision.toInteger();
    point.atTime = integerOf(creation.value(QStringLiteral("iat")));
    return authorRights(connections, access, creator.toText(), data[kParentId].toText(), point)
        .contains(neededRight(creation));
}

bool OrganizationTrust::creationRightAtSignedTime(OrganizationConnections& connections, OrganizationAccess& access,
                                                  const JsonObject& creation)
{
    const JsonValue parent = creation.value(kData)[kParentId];
    if (!access.personal() || !parent.isText())
        return false;
    return signedTimeAuthorRights(connections, access, creation, parent.toText()).contains(neededRight(creation));
}

bool OrganizationTrust::rootCreationAuthorized(const OrganizationAccess& access, const JsonObject& creation)
{
    const JsonValue data = creation.value(kData);
    const JsonValue proof = creation.value(kProof);
    if (data[kKind] != JsonValue("group") || !data[kParentId].isNull() || !proof.isText() || !data["id"].isText())
        return false;
    const JsonValue committed = AuthorityJournal::journalOf(access)[QStringLiteral("rootCreations")][data["id"].toText()];
    return committed.isObject() && committed[QStringLiteral("identityId")] == creation.value(QStringLiteral("iss"))
        && committed[QStringLiteral("proofHash")] == JsonValue(authorityProofHash(access, proof.toText()));
}

bool OrganizationTrust::journalKnownIdentity(const OrganizationAccess& access, const JsonValue& value)
{
    if (!value.isText())
        return false;
    const JsonValue journal = AuthorityJournal::journalOf(access);
    const JsonValue roles = journal[QStringLiteral("roles")];
    const JsonValue owners = journal[QStringLiteral("historicalOwners")];
    return (roles.isObject() && roles.toObject().contains(value.toText()))
        || (owners.isList() && owners.toList().contains(value)) || removedMember(access, value.toText());
}

bool OrganizationTrust::journalCheckpointed(const OrganizationAccess& access)
{
    for (const JsonValue& claims : entriesOf(AuthorityJournal::journalOf(access)[QStringLiteral("accepted")])) {
        if (claims[QStringLiteral("op")] == JsonValue("organization.authority-checkpoint"))
            return true;
    }
    return false;
}

bool OrganizationTrust::custodyStatementEndorses(const OrganizationAccess& access, const QString& resourceId)
{
    const JsonArray positions = entriesOf(trustValue(access, QStringLiteral("custodyPositions"))[resourceId]);
    const JsonValue accepted = AuthorityJournal::journalOf(access)[QStringLiteral("accepted")];
    if (!accepted.isObject())
        return false;
    const JsonArray ownerships = entriesOf(trustValue(access, kRecoveryOwnerships));
    for (const auto& [token, claims] : accepted.toObject()) {
        const JsonValue data = claims[kData];
        const JsonValue named = data[QStringLiteral("resourceId")];
        if (!data.isObject() || data[QStringLiteral("scopeId")] != JsonValue(access.organizationId) || !named.isText())
            continue;
        const JsonValue op = claims[QStringLiteral("op")];
        if (op == JsonValue("organization.custody-reassign")) {
            const JsonValue signedOn = data[kAuthorityRevision];
            if (signedOn.isInteger()
                && (named.toText() == resourceId || OrganizationSecurity::recoveryCovers(access, named.toText(), resourceId))
                && positions.contains(JsonValue(signedOn.toInteger() + 1)))
                return true;
        } else if (op == JsonValue("organization.recovery-ownership") && named.toText() == resourceId) {
            for (const JsonValue& ownership : ownerships) {
                if (ownership[QStringLiteral("proof")] == JsonValue(token)
                    && ownership[QStringLiteral("resourceId")] == JsonValue(resourceId))
                    return true;
            }
        }
    }
    return false;
}

bool OrganizationTrust::custodyEndorsementBinds(const OrganizationAccess& access, const QString& resourceId,
                                                const JsonObject& creation)
{
    const JsonValue proof = creation.value(kProof);
    if (!proof.isText())
        return false;
    const JsonValue proofHash(authorityProofHash(proof.toText()));
    if (entriesOf(trustValue(access, QStringLiteral("custodyCreationProofs"))[resourceId]).contains(proofHash))
        return true;
    for (const JsonValue& ownership : entriesOf(trustValue(access, kRecoveryOwnerships))) {
        if (ownership[QStringLiteral("resourceId")] == JsonValue(resourceId)
            && ownership[QStringLiteral("creationProofHash")] == proofHash)
            return true;
    }
    return false;
}

std::optional<QString> OrganizationTrust::originalCustodian(const OrganizationAccess& access, const QString& resourceId,
                                                            QSet<QString> visited)
{
    if (visited.contains(resourceId))
        return std::nullopt;
    visited.insert(resourceId);
    const JsonValue creation = access.creations.value(resourceId);
    if (!creation.isObject())
        return std::nullopt;
    const JsonValue data = creation[kData];
    const JsonValue parent = data[kParentId];
    if (!parent.isText() || data[kRestricted] == JsonValue(true)) {
        const JsonValue creator = creation[QStringLiteral("iss")];
        return creator.isText() ? std::optional<QString>(creator.toText()) : std::nullopt;
    }
    std::optional<QString> custodian = originalCustodian(access, parent.toText(), std::move(visited));
    const JsonValue createdAt = data[kAuthorityRevision];
    if (!createdAt.isInteger())
        return custodian;
    const JsonValue positions = trustValue(access, QStringLiteral("custodyPositions"))[parent.toText()];
    if (!positions.isObject())
        return custodian;
    std::optional<QString> winner;
    qint64 best = 0;
    for (const auto& [key, position] : positions.toObject()) {
        if (!position.isInteger() || position.toInteger() > createdAt.toInteger())
            continue;
        if (!winner || position.toInteger() > best) {
            winner = key;
            best = position.toInteger();
        }
    }
    if (!winner)
        return custodian;
    const JsonValue holder = trustValue(access, QStringLiteral("custodyEpochs"))[parent.toText()][*winner];
    return holder.isText() ? std::optional<QString>(holder.toText()) : std::nullopt;
}

}  // namespace quorvane
