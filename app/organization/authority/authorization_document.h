#pragma once
// OrganizationAuthority, authorization document: the signed evidence of a workspace, fetched page
// by page and assembled into one unchanging snapshot of bounded size. The server is not trusted
// here and nothing is verified: the assembly only makes sure that every page belongs to the same
// document (the repeated scalars and the snapshot stay the same, cursors rise) and that the whole
// stays within the client's limits. The authorization load verifies what it hands over.
// Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>

#include <memory>
#include <optional>
#include <vector>
#include <QString>
#include <QStringList>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationAuthority {

// The client's capacity for one document. Fixed in the product; tests of the byte boundary use
// a smaller figure because a quarter of a gigabyte of pages is no unit test.
struct AuthorizationLimits {
    qint64 maxBytes = 268'435'456;  // UTF-8 bytes of every page's compact JSON, summed
    qint64 maxItems = 100'000;      // list items over all pages and lists
    qint64 maxPages = 10'000;
};

// The eight lists of a document, in the order pages are processed.
const QStringList& authorizationLists();
// The scalars every page repeats with the first page's value, in the order they are compared.
const QStringList& repeatedAuthorizationScalars();

// The first request of a workspace's document: "/v1/scopes/<scope>/authorization?proofRefs=1".
QString authorizationPath(const QString& scopeId);

// A document an earlier assembly of this session produced, as served (before proof references
// are resolved), with the UTF-8 bytes of each creation's compact JSON. A later assembly may take
// its creations between the first page and the last creation from it instead of fetching them
// again, and counts them with these sizes.
struct AssembledAuthorization {
    JsonObject document;
    std::vector<qint64> creationBytes;
};

// One assembly of an authorization document from its pages. Feed each decoded page to `accept`
// and request `nextPath` while it answers false. Every failure is a StateError with the
// document's sentence; a failed assembly is discarded.
class AuthorizationAssembly {
public:
    explicit AuthorizationAssembly(QString scopeId, AuthorizationLimits limits = {});

    // The path of the next request: the first page, or the continuation after the last cursor
    // with the first page's snapshot (both as URL query components).
    QString nextPath() const;
    // Takes one page; true when the document is complete.
    bool accept(const JsonObject& page);
    // The assembled document: every key of the first page except "cursor" and "hasMore", and the
    // eight lists, each present.
    JsonObject takeDocument() { return std::move(m_document); }
    // After a first page that did not finish the document: the creations the server lists now
    // are expected to be those of `earlier` (a document of the same scope) and `added` (creation
    // records, as the server lists them, of items first seen since `earlier` was assembled; those
    // already in `earlier` count once). When `earlier` has the first page's scalars but the
    // snapshot and the journal's revision and head, its legacy statements exactly as that page
    // lists them and its statements as that page begins them (more only when the journal's
    // revision or head moved and the page goes on with creations), every
    // creation of the page is one of the expected ones, and more are expected than the page
    // holds, the next request asks for the position of the last expected creation (the anchor
    // position) onwards; true then. That page must start with an expected creation not seen yet,
    // and list no other expected one: the server then lists exactly as many creations as
    // expected, and those in between are taken from what is expected, in its order. New items
    // may be listed anywhere; a creation gone or added by someone else changes the count, and
    // the assembly then fails and starts again in full. Creations are the first revisions of
    // items, each signed on its own and never edited: only the lists that follow them can change
    // in place, and those are all fetched. The creations taken count with their sizes towards
    // the limits.
    // `earlierIds`, when given, names the creations of `earlier` by id in their order, each once
    // (the values are not read), and spares indexing them again; it must outlive the assembly.
    bool resumeFrom(const AssembledAuthorization& earlier, const JsonObject& added = {},
                    const JsonObject* earlierIds = nullptr);
    // A resumed assembly whose anchor page did not match, or that counted past a limit, which a
    // full assembly might not: the caller starts again from the first page.
    bool resumeFailed() const { return m_resumeFailed; }

private:
    bool acceptPage(const JsonObject& page);
    void compareRepeatedScalars(const JsonObject& page) const;
    qint64 appendLists(const JsonObject& page);
    void advanceCursor(const JsonObject& page);
    void takeResumedCreations(const JsonObject& page);
    // The expected creation's position of an id, -1 when none; the expected creation at one.
    qsizetype expectedPosition(const QString& id) const;
    const JsonValue& expectedAt(qsizetype at) const;
    void forgetExpected();

    QString m_scopeId;
    AuthorizationLimits m_limits;
    JsonObject m_document;
    QSet<qint64> m_seenCursors;
    QString m_cursor;  // empty before the first continuation
    qint64 m_bytes = 0;
    qint64 m_items = 0;
    qint64 m_pages = 0;
    bool m_resumed = false;
    bool m_resumeFailed = false;
    // After a resumption until its anchor page: the expected creations in their order (the
    // earlier ones, then those added), with their sizes, the position of each by id (through
    // `m_earlierIds` for the earlier ones when given) and whether the first page listed it.
    bool m_awaitingAnchor = false;
    const JsonObject* m_earlierIds = nullptr;
    JsonArray m_known;
    JsonArray m_added;
    std::vector<qint64> m_expectedBytes;
    QHash<QString, qsizetype> m_expectedIndex;
    std::vector<bool> m_listed;
};

// The workspace's authorization document, all pages fetched again from the first through the
// request road. A lock while the pages are fetched fails it; failures of the requests pass
// through unchanged. `access` is not owned.
QCoro::Task<JsonObject> authorizationDocument(OrganizationConnections& connections, OrganizationAccess* access);
// The same, resumed after the first page from `earlier` and `added` where that holds (see
// resumeFrom, with `earlierIds`); the result carries the bytes counted. A resumption that fails
// its checks starts the document again from the first page, fetched in full. `earlier` and
// `earlierIds` may be null.
QCoro::Task<AssembledAuthorization> assembleAuthorization(OrganizationConnections& connections,
                                                          OrganizationAccess* access,
                                                          std::shared_ptr<const AssembledAuthorization> earlier,
                                                          JsonObject added = {},
                                                          std::shared_ptr<const JsonObject> earlierIds = {});

}  // namespace OrganizationAuthority

}  // namespace quorvane
