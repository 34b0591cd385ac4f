// The authorization document of an organization, end to end: the test server serves the
// organization's journal in pages from a frozen snapshot and its page hooks bend single pages,
// so every consistency and capacity rule of the assembly is met where a real server would break
// it. The pure assembly covers the limits that would take too long over the wire.
#include "tests/organization/organization_road_fixture.h"

#include "app/organization/authority/authorization_document.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/authority/organization_authority.h"

namespace quorvane::test {
namespace {

const QString kChanged = QStringLiteral("Organization authorization changed during loading. Refresh and try again.");
const QString kCapacity = QStringLiteral("Organization authorization exceeds client capacity");
const QString kContinuation = QStringLiteral("Invalid authorization page continuation");
const QString kInvalidPage = QStringLiteral("Invalid authorization page");
const QString kMigrationChanged = QStringLiteral("Legacy migration evidence changed during pagination");
const QString kNoAdvance = QStringLiteral("Authorization page did not finish or advance");
const QString kInvalidCursor = QStringLiteral("Invalid authorization page cursor");

class AuthorizationDocumentTest : public OrganizationRoadTest {
public:
    OrganizationAccess* organization = nullptr;

    void SetUp() override
    {
        // Two items a page, so a handful of statements spans several pages.
        zrtest::ServerOptions options;
        options.authorizationPageItems = 2;
        startServer(options);
        createIdentity();
        signIn();
        connections().setHttpClientFactory(trustingHttpClientFactory(server->caPem(), timeouts));
        server->seed().organization(kOrganizationId, identityId());
        organization = &unlock();
    }

    QString certificate() { return sync().state()->value("device")["certificate"].toText(); }

    // A statement of this identity signed by the security library on the journal's current
    // position, appended through the server's verification; returns its token.
    QString appendStatement(const QString& op = QStringLiteral("organization.team.update"))
    {
        const QString head = server->journals().head(kOrganizationId);
        const QString token = signOn(server->journals().revision(kOrganizationId), head, op);
        server->journals().append(kOrganizationId, token, certificate());
        return token;
    }

    // A statement of this identity signed on journal position `revision` after `head`.
    QString signOn(qint64 revision, const QString& head, const QString& op)
    {
        const JsonObject data{{"scopeId", kOrganizationId},
                              {"authorityRevision", revision},
                              {"authorityPrevious", head.isEmpty() ? JsonValue() : JsonValue(head)}};
        return signedBody(op, data).value("signed").toText();
    }

    void onPage(zrtest::PageHook hook) { server->journals().onPage(kOrganizationId, std::move(hook)); }

    QCoro::Task<JsonObject> load() { return OrganizationAuthority::authorizationDocument(connections(), organization); }

    // An assembly resumed from `earlier` where it can be (none: fetched in full). With `namedIds`
    // the earlier creations' ids come along in their order, as a load that accepted them all
    // hands them over (one entry per id: a repeated id leaves fewer than the creations).
    OrganizationAuthority::AssembledAuthorization assemble(const OrganizationAuthority::AssembledAuthorization* earlier,
                                                           const JsonObject& added = {}, bool namedIds = false)
    {
        std::shared_ptr<const OrganizationAuthority::AssembledAuthorization> before;
        std::shared_ptr<JsonObject> ids;
        if (earlier) {
            before = std::make_shared<OrganizationAuthority::AssembledAuthorization>(*earlier);
            if (namedIds) {
                ids = std::make_shared<JsonObject>();
                for (const JsonValue& creation : earlier->document.value("creations").toList()) {
                    if (!ids->contains(creation["id"].textOr()))
                        ids->insert(creation["id"].textOr(), true);
                }
            }
        }
        return run(OrganizationAuthority::assembleAuthorization(connections(), organization, before, added, ids));
    }

