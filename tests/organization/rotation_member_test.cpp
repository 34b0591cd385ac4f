// Two people under their own security libraries: a member in a helper process accepted a share of
// the root group and reads its records; once removed and rotated, the keys the member holds open
// none of the new epochs.

#include "tests/organization/peer_process.h"
#include "tests/organization/rotation_run_fixture.h"

#include "app/core/security.h"

namespace quorvane::test {
namespace {

TEST_F(RotationRunTest, ARemovedMembersShareOpensNoneOfTheNewEpochs)
{
    PeerProcess member(server->origin(), server->caPem());
    const JsonObject joined = member.send(JsonObject{{"cmd", "signIn"}, {"totpTime", server->clock().totpNow()}});
    ASSERT_FALSE(joined.contains("error")) << joined.value("error").textOr().toStdString();
    const QString memberId = joined.value("identityId").toText();
    journalStatement("membership.change", {{"identityId", memberId}, {"role", "member"}});
    server->seed().member(kOrganizationId, memberId, "member");

    // The owner offers the root group's key to the member, bound to the share's terms.
    const JsonObject binding{{"scope", key()},
                             {"grantId", "grant-member"},
                             {"resourceId", kVaultGroup},
                             {"senderId", identityId()},
                             {"recipientId", memberId},
                             {"epoch", 1},
                             {"rights", JsonArray{"read"}}};
    const JsonObject entry = run(OrganizationSharing::directory(connections(), organization, memberId));
    const JsonObject offer = run(store->security().call(JsonObject{{"op", "share_offer"},
                                                                   {"scope", key()},
                                                                   {"id", kVaultGroup},
                                                                   {"binding", binding},
                                                                   {"directory", entry},
                                                                   {"ancestors", JsonArray()},
                                                                   {"envelope", envelopes.value(kVaultGroup)}}));
    journalStatement("grant.offer", {{"id", "grant-member"},
                                     {"resourceId", kVaultGroup},
                                     {"recipientId", memberId},
                                     {"rights", JsonArray{"read"}}});

    // What the member opens with that share: r1 under the group, as served now.
    const auto openAsMember = [&] {
        const JsonObject group = organization->resources.value(kVaultGroup).toObject();
        const JsonObject record = organization->resources.value("r1").toObject();
        return member.send(JsonObject{
            {"cmd", "open"},
            {"scope", key()},
            {"id", "r1"},
            {"ancestors", JsonArray{JsonObject{{"id", kVaultGroup}, {"envelope", OrganizationVault::envelope(group)}}}},
            {"envelope", OrganizationVault::envelope(record)},
            {"binding", binding},
            {"offer", offer}});
    };
    ASSERT_EQ(load(), QString());
    const JsonObject before = openAsMember();
    ASSERT_TRUE(before.value("plaintext").isText()) << before.value("error").textOr().toStdString();
    EXPECT_TRUE(before.value("plaintext").toText().contains("pw-r1"));

    journalStatement("membership.change", {{"identityId", memberId}, {"role", "removed"}});
    server->seed().member(kOrganizationId, memberId, "removed");
    ASSERT_EQ(rotate(), QString());
    ASSERT_EQ(organization->resources.value("r1")["epoch"], JsonValue(2));

    const JsonObject after = openAsMember();
    EXPECT_FALSE(after.contains("plaintext"));
    EXPECT_FALSE(after.value("error").textOr().isEmpty());
    // The owner still reads it.
    ASSERT_NE(storeRecord("r1"), nullptr);
    EXPECT_EQ(storeRecord("r1")->password, QStringLiteral("pw-r1"));
}

}  // namespace
}  // namespace quorvane::test
