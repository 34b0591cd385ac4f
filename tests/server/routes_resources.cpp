// Resources with their revisions and their writes (who may write where, in resource_writes.cpp),
// the personal change feed, the grant list and the authorization document of a personal scope.

#include "tests/server/resource_writes.h"
#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"

#include <QRegularExpression>
#include <QSet>

namespace zrtest {

// The fields writeResource copies from the signed data into a stored revision. Anything else in
// the request, such as baseRevision or parentEpochs, is checked but not stored. The list is built
// once and handed out by reference.
const QStringList& signedResourceFields()
{
    static const QStringList fields{
        QStringLiteral("id"), QStringLiteral("scopeId"), QStringLiteral("kind"), QStringLiteral("parentId"),
        QStringLiteral("restricted"), QStringLiteral("ciphertext"), QStringLiteral("epoch"), QStringLiteral("deleted"),
    };
    return fields;
}

namespace {

// Reads the page size and refuses one outside 1 to maximum instead of adjusting it. A limit that
// is present but empty is refused too, because it does not convert to a number; only a missing one
// gives the fallback.
qint64 pageLimit(const Exchange& exchange, qint64 fallback, qint64 maximum)
{
    if (!exchange.hasParam("limit"))
        return fallback;
    bool numeric = false;
    const qint64 limit = exchange.param("limit").toLongLong(&numeric);
    if (!numeric || limit < 1 || limit > maximum)
        refuse(400, "invalid_request", QStringLiteral("limit must be 1 to %1").arg(maximum));
    return limit;
}

qint64 integerParam(const Exchange& exchange, const std::string& name, qint64 fallback)
{
    if (!exchange.hasParam(name) || exchange.param(name).isEmpty())
        return fallback;
    bool numeric = false;
    const qint64 value = exchange.param(name).toLongLong(&numeric);
    // Text and numbers too large for 64 bits fail the conversion; negative numbers convert and are
    // caught by the second test.
    if (!numeric || value < 0)
        refuse(400, "invalid_request", QStringLiteral("%1 must be a non-negative integer").arg(QString::fromStdString(name)));
    return value;
}

}  // namespace

// Pages through the grants in the order of their ids. The cursor is the last id listed and not a
// position, so grants added or removed between two pages do not shift the rest.
Answer ServerCore::grants(Exchange& exchange)
{
    const qint64 limit = pageLimit(exchange, 40, options.maxPageLimit);
    const QString after = exchange.param("after");
    const QString ownScope = this->ownScope(exchange);
    JsonArray items;
    bool more = false;
    QString cursor = after;
    // Starts at the first id greater than the cursor, so the last row of the previous page is not
    // repeated, even if that grant has since gone.
    for (auto grant = state.grants.upper_bound(after); grant != state.grants.end(); ++grant) {
        const JsonObject& row = grant->second;
        // An organization session lists its organization's grants; an account session the grants
        // it sends or receives and those of its own personal scope.
        const bool visible = exchange.organizationId.isEmpty()
            ? row.value(QStringLiteral("senderId")).textOr() == exchange.identityId
                || row.value(QStringLiteral("recipientId")).textOr() == exchange.identityId
                || row.value(QStringLiteral("scopeId")).textOr() == ownScope
            : row.value(QStringLiteral("scopeId")).textOr() == exchange.organizationId;
        if (!visible)
            continue;
        // Tested only after a further visible grant has been found, so hasMore means there is a
        // row to fetch and not merely that the page is full. The cursor stays on the last listed
        // row, and the next page begins with this one.
        if (items.size() == limit) {
            more = true;
            break;
        }
        items.append(row);
        cursor = grant->first;
    }
    return jsonAnswer(JsonObject{
        {QStringLiteral("items"), items},
        {QStringLiteral("cursor"), cursor},
        {QStringLiteral("hasMore"), more},
    });
}

// Pages through the feed by position: the cursor is the number of entries read so far. With 30
// entries and limit 25, the first page ends at 25 with hasMore true, the second at 30 with hasMore
// false.
Answer ServerCore::changes(Exchange& exchange)
{
    const QString scope = exchange.capture(0);
    if (scope != ownScope(exchange))
        refuse(403, "scope_forbidden", QStringLiteral("Only the owner reads this change feed"));
    const qint64 after = integerParam(exchange, "after", 0);
    const qint64 limit = pageLimit(exchange, 25, options.maxPageLimit);
    const std::vector<FeedEntry>& feed = state.feeds[scope];
    const qint64 total = static_cast<qint64>(feed.size());
    JsonArray entries;
    qint64 position = after;
    for (; position < total && position < after + limit; ++position) {
        const FeedEntry& entry = feed[position];
        // The feed holds only an id and a revision; the content is looked up when it is read. at()
        // throws for an unknown id, so a resource row must stay as long as a feed entry names it.
        const JsonObject resource = state.resources.at(entry.resourceId).served(entry.revision);
        entries.append(JsonObject{
            {QStringLiteral("kind"), QStringLiteral("resource")},
            {QStringLiteral("payload"), quorvane::strictJsonEncode(resource)},
        });
    }
    return jsonAnswer(JsonObject{
        {QStringLiteral("changes"), entries},
        {QStringLiteral("cursor"), std::max(position, after)},
        {QStringLiteral("hasMore"), position < total},
    });
}

// The scope comes from the session, and the request must name the very same one. A missing or
// non-text scopeId is refused like a wrong one, with the text the caller supplies.
QString ServerCore::namedScope(const Exchange& exchange, const JsonObject& data, const QString& refusal) const
{
    const QString scope = readerScope(exchange);
    if (data.value(QStringLiteral("scopeId")) != JsonValue(scope))
        refuse(403, "wrong_resource_scope", refusal);
    return scope;
}

// Gathers the rights a person holds on an item through grants on it or on the groups above it,
// nearest first and each once. If a record's group grants write and the group above that grants
// read, the result is write, read. An empty list means no access. With pending set, offers not yet
// accepted count as well.
QStringList ServerCore::sharedRights(const QString& identityId, const QString& scope, const QString& resourceId,
                                     bool pending) const
{
    QStringList rights;
    QSet<QString> seen;
    QString node = resourceId;
    // The set of visited nodes ends the walk if the parent links form a loop.
    while (!node.isEmpty() && !seen.contains(node)) {
        seen.insert(node);
        for (const auto& [id, grant] : state.grants) {
            const QString grantState = grant.value(QStringLiteral("state")).textOr();
            if (grant.value(QStringLiteral("scopeId")).textOr() != scope
                || grant.value(QStringLiteral("recipientId")).textOr() != identityId
                || grant.value(QStringLiteral("resourceId")).textOr() != node
                || grant.value(QStringLiteral("active")) == quorvane::JsonValue(false)
                || (grantState != QLatin1String("accepted") && !(pending && grantState == QLatin1String("pending"))))
                continue;
            const quorvane::JsonValue granted = grant.value(QStringLiteral("rights"));
            for (const quorvane::JsonValue& right : granted.isList() ? granted.toList() : quorvane::JsonArray())
                if (right.isText() && !rights.contains(right.toText()))
                    rights.append(right.toText());
        }
        // The grants of this node have already been counted; without a stored revision there is no
        // parent to follow.
        const auto row = state.resources.find(node);
        if (row == state.resources.end() || row->second.revisions.empty())
            break;
        const JsonObject latest = row->second.served(row->second.latest());
        // A restricted item inherits nothing: grants on the item itself have been counted above,
        // while those on its ancestors are not reached.
        if (latest.value(QStringLiteral("restricted")) == quorvane::JsonValue(true))
            break;
        node = latest.value(QStringLiteral("parentId")).textOr();
    }
    return rights;
}

// Lists the current items of a scope with the caller's rights on each. The first part decides
// whether the caller reads the whole scope; otherwise every item is tested through sharedRights.
Answer ServerCore::scopeResources(Exchange& exchange)
{
    const QString scope = exchange.capture(0);
    // An organization session reads its organization; an account session its own personal scope
    // and what grants of other personal scopes share with it.
    bool whole = false;
    if (!exchange.organizationId.isEmpty()) {
        if (scope != exchange.organizationId)
            refuse(403, "scope_forbidden", QStringLiteral("This session belongs to another organization"));
        const MemberRow* member = memberRow(scope, exchange.identityId);
        // Other members, and callers without a member row, see only the items that grants open to
        // them.
        whole = member && (member->role == QLatin1String("owner") || member->role == QLatin1String("admin"));
    } else if (scope == ownScope(exchange)) {
        whole = true;
    } else if (!scope.startsWith(QLatin1String("personal-"))) {
        // Another person's personal scope passes this test with whole still false, so a caller
        // without grants there gets an empty list and not a refusal.
        refuse(403, "scope_forbidden", QStringLiteral("This scope is not shared with you"));
    }
    const qint64 limit = pageLimit(exchange, 40, options.maxPageLimit);
    const QString after = exchange.param("after");
    JsonArray items;
    bool more = false;
    QString cursor = after;
    for (auto row = state.resources.upper_bound(after); row != state.resources.end(); ++row) {
        if (row->second.scopeId != scope || row->second.revisions.empty() || row->second.status != 0)
            continue;
        // A reader of the whole scope is shown the single right "owner" on each item, organization
        // admins included. For the others only accepted grants count, since pending is false.
        const QStringList rights = whole ? QStringList{QStringLiteral("owner")}
                                         : sharedRights(exchange.identityId, scope, row->first, false);
        // A servedRevision of 0 means nothing is pinned. With revisions up to 5 and a pin at 3,
        // revision 3 is listed.
        const qint64 current = row->second.servedRevision ? row->second.servedRevision : row->second.latest();
        const JsonObject served = row->second.served(current);
        // A deleted item is no longer listed; its deletion is read from the item itself.
        if (rights.isEmpty() || served.value(QStringLiteral("deleted")) == quorvane::JsonValue(true))
            continue;
        // Comes after the tests for rights and deletion, so hidden items neither fill the page nor
        // set hasMore.
        if (items.size() == limit) {
            more = true;
            break;
        }
        JsonArray rightList;
        for (const QString& right : rights)
            rightList.append(right);
        items.append(JsonObject{{QStringLiteral("resource"), served},
                                {QStringLiteral("rights"), rightList}});
        cursor = row->first;
    }
    return jsonAnswer(JsonObject{
        {QStringLiteral("items"), items},
        {QStringLiteral("cursor"), cursor},
        {QStringLiteral("hasMore"), more},
    });
}

// A first page freezes the document under a new snapshot id, while a continuation takes the id and
// offset it was given and skips the building. Both then go through documentAnswer, which gets the
// snapshot's id and not the document.
Answer ServerCore::authorization(Exchange& exchange)
{
    if (!exchange.organizationId.isEmpty())
        return organizationAuthorization(exchange);
    const QString scope = exchange.capture(0);
    // Another person's personal scope is readable while a live grant of it names the caller.
    bool sharedScope = false;
    // One matching grant is enough. A pending one counts here, unlike in scopeResources, so a
    // recipient can read the document before accepting.
    for (const auto& [id, grant] : state.grants) {
        const QString grantState = grant.value(QStringLiteral("state")).textOr();
        sharedScope = sharedScope
            || (grant.value(QStringLiteral("scopeId")).textOr() == scope
                && grant.value(QStringLiteral("recipientId")).textOr() == exchange.identityId
                && grant.value(QStringLiteral("active")) != quorvane::JsonValue(false)
                && (grantState == QLatin1String("pending") || grantState == QLatin1String("accepted")));
    }
    if (scope != ownScope(exchange) && (!sharedScope || !scope.startsWith(QLatin1String("personal-"))))
        refuse(403, "scope_forbidden", QStringLiteral("This authorization document is not yours to read"));
    const std::optional<std::pair<qint64, QString>> continuation = documentContinuation(exchange);
    const qint64 offset = continuation ? continuation->first : 0;
    QString snapshotId;
    if (continuation) {
        snapshotId = continuation->second;
    } else {
        // A personal scope has an empty journal here: its document lists the creations of its items.
        const auto journal = state.journals.find(scope);
        // When the scope has a journal, its count of readings goes into the id, so two readings at
        // the same state version still get different snapshots.
        snapshotId = QStringLiteral("s-%1-%2-%3")
                         .arg(scope)
                         .arg(journal == state.journals.end() ? 0 : ++journal->second.readings)
                         .arg(state.version);
        FrozenDocument document;
        // mid(9) drops the nine characters of "personal-", so the scope personal-abc names the
        // authority abc.
        document.repeatedHead = JsonObject{
            {QStringLiteral("authorityId"), scope.mid(9)},
            {QStringLiteral("authorityRevision"), 0},
            {QStringLiteral("migrationRequired"), false},
            {QStringLiteral("legacyStatementsHash"), nullptr},
            {QStringLiteral("snapshot"), snapshotId},
            {QStringLiteral("securityAutomation"), false},
            {QStringLiteral("accessProtocol"), 2},
            {QStringLiteral("authorityProtocol"), 2},
            {QStringLiteral("authorityProtocol3Enforced"), false},
        };
        finishDocumentHeads(document);
        document.firstPageHead.insert(QStringLiteral("migrationRoles"), nullptr);
        document.firstPageHead.insert(QStringLiteral("migrationRoots"), nullptr);
        document.firstPageHead.insert(QStringLiteral("migrationPolicy"), nullptr);
        addScopeJournal(scope, document);
        // Keeps itemJson level with items before the creations are added: entries from the scope's
        // journal get an empty text each, and every creation then adds to both lists. The grants
        // must come after the creations, because they add to items alone and would shift the
        // positions.
        document.itemJson.resize(document.items.size());
        const QString creations = QStringLiteral("creations");
        const QString idKey = QStringLiteral("id");
        const QString proofKey = QStringLiteral("proof");
        const QString certificateKey = QStringLiteral("certificate");
        // Declared outside the loop because the lookup below returns a reference to it when a
        // field is missing; a temporary would be gone by the time it is read.
        const JsonValue absent;
        // Whether `listed` still names `value` under `key`; a text still sharing the listed one's
        // storage is that text without comparing it.
        const auto lists = [](const JsonObject& listed, const QString& key, const JsonValue& value) {
            const JsonValue* held = listed.find(key);
            if (!held)
                return false;
            if (held->isText() && value.isText() && held->toText().constData() == value.toText().constData()
                && held->toText().size() == value.toText().size())
                return true;
            // The storage test can only confirm a match early. Equal texts held in different
            // buffers, and values that are not text, are decided here.
            return *held == value;
        };
        // The rows are not const because each one keeps its listed record for the next reading.
        // Deleted and withheld items are listed too: only the scope and the presence of a revision
        // are tested.
        for (auto& [id, row] : state.resources) {
            if (row.scopeId != scope || row.revisions.empty())
                continue;
            // servedValue(1, key), read in place.
            const auto replacement = row.replaced.find(1);
            // A replacement of revision 1 wins over the revision as it was stored, and in the
            // lookup below a flag wins over both.
            const JsonObject& first = replacement != row.replaced.end() ? replacement->second : row.revisions.front();
            const auto served = [&](const QString& key) -> const JsonValue& {
                const JsonValue* flag = row.flags.find(key);
                const JsonValue* field = flag ? flag : first.find(key);
                return field ? *field : absent;
            };
            const JsonValue& proof = served(proofKey);
            const JsonValue& certificate = served(certificateKey);
            // The record listed last time is listed again, the very value and its JSON, while its
            // id, proof and certificate are the same: every reading lists every creation, and
            // building each record anew cost more than the rest of the answer. A first revision
            // replaced or flagged since is listed and encoded anew.
            const JsonValue& held = row.listedCreation;
            // An empty JSON text marks a row that has not been listed yet. The size test makes
            // sure the held record has these three fields and no more.
            const bool same = !row.listedCreationJson.isEmpty() && held.isObject() && held.toObject().size() == 3
                && lists(held.toObject(), idKey, JsonValue(id)) && lists(held.toObject(), proofKey, proof)
                && lists(held.toObject(), certificateKey, certificate);
            // Value and JSON are renewed together, so the kept text is the encoding of the kept
            // record.
            if (!same) {
                row.listedCreation = JsonObject{{idKey, id}, {proofKey, proof}, {certificateKey, certificate}};
                row.listedCreationJson = quorvane::strictJsonEncodeUtf8(row.listedCreation);
            }
            // Shared with the row: a page hook that edits its page changes its own copy.
            document.items.emplace_back(creations, row.listedCreation);
            document.itemJson.push_back(row.listedCreationJson);
        }
        // Every grant of the scope is listed, whatever its state, inactive ones included.
        for (const auto& [id, grant] : state.grants) {
            if (grant.value(QStringLiteral("scopeId")).textOr() == scope)
                document.items.emplace_back(QStringLiteral("grants"), grant);
        }
        // The document is moved into the store and must not be used after this line; the answer
        // finds it again by its id.
        keepSnapshot(snapshotId, std::move(document));
    }
    // Looked up again because a continuation has not passed through the branch above. A scope
    // without a journal passes a null pointer.
    const auto journal = state.journals.find(scope);
    return documentAnswer(journal == state.journals.end() ? nullptr : &journal->second, snapshotId,
                          continuation.has_value(), offset);
}

namespace {

// Finds a resource the caller may read, or refuses. The result is a reference into the state, so
// it is valid only while that row exists.
const ResourceRow& readableResource(const State& state, const QString& id, const QString& ownScope)
{
    const auto found = state.resources.find(id);
    // An item of another scope gets the same 404 as an unknown id, so the answer does not tell
    // that the id is in use elsewhere.
    if (found == state.resources.end() || found->second.scopeId != ownScope || found->second.revisions.empty())
        refuse(404, "not_found", QStringLiteral("No such resource"));
    // The status is 0 for a readable item and otherwise the HTTP code to refuse with. The cases
    // have no break because refuse does not return.
    switch (found->second.status) {
    case 0:
        break;
    case 403:
        refuse(403, "forbidden", QStringLiteral("Resource withheld"));
    case 410:
        refuse(410, "gone", QStringLiteral("Revision pruned"));
    default:
        refuse(found->second.status, "not_found", QStringLiteral("No such resource"));
    }
    return found->second;
}

}  // namespace

// Serves the pinned revision if there is one, else the latest, by the same rule as scopeResources.
Answer ServerCore::resource(Exchange& exchange)
{
    const ResourceRow& row = readableResource(state, exchange.capture(0), readerScope(exchange));
    const qint64 current = row.servedRevision ? row.servedRevision : row.latest();
    return jsonAnswer(JsonObject{{QStringLiteral("resource"), row.served(current)}});
}

Answer ServerCore::resourceRevision(Exchange& exchange)
{
    const ResourceRow& row = readableResource(state, exchange.capture(0), readerScope(exchange));
    bool numeric = false;
    const qint64 revision = exchange.capture(1).toLongLong(&numeric);
    // Revisions count from 1 and the newest is included. A pinned revision does not narrow the
    // range: a later one can still be read by its number.
    if (!numeric || revision < 1 || revision > row.latest())
        refuse(404, "not_found", QStringLiteral("No such revision"));
    return jsonAnswer(JsonObject{{QStringLiteral("resource"), row.served(revision)}});
}

// Commits one signed revision of a resource. The checks go from the request's shape through
// access, revision, epoch and parent to the size limit, and the row is changed only after them.
// The new revision is then entered in the feed and acknowledged.
Answer ServerCore::writeResource(Exchange& exchange)
{
    const SignedRequest request = checkSigned(exchange, {QStringLiteral("resource.write")});
    // Must come before the revision check: a repeated request still names the old baseRevision and
    // would be refused as a conflict, although its first sending succeeded.
    if (auto again = replayed(request))
        return *again;
    const JsonObject& data = request.data;
    const QString scope = data.value(QStringLiteral("scopeId")).textOr();

    static const QRegularExpression idPattern(QStringLiteral("^[A-Za-z0-9_-]{1,128}$"));
    const JsonValue id = data.value(QStringLiteral("id"));
    const JsonValue kind = data.value(QStringLiteral("kind"));
    const JsonValue parentId = data.value(QStringLiteral("parentId"));
    const JsonValue epoch = data.value(QStringLiteral("epoch"));
    const JsonValue baseRevision = data.value(QStringLiteral("baseRevision"));
    // Each type test stands before the read of that value, so a field of the wrong type ends the
    // chain and is not converted. A baseRevision of 0 stands for an item that does not exist yet.
    const bool wellFormed = id.isText() && idPattern.match(id.toText()).hasMatch()
        && (kind == JsonValue("record") || kind == JsonValue("group")) && (parentId.isNull() || parentId.isText())
        && data.value(QStringLiteral("restricted")).isBool() && data.value(QStringLiteral("ciphertext")).isText()
        && data.value(QStringLiteral("deleted")).isBool() && epoch.isInteger() && epoch.toInteger() >= 1
        && baseRevision.isInteger() && baseRevision.toInteger() >= 0;
    if (!wellFormed)
        refuse(400, "invalid_request", QStringLiteral("Malformed resource write"));

    const auto existing = state.resources.find(id.toText());
    // Resources are stored by id alone, across all scopes, so an id taken in one workspace cannot
    // be used in another.
    if (existing != state.resources.end() && existing->second.scopeId != scope)
        refuse(403, "forbidden", QStringLiteral("This id belongs to another workspace"));
    const bool known = existing != state.resources.end() && !existing->second.revisions.empty();
    // The access check gets the last stored revision, or null for a new item. A row without
    // revisions counts as new as well.
    checkResourceWriteAccess(*this, exchange, data, known ? &existing->second.revisions.back() : nullptr);
    const qint64 current = existing == state.resources.end() ? 0 : existing->second.latest();
    // The writer must name the revision it started from. If two writers both send baseRevision 4,
    // the first one creates revision 5 and the second is refused, so neither overwrites the other
    // unseen.
    if (baseRevision.toInteger() != current)
        refuse(409, "resource_revision_conflict", QStringLiteral("The resource is at revision %1").arg(current));
    if (current == 0) {
        if (epoch.toInteger() != 1)
            refuse(409, "revision_conflict", QStringLiteral("A new resource starts at epoch 1"));
    } else {
        const JsonObject& latest = existing->second.revisions.back();
        const qint64 currentEpoch = latest.value(QStringLiteral("epoch")).integerOr(1);
        // An update must carry exactly the stored epoch. With the item at epoch 3, a write at 2 is
        // a rollback and one at 4 a conflict; the two codes let the client tell the cases apart.
        if (epoch.toInteger() < currentEpoch)
            refuse(409, "epoch_rollback", QStringLiteral("The resource is at a later key epoch"));
        if (epoch.toInteger() > currentEpoch)
            refuse(409, "revision_conflict", QStringLiteral("Key epochs change only by rotation"));
        // These fields are settled by the first revision, so an item cannot be moved, change its
        // kind or change its restriction through this route.
        for (const QString& fixed : {QStringLiteral("kind"), QStringLiteral("parentId"), QStringLiteral("restricted")}) {
            if (latest.value(fixed) != data.value(fixed))
                refuse(409, "revision_conflict", QStringLiteral("%1 cannot change").arg(fixed));
        }
    }
    if (parentId.isText()) {
        const auto parent = state.resources.find(parentId.toText());
        // The parent must be a group of the same scope with at least one revision. A new item that
        // names itself as parent has none yet and is refused, so this route cannot start a loop
        // that way.
        const bool usable = parent != state.resources.end() && parent->second.scopeId == scope
            && !parent->second.revisions.empty()
            && parent->second.revisions.back().value(QStringLiteral("kind")) == JsonValue("group");
        // A deletion may still land under a deleted group; anything else needs a live parent.
        const bool parentDeleted = usable && parent->second.revisions.back().value(QStringLiteral("deleted")).boolOr(false);
        if (!usable || (parentDeleted && !data.value(QStringLiteral("deleted")).toBool()))
            refuse(409, "parent_unavailable", QStringLiteral("The parent group is not available"));
    }
    const JsonValue parentEpochs = data.value(QStringLiteral("parentEpochs"));
    if (!parentEpochs.isNull()) {
        if (!parentEpochs.isObject())
            refuse(400, "invalid_request", QStringLiteral("parentEpochs must be an object"));
        // Each named item must still be at the epoch the writer saw. If the request says 2 and the
        // group is now at 3, the write is refused and the client has to read the group again.
        for (const auto& [ancestor, bound] : parentEpochs.toObject()) {
            const auto row = state.resources.find(ancestor);
            if (row == state.resources.end() || row->second.scopeId != scope || row->second.revisions.empty()
                || row->second.revisions.back().value(QStringLiteral("epoch")) != bound)
                refuse(409, "parent_epoch_changed", QStringLiteral("An ancestor changed its key epoch"));
        }
    }
    checkResourceWriteBase(*this, exchange, data, current == 0);
    // The rows of every scope bound this scope's: they are counted only when all of them together
    // reach the limit, so a create does not walk the whole store.
    if (current == 0 && static_cast<qint64>(state.resources.size()) >= options.maxResourcesPerScope) {
        // Counts every row of this scope, deleted items included. With a limit of 100, a store of
        // 150 rows and 40 of them here, the walk takes place and the create goes on.
        qint64 count = 0;
        for (const auto& [key, row] : state.resources)
            count += row.scopeId == scope ? 1 : 0;
        if (count >= options.maxResourcesPerScope)
            refuse(409, "resource_limit_reached", QStringLiteral("This workspace holds the most resources it may"));
    }

    // Starts from the signed fields alone; revision, proof and certificate are set by the server
    // below, so a client cannot supply its own values for them.
    JsonObject stored;
    for (const QString& field : signedResourceFields()) {
        if (const JsonValue* value = data.find(field))
            stored.insert(field, *value);
    }
    stored.insert(QStringLiteral("revision"), current + 1);
    // The signed request is kept with the revision as its proof, next to the certificate the
    // device has at this moment. The authorization document later lists both for revision 1.
    stored.insert(QStringLiteral("proof"), request.token);
    const QString certificate = accountOf(exchange.identityId).device(exchange.deviceId)->certificate;
    stored.insert(QStringLiteral("certificate"), certificate);
    recordOrganizationWrite(*this, exchange, request, certificate, current == 0);
    // For a new id this creates the row. It comes after the refusals above, so a write they turn
    // away leaves no empty row behind.
    ResourceRow& row = state.resources[id.toText()];
    // The epoch proof is held by the row and copied into each new revision, so it is not lost when
    // a later write replaces the latest content.
    if (row.epochProof.isText()) {
        stored.insert(QStringLiteral("epochProof"), row.epochProof);
        stored.insert(QStringLiteral("epochCertificate"), row.epochCertificate);
    }
    row.scopeId = scope;
    row.revisions.push_back(stored);
    // A new commit is what the server serves from now on, whatever a tool pinned before.
    row.servedRevision = 0;
    // Must follow push_back, because latest() has to name the revision just added.
    addFeedEntry(scope, id.toText(), row.latest());
    // In this mode the writer gets only the id and the new revision number; otherwise the answer
    // is the whole stored revision with its proof and certificate.
    if (options.writeAck == WriteAck::Reference)
        return commitSigned(request, JsonObject{{QStringLiteral("resourceReference"), JsonObject{
                                                     {QStringLiteral("id"), id},
                                                     {QStringLiteral("revision"), row.latest()},
                                                 }}});
    return commitSigned(request, stored);
}

}  // namespace zrtest
