// Signed management changes end to end: this identity owns the seeded organization and signs with
// its organization device. Every refusal comes before signing and leaves nothing posted and no
// exclusion behind; a removal, suspension or revocation is kept as a pending exclusion, and a
// policy as the pending cutover, before the post, so they hold when the server then refuses.

#include "tests/organization/organization_road_fixture.h"
#include "tests/organization/peer_identity.h"

#include "app/organization/authority/governance_approvals.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/rules/authority_pinning.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/management/organization_management_api.h"

namespace quorvane::test {
namespace {

class ManagementChangesTest : public OrganizationRoadTest {
public:
    // The device enrolled for this identity. Its id opens the session and its certificate
    // accompanies the statements that journalStatement signs.
    JsonObject device;
    // Points at the access returned by unlock. Its trust document can be absent after a lock, so
    // code that runs across a session change must check it before reading exclusions.
    OrganizationAccess* organization = nullptr;
    PeerIdentity member;  // a plain member of the organization, in the journal and the directory
    QString memberId;

    // The order matters: the device must exist before it can unlock the organization, and the
    // trust document is loaded before the authority is pinned in it. Admitting the member writes
    // the first statement, so every test starts with the server journal at revision 1.
    void SetUp() override
    {
        OrganizationRoadTest::SetUp();
        device = registerOrganizationDevice();
        organization = &unlock(device.value("deviceId").toText());
        run(OrganizationTrust::loadTrust(connections(), organization));
        run(OrganizationTrust::trustAuthority(connections(), organization, identityId()));
        memberId = member.identity.identityId;
        admit(member, "member");
    }

    // An account with a registered device on the server for `peer`.
    void enrol(const PeerIdentity& peer)
    {
        // The account comes first, then its device, whose certificate is made for this server's
        // origin.
        server->seed().account(peer.identity.identityId, peer.identity.text);
        server->seed().device(peer.identity.identityId, peer.deviceId, peer.certificate(server->origin()));
    }

    // `peer` registered and made a member in `role`, on the server and in the journal.
    void admit(const PeerIdentity& peer, const QString& role)
    {
        // Writes the same role to the directory and to the journal. Tests that want the two to
        // differ use only one of the steps.
        enrol(peer);
        server->seed().member(kOrganizationId, peer.identity.identityId, role);
        journalStatement("membership.change", {{"identityId", peer.identity.identityId}, {"role", role}});
    }

    // A new object for each call. Loaded members and the verified journal still carry over from
    // one call to the next, as confirmed() relies on when it refreshes through one object and
    // reads through another.
    OrganizationManagementApi api() { return OrganizationManagementApi(connections(), *organization); }

    // Journals `operation` at the server journal's current position, signed by this identity's
    // organization device or by `peer`.
    void journalStatement(const QString& operation, JsonObject data, const PeerIdentity* peer = nullptr)
    {
        // Read from the server each time, so a statement chains correctly after changes that were
        // posted as well as after seeded ones.
        const JsonArray statements = server->inspect().journal(kOrganizationId);
        data.insert("scopeId", kOrganizationId);
        // The position is the number of statements already there. After SetUp it is 1, and the
        // previous hash is then that of the member's admission. An empty journal gives 0 and a
        // null previous hash.
        data.insert("authorityRevision", qint64(statements.size()));
        data.insert("authorityPrevious", statements.isEmpty()
                                             ? JsonValue()
                                             : JsonValue(authorityProofHash(statements.last()["proof"].toText())));
        if (peer) {
            // A peer signs with its own key and certificate, which lets a test journal what
            // another owner did.
            server->journals().append(kOrganizationId, peer->sign(server->origin(), operation, data),
                                      peer->certificate(server->origin()));
            return;
        }
        // The statement goes straight into the server journal, past the checks of the management
        // code. That is how the tests build histories that mutate would refuse.
        server->journals().append(kOrganizationId, signedBody(operation, data, device).value("signed").toText(),
                                  device.value("certificate").toText());
    }

    JsonObject exclusions() const
    {
        // A key that is absent or holds something else reads as no exclusions. The trust document
        // itself must be present, since it is dereferenced unchecked.
        const JsonValue map = organization->trust->value("localExclusions");
        return map.isObject() ? map.toObject() : JsonObject();
    }

    // The binding of `identityId` as the confirmation dialog takes it: after a fresh member load.
    IdentityConsent confirmed(const QString& identityId)
    {
        // The refresh comes first, because the binding describes the member as last loaded and a
        // change made since would be refused as a changed member.
        run(api().refreshMembers());
        return {{identityId, api().identityBinding(identityId)}};
    }

    // Turns the outcome into one comparable text, empty for success. An exception of any other
    // kind is not caught and surfaces in the test.
    static QString describe(std::exception_ptr failure)
    {
        if (!failure)
            return {};
        try {
            std::rethrow_exception(failure);
        } catch (const RemoteFailure& refusal) {
            // A server refusal reads as status and code: a 500 reply whose error is x becomes "500
            // x". Local refusals give their plain message, so the two cannot be mixed up in an
            // expectation.
            return QString::number(refusal.status()) + QLatin1Char(' ') + refusal.code();
        } catch (const QuorvaneError& error) {
            return error.message();
        }
    }

