// Resource creation classes over stored, verified evidence: committed roots, pins, the creator's
// right now and at its position, a custodian's endorsing rotation, custody endorsements bound to
// the creation proof, and the refusals with their sentences.
#include "tests/organization/rights_fixture.h"

#include "app/organization/connection/sharing_upgrade.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rules/resource_creations.h"

namespace quorvane::test {
namespace {

// Each test records creations and the evidence around them, rebuilds the resource as the server
// would list it, and lets the validation name the ground on which the creation is trusted or throw
// a refusal. The helpers turn both outcomes into one string, so a table can compare them. Evidence
// is read when the validation runs, so grants, pins, custody and journal statements must be stored
// before that call. A second fixture repeats the rotation path with really signed tokens in the
// user's own vault, where signature and journal both matter.
class ResourceCreations : public RightsTest {
public:
    // Prepares the history that the tests share: g is alice's root, bob's addrecord grant stands,
    // and carol's is revoked on revision 4. A creation by carol at position 3 is thus covered and
    // one at 5 is not. The base set-up runs first because the helpers used here rely on it.
    void SetUp() override
    {
        RightsTest::SetUp();
        for (const char* member : {"bob", "carol", "dave"})
            e().role(QString::fromLatin1(member), "member");
        access().activeOwners.insert("alice");
        e().rootGroup("g", "alice", 0);
        e().advanceTo(12);
        e().offer({"g-bob", "alice", "bob", "g", {"addrecord"}, 1});
        e().offer({"g-carol", "alice", "carol", "g", {"addrecord"}, 2});
        e().revoke("g-carol", 4);
    }

    // The served resource of a recorded creation, as the server lists it, with `changes`.
    JsonObject served(const QString& id, const JsonObject& changes = {})
    {
        // The shape is copied from the signed creation, so an unchanged resource agrees with it
        // and a test case departs from it only through its changes.
        const JsonObject creation = access().creations.value(id).toObject();
        const JsonValue data = creation.value("data");
        JsonObject resource{{"id", id}, {"scopeId", data["scopeId"]}, {"kind", data["kind"]}};
        // A root gets no parentId field at all. A parent that is not text is dropped too, which is
        // why the case with parent 7 passes it again as a change.
        if (data["parentId"].isText())
            resource.insert("parentId", data["parentId"]);
        resource.insert("restricted", data["restricted"]);
        resource.insert("epoch", data["epoch"]);
        resource.insert("proof", creation.value("_proof"));
        // Applied last so that a change replaces the copied value, the id included.
        for (const auto& [key, value] : changes)
            resource.insert(key, value);
        return resource;
    }

    // The class, or the refusal's sentence.
    QString classify(const JsonObject& resource, const JsonObject& action = {})
    {
        // A refusal arrives as an exception and becomes its message, so one expected string covers
        // trust and refusal alike. An exception of another type is not caught and fails the test.
        try {
            return run(OrganizationTrust::validateResourceCreation(connections(), &access(), resource, action));
        } catch (const QuorvaneError& error) {
            return error.message();
        }
    }
    QString classify(const QString& id, const JsonObject& action = {}) { return classify(served(id), action); }

    // A key rotation of `signer` that lists the resource as its creation shaped it, at `epoch`.
    JsonObject rotation(const QString& signer, const QString& id, qint64 epoch, const JsonObject& changes = {})
    {
        // Gives plain claims without a token or signature, handed to the validation directly as
        // the action. The entry repeats the creation's shape, so each change makes it disagree in
        // just the named field.
        const JsonValue data = access().creations.value(id)["data"];
        JsonObject entry{{"id", id},
                         {"scopeId", data["scopeId"]},
                         {"parentId", data["parentId"]},
                         {"kind", data["kind"]},
                         {"restricted", data["restricted"]},
                         {"epoch", epoch}};
        for (const auto& [key, value] : changes)
            entry.insert(key, value);
        return JsonObject{{"iss", signer}, {"op", "keys.rotate"}, {"data", JsonObject{{"resources", JsonArray{entry}}}}};
    }

