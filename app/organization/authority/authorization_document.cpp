// Assembling a workspace's authorization document from its pages.
#include "app/organization/authority/authorization_document.h"

#include "app/organization/authority/organization_authority.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"
#include "base/json_maps.h"

#include <QHash>
#include <QUrl>

#include <algorithm>

namespace quorvane {

namespace {

const QString kCursor = QStringLiteral("cursor");
const QString kHasMore = QStringLiteral("hasMore");
const QString kSnapshot = QStringLiteral("snapshot");
const QString kMigrationGrants = QStringLiteral("migrationGrants");
const QString kId = QStringLiteral("id");
const QString kAuthorityRevision = QStringLiteral("authorityRevision");
const QString kAuthorityHead = QStringLiteral("authorityHead");
const QString kCreations = QStringLiteral("creations");

[[noreturn]] void fail(const char* sentence)
{
    throw StateError(QString::fromUtf8(sentence));
}

[[noreturn]] void overCapacity()
{
    fail("Organization authorization exceeds client capacity");
}

// A URL query component; a space becomes "+".
QString queryComponent(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text).replace("%20", "+"));
}

QString compact(const JsonValue& value)
{
    return strictJsonEncode(value);
}

// Plain decimal digits only; anything else (signs, blanks, other notations) is no cursor.
std::optional<qint64> cursorValue(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool numeric = false;
    const qint64 value = text.toLongLong(&numeric);
    return numeric ? std::optional<qint64>(value) : std::nullopt;
}

// The same record, whatever the order of its keys.
bool sameRecord(const JsonValue& served, const JsonValue& expected)
{
    if (served == expected)
        return true;
    if (!served.isObject() || !expected.isObject() || served.toObject().size() != expected.toObject().size())
        return false;
    for (const auto& [key, value] : served.toObject()) {
        const JsonValue* other = expected.toObject().find(key);
        if (!other || *other != value)
            return false;
    }
    return true;
}

}  // namespace

const QStringList& OrganizationAuthority::authorizationLists()
{
    static const QStringList lists{
        QStringLiteral("statements"),        QStringLiteral("legacyStatements"), QStringLiteral("creations"),
        QStringLiteral("grants"),            QStringLiteral("revocations"),      QStringLiteral("recoveryCustodies"),
        QStringLiteral("custodyTransfers"),  kMigrationGrants,
    };
    return lists;
}

const QStringList& OrganizationAuthority::repeatedAuthorizationScalars()
{
    static const QStringList scalars{
        QStringLiteral("authorityId"),         QStringLiteral("authorityRevision"),
        QStringLiteral("authorityHead"),       QStringLiteral("migrationRequired"),
        QStringLiteral("legacyStatementsHash"), kSnapshot,
        QStringLiteral("securityAutomation"),  QStringLiteral("accessProtocol"),
        QStringLiteral("authorityProtocol"),   QStringLiteral("authorityProtocol3Enforced"),
        QStringLiteral("maxRequestBytes"),     QStringLiteral("maxAuthorityStatementBytes"),
        QStringLiteral("maxAuthorityBytes"),   QStringLiteral("maxAuthorityItems"),
    };
    return scalars;
}

QString OrganizationAuthority::authorizationPath(const QString& scopeId)
{
    return QStringLiteral("/v1/scopes/") + pathSegment(scopeId) + QStringLiteral("/authorization?proofRefs=1");
}

OrganizationAuthority::AuthorizationAssembly::AuthorizationAssembly(QString scopeId, AuthorizationLimits limits)
    : m_scopeId(std::move(scopeId)), m_limits(limits)
{
    for (const QString& list : authorizationLists())
        m_document.insert(list, JsonArray());
}

