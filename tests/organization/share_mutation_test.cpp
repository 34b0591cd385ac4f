// Signed sharing mutations end to end: which statements are signed on the authority base (and
// how the base and "scopeId" are merged into the data), the revocation and self-exclusion that
// are recorded in the saved trust document before the post so that a failed post leaves them,
// and a lock while the statement is being signed, after which nothing is posted.

#include "tests/organization/sharing_road_fixture.h"

#include "app/organization/authority/organization_authority.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/sharing/member_directory.h"
#include "app/organization/sharing/share_mutation.h"

namespace quorvane::test {
namespace {

using namespace OrganizationSharing;

class ShareMutationTest : public SharingRoadTest {
public:
    QString mutate(const QString& path, const QString& operation, const JsonObject& data,
                   std::optional<QString> code = std::nullopt)
    {
        return failureOf(shareMutation(connections(), organization, path, operation, data, std::move(code)));
    }

    // The data of the statement last posted with `operation`.
    JsonObject postedData(const QString& operation)
    {
        const std::optional<zrtest::LoggedRequest> posted = server->inspect().lastSigned(operation);
        return posted ? posted->signedPayload.value("data").toObject() : JsonObject();
    }
    QString postedToken(const QString& operation)
    {
        const std::optional<zrtest::LoggedRequest> posted = server->inspect().lastSigned(operation);
        return posted ? strictJsonDecodeUtf8(posted->body)["signed"].toText() : QString();
    }

