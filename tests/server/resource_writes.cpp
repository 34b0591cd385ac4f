// The workspace side of POST /v1/resources: access, authority base and the organization's records.

#include "tests/server/resource_writes.h"

#include "tests/server/server_crypto.h"

namespace zrtest {

namespace {

bool organizationWrite(const Exchange& exchange) { return !exchange.organizationId.isEmpty(); }

bool rootGroupCreation(const JsonObject& data, bool created)
{
    return created && data.value(QStringLiteral("kind")) == JsonValue("group")
        && data.value(QStringLiteral("parentId")).isNull();
}

// The rights that let a write of this kind through, "owner" always among them.
QStringList neededRights(const JsonObject& data, bool created)
{
    if (created)
        return {QStringLiteral("owner"), QStringLiteral("addrecord")};
    if (data.value(QStringLiteral("deleted")) == JsonValue(true))
        return {QStringLiteral("owner"), QStringLiteral("delete"), QStringLiteral("deleterecord")};
    return {QStringLiteral("owner"), QStringLiteral("write"), QStringLiteral("editrecord")};
}

void requireGrantedRight(const ServerCore& core, const Exchange& exchange, const QString& scope,
                         const JsonObject& data, bool created)
{
    // A new item has no grant of its own yet: its parent's decides.
    const QString node = created ? data.value(QStringLiteral("parentId")).textOr()
                                 : data.value(QStringLiteral("id")).textOr();
    const QStringList held = node.isEmpty() ? QStringList() : core.sharedRights(exchange.identityId, scope, node, false);
    for (const QString& right : neededRights(data, created)) {
        if (held.contains(right))
            return;
    }
    refuse(403, "forbidden", QStringLiteral("No grant allows this write"));
}

}  // namespace

void checkResourceWriteAccess(const ServerCore& core, const Exchange& exchange, const JsonObject& data,
                              const JsonObject* current)
{
    const QString scope = data.value(QStringLiteral("scopeId")).textOr();
    const bool created = current == nullptr;
    if (!organizationWrite(exchange)) {
        if (scope == core.ownScope(exchange))
            return;
        if (!scope.startsWith(QLatin1String("personal-")))
            refuse(403, "forbidden", QStringLiteral("Organization items are written in an organization session"));
        requireGrantedRight(core, exchange, scope, data, created);
        return;
    }
    if (scope != exchange.organizationId)
        refuse(403, "forbidden", QStringLiteral("This session belongs to another organization"));
    const MemberRow* member = core.memberRow(scope, exchange.identityId);
    if (!member || member->suspended || member->role == QLatin1String("removed"))
        refuse(403, "forbidden", QStringLiteral("Only active members write"));
    const bool owner = member->role == QLatin1String("owner");
    if (rootGroupCreation(data, created)) {
        if (!owner)
            refuse(403, "forbidden", QStringLiteral("Only an owner creates a root group"));
        return;
    }
    if (owner || member->role == QLatin1String("admin"))
        return;
    requireGrantedRight(core, exchange, scope, data, created);
}

void checkResourceWriteBase(const ServerCore& core, const Exchange& exchange, const JsonObject& data, bool created)
{
    const JsonValue revision = data.value(QStringLiteral("authorityRevision"));
    const JsonValue previous = data.value(QStringLiteral("authorityPrevious"));
    const QString scope = data.value(QStringLiteral("scopeId")).textOr();
    bool fits = false;
    if (!organizationWrite(exchange) && scope == core.ownScope(exchange)) {
        // Position 0 with no head while the personal journal is empty, and its present head once a
        // share or key rotation journaled something there (the head of a personal journal is its
        // last authority link). The owner's own items written as a personal-sharing workspace
        // carry no base at all.
        const bool noBase = !data.contains(QStringLiteral("authorityRevision")) && !data.contains(QStringLiteral("authorityPrevious"));
        const auto found = core.state.journals.find(scope);
        const bool current = found != core.state.journals.end() && !found->second.statements.empty()
            && revision == JsonValue(found->second.revision()) && previous == JsonValue(found->second.head);
        fits = noBase || (revision == JsonValue(0) && previous.isNull()) || current;
    } else if (!organizationWrite(exchange)) {
        fits = !data.contains(QStringLiteral("authorityRevision")) && !data.contains(QStringLiteral("authorityPrevious"));
    } else {
        const auto found = core.state.journals.find(scope);
        const std::vector<JsonObject> none;
        const std::vector<JsonObject>& statements = found == core.state.journals.end() ? none : found->second.statements;
        const qint64 length = static_cast<qint64>(statements.size());
        if (revision.isInteger() && revision.toInteger() >= 0 && revision.toInteger() <= length) {
            const qint64 position = revision.toInteger();
            const JsonValue head = position == 0
                ? JsonValue()
                : JsonValue(crypto::proofHash(statements[position - 1].value(QStringLiteral("proof")).textOr()));
            fits = previous == head && (!rootGroupCreation(data, created) || position == length);
        }
    }
    if (!fits)
        refuse(409, "authority_revision_conflict", QStringLiteral("The authority base is not this workspace's"));
}

void recordOrganizationWrite(ServerCore& core, const Exchange& exchange, const SignedRequest& request,
                             const QString& certificate, bool created)
{
    if (!organizationWrite(exchange) || !created)
        return;
    const QString scope = exchange.organizationId;
    if (rootGroupCreation(request.data, created))
        core.appendAuthorityStatement(scope, request, certificate);
    core.state.journals[scope].items.emplace_back(QStringLiteral("creations"), JsonObject{
        {QStringLiteral("id"), request.data.value(QStringLiteral("id"))},
        {QStringLiteral("proof"), request.token},
        {QStringLiteral("certificate"), certificate},
    });
}

}  // namespace zrtest