QString OrganizationAuthority::AuthorizationAssembly::nextPath() const
{
    QString path = authorizationPath(m_scopeId);
    if (m_cursor.isEmpty())
        return path;
    const JsonValue snapshot = m_document.value(kSnapshot);
    if (!snapshot.isNull() && !snapshot.isText())
        fail("Invalid authorization page snapshot");
    return path + QStringLiteral("&after=") + queryComponent(m_cursor) + QStringLiteral("&snapshot=")
        + queryComponent(snapshot.textOr());
}

bool OrganizationAuthority::AuthorizationAssembly::accept(const JsonObject& page)
{
    if (!m_resumed)
        return acceptPage(page);
    try {
        return acceptPage(page);
    } catch (const StateError&) {
        m_resumeFailed = true;
        throw;
    }
}

bool OrganizationAuthority::AuthorizationAssembly::resumeFrom(const AssembledAuthorization& earlier,
                                                               const JsonObject& added, const JsonObject* earlierIds)
{
    if (m_pages != 1 || m_cursor.isEmpty() || m_resumed)
        return false;
    const JsonObject& before = earlier.document;
    // Every scalar but the snapshot and the journal's revision and head the same, in the same
    // order: the journal may have grown since (a rotation appends a statement per batch), and
    // its statements are all on this page, read afresh and replayed in full by the load.
    auto scalars = [](const JsonObject& document) {
        JsonObject kept;
        for (const auto& [key, value] : document) {
            if (key != kSnapshot && key != kAuthorityRevision && key != kAuthorityHead
                && !authorizationLists().contains(key))
                kept.insert(key, value);
        }
        return compact(kept);
    };
    if (scalars(before) != scalars(m_document))
        return false;
    const QString statements = QStringLiteral("statements");
    const QString legacy = QStringLiteral("legacyStatements");
    const QString creations = QStringLiteral("creations");
    qint64 offset = 0;
    for (const QString& list : authorizationLists()) {
        const JsonArray served = m_document.value(list).toList();
        const JsonArray known = before.value(list).toList();
        if (list == statements) {
            // The statements held before, then only those appended since; an unchanged head
            // lists no more of them.
            const bool journalSame = m_document.value(kAuthorityRevision) == before.value(kAuthorityRevision)
                && m_document.value(kAuthorityHead) == before.value(kAuthorityHead);
            // Appended ones are resumed after only when the page goes on with the creations, so
            // none of them can lie beyond it.
            const bool appended = served.size() != known.size();
            const JsonValue* heldCreations = m_document.find(creations);
            if (served.size() < known.size() || (appended && journalSame)
                || (appended && (!heldCreations || !heldCreations->isList() || heldCreations->toList().isEmpty()))
                || !std::equal(known.cbegin(), known.cend(), served.cbegin()))
                return false;
            offset += served.size();
        } else if (list == legacy) {
            if (served != known)
                return false;
            offset += served.size();
        } else if (list != creations && (!served.isEmpty() || (list == kMigrationGrants && !known.isEmpty()))) {
            // The page reached past the creations, or repeats a legacy list: nothing to skip.
            return false;
        }
    }
    const JsonArray held = m_document.value(creations).toList();
    const JsonArray known = before.value(creations).toList();
    if (earlier.creationBytes.size() != static_cast<size_t>(known.size()))
        return false;

    // The expected creations, each id once: the earlier ones, then those added since. The earlier
    // ones are found through `earlierIds` when it names as many, else indexed here.
    const auto refuse = [this] {
        forgetExpected();
        return false;
    };
    m_earlierIds = earlierIds && earlierIds->size() == known.size() ? earlierIds : nullptr;
    m_expectedIndex.clear();
    if (!m_earlierIds) {
        m_expectedIndex.reserve(known.size() + added.size());
        for (qsizetype at = 0; at < known.size(); ++at) {
            const QString& id = textIn(known.at(at), kId);
            if (m_expectedIndex.contains(id))
                return refuse();
            m_expectedIndex.insert(id, at);
        }
    }
    m_known = known;
    m_added = JsonArray();
    std::vector<qint64> bytes = earlier.creationBytes;
    for (const auto& [id, record] : added) {
        if (expectedPosition(id) >= 0 || !record.isObject() || record[kId] != JsonValue(id))
            continue;
        m_expectedIndex.insert(id, known.size() + m_added.size());
        m_added.append(record);
        bytes.push_back(strictJsonEncodedSize(record));
    }
    const qsizetype expectedCount = known.size() + m_added.size();
    const qsizetype first = held.size();
    const qsizetype anchor = expectedCount - 1;
    if (anchor <= first || m_cursor != QString::number(offset + first))
        return refuse();
    std::vector<bool> listed(expectedCount, false);
    // The held creations equal to their expected ones, key order included: the page's copies are
    // swapped for the expected values themselves once the resumption stands, so that whoever
    // compares them with the earlier document next finds them equal at once.
    std::vector<std::pair<qsizetype, qsizetype>> same;
    for (qsizetype place = 0; place < held.size(); ++place) {
        const JsonValue& creation = held.at(place);
        const qsizetype at = expectedPosition(textIn(creation, kId));
        if (at < 0 || listed[at])
            return refuse();
        if (creation == expectedAt(at))
            same.emplace_back(place, at);
        else if (!sameRecord(creation, expectedAt(at)))
            return refuse();
        listed[at] = true;
    }
    qint64 total = 0;
    for (qsizetype at = 0; at < expectedCount; ++at) {
        if (!listed[at])
            total += bytes[at] + 1;
    }
    // Those in between count again, exactly, once the anchor page names the one it lists.
    if (m_items + (anchor - first) > m_limits.maxItems || m_bytes + total > m_limits.maxBytes)
        return refuse();

    if (!same.empty()) {
        JsonArray& gathered = m_document.find(creations)->toList();
        for (const auto& [place, at] : same)
            gathered[place] = expectedAt(at);
    }
    m_cursor = QString::number(offset + anchor);
    m_seenCursors.insert(offset + anchor);
    m_expectedBytes = std::move(bytes);
    m_listed = std::move(listed);
    m_awaitingAnchor = true;
    m_resumed = true;
    return true;
}

