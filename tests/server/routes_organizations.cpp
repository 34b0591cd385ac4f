// Organizations and their sessions: the scope list, the caller's server role, organization
// creation, and the organization-session ("O") bearer with its refusals.

#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"

#include <QRegularExpression>

namespace zrtest {

namespace {

// The server's setting "who may create organizations" applied to one account: "any" active user,
// "approved" users and server administrators, server "admins" only, or nobody ("disabled").
bool mayCreateOrganizations(const QString& policy, const AccountRow& account)
{
    // "superadmin" counts as an administrator too, for both policies that ask.
    const bool administrator = account.role == QLatin1String("admin") || account.role == QLatin1String("superadmin");
    if (policy == QLatin1String("any"))
        return true;
    if (policy == QLatin1String("approved"))
        return administrator || account.canCreateOrganizations;
    if (policy == QLatin1String("admins"))
        return administrator;
    // A policy text not matched above ends here as well, so an unknown setting denies creation
    // just as "disabled" does.
    return false;
}

}  // namespace

// Stores a new session row and returns its bearer token. Nothing is checked here: callers must
// have verified device and membership first. The method is left at its default for the caller to
// change.
QString ServerCore::issueOrganizationSession(const QString& organizationId, const QString& identityId,
                                             const QString& deviceId, qint64 lifetimeSeconds)
{
    const QString token = QStringLiteral("o_") + crypto::randomToken(32);
    OrganizationSessionRow row;
    row.organizationId = organizationId;
    row.identityId = identityId;
    row.deviceId = deviceId;
    row.expiresAt = now() + lifetimeSeconds;
    state.organizationSessions[token] = row;
    return token;
}

// Turns the bearer into identity, device and organization, which the route then reads from the
// exchange. These fields are written only after every check has passed. An account session gets
// its own answer, so the client knows to unlock instead of signing in again.
void ServerCore::resolveOrganizationSession(Exchange& exchange)
{
    if (exchange.bearer.isEmpty())
        refuse(401, "unauthorized", QStringLiteral("Sign in first"));
    // An account session where an organization session is needed.
    if (state.sessions.count(exchange.bearer))
        refuse(401, "organization_unlock_required", QStringLiteral("Unlock this organization first"));
    const auto found = state.organizationSessions.find(exchange.bearer);
    // The session ends at the very second of expiresAt: issued at 1000 for 600 seconds, it works
    // at 1599 and is refused at 1600.
    if (found == state.organizationSessions.end() || found->second.revoked || found->second.expiresAt <= now())
        refuse(401, "session_expired", QStringLiteral("Organization session expired"));
    const OrganizationSessionRow& session = found->second;
    // Organization and membership are read again on each call, so a suspension or removal stops a
    // live session without revoking it.
    const auto organization = state.organizations.find(session.organizationId);
    const auto members = state.members.find(session.organizationId);
    const MemberRow* member = nullptr;
    if (members != state.members.end()) {
        const auto row = members->second.find(session.identityId);
        if (row != members->second.end())
            member = &row->second;
    }
    if (organization == state.organizations.end() || organization->second.suspended || !member
        || member->role == QLatin1String("removed") || member->suspended)
        refuse(403, "organization_forbidden", QStringLiteral("Organization access is not allowed"));
    exchange.identityId = session.identityId;
    exchange.deviceId = session.deviceId;
    exchange.organizationId = session.organizationId;
}

void ServerCore::resolveBearer(Exchange& exchange)
{
    // Expired and revoked rows still count here, so such a bearer is answered with
    // "session_expired" by the organization check. Any other bearer, an empty one included, goes
    // to resolveSession.
    if (state.organizationSessions.count(exchange.bearer))
        resolveOrganizationSession(exchange);
    else
        resolveSession(exchange);
}

// Lists what the caller can see in three steps: organizations with a member row that is not
// "removed", then the caller's own scope, then personal scopes shared by others. The last step is
// left out for an organization session.
Answer ServerCore::scopes(Exchange& exchange)
{
    JsonArray items;
    for (const auto& [id, organization] : state.organizations) {
        const auto members = state.members.find(id);
        if (members == state.members.end())
            continue;
        const auto member = members->second.find(exchange.identityId);
        if (member == members->second.end() || member->second.role == QLatin1String("removed"))
            continue;
        JsonObject item{{QStringLiteral("id"), id},
                        {QStringLiteral("kind"), QStringLiteral("organization")},
                        {QStringLiteral("ownerId"), organization.ownerId}};
        // Only the owner can open the sealed name.
        if (organization.ownerId == exchange.identityId)
            item.insert(QStringLiteral("ciphertext"), organization.ciphertext);
        // A suspended organization stays in the list with this mark, although
        // resolveOrganizationSession refuses its sessions.
        item.insert(QStringLiteral("suspended"), organization.suspended);
        items.append(item);
    }
    items.append(JsonObject{{QStringLiteral("id"), ownScope(exchange)},
                            {QStringLiteral("kind"), QStringLiteral("personal")},
                            {QStringLiteral("ownerId"), exchange.identityId}});
    // Other people's personal scopes, while a live grant of theirs names the caller.
    if (exchange.organizationId.isEmpty()) {
        // Collects the scopes already listed, so two grants on the same scope give one item.
        QStringList shared;
        for (const auto& [id, grant] : state.grants) {
            const QString scope = grant.value(QStringLiteral("scopeId")).textOr();
            // A pending grant counts like an accepted one. Only an explicit "active" of false
            // rules a grant out, so one without that field is still considered.
            const QString grantState = grant.value(QStringLiteral("state")).textOr();
            if (!scope.startsWith(QLatin1String("personal-")) || scope == ownScope(exchange) || shared.contains(scope)
                || grant.value(QStringLiteral("recipientId")).textOr() != exchange.identityId
                || grant.value(QStringLiteral("active")) == quorvane::JsonValue(false)
                || (grantState != QLatin1String("pending") && grantState != QLatin1String("accepted")))
                continue;
            shared.append(scope);
            // "personal-" has 9 characters, so the owner is what follows: "personal-abc" gives
            // "abc".
            items.append(JsonObject{{QStringLiteral("id"), scope},
                                    {QStringLiteral("kind"), QStringLiteral("personal")},
                                    {QStringLiteral("ownerId"), scope.mid(9)}});
        }
    }
    return jsonAnswer(JsonObject{{QStringLiteral("items"), items}});
}

Answer ServerCore::adminMe(Exchange& exchange)
{
    return jsonAnswer(JsonObject{{QStringLiteral("identityId"), exchange.identityId},
                                 {QStringLiteral("role"), accountOf(exchange.identityId).role}});
}

Answer ServerCore::createOrganization(Exchange& exchange)
{
    // The replay check comes right after the signature check and before the others. Otherwise a
    // repeated request would meet its own organization and get 409 instead of the earlier answer.
    const SignedRequest request = checkSigned(exchange, {QStringLiteral("organization.create")});
    if (auto again = replayed(request))
        return *again;
    if (!mayCreateOrganizations(state.config.organizationCreation, accountOf(exchange.identityId)))
        refuse(403, "organization_creation_forbidden", QStringLiteral("This server does not let this account create organizations"));
    const JsonValue id = request.data.value(QStringLiteral("id"));
    // Static, so the pattern is built once, on first use.
    static const QRegularExpression kOrganizationId(QStringLiteral("^[0-9a-f]{32}$"));
    if (!id.isText() || !kOrganizationId.match(id.toText()).hasMatch())
        refuse(400, "invalid_request", QStringLiteral("An organization id is 32 lower-case hexadecimal digits"));
    const JsonValue ciphertext = request.data.value(QStringLiteral("ciphertext"));
    if (!ciphertext.isText())
        refuse(400, "invalid_request", QStringLiteral("The organization name is missing"));
    if (state.organizations.count(id.toText()))
        refuse(409, "organization_exists", QStringLiteral("This organization exists"));
    // The organization row alone does not admit its owner: scopes and resolveOrganizationSession
    // both look for a member row, so the founder's row below has to be written too.
    state.organizations[id.toText()] = OrganizationRow{exchange.identityId, ciphertext, false};
    // The founder's member row, under the name the account published, as a joining member's is;
    // the founder's seat takes the username "owner".
    MemberRow founder{QStringLiteral("owner"), false};
    // An account without a published name gives an empty one. Whitespace is collapsed before the
    // cut, so the 80 characters are counted on the tidied text.
    founder.displayName = accountOf(exchange.identityId).displayName.value_or(QString()).simplified().left(80);
    founder.username = QStringLiteral("owner");
    state.members[id.toText()][exchange.identityId] = founder;
    return commitSigned(request, JsonObject{{QStringLiteral("id"), id}, {QStringLiteral("ownerId"), exchange.identityId}});
}

// Looks the session up itself instead of calling resolveOrganizationSession, so a member who has
// been suspended or removed can still lock. Locking a second time is refused with
// "session_expired".
Answer ServerCore::lockOrganization(Exchange& exchange)
{
    if (state.sessions.count(exchange.bearer))
        refuse(401, "organization_unlock_required", QStringLiteral("Unlock this organization first"));
    const auto found = state.organizationSessions.find(exchange.bearer);
    if (found == state.organizationSessions.end() || found->second.revoked || found->second.expiresAt <= now())
        refuse(401, "session_expired", QStringLiteral("Organization session expired"));
    // The row is marked, not erased, so resolveBearer still recognizes the token as an
    // organization session.
    found->second.revoked = true;
    ++state.version;
    return jsonAnswer(JsonObject{});
}

}  // namespace zrtest