    QString mutate(const QString& operation, const JsonObject& data, ManagementMutation options = {})
    {
        // The temporary api object lives until the end of this statement, and waitFor finishes the
        // whole operation before that. Each call takes a new code.
        return describe(QCoro::waitFor(settle(api().mutate(operation, data, nextCode(), std::move(options)))).failure);
    }
};

TEST_F(ManagementChangesTest, EveryRefusalComesBeforeSigningAndPostsNothing)
{
    // The member holds custody of the top group, with r-child placed below it. This is what makes
    // the removal and both revocations in the table collide with a current custodian.
    server->seed().administrationResource(kOrganizationId, {{"id", "r-top"}, {"custodianId", memberId}});
    server->seed().administrationResource(kOrganizationId, {{"id", "r-child"}, {"parentId", "r-top"}});
    server->seed().administrationResource(kOrganizationId, {{"id", "r-held"}, {"custodianId", memberId}, {"deleted", true}});
    // A team made by an identity whose late acceptance was refused: the journal ignores it, and
    // it may only be retired, emptied, at the revision the server reports.
    const PeerIdentity late;
    // Enrolled but not admitted: this identity has an account and a device, and its only way into
    // the organization is the expired invitation.
    enrol(late);
    journalStatement("invitation.create", {{"id", "i-late"}, {"role", "member"}, {"recipientId", late.identity.identityId},
                                           {"expires", QDateTime::currentSecsSinceEpoch() - 3600}});
    journalStatement("invitation.accept", {{"id", "i-late"}}, &late);
    // Signed by the refused identity, so the journal ignores the team, yet its id is known as an
    // ignored one. Only such a team can reach the retirement rules tested below.
    journalStatement("organization.team.update",
                     {{"id", "t-ignored"}, {"name", "Theirs"}, {"baseRevision", 0}, {"memberIds", JsonArray{memberId}}}, &late);
    struct Case {
        const char* name;
        const char* operation;
        JsonObject data;
        // None passes no binding, Confirmed passes a freshly loaded one, and Stale passes a
        // binding whose text was altered.
        enum { None, Confirmed, Stale } consent;
        QString sentence;
    };
    // Appended to most sentences. The custody refusals, the suspension, the changed member, the
    // unknown approval and the server upgrade carry their own endings.
    const QString notSigned = QStringLiteral("; no statement was signed.");
    // The three retirement cases share this text: one keeps a member, one gives revision 2.5 and
    // one gives -1. In the first the revision is a whole number, in the other two the membership
    // is empty, so each breaks one rule.
    const QString retirementOnly = "Retiring this team may only sign an empty membership at the revision the server "
                                   "reports. Refresh the organization" + notSigned;
    // The journal holds no team t1, which counts as revision 0. The first case fails on its 5,
    // while the second gives the right 0 and fails for want of memberIds, with the same sentence.
    // The last policy also names the right revision 0, so it gets past that check and stops at the
    // server that does not advertise enforcement.
    const Case cases[] = {
        {"team at another revision", "organization.team.update",
         {{"id", "t1"}, {"name", "Ops"}, {"memberIds", JsonArray()}, {"baseRevision", 5}}, Case::None,
         "This team changed in the verified organization journal (revision 0). Refresh the organization and review it "
         "again" + notSigned},
        {"team without a member list", "organization.team.update", {{"id", "t1"}, {"baseRevision", 0}}, Case::None,
         "This team changed in the verified organization journal (revision 0). Refresh the organization and review it "
         "again" + notSigned},
        {"retirement of an ignored team that keeps members", "organization.team.update",
         {{"id", "t-ignored"}, {"deleted", true}, {"memberIds", JsonArray{memberId}}, {"baseRevision", 3}}, Case::None,
         retirementOnly},
        {"retirement of an ignored team at a fractional revision", "organization.team.update",
         {{"id", "t-ignored"}, {"deleted", true}, {"memberIds", JsonArray()}, {"baseRevision", 2.5}}, Case::None,
         retirementOnly},
        {"retirement of an ignored team at a negative revision", "organization.team.update",
         {{"id", "t-ignored"}, {"deleted", true}, {"memberIds", JsonArray()}, {"baseRevision", -1}}, Case::None,
         retirementOnly},
        {"policy at another revision", "organization.security-policy", {{"baseRevision", 4}}, Case::None,
         "The organization security policy changed in the verified journal (revision 0). Refresh the organization and "
         "review it again" + notSigned},
        {"suspension of an identity the journal lacks", "organization.member-security",
         {{"identityId", "someone-else"}, {"suspended", true}, {"incidentId", "i-1"}}, Case::None,
         "SECURITY: This identity is not a current member of the verified organization journal, or its role needs an "
         "owner. No suspension was signed."},
        {"restoration of a member suspended nowhere", "organization.member-security",
         {{"identityId", memberId}, {"suspended", false}, {"incidentId", "i-1"}}, Case::None,
         "This member is not suspended in the verified organization journal. Refresh the organization" + notSigned},
        {"membership change without a reviewed identity", "membership.change", {{"identityId", memberId}, {"role", "admin"}},
         Case::None,
         "SECURITY: This membership change was not bound to the member whose identity was reviewed. Reopen the member, "
         "confirm their full Identity ID and try again" + notSigned},
        {"membership change of a member who changed", "membership.change", {{"identityId", memberId}, {"role", "admin"}},
         Case::Stale, "The selected member changed. Review and confirm their identity again."},
        {"decision on a proposal the journal lacks", "organization.approval.decide",
         {{"id", "p-unknown"}, {"baseRevision", 1}, {"targetHash", "h"}, {"approved", true}}, Case::None,
         "This approval is not in the verified organization journal. Refresh the organization."},
        {"removal of a current custodian", "membership.change", {{"identityId", memberId}, {"role", "removed"}},
         Case::Confirmed,
         "Transfer custody or suspend the member before removing a current custodian. No pending exclusion was created."},
        {"revocation below a custodian's group", "organization.access-revoke",
         {{"identityId", memberId}, {"resourceId", "r-child"}}, Case::None,
         "Transfer custody or suspend the member before revoking a current custodian. No pending exclusion was created."},
        {"revocation above a custodian's item", "organization.access-revoke",
         {{"identityId", memberId}, {"resourceId", "r-top"}}, Case::None,
         "Transfer custody or suspend the member before revoking a current custodian. No pending exclusion was created."},
        {"policy on a server that does not enforce it", "organization.security-policy", {{"baseRevision", 0}},
         Case::None,
         "Upgrade this server before upgrading organization authorization. It does not advertise enforcement of the "
         "required governance rules."},
    };
    for (const Case& c : cases) {
        ManagementMutation options;
        options.path = managementEndpoint(QString::fromLatin1(c.operation));
        if (c.consent == Case::Confirmed)
            options.identityConsent = confirmed(memberId);
        // Renames one key inside the binding, so the identity is the same but the text differs.
        // Consent is compared as a whole text and must fail on that.
        if (c.consent == Case::Stale)
            options.identityConsent = {{memberId, api().identityBinding(memberId).replace("\"active\"", "\"was\"")}};
        // Counted after the consent was prepared, so only the work done by mutate can change the
        // numbers.
        const qsizetype signatures = nativeOps.count("remote_sign");
        // The pattern matches every path, so a post to an unexpected endpoint would be noticed
        // too.
        const int posts = server->inspect().count("POST", ".*");
        EXPECT_EQ(mutate(QString::fromLatin1(c.operation), c.data, options), c.sentence) << c.name;
        EXPECT_EQ(nativeOps.count("remote_sign"), signatures) << c.name;
        EXPECT_EQ(server->inspect().count("POST", ".*"), posts) << c.name;
        // No case cleans up after itself, so an exclusion left by one would also fail the cases
        // after it.
        EXPECT_TRUE(exclusions().isEmpty()) << c.name;
    }
}

TEST_F(ManagementChangesTest, ExclusionsAndTheCutoverAreRecordedBeforeThePost)
{
    // A suspension the server refuses still leaves its exclusion pending.
    server->faults().on(match("POST", "/v1/organizations/member-security")).reply(500, JsonObject{{"error", "x"}});
    ManagementMutation options;
    options.path = managementEndpoint("organization.member-security");
    const JsonObject suspension{{"identityId", memberId}, {"suspended", true}, {"incidentId", "i-1"}, {"reason", "r"},
                                {"kind", "compromise"}};
    // The reply comes from the injected fault, which shows that the change passed all local checks
    // and reached the server.
    EXPECT_EQ(mutate("organization.member-security", suspension, options), "500 x");
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/member-security"), 1);
    // The entry outlives the refused post, so this device keeps treating the member as suspended
    // although the server did not take the statement.
    ASSERT_EQ(exclusions().size(), 1);
    // The single entry is read without naming its key. Its op and data are those of the signed
    // statement.
    const JsonObject kept = exclusions().begin()->second.toObject();
    EXPECT_EQ(kept.value("op"), JsonValue("organization.member-security"));
    EXPECT_EQ(kept.value("data")["incidentId"], JsonValue("i-1"));
    EXPECT_EQ(kept.value("data")["scopeId"], JsonValue(kOrganizationId));
    // The caller gave neither the scope nor the position. Both were added before signing, and the
    // position is 1 because the journal holds only the member's admission.
    EXPECT_EQ(kept.value("data")["authorityRevision"], JsonValue(1));

    // A policy always carries protocol 3, and its cutover is kept before the post.
    server->journals().setFields(kOrganizationId, {{"authorityProtocol3Enforced", true}});
    server->faults().on(match("POST", "/v1/organizations/governance/security-policy")).reply(500, JsonObject{{"error", "x"}});
    // No authorityProtocol is given here, so the 3 found in the signed payload was put there by
    // mutate.
    const JsonObject policy{{"baseRevision", 0}, {"twoPersonApproval", false}, {"accessReviewDays", 30}};
    EXPECT_EQ(mutate("organization.security-policy", policy), "500 x");
    // The post was answered with 500, so the cutover can only have been stored before the answer.
    ASSERT_TRUE(organization->trust->value("pendingAuthorityCutover").isObject());
    // The request log keeps the refused post as well, which makes its signed payload available
    // here.
    const std::optional<zrtest::LoggedRequest> posted = server->inspect().lastSigned("organization.security-policy");
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(posted->signedPayload.value("data")["authorityProtocol"], JsonValue(3));
    EXPECT_EQ(posted->signedPayload.value("data")["accessReviewDays"], JsonValue(30));
    // The validation's defaults are not added to what is signed.
    EXPECT_FALSE(posted->signedPayload.value("data").toObject().contains("maxTemporaryAccessHours"));
    // The code travels beside the signed text in the body and is not part of the signed data.
    EXPECT_TRUE(strictJsonDecodeUtf8(posted->body)["code"].isText());

    // Accepted: the server journals it and its answer comes back unchanged.
    const JsonObject answer = run(api().mutate("organization.security-policy", policy, nextCode()));
    EXPECT_EQ(answer.value("ok"), JsonValue(true));
    EXPECT_EQ(server->inspect().securityPolicy(kOrganizationId).value("accessReviewDays"), JsonValue(30));
}

// The session ends and a new one starts while the device signs: the change was judged in the
// session that ended, so it is neither kept as a pending exclusion nor posted in the new one.
TEST_F(ManagementChangesTest, AChangeSignedWhileTheSessionIsRenewedIsNeitherKeptNorPosted)
{
    ManagementMutation options;
    options.path = managementEndpoint("organization.member-security");
    const JsonObject suspension{{"identityId", memberId}, {"suspended", true}, {"incidentId", "i-1"}, {"reason", "r"},
                                {"kind", "compromise"}};
    const qsizetype signatures = nativeOps.count("remote_sign");
    // Runs in the middle of the signing call. The lock ends the session in which the change was
    // judged, and unlocking with the same device makes the organization usable again, so a check
    // for an open session alone would not notice the switch.
    whileNative["remote_sign"] = [this] {
        connections().lock(*organization);
        unlock(device.value("deviceId").toText());
    };
    EXPECT_EQ(mutate("organization.member-security", suspension, options), "Organization locked during operation");
    // The signature was made, so the refusal must come from a check after signing and before
    // anything is kept or posted.
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures + 1);
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/member-security"), 0);
    // A renewed session may not have loaded its trust document yet, and exclusions() would
    // dereference it. An absent document counts as nothing kept.
    EXPECT_TRUE(!organization->trust || exclusions().isEmpty());
}

TEST_F(ManagementChangesTest, ARestorationMustNameTheJournaledSuspensionIncident)
{
    // Puts incident i-1 into the journal directly, so the test controls which incident a
    // restoration has to name.
    journalStatement("organization.member-security", {{"identityId", memberId}, {"suspended", true},
                                                      {"incidentId", "i-1"}, {"reason", "r"}, {"kind", "compromise"}});
    ManagementMutation options;
    options.path = managementEndpoint("organization.member-security");
    const QString unnamed = QStringLiteral("Restoration must name the journaled suspension incident. Refresh the "
                                           "organization; no statement was signed.");
    const qsizetype signatures = nativeOps.count("remote_sign");
    // A missing incident and a wrong one are refused with the same sentence, and the one signature
    // count below covers both.
    EXPECT_EQ(mutate("organization.member-security", {{"identityId", memberId}, {"suspended", false}}, options), unnamed);
    EXPECT_EQ(mutate("organization.member-security",
                     {{"identityId", memberId}, {"suspended", false}, {"incidentId", "i-2"}}, options),
              unnamed);
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
    // Two-person approval is off here, so naming the right incident is enough and no approval is
    // asked for.
    EXPECT_EQ(mutate("organization.member-security",
                     {{"identityId", memberId}, {"suspended", false}, {"incidentId", "i-1"}}, options),
              QString());
    // The comparison also fails when the server knows no such member, since an empty optional is
    // not equal to false.
    EXPECT_EQ(server->inspect().memberSuspended(kOrganizationId, memberId), std::optional<bool>(false));
}

// An older organization where an owner was suspended without a second owner's approval: with two
// owners left, neither may be suspended or demoted until another owner repairs the policy.
TEST_F(ManagementChangesTest, AnOlderOrganizationWithUnapprovedOwnerReductionsKeepsItsLastTwoOwners)
{
    const PeerIdentity kept;
    const PeerIdentity dropped;
    // Together with this identity there are now three owners, the number needed for one to be
    // dropped and two to remain.
    for (const PeerIdentity* owner : {&kept, &dropped})
        admit(*owner, "owner");
    // The policy carries no authorityProtocol. With protocol 3 the replay would refuse the next
    // statement, since suspending one of three owners then needs a second owner's approval.
    journalStatement("organization.security-policy", {{"baseRevision", 0}, {"twoPersonApproval", true}});
    journalStatement("organization.member-security", {{"identityId", dropped.identity.identityId}, {"suspended", true},
                                                      {"incidentId", "i-0"}, {"reason", "r"}, {"kind", "compromise"}});
    // The directory has to agree with the journal, which already shows this owner as suspended.
    server->seed().suspendMember(kOrganizationId, dropped.identity.identityId);
    // Upgraded since, so that changes other than containment are signed at all; the upgrade keeps
    // the record of the unapproved reduction.
    server->journals().setFields(kOrganizationId, {{"authorityProtocol3Enforced", true}});
    // The binding revision is the number of statements before the upgrade. Those are the three
    // admissions, the policy and the suspension, so it is 5. It is read before the upgrade itself
    // is appended.
    journalStatement("organization.authorization-upgrade",
                     {{"legacyGrants", JsonArray()}, {"authorityProtocol", 3},
                      {"approvalBindingRevision", qint64(server->inspect().journal(kOrganizationId).size())}});
    const QString keptId = kept.identity.identityId;

    // Suspension, demotion and removal all end in this text, because each would leave a single
    // active owner.
    const QString refused = QStringLiteral("This older organization has unapproved owner reductions. Obtain another "
                                           "owner approval to repair its security policy before reducing the "
                                           "remaining owner quorum. No pending exclusion was created.");
    const struct {
        const char* name;
        const char* operation;
        JsonObject data;
    } cases[] = {
        {"a suspension", "organization.member-security",
         {{"identityId", keptId}, {"suspended", true}, {"incidentId", "i-1"}, {"reason", "r"}, {"kind", "compromise"}}},
        {"a demotion", "membership.change", {{"identityId", keptId}, {"role", "admin"}}},
        {"a removal", "membership.change", {{"identityId", keptId}, {"role", "removed"}}},
    };
    for (const auto& c : cases) {
        ManagementMutation options;
        options.path = managementEndpoint(QString::fromLatin1(c.operation));
        // Only a membership change is tied to a reviewed identity. Without the binding it would be
        // refused for that reason and never reach the quorum rule.
        if (QString::fromLatin1(c.operation) == "membership.change")
            options.identityConsent = confirmed(keptId);
        const qsizetype signatures = nativeOps.count("remote_sign");
        const int posts = server->inspect().count("POST", ".*");
        EXPECT_EQ(mutate(QString::fromLatin1(c.operation), c.data, options), refused) << c.name;
        EXPECT_EQ(nativeOps.count("remote_sign"), signatures) << c.name;
        EXPECT_EQ(server->inspect().count("POST", ".*"), posts) << c.name;
        EXPECT_TRUE(exclusions().isEmpty()) << c.name;
    }
    // This identity and the kept owner remain. The suspended one is still in the journal but does
    // not count as active, which is why no further reduction is allowed.
    ASSERT_EQ(organization->activeOwners.size(), 2);
    EXPECT_TRUE(organization->activeOwners.contains(keptId));
}

// Moving a boundary's key custody or its recovered ownership gives another identity the keys of
// everything below it: under two-person approval each needs an approved proposal of its own
// before anything is signed.
TEST_F(ManagementChangesTest, CustodyAndRecoveredOwnershipNeedTheirOwnTwoPersonApproval)
{
    const PeerIdentity second;
    // With two owners an approval is possible in principle, so the refusals below come from its
    // absence.
    admit(second, "owner");
    // Turned on before the upgrade that follows. Without that upgrade a two-person organization is
    // held to containment and would answer other changes with a different sentence.
    journalStatement("organization.security-policy", {{"baseRevision", 0}, {"twoPersonApproval", true}});
    server->journals().setFields(kOrganizationId, {{"authorityProtocol3Enforced", true}});
    journalStatement("organization.authorization-upgrade",
                     {{"legacyGrants", JsonArray()}, {"authorityProtocol", 3},
                      {"approvalBindingRevision", qint64(server->inspect().journal(kOrganizationId).size())}});

    // Both operations take the same fields, so one target serves the two of them.
    const JsonObject target{{"resourceId", "g1"}, {"identityId", memberId}, {"epoch", 1}, {"baseRevision", 1}};
    JsonObject unapproved = target;
    // No proposal of this id was ever journaled, so naming an approval does not help unless the
    // verified journal holds it.
    unapproved.insert("approvalId", "p-nowhere");
    for (const char* operation : {"organization.custody-reassign", "organization.recovery-ownership"}) {
        // Two operations with two forms of data give four runs.
        for (const JsonObject& data : {target, unapproved}) {
            SCOPED_TRACE(std::string(operation) + (data.contains("approvalId") ? ", unknown approval" : ", no approval"));
            ManagementMutation options;
            options.path = managementEndpoint(QString::fromLatin1(operation));
            const qsizetype signatures = nativeOps.count("remote_sign");
            const int posts = server->inspect().count("POST", ".*");
            // A missing and an unknown approval get the same sentence, so the scope trace above is
            // what tells the runs apart.
            EXPECT_EQ(mutate(QString::fromLatin1(operation), data, options),
                      QStringLiteral("SECURITY: Missing, reused or mismatched two-person approval"));
            EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
            EXPECT_EQ(server->inspect().count("POST", ".*"), posts);
        }
    }
}

// A sensitive change is signed only by an active owner of the verified journal: an owner another
// owner demoted is refused before anything is signed, even where no second owner's approval is
// asked for.
TEST_F(ManagementChangesTest, OnlyAnActiveOwnerMaySignASensitiveChange)
{
    const PeerIdentity second;
    // A second owner has to exist to sign the demotion. Since the demotion is signed by someone
    // else, it stands in the journal as another owner's decision.
    admit(second, "owner");

    // Two-person approval is off in this organization, and the policy listed here would only turn
    // it on. The owner check must therefore refuse on its own, without help from the approval
    // rule.
    const struct {
        const char* name;
        const char* operation;
        JsonObject data;
    } changes[] = {
        {"a security policy", "organization.security-policy", {{"baseRevision", 0}, {"twoPersonApproval", true}}},
        {"an owner appointment", "membership.change", {{"identityId", memberId}, {"role", "owner"}}},
        {"a custody move", "organization.custody-reassign",
         {{"resourceId", "g1"}, {"identityId", memberId}, {"epoch", 1}, {"baseRevision", 1}}},
    };
    // The second owner journals this identity's new standing, and the server's directory follows.
    const QString self = identityId();
    // Applied one after the other to the same organization, so the second takes an administrator
    // down to member. Their order in the table is part of the test.
    const struct {
        const char* name;
        std::function<void()> apply;
    } standings[] = {
        {"demoted to administrator",
         [&] {
             // Signed by the second owner through the peer argument. The directory is changed as
             // well, so that server and journal agree on the role.
             journalStatement("membership.change", {{"identityId", self}, {"role", "admin"}}, &second);
             server->seed().member(kOrganizationId, self, "admin");
         }},
        {"demoted to member",
         [&] {
             journalStatement("membership.change", {{"identityId", self}, {"role", "member"}}, &second);
             server->seed().member(kOrganizationId, self, "member");
         }},
    };
    for (const auto& standing : standings) {
        // Applied once for its three changes, which gives six refusals in all.
        standing.apply();
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(standing.name) + ", " + change.name);
            ManagementMutation options;
            options.path = managementEndpoint(QString::fromLatin1(change.operation));
            // An appointment without consent would be refused for the missing identity review,
            // which would hide the owner check.
            if (QString::fromLatin1(change.operation) == "membership.change")
                options.identityConsent = confirmed(memberId);
            const qsizetype signatures = nativeOps.count("remote_sign");
            const int posts = server->inspect().count("POST", ".*");
            // The administrator gets the same sentence as the plain member: no role below owner
            // signs these changes.
            EXPECT_EQ(mutate(QString::fromLatin1(change.operation), change.data, options),
                      QStringLiteral("An active organization owner is required"));
            EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
            EXPECT_EQ(server->inspect().count("POST", ".*"), posts);
            // Shows that the replay took the demotion, so the refusal rests on the verified
            // journal and not only on the directory.
            EXPECT_FALSE(organization->activeOwners.contains(self));
        }
    }
}

