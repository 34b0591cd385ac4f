// When the authorization upgrade is offered: one table over what a workspace last loaded (the
// server's list of older grants, whether it enforces the current rules) and what its replayed
// journal holds (pins of older grants, the policy's protocol and two-person approval, where the
// current rules began). A new organization on a current server, or one already upgraded, is not
// offered anything.

#include "tests/organization/organization_road_fixture.h"

#include "app/organization/rules/authorization_upgrade.h"

#include <memory>
#include <optional>

namespace quorvane::test {
namespace {

struct Case {
    const char* name;
    bool personal;
    bool enforced;             // the server enforces the current authority rules
    JsonArray listed;          // the older grants the server lists for migration
    std::optional<JsonObject> journal;  // the replayed journal record, none before a replay
    bool offered;
};

JsonObject journal(qint64 revision, JsonValue strictFrom, JsonObject policy = {}, JsonObject pins = {})
{
    return JsonObject{{"revision", revision},
                      {"strictOwnerReductionFrom", strictFrom},
                      {"securityPolicy", policy},
                      {"legacyGrantPins", pins}};
}

JsonObject older(const char* id)
{
    return JsonObject{{"id", id}, {"proofHash", "hash"}};
}

TEST_F(OrganizationRoadTest, TheUpgradeIsOfferedOnlyWhenSomethingNeedsIt)
{
    const JsonObject upgraded{{"authorityProtocol", 3}};
    const JsonObject twoPeople{{"twoPersonApproval", true}};
    const JsonObject pinned{{"g1", "hash"}};
    const Case cases[] = {
        {"nothing loaded yet", false, true, {}, std::nullopt, false},
        {"new organization on a current server", false, true, {}, journal(4, 0), false},
        {"no statement yet", false, true, {}, journal(0, nullptr), false},
        {"statements signed before the server enforced the rules", false, true, {}, journal(4, nullptr), true},
        {"the current rules began after the first statement", false, true, {}, journal(4, 2), true},
        {"older statements on a server that cannot take the upgrade", false, false, {}, journal(4, nullptr), false},
        {"already upgraded", false, true, {}, journal(4, nullptr, upgraded), false},
        {"two-person approval under the older rules", false, true, {}, journal(0, nullptr, twoPeople), true},
        {"an older grant on a server that cannot take the upgrade yet", false, false, {older("g1")}, journal(4, 0), true},
        {"an older grant no checkpoint pinned", false, true, {older("g1")}, journal(4, 0, upgraded), true},
        {"an older grant pinned by the checkpoint", false, true, {older("g1")}, journal(4, 0, upgraded, pinned), false},
        {"an older grant listed before any replay", false, true, {older("g1")}, std::nullopt, true},
        {"new personal vault", true, true, {}, journal(0, nullptr), false},
        {"personal vault whose statements predate the rules", true, true, {}, journal(4, nullptr), false},
        {"older personal share", true, true, {older("g1")}, journal(4, nullptr), true},
        {"older personal share settled", true, true, {older("g1")}, journal(4, nullptr, {}, pinned), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrganizationAccess workspace(server->origin(), kOrganizationId, QStringLiteral("srv"));
        if (c.personal)
            workspace.personalSync = &sync();
        JsonObject document{{"authorityProtocol3Enforced", c.enforced}};
        if (!c.listed.isEmpty())
            document.insert("migrationGrants", c.listed);
        workspace.setAuthorization(std::make_shared<JsonObject>(document));
        if (c.journal)
            workspace.trust = JsonObject{{"authorityJournal", *c.journal}};
        EXPECT_EQ(OrganizationAuthority::authorizationUpgradeNeeded(workspace), c.offered);
    }
}

}  // namespace
}  // namespace quorvane::test
