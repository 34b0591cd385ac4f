// Organization management, reports: the administration report and the paged reads of the audit,
// incident, access and governance reports. A paged read sees one server snapshot from its first
// page to its last; the client limits are checked page by page, before a page's items are kept,
// so a misbehaving server cannot make the console hold more than the limits allow. Interface
// thread only.

#include "app/organization/management/organization_management_api.h"

#include "app/organization/authority/authority_journal.h"
#include "app/organization/authority/governance_approvals.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/workspace_guards.h"
#include "base/errors.h"
#include "base/json_utf8.h"

#include <QSet>
#include <QUrl>

#include <memory>

namespace quorvane {

namespace {

// Counts the first try too: the attempt counters below start at 1, so a read runs at most three
// times and a third failure goes to the caller.
constexpr int kAttempts = 3;
// Measured in QString's UTF-16 units before percent-encoding: 256 passes, 257 is refused.
constexpr qsizetype kMaxSnapshotLength = 256;

const QString kItems = QStringLiteral("items");
const QString kCursor = QStringLiteral("cursor");
const QString kHasMore = QStringLiteral("hasMore");
const QString kSnapshot = QStringLiteral("snapshot");
const QString kId = QStringLiteral("id");
const QString kIdentityId = QStringLiteral("identityId");
const QString kResourceId = QStringLiteral("resourceId");
// Every governance page must carry all four lists, even when some are empty. The names also prefix
// the duplicate keys and become keys of the finished report.
const QStringList kGovernanceCollections{QStringLiteral("teams"), QStringLiteral("templates"),
                                         QStringLiteral("reviews"), QStringLiteral("approvals")};

// Percent-encodes everything but letters, digits and "-._~", so an id stays one path segment or
// one query value: "a/b&c" becomes "a%2Fb%26c". The result is plain ASCII, so the Latin-1
// conversion loses nothing.
QString encoded(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// An empty filter counts as no filter, both when the query is built and when the answer is
// checked.
bool given(const std::optional<QString>& filter)
{
    return filter && !filter->isEmpty();
}

// Where a read stands between two pages.
struct PageCursor {
    // The last accepted cursor, sent back as the "after" parameter. It starts at 0, so a negative
    // cursor fails on the first page already.
    qint64 after = 0;
    // Unset until a page announces a successor; from then on it is sent with each request and each
    // answer must repeat it.
    std::optional<QString> snapshot;
    // Running total over the pages of one attempt, not the size of the latest page.
    qint64 bytes = 0;
    int pages = 0;
};

// The paging fields of `page` continue the read at `cursor`: a whole-number cursor not below the
// current one, above it while more pages follow, and the read's one snapshot.
bool pagingHolds(const JsonObject& page, const PageCursor& cursor)
{
    const JsonValue next = page.value(kCursor);
    const JsonValue hasMore = page.value(kHasMore);
    // With the cursor at 200, a page answering 199 is refused, 200 is accepted only as the last
    // page, and 201 is accepted either way. A missing field fails its type test here.
    if (!next.isInteger() || next.toInteger() < cursor.after || !hasMore.isBool())
        return false;
    // An unchanged cursor with more pages to come would request the same page again, so the read
    // would make no progress.
    if (hasMore.toBool() && next.toInteger() <= cursor.after)
        return false;
    const JsonValue snapshot = page.value(kSnapshot);
    if (!snapshot.isText() || snapshot.toText().isEmpty() || snapshot.toText().size() > kMaxSnapshotLength)
        return false;
    // On the first page there is nothing to compare with, so any well-formed snapshot is accepted.
    // Callers must run this check before they store the page's values in the cursor.
    return !cursor.snapshot || *cursor.snapshot == snapshot.toText();
}

// Counts the page's JSON text against the byte limit; true while the read stays within it.
bool withinBytes(PageCursor& cursor, const JsonObject& page)
{
    // Written straight to UTF-8: no UTF-16 copy of every page just to count it.
    cursor.bytes += jsonEncodeUtf8(page).size();
    // Exactly the limit still passes. What counts is the size of the page encoded again, which can
    // differ from the bytes the server sent.
    return cursor.bytes <= kManagementMaxBytes;
}

// The item's identity within its report, or none when the item lacks one or misses the filters.
std::optional<QString> itemIdentity(const JsonValue& item, const ManagementPagesOptions& options)
{
    if (!item.isObject())
        return std::nullopt;
    // Audit and incident rows are told apart by their id alone, and the identity and resource
    // filters play no part.
    if (options.audit || options.incidents) {
        const JsonValue id = item[kId];
        return id.isText() ? std::optional<QString>(id.toText()) : std::nullopt;
    }
    const JsonValue identity = item[kIdentityId];
    const JsonValue resource = item[kResourceId];
    if (!identity.isText() || !resource.isText())
        return std::nullopt;
    // The filters were already sent in the query; here the answer is held to them, by exact,
    // case-sensitive comparison. A row outside them fails the whole read in the caller instead of
    // being skipped.
    if ((given(options.identityId) && identity.toText() != *options.identityId)
        || (given(options.resourceId) && resource.toText() != *options.resourceId))
        return std::nullopt;
    // One identity may appear with several resources, so the pair is the key: "u1" on "r1" gives
    // "u1/r1".
    return identity.toText() + QLatin1Char('/') + resource.toText();
}

// Builds the request for the page after `cursor`. The first audit page of organization "acme" is
// "/v1/organizations/acme/audit?limit=200&after=0"; incidents ask for 20 rows a page. If both
// flags are set audit wins, as it does where `kind` is chosen.
QString accessQuery(const QString& organizationId, const QString& kind, const ManagementPagesOptions& options,
                    const PageCursor& cursor)
{
    QString path = QStringLiteral("/v1/organizations/") + encoded(organizationId) + QLatin1Char('/') + kind
        + QStringLiteral("?limit=") + (options.incidents && !options.audit ? QStringLiteral("20") : QStringLiteral("200"))
        + QStringLiteral("&after=") + QString::number(cursor.after);
    if (cursor.snapshot)
        path += QStringLiteral("&snapshot=") + encoded(*cursor.snapshot);
    // The filters are repeated on each page request, so that the later pages continue the same
    // filtered report.
    if (!options.audit && !options.incidents) {
        if (given(options.identityId))
            path += QStringLiteral("&identityId=") + encoded(*options.identityId);
        if (given(options.resourceId))
            path += QStringLiteral("&resourceId=") + encoded(*options.resourceId);
    }
    return path;
}

// One complete try. The rows, the seen keys and the cursor are all local, so a restart begins
// empty and never mixes rows of two snapshots. The parameters are taken by value because the
// coroutine still needs them after it has been suspended.
QCoro::Task<QList<JsonObject>> readAccessAttempt(ManagementPageRequest request, QString organizationId,
                                                 ManagementPagesOptions options, QString kind)
{
    QList<JsonObject> kept;
    QSet<QString> seen;
    PageCursor cursor;
    for (;;) {
        // Checked before the request, so a page beyond the limit is not even fetched.
        if (cursor.pages >= kManagementMaxPages)
            throw StateError(QStringLiteral("Administration report exceeded page limit; narrow the filters"));
        const JsonObject page = co_await request(accessQuery(organizationId, kind, options, cursor));
        ++cursor.pages;
        // The page is compared with the cursor of the page before it, so the cursor may only move
        // on at the end of the loop. The list test must also come before the items are read below.
        if (!pagingHolds(page, cursor) || !page.value(kItems).isList())
            throw StateError(QStringLiteral("Invalid or inconsistent administration access page"));
        const JsonArray& items = page.find(kItems)->toList();
        // Both limits cover the whole read, and the item count includes the page about to be
        // added. A page that would pass the limit is refused whole.
        if (!withinBytes(cursor, page) || kept.size() + items.size() > kManagementMaxItems)
            throw StateError(QStringLiteral("Administration report exceeds client capacity; narrow the filters"));
        for (const JsonValue& item : items) {
            // The keys span all pages, so a row repeated on a later page fails the read just like
            // one repeated within a page.
            const std::optional<QString> identity = itemIdentity(item, options);
            if (!identity || seen.contains(*identity))
                throw StateError(QStringLiteral("Invalid or duplicate administration access item"));
            seen.insert(*identity);
            kept.append(item.toObject());
        }
        if (!page.value(kHasMore).toBool())
            co_return kept;
        // Reached only when the page passed all checks and more follow; the next query and the
        // next paging check both use these values.
        cursor.after = page.value(kCursor).toInteger();
        cursor.snapshot = page.value(kSnapshot).toText();
    }
}

// One complete try at the governance report, gathering four lists side by side under a single
// cursor. As with the access read, all state is local, so a restart begins from nothing.
QCoro::Task<JsonObject> readGovernanceAttempt(ManagementPageRequest request, QString organizationId)
{
    std::map<QString, JsonArray> collections;
    JsonObject policy;
    // Keys are the collection name and the id, so "teams/7" and "reviews/7" can stand together
    // while a second "teams/7" fails the read.
    QSet<QString> seen;
    qint64 count = 0;
    PageCursor cursor;
    for (;;) {
        if (cursor.pages >= kManagementMaxPages)
            throw StateError(QStringLiteral("Governance report exceeds page capacity"));
        QString path = QStringLiteral("/v1/organizations/") + encoded(organizationId) + QStringLiteral("/governance?after=")
            + QString::number(cursor.after) + QStringLiteral("&limit=100");
        if (cursor.snapshot)
            path += QStringLiteral("&snapshot=") + encoded(*cursor.snapshot);
        const JsonObject page = co_await request(path);
        // Must be taken before the page count goes up, or no page would count as the first.
        const bool first = cursor.pages == 0;
        ++cursor.pages;
        if (!withinBytes(cursor, page))
            throw StateError(QStringLiteral("Governance report exceeds client capacity"));
        // The policy is taken from the first page alone. A missing or malformed one becomes an
        // empty object, which governance() treats as no policy.
        if (first) {
            const JsonValue served = page.value(QStringLiteral("policy"));
            policy = served.isObject() ? served.toObject() : JsonObject();
        }
        for (const QString& name : kGovernanceCollections) {
            const JsonValue* collection = page.find(name);
            if (!collection || !collection->isList())
                throw StateError(QStringLiteral("Invalid governance collection"));
            for (const JsonValue& item : collection->toList()) {
                const JsonValue id = item[kId];
                if (!item.isObject() || !id.isText() || seen.contains(name + QLatin1Char('/') + id.toText()))
                    throw StateError(QStringLiteral("Duplicate or invalid governance item"));
                // One count for the four collections together, not one for each.
                if (++count > kManagementMaxItems)
                    throw StateError(QStringLiteral("Governance report exceeds item capacity"));
                seen.insert(name + QLatin1Char('/') + id.toText());
                collections[name].append(item);
            }
        }
        // A server without paging answers the whole report at once.
        const bool unpaged = !page.contains(kCursor) && !page.contains(kHasMore);
        // Only the first page may leave out both paging fields. If one of them is present, or a
        // page has gone before, the full paging rules apply, so a read under way cannot end on a
        // page without them.
        if (!(first && unpaged)) {
            if (!pagingHolds(page, cursor))
                throw StateError(QStringLiteral("Invalid governance pagination"));
            if (page.value(kHasMore).toBool()) {
                cursor.after = page.value(kCursor).toInteger();
                cursor.snapshot = page.value(kSnapshot).toText();
                continue;
            }
        }
        // Indexing the map creates an empty list for a collection that had no items, so the report
        // always has all four keys.
        JsonObject report;
        for (const QString& name : kGovernanceCollections)
            report.insert(name, collections[name]);
        report.insert(QStringLiteral("policy"), policy);
        co_return report;
    }
}

// The failure that restarts a read: the server dropped or replaced the snapshot it pages from.
bool snapshotChanged(const RemoteFailure& failure, const QString& report)
{
    // For the audit report the code must be exactly "audit_snapshot_changed"; another 409, or the
    // same code under another status, does not restart the read.
    return failure.status() == 409 && failure.code() == report + QStringLiteral("_snapshot_changed");
}

// One report page through the workspace's session. Not a lambda: a coroutine must not capture.
QCoro::Task<JsonObject> requestPage(OrganizationConnections* connections, OrganizationAccess* access, QString path)
{
    co_return co_await connections->request(access, std::move(path));
}

JsonArray listOf(const QList<JsonObject>& rows)
{
    JsonArray list;
    list.reserve(rows.size());
    for (const JsonObject& row : rows)
        list.append(row);
    return list;
}

ManagementPageRequest pageRequest(OrganizationConnections& connections, OrganizationAccess& access)
{
    // Captures the two addresses and hands them on as arguments, so the coroutine keeps its own
    // copies of the pointers. Both objects must outlive the read.
    return [connections = &connections, access = &access](QString path) {
        return requestPage(connections, access, std::move(path));
    };
}

}  // namespace

// Reads a whole report, starting again from the first page when the snapshot changes. `request` is
// called once per page and again on each restart, so it must be callable repeatedly.
QCoro::Task<QList<JsonObject>> readManagementAccessPages(ManagementPageRequest request, QString organizationId,
                                                         ManagementPagesOptions options)
{
    const QString kind = options.audit ? QStringLiteral("audit")
        : options.incidents            ? QStringLiteral("incidents")
                                       : QStringLiteral("access");
    // The failure code's prefix is not always the path segment: incidents are read from
    // "incidents" but fail with "incident_snapshot_changed".
    const QString report = options.audit ? QStringLiteral("audit")
        : options.incidents              ? QStringLiteral("incident")
                                         : QStringLiteral("access");
    for (int attempt = 1;; ++attempt) {
        try {
            co_return co_await readAccessAttempt(request, organizationId, options, kind);
        } catch (const RemoteFailure& failure) {
            // Failures on attempts 1 and 2 restart the read if the snapshot changed; on attempt 3,
            // or for another cause, the failure passes through unchanged.
            if (attempt >= kAttempts || !snapshotChanged(failure, report))
                throw;
        }
    }
}

QCoro::Task<JsonObject> readManagementGovernancePages(ManagementPageRequest request, QString organizationId)
{
    for (int attempt = 1;; ++attempt) {
        try {
            co_return co_await readGovernanceAttempt(request, organizationId);
        } catch (const RemoteFailure& failure) {
            if (attempt >= kAttempts || !snapshotChanged(failure, QStringLiteral("governance")))
                throw;
        }
    }
}

// Keeps references only, so both objects must outlive this one and the reads it starts.
OrganizationManagementApi::OrganizationManagementApi(OrganizationConnections& connections, OrganizationAccess& access)
    : m_connections(connections), m_access(access)
{
}

QCoro::Task<JsonObject> OrganizationManagementApi::report()
{
    // A single request: the page, byte and item limits of the paged reads are not applied here.
    co_return co_await m_connections.request(
        &m_access, QStringLiteral("/v1/organizations/") + encoded(m_access.organizationId) + QStringLiteral("/administration"));
}

QCoro::Task<QList<JsonObject>> OrganizationManagementApi::audit()
{
    ManagementPagesOptions options;
    options.audit = true;
    co_return co_await readManagementAccessPages(pageRequest(m_connections, m_access), m_access.organizationId, options);
}

QCoro::Task<QList<JsonObject>> OrganizationManagementApi::incidents()
{
    ManagementPagesOptions options;
    options.incidents = true;
    co_return co_await readManagementAccessPages(pageRequest(m_connections, m_access), m_access.organizationId, options);
}

// Leaves both report flags unset, which is what selects the access report and puts the filters to
// use.
QCoro::Task<QList<JsonObject>> OrganizationManagementApi::access(std::optional<QString> identityId,
                                                                 std::optional<QString> resourceId)
{
    ManagementPagesOptions options;
    options.identityId = std::move(identityId);
    options.resourceId = std::move(resourceId);
    co_return co_await readManagementAccessPages(pageRequest(m_connections, m_access), m_access.organizationId, options);
}

QCoro::Task<JsonObject> OrganizationManagementApi::governance()
{
    // Taken before the first suspension, so the guards below compare against the state in which
    // the read began.
    const qint64 lockGeneration = m_connections.lockGeneration();
    const qint64 generation = m_access.generation;
    OrganizationAccess* access = &m_access;
    JsonObject report = co_await readManagementGovernancePages(pageRequest(m_connections, m_access), m_access.organizationId);
    // Other code can run during each co_await, so the guard is repeated after each one, before the
    // workspace is used again.
    guardWorkspace(m_connections, access, lockGeneration, generation);
    co_await refreshMembers();
    guardWorkspace(m_connections, access, lockGeneration, generation);

    // Read only after the members are refreshed. No co_await follows, so the teams, policy and
    // proposals all come from the same state of the journal.
    const JsonValue journal = AuthorityJournal::journalOf(m_access);
    const JsonValue teams = journal[QStringLiteral("teams")];
    const JsonValue ignoredTeams = journal[QStringLiteral("ignoredTeams")];
    const JsonValue policy = journal[QStringLiteral("securityPolicy")];
    // The read gives an empty map when the server sent no policy: nothing to compare.
    const JsonValue serverPolicy = report.value(QStringLiteral("policy"));
    const JsonValue proposals = journal[QStringLiteral("proposals")];
    // Teams, policy and approvals are worked out from the journal together with the server's rows;
    // templates and reviews stay as the server sent them. A journal entry of the wrong type counts
    // as empty.
    report.insert(QStringLiteral("teams"),
                  listOf(verifiedManagementTeams(teams.isObject() ? teams.toObject() : JsonObject(),
                                                 managementRows(report.value(QStringLiteral("teams"))),
                                                 ignoredTeams.isList() ? ignoredTeams.toList() : JsonArray())));
    // Either side may be absent, and absence is passed as no value rather than as an empty policy.
    report.insert(QStringLiteral("policy"),
                  verifiedManagementPolicy(policy.isObject() ? std::optional<JsonObject>(policy.toObject()) : std::nullopt,
                                           serverPolicy.isObject() && serverPolicy.toObject().size() > 0
                                               ? std::optional<JsonObject>(serverPolicy.toObject())
                                                                   : std::nullopt));
    report.insert(QStringLiteral("approvals"),
                  listOf(verifiedManagementApprovals(proposals.isObject() ? proposals.toObject() : JsonObject(),
                                                     managementRows(report.value(QStringLiteral("approvals"))),
                                                     &OrganizationSecurity::proposalTargetHash)));
    co_return report;
}

}  // namespace quorvane