// A team is edited from the verified journal's copy, and only a team the journal ignores may be
// retired by name: the server's word for either is not enough.
TEST_F(ManagementChangesTest, TeamsAreReadAndRetiredOnlyAsTheVerifiedJournalHoldsThem)
{
    journalStatement("organization.team.update", {{"id", "t1"}, {"name", "Ops"}, {"baseRevision", 0}, {"memberIds", JsonArray{memberId}}});
    // verifiedTeam answers directly, without a request, from the authorization loaded last.
    // Without this load the new statement would not be seen.
    run(OrganizationTrust::loadAuthorization(connections(), organization));
    const JsonObject team = api().verifiedTeam("t1");
    EXPECT_EQ(team.value("memberIds"), JsonValue(JsonArray{memberId}));
    // The statement was signed against base revision 0, so the team now stands at 1, and that is
    // the number the next edit has to give.
    EXPECT_EQ(team.value("revision"), JsonValue(1));

    // These calls throw directly and are not awaited, so the message is caught here and not
    // through settle and describe.
    const auto failure = [](const auto& call) -> QString {
        try {
            call();
        } catch (const QuorvaneError& error) {
            return error.message();
        }
        return {};
    };
    EXPECT_EQ(failure([&] { api().verifiedTeam("t-server-only"); }),
              "SECURITY: This team is not in the verified organization journal. Refresh the organization; no statement "
              "was signed.");
    const QString notIgnored = "SECURITY: This team is not one the verified organization journal ignores. Refresh the "
                               "organization; no statement was signed.";
    // The first team is in force in the verified journal and the second is unknown to it. Neither
    // is ignored, so both are refused whatever retirementRevision the row claims.
    for (const JsonObject& row : {JsonObject{{"id", "t1"}, {"retirementRevision", 1}},
                                  JsonObject{{"id", "t-server-only"}, {"retirementRevision", 0}}})
        EXPECT_EQ(failure([&] { api().teamRetirement(row); }), notIgnored) << jsonEncode(row).toStdString();
}

