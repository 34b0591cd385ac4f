// Grant verification over signed statements: every kind of grant (offered, accepted, owner key,
// recovery ownership, rotated) verifies, and each mutation of a valid grant, or of the statements
// behind it, fails with the sentence of the step that catches it. Peers sign for real; the
// workspace's evidence (journal record, creations, custody) is built directly.

#include "tests/organization/served_resources_fixture.h"

#include "app/organization/connection/sharing_upgrade.h"
#include "app/organization/sharing/grants.h"

namespace quorvane::test {
namespace {

using namespace OrganizationSharing;

// Shared by the cases in which the row and its signed offer disagree. Tests compare the whole
// sentence, so a change of wording in the verifier must be made here too.
const QString kMismatch = QStringLiteral("Sharing offer signature mismatch");
// Covers both entries that stand without a key offer: the creator's owner key and a recovery
// ownership. Either must trace back to evidence the workspace already recorded.
const QString kUnauthenticatedOwner = QStringLiteral("SECURITY: Unauthenticated owner key recipient");

// Keeps one valid grant of each basic kind, built anew for each test, from which the cases derive
// copies with a field changed. In the statements below, first signs for the owner and second for
// the member. A row is what a server would hand out; the signed statement, the journal and the
// trust state are what it is checked against, so a case spoils either the row or the evidence
// behind it.
class GrantVerificationTest : public ServedResourceTest {
public:
    // Serves twice: as the proof inside the owner key entry and as the recorded creation it is
    // compared with.
    QString creationProof;
    JsonObject accepted;     // an offered grant the member accepted
    JsonObject ownerKey;     // the owner key entry of "g"
    JsonObject recovery;     // a recovery ownership entry of the member

    // The order follows the dependencies: the creation of g is signed, recorded and committed
    // before grants on g are built, and the accepted grant starts from a journaled offer.
    void SetUp() override
    {
        ServedResourceTest::SetUp();
        // The root group's creation, signed for real, as the authorization load keeps it.
        creationProof = sign(first, "resource.write", e().positioned(0, {{"id", "g"},
                                                                         {"kind", "group"},
                                                                         {"restricted", false},
                                                                         {"epoch", 1},
                                                                         {"baseRevision", 0}}));
        // The recorded creation keeps its own token under _proof. That lets the verifier tell this
        // statement from another one with the same content, which a case below relies on.
        JsonObject creation = OrganizationSharing::payload(creationProof);
        creation.insert("_proof", creationProof);
        org->creations.insert("g", creation);
        e().commitRoot("g");

        // The acceptance is a second signature, by the recipient, over the grant's id, epoch and
        // envelope. These must agree with the row's s1, 1 and accepted-envelope; the offer's own
        // proof stays untouched.
        accepted = offered("s1", {"read", "write"});
        accepted.insert("state", "accepted");
        accepted.insert("acceptedEnvelope", "accepted-envelope");
        accepted.insert("acceptanceProof", sign(second, "grant.accept",
                                                {{"id", "s1"}, {"epoch", 1}, {"envelope", "accepted-envelope"}}));

        // The creator receives no offer from anyone: sender and recipient are both the owner, the
        // key offer is empty and the proof is the creation itself. The id has to be "initial-"
        // followed by the resource's id, here initial-g.
        ownerKey = JsonObject{{"id", "initial-g"},   {"scopeId", org->organizationId}, {"resourceId", "g"},
                              {"senderId", owner},   {"recipientId", owner},           {"rights", JsonArray{"owner"}},
                              {"epoch", 1},          {"offer", ""},                    {"proof", creationProof},
                              {"state", "accepted"}};

        // Ownership handed to the member for recovery has a statement of its own kind as proof. It
        // is looked up among the recorded recovery ownerships by the grant's id, so ro-1 must be
        // both the key there and the id of the row.
        const QString ownership = sign(first, "organization.recovery-ownership",
                                       e().positioned(12, {{"resourceId", "g"}, {"identityId", member}, {"epoch", 1}}));
        e().trustMap("recoveryOwnerships")
            .insert("ro-1", JsonObject{{"proof", ownership}, {"resourceId", "g"}, {"recipientId", member}, {"senderId", owner}});
        recovery = JsonObject{{"id", "ro-1"},       {"scopeId", org->organizationId}, {"resourceId", "g"},
                              {"senderId", owner},  {"recipientId", member},          {"rights", JsonArray{"owner"}},
                              {"epoch", 1},         {"offer", ""},                    {"proof", ownership},
                              {"state", "accepted"}};
    }

