// OrganizationVerification, owner actions: verifying a member and switching the verified-only
// sharing policy; and the change of a member's organization names. The server's reply to the post is not trusted to say anything: the reload
// decides, and an action whose statement is not in force afterwards fails instead of passing for
// done. Interface thread only.

#include "app/organization/sharing/member_directory.h"

#include "app/core/vault_store.h"
#include "app/organization/authority/authority_journal.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/sharing/share_mutation.h"
#include "base/clock.h"

namespace quorvane {

// Builds the statements for owner verifications, name changes and the sharing policy, each
// carrying the revision it was based on. The two owner actions post theirs with the authenticator
// code, run loadMembers and compare the posted token with what the load accepted, so success means
// that this very statement is in force. The name change takes a shorter path: it returns the reply
// of shareMutation without a reload.
QCoro::Task<> OrganizationVerification::verifyMember(OrganizationConnections& connections, OrganizationAccess* access,
                                                     JsonObject row, QString displayName, QString username,
                                                     bool verified, QString code)
{
    OrganizationVault::checkVault(connections, *access, connections.lockGeneration(), access->generation);
    const QString identity = row.value(QStringLiteral("identityId")).textOr();
    // The names are signed exactly as passed, because memberVerificationMatches later compares
    // them with the row without any trimming. A row at profile revision 7 gives base 7, so the
    // verification counts only if the reloaded row stands at 8.
    JsonObject data{{QStringLiteral("scopeId"), access->organizationId},
                    {QStringLiteral("identityId"), identity},
                    {QStringLiteral("displayName"), displayName},
                    {QStringLiteral("username"), username},
                    {QStringLiteral("baseRevision"), row.value(QStringLiteral("profileRevision"))},
                    {QStringLiteral("verified"), verified},
                    // The device's own clock: the owner states when it looked at the member.
                    {QStringLiteral("verifiedAt"), connections.store().clock().nowSeconds()}};
    const OrganizationSharing::PostedStatement posted = co_await OrganizationSharing::postStatement(
        connections, access, QStringLiteral("/v1/memberships/verify"), QStringLiteral("membership.verify"),
        std::move(data), std::move(code));
    // Throws by itself when the served directory or policy fails a check, in which case the
    // outcome of the post stays unconfirmed.
    co_await loadMembers(connections, access);
    const JsonValue entry = AuthorityJournal::journalOf(*access)[QStringLiteral("verifications")][identity];
    // Both halves are needed. The token shows that the journal's latest entry is this statement
    // and not another owner's; the set shows its effect. A removal must leave the member out of
    // verifiedMembers, and a verification must put the member in.
    if (entry[QStringLiteral("proof")] != JsonValue(posted.token) || access->verifiedMembers.contains(identity) != verified)
        throw StateError(verified ? QStringLiteral("The organization did not record this member's verification. "
                                                   "Refresh the members and try again.")
                                  : QStringLiteral("The organization did not record the removal of this member's "
                                                   "verification. Refresh the members and try again."));
}

QCoro::Task<JsonObject> OrganizationVerification::changeMemberProfile(OrganizationConnections& connections,
                                                                     OrganizationAccess* access, JsonObject row,
                                                                     QString displayName, QString username)
{
    OrganizationVault::checkVault(connections, *access, connections.lockGeneration(), access->generation);
    JsonObject data{{QStringLiteral("scopeId"), access->organizationId},
                    {QStringLiteral("identityId"), row.value(QStringLiteral("identityId"))},
                    {QStringLiteral("displayName"), displayName.trimmed()},
                    {QStringLiteral("username"), username.trimmed()},
                    {QStringLiteral("baseRevision"), row.value(QStringLiteral("profileRevision"))}};
    // Nothing is reloaded here, so access->members is not refreshed by this method; a caller that
    // needs the checked directory has to run loadMembers.
    co_return co_await OrganizationSharing::shareMutation(connections, access, QStringLiteral("/v1/memberships/profile"),
                                                          QStringLiteral("membership.profile"), std::move(data));
}

QCoro::Task<> OrganizationVerification::setVerifiedSharingPolicy(OrganizationConnections& connections,
                                                                 OrganizationAccess* access, bool verifiedOnly,
                                                                 QString code)
{
    OrganizationVault::checkVault(connections, *access, connections.lockGeneration(), access->generation);
    // Without a cached policy the base is 0, the revision of the unsigned default, so the first
    // signed policy must come back as revision 1. A cached revision 4 is signed as base 4 and must
    // return as 5, which checkSharingPolicy enforces during the reload.
    const JsonValue revision = access->sharingPolicy ? access->sharingPolicy->value(QStringLiteral("revision"))
                                                     : JsonValue(0);
    JsonObject data{{QStringLiteral("scopeId"), access->organizationId},
                    {QStringLiteral("verifiedOnly"), verifiedOnly},
                    {QStringLiteral("baseRevision"), revision.integerOr(0)}};
    const OrganizationSharing::PostedStatement posted = co_await OrganizationSharing::postStatement(
        connections, access, QStringLiteral("/v1/organizations/sharing-policy"),
        QStringLiteral("organization.sharing-policy"), std::move(data), std::move(code));
    co_await loadMembers(connections, access);
    // Reading the cache is enough, since loadMembers stores a policy only after it has matched the
    // journal. The token is compared as well as the value, so another owner's policy with the same
    // setting does not pass for this one. A policy still unset after the reload counts as not in
    // force.
    const bool inForce = access->sharingPolicy
        && access->sharingPolicy->value(QStringLiteral("proof")) == JsonValue(posted.token)
        && access->sharingPolicy->value(QStringLiteral("verifiedOnly")) == JsonValue(verifiedOnly);
    if (!inForce)
        throw StateError(QStringLiteral("The organization did not record the new sharing policy. Refresh the members "
                                        "and try again."));
}

}  // namespace quorvane