qsizetype OrganizationAuthority::AuthorizationAssembly::expectedPosition(const QString& id) const
{
    if (m_earlierIds) {
        if (const qsizetype at = m_earlierIds->indexOf(id); at >= 0)
            return at;
    }
    return m_expectedIndex.value(id, -1);
}

const JsonValue& OrganizationAuthority::AuthorizationAssembly::expectedAt(qsizetype at) const
{
    return at < m_known.size() ? m_known.at(at) : m_added.at(at - m_known.size());
}

void OrganizationAuthority::AuthorizationAssembly::takeResumedCreations(const JsonObject& page)
{
    // The page at the anchor position starts with an expected creation not listed yet, and
    // nothing before it; another expected one on it would mean the server lists more creations
    // than expected.
    for (const QString& list : {QStringLiteral("statements"), QStringLiteral("legacyStatements")}) {
        if (page.value(list).isList() && !page.value(list).toList().isEmpty())
            fail("Authorization page did not resume at its anchor");
    }
    const JsonValue creations = page.value(QStringLiteral("creations"));
    if (!creations.isList() || creations.toList().isEmpty())
        fail("Authorization page did not resume at its anchor");
    const JsonArray& served = creations.toList();
    const qsizetype anchor = expectedPosition(textIn(served.first(), kId));
    if (anchor < 0 || m_listed[size_t(anchor)] || !sameRecord(served.first(), expectedAt(anchor)))
        fail("Authorization page did not resume at its anchor");
    for (qsizetype at = 1; at < served.size(); ++at) {
        const qsizetype other = expectedPosition(textIn(served.at(at), kId));
        if (other >= 0 && !m_listed[size_t(other)])
            fail("Authorization page did not resume at its anchor");
    }
    JsonArray& gathered = m_document.find(QStringLiteral("creations"))->toList();
    const qsizetype expectedCount = m_known.size() + m_added.size();
    for (qsizetype at = 0; at < expectedCount; ++at) {
        if (at == anchor || m_listed[size_t(at)])
            continue;
        gathered.append(expectedAt(at));
        ++m_items;
        m_bytes += m_expectedBytes[size_t(at)] + 1;
    }
    if (m_items > m_limits.maxItems || m_bytes > m_limits.maxBytes)
        overCapacity();
    m_awaitingAnchor = false;
    forgetExpected();
}

