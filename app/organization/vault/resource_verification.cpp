// OrganizationVault, resource verification: the gate every served revision of a workspace passes
// before it is decrypted, shown, used as a parent or built upon. The server is not trusted: the
// revision must be named field by field by a statement this client verifies, its creation must be
// authenticated, a rotation must come from the custodian with rotation authority, the signer must
// hold the right the revision needs, and the journal's floors and this client's rollback memory
// must not be undercut. Interface thread only; three waits, each followed by the guard.

#include "app/organization/connection/organization_vault.h"

#include "app/organization/rules/author_rights.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/rules/local_exclusions.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/rules/resource_creations.h"
#include "app/organization/connection/server_resources.h"
#include "app/organization/connection/sharing_upgrade.h"
#include "app/organization/connection/signed_actions.h"

namespace quorvane {

namespace {

const QString kOp = QStringLiteral("op");
const QString kIss = QStringLiteral("iss");
const QString kData = QStringLiteral("data");
const QString kProofKey = QStringLiteral("_proof");
const QString kBaseRevision = QStringLiteral("baseRevision");
const QString kAuthorityRevision = QStringLiteral("authorityRevision");
const QString kKeysRotate = QStringLiteral("keys.rotate");
const QString kResourceWrite = QStringLiteral("resource.write");

const QString kInvalidRevision = QStringLiteral("Invalid organization revision");
const QString kOlderThanHistory = QStringLiteral("SECURITY: Resource is older than the committed rotation history");

const QStringList& creationShape()
{
    static const QStringList fields{ServerResource::kId, ServerResource::kScopeId, ServerResource::kKind,
                                    ServerResource::kParentId, ServerResource::kRestricted};
    return fields;
}

std::optional<QString> textOf(const JsonValue& value)
{
    return value.isText() ? std::optional<QString>(value.toText()) : std::nullopt;
}

// The state a verification started from; any change while it waited ends it.
struct VerificationGuard {
    const OrganizationAccess* access;
    std::weak_ptr<const void> alive;
    qint64 generation;
    std::shared_ptr<JsonObject> authorization;

