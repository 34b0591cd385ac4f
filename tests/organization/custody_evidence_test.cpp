// The custody rebuild from signed evidence: recovery custody grants and custody transfers verified
// by the security library, the replay of transfers in journal order, transfers without a recovery
// need ignored with what depends on them, and every failure during the replay restoring the six
// custody keys it had reset.
#include "tests/organization/custody_fixture.h"

#include "app/organization/rules/custody_evidence.h"
#include "app/organization/rules/recovery_custody.h"

namespace quorvane::test {
namespace {

// Full expected texts: the tests compare whole messages, so a reworded message in the rebuild must
// be changed here too. The first belongs to evidence refused on its own; the next two belong to
// transfers that verify but fail in the replay.
const QString kInvalidEvidence = QStringLiteral("SECURITY: Invalid recovery custody evidence");
const QString kNoAuthority = QStringLiteral("SECURITY: Custody transfer lacks accepted recovery key authority");
const QString kNoUniqueResource = QStringLiteral("SECURITY: Custody transfer has no unique resource");
// The keys the replay resets and must put back on failure. recoveryCustodies is left out because
// it is not one of the six; custodyKeys() adds it so that comparisons cover all seven.
const QStringList kSixKeys{"custodyEpochs",     "custodyPositions",   "custodyCreationProofs",
                           "custodyTransfers", "recoveryOwnerships", "invalidCustodyTransfers"};

// Alice creates the root group "g" (and a child group "child") and, on revision 1, offers Bob a
// recovery grant "rg" on epoch 1, which Bob accepts. Alice is removed by revision 3; on revision
// 5 Bob takes custody of "g" by a key rotation to epoch 2.
class CustodyEvidence : public CustodyTest {
public:
    // Bob's signed rotation of "g" to epoch 2. The rebuild files a transfer under its proof text,
    // so tests also use this string as a key into custodyTransfers and invalidCustodyTransfers.
    QString transferProof;
    // The input of rebuild(): one recovery custody and one transfer that verify together. Tests
    // spoil it by editing it in place, so a case that needs the valid pair back must call
    // arrange() first.
    JsonObject document;

    void SetUp() override
    {
        CustodyTest::SetUp();
        arrange();
    }

    // Starts again from the scenario alone, on the same signed-in store.
    void arrange()
    {
        // The workspace outlives a call, so what earlier cases put into the evidence, creations,
        // offers and notices has to be dropped by hand; otherwise their statements would take part
        // in the next case.
        evidence.emplace(*workspace);
        workspace->creations = JsonObject();
        workspace->grantOffers = JsonObject();
        workspace->notices.clear();
        // Roles are set before the revisions that should show them: Alice is an owner while
        // revisions up to 2 are made, and is set to removed only before the advance to 6. Swapping
        // these steps would take away either her right to offer or the need for recovery.
        e().role(alice, "owner");
        e().role(bob, "member");
        e().advanceTo(2);
        e().rootGroup("g", alice, 1);
        e().create("child", alice, "g", "group", false, 1);
        e().role(alice, "removed");
        e().advanceTo(6);
        // Epoch 2 is the epoch of grant "rg" plus one, the only step that grant can carry.
        transferProof = transfer("g", "rg", 2);
        document = JsonObject{{"recoveryCustodies", JsonArray{custodyItem("rg", "g")}},
                              {"custodyTransfers", JsonArray{transferItem(transferProof)}}};
    }

