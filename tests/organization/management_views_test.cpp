// The verified views of teams, security policy and approvals against the server's copies, and
// the shared row functions: times, member status, the members filter and sort, the endpoints.

#include "app/organization/management/organization_management_api.h"

#include "base/errors.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include "tests/support/time_zone_scope.h"

namespace quorvane::test {
namespace {

// Expected both for a team only the server knows and for an ignored one that comes without a
// revision.
const QString kNotInJournal = QStringLiteral("The server reports a team that is not in the verified organization journal.");
// All approval disagreements share this one sentence, so a failing case can be told apart only by
// the single field it changes.
const QString kDisagree = QStringLiteral("SECURITY: Server approval details disagree with the verified organization journal.");

// A target hash that is easy to follow: the target's keys. It leaves the operation out, so the
// comparison of operations is seen on its own.
QString testHash(const QString&, const JsonObject& target)
{
    return target.keys().join(QLatin1Char(','));
}

TEST(ManagementViews, TeamsCompareTheServerWithTheJournal)
{
    // Team id to the journal's record of it. The journal decides what a row shows and the server's
    // copy only adds conflicts, so "t-unlisted", which the server omits, keeps its row without
    // one.
    const JsonObject journal{
        {"t-same", JsonObject{{"name", "Ops"}, {"memberIds", JsonArray{"a", "b"}}, {"revision", 2}}},
        {"t-revision", JsonObject{{"name", "Ops"}, {"memberIds", JsonArray{"a"}}, {"revision", 2}}},
        {"t-deleted", JsonObject{{"name", "Old"}, {"deleted", true}, {"memberIds", JsonArray{"a"}}, {"revision", 4}}},
        {"t-members", JsonObject{{"name", "Ops"}, {"memberIds", JsonArray{"a", "b"}}, {"revision", 1}}},
        {"t-name", JsonObject{{"name", "Ops"}, {"memberIds", JsonArray{"a"}}, {"revision", 1}}},
        {"t-unlisted", JsonObject{{"name", "Quiet"}, {"memberIds", JsonArray{"a"}}, {"revision", 3}}},
        {"t-ignored", JsonObject{{"name", "Theirs"}, {"revision", 1}}},
        {"t-broken", JsonValue("not a map")},
    };
    // "t-same" differs only in spaces around the name and in member order, and neither counts as a
    // conflict. Of the two "t-name" entries the last one holds: revision 0 of the first would have
    // given a revision conflict instead of the name conflict expected below.
    const QList<JsonObject> server{
        {{"id", "t-same"}, {"name", "  Ops "}, {"memberIds", JsonArray{"b", "a"}}, {"revision", 2}},
        {{"id", "t-revision"}, {"name", "Ops"}, {"memberIds", JsonArray{"a"}}, {"revision", 3}},
        {{"id", "t-deleted"}, {"name", "Old"}, {"revision", 4}},
        {{"id", "t-members"}, {"name", "Ops"}, {"memberIds", JsonArray{"a", "c"}}, {"revision", 1}},
        {{"id", "t-name"}, {"name", "Dev"}, {"memberIds", JsonArray{"a"}}, {"revision", 0}},
        {{"id", "t-name"}, {"name", "Dev"}, {"memberIds", JsonArray{"a"}}, {"revision", 1}},  // replaces the one above
        {{"id", "t-ignored"}, {"revision", 5}},
        {{"id", "s-only"}, {"name", "Server"}, {"revision", 7}, {"memberIds", JsonArray{"x"}}},
        {{"id", "s-ignored"}, {"name", "Hidden"}, {"revision", 2}},
        {{"id", "s-ignored-no-revision"}, {"name", "Hidden"}},
    };
    // Being ignored does not hide a team. It adds a retirementRevision taken from the server's
    // revision, where there is one: 5 for "t-ignored", 2 for "s-ignored", none for the last.
    const JsonArray ignored{"t-ignored", "s-ignored", "s-ignored-no-revision"};
    const QList<JsonObject> rows = verifiedManagementTeams(journal, server, ignored);

    struct Expected {
        const char* id;
        JsonValue conflict;
        JsonValue repairable;
        JsonValue retirement;
    };
    // Rows come in the journal's order, followed by teams only the server has. A conflict is
    // repairable when the revisions agree and just the name or members differ; a different
    // revision, a different deletion state or a team missing from the journal is not. An empty
    // value here means that the row has no such field.
    const Expected expected[] = {
        {"t-same", {}, {}, {}},
        {"t-revision", "The server reports team revision 3; the verified organization journal has revision 2.", false, {}},
        {"t-deleted", "The server disagrees with the verified organization journal about whether this team is deleted.",
         false, {}},
        {"t-members", "The server reports a team membership that the verified organization journal never accepted.", true, {}},
        {"t-name", "The server reports a team name that the verified organization journal never accepted.", true, {}},
        {"t-unlisted", {}, {}, {}},
        {"t-ignored", "The server reports team revision 5; the verified organization journal has revision 1.", false, 5},
        {"t-broken", {}, {}, {}},
        {"s-only", kNotInJournal, false, {}},
        {"s-ignored",
         "This team was created by a member whose own history the verified organization journal ignores, so it has no "
         "membership here. Deleting it is the only change every device will accept.",
         false, 2},
        {"s-ignored-no-revision", kNotInJournal, false, {}},
    };
    // Stops the test on a wrong count, since the loop and the fixed indexes below rely on rows and
    // expectations lining up.
    ASSERT_EQ(rows.size(), qsizetype(std::size(expected)));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Expected& e = expected[i];
        EXPECT_EQ(rows[i].value("id"), JsonValue(e.id));
        EXPECT_EQ(rows[i].value("serverConflict"), e.conflict) << e.id;
        EXPECT_EQ(rows[i].value("repairableConflict"), e.repairable) << e.id;
        EXPECT_EQ(rows[i].value("retirementRevision"), e.retirement) << e.id;
    }
    // A deleted journal team lists no members; a server-only team none and revision 0.
    EXPECT_EQ(rows[2].value("memberIds"), JsonValue(JsonArray()));
    EXPECT_EQ(rows[8].value("memberIds"), JsonValue(JsonArray()));
    EXPECT_EQ(rows[8].value("revision"), JsonValue(0));
    // The server's 7 is kept in a field of its own, so it cannot be mistaken for a revision the
    // journal verified.
    EXPECT_EQ(rows[8].value("serverRevision"), JsonValue(7));
    // Row 7 is "t-broken": a journal entry that is not a map still gives a row, with revision 0.
    EXPECT_EQ(rows[7].value("revision"), JsonValue(0));
}

TEST(ManagementViews, PolicyDefaultsAndConflicts)
{
    const JsonObject journal{{"twoPersonApproval", true}, {"revision", 2}, {"authorityProtocol", 3}};
    const JsonObject verified = verifiedManagementPolicy(journal, std::nullopt);
    // The journal sets just twoPersonApproval, so the other four settings are defaults. The whole
    // object is compared, which also shows that no conflict field appears when there is no server
    // copy.
    EXPECT_EQ(verified, (JsonObject{{"twoPersonApproval", true},
                                    {"requireTemporaryAccess", false},
                                    {"maxTemporaryAccessHours", 168},
                                    {"accessReviewDays", 90},
                                    {"minimumRecoveryCustodians", 0},
                                    {"revision", 2},
                                    {"authorityProtocol", 3}}));
    EXPECT_EQ(verifiedManagementPolicy(std::nullopt, std::nullopt).value("revision"), JsonValue(0));

    struct Case {
        const char* name;
        JsonObject server;
        JsonValue conflict;
    };
    // The server's copy is completed with the same defaults before it is compared, so omitted
    // settings agree and an omitted revision counts as 0. When two settings differ, as in the last
    // case, the sentence names twoPersonApproval and not accessReviewDays.
    const Case cases[] = {
        {"agrees, defaults omitted", {{"revision", 2}, {"twoPersonApproval", true}}, {}},
        {"revision 0 against 2", {{"twoPersonApproval", true}},
         "The server reports security policy revision 0; the verified organization journal has revision 2."},
        {"a field the journal never accepted", {{"revision", 2}, {"twoPersonApproval", true}, {"accessReviewDays", 30}},
         "The server reports a security policy (accessReviewDays) that the verified organization journal never accepted."},
        {"the first differing field is named", {{"revision", 2}, {"twoPersonApproval", false}, {"accessReviewDays", 30}},
         "The server reports a security policy (twoPersonApproval) that the verified organization journal never accepted."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verifiedManagementPolicy(journal, c.server).value("serverConflict"), c.conflict) << c.name;
}

TEST(ManagementViews, ApprovalsFollowTheJournalAndAnyDisagreementFailsTheView)
{
    const JsonObject target{{"identityId", "m"}, {"role", "removed"}};
    // The state is not stored but follows from the other fields. Revision 1 without approval is
    // pending, revision 2 without it is rejected; consumed outranks approved, and invalid needs
    // nothing else.
    const JsonObject journal{
        {"p-pending", JsonObject{{"operation", "membership.change"}, {"targetData", target}, {"revision", 1},
                                 {"proposer", "owner-a"}, {"expiresAt", 2'000'000'000}}},
        {"p-approved", JsonObject{{"operation", "membership.change"}, {"targetData", target}, {"revision", 2},
                                  {"approved", true}, {"proposer", "owner-a"}, {"approver", "owner-b"}}},
        {"p-rejected", JsonObject{{"operation", "membership.change"}, {"targetData", target}, {"revision", 2},
                                  {"proposer", "owner-a"}}},
        {"p-consumed", JsonObject{{"operation", "membership.change"}, {"targetData", target}, {"revision", 2},
                                  {"approved", true}, {"consumed", true}, {"proposer", "owner-a"}}},
        {"p-invalid", JsonObject{{"operation", "membership.change"}, {"invalid", true}, {"revision", 1}}},
    };
    // With no server rows there is nothing to disagree with, so these rows show what the journal
    // yields by itself.
    const QList<JsonObject> rows = verifiedManagementApprovals(journal, {}, testHash);
    ASSERT_EQ(rows.size(), 5);
    const char* states[] = {"pending", "approved", "rejected", "consumed", "invalid"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rows[i].value("state"), JsonValue(states[i])) << states[i];
    // The journal entry holds revision 2, but a consumed proposal is reported one higher, as 3.
    EXPECT_EQ(rows[3].value("revision"), JsonValue(3));
    EXPECT_EQ(rows[0].value("proposerId"), JsonValue("owner-a"));
    EXPECT_EQ(rows[0].value("targetHash"), JsonValue("identityId,role"));
    // The invalid proposal has no target data, so there is nothing to hash.
    EXPECT_TRUE(rows[4].value("targetHash").isNull());

    // The expiry is text here and 2,000,000,000 seconds in the journal. Both name the same
    // instant, so the comparison has to be made on times and not on the raw values.
    const JsonObject agreeing{{"id", "p-pending"},         {"operation", "membership.change"}, {"targetData", target},
                              {"revision", 1},             {"state", "pending"},               {"proposerId", "owner-a"},
                              {"createdBy", "owner-a"},    {"expiresAt", "2033-05-18T03:33:20Z"}};
    // Changes one field in a copy of the agreeing row, so a failure can come from that field
    // alone.
    auto with = [&](const char* key, JsonValue value) {
        JsonObject row = agreeing;
        row.insert(QString::fromLatin1(key), value);
        return row;
    };
    struct Case {
        const char* name;
        JsonObject server;
        bool fails;
    };
    // The invalid proposal differs in operation and target and still passes, because the journal's
    // mark takes it out of the comparison. "other target" drops the role, so its test hash is
    // "identityId" against "identityId,role". The last case is a single second off, so expiry has
    // no tolerance.
    const Case cases[] = {
        {"agrees, expiry as text", agreeing, false},
        {"a proposal the journal marks invalid is skipped",
         JsonObject{{"id", "p-invalid"}, {"operation", "other"}, {"targetData", JsonValue()}}, false},
        {"unknown id", with("id", "p-unknown"), true},
        {"other operation", with("operation", "organization.member-security"), true},
        {"target data not a map", with("targetData", "x"), true},
        {"other target", with("targetData", JsonObject{{"identityId", "m"}}), true},
        {"other revision", with("revision", 2), true},
        {"other state", with("state", "approved"), true},
        {"an approver the journal lacks", with("approverId", "owner-b"), true},
        {"other proposer", with("proposerId", "owner-b"), true},
        {"other creator", with("createdBy", "owner-b"), true},
        {"other expiry", with("expiresAt", 2'000'000'001), true},
    };
    for (const Case& c : cases) {
        QString failure;
        // The returned rows do not matter here, only whether the call throws. An exception other
        // than StateError is not caught and fails the test.
        try {
            verifiedManagementApprovals(journal, {c.server}, testHash);
        } catch (const StateError& error) {
            failure = error.message();
        }
        EXPECT_EQ(failure, c.fails ? kDisagree : QString()) << c.name;
    }
}

TEST(ManagementRows, InstantsStatusRowsAndEndpoints)
{
    EXPECT_FALSE(managementInstant(-1));
    // 253,402,300,799 is the last second of the year 9999 in UTC. This is one second later and
    // gives no instant, and neither does a time before 1970.
    EXPECT_FALSE(managementInstant(qint64(253'402'300'800)));
    EXPECT_EQ(managementInstant(qint64(253'402'300'799))->toSecsSinceEpoch(), 253'402'300'799);
    EXPECT_EQ(managementInstant(0)->toSecsSinceEpoch(), 0);
    EXPECT_EQ(managementInstant("2030-01-01T00:00:00Z")->toSecsSinceEpoch(), 1'893'456'000);
    // One o'clock at an offset of +01:00 is midnight UTC, so this must equal the line above.
    EXPECT_EQ(managementInstant("2030-01-01T01:00:00+01:00")->toSecsSinceEpoch(), 1'893'456'000);
    {
        // A time without a zone is the server's UTC time, wherever this device is.
        const TimeZoneScope zone("EST5");
        // Read as local time in EST5, the text would come out five hours later, at 1,893,474,000.
        EXPECT_EQ(managementInstant("2030-01-01T00:00:00")->toSecsSinceEpoch(), 1'893'456'000);
    }
    EXPECT_FALSE(managementInstant("yesterday"));
    EXPECT_FALSE(managementInstant(JsonValue()));
    // A number must be whole seconds; a fraction is refused, not rounded.
    EXPECT_FALSE(managementInstant(1.5));

    // Suspension outranks the active flag. Further down, "true" as text is not a boolean, so that
    // member counts as not active and therefore as removed.
    EXPECT_EQ(managementMemberStatus({{"suspended", true}, {"active", true}}), "suspended");
    EXPECT_EQ(managementMemberStatus({{"active", true}}), "active");
    EXPECT_EQ(managementMemberStatus({{"active", "true"}}), "removed");

    // Entries that are not maps are dropped silently while an empty map is kept, which leaves 2 of
    // the 4. A map in place of the list gives no rows.
    const QList<JsonObject> rows = managementRows(JsonArray{JsonObject{{"a", 1}}, 5, "x", JsonObject()});
    EXPECT_EQ(rows.size(), 2);
    EXPECT_TRUE(managementRows(JsonObject{{"a", 1}}).isEmpty());

    // Three routes: a fixed path for membership changes, a path directly under organizations for
    // the custody action, and the governance path for the team action. In the last two the
    // "organization." prefix is dropped.
    EXPECT_EQ(managementEndpoint("membership.change"), "/v1/memberships");
    EXPECT_EQ(managementEndpoint("organization.custody-reassign"), "/v1/organizations/custody-reassign");
    EXPECT_EQ(managementEndpoint("organization.team.update"), "/v1/organizations/governance/team.update");
    EXPECT_EQ(managementGovernancePath("organization.approval.propose"),
              "/v1/organizations/governance/approval.propose");
}

TEST(ManagementRows, MembersAreFilteredAndSorted)
{
    // A fixed present makes the activity limits exact; the rows below give their times as whole
    // days before it.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'900'000'000, QTimeZone::utc());
    const qint64 day = 86'400;
    // Each row covers a gap: id-b has no name and no activity, id-d is neither active nor
    // suspended and so counts as removed, and id-a has only lastActivity. For id-d the two
    // activity times disagree, seven days ago against now.
    const QList<JsonObject> rows{
        {{"identityId", "id-c"}, {"displayName", "carol"}, {"role", "member"}, {"active", true},
         {"lastServerActivity", 1'900'000'000 - 2 * day}, {"teamIds", JsonArray{"t1"}}},
        {{"identityId", "id-a"}, {"displayName", "Alice"}, {"username", "ally"}, {"role", "owner"}, {"active", true},
         {"lastActivity", 1'900'000'000 - 40 * day}},
        {{"identityId", "id-b"}, {"role", "admin"}, {"suspended", true}, {"serverSuspended", true}},
        {{"identityId", "id-d"}, {"displayName", "Dan"}, {"role", "member"},
         {"lastServerActivity", 1'900'000'000 - 7 * day}, {"lastActivity", 1'900'000'000}, {"teamIds", JsonArray{7}}},
    };
    auto ids = [&](OrganizationMemberFilter filter) {
        // Set on the copy this lambda receives, so every case has the same two verified owners and
        // the table need not repeat them.
        filter.ownerVerified = {"id-a", "id-d"};
        QStringList result;
        for (const JsonObject& row : filterOrganizationMembers(rows, filter, now))
            result.append(row.value("identityId").toText());
        // Joining the ids checks selection and order in one comparison.
        return result.join(',');
    };
    struct Case {
        const char* name;
        OrganizationMemberFilter filter;
        const char* expected;
    };
    auto filter = [](auto edit) {
        OrganizationMemberFilter f;
        edit(f);
        return f;
    };
    // Names sort without regard to case: by character codes "Dan" would come before "carol". The
    // search "  ALL " becomes "all", which is found in "ally" but not in "Alice". In the activity
    // sort id-c, two days old, precedes id-d, which would lead if its newer lastActivity counted.
    // Roles and statuses sort alphabetically: admin, member, owner, and active, removed,
    // suspended.
    const Case cases[] = {
        {"by name, identity ID where there is none", {}, "id-a,id-c,id-d,id-b"},
        {"search in username, trimmed and lower-cased", filter([](auto& f) { f.search = "  ALL "; }), "id-a"},
        {"search in identity ID", filter([](auto& f) { f.search = "id-b"; }), "id-b"},
        {"role", filter([](auto& f) { f.role = "member"; }), "id-c,id-d"},
        {"status", filter([](auto& f) { f.status = "removed"; }), "id-d"},
        {"server-blocked", filter([](auto& f) { f.status = "server-blocked"; }), "id-b"},
        {"verified", filter([](auto& f) { f.verification = "verified"; }), "id-a,id-d"},
        {"unverified", filter([](auto& f) { f.verification = "unverified"; }), "id-c,id-b"},
        {"team, a team id that is not text matching none", filter([](auto& f) { f.team = "t1"; }), "id-c"},
        {"never", filter([](auto& f) { f.activity = "never"; }), "id-b"},
        {"recent: the server's activity wins, seven days still recent", filter([](auto& f) { f.activity = "recent"; }),
         "id-c,id-d"},
        {"inactive", filter([](auto& f) { f.activity = "inactive"; }), "id-a"},
        {"activity sort, none last", filter([](auto& f) { f.sort = "activity"; }), "id-c,id-d,id-a,id-b"},
        {"role sort", filter([](auto& f) { f.sort = "role"; }), "id-b,id-c,id-d,id-a"},
        {"status sort, ties by identity ID", filter([](auto& f) { f.sort = "status"; }), "id-a,id-c,id-d,id-b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ids(c.filter), QString::fromLatin1(c.expected)) << c.name;
}

}  // namespace
}  // namespace quorvane::test
