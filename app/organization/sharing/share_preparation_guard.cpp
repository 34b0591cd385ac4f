// OrganizationVault, the share preparation edit guard: while a share's key rotation is committed
// but the share is neither delivered nor cancelled, nobody edits the items at and under its root.
// Decided from the signed key epochs of the item and its groups alone, so it holds on every
// device without any local record of the share. Reads only. Interface thread only.

#include "app/organization/connection/organization_vault.h"

#include "app/organization/authority/organization_authority.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/server_resources.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rules/epoch_rotation_rules.h"
#include "app/organization/rules/recovery_custody.h"

#include <QSet>

namespace quorvane {

namespace {

using namespace ServerResource;

const QString kOp = QStringLiteral("op");
const QString kData = QStringLiteral("data");
const QString kShareId = QStringLiteral("shareId");
const QString kShareRootId = QStringLiteral("shareRootId");
const QString kKeysRotate = QStringLiteral("keys.rotate");

// The item and the groups whose keys its key derives from, nearest first: each once, ending after
// a restricted resource, one without parent, or at a parent missing from `resources`. A new item
// starts at its parent.
QList<JsonObject> epochChain(const JsonObject& resource, const JsonObject& resources)
{
    QList<JsonObject> chain;
    JsonValue node = resources.value(resource.value(kId).textOr());
    if (!node.isObject()) {
        const JsonValue parentId = resource.value(kParentId);
        node = parentId.isText() ? resources.value(parentId.toText()) : JsonValue();
    }
    QSet<QString> seen;
    while (node.isObject()) {
        const QString id = node[kId].textOr();
        if (seen.contains(id))
            break;
        seen.insert(id);
        chain.append(node.toObject());
        const JsonValue parentId = node[kParentId];
        if (node[kRestricted] == JsonValue(true) || !parentId.isText())
            break;
        node = resources.value(parentId.toText());
    }
    return chain;
}

// The share was delivered: a "from-share" offer of its root by the root's custodian at the
// offer's epoch, or an offer the journal committed after the rotation that prepared it.
bool shareDelivered(const OrganizationAccess& access, const QString& shareId, const JsonValue& rootId,
                    const JsonObject& rotationData)
{
    const JsonValue offer = access.grantOffers.value(shareId);
    const JsonValue offerData = offer[kData];
    if (offer[kOp] == JsonValue("grant.offer") && offerData[QStringLiteral("historyPolicy")] == JsonValue("from-share")
        && rootId.isText() && offerData[QStringLiteral("resourceId")] == rootId && offerData[kEpoch].isInteger()) {
        const std::optional<QString> custodian =
            OrganizationSecurity::custodianAtEpoch(access, rootId.toText(), offerData[kEpoch].toInteger());
        if (custodian && offer[QStringLiteral("iss")] == JsonValue(*custodian))
            return true;
    }
    const qint64 position = rotationData.value(QStringLiteral("authorityRevision")).integerOr(-1);
    return OrganizationAuthority::journaledGrantOfferAfter(access, shareId, position);
}

QCoro::Task<> requireCompletedChain(OrganizationConnections& connections, OrganizationAccess* access,
                                    QList<JsonObject> chain, std::optional<QString> preparingShareId)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    for (const JsonObject& node : chain) {
        const JsonValue proof = node.value(kProof);
        // The workspace's memo of claims: a rotation re-judges the same group proofs for every item
        // of every batch.
        const bool rotation =
            proof.isText() && OrganizationSharing::payload(*access, proof.toText()).value(kOp) == JsonValue(kKeysRotate);
        const JsonValue token = rotation ? proof : node.value(kEpochProof);
        const JsonValue certificate = rotation ? node.value(kCertificate) : node.value(kEpochCertificate);
        if (!token.isText()) {
            if (node.value(kEpoch).integerOr(1) > 1)
                throw StateError(QStringLiteral("SECURITY: Missing authenticated key epoch"));
            continue;
        }
        co_await OrganizationVault::verifiedEpochEnvelope(connections, access, node);
        guardWorkspace(connections, access, lockGeneration, generation);
        std::optional<QString> signingCertificate;
        if (certificate.isText())
            signingCertificate = certificate.toText();
        const JsonObject statement =
            co_await OrganizationSharing::verifyAction(connections, access, token.toText(), signingCertificate);
        guardWorkspace(connections, access, lockGeneration, generation);

        const JsonValue data = statement.value(kData);
        if (statement.value(kOp) != JsonValue(kKeysRotate) || !data.isObject() || !data.toObject().contains(kShareId))
            continue;
        const JsonValue shareId = data[kShareId];
        if (!shareId.isText())
            throw StateError(QStringLiteral("Invalid share preparation"));
        const JsonValue rootId = data[kShareRootId];
        if (preparingShareId && shareId.toText() == *preparingShareId)
            continue;
        if (rootId.isText()
            && OrganizationSecurity::sharingPreparationCancellation(*access, shareId.toText(), rootId.toText()))
            continue;
        if (!shareDelivered(*access, shareId.toText(), rootId, data.toObject()))
            throw StateError(QStringLiteral(
                "Sharing is being prepared. Finish the share on the original device before editing these items."));
    }
}

}  // namespace

QCoro::Task<> OrganizationVault::requireCompletedSharePreparation(OrganizationConnections& connections,
                                                                  OrganizationAccess* access,
                                                                  const JsonObject& resource,
                                                                  const JsonObject& resources,
                                                                  std::optional<QString> preparingShareId)
{
    return requireCompletedChain(connections, access, epochChain(resource, resources), std::move(preparingShareId));
}

}  // namespace quorvane