void OrganizationAuthority::AuthorizationAssembly::forgetExpected()
{
    m_earlierIds = nullptr;
    m_known = JsonArray();
    m_added = JsonArray();
    m_expectedBytes.clear();
    m_expectedIndex.clear();
    m_listed.clear();
}

bool OrganizationAuthority::AuthorizationAssembly::acceptPage(const JsonObject& page)
{
    const bool first = m_pages == 0;
    ++m_pages;
    // Counted page by page, so an oversized answer is refused before the next one is asked for.
    m_bytes += strictJsonEncodedSize(page);
    if (m_bytes > m_limits.maxBytes)
        overCapacity();
    const JsonValue* hasMore = page.find(kHasMore);
    if (hasMore && !hasMore->isBool())
        fail("Invalid authorization page continuation");

    if (first) {
        for (const auto& [key, value] : page) {
            if (key != kCursor && key != kHasMore && !authorizationLists().contains(key))
                m_document.insert(key, value);
        }
    } else {
        compareRepeatedScalars(page);
    }
    if (m_awaitingAnchor)
        takeResumedCreations(page);
    const qint64 added = appendLists(page);

    if (!hasMore || !hasMore->toBool())
        return true;
    if (added == 0 || m_pages >= m_limits.maxPages)
        fail("Authorization page did not finish or advance");
    advanceCursor(page);
    return false;
}

void OrganizationAuthority::AuthorizationAssembly::compareRepeatedScalars(const JsonObject& page) const
{
    // A page of another snapshot, or of a document that changed meanwhile, must not be joined to
    // this one: the result would be evidence no server state ever held.
    for (const QString& key : repeatedAuthorizationScalars()) {
        if (compact(m_document.value(key)) != compact(page.value(key)))
            fail("Organization authorization changed during loading. Refresh and try again.");
    }
}

qint64 OrganizationAuthority::AuthorizationAssembly::appendLists(const JsonObject& page)
{
    const bool first = m_pages == 1;
    const JsonValue protocol = page.value(QStringLiteral("authorityProtocol"));
    const bool pagedMigrationGrants = protocol.isInteger() && protocol.toInteger() >= 3;
    qint64 added = 0;
    for (const QString& list : authorizationLists()) {
        const JsonValue value = page.value(list);
        if (!value.isNull() && !value.isList())
            fail("Invalid authorization page");
        const JsonArray items = value.isList() ? value.toList() : JsonArray();
        JsonArray& gathered = m_document.find(list)->toList();
        // Before authority protocol 3 every page repeats the whole legacy migration list.
        if (list == kMigrationGrants && !first && !pagedMigrationGrants) {
            if (compact(items) != compact(gathered))
                fail("Legacy migration evidence changed during pagination");
            continue;
        }
        m_items += items.size();
        added += items.size();
        if (m_items > m_limits.maxItems)
            overCapacity();
        gathered.append(items);
    }
    return added;
}

void OrganizationAuthority::AuthorizationAssembly::advanceCursor(const JsonObject& page)
{
    const JsonValue cursor = page.value(kCursor);
    const QString text = cursor.isInteger() ? QString::number(cursor.toInteger()) : cursor.textOr();
    const std::optional<qint64> value = cursor.isInteger() || cursor.isText() ? cursorValue(text) : std::nullopt;
    const qint64 previous = m_cursor.isEmpty() ? 0 : m_cursor.toLongLong();
    if (!value || *value <= previous || m_seenCursors.contains(*value))
        fail("Invalid authorization page cursor");
    m_seenCursors.insert(*value);
    m_cursor = text;
}

