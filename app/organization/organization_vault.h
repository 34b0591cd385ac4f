#pragma once
// OrganizationVault: loading and writing the vault of an organization or personal-sharing
// workspace. For now only the write entry point that the vault store hands server-workspace
// items to, with its workspace guard; sealing, signing and posting grow here.
// Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvane {

class OrganizationConnections;

class OrganizationVault {
public:
    // Writes, or with `deleted` deletes, one item ("record" or "group") of the workspace `key`.
    // Fails with "Unlock this organization first" when no unlocked workspace has that key.
    static QCoro::Task<> writeVault(OrganizationConnections& connections, QString key, QString kind, JsonObject item,
                                    std::optional<qint64> expectedRevision = std::nullopt, bool deleted = false);
};

}  // namespace quorvane