    // A recovery grant of Alice to Bob on `resource`, offered on `revision`, with its acceptance.
    JsonObject custodyItem(const QString& grantId, const QString& resource, qint64 epoch = 1, qint64 revision = 1,
                           bool journaled = true, const JsonObject& terms = {})
    {
        // The data Alice signs. Resource, recipient, rights, offer and epoch must agree with the
        // unsigned grant built below, which is why tests can spoil either side alone.
        JsonObject offered = e().positioned(revision, {{"id", grantId},
                                                       {"resourceId", resource},
                                                       {"recipientId", bob},
                                                       {"rights", JsonArray{"read", "recovery"}},
                                                       {"offer", "offer-envelope"},
                                                       {"epoch", epoch}});
        // Extra terms such as expiresAt or teamId go into the signed offer alone, and replace a
        // field of the same name. The grant below does not repeat them, so a rebuild that reacts
        // to them must have read them from the signature.
        for (const auto& [key, value] : terms)
            offered.insert(key, value);
        const QString offer = sign(alicePeer, "grant.offer", offered, journaled);
        // The acceptance is passed as not journaled, unlike the offer. The rebuild still takes it,
        // so an acceptance stands on Bob's signature and certificate, while an offer also needs
        // the journal.
        const QString acceptance = sign(bobPeer, "grant.accept",
                                        JsonObject{{"scopeId", scope()}, {"id", grantId}, {"epoch", epoch}, {"envelope", "accepted-envelope"}},
                                        false);
        // The rights stand here in the opposite order to the signed offer. As this grant is
        // accepted, rights are compared as a set, and a check that depends on order would break
        // the successful tests.
        const JsonObject grant{{"id", grantId},
                               {"scopeId", scope()},
                               {"resourceId", resource},
                               {"recipientId", bob},
                               {"senderId", alice},
                               {"epoch", epoch},
                               {"rights", JsonArray{"recovery", "read"}},
                               {"offer", "offer-envelope"},
                               {"proof", offer},
                               {"acceptanceProof", acceptance},
                               {"acceptedEnvelope", "accepted-envelope"}};
        // The item repeats the grant's id, epoch, resource and recipient, and each copy has to
        // match. The two certificates belong to the signers of the offer and of the acceptance, so
        // changing a signer means changing its certificate as well.
        return JsonObject{{"scopeId", scope()},
                          {"grantId", grantId},
                          {"epoch", epoch},
                          {"resourceId", resource},
                          {"recipientId", bob},
                          {"certificate", alicePeer.certificate(origin())},
                          {"acceptanceCertificate", bobPeer.certificate(origin())},
                          {"grant", grant}};
    }

    // Bob's journaled key rotation of `resource` to `epoch` on revision 5 under recovery grant
    // `grantId`, listing the resource `listed` times.
    QString transfer(const QString& resource, const QString& grantId, qint64 epoch, qint64 revision = 5, int listed = 1)
    {
        // `listed` is 1 for a usable rotation. With 0 the resource named in custodyTransfers has
        // no entry here, and with 2 it has two; both are refused as having no unique resource.
        JsonArray resources;
        for (int i = 0; i < listed; ++i)
            resources.append(JsonObject{{"id", resource}, {"scopeId", scope()}, {"epoch", epoch}});
        return sign(bobPeer, "keys.rotate",
                    e().positioned(revision, {{"custodyTransfers", JsonObject{{resource, grantId}}}, {"resources", resources}}));
    }

    // The certificate is Bob's whatever the proof, so a proof passed in must be signed by bobPeer,
    // or the signature fails before the rule under test is reached.
    JsonObject transferItem(const QString& proof)
    {
        return JsonObject{{"proof", proof}, {"certificate", bobPeer.certificate(origin())}, {"scopeId", scope()}};
    }

    // Gives the failure text of the finished rebuild, or an empty string on success. It reads the
    // current `document` and leaves its result in the workspace's trust, so a second call in one
    // test builds on the state of the first.
    QString rebuild() { return failureOf(OrganizationSecurity::validateRecoveryCustody(connections(), workspace, document)); }

