// Governance end to end against the test server: this identity owns the seeded organization and
// signs with its organization device inside an organization session. Signed removals,
// suspensions and revocations become pending local exclusions that can be retried and withdrawn;
// the approval pre-check dates a change on the server's clock; and the governance endpoints
// journal what they accept and refuse the rest the way the client reads it.

#include "tests/organization/organization_road_fixture.h"
#include "tests/organization/workspace_fixture.h"

#include "app/core/security.h"
#include "app/organization/authority/authority_journal.h"
#include "app/organization/rules/authority_pinning.h"
#include "app/organization/authority/governance_approvals.h"
#include "app/organization/rules/local_exclusions.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/authority/security_policy.h"
#include "app/sync/personal_sync.h"

namespace quorvane::test {
namespace {

// The member whom the tests restrict, promote or withdraw restrictions for. It signs nothing, so
// it needs no keys or device; tests that post a change about it first seed its membership on the
// server.
const QString kMemberId = QStringLiteral("member-identity-m");

// Sets up one owner with an open organization session and the helpers that move statements around.
// `positioned` places data at the server journal's head, `sign` signs it, and then `post` sends it
// through an endpoint while `journalStatement` appends it directly. `remember` hands a signed
// token to the client's local exclusions, and `exclusions` reads them back from the trust
// document.
class GovernanceRoadTest : public OrganizationRoadTest {
public:
    JsonObject device;  // this identity's organization device
    // Tests that lock and unlock assign this again from `unlock`, and then run `loadTrust` before
    // they read stored exclusions.
    OrganizationAccess* organization = nullptr;

    void SetUp() override
    {
        // The order matters: the device must be registered before the unlock that takes its id,
        // and the trust document must be loaded before the authority is confirmed in it and the
        // journal record is put into it.
        OrganizationRoadTest::SetUp();
        device = registerOrganizationDevice();
        organization = &unlock(orgDeviceId());
        run(OrganizationTrust::loadTrust(connections(), organization));
        // The owner confirmed its own organization's authority, as the authorization load requires.
        run(OrganizationTrust::trustAuthority(connections(), organization, identityId()));
        // Starts each test from an empty journal record for this identity and names it as the one
        // active owner. Both are set directly in the client's state, without a replay.
        setJournal(AuthorityJournal::emptyRecord(identityId()));
        organization->activeOwners = {identityId()};
    }

    QString orgDeviceId() const { return device.value("deviceId").toText(); }


    // Returns a reference into the trust document, so an edit through it changes the stored
    // record. The entry must exist, as the lookup result is used unchecked; call this before
    // "authorityJournal" is removed, not after.
    JsonObject& journal() { return organization->trust->find("authorityJournal")->toObject(); }
    void setJournal(JsonObject record) { organization->trust->insert("authorityJournal", std::move(record)); }

    // The reply of signing `operation` over `data` with the organization device.
    JsonObject sign(const QString& operation, const JsonObject& data)
    {
        // The reply holds the token under "signed". Callers either take that token out or, as
        // `post` does, add a code and send the object as a request body.
        return signedBody(operation, data, device);
    }

    // `data` for this organization at the server journal's current position.
    JsonObject positioned(JsonObject data)
    {
        // Reads the server's journal on each call. With no statements the position is 0 and the
        // previous hash is null; after three it is 3 and the hash of the third proof. Each
        // accepted statement moves the head, so call this right before signing and do not keep the
        // result across an accepted post.
        const JsonArray statements = server->inspect().journal(kOrganizationId);
        // Inserted after the caller's data, so this organization and the current position replace
        // whatever the data held for them. A test that wants an old position has to overwrite it
        // afterwards.
        data.insert("scopeId", kOrganizationId);
        data.insert("authorityRevision", qint64(statements.size()));
        data.insert("authorityPrevious", statements.isEmpty()
                                             ? JsonValue()
                                             : JsonValue(authorityProofHash(statements.last()["proof"].toText())));
        return data;
    }

    // Journals `operation` on the server at its current position, signed by this identity's
    // organization device or by `peer`; the authorization load replays it from there.
    void journalStatement(const QString& operation, const JsonObject& data, const PeerIdentity* peer = nullptr)
    {
        // Appends to the server's journal without going through an endpoint, so none of the checks
        // on codes, approvals or roles in the endpoints apply. That lets a test put the journal
        // into a state directly and leave the judgement to the client's replay.
        const JsonObject full = positioned(data);
        if (peer) {
            server->journals().append(kOrganizationId, peer->sign(server->origin(), operation, full),
                                      peer->certificate(server->origin()));
        } else {
            server->journals().append(kOrganizationId, sign(operation, full).value("signed").toText(),
                                      device.value("certificate").toText());
        }
    }

    // Moves the served journal `count` positions on with rotation fences.
    void advanceJournal(int count)
    {
        // Every pass goes through `journalStatement`, which reads the head again, so each fence
        // links to the one before it. The fences name a resource and no member, which moves the
        // position without touching anyone's role.
        for (int i = 0; i < count; ++i)
            journalStatement("keys.rotation-fence", {{"rotationId", newId()},
                                                     {"rotationHash", authorityProofHash(newId())},
                                                     {"resourceIds", JsonArray{"r-1"}}});
    }

    // Signs and posts one statement with a fresh code; the failure's "status code", or "".
    QString post(const QString& path, const QString& operation, const JsonObject& data)
    {
        // Signs first and adds the code afterwards, so the code travels beside the signed
        // statement and is not part of it. Callers get an empty text for success and otherwise
        // something like "409 policy_conflict".
        JsonObject body = sign(operation, data);
        body.insert("code", nextCode());
        OrganizationRequestOptions options;
        options.method = QStringLiteral("POST");
        options.body = body;
        return outcomeText(call(*organization, path, options));
    }

    // Turns an outcome into text that a test can compare. A remote failure gives its status and
    // code, any other error of this program gives its message, and success gives the empty text.
    // An exception of a different type passes through to the caller.
    static QString outcomeText(const Outcome<JsonObject>& outcome)
    {
        if (!outcome.failure)
            return {};
        try {
            // The failure is held as an exception pointer, and rethrowing it is how its type is
            // found. The remote failure is caught ahead of the general error because it alone
            // offers a status and a code.
            std::rethrow_exception(outcome.failure);
        } catch (const RemoteFailure& failure) {
            return QString::number(failure.status()) + QLatin1Char(' ') + failure.code();
        } catch (const QuorvaneError& error) {
            return error.message();
        }
    }

