// OrganizationVault, epoch envelopes: the key envelope of a resource's current key epoch taken
// from the signed statement that introduced the epoch, and the two predicates that place key
// rotations signed before the authority journal positioned them. Interface thread only.

#include "app/organization/connection/organization_vault.h"

#include "app/organization/authority/authority_journal.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/connection/server_resources.h"
#include "app/organization/connection/sharing_upgrade.h"
#include "app/organization/connection/signed_actions.h"

namespace quorvane {

namespace {

const QString kOp = QStringLiteral("op");
const QString kIss = QStringLiteral("iss");
const QString kData = QStringLiteral("data");
const QString kResources = QStringLiteral("resources");
const QString kKeysRotate = QStringLiteral("keys.rotate");

// The first message means the statement does not prove this resource's epoch by its id, scope,
// epoch, operation or signer. The second means it could not be tied to the authority history.
const QString kUnauthenticatedEpoch = QStringLiteral("SECURITY: Unauthenticated encryption epoch");
const QString kUnboundEpoch = QStringLiteral("SECURITY: Encryption epoch is not bound to the ordered authority history");

// Lets a missing certificate reach the verification as no value instead of as an empty text.
std::optional<QString> textOf(const JsonValue& value)
{
    return value.isText() ? std::optional<QString>(value.toText()) : std::nullopt;
}

}  // namespace

// Finds the statement that introduced the epoch, checks that it speaks for this resource and that
// its signer was entitled to it, and only then decodes the envelope. The sources are tried in
// order: the served proof if it is a rotation, the separate epoch proof, and for epoch 1 the
// creation record.
QCoro::Task<JsonObject> OrganizationVault::verifiedEpochEnvelope(OrganizationConnections& connections,
                                                                 OrganizationAccess* access, JsonObject resource)
{
    if (resource.value(ServerResource::kAuthorizationUpgradeRequired) == JsonValue(true))
        throw OrganizationSharingUpgradeRequired(access->ownPersonal());
    const JsonValue idValue = resource.value(ServerResource::kId);
    const JsonValue epoch = resource.value(ServerResource::kEpoch);
    if (!idValue.isText() || !epoch.isInteger())
        throw TypeError(QStringLiteral("The resource has no id or no integer key epoch"));
    const QString resourceId = idValue.toText();

    // The served proof is only decoded here to see whether it is itself the epoch's rotation.
    const JsonValue proof = resource.value(ServerResource::kProof);
    // After an ordinary edit the served proof is a write and says nothing about where a later
    // epoch came from, so the separate epoch proof is needed. Whichever token is chosen is
    // verified further down.
    const bool proofRotates =
        proof.isText() && OrganizationSharing::payload(*access, proof.toText()).value(kOp) == JsonValue(kKeysRotate);
    JsonValue token;
    JsonValue certificate;
    if (proofRotates) {
        token = proof;
        certificate = resource.value(ServerResource::kCertificate);
    } else if (!resource.value(ServerResource::kEpochProof).isNull()) {
        token = resource.value(ServerResource::kEpochProof);
        certificate = resource.value(ServerResource::kEpochCertificate);
    }

    JsonObject statement;
    if (!token.isNull()) {
        if (!token.isText())
            throw TypeError(QStringLiteral("The epoch proof is not a signed token"));
        QString signedToken = token.toText();
        std::optional<QString> signingCertificate = textOf(certificate);
        // Taken before the wait, so that a workspace destroyed during the verification is noticed
        // before the pointer is used again.
        const std::weak_ptr<const void> alive = access->lifetime();
        statement = co_await OrganizationSharing::verifyAction(connections, access, std::move(signedToken),
                                                               std::move(signingCertificate));
        if (alive.expired())
            throw StateError(QStringLiteral("Organization locked during operation"));
        // Added only after the verification; the checks below that take the statement then receive
        // its token along with it.
        statement.insert(QStringLiteral("_proof"), token);
    } else if (epoch.toInteger() == 1 && access->creations.value(resourceId).isObject()) {
        // The creation record was verified when the authorization loaded.
        statement = access->creations.value(resourceId).toObject();
    } else {
        throw TypeError(QStringLiteral("The resource's key epoch has no signed source"));
    }

    const std::optional<JsonObject> found = statementEntry(statement, resourceId);
    if (!found) {
        // A rotation without an entry is one that does not list this resource; for other
        // operations it means that the data is not an object.
        if (statement.value(kOp) == JsonValue(kKeysRotate))
            throw StateError(QStringLiteral("No element"));
        throw TypeError(QStringLiteral("The epoch statement carries no data map"));
    }
    // A correctly signed statement may still concern another item, workspace or epoch. A resource
    // served at epoch 3, for example, cannot rest on the rotation to epoch 2.
    const JsonObject& entry = *found;
    if (entry.value(ServerResource::kId) != JsonValue(resourceId)
        || entry.value(ServerResource::kScopeId) != JsonValue(access->organizationId)
        || entry.value(ServerResource::kEpoch) != epoch)
        throw StateError(kUnauthenticatedEpoch);

    const JsonValue op = statement.value(kOp);
    // Epoch 1 begins with the creation, so only a write with base revision 0 will do. An edit made
    // in epoch 1 with base revision 4 is refused although its epoch matches.
    if (epoch.toInteger() == 1) {
        if (op != JsonValue("resource.write") || entry.value(QStringLiteral("baseRevision")) != JsonValue(0))
            throw StateError(kUnauthenticatedEpoch);
    } else {
        // A later epoch is only ever introduced by its custodian's authorised rotation.
        const std::optional<QString> custodian =
            OrganizationSecurity::custodianAtEpoch(*access, resourceId, epoch.toInteger());
        if (op != JsonValue(kKeysRotate) || !custodian || statement.value(kIss) != JsonValue(*custodian)
            || !rotationSignerAuthorizedAt(connections, *access, statement, resourceId))
            throw StateError(kUnauthenticatedEpoch);
    }

    // Where the journal is required, the token itself must be accepted there. A creation record
    // used without a token cannot meet that condition.
    if (rotationRequiresJournal(connections, *access, statement)
        && !(token.isText() && OrganizationAuthority::authorityStatementAccepted(*access, token.toText())))
        throw StateError(kUnboundEpoch);
    // The signer's activity is tested only for organization statements that carry access protocol
    // 2, the value VaultWrite puts into its organization writes.
    if (!access->personal() && statement.value(kData)[QStringLiteral("accessProtocol")] == JsonValue(2)
        && !OrganizationSecurity::authorityActorActiveAt(*access, statement))
        throw StateError(kUnboundEpoch);

    const JsonValue ciphertext = entry.value(ServerResource::kCiphertext);
    if (!ciphertext.isText())
        throw TypeError(QStringLiteral("The epoch statement carries no key envelope"));
    co_return OrganizationSharing::decoded(*access, ciphertext.toText());
}

// A rotation covers several resources and needs a search, while for other operations the whole
// data map is the entry. The caller must still compare the id, because that map is returned
// without looking at it.
std::optional<JsonObject> OrganizationVault::statementEntry(const JsonObject& statement, const QString& resourceId)
{
    const JsonValue data = statement.value(kData);
    if (statement.value(kOp) != JsonValue(kKeysRotate))
        return data.isObject() ? std::optional<JsonObject>(data.toObject()) : std::nullopt;
    const JsonValue listed = data[kResources];
    if (!listed.isList())
        throw TypeError(QStringLiteral("The key rotation carries no resource list"));
    for (const JsonValue& entry : listed.toList()) {
        if (entry.isObject() && entry[ServerResource::kId] == JsonValue(resourceId))
            return entry.toObject();
    }
    return std::nullopt;
}

// A rotation counts as positioned once the journal or the remembered trust has reached its epoch.
// For a rotation to epoch 3, a journal floor of 3 or 4 is enough; with a floor of 2 the accepted
// resource decides, and 3 passes where 2 does not.
bool OrganizationVault::legacyEpochAlreadyPositioned(const OrganizationAccess& access, const JsonObject& rotation,
                                                     const QString& resourceId)
{
    const JsonValue listed = rotation.value(kData)[kResources];
    if (!listed.isList())
        return false;
    std::optional<qint64> rotated;
    for (const JsonValue& entry : listed.toList()) {
        if (entry.isObject() && entry[ServerResource::kId] == JsonValue(resourceId)) {
            if (entry[ServerResource::kEpoch].isInteger())
                rotated = entry[ServerResource::kEpoch].toInteger();
            // The first entry for the resource decides. If its epoch is not an integer, nothing is
            // recorded and the answer is false, even if a later entry names the same resource.
            break;
        }
    }
    if (!rotated)
        return false;
    if (const std::optional<JsonObject> floor = OrganizationAuthority::journalEpochFloor(access, resourceId);
        floor && floor->value(ServerResource::kEpoch).toInteger() >= *rotated)
        return true;
    // Consulted when the journal has no floor or a lower one. A resource that was never accepted,
    // or has no integer epoch, gives false.
    const JsonValue accepted = OrganizationTrust::trustValue(access, QStringLiteral("resources"))[resourceId];
    const JsonValue acceptedEpoch = accepted[ServerResource::kEpoch];
    return accepted.isObject() && acceptedEpoch.isInteger() && *rotated <= acceptedEpoch.toInteger();
}

// True when the rotation was signed strictly before every accepted suspension or removal of its
// signer. Signed at 100, it passes a suspension at 150 but not a removal at 100, and a signer with
// no such entry passes.
bool OrganizationVault::legacyEpochPrecedesContainment(const OrganizationAccess& access, const JsonObject& rotation)
{
    const JsonValue signedAt = rotation.value(QStringLiteral("iat"));
    // Without an integer signing time the rotation cannot be placed before anything, so the answer
    // is false.
    if (!signedAt.isInteger())
        return false;
    const JsonValue signer = rotation.value(kIss);
    for (const JsonValue& claims : OrganizationTrust::entriesOf(AuthorityJournal::journalOf(access)[QStringLiteral("accepted")])) {
        const JsonValue data = claims[kData];
        if (!data.isObject() || data[QStringLiteral("identityId")] != signer)
            continue;
        const JsonValue op = claims[kOp];
        // Lifting a suspension is not matched here and does not cancel an earlier one: suspended
        // at 50 and reinstated at 80, a signer's rotation at 100 still gives false.
        const bool contains = (op == JsonValue("organization.member-security") && data[QStringLiteral("suspended")] == JsonValue(true))
            || (op == JsonValue("membership.change") && data[QStringLiteral("role")] == JsonValue("removed"));
        if (!contains)
            continue;
        const JsonValue containedAt = claims[QStringLiteral("iat")];
        // A containment without an integer time counts against the rotation, because it cannot be
        // shown to have come later.
        if (!containedAt.isInteger() || containedAt.toInteger() <= signedAt.toInteger())
            return false;
    }
    return true;
}

}  // namespace quorvane
