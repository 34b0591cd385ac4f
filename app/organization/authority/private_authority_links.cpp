#include "app/organization/authority/private_authority_links.h"

#include "app/core/identity_id.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/connection/organization_connections.h"
#include "base/errors.h"


#include <algorithm>

namespace quorvane {

namespace {

const QString kInvalidLink = QStringLiteral("SECURITY: Invalid private authorization link");

const QStringList& linkOperations()
{
    static const QStringList operations{
        QStringLiteral("resource.write"),     QStringLiteral("grant.offer"),
        QStringLiteral("grant.revoke"),       QStringLiteral("keys.rotate"),
        QStringLiteral("keys.rotation-fence"), QStringLiteral("organization.authorization-upgrade"),
        QStringLiteral("organization.sharing-cancel")};
    return operations;
}

bool hashForm(const JsonValue& value)
{
    return value.isText() && isBase64Url43(value.toText());
}

// A list of distinct hashes in ascending order; the order is part of the commitment, so a list
// with the right members in another order is refused too.
bool hashList(const JsonValue& value)
{
    if (!value.isList())
        return false;
    const JsonArray& list = value.toList();
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (!hashForm(list[i]) || (i > 0 && !(list[i - 1].toText() < list[i].toText())))
            return false;
    }
    return true;
}

bool viewMap(const JsonValue& value, const JsonValue& hashes)
{
    if (!value.isObject())
        return false;
    for (const auto& [key, view] : value.toObject()) {
        if (!hashForm(JsonValue(key)) || !hashForm(view) || !hashes.toList().contains(JsonValue(key)))
            return false;
    }
    return true;
}

void addText(QStringList& ids, const JsonValue& value)
{
    if (value.isText() && !ids.contains(value.toText()))
        ids.append(value.toText());
}

// The resource ("resource") or grant ("grant") ids the statement touches, each once.
QStringList touchedIds(const QString& operation, const JsonObject& data, bool resources)
{
    QStringList ids;
    const JsonValue id = data.value(QStringLiteral("id"));
    if (operation == QLatin1String("resource.write")) {
        if (resources)
            addText(ids, id);
    } else if (operation == QLatin1String("grant.offer")) {
        addText(ids, resources ? data.value(QStringLiteral("resourceId")) : id);
    } else if (operation == QLatin1String("grant.revoke")) {
        if (!resources)
            addText(ids, id);
    } else if (operation == QLatin1String("keys.rotation-fence")) {
        const JsonValue list = data.value(QStringLiteral("resourceIds"));
        if (resources && list.isList()) {
            for (const JsonValue& item : list.toList())
                addText(ids, item);
        }
    } else if (operation == QLatin1String("keys.rotate")) {
        if (resources) {
            const JsonValue list = data.value(QStringLiteral("resources"));
            if (list.isList()) {
                for (const JsonValue& item : list.toList())
                    addText(ids, item[QStringLiteral("id")]);
            }
        } else {
            const JsonValue envelopes = data.value(QStringLiteral("envelopes"));
            if (envelopes.isObject()) {
                for (const QString& key : envelopes.toObject().keys())
                    addText(ids, key);
            }
        }
    }
    return ids;
}

JsonArray selectorHashes(const QString& scope, const QString& kind, const QStringList& ids)
{
    QStringList hashes;
    for (const QString& id : ids)
        hashes.append(OrganizationAuthority::selectorHash(scope, kind, id));
    std::sort(hashes.begin(), hashes.end());
    JsonArray list;
    for (const QString& hash : hashes)
        list.append(hash);
    return list;
}

}  // namespace

void OrganizationAuthority::validatePrivateAuthorityLink(const OrganizationAccess& access, const JsonObject& link,
                                                         const JsonObject* statement, const QString& proof)
{
    const JsonValue dataValue = link.value(QStringLiteral("data"));
    if (link.value(QStringLiteral("op")) != JsonValue("authority.link") || !dataValue.isObject())
        throw StateError(kInvalidLink);
    const JsonObject& data = dataValue.toObject();
    const JsonValue operation = data.value(QStringLiteral("operation"));
    const JsonValue resourceHashes = data.value(QStringLiteral("resourceHashes"));
    const JsonValue grantHashes = data.value(QStringLiteral("grantHashes"));
    const JsonValue resourceViews = data.value(QStringLiteral("resourceViewHashes"));
    const JsonValue grantViews = data.value(QStringLiteral("grantViewHashes"));
    if (data.value(QStringLiteral("scopeId")) != JsonValue(access.organizationId)
        || !hashForm(data.value(QStringLiteral("proofHash"))) || !operation.isText()
        || !linkOperations().contains(operation.toText()) || !hashList(resourceHashes) || !hashList(grantHashes)
        || !viewMap(resourceViews, resourceHashes) || !viewMap(grantViews, grantHashes))
        throw StateError(kInvalidLink);
    const bool rotation = operation.toText() == QLatin1String("keys.rotate");
    const qsizetype resourceViewCount = resourceViews.toObject().size();
    const qsizetype grantViewCount = grantViews.toObject().size();
    if (rotation ? (resourceViewCount != resourceHashes.toList().size() || grantViewCount != grantHashes.toList().size())
                 : (resourceViewCount != 0 || grantViewCount != 0))
        throw StateError(kInvalidLink);
    if (!statement)
        return;

    for (const char* claim : {"iss", "sub", "aud", "iat", "exp", "jti"}) {
        const QString key = QString::fromLatin1(claim);
        if (jsonEncode(statement->value(key)) != jsonEncode(link.value(key)))
            throw StateError(QStringLiteral("SECURITY: Private authority signer or action changed"));
    }
    const JsonValue statementData = statement->value(QStringLiteral("data"));
    if (data.value(QStringLiteral("proofHash")) != JsonValue(authorityProofHash(proof))
        || operation != statement->value(QStringLiteral("op"))
        || data.value(QStringLiteral("scopeId")) != statementData[QStringLiteral("scopeId")]
        || data.value(QStringLiteral("authorityRevision")) != statementData[QStringLiteral("authorityRevision")]
        || data.value(QStringLiteral("authorityPrevious")) != statementData[QStringLiteral("authorityPrevious")])
        throw StateError(QStringLiteral("SECURITY: Private authority action changed"));
    const JsonObject touched = statementData.isObject() ? statementData.toObject() : JsonObject();
    const QString scope = access.organizationId;
    if (jsonEncode(selectorHashes(scope, QStringLiteral("resource"), touchedIds(operation.toText(), touched, true)))
            != jsonEncode(resourceHashes)
        || jsonEncode(selectorHashes(scope, QStringLiteral("grant"), touchedIds(operation.toText(), touched, false)))
            != jsonEncode(grantHashes))
        throw StateError(QStringLiteral("SECURITY: Private authority selectors changed"));
}

}  // namespace quorvane
