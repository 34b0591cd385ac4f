// The authorization document: its limits, snapshots and pages for every scope, and the document of
// an organization scope: the organization's authority journal and the other evidence lists, paged
// from a snapshot frozen at the first page, with grant proofs that are journal statements replaced
// by references when the reader asks for them.

#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"

namespace zrtest {

namespace {

constexpr qint64 kMaxRequestBytes = 67'108'864;
constexpr qint64 kMaxAuthorityStatementBytes = 8'388'608;
constexpr qint64 kMaxAuthorityBytes = 268'435'456;
constexpr qint64 kMaxAuthorityItems = 100'000;
// Sent with the first page only: finishDocumentHeads adds it after the two heads part, and
// repeated() does not list it.
constexpr qint64 kMaxSecurityStatementBytes = 65'536;
// keepSnapshot drops the oldest snapshot once a 33rd is kept; a reader still paging the dropped
// one gets 409 "authorization_snapshot_expired".
constexpr size_t kKeptSnapshots = 32;

// These names decide which lists a page carries, even when empty, and how documentAnswer tells a
// list from a scalar. An item filed under a name missing here would still move the cursor but
// appear on no page.
const QStringList& documentLists()
{
    static const QStringList lists{
        QStringLiteral("statements"), QStringLiteral("legacyStatements"), QStringLiteral("creations"),
        QStringLiteral("grants"), QStringLiteral("revocations"), QStringLiteral("recoveryCustodies"),
        QStringLiteral("custodyTransfers"), QStringLiteral("migrationGrants"),
    };
    return lists;
}

// The scalars every page repeats.
bool repeated(const QString& key)
{
    // A journal's documentFields entry whose key is not in this list reaches the first page and no
    // later one.
    static const QStringList keys{
        QStringLiteral("authorityId"), QStringLiteral("authorityRevision"), QStringLiteral("authorityHead"),
        QStringLiteral("migrationRequired"), QStringLiteral("legacyStatementsHash"), QStringLiteral("snapshot"),
        QStringLiteral("securityAutomation"), QStringLiteral("accessProtocol"), QStringLiteral("authorityProtocol"),
        QStringLiteral("authorityProtocol3Enforced"), QStringLiteral("maxRequestBytes"),
        QStringLiteral("maxAuthorityStatementBytes"), QStringLiteral("maxAuthorityBytes"),
        QStringLiteral("maxAuthorityItems"),
    };
    return keys.contains(key);
}

// A null value takes the member out of the head instead of writing a JSON null, so documentFields
// can hide a default member as well as replace it.
void setOrRemove(JsonObject& head, const QString& key, const JsonValue& value)
{
    if (value.isNull())
        head.remove(key);
    else
        head.insert(key, value);
}

// Replaces `proofKey` (and `certificateKey`) of a grant by `refKey` naming the journal statement
// that carries the same proof.
void referTo(JsonObject& grant, const std::map<QString, QString>& statementIds, const QString& proofKey,
             const QString& refKey, const QString& certificateKey = {})
{
    const JsonValue proof = grant.value(proofKey);
    if (!proof.isText())
        return;
    // A proof that no journal statement carries stays in the grant in full, since there is no
    // statement to point the reader to.
    const auto found = statementIds.find(proof.toText());
    if (found == statementIds.end())
        return;
    // The certificate goes together with its proof, and the reference takes the place of both.
    grant.remove(proofKey);
    if (!certificateKey.isEmpty())
        grant.remove(certificateKey);
    grant.insert(refKey, found->second);
}

// Lists the journal's statements in `document`, each as {"id": "st-<position>", ...the entry},
// with its JSON; a statement equal to the one listed at its position by an earlier reading is
// taken as it was listed then, one that differs (a fork, a rollback) is listed and encoded anew.
void listStatements(AuthorityJournal& journal, FrozenDocument& document)
{
    // Cutting the list to the journal's length drops the entries left over from a rolled back
    // journal; positions that remain keep their JSON for reuse.
    journal.listed.resize(journal.statements.size());
    // itemJson runs parallel to items. Items already in the document without JSON get empty
    // entries here, so that the JSON pushed below lands at the index of its own item;
    // documentAnswer encodes the items whose entry is empty.
    document.itemJson.resize(document.items.size());
    for (size_t position = 0; position < journal.statements.size(); ++position) {
        const JsonObject& statement = journal.statements[position];
        ListedStatement& listed = journal.listed[position];
        // The whole statement is compared, not just its position, because another statement may
        // now stand at the same place.
        if (listed.json.isEmpty() || !(listed.statement == statement)) {
            JsonObject item{{QStringLiteral("id"), QStringLiteral("st-%1").arg(position)}};
            for (const auto& [key, value] : statement)
                item.insert(key, value);
            listed.statement = statement;
            listed.json = quorvane::strictJsonEncodeUtf8(item);
            // The move comes last because the encoding above still reads the item.
            listed.item = std::move(item);
        }
        document.items.emplace_back(QStringLiteral("statements"), listed.item);
        document.itemJson.push_back(listed.json);
    }
}

// Lists the journal's other items (creations and the like) after its statements, each with the
// JSON kept for it when it is equal to the item listed at its place last time.
void listItems(AuthorityJournal& journal, FrozenDocument& document)
{
    // Works as in listStatements: the kept entries follow the journal's length, and the padding
    // keeps itemJson in step with items.
    journal.listedItems.resize(journal.items.size());
    document.itemJson.resize(document.items.size());
    for (size_t index = 0; index < journal.items.size(); ++index) {
        const auto& [list, item] = journal.items[index];
        auto& [kept, json] = journal.listedItems[index];
        // The list name is not compared, as the JSON covers the item alone and stays right if the
        // item moves to another list.
        if (json.isEmpty() || !(kept == item)) {
            kept = item;
            json = quorvane::strictJsonEncodeUtf8(item);
        }
        document.items.emplace_back(list, item);
        document.itemJson.push_back(json);
    }
}

}  // namespace

// Call this once the repeated head holds its scalars, because the first page's head is made as a
// copy of it. Whatever changes a repeated member later must write it to both heads, as
// organizationDocument and addScopeJournal do.
void ServerCore::finishDocumentHeads(FrozenDocument& document)
{
    JsonObject& head = document.repeatedHead;
    head.insert(QStringLiteral("maxRequestBytes"), kMaxRequestBytes);
    head.insert(QStringLiteral("maxAuthorityStatementBytes"), kMaxAuthorityStatementBytes);
    head.insert(QStringLiteral("maxAuthorityBytes"), kMaxAuthorityBytes);
    head.insert(QStringLiteral("maxAuthorityItems"), kMaxAuthorityItems);
    document.firstPageHead = head;
    document.firstPageHead.insert(QStringLiteral("maxSecurityStatementBytes"), kMaxSecurityStatementBytes);
}

void ServerCore::keepSnapshot(const QString& id, FrozenDocument document)
{
    // An id enters the order once, so that snapshots and snapshotOrder name the same ids.
    // Replacing a kept snapshot does not make it younger.
    if (!state.snapshots.count(id))
        state.snapshotOrder.push_back(id);
    state.snapshots[id] = std::move(document);
    // Readers that page slowly may lose an old snapshot and start again; memory stays bounded.
    while (state.snapshotOrder.size() > kKeptSnapshots) {
        state.snapshots.erase(state.snapshotOrder.front());
        state.snapshotOrder.pop_front();
    }
}

std::optional<std::pair<qint64, QString>> ServerCore::documentContinuation(const Exchange& exchange) const
{
    // An absent or empty "after" asks for the first page, which the callers see as nullopt.
    if (!exchange.hasParam("after") || exchange.param("after").isEmpty())
        return std::nullopt;
    bool numeric = false;
    const qint64 offset = exchange.param("after").toLongLong(&numeric);
    // Zero is refused too: offset 0 is the first page, which has its own head and is asked for
    // without "after".
    if (!numeric || offset <= 0)
        refuse(400, "invalid_request", QStringLiteral("after must be a positive integer"));
    const QString snapshotId = exchange.param("snapshot");
    if (!state.snapshots.count(snapshotId))
        refuse(409, "authorization_snapshot_expired", QStringLiteral("Start the document again"));
    return std::make_pair(offset, snapshotId);
}

// The offset counts items across all lists in one sequence, not within each list. With a page size
// of 2, three statements and one grant, the first page holds two statements with cursor 2 and
// hasMore true; the next holds the third statement and the grant, with cursor 4 and hasMore false.
JsonObject ServerCore::documentPage(const FrozenDocument& document, bool continuing, qint64 offset) const
{
    JsonObject page = continuing ? document.repeatedHead : document.firstPageHead;
    std::map<QString, JsonArray> lists;
    const qint64 total = static_cast<qint64>(document.items.size());
    // A configured page size of zero or less counts as 1, otherwise the cursor would never
    // advance.
    const qint64 end = std::min(total, offset + std::max(1, options.authorizationPageItems));
    for (qint64 index = offset; index < end; ++index)
        lists[document.items[index].first].append(document.items[index].second);
    // Looking up a name without items creates an empty array, so every list is present on every
    // page.
    for (const QString& name : documentLists())
        page.insert(name, lists[name]);
    // An offset past the end gives an empty page and the cursor does not move back: with 4 items
    // and offset 10, end is 4, the cursor stays 10 and hasMore is false.
    page.insert(QStringLiteral("cursor"), std::max(end, offset));
    page.insert(QStringLiteral("hasMore"), end < total);
    return page;
}

// Expects the snapshot to be kept already, as at() throws for an unknown id. The journal may be
// null, and then no pages are counted and no hook runs.
Answer ServerCore::documentAnswer(AuthorityJournal* journal, const QString& snapshotId, bool continuing, qint64 offset)
{
    const FrozenDocument& document = state.snapshots.at(snapshotId);
    // A hook may change the page, so it needs the built JSON object; without a hook the body is
    // put together from the kept JSON instead. The hook receives the number of pages served from
    // this snapshot before this one.
    if (journal && journal->pageHook) {
        JsonObject page = documentPage(document, continuing, offset);
        journal->pageHook(journal->pagesServed[snapshotId]++, page);
        return jsonAnswer(page);
    }
    // Counted here as well, so that a hook set between two pages gets the right page number.
    if (journal)
        ++journal->pagesServed[snapshotId];
    // The page of documentPage with its lists left empty gives every other member and the order
    // of all of them; each list is then written from its items' JSON.
    JsonObject page = documentPage(FrozenDocument{document.firstPageHead, document.repeatedHead, {}, {}},
                                   continuing, offset);
    std::map<QString, std::vector<qint64>> lists;
    const qint64 total = static_cast<qint64>(document.items.size());
    const qint64 end = std::min(total, offset + std::max(1, options.authorizationPageItems));
    // The page built from an empty item list has a hasMore of false and a cursor equal to the
    // offset; both are replaced by the values for the real items.
    page.insert(QStringLiteral("cursor"), std::max(end, offset));
    page.insert(QStringLiteral("hasMore"), end < total);
    for (qint64 index = offset; index < end; ++index)
        lists[document.items[size_t(index)].first].push_back(index);
    // Every piece is at hand before the body is written, so that it is written in one buffer of
    // its final size: a page of megabytes grown step by step is copied again at every step.
    std::vector<QByteArray> pieces;
    // Starts with the two braces of the object; add() then counts one more byte per piece for the
    // colon or comma after it.
    qsizetype size = 2;
    const auto add = [&](QByteArray piece) {
        size += piece.size() + 1;
        pieces.push_back(std::move(piece));
    };
    for (const auto& [key, value] : page) {
        add(quorvane::strictJsonEncodeUtf8(JsonValue(key)));
        if (!documentLists().contains(key)) {
            add(quorvane::strictJsonEncodeUtf8(value));
            continue;
        }
        // The brackets of the list.
        size += 2;
        for (const qint64 index : lists[key]) {
            const size_t at = size_t(index);
            // Items appended after the last kept JSON, such as an organization's grants, lie past
            // the end of itemJson and are encoded now, for the requested page only.
            add(at < document.itemJson.size() && !document.itemJson[at].isEmpty()
                    ? document.itemJson[at]
                    : quorvane::strictJsonEncodeUtf8(document.items[at].second));
        }
    }
    Answer answer;
    QByteArray& body = answer.body;
    body.reserve(size);
    body.append('{');
    // This pass must take the pieces in exactly the order the loop above added them: a key, then
    // its one value, or one piece for each item of a list. A change to one loop needs the same
    // change in the other.
    size_t next = 0;
    bool firstMember = true;
    for (const auto& [key, value] : page) {
        if (!firstMember)
            body.append(',');
        firstMember = false;
        body.append(pieces[next++]);
        body.append(':');
        if (!documentLists().contains(key)) {
            body.append(pieces[next++]);
            continue;
        }
        body.append('[');
        for (size_t item = 0; item < lists[key].size(); ++item) {
            if (item > 0)
                body.append(',');
            body.append(pieces[next++]);
        }
        body.append(']');
    }
    body.append('}');
    return answer;
}

// Builds the document from the current state without storing it; the snapshot id is just written
// into the heads. A scope without a journal gets an empty one here.
FrozenDocument ServerCore::organizationDocument(const QString& scopeId, const QString& snapshotId, bool proofRefs)
{
    AuthorityJournal& journal = state.journals[scopeId];
    const auto organization = state.organizations.find(scopeId);
    FrozenDocument document;
    document.repeatedHead = JsonObject{
        {QStringLiteral("authorityId"), organization == state.organizations.end() ? JsonValue() : JsonValue(organization->second.ownerId)},
        {QStringLiteral("authorityRevision"), journal.revision()},
        {QStringLiteral("authorityHead"), journal.head.isEmpty() ? JsonValue() : JsonValue(journal.head)},
        {QStringLiteral("migrationRequired"), false},
        {QStringLiteral("legacyStatementsHash"), nullptr},
        {QStringLiteral("snapshot"), snapshotId},
        {QStringLiteral("securityAutomation"), true},
        {QStringLiteral("accessProtocol"), 2},
        {QStringLiteral("authorityProtocol"), 3},
        {QStringLiteral("authorityProtocol3Enforced"), false},
    };
    finishDocumentHeads(document);
    // Applied after the defaults and the limits, so a journal's own fields win over both.
    for (const auto& [key, value] : journal.documentFields) {
        setOrRemove(document.firstPageHead, key, value);
        if (repeated(key))
            setOrRemove(document.repeatedHead, key, value);
    }

    std::map<QString, QString> statementIds;  // proof -> statement id
    // The ids must match those listStatements gives: position 3 is "st-3" in both. If two
    // statements carry the same proof, the later one is referred to.
    for (size_t position = 0; position < journal.statements.size(); ++position)
        statementIds[journal.statements[position].value(QStringLiteral("proof")).textOr()] = QStringLiteral("st-%1").arg(position);
    listStatements(journal, document);
    listItems(journal, document);
    for (const auto& [id, row] : state.grants) {
        if (row.value(QStringLiteral("scopeId")).textOr() != scopeId)
            continue;
        // Works on a copy, so the stored grant keeps its proofs for readers who did not ask for
        // references.
        JsonObject grant = row;
        if (proofRefs) {
            referTo(grant, statementIds, QStringLiteral("rotationProof"), QStringLiteral("rotationProofRef"));
            referTo(grant, statementIds, QStringLiteral("revocationProof"), QStringLiteral("revocationProofRef"),
                    QStringLiteral("revocationCertificate"));
        }
        document.items.emplace_back(QStringLiteral("grants"), grant);
    }
    return document;
}

void ServerCore::addScopeJournal(const QString& scopeId, FrozenDocument& document)
{
    // Uses find rather than the index operator, so a scope without a journal does not gain one and
    // its document stays as it was.
    const auto found = state.journals.find(scopeId);
    if (found == state.journals.end())
        return;
    AuthorityJournal& journal = found->second;
    // The heads have already parted by now, so each needs the journal's revision and head. The
    // documentFields below come later and may override them.
    for (JsonObject* head : {&document.repeatedHead, &document.firstPageHead}) {
        head->insert(QStringLiteral("authorityRevision"), journal.revision());
        head->insert(QStringLiteral("authorityHead"), journal.head.isEmpty() ? JsonValue() : JsonValue(journal.head));
    }
    for (const auto& [key, value] : journal.documentFields) {
        setOrRemove(document.firstPageHead, key, value);
        if (repeated(key))
            setOrRemove(document.repeatedHead, key, value);
    }
    // The journal's entries follow whatever items the document already holds, so here a
    // statement's index in the document can differ from the position in its id.
    listStatements(journal, document);
    listItems(journal, document);
}

Answer ServerCore::organizationAuthorization(Exchange& exchange)
{
    const QString scope = exchange.capture(0);
    if (scope != exchange.organizationId)
        refuse(403, "scope_forbidden", QStringLiteral("This session belongs to another organization"));
    const bool proofRefs = exchange.param("proofRefs") == QLatin1String("1");
    AuthorityJournal& journal = state.journals[scope];
    // Checked before anything is built: past this line a continuation's snapshot is known to be
    // kept.
    const std::optional<std::pair<qint64, QString>> continuation = documentContinuation(exchange);
    const qint64 offset = continuation ? continuation->first : 0;
    QString snapshotId;
    if (continuation) {
        snapshotId = continuation->second;
        // A journal that is not frozen has its snapshot rebuilt from the current state for each
        // later page, under the same id. The id is already in snapshotOrder, so plain assignment
        // is enough. A frozen journal serves the stored snapshot, whose proofs keep the form
        // chosen at the first page.
        if (!journal.frozen)
            state.snapshots[snapshotId] = organizationDocument(scope, snapshotId, proofRefs);
    } else {
        // The counter gives each new reading its own snapshot: if readings was 4, the id ends in
        // "-5".
        snapshotId = QStringLiteral("o-%1-%2").arg(scope).arg(++journal.readings);
        keepSnapshot(snapshotId, organizationDocument(scope, snapshotId, proofRefs));
    }

    return documentAnswer(&journal, snapshotId, continuation.has_value(), offset);
}

}  // namespace zrtest
