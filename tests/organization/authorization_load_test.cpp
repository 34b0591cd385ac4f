// The authorization load end to end: this identity owns the seeded organization and signs with
// its organization device, the test server serves the authorization document in pages of two
// items, and every record the load verifies goes through the security library. Covered: when the
// authority is pinned without asking, the warnings a document's bad records leave in `notices`,
// legacy revocations that survive a failed load, and two overlapping loads sharing one run.

#include "tests/organization/organization_road_fixture.h"
#include "tests/organization/workspace_fixture.h"

#include "app/core/security.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rules/authority_pinning.h"
#include "app/organization/rules/authorization_load.h"
#include "app/sync/personal_sync.h"

namespace quorvane::test {
namespace {

// The tests compare this with the whole message of the failure, so a change of one character in
// the loader's wording breaks them. It is the failure expected when a later page of the document
// disagrees with the first one about the header.
const QString kChanged = QStringLiteral("Organization authorization changed during loading. Refresh and try again.");
// The loader puts the identity ID it was served straight after the trailing space, so a full
// expectation is this text plus that ID. The ID is the one the document names, also when a
// different authority is already pinned.
const QString kVerify = QStringLiteral("Verify the organization authority Identity ID before opening this vault: ");
const QString kSecurityIncomplete =
    QStringLiteral("Security revocation evidence could not be authenticated. Sharing and rotation are paused.");
// Where this is counted, notices are left to pile up between loads, so the number of copies tells
// how many loads gave the warning.
const QString kUnpositioned = QStringLiteral(
    "A legacy revocation has no authenticated journal position. Its grant stays restricted until the owner upgrades "
    "or reissues it; unrelated rotation remains available.");
// The text names no grant, so two refused revocations leave two identical entries. Tests with more
// than one bad revocation therefore compare the number of copies as well as the wording.
const QString kRejectedRevocation = QStringLiteral("Rejected a revocation without authenticated grant authority.");
// An ID that is only written into offers and grant records; no test here publishes or seeds an
// identity under it. The grant index is keyed by recipient and resource, so offers for it on r-1
// are found under "member-identity-m/r-1".
const QString kRecipient = QStringLiteral("member-identity-m");

// Gives each test an unlocked organization with a valid session but no pinned authority. A test
// that wants its loads to succeed first calls createdHere or trustAuthority, or pins the authority
// itself. The helpers divide into those that sign statements, those that place them on the server,
// and those that read back what a load left in memory.
class AuthorizationLoadTest : public OrganizationRoadTest {
public:
    JsonObject device;  // this identity's organization device
    // Not owned here: it points at the object whose reference unlock() returned. A test that locks
    // and then unlocks again takes the pointer anew from unlock().
    OrganizationAccess* organization = nullptr;

    // The order matters: the identity has to exist before the organization is seeded with it as
    // owner, the device is registered against that organization, and the session is issued for the
    // ID of that device.
    void SetUp() override
    {
        zrtest::ServerOptions options;
        // A small page makes paging cheap to reach: with two items per page, three creations
        // already need a second page, so hooks that wait for page 1 are called without a large
        // document.
        options.authorizationPageItems = 2;
        startServer(options);
        createIdentity();
        signIn();
        // The server presents a certificate of its own test CA, so the client factory has to trust
        // that CA before the device registration and the unlock make their requests.
        connections().setHttpClientFactory(trustingHttpClientFactory(server->caPem(), timeouts));
        server->seed().organization(kOrganizationId, identityId());
        device = registerOrganizationDevice();
        organization = &unlock();
        // The session is issued by the seed and not through a sign-in to the organization, so the
        // tests start directly at the load. A test that ends the session has to set a new token
        // the same way.
        organization->accessToken =
            server->seed().organizationSession(kOrganizationId, identityId(), device.value("deviceId").toText());
    }

    QString certificate() const { return device.value("certificate").toText(); }

    // A statement of this identity signed with its organization device.
    QString sign(const QString& operation, const JsonObject& data)
    {
        // Only what the caller put into `data` is signed. A statement therefore has a journal
        // position only if authorityRevision and authorityPrevious are among its fields, which is
        // how the tests tell legacy statements from journaled ones.
        return signedBody(operation, data, device)
            .value("signed")
            .toText();
    }

    // A served creation record of item `id`, signed by this identity.
    JsonObject creation(const QString& id, int baseRevision)
    {
        // The ID stands twice, in the record and inside the signed statement, and the two must
        // agree for the creation to be accepted. The tests use baseRevision 0 for a creation that
        // is accepted and 1 for one that is well signed but rejected.
        return JsonObject{{"id", id},
                          {"proof", sign("resource.write", {{"scopeId", kOrganizationId},
                                                            {"id", id},
                                                            {"baseRevision", baseRevision},
                                                            {"kind", "item"}})},
                          {"certificate", certificate()}};
    }

    // Records in the control connection's state that this device created the organization with
    // `authority` as its creator.
    void createdHere(const QString& authority)
    {
        // The insert replaces the whole createdOrganizations entry, so afterwards exactly one
        // organization is recorded. The entry belongs to the control connection of the server's
        // origin and not to the organization's trust document, so replacing the trust leaves it in
        // place.
        connections().control(server->origin()).state()->insert("createdOrganizations",
                                                                JsonObject{{kOrganizationId, authority}});
    }

    // Journals `operation` on the server at its current position, signed by this identity's
    // organization device; returns the token.
    QString journalStatement(const QString& operation, JsonObject data)
    {
        // Head and revision are read before signing, because the statement has to name the
        // position it will take. Appending first, or signing two statements before appending
        // either, would give a token whose previous entry is not the journal's head. For an offer
        // followed by its revocation, the second call reads the head the first one left.
        const QString head = server->journals().head(kOrganizationId);
        data.insert("scopeId", kOrganizationId);
        data.insert("authorityRevision", server->journals().revision(kOrganizationId));
        // An empty journal has no previous entry, and the statement says so with null instead of
        // an empty string.
        data.insert("authorityPrevious", head.isEmpty() ? JsonValue() : JsonValue(head));
        const QString token = sign(operation, data);
        server->journals().append(kOrganizationId, token, certificate());
        return token;
    }

    // How many signatures the security library verifies while `task` runs.
    int verificationsDuring(QCoro::Task<> task)
    {
        // A QCoro::Task runs up to its first suspension as soon as it is created, so the count
        // covers what the task does after it was handed over. The totals include whatever else a
        // load verifies, and for that reason the tests compare them with an earlier load's total
        // and not with fixed numbers.
        int verifications = 0;
        store->security().setRequestHook([&](SecurityCore::NativeStage stage, const QString& op) {
            // One request can pass through several stages; counting at a single stage counts it
            // once. Other operations sent to the worker are left out by the name check.
            if (stage == SecurityCore::NativeStage::SentToWorker && op == QLatin1String("remote_verify"))
                ++verifications;
        });
        run(std::move(task));
        // The hook refers to the local counter, so it is replaced by an empty one before the
        // counter goes out of scope.
        store->security().setRequestHook({});
        return verifications;
    }

