// The authorization upgrade end to end against the test server: this identity owns the seeded
// organization and a root group, older grant offers signed for real (by this identity's
// organization device, acceptances by a peer) are reviewed into rows and states, the fingerprint
// binds the checkpoint data, custody blockers stop the upgrade before signing, and the cutover is
// saved before the post so that a post lost after it is resumed by the next attempt.

#include "tests/organization/organization_road_fixture.h"
#include "tests/organization/workspace_fixture.h"

#include "app/core/security.h"
#include "app/organization/authority/authority_journal.h"
#include "app/organization/authority/canonical_metadata.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/rules/authorization_upgrade.h"
#include "app/sync/personal_sync.h"

namespace quorvane::test {
namespace {

using namespace OrganizationAuthority;

// Each offer built by item() and each creation statement names this root group, so whoever owns it
// has the right to share that the review checks.
const QString kGroup = QStringLiteral("g1");
const QString kChangedHistory =
    QStringLiteral("Authorization history changed. Review the updated grants before signing.");
// Matched as a path pattern when a test holds or fails the post, and counted by upgradePosts() to
// prove that nothing was sent.
const QString kUpgradePath = QStringLiteral("/v1/organizations/authorization-upgrade");

// One older grant as the server lists it among "migrationGrants".
struct LegacyGrant {
    // Goes into the signed offer, the server's grant and the list entry alike; a test that needs
    // them to differ replaces one of them afterwards.
    QString id;
    // The state the server claims for the grant. It is not part of the signed offer, so the review
    // has to weigh it against the proofs and earlier checkpoints.
    QString state;
    QStringList rights = {QStringLiteral("read")};
    bool acceptance = false;        // with a signed acceptance of the peer
    // Inserted after the default keys, so a key given here replaces the default. An extra "id" of
    // "m-2" on grant "m-1" yields a validly signed offer that names another grant.
    JsonObject offerExtra = {};     // further offer data keys
    // Reported by the server next to the grant, outside any signature. It has to equal the
    // envelope named in the acceptance, otherwise the acceptance evidence is refused.
    QString acceptedEnvelope = QStringLiteral("env-1");
    QString signedEnvelope = QStringLiteral("env-1");  // the envelope the acceptance names
    bool fromPeer = false;          // offered by the peer (to this identity) instead
};

// Fixture for the tests below. SetUp() makes this identity the owner of the root group with one
// journal statement, a test then lists older grants through setDocument() and may add earlier
// checkpoints, and preview() or upgrade() reads both back from the server. Tests count on the
// journal standing at revision 1 after SetUp().
class AuthorizationUpgradeTest : public OrganizationRoadTest {
public:
    JsonObject device;  // this identity's organization device
    // Points at the unlocked session that unlock() returned. A test that locks the organization
    // and goes on working with it has to assign the result of the next unlock() here.
    OrganizationAccess* organization = nullptr;
    PeerIdentity peer;
    // The "migrationGrants" the server lists; read on the server's threads only while a request
    // of the test is served.
    std::shared_ptr<JsonArray> listed = std::make_shared<JsonArray>();

    void SetUp() override
    {
        // Has to run first: the server, the store and this identity, which the following lines
        // use, come from the base fixture.
        OrganizationRoadTest::SetUp();
        // Registered before any statement is journaled, because signWithDevice() signs with this
        // device and append() hands over its certificate.
        device = registerOrganizationDevice();
        // The peer needs an account and a certified device on the server, since it signs
        // acceptances and, in one case, an offer of its own.
        server->seed().account(peer.identity.identityId, peer.identity.text);
        server->seed().device(peer.identity.identityId, peer.deviceId, peer.certificate(server->origin()));
        organization = &unlock(orgDeviceId());
        // This device created the organization, so the load pins its authority without asking.
        connections().control(server->origin()).state()->insert("createdOrganizations",
                                                                JsonObject{{kOrganizationId, identityId()}});
        // The server has to advertise that it enforces protocol 3, otherwise the preview stops
        // with a request to upgrade the server. One failure case turns this off again.
        server->journals().setFields(kOrganizationId, JsonObject{{"authorityProtocol3Enforced", true}});
        // A root group this identity created and committed in the journal: it owns it.
        const QString creation = journalStatement(
            "resource.write", JsonObject{{"id", kGroup}, {"kind", "group"}, {"baseRevision", 0}, {"epoch", 1},
                                         {"restricted", false}});
        // The creation token is listed here as well as in the journal, with the certificate of the
        // device that signed it, under the id of the group it created.
        server->journals().addItems(kOrganizationId, "creations",
                                    {JsonObject{{"id", kGroup}, {"proof", creation}, {"certificate", certificate()}}});
        // The older grants are served from `listed`, which each test sets.
        server->journals().onPage(kOrganizationId, [listed = listed](int, JsonObject& answer) {
            answer.insert("migrationGrants", *listed);
        });
    }

    QString orgDeviceId() const { return device.value("deviceId").toText(); }
    QString certificate() const { return device.value("certificate").toText(); }


    // Returns a reference into the live trust document, so a snapshot has to be stored by value,
    // as the tests do. Valid once the authorization is loaded and the trust holds an
    // "authorityJournal" entry.
    JsonObject& journal() { return organization->trust->find("authorityJournal")->toObject(); }

    // Replaces the contents of the shared array, which the page callback holds too, so the next
    // journal page served carries the new list. What the organization has already loaded stays as
    // it was until it loads again.
    void setDocument(const JsonArray& migrationGrants) { *listed = migrationGrants; }

    // Journals `operation` on the server at its current position, signed by this identity's
    // organization device; returns the token.
    QString journalStatement(const QString& operation, JsonObject data)
    {
        // Head and revision are read before the append, so the statement names the position it
        // follows. The first statement carries revision 0 and a null previous head; the second
        // carries revision 1 and the hash of the first.
        const QString head = server->journals().head(kOrganizationId);
        data.insert("scopeId", kOrganizationId);
        data.insert("authorityRevision", server->journals().revision(kOrganizationId));
        data.insert("authorityPrevious", head.isEmpty() ? JsonValue() : JsonValue(head));
        // Signed after the position was inserted, because the position is part of what the
        // signature covers.
        const QString token = signWithDevice(operation, data);
        server->journals().append(kOrganizationId, token, certificate());
        return token;
    }

