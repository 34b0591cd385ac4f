// Resource verification of served revisions: the rollback memory, the journal's floors, each
// creation class, the signer's rights, the guard against a lock or reload while it waits, and
// a valid revision mutated field by field, in its proof and in its certificate.
#include "tests/organization/served_resources_fixture.h"

#include "app/organization/rules/author_rights.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/connection/sharing_upgrade.h"

namespace quorvane::test {
namespace {

using ResourceVerification = ServedResourceTest;

TEST_F(ResourceVerification, RollbacksFailInEveryFormAndRetainedHistoryOnlyKeepsTheContentRule)
{
    ASSERT_EQ(accept(write(second, "x", 0)), "");
    const JsonObject current = write(second, "x", 1);
    ASSERT_EQ(accept(current), "");
    // The same number with other content, signed by the same member.
    const QString fork = sign(second, "resource.write", writeData("x", 1, {{"ciphertext", envelopeOf("other")}}));
    // In historical mode rights count at positions the journal holds.
    journal(current.value("proof").toText());
    journal(fork);

    struct Case {
        const char* name;
        std::function<void()> serve;
        QString normal;
        QString retained;  // historical with retained history
    };
    const Case cases[] = {
        {"the stored revision again", [] {}, "", ""},
        {"an older revision", [&] { server->resources().serveRevision("x", 1); }, kRollback, ""},
        {"other content under the stored number",
         [&] { server->resources().serveSigned("x", 2, fork, second.certificate(origin())); }, kRollback, kRollback},
        {"an older key epoch than the stored one",
         [&] {
             JsonObject later = current;
             later.insert("epoch", 2);
             later.insert("revision", 1);
             remember(later);
         },
         kRollback, ""},
    };
    for (const Case& c : cases) {
        c.serve();
        const JsonObject resource = served("x");
        EXPECT_EQ(verify(resource), c.normal) << c.name;
        EXPECT_EQ(verify(resource, true, true), c.retained) << c.name;
        remember(current);
        server->resources().serveRevision("x", 2);
        server->resources().replaceServed("x", 2, [&](JsonObject& r) { r = current; });
    }
    // The revision of this load counts before the stored one.
    org->resources.insert("x", current);
    e().trustMap("resources").remove("x");
    server->resources().serveRevision("x", 1);
    EXPECT_EQ(verify(served("x")), kRollback);
}

TEST_F(ResourceVerification, AnUnchangedRevisionIsNotJudgedAgainByItsSignersPresentRights)
{
    ASSERT_EQ(accept(write(second, "x", 0)), "");
    const JsonObject stored = write(second, "x", 1);
    ASSERT_EQ(accept(stored), "");
    e().role(member, "removed");
    e().removeMember(member);
    EXPECT_EQ(verify(stored), "");
    EXPECT_EQ(verify(write(second, "x", 2)), kSignerLacksChain);
    // The same revision and content under another statement the removed member signed is new.
    JsonObject resigned = stored;
    resigned.insert("proof", sign(second, "resource.write", OrganizationSharing::payload(stored.value("proof").toText()).value("data").toObject()));
    ASSERT_NE(resigned.value("proof"), stored.value("proof"));
    EXPECT_EQ(verify(resigned), kSignerLacksChain);
}

TEST_F(ResourceVerification, TheJournalsEpochAndRotationFloorsRefuseOlderRevisions)
{
    ASSERT_EQ(accept(write(second, "x", 0)), "");
    ASSERT_EQ(accept(write(second, "x", 1)), "");
    const JsonObject third = write(second, "x", 2);
    // A revision at epoch 2 that no journaled rotation introduced.
    const JsonObject unintroduced = write(second, "x", 3, {{"epoch", 2}});
    journal(unintroduced.value("proof").toText());
    // The same revision naming as its epoch's source a statement that does not introduce epoch 2
    // of x in the journal: a write listing it, a rotation the journal never took, one to another
    // epoch, one of another item.
    const auto introducedBy = [&](const QString& operation, const JsonObject& data, bool journaled) {
        const QString token = sign(first, operation, data);
        if (journaled)
            journal(token);
        JsonObject resource = unintroduced;
        resource.insert("epochProof", token);
        resource.insert("epochCertificate", first.certificate(origin()));
        return resource;
    };
    const JsonObject byWrite = introducedBy("resource.write", writeData("y", 0, {{"resources", rotationData("x", 2, 2, 12).value("resources")}}), true);
    const JsonObject byUnjournaled = introducedBy("keys.rotate", rotationData("x", 2, 2, 12), false);
    const JsonObject byOtherEpoch = introducedBy("keys.rotate", rotationData("x", 2, 3, 12), true);
    const JsonObject byOtherItem = introducedBy("keys.rotate", rotationData("y", 2, 2, 12), true);
    server->resources().serveRevision("x", 2);
    const JsonObject secondRevision = served("x");
    // In historical mode rights count at positions the journal holds.
    journal(secondRevision.value("proof").toText());
    journal(third.value("proof").toText());

    struct Case {
        const char* name;
        JsonObject floor;  // epochFloors entry of x; empty: none
        std::optional<qint64> rotationFloor;
        const JsonObject& resource;
        QString result;
    };
    const Case cases[] = {
        {"epoch floor at this epoch, later revision", {{"epoch", 1}, {"revision", 3}}, {}, secondRevision, kOlderThanHistory},
        {"epoch floor at this epoch, this revision", {{"epoch", 1}, {"revision", 3}}, {}, third, ""},
        {"epoch floor at a later epoch", {{"epoch", 2}, {"revision", 1}}, {}, third, kOlderThanHistory},
        // Epoch 1 was introduced before any journal position (-1).
        {"rotation floor over an epoch-1 resource", {}, 0, third, kOlderThanHistory},
        {"rotation floor over an epoch no journaled rotation introduced", {}, 0, unintroduced, kOlderThanHistory},
        {"rotation floor over an epoch a write claims to introduce", {}, 0, byWrite, kOlderThanHistory},
        {"rotation floor over an epoch a rotation outside the journal introduced", {}, 0, byUnjournaled, kOlderThanHistory},
        {"rotation floor over an epoch whose rotation names another epoch", {}, 0, byOtherEpoch, kOlderThanHistory},
        {"rotation floor over an epoch whose rotation names another item", {}, 0, byOtherItem, kOlderThanHistory},
    };
    for (const Case& c : cases) {
        e().trustMap("resources").remove("x");
        e().journalMap("epochFloors").remove("x");
        e().journal().insert("rotationFloors", JsonObject());
        if (!c.floor.isEmpty())
            e().journalMap("epochFloors").insert("x", c.floor);
        if (c.rotationFloor)
            e().journalMap("rotationFloors")
                .insert(OrganizationAuthority::selectorHash(org->organizationId, "resource", "x"), *c.rotationFloor);
        EXPECT_EQ(verify(c.resource), c.result) << c.name;
        // Historical access to retained history passes beneath the floors.
        EXPECT_EQ(verify(c.resource, true, true), "") << c.name;
    }
}

TEST_F(ResourceVerification, EachCreationClassStandsAndACustodyCreationNeedsASignerTheJournalKnows)
{
    PeerIdentity stranger;
    publishPeer(stranger);
    e().offer({"g-outsider", owner, outsider, "g", {"addrecord", "write"}, 1});
    e().revoke("g-outsider", 4);

    // A root group signed by the owner whose creation the journal committed.
    const QString root = sign(first, "resource.write", writeData("root", 0, {{"kind", "group"}, {"parentId", JsonValue()}}));
    e().journalMap("rootCreations")
        .insert("root", JsonObject{{"id", "root"}, {"identityId", owner}, {"proofHash", authorityProofHash(root)}});
    // The outsider could add records at revision 3 only.
    const QString positioned = sign(third, "resource.write",
                                    writeData("positioned", 0, {{"authorityRevision", 3}, {"authorityPrevious", e().previous(3)}}));
    const QString late = sign(third, "resource.write", writeData("late", 0));
    const QString pinned = sign(third, "resource.write", writeData("pinned", 0));
    e().trustMap("creationPins").insert("pinned", authorityProofHash(pinned));
    // Restricted groups endorsed by a custody reassignment bound to their creation proofs.
    const auto custodyEndorsed = [&](const PeerIdentity& creator, const QString& id) {
        const QString token =
            sign(creator, "resource.write", writeData(id, 0, {{"kind", "group"}, {"restricted", true}}));
        e().accept("organization.custody-reassign", owner, e().positioned(9, {{"resourceId", id}}));
        e().custody(id, "1:10", owner, 10);
        e().trustMap("custodyCreationProofs").insert(id, JsonObject{{owner, authorityProofHash(token)}});
        return token;
    };
    const QString custody = custodyEndorsed(third, "custody");
    const QString strangerCustody = custodyEndorsed(stranger, "stranger-custody");

    struct Case {
        const char* name;
        const PeerIdentity& signer;
        QString token;
        QString result;
    };
    const Case cases[] = {
        {"root", first, root, ""},
        {"current", second, sign(second, "resource.write", writeData("current", 0)), ""},
        {"positioned", third, positioned, ""},
        {"pinned", third, pinned, ""},
        {"custody, signer with a role", third, custody, ""},
        {"custody, signer unknown to the journal", stranger, strangerCustody, kSignerLacksChain},
        {"no class", third, late, kCreationNotTrusted},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verify(commit(c.signer, c.token)), c.result) << c.name;

    // Each accepted creation is pinned; a refused one is not.
    const JsonObject pins = e().trust().value("creationPins").toObject();
    EXPECT_EQ(pins.value("current"), JsonValue(authorityProofHash(served("current").value("proof").toText())));
    EXPECT_EQ(pins.value("root"), JsonValue(authorityProofHash(root)));
    EXPECT_FALSE(pins.contains("late"));
    EXPECT_FALSE(pins.contains("stranger-custody"));
    // In historical mode too a served creation is judged, not taken for the record it puts in place:
    // neither a record nor a root group that no class authenticates.
    const JsonObject rogueRoot =
        commit(third, sign(third, "resource.write", writeData("rogue", 0, {{"kind", "group"}, {"parentId", JsonValue()}})));
    for (const bool historical : {false, true}) {
        EXPECT_EQ(verify(served("late"), historical), kCreationNotTrusted) << historical;
        EXPECT_EQ(verify(rogueRoot, historical),
                  "SECURITY: Root group creation is not committed in the signed authority history") << historical;
    }
    // A later revision that moves the item keeps no creation, pinned or not.
    const JsonObject moved = write(second, "current", 1, {{"parentId", "root"}});
    EXPECT_EQ(verify(moved), "SECURITY: Resource creation shape changed");
    EXPECT_EQ(verify(moved, true), "SECURITY: Resource creation shape changed");
}

TEST_F(ResourceVerification, ARefusedServedCreationLeavesTheEarlierRecordAndMakesNoCustodian)
{
    // The authorization load verified the member's creation of "x".
    const JsonObject earlier = e().create("x", member, "g", "record");
    // A hostile server serves the outsider's creations instead: of "x", and of a restricted group
    // whose creator would own it.
    const JsonObject replaced = write(third, "x", 0);
    const JsonObject group =
        write(third, "vault", 0, {{"kind", "group"}, {"restricted", true}});

    EXPECT_EQ(verify(replaced), kCreationNotTrusted);
    EXPECT_EQ(verify(group), kCreationNotTrusted);
    EXPECT_EQ(org->creations.value("x"), JsonValue(earlier));
    EXPECT_FALSE(org->creations.contains("vault"));
    EXPECT_TRUE(e().trust().value("creationPins")["vault"].isNull());
    // The creator of a restricted group would have become its key custodian.
    EXPECT_EQ(OrganizationSecurity::currentCustodian(*org, "vault"), std::nullopt);
    // The member's own revision on the earlier creation still verifies.
    EXPECT_EQ(verify(write(second, "x", 1)), "");
}

// A served creation that takes an item's place changes who holds what on it: rights worked out
// earlier under the creation it replaced (as a vault load does for every item it shows) must not
// answer for the new one.
TEST_F(ResourceVerification, RightsWorkedOutUnderTheReplacedCreationDoNotOutliveIt)
{
    // The authorization load verified the member's creation of the restricted record "x", which
    // makes the member its owner.
    e().create("x", member, "g", "record", true);
    ASSERT_TRUE(OrganizationTrust::authorRights(connections(), *org, member, "x").contains("owner"));

    // The server serves the owner's creation of "x" instead, valid on its own.
    ASSERT_EQ(accept(write(first, "x", 0, {{"restricted", true}})), "");
    EXPECT_EQ(org->creations.value("x")["iss"], JsonValue(owner));
    EXPECT_FALSE(OrganizationTrust::authorRights(connections(), *org, member, "x").contains("owner"));
    // The member's edit of the owner's restricted record has no authority behind it.
    EXPECT_EQ(verify(write(second, "x", 1, {{"restricted", true}})), kSignerLacksChain);
}

TEST_F(ResourceVerification, SignerRightsAreJudgedNowOrAtTheStatementsPositionInHistoricalMode)
{
    ASSERT_EQ(accept(write(second, "x", 0)), "");
    // The outsider held write on x from revision 13 until the revocation signed on 14.
    e().advanceTo(13);
    e().offer({"x-outsider", owner, outsider, "x", {"write"}, 12});
    const JsonObject edit = write(third, "x", 1);
    const JsonObject deletion = commit(second, sign(second, "resource.write", writeData("x", 2, {{"deleted", true}})));
    e().advanceTo(15);
    e().revoke("x-outsider", 14);

    EXPECT_EQ(verify(edit), kSignerLacksChain);
    // At its position the journal must hold the statement for the rights to count.
    EXPECT_EQ(verify(edit, true), kSignerLacksChain);
    journal(edit.value("proof").toText());
    EXPECT_EQ(verify(edit, true), "");

    // A deletion needs "delete", not "write".
    EXPECT_EQ(verify(deletion), "");
    e().offer({"x-writer", owner, outsider, "x", {"write"}, 14});
    org->rightsCache.clear();
    ASSERT_TRUE(OrganizationTrust::authorRights(connections(), *org, outsider, "x").contains("write"));
    EXPECT_EQ(verify(commit(third, sign(third, "resource.write", writeData("x", 3, {{"deleted", true}})))), kSignerLacksChain);
}

TEST_F(ResourceVerification, ALockOrReloadWhileVerifyingEndsWithAuthorityChangedAndWritesNothing)
{
    const JsonObject creation = write(second, "x", 0);
    const auto interrupted = [&](const std::function<void()>& interrupt) {
        bool fired = false;
        onNative = [&](const QString& op) {
            if (op == "remote_verify" && !fired) {
                fired = true;
                interrupt();
            }
        };
        const QString result = verify(creation);
        onNative = nullptr;
        return result;
    };
    EXPECT_EQ(interrupted([&] { org->setAuthorization(std::make_shared<JsonObject>()); }), kAuthorityChanged);
    EXPECT_FALSE(org->creations.contains("x"));
    EXPECT_TRUE(e().trust().value("creationPins")["x"].isNull());
    EXPECT_EQ(interrupted([&] { connections().lock(*org); }), kAuthorityChanged);

    org->setAuthorization(nullptr);
    EXPECT_EQ(verify(creation), "Load authenticated organization authority before verifying a resource");
}

TEST_F(ResourceVerification, EveryMutationOfOneValidRevisionIsRefused)
{
    ASSERT_EQ(accept(write(second, "x", 0)), "");
    const JsonObject valid = write(second, "x", 1);
    ASSERT_EQ(verify(valid), "");
    const QString token = valid.value("proof").toText();
    const QStringList parts = token.split('.');
    const JsonObject claims = OrganizationSharing::payload(token);

    // The token with its claims edited and the original signature kept.
    const auto reclaimed = [&](const std::function<void(JsonObject&)>& edit) {
        JsonObject changed = claims;
        edit(changed);
        return parts[0] + '.' + unsignedToken(changed).split('.')[1] + '.' + parts[2];
    };
    const auto dataChanged = [&](const QString& key, const JsonValue& value) {
        return reclaimed([&](JsonObject& c) {
            JsonObject data = c.value("data").toObject();
            data.insert(key, value);
            c.insert("data", data);
        });
    };

    const QString mismatch = QStringLiteral("Organization revision signature mismatch");
    const QString forged = QStringLiteral("SECURITY: Signed token signature is invalid.");
    struct Case {
        QString name;
        JsonObject resource;
        QString result;
    };
    std::vector<Case> cases;
    const auto mutated = [&](const QString& name, const QString& result, const std::function<void(JsonObject&)>& edit) {
        JsonObject resource = valid;
        edit(resource);
        cases.push_back({name, resource, result});
    };
    const JsonObject others{{"id", "y"},          {"scopeId", "another-scope"}, {"kind", "group"},
                            {"parentId", "h"},    {"restricted", true},         {"ciphertext", envelopeOf("forged")},
                            {"epoch", 2},         {"deleted", true}};
    for (const auto& [field, other] : others) {
        mutated("served " + field, mismatch, [&](JsonObject& r) { r.insert(field, other); });
        // A server that forges the statement to match its served field.
        mutated("signed " + field, forged, [&](JsonObject& r) {
            r.insert(field, other);
            r.insert("proof", dataChanged(field, other));
        });
    }
    mutated("served revision", "Invalid organization revision", [&](JsonObject& r) { r.insert("revision", 3); });
    mutated("signed base revision", forged, [&](JsonObject& r) { r.insert("proof", dataChanged("baseRevision", 2)); });
    mutated("signed authority position", forged, [&](JsonObject& r) { r.insert("proof", dataChanged("authorityRevision", 3)); });
    mutated("signed signer", forged, [&](JsonObject& r) { r.insert("proof", reclaimed([&](JsonObject& c) { c.insert("iss", owner); })); });
    mutated("signed operation", forged, [&](JsonObject& r) { r.insert("proof", reclaimed([&](JsonObject& c) { c.insert("op", "keys.rotate"); })); });
    mutated("signed time", forged, [&](JsonObject& r) {
        r.insert("proof", reclaimed([&](JsonObject& c) { c.insert("iat", c.value("iat").toInteger() - 1); }));
    });
    mutated("signature of another identity", forged, [&](JsonObject& r) {
        r.insert("proof", parts[0] + '.' + parts[1] + '.' + sign(third, "resource.write", writeData("x", 1)).split('.')[2]);
    });
    // Statements the member really signed, that do not make this revision.
    const auto resigned = [&](const QString& operation, const JsonObject& changes) {
        return [&, operation, changes](JsonObject& r) {
            const JsonObject data = writeData("x", 1, changes);
            for (const char* field : {"scopeId", "kind"})
                r.insert(QString::fromLatin1(field), data.value(QString::fromLatin1(field)));
            r.insert("proof", sign(second, operation, data));
        };
    };
    mutated("a grant offer's statement", "Invalid organization revision", resigned("grant.offer", {}));
    mutated("a key rotation that does not name the item", "Missing rotation revision", resigned("keys.rotate", {{"resources", JsonArray{JsonObject{{"id", "another"}, {"epoch", 2}, {"baseRevision", 0}}}}}));
    mutated("a write to another scope", "SECURITY: The signed statement names another workspace.", resigned("resource.write", {{"scopeId", "another-scope"}}));
    mutated("a kind other than record or group", "Invalid organization revision", resigned("resource.write", {{"kind", "folder"}}));
    mutated("the same write signed by another identity", kSignerLacksChain, [&](JsonObject& r) {
        r.insert("proof", sign(third, "resource.write", writeData("x", 1)));
        r.insert("certificate", third.certificate(origin()));
    });
    mutated("certificate of another identity", forged, [&](JsonObject& r) { r.insert("certificate", third.certificate(origin())); });
    mutated("certificate of another device", "SECURITY: The signed statement was not made by this device.", [&](JsonObject& r) { r.insert("certificate", second.certificate(origin(), newId())); });
    mutated("upgrade flag", "Sharing upgrade required", [&](JsonObject& r) { r.insert("authorizationUpgradeRequired", true); });

    for (const Case& c : cases)
        EXPECT_EQ(verify(c.resource), c.result) << qPrintable(c.name);
    ASSERT_EQ(verify(valid), "");
}

TEST_F(ResourceVerification, TheUpgradeFlagAndAPendingOlderPersonalGrantAskForTheUpgrade)
{
    const JsonObject resource = write(second, "x", 0);
    server->resources().flag("x", "authorizationUpgradeRequired", true);
    try {
        run(OrganizationVault::verifyResource(connections(), org, served("x")));
        ADD_FAILURE() << "an upgrade was expected";
    } catch (const OrganizationSharingUpgradeRequired& error) {
        EXPECT_EQ(error.message(), "Sharing upgrade required");
        EXPECT_EQ(error.text(), "The owner must upgrade older sharing before this item can be opened. Ask the owner to "
                                "choose Upgrade older sharing in Personal sharing.");
    }
    EXPECT_EQ(OrganizationSharingUpgradeRequired(true).text(),
              "Older personal sharing needs an upgrade. Open Personal sharing and choose Upgrade older sharing, then "
              "resume sync.");
    EXPECT_EQ(verify(resource), "");
}

// The user's own personal vault, where a peer's edit is refused for want of rights unless an
// older personal grant to that peer still awaits its upgrade.
class PersonalResourceVerification : public WorkspaceTest {
public:
    PeerIdentity peer;
    std::optional<Evidence> evidence;