    // This adds to what the list already holds, so several calls in one test build one longer list
    // in call order. Tests that need to replace or empty a list call setItems on the journals
    // instead.
    void serve(const QString& list, const JsonArray& items) { server->journals().addItems(kOrganizationId, list, items); }

    // Runs one load to its end and returns its failure message; an empty string means that it
    // succeeded. Rejected records do not show here, since they leave notices and let the load go
    // on.
    QString load() { return failureOf(OrganizationTrust::loadAuthorization(connections(), organization)); }

    // Returns a copy, so a result kept in a variable is a snapshot that can be compared with the
    // state after later loads. The trust document must be in memory when this is called.
    JsonObject revoked() const { return organization->trust->value("revoked").toObject(); }

    // The grant offer of a legacy grant (signed without a journal position) that this device
    // accepted before the journal existed, remembered in the grant history and served again.
    QString rememberLegacyGrant(const QString& grantId)
    {
        // The signed fields contain no authorityRevision and no authorityPrevious, and nothing is
        // appended to the journal. The remembered history is then what vouches for this offer when
        // the server lists it.
        const QString offer = sign("grant.offer", {{"scopeId", kOrganizationId},
                                                   {"id", grantId},
                                                   {"resourceId", "r-1"},
                                                   {"recipientId", kRecipient},
                                                   {"rights", JsonArray{"read"}}});
        // A history entry consists of the claims of the offer with the token itself added under
        // "_proof". The tests compare that token to see whether the remembered offer is still the
        // same one.
        JsonObject claims = OrganizationSharing::payload(offer);
        claims.insert("_proof", offer);
        // The trust has to be loaded before the history is added to it. The change is made in
        // memory and not saved by this helper.
        run(OrganizationTrust::loadTrust(connections(), organization));
        // An existing history is extended, not replaced, so two calls with different grant IDs
        // leave both grants remembered. With no history yet, the entry starts from an empty
        // object.
        JsonObject history = organization->trust->value("grantHistory").isObject()
            ? organization->trust->value("grantHistory").toObject()
            : JsonObject();
        history.insert(grantId, claims);
        organization->trust->insert("grantHistory", history);
        serve("grants", {JsonObject{{"id", grantId},
                                    {"offer", "sealed-offer"},
                                    {"proof", offer},
                                    {"resourceId", "r-1"},
                                    {"senderId", identityId()},
                                    {"recipientId", kRecipient}}});
        return offer;
    }

