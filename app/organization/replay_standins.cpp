#include "app/organization/replay_standins.h"

#include "app/organization/canonical_metadata.h"
#include "app/organization/organization_connections.h"
#include "base/errors.h"

namespace quorvane {

namespace {

bool isTrue(const JsonValue& value)
{
    return value.isBool() && value.toBool();
}

[[noreturn]] void approvalMismatch()
{
    throw StateError(QStringLiteral("SECURITY: Missing, reused or mismatched two-person approval"));
}

QStringList targetFields(const QString& operation, const JsonObject& data)
{
    if (operation == QLatin1String("grant.offer"))
        return {"scopeId", "resourceId", "recipientId", "rights", "expiresAt", "teamId", "teamRevision"};
    if (operation == QLatin1String("organization.recovery-ownership")
        || operation == QLatin1String("organization.custody-reassign"))
        return {"scopeId", "resourceId", "identityId", "epoch", "baseRevision"};
    if (operation == QLatin1String("membership.change"))
        return {"scopeId", "identityId", "role"};
    if (operation == QLatin1String("organization.member-security")) {
        if (isTrue(data.value(QStringLiteral("suspended"))))
            return {"scopeId", "identityId", "suspended", "incidentId", "reason", "kind"};
        return {"scopeId", "identityId", "suspended"};
    }
    if (operation == QLatin1String("organization.security-policy"))
        return {"scopeId", "baseRevision", "twoPersonApproval", "requireTemporaryAccess", "maxTemporaryAccessHours",
                "accessReviewDays", "minimumRecoveryCustodians"};
    return {};
}

}  // namespace

JsonObject OrganizationSecurity::governanceTarget(const QString& operation, const JsonObject& data)
{
    JsonObject target;
    for (const QString& field : targetFields(operation, data)) {
        if (!data.value(field).isNull())
            target.insert(field, data.value(field));
    }
    return target;
}

QString OrganizationSecurity::proposalTargetHash(const QString& operation, const JsonObject& data)
{
    return authorityProofHash(canonicalMetadataText(
        JsonObject{{QStringLiteral("operation"), operation}, {QStringLiteral("targetData"), governanceTarget(operation, data)}}));
}

QString OrganizationSecurity::legacyProposalTargetHash(const QString& operation, const JsonObject& data)
{
    return proposalTargetHash(operation, data);
}

void OrganizationSecurity::validateGovernanceApproval(JsonObject& policy, JsonObject& proposals, const JsonObject& roles,
                                                      const JsonObject& suspended, const JsonObject& claims,
                                                      bool historical)
{
    if (!isTrue(policy.value(QStringLiteral("twoPersonApproval"))))
        return;
    const JsonValue dataValue = claims.value(QStringLiteral("data"));
    if (!dataValue.isObject())
        throw TypeError(QStringLiteral("The statement data is not a map"));
    const JsonObject& data = dataValue.toObject();
    const QString signer = claims.value(QStringLiteral("iss")).textOr();
    const QString operation = claims.value(QStringLiteral("op")).textOr();
    const JsonValue approvalId = data.value(QStringLiteral("approvalId"));
    JsonValue* slot = approvalId.isText() ? proposals.find(approvalId.toText()) : nullptr;
    if (!slot || !slot->isObject())
        approvalMismatch();
    JsonObject& proposal = slot->toObject();
    if (!isTrue(proposal.value(QStringLiteral("approved")))
        || (!historical && !isTrue(proposal.value(QStringLiteral("targetBound")))))
        approvalMismatch();
    if (proposal.contains(QStringLiteral("legacyTargetHash"))
        && (!historical || policy.value(QStringLiteral("authorityProtocol")).integerOr(0) >= 3))
        approvalMismatch();
    const JsonValue approver = proposal.value(QStringLiteral("approver"));
    if (isTrue(proposal.value(QStringLiteral("consumed"))) || proposal.value(QStringLiteral("proposer")) != JsonValue(signer)
        || proposal.value(QStringLiteral("operation")) != JsonValue(operation) || !approver.isText()
        || approver.toText() == signer || roles.value(approver.toText()) != JsonValue("owner")
        || suspended.contains(approver.toText()))
        approvalMismatch();
    const JsonValue expiresAt = proposal.value(QStringLiteral("expiresAt"));
    const qint64 slack = historical ? 30 : 0;
    if (!expiresAt.isInteger() || expiresAt.toInteger() <= claims.value(QStringLiteral("iat")).integerOr(0) - slack)
        approvalMismatch();
    if (canonicalMetadataText(proposal.value(QStringLiteral("targetData")))
        != canonicalMetadataText(governanceTarget(operation, data)))
        approvalMismatch();
    if (operation == QLatin1String("organization.member-security")
        && data.value(QStringLiteral("suspended")) == JsonValue(false)) {
        const JsonValue record = suspended.value(data.value(QStringLiteral("identityId")).textOr());
        const JsonValue created = proposal.value(QStringLiteral("creationRevision"));
        if (!record.isObject() || !created.isInteger()
            || created.toInteger() <= record[QStringLiteral("revision")].integerOr(0))
            throw StateError(QStringLiteral("SECURITY: Restoration approval predates the current suspension"));
    }
    proposal.insert(QStringLiteral("consumed"), true);
}

JsonObject OrganizationSecurity::validatedSecurityPolicy(const JsonObject& policy)
{
    auto fail = [](const QString& key) { throw StateError(QStringLiteral("SECURITY: Invalid security policy field ") + key); };
    for (const char* key : {"twoPersonApproval", "requireTemporaryAccess"}) {
        if (policy.contains(QString::fromLatin1(key)) && !policy.value(QString::fromLatin1(key)).isBool())
            fail(QString::fromLatin1(key));
    }
    struct Bound {
        const char* key;
        qint64 low, high, fallback;
    };
    const Bound bounds[] = {{"maxTemporaryAccessHours", 1, 8760, 168},
                            {"accessReviewDays", 1, 366, 90},
                            {"minimumRecoveryCustodians", 0, 10, 0}};
    for (const Bound& bound : bounds) {
        const QString key = QString::fromLatin1(bound.key);
        if (!policy.contains(key))
            continue;
        const JsonValue value = policy.value(key);
        if (!value.isInteger() || value.toInteger() < bound.low || value.toInteger() > bound.high)
            fail(key);
    }
    if (policy.contains(QStringLiteral("authorityProtocol")) && policy.value(QStringLiteral("authorityProtocol")) != JsonValue(3))
        throw StateError(QStringLiteral("SECURITY: Invalid security policy protocol marker"));
    JsonObject result{{"twoPersonApproval", policy.value(QStringLiteral("twoPersonApproval")).boolOr(false)},
                      {"requireTemporaryAccess", policy.value(QStringLiteral("requireTemporaryAccess")).boolOr(false)}};
    for (const Bound& bound : bounds)
        result.insert(QString::fromLatin1(bound.key), policy.value(QString::fromLatin1(bound.key)).integerOr(bound.fallback));
    if (policy.value(QStringLiteral("authorityProtocol")) == JsonValue(3))
        result.insert(QStringLiteral("authorityProtocol"), 3);
    return result;
}

SuccessionEvidence legacySuccessionEvidence(const QString& authority, const QList<JsonObject>& statements)
{
    QHash<QString, QStringList> appointees;
    for (const JsonObject& claims : statements) {
        const JsonValue data = claims.value(QStringLiteral("data"));
        if (data.isObject() && claims.value(QStringLiteral("op")) == JsonValue("membership.change")
            && data[QStringLiteral("role")] == JsonValue("owner") && data[QStringLiteral("identityId")].isText()
            && claims.value(QStringLiteral("iss")).isText())
            appointees[claims.value(QStringLiteral("iss")).toText()].append(data[QStringLiteral("identityId")].toText());
    }
    QSet<QString> successors{authority};
    QStringList work{authority};
    while (!work.isEmpty()) {
        for (const QString& next : appointees.value(work.takeLast())) {
            if (!successors.contains(next)) {
                successors.insert(next);
                work.append(next);
            }
        }
    }
    bool contained = false;
    bool removed = false;
    for (const JsonObject& claims : statements) {
        const JsonValue data = claims.value(QStringLiteral("data"));
        if (!data.isObject() || data[QStringLiteral("identityId")] != JsonValue(authority)
            || !successors.contains(claims.value(QStringLiteral("iss")).textOr()))
            continue;
        if (claims.value(QStringLiteral("op")) == JsonValue("membership.change") && data[QStringLiteral("role")] == JsonValue("removed"))
            removed = true;
        if (claims.value(QStringLiteral("op")) == JsonValue("organization.member-security") && isTrue(data[QStringLiteral("suspended")]))
            contained = true;
    }
    return SuccessionEvidence{contained, removed, successors};
}

}  // namespace quorvane
