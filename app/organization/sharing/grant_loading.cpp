// OrganizationSharing, grant loading: the paged grant list of one workspace, verified grant by
// grant, with the author check and the marks of revoked or lapsed grants, and the end of a
// personal share that the server withdrew. Interface thread only.

#include "app/organization/sharing/grants.h"

#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/sharing_upgrade.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rules/author_rights.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/rules/grant_queries.h"
#include "app/organization/rules/grant_validity.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/sharing/grant_fields.h"
#include "app/sync/paged_response.h"

namespace quorvane {

namespace {

using namespace GrantField;

// The sender of an offer must have been able to grant what it grants: for a recovery right the
// item's key custodian at the offer's epoch, otherwise a holder of every granted right and of
// "share" at the offer's journal position. Owner and recovery ownership entries carry their own
// proof and are not judged here.
void requireTrustedAuthor(OrganizationConnections& connections, OrganizationAccess& access, const JsonObject& grant)
{
    const QString resourceId = grant.value(kResourceId).textOr();
    const JsonValue proof = grant.value(kProof);
    const JsonValue creation = access.creations.value(resourceId);
    const JsonValue ownership =
        OrganizationTrust::trustValue(access, QStringLiteral("recoveryOwnerships"))[grant.value(kId).textOr()];
    if (grant.value(kOffer) == JsonValue("") || !access.authorization()
        || (creation.isObject() && creation[QStringLiteral("_proof")] == proof)
        || (ownership.isObject() && ownership[kProof] == proof))
        return;
    JsonObject payload = OrganizationSharing::payload(proof.toText());
    const JsonValue rights = grant.value(kRights);
    if (!rights.isList())
        throw TypeError(QStringLiteral("The grant's rights are not a list"));
    bool trusted = false;
    if (rights.toList().contains(JsonValue("recovery"))) {
        const JsonValue epoch = payload.value(kData)[kEpoch];
        const std::optional<QString> custodian =
            epoch.isInteger() ? OrganizationSecurity::custodianAtEpoch(access, resourceId, epoch.toInteger())
                              : std::nullopt;
        trusted = custodian && grant.value(kSenderId) == JsonValue(*custodian);
    } else {
        payload.insert(QStringLiteral("_proof"), proof);
        const RightsSet held = OrganizationTrust::actionAuthorRights(connections, access, payload, resourceId);
        trusted = held.contains(QStringLiteral("share"));
        for (const JsonValue& right : rights.toList())
            trusted = trusted && right.isText() && held.contains(right.toText());
    }
    if (!trusted)
        throw StateError(QStringLiteral("Untrusted sharing author"));
}

}  // namespace

QCoro::Task<> OrganizationSharing::loadGrants(OrganizationConnections& connections, OrganizationAccess* access,
                                              bool authorizationLoaded)
{
    const qint64 startLock = connections.lockGeneration();
    const qint64 startGeneration = access->generation;
    co_await OrganizationTrust::loadTrust(connections, access);
    guardWorkspace(connections, access, startLock, startGeneration);
    // Another identity's personal share whose authority is not pinned yet is listed without it;
    // the checks that need the document then use the one held, if any.
    const bool held = authorizationLoaded && access->authorization();
    if (!held
        && (!OrganizationTrust::trustValue(*access, QStringLiteral("authority")).isNull() || !access->personal()
            || access->ownPersonal())) {
        if (!co_await loadSharedAuthorization(connections, access))
            co_return;
    }

    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    // The document as this load found it once the authorization was loaded (and saved, if that
    // load changed it): only what the grant checks below change is this load's to save.
    const JsonObject trustBefore = access->trust ? *access->trust : JsonObject();
    AnswerFetch fetch = [&connections, access](QString path) -> QCoro::Task<JsonObject> {
        // Not a coroutine itself: the request takes its own copies.
        return connections.request(access, std::move(path));
    };
    const JsonArray items = co_await readPages(std::move(fetch));
    guardWorkspace(connections, access, lockGeneration, generation);

    JsonArray verified;
    for (const JsonValue& item : items) {
        JsonObject grant = item.toObject();
        if (grant.value(kScopeId) != JsonValue(access->organizationId))
            continue;
        const QString id = grant.value(kId).textOr();
        try {
            co_await verifyGrant(connections, access, grant);
            guardWorkspace(connections, access, lockGeneration, generation);
            requireTrustedAuthor(connections, *access, grant);
            const QString recipient = grant.value(kRecipientId).textOr();
            if (OrganizationTrust::grantRevoked(*access, id)
                || !OrganizationSecurity::grantContextActive(connections, *access, grant, recipient)) {
                grant.insert(kActive, false);
                grant.insert(kState, QStringLiteral("revoked"));
            }
            guardWorkspace(connections, access, lockGeneration, generation);
            verified.append(std::move(grant));
        } catch (const OrganizationSharingUpgradeRequired& upgrade) {
            guardWorkspace(connections, access, lockGeneration, generation);
            upgrade.noteIn(access->notices);
        } catch (...) {
            // A lock ends the whole load; any other failure hides this grant only.
            guardWorkspace(connections, access, lockGeneration, generation);
            access->notices.append(QStringLiteral("Sharing offer ") + id + QStringLiteral(" failed validation and was hidden."));
        }
    }

    access->grants = std::move(verified);
    if (!access->trust || *access->trust != trustBefore) {
        co_await OrganizationTrust::saveTrust(connections, access);
        guardWorkspace(connections, access, lockGeneration, generation);
    }
    connections.refresh();
}

QCoro::Task<bool> OrganizationSharing::loadSharedAuthorization(OrganizationConnections& connections,
                                                               OrganizationAccess* access)
{
    std::exception_ptr failure;
    try {
        co_await OrganizationTrust::loadAuthorization(connections, access);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (holdsWorkspace(connections, access) && personalShareAccessEnded(connections, *access, failure))
        co_return false;
    std::rethrow_exception(failure);
}

bool OrganizationSharing::personalShareAccessEnded(OrganizationConnections& connections, OrganizationAccess& access,
                                                   std::exception_ptr failure)
{
    if (!access.personal() || access.ownPersonal() || !failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const RemoteFailure& refusal) {
        if (refusal.status() != 403 || refusal.code() != QLatin1String("scope_forbidden"))
            return false;
    } catch (...) {
        return false;
    }
    const QString key = access.key();
    connections.lock(access, QString::fromUtf8(kShareAccessEndedReason));
    connections.removeOrganization(key);
    connections.refresh();
    return true;
}

}  // namespace quorvane