TEST_F(ManagementChangesTest, ADecisionMustConfirmThePendingProposalAndItsExactTarget)
{
    const JsonObject target{{"scopeId", kOrganizationId}, {"identityId", memberId}, {"role", "removed"}};
    // The expiry follows the server's clock, so the proposal stays pending for as long as that
    // clock is not moved on by an hour.
    journalStatement("organization.approval.propose", {{"id", "p-1"}, {"operation", "membership.change"},
                                                       {"targetData", target},
                                                       {"expiresAt", server->clock().now() + 3600}});
    // Brings the proposal into the loaded authorization, from which verifiedApproval reads it.
    run(OrganizationTrust::loadAuthorization(connections(), organization));
    const JsonObject proposal = api().verifiedApproval("p-1");
    EXPECT_EQ(proposal.value("state"), JsonValue("pending"));
    const QString hash = proposal.value("targetHash").toText();
    // The hash covers the operation and the target, scopeId included. It can be computed again
    // from the proposal, and a decision has to repeat it exactly.
    EXPECT_EQ(hash, OrganizationSecurity::proposalTargetHash("membership.change", target));

    const QString changed = QStringLiteral("This proposal changed or its exact target was not confirmed. Refresh and "
                                           "review it again.");
    struct Case {
        const char* name;
        JsonValue baseRevision;
        JsonValue targetHash;
        QString sentence;
    };
    // The proposal stands at revision 1. The first case has the right hash but names revision 2,
    // while the others name the right revision with a wrong or null hash.
    const Case cases[] = {
        {"another revision", 2, hash, changed},
        {"another target", 1, authorityProofHash("another target"), changed},
        {"no target", 1, JsonValue(), changed},
    };
    // Taken once for all three cases, so a signature made in any of them would show.
    const qsizetype signatures = nativeOps.count("remote_sign");
    for (const Case& c : cases) {
        const JsonObject decision{{"id", "p-1"}, {"baseRevision", c.baseRevision}, {"targetHash", c.targetHash},
                                  {"approved", true}, {"reason", "ok"}};
        EXPECT_EQ(mutate("organization.approval.decide", decision), c.sentence) << c.name;
    }
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
    // The path is a pattern, so the dot is escaped to match only itself.
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/governance/approval\\.decide"), 0);

    // Once another owner decided it, the proposal is not decided again, even at its new revision.
    const PeerIdentity second;
    // The decision must come from another owner, as this identity made the proposal.
    admit(second, "owner");
    journalStatement("organization.approval.decide",
                     {{"id", "p-1"}, {"baseRevision", 1}, {"targetHash", hash}, {"approved", true}, {"reason", "ok"}},
                     &second);
    // A new load is needed because the decision was put into the server journal behind the back of
    // this session.
    run(OrganizationTrust::loadAuthorization(connections(), organization));
    const JsonObject decided = api().verifiedApproval("p-1");
    ASSERT_EQ(decided.value("state"), JsonValue("approved"));
    // Counted again so that only the late decision is measured.
    const qsizetype signaturesBeforeLate = nativeOps.count("remote_sign");
    // Uses the new revision and the right hash, so the only thing left to refuse is that the
    // proposal is no longer pending.
    EXPECT_EQ(mutate("organization.approval.decide", {{"id", "p-1"}, {"baseRevision", decided.value("revision")},
                                                      {"targetHash", hash}, {"approved", false}, {"reason", "late"}}),
              changed);
    EXPECT_EQ(nativeOps.count("remote_sign"), signaturesBeforeLate);
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/governance/approval\\.decide"), 0);
}

