#include "app/organization/rules/epoch_rotation_rules.h"

#include "app/core/identity_id.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rules/historical_key_access.h"
#include "app/organization/rules/journal_index.h"
#include "app/organization/rules/local_exclusions.h"
#include "app/organization/rules/organization_security.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/rules/resource_creations.h"
#include "base/errors.h"

#include <QSet>

#include <vector>

namespace quorvane {

namespace {

constexpr int kMaxWrappingChain = 64;

const QString kData = QStringLiteral("data");
const QString kId = QStringLiteral("id");
const QString kOp = QStringLiteral("op");
const QString kIss = QStringLiteral("iss");
const QString kResourceId = QStringLiteral("resourceId");
const QString kRecipientId = QStringLiteral("recipientId");
const QString kIdentityId = QStringLiteral("identityId");
const QString kRights = QStringLiteral("rights");
const QString kAuthorityRevision = QStringLiteral("authorityRevision");
const QString kKeysRotate = QStringLiteral("keys.rotate");
const QString kSharingCancel = QStringLiteral("organization.sharing-cancel");

// Something took effect at journal position `revision`, or at `time` seconds.
struct Event {
    std::optional<qint64> revision;
    std::optional<qint64> time;
};

JsonObject mapOr(const JsonValue& value)
{
    return value.isObject() ? value.toObject() : JsonObject();
}

JsonObject journalOf(const OrganizationAccess& access)
{
    return access.trust ? mapOr(access.trust->value(QStringLiteral("authorityJournal"))) : JsonObject();
}

// The journal's accepted statements (token -> verified claims), in journal order.
JsonObject acceptedStatements(const OrganizationAccess& access)
{
    return mapOr(journalOf(access).value(QStringLiteral("accepted")));
}

bool covers(const OrganizationAccess& access, const JsonValue& boundary, const QString& resourceId)
{
    return boundary.isText() && OrganizationSecurity::recoveryCovers(access, boundary.toText(), resourceId);
}

bool coversEitherWay(const OrganizationAccess& access, const JsonValue& first, const JsonValue& second)
{
    return first.isText() && second.isText()
        && (OrganizationSecurity::recoveryCovers(access, first.toText(), second.toText())
            || OrganizationSecurity::recoveryCovers(access, second.toText(), first.toText()));
}

bool readingRights(const JsonValue& rights)
{
    if (!rights.isList())
        return false;
    for (const JsonValue& right : rights.toList()) {
        const QString text = right.textOr();
        if (text == QLatin1String("read") || text == QLatin1String("owner") || text == QLatin1String("recovery"))
            return true;
    }
    return false;
}

// Position N of the event a statement caused: its data's authorityRevision + 1.
qint64 positionAfter(const JsonValue& data)
{
    const JsonValue revision = data[kAuthorityRevision];
    if (!revision.isInteger())
        throw TypeError(QStringLiteral("A journal statement carries no authority position"));
    return revision.toInteger() + 1;
}

// Every holder entry ({"data": {id, resourceId, recipientId, rights, ...}}): stored grant offers,
// the recipients of accepted protocol-2 key rotations, and recovery ownerships.
std::vector<JsonObject> holderEntries(const OrganizationAccess& access, const AcceptedStatementIndex& journal)
{
    std::vector<JsonObject> holders;
    if (access.trust) {
        for (const auto& [grantId, offer] : mapOr(access.trust->value(QStringLiteral("grantHistory"))))
            if (offer.isObject())
                holders.push_back(offer.toObject());
    }
    holders.insert(holders.end(), journal.holders.begin(), journal.holders.end());
    return holders;
}

// The creators of the groups that cover the resource, as owner holders.
std::vector<JsonObject> groupFounders(const OrganizationAccess& access, const QString& resourceId)
{
    std::vector<JsonObject> founders;
    for (const auto& [groupId, found] : OrganizationSecurity::coveringCreations(access, resourceId)) {
        const JsonValue& creation = *found;
        if (creation[kData][QStringLiteral("kind")] != JsonValue("group"))
            continue;
        founders.push_back(JsonObject{{kData, JsonObject{{kId, QStringLiteral("initial-") + groupId},
                                                         {kResourceId, groupId},
                                                         {kRecipientId, creation[kIss]},
                                                         {kRights, JsonArray{JsonValue("owner")}}}}});
    }
    return founders;
}

bool hasRecipient(const std::vector<JsonObject>& holders, const JsonValue& identity)
{
    for (const JsonObject& holder : holders)
        if (identity.isText() && holder.value(kData)[kRecipientId] == identity)
            return true;
    return false;
}

// The payload of a compact token; none when it cannot be read. Read through the workspace's
// memo of token claims: every check of every item meets the same batch statements again.
std::optional<JsonObject> readPayload(const OrganizationAccess& access, const JsonValue& token)
{
    if (!token.isText())
        return std::nullopt;
    try {
        return OrganizationSharing::payload(access, token.toText());
    } catch (const QuorvaneError&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<JsonObject> OrganizationSecurity::resourceEpochAction(const OrganizationAccess& access,
                                                                    const JsonObject& resource)
{
    if (resource.value(QStringLiteral("epoch")) == JsonValue(1)) {
        const JsonValue creation = access.creations.value(resource.value(kId).textOr());
        return creation.isObject() ? std::optional<JsonObject>(creation.toObject()) : std::nullopt;
    }
    if (const std::optional<JsonObject> rotation = readPayload(access, resource.value(QStringLiteral("proof")));
        rotation && rotation->value(kOp) == JsonValue(kKeysRotate))
        return rotation;
    return readPayload(access, resource.value(QStringLiteral("epochProof")));
}

bool OrganizationSecurity::hasCompleteEpochCoverage(const OrganizationAccess& access, const JsonObject& resource)
{
    if (access.personal())
        return true;
    const std::optional<JsonObject> action = resourceEpochAction(access, resource);
    if (!action)
        return false;
    if (action->value(kData)[QStringLiteral("accessProtocol")] != JsonValue(2) || !authorityActorActiveAt(access, *action))
        return false;
    if (action->value(kOp) != JsonValue(kKeysRotate))
        return true;
    const JsonValue proof = resource.value(QStringLiteral("proof"));
    const std::optional<JsonObject> proofPayload = readPayload(access, proof);
    const JsonValue rotationProof = proofPayload && proofPayload->value(kOp) == JsonValue(kKeysRotate)
                                        ? proof
                                        : resource.value(QStringLiteral("epochProof"));
    return rotationProof.isText() && OrganizationAuthority::authorityStatementAccepted(access, rotationProof.toText());
}

bool OrganizationSecurity::resourceEpochRequiresSecurityRotation(OrganizationConnections& connections,
                                                                 const OrganizationAccess& access,
                                                                 const JsonObject& resource)
{
    if (!hasCompleteEpochCoverage(access, resource))
        return true;
    const JsonValue resourceIdValue = resource.value(kId);
    if (!resourceIdValue.isText())
        throw TypeError(QStringLiteral("The resource has no id"));
    const QString resourceId = resourceIdValue.toText();

    const std::shared_ptr<const AcceptedStatementIndex> journal = JournalIndex::accepted(access);
    std::vector<JsonObject> relevant;
    for (JsonObject& holder : holderEntries(access, *journal)) {
        const JsonValue data = holder.value(kData);
        if (covers(access, data[kResourceId], resourceId) && readingRights(data[kRights]))
            relevant.push_back(std::move(holder));
    }
    std::vector<JsonObject> readers = relevant;
    for (JsonObject& founder : groupFounders(access, resourceId))
        readers.push_back(std::move(founder));
    const std::optional<QString> custodian = OrganizationTrust::originalCustodian(access, resourceId);
    const auto standing = [&](const JsonValue& identity) {
        return (custodian && identity == JsonValue(*custodian)) || hasRecipient(relevant, identity);
    };

    // An exclusion this device signed forces the rotation at once, whatever its position.
    for (const JsonValue& exclusion : pendingExclusions(access)) {
        const JsonValue data = exclusion[kData];
        const JsonValue excluded = data[kIdentityId];
        if (!standing(excluded))
            continue;
        if (exclusion[kOp] != JsonValue("organization.access-revoke"))
            return true;
        if (covers(access, data[kResourceId], resourceId))
            return true;
        for (const JsonObject& holder : relevant) {
            const JsonValue held = holder.value(kData);
            if (held[kRecipientId] == excluded && data[kResourceId].isText() && covers(access, held[kResourceId], data[kResourceId].toText()))
                return true;
        }
    }

    std::vector<Event> events;
    // Only the statements that can end a standing; the others add no event.
    for (const JsonValue& claims : journal->exposures) {
        const JsonValue data = claims[kData];
        if (!data.isObject())
            throw TypeError(QStringLiteral("An accepted statement has no data map"));
        const QString operation = claims[kOp].textOr();
        const JsonValue identity = data[kIdentityId];
        if ((operation == QLatin1String("organization.member-security") && data[QStringLiteral("suspended")] == JsonValue(true))
            || (operation == QLatin1String("membership.change") && data[QStringLiteral("role")] == JsonValue("removed"))) {
            if (standing(identity))
                events.push_back({positionAfter(data), std::nullopt});
        } else if (operation == QLatin1String("organization.access-revoke")) {
            for (const JsonObject& reader : readers) {
                const JsonValue held = reader.value(kData);
                if (identity.isText() && held[kRecipientId] == identity && coversEitherWay(access, held[kResourceId], data[kResourceId])) {
                    events.push_back({positionAfter(data), std::nullopt});
                    break;
                }
            }
        } else if (operation == QLatin1String("organization.team.update")) {
            const JsonValue baseRevision = data[QStringLiteral("baseRevision")];
            const JsonValue members = data[QStringLiteral("memberIds")];
            for (const JsonObject& holder : relevant) {
                const JsonValue held = holder.value(kData);
                const JsonValue teamRevision = held[QStringLiteral("teamRevision")];
                if (held[QStringLiteral("teamId")] != data[kId] || !data[kId].isText() || !teamRevision.isInteger()
                    || !baseRevision.isInteger() || teamRevision.toInteger() > baseRevision.toInteger())
                    continue;
                const bool stillMember = members.isList() && members.toList().contains(held[kRecipientId]);
                if (data[QStringLiteral("deleted")] == JsonValue(true) || !stillMember)
                    events.push_back({positionAfter(data), std::nullopt});
            }
        } else if (operation == kSharingCancel && data[QStringLiteral("rootId")].isText()) {
            if (covers(access, data[QStringLiteral("rootId")], resourceId) && sharingCancelAuthorized(access, claims.toObject()))
                events.push_back({positionAfter(data), std::nullopt});
        }
    }

    const JsonObject revoked = access.trust ? mapOr(access.trust->value(QStringLiteral("revoked"))) : JsonObject();
    for (const JsonObject& holder : relevant) {
        const JsonValue entry = revoked.value(holder.value(kData)[kId].textOr());
        if (!entry.isObject() || !entry[QStringLiteral("proof")].isText())
            continue;
        const JsonObject claims = OrganizationSharing::payload(access, entry[QStringLiteral("proof")].toText());
        const JsonValue position = claims.value(kData)[kAuthorityRevision];
        if (position.isInteger())
            events.push_back({position.toInteger() + 1, std::nullopt});
        else if (claims.value(QStringLiteral("iat")).isInteger())
            events.push_back({std::nullopt, claims.value(QStringLiteral("iat")).toInteger()});
        else
            throw TypeError(QStringLiteral("A revocation carries neither a position nor a signing time"));
    }

    // Expiries are judged on the server's clock: a device clock running behind must not keep an
    // expired grant's epoch alive.
    const qint64 now = connections.store().security().serverNow(access.origin).toSecsSinceEpoch();
    for (const JsonObject& holder : relevant) {
        const JsonValue expiresAt = holder.value(kData)[QStringLiteral("expiresAt")];
        if (expiresAt.isInteger() && expiresAt.toInteger() <= now)
            events.push_back({std::nullopt, expiresAt.toInteger()});
    }

    const bool marked = resource.value(QStringLiteral("rotationRequired")) == JsonValue(true);
    if (events.empty())
        return marked;
    const std::optional<JsonObject> action = resourceEpochAction(access, resource);
    if (!action || !authorityActorActiveAt(access, *action) || marked)
        return true;
    const JsonValue epochPosition = action->value(kData)[kAuthorityRevision];
    const JsonValue issuedAt = action->value(QStringLiteral("iat"));
    if (!epochPosition.isInteger() || !issuedAt.isInteger())
        throw TypeError(QStringLiteral("The epoch action carries no position or signing time"));
    for (const Event& event : events) {
        if ((event.revision && *event.revision > epochPosition.toInteger())
            || (event.time && *event.time > issuedAt.toInteger()))
            return true;
    }
    return false;
}

bool OrganizationSecurity::requiresSecurityRotation(OrganizationConnections& connections, const OrganizationAccess& access,
                                                    const JsonObject& resource)
{
    try {
        QSet<QString> visited;
        JsonObject current = resource;
        while (true) {
            const JsonValue id = current.value(kId);
            if (!id.isText())
                return true;
            if (visited.contains(id.toText()))
                return true;
            visited.insert(id.toText());
            if (visited.size() > kMaxWrappingChain)
                return true;
            if (resourceEpochRequiresSecurityRotation(connections, access, current))
                return true;
            const JsonValue parent = current.value(QStringLiteral("parentId"));
            if (parent.isNull() || current.value(QStringLiteral("restricted")) == JsonValue(true))
                return false;
            if (!parent.isText())
                return true;
            current = OrganizationHistory::historicalWrappingParent(access, current);
        }
    } catch (...) {
        // Whatever cannot be evaluated is unsafe.
        return true;
    }
}

void OrganizationSecurity::validateRotationRecipientInventory(const OrganizationAccess& access, const JsonObject& claims)
{
    const JsonValue data = claims.value(kData);
    const JsonValue recipients = data[QStringLiteral("grantRecipients")];
    const JsonValue envelopes = data[QStringLiteral("envelopes")];
    if (!recipients.isObject() || !envelopes.isObject() || recipients.toObject().size() != envelopes.toObject().size())
        throw StateError(QStringLiteral("SECURITY: Rotation recipient inventory is incomplete"));
    for (const auto& [grantId, recipient] : recipients.toObject())
        if (!envelopes.toObject().contains(grantId))
            throw StateError(QStringLiteral("SECURITY: Rotation recipient inventory is incomplete"));

    const JsonValue resources = data[QStringLiteral("resources")];
    for (const auto& [grantId, recipient] : recipients.toObject()) {
        const JsonValue recipientId = recipient[kRecipientId];
        const JsonValue rights = recipient[kRights];
        bool bound = recipient.isObject() && recipientId.isText() && isBase64Url43(recipientId.toText())
            && rights.isList() && !rights.toList().isEmpty() && recipient[kResourceId].isText() && resources.isList();
        if (bound) {
            bound = false;
            for (const JsonValue& entry : resources.toList()) {
                if (entry.isObject() && entry[kId] == recipient[kResourceId]
                    && entry[QStringLiteral("scopeId")] == JsonValue(access.organizationId)) {
                    bound = true;
                    break;
                }
            }
        }
        if (!bound)
            throw StateError(QStringLiteral("SECURITY: Invalid rotation recipient binding"));
    }
}

bool OrganizationSecurity::sharingCancelAuthorized(const OrganizationAccess& access, const JsonObject& claims)
{
    if (claims.value(kOp) != JsonValue(kSharingCancel) || !authorityActorActiveAt(access, claims))
        return false;
    const JsonValue data = claims.value(kData);
    const JsonValue signer = claims.value(kIss);
    const JsonValue position = data[kAuthorityRevision];
    if (!signer.isText())
        return false;
    if (position.isInteger()) {
        const JsonValue snapshot =
            journalOf(access).value(QStringLiteral("snapshots"))[QString::number(position.toInteger())];
        if (snapshot[QStringLiteral("roles")][signer.toText()] == JsonValue("owner"))
            return true;
    }
    // Otherwise only the member who started that very share preparation may cancel it.
    for (const auto& [token, rotation] : acceptedStatements(access)) {
        const JsonValue rotationData = rotation[kData];
        if (rotation[kOp] == JsonValue(kKeysRotate) && rotation[kIss] == signer
            && rotationData[QStringLiteral("shareId")] == data[QStringLiteral("shareId")]
            && rotationData[QStringLiteral("shareRootId")] == data[QStringLiteral("rootId")])
            return true;
    }
    return false;
}

std::optional<JsonObject> OrganizationSecurity::sharingPreparationCancellation(const OrganizationAccess& access,
                                                                               const QString& shareId,
                                                                               const QString& rootId)
{
    for (const auto& [token, claims] : acceptedStatements(access)) {
        if (!claims.isObject() || claims[kOp] != JsonValue(kSharingCancel))
            continue;
        const JsonValue data = claims[kData];
        if (data[QStringLiteral("shareId")] != JsonValue(shareId) || data[QStringLiteral("rootId")] != JsonValue(rootId)
            || !sharingCancelAuthorized(access, claims.toObject()))
            continue;
        JsonObject cancellation = claims.toObject();
        cancellation.insert(QStringLiteral("_proof"), token);
        return cancellation;
    }
    return std::nullopt;
}

}  // namespace quorvane