    // An earlier checkpoint in the journal that recorded `legacyGrants` ({id, proofHash, state}).
    void earlierCheckpoint(const JsonArray& legacyGrants)
    {
        // The binding revision is the revision before this statement is appended, the same value
        // journalStatement() writes as "authorityRevision". Right after SetUp() both are 1 and the
        // journal then stands at 2.
        journalStatement("organization.authorization-upgrade",
                         JsonObject{{"legacyGrants", legacyGrants}, {"authorityProtocol", 3},
                                    {"approvalBindingRevision", server->journals().revision(kOrganizationId)}});
    }

    // Returns just the signed token of the request body. No position is added, which is what sets
    // an older offer apart from a statement made through journalStatement().
    QString signWithDevice(const QString& operation, const JsonObject& data)
    {
        return signedBody(operation, data, device)
            .value("signed")
            .toText();
    }

    // A migration item: an unpositioned offer of this identity to the peer on the root group.
    JsonObject item(const LegacyGrant& legacy)
    {
        // The offer carries neither "authorityRevision" nor "authorityPrevious". An offer with
        // either key counts as positioned in the journal and is refused as legacy evidence.
        JsonObject data{{"id", legacy.id},
                        {"scopeId", kOrganizationId},
                        {"resourceId", kGroup},
                        {"recipientId", legacy.fromPeer ? identityId() : peer.identity.identityId},
                        {"rights", JsonArray(legacy.rights.cbegin(), legacy.rights.cend())},
                        {"epoch", 1}};
        // Runs after the defaults are in place and before signing, so the changed keys are covered
        // by a valid signature and the review has to object to the content, not to the signature.
        for (const auto& [key, value] : legacy.offerExtra)
            data.insert(key, value);
        // The signer has to match the certificate chosen below: the peer's device for an offer by
        // the peer, this identity's organization device otherwise.
        const QString proof = legacy.fromPeer ? peer.sign(server->origin(), "grant.offer", data)
                                              : signWithDevice("grant.offer", data);
        // The server's own view of the grant. Only the proof in it is signed; the state and the
        // accepted envelope are claims that the review compares with the evidence.
        JsonObject grant{{"id", legacy.id}, {"proof", proof}, {"state", legacy.state}, {"epoch", 1},
                         {"acceptedEnvelope", legacy.acceptedEnvelope}};
        // The hash is taken from the very token placed in the grant. A case that swaps the token
        // later has to renew this hash too, unless the mismatch is what it tests.
        JsonObject item{{"id", legacy.id},
                        {"proofHash", authorityProofHash(proof)},
                        {"certificate", legacy.fromPeer ? peer.certificate(server->origin()) : certificate()}};
        // Without this flag an "accepted" grant has no signed acceptance, and passes the review
        // only if an earlier checkpoint pinned it, as "m-pinned" shows.
        if (legacy.acceptance) {
            // The peer signs as the recipient. The acceptance binds grant id, epoch and envelope,
            // and the failure cases below change one of these, the operation or the signer at a
            // time.
            grant.insert("acceptanceProof",
                         peer.sign(server->origin(), "grant.accept",
                                   JsonObject{{"id", legacy.id}, {"epoch", 1}, {"envelope", legacy.signedEnvelope}}));
            item.insert("acceptanceCertificate", peer.certificate(server->origin()));
        }
        item.insert("grant", grant);
        return item;
    }

    // For previews that are expected to succeed; the result holds "data", "grants",
    // "custodyTransfers" and "fingerprint". Failures are read through previewFailure().
    JsonObject preview(bool emergencyRecovery = false)
    {
        return run(authorizationUpgradePreview(connections(), organization, emergencyRecovery));
    }
    QString previewFailure()
    {
        return failureOf(authorizationUpgradePreview(connections(), organization));
    }
    // Returns the failure text, which is empty when the upgrade succeeded. Each attempt takes a
    // code of its own from nextCode(), so a second attempt does not repeat the first one's code.
    QString upgrade(const QString& fingerprint)
    {
        return failureOf(upgradeAuthorization(connections(), organization, fingerprint, nextCode()));
    }

    // The plaintext of the stored trust row.
    QString storedTrust()
    {
        // Reads the row from the database instead of the trust in memory, so a test can tell what
        // a new session would find after a restart.
        const std::optional<QString> row = store->database()->queryText(
            "SELECT payload FROM remote_states WHERE origin=?", {OrganizationTrust::trustRowKey(*organization)});
        // The row is stored encrypted, and its row key serves as the context for opening it as
        // well. Both have to be the same key for the same organization.
        JsonObject request{{QStringLiteral("op"), QStringLiteral("open")},
                           {QStringLiteral("context"), OrganizationTrust::trustRowKey(*organization)},
                           {QStringLiteral("envelope"), strictJsonDecode(row.value_or("null"))}};
        // Encoded back to text so that a test can search the whole document for a token or a key
        // name without knowing where it is kept.
        return jsonEncode(OrganizationTrust::unpackTrust(
            run(store->security().call(std::move(request))).value(QStringLiteral("plaintext")).toText()));
    }

