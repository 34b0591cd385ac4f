/*
 * Decides what becomes of a signed rotation batch by holding it against the workspace's verified
 * grants, custody records and authority journal. The functions that need the signed statement take
 * it through `pendingStatement`, so a batch without one raises its error before anything is
 * signed, sent or built. Fencing is the one path that waits, signs, posts and saves, and once it
 * has posted it ends on a reload of the authorization. `rotationCommitResult` does no loading of
 * its own: it judges by the journal state `access` holds at that moment.
 */
#include "app/organization/rotation/rotation_commit.h"

#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/authority/canonical_metadata.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/rules/grant_queries.h"
#include "app/organization/rules/grant_validity.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/rules/signing_device.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"

#include <algorithm>
#include <limits>

namespace quorvane {

namespace {

const QString kId = QStringLiteral("id");
const QString kData = QStringLiteral("data");
const QString kSigned = QStringLiteral("signed");
const QString kWrites = QStringLiteral("writes");
const QString kFence = QStringLiteral("fence");
const QString kResources = QStringLiteral("resources");
const QString kResourceId = QStringLiteral("resourceId");
const QString kCertificate = QStringLiteral("certificate");
const QString kAuthorityRevision = QStringLiteral("authorityRevision");
const QString kAuthorityPrevious = QStringLiteral("authorityPrevious");

// The device record's certificate, read without waiting; empty when there is none.
QString deviceCertificate(OrganizationConnections& connections, const OrganizationAccess& access)
{
    // A personal access has a single device record in its personal sync state; any other has one
    // per organization id in the control state of its origin. An unset state gives an empty
    // string, just as a missing record does.
    if (access.personal()) {
        const auto& state = access.personalSync->state();
        return state ? state->value(QStringLiteral("device"))[kCertificate].textOr() : QString();
    }
    const auto& state = connections.control(access.origin).state();
    return state ? state->value(QStringLiteral("organizationDevices"))[access.organizationId][kCertificate].textOr()
                 : QString();
}

// The certificate stored with the batch wins, so a batch keeps its own even when the device record
// holds another by now. The device record serves only when the batch's "certificate" is missing or
// not text.
QString pendingCertificate(OrganizationConnections& connections, const OrganizationAccess& access,
                           const JsonObject& pending)
{
    const JsonValue certificate = pending.value(kCertificate);
    return certificate.isText() ? certificate.toText() : deviceCertificate(connections, access);
}

// Anything that is not a list reads as an empty one, so the loops over a missing or malformed
// member do nothing instead of failing.
JsonArray listOf(const JsonValue& value) { return value.isList() ? value.toList() : JsonArray(); }

}  // namespace

bool OrganizationRotation::liveRotationGrant(const JsonObject& grant)
{
    const JsonValue state = grant.value(QStringLiteral("state"));
    // An accepted grant is out only on an explicit false: {"state": "accepted"} without "active"
    // is live. For a pending grant "active" is not looked at.
    return state == JsonValue("pending")
        || (state == JsonValue("accepted") && grant.value(QStringLiteral("active")) != JsonValue(false));
}

JsonObject OrganizationRotation::rotationRecipientEntry(const JsonObject& grant)
{
    QStringList rights;
    for (const JsonValue& right : listOf(grant.value(QStringLiteral("rights"))))
        rights.append(right.textOr());
    // Sorting makes the entry independent of the grant's own order: ["write", "read"] and ["read",
    // "write"] give the same list. `rotationRecipientsCurrent` compares entries as text, where a
    // mere reordering could otherwise pass for a change of recipients.
    std::sort(rights.begin(), rights.end());
    JsonObject entry{{QStringLiteral("recipientId"), grant.value(QStringLiteral("recipientId"))},
                     {kResourceId, grant.value(kResourceId)},
                     {QStringLiteral("rights"), JsonArray(rights.cbegin(), rights.cend())}};
    for (const char* optional : {"expiresAt", "teamId", "teamRevision"}) {
        const JsonValue member = grant.value(QString::fromLatin1(optional));
        // A null member is left out like an absent one, so both forms of a grant give the same
        // entry.
        if (!member.isNull())
            entry.insert(QString::fromLatin1(optional), member);
    }
    return entry;
}

QString OrganizationRotation::pendingStatement(const JsonObject& pending)
{
    const JsonValue statement = pending.value(kSigned)[kSigned];
    if (!statement.isText())
        throw TypeError(QStringLiteral("The pending rotation carries no signed statement"));
    return statement.toText();
}

// Rebuilds the recipient map from the grants held now and compares it with the stated one as text.
// A qualifying grant that was added, dropped, or changed in rights, expiry or team since the data
// was built makes the two differ.
bool OrganizationRotation::rotationRecipientsCurrent(OrganizationConnections& connections, OrganizationAccess& access,
                                                     const JsonObject& data)
{
    QSet<QString> ids;
    for (const JsonValue& resource : listOf(data.value(kResources)))
        ids.insert(resource[kId].textOr());
    const JsonValue transfers = data.value(QStringLiteral("custodyTransfers"));
    JsonObject expected;
    for (const JsonValue& value : access.grants) {
        if (!value.isObject())
            continue;
        const JsonObject& grant = value.toObject();
        const QString resourceId = grant.value(kResourceId).textOr();
        if (!ids.contains(resourceId))
            continue;
        if (!liveRotationGrant(grant))
            continue;
        // An empty offer takes the grant out unless its resource is in "custodyTransfers". Only
        // the empty string does so: a grant with no "offer" member goes on to the next check.
        if (grant.value(QStringLiteral("offer")) == JsonValue(QString())
            && !(transfers.isObject() && transfers.toObject().contains(resourceId)))
            continue;
        const QString grantId = grant.value(kId).textOr();
        const QString recipient = grant.value(QStringLiteral("recipientId")).textOr();
        // The grant's own "state" does not settle it: a revoked grant, or one whose context is not
        // active for its recipient, is left out as well.
        if (OrganizationTrust::grantRevoked(access, grantId)
            || !OrganizationSecurity::grantContextActive(connections, access, grant, recipient))
            continue;
        expected.insert(grantId, rotationRecipientEntry(grant));
    }
    // A "grantRecipients" that is missing or not a map counts as an empty map, so such data is
    // current only when no grant qualifies.
    const JsonValue stated = data.value(QStringLiteral("grantRecipients"));
    return OrganizationSecurity::canonicalMetadataText(expected)
        == OrganizationSecurity::canonicalMetadataText(stated.isObject() ? stated : JsonValue(JsonObject()));
}

QStringList OrganizationRotation::endedRecoveryTakeovers(OrganizationConnections& connections,
                                                         OrganizationAccess& access, const JsonObject& pending)
{
    const QString self = OrganizationSharing::identityId(connections, access);
    QStringList ended;
    for (const JsonValue& write : listOf(pending.value(kWrites))) {
        const QString id = write[kId].textOr();
        // The largest possible epoch puts no upper bound on the question. Where this identity is
        // the custodian, the write is its own and no takeover.
        if (OrganizationSecurity::currentCustodianAt(access, id, std::numeric_limits<qint64>::max()) == self)
            continue;
        // The custodian who should move the item to this epoch is judged at the epoch before it.
        JsonObject previous = write.isObject() ? write.toObject() : JsonObject();
        // A write to epoch 5 is judged at epoch 4, and one without an epoch at 0. The change is
        // made on a copy, so the pending batch keeps its real epochs.
        previous.insert(QStringLiteral("epoch"), write[QStringLiteral("epoch")].integerOr(1) - 1);
        if (OrganizationSecurity::recoveryTransferNeeded(access, previous))
            continue;
        ended.append(id);
    }
    return ended;
}

bool OrganizationRotation::reusableRotationFence(OrganizationConnections& connections,
                                                 const OrganizationAccess& access, const JsonValue& fence,
                                                 const JsonObject& payload)
{
    try {
        const JsonValue token = fence[kSigned];
        if (!token.isText())
            return false;
        const JsonObject claims = OrganizationSharing::payload(token.toText());
        const JsonValue data = claims.value(kData);
        const JsonValue expiry = claims.value(QStringLiteral("exp"));
        // Judged on the server's clock: the server refuses a fence by its own time.
        const qint64 serverSeconds = connections.store().security().serverNow(access.origin).toSecsSinceEpoch();
        const JsonObject base = OrganizationAuthority::authorityBase(access);
        // With the server at second 1000, a fence that expires at 1030 is turned down and one at
        // 1031 is kept; the margin leaves the request time to arrive. Both authority members must
        // equal the present base, so a fence signed before the journal moved does not serve again.
        return claims.value(QStringLiteral("op")) == JsonValue("keys.rotation-fence") && expiry.isInteger()
            && expiry.toInteger() > serverSeconds + 30 && data.isObject()
            && data[QStringLiteral("scopeId")] == JsonValue(access.organizationId)
            && data[QStringLiteral("rotationId")] == payload.value(QStringLiteral("jti"))
            && data[kAuthorityRevision] == base.value(kAuthorityRevision)
            && data[kAuthorityPrevious] == base.value(kAuthorityPrevious)
            && !data.toObject().contains(QStringLiteral("rotationProof"));
    } catch (...) {
        // The caller answers false by signing a new fence, so a damaged stored one costs a
        // signature and does not stop the fencing.
        return false;
    }
}

QCoro::Task<JsonObject> OrganizationRotation::fencePendingRotation(OrganizationConnections& connections,
                                                                   OrganizationAccess* access, JsonObject pending)
{
    // Both generations are read before the first wait and checked after each one, so that a lock
    // or a change of workspace in between ends the work before older values are used.
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    const QString statement = pendingStatement(pending);
    const JsonObject payload = OrganizationSharing::payload(statement);
    if (OrganizationAuthority::authorityStatementAccepted(*access, statement))
        co_return pending;
    const JsonObject base = OrganizationAuthority::authorityBase(*access);
    // A statement at revision 7 is handed back once the base is at 8, while one at 8 goes on to be
    // fenced. A statement without a revision counts as -1. This return and the one above leave the
    // batch as it came, with no save and no reload.
    if (payload.value(kData)[kAuthorityRevision].integerOr(-1) < base.value(kAuthorityRevision).integerOr(-1))
        co_return pending;

    const JsonObject device = co_await OrganizationSecurity::signingDevice(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
    JsonArray resourceIds;
    for (const JsonValue& write : listOf(pending.value(kWrites)))
        resourceIds.append(write[kId]);
    // The "jti" and the hash tie the fence to one exact statement, and the base's members tie it
    // to the present authority position. `reusableRotationFence` looks for "scopeId", "rotationId"
    // and the base's members under these names, so the two must change together.
    JsonObject data{{QStringLiteral("scopeId"), access->organizationId},
                    {QStringLiteral("rotationId"), payload.value(QStringLiteral("jti"))},
                    {QStringLiteral("rotationHash"), authorityProofHash(statement)},
                    {QStringLiteral("resourceIds"), resourceIds}};
    for (const auto& [key, value] : base)
        data.insert(key, value);
    const QString certificate = pendingCertificate(connections, *access, pending);

    // The second round runs only after a clock refusal in the first. Success or a settled code
    // leaves the loop, and any other refusal is raised.
    for (int attempt = 0; attempt < 2; ++attempt) {
        JsonObject fence;
        if (pending.value(kFence).isObject() && reusableRotationFence(connections, *access, pending.value(kFence), payload)) {
            fence = pending.value(kFence).toObject();
        } else {
            fence = co_await OrganizationSecurity::signWithDevice(connections, access, device,
                                                                  QStringLiteral("keys.rotation-fence"), data);
            guardWorkspace(connections, access, lockGeneration, generation);
        }
        pending.insert(kFence, fence);
        // The job is looked up afresh after each wait, since a pointer taken earlier could refer
        // to trust data that has been replaced meanwhile.
        if (JsonObject* job = rotationJob(*access)) {
            job->insert(QStringLiteral("lastFence"), fence);
            JsonValue* held = job->find(QStringLiteral("pending"));
            // The job may hold another batch by now, and a fence for this statement must not be
            // attached to it. "lastFence" is set in either case.
            if (held && held->isObject() && (*held)[kSigned][kSigned] == JsonValue(statement))
                held->toObject().insert(kFence, fence);
        }
        co_await OrganizationTrust::saveTrust(connections, access);
        guardWorkspace(connections, access, lockGeneration, generation);

        // The statement and certificate go into a copy for the request, so the stored fence stays
        // exactly as it was signed.
        JsonObject body = fence;
        body.insert(QStringLiteral("rotationProof"), statement);
        body.insert(QStringLiteral("rotationCertificate"), certificate);
        OrganizationRequestOptions options;
        options.method = QStringLiteral("POST");
        options.body = std::move(body);
        options.securityOrganization = access->key();
        // The refusal is carried out of the handler so that the guard runs first: a lock during
        // the request ends the work whatever the server answered.
        std::optional<RemoteFailure> refusal;
        try {
            co_await connections.request(access, QStringLiteral("/v1/keys/rotation-fence"), std::move(options));
        } catch (const RemoteFailure& failure) {
            refusal = failure;
        }
        guardWorkspace(connections, access, lockGeneration, generation);
        if (!refusal)
            break;
        const QString code = refusal->code();
        const bool clock = code == QLatin1String("expired_or_invalid_assertion") || code == QLatin1String("action_clock_ahead");
        if (clock && attempt == 0) {
            // Both copies must lose the refused fence. If it stayed in `pending`, the next round
            // could find it reusable and post the same one again.
            pending.remove(kFence);
            if (JsonObject* job = rotationJob(*access)) {
                JsonValue* held = job->find(QStringLiteral("pending"));
                if (held && held->isObject() && (*held)[kSigned][kSigned] == JsonValue(statement))
                    held->toObject().remove(kFence);
            }
            continue;
        }
        if (code == QLatin1String("rotation_already_applied") || code == QLatin1String("rotation_already_fenced")
            || code == QLatin1String("authority_revision_conflict"))
            break;
        throw *refusal;
    }
    // Reached after success and after a settled code alike. The codes do not tell the caller which
    // outcome holds; the reloaded authorization is what later checks of the journal read.
    co_await OrganizationTrust::loadAuthorization(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
    co_return pending;
}

JsonObject OrganizationRotation::rotationCommitResult(OrganizationConnections& connections, OrganizationAccess& access,
                                                      const JsonObject& pending, const JsonObject& working)
{
    const QString statement = pendingStatement(pending);
    // The journal alone proves a commit. Failing here, before anything is built, leaves the
    // pending batch untouched.
    if (!OrganizationAuthority::authorityStatementAccepted(access, statement))
        throw StateError(QString::fromLatin1(kCommitNotJournaled));
    const QString certificate = pendingCertificate(connections, access, pending);
    const JsonObject payload = OrganizationSharing::payload(statement);
    JsonArray resources;
    for (const JsonValue& entry : listOf(payload.value(kData)[kResources])) {
        if (!entry.isObject())
            continue;
        // Later inserts replace earlier ones: the working entry comes first, the statement's
        // members go over it, then the members set below. With a working epoch of 4 and a stated
        // epoch of 5 the result has 5, while members only the working entry has are kept. An id
        // unknown to `working` starts from an empty map.
        const JsonValue base = working.value(entry[kId].textOr());
        JsonObject resource = base.isObject() ? base.toObject() : JsonObject();
        for (const auto& [key, value] : entry.toObject())
            resource.insert(key, value);
        // A base revision of 6 gives 7, and a missing one gives 1. It is set after the copying so
        // that no "revision" from either source remains.
        resource.insert(QStringLiteral("revision"), entry[QStringLiteral("baseRevision")].integerOr(0) + 1);
        // One statement changes both the resource and its epoch, so the same text and certificate
        // fill both pairs.
        resource.insert(QStringLiteral("proof"), statement);
        resource.insert(QStringLiteral("epochProof"), statement);
        resource.insert(kCertificate, certificate);
        resource.insert(QStringLiteral("epochCertificate"), certificate);
        resources.append(resource);
    }
    return JsonObject{{kResources, resources}};
}

}  // namespace quorvane