    // Stores a hash of the creation proof under the resource id. The creation must already be
    // recorded when the hash is taken from it.
    void pin(const QString& id, const QString& proofHash) { e().trustMap("creationPins").insert(id, proofHash); }
    QString proofHashOf(const QString& id) { return authorityProofHash(access().creations.value(id)["_proof"].toText()); }
};

// Shared by many different refusals, so it does not tell which rule refused. The cases therefore
// stay close to an accepted one and alter a single condition.
const QString kNotTrusted =
    QStringLiteral("SECURITY: This creation was not previously trusted; its current custodian must rotate and endorse it");

TEST_F(ResourceCreations, RootsNeedTheJournalsCommitmentAndPinsAnswerBeforeAnyRight)
{
    // Alice is an active owner and the kind is right, which leaves the missing commitment as the
    // only reason to refuse.
    e().create("uncommitted", "alice", {}, "group", false, 1);
    e().create("root-record", "alice", {}, "record", false, 1);
    // The commitment is present here, so the kind has to be what refuses this root.
    e().commitRoot("root-record");
    // Committed, but the journal names another creator or another creation proof.
    e().create("other-creator", "alice", {}, "group", false, 1);
    e().commitRoot("other-creator");
    // Edits the stored commitment in place, so commitRoot must have run before. The proof hash
    // still matches and only the creator differs.
    e().journalMap("rootCreations").find("other-creator")->toObject().insert("identityId", "bob");
    e().create("other-proof", "alice", {}, "group", false, 1);
    e().commitRoot("other-proof");
    // Uses the genuine hash of another creation, so the value is well formed but belongs to the
    // wrong root.
    e().journalMap("rootCreations").find("other-proof")->toObject().insert("proofHash", proofHashOf("uncommitted"));
    // Mallory has no standing that could justify this creation, so the result can come only from
    // the pin.
    e().create("pinned", "mallory", "g", "record");
    e().removeMember("mallory");
    pin("pinned", proofHashOf("pinned"));
    e().create("repinned", "alice", "g", "record");
    // Alice could create this record by right, yet the differing pin must end the validation with
    // a refusal instead of falling through to her rights.
    pin("repinned", proofHashOf("pinned"));
    e().create("reshaped", "alice", "g", "record");
    // The same creation is stored under a second key while its claims still describe reshaped. The
    // lookup by key succeeds, so the id inside has to be compared as well.
    access().creations.insert("misfiled", access().creations.value("reshaped"));
    e().create("proofless", "alice", "g", "record");
    // The case serves this id with the fields and proof of reshaped. The resource thus carries a
    // proof, and only the recorded creation lacks one.
    access().creations.find("proofless")->toObject().remove("_proof");
    // A group of an active owner whose parent is a number: neither a root nor a child.
    JsonObject numbered = e().create("numbered", "alice", "g");
    numbered.find("data")->toObject().insert("parentId", 7);
    // The edit was made on a local object, so it has to be put back to replace the recorded
    // creation.
    access().creations.insert("numbered", numbered);

    struct Case {
        const char* name;
        JsonObject resource;
        QString result;
    };
    const Case cases[] = {
        {"committed root", served("g"), "root"},
        {"root of an active owner, not committed", served("uncommitted"),
         "SECURITY: Root group creation is not committed in the signed authority history"},
        {"a committed root record", served("root-record"),
         "SECURITY: Root group creation is not committed in the signed authority history"},
        {"a root committed for another creator", served("other-creator"),
         "SECURITY: Root group creation is not committed in the signed authority history"},
        {"a root committed with another creation proof", served("other-proof"),
         "SECURITY: Root group creation is not committed in the signed authority history"},
        {"pinned proof of a since removed creator", served("pinned"), "pinned"},
        {"a different proof pinned, creator holds every right", served("repinned"), "SECURITY: Resource creation proof changed"},
        {"no creation", JsonObject{{"id", "unknown"}}, "Missing authenticated creation proof"},
        {"restriction differs", served("reshaped", {{"restricted", true}}), "SECURITY: Resource creation shape changed"},
        {"parent differs", served("reshaped", {{"parentId", "h"}}), "SECURITY: Resource creation shape changed"},
        {"organization differs", served("reshaped", {{"scopeId", "org-2"}}), "SECURITY: Resource creation shape changed"},
        {"kind differs", served("reshaped", {{"kind", "group"}}), "SECURITY: Resource creation shape changed"},
        {"a creation filed under another id", served("misfiled"), "SECURITY: Resource creation shape changed"},
        {"a creation without its proof", served("reshaped", {{"id", "proofless"}}), "Missing authenticated creation proof"},
        {"a parent that is no text", served("numbered", {{"parentId", 7}}), kNotTrusted},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify(c.resource), c.result) << c.name;
    // The classification created the pin map, and pinned nothing itself.
    EXPECT_EQ(e().trust().value("creationPins").toObject().size(), 2);
}

TEST_F(ResourceCreations, ACreatorWhoseRightWasRevokedLaterIsTrustedOnlyAtTheCreationsPosition)
{
    // Recorded without a position, so it rests on the grant bob holds now.
    e().create("by-bob", "bob", "g", "record");
    // Position 3 lies after the grant on 2 and before the revocation takes effect, so the creation
    // stays trusted although carol has no such right today.
    e().create("carol-at-3", "carol", "g", "record", false, 3);
    // Without a position there is no moment in the past to judge by, and the present right is
    // gone.
    e().create("carol-unpositioned", "carol", "g", "record");
    e().create("carol-at-5", "carol", "g", "record", false, 5);
    // Revision 3 on a head the journal never had at 3.
    JsonObject forged = e().create("carol-at-3-forged", "carol", "g", "record", false, 3);
    // The head is a real one but belongs to revision 2. Were the revision alone checked, this
    // creation would pass just like the one at 3.
    forged.find("data")->toObject().insert("authorityPrevious", e().previous(2));
    access().creations.insert("carol-at-3-forged", forged);

    EXPECT_EQ(classify("by-bob"), "current");
    EXPECT_EQ(classify("carol-at-3"), "positioned");
    EXPECT_EQ(classify("carol-unpositioned"), kNotTrusted);
    EXPECT_EQ(classify("carol-at-5"), kNotTrusted);  // the revocation signed on 4 counts from 5
    EXPECT_EQ(classify("carol-at-3-forged"), kNotTrusted);
}

TEST_F(ResourceCreations, ARotationOfTheEpochsCustodianThatListsTheResourceEndorsesIt)
{
    // Carol's grant is revoked and the creation has no position, so her own right cannot carry it.
    // Alice's rotation is the only possible ground: she is custodian at epoch 2 and owns g.
    e().create("epoch-2", "carol", "g", "record", false, std::nullopt, 2);
    // Matches the accepted case except for the epoch: custodian, signer and listed shape all agree
    // at epoch 1.
    e().create("epoch-1", "carol", "g", "record", false, std::nullopt, 1);
    e().custody("epoch-2", "2", "alice");
    e().custody("epoch-1", "1", "alice");
    // Makes carol both creator and custodian, so accepting her rotation would let her endorse her
    // own creation.
    e().create("creator-custodian", "carol", "g", "record", false, std::nullopt, 2);
    e().custody("creator-custodian", "2", "carol");
    // Bob is custodian and not the creator, but his grant on g covers only addrecord, which is too
    // little to endorse.
    e().create("addrecord-custodian", "carol", "g", "record", false, std::nullopt, 2);
    e().custody("addrecord-custodian", "2", "bob");
    // Dave holds recovery of g (offered by its custodian), not addrecord, and is his creation's custodian.
    e().offer({"g-dave", "alice", "dave", "g", {"recovery"}});
    // Recovery of g would be enough for an endorsing custodian, so this case isolates the rule
    // that the creator cannot be the one who endorses.
    e().create("recovery-custodian", "dave", "g", "record", false, std::nullopt, 2);
    e().custody("recovery-custodian", "2", "dave");

    struct Case {
        const char* name;
        const char* resource;
        JsonObject action;
        QString result;
    };
    // The first row is the accepted pattern: alice signs, and the entry gives epoch 2 and the
    // recorded shape. The refusals break it at the signer, the epoch, a shape field or the
    // custodian's right.
    const Case cases[] = {
        {"custodian's rotation at the resource's epoch", "epoch-2", rotation("alice", "epoch-2", 2), "rotation"},
        {"epoch 1 never counts as a rotation", "epoch-1", rotation("alice", "epoch-1", 1), kNotTrusted},
        {"signed by someone other than the custodian", "epoch-2", rotation("bob", "epoch-2", 2), kNotTrusted},
        {"lists another kind", "epoch-2", rotation("alice", "epoch-2", 2, {{"kind", "group"}}), kNotTrusted},
        {"lists another epoch", "epoch-2", rotation("alice", "epoch-2", 3), kNotTrusted},
        {"lists another parent", "epoch-2", rotation("alice", "epoch-2", 2, {{"parentId", "h"}}), kNotTrusted},
        {"the creator is the custodian", "creator-custodian", rotation("carol", "creator-custodian", 2), kNotTrusted},
        {"the creator is the custodian and holds recovery of the parent", "recovery-custodian",
         rotation("dave", "recovery-custodian", 2), kNotTrusted},
        {"the custodian holds neither ownership nor recovery of the parent", "addrecord-custodian",
         rotation("bob", "addrecord-custodian", 2), kNotTrusted},
        {"lists another resource", "epoch-2", rotation("alice", "epoch-2", 2, {{"id", "epoch-1"}}), kNotTrusted},
        {"lists another organization", "epoch-2", rotation("alice", "epoch-2", 2, {{"scopeId", "org-2"}}), kNotTrusted},
        {"lists it restricted", "epoch-2", rotation("alice", "epoch-2", 2, {{"restricted", true}}), kNotTrusted},
        {"a projection that the journal never committed", "epoch-2",
         [&] {
             JsonObject action = rotation("alice", "epoch-2", 2);
             JsonObject data = action.value("data").toObject();
             // The other rotations in this table are not in the journal either, and the first is
             // still accepted. It is this mark that makes the journal's commitment necessary.
             data.insert("projection", true);
             action.insert("data", data);
             return action;
         }(),
         kNotTrusted},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify(c.resource, c.action), c.result) << c.name;
}

TEST_F(ResourceCreations, ACustodyEndorsementMustNameTheResourcesPositionAndBindThisCreationProof)
{
    // A reassignment signed on revision 9 takes effect from position 10.
    e().accept("organization.custody-reassign", "alice", e().positioned(9, {{"resourceId", "restricted"}}));
    // Dave has no right on g that would justify this group, at position 6 or now, so its trust
    // must come from alice's custody.
    e().create("restricted", "dave", "g", "group", true, 6);
    // The 10 in the key and the position both equal the statement's revision 9 plus one.
    e().custody("restricted", "1:10", "alice", 10);
    // Ties alice's custody to the hash of this very creation. It must follow create, since the
    // hash is read from the recorded proof.
    e().trustMap("custodyCreationProofs").insert("restricted", JsonObject{{"alice", proofHashOf("restricted")}});
    e().create("off-position", "dave", "g", "group", true, 6);
    // Custodian and bound hash are as in the accepted case, but no reassignment yields position 11
    // for this resource.
    e().custody("off-position", "1:11", "alice", 11);
    e().trustMap("custodyCreationProofs").insert("off-position", JsonObject{{"alice", proofHashOf("off-position")}});
    // Custody at the reassignment's position, but the reassignment names a sibling, names the
    // resource at another position, or is of another organization.
    const auto boundCustody = [&](const QString& id, qint64 position) {
        // Sets up everything the accepted case has except the reassignment, so the statement in
        // the journal alone decides each result. The creation comes first because the last step
        // hashes its proof.
        e().create(id, "dave", "g", "group", true, 6);
        e().custody(id, QStringLiteral("1:%1").arg(position), "alice", position);
        e().trustMap("custodyCreationProofs").insert(id, JsonObject{{"alice", proofHashOf(id)}});
    };
    // Reassignments effective from 10 exist, but they name other resources.
    boundCustody("sibling", 10);
    boundCustody("named-off-position", 11);
    // Names the right resource, but signed on 9 it counts from 10, while the custody stands at 11.
    e().accept("organization.custody-reassign", "alice", e().positioned(9, {{"resourceId", "named-off-position"}}));
    boundCustody("foreign", 10);
    // Resource and position agree here, and only the organization in the statement is wrong.
    e().accept("organization.custody-reassign", "alice", e().positioned(9, {{"resourceId", "foreign"}, {"scopeId", "org-2"}}));

    // A recovery ownership statement endorses unrestricted children only without a position, and
    // only once the journal holds an authority checkpoint.
    const auto ownedByRecovery = [&](const QString& id) {
        // The token returned for the accepted statement becomes the entry's proof, linking the
        // ownership to the journal. The entry also keeps the creation's hash as it is at this
        // moment, so a later creation under the same id no longer matches it.
        const QString token = e().accept("organization.recovery-ownership", "alice", e().positioned(7, {{"resourceId", id}}));
        e().trustMap("recoveryOwnerships")
            .insert("recovery-owner-" + id, JsonObject{{"id", "recovery-owner-" + id}, {"resourceId", id}, {"proof", token},
                                                       {"creationProofHash", proofHashOf(id)}});
    };
    // Dave lacks addrecord and the record has no position, so nothing but the recovery ownership
    // can endorse it.
    e().create("unpositioned", "dave", "g", "record");
    ownedByRecovery("unpositioned");
    // Differs from the previous record only in its position 6, which rules out this kind of
    // endorsement.
    e().create("positioned", "dave", "g", "record", false, 6);
    ownedByRecovery("positioned");
    // The ownership must be stored before the creation is replaced further down, or it would be
    // bound to the new proof and the case would prove nothing.
    e().create("unbound", "dave", "g", "record");
    ownedByRecovery("unbound");
    // An ownership entry whose statement is not the one naming the resource.
    e().create("mismatched", "dave", "g", "record");
    // The journal does hold a proper statement for this resource. The entry below points to a note
    // instead, so a mere search of the journal by resource id would wrongly accept it.
    e().accept("organization.recovery-ownership", "alice", e().positioned(7, {{"resourceId", "mismatched"}}));
    e().trustMap("recoveryOwnerships")
        .insert("recovery-owner-mismatched",
                JsonObject{{"id", "recovery-owner-mismatched"}, {"resourceId", "mismatched"},
                           {"proof", e().accept("organization.note", "alice", e().positioned(7, {}))},
                           {"creationProofHash", proofHashOf("mismatched")}});
    // The same resource with another creation proof than the one the ownership was bound to.
    e().create(Creation{"unbound", "dave", "g", "record", false, std::nullopt, 1, kSignedAt + 1});

    EXPECT_EQ(classify("restricted"), "custody");
    EXPECT_EQ(classify("off-position"), kNotTrusted);
    for (const char* refused : {"sibling", "named-off-position", "foreign"})
        EXPECT_EQ(classify(refused), kNotTrusted) << refused;
    // Asked once before and once after the checkpoint with nothing else changed, which shows that
    // the checkpoint is what lets the ownership count.
    EXPECT_EQ(classify("unpositioned"), kNotTrusted);
    e().accept("organization.authority-checkpoint", "alice", e().positioned(0, {}));
    EXPECT_EQ(classify("unpositioned"), "custody");
    // The remaining refusals are checked after the checkpoint exists, so its absence cannot be
    // their cause.
    EXPECT_EQ(classify("positioned"), kNotTrusted);
    EXPECT_EQ(classify("unbound"), kNotTrusted);
    EXPECT_EQ(classify("mismatched"), kNotTrusted);
}

TEST_F(ResourceCreations, OlderPersonalSharingAwaitingUpgradeAsksForTheUpgradeInsteadOfFailing)
{
    // Together with the authority entry on the next line, this turns the organization into
    // personal sharing with alice as its authority.
    access().personalSync = &sync();
    e().trust().insert("authority", "alice");
    // Describes an older grant on g that is still pending. It gives the recipient no right yet,
    // but explains why one is missing.
    const auto migration = [](const QString& recipient) {
        return JsonObject{{"grant", JsonObject{{"id", "m-" + recipient}, {"resourceId", "g"}, {"recipientId", recipient},
                                               {"proof", "legacy"}, {"rights", JsonArray{"owner"}}, {"state", "pending"}}}};
    };
    // Only dave has a pending grant. His record therefore leads to the request for an upgrade,
    // while erin's, which lacks a right in the same way, gets the ordinary refusal.
    access().setAuthorization(std::make_shared<JsonObject>(
        JsonObject{{"accessProtocol", 2}, {"migrationGrants", JsonArray{migration("dave")}}}));
    e().create("by-dave", "dave", "g", "record");
    e().create("by-erin", "erin", "g", "record");

    try {
        // Called directly because classify keeps only the message, and the exception's type, its
        // ownVault flag and its longer text are checked here too.
        run(OrganizationTrust::validateResourceCreation(connections(), &access(), served("by-dave"), {}));
        // Reached only if nothing was thrown; without it the test would pass silently in that
        // case.
        ADD_FAILURE() << "an upgrade was expected";
    } catch (const OrganizationSharingUpgradeRequired& error) {
        EXPECT_EQ(error.message(), "Sharing upgrade required");
        EXPECT_FALSE(error.ownVault);
        EXPECT_EQ(error.text(), "The owner must upgrade older sharing before this item can be opened. Ask the owner to "
                                "choose Upgrade older sharing in Personal sharing.");
    }
    EXPECT_EQ(classify("by-erin"), kNotTrusted);
}

TEST_F(ResourceCreations, ARootIsCurrentOnlyAsAGroupOfAnActiveOwnerAndInPersonalSharingOfTheAuthority)
{
    // Asks for the present right alone, bypassing pins and the journal's root commitments, so an
    // uncommitted root can still be true here.
    const auto current = [&](const QString& id) {
        return OrganizationTrust::currentCreationRight(connections(), access(), access().creations.value(id).toObject());
    };
    // None of these roots is committed. The first is a group of an active owner, and each of the
    // others breaks one half of that condition.
    e().create("owners-root", "alice");
    e().create("members-root", "bob");
    e().create("root-record", "alice", {}, "record");
    EXPECT_TRUE(current("owners-root"));
    EXPECT_FALSE(current("members-root"));
    EXPECT_FALSE(current("root-record"));

    access().personalSync = &sync();
    e().trust().insert("authority", "alice");
    // In personal sharing the authority's root is accepted without a commitment, whereas an
    // ordinary organization refuses an uncommitted root even from an active owner.
    EXPECT_EQ(classify("owners-root"), "current");
    EXPECT_EQ(classify("members-root"), kNotTrusted);
}

TEST_F(ResourceCreations, TheJournalKnowsRoleHoldersPastOwnersAndRemovedMembers)
{
    // The former owner appears in this list and is given no role, so the list alone must make that
    // identity known.
    e().journal().insert("historicalOwners", JsonArray{"alice", "former-owner"});
    e().removeMember("mallory");
    for (const char* known : {"alice", "bob", "former-owner", "mallory"})
        EXPECT_TRUE(OrganizationTrust::journalKnownIdentity(access(), JsonValue(known))) << known;
    EXPECT_FALSE(OrganizationTrust::journalKnownIdentity(access(), JsonValue("stranger")));
    // An identity that is not text is answered with false and raises no error.
    EXPECT_FALSE(OrganizationTrust::journalKnownIdentity(access(), JsonValue(7)));
}

// The user's own personal vault, where a peer custodian's key rotation arrives as a signed token
// beside the resource and is verified through the peer's served directory entry.
class CreationRotationTokens : public WorkspaceTest {
public:
    PeerIdentity custodian;
    // Held as an optional because Evidence needs the workspace, which exists only once the base
    // set-up has run.
    std::optional<Evidence> evidence;