    // The grantor's revocation of a legacy grant, without a journal position.
    JsonObject legacyRevocation(const QString& grantId)
    {
        // Signed over the scope and the grant ID alone, so nothing in it tells when it was made
        // relative to the journal. A load accepts it for a remembered legacy grant and refuses it
        // for a journaled one.
        return {{"proof", sign("grant.revoke", {{"scopeId", kOrganizationId}, {"id", grantId}})},
                {"certificate", certificate()}};
    }
};

// --- Pinning the authority ------------------------------------------------------------------------

TEST_F(AuthorizationLoadTest, OnlyAnOrganizationThisDeviceCreatedPinsItsAuthorityWithoutAsking)
{
    struct Case {
        const char* name;
        std::optional<QString> createdBy;  // the creator this device recorded, if any
        std::optional<QString> pinned;     // the authority pinned before the load
        bool loads;
    };
    // The rows separate the two sources of trust. A recorded creator counts only if it is the
    // served authority, as rows one and three show, and an existing pin outweighs it: in the last
    // row the recorded creator matches, yet the load fails because another authority is pinned.
    const std::vector<Case> cases{
        {"created here by the served authority", identityId(), std::nullopt, true},
        {"never created here", std::nullopt, std::nullopt, false},
        {"created here by another identity", QStringLiteral("another-identity"), std::nullopt, false},
        {"already pinned to the served authority", std::nullopt, identityId(), true},
        {"pinned to another authority", identityId(), QStringLiteral("another-identity"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one organization object, so each starts from an empty trust document.
        // Otherwise the pin that the first row leaves behind would let the second row load,
        // although it expects a refusal.
        organization->trust = JsonObject{{"roots", JsonObject()}, {"resources", JsonObject()}, {"revoked", JsonObject()}};
        if (c.pinned)
            organization->trust->insert("authority", *c.pinned);
        // The record of created organizations lies outside the trust document and would survive
        // the reset above, so it is removed separately. Without this, the first row's creator
        // would still be recorded in the second.
        connections().control(server->origin()).state()->remove("createdOrganizations");
        if (c.createdBy)
            createdHere(*c.createdBy);

        const QString failure = load();

        if (c.loads) {
            EXPECT_EQ(failure, QString());
            EXPECT_EQ(organization->trust->value("authority"), JsonValue(identityId()));
            // The root key is expected only where the load did the pinning itself. In the row that
            // starts with a pin, the test set the authority alone and makes no statement about the
            // roots.
            if (!c.pinned) {
                EXPECT_TRUE(organization->trust->value("roots").toObject().contains(identityId()));
            }
            ASSERT_TRUE(organization->authorization());
            EXPECT_EQ(organization->authorization()->value("authorityId"), JsonValue(identityId()));
        } else {
            // The message names the authority the server presented, even in the last row, where
            // another one is pinned. A refused load also leaves the pin as it found it: missing if
            // there was none, otherwise still "another-identity".
            EXPECT_EQ(failure, kVerify + identityId());
            EXPECT_EQ(organization->trust->value("authority"), c.pinned ? JsonValue(*c.pinned) : JsonValue());
        }
    }
}

TEST_F(AuthorizationLoadTest, TheConfirmedAuthorityIsPinnedAndStoredForTheNextUnlock)
{
    // Neither a recorded creator nor a pin exists yet, so the first load has to ask. The same load
    // succeeds two lines later, once the authority has been confirmed.
    EXPECT_EQ(load(), kVerify + identityId());
    run(OrganizationTrust::trustAuthority(connections(), organization, identityId()));
    EXPECT_EQ(load(), QString());

    // Dropping the document from memory makes loadTrust read the stored one, so the check proves
    // that the pin was saved and not merely held in the session.
    organization->trust.reset();
    run(OrganizationTrust::loadTrust(connections(), organization));
    EXPECT_EQ(organization->trust->value("authority"), JsonValue(identityId()));
}

TEST_F(AuthorizationLoadTest, AHeaderThatChangesBetweenPagesFailsTheLoadAndKeepsThePreviousDocument)
{
    createdHere(identityId());
    ASSERT_EQ(load(), QString());
    const std::shared_ptr<JsonObject> previous = organization->authorization();
    // With two items per page the third creation moves to a second page, which the hook needs in
    // order to act. The records carry no proof, but that plays no part: the expected failure is
    // the one about the header.
    serve("creations", {JsonObject{{"id", "c1"}}, JsonObject{{"id", "c2"}}, JsonObject{{"id", "c3"}}});
    // Pages are counted from 0, so page 1 is the second one. The first page keeps the real head,
    // and the load sees two heads within one document.
    server->journals().onPage(kOrganizationId, [](int page, JsonObject& answer) {
        if (page == 1)
            answer.insert("authorityHead", "forked");
    });

    EXPECT_EQ(load(), kChanged);
    // Comparing shared pointers compares identity: the organization must still hold the very same
    // object, and a rebuilt document with equal content would not pass.
    EXPECT_EQ(organization->authorization(), previous);
}

// The user's own personal vault as a personal-sharing workspace.
class PersonalAuthorizationLoadTest : public WorkspaceTest {};

TEST_F(PersonalAuthorizationLoadTest, APersonalScopePinsOnlyTheAuthorityWhoseScopeItIs)
{
    // Unlike in the organization tests, nothing records a creator or confirms an authority
    // beforehand. The scope is the user's own, and that is enough for the load to pin this
    // identity.
    ASSERT_EQ(failureOf(OrganizationTrust::loadAuthorization(connections(), workspace)), QString());
    EXPECT_EQ(workspace->trust->value("authority"), JsonValue(identityId()));

    // A document naming another authority for this scope pins nothing and is refused.
    lockWorkspace();
    run(OrganizationTrust::loadTrust(connections(), workspace));
    // The pin made by the first load is taken out of the reloaded trust. Otherwise the refusal
    // could come from a pin that does not match, and the test would say nothing about pinning for
    // the first time.
    workspace->trust->remove("authority");
    PeerIdentity other;
    publishPeer(other);
    // The change applies to each page of the answer, so the header agrees with itself throughout
    // and the load gets as far as judging the authority instead of stopping at a header that
    // changed.
    server->faults().on(match("GET", ".*/authorization")).always().mutate([&](JsonObject& page) {
        page.insert("authorityId", other.identity.identityId);
    });
    EXPECT_EQ(failureOf(OrganizationTrust::loadAuthorization(connections(), workspace)),
              kVerify + other.identity.identityId);
    EXPECT_TRUE(workspace->trust->value("authority").isNull());
}

// --- Records and their warnings -------------------------------------------------------------------

TEST_F(AuthorizationLoadTest, RejectedRecordsLeaveOneWarningEachAndTheLoadGoesOn)
{
    createdHere(identityId());
    // Signed by this identity, but each for something else than the creation of the listed item.
    auto signedFor = [&](const QString& listedId, const QString& operation, const QString& signedId) {
        // Each token made here is a genuine signature with a valid certificate. What is wrong is
        // the operation or the signed ID, so a check of the signature alone would accept these
        // records.
        const QString proof =
            sign(operation, {{"scopeId", kOrganizationId}, {"id", signedId}, {"baseRevision", 0}, {"kind", "item"}});
        return JsonObject{{"id", listedId}, {"proof", proof}, {"certificate", certificate()}};
    };
    // One creation of the five is valid, and each of the others fails for a single reason: a base
    // revision of 1, a proof that is no token, a statement of another kind, and a statement about
    // another item.
    serve("creations", {creation("c-new", 0), creation("c-rebased", 1),
                        JsonObject{{"id", "c-unsigned"}, {"proof", "not.a.token"}, {"certificate", nullptr}},
                        signedFor("c-other-kind", "grant.offer", "c-other-kind"),
                        signedFor("c-other-item", "resource.write", "c-signed")});
    // Offers signed by this identity and pinned here as legacy evidence under the listed id (all
    // but the unpinned one), each listed with something it does not sign.
    run(OrganizationTrust::loadTrust(connections(), organization));
    // Maps a grant ID to the offer token accepted for it as legacy evidence. With a matching pin
    // in place, a missing pin cannot be the reason for a rejection, so the mismatch under test has
    // to be.
    JsonObject pins;
    auto listedOffer = [&](const QString& listedId, const QString& operation, const QString& signedId,
                           JsonObject listed, bool pinned = true) {
        const QString proof = sign(operation, {{"scopeId", kOrganizationId},
                                               {"id", signedId},
                                               {"resourceId", "r-1"},
                                               {"recipientId", kRecipient},
                                               {"rights", JsonArray{"read"}}});
        // The pin is stored under the listed ID, not the signed one. For g-other-id this means
        // that the lookup finds the token, and the rejection has to come from comparing
        // "g-other-id" with the signed "g-signed".
        if (pinned)
            pins.insert(listedId, proof);
        JsonObject record{{"id", listedId}, {"offer", "sealed-offer"}, {"proof", proof}, {"resourceId", "r-1"},
                          {"senderId", identityId()}, {"recipientId", kRecipient}};
        // Values given by the caller replace the matching defaults, so a record can name another
        // resource, sender or recipient than its signed offer while the rest stays consistent.
        for (const auto& [key, value] : listed)
            record.insert(key, value);
        return record;
    };
    const JsonArray mislisted{
        listedOffer("g-other-kind", "grant.accept", "g-other-kind", {}),
        listedOffer("g-unpinned", "grant.offer", "g-unpinned", {}, false),
        listedOffer("g-other-id", "grant.offer", "g-signed", {}),
        listedOffer("g-other-resource", "grant.offer", "g-other-resource", {{"resourceId", "r-2"}}),
        listedOffer("g-other-sender", "grant.offer", "g-other-sender", {{"senderId", kRecipient}}),
        listedOffer("g-other-recipient", "grant.offer", "g-other-recipient", {{"recipientId", "someone-else"}}),
    };
    // This goes into the trust loaded above. The pins have to be there before the load, since the
    // offers have no journal position that could vouch for them.
    organization->trust->insert("legacyGrantPins", pins);
    serve("grants", {JsonObject{{"id", "g-forged"},
                                {"offer", "sealed-offer"},
                                {"proof", "not.a.token"},
                                {"resourceId", "r-1"},
                                {"senderId", identityId()},
                                {"recipientId", kRecipient}}});
    serve("grants", mislisted);
    // This grant has neither an offer nor a proof, just a revocation proof that is no token. The
    // expected list has no "Rejected sharing authority" entry for it; the warning about incomplete
    // revocation evidence stands at its place after the other grants.
    serve("grants", {JsonObject{{"id", "g-withdrawn"},
                                {"offer", ""},
                                {"proof", ""},
                                {"resourceId", "r-1"},
                                {"senderId", identityId()},
                                {"recipientId", kRecipient},
                                {"revocationProof", "not.a.token"}}});
    serve("revocations", {JsonObject{{"proof", "not.a.token"}, {"certificate", nullptr}}});
    // A notice from before the load shows that a load adds its warnings to the list and does not
    // start a new one.
    organization->notices = {QStringLiteral("an earlier notice")};

    ASSERT_EQ(load(), QString());

    // The order is part of the expectation: creations, then grants, then revocations, each in the
    // order listed. Four rejected creations, seven rejected grants and two revocation warnings
    // follow the earlier notice, fourteen entries in all.
    EXPECT_EQ(organization->notices, QStringList({QStringLiteral("an earlier notice"),
                                                  QStringLiteral("Rejected creation proof for item c-rebased."),
                                                  QStringLiteral("Rejected creation proof for item c-unsigned."),
                                                  QStringLiteral("Rejected creation proof for item c-other-kind."),
                                                  QStringLiteral("Rejected creation proof for item c-other-item."),
                                                  QStringLiteral("Rejected sharing authority for g-forged."),
                                                  QStringLiteral("Rejected sharing authority for g-other-kind."),
                                                  QStringLiteral("Rejected sharing authority for g-unpinned."),
                                                  QStringLiteral("Rejected sharing authority for g-other-id."),
                                                  QStringLiteral("Rejected sharing authority for g-other-resource."),
                                                  QStringLiteral("Rejected sharing authority for g-other-sender."),
                                                  QStringLiteral("Rejected sharing authority for g-other-recipient."),
                                                  kSecurityIncomplete, kRejectedRevocation}));
    EXPECT_EQ(organization->creations.keys(), QList<QString>({QStringLiteral("c-new")}));
    // An accepted creation keeps its token under "_proof". It is compared with the first creation
    // in the loaded document, which is c-new because that one was served first.
    EXPECT_EQ(organization->creations.value("c-new")["_proof"],
              organization->authorization()->value("creations").toList().at(0)["proof"]);
    EXPECT_TRUE(organization->grantOffers.isEmpty());
    // The load itself succeeded, so this flag is what tells callers that part of the revocation
    // evidence could not be verified.
    EXPECT_TRUE(organization->authorizationIncomplete());
}

TEST_F(AuthorizationLoadTest, AVerifiedCreationIsNotVerifiedAgainButAnyChangeToItsTokenOrCertificateIs)
{
    createdHere(identityId());
    const QString token =
        sign("resource.write", {{"scopeId", kOrganizationId}, {"id", "c-1"}, {"baseRevision", 0}, {"kind", "item"}});
    // One character in the middle of a token's signature part changed.
    auto forged = [](const QString& signedText) {
        QString copy = signedText;
        // The signature is the part after the last dot, and the index points at its tenth
        // character. The signature must be at least that long. Header and payload stay as they
        // were, so the copy still reads as the same statement.
        const qsizetype at = copy.lastIndexOf(QLatin1Char('.')) + 10;
        // Choosing the replacement by the current character makes sure that the text really
        // changes: an A becomes a B, and anything else becomes an A.
        copy[at] = copy[at] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        return copy;
    };
    const QString rejected = QStringLiteral("Rejected creation proof for item c-1.");
    serve("creations", {JsonObject{{"id", "c-1"}, {"proof", token}, {"certificate", certificate()}}});
    const int firstLoad = verificationsDuring(OrganizationTrust::loadAuthorization(connections(), organization));
    ASSERT_TRUE(organization->creations.contains("c-1"));
    ASSERT_FALSE(organization->notices.contains(rejected));

    // The accepted creation is listed again after copies of it whose signature or certificate
    // was changed: only the copies reach the library, and each is refused.
    serve("creations", {JsonObject{{"id", "c-1"}, {"proof", forged(token)}, {"certificate", certificate()}},
                        JsonObject{{"id", "c-1"}, {"proof", token}, {"certificate", forged(certificate())}}});
    organization->notices.clear();
    const int secondLoad = verificationsDuring(OrganizationTrust::loadAuthorization(connections(), organization));
    // Let the first load take N verifications, one of them for c-1. The second load saves that one
    // and spends two on the changed copies: N - 1 + 2 = N + 1. A total of N + 2 would mean that
    // the accepted creation had been verified again.
    EXPECT_EQ(secondLoad, firstLoad + 1);
    EXPECT_EQ(organization->notices.count(rejected), 2);
    // The refused copies carry the same ID as the accepted creation, and they must neither replace
    // nor remove it.
    EXPECT_EQ(organization->creations.value("c-1")["_proof"], JsonValue(token));

    // A new session verifies again.
    connections().lock(*organization);
    organization = &unlock();
    organization->accessToken =
        server->seed().organizationSession(kOrganizationId, identityId(), device.value("deviceId").toText());
    // With the earlier verdicts gone, c-1 costs one verification again and the two changed copies
    // cost two more, which gives N + 2.
    EXPECT_EQ(verificationsDuring(OrganizationTrust::loadAuthorization(connections(), organization)), firstLoad + 2);
    // The notices were not cleared by the test. Had the two warnings of the earlier session stayed
    // in the list, the count would now be four.
    EXPECT_EQ(organization->notices.count(rejected), 2);
}

TEST_F(AuthorizationLoadTest, AnUnchangedCreationIsVerifiedAgainOnceItsIssuersRootKeyPinChanged)
{
    createdHere(identityId());
    const QString token =
        sign("resource.write", {{"scopeId", kOrganizationId}, {"id", "c-1"}, {"baseRevision", 0}, {"kind", "item"}});
    serve("creations", {JsonObject{{"id", "c-1"}, {"proof", token}, {"certificate", certificate()}}});
    ASSERT_EQ(load(), QString());
    ASSERT_TRUE(organization->creations.contains("c-1"));

    // The same record under another pinned root key for its issuer is no longer accepted.
    JsonObject roots = organization->trust->value("roots").isObject() ? organization->trust->value("roots").toObject() : JsonObject();
    // The token, the certificate and the served list stay untouched; just the pinned key of the
    // issuer differs. A verdict remembered by token and certificate alone would wrongly be reused
    // here.
    roots.insert(identityId(), QStringLiteral("another-root-key"));
    organization->trust->insert("roots", roots);
    organization->notices.clear();
    // A root key that no longer matches costs the record its acceptance but does not fail the
    // load, so the result shows up as a missing creation and one warning.
    ASSERT_EQ(load(), QString());
    EXPECT_FALSE(organization->creations.contains("c-1"));
    EXPECT_EQ(organization->notices.count(QStringLiteral("Rejected creation proof for item c-1.")), 1);
}

// A creation listed without its certificate is judged through its issuer's directory entry,
// which may change within the session: the next load judges it again under the entry it now
// reads, instead of taking the earlier verdict over with the rest of the unchanged document.
TEST_F(AuthorizationLoadTest, ACreationWithoutCertificateIsJudgedAgainOnceItsSigningDeviceLeftTheDirectory)
{
    createdHere(identityId());
    const QString rejected = QStringLiteral("Rejected creation proof for item c-bare.");
    JsonObject bare = creation("c-bare", 0);
    bare.insert("certificate", nullptr);
    // The two creations have the same signer and differ in whether a certificate is listed. The
    // certified one serves as a control: the change in the directory must affect c-bare alone.
    serve("creations", {creation("c-1", 0), bare});
    ASSERT_EQ(load(), QString());
    ASSERT_TRUE(organization->creations.contains("c-bare"));
    ASSERT_FALSE(organization->notices.contains(rejected));

    // The organization device is removed from this identity's directory entry, and the session
    // reads the entry again (as a look-up of the identity does).
    const QString signingDevice = device.value("deviceId").toText();
    server->faults()
        .on(match("GET", "/v1/identities/" + identityId().toStdString()))
        .always()
        .mutate([signingDevice](JsonObject& entry) {
            // The device list is rebuilt without the signing device and the other devices are
            // kept, so the identity still has an entry and has lost just the key that c-bare
            // depends on.
            JsonArray devices;
            for (const JsonValue& listed : entry.value("devices").toList()) {
                if (listed["id"] != JsonValue(signingDevice))
                    devices.append(listed);
            }
            entry.insert("devices", devices);
        });
    // Removing the device on the server does not by itself change what the session has already
    // read. This look-up brings the changed entry into the session before the next load judges
    // c-bare.
    run(OrganizationSharing::directory(connections(), organization, identityId()));

    organization->notices.clear();
    ASSERT_EQ(load(), QString());
    EXPECT_FALSE(organization->creations.contains("c-bare"));
    EXPECT_EQ(organization->notices.count(rejected), 1);
    // The certified creation by the same device stands: its certificate speaks for it.
    EXPECT_TRUE(organization->creations.contains("c-1"));
}

TEST_F(AuthorizationLoadTest, ADocumentThatGrewKeepsOnlyWhatItListsAndRejectsAgainWhatWasRejected)
{
    createdHere(identityId());
    const QString rejected = QStringLiteral("Rejected creation proof for item c-rebased.");
    serve("creations", {creation("c-1", 0), creation("c-2", 0)});
    ASSERT_EQ(load(), QString());

    // A creation held in memory but not listed (written meanwhile) does not outlive the load.
    const JsonObject third = creation("c-3", 0);
    serve("creations", {third});
    // The stray entry is put straight into memory, and the served document never mentions it. A
    // load that merely added new records to the existing map would leave it there.
    organization->creations.insert("c-stray", JsonObject{{"op", "resource.write"}});
    ASSERT_EQ(load(), QString());
    EXPECT_EQ(organization->creations.keys(), QList<QString>({"c-1", "c-2", "c-3"}));
    EXPECT_EQ(organization->creations.value("c-3")["_proof"], third.value("proof"));

    // A rejected creation is judged, and warned about, by every load, also once others follow it.
    serve("creations", {creation("c-rebased", 1)});
    // Each round adds one valid creation behind the rejected one. The document grows and its
    // earlier part stays the same, which is the case where earlier verdicts can be taken over, so
    // the repeated warning shows that a rejection is not silently carried along.
    for (const QString& added : {QStringLiteral("c-4"), QStringLiteral("c-5")}) {
        SCOPED_TRACE(added.toStdString());
        serve("creations", {creation(added, 0)});
        organization->notices.clear();
        ASSERT_EQ(load(), QString());
        // The list was cleared before the load, so exactly one entry means that c-rebased was
        // judged in this round and that the newly added creation was accepted without a warning.
        EXPECT_EQ(organization->notices, QStringList({rejected}));
    }
    EXPECT_EQ(organization->creations.keys(), QList<QString>({"c-1", "c-2", "c-3", "c-4", "c-5"}));
}

// New items may be listed anywhere among the earlier ones: those earlier ones keep their verdicts
// and only the new ones reach the library, with the creations in the document's order. An earlier
// item listed again further on, with a changed token, is judged as what it is.
TEST_F(AuthorizationLoadTest, NewCreationsListedAmongTheEarlierOnesAreTheOnlyOnesVerified)
{
    createdHere(identityId());
    const JsonObject first = creation("c-1", 0);
    const JsonObject second = creation("c-3", 0);
    // setItems replaces the whole list, which lets the test later put new records between the old
    // ones; adding through serve could place them at the end only.
    server->journals().setItems(kOrganizationId, "creations", {first, second});
    const int firstLoad = verificationsDuring(OrganizationTrust::loadAuthorization(connections(), organization));
    ASSERT_EQ(organization->creations.keys(), QList<QString>({"c-1", "c-3"}));

    const JsonArray grown{creation("c-0", 0), first, creation("c-2", 0), second, creation("c-4", 0)};
    server->journals().setItems(kOrganizationId, "creations", grown);
    organization->notices.clear();
    // The first load verified two creations within its total of N. Now those two are taken over
    // and three new ones are verified: N - 2 + 3 = N + 1. Verifying all five would give N + 3.
    EXPECT_EQ(verificationsDuring(OrganizationTrust::loadAuthorization(connections(), organization)), firstLoad + 1);
    EXPECT_EQ(organization->creations.keys(), QList<QString>({"c-0", "c-1", "c-2", "c-3", "c-4"}));
    for (const JsonValue& record : grown)
        EXPECT_EQ(organization->creations.value(record["id"].toText())["_proof"], record["proof"]) << record["id"].toText().toStdString();
    EXPECT_TRUE(organization->notices.isEmpty());

    JsonObject changed = first;
    // The changed record keeps the ID c-1 and takes a proof signed over base revision 1. It is
    // listed after the valid c-1, so a verdict looked up by ID alone would accept it.
    changed.insert("proof", creation("c-1", 1).value("proof"));
    server->journals().setItems(kOrganizationId, "creations",
                                {creation("c-0", 0), first, creation("c-2", 0), second, creation("c-4", 0), changed});
    organization->notices.clear();
    ASSERT_EQ(load(), QString());
    EXPECT_EQ(organization->notices, QStringList({QStringLiteral("Rejected creation proof for item c-1.")}));
    EXPECT_EQ(organization->creations.keys(), QList<QString>({"c-0", "c-1", "c-2", "c-3", "c-4"}));
    // The refusal of the later record leaves the earlier one standing: c-1 is still present, with
    // the token of its first listing.
    EXPECT_EQ(organization->creations.value("c-1")["_proof"], first.value("proof"));
}

// A load whose records start with the previous document's takes that document's verdicts over
// whole, but only while those records are the very same.
TEST_F(AuthorizationLoadTest, ARecordReplacedInPlaceIsJudgedAgainThoughTheRestIsUnchanged)
{
    createdHere(identityId());
    serve("creations", {creation("c-1", 0), creation("c-2", 0)});
    ASSERT_EQ(load(), QString());
    ASSERT_EQ(organization->creations.keys(), QList<QString>({"c-1", "c-2"}));

    const JsonObject rebased = creation("c-1", 1);
    // The replacement is made in the page as it is sent, so the list keeps its length and order
    // and differs in its first record alone. Comparing just the number of records, or just their
    // IDs, would miss the change.
    server->journals().onPage(kOrganizationId, [rebased](int page, JsonObject& answer) {
        if (page != 0)
            return;
        JsonArray creations = answer.value("creations").toList();
        creations[0] = rebased;
        answer.insert("creations", creations);
    });
    organization->notices.clear();
    ASSERT_EQ(load(), QString());
    EXPECT_EQ(organization->notices, QStringList({QStringLiteral("Rejected creation proof for item c-1.")}));
    // The creation accepted earlier under c-1 has to go, because the document now lists nothing
    // valid for that ID. The unchanged c-2 keeps its place.
    EXPECT_EQ(organization->creations.keys(), QList<QString>({"c-2"}));
}

TEST_F(AuthorizationLoadTest, AListedOfferThatDiffersFromTheRememberedOneIsDroppedAndTheHistoryKept)
{
    createdHere(identityId());
    const QString remembered = rememberLegacyGrant("g-legacy");
    // The server lists another offer under the same grant id, pinned here as legacy evidence.
    const QString other = sign("grant.offer", {{"scopeId", kOrganizationId},
                                               {"id", "g-legacy"},
                                               {"resourceId", "r-2"},
                                               {"recipientId", kRecipient},
                                               {"rights", JsonArray{"read"}}});
    // The differing offer is properly signed and pinned, so it would count as legacy evidence on
    // its own. That leaves the contradiction with the remembered history as the reason for
    // rejecting it.
    organization->trust->insert("legacyGrantPins", JsonObject{{"g-legacy", other}});
    // The helper has already served the remembered offer, so the grants of the first page are
    // replaced as a whole. Adding to them would list both offers under the same ID.
    server->journals().onPage(kOrganizationId, [&](int page, JsonObject& answer) {
        if (page == 0)
            answer.insert("grants", JsonArray{JsonObject{{"id", "g-legacy"},
                                                         {"offer", "sealed-offer"},
                                                         {"proof", other},
                                                         {"resourceId", "r-2"},
                                                         {"senderId", identityId()},
                                                         {"recipientId", kRecipient}}});
    });

    ASSERT_EQ(load(), QString());
    EXPECT_EQ(organization->notices, QStringList({QStringLiteral("Rejected sharing authority for g-legacy.")}));
    // The rejected offer must appear in neither the offers nor the index built from them, while
    // the history still holds the first token. What the server lists now cannot rewrite what was
    // accepted before.
    EXPECT_TRUE(organization->grantOffers.isEmpty());
    EXPECT_TRUE(organization->grantIndex.isEmpty());
    EXPECT_EQ(organization->trust->value("grantHistory")["g-legacy"]["_proof"], JsonValue(remembered));
}

TEST_F(AuthorizationLoadTest, TwoOffersForOneRecipientAndResourceShareOneIndexListInOfferOrder)
{
    createdHere(identityId());
    const QString first = rememberLegacyGrant("g-first");
    const QString second = rememberLegacyGrant("g-second");
    ASSERT_EQ(load(), QString());
    // The index key joins recipient and resource with a slash. Both grants name the same pair, so
    // they share one list instead of the second replacing the first.
    const JsonArray indexed = organization->grantIndex.value(kRecipient + QStringLiteral("/r-1"));
    ASSERT_EQ(indexed.size(), 2);
    EXPECT_EQ(indexed[0]["_proof"], JsonValue(first));
    EXPECT_EQ(indexed[1]["_proof"], JsonValue(second));
}

TEST_F(AuthorizationLoadTest, AJournaledOfferAndItsRevocationAreKeptAndTheirHistoryIsImmutable)
{
    createdHere(identityId());
    // The offer is both journaled and listed under grants with the same token. The journal gives
    // it its position, so unlike the legacy grants it needs no remembered history to be accepted.
    const QString offer = journalStatement("grant.offer", {{"id", "g-1"},
                                                           {"resourceId", "r-1"},
                                                           {"recipientId", kRecipient},
                                                           {"rights", JsonArray{"read"}}});
    serve("grants", {JsonObject{{"id", "g-1"},
                                {"offer", "sealed-offer"},
                                {"proof", offer},
                                {"resourceId", "r-1"},
                                {"senderId", identityId()},
                                {"recipientId", kRecipient}}});
    // The journaled offer listed as its own revocation revokes nothing.
    serve("revocations", {JsonObject{{"proof", offer}, {"certificate", certificate()}}});
    // The token is genuine and journaled, but its operation is grant.offer. A load that checked
    // the signature and the ID alone would revoke the grant with its own offer.
    ASSERT_EQ(load(), QString());
    EXPECT_FALSE(revoked().contains("g-1"));
    EXPECT_EQ(organization->notices, QStringList({kRejectedRevocation}));
    server->journals().setItems(kOrganizationId, "revocations", {});
    organization->notices.clear();

    // The revocation is written to the journal alone, and the revocations list is empty at this
    // point. The next load therefore has to learn of it by reading the journal.
    const QString revocation = journalStatement("grant.revoke", {{"id", "g-1"}});
    const int journalOnly = verificationsDuring(OrganizationTrust::loadAuthorization(connections(), organization));
    EXPECT_EQ(organization->trust->value("grantHistory")["g-1"]["_proof"], JsonValue(offer));
    EXPECT_EQ(organization->grantOffers.value("g-1")["_proof"], JsonValue(offer));
    EXPECT_EQ(revoked().value("g-1")["proof"], JsonValue(revocation));
    // The mark belongs to undated revocations. This one names its journal position, so it is
    // stored without the mark and gives no warning.
    EXPECT_FALSE(revoked().value("g-1").toObject().contains("unpositioned"));
    EXPECT_TRUE(organization->notices.isEmpty());

    // Listed as a revocation as well, the same proof is verified once.
    serve("revocations", {JsonObject{{"proof", revocation}, {"certificate", certificate()}}});
    // The total equals that of the load without the listing. A second verification of the token
    // for the list would show here as journalOnly + 1.
    EXPECT_EQ(verificationsDuring(OrganizationTrust::loadAuthorization(connections(), organization)), journalOnly);
    EXPECT_EQ(revoked().value("g-1")["proof"], JsonValue(revocation));
    EXPECT_TRUE(organization->notices.isEmpty());

    // An undated revocation can never revoke a journaled grant.
    serve("revocations", {legacyRevocation("g-1")});
    ASSERT_EQ(load(), QString());
    EXPECT_EQ(organization->notices, QStringList({kRejectedRevocation}));
    // The refused undated revocation shares the grant ID with the journaled one, and it must not
    // overwrite the stored proof.
    EXPECT_EQ(revoked().value("g-1")["proof"], JsonValue(revocation));

    // Remembered history that the journal contradicts means the authority's past changed.
    JsonObject history = organization->trust->value("grantHistory").toObject();
    JsonObject altered = history.value("g-1").toObject();
    altered.insert("_proof", "another-offer");
    history.insert("g-1", altered);
    organization->trust->insert("grantHistory", history);
    // A contradiction between the history and the journal fails the whole load. A differing offer
    // of a legacy grant, in contrast, costs that grant and a warning while the load goes on.
    EXPECT_EQ(load(), QStringLiteral("SECURITY: Immutable key grant history changed"));
}

TEST_F(AuthorizationLoadTest, TheOlderSharingNoticesGoOnceTheDocumentNeedsNoMigration)
{
    createdHere(identityId());
    const QStringList upgradeNotices{
        QStringLiteral("Older personal sharing needs an upgrade. Open Personal sharing and choose Upgrade older "
                       "sharing, then resume sync."),
        QStringLiteral("The owner must upgrade older sharing before this item can be opened. Ask the owner to choose "
                       "Upgrade older sharing in Personal sharing.")};
    // No migration is required in either round, so the access protocol alone decides: with
    // protocol 1 both notices stay, and with protocol 2 both are removed.
    for (const int protocol : {1, 2}) {
        SCOPED_TRACE(protocol);
        server->journals().setFields(kOrganizationId, {{"accessProtocol", protocol}, {"migrationRequired", false}});
        // Set again in each round, so the second round does not depend on what the first load left
        // in the list.
        organization->notices = upgradeNotices;
        ASSERT_EQ(load(), QString());
        EXPECT_EQ(organization->notices, protocol == 2 ? QStringList() : upgradeNotices);
    }
}

TEST_F(AuthorizationLoadTest, ALegacyGrantsUndatedRevocationIsKeptUnpositionedAndWarnedAboutOnEveryLoad)
{
    createdHere(identityId());
    const QString offer = rememberLegacyGrant("g-legacy");
    // Neither the offer listed as its own revocation nor a revocation naming a journal position
    // the journal never took revokes anything.
    const QString unjournaled = sign("grant.revoke", {{"scopeId", kOrganizationId},
                                                      {"id", "g-legacy"},
                                                      {"authorityRevision", 0},
                                                      {"authorityPrevious", nullptr}});
    serve("revocations", {JsonObject{{"proof", offer}, {"certificate", certificate()}},
                          JsonObject{{"proof", unjournaled}, {"certificate", certificate()}}});
    ASSERT_EQ(load(), QString());
    EXPECT_FALSE(revoked().contains("g-legacy"));
    EXPECT_EQ(organization->notices, QStringList({kRejectedRevocation, kRejectedRevocation}));
    server->journals().setItems(kOrganizationId, "revocations", {});
    // The loop below counts warnings across its loads, so the list has to be empty before the
    // first round.
    organization->notices.clear();

    serve("revocations", {legacyRevocation("g-legacy")});

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(load(), QString());
        // The list is not cleared between rounds, so one warning per load gives a count of 1 in
        // the first round and 2 in the second.
        EXPECT_EQ(organization->notices.count(kUnpositioned), round);
        EXPECT_EQ(revoked().value("g-legacy")["unpositioned"], JsonValue(true));
        // Although a revocation is recorded, the offer stays among the offers and in the index.
        // The restriction is expressed through the entry in `revoked`, not by removing the grant.
        EXPECT_EQ(organization->grantOffers.value("g-legacy")["_proof"], JsonValue(offer));
        const JsonArray indexed = organization->grantIndex.value(kRecipient + QStringLiteral("/r-1"));
        // The list must hold one entry in the second round too. A load that added to the existing
        // index instead of building it anew would leave two.
        ASSERT_EQ(indexed.size(), 1);
        EXPECT_EQ(indexed[0]["_proof"], JsonValue(offer));
    }
}

TEST_F(AuthorizationLoadTest, AFailedLoadLosesNoRevocationEvenAfterTheNextSave)
{
    createdHere(identityId());
    rememberLegacyGrant("g-legacy");
    const JsonObject revocation = legacyRevocation("g-legacy");
    serve("revocations", {revocation});
    ASSERT_EQ(load(), QString());
    // A snapshot of the whole object, so the later comparisons notice a lost revocation as well as
    // an altered or an added one.
    const JsonObject remembered = revoked();
    ASSERT_EQ(remembered.value("g-legacy")["unpositioned"], JsonValue(true));

    // Undated revocations are taken out for re-verification on every load; a failure before that
    // or after it must leave them where they were. In the second row the server lists the same
    // revocation with a certificate that does not verify, so it is not re-added before the
    // custody evidence fails the load.
    JsonObject unverifiable = revocation;
    unverifiable.insert("certificate", "not-a-certificate");
    struct Case {
        const char* name;
        std::vector<std::pair<QString, JsonValue>> items;  // list -> item added to the first page
        QString failure;
    };
    // An empty failure text means that any failure will do. The first row breaks the load with a
    // proof that is a number instead of text; the second fails later, at custody evidence that is
    // a number, and there the exact message is expected.
    const std::vector<Case> cases{
        {"a malformed revocation record", {{"revocations", JsonObject{{"proof", 7}}}}, {}},
        {"malformed custody evidence after the revocations",
         {{"revocations", unverifiable}, {"recoveryCustodies", 5}},
         QStringLiteral("SECURITY: Invalid recovery custody evidence")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->journals().onPage(kOrganizationId, [&c](int page, JsonObject& answer) {
            if (page != 0)
                return;
            for (const auto& [list, item] : c.items) {
                JsonArray items = answer.value(list).toList();
                items.append(item);
                answer.insert(list, items);
            }
        });
        const QString failure = load();
        EXPECT_NE(failure, QString());
        if (!c.failure.isEmpty()) {
            EXPECT_EQ(failure, c.failure);
        }
        // This looks at the state in memory directly after the failure. The steps below then check
        // the stored copy, because a loss in memory would become permanent with the next save.
        EXPECT_EQ(revoked(), remembered);

        // Any other writer saves the document next; the revocation must be in what it stores.
        run(OrganizationTrust::saveTrust(connections(), organization));
        // Without dropping the document from memory, loadTrust could not show what was really
        // stored.
        organization->trust.reset();
        run(OrganizationTrust::loadTrust(connections(), organization));
        EXPECT_EQ(revoked(), remembered);
    }
    // A hook that changes nothing takes the place of the last row's hook, so the final load gets
    // well-formed pages and has to succeed with the same revocation.
    server->journals().onPage(kOrganizationId, [](int, JsonObject&) {});
    EXPECT_EQ(load(), QString());
    EXPECT_EQ(revoked(), remembered);
}

TEST_F(AuthorizationLoadTest, AServerCannotDropARememberedRevocationBySwappingItsCertificate)
{
    createdHere(identityId());
    rememberLegacyGrant("g-legacy");
    const JsonObject revocation = legacyRevocation("g-legacy");
    serve("revocations", {revocation});
    ASSERT_EQ(load(), QString());
    const JsonObject remembered = revoked();

    JsonObject unverifiable = revocation;
    unverifiable.insert("certificate", "not-a-certificate");
    // The page lists the revocation with the bad certificate alone, so the good copy served before
    // does not reach the load. What is left to rely on is the copy remembered from the first load.
    server->journals().onPage(kOrganizationId, [&](int page, JsonObject& answer) {
        if (page == 0)
            answer.insert("revocations", JsonArray{unverifiable});
    });
    organization->notices.clear();
    ASSERT_EQ(load(), QString());

    EXPECT_EQ(revoked(), remembered);
    // The remembered revocation still holds, so the usual warning about its missing position is
    // given. The unusable listing adds no rejection notice of its own.
    EXPECT_EQ(organization->notices, QStringList({kUnpositioned}));
}

// --- Overlapping loads ----------------------------------------------------------------------------

TEST_F(AuthorizationLoadTest, ALoadStartedWhileAnotherRunsJoinsIt)
{
    createdHere(identityId());
    ASSERT_EQ(load(), QString());
    serve("creations", {JsonObject{{"id", "c-unsigned"}, {"proof", "not.a.token"}, {"certificate", nullptr}}});
    // Earlier loads have already fetched the document, so later expectations are counted from
    // here. The document fits on one page, and each run of the load adds one request.
    const int fetchedBefore = server->inspect().count("GET", ".*/authorization");

    const auto gate = server->faults().on(match("GET", ".*/authorization")).hold();
    auto first = settle(OrganizationTrust::loadAuthorization(connections(), organization));
    // The second load may start only when the first one's request has reached the server and is
    // held there. Without this wait, nothing would guarantee that the two overlap.
    waitUntil([&] { return gate->arrived(); });
    auto second = settle(OrganizationTrust::loadAuthorization(connections(), organization));
    gate->release();
    const Done firstDone = QCoro::waitFor(std::move(first));
    const Done secondDone = QCoro::waitFor(std::move(second));

    EXPECT_FALSE(firstDone.failure);
    EXPECT_FALSE(secondDone.failure);
    EXPECT_EQ(server->inspect().count("GET", ".*/authorization"), fetchedBefore + 1);
    // Both callers finish without a failure, but the record was judged once. A second run would
    // have added the same warning again.
    EXPECT_EQ(organization->notices.count(QStringLiteral("Rejected creation proof for item c-unsigned.")), 1);
    // The shared handle must be empty once the run has ended. If it stayed set, later callers
    // would join a finished load and never see newer documents.
    EXPECT_FALSE(organization->authorizationLoad);

    // Once it has ended, the next load runs on its own.
    ASSERT_EQ(load(), QString());
    EXPECT_EQ(server->inspect().count("GET", ".*/authorization"), fetchedBefore + 2);
}

TEST_F(AuthorizationLoadTest, AJoinedLoadSharesTheFailureOfTheLoadItJoined)
{
    createdHere(identityId());
    const auto gate = server->faults().on(match("GET", ".*/authorization")).hold();
    // A number in place of the authority ID makes the load fail after its request was answered, at
    // a time when the second caller has already joined.
    server->journals().onPage(kOrganizationId, [](int, JsonObject& answer) { answer.insert("authorityId", 5); });
    auto first = settle(OrganizationTrust::loadAuthorization(connections(), organization));
    waitUntil([&] { return gate->arrived(); });
    auto second = settle(OrganizationTrust::loadAuthorization(connections(), organization));
    gate->release();
    const Done firstDone = QCoro::waitFor(std::move(first));
    const Done secondDone = QCoro::waitFor(std::move(second));

    auto message = [](const std::exception_ptr& failure) {
        // failureOfSettled expects an outcome, so the stored exception is wrapped in one that has
        // no value. This lets the test compare the messages that the two callers received.
        return failureOfSettled(Outcome<int>{std::nullopt, failure});
    };
    ASSERT_TRUE(firstDone.failure);
    EXPECT_NE(message(firstDone.failure), QString());
    EXPECT_EQ(message(secondDone.failure), message(firstDone.failure));
    // This test runs no load beforehand, so the total is exact: one request served both callers,
    // and the failure did not make the joined one try again on its own.
    EXPECT_EQ(server->inspect().count("GET", ".*/authorization"), 1);
    EXPECT_FALSE(organization->authorizationLoad);
}

TEST_F(AuthorizationLoadTest, ALoadOfAnEarlierSessionIsNotJoinedAndEndsAtItsGuard)
{
    createdHere(identityId());
    const auto gate = server->faults().on(match("GET", ".*/authorization")).hold();
    auto stale = settle(OrganizationTrust::loadAuthorization(connections(), organization));
    waitUntil([&] { return gate->arrived(); });
    connections().lock(*organization);
    // Locking leaves the revocation of the old session under way. The new token is set only after
    // that has ended, so the two sessions do not get mixed up.
    waitUntil([&] { return !organization->revokePending; });
    organization->accessToken =
        server->seed().organizationSession(kOrganizationId, identityId(), device.value("deviceId").toText());
    // The session is renewed by hand on the same object, with a token, a running stopwatch and an
    // expiry 900 seconds ahead on the store's clock. The stale load thus finds an organization
    // that is usable again and has to recognize that the session is not its own.
    organization->sessionWatch = connections().startStopwatch();
    organization->expiresAt = store->clock().now().addSecs(900);
    // Started while the stale load's request is still held. If the handle of that load were joined
    // across the lock, this caller would share its failure.
    auto fresh = settle(OrganizationTrust::loadAuthorization(connections(), organization));
    gate->release();
    const Done staleDone = QCoro::waitFor(std::move(stale));
    const Done freshDone = QCoro::waitFor(std::move(fresh));

    // Whichever check notices the lock first ends it: the revoked session or the guard.
    EXPECT_TRUE(staleDone.failure);
    EXPECT_FALSE(freshDone.failure);
    // Two requests show that the new session fetched the document itself. The document and the
    // cleared handle checked next must be the work of the fresh load, whatever the stale one did
    // when it ended.
    EXPECT_EQ(server->inspect().count("GET", ".*/authorization"), 2);
    ASSERT_TRUE(organization->authorization());
    EXPECT_FALSE(organization->authorizationLoad);
}

}  // namespace
}  // namespace quorvane::test
