// The member directory and the sharing policy end to end: a directory and policy that agree with
// the replayed journal load; each disagreement, rollback and forged policy gives its sentence and
// leaves the caches as they were; an owner verification posted through the sharing road holds
// only while it matches the row; an owner action that the server acknowledges without journaling
// fails instead of passing for done; and the recipient rule refuses whom it must.

#include "tests/organization/sharing_road_fixture.h"

#include "app/organization/authority/authority_journal.h"
#include "app/organization/sharing/member_directory.h"

namespace quorvane::test {
namespace {

using namespace OrganizationVerification;

// The tests compare these sentences whole, so a message reworded in the application has to be
// reworded here too.
const QString kRollback = QStringLiteral("Organization profile rollback detected");
const QString kInvalidDirectory = QStringLiteral("Invalid organization member directory");
const QString kDisagrees = QStringLiteral("SECURITY: Organization membership disagrees with its signed authority history");
const QString kOmitted = QStringLiteral("SECURITY: Organization directory omitted signed membership history");
const QString kPolicyRollback = QStringLiteral("Organization sharing policy rollback detected");
const QString kVerifiedOnly = QStringLiteral(
    "This organization only permits sharing with owner-verified members. Ask an owner to verify the recipient first.");

// Wraps the directory calls so that each returns its failure as text, and stages disagreements by
// editing what the server replies. Tests that need an accepted state load once first, then serve
// an edit and compare both the sentence and the cached state.
class MemberDirectoryTest : public SharingRoadTest {
public:
    // An empty string stands for success.
    QString load() { return failureOf(loadMembers(connections(), organization)); }

    // The served rows of the next directory read edited by `edit`.
    void serveDirectory(std::function<void(JsonArray&)> edit)
    {
        // The edit works on a copy of the list, so the copy has to be put back under "items", or
        // the rows would go out unchanged. The fault is spent on one read; the load after it sees
        // the plain rows again.
        server->faults().on(match("GET", "/v1/organizations/[^/]+/members")).mutate([edit](JsonObject& reply) {
            JsonArray items = reply.value("items").toList();
            edit(items);
            reply.insert("items", items);
        });
    }
    void servePolicy(std::function<void(JsonObject&)> edit)
    {
        server->faults().on(match("GET", "/v1/organizations/[^/]+/sharing-policy")).mutate(std::move(edit));
    }

    // The row of `identity` in the last loaded directory.
    JsonObject row(const QString& identity)
    {
        // Searches the cached directory, not the server, so a name changed on the server shows
        // here after the next load. An identity without a row gives an empty object.
        for (const JsonValue& member : organization->members) {
            if (member["identityId"] == JsonValue(identity))
                return member.toObject();
        }
        return {};
    }