    // The trust document as saved, read back after a lock.
    JsonObject savedTrust()
    {
        connections().lock(*organization);
        // The ended session's revocation reaches the server before a new one opens.
        waitUntil([&] { return !organization->revokePending; });
        organization = &unlock(orgDeviceId());
        run(OrganizationTrust::loadTrust(connections(), organization));
        return *organization->trust;
    }
};

TEST_F(ShareMutationTest, JournaledOperationsAreSignedOnTheAuthorityBaseAndOthersWithTheirDataOnly)
{
    const JsonObject data{{"id", "s1"}, {"authorityRevision", 99}, {"epoch", 1}};
    struct Case {
        const char* name;
        QString path;
        QString operation;
        bool enforced;  // the server enforces authority protocol 3
        QList<QString> keys;
    };
    const Case cases[] = {
        {"an acceptance", "/v1/grants/accept", "grant.accept", false, {"id", "authorityRevision", "epoch", "scopeId"}},
        {"a revocation", "/v1/grants/revoke", "grant.revoke", false,
         {"id", "authorityRevision", "epoch", "authorityPrevious", "scopeId"}},
        {"a revocation under protocol 3", "/v1/grants/revoke", "grant.revoke", true,
         {"id", "authorityRevision", "epoch", "authorityPrevious", "authorityProtocol", "scopeId"}},
    };
    for (const Case& c : cases) {
        server->journals().setFields(kOrganizationId, JsonObject{{"authorityProtocol3Enforced", c.enforced}});
        server->faults().on(match("POST", c.path.toStdString())).reply(200, JsonObject{{"ok", true}});
        EXPECT_EQ(mutate(c.path, c.operation, data), "") << c.name;
        const JsonObject signedData = postedData(c.operation);
        EXPECT_EQ(signedData.keys(), c.keys) << c.name;
        EXPECT_EQ(signedData.value("scopeId"), JsonValue(kOrganizationId)) << c.name;
        // The caller's own authorityRevision stands only where no base is added.
        EXPECT_EQ(signedData.value("authorityRevision"),
                  JsonValue(c.operation == "grant.accept" ? qint64(99) : server->journals().revision(kOrganizationId)))
            << c.name;
        if (c.enforced) {
            EXPECT_EQ(signedData.value("authorityProtocol"), JsonValue(3)) << c.name;
        }
    }
}

TEST_F(ShareMutationTest, ARevocationAndASelfExclusionAreSavedBeforeThePostAndSurviveItsFailure)
{
    server->faults().on(match("POST", "/v1/grants/revoke")).reply(503, JsonObject{{"error", "unavailable"}});
    EXPECT_EQ(mutate("/v1/grants/revoke", "grant.revoke", {{"id", "s-revoked"}}), QStringLiteral("Server request failed: unavailable (503)"));
    const QString revocation = postedToken("grant.revoke");
    ASSERT_FALSE(revocation.isEmpty());
    EXPECT_EQ(savedTrust().value("revoked")["s-revoked"]["proof"], JsonValue(revocation));
    EXPECT_EQ(organization->trust->value("revoked")["s-revoked"]["certificate"], JsonValue(certificate()));

    server->faults().on(match("POST", "/v1/organizations/access-revoke")).reply(503, JsonObject{{"error", "unavailable"}});
    EXPECT_EQ(mutate("/v1/organizations/access-revoke", "organization.access-revoke",
                     {{"identityId", peerId()}, {"resourceId", kRootGroup}}, nextCode()),
              QStringLiteral("Server request failed: unavailable (503)"));
    const QString exclusion = postedToken("organization.access-revoke");
    ASSERT_FALSE(exclusion.isEmpty());
    EXPECT_TRUE(savedTrust().value("localExclusions").toObject().contains(exclusion));
    // The code travels beside the statement, never inside it.
    EXPECT_FALSE(postedData("organization.access-revoke").contains("code"));
}

// A security statement past the size the authorization allows is refused once signed, before
// anything of it is kept or posted.
TEST_F(ShareMutationTest, ASecurityStatementPastItsLimitIsNeitherKeptNorPosted)
{
    run(OrganizationTrust::loadAuthorization(connections(), organization));
    const qint64 limit = OrganizationAuthority::securityStatementLimit(*organization);
    EXPECT_EQ(mutate("/v1/grants/revoke", "grant.revoke", {{"id", "s-large"}, {"note", QString(limit, QLatin1Char('a'))}}),
              QStringLiteral("SECURITY: A grant.revoke statement must stay within %1 bytes so it cannot spend the "
                             "containment reserve")
                  .arg(limit));
    EXPECT_EQ(server->inspect().count("POST", "/v1/grants/revoke"), 0);
    EXPECT_FALSE(organization->trust->value("revoked").toObject().contains("s-large"));
}

// While the security policy waits for the authorization upgrade, a statement that is no
// containment is not signed.
TEST_F(ShareMutationTest, AStatementThatIsNoContainmentWaitsForTheAuthorizationUpgrade)
{
    journalStatement("organization.security-policy", {{"baseRevision", 0}, {"twoPersonApproval", true}});
    run(OrganizationTrust::loadAuthorization(connections(), organization));
    const qsizetype signatures = nativeOps.count("remote_sign");
    EXPECT_EQ(mutate("/v1/grants/accept", "grant.accept", {{"id", "s1"}, {"epoch", 1}}),
              "An owner must open Organization administration → Overview → Review authorization upgrade, or complete an "
              "approved security-policy update, before new changes or sharing. Suspending a member, blocking a device, "
              "revoking access and transferring custody stay available. Existing vault history remains readable.");
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
    EXPECT_EQ(server->inspect().count("POST", "/v1/grants/accept"), 0);
}

TEST_F(ShareMutationTest, ALockWhileTheStatementIsSignedPostsNothing)
{
    run(OrganizationVerification::loadMembers(connections(), organization));
    const JsonObject row = organization->members.last().toObject();
    whileNative["remote_sign"] = [&] { connections().lock(*organization); };
    EXPECT_EQ(failureOf(OrganizationVerification::verifyMember(connections(), organization, row, "Sam", "sam", true,
                                                               nextCode())),
              QStringLiteral("Organization locked during operation"));
    waitUntil([&] { return !organization->revokePending; });
    EXPECT_EQ(server->inspect().count("POST", "/v1/memberships/verify"), 0);
    EXPECT_TRUE(server->inspect().memberVerification(kOrganizationId, peerId()).isNull());
}

}  // namespace
}  // namespace quorvane::test
