// OrganizationVerification, member directory: loading and checking the directory and the sharing
// policy, the match rule of owner verifications and the recipient rule. Interface thread only.

#include "app/organization/sharing/member_directory.h"

#include "app/organization/authority/authority_journal.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rules/authority_pinning.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/rules/local_exclusions.h"

#include <QSet>

namespace quorvane {

namespace {

// Turns the server's member directory and sharing-policy replies into the state that sharing
// decisions read. A load refreshes the signed journal, checks each served row against it and
// against the row accepted before, then does the same for the policy. Results gather in locals and
// reach the OrganizationAccess caches and the trust document after the last check, where they
// become the baseline for the next load. The recipient rule reads those caches without a request
// and answers by throwing or returning.
const QString kIdentityId = QStringLiteral("identityId");
const QString kScopeId = QStringLiteral("scopeId");
const QString kActive = QStringLiteral("active");
const QString kVerification = QStringLiteral("verification");
const QString kProof = QStringLiteral("proof");
const QString kRevision = QStringLiteral("revision");
const QString kVerifiedOnly = QStringLiteral("verifiedOnly");
const QString kProfileRevision = QStringLiteral("profileRevision");
const QString kDisplayName = QStringLiteral("displayName");
const QString kUsername = QStringLiteral("username");

// Does not return, so code after a fail() branch may rely on the refused condition being false.
[[noreturn]] void fail(const char* sentence)
{
    throw StateError(QString::fromUtf8(sentence));
}

// A value that is not an integer throws instead of counting as 0, because a default would take
// part in the revision comparison as if the server had sent it.
qint64 integerIn(const JsonObject& map, const QString& key)
{
    const JsonValue value = map.value(key);
    if (!value.isInteger())
        throw TypeError(QStringLiteral("The member directory holds a malformed %1").arg(key));
    return value.toInteger();
}

// The row must not go back behind the one accepted before: a lower profile revision, or the same
// one with other names or another verification, is a rollback.
void requireNoProfileRollback(const OrganizationAccess& access, const JsonObject& row, const QString& identity)
{
    const JsonValue stored = OrganizationTrust::trustValue(access, QStringLiteral("members"))[identity];
    // An identity without an accepted row has nothing to be compared with; the journal checks in
    // loadMembers still apply to it.
    if (!stored.isObject())
        return;
    const qint64 revision = integerIn(row, kProfileRevision);
    const qint64 storedRevision = integerIn(stored.toObject(), kProfileRevision);
    // With revision 5 stored, a row at 4 fails, a row at 5 passes only with the same names and
    // verification proof, and a row at 6 may change them all. Other fields, such as the active
    // flag, are not compared here.
    if (revision < storedRevision
        || (revision == storedRevision
            && (row.value(kDisplayName) != stored[kDisplayName] || row.value(kUsername) != stored[kUsername]
                || row.value(kVerification)[kProof] != stored[kVerification][kProof])))
        fail("Organization profile rollback detected");
}

// An active owner's verification that the journal holds as the member's latest and that still
// matches the row as served.
bool ownerVerified(const OrganizationAccess& access, const JsonObject& row, const QString& identity)
{
    const JsonValue verification = row.value(kVerification);
    // An unverified or inactive member is an ordinary result, not an error: the row stays in the
    // directory and is merely left out of the verified set.
    if (!verification.isObject() || row.value(kActive) != JsonValue(true))
        return false;
    const JsonValue entry = AuthorityJournal::journalOf(access)[QStringLiteral("verifications")][identity];
    const JsonValue claims = entry[QStringLiteral("claims")];
    const JsonValue proof = verification[kProof];
    const QString issuer = claims[QStringLiteral("iss")].textOr();
    // The type tests come first because toText() and toObject() further along rely on them. The
    // issuer is judged by present standing: once that owner is no longer in activeOwners, the
    // verification stops counting at the next load, although the statement itself is unchanged.
    // Comparing the proof with the journal's entry rejects an older statement that was once
    // genuine.
    return entry.isObject() && claims.isObject() && proof.isText() && entry[kProof] == proof
        && claims[QStringLiteral("data")][QStringLiteral("verified")] == JsonValue(true)
        && access.activeOwners.contains(issuer) && OrganizationSecurity::activeOrganizationMember(access, issuer)
        && OrganizationAuthority::authorityStatementAccepted(access, proof.toText())
        && memberVerificationMatches(access.organizationId, row, claims.toObject());
}

// The policy reply against the policy accepted before, its own statement and the journal.
QCoro::Task<> checkSharingPolicy(OrganizationConnections& connections, OrganizationAccess* access, JsonObject policy)
{
    const JsonValue revision = policy.value(kRevision);
    // Settles that the revision is a non-negative integer before the toInteger() calls below use
    // it.
    if (policy.value(kScopeId) != JsonValue(access->organizationId) || !revision.isInteger() || revision.toInteger() < 0)
        fail("Organization sharing policy rollback detected");
    const JsonValue stored = OrganizationTrust::trustValue(*access, QStringLiteral("policy"));
    if (stored.isObject()) {
        const JsonValue storedRevision = stored[kRevision];
        if (!storedRevision.isInteger())
            throw TypeError(QStringLiteral("The stored sharing policy has no revision"));
        // Compared as JSON text: the same revision must be served byte for byte as before.
        if (revision.toInteger() < storedRevision.toInteger()
            || (revision == storedRevision && strictJsonEncode(policy) != strictJsonEncode(stored)))
            fail("Organization sharing policy rollback detected");
    }
    const JsonValue proof = policy.value(kProof);
    // Revision 0 is the unsigned default. With no statement to verify, the only content accepted
    // is verifiedOnly false and a null proof; any other setting needs a higher revision and a
    // signed token.
    if (revision.toInteger() == 0) {
        if (policy.value(kVerifiedOnly) != JsonValue(false) || !proof.isNull())
            fail("Invalid default sharing policy");
    } else {
        if (!proof.isText())
            throw TypeError(QStringLiteral("The sharing policy's proof is not a signed token"));
        const JsonValue certificate = policy.value(QStringLiteral("certificate"));
        std::optional<QString> signingCertificate =
            certificate.isText() ? std::optional<QString>(certificate.toText()) : std::nullopt;
        // `access` is a raw pointer and may be gone when the verification resumes. The weak
        // pointer is taken before the wait and tested before `access` is touched again.
        const std::weak_ptr<const void> alive = access->lifetime();
        const JsonObject claims = co_await OrganizationSharing::verifyAction(connections, access, proof.toText(),
                                                                             std::move(signingCertificate));
        if (alive.expired())
            throw StateError(QStringLiteral("Organization locked during operation"));
        const JsonValue data = claims.value(QStringLiteral("data"));
        const JsonValue base = data[QStringLiteral("baseRevision")];
        // A valid signature alone does not show that the statement belongs to this reply, so
        // operation, scope and value must agree too. The statement names the revision it was
        // signed on: base 3 fits a policy served as revision 4 and no other.
        if (!OrganizationAuthority::authorityStatementAccepted(*access, proof.toText(), true)
            || claims.value(QStringLiteral("op")) != JsonValue("organization.sharing-policy")
            || data[kScopeId] != JsonValue(access->organizationId) || data[kVerifiedOnly] != policy.value(kVerifiedOnly)
            || !base.isInteger() || base.toInteger() + 1 != revision.toInteger())
            fail("Organization sharing policy signature mismatch");
    }
    // Runs for the unsigned default as well. A device with no stored policy has no earlier
    // revision to compare, so this is where a genuine but outdated policy is caught.
    const JsonValue journaled = AuthorityJournal::journalOf(*access)[QStringLiteral("policy")];
    for (const QString& key : {kRevision, kVerifiedOnly, kProof}) {
        if (policy.value(key) != journaled[key])
            fail("SECURITY: Sharing policy disagrees with signed authority history");
    }
}

}  // namespace

// Compares only and checks no signature: ownerVerified establishes separately that the claims come
// from an accepted statement. A verification signed on profile revision 7 matches while the row
// stands at 8; once the row reaches 9 it no longer matches, even if the names are the same, and a
// new verification is needed.
bool memberVerificationMatches(const QString& scopeId, const JsonObject& row, const JsonObject& claims)
{
    const JsonValue verification = row.value(kVerification);
    const JsonValue data = claims.value(QStringLiteral("data"));
    const JsonValue base = data[QStringLiteral("baseRevision")];
    const JsonValue profileRevision = row.value(kProfileRevision);
    return verification.isObject() && data.isObject() && row.value(kActive) == JsonValue(true)
        && claims.value(QStringLiteral("op")) == JsonValue("membership.verify")
        && claims.value(QStringLiteral("iss")) == verification[QStringLiteral("ownerId")]
        && data[QStringLiteral("verified")] == JsonValue(true) && data[kScopeId] == JsonValue(scopeId)
        && data[kIdentityId] == row.value(kIdentityId) && data[kDisplayName] == row.value(kDisplayName)
        && data[kUsername] == row.value(kUsername)
        && data[QStringLiteral("verifiedAt")] == verification[QStringLiteral("verifiedAt")] && base.isInteger()
        && profileRevision.isInteger() && base.toInteger() + 1 == profileRevision.toInteger();
}

QCoro::Task<> OrganizationVerification::loadMembers(OrganizationConnections& connections, OrganizationAccess* access)
{
    if (access->personal())
        co_return;
    // Both counters are read before the first wait, so each guard below measures against the state
    // in which the load began. Any wait added here needs the same guard before `access` is used
    // again.
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    // Emptied first: a recipient check while this load waits, or after it failed, finds nobody
    // owner-verified.
    access->verifiedMembers.clear();
    // Must come before the directory request: the row checks, the completeness check and the
    // policy check all read the journal this call loads.
    co_await OrganizationTrust::loadAuthorization(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);

    const QString base = QStringLiteral("/v1/organizations/") + access->organizationId;
    const JsonObject directory = co_await connections.request(access, base + QStringLiteral("/members"));
    guardWorkspace(connections, access, lockGeneration, generation);
    const JsonValue items = directory.value(QStringLiteral("items"));
    if (!items.isList())
        throw TypeError(QStringLiteral("The member directory is not a list"));

    // Kept local until every check has passed. `rows` preserves the served order, while
    // `byIdentity` serves the duplicate and completeness checks and becomes the trust document's
    // "members".
    JsonArray rows;
    JsonObject byIdentity;
    QSet<QString> verified;
    for (const JsonValue& item : items.toList()) {
        if (!item.isObject())
            throw TypeError(QStringLiteral("The member directory holds a row that is not a map"));
        const JsonObject row = item.toObject();
        const JsonValue identityValue = row.value(kIdentityId);
        if (!identityValue.isText())
            throw TypeError(QStringLiteral("The member directory holds a row without an identity"));
        const QString identity = identityValue.toText();
        // A second row for one identity would replace the first in `byIdentity` while both stayed
        // in `rows`, and the recipient rule accepts a member if any matching row is active.
        if (row.value(kScopeId) != JsonValue(access->organizationId) || byIdentity.contains(identity))
            fail("Invalid organization member directory");
        requireNoProfileRollback(*access, row, identity);
        OrganizationTrust::verifyMemberAuthority(*access, row);
        if (ownerVerified(*access, row, identity))
            verified.insert(identity);
        rows.append(row);
        byIdentity.insert(identity, row);
    }
    // Exactly the journal's identities, removed members included: a directory that leaves one
    // out could hide a removal or a suspension.
    const JsonValue roles = AuthorityJournal::journalOf(*access)[QStringLiteral("roles")];
    // Equal size plus every journal identity present means the two sets are the same. With A, B, C
    // in the journal, a directory of A, B, D fails on C, and one of A, B, C, D fails on size. A
    // journal without a roles map fails as well.
    bool complete = roles.isObject() && roles.toObject().size() == byIdentity.size();
    for (const QString& identity : roles.isObject() ? roles.toObject().keys() : QList<QString>())
        complete = complete && byIdentity.contains(identity);
    if (!complete)
        fail("SECURITY: Organization directory omitted signed membership history");

    JsonObject policy = co_await connections.request(access, base + QStringLiteral("/sharing-policy"));
    guardWorkspace(connections, access, lockGeneration, generation);
    co_await checkSharingPolicy(connections, access, policy);
    guardWorkspace(connections, access, lockGeneration, generation);

    // There is no wait between here and saveTrust, so other code on the interface thread cannot
    // see new members beside an old policy.
    access->members = rows;
    access->sharingPolicy = policy;
    access->verifiedMembers = verified;
    // These two entries are what requireNoProfileRollback and checkSharingPolicy compare the next
    // load with.
    access->trust->insert(QStringLiteral("members"), byIdentity);
    access->trust->insert(QStringLiteral("policy"), policy);
    co_await OrganizationTrust::saveTrust(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
}

void OrganizationVerification::requireVerifiedRecipient(const OrganizationAccess& access, const QString& recipientId,
                                                        bool requireOwnerVerification)
{
    // Tested before the personal workspace returns, so exclusions, suspensions and removals block
    // a share there too, although such a workspace has no directory.
    const JsonValue removed = OrganizationTrust::trustValue(access, QStringLiteral("removedMembers"));
    if (OrganizationSecurity::locallyExcluded(access, recipientId)
        || OrganizationSecurity::memberSuspended(access, recipientId)
        || (removed.isObject() && removed.toObject().contains(recipientId)))
        fail("Sharing is blocked for a suspended or removed member");
    if (access.personal())
        return;
    bool activeRow = false;
    for (const JsonValue& row : access.members)
        activeRow = activeRow || (row[kIdentityId] == JsonValue(recipientId) && row[kActive] == JsonValue(true));
    // Both sources must agree: the authorization has to count the recipient as active, and the
    // cached directory has to hold an active row. With no rows cached, every recipient is refused.
    if (!OrganizationSecurity::activeOrganizationMember(access, recipientId) || !activeRow)
        fail("Choose an active organization member before sharing");
    const bool verifiedOnly = access.sharingPolicy && access.sharingPolicy->value(kVerifiedOnly) == JsonValue(true);
    if (verifiedOnly && !access.verifiedMembers.contains(recipientId))
        fail("This organization only permits sharing with owner-verified members. Ask an owner to verify the "
             "recipient first.");
    // Matters when the policy is not verified-only, since otherwise the test above has already
    // refused. It lets a caller insist on verification whatever the policy says.
    if (requireOwnerVerification && !access.verifiedMembers.contains(recipientId))
        fail("The recipient is no longer organization verified. Ask an owner to verify them again before "
             "completing this share.");
}

}  // namespace quorvane