    // A pending grant of "g" from the owner to the member, its offer signed and journaled.
    JsonObject offered(const QString& id, const QStringList& rights, const JsonObject& extra = {}, bool journaled = true)
    {
        // The extra fields edit the signed statement, not the row. Passing a text as rights
        // therefore signs that text while the row keeps the list from the rights parameter, and a
        // case that wants both sides alike has to change the row as well.
        JsonObject data = e().positioned(12, {{"id", id},
                                              {"resourceId", "g"},
                                              {"recipientId", member},
                                              {"rights", JsonArray(rights.cbegin(), rights.cend())},
                                              {"offer", "sealed-" + id},
                                              {"epoch", 1}});
        for (const auto& [key, value] : extra)
            data.insert(key, value);
        const QString proof = sign(first, "grant.offer", data);
        // An offer left out here is still correctly signed; what it lacks is its place in the
        // history.
        if (journaled)
            journal(proof);
        // The epoch is taken from the signed data, so an offer signed for epoch 2 yields a row at
        // epoch 2 and no key mismatch arises from it.
        JsonObject grant{{"id", id},           {"scopeId", org->organizationId}, {"resourceId", "g"},
                         {"senderId", owner},  {"recipientId", member},
                         {"rights", JsonArray(rights.cbegin(), rights.cend())},
                         {"epoch", data.value("epoch")}, {"offer", "sealed-" + id}, {"proof", proof},
                         {"state", "pending"}, {"active", true}};
        // These three terms have to be equal in the row and the statement, so they are copied
        // across. Other extras, such as historyPolicy, stay in the statement alone.
        for (const char* key : {"expiresAt", "teamId", "teamRevision"}) {
            if (extra.contains(key))
                grant.insert(key, extra.value(key));
        }
        return grant;
    }

    // The owner's journaled key rotation of "g" to epoch 2 that re-offers `offers` (grant id to key
    // offer); unless `journaled`, one of access protocol 2, which must be, that the journal never took.
    // `changes` edit its resource entry; `operation` names another kind of statement.
    QString rotation(const JsonObject& offers, bool journaled = true, const JsonObject& changes = {},
                     const QString& operation = QStringLiteral("keys.rotate"))
    {
        // The entry for g as the rotation leaves it. The verifier finds the rotated item by its
        // id, scope and epoch, so changing one of them makes the rotation speak of something else.
        JsonObject entry{{"id", "g"},        {"scopeId", org->organizationId}, {"kind", "group"},
                         {"parentId", nullptr}, {"restricted", false},          {"ciphertext", envelopeOf("g#2")},
                         {"epoch", 2},       {"deleted", false},               {"baseRevision", 1}};
        for (const auto& [key, value] : changes)
            entry.insert(key, value);
        // The envelopes map a grant's id to its new key offer, for example initial-g to
        // rotated-offer. The rotated row must carry exactly that offer.
        JsonObject data{{"resources", JsonArray{entry}}, {"envelopes", offers}};
        if (!journaled)
            data.insert("accessProtocol", 2);
        const QString token = sign(first, operation, e().positioned(12, data));
        // The signer's authority is judged at the rotation's journal position.
        if (journaled)
            journal(token);
        return token;
    }

