// OrganizationSharing, signed sharing mutations. Interface thread only.

#include "app/organization/sharing/share_mutation.h"

#include "app/organization/authority/organization_authority.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/authority/security_policy.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/rules/local_exclusions.h"
#include "app/organization/rules/signing_device.h"

#include <QSet>

namespace quorvane {

namespace {

// Turns a mutation's data into a statement signed by this device and posts it. One coroutine does
// the work and the other hands on its reply alone. For operations in the journaled set, the
// authorization is loaded first and its base merged into the data, so that the signature covers
// it. The signed token then passes the size check and the local exclusion and revocation records
// before the request goes out. A wait can outlast the session, so the workspace is guarded again
// before `access` is used further.
const QString kGrantRevoke = QStringLiteral("grant.revoke");
const QString kSharingCancel = QStringLiteral("organization.sharing-cancel");

}  // namespace

// Matches the exact operation text. An operation outside the set is signed on the caller's data
// plus "scopeId", with no authorization load and no authority base, so a new journal-ordered
// operation has to be listed here.
bool OrganizationSharing::journaledSharingOperation(const QString& operation)
{
    static const QSet<QString> journaled{
        kGrantRevoke,
        QStringLiteral("membership.verify"),
        QStringLiteral("organization.sharing-policy"),
        QStringLiteral("invitation.create"),
        QStringLiteral("invitation.cancel"),
        QStringLiteral("membership.change"),
        QStringLiteral("organization.member-security"),
        QStringLiteral("organization.device-security"),
        QStringLiteral("organization.access-revoke"),
        QStringLiteral("organization.incident-update"),
        QStringLiteral("organization.team.update"),
        QStringLiteral("organization.template.update"),
        QStringLiteral("organization.review.start"),
        QStringLiteral("organization.review.attest"),
        QStringLiteral("organization.review.close"),
        QStringLiteral("organization.security-policy"),
        QStringLiteral("organization.approval.propose"),
        QStringLiteral("organization.approval.decide"),
        kSharingCancel,
    };
    return journaled.contains(operation);
}

QCoro::Task<JsonObject> OrganizationSharing::shareMutation(OrganizationConnections& connections,
                                                           OrganizationAccess* access, QString path, QString operation,
                                                           JsonObject data, std::optional<QString> code)
{
    PostedStatement posted = co_await postStatement(connections, access, std::move(path), std::move(operation),
                                                    std::move(data), std::move(code));
    co_return std::move(posted.reply);
}

QCoro::Task<OrganizationSharing::PostedStatement> OrganizationSharing::postStatement(
    OrganizationConnections& connections, OrganizationAccess* access, QString path, QString operation,
    JsonObject data, std::optional<QString> code)
{
    // Both generations are read before the first wait. Read any later, they could already belong
    // to a new session, and the guards would compare that session with itself.
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;

    if (journaledSharingOperation(operation)) {
        co_await OrganizationTrust::loadAuthorization(connections, access);
        guardWorkspace(connections, access, lockGeneration, generation);
        // Standing is judged on the authorization just loaded, so this check has to stay behind
        // the load and its guard.
        if (operation == kSharingCancel)
            OrganizationAuthority::requireAuthorityStanding(connections, *access);
        // The base is decided by the journal just loaded; it overrides whatever the caller put.
        for (const auto& [key, value] : OrganizationAuthority::authorityBase(*access))
            data.insert(key, value);
    }
    // Runs after the base was merged, so for journaled operations the containment test sees the
    // data with the authority fields in place.
    if (!OrganizationSecurity::preCutoverContainment(operation, data))
        OrganizationSecurity::requireCurrentAuthorityProtocol(*access);

    const JsonObject device = co_await OrganizationSecurity::signingDevice(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
    // Set after the caller's data and the base, so the signed scope is this workspace's even if
    // either carried another "scopeId".
    data.insert(QStringLiteral("scopeId"), access->organizationId);
    JsonObject body = co_await OrganizationSecurity::signWithDevice(connections, access, device, operation, data);
    guardWorkspace(connections, access, lockGeneration, generation);
    const QString token = body.value(QStringLiteral("signed")).textOr();
    // Checked before anything is recorded, so a statement refused here leaves no trace in the
    // trust document.
    OrganizationAuthority::requireSecurityStatementFits(*access, operation, token);
    const JsonValue certificate = device.value(QStringLiteral("certificate"));

    // Guards its own waits.
    co_await OrganizationSecurity::rememberSignedExclusion(connections, access, operation, token, certificate);
    if (operation == kGrantRevoke) {
        // Kept before the post: the revocation holds locally even when the post fails, and a
        // retry posts this statement instead of signing another.
        co_await OrganizationTrust::loadTrust(connections, access);
        guardWorkspace(connections, access, lockGeneration, generation);
        // This points into the trust document, so it is looked up after the last wait, and again
        // after the insert that creates the object. A "revoked" value that is not an object is
        // replaced by an empty one.
        JsonValue* revoked = access->trust->find(QStringLiteral("revoked"));
        if (!revoked || !revoked->isObject()) {
            access->trust->insert(QStringLiteral("revoked"), JsonObject());
            revoked = access->trust->find(QStringLiteral("revoked"));
        }
        // Keyed by the grant's id: revoking the same id again replaces the earlier proof and
        // certificate.
        revoked->toObject().insert(data.value(QStringLiteral("id")).textOr(),
                                   JsonObject{{QStringLiteral("proof"), token},
                                              {QStringLiteral("certificate"), certificate}});
        // The in-memory trust has already changed, so cached rights are dropped before the save
        // can wait and let other work read them.
        access->rightsCache.clear();
        co_await OrganizationTrust::saveTrust(connections, access);
        guardWorkspace(connections, access, lockGeneration, generation);
    }

    // Added to the signing reply after signing, so the code travels beside the token and is not
    // covered by the signature.
    if (code)
        body.insert(QStringLiteral("code"), *code);
    OrganizationRequestOptions options;
    options.method = QStringLiteral("POST");
    options.body = std::move(body);
    JsonObject reply = co_await connections.request(access, std::move(path), std::move(options));
    co_return PostedStatement{std::move(reply), token};
}

}  // namespace quorvane
