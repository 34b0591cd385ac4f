// Two people on one organization server, each under the real security library: the owner in
// this process, the member in a helper process of its own (the library holds one identity per
// process). The owner founds the organization; both open sessions; the server suspends the
// member, whose next call locks the workspace and ends the session on the server.

#include "tests/organization/organization_road_fixture.h"
#include "tests/organization/peer_process.h"

#include "app/core/security.h"
#include "app/organization/authority/authorization_document.h"
#include "app/organization/rules/authority_replay.h"
#include "app/sync/personal_sync.h"


namespace quorvane::test {
namespace {

bool listsOrganization(const JsonObject& reply, const QString& id, bool withName)
{
    for (const JsonValue& item : reply.value(QStringLiteral("items")).toList()) {
        if (item[QStringLiteral("id")].textOr() == id)
            return item[QStringLiteral("kind")].textOr() == QLatin1String("organization")
                && item[QStringLiteral("ciphertext")].isText() == withName;
    }
    return false;
}

TEST_F(OrganizationRoadTest, AnOwnerAndAMemberEachUnderTheirOwnLibraryShareOneOrganizationServer)
{
    // The owner founds an organization with a statement of its own device.
    const QString organizationId = QStringLiteral("00112233445566778899aabbccddeeff");
    RequestOptions create;
    create.body = run(connections().signedAction(
        &sync(), QStringLiteral("organization.create"),
        JsonObject{{QStringLiteral("id"), organizationId}, {QStringLiteral("ciphertext"), QStringLiteral("c2VhbGVk")}}));
    run(sync().request(QStringLiteral("POST"), QStringLiteral("/v1/organizations"), create));

    PeerProcess peer(server->origin(), server->caPem());
    const JsonObject member = peer.send(JsonObject{{QStringLiteral("cmd"), QStringLiteral("signIn")},
                                                   {QStringLiteral("totpTime"), server->clock().totpNow()}});
    ASSERT_FALSE(member.contains(QStringLiteral("error"))) << member.value(QStringLiteral("error")).textOr().toStdString();
    const QString memberId = member.value(QStringLiteral("identityId")).toText();
    ASSERT_EQ(memberId.size(), 43);
    ASSERT_NE(memberId, identityId()) << "two identities";
    // Joining goes through invitations, which this server does not serve yet.
    server->seed().member(organizationId, memberId, QStringLiteral("member"));

    OrganizationAccess& owned = connections().registerOrganization(server->origin(), organizationId, QStringLiteral("srv"));
    owned.accessToken = server->seed().organizationSession(organizationId, identityId(), deviceId());
    owned.sessionWatch = connections().startStopwatch();
    owned.expiresAt = store->clock().now().addSecs(900);
    const Outcome<JsonObject> ownerScopes = call(owned, QStringLiteral("/v1/scopes"));
    ASSERT_FALSE(ownerScopes.failure);
    EXPECT_TRUE(listsOrganization(*ownerScopes.value, organizationId, true)) << "the owner gets the sealed name";

    JsonObject request{{QStringLiteral("cmd"), QStringLiteral("request")},
                       {QStringLiteral("organizationId"), organizationId},
                       {QStringLiteral("token"), server->seed().organizationSession(
                                                     organizationId, memberId, member.value(QStringLiteral("deviceId")).toText())},
                       {QStringLiteral("path"), QStringLiteral("/v1/scopes")}};
    const JsonObject memberScopes = peer.send(request);
    ASSERT_TRUE(memberScopes.contains(QStringLiteral("reply"))) << memberScopes.value(QStringLiteral("error")).textOr().toStdString();
    EXPECT_TRUE(listsOrganization(memberScopes.value(QStringLiteral("reply")).toObject(), organizationId, false))
        << "a member does not get the sealed name";
    EXPECT_TRUE(memberScopes.value(QStringLiteral("unlocked")).toBool());
    EXPECT_EQ(server->inspect().liveOrganizationSessions(memberId), 1);

    // Suspended on the server: the member's next call locks its workspace there.
    server->seed().suspendMember(organizationId, memberId);
    request.remove(QStringLiteral("token"));
    const JsonObject refused = peer.send(request);
    EXPECT_EQ(refused.value(QStringLiteral("status")).integerOr(0), 403);
    EXPECT_EQ(refused.value(QStringLiteral("code")).textOr(), QStringLiteral("organization_forbidden"));
    EXPECT_EQ(refused.value(QStringLiteral("reason")).textOr(), QStringLiteral("Access expired or revoked"));
    EXPECT_FALSE(refused.value(QStringLiteral("unlocked")).toBool());
    // A call on the locked workspace fails before it is sent.
    const int sent = server->inspect().count("GET", "/v1/scopes");
    EXPECT_EQ(peer.send(request).value(QStringLiteral("error")).textOr(), QStringLiteral("Unlock this organization first"));
    EXPECT_EQ(server->inspect().count("GET", "/v1/scopes"), sent);
    // The lock ended the member's session on the server too, in the background.
    waitUntil([&] { return server->inspect().liveOrganizationSessions(memberId) == 0; });

    // The owner is not affected, and its own lock ends its session on the server.
    EXPECT_FALSE(call(owned, QStringLiteral("/v1/scopes")).failure);
    connections().lock(owned);
    waitUntil([&] { return !owned.revokePending; });
    EXPECT_EQ(server->inspect().liveOrganizationSessions(identityId()), 0);
}

// The owner invites a new person with an invitation link; the person signs in to the server with
// the link's token, which accepts the invitation, and the owner's replay of the journal shows the
// new member.
TEST_F(OrganizationRoadTest, AnInvitedIdentityJoinsWithItsTokenAndAppearsInTheReplayedJournal)
{
    // The owner's organization device and a session of it, as an unlock leaves them.
    const JsonObject device = run(store->security().call(JsonObject{{"op", "remote_device"},
                                                                    {"origin", server->origin()},
                                                                    {"deviceId", newId()},
                                                                    {"organizationId", kOrganizationId}}));
    const QString organizationDevice = device.value("deviceId").toText();
    server->seed().device(identityId(), organizationDevice, device.value("certificate").toText());
    OrganizationAccess& owned = access();
    owned.accessToken = server->seed().organizationSession(kOrganizationId, identityId(), organizationDevice);
    owned.sessionWatch = connections().startStopwatch();
    owned.expiresAt = store->clock().now().addSecs(900);

    PeerProcess peer(server->origin(), server->caPem());
    const QString memberId = peer.send(JsonObject{{"cmd", "create"}}).value("identityId").toText();
    ASSERT_EQ(memberId.size(), 43);

    const QString token = QStringLiteral("invitation-link-token");
    const qint64 serverNow = store->security().serverNow(server->origin()).toSecsSinceEpoch();
    const JsonObject invitation{{"scopeId", kOrganizationId}, {"authorityRevision", 0}, {"authorityPrevious", nullptr},
                                {"id", "inv-1"}, {"recipientId", memberId}, {"role", "member"},
                                {"expires", serverNow + 3600}, {"tokenHash", authorityProofHash(token)}};
    JsonObject body = signedBody(QStringLiteral("invitation.create"), invitation, device);
    body.insert("code", nextCode());
    OrganizationRequestOptions post;
    post.method = QStringLiteral("POST");
    post.body = body;
    ASSERT_FALSE(call(owned, QStringLiteral("/v1/invitations"), post).failure);

    const JsonObject joined = peer.send(JsonObject{{"cmd", "join"}, {"invitationToken", token},
                                                   {"totpTime", server->clock().totpNow()}});
    ASSERT_FALSE(joined.contains("error")) << joined.value("error").textOr().toStdString();
    EXPECT_EQ(joined.value("identityId"), JsonValue(memberId));
    EXPECT_EQ(joined.value("pendingInvitationId"), JsonValue()) << "accepting cleared the pending invitation";
    EXPECT_EQ(joined.value("organizations"), JsonValue(JsonArray{JsonValue(kOrganizationId)}));
    bool announced = false;
    for (const zrtest::LoggedRequest& request : server->inspect().requests()) {
        if (request.path == "/auth/confirm" && request.status == 200)
            announced = strictJsonDecodeUtf8(request.reply)["pendingInvitationId"] == JsonValue("inv-1");
    }
    EXPECT_TRUE(announced) << "the sign-in named the invitation the token points to";

    const JsonArray journal = server->inspect().journal(kOrganizationId);
    ASSERT_EQ(journal.size(), 2);
    EXPECT_EQ(server->inspect().memberRole(kOrganizationId, memberId), QStringLiteral("member"));

    // The owner's client replays the journal the server serves: the invitation and its acceptance.
    PersonalSync& control = connections().control(server->origin());
    run(control.load());
    control.state()->insert("device", sync().state()->value("device"));
    owned.trust = JsonObject{{"authority", identityId()}, {"roots", JsonObject()}, {"resources", JsonObject()},
                             {"revoked", JsonObject()}};
    const JsonObject document = run(OrganizationAuthority::authorizationDocument(connections(), &owned));
    run(OrganizationAuthority::validateAuthorityJournal(connections(), &owned, document));
    const JsonValue record = owned.trust->value("authorityJournal");
    EXPECT_EQ(record["revision"], JsonValue(2));
    EXPECT_EQ(record["roles"][memberId], JsonValue("member"));
}

// The owner invites a person, the person accepts under its own library, and the owner makes the
// new member an administrator: each statement goes through the server, and the owner's replay of
// the served journal gives each identity its role and the statement that gave it.
TEST_F(OrganizationRoadTest, AnInvitationItsAcceptanceAndARoleChangeReplayToTheirRoles)
{
    const JsonObject device = run(store->security().call(JsonObject{{"op", "remote_device"},
                                                                    {"origin", server->origin()},
                                                                    {"deviceId", newId()},
                                                                    {"organizationId", kOrganizationId}}));
    const QString organizationDevice = device.value("deviceId").toText();
    server->seed().device(identityId(), organizationDevice, device.value("certificate").toText());
    OrganizationAccess& owned = access();
    owned.accessToken = server->seed().organizationSession(kOrganizationId, identityId(), organizationDevice);
    owned.sessionWatch = connections().startStopwatch();
    owned.expiresAt = store->clock().now().addSecs(900);
    // Signs `data` on the journal's current head and posts it with a fresh authenticator code.
    auto post = [&](const QString& path, const QString& operation, JsonObject data) {
        const JsonArray journal = server->inspect().journal(kOrganizationId);
        data.insert("scopeId", kOrganizationId);
        data.insert("authorityRevision", journal.size());
        data.insert("authorityPrevious",
                    journal.isEmpty() ? JsonValue() : JsonValue(authorityProofHash(journal.last()["proof"].toText())));
        JsonObject body = signedBody(operation, data, device);
        body.insert("code", nextCode());
        OrganizationRequestOptions options;
        options.method = QStringLiteral("POST");
        options.body = body;
        return call(owned, path, options);
    };

    PeerProcess peer(server->origin(), server->caPem());
    const QString memberId = peer.send(JsonObject{{"cmd", "create"}}).value("identityId").toText();
    const QString token = QStringLiteral("role-change-invitation");
    const qint64 serverNow = store->security().serverNow(server->origin()).toSecsSinceEpoch();
    ASSERT_FALSE(post("/v1/invitations", "invitation.create",
                      {{"id", "inv-1"}, {"recipientId", memberId}, {"role", "member"}, {"expires", serverNow + 3600},
                       {"tokenHash", authorityProofHash(token)}})
                     .failure);
    const JsonObject joined =
        peer.send(JsonObject{{"cmd", "join"}, {"invitationToken", token}, {"totpTime", server->clock().totpNow()}});
    ASSERT_FALSE(joined.contains("error")) << joined.value("error").textOr().toStdString();
    ASSERT_FALSE(post("/v1/memberships", "membership.change", {{"identityId", memberId}, {"role", "admin"}}).failure);

    const JsonArray journal = server->inspect().journal(kOrganizationId);
    ASSERT_EQ(journal.size(), 3);
    PersonalSync& control = connections().control(server->origin());
    run(control.load());
    control.state()->insert("device", sync().state()->value("device"));
    owned.trust = JsonObject{{"authority", identityId()}, {"roots", JsonObject()}, {"resources", JsonObject()},
                             {"revoked", JsonObject()}};
    const JsonObject document = run(OrganizationAuthority::authorizationDocument(connections(), &owned));
    run(OrganizationAuthority::validateAuthorityJournal(connections(), &owned, document));
    const JsonValue record = owned.trust->value("authorityJournal");
    EXPECT_EQ(record["revision"], JsonValue(3));
    EXPECT_EQ(record["roles"], JsonValue(JsonObject{{identityId(), "owner"}, {memberId, "admin"}}));
    EXPECT_EQ(record["roleProofs"][memberId], journal.last()["proof"]);
    EXPECT_EQ(record["snapshots"]["2"]["roles"][memberId], JsonValue("member"));
    EXPECT_EQ(record["accepted"].toObject().size(), 3);
    EXPECT_EQ(record["refusedMembers"], JsonValue(JsonArray()));
    EXPECT_TRUE(owned.notices.isEmpty());
}

}  // namespace
}  // namespace quorvane::test