    // Previous values of the seven custody keys, as an earlier load left them.
    void rememberEarlierLoad()
    {
        // Each value carries the name of its own key, so a restore that mixed up two keys would
        // show in the comparison, as would one that left a key empty.
        for (const QString& key : kSixKeys)
            workspace->trust->insert(key, JsonObject{{"earlier", JsonObject{{"key", key}}}});
        workspace->trust->insert("recoveryCustodies", JsonObject{{"earlier:1", JsonObject()}});
    }
    // A snapshot of all seven keys, taken before and after a failing rebuild to show that nothing
    // moved.
    JsonObject custodyKeys()
    {
        JsonObject keys;
        for (const QString& key : kSixKeys + QStringList{"recoveryCustodies"})
            keys.insert(key, trustValue(key));
        return keys;
    }
};

TEST_F(CustodyEvidence, AVerifiedTransferGivesTheRecoveryCustodianTheNextEpoch)
{
    // Custody of a resource that this scenario never creates. The rebuild cannot derive it again
    // from evidence, so it has to be carried over, as the expected custodyEpochs below show.
    e().custody("gone", "3", "someone", 4);
    EXPECT_EQ(rebuild(), QString());

    // Records are filed under grant id and epoch, here "rg" and 1, so one grant may have a record
    // for each epoch.
    const JsonObject record = trustValue("recoveryCustodies")["rg:1"].toObject();
    EXPECT_EQ(record.value("grantId"), JsonValue("rg"));
    EXPECT_EQ(record.value("claims")["iss"], JsonValue(alice));
    // The claims come from the signed offer and keep the proof they were read from.
    EXPECT_EQ(record.value("claims")["_proof"], record.value("grant")["proof"]);
    EXPECT_EQ(record.value("acceptanceClaims")["iss"], JsonValue(bob));
    // The signer of epoch 1 is Alice, who offered the key, and not Bob, who received it and holds
    // epoch 2 only through the transfer.
    EXPECT_EQ(record.value("epochSigner"), JsonValue(alice));
    EXPECT_EQ(trustValue("custodyEpochs"),
              JsonValue(JsonObject{{"gone", JsonObject{{"3", "someone"}}}, {"g", JsonObject{{"2", bob}}}}));
    // The position is 6 although the rotation was made on revision 5: what is recorded is not the
    // revision the statement was built on.
    EXPECT_EQ(trustValue("custodyPositions")["g"], JsonValue(JsonObject{{"2", 6}}));
    EXPECT_EQ(trustValue("custodyTransfers")[transferProof]["_proof"], JsonValue(transferProof));
    EXPECT_EQ(trustValue("invalidCustodyTransfers"), JsonValue(JsonObject()));
    EXPECT_EQ(OrganizationSecurity::currentCustodian(*workspace, "g"), bob);
    // One verification for each signature: the offer, the acceptance and the transfer. A higher
    // count would mean repeated work, a lower one a statement that was taken unverified.
    EXPECT_EQ(opsNamed("remote_verify"), 3);

    // The next load must deliver the transfer again: missing, it is a rollback that keeps the
    // custody state of this load.
    const JsonObject loaded = custodyKeys();
    // The trust now holds the transfer from the first rebuild, and it names "g", a resource that
    // still exists. That makes its absence a rollback; compare the next test, where the remembered
    // transfer names only an unknown resource.
    document.remove("custodyTransfers");
    EXPECT_EQ(rebuild(), QStringLiteral("SECURITY: Custody history rollback"));
    EXPECT_EQ(custodyKeys(), loaded);
}

// Without evidence, entries of "g" are dropped because its custody could be derived again and
// nothing supports it, while entries of "gone" stay. The two custody calls differ only in resource
// and epoch, so the resource decides.
TEST_F(CustodyEvidence, WithoutEvidenceOnlyTheEntriesOfUnknownResourcesSurvive)
{
    e().custody("gone", "3", "someone", 4);
    e().custody("g", "2", "someone", 4);
    // A remembered transfer that touches only "gone" is missing from the document, yet it is kept
    // and raises no rollback.
    workspace->trust->insert("custodyTransfers", JsonObject{{"unknown-only", JsonObject{{"data", JsonObject{{"custodyTransfers", JsonObject{{"gone", "x"}}}}}}}});
    document = JsonObject();
    EXPECT_EQ(rebuild(), QString());
    EXPECT_EQ(trustValue("custodyEpochs"), JsonValue(JsonObject{{"gone", JsonObject{{"3", "someone"}}}}));
    EXPECT_EQ(trustValue("custodyPositions"), JsonValue(JsonObject{{"gone", JsonObject{{"3", 4}}}}));
    EXPECT_EQ(trustValue("custodyTransfers").toObject().keys(), QList<QString>{"unknown-only"});
    // The other keys must end as empty objects, not be absent or keep older content.
    for (const char* key : {"custodyCreationProofs", "invalidCustodyTransfers", "recoveryCustodies", "recoveryOwnerships"})
        EXPECT_EQ(trustValue(key), JsonValue(JsonObject())) << key;
}

// Each case spoils one thing in the valid scenario and expects a refusal that leaves all seven
// keys alone. The cases go through the unsigned copies, the signed offer and acceptance, the kind
// of resource, and the transfer statement itself.
TEST_F(CustodyEvidence, EvidenceThatDoesNotVerifyFailsAndChangesNothing)
{
    struct Case {
        const char* name;
        std::function<void(CustodyEvidence&)> arrange;
        QString failure;
    };
    // Changes the unsigned grant and leaves both signatures valid, so the refusal has to come from
    // comparing the grant with what was signed.
    const auto editGrant = [](CustodyEvidence& t, const QString& key, const JsonValue& value) {
        JsonObject& item = t.document.find("recoveryCustodies")->toList()[0].toObject();
        item.find("grant")->toObject().insert(key, value);
    };
    // Changes the outer item only; the grant inside keeps its value, so the two disagree.
    const auto editItem = [](CustodyEvidence& t, const QString& key, const JsonValue& value) {
        t.document.find("recoveryCustodies")->toList()[0].toObject().insert(key, value);
    };
    // The grant's offer (or acceptance) signed again by `peer` as `operation`, with `changes` to its data.
    const auto resign = [&](CustodyEvidence& t, const QString& proofKey, const PeerIdentity& peer, const QString& operation,
                            const JsonObject& changes) {
        // Starts from the data already signed and alters only `changes`, so the new statement is
        // valid apart from the point under test. An offer is journaled again and an acceptance is
        // not, as in custodyItem().
        JsonObject& item = t.document.find("recoveryCustodies")->toList()[0].toObject();
        JsonObject data = OrganizationSharing::payload(item.value("grant")[proofKey].toText()).value("data").toObject();
        for (const auto& [key, value] : changes)
            data.insert(key, value);
        editGrant(t, proofKey, t.sign(peer, operation, data, proofKey == "proof"));
        // The certificate has to follow the new signer; otherwise an acceptance by Alice would
        // fail on its signature instead of on who signed it. Offers need no such step, as the
        // cases here sign them again with alicePeer, whose certificate the item already holds.
        if (proofKey == "acceptanceProof")
            item.insert("acceptanceCertificate", peer.certificate(t.origin()));
    };
    // Replaces the only transfer by a statement of Bob's on revision 5, with a free choice of
    // operation and data that transfer() does not offer.
    const auto transferOf = [](CustodyEvidence& t, const QString& operation, JsonObject data, bool journaled = true) {
        data = t.e().positioned(5, data);
        t.document.insert("custodyTransfers", JsonArray{t.transferItem(t.sign(t.bobPeer, operation, data, journaled))});
    };
    // The refusal of a statement that is no usable transfer at all. It differs from kNoAuthority,
    // which answers a proper transfer that its recovery grant does not support.
    const QString kInvalidTransfer = QStringLiteral("SECURITY: Invalid custody transfer authority");
    // The same resource entry as in the valid transfer, so that these cases cannot fail on a
    // missing or wrong entry.
    const JsonArray rotatedG{JsonObject{{"id", "g"}, {"scopeId", scope()}, {"epoch", 2}}};
    const Case cases[] = {
        {"an item of another workspace", [&](CustodyEvidence& t) { editItem(t, "scopeId", "elsewhere"); }, kInvalidEvidence},
        {"a grant of another workspace", [&](CustodyEvidence& t) { editGrant(t, "scopeId", "elsewhere"); }, kInvalidEvidence},
        {"an item naming another grant", [&](CustodyEvidence& t) { editItem(t, "grantId", "other"); }, kInvalidEvidence},
        {"an item of another epoch", [&](CustodyEvidence& t) { editItem(t, "epoch", 2); }, kInvalidEvidence},
        {"an item of another resource", [&](CustodyEvidence& t) { editItem(t, "resourceId", "child"); }, kInvalidEvidence},
        {"an item of another recipient", [&](CustodyEvidence& t) { editItem(t, "recipientId", t.alice); }, kInvalidEvidence},
        {"a grant of another sender", [&](CustodyEvidence& t) { editGrant(t, "senderId", t.bob); }, kInvalidEvidence},
        {"grant rights that are not all texts",
         [&](CustodyEvidence& t) { editGrant(t, "rights", JsonArray{"read", "recovery", 7}); }, kInvalidEvidence},
        {"a journaled statement of another kind in the offer's place",
         [&](CustodyEvidence& t) { resign(t, "proof", t.alicePeer, "grant.renew", {}); }, kInvalidEvidence},
        {"an offer of another grant id", [&](CustodyEvidence& t) { resign(t, "proof", t.alicePeer, "grant.offer", {{"id", "other"}}); },
         kInvalidEvidence},
        {"an offer to another recipient",
         [&](CustodyEvidence& t) { resign(t, "proof", t.alicePeer, "grant.offer", {{"recipientId", t.alice}}); }, kInvalidEvidence},
        {"an offer of another resource",
         [&](CustodyEvidence& t) { resign(t, "proof", t.alicePeer, "grant.offer", {{"resourceId", "child"}}); }, kInvalidEvidence},
        {"offered rights that are not all texts",
         [&](CustodyEvidence& t) {
             // The number 7 is in the signed offer only; the grant gets plain texts again, which
             // sets this case apart from the earlier one where the grant holds the 7.
             resign(t, "proof", t.alicePeer, "grant.offer", {{"rights", JsonArray{"read", "recovery", 7}}});
             editGrant(t, "rights", JsonArray{"read", "recovery"});
         },
         kInvalidEvidence},
        {"an offer without recovery",
         [&](CustodyEvidence& t) {
             // Both sides drop "recovery" together. If only the offer did, the case would fail on
             // differing rights and say nothing about the missing recovery right.
             resign(t, "proof", t.alicePeer, "grant.offer", {{"rights", JsonArray{"read"}}});
             editGrant(t, "rights", JsonArray{"read"});
         },
         kInvalidEvidence},
        {"an unrenewed offer of another epoch",
         [&](CustodyEvidence& t) { resign(t, "proof", t.alicePeer, "grant.offer", {{"epoch", 2}}); },
         QStringLiteral("SECURITY: Recovery key offer changed")},
        {"a rejection in the acceptance's place",
         [&](CustodyEvidence& t) { resign(t, "acceptanceProof", t.bobPeer, "grant.reject", {}); }, kInvalidEvidence},
        {"an acceptance signed by the sender",
         [&](CustodyEvidence& t) { resign(t, "acceptanceProof", t.alicePeer, "grant.accept", {}); }, kInvalidEvidence},
        {"an acceptance of another grant",
         [&](CustodyEvidence& t) { resign(t, "acceptanceProof", t.bobPeer, "grant.accept", {{"id", "other"}}); }, kInvalidEvidence},
        {"an acceptance of another epoch",
         [&](CustodyEvidence& t) { resign(t, "acceptanceProof", t.bobPeer, "grant.accept", {{"epoch", 2}}); }, kInvalidEvidence},
        {"a recovery grant on a root record",
         [](CustodyEvidence& t) {
             // The record exists and the grant on it is signed and accepted as usual, so only the
             // kind of resource can cause the refusal.
             t.e().create("root-record", t.alice, {}, "record", false, 1);
             t.document.insert("recoveryCustodies", JsonArray{t.custodyItem("rr", "root-record")});
         },
         kInvalidEvidence},
        {"a transfer that is no key rotation",
         [&](CustodyEvidence& t) {
             // The data is that of a proper rotation of "g"; only the operation name is wrong.
             transferOf(t, "organization.note", {{"custodyTransfers", JsonObject{{"g", "rg"}}}, {"resources", rotatedG}});
         },
         kInvalidTransfer},
        {"a rotation that transfers nothing",
         [&](CustodyEvidence& t) { transferOf(t, "keys.rotate", {{"custodyTransfers", "g"}, {"resources", rotatedG}}); },
         kInvalidTransfer},
        {"a transfer the journal never accepted",
         [&](CustodyEvidence& t) {
             // Signed by Bob with proper data but kept out of the journal: a valid signature alone
             // does not make a transfer count.
             transferOf(t, "keys.rotate", {{"custodyTransfers", JsonObject{{"g", "rg"}}}, {"resources", rotatedG}}, false);
         },
         kInvalidTransfer},
        {"a recovery grant on a non-restricted child group",
         [](CustodyEvidence& t) { t.document.insert("recoveryCustodies", JsonArray{t.custodyItem("cg", "child")}); },
         kInvalidEvidence},
        {"an offer the journal never accepted",
         [](CustodyEvidence& t) { t.document.insert("recoveryCustodies", JsonArray{t.custodyItem("rg", "g", 1, 1, false)}); },
         kInvalidEvidence},
        {"rights other than the signed offer's",
         [&](CustodyEvidence& t) { editGrant(t, "rights", JsonArray{"recovery", "read", "write"}); }, kInvalidEvidence},
        {"an accepted envelope other than the signed acceptance's",
         [&](CustodyEvidence& t) { editGrant(t, "acceptedEnvelope", "other"); }, kInvalidEvidence},
        {"an unrenewed offer other than the signed one",
         [&](CustodyEvidence& t) { editGrant(t, "offer", "swapped-envelope"); },
         QStringLiteral("SECURITY: Recovery key offer changed")},
        {"the same grant and epoch twice",
         [](CustodyEvidence& t) {
             // The added item is complete and valid by itself. It is refused because its id and
             // epoch are taken, instead of replacing the first.
             t.document.find("recoveryCustodies")->toList().append(t.custodyItem("rg", "g"));
         },
         QStringLiteral("Duplicate recovery custody evidence")},
        {"a transfer of another workspace",
         [](CustodyEvidence& t) {
             // Only the unsigned workspace id of the item changes; the proof still verifies.
             t.document.find("custodyTransfers")->toList()[0].toObject().insert("scopeId", "elsewhere");
         },
         QStringLiteral("SECURITY: Invalid custody transfer authority")},
        {"a transfer whose signature does not verify",
         [](CustodyEvidence& t) {
             QString forged = t.transferProof;
             // An A becomes a B and anything else becomes an A, so the text differs whatever
             // character stood there.
             forged[forged.size() - 2] = forged[forged.size() - 2] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
             t.document.insert("custodyTransfers", JsonArray{t.transferItem(forged)});
         },
         QString()},  // the library's own refusal; only its presence is checked below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new scenario, because the one before left its edits in the
        // document and its statements in the journal.
        arrange();
        c.arrange(*this);
        rememberEarlierLoad();
        const JsonObject before = custodyKeys();
        const QString failure = rebuild();
        // An empty expected text stands for any refusal, not for success.
        if (c.failure.isEmpty())
            EXPECT_FALSE(failure.isEmpty());
        else
            EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(custodyKeys(), before);
    }
}

// The evidence verifies in these cases and the failure comes during the replay, when the six keys
// have already been reset. They must return to the values they had before the call, including
// those a case put there itself.
TEST_F(CustodyEvidence, AFailedReplayRestoresAllSixCustodyKeys)
{
    struct Case {
        const char* name;
        std::function<void(CustodyEvidence&)> arrange;
        QString failure;
    };
    const Case cases[] = {
        {"a transfer of an earlier load missing now",
         [](CustodyEvidence& t) {
             // The remembered transfer names "g", which exists, so its absence from the document
             // counts as a rollback.
             t.workspace->trust->find("custodyTransfers")->toObject().insert(
                 "vanished", JsonObject{{"data", JsonObject{{"custodyTransfers", JsonObject{{"g", "rg"}}}}}});
         },
         QStringLiteral("SECURITY: Custody history rollback")},
        {"the same transfer listed twice",
         [](CustodyEvidence& t) { t.document.find("custodyTransfers")->toList().append(t.transferItem(t.transferProof)); },
         QStringLiteral("SECURITY: Conflicting custody transfers")},
        {"a transfer to epoch 1",
         [](CustodyEvidence& t) { t.document.insert("custodyTransfers", JsonArray{t.transferItem(t.transfer("g", "rg", 1))}); },
         kNoAuthority},
        {"a transfer that skips an epoch of the recovery grant",
         [](CustodyEvidence& t) { t.document.insert("custodyTransfers", JsonArray{t.transferItem(t.transfer("g", "rg", 3))}); },
         kNoAuthority},
        {"a reassignment to a new custodian without durable signed authority",
         [](CustodyEvidence& t) {
             // The statement reaches the rebuild through the journal, not through the document,
             // which keeps its valid pair. The replay therefore reads reassignments from the
             // journal.
             t.sign(t.alicePeer, "organization.custody-reassign",
                    t.e().positioned(4, {{"resourceId", "g"}, {"identityId", t.bob}, {"epoch", 1}, {"baseRevision", 1}}));
         },
         QStringLiteral("SECURITY: Custody reassignment lacks durable signed key authority")},
        {"a transfer under another grant",
         [](CustodyEvidence& t) { t.document.insert("custodyTransfers", JsonArray{t.transferItem(t.transfer("g", "other", 2))}); },
         kNoAuthority},
        {"a transfer of a group the recovery grant does not cover",
         [](CustodyEvidence& t) {
             // "h" is a proper root group of Alice's, so the transfer fails only because "rg" was
             // granted on "g".
             t.e().rootGroup("h", t.alice, 1);
             t.document.insert("custodyTransfers", JsonArray{t.transferItem(t.transfer("h", "rg", 2))});
         },
         kNoAuthority},
        {"a transfer of a child group to epoch 1",
         [](CustodyEvidence& t) { t.document.insert("custodyTransfers", JsonArray{t.transferItem(t.transfer("child", "rg", 1))}); },
         kNoAuthority},
        {"a transfer listing its resource in another workspace",
         [](CustodyEvidence& t) {
             // Built by hand because transfer() writes this workspace's id into the resource
             // entry. The failure is the missing authority and not the missing unique resource, so
             // the entry is found by its id before its workspace is judged.
             const QString proof = t.sign(t.bobPeer, "keys.rotate",
                                          t.e().positioned(5, {{"custodyTransfers", JsonObject{{"g", "rg"}}},
                                                               {"resources", JsonArray{JsonObject{{"id", "g"}, {"scopeId", "elsewhere"}, {"epoch", 2}}}}}));
             t.document.insert("custodyTransfers", JsonArray{t.transferItem(proof)});
         },
         kNoAuthority},
        {"a transfer that does not list its resource",
         [](CustodyEvidence& t) { t.document.insert("custodyTransfers", JsonArray{t.transferItem(t.transfer("g", "rg", 2, 5, 0))}); },
         kNoUniqueResource},
        {"a transfer that lists its resource twice",
         [](CustodyEvidence& t) { t.document.insert("custodyTransfers", JsonArray{t.transferItem(t.transfer("g", "rg", 2, 5, 2))}); },
         kNoUniqueResource},
        // Bob took custody of epoch 2: Alice, removed, can no longer offer its recovery key.
        {"an offer of an epoch its signer does not hold",
         [](CustodyEvidence& t) { t.document.find("recoveryCustodies")->toList().append(t.custodyItem("late", "g", 2, 6)); },
         QStringLiteral("SECURITY: Recovery offer signed by an unauthorized custodian")},
        {"an ownership not bound to committed key custody",
         [](CustodyEvidence& t) {
             // The scenario commits custody of "g" for Bob at epoch 2, so an ownership claimed at
             // epoch 3 has nothing to rest on, even though he is the custodian.
             t.sign(t.bobPeer, "organization.recovery-ownership",
                    t.e().positioned(6, {{"resourceId", "g"}, {"identityId", t.bob}, {"epoch", 3}, {"baseRevision", 1}}));
         },
         QStringLiteral("SECURITY: Recovery ownership is not bound to committed key custody")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arrange();
        // This must come before the case's own step: it overwrites custodyTransfers and would wipe
        // out the "vanished" entry of the first case.
        rememberEarlierLoad();
        c.arrange(*this);
        const JsonObject before = custodyKeys();
        EXPECT_EQ(rebuild(), c.failure);
        EXPECT_EQ(custodyKeys(), before);
    }
}

TEST_F(CustodyEvidence, ATransferWithoutARecoveryNeedIsIgnoredWithWhatDependsOnIt)
{
    // Alice stays a member: nothing called for a transfer.
    e().journal().find("snapshots")->toObject().find("5")->toObject().find("roles")->toObject().insert(alice, "owner");
    // A later grant on the same group depends on the ignored transfer.
    document.find("recoveryCustodies")->toList().append(custodyItem("later", "g", 1, 6));
    // A later transfer of the same group is ignored with it, although its custodian is gone by then.
    e().journal().find("snapshots")->toObject().find("6")->toObject().find("roles")->toObject().insert(alice, "removed");
    // By itself this transfer has a need, as Alice is removed in snapshot 6. It falls because it
    // relies on the grant "later", offered on the group after the ignored transfer.
    const QString laterTransfer = transfer("g", "later", 2, 6);
    document.find("custodyTransfers")->toList().append(transferItem(laterTransfer));
    // Only the notices of the rebuild itself are to be counted below.
    workspace->notices.clear();

    // A transfer without need is no error: the rebuild succeeds and lists it as invalid instead of
    // failing.
    EXPECT_EQ(rebuild(), QString());
    EXPECT_EQ(trustValue("invalidCustodyTransfers").toObject().keys(), (QList<QString>{transferProof, laterTransfer}));
    EXPECT_EQ(trustValue("custodyTransfers"), JsonValue(JsonObject()));
    EXPECT_EQ(trustValue("custodyEpochs"), JsonValue(JsonObject()));
    // "rg" was offered on revision 1, before the ignored transfer, and stays; "later", offered on
    // revision 6, is dropped.
    EXPECT_EQ(trustValue("recoveryCustodies").toObject().keys(), QList<QString>{"rg:1"});
    const QString warning = "A historical recovery transfer had no authenticated recovery need. Its custody effects are "
                            "ignored; dependent items need review.";
    // The same text is expected twice, so repeated notices must not be merged.
    EXPECT_EQ(workspace->notices, (QStringList{warning, warning}));
}

TEST_F(CustodyEvidence, ATimeLimitedRecoveryGrantCarriesCustodyUntilItsExpiryUnderTheOlderProtocols)
{
    // Expiry is measured against the time the rotation was signed, not against the clock of the
    // test, so the limits below are exact.
    const qint64 signedAt = OrganizationSharing::payload(transferProof).value("iat").toInteger();
    struct Case {
        const char* name;
        JsonObject terms;
        qint64 protocol;
        QString failure;
    };
    // The first two cases fix the tolerance at its edge: for a rotation signed at 1000, an expiry
    // of 970 is refused and 971 still carries custody. Protocol 3 refuses the 29-second case and
    // the team grant that 0 lets through.
    const Case cases[] = {
        {"expired 30 seconds before the rotation", {{"expiresAt", signedAt - 30}}, 0, kNoAuthority},
        {"expired 29 seconds before the rotation", {{"expiresAt", signedAt - 29}}, 0, {}},
        {"expired 29 seconds before, under the third protocol", {{"expiresAt", signedAt - 29}}, 3, kNoAuthority},
        {"a team grant under the third protocol", {{"teamId", "team"}}, 3, kNoAuthority},
        {"a team grant under the older protocols", {{"teamId", "team"}}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No arrange() here: it would sign a new transfer, while the terms are counted from the
        // existing one. A successful case leaves that transfer in the trust, and the next case
        // still delivers it, so no rollback arises.
        document.insert("recoveryCustodies", JsonArray{custodyItem("rg", "g", 1, 1, true, c.terms)});
        // Snapshot 5 is the revision the rotation was made on, so the protocol of that revision
        // decides and not the latest one.
        e().journal().find("snapshots")->toObject().find("5")->toObject().insert("authorityProtocol", c.protocol);
        EXPECT_EQ(rebuild(), c.failure);
    }
}

TEST_F(CustodyEvidence, ALockWhileASignatureIsVerifiedEndsTheRebuildWithoutTouchingTheDocument)
{
    // Locks the workspace in the middle of the rebuild, while a signature is being checked.
    onNative = [this](const QString& op) {
        if (op == QLatin1String("remote_verify"))
            lockWorkspace();
    };
    EXPECT_EQ(rebuild(), QStringLiteral("Organization locked during operation"));
    // The lock cleared the trust, and the rebuild must not write to it or bring it back when it
    // resumes.
    EXPECT_FALSE(workspace->trust.has_value());
}

TEST_F(CustodyEvidence, ARenewedGrantCountsWhenItsCustodianRotatedItsOfferIn)
{
    // Made on revision 2, while Alice is still an owner. It lists "g" at epoch 1, the epoch of the
    // grant, and carries the new envelope under the grant's id; the renewal needs both.
    const QString renewal = sign(alicePeer, "keys.rotate",
                                 e().positioned(2, {{"resources", JsonArray{JsonObject{{"id", "g"}, {"scopeId", scope()}, {"epoch", 1}}}},
                                                    {"envelopes", JsonObject{{"rg", "renewed-envelope"}}}}));
    // A reference into `document`, so later edits build on earlier ones and rebuild() sees them at
    // once. Replacing the list or the document would leave it dangling.
    JsonObject& grant = document.find("recoveryCustodies")->toList()[0].toObject().find("grant")->toObject();
    // The envelope now differs from the one in the signed offer. Without the rotationProof set
    // next, this is the "Recovery key offer changed" case of the evidence test.
    grant.insert("offer", "renewed-envelope");
    grant.insert("rotationProof", renewal);
    EXPECT_EQ(rebuild(), QString());
    EXPECT_EQ(trustValue("recoveryCustodies")["rg:1"]["epochSigner"], JsonValue(alice));

    // Renewed with an envelope the rotation does not carry.
    grant.insert("offer", "other-envelope");
    EXPECT_EQ(rebuild(), QStringLiteral("SECURITY: Recovery renewal signature mismatch"));

    // A renewal that is no rotation, or that lists the group at another epoch or another group.
    grant.insert("offer", "renewed-envelope");
    // The envelope is the right one in every variant, so a refusal comes from the operation, the
    // group or the epoch that was varied.
    const auto renewedBy = [&](const QString& operation, const QString& resource, qint64 epoch) {
        return sign(alicePeer, operation,
                    e().positioned(2, {{"resources", JsonArray{JsonObject{{"id", resource}, {"scopeId", scope()}, {"epoch", epoch}}}},
                                       {"envelopes", JsonObject{{"rg", "renewed-envelope"}}}}));
    };
    struct Case {
        const char* name;
        QString renewal;
    };
    const Case cases[] = {
        {"a statement of another kind", renewedBy("organization.note", "g", 1)},
        {"the group at another epoch", renewedBy("keys.rotate", "g", 3)},
        {"another group", renewedBy("keys.rotate", "child", 1)},
    };
    for (const Case& c : cases) {
        // Only the renewal changes from case to case; the offer keeps the envelope that the
        // rotation carries.
        grant.insert("rotationProof", c.renewal);
        EXPECT_EQ(rebuild(), QStringLiteral("SECURITY: Recovery renewal signature mismatch")) << c.name;
    }
}

}  // namespace
}  // namespace quorvane::test
