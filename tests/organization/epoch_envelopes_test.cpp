// Epoch envelopes of served resources (epoch 1 from the creation, later epochs from the
// custodian's key rotation, the journal binding), served key rotations as revisions, the rule
// that decides which rotations the journal must hold, and the legacy position predicates.
#include "tests/organization/served_resources_fixture.h"

#include "app/organization/authority/journal_queries.h"
#include "app/organization/connection/sharing_upgrade.h"

namespace quorvane::test {
namespace {

// The vault's refusals are compared word for word. This one covers a wrong signer or a statement
// that cannot introduce the epoch; the next covers a rotation that the journal has to hold but
// that is not bound to it.
const QString kUnauthenticatedEpoch = QStringLiteral("SECURITY: Unauthenticated encryption epoch");
const QString kUnboundEpoch = QStringLiteral("SECURITY: Encryption epoch is not bound to the ordered authority history");

// Helpers that build resources against the fixture's shared authority state. Order matters:
// custody, suspension and position changes have to be made before a rotation is signed, because
// `rotated` reads the present revision at the moment it is called.
class EpochEnvelopes : public ServedResourceTest {
public:
    // The envelope's "key", or the failure's message.
    QString envelope(const JsonObject& resource)
    {
        // Key and message come back in the same string, so one table can hold both successes and
        // refusals. An exception that is not a QuorvaneError leaves this helper and fails the
        // test.
        try {
            return run(OrganizationVault::verifiedEpochEnvelope(connections(), org, resource)).value("key").toText();
        } catch (const QuorvaneError& error) {
            return error.message();
        }
    }

    // The member's creation of `id`, accepted.
    void created(const QString& id) { ASSERT_EQ(accept(write(second, id, 0)), ""); }

    // A key rotation of `id` from revision 1 to epoch 2 signed by `signer` on the present revision
    // (none: a legacy rotation without position), committed on the server; `journaled` accepts it.
    JsonObject rotated(const PeerIdentity& signer, const QString& id, bool journaled, bool positioned = true,
                       const JsonObject& extra = {})
    {
        JsonObject data = rotationData(id, 1, 2, e().revision(), extra);
        // Both position fields have to go before signing, because the signature covers the data;
        // removing them afterwards would test a broken proof instead of a legacy rotation.
        if (!positioned) {
            data.remove("authorityRevision");
            data.remove("authorityPrevious");
        }
        const QString token = sign(signer, "keys.rotate", data);
        if (journaled)
            journal(token);
        return commit(signer, token);
    }