    void SetUp() override
    {
        WorkspaceTest::SetUp();
        publishPeer(peer);
        evidence.emplace(*workspace, identityId());
        evidence->trust().insert("authority", identityId());
        evidence->create("g", identityId());
        evidence->create("x", identityId(), "g", "record");
        workspace->setAuthorization(std::make_shared<JsonObject>(JsonObject{{"accessProtocol", 2}}));
    }
    void TearDown() override
    {
        evidence.reset();
        WorkspaceTest::TearDown();
    }
};

TEST_F(PersonalResourceVerification, APeersEditWithoutRightsAsksForTheUpgradeOnlyWhileItsOlderGrantIsPending)
{
    const JsonObject data{{"id", "x"},          {"scopeId", workspace->organizationId}, {"kind", "record"},
                          {"parentId", "g"},    {"restricted", false},
                          {"ciphertext", OrganizationSharing::encoded(JsonObject{{"key", "x"}})},
                          {"epoch", 1},         {"deleted", false},  {"baseRevision", 1},
                          {"authorityRevision", 0}, {"authorityPrevious", nullptr}};
    const QString token = peer.sign(server->origin(), "resource.write", data);
    server->seed().resourceRevision(JsonObject{{"id", "x"}, {"scopeId", workspace->organizationId}, {"revision", 1}});
    const JsonObject resource = server->seed().signedRevision(token, peer.certificate(server->origin()));
    evidence->trustMap("creationPins")
        .insert("x", authorityProofHash(workspace->creations.value("x")["_proof"].toText()));

    EXPECT_EQ(failureOf(OrganizationVault::verifyResource(connections(), workspace, resource)), kSignerLacksChain);
    const JsonObject migration{{"grant", JsonObject{{"id", "m-peer"}, {"resourceId", "g"},
                                                    {"recipientId", peer.identity.identityId}, {"proof", "legacy"},
                                                    {"rights", JsonArray{"write"}}, {"state", "pending"}}}};
    workspace->setAuthorization(std::make_shared<JsonObject>(
        JsonObject{{"accessProtocol", 2}, {"migrationGrants", JsonArray{migration}}}));
    try {
        run(OrganizationVault::verifyResource(connections(), workspace, resource));
        ADD_FAILURE() << "an upgrade was expected";
    } catch (const OrganizationSharingUpgradeRequired& error) {
        EXPECT_TRUE(error.ownVault);
    }
}

}  // namespace
}  // namespace quorvane::test