    // Counts requests that reached the server, including those answered with an error. A refused
    // post and a successful one add up to 2.
    int upgradePosts() const { return server->inspect().count("POST", kUpgradePath.toStdString()); }
    QString pendingCutover() const
    {
        // Gives the token of the saved cutover, or an empty string when none is pending. Needs a
        // loaded trust, as it reads the session's copy and not the stored row.
        return organization->trust->value("pendingAuthorityCutover")["proof"].textOr();
    }
};

// --- Review rows, states and the fingerprint -----------------------------------------------------

TEST_F(AuthorizationUpgradeTest, OlderGrantsBecomeReviewRowsWithTheStatesTheCheckpointRecords)
{
    struct Expected {
        const char* id;
        const char* state;
        bool requiresReissue;
    };
    // One grant for each way through the review: live and unproven, pinned by a checkpoint,
    // rejected, accepted with proof, and already revoked.
    const std::vector<LegacyGrant> grants{
        {"m-pending", "pending"},
        {"m-pinned", "accepted"},
        {"m-rejected", "rejected"},
        {"m-proven", "accepted", {"read"}, true},
        {"m-revoked", "revoked"},
    };
    // Written in id order, which differs from the order above: "m-proven" sorts before
    // "m-rejected". A reissue is needed just where the checkpoint turns a live grant into a
    // revoked one.
    const std::vector<Expected> expected{
        {"m-pending", "revoked", true},  // live, no checkpoint pinned it: revoked and reissued
        {"m-pinned", "accepted", false}, // an earlier checkpoint pinned it as accepted
        {"m-proven", "revoked", true},   // accepted with proof, still unpinned
        {"m-rejected", "rejected", false},
        {"m-revoked", "revoked", false},
    };
    JsonArray items;
    for (const LegacyGrant& grant : grants)
        items.append(item(grant));
    // Listed out of order: the rows come sorted by id.
    std::swap(items[0], items[2]);
    setDocument(items);
    // The swap exchanged entries 0 and 2, so entry 1 is still "m-pinned". The pinned hash has to
    // be that of the listed token, otherwise the review reports a changed proof.
    earlierCheckpoint({JsonObject{{"id", "m-pinned"}, {"proofHash", items[1]["proofHash"]}, {"state", "accepted"}}});
    run(OrganizationTrust::loadAuthorization(connections(), organization));
    // Taken after an explicit load, so that a later difference can come only from the review and
    // not from the first loading of the journal.
    const JsonObject offersBefore = organization->grantOffers;
    const QHash<QString, JsonArray> indexBefore = organization->grantIndex;
    const JsonObject journalBefore = journal();

    const JsonObject result = preview();
    const JsonArray rows = result.value("grants").toList();
    // Stops the test here when the count is wrong, since the loop below indexes the rows by
    // position.
    ASSERT_EQ(rows.size(), qsizetype(expected.size()));
    // Keyed by id because the listed items are deliberately out of order while the rows are
    // sorted.
    std::map<QString, QString> hashes;
    for (const JsonValue& listed : items)
        hashes[listed["id"].toText()] = listed["proofHash"].toText();
    for (size_t index = 0; index < expected.size(); ++index) {
        const JsonValue& row = rows[qsizetype(index)];
        const QString id = QString::fromLatin1(expected[index].id);
        EXPECT_EQ(row["id"], JsonValue(id)) << index;
        EXPECT_EQ(row["state"], JsonValue(expected[index].state)) << expected[index].id;
        // Pending and proven grants were live and end as revoked, so they need a new grant. The
        // pinned one stays accepted, and the rejected and revoked ones have nothing left to
        // replace.
        EXPECT_EQ(row["requiresReissue"], JsonValue(expected[index].requiresReissue)) << expected[index].id;
        EXPECT_EQ(row["proofHash"], JsonValue(hashes[id])) << expected[index].id;
        EXPECT_EQ(row["senderId"], JsonValue(identityId()));
        EXPECT_EQ(row["recipientId"], JsonValue(peer.identity.identityId));
        EXPECT_EQ(row["resourceId"], JsonValue(kGroup));
        EXPECT_EQ(row["rights"], JsonValue(JsonArray{"read"}));
    }

    const JsonObject data = result.value("data").toObject();
    // Compares the order of the keys as well as their names, and shows that a normal preview has
    // no "emergencyRecovery" key.
    EXPECT_EQ(data.keys(), (QList<QString>{"scopeId", "authorityRevision", "authorityPrevious", "authorityProtocol",
                                           "legacyGrants", "approvalBindingRevision"}));
    // Two statements precede the upgrade: the group creation from SetUp() and the earlier
    // checkpoint. The new checkpoint therefore takes its position and its approval binding from
    // revision 2.
    EXPECT_EQ(data.value("authorityRevision"), JsonValue(2));
    EXPECT_EQ(data.value("authorityPrevious"), JsonValue(server->journals().head(kOrganizationId)));
    EXPECT_EQ(data.value("approvalBindingRevision"), JsonValue(2));
    EXPECT_EQ(data.value("authorityProtocol"), JsonValue(3));
    const JsonArray legacy = data.value("legacyGrants").toList();
    ASSERT_EQ(legacy.size(), 5);
    // The checkpoint entry has exactly these three keys, and its state is the outcome "revoked",
    // not the "pending" that the server reported.
    EXPECT_EQ(legacy[0], JsonValue(JsonObject{{"id", "m-pending"}, {"proofHash", hashes["m-pending"]}, {"state", "revoked"}}));
    EXPECT_EQ(result.value("custodyTransfers"), JsonValue(JsonArray()));

    // The fingerprint is the proof hash of the canonical data, and the same on every run.
    const QString fingerprint = result.value("fingerprint").toText();
    // Anyone holding the data can recompute the fingerprint, so approving the fingerprint means
    // approving exactly this data, position and grant states included.
    EXPECT_EQ(fingerprint, authorityProofHash(OrganizationSecurity::canonicalMetadataText(data)));
    EXPECT_EQ(preview().value("fingerprint").toText(), fingerprint);

    // The recovery flag becomes part of the data, so it changes the hash. A fingerprint reviewed
    // for a normal upgrade cannot stand for an emergency one.
    const JsonObject emergency = preview(true);
    EXPECT_EQ(emergency.value("data")["emergencyRecovery"], JsonValue(true));
    EXPECT_NE(emergency.value("fingerprint").toText(), fingerprint);

    // The temporary pins of the sharing-authority check leave no trace.
    EXPECT_EQ(organization->grantOffers, offersBefore);
    // The journal is compared as a whole, because the review works on the live trust document that
    // journal() refers to.
    EXPECT_EQ(journal(), journalBefore);
    EXPECT_EQ(organization->grantIndex, indexBefore);
}

TEST_F(AuthorizationUpgradeTest, AWorkspaceWithoutOlderGrantsPreviewsAnEmptyCheckpoint)
{
    // Drops even the creation statement of SetUp(), which leaves the journal at revision 0 without
    // a head.
    server->journals().rollback(kOrganizationId, 0);
    const JsonObject result = preview();
    // Without a journal head, "authorityPrevious" is null in the data and absent from what the
    // fingerprint is computed over.
    const JsonObject data = result.value("data").toObject();
    EXPECT_EQ(data.value("authorityPrevious"), JsonValue());
    // Shows that the key is there with a null value, rather than missing.
    EXPECT_TRUE(data.contains("authorityPrevious"));
    EXPECT_EQ(result.value("fingerprint"),
              JsonValue(authorityProofHash(OrganizationSecurity::canonicalMetadataText(data))));
    // The canonical text leaves the null entry out, so the data shown and the text that is hashed
    // differ in this one key.
    EXPECT_FALSE(OrganizationSecurity::canonicalMetadataText(data).contains("authorityPrevious"));
    EXPECT_EQ(result.value("grants"), JsonValue(JsonArray()));
    EXPECT_EQ(result.value("data")["legacyGrants"], JsonValue(JsonArray()));
    EXPECT_EQ(result.value("data")["approvalBindingRevision"], JsonValue(0));
    EXPECT_EQ(result.value("custodyTransfers"), JsonValue(JsonArray()));
    // The administration report was asked for, and its failure is no failure of the preview.
    EXPECT_EQ(server->inspect().count("GET", ("/v1/organizations/" + kOrganizationId + "/administration").toStdString()), 1);
    // The report serves to find custody blockers. Without it the preview goes on with none, and
    // the checkpoint data and its fingerprint stay the same.
    server->faults().on(match("GET", ".*/administration")).reply(500, JsonObject{{"error", "internal"}});
    EXPECT_EQ(preview().value("fingerprint"), result.value("fingerprint"));
}

// The upgrade settles every older grant of the organization: only an owner the journal holds as
// active reviews it, and an administrator is told so before anything is read into a checkpoint.
TEST_F(AuthorizationUpgradeTest, OnlyAnActiveOwnerReviewsTheUpgrade)
{
    // The peer becomes an owner before this identity steps down, so the organization has an owner
    // at every position of the journal. Each change is made in the journal and in the server's
    // member list, which keeps the two in agreement.
    journalStatement("membership.change", {{"identityId", peer.identity.identityId}, {"role", "owner"}});
    server->seed().member(kOrganizationId, peer.identity.identityId, "owner");
    journalStatement("membership.change", {{"identityId", identityId()}, {"role", "admin"}});
    server->seed().member(kOrganizationId, identityId(), "admin");
    EXPECT_EQ(previewFailure(), QStringLiteral("An active vault owner must review the authorization upgrade"));
    EXPECT_EQ(server->inspect().count("POST", kUpgradePath.toStdString()), 0);
}

// Each case breaks one rule of otherwise sound evidence and names the exact failure it must give.
// After each failure the journal, the offers and the index have to equal what the load had left,
// although the review sets temporary pins while it works.
TEST_F(AuthorizationUpgradeTest, EvidenceThatCannotBeSettledFailsThePreviewAndLeavesNoTrace)
{
    const QString invalid = QStringLiteral("SECURITY: Invalid legacy grant review evidence");
    struct Case {
        const char* name;
        // A function, so that the items are signed when the case runs and not while the table is
        // built.
        std::function<JsonArray()> items;
        QString failure;
        // Runs after the items are listed, so it can pin a hash read from `*listed`. Most cases
        // need no preparation and keep the empty default.
        std::function<void()> prepare = [] {};
    };
    // Cases that change the journal come last and use ids of their own: earlier checkpoints stay.
    const std::vector<Case> cases{
        {"two items with one id", [&] { return JsonArray{item({"m-1", "pending"}), item({"m-1", "rejected"})}; }, invalid},
        {"a positioned offer",
         [&] { return JsonArray{item({"m-1", "pending", {"read"}, false, JsonObject{{"authorityRevision", 0}}})}; },
         invalid},
        {"an offer naming a journal head",
         [&] { return JsonArray{item({"m-1", "pending", {"read"}, false, JsonObject{{"authorityPrevious", "head"}}})}; },
         invalid},
        {"an offer of another grant", [&] { return JsonArray{item({"m-1", "pending", {"read"}, false, JsonObject{{"id", "m-2"}}})}; },
         invalid},
        {"a grant of another id",
         [&] {
             // The signed offer still names "m-1" and so does the list entry; just the server's
             // grant object claims "m-2".
             JsonObject listed = item({"m-1", "pending"});
             JsonObject grant = listed.value("grant").toObject();
             grant.insert("id", "m-2");
             listed.insert("grant", grant);
             return JsonArray{listed};
         },
         invalid},
        {"a statement of another kind",
         [&] {
             JsonObject listed = item({"m-1", "pending"});
             // Carries the data of a complete offer under the operation "grant.accept", so the
             // operation is the one thing that can give it away.
             const QString other = signWithDevice(
                 "grant.accept", JsonObject{{"id", "m-1"}, {"scopeId", kOrganizationId}, {"resourceId", kGroup},
                                            {"recipientId", peer.identity.identityId}, {"rights", JsonArray{"read"}},
                                            {"epoch", 1}});
             JsonObject grant = listed.value("grant").toObject();
             grant.insert("proof", other);
             listed.insert("grant", grant);
             // Renewed to match the swapped token. With the old hash the case would already fail
             // as a hash mismatch and would not test the operation.
             listed.insert("proofHash", authorityProofHash(other));
             return JsonArray{listed};
         },
         invalid},
        {"a proof hash of another token",
         [&] {
             JsonObject listed = item({"m-1", "pending"});
             // The proof and its signature stay intact here; the hash listed beside them belongs
             // to a different text.
             listed.insert("proofHash", authorityProofHash("other"));
             return JsonArray{listed};
         },
         invalid},
        {"an owner entry listed as legacy", [&] { return JsonArray{item({"initial-g1", "pending"})}; },
         QStringLiteral("SECURITY: Server listed a journaled grant as legacy")},
        {"an unknown state", [&] { return JsonArray{item({"m-1", "granted"})}; },
         QStringLiteral("SECURITY: Invalid legacy grant state")},
        {"an accepted grant without acceptance", [&] { return JsonArray{item({"m-1", "accepted"})}; },
         QStringLiteral("Accepted legacy grant m-1 lacks signed recipient acceptance. Refresh the sharing history "
                        "before upgrading.")},
        {"an acceptance of another envelope",
         [&] { return JsonArray{item({"m-1", "accepted", {"read"}, true, {}, "env-1", "env-2"})}; },
         QStringLiteral("SECURITY: Invalid legacy grant acceptance evidence")},
        {"an acceptance of another kind",
         [&] {
             JsonObject listed = item({"m-1", "accepted", {"read"}, true});
             JsonObject grant = listed.value("grant").toObject();
             // The right signer, id, epoch and envelope, but signed as an offer. A signature of
             // the recipient counts as acceptance only under the operation "grant.accept".
             grant.insert("acceptanceProof", peer.sign(server->origin(), "grant.offer",
                                                       JsonObject{{"id", "m-1"}, {"epoch", 1}, {"envelope", "env-1"}}));
             listed.insert("grant", grant);
             return JsonArray{listed};
         },
         QStringLiteral("SECURITY: Invalid legacy grant acceptance evidence")},
        {"an acceptance of another grant",
         [&] {
             JsonObject listed = item({"m-1", "accepted", {"read"}, true});
             JsonObject grant = listed.value("grant").toObject();
             // A genuine acceptance by the right recipient, yet for "m-2". It must not be usable
             // for "m-1".
             grant.insert("acceptanceProof", peer.sign(server->origin(), "grant.accept",
                                                       JsonObject{{"id", "m-2"}, {"epoch", 1}, {"envelope", "env-1"}}));
             listed.insert("grant", grant);
             return JsonArray{listed};
         },
         QStringLiteral("SECURITY: Invalid legacy grant acceptance evidence")},
        {"an acceptance of another epoch",
         [&] {
             JsonObject listed = item({"m-1", "accepted", {"read"}, true});
             JsonObject grant = listed.value("grant").toObject();
             // The grant is at epoch 1 and the acceptance names epoch 2, so consent to one epoch
             // does not carry over to another.
             grant.insert("acceptanceProof", peer.sign(server->origin(), "grant.accept",
                                                       JsonObject{{"id", "m-1"}, {"epoch", 2}, {"envelope", "env-1"}}));
             listed.insert("grant", grant);
             return JsonArray{listed};
         },
         QStringLiteral("SECURITY: Invalid legacy grant acceptance evidence")},
        {"an acceptance signed by the sender",
         [&] {
             JsonObject listed = item({"m-1", "accepted", {"read"}, true});
             JsonObject grant = listed.value("grant").toObject();
             // The sender accepts its own offer. The data is correct, so only the identity behind
             // the signature is wrong.
             grant.insert("acceptanceProof",
                          signWithDevice("grant.accept", JsonObject{{"id", "m-1"}, {"epoch", 1}, {"envelope", "env-1"}}));
             listed.insert("grant", grant);
             // The certificate is exchanged together with the signature, so the two agree and the
             // refusal has to come from the signer not being the recipient.
             listed.insert("acceptanceCertificate", certificate());
             return JsonArray{listed};
         },
         QStringLiteral("SECURITY: Invalid legacy grant acceptance evidence")},
        {"a proof other than the pinned one", [&] { return JsonArray{item({"m-changed", "accepted"})}; },
         QStringLiteral("SECURITY: Legacy grant proof changed after its checkpoint"),
         [&] {
             // Pins the hash of a different text. The listed grant also lacks an acceptance, so
             // the expected message shows that the changed proof is reported ahead of the missing
             // acceptance.
             earlierCheckpoint({JsonObject{{"id", "m-changed"}, {"proofHash", authorityProofHash("earlier")},
                                           {"state", "accepted"}}});
         }},
        {"a revoked grant reported live", [&] { return JsonArray{item({"m-revoked", "accepted", {"read"}, true})}; },
         QStringLiteral("SECURITY: The server reported previously revoked grant m-revoked as active. Resolve the "
                        "conflicting sharing history before upgrading."),
         [&] {
             // The hash matches the listed token and the grant even has a valid acceptance. What
             // is left to object to is that a revocation recorded once is reported as live again.
             earlierCheckpoint({JsonObject{{"id", "m-revoked"}, {"proofHash", (*listed)[0]["proofHash"]},
                                           {"state", "revoked"}}});
         }},
        {"an offer of someone without sharing authority",
         [&] {
             // The peer owns nothing on the root group, so an offer it signs itself has no sharing
             // authority behind it. The offer of this identity beside it is in order and must not
             // be blamed.
             LegacyGrant byPeer{"m-peer", "pending"};
             byPeer.fromPeer = true;
             return JsonArray{item({"m-own", "pending"}), item(byPeer)};
         },
         QStringLiteral("SECURITY: Legacy grant m-peer was issued without currently valid sharing authority. Revoke "
                        "or resolve it before upgrading."),
         [&] {
             // Pinned live by an earlier checkpoint, so the check judges both.
             earlierCheckpoint({JsonObject{{"id", "m-own"}, {"proofHash", (*listed)[0]["proofHash"]}, {"state", "pending"}},
                                JsonObject{{"id", "m-peer"}, {"proofHash", (*listed)[1]["proofHash"]}, {"state", "pending"}}});
         }},
        {"a server without protocol 3", [&] { return JsonArray(); },
         QStringLiteral("Upgrade this server before upgrading organization authorization. It does not advertise "
                        "enforcement of the required governance rules."),
         [&] { server->journals().setFields(kOrganizationId, JsonObject{{"authorityProtocol3Enforced", false}}); }},
    };
    // The order matters: the items are listed first, because `prepare` reads their hashes, and the
    // load follows so that it sees both. Journal changes pile up from case to case, and the last
    // case leaves the protocol flag off, so nothing that needs the flag may come after it.
    for (const Case& c : cases) {
        setDocument(c.items());
        c.prepare();
        // What the load leaves, before the review's temporary pins.
        run(OrganizationTrust::loadAuthorization(connections(), organization));
        const JsonObject journalBefore = journal();
        const JsonObject offersBefore = organization->grantOffers;
        const QHash<QString, JsonArray> indexBefore = organization->grantIndex;
        // Exact texts are compared, so a case that failed for a different reason than its own
        // would be noticed.
        EXPECT_EQ(previewFailure(), c.failure) << c.name;
        EXPECT_EQ(journal(), journalBefore) << c.name;
        EXPECT_EQ(organization->grantOffers, offersBefore) << c.name;
        EXPECT_EQ(organization->grantIndex, indexBefore) << c.name;
    }
}

// --- Custody blockers ----------------------------------------------------------------------------

TEST_F(AuthorizationUpgradeTest, ItemsWhoseCustodianLosesEveryCoveringGrantAreBlockers)
{
    // A chain of three: item in inner in root, with "c" as custodian of the item. A grant on any
    // of them can cover the item as long as no restricted group lies between. The checks call the
    // function directly with a made-up report.
    const JsonObject root{{"id", "root"}, {"kind", "group"}, {"restricted", false}};
    const JsonObject inner{{"id", "inner"}, {"parentId", "root"}, {"kind", "group"}, {"restricted", false}};
    const JsonObject item{{"id", "item"}, {"parentId", "inner"}, {"kind", "login"}, {"custodianId", "c"}};
    // The recipient is the custodian "c" unless a case replaces it, and the sender is "owner"
    // unless given. Sender and recipient are both "c" in the grants that stand for a creator's own
    // "initial-" entry.
    auto grant = [](const QString& id, const QString& resource, const QString& state, const QStringList& rights,
                    const QString& parent = {}, const QString& sender = QStringLiteral("owner")) {
        JsonObject row{{"id", id}, {"resourceId", resource}, {"recipientId", "c"}, {"senderId", sender},
                       {"rights", JsonArray(rights.cbegin(), rights.cend())}, {"state", state}};
        // A grant that was not derived from another has an explicit null parent, not a missing
        // key.
        row.insert("parentGrantId", parent.isEmpty() ? JsonValue() : JsonValue(parent));
        return row;
    };
    // The checkpoint's outcome for the older grants: L1 is about to be revoked, while L9 is
    // rejected and so takes nothing away from its recipient.
    const JsonArray legacy{JsonObject{{"id", "L1"}, {"state", "revoked"}}, JsonObject{{"id", "L9"}, {"state", "rejected"}}};
    // Covers the item from two levels up, so revoking L1 affects the custodian although the item
    // itself has no grant.
    const JsonObject lostOnRoot = grant("L1", "root", "accepted", {"read"});
    // Derived from L1, so it falls together with it even though the checkpoint does not list D1.
    const JsonObject derivedOnInner = grant("D1", "inner", "accepted", {"read", "share"}, "L1");
    struct Case {
        const char* name;
        JsonArray resources;
        JsonArray grants;
        // Sorted by id, not by the order of the report: L1 and D1 are listed in that order and
        // come back as D1, L1.
        QStringList blocked;  // the grant ids of the one blocker; empty: none
    };
    JsonObject deletedItem = item;
    deletedItem.insert("deleted", true);
    JsonObject ownerOfAnother = grant("K1", "root", "accepted", {"owner"});
    ownerOfAnother.insert("recipientId", "d");
    JsonObject restrictedInner = inner;
    restrictedInner.insert("restricted", true);
    JsonObject restrictedInnerGroup = inner;
    restrictedInnerGroup.insert("restricted", true);
    // A custodian is kept by an accepted grant with the "owner" or "recovery" right that covers
    // the item and survives the checkpoint. With K1 as owner on root nothing is blocked; with
    // "read" and "share", or still pending, L1 is reported. If inner is restricted, the search
    // upward from the item ends at inner, so K1 on root no longer counts.
    const std::vector<Case> cases{
        {"lost directly and through a derived grant", {root, inner, item}, {lostOnRoot, derivedOnInner}, {"D1", "L1"}},
        {"an accepted owner grant on an ancestor is durable", {root, inner, item},
         {lostOnRoot, grant("K1", "root", "accepted", {"owner"})}, {}},
        {"an accepted grant without owner or recovery is not durable", {root, inner, item},
         {lostOnRoot, grant("K1", "root", "accepted", {"read", "share"})}, {"L1"}},
        {"an owner grant of another member does not keep the custodian", {root, inner, item},
         {lostOnRoot, ownerOfAnother}, {"L1"}},
        {"a pending owner grant is not durable", {root, inner, item},
         {lostOnRoot, grant("K1", "root", "pending", {"owner"})}, {"L1"}},
        {"a recovery grant on the item is durable", {root, inner, item},
         {lostOnRoot, grant("K1", "item", "accepted", {"recovery"})}, {}},
        {"a restricted group keeps the ancestor grants from covering", {root, restrictedInner, item},
         {grant("L1", "inner", "accepted", {"read"}), grant("K1", "root", "accepted", {"owner"})}, {"L1"}},
        {"the creator's grant of an unrestricted inner group is not durable", {root, inner, item},
         {lostOnRoot, grant("initial-inner", "inner", "accepted", {"owner"}, {}, "c")}, {"L1"}},
        {"the creator's grant of a restricted inner group is durable", {root, restrictedInnerGroup, item},
         {grant("L1", "item", "accepted", {"read"}), grant("initial-inner", "inner", "accepted", {"owner"}, {}, "c")},
         {}},
        {"the creator's grant of a root group is durable", {root, inner, item},
         {lostOnRoot, grant("initial-root", "root", "accepted", {"owner"}, {}, "c")}, {}},
        {"a rejected older grant loses nothing", {root, inner, item}, {grant("L9", "root", "accepted", {"read"})}, {}},
        {"an older grant the server already revoked loses nothing", {root, inner, item},
         {grant("L1", "root", "revoked", {"read"})}, {}},
        {"a deleted item has no custodian to keep", {root, inner, deletedItem}, {lostOnRoot}, {}},
    };
    for (const Case& c : cases) {
        // Has the two lists that the administration report also provides, so the same function
        // works on the server's answer.
        const JsonObject report{{"resources", c.resources}, {"grants", c.grants}};
        const JsonArray blockers = upgradeCustodyTransfers(*organization, legacy, report);
        if (c.blocked.isEmpty()) {
            EXPECT_EQ(blockers, JsonArray()) << c.name;
            // Without a blocker there is no first entry to look at, so the remaining checks are
            // passed over.
            continue;
        }
        ASSERT_EQ(blockers.size(), 1) << c.name;
        EXPECT_EQ(blockers[0], JsonValue(JsonObject{{"resourceId", "item"},
                                                    {"custodianId", "c"},
                                                    {"grantIds", JsonArray(c.blocked.cbegin(), c.blocked.cend())}}))
            << c.name;
    }
    // A missing report yields no blockers instead of a failure, which is why a preview still
    // succeeds when the report cannot be fetched.
    EXPECT_EQ(upgradeCustodyTransfers(*organization, legacy, std::nullopt), JsonArray());

    // Two blockers, one losing two grants and one losing a single grant, show both separators of
    // the message: a comma within a line and a line break between blockers.
    const JsonArray two{JsonObject{{"resourceId", "a"}, {"custodianId", "c"}, {"grantIds", JsonArray{"D1", "L1"}}},
                        JsonObject{{"resourceId", "b"}, {"custodianId", "d"}, {"grantIds", JsonArray{"L2"}}}};
    EXPECT_EQ(upgradeCustodyMessage(two),
              QStringLiteral("This checkpoint would leave these families without a durable custodian, so the server "
                             "refuses it. Transfer custody with Recovery → Transfer custody, or reissue owner access to "
                             "the current custodian, before signing. No statement was signed and no cutover was saved."
                             "\n\na · custodian c · loses D1, L1\nb · custodian d · loses L2"));
}

TEST_F(AuthorizationUpgradeTest, ACustodyBlockerFromTheAdministrationReportStopsTheUpgradeBeforeSigning)
{
    setDocument(JsonArray{item({"m-1", "pending"})});
    server->seed().administrationResource(kOrganizationId, JsonObject{{"id", kGroup}, {"kind", "group"},
                                                                      {"restricted", false}, {"custodianId", "c"}});
    // Shares the id "m-1" with the listed item, and this id is what ties the report to the
    // checkpoint. The recipient "c" is the custodian named in the report, though the signed offer
    // itself went to the peer.
    server->seed().grant(JsonObject{{"id", "m-1"}, {"scopeId", kOrganizationId}, {"resourceId", kGroup},
                                    {"recipientId", "c"}, {"senderId", identityId()}, {"rights", JsonArray{"read"}},
                                    {"state", "pending"}});
    // Blockers do not make the preview fail. It returns them for the owner to resolve, and the
    // refusal comes with the attempt to upgrade.
    const JsonObject result = preview();
    const JsonArray blockers = result.value("custodyTransfers").toList();
    ASSERT_EQ(blockers.size(), 1);
    EXPECT_EQ(blockers[0]["grantIds"], JsonValue(JsonArray{"m-1"}));

    // The fingerprint is current, so the refusal is due to the custody blocker alone. The text is
    // the one built from the same blockers.
    EXPECT_EQ(upgrade(result.value("fingerprint").toText()), upgradeCustodyMessage(blockers));
    EXPECT_EQ(upgradePosts(), 0);
    EXPECT_EQ(pendingCutover(), QString());
}

// --- Signing and sending -------------------------------------------------------------------------

TEST_F(AuthorizationUpgradeTest, AStaleFingerprintSignsNothing)
{
    // Kept and listed twice instead of being signed again, so its proof hash is the same in both
    // lists and "m-2" is the only difference.
    const JsonObject first = item({"m-1", "pending"});
    setDocument(JsonArray{first});
    const QString older = preview().value("fingerprint").toText();
    // One more older grant reached the server after the review.
    setDocument(JsonArray{first, item({"m-2", "rejected"})});
    // The upgrade works out the data anew and compares fingerprints. The older one covers a single
    // grant, the current data covers two, so it stops before signing.
    EXPECT_EQ(upgrade(older), kChangedHistory);
    EXPECT_EQ(upgradePosts(), 0);
    EXPECT_EQ(pendingCutover(), QString());
    // Still the one creation statement from SetUp().
    EXPECT_EQ(server->journals().revision(kOrganizationId), 1);
}

TEST_F(AuthorizationUpgradeTest, TheUpgradeIsSignedSavedAsTheCutoverAndJournaled)
{
    setDocument(JsonArray{item({"m-1", "pending"}), item({"m-2", "rejected"})});
    const JsonObject result = preview();
    // Holds the post on the server, which gives the test a moment between saving the cutover and
    // the server's answer. Set before the upgrade starts, or the post could slip past.
    const auto gate = server->faults().on(match("POST", kUpgradePath.toStdString())).hold();
    // Started without waiting for its end. Waiting here would block for good, because the gate is
    // released further down.
    auto upgrading = settle(upgradeAuthorization(connections(), organization,
                                                 result.value("fingerprint").toText(), nextCode()));
    waitUntil([&] { return gate->arrived(); });
    // By the time the statement is sent, it is the saved cutover.
    const QString saved = pendingCutover();
    // Has to stop the test when empty, since the search for an empty token in the stored text
    // would succeed and prove nothing.
    ASSERT_FALSE(saved.isEmpty());
    EXPECT_TRUE(storedTrust().contains(saved));
    gate->release();
    const Done done = QCoro::waitFor(std::move(upgrading));
    ASSERT_FALSE(done.failure);

    const JsonArray journaled = server->inspect().journal(kOrganizationId);
    // The creation from SetUp() and the upgrade. The entry at index 1 must be the very token that
    // was saved beforehand, not a second signature.
    ASSERT_EQ(journaled.size(), 2);
    EXPECT_EQ(journaled[1]["proof"], JsonValue(saved));
    const JsonObject claims = OrganizationSharing::payload(saved);
    EXPECT_EQ(claims.value("op"), JsonValue("organization.authorization-upgrade"));
    // What was signed is exactly what the owner reviewed, including the journal position.
    EXPECT_EQ(claims.value("data"), result.value("data"));
    // The reload found the cutover in the journal and let it go; the checkpoint's pins hold.
    EXPECT_EQ(pendingCutover(), QString());
    // "m-1" was pending and is now pinned as revoked; "m-2" keeps its rejection. From here on
    // these pins decide how later listings of the two grants are judged.
    EXPECT_EQ(journal().value("legacyGrantStates"), JsonValue(JsonObject{{"m-1", "revoked"}, {"m-2", "rejected"}}));
    EXPECT_EQ(server->inspect().securityPolicy(kOrganizationId).value("authorityProtocol"), JsonValue(3));
}

// The session ends and a new one starts while the device signs the upgrade: it was reviewed in the
// session that ended, so the new one neither saves it as the cutover nor posts it.
TEST_F(AuthorizationUpgradeTest, AnUpgradeSignedWhileTheSessionIsRenewedIsNeitherSavedNorPosted)
{
    setDocument(JsonArray{item({"m-1", "pending"})});
    const QString fingerprint = preview().value("fingerprint").toText();
    // Earlier steps may have signed as well, so the test compares with the count taken here and
    // not with a fixed number.
    const qsizetype signatures = nativeOps.count("remote_sign");
    // Runs in the middle of the signing call: the session that reviewed the upgrade is locked and
    // a new one is open before the signature comes back.
    whileNative["remote_sign"] = [this] {
        connections().lock(*organization);
        unlock(orgDeviceId());
    };
    EXPECT_EQ(upgrade(fingerprint), "Organization locked during operation");
    // Proves that the signature was really made, so the refusal happens after signing and before
    // saving.
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures + 1);
    EXPECT_EQ(upgradePosts(), 0);
    // Looks for the key name in the whole stored document, so a cutover saved with any token would
    // be found.
    EXPECT_FALSE(storedTrust().contains("pendingAuthorityCutover"));
    // The trust is tested first because it may not be loaded after the lock; in that case nothing
    // can be pending either.
    EXPECT_FALSE(organization->trust && organization->trust->contains("pendingAuthorityCutover"));
    EXPECT_EQ(server->journals().revision(kOrganizationId), 1);
}

TEST_F(AuthorizationUpgradeTest, ALostPostAfterTheCutoverWasSavedIsResumedByTheNextAttempt)
{
    setDocument(JsonArray{item({"m-1", "pending"})});
    const QString fingerprint = preview().value("fingerprint").toText();
    // The post never reaches the journal, as if the device had stopped right after saving.
    server->faults().on(match("POST", kUpgradePath.toStdString())).reply(400, JsonObject{{"error", "unavailable"}});
    // Any failure text will do here. What matters is the state the failed post leaves behind: an
    // unchanged journal and a saved cutover.
    EXPECT_NE(upgrade(fingerprint), QString());
    EXPECT_EQ(server->journals().revision(kOrganizationId), 1);
    const QString saved = pendingCutover();
    // A precondition for the rest: without a saved token the comparison with the posted one would
    // mean nothing.
    ASSERT_FALSE(saved.isEmpty());

    // A new session reads the cutover back from the stored trust document; the journal still ends
    // at its position, so the preview and the next attempt go on.
    connections().lock(*organization);
    // The pointer is renewed, because the helpers have to work on the new session and its freshly
    // read trust.
    organization = &unlock(orgDeviceId());
    // The fingerprint from the first session still holds: neither the journal nor the listed
    // grants changed, so the data comes out the same.
    EXPECT_EQ(upgrade(fingerprint), QString());

    const JsonArray journaled = server->inspect().journal(kOrganizationId);
    ASSERT_EQ(journaled.size(), 2);
    const QString posted = journaled[1]["proof"].toText();
    // The next attempt signs again instead of posting the stored token. The statement differs
    // while the reviewed data in it is identical.
    EXPECT_NE(posted, saved);
    EXPECT_EQ(OrganizationSharing::payload(posted).value("data"), OrganizationSharing::payload(saved).value("data"));
    // The refused post and the accepted one.
    EXPECT_EQ(upgradePosts(), 2);
    // The journal moved past the cutover's position with the posted checkpoint: nothing pending.
    EXPECT_EQ(pendingCutover(), QString());
    // The token is gone from the stored row too, so a later session does not find an outdated
    // cutover.
    EXPECT_FALSE(storedTrust().contains(saved));
}

TEST_F(AuthorizationUpgradeTest, TheAdministrationReportListsResourcesAndTheOrganizationsGrants)
{
    server->seed().administrationResource(kOrganizationId, JsonObject{{"id", "r1"}, {"custodianId", "c"}});
    server->seed().grant(JsonObject{{"id", "x1"}, {"scopeId", kOrganizationId}, {"resourceId", "r1"},
                                    {"recipientId", "c"}, {"senderId", identityId()}, {"rights", JsonArray{"owner"}},
                                    {"state", "accepted"}, {"proof", "p"}});
    // Belongs to another scope and must not turn up in this organization's report.
    server->seed().grant(JsonObject{{"id", "x2"}, {"scopeId", "elsewhere"}, {"state", "accepted"}});
    const auto answer = call(*organization, "/v1/organizations/" + kOrganizationId + "/administration");
    // Ends the test on failure, because the answer's value is read without a further check below.
    ASSERT_FALSE(answer.failure);
    EXPECT_EQ(answer.value->value("resources"), JsonValue(JsonArray{JsonObject{{"id", "r1"}, {"custodianId", "c"}}}));
    const JsonArray grants = answer.value->value("grants").toList();
    ASSERT_EQ(grants.size(), 1);
    EXPECT_EQ(grants[0]["id"], JsonValue("x1"));
    // The grant was seeded with a proof, yet the report leaves it out; custody checks work from
    // ids, rights and states.
    EXPECT_FALSE(grants[0].toObject().contains("proof"));
    // An organization id that was not seeded gives a failure, not an empty report.
    EXPECT_NE(failureOfSettled(call(*organization, "/v1/organizations/ffffffffffffffffffffffffffffffff/administration")),
              QString());
}

}  // namespace
}  // namespace quorvane::test
