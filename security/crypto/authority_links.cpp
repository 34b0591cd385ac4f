#include "security/crypto/authority_links.h"

#include "security/crypto/text_forms.h"
#include "security/crypto/keys.h"
#include "base/errors.h"


#include <algorithm>
#include <map>

namespace quorvane::crypto {
namespace {

const QString kResource = QStringLiteral("resource");
const QString kGrant = QStringLiteral("grant");

[[noreturn]] void failMissingId()
{
    throw StateError(QStringLiteral("Statement data lacks an id that its authority link must name."));
}

[[noreturn]] void failNoRecipient()
{
    throw StateError(QStringLiteral("A rotated grant has no recipient entry."));
}

QString textId(const JsonValue& value)
{
    if (!value.isText())
        failMissingId();
    return value.toText();
}

// A list member of `data`; absent or null counts as empty, anything else but a list is refused.
JsonArray listOf(const JsonObject& data, const QString& key)
{
    const JsonValue value = data.value(key);
    if (value.isNull())
        return {};
    if (!value.isList())
        failMissingId();
    return value.toList();
}

JsonObject objectOf(const JsonObject& data, const QString& key)
{
    const JsonValue value = data.value(key);
    if (value.isNull())
        return {};
    if (!value.isObject())
        failMissingId();
    return value.toObject();
}

// Ids in first-occurrence order, each once.
QList<QString> touchedIds(const QString& operation, const JsonObject& data, const QString& kind)
{
    QList<QString> ids;
    const auto add = [&ids](const QString& id) {
        if (!ids.contains(id))
            ids.append(id);
    };
    if (kind == kResource) {
        if (operation == QLatin1String("resource.write"))
            add(textId(data.value(QStringLiteral("id"))));
        else if (operation == QLatin1String("grant.offer"))
            add(textId(data.value(QStringLiteral("resourceId"))));
        else if (operation == QLatin1String("keys.rotation-fence"))
            for (const JsonValue& id : listOf(data, QStringLiteral("resourceIds")))
                add(textId(id));
        else if (operation == QLatin1String("keys.rotate"))
            for (const JsonValue& entry : listOf(data, QStringLiteral("resources")))
                add(textId(entry[QStringLiteral("id")]));
    } else {
        if (operation == QLatin1String("grant.offer") || operation == QLatin1String("grant.revoke"))
            add(textId(data.value(QStringLiteral("id"))));
        else if (operation == QLatin1String("keys.rotate"))
            for (const QString& key : objectOf(data, QStringLiteral("envelopes")).keys())
                add(key);
    }
    return ids;
}

JsonArray textList(const QList<QString>& texts)
{
    JsonArray list;
    for (const QString& text : texts)
        list.append(text);
    return list;
}

JsonObject sortedObject(const std::map<QString, QString>& entries)
{
    JsonObject object;
    for (const auto& [key, value] : entries)
        object.insert(key, value);
    return object;
}

}  // namespace

bool isAuthorityLinkOperation(const QString& operation)
{
    static const QList<QString> operations{
        QStringLiteral("resource.write"), QStringLiteral("grant.offer"), QStringLiteral("grant.revoke"),
        QStringLiteral("keys.rotate"), QStringLiteral("keys.rotation-fence"),
        QStringLiteral("organization.authorization-upgrade"), QStringLiteral("organization.sharing-cancel")};
    return operations.contains(operation);
}

bool needsAuthorityLink(const StatementClaims& statement)
{
    const QLatin1String personal("personal-");
    const JsonValue scopeId = statement.data.value(QStringLiteral("scopeId"));
    const JsonValue* previous = statement.data.find(QStringLiteral("authorityPrevious"));
    return scopeId.isText() && scopeId.toText().startsWith(personal)
        && isIdentityId(scopeId.toText().sliced(personal.size()))
        && isAuthorityLinkOperation(statement.operation)
        && statement.data.value(QStringLiteral("authorityRevision")).isInteger() && previous
        && (previous->isText() || previous->isNull());
}

QList<QString> authoritySelectors(const QString& operation, const JsonObject& data, const QString& kind)
{
    const QString scopeId = data.value(QStringLiteral("scopeId")).textOr();
    QList<QString> hashes;
    for (const QString& id : touchedIds(operation, data, kind))
        hashes.append(selectorHash(scopeId, kind, id));
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    return hashes;
}

JsonObject expectedProjectionData(const JsonObject& rotationData, const QString& projection, const QString& id,
                                  const QString& originalProofHash)
{
    const bool isGrant = projection == kGrant;
    const JsonObject recipients = objectOf(rotationData, QStringLiteral("grantRecipients"));
    QString resourceId = id;
    if (isGrant) {
        const JsonValue recipient = recipients.value(id);
        if (!recipient[QStringLiteral("resourceId")].isText())
            failNoRecipient();
        resourceId = recipient[QStringLiteral("resourceId")].toText();
    }
    JsonValue entry;
    for (const JsonValue& candidate : listOf(rotationData, QStringLiteral("resources"))) {
        if (candidate[QStringLiteral("id")] == JsonValue(resourceId)) {
            entry = candidate;
            break;
        }
    }
    if (!entry.isObject()) {
        if (isGrant)
            failNoRecipient();
        failMissingId();
    }

    JsonObject data{
        {QStringLiteral("scopeId"), rotationData.value(QStringLiteral("scopeId"))},
        {QStringLiteral("authorityRevision"), rotationData.value(QStringLiteral("authorityRevision"))},
        {QStringLiteral("authorityPrevious"), rotationData.value(QStringLiteral("authorityPrevious"))},
        {QStringLiteral("originalProofHash"), originalProofHash},
        {QStringLiteral("projection"), projection},
    };
    if (isGrant) {
        JsonObject cut;
        for (const QString& key : {QStringLiteral("id"), QStringLiteral("scopeId"), QStringLiteral("epoch"),
                                   QStringLiteral("baseRevision")}) {
            if (const JsonValue* value = entry.toObject().find(key))
                cut.insert(key, *value);
        }
        data.insert(QStringLiteral("resources"), JsonArray{cut});
        data.insert(QStringLiteral("envelopes"),
                    JsonObject{{id, objectOf(rotationData, QStringLiteral("envelopes")).value(id)}});
        data.insert(QStringLiteral("grantRecipients"), JsonObject{{id, recipients.value(id)}});
    } else {
        data.insert(QStringLiteral("resources"), JsonArray{entry});
        data.insert(QStringLiteral("envelopes"), JsonObject{});
        data.insert(QStringLiteral("grantRecipients"), JsonObject{});
    }
    data.insert(QStringLiteral("accessProtocol"), 2);
    for (const QString& key : {QStringLiteral("shareId"), QStringLiteral("shareRootId")}) {
        if (const JsonValue* value = rotationData.find(key))
            data.insert(key, *value);
    }
    if (!isGrant) {
        const JsonValue transfer = rotationData.value(QStringLiteral("custodyTransfers"))[id];
        if (!transfer.isNull())
            data.insert(QStringLiteral("custodyTransfers"), JsonObject{{id, transfer}});
    }
    return data;
}

void validateAuthorityLink(const JsonObject& link, const QString& scopeId, const JsonObject* statement,
                           const QString& statementToken)
{
    const auto invalid = [] { throw StateError(QStringLiteral("SECURITY: Invalid private authorization link")); };
    const JsonValue dataValue = link.value(QStringLiteral("data"));
    if (link.value(QStringLiteral("op")) != JsonValue("authority.link") || !dataValue.isObject())
        invalid();
    const JsonObject& data = dataValue.toObject();
    const JsonValue operation = data.value(QStringLiteral("operation"));
    if (data.value(QStringLiteral("scopeId")) != JsonValue(scopeId) || !data.value(QStringLiteral("proofHash")).isText()
        || !isHash43(data.value(QStringLiteral("proofHash")).toText()) || !operation.isText()
        || !isAuthorityLinkOperation(operation.toText()))
        invalid();
    const bool rotation = operation.toText() == QLatin1String("keys.rotate");
    for (const QString& kind : {kResource, kGrant}) {
        const JsonValue hashes = data.value(kind + QStringLiteral("Hashes"));
        const JsonValue views = data.value(kind + QStringLiteral("ViewHashes"));
        if (!hashes.isList() || !views.isObject())
            invalid();
        QList<QString> texts;
        for (const JsonValue& hash : hashes.toList()) {
            if (!hash.isText() || !isHash43(hash.toText()) || (!texts.isEmpty() && texts.back() >= hash.toText()))
                invalid();  // strictly ascending: sorted and without repeats
            texts.append(hash.toText());
        }
        for (const auto& [key, value] : views.toObject()) {
            if (!isHash43(key) || !value.isText() || !isHash43(value.toText()) || !texts.contains(key))
                invalid();
        }
        if (rotation ? views.toObject().size() != texts.size() : !views.toObject().isEmpty())
            invalid();
    }
    if (!statement)
        return;

    for (const char* claim : {"iss", "sub", "aud", "iat", "exp", "jti"}) {
        const QString key = QString::fromLatin1(claim);
        if (strictJsonEncode(link.value(key)) != strictJsonEncode(statement->value(key)))
            throw StateError(QStringLiteral("SECURITY: Private authority signer or action changed"));
    }
    const JsonValue statementDataValue = statement->value(QStringLiteral("data"));
    const JsonObject statementData = statementDataValue.isObject() ? statementDataValue.toObject() : JsonObject{};
    if (data.value(QStringLiteral("proofHash")) != JsonValue(authorityProofHash(statementToken))
        || operation != statement->value(QStringLiteral("op")))
        throw StateError(QStringLiteral("SECURITY: Private authority action changed"));
    for (const char* key : {"scopeId", "authorityRevision", "authorityPrevious"}) {
        if (strictJsonEncode(data.value(QString::fromLatin1(key)))
            != strictJsonEncode(statementData.value(QString::fromLatin1(key))))
            throw StateError(QStringLiteral("SECURITY: Private authority action changed"));
    }
    for (const QString& kind : {kResource, kGrant}) {
        QList<QString> expected;
        try {
            expected = authoritySelectors(operation.toText(), statementData, kind);
        } catch (const StateError&) {
            throw StateError(QStringLiteral("SECURITY: Private authority selectors changed"));
        }
        if (strictJsonEncode(textList(expected)) != strictJsonEncode(data.value(kind + QStringLiteral("Hashes"))))
            throw StateError(QStringLiteral("SECURITY: Private authority selectors changed"));
    }
}

AuthorityEvidence signAuthorityEvidence(const SigningKey& deviceKey, const StatementClaims& statement,
                                        const QString& statementToken)
{
    const QString scopeId = statement.data.value(QStringLiteral("scopeId")).toText();
    const QString proofHash = authorityProofHash(statementToken);
    const QList<QString> resourceHashes = authoritySelectors(statement.operation, statement.data, kResource);
    const QList<QString> grantHashes = authoritySelectors(statement.operation, statement.data, kGrant);

    AuthorityEvidence evidence;
    std::map<QString, QString> resourceViews;
    std::map<QString, QString> grantViews;
    if (statement.operation == QLatin1String("keys.rotate")) {
        // Each projection is the rotation cut down to one item, signed with the same header claims
        // so that a reader shown only the projection can tie it to the committed rotation.
        for (const QString& kind : {kResource, kGrant}) {
            for (const QString& id : touchedIds(statement.operation, statement.data, kind)) {
                StatementClaims projection = statement;
                projection.data = expectedProjectionData(statement.data, kind, id, proofHash);
                const QString token = signStatement(deviceKey, projection);
                (kind == kResource ? resourceViews : grantViews)[selectorHash(scopeId, kind, id)] =
                    authorityProofHash(token);
                evidence.projections.append(token);
            }
        }
    }

    StatementClaims link = statement;
    link.operation = QStringLiteral("authority.link");
    link.data = JsonObject{
        {QStringLiteral("scopeId"), scopeId},
        {QStringLiteral("proofHash"), proofHash},
        {QStringLiteral("operation"), statement.operation},
        {QStringLiteral("authorityRevision"), statement.data.value(QStringLiteral("authorityRevision"))},
        {QStringLiteral("authorityPrevious"), statement.data.value(QStringLiteral("authorityPrevious"))},
        {QStringLiteral("resourceHashes"), textList(resourceHashes)},
        {QStringLiteral("grantHashes"), textList(grantHashes)},
        {QStringLiteral("resourceViewHashes"), sortedObject(resourceViews)},
        {QStringLiteral("grantViewHashes"), sortedObject(grantViews)},
    };
    evidence.link = signStatement(deviceKey, link);
    return evidence;
}

}  // namespace quorvane::crypto
