#pragma once
// A signed-in identity whose own personal-sharing workspace is registered with the organization
// registry, on a store with the real security library and keyring and a loopback test server.
// A second identity ("the peer") lives only on the server: its keys are made here with the
// shared crypto library and its statements are signed the way the security library signs them,
// since one process holds one unlocked identity. Helpers read as the steps of a test.

#include "app/core/local_database.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "tests/organization/peer_identity.h"
#include "tests/sync/server_road_fixture.h"

#include <QDateTime>

#include <functional>

namespace quorvane::test {

// A token whose payload is `claims`, for queries that read stored (already verified) evidence:
// its header and signature are never read there.
inline QString unsignedToken(const JsonObject& claims)
{
    const QByteArray payload =
        jsonEncode(claims).toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QStringLiteral("eyJhbGciOiJFZERTQSIsInR5cCI6InpyLXN0bXQtMSJ9.") + QString::fromLatin1(payload)
        + QStringLiteral(".c2ln");
}

class WorkspaceTest : public ServerRoadTest {
public:
    OrganizationAccess* workspace = nullptr;
    // Called on the interface thread as each native request is handed to the worker.
    std::function<void(const QString& op)> onNative;

    void SetUp() override
    {
        ServerRoadTest::SetUp();
        createIdentity();
        signIn();
        store->security().setRequestHook([this](SecurityCore::NativeStage stage, const QString& op) {
            if (stage != SecurityCore::NativeStage::SentToWorker)
                return;
            nativeOps.append(op);
            if (onNative)
                onNative(op);
        });
        nativeOps.clear();
        workspace = &openOwnWorkspace();
    }

    void TearDown() override
    {
        onNative = nullptr;
        ServerRoadTest::TearDown();
    }

    OrganizationConnections& connections() { return store->organizationConnections(); }

    // The user's own personal vault as a personal-sharing workspace.
    OrganizationAccess& openOwnWorkspace()
    {
        auto access = std::make_unique<OrganizationAccess>(server->origin(), sync().scope(),
                                                           QStringLiteral("personal-sharing"));
        access->personalSync = &sync();
        return connections().addOrganization(std::move(access));
    }

    // Ends the workspace's session: its generation moves on, its caches and trust document go.
    void lockWorkspace() { connections().lock(*workspace); }

    // Registers the peer and its device on the server, so its directory entry is served.
    void publishPeer(const PeerIdentity& peer)
    {
        server->seed().account(peer.identity.identityId, peer.identity.text);
        server->seed().device(peer.identity.identityId, peer.deviceId, peer.certificate(server->origin()));
    }

    // The stored trust row's payload, or none.
    std::optional<QString> trustRow()
    {
        return store->database()->queryText("SELECT payload FROM remote_states WHERE origin=?",
                                            {OrganizationTrust::trustRowKey(*workspace)});
    }

    // Stores `plaintext` sealed as the workspace's trust row, the way a save would.
    void storeTrustPlaintext(const QString& plaintext)
    {
        const QString rowKey = OrganizationTrust::trustRowKey(*workspace);
        JsonObject request{{QStringLiteral("op"), QStringLiteral("seal")},
                           {QStringLiteral("context"), rowKey},
                           {QStringLiteral("plaintext"), plaintext}};
        const JsonObject sealed = run(store->security().call(std::move(request)));
        store->database()->execute("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {rowKey, jsonEncode(sealed)});
    }

    // The plaintext sealed in the stored trust row.
    QString storedTrustPlaintext()
    {
        JsonObject request{{QStringLiteral("op"), QStringLiteral("open")},
                           {QStringLiteral("context"), OrganizationTrust::trustRowKey(*workspace)},
                           {QStringLiteral("envelope"), strictJsonDecode(trustRow().value())}};
        return run(store->security().call(std::move(request))).value(QStringLiteral("plaintext")).toText();
    }

    int opsNamed(const QString& op) const { return int(nativeOps.count(op)); }
};

}  // namespace quorvane::test
