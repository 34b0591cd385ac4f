// The member directory of an organization (every identity its journal knows, removed members
// included), the verified-only sharing policy, and the two owner statements over them: a member
// verification bound to the member's present names and profile revision, and a policy change on
// the policy's present revision. Both are journaled and need a fresh authenticator code. A
// member's names change with a signed "membership.profile" of the member or of an owner or
// administrator: not journaled, no code, canonical and unique in the organization, and locked
// while an owner's verification stands.

#include "tests/server/server_core.h"

#include <QRegularExpression>

namespace zrtest {

namespace {

// Answers reads of the member directory and the sharing policy, and applies signed changes to the
// rows in state.members and state.sharingPolicies. A change checks the statement first, then the
// signer's role where one is needed, the data and the base revision, and only then writes and
// answers through commitSigned. verifyMembership and setSharingPolicy also extend the authority
// journal before they write; memberProfile does not. Verifications and profile changes both raise
// profileRevision, so each makes statements based on the older profile fail. An organization that
// has set no policy is given this default at revision 0.
JsonObject defaultSharingPolicy(const QString& organizationId)
{
    return JsonObject{{QStringLiteral("scopeId"), organizationId},
                      {QStringLiteral("revision"), 0},
                      {QStringLiteral("verifiedOnly"), false}};
}

// Builds the one member form shared by the directory and by the answers to both member changes.
// "active" depends on the role alone, so a suspended member is still active; teamIds is always an
// empty list.
JsonObject memberJson(const QString& organizationId, const QString& identityId, const MemberRow& row)
{
    return JsonObject{{QStringLiteral("scopeId"), organizationId},
                      {QStringLiteral("identityId"), identityId},
                      {QStringLiteral("role"), row.role},
                      {QStringLiteral("active"), row.role != QLatin1String("removed")},
                      {QStringLiteral("suspended"), row.suspended},
                      {QStringLiteral("displayName"), row.displayName},
                      {QStringLiteral("username"), row.username},
                      {QStringLiteral("profileRevision"), row.profileRevision},
                      {QStringLiteral("verification"), row.verification},
                      {QStringLiteral("teamIds"), JsonArray()}};
}

// Compares the route's first captured value with the session's organization, so a session cannot
// read another organization's directory or policy.
void requireOwnOrganization(const Exchange& exchange)
{
    if (exchange.capture(0) != exchange.organizationId)
        refuse(403, "scope_forbidden", QStringLiteral("This session belongs to another organization"));
}

}  // namespace

// Uses find, so a read does not create an entry; an organization without member rows gets an empty
// list.
Answer ServerCore::memberDirectory(Exchange& exchange)
{
    requireOwnOrganization(exchange);
    JsonArray items;
    const auto members = state.members.find(exchange.organizationId);
    if (members != state.members.end()) {
        for (const auto& [identityId, row] : members->second)
            items.append(memberJson(exchange.organizationId, identityId, row));
    }
    return jsonAnswer(JsonObject{{QStringLiteral("items"), items}});
}

// The default has no proof or certificate, but its revision 0 is what the first setSharingPolicy
// statement must name as its base.
Answer ServerCore::sharingPolicy(Exchange& exchange)
{
    requireOwnOrganization(exchange);
    const auto found = state.sharingPolicies.find(exchange.organizationId);
    return jsonAnswer(found == state.sharingPolicies.end() ? defaultSharingPolicy(exchange.organizationId)
                                                           : found->second);
}

// Only an owner passes the role check. Everything that can be refused, the journal position
// included, is checked before the member row changes, so a failed verification leaves names,
// revision and any earlier verification alone.
Answer ServerCore::verifyMembership(Exchange& exchange)
{
    std::optional<Answer> again;
    const SignedRequest request = checkGovernance(exchange, QStringLiteral("membership.verify"), again);
    if (again)
        return *again;
    requireSignerRole(exchange, true);
    const JsonObject& data = request.data;
    const QString identityId = data.value(QStringLiteral("identityId")).textOr();
    const MemberRow* target = memberRow(exchange.organizationId, identityId);
    if (!target || target->role == QLatin1String("removed"))
        refuse(404, "member_not_found", QStringLiteral("No such member"));
    const JsonValue verified = data.value(QStringLiteral("verified"));
    // The time is required for a withdrawal too, although it is stored only when verified is true.
    if (!verified.isBool() || !data.value(QStringLiteral("verifiedAt")).isInteger())
        refuse(400, "invalid_request", QStringLiteral("A verification states verified and its time"));
    // The owner verifies the names it saw: any change since then must be looked at again.
    if (data.value(QStringLiteral("baseRevision")) != JsonValue(target->profileRevision)
        || data.value(QStringLiteral("displayName")) != JsonValue(target->displayName)
        || data.value(QStringLiteral("username")) != JsonValue(target->username))
        refuse(409, "profile_revision_conflict", QStringLiteral("The member's profile changed"));
    const DeviceRow* device = accountOf(exchange.identityId).device(exchange.deviceId);
    appendAuthorityStatement(exchange.organizationId, request, device ? device->certificate : QString());
    MemberRow& row = state.members[exchange.organizationId][identityId];
    // A false value replaces an earlier verification with null, and memberProfile then lets the
    // names change again.
    row.verification = verified.toBool()
        ? JsonValue(JsonObject{{QStringLiteral("proof"), request.token},
                               {QStringLiteral("ownerId"), exchange.identityId},
                               {QStringLiteral("verifiedAt"), data.value(QStringLiteral("verifiedAt"))}})
        : JsonValue();
    // Withdrawing counts as a change as well. A statement made on revision 4 leaves 5, so another
    // one still based on 4 is refused and its signer has to read the profile again.
    row.profileRevision += 1;
    return commitSigned(request, memberJson(exchange.organizationId, identityId, row));
}

Answer ServerCore::setSharingPolicy(Exchange& exchange)
{
    std::optional<Answer> again;
    const SignedRequest request = checkGovernance(exchange, QStringLiteral("organization.sharing-policy"), again);
    if (again)
        return *again;
    requireSignerRole(exchange, true);
    const JsonValue verifiedOnly = request.data.value(QStringLiteral("verifiedOnly"));
    if (!verifiedOnly.isBool())
        refuse(400, "invalid_request", QStringLiteral("A sharing policy states verifiedOnly"));
    const auto found = state.sharingPolicies.find(exchange.organizationId);
    const JsonObject current = found == state.sharingPolicies.end() ? defaultSharingPolicy(exchange.organizationId)
                                                                    : found->second;
    // Without a stored policy the base must be 0, and the policy written below gets revision 1;
    // the next change must then name 1.
    if (request.data.value(QStringLiteral("baseRevision")) != current.value(QStringLiteral("revision")))
        refuse(409, "policy_revision_conflict", QStringLiteral("The sharing policy changed; review it again"));
    const DeviceRow* device = accountOf(exchange.identityId).device(exchange.deviceId);
    const QString certificate = device ? device->certificate : QString();
    // Must precede the assignment to sharingPolicies: a statement that does not extend the journal
    // throws here and the old policy stays in force.
    appendAuthorityStatement(exchange.organizationId, request, certificate);
    const JsonObject policy{{QStringLiteral("scopeId"), exchange.organizationId},
                            {QStringLiteral("revision"), current.value(QStringLiteral("revision")).toInteger() + 1},
                            {QStringLiteral("verifiedOnly"), verifiedOnly},
                            {QStringLiteral("proof"), request.token},
                            {QStringLiteral("certificate"), certificate}};
    state.sharingPolicies[exchange.organizationId] = policy;
    return commitSigned(request, policy);
}

// Checks the form of both names, then that no other present member holds them. A null displayName
// is allowed and skips the display name checks, which createInvitation uses for an invitation
// without one; the username must always be canonical.
void ServerCore::requireFreeNames(const QString& organizationId, const QString& identityId,
                                  const JsonValue& displayName, const QString& username) const
{
    static const QRegularExpression canonicalUsername(QStringLiteral("^[a-z0-9._-]{3,32}$"));
    // simplified() trims the ends and reduces inner runs of whitespace to one space, so a name
    // with two spaces between its words is refused, not corrected. An empty text is refused as
    // well, unlike null.
    const bool nameCanonical = displayName.isNull()
        || (displayName.isText() && !displayName.toText().isEmpty() && displayName.toText().size() <= 80
            && displayName.toText() == displayName.toText().simplified());
    if (!nameCanonical || !canonicalUsername.match(username).hasMatch())
        refuse(409, "canonical_names_required", QStringLiteral("Names must be trimmed; usernames lowercase"));
    const auto members = state.members.find(organizationId);
    if (members == state.members.end())
        return;
    for (const auto& [other, row] : members->second) {
        // The member's own row is skipped so that it can keep one name while changing the other,
        // and a removed member's names are free again.
        if (other == identityId || row.role == QLatin1String("removed"))
            continue;
        if (displayName.isText() && row.displayName.compare(displayName.toText(), Qt::CaseInsensitive) == 0)
            refuse(409, "display_name_taken", QStringLiteral("Another member has this display name"));
        if (row.username == username)
            refuse(409, "username_taken", QStringLiteral("Another member has this username"));
    }
}

// Gives the first unused name of the form member1, member2 and so on. Unlike requireFreeNames it
// also avoids the names of removed members and those held by the organization's invitations,
// whatever their state.
QString ServerCore::allocateUsername(const QString& organizationId) const
{
    const auto taken = [&](const QString& name) {
        const auto members = state.members.find(organizationId);
        if (members != state.members.end())
            for (const auto& [identity, row] : members->second)
                if (row.username == name)
                    return true;
        for (const auto& [id, invitation] : state.invitations)
            if (invitation.scopeId == organizationId && invitation.username == name)
                return true;
        return false;
    };
    // If a member has member1 and an invitation has member2, the result is member3. The loop ends
    // because only finitely many names are taken, and a gap in the numbers is filled first.
    for (int number = 1;; ++number) {
        const QString name = QStringLiteral("member%1").arg(number);
        if (!taken(name))
            return name;
    }
}

Answer ServerCore::memberProfile(Exchange& exchange)
{
    const SignedRequest request = checkSigned(exchange, {QStringLiteral("membership.profile")});
    if (auto again = replayed(request))
        return *again;
    const JsonObject& data = request.data;
    if (data.value(QStringLiteral("scopeId")) != JsonValue(exchange.organizationId))
        refuse(403, "scope_mismatch", QStringLiteral("The statement names another organization"));
    const QString identityId = data.value(QStringLiteral("identityId")).textOr();
    // Members may change their own names without a role check; changing someone else's goes
    // through requireSignerRole, here without asking for an owner.
    if (identityId != exchange.identityId)
        requireSignerRole(exchange, false);
    const MemberRow* target = memberRow(exchange.organizationId, identityId);
    if (!target || target->role == QLatin1String("removed"))
        refuse(404, "member_not_found", QStringLiteral("No such member"));
    const JsonValue displayName = data.value(QStringLiteral("displayName"));
    const JsonValue username = data.value(QStringLiteral("username"));
    if (!displayName.isText() || !username.isText())
        refuse(409, "canonical_names_required", QStringLiteral("A profile names both names"));
    // A verified member may resend exactly the same names: that passes the lock and still raises
    // profileRevision. A difference in either name, even in case only, is refused.
    if (!target->verification.isNull()
        && (displayName.toText() != target->displayName || username.toText() != target->username))
        refuse(409, "verified_names_locked", QStringLiteral("An owner's verification locks these names"));
    requireFreeNames(exchange.organizationId, identityId, displayName, username.toText());
    // Comes after the name checks, so a stale request for a taken name is told about the name
    // first.
    if (data.value(QStringLiteral("baseRevision")) != JsonValue(target->profileRevision))
        refuse(409, "profile_revision_conflict", QStringLiteral("The member's profile changed"));
    MemberRow& row = state.members[exchange.organizationId][identityId];
    row.displayName = displayName.toText();
    row.username = username.toText();
    row.profileRevision += 1;
    return commitSigned(request, memberJson(exchange.organizationId, identityId, row));
}

// Writes the values without the checks of memberProfile and creates the row if it is missing,
// which lets a test set names or revisions as it likes. Role and verification are left untouched.
void Seed::memberProfile(const QString& organizationId, const QString& identityId, const QString& displayName,
                         const QString& username, qint64 profileRevision)
{
    std::lock_guard lock(m_core->mutex);
    MemberRow& row = m_core->state.members[organizationId][identityId];
    row.displayName = displayName;
    row.username = username;
    row.profileRevision = profileRevision;
}

// Null means either that there is no such member or that the member is not verified; the two
// cannot be told apart here.
JsonValue Inspect::memberVerification(const QString& organizationId, const QString& identityId) const
{
    std::lock_guard lock(m_core->mutex);
    const MemberRow* row = m_core->memberRow(organizationId, identityId);
    return row ? row->verification : JsonValue();
}

// Falls back to the same default as the route, so an organization without a stored policy looks
// the same through both. The result is copied while the lock is held.
JsonObject Inspect::sharingPolicy(const QString& organizationId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.sharingPolicies.find(organizationId);
    return found == m_core->state.sharingPolicies.end() ? defaultSharingPolicy(organizationId) : found->second;
}

}  // namespace zrtest
