// Invitations against the loopback server: this identity is invited (by a statement of its own
// account device, which is as good a signer as any administrator for the invitee's checks) to an
// organization it does not belong to, and accepts over its signed-in account connection.

#include "tests/organization/organization_road_fixture.h"

#include "app/core/security.h"
#include "app/organization/connection/invitations.h"
#include "app/sync/personal_sync.h"

namespace quorvane::test {
namespace {

const QString kInvitedOrganization = QStringLiteral("fedcba9876543210fedcba9876543210");
const QString kUnsigned = QStringLiteral(
    "This server offered an invitation no organization administrator signed. Do not join; ask for a new invitation.");
const QString kTokenMismatch = QStringLiteral(
    "This server offered an invitation your token does not name. Review it under Pending invitations before joining "
    "an organization.");
const QString kUnavailable = QStringLiteral("This invitation is no longer available. Request a new invitation.");

class InvitationTest : public OrganizationRoadTest {
public:
    qint64 serverNow() { return store->security().serverNow(server->origin()).toSecsSinceEpoch(); }

    // The data of a valid member invitation `id` for this identity, expiring in an hour.
    JsonObject invitation(const QString& id)
    {
        return JsonObject{{"id", id},
                          {"scopeId", kInvitedOrganization},
                          {"recipientId", identityId()},
                          {"role", "member"},
                          {"expires", serverNow() + 3600}};
    }

    // Signs the invitation (as the statement `op`) and has the server list it to this identity.
    void offer(const JsonObject& data, const QString& op = QStringLiteral("invitation.create"))
    {
        const JsonObject reply = run(connections().signedAction(&sync(), op, data));
        const QString certificate = sync().state()->value("device")["certificate"].toText();
        server->seed().invitation(reply.value("signed").toText(), certificate, identityId());
    }