    // The resource is taken by value, so the caller's object stays as it was and can serve several
    // cases. Only served fields change here; the signed proofs inside are not signed again.
    static JsonObject with(JsonObject resource, const JsonObject& changes)
    {
        for (const auto& [key, value] : changes)
            resource.insert(key, value);
        return resource;
    }
};

TEST_F(EpochEnvelopes, EachEpochIsAuthenticatedFromTheStatementThatIntroducedIt)
{
    // Each scenario rotates or writes its own item, so no commit disturbs another case. "w" is
    // never rotated on the server and stays at epoch 1.
    for (const char* id : {"x", "by-member", "legacy", "unbound", "projected", "w", "v", "u", "kept", "held"})
        created(QString::fromLatin1(id));
    // The outsider keeps the keys of "kept" and "held" without holding owner or recovery on them.
    e().custody("kept", "2", outsider);
    e().custody("held", "2", outsider);
    // Both rotations are journaled, so a missing journal entry cannot explain their refusal. One
    // signer has custody without the role, the other has the role without custody; neither half is
    // enough.
    const JsonObject byPowerlessCustodian = rotated(third, "kept", true);
    const JsonObject byOwnerNotCustodian = rotated(first, "held", true);
    // Differs from "legacy" below only in the projection mark: both are unpositioned and left out
    // of the journal, yet only the legacy one is accepted.
    const JsonObject projected = rotated(first, "projected", false, false, {{"projection", true}});
    // The owner's own write, even journaled, introduces no later epoch.
    const JsonObject ownerWriteAtEpochThree = write(first, "u", 1, {{"epoch", 3}});
    journal(ownerWriteAtEpochThree.value("proof").toText());
    const JsonObject rotation = rotated(first, "x", true);
    // Has to follow the rotation: creation made revision 1 and the rotation revision 2, which this
    // write names as its base while using epoch 2.
    const JsonObject afterRotation = write(second, "x", 2, {{"epoch", 2}});
    const JsonObject byMember = rotated(second, "by-member", true);
    const JsonObject legacy = rotated(first, "legacy", false, false);
    const JsonObject unbound = rotated(first, "unbound", false, false, {{"accessProtocol", 2}});
    // Signed but never committed. It is offered below as the source of w's first epoch, which only
    // a creation may introduce.
    const QString rotationAtEpochOne = sign(first, "keys.rotate", rotationData("w", 0, 1, e().revision()));
    const JsonObject writeAtEpochThree = write(second, "v", 1, {{"epoch", 3}});
    // The cases built on this write assume the server passes the rotation's proof along with it,
    // so the test stops here if that does not hold.
    ASSERT_EQ(afterRotation.value("epochProof"), rotation.value("proof"));
    // Statements offered as the source of w's first epoch, and a rotation without a resource list.
    const auto epochOfW = [&](const PeerIdentity& signer, const QString& operation, const JsonObject& data) {
        // The certificate always belongs to the signer of the swapped proof, so a refusal comes
        // from what the statement says and not from a mismatched signature.
        return with(served("w"), {{"epochProof", sign(signer, operation, data)}, {"epochCertificate", signer.certificate(origin())}});
    };
    // Each of the next three departs from a valid creation of "w" in one respect: another id, base
    // revision 1 instead of 0, or a null ciphertext.
    const JsonObject otherCreation = epochOfW(second, "resource.write", writeData("other", 0));
    const JsonObject laterWrite = epochOfW(second, "resource.write", writeData("w", 1));
    const JsonObject withoutEnvelope = epochOfW(second, "resource.write", writeData("w", 0, {{"ciphertext", nullptr}}));
    // An object stands where the list of resources belongs. The owner signs it properly, so the
    // malformed list is what gets reported.
    const JsonObject unlistedRotation =
        with(afterRotation, {{"epochProof", sign(first, "keys.rotate", e().positioned(e().revision(), {{"resources", JsonObject()}}))},
                             {"epochCertificate", first.certificate(origin())}});

    struct Case {
        const char* name;
        JsonObject resource;
        QString result;
    };
    // The expected key shows which statement supplied it: "w@1" comes from a creation, "x#2" from
    // a rotation to epoch 2. The write after the rotation therefore expects "x#2", the rotation's
    // key and not one of its own.
    const Case cases[] = {
        {"epoch 1 from the creation record", served("w"), "w@1"},
        {"a later epoch from the custodian's rotation", rotation, "x#2"},
        {"a later write takes the rotation beside it", afterRotation, "x#2"},
        {"the revision's own rotation wins over a served epoch proof",
         with(rotation, {{"epochProof", afterRotation.value("proof")}}), "x#2"},
        {"a rotation by someone other than the custodian", byMember, kUnauthenticatedEpoch},
        {"a rotation by a custodian without rotation authority", byPowerlessCustodian, kUnauthenticatedEpoch},
        {"a rotation by an owner who is not the custodian", byOwnerNotCustodian, kUnauthenticatedEpoch},
        {"a projection the journal does not hold", projected, kUnboundEpoch},
        {"epoch 3 introduced by the custodian's journaled write",
         with(ownerWriteAtEpochThree, {{"epochProof", ownerWriteAtEpochThree.value("proof")}}), kUnauthenticatedEpoch},
        {"a served epoch the rotation does not name", with(afterRotation, {{"epoch", 3}}), kUnauthenticatedEpoch},
        {"an organization rotation without access protocol 2 needs no journal", legacy, "legacy#2"},
        {"an access-protocol-2 rotation the journal does not hold", unbound, kUnboundEpoch},
        {"epoch 1 introduced by a rotation",
         with(served("w"), {{"epochProof", rotationAtEpochOne}, {"epochCertificate", first.certificate(origin())}}),
         kUnauthenticatedEpoch},
        {"epoch 3 introduced by a write", with(writeAtEpochThree, {{"epochProof", writeAtEpochThree.value("proof")}}),
         kUnauthenticatedEpoch},
        {"epoch 1 introduced by another item's creation", otherCreation, kUnauthenticatedEpoch},
        {"epoch 1 introduced by a later write at epoch 1", laterWrite, kUnauthenticatedEpoch},
        {"a creation that carries no key envelope", withoutEnvelope, "The epoch statement carries no key envelope"},
        {"a rotation whose resources are no list", unlistedRotation, "The key rotation carries no resource list"},
        {"a rotation that does not list the resource", with(afterRotation, {{"id", "v"}}), "No element"},
        {"an epoch the served proof does not name", with(served("w"), {{"epoch", 2}}),
         "The resource's key epoch has no signed source"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(envelope(c.resource), c.result) << c.name;

    // Calls the vault directly because the test needs the exception object, not its text. The same
    // rotation yields "x#2" above, so the added flag alone causes the throw, and `ownVault` is
    // false because this is an organization's resource.
    try {
        run(OrganizationVault::verifiedEpochEnvelope(connections(), org, with(rotation, {{"authorizationUpgradeRequired", true}})));
        ADD_FAILURE() << "an upgrade was expected";
    } catch (const OrganizationSharingUpgradeRequired& error) {
        EXPECT_FALSE(error.ownVault);
    }
}

TEST_F(EpochEnvelopes, AnAccessProtocolTwoEpochCountsOnceJournaledAndSignedByAnActiveMember)
{
    created("x");
    created("y");
    // The accepted baseline: journaled, positioned and signed by an active member. The two
    // refusals below each take away one of these conditions while staying journaled.
    const JsonObject bound = rotated(first, "x", true, true, {{"accessProtocol", 2}});
    EXPECT_EQ(envelope(bound), "x#2");
    // Without a position there is no snapshot in which its signer was active.
    EXPECT_EQ(envelope(rotated(first, "y", true, false, {{"accessProtocol", 2}})), kUnboundEpoch);
    // Suspended in the snapshot its rotation names.
    created("z");
    // The suspension and the advance come after the creation but before the rotation is signed, so
    // the position that the rotation names already includes them.
    e().suspend(owner);
    e().advanceTo(13);
    EXPECT_EQ(envelope(rotated(first, "z", true, true, {{"accessProtocol", 2}})), kUnboundEpoch);
}

TEST_F(EpochEnvelopes, ServedRotationsNeedTheCustodianAndOpenTheRotationFloor)
{
    created("x");
    created("y");
    const JsonObject rotation = rotated(first, "x", true);
    // Journaled like the one before it, so only the signer differs: being in the journal does not
    // replace custody.
    const JsonObject byMember = rotated(second, "y", true);
    const JsonObject afterRotation = write(second, "x", 2, {{"epoch", 2}});

    EXPECT_EQ(verify(rotation), "");
    EXPECT_EQ(verify(byMember), "SECURITY: Unauthorized rotation signer");
    // The custodian must sign, and must hold owner or recovery when it does.
    created("kept");
    created("held");
    e().custody("kept", "2", outsider);
    e().custody("held", "2", outsider);
    EXPECT_EQ(verify(rotated(third, "kept", true)), "SECURITY: Unauthorized rotation signer");
    EXPECT_EQ(verify(rotated(first, "held", true)), "SECURITY: Unauthorized rotation signer");
    // A rotation of the newer access protocol counts only once the journal holds it.
    created("z");
    EXPECT_EQ(verify(rotated(first, "z", false, false, {{"accessProtocol", 2}})),
              "SECURITY: Rotation is not committed to the ordered authority history");

    const QString selector = OrganizationAuthority::selectorHash(org->organizationId, "resource", "x");
    // The rotation of "x" was signed on this same revision; the checks below rely on nothing since
    // then having moved it.
    const qint64 position = e().revision();
    // The floor is inclusive: a rotation positioned exactly on it still passes, and so does the
    // write that uses its epoch.
    e().journalMap("rotationFloors").insert(selector, position);
    EXPECT_EQ(verify(rotation), "");
    EXPECT_EQ(verify(afterRotation), "");
    // One step higher refuses both. The write falls with the rotation because its epoch was
    // introduced there.
    e().journalMap("rotationFloors").insert(selector, position + 1);
    EXPECT_EQ(verify(rotation), kOlderThanHistory);
    EXPECT_EQ(verify(afterRotation), kOlderThanHistory);
    EXPECT_EQ(run(OrganizationVault::epochIntroductionPosition(connections(), org, afterRotation,
                                                               OrganizationSharing::payload(afterRotation.value("proof").toText()))),
              position);
}

TEST_F(EpochEnvelopes, TheJournalMustHoldRotationsOfTheNewerProtocolProjectionsAndOtherPeoplesVaults)
{
    // Builds bare decoded claims with no signature, since the rule under test reads only the
    // issuer, the operation and the data.
    const auto claims = [](const QString& signer, const JsonObject& data, const QString& op = "keys.rotate") {
        return JsonObject{{"iss", signer}, {"op", op}, {"data", data}};
    };
    OrganizationAccess& own = *workspace;
    OrganizationAccess& shared = personalScope(owner);
    const QString self = identityId();

    struct Case {
        const char* name;
        // Held by reference, so the access objects have to outlive the table; they belong to the
        // fixture.
        const OrganizationAccess& access;
        JsonObject statement;
        bool required;
    };
    // The same data can give different answers by scope. Access protocol 1 needs no journal in an
    // organization but does in one's own vault, and in someone else's vault even empty data signed
    // by oneself needs it. The write case shows that protocol 2 matters only for rotations.
    const Case cases[] = {
        {"organization, no binding keys", *org, claims(owner, {}), false},
        {"organization, access protocol 2", *org, claims(owner, {{"accessProtocol", 2}}), true},
        {"organization, access protocol 1", *org, claims(owner, {{"accessProtocol", 1}}), false},
        {"organization, projection", *org, claims(owner, {{"projection", true}}), true},
        {"organization, original proof hash", *org, claims(owner, {{"originalProofHash", "h"}}), true},
        {"organization, a write", *org, claims(owner, {{"accessProtocol", 2}}, "resource.write"), false},
        {"own vault, own rotation without protocol", own, claims(self, {}), false},
        {"own vault, own rotation with protocol 1", own, claims(self, {{"accessProtocol", 1}}), true},
        {"own vault, another signer", own, claims(owner, {}), true},
        {"someone else's vault", shared, claims(self, {}), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrganizationVault::rotationRequiresJournal(connections(), c.access, c.statement), c.required) << c.name;
}

TEST_F(EpochEnvelopes, LegacyRotationsArePlacedByTheEpochFloorTheAcceptedRevisionAndContainment)
{
    // Sets the floor for "x" at epoch 5, so a rotation to 5 counts as placed and one to 6 does
    // not.
    e().journalMap("epochFloors").insert("x", JsonObject{{"epoch", 5}, {"revision", 2}});
    const auto rotationTo = [](qint64 epoch, qint64 signedAt = kSignedAt) {
        return JsonObject{{"iss", "carol"}, {"iat", signedAt}, {"op", "keys.rotate"},
                          {"data", JsonObject{{"resources", JsonArray{JsonObject{{"id", "x"}, {"epoch", epoch}}}}}}};
    };
    EXPECT_TRUE(OrganizationVault::legacyEpochAlreadyPositioned(*org, rotationTo(5), "x"));
    EXPECT_FALSE(OrganizationVault::legacyEpochAlreadyPositioned(*org, rotationTo(6), "x"));
    // An accepted revision at epoch 6 is a second way to be placed: 6 now passes although the
    // floor is still 5, while 7 exceeds both.
    e().trustMap("resources").insert("x", JsonObject{{"id", "x"}, {"epoch", 6}});
    EXPECT_TRUE(OrganizationVault::legacyEpochAlreadyPositioned(*org, rotationTo(6), "x"));
    EXPECT_FALSE(OrganizationVault::legacyEpochAlreadyPositioned(*org, rotationTo(7), "x"));
    // Neither the floor nor the accepted revision of "x" says anything about "y", so even epoch 5
    // is not placed.
    EXPECT_FALSE(OrganizationVault::legacyEpochAlreadyPositioned(*org, rotationTo(5), "y"));
    // Only the item's own entry counts, not another item's listed before it.
    JsonObject twoItems = rotationTo(7);
    // Reading the first entry would find epoch 5, which is within the limit, and wrongly answer
    // true; the entry for "x" says 7.
    twoItems.insert("data", JsonObject{{"resources", JsonArray{JsonObject{{"id", "y"}, {"epoch", 5}}, JsonObject{{"id", "x"}, {"epoch", 7}}}}});
    EXPECT_FALSE(OrganizationVault::legacyEpochAlreadyPositioned(*org, twoItems, "x"));

    // With no containment of the signer accepted yet, a dated rotation counts as preceding it.
    EXPECT_TRUE(OrganizationVault::legacyEpochPrecedesContainment(*org, rotationTo(5)));
    // Without a signing time nothing places it before a containment.
    JsonObject undated = rotationTo(5);
    undated.remove("iat");
    EXPECT_FALSE(OrganizationVault::legacyEpochPrecedesContainment(*org, undated));
    // Another member's containment leaves it in place.
    e().accept("organization.member-security", owner, JsonObject{{"identityId", "dave"}, {"suspended", true}}, kSignedAt - 5);
    EXPECT_TRUE(OrganizationVault::legacyEpochPrecedesContainment(*org, rotationTo(5)));
    // The comparison is strict: with carol suspended at +10, a rotation signed at +0 precedes it,
    // while one signed at +10 or +11 does not.
    e().accept("organization.member-security", owner, JsonObject{{"identityId", "carol"}, {"suspended", true}},
               kSignedAt + 10);
    EXPECT_TRUE(OrganizationVault::legacyEpochPrecedesContainment(*org, rotationTo(5)));
    EXPECT_FALSE(OrganizationVault::legacyEpochPrecedesContainment(*org, rotationTo(5, kSignedAt + 10)));
    EXPECT_FALSE(OrganizationVault::legacyEpochPrecedesContainment(*org, rotationTo(5, kSignedAt + 11)));
    // Removal counts as containment just as suspension does. Dated at -5, it comes before the
    // signing at +0, so the rotation no longer qualifies even though it still precedes the
    // suspension at +10.
    e().accept("membership.change", owner, JsonObject{{"identityId", "carol"}, {"role", "removed"}}, kSignedAt - 5);
    EXPECT_FALSE(OrganizationVault::legacyEpochPrecedesContainment(*org, rotationTo(5)));
}

}  // namespace
}  // namespace quorvane::test
