// Management reports end to end against the test server: the paged audit, incident, access and
// governance reads page through one snapshot, restart on a changed one, and turn every way a
// server can break a page, an item or a limit into its sentence; the governance view fails
// whole when a server approval disagrees with the verified journal.

#include "tests/organization/organization_road_fixture.h"

#include "app/organization/authority/authority_journal.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/rules/authority_pinning.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/management/organization_management_api.h"

#include <map>

namespace quorvane::test {
namespace {

// Each sentence stands for a whole group of checks: this one for the page's cursor, hasMore,
// snapshot and items fields, the next for a single item. A matching sentence therefore shows which
// group refused, not which check, so each case below breaks one thing only.
const QString kPage = QStringLiteral("Invalid or inconsistent administration access page");
const QString kItem = QStringLiteral("Invalid or duplicate administration access item");
// The access-style reads give this same sentence for too many items and for too many bytes;
// governance has its own wording for each.
const QString kCapacity = QStringLiteral("Administration report exceeds client capacity; narrow the filters");

// Ids run from prefix0 to prefix(count-1). Ids must be unique over a whole report, so a second
// batch added to the same report needs another prefix: auditItems(1, "extra") adds "extra0" beside
// "a0".
JsonArray auditItems(int count, const QString& prefix = QStringLiteral("a"))
{
    JsonArray items;
    for (int i = 0; i < count; ++i)
        items.append(JsonObject{{"id", prefix + QString::number(i)}, {"action", "resource.write"}, {"time", 1'700'000'000 + i}});
    return items;
}

// Fixture for reads through the real client against the test server. Successful reads go through
// run(), while reads expected to fail go through outcome(), which turns the failure into text that
// can be compared.
class ManagementReportsTest : public OrganizationRoadTest {
public:
    // Points at the organization unlocked last and owns nothing. A test that unlocks again, as the
    // journal test does with a registered device, must assign it anew, because api() and the
    // request lambdas read it at the moment of the call.
    OrganizationAccess* organization = nullptr;

    void SetUp() override
    {
        OrganizationRoadTest::SetUp();
        organization = &unlock();
    }

    OrganizationManagementApi api() { return OrganizationManagementApi(connections(), *organization); }

    // Counts logged requests, including those answered with an injected refusal, and keeps
    // counting for the whole test. A test that has already read the same report must compare
    // against an earlier count.
    int pages(const std::string& report) const
    {
        return server->inspect().count("GET", "/v1/organizations/.*/" + report);
    }

    // Gives "" for no failure, status and code for a refusal by the server ("409
    // audit_snapshot_changed"), and the plain message for the client's own errors. An exception of
    // another type is not caught here and fails the test.
    static QString describe(std::exception_ptr failure)
    {
        if (!failure)
            return {};
        // An exception_ptr does not show its type, so it is rethrown to let the catch clauses sort
        // it. They are tried in order, and RemoteFailure has to stay first to keep its status and
        // code.
        try {
            std::rethrow_exception(failure);
        } catch (const RemoteFailure& refusal) {
            return QString::number(refusal.status()) + QLatin1Char(' ') + refusal.code();
        } catch (const QuorvaneError& error) {
            return error.message();
        }
    }

    // Waits for the task and keeps only its failure; a result is dropped. A read that unexpectedly
    // succeeds yields "" and so cannot match an expected sentence.
    template <typename T>
    QString outcome(QCoro::Task<T> task)
    {
        return describe(QCoro::waitFor(settle(std::move(task))).failure);
    }
};

// --- Paging ------------------------------------------------------------------------------------

TEST_F(ManagementReportsTest, ReportsAreReadPageByPageFromOneSnapshot)
{
    // Sizes are chosen to end on a partial page: 450 items at 200 a page come as 200, 200 and 50,
    // and 45 incidents at 20 a page as 20, 20 and 5.
    server->seed().reportItems(kOrganizationId, "audit", auditItems(450));
    JsonArray incidents;
    for (int i = 0; i < 45; ++i)
        incidents.append(JsonObject{{"id", "i" + QString::number(i)}, {"kind", "suspension"}, {"status", "open"}});
    server->seed().reportItems(kOrganizationId, "incidents", incidents);
    JsonArray access;
    // Two identities with three resources each, so the filter on id-b has three items to select
    // and three to leave out.
    for (const char* identity : {"id-a", "id-b"})
        for (int i = 0; i < 3; ++i)
            access.append(JsonObject{{"identityId", identity}, {"resourceId", "r" + QString::number(i)}, {"rights", JsonArray{"read"}}});
    server->seed().reportItems(kOrganizationId, "access", access);

    const QList<JsonObject> audit = run(api().audit());
    ASSERT_EQ(audit.size(), 450);
    EXPECT_EQ(audit.first().value("id"), JsonValue("a0"));
    EXPECT_EQ(audit.last().value("id"), JsonValue("a449"));
    EXPECT_EQ(pages("audit"), 3);  // 200 a page

    EXPECT_EQ(run(api().incidents()).size(), 45);
    EXPECT_EQ(pages("incidents"), 3);  // 20 a page

    const QList<JsonObject> filtered = run(api().access(QStringLiteral("id-b"), QString()));
    ASSERT_EQ(filtered.size(), 3);
    for (const JsonObject& item : filtered)
        EXPECT_EQ(item.value("identityId"), JsonValue("id-b"));
    // The log is kept in a local because the iterator found below points into it. It also holds
    // the earlier reads, so the search runs from the newest entry back.
    const auto requests = server->inspect().requests();
    const auto last = std::find_if(requests.rbegin(), requests.rend(),
                                   [](const zrtest::LoggedRequest& r) { return r.path.find("/access") != std::string::npos; });
    ASSERT_NE(last, requests.rend());
    // The empty resource filter is left out of the query altogether, not sent as an empty value.
    // The first page also carries no snapshot, since the server has not named one yet.
    EXPECT_EQ(last->query, "limit=200&after=0&identityId=id-b");
}

// Filter values are query values, not query text: a value holding the query's own separators, a
// space or letters outside ASCII reaches the server as that one value and selects exactly its
// items, not the items of what precedes a separator.
TEST_F(ManagementReportsTest, FilterValuesWithQuerySeparatorsReachTheServerWhole)
{
    // In UTF-8 the accented letter takes two bytes and the numero sign three, so the query must
    // show %C3%A9 and %E2%84%96, each byte escaped on its own.
    const QString accented = QString::fromUtf8("r\u00e9sum\u00e9 \u2116");
    // The values come in pairs that expose a missing escape. Sent raw, "x&resourceId=r0" would ask
    // for identity x and resource r0 and find one item instead of three, and "c#d" could be cut
    // down to the existing identity "c".
    const QStringList identities{"x", "x&resourceId=r0", "a=b", "a b", "c#d", "c", accented};
    JsonArray access;
    for (const QString& identity : identities)
        for (const char* resource : {"r0", "r&1", "r 2"})
            access.append(JsonObject{{"identityId", identity}, {"resourceId", resource}, {"rights", JsonArray{"read"}}});
    server->seed().reportItems(kOrganizationId, "access", access);

    // The expected counts follow from 7 identities times 3 resources: an identity alone selects 3
    // items, an identity with a resource 1, and a resource alone 7, one for each identity.
    const struct {
        QString identity;
        QString resource;
        int items;
        std::string query;  // the query as sent, when it matters
    } cases[] = {
        {"x&resourceId=r0", {}, 3, "limit=200&after=0&identityId=x%26resourceId%3Dr0"},
        {"a=b", {}, 3, "limit=200&after=0&identityId=a%3Db"},
        {"a b", "r&1", 1, "limit=200&after=0&identityId=a%20b&resourceId=r%261"},
        {"c#d", "r 2", 1, "limit=200&after=0&identityId=c%23d&resourceId=r%202"},
        {accented, {}, 3, "limit=200&after=0&identityId=r%C3%A9sum%C3%A9%20%E2%84%96"},
        {{}, "r&1", 7, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity.toStdString() + " / " + c.resource.toStdString());
        const QList<JsonObject> found = run(api().access(c.identity, c.resource));
        ASSERT_EQ(found.size(), c.items);
        for (const JsonObject& item : found) {
            // An empty filter is no filter, so there is no single value its items would have to
            // share; only the filters that were set are compared.
            if (!c.identity.isEmpty()) {
                EXPECT_EQ(item.value("identityId"), JsonValue(c.identity));
            }
            if (!c.resource.isEmpty()) {
                EXPECT_EQ(item.value("resourceId"), JsonValue(c.resource));
            }
        }
        if (!c.query.empty()) {
            const auto requests = server->inspect().requests();
            const auto last = std::find_if(requests.rbegin(), requests.rend(), [](const zrtest::LoggedRequest& r) {
                return r.path.find("/access") != std::string::npos;
            });
            ASSERT_NE(last, requests.rend());
            EXPECT_EQ(last->query, c.query);
        }
    }
}

TEST_F(ManagementReportsTest, TheAdministrationReportCarriesEverySection)
{
    server->seed().administrationResource(kOrganizationId, {{"id", "r1"}, {"custodianId", identityId()}});
    const JsonObject report = run(api().report());
    // Only the kind of each section is checked here, because some may be empty in a fresh
    // organization. The name is printed since the assertion alone would not tell which section
    // failed.
    for (const char* list : {"members", "resources", "devices", "sessions", "grants", "recoveryHealth"})
        EXPECT_TRUE(report.value(QString::fromLatin1(list)).isList()) << list;
    EXPECT_EQ(report.value("overview")["pendingInvitations"], JsonValue(0));
    EXPECT_EQ(report.value("capabilities")["governanceActions"], JsonValue(true));
    EXPECT_TRUE(report.value("observationRetention")["days"].isInteger());
    const QList<JsonObject> members = managementRows(report.value("members"));
    // The size is asserted before indexing, as the next line would otherwise read past an empty
    // list.
    ASSERT_EQ(members.size(), 1);
    EXPECT_EQ(members[0].value("identityId"), JsonValue(identityId()));
    EXPECT_EQ(managementRows(report.value("recoveryHealth"))[0].value("ready"), JsonValue(true));
    EXPECT_EQ(managementRows(report.value("sessions")).size(), 1);
}

TEST_F(ManagementReportsTest, EveryBrokenPageOrItemGivesItsSentence)
{
    // One fault on an otherwise good answer: the server builds the page and the edit changes it
    // before it is sent, so the rest of the page stays valid and cannot cause the refusal.
    struct Case {
        const char* name;
        const char* report;  // "audit", "incidents", "access" (of id-a) or "resource" (access to r0)
        int after;           // pages served untouched before the fault
        std::function<void(JsonObject&)> edit;
        QString sentence;
    };
    // The inner lambda copies key and value because it runs long after set() has returned. The key
    // is a bare pointer, which holds only because the callers pass string literals.
    auto set = [](const char* key, JsonValue value) {
        return [key, value](JsonObject& page) { page.insert(QString::fromLatin1(key), value); };
    };
    // Cursors are judged against the request. The first incidents request has after=0, so cursor 0
    // with more to follow would repeat the same page; the second audit request has after=200, so
    // cursor 1 would go backwards. Values of the wrong type are refused, not converted: "200" and
    // "true" as text both fail.
    const Case cases[] = {
        {"cursor that does not advance while more follow", "incidents", 0,
         [](JsonObject& page) { page.insert("cursor", 0); page.insert("hasMore", true); }, kPage},
        {"cursor below the request's", "audit", 1, set("cursor", 1), kPage},
        {"cursor that is text", "audit", 0, set("cursor", "200"), kPage},
        {"hasMore that is text", "audit", 0, set("hasMore", "true"), kPage},
        {"empty snapshot", "audit", 0, set("snapshot", ""), kPage},
        {"snapshot that is a number", "audit", 0, set("snapshot", 5), kPage},
        {"snapshot of 257 characters", "audit", 0, set("snapshot", QString(257, QLatin1Char('s'))), kPage},
        {"snapshot that changes between pages", "audit", 1, set("snapshot", "another"), kPage},
        {"items that are not a list", "audit", 0, set("items", JsonObject()), kPage},
        {"item that is not a map", "audit", 0,
         [](JsonObject& page) { page.find("items")->toList()[0] = JsonValue("a0"); }, kItem},
        {"audit item without a text id", "audit", 0,
         [](JsonObject& page) { page.find("items")->toList()[0] = JsonObject{{"id", 7}}; }, kItem},
        {"the same item on two pages", "audit", 1,
         [](JsonObject& page) { page.find("items")->toList()[0] = JsonObject{{"id", "a0"}}; }, kItem},
        {"access item outside the filter", "access", 0,
         [](JsonObject& page) {
             // The item is well formed and its resource is plausible, so only the comparison with
             // the requested identity can refuse it.
             page.find("items")->toList()[0] = JsonObject{{"identityId", "someone-else"}, {"resourceId", "r0"}};
         },
         kItem},
        {"access item without a text resource", "access", 0,
         [](JsonObject& page) {
             // The identity matches the filter here, which leaves the numeric resourceId as the
             // only thing wrong.
             page.find("items")->toList()[0] = JsonObject{{"identityId", "id-a"}, {"resourceId", 0}};
         },
         kItem},
        {"access item of another resource than the filter", "resource", 0,
         [](JsonObject& page) {
             // Filtering on r0 leaves one seeded item, which becomes r1. The identity was not
             // filtered, so this shows that the resource filter is checked by itself.
             page.find("items")->toList()[0] = JsonObject{{"identityId", "id-a"}, {"resourceId", "r1"}};
         },
         kItem},
        {"access items with the same identity and resource on two pages", "access", 1,
         [](JsonObject& page) {
             // Page two would begin with r200; it now repeats r0 from page one. Access items have
             // no id and are told apart by identity and resource together, so a shared identity
             // alone is no duplicate.
             page.find("items")->toList()[0] = JsonObject{{"identityId", "id-a"}, {"resourceId", "r0"}};
         },
         kItem},
    };
    // Each list is longer than one page (450 and 250 at 200 a page, 45 at 20), so that a case with
    // after = 1 has a second page to break.
    server->seed().reportItems(kOrganizationId, "audit", auditItems(450));
    JsonArray incidents;
    for (int i = 0; i < 45; ++i)
        incidents.append(JsonObject{{"id", "i" + QString::number(i)}});
    server->seed().reportItems(kOrganizationId, "incidents", incidents);
    JsonArray access;
    for (int i = 0; i < 250; ++i)
        access.append(JsonObject{{"identityId", "id-a"}, {"resourceId", "r" + QString::number(i)}});
    server->seed().reportItems(kOrganizationId, "access", access);

    for (const Case& c : cases) {
        const std::string report = c.report;
        const auto edit = c.edit;
        // "resource" is only this table's name for a read filtered by resource; the server answers
        // both kinds of access read at the same path.
        const std::string path = report == "resource" ? std::string("access") : report;
        server->faults().on(match("GET", "/v1/organizations/.*/" + path)).after(c.after).mutate(edit);
        QString failure;
        // The reads return the same outcome text whichever report is chosen, so one comparison
        // serves the whole table.
        if (report == "audit")
            failure = outcome(api().audit());
        else if (report == "incidents")
            failure = outcome(api().incidents());
        else if (report == "access")
            failure = outcome(api().access(QStringLiteral("id-a"), std::nullopt));
        else
            failure = outcome(api().access(std::nullopt, QStringLiteral("r0")));
        EXPECT_EQ(failure, c.sentence) << c.name;
        // Without this the fault would stay registered and could also strike the next case, which
        // often reads the same path.
        server->faults().clear();
    }
}

TEST_F(ManagementReportsTest, AChangedSnapshotRestartsTheReadTwiceAndThenFails)
{
    // 250 items make two pages, the least that has a continuation request on which a changed
    // snapshot can be reported.
    server->seed().reportItems(kOrganizationId, "audit", auditItems(250));
    const JsonObject changed{{"error", "audit_snapshot_changed"}};

    // Refused on the continuation of the first two attempts: the third reads from page one.
    server->faults().on(match("GET", "/v1/organizations/.*/audit", "snapshot=")).times(2).reply(409, changed);
    EXPECT_EQ(run(api().audit()).size(), 250);
    // Two attempts each cost a first page and a refused continuation, and the third reads both
    // pages: six requests. The 250 items above show that the pages of the abandoned attempts were
    // dropped, not added.
    EXPECT_EQ(pages("audit"), 2 + 2 + 2);
    server->faults().clear();

    // This match has no "snapshot=" condition, so the first request of each attempt is refused.
    // After the third there is no further restart and the refusal itself reaches the caller.
    server->faults().on(match("GET", "/v1/organizations/.*/audit")).times(3).reply(409, changed);
    EXPECT_EQ(outcome(api().audit()), "409 audit_snapshot_changed");
    server->faults().clear();

    // Another report's restart code is not this report's: passed on at once.
    const int before = pages("incidents");
    server->faults().on(match("GET", "/v1/organizations/.*/incidents")).reply(409, changed);
    EXPECT_EQ(outcome(api().incidents()), "409 audit_snapshot_changed");
    EXPECT_EQ(pages("incidents"), before + 1);
}

TEST_F(ManagementReportsTest, ItemsAddedWhileReadingEndTheSnapshotAndTheReadStartsAgain)
{
    server->seed().reportItems(kOrganizationId, "audit", auditItems(250));
    // Only a continuation carries "snapshot=", so the gate stops the read after page one has been
    // delivered and before page two is answered.
    const auto gate = server->faults().on(match("GET", "/v1/organizations/.*/audit", "snapshot=")).hold();
    // The task is kept and not waited for yet: the items have to be added while the read is
    // suspended at the gate.
    auto reading = settle(api().audit());
    waitUntil([&] { return gate->arrived(); });
    // Seeding adds to the report, so it now holds 250 + 10 items. The continuation held at the
    // gate still names the snapshot taken before that.
    server->seed().reportItems(kOrganizationId, "audit", auditItems(10, "late"));
    gate->release();
    const Outcome<QList<JsonObject>> read = QCoro::waitFor(std::move(reading));
    ASSERT_FALSE(read.failure) << describe(read.failure).toStdString();
    // 260 means one complete second read. Keeping page one of the first attempt would give a
    // larger number, and carrying on with the old snapshot would give 250.
    EXPECT_EQ(read.value->size(), 260);
}

TEST_F(ManagementReportsTest, AReportOfOneHundredThousandItemsIsReadAndOneMoreIsRefused)
{
    // 100,000 items fill exactly 500 pages of 200, so the page limit must admit at least that
    // many. The extra item seeded further down sits alone on page 501.
    server->seed().reportItems(kOrganizationId, "audit", auditItems(100'000));
    const QList<JsonObject> items = run(api().audit());
    ASSERT_EQ(items.size(), 100'000);
    EXPECT_EQ(items.last().value("id"), JsonValue("a99999"));

    // The item beyond the limit arrives on the last page: the read fails there, whole.
    server->seed().reportItems(kOrganizationId, "audit", auditItems(1, "extra"));
    EXPECT_EQ(outcome(api().audit()), kCapacity);
}

// --- Governance ---------------------------------------------------------------------------------

TEST_F(ManagementReportsTest, GovernancePagesAndTheirFaults)
{
    // Governance sends up to 100 entries of a collection in a page, so 150 teams need a second
    // page while the single template fits on the first.
    JsonArray teams;
    for (int i = 0; i < 150; ++i)
        teams.append(JsonObject{{"id", "t" + QString::number(i)}, {"name", "Team"}, {"revision", 1}});
    server->seed().reportItems(kOrganizationId, "teams", teams);
    server->seed().reportItems(kOrganizationId, "templates", JsonArray{JsonObject{{"id", "tpl"}, {"rights", JsonArray{"read"}}}});
    const QString organizationId = kOrganizationId;
    // The governance read only knows a function from path to answer. This one sends the path
    // through the real connection; the generated pages further down take the same place without a
    // server.
    ManagementPageRequest request = [this](QString path) {
        return connections().request(organization, std::move(path));
    };

    const JsonObject report = run(readManagementGovernancePages(request, organizationId));
    EXPECT_EQ(report.value("teams").toList().size(), 150);
    EXPECT_EQ(report.value("templates").toList().size(), 1);
    // No policy was ever set, so the server reports revision 0.
    EXPECT_EQ(report.value("policy")["revision"], JsonValue(0));
    EXPECT_EQ(pages("governance"), 2);

    struct Case {
        const char* name;
        int after;
        std::function<void(JsonObject&)> edit;
        QString sentence;
    };
    // Each page must carry all four collections as lists, even when they are empty: removing
    // approvals from page two alone fails the read. Ids are compared over all pages, so t0 at the
    // head of page two collides with the t0 of page one.
    const Case cases[] = {
        {"collection that is not a list", 0, [](JsonObject& page) { page.insert("reviews", JsonObject()); },
         QStringLiteral("Invalid governance collection")},
        {"missing collection", 1, [](JsonObject& page) { page.remove("approvals"); },
         QStringLiteral("Invalid governance collection")},
        {"duplicate id across pages", 1,
         [](JsonObject& page) { page.find("teams")->toList()[0] = JsonObject{{"id", "t0"}}; },
         QStringLiteral("Duplicate or invalid governance item")},
        {"item without a text id", 0,
         [](JsonObject& page) { page.find("templates")->toList().append(JsonObject{{"id", 1}}); },
         QStringLiteral("Duplicate or invalid governance item")},
        {"empty snapshot", 0, [](JsonObject& page) { page.insert("snapshot", ""); },
         QStringLiteral("Invalid governance pagination")},
        {"cursor standing still", 0, [](JsonObject& page) { page.insert("cursor", 0); },
         QStringLiteral("Invalid governance pagination")},
        // Only a first page may stand for the whole report: a later one without paging fields
        // would end the read wherever the server chose.
        {"a later page without paging fields", 1,
         [](JsonObject& page) {
             page.remove("cursor");
             page.remove("hasMore");
         },
         QStringLiteral("Invalid governance pagination")},
    };
    for (const Case& c : cases) {
        server->faults().on(match("GET", "/v1/organizations/.*/governance")).after(c.after).mutate(c.edit);
        EXPECT_EQ(outcome(readManagementGovernancePages(request, organizationId)), c.sentence) << c.name;
        server->faults().clear();
    }

    // A server without paging fields answers the whole report in one page.
    const int before = pages("governance");
    server->faults().on(match("GET", "/v1/organizations/.*/governance")).mutate([](JsonObject& page) {
        page.remove("cursor");
        page.remove("hasMore");
    });
    // The page still holds just the first 100 of the 150 teams. Without paging fields the read
    // takes it as complete and asks for nothing more, which the request count below confirms.
    EXPECT_EQ(run(readManagementGovernancePages(request, organizationId)).value("teams").toList().size(), 100);
    EXPECT_EQ(pages("governance"), before + 1);
    server->faults().clear();

    // A changed snapshot restarts, twice at most.
    server->faults().on(match("GET", "/v1/organizations/.*/governance", "snapshot=")).reply(
        409, JsonObject{{"error", "governance_snapshot_changed"}});
    EXPECT_EQ(run(readManagementGovernancePages(request, organizationId)).value("teams").toList().size(), 150);
    server->faults().clear();
    // Three refusals use up the first attempt and both restarts. Here too the restart depends on
    // the report's own code, governance_snapshot_changed.
    server->faults().on(match("GET", "/v1/organizations/.*/governance")).times(3).reply(
        409, JsonObject{{"error", "governance_snapshot_changed"}});
    EXPECT_EQ(outcome(readManagementGovernancePages(request, organizationId)), "409 governance_snapshot_changed");
}

TEST_F(ManagementReportsTest, TheGovernanceViewReplacesTeamsPolicyAndApprovalsByTheVerifiedJournal)
{
    const JsonObject device = registerOrganizationDevice();
    // The view needs a verified journal, so the organization is unlocked for the registered
    // device, its trust loaded and the authority trusted before anything is read.
    organization = &unlock(device.value("deviceId").toText());
    run(OrganizationTrust::loadTrust(connections(), organization));
    run(OrganizationTrust::trustAuthority(connections(), organization, identityId()));
    server->seed().reportItems(kOrganizationId, "teams",
                               JsonArray{JsonObject{{"id", "ghost"}, {"name", "Ghost"}, {"revision", 2}}});

    const JsonObject view = run(api().governance());
    const QList<JsonObject> teams = managementRows(view.value("teams"));
    ASSERT_EQ(teams.size(), 1);
    // A team the journal lacks is kept as a row marked with its conflict, whereas an unknown
    // approval, further down, makes the whole view fail.
    EXPECT_EQ(teams[0].value("serverConflict"),
              JsonValue("The server reports a team that is not in the verified organization journal."));
    // 168 hours is the default the view fills in, as the journal holds no policy of its own here.
    EXPECT_EQ(view.value("policy")["maxTemporaryAccessHours"], JsonValue(168));
    EXPECT_TRUE(view.value("approvals").toList().isEmpty());

    // An approval the journal does not know fails the whole view.
    server->faults().on(match("GET", "/v1/organizations/.*/governance")).mutate([](JsonObject& page) {
        page.insert("approvals", JsonArray{JsonObject{{"id", "p-unknown"}, {"operation", "membership.change"},
                                                      {"targetData", JsonObject()}}});
    });
    EXPECT_EQ(outcome(api().governance()),
              "SECURITY: Server approval details disagree with the verified organization journal.");
}

}  // namespace
}  // namespace quorvane::test

namespace quorvane::test {
namespace {

// A server of generated pages, for the limits that a loopback server would take minutes and
// gigabytes to reach: the request function is the read's own seam.
struct GeneratedPages {
    // Receives the zero-based number of the request and its path, so that a generator can vary its
    // pages or serve both kinds of read.
    std::function<JsonObject(int page, const QString& request)> page;
    // Both the number of requests so far and the index of the next page, because it is raised
    // after use. Set it to 0 before using the same generator for another read.
    int served = 0;
};

// The parameters are taken by value because a coroutine keeps its parameters in its own frame;
// references could dangle once the caller has gone on.
QCoro::Task<JsonObject> generatedPage(std::shared_ptr<GeneratedPages> pages, QString request)
{
    co_return pages->page(pages->served++, request);
}

// The returned function shares ownership of the generator, so it stays usable after the caller's
// own pointer is gone.
ManagementPageRequest requestOf(const std::shared_ptr<GeneratedPages>& pages)
{
    return [pages](QString request) { return generatedPage(pages, std::move(request)); };
}

template <typename T>
QString failureText(QCoro::Task<T> task)
{
    return failureOf(std::move(task));
}

TEST(ManagementReportLimits, TheByteLimitCountsEveryPageUpToItsLastByte)
{
    constexpr qint64 kPageBytes = 16'777'216;  // sixteen pages make the limit exactly
    // Pads of one length are one shared text: the pages differ only in a digit or two.
    std::map<qint64, QString> pads;
    // Returning a reference into the map is sound because std::map never moves its entries when
    // others are added. A new entry starts empty and is filled on first use.
    const auto pad = [&pads](qint64 length) -> const QString& {
        QString& made = pads[length];
        if (made.size() != length)
            made = QString(length, QLatin1Char('x'));
        return made;
    };
    for (const bool governance : {false, true}) {
        // Sixteen pages of 16,777,216 bytes make 268,435,456, which must pass; one byte more must
        // fail. Each run gets a new generator, so its page count starts at 0.
        for (const qint64 extra : {qint64(0), qint64(1)}) {
            auto pages = std::make_shared<GeneratedPages>();
            pages->page = [extra, governance, &pad](int index, const QString&) {
                // Pages 0 to 14 announce more and page 15 ends the report. The empty pad is
                // already in place, so its key and quotes are part of the size measured below.
                JsonObject page{{"cursor", index + 1}, {"hasMore", index < 15}, {"snapshot", "s"}, {"pad", ""}};
                if (governance) {
                    for (const char* collection : {"teams", "templates", "reviews", "approvals"})
                        page.insert(collection, JsonArray());
                } else {
                    page.insert("items", JsonArray());
                }
                // Measured anew for each page because the encoded length varies, for example when
                // the cursor grows from 9 to 10. The letter x needs no escape, so each one added
                // to the pad adds exactly one byte.
                const qint64 bare = strictJsonEncodeUtf8(page).size();
                page.insert("pad", pad(kPageBytes - bare + (index == 15 ? extra : 0)));
                return page;
            };
            ManagementPagesOptions options;
            options.audit = true;
            const QString failure = governance ? failureText(readManagementGovernancePages(requestOf(pages), "org"))
                                               : failureText(readManagementAccessPages(requestOf(pages), "org", options));
            const char* refusal = governance ? "Governance report exceeds client capacity"
                                             : "Administration report exceeds client capacity; narrow the filters";
            EXPECT_EQ(failure, extra ? refusal : QString()) << (governance ? "governance" : "access");
            // Sixteen in the refused case as well: the limit is passed by the last byte of the
            // last page, and nothing may stop the read before that.
            EXPECT_EQ(pages->served, 16) << (governance ? "governance" : "access");
        }
    }
}

TEST(ManagementReportLimits, PageAndItemLimits)
{
    // A server that never ends its report: the read stops at the page limit.
    auto endless = std::make_shared<GeneratedPages>();
    // The cursor advances, the snapshot stays the same and the lists are empty, so neither the
    // paging checks nor the item and byte limits can end the read before the page limit does.
    endless->page = [](int index, const QString& request) {
        JsonObject page{{"cursor", index + 1}, {"hasMore", true}, {"snapshot", "s"}};
        if (request.contains("/governance")) {
            for (const char* collection : {"teams", "templates", "reviews", "approvals"})
                page.insert(collection, JsonArray());
        } else {
            page.insert("items", JsonArray());
        }
        return page;
    };
    EXPECT_EQ(failureText(readManagementAccessPages(requestOf(endless), "org")),
              "Administration report exceeded page limit; narrow the filters");
    // The exact count shows that the read stops without asking for one page beyond the limit.
    EXPECT_EQ(endless->served, kManagementMaxPages);
    endless->served = 0;
    EXPECT_EQ(failureText(readManagementGovernancePages(requestOf(endless), "org")),
              "Governance report exceeds page capacity");
    EXPECT_EQ(endless->served, kManagementMaxPages);

    // Governance items are counted across the four collections.
    for (const int over : {0, 1}) {
        auto large = std::make_shared<GeneratedPages>();
        // With neither cursor nor hasMore, this single page counts as the whole report, so the
        // item limit is tested apart from paging.
        large->page = [over](int, const QString&) {
            JsonArray teams;
            JsonArray reviews;
            for (int i = 0; i < 60'000; ++i)
                teams.append(JsonObject{{"id", QString::number(i)}});
            // 60,000 teams and 40,000 reviews make exactly 100,000, which passes; one more review
            // fails although neither list is over the limit alone. Both lists use the ids from 0
            // up, so the passing run also shows that an id need only be unique within its own
            // collection.
            for (int i = 0; i < 40'000 + over; ++i)
                reviews.append(JsonObject{{"id", QString::number(i)}});
            return JsonObject{{"teams", teams}, {"templates", JsonArray()}, {"reviews", reviews}, {"approvals", JsonArray()}};
        };
        EXPECT_EQ(failureText(readManagementGovernancePages(requestOf(large), "org")),
                  over ? "Governance report exceeds item capacity" : QString());
    }
}

}  // namespace
}  // namespace quorvane::test
