#pragma once
// A signed-in vault store whose personal connection synchronises with the loopback test server
// through the personal vault's workspace services, with helpers to change the local vault and
// read what the server was sent.

#include "app/core/vault_store.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/vault/personal_vault.h"
#include "app/sync/personal_sync.h"
#include "app/sync/personal_vault.h"
#include "tests/sync/server_road_fixture.h"

namespace quorvane::test {

inline const QString kStopped = QStringLiteral("Security or data validation failure — sync stopped: ");

class PersonalSyncTest : public ServerRoadTest {
public:
    void SetUp() override
    {
        ServerRoadTest::SetUp();
        createIdentity();
        signIn();
        store->organizationConnections().setHttpClientFactory(trustingHttpClientFactory(server->caPem(), timeouts));
        sync().setPersonalVault(createPersonalVault(store->organizationConnections(), sync()));
    }

    VaultRecord& addRecord(const QString& id, const QString& title, std::optional<QString> group = std::nullopt)
    {
        VaultRecord record(id, title);
        record.group = std::move(group);
        store->records.append(record);
        return store->records.last();
    }

    VaultGroup& addGroup(const QString& id, std::optional<QString> parent = std::nullopt)
    {
        VaultGroup group(id, QStringLiteral("Group ") + id, QStringLiteral("local"));
        group.parent = std::move(parent);
        store->groups.append(group);
        return store->groups.last();
    }

    const VaultRecord* record(const QString& id) const
    {
        for (const VaultRecord& r : store->records) {
            if (r.id == id)
                return &r;
        }
        return nullptr;
    }

    // Saves the vault and runs one pass; the status it ended with.
    QString pass()
    {
        run(store->persist());
        run(sync().sync());
        return sync().status();
    }

    // The ids of the resource writes the server was sent, in order.
    QStringList postedIds() const
    {
        QStringList ids;
        for (const zrtest::LoggedRequest& logged : server->inspect().requests()) {
            if (logged.method == "POST" && logged.path == "/v1/resources")
                ids.append(logged.signedPayload.value(QStringLiteral("data"))[QStringLiteral("id")].textOr());
        }
        return ids;
    }

    std::optional<zrtest::LoggedRequest> lastRequest(const std::string& path) const
    {
        std::optional<zrtest::LoggedRequest> found;
        for (const zrtest::LoggedRequest& logged : server->inspect().requests()) {
            if (logged.path == path)
                found = logged;
        }
        return found;
    }

    JsonValue cursor() { return sync().state()->value(QStringLiteral("cursor")); }
};

}  // namespace quorvane::test