TEST_F(ManagementChangesTest, ARestrictedGroupEndsTheCustodianCover)
{
    // The member holds custody of the top group; the restricted group below it keeps its own keys.
    server->seed().administrationResource(kOrganizationId, {{"id", "r-top"}, {"custodianId", memberId}});
    // The restricted flag ends the reach of the custody above. In the refusal table a revocation
    // on a plain child of the same kind of group is refused.
    server->seed().administrationResource(kOrganizationId, {{"id", "r-restricted"}, {"parentId", "r-top"}, {"restricted", true}});
    // Two levels below the held group, with the restricted one between them, so a walk up the
    // parents must stop there and not go on to r-top.
    server->seed().administrationResource(kOrganizationId, {{"id", "r-inner"}, {"parentId", "r-restricted"}});
    ManagementMutation options;
    options.path = managementEndpoint("organization.access-revoke");
    EXPECT_EQ(mutate("organization.access-revoke", {{"identityId", memberId}, {"resourceId", "r-inner"}}, options), QString());
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/access-revoke"), 1);
    // The exclusion stays after the server accepted the post. It goes once a replay finds a
    // statement of the same kind in the journal.
    EXPECT_EQ(exclusions().size(), 1);
}

TEST_F(ManagementChangesTest, ChangesWithoutAPathGoToTheGovernanceEndpointOfTheirOperation)
{
    // A team unknown to the journal counts as revision 0, so this base revision passes.
    const JsonObject team{{"id", "t1"}, {"name", "Ops"}, {"memberIds", JsonArray{memberId}}, {"baseRevision", 0}};
    mutate("organization.team.update", team);
    // The last part of the operation name becomes the endpoint: organization.team.update goes to
    // governance/team.update.
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/governance/team\\.update"), 1);
    const std::optional<zrtest::LoggedRequest> posted = server->inspect().lastSigned("organization.team.update");
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(posted->signedPayload.value("data")["scopeId"], JsonValue(kOrganizationId));
    // Position 1, after the member's admission. The caller's data held no such field.
    EXPECT_EQ(posted->signedPayload.value("data")["authorityRevision"], JsonValue(1));
    // The caller's map is not changed by what is added to the signed copy.
    EXPECT_FALSE(team.contains("scopeId"));
}

