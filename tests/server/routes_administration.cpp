// Organization administration: the part of the administration report that names resources
// (with their recovery custodians) and grants, and the authorization upgrade that settles an
// organization's older grants and moves its authorization document to authority protocol 3.

#include "tests/server/server_core.h"
#include "tests/server/test_server.h"

namespace zrtest {

namespace {

const QString kId = QStringLiteral("id");
const QString kState = QStringLiteral("state");

bool knownGrantState(const JsonValue& state)
{
    return state == JsonValue("pending") || state == JsonValue("accepted") || state == JsonValue("revoked")
        || state == JsonValue("rejected");
}

}  // namespace

Answer ServerCore::administrationReport(Exchange& exchange)
{
    const QString scope = exchange.capture(0);
    if (scope != exchange.organizationId)
        refuse(403, "scope_forbidden", QStringLiteral("This session belongs to another organization"));
    requireSignerRole(exchange, false);
    JsonArray grants;
    for (const auto& [id, row] : state.grants) {
        if (row.value(QStringLiteral("scopeId")).textOr() != scope)
            continue;
        JsonObject grant;
        for (const char* field : {"id", "parentGrantId", "resourceId", "recipientId", "senderId", "rights", "state"})
            grant.insert(QString::fromLatin1(field), row.value(QString::fromLatin1(field)));
        // Key version, standing and limits, as far as the grant has them.
        for (const char* field : {"epoch", "active", "expiresAt", "teamId"})
            if (row.contains(QString::fromLatin1(field)))
                grant.insert(QString::fromLatin1(field), row.value(QString::fromLatin1(field)));
        grants.append(grant);
    }
    const auto resources = state.administrationResources.find(scope);
    JsonObject report{
        {QStringLiteral("organizationId"), scope},
        {QStringLiteral("resources"), resources == state.administrationResources.end() ? JsonArray() : resources->second},
        {QStringLiteral("grants"), grants}};
    for (const auto& [key, value] : administrationDetails(scope))
        report.insert(key, value);
    return jsonAnswer(report);
}

Answer ServerCore::authorizationUpgrade(Exchange& exchange)
{
    // An account session upgrades its own personal scope, of which it is the one owner.
    const bool personal = exchange.organizationId.isEmpty();
    const QString scope = personal ? ownScope(exchange) : exchange.organizationId;
    std::optional<Answer> again;
    const SignedRequest request = checkGovernance(exchange, QStringLiteral("organization.authorization-upgrade"), again);
    if (again)
        return *again;
    if (!personal)
        requireSignerRole(exchange, true);
    if (request.data.value(QStringLiteral("authorityProtocol")) != JsonValue(3))
        refuse(400, "authority_protocol_required", QStringLiteral("The upgrade moves to authority protocol 3"));
    const JsonValue legacyGrants = request.data.value(QStringLiteral("legacyGrants"));
    if (!legacyGrants.isList())
        refuse(400, "invalid_request", QStringLiteral("The upgrade lists the older grants it settles"));
    for (const JsonValue& grant : legacyGrants.toList()) {
        if (!grant.isObject() || !grant[kId].isText() || !grant[QStringLiteral("proofHash")].isText()
            || !knownGrantState(grant[kState]))
            refuse(400, "invalid_request", QStringLiteral("Invalid older grant entry"));
    }

    Answer answer = commitGovernance(exchange, request);

    // The checkpoint settles the older grants: revoked ones end, and none awaits migration.
    for (const JsonValue& legacy : legacyGrants.toList()) {
        const auto row = state.grants.find(legacy[kId].toText());
        if (row != state.grants.end() && legacy[kState] == JsonValue("revoked"))
            row->second.insert(kState, QStringLiteral("revoked"));
    }
    AuthorityJournal& journal = state.journals[scope];
    std::erase_if(journal.items, [](const auto& item) { return item.first == QLatin1String("migrationGrants"); });
    journal.documentFields.insert(QStringLiteral("authorityProtocol3Enforced"), true);
    journal.documentFields.insert(QStringLiteral("migrationRequired"), false);
    if (!personal)
        governanceOf(exchange.organizationId).policy.insert(QStringLiteral("authorityProtocol"), 3);
    return answer;
}

void Seed::administrationResource(const QString& organizationId, const JsonObject& resource)
{
    std::lock_guard lock(m_core->mutex);
    m_core->state.administrationResources[organizationId].append(resource);
}

}  // namespace zrtest