    Outcome<JsonObject> accept(const QString& id, std::optional<QString> token = std::nullopt)
    {
        return QCoro::waitFor(settle(OrganizationAuthority::acceptOrganizationInvitation(connections(), &sync(), id, token)));
    }
};

TEST_F(InvitationTest, ListedInvitationsAreVerifiedBeforeAnythingIsSigned)
{
    struct Case {
        const char* name;
        std::function<void(JsonObject&)> edit;
        QString failure;
    };
    const std::vector<Case> cases = {
        {"valid", [](JsonObject&) {}, {}},
        {"expires this very second", [&](JsonObject& data) { data.insert("expires", serverNow()); }, kUnsigned},
        {"expired", [&](JsonObject& data) { data.insert("expires", serverNow() - 60); }, kUnsigned},
        {"no expiry", [](JsonObject& data) { data.remove("expires"); }, kUnsigned},
        {"owner role", [](JsonObject& data) { data.insert("role", "owner"); }, kUnsigned},
        {"another recipient", [](JsonObject& data) { data.insert("recipientId", QString(43, QLatin1Char('B'))); }, kUnsigned},
        {"personal scope", [&](JsonObject& data) { data.insert("scopeId", "personal-" + identityId()); }, kUnsigned},
        {"tokenHash not examined without a token", [](JsonObject& data) { data.insert("tokenHash", authorityProofHash("other")); }, {}},
    };
    // The client's view of the server clock must not move between the expiry a case computes and
    // the client's check: a Date header re-estimates the offset to within a second either way.
    server->clock().setDateHeader(zrtest::DateHeader::Missing);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("inv-%1").arg(++index);
        JsonObject data = invitation(id);
        c.edit(data);
        offer(data);
        const int accepts = server->inspect().count("POST", "/v1/invitations/accept");
        const Outcome<JsonObject> outcome = accept(id);
        EXPECT_EQ(failureOfSettled(outcome), c.failure);
        EXPECT_EQ(server->inspect().count("POST", "/v1/invitations/accept"), accepts + (c.failure.isEmpty() ? 1 : 0))
            << "nothing is posted for a refused invitation";
        if (!outcome.failure) {
            EXPECT_EQ(outcome.value->value("data")["id"], JsonValue(id));
        }
    }
}

// A change of the server's invitation list: `edit` applied to the listed invitation `id`.
zrtest::ReplyMutation editListing(const QString& id, std::function<void(JsonObject&)> edit)
{
    return [id, edit](JsonObject& reply) {
        JsonArray items = reply.value("items").toList();
        for (JsonValue& item : items)
            if (item["id"] == JsonValue(id))
                edit(item.toObject());
        reply.insert("items", items);
    };
}

// What the server lists is judged before any statement is verified or signed: a listing that is
// not a list of maps, or an invitation without its signed proof and certificate, is refused.
TEST_F(InvitationTest, AMalformedListingIsRefusedBeforeAnythingIsSigned)
{
    offer(invitation("inv-listed"));
    const auto editListed = [](std::function<void(JsonObject&)> edit) { return editListing("inv-listed", edit); };
    struct Case {
        const char* name;
        zrtest::ReplyMutation mutation;
        QString failure;
    };
    const std::vector<Case> cases = {
        {"items not a list", [](JsonObject& reply) { reply.insert("items", JsonObject()); },
         QStringLiteral("The invitation list is not a list")},
        {"an entry that is not a map beside the invitation",
         [](JsonObject& reply) {
             JsonArray items = reply.value("items").toList();
             items.prepend(JsonValue(5));
             reply.insert("items", items);
         },
         QStringLiteral("An invitation is not a map")},
        {"no certificate", editListed([](JsonObject& item) { item.remove("certificate"); }), kUnsigned},
        {"an empty certificate", editListed([](JsonObject& item) { item.insert("certificate", ""); }), kUnsigned},
        {"no proof", editListed([](JsonObject& item) { item.remove("proof"); }), kUnsigned},
        {"a proof that is not a signed statement", editListed([](JsonObject& item) { item.insert("proof", "not-a-token"); }),
         kUnsigned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->faults().on(match("GET", "/v1/invitations")).mutate(c.mutation);
        const int verified = int(nativeOps.count("remote_verify"));
        EXPECT_EQ(failureOfSettled(accept("inv-listed")), c.failure);
        EXPECT_EQ(int(nativeOps.count("remote_verify")), verified);
        EXPECT_EQ(server->inspect().count("POST", "/v1/invitations/accept"), 0);
        server->faults().clear();
    }
    EXPECT_EQ(failureOfSettled(accept("inv-listed")), QString());
}

// The listed invitation is the one its signed statement makes: a statement of another kind, or
// one listed under another id or organization, is refused once verified and nothing is signed.
TEST_F(InvitationTest, AListingMustBeTheInvitationItsStatementMakes)
{
    offer(invitation("inv-signed"));
    offer(invitation("inv-other-kind"), QStringLiteral("invitation.revoke"));
    struct Case {
        const char* name;
        zrtest::ReplyMutation mutation;
        QString accepted;
    };
    const std::vector<Case> cases = {
        {"a statement that is no invitation", [](JsonObject&) {}, "inv-other-kind"},
        {"listed under another id",
         editListing("inv-signed", [](JsonObject& item) { item.insert("id", "inv-relabelled"); }), "inv-relabelled"},
        {"listed under another organization",
         editListing("inv-signed", [](JsonObject& item) { item.insert("scopeId", "0123456789abcdef0123456789abcdef"); }),
         "inv-signed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->faults().on(match("GET", "/v1/invitations")).mutate(c.mutation);
        EXPECT_EQ(failureOfSettled(accept(c.accepted)), kUnsigned);
        EXPECT_EQ(server->inspect().count("POST", "/v1/invitations/accept"), 0);
        server->faults().clear();
    }
    EXPECT_EQ(failureOfSettled(accept("inv-signed")), QString());
}

TEST_F(InvitationTest, TheTokenMustNameTheInvitation)
{
    JsonObject named = invitation("inv-token");
    named.insert("tokenHash", authorityProofHash("token-a"));
    offer(named);
    EXPECT_EQ(failureOfSettled(accept("inv-token", QStringLiteral("token-b"))), kTokenMismatch);
    EXPECT_EQ(server->inspect().count("POST", "/v1/invitations/accept"), 0);
    EXPECT_EQ(failureOfSettled(accept("inv-token", QStringLiteral("token-a"))), QString());
    // Accepted invitations are no longer listed.
    EXPECT_EQ(failureOfSettled(accept("inv-token", QStringLiteral("token-a"))), kUnavailable);
}

TEST_F(InvitationTest, AcceptanceIsJournaledAtTheListedPositionAndClearsOnlyItsPendingId)
{
    offer(invitation("inv-other"));
    offer(invitation("inv-mine"));
    EXPECT_EQ(failureOfSettled(accept("inv-missing")), kUnavailable);

    // A refused acceptance leaves the pending id as it was.
    sync().state()->insert("pendingInvitationId", "inv-mine");
    server->faults().on(match("POST", "/v1/invitations/accept")).reply(409, JsonObject{{"error", "authority_conflict"}});
    EXPECT_FALSE(failureOfSettled(accept("inv-mine")).isEmpty());
    EXPECT_EQ(sync().state()->value("pendingInvitationId"), JsonValue("inv-mine"));

    sync().state()->insert("pendingInvitationId", "inv-other");
    ASSERT_EQ(failureOfSettled(accept("inv-mine")), QString());
    EXPECT_EQ(sync().state()->value("pendingInvitationId"), JsonValue("inv-other")) << "another invitation's id stays";

    const auto posted = server->inspect().lastSigned("invitation.accept");
    ASSERT_TRUE(posted);
    const JsonValue data = posted->signedPayload.value("data");
    EXPECT_EQ(jsonEncode(data), jsonEncode(JsonObject{{"id", "inv-mine"},
                                                      {"scopeId", kInvitedOrganization},
                                                      {"authorityRevision", 0},
                                                      {"authorityPrevious", nullptr}}));
    EXPECT_EQ(server->inspect().memberRole(kInvitedOrganization, identityId()), QStringLiteral("member"));

    // The second acceptance carries the head the first one left.
    ASSERT_EQ(failureOfSettled(accept("inv-other")), QString());
    EXPECT_FALSE(sync().state()->contains("pendingInvitationId"));
    const JsonArray journal = server->inspect().journal(kInvitedOrganization);
    ASSERT_EQ(journal.size(), 2);
    const JsonValue second = server->inspect().lastSigned("invitation.accept")->signedPayload.value("data");
    EXPECT_EQ(second["authorityRevision"], JsonValue(1));
    EXPECT_EQ(second["authorityPrevious"], JsonValue(authorityProofHash(journal.first()["proof"].toText())));
}

}  // namespace
}  // namespace quorvane::test