TEST_F(ManagementChangesTest, IdentityBindingPinsWhatThisDeviceKnowsOfTheMember)
{
    run(api().refreshMembers());
    const QString binding = api().identityBinding(memberId);
    const JsonValue parsed = strictJsonDecode(binding);
    // The comparison includes the order of the keys. Consent is checked on the whole text, so
    // another order would make an unchanged member look changed.
    EXPECT_EQ(parsed.toObject().keys(),
              (QStringList{"identityId", "displayName", "username", "revision", "active", "suspended", "verified"}));
    EXPECT_EQ(parsed["identityId"], JsonValue(memberId));
    EXPECT_EQ(parsed["suspended"], JsonValue(false));
    EXPECT_EQ(parsed["verified"], JsonValue(false));
    // An identity nobody loaded still gets a binding, with a null display name and no failure. A
    // caller cannot take the mere existence of a binding as proof of membership.
    EXPECT_EQ(strictJsonDecode(api().identityBinding("nobody"))["displayName"], JsonValue());

    // A profile change between confirmation and signing is caught by the comparison of the whole text.
    const IdentityConsent consent{{memberId, binding}};
    // Passes first with nothing changed, so the later refusal is due to the profile alone.
    run(api().validateIdentityConsent(consent));
    // Changes the profile on the server only and nothing reloads the members here, so the
    // validation must fetch them itself to notice it.
    server->seed().memberProfile(kOrganizationId, memberId, "New Name", "new", 2);
    EXPECT_EQ(describe(QCoro::waitFor(settle(api().validateIdentityConsent(consent))).failure),
              "The selected member changed. Review and confirm their identity again.");
}