    bool holds() const
    {
        return !alive.expired() && access->unlocked() && access->generation == generation
            && access->authorization() == authorization;
    }
    void check() const
    {
        if (!holds())
            throw OrganizationAuthorityChanged();
    }
};

// A revision this client accepted before, unchanged: it is not judged again by present rights.
bool acceptedBefore(const OrganizationAccess& access, const QString& resourceId, const JsonObject& resource)
{
    const JsonValue stored = OrganizationTrust::trustValue(access, QStringLiteral("resources"))[resourceId];
    return stored.isObject() && stored[ServerResource::kRevision] == resource.value(ServerResource::kRevision)
        && stored[ServerResource::kProof] == resource.value(ServerResource::kProof)
        && stored[ServerResource::kCiphertext] == resource.value(ServerResource::kCiphertext);
}

// The reasons a revision needs no check of its signer's rights.
bool signerRightsExempt(OrganizationConnections& connections, OrganizationAccess& access, const JsonObject& statement,
                        const JsonObject& entry, const JsonObject& resource, const QString& creationClass)
{
    const QString resourceId = resource.value(ServerResource::kId).toText();
    const JsonValue signer = statement.value(kIss);
    const bool rotation = statement.value(kOp) == JsonValue(kKeysRotate);
    // A creation whose class authenticated it needs no further right, except one endorsed only by
    // custody evidence, whose signer must at least be known to the journal.
    if (!rotation && entry.value(kBaseRevision) == JsonValue(0)
        && (creationClass != QLatin1String("custody") || OrganizationTrust::journalKnownIdentity(access, signer)))
        return true;
    if (acceptedBefore(access, resourceId, resource))
        return true;
    if (!rotation)
        return false;
    // The custodian's rotation authority was confirmed before; here it is only placed in time.
    const JsonValue proof = resource.value(ServerResource::kProof);
    if (OrganizationAuthority::authorityStatementAccepted(access, proof.toText())
        || !statement.value(kData)[kAuthorityRevision].isInteger())
        return true;
    const QString signerId = signer.textOr();
    const JsonValue removedMembers = OrganizationTrust::trustValue(access, QStringLiteral("removedMembers"));
    const bool removed = removedMembers.isObject() && removedMembers.toObject().contains(signerId);
    if (OrganizationSecurity::memberSuspended(access, signerId) || removed)
        return false;
    const RightsSet present = OrganizationTrust::authorRights(connections, access, signerId, resourceId);
    return present.contains(QStringLiteral("owner")) || present.contains(QStringLiteral("recovery"));
}

// The signer holds `right`: at the statement's position in historical mode, now otherwise; in
// personal sharing also at its signing time. A plain write is not journaled, so it has no position
// to be judged at: in historical mode it is judged by present rights, as a load would judge the same
// served revision. Otherwise a member's honest edit met during a rotation's recovery would read as
// a forged one.
bool signerAuthorized(OrganizationConnections& connections, OrganizationAccess& access, const JsonObject& statement,
                      const QString& resourceId, const QString& right, bool historical)
{
    const JsonValue proof = statement.value(kProofKey);
    const bool positioned = statement.value(kOp) != JsonValue(kResourceWrite)
        || (proof.isText() && OrganizationAuthority::authorityStatementAccepted(access, proof.toText()));
    const RightsSet rights = historical && positioned
        ? OrganizationTrust::actionAuthorRights(connections, access, statement, resourceId)
        : OrganizationTrust::authorRights(connections, access, statement.value(kIss).textOr(), resourceId);
    if (rights.contains(right))
        return true;
    return access.personal() && OrganizationTrust::signedTimeAuthorRights(connections, access, statement, resourceId).contains(right);
}

// Prior revision of this load, else the one the trust document remembers.
JsonValue priorRevision(const OrganizationAccess& access, const QString& resourceId)
{
    const JsonValue loaded = access.resources.value(resourceId);
    if (loaded.isObject())
        return loaded;
    return OrganizationTrust::trustValue(access, QStringLiteral("resources"))[resourceId];
}

void checkRollback(const OrganizationAccess& access, const JsonObject& resource, bool ordered)
{
    const JsonValue prior = priorRevision(access, resource.value(ServerResource::kId).toText());
    if (!prior.isObject())
        return;
    const JsonValue revision = resource.value(ServerResource::kRevision);
    const JsonValue priorRevisionNumber = prior[ServerResource::kRevision];
    const JsonValue epoch = resource.value(ServerResource::kEpoch);
    const JsonValue priorEpoch = prior[ServerResource::kEpoch];
    const bool older = (priorRevisionNumber.isInteger() && revision.toInteger() < priorRevisionNumber.toInteger())
        || (priorEpoch.isInteger() && epoch.toInteger() < priorEpoch.toInteger());
    // The same revision number must always mean the same content, whatever the mode.
    const bool forked = revision == priorRevisionNumber && resource.value(ServerResource::kCiphertext) != prior[ServerResource::kCiphertext];
    if ((ordered && older) || forked)
        throw StateError(QStringLiteral("Organization revision rollback detected"));
}

// Puts a creation record in place for the judgement, and puts the earlier one back unless the
// revision is accepted: a served creation that fails must not stand as the resource's creation
// for custody, initial ownership or recovery coverage later in the load.
class TentativeCreation {
public:
    TentativeCreation(OrganizationAccess& access, const VerificationGuard& guard, const QString& resourceId,
                      JsonObject record)
        : m_access(access), m_guard(guard), m_resourceId(resourceId), m_earlier(access.creations.value(resourceId))
    {
        access.creations.insert(resourceId, std::move(record));
        // Rights computed from the earlier evidence no longer hold, nor will those from this one.
        access.rightsCache.clear();
    }
    ~TentativeCreation()
    {
        if (m_kept || !m_guard.holds())
            return;
        if (m_earlier.isNull())
            m_access.creations.remove(m_resourceId);
        else
            m_access.creations.insert(m_resourceId, m_earlier);
        m_access.rightsCache.clear();
    }
    TentativeCreation(const TentativeCreation&) = delete;
    TentativeCreation& operator=(const TentativeCreation&) = delete;

