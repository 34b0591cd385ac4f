// Personal-sharing workspaces: their creation and naming, the discovery of the personal scopes
// other people share with this identity (whose authority the discovery pins, so that their
// offers can be verified), and the quiet end of a withdrawn share when its vault loads.

#include "tests/organization/vault_loading_fixture.h"

#include "app/organization/sharing/personal_workspaces.h"

#include <QObject>

namespace quorvane::test {
namespace {

using PersonalWorkspacesTest = VaultLoadingTest;

TEST_F(PersonalWorkspacesTest, AWorkspaceIsMadeOncePerScopeAndNamedForWhoseItIs)
{
    const QString shared = "personal-" + peerId();
    OrganizationAccess& first = OrganizationSharing::personalWorkspace(connections(), sync(), shared);
    first.name = QStringLiteral("renamed");
    OrganizationAccess& second = OrganizationSharing::personalWorkspace(connections(), sync(), shared);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.personalSync, &sync());
    EXPECT_EQ(second.name, std::optional<QString>("Shared personal vault"));
    EXPECT_EQ(second.serverId, "personal-sharing");
    EXPECT_FALSE(second.ownPersonal());

    OrganizationAccess& own = OrganizationSharing::personalWorkspace(connections(), sync(), sync().scope());
    EXPECT_EQ(own.name, std::optional<QString>("Personal vault"));
    EXPECT_TRUE(own.ownPersonal());

    const struct {
        QString scope;
        QString failure;
    } refused[] = {
        {"personal-short", "Invalid personal sharing scope"},
        {kOrganizationId, "Invalid personal sharing scope"},
        {"personal-" + peerId() + "x", "Invalid personal sharing scope"},
        {"personaX-" + peerId(), "Invalid personal sharing scope"},
    };
    for (const auto& c : refused) {
        try {
            OrganizationSharing::personalWorkspace(connections(), sync(), c.scope);
            ADD_FAILURE() << c.scope.toStdString();
        } catch (const QuorvaneError& error) {
            EXPECT_EQ(error.message(), c.failure) << c.scope.toStdString();
        }
    }

    // An organization registered under the key stays one.
    const PeerIdentity other;
    const QString otherScope = "personal-" + other.identity.identityId;
    connections().registerOrganization(server->origin(), otherScope, "srv");
    try {
        OrganizationSharing::personalWorkspace(connections(), sync(), otherScope);
        ADD_FAILURE();
    } catch (const QuorvaneError& error) {
        EXPECT_EQ(error.message(), "An organization cannot be reclassified as a personal vault");
    }

    // A connection without a session.
    PersonalSync& signedOut = connections().control(QStringLiteral("https://127.0.0.1:9"));
    try {
        OrganizationSharing::personalWorkspace(connections(), signedOut, shared);
        ADD_FAILURE();
    } catch (const QuorvaneError& error) {
        EXPECT_EQ(error.message(), "Sign in to your personal hosting server first");
    }
}

TEST_F(PersonalWorkspacesTest, DiscoveryRegistersSharedScopesAndPinsTheirAuthority)
{
    const QString shared = "personal-" + peerId();
    const PeerIdentity other;
    const QString ignoredScope = "personal-" + other.identity.identityId;
    const auto grant = [&](const QString& id, const QString& scope, const QString& state, const QString& offer,
                           const QString& recipient) {
        server->seed().grant(JsonObject{{"id", id},
                                        {"scopeId", scope},
                                        {"resourceId", "item"},
                                        {"senderId", scope.mid(9)},
                                        {"recipientId", recipient},
                                        {"rights", JsonArray{"read"}},
                                        {"epoch", 1},
                                        {"offer", offer},
                                        {"proof", "not-a-token"},
                                        {"state", state},
                                        {"active", true}});
    };
    grant("a-pending", shared, "pending", "b2ZmZXI=", identityId());
    grant("b-rejected", ignoredScope, "rejected", "b2ZmZXI=", identityId());
    grant("c-revoked", ignoredScope, "revoked", "b2ZmZXI=", identityId());
    grant("d-owner-key", ignoredScope, "accepted", "", identityId());
    grant("e-elsewhere", ignoredScope, "pending", "b2ZmZXI=", peerId());
    grant("f-organization", kOrganizationId, "pending", "b2ZmZXI=", identityId());
    // Listed because this identity sent it: a share of its own scope with someone else.
    grant("g-sent", sync().scope(), "pending", "b2ZmZXI=", peerId());

    int notified = 0;
    // The store outlives this body (the fixture locks it in TearDown), so the counter's
    // connection must end with the counter.
    QObject counterScope;
    QObject::connect(store.get(), &VaultStore::changed, &counterScope, [&notified] { ++notified; });
    ASSERT_EQ(failureOf(OrganizationSharing::discoverPersonalShares(connections())), "");
    EXPECT_GE(notified, 1);

    OrganizationAccess* workspace = connections().organization(server->origin() + "/" + shared);
    ASSERT_NE(workspace, nullptr);
    EXPECT_EQ(workspace->personalSync, &sync());
    EXPECT_EQ(workspace->name, std::optional<QString>("Shared personal vault"));
    EXPECT_EQ(connections().organization(server->origin() + "/" + ignoredScope), nullptr);
    EXPECT_EQ(connections().organization(server->origin() + "/" + sync().scope()), nullptr);
    // The sender's authority is pinned, so the offers of the share are judged against its
    // journal from the first listing on, before its vault was ever opened.
    EXPECT_EQ(OrganizationTrust::trustValue(*workspace, "authority"), JsonValue(peerId()));
    EXPECT_GE(server->inspect().count("GET", ("/v1/scopes/" + shared + "/authorization").toStdString()), 1);
    EXPECT_TRUE(workspace->notices.contains("Sharing offer a-pending failed validation and was hidden."))
        << workspace->notices.join('\n').toStdString();
}

TEST_F(PersonalWorkspacesTest, AWithdrawnShareClosesQuietlyWhenItsVaultLoads)
{
    const QString shared = "personal-" + peerId();
    OrganizationAccess* workspace = &OrganizationSharing::personalWorkspace(connections(), sync(), shared);
    const QString workspaceKey = workspace->key();
    QString reason;
    QObject watchScope;
    QObject::connect(store.get(), &VaultStore::changed, &watchScope, [&] {
        if (const OrganizationAccess* open = connections().organization(workspaceKey))
            reason = open->reason;
    });
    // The server lists no live grant of the scope any more.
    EXPECT_EQ(failureOf(OrganizationVault::loadVault(connections(), workspace)), "");
    EXPECT_EQ(connections().organization(workspaceKey), nullptr);
    EXPECT_EQ(reason, "Access ended · this share is no longer authorized");
    EXPECT_EQ(storeIds(workspaceKey), QStringList());
}

}  // namespace
}  // namespace quorvane::test