TEST_F(ManagementChangesTest, ARecoveryOfferIsAcceptedOnlyWhenItIsPendingAndAddressedHere)
{
    // No offer was seeded, so an unknown grant gets the same answer as one that is no longer open.
    EXPECT_EQ(describe(QCoro::waitFor(settle(api().acceptRecovery("no-such-grant"))).failure),
              "This recovery offer is no longer available for this identity. Refresh the organization.");
}

// An administrator contains plain members only: suspending an owner or another administrator
// takes an owner, and is refused before anything is signed.
TEST_F(ManagementChangesTest, AnAdministratorSuspendsOnlyPlainMembers)
{
    const PeerIdentity second;
    const PeerIdentity admin;
    admit(second, "owner");
    admit(admin, "admin");
    // The second owner must already be admitted to sign this. Afterwards this identity still signs
    // with its own device, but as an administrator.
    journalStatement("membership.change", {{"identityId", identityId()}, {"role", "admin"}}, &second);
    server->seed().member(kOrganizationId, identityId(), "admin");
    ManagementMutation options;
    options.path = managementEndpoint("organization.member-security");
    // The same data for every target, so only the target's role decides the outcome.
    const auto suspension = [](const QString& target) {
        return JsonObject{{"identityId", target}, {"suspended", true}, {"incidentId", "i-1"}, {"reason", "r"},
                          {"kind", "compromise"}};
    };
    for (const PeerIdentity* target : {&second, &admin}) {
        const qsizetype signatures = nativeOps.count("remote_sign");
        const int posts = server->inspect().count("POST", ".*");
        // The sentence is the one an unknown identity gets. It names both reasons, and here the
        // second one applies.
        EXPECT_EQ(mutate("organization.member-security", suspension(target->identity.identityId), options),
                  "SECURITY: This identity is not a current member of the verified organization journal, or its role "
                  "needs an owner. No suspension was signed.");
        EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
        EXPECT_EQ(server->inspect().count("POST", ".*"), posts);
        EXPECT_TRUE(exclusions().isEmpty());
    }
    // The control case: with the same signer and the same data a plain member can be suspended,
    // which shows that the administrator is not barred from suspending as such.
    EXPECT_EQ(mutate("organization.member-security", suspension(memberId), options), QString());
    EXPECT_EQ(server->inspect().memberSuspended(kOrganizationId, memberId), std::optional<bool>(true));
}

// Under two-person approval, reducing an owner while enough other owners remain to approve, and
// restoring a suspended member, each wait for another owner's approval before anything is signed.
TEST_F(ManagementChangesTest, OwnerReductionsAndRestorationsWaitForAnotherOwnersApproval)
{
    const PeerIdentity second;
    // The third owner is what lets the reduction reach the approval rule. After the second is
    // reduced, this identity and the third remain, while with only two owners the quorum rule
    // would answer instead.
    const PeerIdentity third;
    admit(second, "owner");
    admit(third, "owner");
    // Suspended in the journal and in the directory, under the incident that the restoration below
    // names. A restoration of a member who is not suspended would be refused for that reason.
    journalStatement("organization.member-security", {{"identityId", memberId}, {"suspended", true},
                                                      {"incidentId", "i-1"}, {"reason", "r"}, {"kind", "compromise"}});
    server->seed().suspendMember(kOrganizationId, memberId);
    journalStatement("organization.security-policy", {{"baseRevision", 0}, {"twoPersonApproval", true}});
    server->journals().setFields(kOrganizationId, {{"authorityProtocol3Enforced", true}});
    // Journaled after the policy, since a two-person organization without it refuses changes other
    // than containment. The binding revision counts the five statements already present.
    journalStatement("organization.authorization-upgrade",
                     {{"legacyGrants", JsonArray()}, {"authorityProtocol", 3},
                      {"approvalBindingRevision", qint64(server->inspect().journal(kOrganizationId).size())}});
    const QString secondId = second.identity.identityId;
    const struct {
        const char* name;
        const char* operation;
        JsonObject data;
        // The identity whose binding goes with the change, empty where none is needed. Of these
        // cases only the demotion is a membership change.
        QString consent;
    } cases[] = {
        {"an owner's demotion", "membership.change", {{"identityId", secondId}, {"role", "admin"}}, secondId},
        {"an owner's suspension", "organization.member-security",
         {{"identityId", secondId}, {"suspended", true}, {"incidentId", "i-2"}, {"reason", "r"}, {"kind", "compromise"}},
         {}},
        {"a member's restoration", "organization.member-security",
         {{"identityId", memberId}, {"suspended", false}, {"incidentId", "i-1"}}, {}},
    };
    for (const auto& c : cases) {
        ManagementMutation options;
        options.path = managementEndpoint(QString::fromLatin1(c.operation));
        if (!c.consent.isEmpty())
            options.identityConsent = confirmed(c.consent);
        const qsizetype signatures = nativeOps.count("remote_sign");
        const int posts = server->inspect().count("POST", ".*");
        // None of the cases names an approvalId, so each stops at the missing approval.
        EXPECT_EQ(mutate(QString::fromLatin1(c.operation), c.data, options),
                  QStringLiteral("SECURITY: Missing, reused or mismatched two-person approval"))
            << c.name;
        EXPECT_EQ(nativeOps.count("remote_sign"), signatures) << c.name;
        EXPECT_EQ(server->inspect().count("POST", ".*"), posts) << c.name;
        // An owner's suspension would normally be kept as pending before the post. Without the
        // approval it must not get that far, or this device would exclude the owner on one
        // person's word.
        EXPECT_TRUE(exclusions().isEmpty()) << c.name;
    }
}