    void keep() { m_kept = true; }

private:
    OrganizationAccess& m_access;
    const VerificationGuard& m_guard;
    QString m_resourceId;
    JsonValue m_earlier;
    bool m_kept = false;
};

}  // namespace

QCoro::Task<> OrganizationVault::verifyResource(OrganizationConnections& connections, OrganizationAccess* access,
                                                JsonObject resource, bool historical, bool retainedHistory)
{
    if (resource.value(ServerResource::kAuthorizationUpgradeRequired) == JsonValue(true))
        throw OrganizationSharingUpgradeRequired(access->ownPersonal());
    const VerificationGuard guard{access, access->lifetime(), access->generation, access->authorization()};
    if (!guard.authorization || !access->unlocked())
        throw StateError(QStringLiteral("Load authenticated organization authority before verifying a resource"));
    const JsonValue idValue = resource.value(ServerResource::kId);
    const JsonValue proof = resource.value(ServerResource::kProof);
    if (!idValue.isText() || !proof.isText())
        throw TypeError(QStringLiteral("The served revision has no id or no proof"));
    const QString resourceId = idValue.toText();
    const bool skipOrdering = historical && retainedHistory;

    QString token = proof.toText();
    std::optional<QString> certificate = textOf(resource.value(ServerResource::kCertificate));
    JsonObject statement = co_await OrganizationSharing::verifyAction(connections, access, std::move(token),
                                                                      std::move(certificate));
    // Nothing is read from or written into a workspace that locked or reloaded meanwhile.
    guard.check();
    // The rights rules read the statement's own proof to place it in the journal.
    statement.insert(kProofKey, proof);

    const JsonValue op = statement.value(kOp);
    const std::optional<JsonObject> found = statementEntry(statement, resourceId);
    if (!found)
        throw StateError(op == JsonValue(kKeysRotate) ? QStringLiteral("Missing rotation revision") : kInvalidRevision);
    const JsonObject& entry = *found;
    const JsonValue baseRevision = entry.value(kBaseRevision);
    const JsonValue revision = resource.value(ServerResource::kRevision);
    if ((op != JsonValue(kResourceWrite) && op != JsonValue(kKeysRotate))
        || entry.value(ServerResource::kScopeId) != JsonValue(access->organizationId))
        throw StateError(kInvalidRevision);
    if (!baseRevision.isInteger() || !revision.isInteger())
        throw TypeError(QStringLiteral("The revision numbers are not integers"));
    if (baseRevision.toInteger() + 1 != revision.toInteger()
        || (entry.value(ServerResource::kKind) != JsonValue(ServerResource::kRecord)
            && entry.value(ServerResource::kKind) != JsonValue(ServerResource::kGroup)))
        throw StateError(kInvalidRevision);
    for (const QString& field : ServerResource::signedResourceFields()) {
        if (entry.value(field) != resource.value(field))
            throw StateError(QStringLiteral("Organization revision signature mismatch"));
    }

    std::optional<TentativeCreation> creation;
    if (baseRevision.toInteger() == 0) {
        JsonObject record = statement;
        creation.emplace(*access, guard, resourceId, std::move(record));
    }

    QString creationClass;
    const JsonValue held = access->creations.value(resourceId);
    bool reusable = false;
    if (historical && held.isObject()) {
        const JsonValue pinned = OrganizationTrust::trustValue(*access, QStringLiteral("creationPins"))[resourceId];
        reusable = (held[kProofKey].isText() && pinned == JsonValue(authorityProofHash(held[kProofKey].toText())))
            || (held[kData][ServerResource::kParentId].isNull()
                && OrganizationTrust::rootCreationAuthorized(*access, held.toObject()));
    }
    if (reusable) {
        for (const QString& field : creationShape()) {
            if (held[kData][field] != resource.value(field))
                throw StateError(QStringLiteral("SECURITY: Resource creation shape changed"));
        }
        creationClass = QStringLiteral("pinned");
    } else {
        JsonObject served = resource;
        JsonObject action = statement;
        creationClass = co_await OrganizationTrust::validateResourceCreation(connections, access, std::move(served),
                                                                             std::move(action));
    }
    guard.check();

    const bool rotation = op == JsonValue(kKeysRotate);
    const JsonValue epoch = resource.value(ServerResource::kEpoch);
    if (rotation) {
        if (!epoch.isInteger())
            throw TypeError(QStringLiteral("The served key epoch is not an integer"));
        const std::optional<QString> custodian = OrganizationSecurity::custodianAtEpoch(*access, resourceId, epoch.toInteger());
        if (!custodian || statement.value(kIss) != JsonValue(*custodian)
            || !rotationSignerAuthorizedAt(connections, *access, statement, resourceId))
            throw StateError(QStringLiteral("SECURITY: Unauthorized rotation signer"));
    }
    if (rotationRequiresJournal(connections, *access, statement)
        && !OrganizationAuthority::authorityStatementAccepted(*access, proof.toText()))
        throw StateError(QStringLiteral("SECURITY: Rotation is not committed to the ordered authority history"));

    if (!signerRightsExempt(connections, *access, statement, entry, resource, creationClass)) {
        const bool deleted = resource.value(ServerResource::kDeleted) == JsonValue(true);
        const QString required = rotation ? QStringLiteral("owner") : deleted ? QStringLiteral("delete") : QStringLiteral("write");
        if (!signerAuthorized(connections, *access, statement, resourceId, required, historical)) {
            const QString pendingRight = deleted ? QStringLiteral("delete") : QStringLiteral("write");
            if (OrganizationTrust::legacyPersonalAuthorityPending(connections, *access, statement.value(kIss).textOr(),
                                                                  resourceId, pendingRight))
                throw OrganizationSharingUpgradeRequired(access->ownPersonal());
            throw StateError(QStringLiteral("SECURITY: Resource signer lacks a trusted authorization chain"));
        }
    }

    if (!skipOrdering) {
        if (const std::optional<JsonObject> floor = OrganizationAuthority::journalEpochFloor(*access, resourceId)) {
            const qint64 floorEpoch = floor->value(ServerResource::kEpoch).toInteger();
            if (epoch.integerOr(0) < floorEpoch
                || (epoch.integerOr(0) == floorEpoch
                    && revision.toInteger() < floor->value(ServerResource::kRevision).toInteger()))
                throw StateError(kOlderThanHistory);
        }
        if (const std::optional<qint64> floor = OrganizationAuthority::journalRotationFloor(*access, resourceId)) {
            JsonObject served = resource;
            JsonObject introduced = statement;
            const std::optional<qint64> position =
                co_await epochIntroductionPosition(connections, access, std::move(served), std::move(introduced));
            guard.check();
            if (!position || *position < *floor)
                throw StateError(kOlderThanHistory);
        }
    }

    checkRollback(*access, resource, !skipOrdering);

    guard.check();
    OrganizationTrust::rememberResourceCreation(*access, resourceId);
    if (creation)
        creation->keep();
}

QCoro::Task<std::optional<qint64>> OrganizationVault::epochIntroductionPosition(OrganizationConnections& connections,
                                                                                OrganizationAccess* access,
                                                                                JsonObject resource,
                                                                                JsonObject statement)
{
    const auto positionOf = [](const JsonObject& claims) {
        const JsonValue position = claims.value(kData)[kAuthorityRevision];
        return position.isInteger() ? std::optional<qint64>(position.toInteger()) : std::nullopt;
    };
    if (statement.value(kOp) == JsonValue(kKeysRotate))
        co_return positionOf(statement);
    const JsonValue epoch = resource.value(ServerResource::kEpoch);
    if (epoch == JsonValue(1))
        co_return -1;
    const JsonValue epochProof = resource.value(ServerResource::kEpochProof);
    if (!epochProof.isText())
        co_return std::nullopt;

    QString token = epochProof.toText();
    std::optional<QString> certificate = textOf(resource.value(ServerResource::kEpochCertificate));
    const std::weak_ptr<const void> alive = access->lifetime();
    const JsonObject rotation =
        co_await OrganizationSharing::verifyAction(connections, access, std::move(token), std::move(certificate));
    if (alive.expired())
        throw OrganizationAuthorityChanged();
    const JsonValue data = rotation.value(kData);
    if (rotation.value(kOp) != JsonValue(kKeysRotate) || data[ServerResource::kScopeId] != JsonValue(access->organizationId)
        || !OrganizationAuthority::authorityStatementAccepted(*access, epochProof.toText()))
        co_return std::nullopt;
    JsonValue last;
    const JsonValue listed = data[QStringLiteral("resources")];
    for (const JsonValue& entry : listed.isList() ? listed.toList() : JsonArray()) {
        if (entry.isObject() && entry[ServerResource::kId] == resource.value(ServerResource::kId))
            last = entry;
    }
    if (!last.isObject() || last[ServerResource::kEpoch] != epoch)
        co_return std::nullopt;
    co_return positionOf(rotation);
}

}  // namespace quorvane
