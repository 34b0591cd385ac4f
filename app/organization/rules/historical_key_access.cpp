#include "app/organization/rules/historical_key_access.h"

#include "app/organization/authority/journal_queries.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rules/epoch_rotation_rules.h"
#include "app/organization/rules/grant_validity.h"
#include "app/organization/rules/journal_index.h"
#include "app/organization/rules/local_exclusions.h"
#include "app/organization/rules/recovery_custody.h"
#include "base/errors.h"

namespace quorvane {

namespace {

const QString kData = QStringLiteral("data");
const QString kId = QStringLiteral("id");
const QString kProof = QStringLiteral("proof");
const QString kEpochProof = QStringLiteral("epochProof");
const QString kAuthorityRevision = QStringLiteral("authorityRevision");
const QString kKeysRotate = QStringLiteral("keys.rotate");

JsonObject mapOr(const JsonValue& value)
{
    return value.isObject() ? value.toObject() : JsonObject();
}

// Every text "proof" and "epochProof" the client holds for the parent, in lookup order.
QStringList knownProofs(const OrganizationAccess& access, const QString& parentId)
{
    QStringList proofs;
    const auto add = [&](const JsonValue& resource) {
        for (const QString& key : {kProof, kEpochProof})
            if (resource[key].isText())
                proofs.append(resource[key].toText());
    };
    add(access.resources.value(parentId));
    if (access.trust) {
        add(access.trust->value(QStringLiteral("resources"))[parentId]);
        const JsonValue rotation = access.trust->value(QStringLiteral("rotation"));
        for (const char* part : {"source", "retrySource", "completed", "retainedResources"})
            for (const auto& [key, resource] : mapOr(rotation[QString::fromLatin1(part)]))
                if (resource.isObject() && resource[kId] == JsonValue(parentId))
                    add(resource);
    }
    return proofs;
}

}  // namespace

JsonObject OrganizationHistory::historicalWrappingParent(const OrganizationAccess& access, const JsonObject& resource)
{
    const JsonValue parent = resource.value(QStringLiteral("parentId"));
    if (!parent.isText() || resource.value(QStringLiteral("restricted")) == JsonValue(true))
        throw StateError(QStringLiteral("This resource has no inherited wrapping parent"));
    const QString parentId = parent.toText();
    const std::optional<JsonObject> action = OrganizationSecurity::resourceEpochAction(access, resource);
    const JsonValue position = action ? action->value(kData)[kAuthorityRevision] : JsonValue();
    const JsonValue parentCreation = access.creations.value(parentId);
    if (!position.isInteger() || !parentCreation[QStringLiteral("_proof")].isText())
        throw StateError(QStringLiteral("The historical parent key has no authenticated position"));
    const qint64 epochPosition = position.toInteger();
    const JsonValue actionJti = action->value(QStringLiteral("jti"));

    JsonObject candidate = mapOr(parentCreation[kData]);
    QString candidateProof = parentCreation[QStringLiteral("_proof")].toText();
    qint64 best = -1;

    const std::shared_ptr<const AcceptedStatementIndex> accepted = JournalIndex::accepted(access);
    for (const AcceptedStatementIndex::Rotation& rotation : accepted->rotationsOf(parentId)) {
        const qint64 at = rotation.position;
        if (at < best)
            continue;
        // At or beyond the epoch's position only the very rotation that set the epoch counts.
        if (at >= epochPosition && (at != epochPosition || rotation.jti != actionJti))
            continue;
        candidate = rotation.entries.front();
        candidateProof = rotation.token;
        best = at;
    }

    const QString selector = OrganizationAuthority::selectorHash(access.organizationId, QStringLiteral("resource"), parentId);
    const std::shared_ptr<const RotationCommitmentIndex> commitments = JournalIndex::commitments(access);
    std::optional<QStringList> proofs;
    for (const RotationCommitmentIndex::Commitment& commitment : commitments->of(selector)) {
        const qint64 at = commitment.position;
        if (at <= best)
            continue;
        if (at >= epochPosition && (at != epochPosition || commitment.jti != actionJti))
            continue;
        if (!proofs)
            proofs = knownProofs(access, parentId);
        for (const QString& proof : *proofs) {
            if (authorityProofHash(access, proof) != commitment.viewHash || !OrganizationAuthority::authorityStatementAccepted(access, proof))
                continue;
            JsonObject payload;
            try {
                payload = OrganizationSharing::payload(proof);
            } catch (const QuorvaneError&) {
                continue;
            }
            const JsonValue resources = payload.value(kData)[QStringLiteral("resources")];
            if (resources.isList() && resources.toList().size() == 1 && resources.toList().first().isObject()
                && resources.toList().first()[kId] == JsonValue(parentId)) {
                candidate = resources.toList().first().toObject();
                candidateProof = proof;
                best = at;
                break;
            }
        }
    }

    const JsonValue baseRevision = candidate.value(QStringLiteral("baseRevision"));
    if (candidate.value(kId) != JsonValue(parentId) || candidate.value(QStringLiteral("scopeId")) != resource.value(QStringLiteral("scopeId"))
        || candidate.value(QStringLiteral("scopeId")) != JsonValue(access.organizationId)
        || candidate.value(QStringLiteral("kind")) != JsonValue("group") || candidate.value(QStringLiteral("deleted")) == JsonValue(true)
        || !baseRevision.isInteger())
        throw StateError(QStringLiteral("SECURITY: Invalid signed historical parent"));
    candidate.insert(QStringLiteral("revision"), baseRevision.toInteger() + 1);
    candidate.insert(kProof, candidateProof);
    candidate.remove(QStringLiteral("baseRevision"));
    return candidate;
}

bool OrganizationHistory::canRecoverHistoricalFamily(OrganizationConnections& connections, OrganizationAccess& access,
                                                     const JsonObject& resource, const JsonObject& resources)
{
    const QString self = OrganizationSharing::identityId(connections, access);
    if (!OrganizationSecurity::activeOrganizationMember(access, self))
        return false;
    if (OrganizationSecurity::currentCustodian(access, resource.value(kId).textOr()) == self)
        return true;
    return OrganizationSecurity::recoveryGrantFor(connections, access, resource, resources).has_value();
}

}  // namespace quorvane
