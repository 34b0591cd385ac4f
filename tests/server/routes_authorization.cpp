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
constexpr qint64 kMaxSecurityStatementBytes = 65'536;
constexpr size_t kKeptSnapshots = 32;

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
    const auto found = statementIds.find(proof.toText());
    if (found == statementIds.end())
        return;
    grant.remove(proofKey);
    if (!certificateKey.isEmpty())
        grant.remove(certificateKey);
    grant.insert(refKey, found->second);
}

}  // namespace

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
    if (!exchange.hasParam("after") || exchange.param("after").isEmpty())
        return std::nullopt;
    bool numeric = false;
    const qint64 offset = exchange.param("after").toLongLong(&numeric);
    if (!numeric || offset <= 0)
        refuse(400, "invalid_request", QStringLiteral("after must be a positive integer"));
    const QString snapshotId = exchange.param("snapshot");
    if (!state.snapshots.count(snapshotId))
        refuse(409, "authorization_snapshot_expired", QStringLiteral("Start the document again"));
    return std::make_pair(offset, snapshotId);
}

JsonObject ServerCore::documentPage(const FrozenDocument& document, bool continuing, qint64 offset) const
{
    JsonObject page = continuing ? document.repeatedHead : document.firstPageHead;
    std::map<QString, JsonArray> lists;
    const qint64 total = static_cast<qint64>(document.items.size());
    const qint64 end = std::min(total, offset + std::max(1, options.authorizationPageItems));
    for (qint64 index = offset; index < end; ++index)
        lists[document.items[index].first].append(document.items[index].second);
    for (const QString& name : documentLists())
        page.insert(name, lists[name]);
    page.insert(QStringLiteral("cursor"), std::max(end, offset));
    page.insert(QStringLiteral("hasMore"), end < total);
    return page;
}

FrozenDocument ServerCore::organizationDocument(const QString& scopeId, const QString& snapshotId, bool proofRefs)
{
    const AuthorityJournal& journal = state.journals[scopeId];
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
    for (const auto& [key, value] : journal.documentFields) {
        setOrRemove(document.firstPageHead, key, value);
        if (repeated(key))
            setOrRemove(document.repeatedHead, key, value);
    }

    std::map<QString, QString> statementIds;  // proof -> statement id
    for (size_t position = 0; position < journal.statements.size(); ++position) {
        const JsonObject& statement = journal.statements[position];
        const QString id = QStringLiteral("st-%1").arg(position);
        statementIds[statement.value(QStringLiteral("proof")).textOr()] = id;
        JsonObject item{{QStringLiteral("id"), id}};
        for (const auto& [key, value] : statement)
            item.insert(key, value);
        document.items.emplace_back(QStringLiteral("statements"), item);
    }
    for (const auto& item : journal.items)
        document.items.push_back(item);
    for (const auto& [id, row] : state.grants) {
        if (row.value(QStringLiteral("scopeId")).textOr() != scopeId)
            continue;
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
    const auto found = state.journals.find(scopeId);
    if (found == state.journals.end())
        return;
    const AuthorityJournal& journal = found->second;
    for (JsonObject* head : {&document.repeatedHead, &document.firstPageHead}) {
        head->insert(QStringLiteral("authorityRevision"), journal.revision());
        head->insert(QStringLiteral("authorityHead"), journal.head.isEmpty() ? JsonValue() : JsonValue(journal.head));
    }
    for (const auto& [key, value] : journal.documentFields) {
        setOrRemove(document.firstPageHead, key, value);
        if (repeated(key))
            setOrRemove(document.repeatedHead, key, value);
    }
    for (size_t position = 0; position < journal.statements.size(); ++position) {
        JsonObject item{{QStringLiteral("id"), QStringLiteral("st-%1").arg(position)}};
        for (const auto& [key, value] : journal.statements[position])
            item.insert(key, value);
        document.items.emplace_back(QStringLiteral("statements"), item);
    }
    for (const auto& item : journal.items)
        document.items.push_back(item);
}

Answer ServerCore::organizationAuthorization(Exchange& exchange)
{
    const QString scope = exchange.capture(0);
    if (scope != exchange.organizationId)
        refuse(403, "scope_forbidden", QStringLiteral("This session belongs to another organization"));
    const bool proofRefs = exchange.param("proofRefs") == QLatin1String("1");
    AuthorityJournal& journal = state.journals[scope];
    const std::optional<std::pair<qint64, QString>> continuation = documentContinuation(exchange);
    const qint64 offset = continuation ? continuation->first : 0;
    QString snapshotId;
    if (continuation) {
        snapshotId = continuation->second;
        if (!journal.frozen)
            state.snapshots[snapshotId] = organizationDocument(scope, snapshotId, proofRefs);
    } else {
        snapshotId = QStringLiteral("o-%1-%2").arg(scope).arg(++journal.readings);
        keepSnapshot(snapshotId, organizationDocument(scope, snapshotId, proofRefs));
    }

    JsonObject page = documentPage(state.snapshots.at(snapshotId), continuation.has_value(), offset);
    const int served = journal.pagesServed[snapshotId]++;
    if (journal.pageHook)
        journal.pageHook(served, page);
    return jsonAnswer(page);
}

}  // namespace zrtest
