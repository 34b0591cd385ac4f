// OrganizationSharing, grant verification: one grant record against the statements that must
// stand behind it, in a fixed order so that each fault has one sentence, and the lifetime test
// of a signed statement. Interface thread only.

#include "app/organization/sharing/grants.h"

#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/sharing_upgrade.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rules/grant_queries.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/sharing/grant_fields.h"

#include <algorithm>

namespace quorvane {

namespace {

using namespace GrantField;

// The claims of `token` verified against its signer's directory entry; the workspace must still
// exist afterwards.
QCoro::Task<JsonObject> verifiedClaims(OrganizationConnections& connections, OrganizationAccess* access,
                                       JsonValue token)
{
    // A grant that lacks the statement in question ends here with a type error, because a missing
    // field is not a text either.
    if (!token.isText())
        throw TypeError(QStringLiteral("The grant's statement is not a signed token"));
    // The lifetime is taken before the wait because `access` is a plain pointer: verifyAction may
    // suspend, and the workspace can be destroyed meanwhile. Callers read `access` right after
    // this returns, so an expired lifetime has to throw instead of handing back claims.
    const std::weak_ptr<const void> alive = access->lifetime();
    JsonObject claims = co_await OrganizationSharing::verifyAction(connections, access, token.toText());
    if (alive.expired())
        throw StateError(QStringLiteral("Organization locked during operation"));
    co_return claims;
}

// The signed body of a statement. A statement without an object there fails with a type error, so
// verifyGrant can compare its fields without testing for the map again.
JsonObject dataOf(const JsonObject& claims)
{
    const JsonValue data = claims.value(kData);
    if (!data.isObject())
        throw TypeError(QStringLiteral("The grant's statement carries no data map"));
    return data.toObject();
}

// The rights list as sorted texts, or none when it is no list of texts.
std::optional<QStringList> sortedRights(const JsonValue& rights)
{
    if (!rights.isList())
        return std::nullopt;
    QStringList sorted;
    for (const JsonValue& right : rights.toList()) {
        // One entry that is not a text voids the whole list. Dropping just that entry would let a
        // malformed list compare equal to a shorter valid one.
        if (!right.isText())
            return std::nullopt;
        sorted.append(right.toText());
    }
    // Sorting makes the later comparison independent of order. Duplicates stay, so a list naming
    // one right twice differs from a list naming it once.
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

}  // namespace

// Two lists are the same when both are well formed and hold the same texts in whatever order. Two
// malformed values are not equal to each other, so a missing rights field on both sides still
// fails the match in verifyGrant.
bool GrantField::sameRights(const JsonValue& left, const JsonValue& right)
{
    const std::optional<QStringList> a = sortedRights(left);
    const std::optional<QStringList> b = sortedRights(right);
    return a && b && *a == *b;
}

// True for a list whose single entry is "owner". A list holding "owner" beside another right does
// not count, which keeps ordinary grants out of the ownership branches of verifyGrant.
bool GrantField::ownerRights(const JsonValue& rights)
{
    return rights == JsonValue(JsonArray{QStringLiteral("owner")});
}

QCoro::Task<> OrganizationSharing::verifyGrant(OrganizationConnections& connections, OrganizationAccess* access,
                                               JsonObject grant)
{
    // Both tests on the bare record come before the first wait, so a record of another workspace
    // or one flagged for upgrade costs no statement check.
    if (grant.value(kScopeId) != JsonValue(access->organizationId))
        throw StateError(QStringLiteral("Wrong sharing scope"));
    if (grant.value(kAuthorizationUpgradeRequired) == JsonValue(true))
        throw OrganizationSharingUpgradeRequired(access->ownPersonal());

    const JsonValue proof = grant.value(kProof);
    const JsonObject claims = co_await verifiedClaims(connections, access, proof);
    const JsonObject data = dataOf(claims);
    const JsonValue op = claims.value(kOp);
    const JsonValue issuer = claims.value(kIss);
    const JsonValue id = grant.value(kId);
    const JsonValue resourceId = grant.value(kResourceId);

    // A good signature alone does not admit an offer: this very token must also be the trusted one
    // under this grant id. Statements with another operation skip this test and have to qualify as
    // ownership entries or fail further down.
    if (op == JsonValue(kGrantOffer)
        && !OrganizationTrust::trustedGrantOffer(*access, id.textOr(), proof.toText())) {
        // An offer of the pinned authority signed before personal sharing had a journal is older
        // sharing that its owner must upgrade, not an attack.
        if (access->personal() && data.value(kAuthorityRevision).isNull()
            && issuer == OrganizationTrust::trustValue(*access, QStringLiteral("authority")))
            throw OrganizationSharingUpgradeRequired(access->ownPersonal());
        throw StateError(QStringLiteral("SECURITY: Sharing offer is missing from the ordered authority history"));
    }

    const JsonValue creation = access->creations.value(resourceId.textOr());
    // The creator's own key on a group. For resource "g7" the grant id must be "initial-g7", and
    // the proof must be the very token recorded for the creation of "g7", signed at base revision
    // 0. Issuer, sender and recipient must be one identity, so this path cannot hand the group to
    // somebody else.
    const bool ownerKey = resourceId.isText() && id == JsonValue(QStringLiteral("initial-") + resourceId.toText())
        && op == JsonValue("resource.write") && data.value(QStringLiteral("baseRevision")) == JsonValue(0)
        && data.value(kId) == resourceId && data.value(kScopeId) == JsonValue(access->organizationId)
        && data.value(QStringLiteral("kind")) == JsonValue("group") && issuer == grant.value(kSenderId)
        && grant.value(kSenderId) == grant.value(kRecipientId) && ownerRights(grant.value(kRights))
        && creation.isObject() && creation[QStringLiteral("_proof")] == proof;
    // The second kind of ownership entry is looked up by grant id in the trust document. The
    // served record must agree with the stored ownership in proof, resource, recipient and sender;
    // one difference clears the flag for good.
    const JsonValue ownership =
        OrganizationTrust::trustValue(*access, QStringLiteral("recoveryOwnerships"))[id.textOr()];
    bool recoveryOwner = op == JsonValue("organization.recovery-ownership") && ownership.isObject()
        && ownerRights(grant.value(kRights));
    for (const QString& field : {kProof, kResourceId, kRecipientId, kSenderId})
        recoveryOwner = recoveryOwner && ownership[field] == grant.value(field);
    const bool ownershipEntry = ownerKey || recoveryOwner;

    if (grant.value(kOffer) == JsonValue("")) {
        // An entry that ends here is accepted on its ownership alone: the lifetime, rotation and
        // acceptance checks below do not run for it. That is why an entry without proven ownership
        // has to be refused at this point.
        if (!ownershipEntry)
            throw StateError(QStringLiteral("SECURITY: Unauthenticated owner key recipient"));
        co_return;
    }

    const JsonValue rotationProof = grant.value(kRotationProof);
    // A rotated ownership entry skips this match because its proof is a creation or recovery
    // statement, not an offer with these fields. Its key is vouched for by the rotation checks
    // further down. Without a rotation proof, an ownership entry has to pass the match too.
    if (!(ownershipEntry && !rotationProof.isNull())) {
        const bool matches = op == JsonValue(kGrantOffer) && issuer == grant.value(kSenderId)
            && data.value(kId) == id && data.value(kResourceId) == resourceId
            && data.value(kRecipientId) == grant.value(kRecipientId)
            && sameRights(data.value(kRights), grant.value(kRights));
        if (!matches)
            throw StateError(QStringLiteral("Sharing offer signature mismatch"));
    }

    // A share that hides earlier history needs a signed epoch of at least 2: epoch 1 is refused,
    // epoch 2 goes on. When the authorization is loaded, the issuer must also be the custodian of
    // the resource at that epoch, and having no custodian counts as a failure.
    if (data.value(QStringLiteral("historyPolicy")) == JsonValue("from-share")) {
        const JsonValue epoch = data.value(kEpoch);
        bool valid = epoch.isInteger() && epoch.toInteger() >= 2;
        if (valid && access->authorization()) {
            const std::optional<QString> custodian =
                OrganizationSecurity::custodianAtEpoch(*access, resourceId.textOr(), epoch.toInteger());
            valid = custodian && issuer == JsonValue(*custodian);
        }
        if (!valid)
            throw StateError(QStringLiteral("Invalid history-protected sharing authority"));
    }

    // These fields are compared with the signed data, so a served record cannot carry a later
    // expiry or another team under an unchanged proof. This also covers rotated grants, whose
    // offer and epoch may differ from the signed ones.
    for (const QString& field : {kExpiresAt, kTeamId, kTeamRevision}) {
        if (data.value(field) != grant.value(field))
            throw StateError(QStringLiteral("Sharing lifetime or team binding changed"));
    }

    const JsonValue state = grant.value(kState);
    if (rotationProof.isNull()) {
        // A revoked or rejected grant that was never rotated ends here, without comparing its key
        // or epoch. With a rotation proof it still goes through the rotation checks.
        if (state == JsonValue("revoked") || state == JsonValue("rejected"))
            co_return;
        if (data.value(kOffer) != grant.value(kOffer) || data.value(kEpoch) != grant.value(kEpoch))
            throw StateError(QStringLiteral("Sharing key mismatch"));
    } else {
        // After a rotation the served offer and epoch come from the rotation statement, so they
        // are checked against that one instead of the original offer.
        JsonObject rotation = co_await verifiedClaims(connections, access, rotationProof);
        if (OrganizationVault::rotationRequiresJournal(connections, *access, rotation)
            && !OrganizationAuthority::authorityStatementAccepted(*access, rotationProof.toText()))
            throw StateError(QStringLiteral("SECURITY: Rotated sharing key is not committed to the authority history"));
        // The token joins its claims before rotationSignerAuthorizedAt receives them further down.
        rotation.insert(QStringLiteral("_proof"), rotationProof);
        const JsonValue epoch = grant.value(kEpoch);
        const std::optional<QString> custodian = epoch.isInteger()
            ? OrganizationSecurity::custodianAtEpoch(*access, resourceId.textOr(), epoch.toInteger())
            : std::nullopt;
        const JsonValue rotationData = rotation.value(kData);
        bool listed = false;
        // The rotation must name this resource in this workspace at the grant's epoch, all within
        // one entry. For a grant at epoch 3, an entry for the same resource at epoch 2 does not
        // count. A value that is no list leaves `listed` false.
        for (const JsonValue& entry : rotationData[QStringLiteral("resources")].isList()
                 ? rotationData[QStringLiteral("resources")].toList()
                 : JsonArray()) {
            listed = listed
                || (entry.isObject() && entry[kId] == resourceId && entry[kScopeId] == JsonValue(access->organizationId)
                    && entry[kEpoch] == epoch);
        }
        // The custodian is tested first because the next term dereferences it. The rotation must
        // come from that custodian, and the envelope it holds under this grant's id must equal the
        // served offer.
        const bool matches = custodian && rotation.value(kIss) == JsonValue(*custodian)
            && rotation.value(kOp) == JsonValue("keys.rotate")
            && OrganizationVault::rotationSignerAuthorizedAt(connections, *access, rotation, resourceId.textOr())
            && rotationData[QStringLiteral("envelopes")][id.textOr()] == grant.value(kOffer) && listed;
        if (!matches)
            throw StateError(QStringLiteral("Rotated sharing key signature mismatch"));
    }

    // A missing active flag counts as active; an explicit false skips the acceptance check.
    if (state == JsonValue("accepted") && grant.value(kActive) != JsonValue(false)) {
        const JsonObject acceptance = co_await verifiedClaims(connections, access, grant.value(kAcceptanceProof));
        const JsonValue acceptanceData = acceptance.value(kData);
        // The recipient must have signed for this grant at its present epoch and with this
        // envelope. An acceptance signed at epoch 2 therefore does not carry a grant served at
        // epoch 3.
        const bool matches = acceptance.value(kOp) == JsonValue("grant.accept")
            && acceptance.value(kIss) == grant.value(kRecipientId) && acceptanceData[kId] == id
            && acceptanceData[kEpoch] == grant.value(kEpoch)
            && acceptanceData[QStringLiteral("envelope")] == grant.value(kAcceptedEnvelope);
        if (!matches)
            throw StateError(QStringLiteral("Accepted key signature mismatch"));
    }
}

bool OrganizationSharing::signedActionLifetimeLapsed(OrganizationConnections& connections,
                                                     const OrganizationAccess& access, const JsonObject& payload)
{
    const JsonValue expiry = payload.value(QStringLiteral("exp"));
    if (!expiry.isInteger())
        return false;
    const qint64 now = connections.store().security().serverNow(access.origin).toSecsSinceEpoch();
    // With "exp" at 1000 the statement still holds at second 1030 and has lapsed at 1031.
    return expiry.toInteger() + 30 < now;
}

}  // namespace quorvane
