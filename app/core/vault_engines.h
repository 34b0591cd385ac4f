#pragma once
// VaultEngines: the few calls the vault store makes into the engines that build on it (the
// personal sync engine and the organization registry). The core declares it and links no engine;
// the engines implement it and are created at one composition point, which hands them to the
// store through VaultStoreOptions::engines. Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvane {

class OrganizationConnections;
class PersonalSync;

class VaultEngines {
public:
    virtual ~VaultEngines() = default;

    // The engines themselves, for the screens above the store; created on first use.
    virtual PersonalSync& personalSync() = 0;
    virtual OrganizationConnections& organizationConnections() = 0;

    // Drops every session, running operation and cached state of every engine. Never fails.
    virtual void lockAll() = 0;
    // Drops the personal connection's state only (its stored rows are about to be replaced).
    virtual void lockPersonal() = 0;
    // Rebuilds the organization entries of the saved servers after an unlock.
    virtual QCoro::Task<> restore() = 0;
    // Locks and removes every workspace of the server `origin` and its connection.
    virtual void forget(const QString& origin) = 0;

    // Whether an organization or personal-sharing workspace with this key is registered.
    virtual bool hasWorkspace(const QString& key) const = 0;
    // The server revision of item `itemId` as last loaded in workspace `key`, if known.
    virtual std::optional<qint64> itemRevision(const QString& key, const QString& itemId) const = 0;
    // Opens, or refreshes, the vault of the workspace `key`: its verified records and groups
    // replace the workspace's items in the store. Fails with "Unlock this organization first"
    // when no unlocked workspace has that key.
    virtual QCoro::Task<> loadWorkspace(QString key) = 0;
    // Writes, or with `deleted` deletes, one item ("record" or "group") of the workspace `key`.
    virtual QCoro::Task<> writeItem(QString key, QString kind, JsonObject item,
                                    std::optional<qint64> expectedRevision, bool deleted) = 0;
};

}  // namespace quorvane