    // Returns the sentence of the failure, or an empty text when the grant verifies.
    QString check(const JsonObject& grant) { return failureOf(verifyGrant(connections(), org, grant)); }
};

// Works on its own copy, so the shared grants stay valid for the next case. A null value removes
// the key instead of storing a null.
JsonObject with(JsonObject grant, const QString& key, const JsonValue& value)
{
    if (value.isNull())
        grant.remove(key);
    else
        grant.insert(key, value);
    return grant;
}

TEST_F(GrantVerificationTest, EveryKindOfGrantVerifies)
{
    // A rotated grant keeps its first proof, which speaks of epoch 1. The new offer and epoch 2
    // are vouched for by the rotation alone, so the two statements together cover the row.
    JsonObject rotatedOwner = with(with(ownerKey, "offer", "rotated-offer"), "epoch", 2);
    rotatedOwner.insert("rotationProof", rotation({{"initial-g", "rotated-offer"}}));
    rotatedOwner.insert("state", "pending");
    // The offer signed sealed-s-rot at epoch 1, while the row now holds rotated-share at epoch 2.
    // The difference is accepted because the rotation lists s-rot with rotated-share.
    JsonObject rotatedShare = with(with(offered("s-rot", {"read"}), "offer", "rotated-share"), "epoch", 2);
    rotatedShare.insert("rotationProof", rotation({{"s-rot", "rotated-share"}}));

    struct Case {
        const char* name;
        JsonObject grant;
    };
    // Revoked, rejected and inactive grants pass although their key, epoch or envelope no longer
    // match what was signed. The same changes to a live grant fail in the next test. Rights are
    // compared as a set of names, so their order does not count.
    const Case cases[] = {
        {"an offered grant", offered("s2", {"read"})},
        {"an accepted grant", accepted},
        {"rights in another order", with(accepted, "rights", JsonArray{"write", "read"})},
        {"an owner key entry", ownerKey},
        {"a recovery ownership entry", recovery},
        {"an owner key entry rotated to a later epoch", rotatedOwner},
        {"an offered grant rotated to a later epoch", rotatedShare},
        {"a revoked grant whose key no longer matches", with(with(accepted, "state", "revoked"), "offer", "other")},
        {"a rejected grant at another epoch", with(with(offered("s3", {"read"}), "state", "rejected"), "epoch", 5)},
        {"an inactive accepted grant with another envelope",
         with(with(accepted, "active", false), "acceptedEnvelope", "other")},
        {"an expiring offer", offered("s4", {"read"}, {{"expiresAt", 1'900'000'000}})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(c.grant), "") << c.name;
}

TEST_F(GrantVerificationTest, EachMutationFailsWithTheSentenceOfItsStep)
{
    // The stored ownership ro-2 names the member as its sender, while the row still names the
    // owner. The signed proof is the same in both, so this disagreement is what fails.
    JsonObject otherSender = recovery;
    e().trustMap("recoveryOwnerships")
        .insert("ro-2", with(e().trustMap("recoveryOwnerships").value("ro-1").toObject(), "senderId", member));
    otherSender.insert("id", "ro-2");
    // The rotation does list initial-g, but with another-offer, while the row carries
    // rotated-offer.
    JsonObject unlisted = with(with(ownerKey, "offer", "rotated-offer"), "epoch", 2);
    unlisted.insert("rotationProof", rotation({{"initial-g", "another-offer"}}));
    unlisted.insert("state", "pending");
    // The owner key entry rotated to epoch 2 by a statement that `changes` its resource entry or is
    // of another `operation`.
    const auto rotatedOwner = [&](const JsonObject& changes, const QString& operation = QStringLiteral("keys.rotate")) {
        // The row stays the same in all these cases, at epoch 2 with rotated-offer. Whatever fails
        // was changed in the statement behind it.
        JsonObject rotated = with(with(ownerKey, "offer", "rotated-offer"), "epoch", 2);
        rotated.insert("rotationProof", rotation({{"initial-g", "rotated-offer"}}, true, changes, operation));
        rotated.insert("state", "pending");
        return rotated;
    };
    // The owner's creation of a record, recorded as verified: its creator holds no owner key of it.
    const QString recordCreation = sign(first, "resource.write", e().positioned(0, {{"id", "rec"},
                                                                                   {"kind", "record"},
                                                                                   {"parentId", "g"},
                                                                                   {"restricted", false},
                                                                                   {"epoch", 1},
                                                                                   {"baseRevision", 0}}));
    JsonObject recordCreated = OrganizationSharing::payload(recordCreation);
    recordCreated.insert("_proof", recordCreation);
    org->creations.insert("rec", recordCreated);
    // Id, resource and proof are changed together so that they agree with one another. What
    // remains wrong is that the creation is of a record and not of a group.
    JsonObject recordOwnerKey = with(with(with(ownerKey, "id", "initial-rec"), "resourceId", "rec"), "proof", recordCreation);
    // The rotation is signed and lists the right offer, so the key comparison passes and the check
    // of the history is the one to refuse it.
    JsonObject unjournaled = with(with(offered("s-unj", {"read"}), "offer", "rotated-unj"), "epoch", 2);
    unjournaled.insert("rotationProof", rotation({{"s-unj", "rotated-unj"}}, false));
    // The same creation signed again: authentic, but not the creation this client recorded.
    const QString otherCreation = sign(first, "resource.write", OrganizationSharing::payload(creationProof).value("data").toObject());
    // The member's signature is genuine, but it covers another-envelope instead of the envelope in
    // the row.
    const QString forgedAcceptance =
        sign(second, "grant.accept", {{"id", "s1"}, {"epoch", 1}, {"envelope", "another-envelope"}});
    // Exactly what the valid acceptance signs. Each of the four statements below departs from it
    // in one point: the signer, the grant's id, the operation or the epoch.
    const JsonObject acceptanceData{{"id", "s1"}, {"epoch", 1}, {"envelope", "accepted-envelope"}};
    const QString senderAcceptance = sign(first, "grant.accept", acceptanceData);
    const QString otherGrantAcceptance = sign(second, "grant.accept", with(acceptanceData, "id", "s2"));
    const QString rejection = sign(second, "grant.reject", acceptanceData);
    const QString otherEpochAcceptance = sign(second, "grant.accept", with(acceptanceData, "epoch", 2));
    // A statement of another kind that carries every field of an offer.
    JsonObject otherKind = offered("s-kind", {"read"});
    // Reuses the offer's own data under another operation, so no field differs and the kind of
    // statement has to be what is refused.
    otherKind.insert("proof", sign(first, "grant.reject",
                                   OrganizationSharing::payload(otherKind.value("proof").toText()).value("data").toObject()));

    struct Case {
        const char* name;
        JsonObject grant;
        QString failure;
    };
    // The expected sentence names the step that stops the grant, so a case also fixes which check
    // comes first. When checks are reordered or a new one is added before them, a grant may still
    // be refused but with another sentence, and its case fails. The array is built in full before
    // the first check, so the statements journaled for the later cases are already present when
    // the earlier ones are judged.
    const Case cases[] = {
        {"another scope", with(accepted, "scopeId", "other"), QStringLiteral("Wrong sharing scope")},
        {"a server upgrade flag", with(accepted, "authorizationUpgradeRequired", true),
         QStringLiteral("Sharing upgrade required")},
        {"an offer missing from the journal", offered("s-unjournaled", {"read"}, {}, false),
         QStringLiteral("SECURITY: Sharing offer is missing from the ordered authority history")},
        {"a duplicated right", with(accepted, "rights", JsonArray{"read", "read", "write"}), kMismatch},
        {"another recipient", with(accepted, "recipientId", outsider), kMismatch},
        {"another sender", with(accepted, "senderId", member), kMismatch},
        {"another grant id", with(offered("s-id", {"read"}), "id", "s-renamed"), kMismatch},
        {"another item", with(offered("s-item", {"read"}), "resourceId", "h"), kMismatch},
        {"a statement of another kind with the offer's fields", otherKind, kMismatch},
        {"rights that are no list on either side", with(offered("s-text", {}, {{"rights", "read"}}), "rights", "read"),
         kMismatch},
        {"rights that are no texts", with(offered("s-num", {}, {{"rights", JsonArray{1}}}), "rights", JsonArray{2}),
         kMismatch},
        {"an owner key entry with a key offer", with(ownerKey, "offer", "sealed"), kMismatch},
        {"an owner key entry of another proof", with(ownerKey, "proof", accepted.value("proof")), kUnauthenticatedOwner},
        {"an owner key entry of a creation other than the recorded one", with(ownerKey, "proof", otherCreation),
         kUnauthenticatedOwner},
        {"an owner key entry of another recipient", with(ownerKey, "recipientId", member), kUnauthenticatedOwner},
        {"an owner key entry naming another owner on the creator's proof",
         with(with(ownerKey, "senderId", member), "recipientId", member), kUnauthenticatedOwner},
        {"an owner key entry under another grant id", with(ownerKey, "id", "initial-h"), kUnauthenticatedOwner},
        {"an owner key entry with other rights", with(ownerKey, "rights", JsonArray{"owner", "share"}),
         kUnauthenticatedOwner},
        {"an owner key entry on the creation of a record", recordOwnerKey, kUnauthenticatedOwner},
        {"a recovery ownership of another sender", otherSender, kUnauthenticatedOwner},
        {"a lifetime the offer did not sign", with(accepted, "expiresAt", 1'900'000'000),
         QStringLiteral("Sharing lifetime or team binding changed")},
        {"a team the offer did not sign", with(accepted, "teamId", "t1"), QStringLiteral("Sharing lifetime or team binding changed")},
        {"another key offer", with(accepted, "offer", "other"), QStringLiteral("Sharing key mismatch")},
        {"another epoch", with(offered("s5", {"read"}), "epoch", 2), QStringLiteral("Sharing key mismatch")},
        {"a rotation that carries another key", unlisted, QStringLiteral("Rotated sharing key signature mismatch")},
        {"a rotation that lists only another item", rotatedOwner({{"id", "h"}}), QStringLiteral("Rotated sharing key signature mismatch")},
        {"a rotation that lists the item in another scope", rotatedOwner({{"scopeId", "other"}}),
         QStringLiteral("Rotated sharing key signature mismatch")},
        {"a rotation that lists the item at another epoch", rotatedOwner({{"epoch", 3}}),
         QStringLiteral("Rotated sharing key signature mismatch")},
        {"a statement of another kind carrying a rotation's fields", rotatedOwner({}, QStringLiteral("resource.write")),
         QStringLiteral("Rotated sharing key signature mismatch")},
        {"a rotation the journal never accepted", unjournaled,
         QStringLiteral("SECURITY: Rotated sharing key is not committed to the authority history")},
        {"another accepted envelope", with(accepted, "acceptedEnvelope", "other"),
         QStringLiteral("Accepted key signature mismatch")},
        {"an acceptance of another envelope", with(accepted, "acceptanceProof", forgedAcceptance),
         QStringLiteral("Accepted key signature mismatch")},
        {"an acceptance signed by the sender", with(accepted, "acceptanceProof", senderAcceptance),
         QStringLiteral("Accepted key signature mismatch")},
        {"an acceptance of another grant", with(accepted, "acceptanceProof", otherGrantAcceptance),
         QStringLiteral("Accepted key signature mismatch")},
        {"a rejection in place of the acceptance", with(accepted, "acceptanceProof", rejection),
         QStringLiteral("Accepted key signature mismatch")},
        {"an acceptance of another epoch", with(accepted, "acceptanceProof", otherEpochAcceptance),
         QStringLiteral("Accepted key signature mismatch")},
        {"a history-protected offer at epoch 1", offered("s6", {"read"}, {{"historyPolicy", "from-share"}}),
         QStringLiteral("Invalid history-protected sharing authority")},
    };
    // A case is judged by the exact sentence, not merely by the fact that it failed.
    for (const Case& c : cases)
        EXPECT_EQ(check(c.grant), c.failure) << c.name;

    // A proof whose signature was altered never verifies.
    QString tampered = accepted.value("proof").toText();
    // The character becomes A, or B if it was A already, so the token differs whatever it held.
    // The last character is left alone because in unpadded base64 it can contain bits that
    // decoding ignores, and a change there might not alter the signature.
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    // Which step notices the altered signature is left open; any failure will do.
    EXPECT_NE(check(with(accepted, "proof", tampered)), "");
}

// Under historyPolicy the right to share the item is not enough: the sender must hold custody of
// its keys at the epoch of the offer. The same terms pass before the transfer and fail after it.
TEST_F(GrantVerificationTest, AHistoryProtectedOfferMustComeFromTheKeysCustodianAtItsEpoch)
{
    // Epoch 2 matters, since an offer with this policy at epoch 1 is refused in the test above
    // even though it comes from the same owner.
    const JsonObject terms{{"historyPolicy", "from-share"}, {"epoch", 2}};
    // The owner created "g" and so keeps its keys until custody passes to another member.
    EXPECT_EQ(check(offered("h1", {"read"}, terms)), "");
    // Custody is recorded for epoch 2, the epoch of the offer that follows, and so takes it from
    // the owner for exactly these terms.
    e().custody("g", "2", outsider);
    EXPECT_EQ(check(offered("h2", {"read"}, terms)), QStringLiteral("Invalid history-protected sharing authority"));
}

TEST_F(GrantVerificationTest, AnUnjournaledPersonalOfferOfThePinnedAuthorityAsksForTheUpgrade)
{
    OrganizationAccess& personal = personalScope(owner);
    // Signed without a journal position and never journaled, as the upgrade case requires.
    const QString proof = sign(first, "grant.offer", {{"id", "p1"},
                                                      {"scopeId", personal.organizationId},
                                                      {"resourceId", "g"},
                                                      {"recipientId", identityId()},
                                                      {"rights", JsonArray{"read"}},
                                                      {"offer", "sealed"},
                                                      {"epoch", 1}});
    // Agrees with the statement in every field, so nothing but the missing history can stop it.
    const JsonObject grant{{"id", "p1"},           {"scopeId", personal.organizationId}, {"resourceId", "g"},
                           {"senderId", owner},    {"recipientId", identityId()},        {"rights", JsonArray{"read"}},
                           {"epoch", 1},           {"offer", "sealed"},                  {"proof", proof},
                           {"state", "pending"}};
    // The type of the exception is what counts here: callers can tell a needed upgrade from a
    // plain failure by it, which a comparison of sentences through failureOf would not show.
    try {
        run(verifyGrant(connections(), &personal, grant));
        // Reached when verification raises nothing, which would otherwise let the test pass
        // unnoticed.
        ADD_FAILURE() << "verified";
    } catch (const OrganizationSharingUpgradeRequired& upgrade) {
        EXPECT_FALSE(upgrade.ownVault);
    }
    // Signed by anyone but the pinned authority, it is a missing statement.
    personal.trust->insert("authority", member);
    // The grant and its proof are unchanged. With the member pinned as authority, the owner's
    // signature no longer leads to the upgrade and the ordinary sentence returns.
    EXPECT_EQ(failureOf(verifyGrant(connections(), &personal, grant)),
              QStringLiteral("SECURITY: Sharing offer is missing from the ordered authority history"));
}

// The tolerance includes its last second: with the server at 1000, an expiry of 970 has not
// lapsed, while one of 969 has.
TEST_F(GrantVerificationTest, AStatementsLifetimeLapsesOnlyMoreThanThirtySecondsAfterItsExpiry)
{
    struct Case {
        const char* name;
        qint64 secondsAgo;
        bool lapsed;
    };
    // A negative age puts the expiry ahead of the clock, so -60 means it comes a minute from now.
    const Case cases[] = {{"expired 30 seconds ago", 30, false}, {"expired 31 seconds ago", 31, true},
                          {"expiring later", -60, false}};
    for (const Case& c : cases) {
        // Retried when the second turned meanwhile, so the boundary is judged on one second.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // The server's time is used, as the function under test judges on it; the device's
            // clock could differ and shift the boundary.
            const qint64 now = store->security().serverNow(origin()).toSecsSinceEpoch();
            const bool lapsed = signedActionLifetimeLapsed(connections(), *org, {{"exp", now - c.secondsAgo}});
            // If the second has turned, the judgement may have been made on a later one than now,
            // so it is discarded and the case tried again.
            if (store->security().serverNow(origin()).toSecsSinceEpoch() != now)
                continue;
            EXPECT_EQ(lapsed, c.lapsed) << c.name;
            break;
        }
    }
    // An expiry given as text sets no limit, and neither does a missing one. This differs from
    // expiresAt in a grant, where a text makes the grant inactive.
    EXPECT_FALSE(signedActionLifetimeLapsed(connections(), *org, {{"exp", "1700000000"}}));
    EXPECT_FALSE(signedActionLifetimeLapsed(connections(), *org, {}));
}

}  // namespace
}  // namespace quorvane::test
