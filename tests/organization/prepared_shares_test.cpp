// The prepared-share rules that read only the trust document: the team binding, the committed
// test, and the refusal of a personal share whose access end already passed before anything is
// signed.

#include "tests/organization/workspace_fixture.h"

#include "app/core/domain.h"
#include "app/core/security.h"
#include "app/organization/sharing/prepared_shares.h"

namespace quorvane::test {
namespace {

// Hands shares and rotation jobs to OrganizationSharing functions, directly or through the
// workspace's trust document, and reads the outcome from the return value, the failure text or the
// changed job. SetUp lays down a trust document that names this identity as the authority, and
// share() builds the one share that the table rows vary. Rows of a table run against the same
// workspace, so a test that keeps its job under "rotation" writes it anew before each call.
class PreparedSharesTest : public WorkspaceTest {
public:
    void SetUp() override
    {
        WorkspaceTest::SetUp();
        workspace->trust = JsonObject{{"authority", identityId()}, {"roots", JsonObject()}, {"resources", JsonObject()},
                                      {"revoked", JsonObject()}};
    }

    // Lays extra over the defaults: a key already there is replaced, a new one is added. The tests
    // lean on the defaults: a team must list "kim" for the binding to pass, and a proof must name
    // "share-1" and root "x" to count for this share.
    JsonObject share(const JsonObject& extra = {})
    {
        JsonObject map{{"id", "share-1"},       {"scopeId", workspace->organizationId},
                       {"resourceId", "x"},     {"senderId", identityId()},
                       {"recipientId", "kim"},  {"rights", JsonArray{"read"}}};
        for (const auto& [key, value] : extra)
            map.insert(key, value);
        return map;
    }
};

TEST_F(PreparedSharesTest, TheTeamBindingHoldsOnlyForTheConfirmedRevisionWithTheRecipientInTheTeam)
{
    // kim is in t1 and t3 but not in t2. The t3 row asks for the current revision 2 with kim still
    // listed, so only the deleted mark can cause its refusal.
    workspace->trust->insert("authorityJournal",
                             JsonObject{{"teams", JsonObject{{"t1", JsonObject{{"revision", 4}, {"memberIds", JsonArray{"kim"}}}},
                                                             {"t2", JsonObject{{"revision", 1}, {"memberIds", JsonArray{"sam"}}}},
                                                             {"t3", JsonObject{{"revision", 2},
                                                                               {"memberIds", JsonArray{"kim"}},
                                                                               {"deleted", true}}}}}});
    const QString changed = QString::fromLatin1(OrganizationSharing::kTeamChanged);
    const QString left = QString::fromLatin1(OrganizationSharing::kTeamLeft);
    struct Case {
        const char* name;
        JsonObject extra;
        QString failure;
    };
    // With t1 at revision 4, a share confirmed at 4 passes and one at 3 fails as changed; a team
    // without a revision fails the same way instead of being let through. A null teamId counts as
    // no team. The t2 row gives the current revision, so membership alone decides there.
    const Case cases[] = {
        {"no team", {}, QString()},
        {"a null team", {{"teamId", nullptr}}, QString()},
        {"the confirmed revision", {{"teamId", "t1"}, {"teamRevision", 4}}, QString()},
        {"an older revision", {{"teamId", "t1"}, {"teamRevision", 3}}, changed},
        {"no revision", {{"teamId", "t1"}}, changed},
        {"a team without the recipient", {{"teamId", "t2"}, {"teamRevision", 1}}, left},
        {"a deleted team", {{"teamId", "t3"}, {"teamRevision", 2}}, left},
        {"an unknown team", {{"teamId", "t9"}, {"teamRevision", 1}}, left},
    };
    for (const Case& c : cases) {
        // Stays empty when nothing is thrown, which is what the rows without a failure expect.
        // Only StateError is turned into text; an exception of another kind leaves the loop and
        // fails the test.
        QString failure;
        try {
            OrganizationSharing::requireCurrentPreparedTeam(*workspace, share(c.extra));
        } catch (const StateError& error) {
            failure = error.message();
        }
        EXPECT_EQ(failure, c.failure) << c.name;
    }
}

TEST_F(PreparedSharesTest, AShareIsCommittedOnceItsRotationDidAnythingThatNamesIt)
{
    const PeerIdentity signer;
    const qint64 now = store->security().serverNow(server->origin()).toSecsSinceEpoch();
    // The signer is a fresh identity with no tie to the workspace, yet its statement counts in the
    // rows below: there the operation, the share id and the root id decide.
    const auto proof = [&](const QString& op, const QString& shareId, const QString& rootId) {
        return JsonObject{{"proof", crypto::signStatement(signer.device,
                                                          crypto::StatementClaims{signer.identity.identityId,
                                                                                  signer.deviceId, server->origin(), now,
                                                                                  now + 600, newId(), op,
                                                                                  JsonObject{{"shareId", shareId},
                                                                                             {"shareRootId", rootId}}})}};
    };
    const JsonObject naming = proof("keys.rotate", "share-1", "x");
    const JsonObject byEpoch{{"epochProof", naming.value("proof")}};
    struct Case {
        const char* name;
        JsonObject job;
        bool committed;
    };
    // An empty completed map is no sign of a commit, and a proof that cannot be read counts as
    // none, without an error. A completed item without a share gives false too. The last three
    // rows each differ from the matching proof in one value, share-2, root y or resource.write, so
    // all three have to match.
    const Case cases[] = {
        {"no share", JsonObject{{"completed", JsonObject{{"x", JsonObject()}}}}, false},
        {"a fresh share", JsonObject{{"share", share()}}, false},
        {"a share marked prepared", JsonObject{{"share", share({{"prepared", true}})}}, true},
        {"a completed item", JsonObject{{"share", share()}, {"completed", JsonObject{{"x", JsonObject()}}}}, true},
        {"an empty completed map", JsonObject{{"share", share()}, {"completed", JsonObject()}}, false},
        {"a signed offer", JsonObject{{"share", share()}, {"offer", JsonObject{{"signed", "t"}}}}, true},
        {"an unreadable proof", JsonObject{{"share", share()}, {"retrySource", JsonObject{{"x", JsonObject{{"proof", "??"}}}}}},
         false},
        {"a retried rotation that names it", JsonObject{{"share", share()}, {"retrySource", JsonObject{{"x", naming}}}}, true},
        {"a retained epoch that names it", JsonObject{{"share", share()}, {"retainedResources", JsonObject{{"x", byEpoch}}}},
         true},
        {"a rotation naming another share",
         JsonObject{{"share", share()}, {"retrySource", JsonObject{{"x", proof("keys.rotate", "share-2", "x")}}}}, false},
        {"a rotation naming it at another root",
         JsonObject{{"share", share()}, {"retrySource", JsonObject{{"x", proof("keys.rotate", "share-1", "y")}}}}, false},
        {"another statement naming it",
         JsonObject{{"share", share()}, {"retrySource", JsonObject{{"x", proof("resource.write", "share-1", "x")}}}}, false},
    };
    for (const Case& c : cases) {
        JsonObject job = c.job;
        EXPECT_EQ(OrganizationSharing::preparedShareCommitted(*workspace, job), c.committed) << c.name;
    }

    // A loaded item whose rotation names it.
    workspace->resources.insert("x", naming);
    // The same job gave false in the table; now the proof lies in the loaded item x. That item is
    // added only after the loop, because with it in place the fresh-share row would come out true.
    JsonObject fresh{{"share", share()}};
    EXPECT_TRUE(OrganizationSharing::preparedShareCommitted(*workspace, fresh));
    EXPECT_EQ(fresh.value("share")["prepared"], JsonValue(true)) << "remembered as prepared";
}

// Before exposed keys are replaced, a signed offer that never committed is set aside, unless it may
// still commit (signed on the present base and not lapsed): the job then pauses and says so.
TEST_F(PreparedSharesTest, AnUncommittedOfferIsSetAsideBeforeARepairUnlessItMayStillCommit)
{
    const PeerIdentity signer;
    const qint64 now = store->security().serverNow(server->origin()).toSecsSinceEpoch();
    // Issued 700 seconds ago so that the lapsed token, which ends at now - 60, still has an end
    // after its start: 640 seconds of life against 1300 for the others.
    const auto token = [&](const JsonObject& data, qint64 expiresAt) {
        return crypto::signStatement(signer.device, crypto::StatementClaims{signer.identity.identityId, signer.deviceId,
                                                                            server->origin(), now - 700, expiresAt,
                                                                            newId(), "grant.offer", data});
    };
    const QString unresolved = QString::fromLatin1(OrganizationSharing::kSettlementUnresolved);
    struct Case {
        const char* name;
        JsonObject data;
        qint64 expiresAt;
        bool setAside;
    };
    // A base of 99 is not behind the present one and -5 is. An offer that names no base is treated
    // as one that may still commit. The lapsed row sits 30 seconds beyond the half minute in its
    // name, so a second more or less cannot change its outcome.
    const Case cases[] = {
        {"signed on a present base and alive", {{"authorityRevision", 99}}, now + 600, false},
        {"without a base and alive", {}, now + 600, false},
        {"lapsed more than half a minute ago", {{"authorityRevision", 99}}, now - 60, true},
        {"signed below the present base", {{"authorityRevision", -5}}, now + 600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonObject offer{{"signed", token(c.data, c.expiresAt)}};
        // Replaces the whole job, so the backgroundPaused or retainedOffers left by the row before
        // does not carry over.
        workspace->trust->insert("rotation", JsonObject{{"share", share()}, {"offer", offer}});
        const QString failure = failureOf(OrganizationSharing::reconcileExposedRotationShare(connections(), workspace));
        const JsonValue job = workspace->trust->value("rotation");
        if (c.setAside) {
            EXPECT_EQ(failure, QString());
            EXPECT_FALSE(job.toObject().contains("offer"));
            EXPECT_EQ(job["retainedOffers"], JsonValue(JsonArray{offer}));
            EXPECT_EQ(job["share"], JsonValue(share())) << "offered again with the new keys";
        } else {
            EXPECT_EQ(failure, unresolved);
            EXPECT_EQ(job["offer"], JsonValue(offer));
            EXPECT_EQ(job["backgroundPaused"], JsonValue(true));
        }
    }
}

// A personal share checked by no one else before it is signed: an access end that passed is refused
// with a sentence, and nothing is signed or posted.
TEST_F(PreparedSharesTest, APersonalShareWhoseAccessEndPassedIsNeverSigned)
{
    // The client's view of the server clock must not move back between the end a case computes and
    // the client's check: a Date header re-estimates the offset to within a second either way, and
    // the end at this second would then lie ahead.
    server->clock().setDateHeader(zrtest::DateHeader::Missing);
    const qint64 now = store->security().serverNow(server->origin()).toSecsSinceEpoch();
    struct Case {
        const char* name;
        qint64 expiresAt;
    };
    // The end is exclusive: an end equal to the present second has already passed, not only one 60
    // seconds back.
    const Case cases[] = {{"an end in the past", now - 60}, {"an end at this second", now}};
    for (const Case& c : cases) {
        workspace->trust->insert("rotation", JsonObject{{"share", share({{"expiresAt", c.expiresAt}})}});
        // Forgets the operations recorded for the row before. The server's count is not reset, so
        // its zero covers the rows run so far.
        nativeOps.clear();
        const QString failure = failureOf(OrganizationSharing::finishPreparedShare(
            connections(), workspace, JsonObject{{"x", JsonObject{{"id", "x"}, {"epoch", 2}}}}, std::nullopt));
        EXPECT_EQ(failure, QString::fromLatin1(OrganizationSharing::kShareExpired)) << c.name;
        EXPECT_EQ(opsNamed("remote_sign"), 0) << c.name;
        EXPECT_EQ(server->inspect().count("POST", "/v1/grants"), 0) << c.name;
    }
}

}  // namespace
}  // namespace quorvane::test