// An organization that turned on two-person approval before its authority upgrade signs only
// containment until an owner upgrades it: other changes are refused before signing.
TEST_F(ManagementChangesTest, BeforeTheUpgradeATwoPersonOrganizationSignsOnlyContainment)
{
    // The policy carries no authorityProtocol and no upgrade statement follows, which is the state
    // that limits the organization to containment.
    journalStatement("organization.security-policy", {{"baseRevision", 0}, {"twoPersonApproval", true}});
    const QString upgradeFirst = QStringLiteral(
        "An owner must open Organization administration → Overview → Review authorization upgrade, or complete an "
        "approved security-policy update, before new changes or sharing. Suspending a member, blocking a device, "
        "revoking access and transferring custody stay available. Existing vault history remains readable.");
    const qsizetype signatures = nativeOps.count("remote_sign");
    const int posts = server->inspect().count("POST", ".*");
    // A new team at base revision 0 is posted in an organization without this policy, so the data
    // itself is not what is refused here.
    EXPECT_EQ(mutate("organization.team.update",
                     {{"id", "t1"}, {"name", "Ops"}, {"memberIds", JsonArray{memberId}}, {"baseRevision", 0}}),
              upgradeFirst);
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
    EXPECT_EQ(server->inspect().count("POST", ".*"), posts);

    // Containment stays available.
    ManagementMutation options;
    options.path = managementEndpoint("organization.member-security");
    // The same session may still sign a suspension, so the limit depends on the kind of change and
    // not on the signer.
    EXPECT_EQ(mutate("organization.member-security", {{"identityId", memberId}, {"suspended", true}, {"incidentId", "i-1"},
                                                      {"reason", "r"}, {"kind", "compromise"}},
                     options),
              QString());
}

// A policy is validated before it is signed: a field of the wrong type or out of its bounds, or
// another protocol marker, leaves nothing signed, no cutover and nothing posted.
TEST_F(ManagementChangesTest, AnInvalidSecurityPolicyIsRefusedBeforeSigning)
{
    // Set so that the server advertises enforcement. Otherwise a policy could be refused for that
    // reason and the field checks would not show.
    server->journals().setFields(kOrganizationId, {{"authorityProtocol3Enforced", true}});
    // Each policy holds a single bad field. The numbers lie just outside a bound: 0 review days,
    // 11 custodians, and 8761 hours, one more than the 8760 hours of 365 days.
    const struct {
        const char* name;
        JsonObject policy;
        QString failure;
    } cases[] = {
        {"a flag as text", {{"twoPersonApproval", "yes"}}, "SECURITY: Invalid security policy field twoPersonApproval"},
        {"a flag as null", {{"requireTemporaryAccess", nullptr}},
         "SECURITY: Invalid security policy field requireTemporaryAccess"},
        {"no review days", {{"accessReviewDays", 0}}, "SECURITY: Invalid security policy field accessReviewDays"},
        {"a temporary access over a year", {{"maxTemporaryAccessHours", 8761}},
         "SECURITY: Invalid security policy field maxTemporaryAccessHours"},
        {"eleven custodians", {{"minimumRecoveryCustodians", 11}},
         "SECURITY: Invalid security policy field minimumRecoveryCustodians"},
        {"another protocol", {{"authorityProtocol", 2}}, "SECURITY: Invalid security policy protocol marker"},
    };
    for (const auto& c : cases) {
        // The table entry is constant, so the base revision goes into a copy. The value 0 is the
        // current one and cannot cause the refusal.
        JsonObject policy = c.policy;
        policy.insert("baseRevision", 0);
        const qsizetype signatures = nativeOps.count("remote_sign");
        const int posts = server->inspect().count("POST", ".*");
        EXPECT_EQ(mutate("organization.security-policy", policy), c.failure) << c.name;
        EXPECT_EQ(nativeOps.count("remote_sign"), signatures) << c.name;
        EXPECT_EQ(server->inspect().count("POST", ".*"), posts) << c.name;
        // Nothing resets the trust document between cases, so a cutover stored by one would stay
        // visible in the next.
        EXPECT_FALSE(organization->trust->value("pendingAuthorityCutover").isObject()) << c.name;
    }
}

// A security statement stays within the size the server reserves for containment: a suspension
// whose statement would pass it is refused after signing but before it is kept or posted.
TEST_F(ManagementChangesTest, ASecurityStatementOverItsSizeIsNeitherKeptNorPosted)
{
    ManagementMutation options;
    options.path = managementEndpoint("organization.member-security");
    // The reason alone is as long as the whole statement may be. With the other fields around it
    // the statement is certain to pass the limit.
    const JsonObject suspension{{"identityId", memberId}, {"suspended", true}, {"incidentId", "i-1"},
                                {"reason", QString(OrganizationAuthority::kSecurityStatementCeiling, QLatin1Char('r'))}, {"kind", "compromise"}};
    EXPECT_EQ(mutate("organization.member-security", suspension, options),
              QStringLiteral("SECURITY: A organization.member-security statement must stay within %1 bytes so it cannot "
                             "spend the containment reserve")
                  .arg(OrganizationAuthority::kSecurityStatementCeiling));
    // No signature count is compared here, because the size is judged on the signed statement.
    // What matters is that neither the post nor the pending exclusion follows.
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/member-security"), 0);
    EXPECT_TRUE(exclusions().isEmpty());
}

}  // namespace
}  // namespace quorvane::test