    void SetUp() override
    {
        WorkspaceTest::SetUp();
        // Publishes the peer's directory entry, which the verification of its token relies on.
        publishPeer(custodian);
        evidence.emplace(*workspace, identityId());
        // Makes the vault's own user the authority, so the custodian is another identity whose
        // rotation needs the journal.
        evidence->trust().insert("authority", identityId());
    }

    // A key rotation signed by `signer`'s device that lists resource x under g at epoch 2.
    QString rotationOf(const PeerIdentity& signer)
    {
        // These values must stay equal to the resource built in classify. If they differed, the
        // rotation would be refused for its shape and the signature and journal cases would lose
        // their meaning.
        const JsonObject entry{{"id", "x"},      {"scopeId", workspace->organizationId}, {"parentId", "g"},
                               {"kind", "record"}, {"restricted", false},                 {"epoch", 2}};
        return signer.sign(server->origin(), "keys.rotate",
                           JsonObject{{"scopeId", workspace->organizationId}, {"resources", JsonArray{entry}}});
    }

    QString classify(const QString& epochProof)
    {
        // The creation itself is also passed as the action. It is no rotation, so an endorsement
        // can come only from the token beside the resource.
        const JsonObject creation = workspace->creations.value("x").toObject();
        // The certificate is the custodian's in every case, also when the token's signature was
        // made by another device.
        const JsonObject resource{{"id", "x"},
                                  {"scopeId", workspace->organizationId},
                                  {"kind", "record"},
                                  {"parentId", "g"},
                                  {"restricted", false},
                                  {"epoch", 2},
                                  {"proof", creation.value("_proof")},
                                  {"epochProof", epochProof},
                                  {"epochCertificate", custodian.certificate(server->origin())}};
        try {
            return run(OrganizationTrust::validateResourceCreation(connections(), workspace, resource, creation));
        } catch (const QuorvaneError& error) {
            return error.message();
        }
    }
};

TEST_F(CreationRotationTokens, TheCustodiansVerifiedJournaledRotationEndorsesACreationItsCreatorCouldNotMake)
{
    Evidence& e = *evidence;
    e.create("g", identityId());
    // Ownership of g gives the custodian the standing to endorse. Without it the journaled
    // rotation would be refused like that of a custodian who holds only addrecord.
    e.offer({"g-custodian", identityId(), custodian.identity.identityId, "g", {"owner"}});
    // Carol has neither a role nor a grant in this vault, and the creation has no position, so her
    // own right cannot decide the result.
    e.create("x", "carol", "g", "record", false, std::nullopt, 2);
    e.custody("x", "2", custodian.identity.identityId);

    const QString rotation = rotationOf(custodian);
    // In the user's own vault another identity's rotation counts only once the journal has it.
    EXPECT_EQ(classify(rotation), kNotTrusted);
    // Puts the same token into the journal and changes nothing else, so the next result shows the
    // effect of journaling alone.
    AuthorityJournal::accept(e.journal(), rotation, OrganizationSharing::payload(rotation));
    EXPECT_EQ(classify(rotation), "rotation");
    EXPECT_EQ(opsNamed("remote_verify"), 2);

    // The custodian's journaled statement of another kind listing the same resource endorses nothing.
    const JsonObject entry{{"id", "x"},      {"scopeId", workspace->organizationId}, {"parentId", "g"},
                           {"kind", "record"}, {"restricted", false},                 {"epoch", 2}};
    // Signer, signature and listed entry are all good, and the note is journaled as well. Only the
    // operation differs from the accepted rotation.
    const QString note = custodian.sign(server->origin(), "organization.note",
                                        JsonObject{{"scopeId", workspace->organizationId}, {"resources", JsonArray{entry}}});
    AuthorityJournal::accept(e.journal(), note, OrganizationSharing::payload(note));
    EXPECT_EQ(classify(note), kNotTrusted);

    // The same claims under a signature that is not the custodian's device's.
    const QStringList parts = rotation.split('.');
    // Keeps the first two parts of the custodian's token and takes the third, the signature, from
    // a rotation signed by a freshly made peer. The claims read the same, but the signature does
    // not belong to the custodian's key.
    const QString forged = parts[0] + '.' + parts[1] + '.' + rotationOf(PeerIdentity()).split('.')[2];
    // Journaled first so that the lack of a journal entry cannot be the reason for the refusal.
    AuthorityJournal::accept(e.journal(), forged, OrganizationSharing::payload(forged));
    // A bad signature ends the validation with its own error and is not merely ignored as a
    // missing endorsement, which would give the general sentence.
    EXPECT_EQ(classify(forged), "SECURITY: Signed token signature is invalid.");
}

}  // namespace
}  // namespace quorvane::test
