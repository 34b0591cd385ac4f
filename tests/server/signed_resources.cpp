// Resource revisions made from signed statements for tests: a write or a key rotation of any
// signer committed as the server would store it, and a signed revision served in place of the
// committed one. Nothing here checks the statement; the client under test does.

#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"
#include "tests/server/test_server.h"

#include <stdexcept>

namespace zrtest {

namespace {

JsonObject claimsOf(const QString& token)
{
    const std::optional<JsonObject> claims = crypto::unverifiedPayload(token);
    if (!claims)
        throw std::invalid_argument("Not a signed statement");
    return *claims;
}

bool rotates(const JsonObject& claims)
{
    return claims.value(QStringLiteral("op")) == JsonValue("keys.rotate");
}

// The statement's entry for the resource: the rotation's element with its id, or the write's data.
JsonObject entryOf(const JsonObject& claims, const QString& resourceId)
{
    const JsonValue data = claims.value(QStringLiteral("data"));
    if (!rotates(claims))
        return data.isObject() ? data.toObject() : JsonObject();
    const JsonValue listed = data[QStringLiteral("resources")];
    for (const JsonValue& entry : listed.isList() ? listed.toList() : JsonArray()) {
        if (entry[QStringLiteral("id")] == JsonValue(resourceId))
            return entry.toObject();
    }
    throw std::invalid_argument("The rotation does not list the resource");
}

// Every resource id the statement makes a revision of.
QStringList resourceIdsOf(const JsonObject& claims)
{
    const JsonValue data = claims.value(QStringLiteral("data"));
    if (!rotates(claims))
        return {data[QStringLiteral("id")].textOr()};
    QStringList ids;
    const JsonValue listed = data[QStringLiteral("resources")];
    for (const JsonValue& entry : listed.isList() ? listed.toList() : JsonArray())
        ids.append(entry[QStringLiteral("id")].textOr());
    return ids;
}

}  // namespace

JsonObject signedRevision(const ResourceRow& row, const QString& resourceId, const QString& token,
                          const JsonValue& certificate)
{
    const JsonObject claims = claimsOf(token);
    const JsonObject entry = entryOf(claims, resourceId);
    JsonObject stored;
    for (const QString& field : signedResourceFields()) {
        if (const JsonValue* value = entry.find(field))
            stored.insert(field, *value);
    }
    stored.insert(QStringLiteral("revision"), entry.value(QStringLiteral("baseRevision")).integerOr(0) + 1);
    stored.insert(QStringLiteral("proof"), token);
    stored.insert(QStringLiteral("certificate"), certificate);
    if (!rotates(claims) && row.epochProof.isText()) {
        stored.insert(QStringLiteral("epochProof"), row.epochProof);
        stored.insert(QStringLiteral("epochCertificate"), row.epochCertificate);
    }
    return stored;
}

JsonObject Seed::signedRevision(const QString& token, const QString& certificate)
{
    std::lock_guard lock(m_core->mutex);
    const JsonObject claims = claimsOf(token);
    JsonObject last;
    for (const QString& id : resourceIdsOf(claims)) {
        ResourceRow& row = m_core->state.resources[id];
        last = zrtest::signedRevision(row, id, token, certificate);
        if (last.value(QStringLiteral("revision")).toInteger() != row.latest() + 1)
            throw std::invalid_argument("Signed revisions must be consecutive");
        row.scopeId = last.value(QStringLiteral("scopeId")).textOr();
        row.revisions.push_back(last);
        row.servedRevision = 0;
        if (rotates(claims)) {
            row.epochProof = token;
            row.epochCertificate = certificate;
        }
        m_core->addFeedEntry(row.scopeId, id, row.latest());
    }
    // A rotation that prepares a share makes the preparation known, as a committed one does.
    const JsonValue data = claims.value(QStringLiteral("data"));
    const JsonValue shareId = data[QStringLiteral("shareId")];
    if (rotates(claims) && shareId.isText() && !m_core->state.sharePreparations.count(shareId.toText()))
        m_core->state.sharePreparations[shareId.toText()] =
            SharePreparationRow{data[QStringLiteral("scopeId")].textOr(), data[QStringLiteral("shareRootId")].textOr(), false};
    ++m_core->state.version;
    return last;
}

void ResourceTools::serveSigned(const QString& id, qint64 revision, const QString& token, const QString& certificate)
{
    std::lock_guard lock(m_core->mutex);
    ResourceRow& row = m_core->state.resources.at(id);
    if (revision < 1 || revision > row.latest())
        throw std::invalid_argument("No such revision");
    row.replaced[revision] = signedRevision(row, id, token, certificate);
    m_core->addFeedEntry(row.scopeId, id, revision);
}

}  // namespace zrtest
