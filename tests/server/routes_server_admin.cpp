// Server administration: the short administration session a fresh authenticator code unlocks, the
// overview its holder reads, and the three signed changes (policies, one account, one
// organization). Every request needs the account session and, after the unlock, the
// administration token in "X-ZR-Admin-Token".

#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"

namespace zrtest {

namespace {

// The most audit entries one overview returns; the stored audit itself is not shortened.
constexpr int kAuditShown = 20;
constexpr qint64 kMaxNameLength = 100;

// The list is built on the first call and then shared, so callers get a reference that stays valid
// and no construction order between globals matters.
const QStringList& registrations()
{
    static const QStringList values{QStringLiteral("open"), QStringLiteral("invitation"), QStringLiteral("disabled")};
    return values;
}

const QStringList& creationPolicies()
{
    static const QStringList values{QStringLiteral("any"), QStringLiteral("approved"), QStringLiteral("admins"),
                                    QStringLiteral("disabled")};
    return values;
}

const QStringList& serverRoles()
{
    static const QStringList values{QStringLiteral("user"), QStringLiteral("admin"), QStringLiteral("superadmin")};
    return values;
}

bool isAdministrator(const QString& role)
{
    return role == QLatin1String("admin") || role == QLatin1String("superadmin");
}

// The length is measured before trimming, so 100 letters followed by a space are 101 characters
// and fail, although the trimmed name would fit. A name of spaces alone fails as well.
bool validName(const JsonValue& name)
{
    return name.isText() && !name.toText().trimmed().isEmpty() && name.toText().size() <= kMaxNameLength;
}

// A whole number from 1 up to `bound`.
bool withinBound(const JsonValue& value, qint64 bound)
{
    // The type test comes first, so text or a fraction is rejected before `toInteger` is called on
    // it.
    return value.isInteger() && value.toInteger() >= 1 && value.toInteger() <= bound;
}

}  // namespace

// Includes the revision because a client has to send it back to change the configuration.
JsonObject ServerConfigRow::toJson() const
{
    return JsonObject{
        {QStringLiteral("name"), name},
        {QStringLiteral("registration"), registration},
        {QStringLiteral("organizationCreation"), organizationCreation},
        {QStringLiteral("maxUsers"), maxUsers},
        {QStringLiteral("maxOrganizationsPerIdentity"), maxOrganizationsPerIdentity},
        {QStringLiteral("maxResourcesPerScope"), maxResourcesPerScope},
        {QStringLiteral("revision"), revision},
    };
}

// The strict reading, used for a signed change: one missing or invalid field refuses the whole
// configuration. The server's options are the ceilings, so a policy can lower a limit but never
// raise it above them. The result keeps the current revision, and raising it is left to the
// caller.
ServerConfigRow ServerCore::checkedConfiguration(const JsonObject& configuration) const
{
    const auto text = [&](const char* key) { return configuration.value(QString::fromLatin1(key)); };
    if (!validName(text("name")) || !registrations().contains(text("registration").textOr())
        || !creationPolicies().contains(text("organizationCreation").textOr())
        || !withinBound(text("maxUsers"), options.maxUsers)
        || !withinBound(text("maxOrganizationsPerIdentity"), options.maxOrganizationsPerIdentity)
        || !withinBound(text("maxResourcesPerScope"), options.maxResourcesPerScope))
        refuse(400, "invalid_configuration", QStringLiteral("The configuration is outside this server's bounds"));
    // The values are matched to the row's members by position. A member added to or moved within
    // `ServerConfigRow` needs the same change here.
    return ServerConfigRow{text("name").toText().trimmed(), text("registration").toText(),
                           text("organizationCreation").toText(), text("maxUsers").toInteger(),
                           text("maxOrganizationsPerIdentity").toInteger(), text("maxResourcesPerScope").toInteger(),
                           state.config.revision};
}

// The lenient counterpart of `checkedConfiguration`: a field that is missing or out of bounds
// keeps its present value and nothing is refused. A setup with "maxUsers" 0 and a valid name
// changes the name alone.
ServerConfigRow ServerCore::setupConfiguration(const JsonObject& setup) const
{
    ServerConfigRow config = state.config;
    const auto value = [&](const char* key) { return setup.value(QString::fromLatin1(key)); };
    if (validName(value("name")))
        config.name = value("name").toText().trimmed();
    if (registrations().contains(value("registration").textOr()))
        config.registration = value("registration").toText();
    if (creationPolicies().contains(value("organizationCreation").textOr()))
        config.organizationCreation = value("organizationCreation").toText();
    if (withinBound(value("maxUsers"), options.maxUsers))
        config.maxUsers = value("maxUsers").toInteger();
    if (withinBound(value("maxOrganizationsPerIdentity"), options.maxOrganizationsPerIdentity))
        config.maxOrganizationsPerIdentity = value("maxOrganizationsPerIdentity").toInteger();
    if (withinBound(value("maxResourcesPerScope"), options.maxResourcesPerScope))
        config.maxResourcesPerScope = value("maxResourcesPerScope").toInteger();
    // Numbering starts over whatever the revision was before, so the first signed change must name
    // revision 1 and produces 2.
    config.revision = 1;
    return config;
}

// Separates two failures: 401 means the token is no use and a new unlock may help, 403 means the
// account itself is not entitled. The role is read afresh on each call, so an administrator who is
// demoted or suspended is refused at once, even with an unexpired token.
void ServerCore::requireAdminSession(const Exchange& exchange) const
{
    const auto found = state.adminSessions.find(exchange.adminToken);
    // The token belongs to the account that unlocked it and ends without renewal.
    if (exchange.adminToken.isEmpty() || found == state.adminSessions.end()
        || found->second.identityId != exchange.identityId || found->second.expiresAt <= now())
        refuse(401, "admin_session_expired", QStringLiteral("Unlock server administration again"));
    const auto account = state.accounts.find(exchange.identityId);
    if (account == state.accounts.end() || account->second.suspended || !isAdministrator(account->second.role))
        refuse(403, "admin_forbidden", QStringLiteral("Not a server administrator"));
}

Answer ServerCore::adminUnlock(Exchange& exchange)
{
    const SignedRequest request = checkSigned(exchange, {QStringLiteral("server.admin.unlock")});
    // Comes before the code check, so a client that resends the same unlock gets its answer
    // without needing another fresh code.
    if (auto again = replayed(request))
        return *again;
    AccountRow& account = accountOf(exchange.identityId);
    checkCode(account.codes, account.totpSecret, requestObject(exchange).value(QStringLiteral("code")));
    if (!isAdministrator(account.role) || account.suspended)
        refuse(403, "admin_forbidden", QStringLiteral("Not a server administrator"));
    // Drops the expired sessions of every account. `requireAdminSession` only refuses them and
    // removes nothing, so without this step they would pile up.
    std::erase_if(state.adminSessions, [this](const auto& entry) { return entry.second.expiresAt <= now(); });
    const QString token = QStringLiteral("a_") + crypto::randomToken(32);
    // Computed once, so the expiry the client is told is exactly the one the server enforces.
    const qint64 expiresAt = now() + options.adminTtl;
    // Unlocking again adds a session and leaves the account's other live ones in place.
    state.adminSessions[token] = AdminSessionRow{exchange.identityId, expiresAt};
    return commitSigned(request, JsonObject{{QStringLiteral("adminToken"), token},
                                            {QStringLiteral("expiresAt"), expiresAt}});
}

// A plain read: the administration session is enough, and no signed statement or audit entry is
// involved.
Answer ServerCore::adminOverview(Exchange& exchange)
{
    requireAdminSession(exchange);
    JsonArray accounts;
    for (const auto& [identityId, account] : state.accounts)
        accounts.append(JsonObject{{QStringLiteral("identityId"), identityId},
                                   {QStringLiteral("role"), account.role},
                                   {QStringLiteral("suspended"), account.suspended},
                                   {QStringLiteral("canCreateOrganizations"), account.canCreateOrganizations}});
    JsonArray organizations;
    // Deleted organizations stay in the list and are told apart by their flag.
    for (const auto& [id, organization] : state.organizations)
        organizations.append(JsonObject{{QStringLiteral("id"), id},
                                        {QStringLiteral("ownerId"), organization.ownerId},
                                        {QStringLiteral("suspended"), organization.suspended},
                                        {QStringLiteral("deleted"), organization.deleted}});
    JsonArray audit;
    // `adminChange` appends at the end, so walking backwards puts the newest first. With 25
    // entries stored, the 25th down to the 6th are returned.
    for (auto entry = state.serverAudit.rbegin(); entry != state.serverAudit.rend() && audit.size() < kAuditShown; ++entry)
        audit.append(*entry);
    return jsonAnswer(JsonObject{{QStringLiteral("configuration"), state.config.toJson()},
                                 {QStringLiteral("accounts"), accounts},
                                 {QStringLiteral("organizations"), organizations},
                                 {QStringLiteral("audit"), audit}});
}

// All three changes share one path: session, signature, replay, the change itself, then one audit
// entry and the signed answer. Each branch must finish its refusals before it writes, and must set
// `target` for the audit.
Answer ServerCore::adminChange(Exchange& exchange)
{
    requireAdminSession(exchange);
    const QString segment = exchange.capture(0);
    // The signed operation has to match the path segment, so a statement signed for an account
    // change is not accepted on the configuration path.
    const SignedRequest request = checkSigned(exchange, {QStringLiteral("server.") + segment});
    if (auto again = replayed(request))
        return *again;
    const AccountRow& actor = accountOf(exchange.identityId);
    // Taken as a copy before anything changes. An actor may edit their own account, and the role
    // read through `actor` would then change midway.
    const bool superadmin = actor.role == QLatin1String("superadmin");
    QString target;

    if (segment == QLatin1String("config")) {
        if (!superadmin)
            refuse(403, "superadmin_required", QStringLiteral("Only a superadmin changes server policies"));
        // The bounds are checked before the revision, so a configuration that is both invalid and
        // outdated is answered with 400, not 409.
        ServerConfigRow config = checkedConfiguration(request.data);
        // Stops two editors from overwriting each other. If the stored revision is 4, the first
        // change naming 4 succeeds and makes it 5; a second one still naming 4 is refused.
        if (request.data.value(QStringLiteral("revision")) != JsonValue(state.config.revision))
            refuse(409, "revision_conflict", QStringLiteral("The configuration changed meanwhile"));
        config.revision = state.config.revision + 1;
        state.config = config;
        target = config.name;
    } else if (segment == QLatin1String("account")) {
        const QString identityId = request.data.value(QStringLiteral("identityId")).textOr();
        const JsonValue role = request.data.value(QStringLiteral("role"));
        const JsonValue suspended = request.data.value(QStringLiteral("suspended"));
        const JsonValue approved = request.data.value(QStringLiteral("canCreateOrganizations"));
        // Both flags and the role must be present even when only one of them changes, as all three
        // are written together below.
        if (!serverRoles().contains(role.textOr()) || !suspended.isBool() || !approved.isBool())
            refuse(400, "invalid_request", QStringLiteral("An account change names a role and two flags"));
        const auto found = state.accounts.find(identityId);
        if (found == state.accounts.end())
            refuse(404, "account_not_found", QStringLiteral("No such account"));
        AccountRow& account = found->second;
        // An admin below superadmin can still change the flags, provided the request repeats the
        // account's current role.
        if (role.toText() != account.role && !superadmin)
            refuse(403, "superadmin_required", QStringLiteral("Only a superadmin changes server roles"));
        const bool staysSuperadmin = role.toText() == QLatin1String("superadmin") && !suspended.toBool();
        // Concerns only an active superadmin about to lose the role or be suspended. One who is
        // already suspended is not part of the count, so changing that account cannot lower it.
        if (account.role == QLatin1String("superadmin") && !account.suspended && !staysSuperadmin) {
            // The account being changed is counted too, hence the comparison with 1. With two
            // active superadmins the count is 2 and one may go; for the one who remains it is 1
            // and the change is refused.
            int active = 0;
            for (const auto& [id, other] : state.accounts)
                active += other.role == QLatin1String("superadmin") && !other.suspended ? 1 : 0;
            if (active <= 1)
                refuse(409, "last_superadmin", QStringLiteral("The last active superadmin stays"));
        }
        account.role = role.toText();
        account.suspended = suspended.toBool();
        account.canCreateOrganizations = approved.toBool();
        if (account.suspended) {
            // Sessions already revoked stay so, and lifting the suspension later revives none: the
            // user has to sign in again.
            for (auto& [token, session] : state.sessions)
                session.revoked = session.revoked || session.identityId == identityId;
        }
        target = identityId;
    } else {
        const QString id = request.data.value(QStringLiteral("id")).textOr();
        const JsonValue suspended = request.data.value(QStringLiteral("suspended"));
        const auto found = state.organizations.find(id);
        if (!suspended.isBool())
            refuse(400, "invalid_request", QStringLiteral("An organization change names the suspension"));
        // A deleted organization is answered like one that never existed, so it can be neither
        // suspended nor released.
        if (found == state.organizations.end() || found->second.deleted)
            refuse(404, "organization_not_found", QStringLiteral("No such organization"));
        found->second.suspended = suspended.toBool();
        // A suspension ends the organization's sessions at once, not at their expiry.
        if (suspended.toBool()) {
            // As with accounts, the mark is only ever set here; ending the suspension does not
            // bring the old sessions back.
            for (auto& [token, session] : state.organizationSessions)
                session.revoked = session.revoked || session.organizationId == id;
        }
        target = id;
    }
    // Refused and replayed requests leave before this point, so a change enters the audit once,
    // however often its request is sent again.
    state.serverAudit.push_back(JsonObject{{QStringLiteral("action"), request.op},
                                           {QStringLiteral("actor"), exchange.identityId},
                                           {QStringLiteral("target"), target}});
    return commitSigned(request, JsonObject{});
}

// Writes the role directly, with no check of its value, no last-superadmin guard and no audit
// entry. The identity must already exist, because `at` throws for an unknown key and does not
// create one.
void Seed::serverRole(const QString& identityId, const QString& role)
{
    std::lock_guard lock(m_core->mutex);
    m_core->state.accounts.at(identityId).role = role;
}

// Sets the approval flag alone; through the endpoint the role and the suspension would have to be
// sent with it.
void Seed::organizationCreationApproval(const QString& identityId, bool approved)
{
    std::lock_guard lock(m_core->mutex);
    m_core->state.accounts.at(identityId).canCreateOrganizations = approved;
}

// Marks the row and keeps it, so the overview still lists the organization while a signed change
// to it gets a 404. Its sessions are not touched.
void Seed::deleteOrganization(const QString& organizationId)
{
    std::lock_guard lock(m_core->mutex);
    m_core->state.organizations.at(organizationId).deleted = true;
}

// Builds the object under the lock, so a test never sees a configuration that is half replaced.
JsonObject Inspect::serverConfiguration() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->state.config.toJson();
}

// Returns the same four fields per account as the overview, but needs no administration session.
// An unknown identity gives no value.
std::optional<JsonObject> Inspect::serverAccount(const QString& identityId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.accounts.find(identityId);
    if (found == m_core->state.accounts.end())
        return std::nullopt;
    return JsonObject{{QStringLiteral("identityId"), identityId},
                      {QStringLiteral("role"), found->second.role},
                      {QStringLiteral("suspended"), found->second.suspended},
                      {QStringLiteral("canCreateOrganizations"), found->second.canCreateOrganizations}};
}

// No value means the organization is unknown. One that is marked deleted still reports its
// suspension flag.
std::optional<bool> Inspect::organizationSuspended(const QString& organizationId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.organizations.find(organizationId);
    return found == m_core->state.organizations.end() ? std::nullopt : std::optional<bool>(found->second.suspended);
}

}  // namespace zrtest