    std::vector<std::string> authorizationQueries() const
    {
        std::vector<std::string> queries;
        for (const zrtest::LoggedRequest& logged : server->inspect().requests()) {
            if (logged.path == "/v1/scopes/" + kOrganizationId.toStdString() + "/authorization")
                queries.push_back(logged.query);
        }
        return queries;
    }
};

JsonArray zeros(qint64 count)
{
    JsonArray items;
    items.reserve(count);
    for (qint64 index = 0; index < count; ++index)
        items.append(0);
    return items;
}

void emptyLists(JsonObject& page)
{
    for (const QString& list : OrganizationAuthority::authorizationLists())
        page.insert(list, JsonArray());
}

TEST_F(AuthorizationDocumentTest, JoinsTheJournalsPagesIntoOneDocumentOfTheFirstPagesScalars)
{
    const QStringList tokens{appendStatement(), appendStatement(), appendStatement()};
    server->journals().addItems(kOrganizationId, "creations", JsonArray{JsonObject{{"id", "c1"}}, JsonObject{{"id", "c2"}}});

    const JsonObject document = run(load());

    ASSERT_EQ(document.value("statements").toList().size(), 3);
    for (int position = 0; position < 3; ++position) {
        const JsonValue statement = document.value("statements").toList().at(position);
        EXPECT_EQ(statement["id"], JsonValue(QStringLiteral("st-%1").arg(position)));
        EXPECT_EQ(statement["proof"], JsonValue(tokens.at(position)));
    }
    EXPECT_EQ(document.value("creations").toList().size(), 2);
    for (const QString& list : OrganizationAuthority::authorizationLists())
        EXPECT_TRUE(document.value(list).isList()) << list.toStdString();
    EXPECT_EQ(document.value("authorityId"), JsonValue(identityId()));
    EXPECT_EQ(document.value("authorityRevision"), JsonValue(3));
    EXPECT_EQ(document.value("authorityHead"), JsonValue(server->journals().head(kOrganizationId)));
    EXPECT_EQ(document.value("maxSecurityStatementBytes"), JsonValue(65'536));  // first page only
    EXPECT_FALSE(document.contains("cursor"));
    EXPECT_FALSE(document.contains("hasMore"));

    const auto queries = authorizationQueries();
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_EQ(queries[0], "proofRefs=1");
    const std::string snapshot = document.value("snapshot").toText().toStdString();
    EXPECT_EQ(queries[1], "proofRefs=1&after=2&snapshot=" + snapshot);
    EXPECT_EQ(queries[2], "proofRefs=1&after=4&snapshot=" + snapshot);
}

// A document read again continues at the last creation it held before, and the creations in
// between come from the earlier document: whatever changed in the server's document meanwhile,
// the result is the one a full assembly gives, and every bend of the first page or of the
// resumed one ends up in a full assembly.
TEST_F(AuthorizationDocumentTest, AReadAgainResumesAtTheLastCreationHeldAndGivesWhatAFullAssemblyGives)
{
    auto creations = [](int from, int to) {
        JsonArray items;
        for (int index = from; index <= to; ++index)
            items.append(JsonObject{{"id", QStringLiteral("c%1").arg(index)}, {"proof", QStringLiteral("p-%1").arg(index)}});
        return items;
    };
    auto withoutSnapshot = [](JsonObject document) {
        document.remove("snapshot");
        return document;
    };
    server->journals().addItems(kOrganizationId, "creations", creations(1, 5));
    server->seed().grant(JsonObject{{"id", "g1"}, {"scopeId", kOrganizationId}, {"state", "pending"}});
    const OrganizationAuthority::AssembledAuthorization earlier = assemble(nullptr);
    ASSERT_EQ(earlier.document.value("creations").toList().size(), 5);
    ASSERT_EQ(earlier.creationBytes.size(), 5u);

    struct Case {
        const char* name;
        std::function<void()> change;  // on the server, before the read
        zrtest::PageHook hook;
        std::vector<std::string> queries;  // after the first one; "@" stands for the snapshot
    };
    const std::vector<Case> cases{
        {"nothing changed", [] {}, {}, {"after=4&snapshot=@"}},
        {"creations added and a grant changed in place",
         [&] {
             server->journals().addItems(kOrganizationId, "creations", creations(6, 7));
             server->seed().grant(JsonObject{{"id", "g1"}, {"scopeId", kOrganizationId}, {"state", "revoked"}});
         },
         {}, {"after=4&snapshot=@", "after=6&snapshot=@"}},
        {"a creation of the first page changed",
         [] {},
         [](int page, JsonObject& answer) {
             if (page == 0)
                 answer.insert("creations", JsonArray{JsonObject{{"id", "c1"}, {"proof", "other"}}, JsonObject{{"id", "c2"}, {"proof", "p-2"}}});
         },
         {"after=2&snapshot=@", "after=4&snapshot=@", "after=6&snapshot=@"}},
        {"a creation of the first page lost a field",
         [] {},
         [](int page, JsonObject& answer) {
             if (page == 0)
                 answer.insert("creations", JsonArray{JsonObject{{"id", "c1"}}, JsonObject{{"id", "c2"}, {"proof", "p-2"}}});
         },
         {"after=2&snapshot=@", "after=4&snapshot=@", "after=6&snapshot=@"}},
        {"a field of the document changed",
         [] {},
         [](int page, JsonObject& answer) {
             if (page == 0)
                 answer.insert("maxSecurityStatementBytes", 1024);
         },
         {"after=2&snapshot=@", "after=4&snapshot=@", "after=6&snapshot=@"}},
        {"the first page's cursor passes a creation it does not list",
         [] {},
         [](int page, JsonObject& answer) {
             if (page == 0)
                 answer.insert("cursor", 3);
         },
         {"after=3&snapshot=@", "after=5&snapshot=@", "after=7&snapshot=@"}},
        {"the resumed page starts elsewhere",
         [] {},
         [](int page, JsonObject& answer) {
             if (page == 1)
                 answer.insert("creations", JsonArray{JsonObject{{"id", "c9"}, {"proof", "p-9"}}, JsonObject{{"id", "c7"}, {"proof", "p-7"}}});
         },
         {"after=4&snapshot=@", "", "after=2&snapshot=#", "after=4&snapshot=#", "after=6&snapshot=#"}},
        // The page at the anchor lists nothing but creations, and no creation expected from the
        // earlier read after its anchor: either is read again in full, from a snapshot of its own.
        {"the resumed page also lists a statement",
         [] {},
         [once = std::make_shared<bool>(false)](int page, JsonObject& answer) {
             if (page == 1 && !std::exchange(*once, true))
                 answer.insert("statements", JsonArray{JsonObject{{"proof", "p-s"}}});
         },
         {"after=4&snapshot=@", "", "after=2&snapshot=#", "after=4&snapshot=#", "after=6&snapshot=#"}},
        {"the resumed page lists an earlier creation after its anchor",
         [] {},
         [once = std::make_shared<bool>(false)](int page, JsonObject& answer) {
             if (page == 1 && !std::exchange(*once, true))
                 answer.insert("creations", JsonArray{JsonObject{{"id", "c5"}, {"proof", "p-5"}}, JsonObject{{"id", "c3"}, {"proof", "p-3"}}});
         },
         {"after=4&snapshot=@", "", "after=2&snapshot=#", "after=4&snapshot=#", "after=6&snapshot=#"}},
        // The journal grew: its statements are all on the first page, the creations follow.
        {"a statement appended", [&] { appendStatement(); }, {}, {"after=5&snapshot=@", "after=7&snapshot=@"}},
        // The first page ends within the statements: there may be more beyond it.
        {"a second statement appended", [&] { appendStatement(); }, {},
         {"after=2&snapshot=@", "after=4&snapshot=@", "after=6&snapshot=@", "after=8&snapshot=@"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        row.change();
        onPage(row.hook);
        const size_t before = authorizationQueries().size();
        const OrganizationAuthority::AssembledAuthorization resumed = assemble(&earlier);
        std::vector<std::string> queries = authorizationQueries();
        queries.erase(queries.begin(), queries.begin() + before);
        onPage({});
        const OrganizationAuthority::AssembledAuthorization full = assemble(nullptr);
        if (!row.hook) {
            EXPECT_EQ(withoutSnapshot(resumed.document), withoutSnapshot(full.document));
            EXPECT_EQ(resumed.creationBytes, full.creationBytes);
        }

        // The snapshot of the read, and of the full read a failed resumption starts again.
        std::vector<std::string> expected{"proofRefs=1"};
        std::vector<std::string> snapshots;
        for (const std::string& query : queries) {
            const size_t at = query.find("snapshot=");
            if (at != std::string::npos && (snapshots.empty() || snapshots.back() != query.substr(at + 9)))
                snapshots.push_back(query.substr(at + 9));
        }
        ASSERT_FALSE(snapshots.empty());
        for (std::string query : row.queries) {
            if (query.empty()) {
                expected.push_back("proofRefs=1");
                continue;
            }
            query = "proofRefs=1&" + query;
            if (const size_t at = query.find('@'); at != std::string::npos)
                query.replace(at, 1, snapshots.front());
            if (const size_t at = query.find('#'); at != std::string::npos)
                query.replace(at, 1, snapshots.back());
            expected.push_back(query);
        }
        EXPECT_EQ(queries, expected);
    }
}

// The statements of a read again must begin with those read before, and only a journal whose
// revision or head moved may list more: a first page that rewrites a statement, or lists another
// one under the same head, or ends before the creations start, is read on in full.
TEST_F(AuthorizationDocumentTest, AReadAgainResumesAfterGrownStatementsOnlyWhenTheJournalMoved)
{
    appendStatement();
    JsonArray creations;
    for (int index = 1; index <= 5; ++index)
        creations.append(JsonObject{{"id", QStringLiteral("c%1").arg(index)}, {"proof", QStringLiteral("p-%1").arg(index)}});
    server->journals().addItems(kOrganizationId, "creations", creations);
    server->seed().grant(JsonObject{{"id", "g1"}, {"scopeId", kOrganizationId}, {"state", "pending"}});
    const OrganizationAuthority::AssembledAuthorization earlier = assemble(nullptr);
    ASSERT_EQ(earlier.document.value("statements").toList().size(), 1);
    const JsonValue known = earlier.document.value("statements").toList().first();
    JsonObject forged = known.toObject();
    forged.insert("id", "st-9");

    // Every page names a moved journal or not; the first one lists `statements` and
    // `firstCreations`, its cursor just after them.
    auto bent = [](bool moved, JsonArray statements, JsonArray firstCreations) -> zrtest::PageHook {
        return [=](int page, JsonObject& answer) {
            if (moved) {
                answer.insert("authorityRevision", 7);
                answer.insert("authorityHead", "moved");
            }
            if (page != 0)
                return;
            answer.insert("statements", statements);
            answer.insert("creations", firstCreations);
            answer.insert("cursor", statements.size() + firstCreations.size());
        };
    };
    const JsonValue c1 = creations.first();
    // The first page lists `item` in `list` besides the earlier statement and c1, its cursor at `cursor`.
    auto besides = [&](const QString& list, const JsonValue& item, qint64 cursor) -> zrtest::PageHook {
        return [=](int page, JsonObject& answer) {
            if (page != 0)
                return;
            answer.insert("statements", JsonArray{known});
            answer.insert("creations", JsonArray{c1});
            answer.insert(list, JsonArray{item});
            answer.insert("cursor", cursor);
        };
    };
    struct Case {
        const char* name;
        zrtest::PageHook hook;
        std::vector<std::string> queries;
    };
    const std::vector<Case> cases{
        {"unchanged", {}, {"after=5&snapshot=@"}},
        {"the journal moved", bent(true, {known}, {c1}), {"after=5&snapshot=@"}},
        {"the earlier statement rewritten", bent(true, {JsonValue(forged), known}, {c1}),
         {"after=3&snapshot=@", "after=5&snapshot=@"}},
        {"a statement more under the same head", bent(false, {known, JsonValue(forged)}, {c1}),
         {"after=3&snapshot=@", "after=5&snapshot=@"}},
        {"the journal moved, the first page ends with its statements", bent(true, {known, JsonValue(forged)}, {}),
         {"after=2&snapshot=@", "after=4&snapshot=@", "after=6&snapshot=@"}},
        {"the journal moved back before the earlier statement", bent(true, {}, {c1}),
         {"after=1&snapshot=@", "after=3&snapshot=@", "after=5&snapshot=@"}},
        {"a legacy statement listed since", besides("legacyStatements", forged, 3), {"after=3&snapshot=@", "after=5&snapshot=@"}},
        {"the first page lists a grant besides its creation", besides("grants", JsonObject{{"id", "g0"}}, 2),
         {"after=2&snapshot=@", "after=4&snapshot=@", "after=6&snapshot=@"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        onPage(row.hook);
        const size_t before = authorizationQueries().size();
        try {
            assemble(&earlier);
        } catch (const StateError&) {
            // A bent page may fail the read; what is asserted is what was asked for.
        }
        onPage({});
        std::vector<std::string> queries = authorizationQueries();
        queries.erase(queries.begin(), queries.begin() + before);
        ASSERT_FALSE(queries.empty());
        std::vector<std::string> expected{"proofRefs=1"};
        std::string snapshot;
        for (const std::string& query : queries) {
            if (const size_t at = query.find("snapshot="); at != std::string::npos) {
                snapshot = query.substr(at + 9);
                break;
            }
        }
        for (std::string query : row.queries) {
            query.replace(query.find('@'), 1, snapshot);
            expected.push_back("proofRefs=1&" + query);
        }
        EXPECT_EQ(queries, expected);
    }
}

// Creations first seen since the earlier read may be listed anywhere among the earlier ones: the
// read still asks only for the first page and the page at the last expected position, and gives
// the creations a full read gives. Whatever else changed in the count or at the pages read (a
// creation gone, an expected one never listed, someone else's, one changed) starts a full read.
TEST_F(AuthorizationDocumentTest, CreationsSeenSinceTheEarlierReadAreExpectedWhereverTheyAreListed)
{
    auto creation = [](int number, const QString& proof = {}) {
        return JsonValue(JsonObject{{"id", QStringLiteral("c%1").arg(number, 2, 10, QLatin1Char('0'))},
                                    {"proof", proof.isEmpty() ? QStringLiteral("p-%1").arg(number) : proof}});
    };
    auto listOf = [&](std::initializer_list<int> numbers) {
        JsonArray items;
        for (int number : numbers)
            items.append(creation(number));
        return items;
    };
    auto addedOf = [&](std::initializer_list<int> numbers) {
        JsonObject added;
        for (int number : numbers)
            added.insert(creation(number)["id"].toText(), creation(number));
        return added;
    };
    // The document as a set: creations by id, without the snapshot.
    auto comparable = [](JsonObject document) {
        document.remove("snapshot");
        JsonArray creations = document.value("creations").toList();
        std::sort(creations.begin(), creations.end(),
                  [](const JsonValue& a, const JsonValue& b) { return a["id"].textOr() < b["id"].textOr(); });
        document.insert("creations", creations);
        return document;
    };
    const JsonArray known = listOf({10, 20, 30, 40, 50, 60, 70, 80, 90});
    server->journals().addItems(kOrganizationId, "creations", known);
    server->seed().grant(JsonObject{{"id", "g1"}, {"scopeId", kOrganizationId}, {"state", "pending"}});
    const OrganizationAuthority::AssembledAuthorization earlier = assemble(nullptr);

    struct Case {
        const char* name;
        JsonArray listed;  // the creations the server lists now
        JsonObject added;  // the creations seen since the earlier read
        bool full;         // a full read follows the resumed one
    };
    JsonArray changedLast = known;
    changedLast.last() = creation(90, QStringLiteral("other"));
    const std::vector<Case> cases{
        {"two new ones among the earlier ones", listOf({10, 15, 20, 30, 40, 50, 55, 60, 70, 80, 90}), addedOf({15, 55}), false},
        {"a new one first and one last", listOf({5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95}), addedOf({5, 95}), false},
        {"an earlier one gone", listOf({10, 20, 30, 40, 60, 70, 80, 90}), {}, true},
        {"an earlier one gone and a new one listed", listOf({10, 15, 20, 30, 40, 60, 70, 80, 90}), addedOf({15}), true},
        {"a new one expected but not listed", known, addedOf({15}), true},
        {"someone else's besides the new one", listOf({10, 15, 20, 30, 35, 40, 50, 60, 70, 80, 90}), addedOf({15}), true},
        {"the last one changed", changedLast, {}, true},
    };
    for (const Case& row : cases) {
        for (const bool namedIds : {false, true}) {
            SCOPED_TRACE(row.name);
            SCOPED_TRACE(namedIds ? "earlier ids named" : "earlier ids indexed");
            server->journals().setItems(kOrganizationId, "creations", row.listed);
            const size_t before = authorizationQueries().size();
            const OrganizationAuthority::AssembledAuthorization resumed = assemble(&earlier, row.added, namedIds);
            std::vector<std::string> queries = authorizationQueries();
            queries.erase(queries.begin(), queries.begin() + before);
            const OrganizationAuthority::AssembledAuthorization full = assemble(nullptr);

            EXPECT_EQ(comparable(resumed.document), comparable(full.document));
            EXPECT_EQ(comparable(resumed.document).value("creations").toList().size(), row.listed.size());
            qint64 resumedBytes = 0;
            qint64 fullBytes = 0;
            for (const qint64 bytes : resumed.creationBytes)
                resumedBytes += bytes;
            for (const qint64 bytes : full.creationBytes)
                fullBytes += bytes;
            EXPECT_EQ(resumedBytes, fullBytes);
            // The first page and the one at the last expected position; a full read starts again.
            const auto restarts = std::count(queries.begin() + 1, queries.end(), std::string("proofRefs=1"));
            EXPECT_EQ(restarts, row.full ? 1 : 0);
            if (!row.full) {
                ASSERT_EQ(queries.size(), 2u);
                EXPECT_EQ(queries[1].substr(0, 20), "proofRefs=1&after=" + std::to_string(row.listed.size() - 1));
            }
        }
    }

    // A first page that is not what was read before is read on in full, and a creation listed
    // under an earlier id with other content is taken as served, not as read before.
    JsonArray changedFirst = known;
    changedFirst.first() = creation(10, QStringLiteral("other"));
    server->journals().setItems(kOrganizationId, "creations", changedFirst);
    const OrganizationAuthority::AssembledAuthorization resumed = assemble(&earlier);
    EXPECT_EQ(resumed.document.value("creations").toList(), changedFirst);
    EXPECT_EQ(resumed.creationBytes, assemble(nullptr).creationBytes);
}

// A server that lists one creation twice where a read again would skip over it must not make
// the creations in between stand for those it no longer lists: the read gives exactly what a
// full read of the same pages gives, the repeat included and the creation gone left out.
TEST_F(AuthorizationDocumentTest, ACreationListedTwiceAroundTheSkippedOnesIsReadAsAFullReadReadsIt)
{
    auto listOf = [](std::initializer_list<int> numbers) {
        JsonArray items;
        for (int number : numbers)
            items.append(JsonObject{{"id", QStringLiteral("c%1").arg(number)}, {"proof", QStringLiteral("p-%1").arg(number)}});
        return items;
    };
    server->journals().addItems(kOrganizationId, "creations", listOf({10, 20, 30, 40, 50, 60, 70, 80, 90}));
    server->seed().grant(JsonObject{{"id", "g1"}, {"scopeId", kOrganizationId}, {"state", "pending"}});
    const OrganizationAuthority::AssembledAuthorization earlier = assemble(nullptr);

    // Two items a page: the first page holds the first two, and a read again asks next for the
    // position of the last earlier creation.
    struct Case {
        const char* name;
        JsonArray listed;
    };
    const std::vector<Case> cases{
        {"twice on the first page, c80 gone", listOf({10, 10, 20, 30, 40, 50, 60, 70, 90})},
        {"the first page's c10 again at the last position, c90 gone", listOf({10, 20, 30, 40, 50, 60, 70, 80, 10})},
    };
    for (const Case& row : cases) {
        for (const bool namedIds : {false, true}) {
            SCOPED_TRACE(row.name);
            SCOPED_TRACE(namedIds ? "earlier ids named" : "earlier ids indexed");
            server->journals().setItems(kOrganizationId, "creations", row.listed);
            const OrganizationAuthority::AssembledAuthorization resumed = assemble(&earlier, {}, namedIds);
            const OrganizationAuthority::AssembledAuthorization full = assemble(nullptr);

            ASSERT_EQ(full.document.value("creations").toList(), row.listed);
            EXPECT_EQ(resumed.document.value("creations").toList(), row.listed);
            EXPECT_EQ(resumed.creationBytes, full.creationBytes);
        }
    }

    // An earlier read that held a creation twice cannot say where the skipped ones stand: it is
    // read again in full, whether the server still lists the repeat or another creation there,
    // and whether or not its ids come along (one entry fewer than its creations).
    server->journals().setItems(kOrganizationId, "creations", listOf({10, 20, 30, 40, 10, 60, 70, 80, 90}));
    const OrganizationAuthority::AssembledAuthorization repeated = assemble(nullptr);
    for (const JsonArray& now : {listOf({10, 20, 30, 40, 10, 60, 70, 80, 90}), listOf({10, 20, 30, 40, 50, 60, 70, 80, 90})}) {
        server->journals().setItems(kOrganizationId, "creations", now);
        EXPECT_EQ(assemble(&repeated).document.value("creations").toList(), now);
        EXPECT_EQ(assemble(&repeated, {}, true).document.value("creations").toList(), now);
    }
}

TEST_F(AuthorizationDocumentTest, ASinglePageWithoutContinuationIsTheWholeDocument)
{
    onPage([](int, JsonObject& page) {
        page.remove("hasMore");
        page.remove("cursor");
        page.remove("grants");
        page.remove("migrationGrants");
    });
    const JsonObject document = run(load());
    EXPECT_EQ(document.value("grants"), JsonValue(JsonArray()));
    EXPECT_EQ(document.value("migrationGrants"), JsonValue(JsonArray()));
    EXPECT_EQ(authorizationQueries().size(), 1u);
}

// Each row bends the served pages of a document of five statements (three pages) one way.
struct PageCase {
    const char* name;
    JsonObject fields;  // document scalars set on the server first
    zrtest::PageHook hook;
    QString failure;    // empty: the document loads
};

TEST_F(AuthorizationDocumentTest, EveryBentPageFailsWithItsSentence)
{
    const std::vector<PageCase> cases{
        {"hasMore as text", {}, [](int page, JsonObject& answer) { if (page == 0) answer.insert("hasMore", "true"); }, kContinuation},
        {"hasMore null", {}, [](int page, JsonObject& answer) { if (page == 1) answer.insert("hasMore", nullptr); }, kContinuation},
        {"first page asks for more without items", {},
         [](int page, JsonObject& answer) { if (page == 0) emptyLists(answer); }, kNoAdvance},
        {"later page asks for more without items", {},
         [](int page, JsonObject& answer) { if (page == 1) emptyLists(answer); }, kNoAdvance},
        {"head changes on the second page", {},
         [](int page, JsonObject& answer) { if (page == 1) answer.insert("authorityHead", "forked"); }, kChanged},
        {"revision changes on the last page", {},
         [](int page, JsonObject& answer) { if (page == 2) answer.insert("authorityRevision", 4); }, kChanged},
        {"authority disappears on a later page", {},
         [](int page, JsonObject& answer) { if (page == 1) answer.remove("authorityId"); }, kChanged},
        {"limit repeated as text", {},
         [](int page, JsonObject& answer) { if (page == 2) answer.insert("maxAuthorityItems", "100000"); }, kChanged},
        {"other snapshot on a later page", {},
         [](int page, JsonObject& answer) { if (page == 1) answer.insert("snapshot", "another"); }, kChanged},
        {"migration roles differ on a later page", {},
         [](int page, JsonObject& answer) { if (page == 1) answer.insert("migrationRoles", JsonArray{1}); }, {}},
        {"list holds a map", {},
         [](int page, JsonObject& answer) { if (page == 1) answer.insert("creations", JsonObject()); }, kInvalidPage},
        {"list holds text", {},
         [](int page, JsonObject& answer) { if (page == 0) answer.insert("revocations", "none"); }, kInvalidPage},
        {"cursor zero", {}, [](int page, JsonObject& answer) { if (page == 0) answer.insert("cursor", "0"); }, kInvalidCursor},
        {"cursor does not rise", {}, [](int page, JsonObject& answer) { if (page == 1) answer.insert("cursor", 2); }, kInvalidCursor},
        {"cursor falls", {}, [](int page, JsonObject& answer) { if (page == 1) answer.insert("cursor", "1"); }, kInvalidCursor},
        {"cursor not a number", {}, [](int page, JsonObject& answer) { if (page == 0) answer.insert("cursor", "abc"); }, kInvalidCursor},
        {"cursor with a sign", {}, [](int page, JsonObject& answer) { if (page == 0) answer.insert("cursor", "+2"); }, kInvalidCursor},
        {"cursor real", {}, [](int page, JsonObject& answer) { if (page == 0) answer.insert("cursor", 2.0); }, kInvalidCursor},
        {"cursor missing", {}, [](int page, JsonObject& answer) { if (page == 0) answer.remove("cursor"); }, kInvalidCursor},
        {"legacy migration list changes under protocol 2", JsonObject{{"authorityProtocol", 2}},
         [](int page, JsonObject& answer) { answer.insert("migrationGrants", JsonArray{JsonObject{{"grant", page}}}); },
         kMigrationChanged},
        {"legacy migration list vanishes under protocol 2", JsonObject{{"authorityProtocol", nullptr}},
         [](int page, JsonObject& answer) { if (page == 0) answer.insert("migrationGrants", JsonArray{1}); },
         kMigrationChanged},
        {"only the repeated legacy list asks for more", JsonObject{{"authorityProtocol", 2}},
         [](int page, JsonObject& answer) {
             answer.insert("migrationGrants", JsonArray{1});
             if (page == 1) {
                 answer.insert("statements", JsonArray());
             }
         },
         kNoAdvance},
        {"legacy migration list repeated under protocol 2", JsonObject{{"authorityProtocol", 2}},
         [](int, JsonObject& answer) { answer.insert("migrationGrants", JsonArray{1}); }, {}},
        {"exactly the item capacity", {},
         [](int page, JsonObject& answer) {
             if (page != 0)
                 return;
             emptyLists(answer);
             answer.insert("creations", zeros(99'999));
             answer.insert("grants", JsonArray{0});
             answer.insert("hasMore", false);
         },
         {}},
        {"one item over the capacity", {},
         [](int page, JsonObject& answer) {
             if (page != 0)
                 return;
             answer.insert("creations", zeros(99'999));
             answer.insert("hasMore", false);
         },
         kCapacity},
    };
    for (const PageCase& row : cases) {
        SCOPED_TRACE(row.name);
        server->journals().rollback(kOrganizationId, 0);
        for (int statement = 0; statement < 5; ++statement)
            appendStatement();
        server->journals().setFields(kOrganizationId, JsonObject{{"authorityProtocol", 3}});
        server->journals().setFields(kOrganizationId, row.fields);
        onPage(row.hook);
        EXPECT_EQ(failureOf(load()), row.failure);
    }
}

TEST_F(AuthorizationDocumentTest, LegacyMigrationGrantsAreTakenOnceBeforeProtocolThreeAndJoinedFromIt)
{
    for (int statement = 0; statement < 3; ++statement)
        appendStatement();
    onPage([](int page, JsonObject& answer) { answer.insert("migrationGrants", JsonArray{JsonObject{{"page", page}}}); });
    const JsonObject joined = run(load());
    EXPECT_EQ(joined.value("migrationGrants").toList().size(), 2);

    server->journals().setFields(kOrganizationId, JsonObject{{"authorityProtocol", 2}});
    onPage([](int, JsonObject& answer) { answer.insert("migrationGrants", JsonArray{JsonObject{{"grant", "g1"}}}); });
    const JsonObject repeated = run(load());
    EXPECT_EQ(repeated.value("migrationGrants"), JsonValue(JsonArray{JsonObject{{"grant", "g1"}}}));
    EXPECT_EQ(repeated.value("statements").toList().size(), 3);
}

TEST_F(AuthorizationDocumentTest, AnIntegerCursorIsSentBackAsItsDecimalText)
{
    for (int statement = 0; statement < 3; ++statement)
        appendStatement();
    onPage([](int page, JsonObject& answer) {
        if (page == 0)
            answer.insert("cursor", 7);
    });
    const JsonObject document = run(load());
    const auto queries = authorizationQueries();
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[1], "proofRefs=1&after=7&snapshot=" + document.value("snapshot").toText().toStdString());
    // The server had nothing after position 7: the document ends with the first page's items.
    EXPECT_EQ(document.value("statements").toList().size(), 2);
}

// A statement appended while a reader is between pages: the snapshot keeps the reader's
// document whole; a server that cuts later pages from its current journal is caught.
TEST_F(AuthorizationDocumentTest, AJournalThatMovesBetweenPagesIsSeenOnlyWithoutSnapshots)
{
    for (int statement = 0; statement < 3; ++statement)
        appendStatement();
    for (const bool frozen : {true, false}) {
        SCOPED_TRACE(frozen ? "frozen" : "unfrozen");
        server->journals().freezeSnapshots(kOrganizationId, frozen);
        const auto gate = server->faults().on(match("GET", ".*/authorization", "after=")).hold();
        auto loading = settle(load());
        waitUntil([&] { return gate->arrived(); });
        appendStatement();
        gate->release();
        const Outcome<JsonObject> outcome = QCoro::waitFor(std::move(loading));
        if (frozen) {
            ASSERT_FALSE(outcome.failure);
            EXPECT_EQ(outcome.value->value("statements").toList().size(), 3);
            EXPECT_EQ(outcome.value->value("authorityRevision"), JsonValue(3));
        } else {
            EXPECT_EQ(failureOfSettled(outcome), kChanged);
        }
    }
}

TEST_F(AuthorizationDocumentTest, ALockBetweenPagesFailsTheAssembly)
{
    for (int statement = 0; statement < 3; ++statement)
        appendStatement();
    const auto gate = server->faults().on(match("GET", ".*/authorization", "after=")).hold();
    auto loading = settle(load());
    waitUntil([&] { return gate->arrived(); });
    connections().lock(*organization);
    gate->release();
    EXPECT_FALSE(failureOfSettled(QCoro::waitFor(std::move(loading))).isEmpty());
    EXPECT_FALSE(organization->authorization());
}

TEST_F(AuthorizationDocumentTest, GrantProofsThatAreJournalStatementsArriveAsReferencesAndResolve)
{
    const QString rotation = appendStatement(QStringLiteral("keys.rotate"));
    server->seed().grant(JsonObject{{"id", "g1"}, {"scopeId", kOrganizationId}, {"rotationProof", rotation}});
    JsonObject document = run(load());
    const JsonValue grant = document.value("grants").toList().value(0);
    EXPECT_EQ(grant["rotationProofRef"], JsonValue("st-0"));
    EXPECT_FALSE(grant.toObject().contains("rotationProof"));

    OrganizationAuthority::resolveJournaledProofReferences(document);
    EXPECT_EQ(document.value("grants").toList().value(0)["rotationProof"], JsonValue(rotation));
}

TEST_F(AuthorizationDocumentTest, AForkedOrRolledBackJournalIsServedAsItNowStands)
{
    const QStringList tokens{appendStatement(), appendStatement(), appendStatement()};
    server->journals().rollback(kOrganizationId, 1);
    JsonObject document = run(load());
    EXPECT_EQ(document.value("authorityRevision"), JsonValue(1));
    EXPECT_EQ(document.value("authorityHead"), JsonValue(authorityProofHash(tokens.at(0))));

    // Another statement on position 1 replaces the second one and everything after it.
    appendStatement();
    appendStatement();
    const QString other = signOn(1, authorityProofHash(tokens.at(0)), QStringLiteral("organization.team.create"));
    server->journals().fork(kOrganizationId, 1, other, certificate());
    document = run(load());
    EXPECT_EQ(document.value("authorityRevision"), JsonValue(2));
    EXPECT_EQ(document.value("statements").toList().value(1)["proof"], JsonValue(other));

    // A statement that does not extend the journal is not appended.
    EXPECT_THROW(server->journals().append(kOrganizationId, tokens.at(2), certificate()), std::invalid_argument);
}

// The server keeps the statements it listed for the next reading: a statement replaced at a
// position it listed before is served as it now stands, and the pages it writes from what it
// kept are the pages a page hook gets to see.
TEST_F(AuthorizationDocumentTest, AStatementReplacedWhereItWasListedBeforeIsServedAnew)
{
    const QStringList tokens{appendStatement(), appendStatement(), appendStatement()};
    server->journals().addItems(kOrganizationId, "creations", JsonArray{JsonObject{{"id", "c1"}}});
    onPage([](int, JsonObject&) {});
    JsonObject hooked = run(load());
    onPage({});
    JsonObject kept = run(load());
    ASSERT_EQ(kept.value("statements").toList().size(), 3);
    EXPECT_NE(kept.value("snapshot"), hooked.value("snapshot"));
    hooked.remove("snapshot");
    kept.remove("snapshot");
    EXPECT_EQ(jsonEncode(kept), jsonEncode(hooked));

    const QString other = signOn(1, authorityProofHash(tokens.at(0)), QStringLiteral("organization.team.create"));
    server->journals().fork(kOrganizationId, 1, other, certificate());
    const QString last = appendStatement();
    const JsonObject document = run(load());
    const JsonArray statements = document.value("statements").toList();
    ASSERT_EQ(statements.size(), 3);
    EXPECT_EQ(statements.at(0)["proof"], JsonValue(tokens.at(0)));
    EXPECT_EQ(statements.at(1)["proof"], JsonValue(other));
    EXPECT_EQ(statements.at(2)["proof"], JsonValue(last));
    EXPECT_EQ(statements.at(2)["id"], JsonValue("st-2"));
}

TEST_F(AuthorizationDocumentTest, ThePreambleIsTheFirstPageAlone)
{
    for (int statement = 0; statement < 3; ++statement)
        appendStatement();
    const JsonObject first = run(OrganizationAuthority::authorizationPreamble(connections(), organization));
    EXPECT_EQ(first.value("authorityId"), JsonValue(identityId()));
    EXPECT_EQ(first.value("hasMore"), JsonValue(true));
    EXPECT_EQ(authorizationQueries(), std::vector<std::string>{"proofRefs=1"});
}

// --- The assembly without the wire -------------------------------------------------------------

JsonObject page(qint64 cursor, bool more, JsonArray statements = JsonArray{1})
{
    return JsonObject{{"snapshot", "s1"}, {"statements", statements}, {"cursor", cursor}, {"hasMore", more}};
}

TEST(AuthorizationAssemblyTest, TheTenThousandthPageMayEndTheDocumentButNotAskForMore)
{
    for (const bool more : {false, true}) {
        OrganizationAuthority::AuthorizationAssembly assembly(QStringLiteral("org"));
        for (qint64 index = 1; index < 10'000; ++index)
            ASSERT_FALSE(assembly.accept(page(index, true)));
        if (more) {
            EXPECT_THROW(
                {
                    try {
                        assembly.accept(page(10'000, true));
                    } catch (const StateError& error) {
                        EXPECT_EQ(error.message(), kNoAdvance);
                        throw;
                    }
                },
                StateError);
        } else {
            EXPECT_TRUE(assembly.accept(page(10'000, false)));
            EXPECT_EQ(assembly.takeDocument().value("statements").toList().size(), 10'000);
        }
    }
}

TEST(AuthorizationAssemblyTest, TheByteCapacityCountsEveryPagesCompactJson)
{
    const qint64 size = strictJsonEncodeUtf8(page(1, true)).size() + strictJsonEncodeUtf8(page(2, false)).size();
    for (const qint64 limit : {size, size - 1}) {
        OrganizationAuthority::AuthorizationAssembly assembly(QStringLiteral("org"), {limit, 100'000, 10'000});
        ASSERT_FALSE(assembly.accept(page(1, true)));
        if (limit == size) {
            EXPECT_TRUE(assembly.accept(page(2, false)));
        } else {
            try {
                assembly.accept(page(2, false));
                ADD_FAILURE() << "one byte over the capacity was accepted";
            } catch (const StateError& error) {
                EXPECT_EQ(error.message(), kCapacity);
            }
        }
    }
}

TEST(AuthorizationAssemblyTest, ContinuationsCarryTheCursorAndSnapshotAsQueryComponents)
{
    OrganizationAuthority::AuthorizationAssembly assembly(QStringLiteral("org"));
    EXPECT_EQ(assembly.nextPath(), QStringLiteral("/v1/scopes/org/authorization?proofRefs=1"));
    JsonObject first = page(5, true);
    first.insert("snapshot", "a b&c=d/é");
    ASSERT_FALSE(assembly.accept(first));
    EXPECT_EQ(assembly.nextPath(), QStringLiteral("/v1/scopes/org/authorization?proofRefs=1&after=5&snapshot=a+b%26c%3Dd%2F%C3%A9"));

    // A first page without a snapshot is continued with an empty one; a later page that brings
    // one is another document.
    OrganizationAuthority::AuthorizationAssembly bare(QStringLiteral("org"));
    JsonObject unsnapped = page(1, true);
    unsnapped.remove("snapshot");
    ASSERT_FALSE(bare.accept(unsnapped));
    EXPECT_TRUE(bare.nextPath().endsWith(QStringLiteral("&after=1&snapshot=")));
    try {
        bare.accept(page(2, false));
        ADD_FAILURE() << "a snapshot that appeared later was accepted";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), kChanged);
    }

    // A snapshot that is neither text nor absent is refused before the continuation is sent.
    OrganizationAuthority::AuthorizationAssembly odd(QStringLiteral("org"));
    JsonObject numbered = page(1, true);
    numbered.insert("snapshot", 7);
    ASSERT_FALSE(odd.accept(numbered));
    EXPECT_THROW(odd.nextPath(), StateError);
}

// A scope id is one path segment whatever it holds: a server-listed id cannot reach another path.
TEST(AuthorizationAssemblyTest, TheScopeIdIsOnePercentEncodedPathSegment)
{
    EXPECT_EQ(OrganizationAuthority::authorizationPath(QStringLiteral("../admin?x=1#")),
              QStringLiteral("/v1/scopes/..%2Fadmin%3Fx%3D1%23/authorization?proofRefs=1"));
    EXPECT_EQ(OrganizationAuthority::authorizationPath(QStringLiteral("personal-abc")),
              QStringLiteral("/v1/scopes/personal-abc/authorization?proofRefs=1"));
}

}  // namespace
}  // namespace quorvane::test