    // The row and both names come from the cache, so a load must have come before, and the owner
    // vouches for the names which that load brought.
    QString verify(const QString& identity, bool verified)
    {
        const JsonObject member = row(identity);
        return failureOf(verifyMember(connections(), organization, member, member.value("displayName").toText(),
                                      member.value("username").toText(), verified, nextCode()));
    }
};

// Edits of one row, by position in the served (identity-ordered) list.
JsonObject& rowOf(JsonArray& items, const QString& identity)
{
    // Returns a reference into the list, so that an insert or remove on it changes the served row.
    // A missing identity throws, because an edit that hit nothing would serve a correct directory
    // and the case would test nothing.
    for (JsonValue& item : items) {
        if (item["identityId"] == JsonValue(identity))
            return item.toObject();
    }
    throw std::runtime_error("no such row");
}

// The first load sets the accepted state. A refused load must change nothing, so the cases share
// that state and do not build on each other.
TEST_F(MemberDirectoryTest, ADirectoryThatAgreesLoadsAndEveryDisagreementGivesItsSentence)
{
    ASSERT_EQ(load(), "");
    ASSERT_EQ(organization->members.size(), 2);
    EXPECT_EQ(organization->sharingPolicy->value("revision"), JsonValue(0));
    // The accepted load leaves a record for each member in the trust document. The rollback cases
    // depend on it: an older or altered row can be recognised only against what was accepted
    // before.
    EXPECT_EQ(organization->trust->value("members").toObject().keys().size(), 2);
    const JsonArray accepted = organization->members;
    const QString peerIdentity = peerId();

    struct Case {
        const char* name;
        std::function<void(JsonArray&)> edit;
        QString failure;
    };
    // The accepted profile revision is 1: the table serves 0 as older, and the seed after the loop
    // serves 2 as newer. A changed name or an added verification without a higher revision counts
    // as a rollback. Role and active flag are held against the journal instead and give another
    // sentence.
    const Case cases[] = {
        {"a row of another scope", [&](JsonArray& items) { rowOf(items, peerIdentity).insert("scopeId", "other"); },
         kInvalidDirectory},
        {"an identity listed twice", [&](JsonArray& items) { items.append(rowOf(items, peerIdentity)); }, kInvalidDirectory},
        {"an older profile revision", [&](JsonArray& items) { rowOf(items, peerIdentity).insert("profileRevision", 0); },
         kRollback},
        {"the same revision with another username",
         [&](JsonArray& items) { rowOf(items, peerIdentity).insert("username", "samuel"); }, kRollback},
        {"the same revision with another display name",
         [&](JsonArray& items) { rowOf(items, peerIdentity).insert("displayName", "Samuel"); }, kRollback},
        {"the same revision with a verification",
         [&](JsonArray& items) {
             rowOf(items, peerIdentity).insert("verification", JsonObject{{"proof", rootCreation}});
         },
         kRollback},
        {"a role the journal does not hold", [&](JsonArray& items) { rowOf(items, peerIdentity).insert("role", "admin"); },
         kDisagrees},
        {"an active removed member",
         [&](JsonArray& items) { rowOf(items, peerIdentity).insert("active", false); }, kDisagrees},
        {"a member left out",
         [&](JsonArray& items) {
             // The rows that remain are correct in themselves. The gap shows only when the members
             // of the journal are looked for in the directory.
             items.erase(std::remove_if(items.begin(), items.end(),
                                        [&](const JsonValue& item) { return item["identityId"] == JsonValue(peerIdentity); }),
                         items.end());
         },
         kOmitted},
        // An identity the journal does not know has no journal role to agree with.
        {"an identity the journal does not know",
         [&](JsonArray& items) {
             // A copy of the peer's row keeps scope, role and names plausible, so the new identity
             // id is the one difference.
             JsonObject extra = rowOf(items, peerIdentity);
             extra.insert("identityId", PeerIdentity().identity.identityId);
             items.append(extra);
         },
         kDisagrees},
    };
    for (const Case& c : cases) {
        serveDirectory(c.edit);
        EXPECT_EQ(load(), c.failure) << c.name;
        EXPECT_EQ(organization->members, accepted) << c.name;
        EXPECT_TRUE(organization->verifiedMembers.isEmpty()) << c.name;
    }
    // A newer profile revision with new names is no rollback.
    server->seed().memberProfile(kOrganizationId, peerId(), "Samuel", "samuel", 2);
    EXPECT_EQ(load(), "");
    EXPECT_EQ(row(peerId()).value("username"), JsonValue("samuel"));
}

// The served policy is held against the policy accepted before, against the rules for its own
// revision and statement, and against the journal. A case that aims at a later check has to get
// past the rollback check first, which is why some forget the accepted policy.
TEST_F(MemberDirectoryTest, EachPolicyThatDisagreesWithItsStatementOrTheJournalGivesItsSentence)
{
    ASSERT_EQ(load(), "");
    // Signed by the device but never posted, so the journal knows nothing of it.
    const QString unjournaled = signWithDevice("organization.sharing-policy",
                                               positioned({{"verifiedOnly", true}, {"baseRevision", 0}}));
    struct Case {
        const char* name;
        bool forgetAccepted;  // as on the first load, without a policy accepted before
        std::function<void(JsonObject&)> edit;
        QString failure;
    };
    // Revision 0 is the unsigned default: not verified-only and without a proof. While an accepted
    // policy is remembered, a changed revision 0 is already a rollback. The same three values in
    // another key order are refused too, so key order is part of the comparison.
    const Case cases[] = {
        {"another scope", false, [](JsonObject& p) { p.insert("scopeId", "other"); }, kPolicyRollback},
        {"another scope on the first load", true, [](JsonObject& p) { p.insert("scopeId", "other"); }, kPolicyRollback},
        {"a negative revision", false, [](JsonObject& p) { p.insert("revision", -1); }, kPolicyRollback},
        {"the same revision in another key order", false,
         [](JsonObject& p) { p = JsonObject{{"revision", 0}, {"scopeId", p.value("scopeId")}, {"verifiedOnly", false}}; },
         kPolicyRollback},
        {"a verified-only default", true, [](JsonObject& p) { p.insert("verifiedOnly", true); },
         QStringLiteral("Invalid default sharing policy")},
        {"a default with a proof", true, [&](JsonObject& p) { p.insert("proof", unjournaled); },
         QStringLiteral("Invalid default sharing policy")},
        {"a statement of another operation", true,
         [&](JsonObject& p) {
             p.insert("revision", 1);
             p.insert("proof", rootCreation);
             p.insert("certificate", certificate());
         },
         QStringLiteral("Organization sharing policy signature mismatch")},
        {"a policy statement the journal never accepted", true,
         [&](JsonObject& p) {
             // Content and proof agree here, unlike in the case before, and the signature sentence
             // still comes: a statement counts only when the journal holds it.
             p.insert("revision", 1);
             p.insert("verifiedOnly", true);
             p.insert("proof", unjournaled);
             p.insert("certificate", certificate());
         },
         QStringLiteral("Organization sharing policy signature mismatch")},
    };
    for (const Case& c : cases) {
        if (c.forgetAccepted)
            organization->trust->remove("policy");
        servePolicy(c.edit);
        EXPECT_EQ(load(), c.failure) << c.name;
        // This read is unedited and must pass. It shows that the refusal did no lasting harm, and
        // it stores an accepted policy again for the next case.
        ASSERT_EQ(load(), "") << c.name;
    }

    // The journal moved to a verified-only policy that the server does not serve.
    journalStatement("organization.sharing-policy", {{"verifiedOnly", true}, {"baseRevision", 0}});
    server->faults().on(match("GET", "/v1/organizations/[^/]+/sharing-policy")).always().mutate([](JsonObject&) {});
    // The served policy still equals the accepted one, so the rollback check has nothing to object
    // to. The comparison with the journal, which has moved past revision 0, refuses it.
    EXPECT_EQ(load(), QStringLiteral("SECURITY: Sharing policy disagrees with signed authority history"));
}

TEST_F(MemberDirectoryTest, AnOwnerVerificationHoldsWhileItMatchesTheRowAndEndsWithANameChange)
{
    ASSERT_EQ(load(), "");
    ASSERT_EQ(verify(peerId(), true), "");
    // No load stands in between: the verification call refreshes the cached set before it returns.
    EXPECT_TRUE(organization->verifiedMembers.contains(peerId()));

    // The posted body carries the code outside the statement and the authority base inside it.
    const std::optional<zrtest::LoggedRequest> posted = server->inspect().lastSigned("membership.verify");
    ASSERT_TRUE(posted);
    const JsonValue body = strictJsonDecodeUtf8(posted->body);
    EXPECT_TRUE(body["code"].isText());
    const JsonObject data = posted->signedPayload.value("data").toObject();
    // Signed on the journal as it stood before the statement: creation and membership change.
    const JsonArray journal = server->inspect().journal(kOrganizationId);
    ASSERT_EQ(journal.size(), 3);
    // The revision counts the statements before this one, 2, and the previous hash is taken over
    // the proof of the last of them, journal[1]. Together they tie the statement to one place in
    // the journal.
    EXPECT_EQ(data.value("authorityRevision"), JsonValue(qint64(2)));
    EXPECT_EQ(data.value("authorityPrevious"), JsonValue(authorityProofHash(journal[1]["proof"].toText())));
    EXPECT_EQ(journal[2]["proof"], body["signed"]);
    EXPECT_EQ(data.value("baseRevision"), JsonValue(1));
    EXPECT_EQ(data.value("scopeId"), JsonValue(kOrganizationId));

    // New names are a new profile revision: the old verification no longer matches.
    server->seed().memberProfile(kOrganizationId, peerId(), "Samuel", "samuel", 3);
    // An outdated verification is no failure of the directory. The load passes and the
    // verification just stops counting.
    ASSERT_EQ(load(), "");
    EXPECT_FALSE(organization->verifiedMembers.contains(peerId()));
    // The cached row now holds the new names, so this second verification is signed over them.
    // Without the load above it would still name the old ones.
    ASSERT_EQ(verify(peerId(), true), "");
    EXPECT_TRUE(organization->verifiedMembers.contains(peerId()));
    ASSERT_EQ(verify(peerId(), false), "");
    EXPECT_FALSE(organization->verifiedMembers.contains(peerId()));
    EXPECT_TRUE(server->inspect().memberVerification(kOrganizationId, peerId()).isNull());
}

// A served verification that does not match the journal's verification statement, field for
// field, leaves the member unverified; the directory itself still loads.
TEST_F(MemberDirectoryTest, AServedVerificationCountsOnlyAsTheJournalHoldsIt)
{
    ASSERT_EQ(load(), "");
    ASSERT_EQ(verify(peerId(), true), "");
    ASSERT_TRUE(organization->verifiedMembers.contains(peerId()));
    const QString peerIdentity = peerId();

    struct Case {
        const char* name;
        bool forgetAccepted;  // without the row accepted before, which would call a new proof a rollback
        std::function<void(JsonObject&)> edit;
    };
    // The first two cases keep the journaled proof and alter a field beside it, which shows that
    // the fields are compared and not just the proof.
    const Case cases[] = {
        {"naming another owner", false, [&](JsonObject& v) { v.insert("ownerId", peerIdentity); }},
        {"at another time", false, [](JsonObject& v) { v.insert("verifiedAt", v.value("verifiedAt").toInteger() + 1); }},
        {"with another statement as its proof", true, [&](JsonObject& v) { v.insert("proof", rootCreation); }},
    };
    for (const Case& c : cases) {
        if (c.forgetAccepted)
            organization->trust->remove("members");
        serveDirectory([&](JsonArray& items) {
            JsonObject& served = rowOf(items, peerIdentity);
            // Unlike `served`, this is a copy, so the edited verification has to be inserted back
            // into the row.
            JsonObject verification = served.value("verification").toObject();
            c.edit(verification);
            served.insert("verification", verification);
        });
        EXPECT_EQ(load(), "") << c.name;
        EXPECT_FALSE(organization->verifiedMembers.contains(peerIdentity)) << c.name;
        // The load above accepted the row with the foreign proof. Against that record the genuine
        // proof would look like a change at the same revision, so the record is forgotten once
        // more.
        if (c.forgetAccepted)
            organization->trust->remove("members");
        ASSERT_EQ(load(), "") << c.name;
        // Each case has to start from a verified peer, or the check that the edit takes the
        // verification away would hold without testing anything.
        ASSERT_TRUE(organization->verifiedMembers.contains(peerIdentity)) << c.name;
    }
    // A load that fails leaves nobody verified.
    serveDirectory([&](JsonArray& items) { rowOf(items, peerIdentity).insert("scopeId", "other"); });
    EXPECT_EQ(load(), kInvalidDirectory);
    EXPECT_TRUE(organization->verifiedMembers.isEmpty());
}

TEST_F(MemberDirectoryTest, AnOwnerActionTheServerAcknowledgesWithoutJournalingFails)
{
    ASSERT_EQ(load(), "");
    // The canned reply takes the place of the server's own handling: status 200 and ok, but no
    // statement in the journal. Success has to be judged by what is read back.
    server->faults().on(match("POST", "/v1/memberships/verify")).reply(200, JsonObject{{"ok", true}});
    EXPECT_EQ(verify(peerId(), true), QStringLiteral("The organization did not record this member's verification. "
                                                     "Refresh the members and try again."));
    EXPECT_FALSE(organization->verifiedMembers.contains(peerId()));

    server->faults().on(match("POST", "/v1/organizations/sharing-policy")).reply(200, JsonObject{{"ok", true}});
    EXPECT_EQ(failureOf(setVerifiedSharingPolicy(connections(), organization, true, nextCode())),
              QStringLiteral("The organization did not record the new sharing policy. Refresh the members and try "
                             "again."));
    EXPECT_EQ(organization->sharingPolicy->value("verifiedOnly"), JsonValue(false));

    // Nor a removal of a verification, nor a policy that stays as it was.
    server->faults().on(match("POST", "/v1/memberships/verify")).reply(200, JsonObject{{"ok", true}});
    // The peer is not verified at this point, so the state already matches the request. The call
    // fails all the same because the statement is missing; comparing end states alone would let it
    // pass.
    EXPECT_EQ(verify(peerId(), false), QStringLiteral("The organization did not record the removal of this member's "
                                                      "verification. Refresh the members and try again."));
    server->faults().on(match("POST", "/v1/organizations/sharing-policy")).reply(200, JsonObject{{"ok", true}});
    EXPECT_EQ(failureOf(setVerifiedSharingPolicy(connections(), organization, false, nextCode())),
              QStringLiteral("The organization did not record the new sharing policy. Refresh the members and try "
                             "again."));
    // Journaled, but the directory serves the member's row without it: not in force either.
    const QString peerIdentity = peerId();
    serveDirectory([&](JsonArray& items) { rowOf(items, peerIdentity).remove("verification"); });
    // This post reaches the server and is journaled, but the directory read that follows lacks the
    // verification. Success needs both to show it.
    EXPECT_EQ(verify(peerId(), true), QStringLiteral("The organization did not record this member's verification. "
                                                     "Refresh the members and try again."));
    EXPECT_FALSE(organization->verifiedMembers.contains(peerId()));
}

TEST_F(MemberDirectoryTest, UnderTheVerifiedOnlyPolicyOnlyVerifiedActiveMembersMayReceiveShares)
{
    ASSERT_EQ(load(), "");
    ASSERT_EQ(failureOf(setVerifiedSharingPolicy(connections(), organization, true, nextCode())), "");
    EXPECT_EQ(organization->sharingPolicy->value("revision"), JsonValue(1));
    EXPECT_EQ(organization->trust->value("policy")["verifiedOnly"], JsonValue(true));

    // Gives the sentence of the refusal, or an empty string when the recipient is allowed.
    const auto refusal = [&](const QString& identity, bool requireOwner = false) {
        try {
            requireVerifiedRecipient(*organization, identity, requireOwner);
        } catch (const QuorvaneError& error) {
            return error.message();
        }
        return QString();
    };
    EXPECT_EQ(refusal(peerId()), kVerifiedOnly);
    EXPECT_EQ(refusal(PeerIdentity().identity.identityId), QStringLiteral("Choose an active organization member before sharing"));
    ASSERT_EQ(verify(peerId(), true), "");
    EXPECT_EQ(refusal(peerId()), "");
    EXPECT_EQ(refusal(peerId(), true), "");
    // A load in progress, or one that failed, finds nobody verified.
    organization->verifiedMembers.clear();
    EXPECT_EQ(refusal(peerId()), kVerifiedOnly);
    ASSERT_EQ(failureOf(setVerifiedSharingPolicy(connections(), organization, false, nextCode())), "");
    EXPECT_EQ(organization->sharingPolicy->value("revision"), JsonValue(2));
    // Cleared again so that the pass below comes from the relaxed policy and not from the earlier
    // verification.
    organization->verifiedMembers.clear();
    EXPECT_EQ(refusal(peerId()), "");
    // With requireOwner an owner verification is needed whatever the policy says.
    EXPECT_EQ(refusal(peerId(), true), QStringLiteral("The recipient is no longer organization verified. Ask an owner "
                                                      "to verify them again before completing this share."));

    // Excluded on this device while its removal is on its way: blocked as a removed member.
    organization->trust->insert("localExclusions",
                                JsonObject{{"pending", JsonObject{{"op", "membership.change"},
                                                                  {"data", JsonObject{{"identityId", peerId()},
                                                                                      {"role", "removed"}}}}}});
    EXPECT_EQ(refusal(peerId()), QStringLiteral("Sharing is blocked for a suspended or removed member"));
    // Taken out again so that the next refusal can come from the journal alone.
    organization->trust->remove("localExclusions");

    // Suspended in the journal: blocked before any other rule.
    journalStatement("organization.member-security", {{"identityId", peerId()}, {"suspended", true}, {"reason", "test"}});
    server->seed().suspendMember(kOrganizationId, peerId());
    ASSERT_EQ(load(), "");
    EXPECT_EQ(refusal(peerId()), QStringLiteral("Sharing is blocked for a suspended or removed member"));
}

TEST_F(MemberDirectoryTest, APersonalSharingWorkspaceHasNoDirectoryAndOnlyTheRemovalRule)
{
    auto personal = std::make_unique<OrganizationAccess>(server->origin(), sync().scope(), QStringLiteral("personal-sharing"));
    personal->personalSync = &sync();
    // Ownership passes to the connections and `personal` is empty afterwards, so the test goes on
    // with the returned reference.
    OrganizationAccess& own = connections().addOrganization(std::move(personal));
    const int reads = server->inspect().count("GET", "/v1/organizations/.*");
    ASSERT_EQ(failureOf(loadMembers(connections(), &own)), "");
    // An unchanged count proves that the load succeeded without asking the server for a directory
    // or a policy.
    EXPECT_EQ(server->inspect().count("GET", "/v1/organizations/.*"), reads);
    own.trust = JsonObject{{"removedMembers", JsonObject{{peerId(), JsonObject()}}}};
    // An unknown identity passes even with requireOwner, since this workspace has no directory
    // that could have verified it.
    EXPECT_NO_THROW(requireVerifiedRecipient(own, PeerIdentity().identity.identityId, true));
    EXPECT_THROW(requireVerifiedRecipient(own, peerId()), StateError);
}

}  // namespace
}  // namespace quorvane::test