    QString remember(const QString& operation, const QString& token)
    {
        // The usual case, a statement signed by this identity's own device. The longer form below
        // takes another certificate for statements that a peer signed.
        return remember(operation, token, device.value("certificate"));
    }

    QString remember(const QString& operation, const QString& token, const JsonValue& certificate)
    {
        // Gives the refusal's text, or an empty text when the call succeeds. An empty text does
        // not mean that something was recorded: a statement that restricts nobody is passed over
        // without an error.
        return failureOf(OrganizationSecurity::rememberSignedExclusion(connections(), organization, operation, token,
                                                                       certificate));
    }

    JsonObject exclusions() const
    {
        // An absent entry, or one that is not a map, reads as no exclusions. The result is a copy,
        // so a test can keep it and compare it with what a later session loads.
        const JsonValue map = organization->trust->value("localExclusions");
        return map.isObject() ? map.toObject() : JsonObject();
    }
};

// --- Local exclusions ----------------------------------------------------------------------------

TEST_F(GovernanceRoadTest, SignedRemovalsSuspensionsAndRevocationsBecomePendingLocalExclusions)
{
    // A row has one of three outcomes: recorded, passed over without an error, or refused with a
    // text. `failure` and `recorded` are separate fields because the middle outcome has neither.
    struct Case {
        const char* name;
        const char* operation;
        JsonObject data;
        // Lets a row sign one operation and hand the token over under another name. Null means
        // that both are the same.
        const char* signedOperation;  // when it differs from the operation handed over
        QString failure;
        bool recorded;
        bool signedByPeer = false;  // signed by another identity's device, with its certificate
    };
    // Another identity of the organization server, whose statements verify on their own.
    PeerIdentity peer;
    // The server is told of the peer's account and device so that its statement can be verified.
    // The row signed by the peer is then refused for who signed it and not because the signer is
    // unknown.
    server->seed().account(peer.identity.identityId, peer.identity.text);
    server->seed().device(peer.identity.identityId, peer.deviceId, peer.certificate(server->origin()));
    const JsonObject base{{"scopeId", kOrganizationId}, {"identityId", kMemberId}, {"authorityRevision", 0},
                          {"authorityPrevious", nullptr}};
    // Lays the extra fields over a copy of the base, so the rows share the organization, the
    // member and position 0 and differ in the restriction itself.
    auto with = [&](JsonObject extra) {
        JsonObject data = base;
        for (const auto& [key, value] : extra)
            data.insert(key, value);
        return data;
    };
    // Without its signed revision an exclusion could not later be compared with the journal's
    // head, which is how a withdrawal is judged.
    JsonObject unpositioned = with({{"role", "removed"}});
    unpositioned.remove("authorityRevision");
    JsonObject otherScope = with({{"role", "removed"}});
    otherScope.insert("scopeId", "another-organization");
    // Three rows take something away from the member and are recorded. A change to admin, a
    // restoration and an operation on a device do not, so they are passed over. The last four are
    // refused: no position, another organization, an operation that differs from the signed one,
    // and another signer.
    const Case cases[] = {
        {"removal", "membership.change", with({{"role", "removed"}}), nullptr, {}, true},
        {"role change to admin", "membership.change", with({{"role", "admin"}}), nullptr, {}, false},
        {"suspension", "organization.member-security", with({{"suspended", true}, {"incidentId", "i"}}), nullptr, {}, true},
        {"restoration", "organization.member-security", with({{"suspended", false}}), nullptr, {}, false},
        {"access revocation", "organization.access-revoke", with({{"resourceId", "r1"}, {"note", JsonArray{1}}}),
         nullptr, {}, true},
        {"other operation", "organization.device-security", with({{"deviceId", "d"}}), nullptr, {}, false},
        {"no signed position", "membership.change", unpositioned, nullptr,
         QStringLiteral("A local exclusion must include its signed authority position"), false},
        {"another organization", "membership.change", otherScope, nullptr,
         QStringLiteral("SECURITY: The signed statement names another workspace."), false},
        {"handed over as another operation", "organization.access-revoke", with({{"role", "removed"}}),
         "membership.change", QStringLiteral("Invalid local exclusion signature"), false},
        {"signed by another identity", "membership.change", with({{"role", "removed"}}), nullptr,
         QStringLiteral("Invalid local exclusion signature"), false, true},
    };
    for (const Case& c : cases) {
        const QString signedOp = QString::fromLatin1(c.signedOperation ? c.signedOperation : c.operation);
        const QString token = c.signedByPeer ? peer.sign(server->origin(), signedOp, c.data)
                                             : sign(signedOp, c.data).value("signed").toText();
        const JsonValue certificate = c.signedByPeer ? JsonValue(peer.certificate(server->origin())) : device.value("certificate");
        // Plants an entry in the rights cache. Recording an exclusion has to clear the cache,
        // since rights worked out before the restriction would otherwise still be used.
        organization->rightsCache.insert("memo", {});
        // The rows share one trust document and the exclusions pile up, so each row is judged by
        // growth: one more when recorded, none otherwise.
        const qsizetype before = exclusions().size();
        EXPECT_EQ(remember(QString::fromLatin1(c.operation), token, certificate), c.failure) << c.name;
        EXPECT_EQ(exclusions().contains(token), c.recorded) << c.name;
        EXPECT_EQ(exclusions().size(), before + (c.recorded ? 1 : 0)) << c.name;
        if (c.recorded) {
            // Entries are keyed by the token itself. The proof and certificate are kept next to
            // the data, which gives a later withdrawal or retry what it needs to verify the
            // statement again.
            const JsonValue entry = exclusions().value(token);
            EXPECT_EQ(entry["op"], JsonValue(c.operation)) << c.name;
            EXPECT_EQ(entry["data"], JsonValue(c.data)) << c.name;
            EXPECT_EQ(entry["proof"], JsonValue(token)) << c.name;
            EXPECT_EQ(entry["certificate"], device.value("certificate")) << c.name;
            EXPECT_TRUE(organization->rightsCache.isEmpty()) << c.name;
        }
    }
    // With a removal, a suspension and a revocation pending, the member no longer counts as
    // active, although nothing has been sent to the server.
    EXPECT_FALSE(OrganizationSecurity::activeOrganizationMember(*organization, kMemberId));

    // The document was saved: a new session reads the exclusions back.
    const JsonObject kept = exclusions();
    connections().lock(*organization);
    // The session's end is confirmed in the background; let it finish inside this test.
    waitUntil([&] { return !organization->revokePending; });
    // The pointer is taken again from the new session and the document is loaded explicitly.
    // Equality with the copy from before the lock shows that all the entries were saved.
    organization = &unlock(orgDeviceId());
    run(OrganizationTrust::loadTrust(connections(), organization));
    EXPECT_EQ(exclusions(), kept);
}

// A statement signed at revision 7 could only have been journaled at position 7. A journal at
// revision 7 holds positions 0 to 6, so that place is still open and the statement may yet arrive.
// At 8 the place is taken, and if the statement is not among the accepted ones it can no longer be
// applied as signed.
TEST_F(GovernanceRoadTest, ACreatorMayWithdrawOnlyOnceTheVerifiedJournalPassedTheSignedPositionWithoutIt)
{
    JsonObject data{{"scopeId", kOrganizationId}, {"identityId", kMemberId}, {"role", "removed"}, {"authorityRevision", 7},
                    {"authorityPrevious", "h"}};
    const QString token = sign("membership.change", data).value("signed").toText();
    const JsonObject exclusion{{"proof", token}, {"op", "membership.change"}, {"data", data}};
    // Copies the genuine token's claims and changes the issuer. `unsignedToken` packs such altered
    // claims into a token without signing them, which is enough for a question that is answered
    // from the claims and the journal record.
    JsonObject foreignClaims = OrganizationSharing::payload(token);
    foreignClaims.insert("iss", "someone-else");
    JsonObject foreign = exclusion;
    foreign.insert("proof", unsignedToken(foreignClaims));
    JsonObject otherScopeClaims = OrganizationSharing::payload(token);
    JsonObject otherScopeData = data;
    otherScopeData.insert("scopeId", "another-organization");
    otherScopeClaims.insert("data", otherScopeData);
    JsonObject otherScope = exclusion;
    otherScope.insert("proof", unsignedToken(otherScopeClaims));
    // Here the token is untouched and the entry around it is changed. The entry's identity and
    // operation have to agree with the signed claims, so a stored entry cannot describe a
    // different restriction from the one that was signed.
    JsonObject otherIdentity = exclusion;
    otherIdentity.insert("data", JsonObject{{"identityId", "another-member"}});
    JsonObject otherOperation = exclusion;
    otherOperation.insert("op", "organization.member-security");

    struct Case {
        const char* name;
        qint64 journalRevision;  // -1: no revision in the journal
        bool accepted;
        JsonObject exclusion;
        bool withdrawable;
    };
    // The first three rows walk over the boundary at 7, 8 and 9. The fourth is at 8 as well but
    // has the statement accepted, so a position beyond it does not suffice. From the sixth on the
    // revision stays at 8, which leaves the entry as the reason for refusal.
    const Case cases[] = {
        {"journal at the signed revision 7", 7, false, exclusion, false},
        {"journal at 8", 8, false, exclusion, true},
        {"journal at 9", 9, false, exclusion, true},
        {"journal at 8, statement accepted", 8, true, exclusion, false},
        {"no journal revision", -1, false, exclusion, false},
        {"signed by another identity", 8, false, foreign, false},
        {"signed for another organization", 8, false, otherScope, false},
        {"entry names another identity", 8, false, otherIdentity, false},
        {"entry names another operation", 8, false, otherOperation, false},
        {"no proof", 8, false, JsonObject{{"op", "membership.change"}}, false},
    };
    for (const Case& c : cases) {
        JsonObject record = AuthorityJournal::emptyRecord(identityId());
        // The key is removed and not set to a low number: with no revision at all there is nothing
        // to show that the journal went past the signed position.
        if (c.journalRevision < 0)
            record.remove("revision");
        else
            record.insert("revision", c.journalRevision);
        // Accepted statements are keyed by their token, so its presence as a key is what marks
        // this statement as applied.
        if (c.accepted)
            record.insert("accepted", JsonObject{{token, JsonObject{}}});
        setJournal(record);
        EXPECT_EQ(OrganizationSecurity::canWithdrawSignedExclusion(connections(), *organization, c.exclusion),
                  c.withdrawable)
            << c.name;
    }
}

TEST_F(GovernanceRoadTest, AWithdrawalNeedsTheConfirmedIdentityAndAReasonAndIsSignedButNeverSent)
{
    // Signed at position 7 while the served journal is still empty. The tests below move the
    // journal up to that position and then one beyond it.
    const JsonObject data{{"scopeId", kOrganizationId}, {"identityId", kMemberId}, {"suspended", true},
                          {"authorityRevision", 7}, {"authorityPrevious", "h"}};
    const QString token = sign("organization.member-security", data).value("signed").toText();
    ASSERT_EQ(remember("organization.member-security", token), QString());
    // Withdrawals and retries name an exclusion by the hash of its token, not by the token that
    // serves as the key in the document.
    const QString hash = authorityProofHash(token);
    // Seven fences fill positions 0 to 6 and bring the journal to revision 7, which equals the
    // signed position and is not beyond it. The cancellation below is therefore still refused; the
    // single fence after it makes the difference.
    advanceJournal(7);
    auto cancel = [&](const QString& proofHash, const QString& identity, const QString& reason) {
        return failureOf(OrganizationSecurity::cancelSignedExclusion(connections(), organization, proofHash, identity, reason));
    };

    EXPECT_EQ(cancel(hash, kMemberId, "server withheld it"),
              QStringLiteral("Withdrawal needs a verified authority head beyond the original signed position without "
                             "that request. Refresh or have an active administrator advance the journal; pending "
                             "exclusions remain in force."));
    advanceJournal(1);
    const QString confirm = QStringLiteral("Confirm the full Identity ID and why this pending request is withdrawn");
    // The first eight characters, "member-i", are not accepted as confirmation; the full id is
    // required. The next call gives the full id with a reason made of spaces, which counts as no
    // reason.
    EXPECT_EQ(cancel(hash, kMemberId.left(8), "server withheld it"), confirm);
    EXPECT_EQ(cancel(hash, kMemberId, "   "), confirm);
    EXPECT_TRUE(exclusions().contains(token));
    // An unknown hash finds no entry and ends without an error. The existing exclusion must not be
    // affected by it.
    EXPECT_EQ(cancel(authorityProofHash("unknown"), kMemberId, "x"), QString());
    EXPECT_TRUE(exclusions().contains(token));

    // A stored entry whose statement does not verify is not withdrawn.
    const QString forged = unsignedToken(OrganizationSharing::payload(token));
    // Takes the map by reference, so the insertion below changes the live document. The forged
    // token has the same claims as the real one and gets a copy of its entry, which leaves the
    // signature as the only difference.
    JsonObject& stored = organization->trust->find("localExclusions")->toObject();
    stored.insert(forged, stored.value(token));
    // Checks that there is some refusal without fixing its text. The entry must stay, and no
    // record of a withdrawal may appear.
    EXPECT_NE(cancel(authorityProofHash(forged), kMemberId, "server withheld it"), QString());
    EXPECT_TRUE(exclusions().contains(forged));
    EXPECT_FALSE(organization->trust->contains("withdrawnExclusions"));
    // Takes the forged entry out again, so that the successful withdrawal below works on the
    // genuine one alone.
    organization->trust->find("localExclusions")->toObject().remove(forged);

    // The reason is given with spaces around it and must appear trimmed in the signed data further
    // down.
    EXPECT_EQ(cancel(hash, kMemberId, "  server withheld it "), QString());
    EXPECT_FALSE(exclusions().contains(token));
    EXPECT_FALSE(OrganizationSecurity::locallyExcluded(*organization, kMemberId));
    // The withdrawal is kept under the hash of the withdrawn token. It holds the original entry as
    // "intent" together with its own proof and certificate, so both statements can still be
    // checked after the exclusion is gone.
    const JsonValue withdrawn = organization->trust->value("withdrawnExclusions")[hash];
    EXPECT_EQ(withdrawn["intent"]["proof"], JsonValue(token));
    EXPECT_EQ(withdrawn["certificate"], device.value("certificate"));
    const JsonObject claims = OrganizationSharing::payload(withdrawn["withdrawalProof"].toText());
    EXPECT_EQ(claims.value("op"), JsonValue("local.exclusion.withdraw"));
    // The withdrawal is signed at the journal's present head, revision 8 with that head's hash,
    // and not at the position 7 of the statement it withdraws.
    EXPECT_EQ(claims.value("data"),
              JsonValue(JsonObject{{"scopeId", kOrganizationId}, {"proofHash", hash}, {"identityId", kMemberId},
                                   {"reason", "server withheld it"}, {"authorityRevision", 8},
                                   {"authorityPrevious", server->journals().head(kOrganizationId)}}));
    // The withdrawal verifies as this device's statement, and no server saw it.
    run(OrganizationSharing::verifyAction(connections(), organization, withdrawn["withdrawalProof"].toText(),
                                          device.value("certificate").toText()));
    EXPECT_FALSE(server->inspect().lastSigned("local.exclusion.withdraw").has_value());
}

TEST_F(GovernanceRoadTest, ALockWhileAWithdrawalIsSignedStopsItAndTheExclusionStaysPending)
{
    // Signed at position 3. The four fences added below bring the journal to revision 4, so the
    // withdrawal is permitted and gets as far as signing.
    const QString token = sign("membership.change", {{"scopeId", kOrganizationId}, {"identityId", kMemberId},
                                                     {"role", "removed"}, {"authorityRevision", 3},
                                                     {"authorityPrevious", "h"}})
                              .value("signed")
                              .toText();
    ASSERT_EQ(remember("membership.change", token), QString());
    advanceJournal(4);
    bool locked = false;
    // The hook fires once the signing request has gone to the worker, so the lock falls between
    // the permission check and the arrival of the signature. The flag keeps the lock to the first
    // signing and lets the test confirm below that it took place.
    store->security().setRequestHook([&](SecurityCore::NativeStage stage, const QString& op) {
        if (stage == SecurityCore::NativeStage::SentToWorker && op == QLatin1String("remote_sign") && !locked) {
            locked = true;
            connections().lock(*organization);
        }
    });
    EXPECT_EQ(failureOf(OrganizationSecurity::cancelSignedExclusion(connections(), organization,
                                                                    authorityProofHash(token), kMemberId, "mistake")),
              QStringLiteral("Organization locked during operation"));
    EXPECT_TRUE(locked);
    // The hook refers to a local variable of this test, so it is removed before the rest of the
    // work, which may make native requests of its own.
    store->security().setRequestHook({});
    waitUntil([&] { return !organization->revokePending; });
    // A new session loads the saved document. The exclusion must be there and no withdrawal beside
    // it, because the interrupted call had to stop before it changed either.
    organization = &unlock(orgDeviceId());
    run(OrganizationTrust::loadTrust(connections(), organization));
    EXPECT_TRUE(exclusions().contains(token));
    EXPECT_FALSE(organization->trust->contains("withdrawnExclusions"));
}

TEST_F(GovernanceRoadTest, ARetrySignsTheRestrictionAgainAtTheCurrentPositionAndPostsIt)
{
    // A second owner that lives only on the server changes this identity's standing in the
    // journal the authorization load replays before each retry.
    PeerIdentity second;
    server->seed().account(second.identity.identityId, second.identity.text);
    server->seed().device(second.identity.identityId, second.deviceId, second.certificate(server->origin()));
    server->seed().member(kOrganizationId, kMemberId, "member");
    // Signed by this identity, the owner of the seeded organization, and appended at position 0.
    // The later statements by `second` count as an owner's statements because of it.
    journalStatement("membership.change", {{"identityId", second.identity.identityId}, {"role", "owner"}});
    // Signed with the previous hash "old", which matches no statement in the journal. It could not
    // be accepted as it is, so a retry has to sign the restriction anew.
    const QString original = sign("membership.change", {{"scopeId", kOrganizationId}, {"identityId", kMemberId},
                                                        {"role", "removed"}, {"authorityRevision", 5},
                                                        {"authorityPrevious", "old"}})
                                 .value("signed")
                                 .toText();
    ASSERT_EQ(remember("membership.change", original), QString());
    auto retry = [&](const QString& proofHash) {
        return failureOf(OrganizationSecurity::retrySignedExclusion(connections(), organization, proofHash, nextCode()));
    };

    // A hash that matches no exclusion ends without an error and without a request.
    EXPECT_EQ(retry(authorityProofHash("unknown")), QString());
    EXPECT_EQ(server->inspect().count("POST", "/v1/memberships"), 0);

    const QString notEntitled =
        QStringLiteral("An active owner or administrator must retry this restriction. Its creator may withdraw it "
                       "after authenticated nonapplication is proven.");
    // The client replays the journal before it judges the retry, so this demotion counts although
    // the test never touches the client's own record. With the role of member it may not retry.
    journalStatement("membership.change", {{"identityId", identityId()}, {"role", "member"}}, &second);
    EXPECT_EQ(retry(authorityProofHash(original)), notEntitled);
    // Gives the owner role back and then suspends the owner. The retry is refused with the same
    // text, so the role alone does not entitle: the identity must also be active. `second` signs
    // these changes because this identity cannot act for itself meanwhile.
    journalStatement("membership.change", {{"identityId", identityId()}, {"role", "owner"}}, &second);
    journalStatement("organization.member-security", {{"identityId", identityId()}, {"suspended", true}}, &second);
    EXPECT_EQ(retry(authorityProofHash(original)), notEntitled);
    journalStatement("organization.member-security", {{"identityId", identityId()}, {"suspended", false}}, &second);
    EXPECT_EQ(server->inspect().count("POST", "/v1/memberships"), 0);

    // The server's refusal reaches the caller; the re-signed statement stays recorded.
    const qint64 position = server->journals().revision(kOrganizationId);
    const QString head = server->journals().head(kOrganizationId);
    // The fault answers the next request with a conflict, and the retry after it gets through to
    // the server.
    server->faults().on(match("POST", "/v1/memberships")).reply(409, JsonObject{{"error", "authority_conflict"}});
    // Caught here and not through `retry`, because the status and the code are checked separately
    // and not as one text. Reaching the line after the call is itself an error.
    try {
        run(OrganizationSecurity::retrySignedExclusion(connections(), organization, authorityProofHash(original),
                                                       nextCode()));
        ADD_FAILURE() << "the refusal did not reach the caller";
    } catch (const RemoteFailure& failure) {
        EXPECT_EQ(failure.status(), 409);
        EXPECT_EQ(failure.code(), QStringLiteral("authority_conflict"));
    }
    // The new statement is recorded before it is posted, so a refusal leaves two entries: the
    // original and the one just signed. The restriction stays in force on this device whatever the
    // server answers.
    EXPECT_EQ(exclusions().size(), 2);
    EXPECT_TRUE(exclusions().contains(original));
    EXPECT_EQ(server->journals().revision(kOrganizationId), position);

    EXPECT_EQ(retry(authorityProofHash(original)), QString());
    const std::optional<zrtest::LoggedRequest> posted = server->inspect().lastSigned("membership.change");
    ASSERT_TRUE(posted.has_value());
    // The posted statement has to carry the revision and head read before the retry, with the
    // restriction itself unchanged.
    EXPECT_EQ(posted->signedPayload.value("data")["authorityRevision"], JsonValue(position));
    EXPECT_EQ(posted->signedPayload.value("data")["authorityPrevious"], JsonValue(head));
    EXPECT_EQ(posted->signedPayload.value("data")["role"], JsonValue("removed"));
    EXPECT_EQ(server->inspect().memberRole(kOrganizationId, kMemberId), QStringLiteral("removed"));
    // Exactly one statement was added to the journal, so the retry refused by the server left
    // nothing behind there.
    EXPECT_EQ(server->journals().revision(kOrganizationId), position + 1);
}

// The session ends and a new one starts while the device signs the retry: the restriction was
// judged in the session that ended, so the new one neither keeps the new statement nor posts it.
TEST_F(GovernanceRoadTest, ARetrySignedWhileTheSessionIsRenewedIsNeitherKeptNorPosted)
{
    server->seed().member(kOrganizationId, kMemberId, "member");
    const QString original = sign("membership.change", {{"scopeId", kOrganizationId}, {"identityId", kMemberId},
                                                        {"role", "removed"}, {"authorityRevision", 5},
                                                        {"authorityPrevious", "old"}})
                                 .value("signed")
                                 .toText();
    ASSERT_EQ(remember("membership.change", original), QString());
    // Taken after the original has been signed, so the comparison below counts only the signatures
    // made during the retry.
    const qsizetype signatures = nativeOps.count("remote_sign");
    // Runs while the native signing is under way and replaces the session. When the signature
    // arrives the organization is open again, so a check for an open organization would not
    // notice; the retry has to compare sessions.
    whileNative["remote_sign"] = [this] {
        connections().lock(*organization);
        unlock(orgDeviceId());
    };
    EXPECT_EQ(failureOf(OrganizationSecurity::retrySignedExclusion(connections(), organization,
                                                                   authorityProofHash(original), nextCode())),
              QStringLiteral("Organization locked during operation"));
    // One more signature shows that the retry did get as far as signing. It was the result that
    // was dropped, and no request followed.
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures + 1);
    EXPECT_EQ(server->inspect().count("POST", "/v1/memberships"), 0);
    // Reads the saved document in the renewed session. The original is the one entry, so the new
    // statement was not recorded there either.
    run(OrganizationTrust::loadTrust(connections(), organization));
    EXPECT_EQ(exclusions().keys(), QList<QString>{original});
}

// --- The approval pre-check on the server's clock ------------------------------------------------

TEST_F(GovernanceRoadTest, ThePreCheckDatesAChangeOnTheServerClockWhateverTheDeviceClockSays)
{
    // The widest difference the client adopts from a server's Date header is 30 seconds; an
    // approval expiring 10 s from the server's now must pass, one expired 10 s ago must not,
    // with the device clock 25 s ahead, 25 s behind or in agreement.
    const QString other = QStringLiteral("second-owner");
    // The change as it would be sent, naming proposal p. Apart from the approval id it has the
    // same fields as the proposal's target below, and the pre-check has to match the two.
    const JsonObject data{{"scopeId", kOrganizationId}, {"identityId", kMemberId}, {"role", "owner"}, {"approvalId", "p"}};
    // The pre-check's refusal, or the empty text when it lets the change through.
    const auto precheck = [&] {
        // This check is a plain call that throws, not a task to wait for, so its message is caught
        // directly.
        try {
            OrganizationSecurity::requireSensitiveApproval(connections(), *organization, "membership.change", data);
        } catch (const QuorvaneError& error) {
            return error.message();
        }
        return QString();
    };
    struct Skew {
        const char* name;
        qint64 deviceAheadMs;
    };
    const Skew skews[] = {{"clocks agree", 0}, {"device 25 s ahead", 25'000}, {"device 25 s behind", -25'000}};
    for (const Skew& skew : skews) {
        clock.offsetMs = skew.deviceAheadMs;
        // The session's end is set again from the shifted device clock, 900 seconds on. Otherwise
        // the jump of the clock alone could bring the session to its end.
        organization->expiresAt = store->clock().now().addSecs(900);
        // An ordinary request, made for its reply: the client learns the server's time from the
        // Date header, and the offset checked next comes from that.
        ASSERT_EQ(outcomeText(call(*organization, "/v1/scopes")), QString()) << skew.name;
        // The offset is what must be added to the device clock to get the server's. A device 25 s
        // ahead gives -25. One second of tolerance covers a Date header that holds whole seconds.
        ASSERT_NEAR(store->security().serverClockOffset(server->origin()), -skew.deviceAheadMs / 1000, 1) << skew.name;
        // Read from the system clock, which the simulated device offset does not move.
        const qint64 serverNow = QDateTime::currentSecsSinceEpoch();
        // Each skew would turn one answer around if the device clock were used. At 25 s ahead, an
        // approval with 10 s left would seem to have expired 15 s ago; at 25 s behind, one that
        // expired 10 s ago would seem to have 15 s left.
        for (const qint64 expiresIn : {10, -10}) {
            JsonObject record = AuthorityJournal::emptyRecord(identityId());
            // Two owners are needed, because the proposal below has one as proposer and the other
            // as approver.
            record.insert("roles", JsonObject{{identityId(), "owner"}, {other, "owner"}, {kMemberId, "member"}});
            record.insert("securityPolicy", JsonObject{{"twoPersonApproval", true}, {"revision", 1}});
            // Everything about this proposal is in order except, in the second pass, its expiry,
            // so the refusal can be put down to time alone.
            record.insert("proposals",
                          JsonObject{{"p", JsonObject{{"proposer", identityId()},
                                                      {"approver", other},
                                                      {"operation", "membership.change"},
                                                      {"targetData", JsonObject{{"scopeId", kOrganizationId},
                                                                                {"identityId", kMemberId},
                                                                                {"role", "owner"}}},
                                                      {"expiresAt", serverNow + expiresIn},
                                                      {"approved", true},
                                                      {"targetBound", true},
                                                      {"revision", 2}}}});
            setJournal(record);
            EXPECT_EQ(precheck(), expiresIn > 0 ? QString()
                                             : QStringLiteral("SECURITY: Missing, reused or mismatched two-person approval"))
                << skew.name << ", expiring in " << expiresIn << " s";
            // The check worked on copies.
            EXPECT_FALSE(journal().value("proposals")["p"]["consumed"].boolOr(false)) << skew.name;
        }
    }
    // Whatever the approval, only an active owner with a stored journal gets this far.
    const QString ownerRequired = QStringLiteral("An active organization owner is required");
    // The journal still holds the expired proposal from the last pass. Getting the owner text and
    // not the approval text shows that ownership is checked first.
    organization->activeOwners = {};
    EXPECT_EQ(precheck(), ownerRequired);
    // Puts the owner back before the journal is taken away, so that the second refusal has the
    // absent journal as its only cause.
    organization->activeOwners = {identityId()};
    organization->trust->remove("authorityJournal");
    EXPECT_EQ(precheck(), ownerRequired);
}

// --- The pending authority cutover --------------------------------------------------------------

TEST_F(GovernanceRoadTest, TheEarliestProtocol3CutoverThisDeviceSignedIsKept)
{
    PeerIdentity peer;
    // The peer is known to the server, so its statement at the end of this test can be verified
    // and is refused for not being this device's own.
    server->seed().account(peer.identity.identityId, peer.identity.text);
    server->seed().device(peer.identity.identityId, peer.deviceId, peer.certificate(server->origin()));
    // A complete cutover statement whose position is the one thing that varies. The refusals below
    // remove or change a single field of it.
    auto policyAt = [&](qint64 revision) {
        return JsonObject{{"scopeId", kOrganizationId}, {"twoPersonApproval", true}, {"baseRevision", 1},
                          {"authorityProtocol", 3}, {"authorityRevision", revision}, {"authorityPrevious", "h"}};
    };
    // Hides the fixture's method of the same name inside this test: it records an authority
    // cutover and not a local exclusion.
    auto remember = [&](const QString& token, const QString& certificate) {
        return failureOf(OrganizationSecurity::rememberAuthorityCutover(connections(), organization, token, certificate));
    };
    auto kept = [&] { return organization->trust->value("pendingAuthorityCutover")["proof"].textOr(); };
    const QString certificate = device.value("certificate").toText();
    const QString at10 = sign("organization.security-policy", policyAt(10)).value("signed").toText();
    const QString at12 = sign("organization.authorization-upgrade", policyAt(12)).value("signed").toText();
    const QString at9 = sign("organization.security-policy", policyAt(9)).value("signed").toText();
    // A second statement at revision 9, used to see what a tie does.
    const QString alsoAt9 = sign("organization.security-policy", policyAt(9)).value("signed").toText();

    // Handed over in the order 10, 12, 9, 9. The first is kept as there is nothing yet, 12 is
    // later and ignored, 9 is earlier and replaces 10, and the second 9 does not replace the
    // first. None of these calls reports an error, including those that change nothing.
    EXPECT_EQ(remember(at10, certificate), QString());
    EXPECT_EQ(kept(), at10);
    EXPECT_EQ(organization->trust->value("pendingAuthorityCutover")["certificate"], JsonValue(certificate));
    EXPECT_EQ(remember(at12, certificate), QString());
    EXPECT_EQ(kept(), at10);
    EXPECT_EQ(remember(at9, certificate), QString());
    EXPECT_EQ(kept(), at9);
    EXPECT_EQ(remember(alsoAt9, certificate), QString());
    EXPECT_EQ(kept(), at9);

    const QString invalid = QStringLiteral("SECURITY: Invalid local authorization cutover");
    // The refused statements are all at revision 1, earlier than the kept 9. Had one of them been
    // accepted it would have taken its place, so the last check of this test covers them all.
    JsonObject withoutProtocol = policyAt(1);
    withoutProtocol.remove("authorityProtocol");
    JsonObject unpositioned = policyAt(1);
    // The position as text: "1" is not taken for the number 1.
    unpositioned.insert("authorityRevision", "1");
    EXPECT_EQ(remember(sign("organization.security-policy", withoutProtocol).value("signed").toText(), certificate), invalid);
    EXPECT_EQ(remember(sign("organization.security-policy", unpositioned).value("signed").toText(), certificate), invalid);
    EXPECT_EQ(remember(sign("membership.change", policyAt(1)).value("signed").toText(), certificate), invalid);
    JsonObject unscoped = policyAt(1);
    unscoped.remove("scopeId");
    EXPECT_EQ(remember(sign("organization.security-policy", unscoped).value("signed").toText(), certificate), invalid);
    EXPECT_EQ(remember(peer.sign(server->origin(), "organization.security-policy", policyAt(1)),
                       peer.certificate(server->origin())),
              invalid);
    EXPECT_EQ(kept(), at9);
}

// --- The governance endpoints --------------------------------------------------------------------

TEST_F(GovernanceRoadTest, TheServerJournalsApprovedChangesAndRefusesTheRestWithItsCodes)
{
    // The governance calls are built from this prefix; membership, member security and access
    // revocation have paths of their own.
    const QString governance = QStringLiteral("/v1/organizations/governance/");
    PeerIdentity peer;
    const QString peerSecret = server->seed().account(peer.identity.identityId, peer.identity.text);
    server->seed().device(peer.identity.identityId, peer.deviceId, peer.certificate(server->origin()));
    // A second owner is needed to decide a proposal, since the proposer may not approve it.
    server->seed().member(kOrganizationId, peer.identity.identityId, "owner");
    server->seed().member(kOrganizationId, kMemberId, "member");
    server->seed().member(kOrganizationId, "member-identity-d", "member");
    const QString peerSession =
        server->seed().organizationSession(kOrganizationId, peer.identity.identityId, peer.deviceId);
    // The peer has no client of its own here, so its requests are put together by hand: its own
    // signature, session token and code, sent over the same connection layer. The result reads
    // like that of `post`.
    auto peerPost = [&](const QString& path, const QString& operation, const JsonObject& data) {
        // Moves the server's code clock on by one 30 second step, so that each request of the peer
        // carries a new code.
        server->clock().advanceTotp(30);
        JsonObject body{{"signed", peer.sign(server->origin(), operation, data)},
                        {"code", zrtest::crypto::totpCode(peerSecret, server->clock().totpNow())}};
        OrganizationHttpOptions options;
        options.body = body;
        options.token = peerSession;
        return outcomeText(QCoro::waitFor(settle(connections().http(server->origin(), path, options))));
    };
    const JsonObject policy{{"twoPersonApproval", true},      {"requireTemporaryAccess", false},
                            {"maxTemporaryAccessHours", 168}, {"accessReviewDays", 90},
                            {"minimumRecoveryCustodians", 0}, {"baseRevision", 0},
                            {"authorityProtocol", 3}};

    // Two-person approval on: policy revision 1, the first journal entry.
    EXPECT_EQ(post(governance + "security-policy", "organization.security-policy", positioned(policy)), QString());
    EXPECT_EQ(server->inspect().securityPolicy(kOrganizationId).value("revision"), JsonValue(1));
    EXPECT_EQ(server->inspect().securityPolicy(kOrganizationId).value("twoPersonApproval"), JsonValue(true));

    // Unchanged from the accepted policy, so it still builds on revision 0 while the server is at
    // 1. That alone makes it a conflict.
    JsonObject stalePolicy = policy;
    JsonObject badPolicy = policy;
    // The base revision is brought up to date first, so the zero day count is the only thing wrong
    // with this one.
    badPolicy.insert("baseRevision", 1);
    badPolicy.insert("accessReviewDays", 0);
    // Starts from the policy above, puts its day count back in bounds and drops the protocol
    // marker, so again a single error remains.
    JsonObject unmarked = badPolicy;
    unmarked.insert("accessReviewDays", 30);
    unmarked.remove("authorityProtocol");
    struct Refusal {
        const char* name;
        JsonObject data;
        const char* answer;
    };
    // All three are positioned once, at revision 1, and posted one after another. That works
    // because a refused statement does not move the journal.
    const Refusal refusals[] = {
        {"policy edited from an old revision", positioned(stalePolicy), "409 policy_conflict"},
        {"policy field out of bounds", positioned(badPolicy), "400 invalid_policy"},
        {"policy without the protocol marker", positioned(unmarked), "400 authority_protocol_required"},
    };
    for (const Refusal& r : refusals)
        EXPECT_EQ(post(governance + "security-policy", "organization.security-policy", r.data),
                  QString::fromLatin1(r.answer))
            << r.name;
    // Set back to the position of an empty journal, revision 0 with no previous hash, although one
    // statement is already there.
    JsonObject stalePosition = positioned({{"identityId", kMemberId}, {"resourceId", "r0"}});
    stalePosition.insert("authorityRevision", 0);
    stalePosition.insert("authorityPrevious", nullptr);
    EXPECT_EQ(post("/v1/organizations/access-revoke", "organization.access-revoke", stalePosition),
              QStringLiteral("409 authority_conflict"));
    // None of the four refusals was journaled; the policy is still the only entry.
    EXPECT_EQ(server->inspect().journal(kOrganizationId).size(), 1);

    // Promoting a member needs a proposal approved by a different owner.
    const JsonObject promotion{{"identityId", kMemberId}, {"role", "owner"}};
    EXPECT_EQ(post("/v1/memberships", "membership.change", positioned(promotion)), QStringLiteral("403 approval_required"));
    // The change as the proposal describes it, with the organization but without position or
    // approval id. The proposal and the hash in the decision use this same object, and the later
    // promotion has to agree with it.
    const JsonObject target{{"scopeId", kOrganizationId}, {"identityId", kMemberId}, {"role", "owner"}};
    // Taken from the client's idea of the server's time, so that an expiry one day ahead, 86,400
    // s, is counted on the server's clock.
    const qint64 serverNow = store->security().serverNow(server->origin()).toSecsSinceEpoch();
    EXPECT_EQ(post(governance + "approval.propose", "organization.approval.propose",
                   positioned({{"id", "p1"}, {"operation", "membership.change"}, {"targetData", target},
                               {"expiresAt", serverNow + 86'400}})),
              QString());
    const QString targetHash = OrganizationSecurity::proposalTargetHash("membership.change", target);
    // Computes the position at the time of each call, so the decisions are placed after the
    // proposal. The base revision 1 is that of the freshly made proposal.
    auto decision = [&](const QString& hash) {
        return positioned({{"id", "p1"}, {"approved", true}, {"reason", "checked in person"}, {"baseRevision", 1},
                           {"targetHash", hash}});
    };
    // The hash is right and the signer is an owner; the refusal is because the same identity made
    // the proposal.
    EXPECT_EQ(post(governance + "approval.decide", "organization.approval.decide", decision(targetHash)),
              QStringLiteral("403 approver_is_proposer"));
    EXPECT_EQ(peerPost(governance + "approval.decide", "organization.approval.decide", decision(authorityProofHash("x"))),
              QStringLiteral("409 approval_conflict"));
    // The server binds the decision to the hash this client computes for the target.
    EXPECT_EQ(peerPost(governance + "approval.decide", "organization.approval.decide", decision(targetHash)), QString());
    EXPECT_EQ(server->inspect().proposalState(kOrganizationId, "p1"), QStringLiteral("approved"));

    // Uses the approved proposal for a different member. It is refused, and the approval is not
    // used up by the attempt, as the correct change succeeds right after.
    JsonObject elsewhere = promotion;
    elsewhere.insert("identityId", "member-identity-d");
    elsewhere.insert("approvalId", "p1");
    EXPECT_EQ(post("/v1/memberships", "membership.change", positioned(elsewhere)), QStringLiteral("403 approval_required"));
    JsonObject approved = promotion;
    approved.insert("approvalId", "p1");
    EXPECT_EQ(post("/v1/memberships", "membership.change", positioned(approved)), QString());
    EXPECT_EQ(server->inspect().memberRole(kOrganizationId, kMemberId), QStringLiteral("owner"));
    EXPECT_EQ(server->inspect().proposalState(kOrganizationId, "p1"), QStringLiteral("consumed"));
    // Positioned anew, so the statement itself is current. The proposal was consumed by the first
    // use and does not cover a second.
    EXPECT_EQ(post("/v1/memberships", "membership.change", positioned(approved)), QStringLiteral("403 approval_required"));

    // Containing a member and revoking access need no proposal.
    EXPECT_EQ(post("/v1/organizations/member-security", "organization.member-security",
                   positioned({{"identityId", "member-identity-d"}, {"suspended", true}, {"incidentId", "i1"},
                               {"reason", "lost laptop"}, {"kind", "compromise"}})),
              QString());
    EXPECT_EQ(server->inspect().memberSuspended(kOrganizationId, "member-identity-d"), true);
    // The reverse of the containment just accepted. Taking access away works at once, giving it
    // back needs a second person.
    EXPECT_EQ(post("/v1/organizations/member-security", "organization.member-security",
                   positioned({{"identityId", "member-identity-d"}, {"suspended", false}, {"incidentId", "i1"}})),
              QStringLiteral("403 approval_required"));
    EXPECT_EQ(post("/v1/organizations/access-revoke", "organization.access-revoke",
                   positioned({{"identityId", kMemberId}, {"resourceId", "r1"}, {"reason", "rotation"}})),
              QString());

    // Governance needs an active owner.
    server->seed().member(kOrganizationId, peer.identity.identityId, "admin");
    // A valid next policy on base revision 1. The peer has just been made an admin, so its role is
    // the only reason left for the refusal.
    JsonObject next = policy;
    next.insert("baseRevision", 1);
    EXPECT_EQ(peerPost(governance + "security-policy", "organization.security-policy", positioned(next)),
              QStringLiteral("403 owner_required"));

    // Six statements were accepted and must appear in this order. The eleven refused posts left
    // nothing, and neither did the memberships that were seeded directly.
    const JsonArray journal = server->inspect().journal(kOrganizationId);
    QStringList operations;
    for (const JsonValue& entry : journal)
        operations.append(OrganizationSharing::payload(entry["proof"].toText()).value("op").toText());
    EXPECT_EQ(operations, (QStringList{"organization.security-policy", "organization.approval.propose",
                                       "organization.approval.decide", "membership.change",
                                       "organization.member-security", "organization.access-revoke"}));
    // The certificate is journaled with the proof, so whoever replays the journal can verify the
    // signer from the entry itself.
    EXPECT_EQ(journal.first()["certificate"], device.value("certificate"));
}

}  // namespace
}  // namespace quorvane::test