QCoro::Task<JsonObject> OrganizationAuthority::authorizationDocument(OrganizationConnections& connections,
                                                                     OrganizationAccess* access)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    AuthorizationAssembly assembly(access->organizationId);
    while (true) {
        const JsonObject page = co_await connections.request(access, assembly.nextPath());
        guardWorkspace(connections, access, lockGeneration, generation);
        if (assembly.accept(page))
            co_return assembly.takeDocument();
    }
}

QCoro::Task<OrganizationAuthority::AssembledAuthorization> OrganizationAuthority::assembleAuthorization(
    OrganizationConnections& connections, OrganizationAccess* access, std::shared_ptr<const AssembledAuthorization> earlier,
    JsonObject added, std::shared_ptr<const JsonObject> earlierIds)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    while (true) {
        AuthorizationAssembly assembly(access->organizationId);
        try {
            while (true) {
                const JsonObject page = co_await connections.request(access, assembly.nextPath());
                guardWorkspace(connections, access, lockGeneration, generation);
                if (assembly.accept(page)) {
                    AssembledAuthorization assembled{assembly.takeDocument(), {}};
                    // Each creation's size, once: taken over from `earlier` where the very item is.
                    // Resumed creations are the very values of `earlier`, so they compare at once;
                    // a fetched one equal to an earlier one is replaced by that value, so the
                    // load's own comparison with the earlier document is immediate too. The earlier
                    // creations are met in their order, with new items anywhere among them; only
                    // a document that lists them otherwise has them looked up by id.
                    JsonArray& creations = assembled.document.find(kCreations)->toList();
                    const JsonArray known = earlier && qsizetype(earlier->creationBytes.size()) == earlier->document.value(kCreations).toList().size()
                        ? earlier->document.value(kCreations).toList()
                        : JsonArray();
                    std::vector<qsizetype> from(size_t(creations.size()), -1);
                    qsizetype next = 0;
                    for (qsizetype index = 0; index < creations.size() && next < known.size(); ++index) {
                        if (creations.at(index) == known.at(next))
                            from[size_t(index)] = next++;
                    }
                    if (next < known.size()) {
                        QHash<QString, qsizetype> knownIndex;
                        knownIndex.reserve(known.size());
                        for (qsizetype at = 0; at < known.size(); ++at)
                            knownIndex.insert(textIn(known.at(at), kId), at);
                        for (qsizetype index = 0; index < creations.size(); ++index) {
                            if (from[size_t(index)] >= 0)
                                continue;
                            const JsonValue& creation = creations.at(index);
                            const qsizetype listed = knownIndex.value(textIn(creation, kId), -1);
                            if (listed >= 0 && creation == known.at(listed))
                                from[size_t(index)] = listed;
                        }
                    }
                    assembled.creationBytes.reserve(creations.size());
                    for (qsizetype index = 0; index < creations.size(); ++index) {
                        if (const qsizetype at = from[size_t(index)]; at >= 0) {
                            assembled.creationBytes.push_back(earlier->creationBytes[at]);
                            creations[index] = known.at(at);
                        } else {
                            assembled.creationBytes.push_back(strictJsonEncodedSize(creations.at(index)));
                        }
                    }
                    co_return assembled;
                }
                if (earlier && !assembly.resumeFailed())
                    assembly.resumeFrom(*earlier, added, earlierIds.get());
            }
        } catch (const StateError&) {
            if (!assembly.resumeFailed())
                throw;
        }
        // Whatever a resumed assembly met, a full one decides.
        earlier.reset();
        earlierIds.reset();
    }
}

QCoro::Task<JsonObject> OrganizationAuthority::authorizationPreamble(OrganizationConnections& connections,
                                                                     OrganizationAccess* access)
{
    co_return co_await connections.request(access, authorizationPath(access->organizationId));
}

}  // namespace quorvane
