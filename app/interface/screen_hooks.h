#pragma once
// The entry points of screens that the workspace opens but that are built elsewhere (the record
// editor, the organization and sharing screens). Each starts with the least behaviour the
// workspace relies on; the screens replace them at start-up. Interface thread only.

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

#include "app/core/domain.h"

namespace quorvane {

class OrganizationAccess;
class VaultHomeState;

struct ScreenHooks {
    // Opens the record editor on `record`, or for a new record. Empty: no editor, the buttons that
    // open it are disabled.
    std::function<void(VaultHomeState&, std::optional<VaultRecord>)> editRecord;
    // The share dialog of a record or group; failures go to the caller's `perform`.
    std::function<QCoro::Task<>(VaultHomeState&, QString title, QString itemId, QString workspaceKey, bool isGroup)>
        shareResource;
    // The share management of an item of a workspace; failures go to the caller's `perform`.
    std::function<QCoro::Task<>(VaultHomeState&, QString workspaceKey, QString itemId, QString title)> manageShares;
    // Makes an organization the current workspace and opens its vault; failures go to the caller.
    std::function<QCoro::Task<>(VaultHomeState&, OrganizationAccess*)> openOrganizationVault;
    // Whether `shareResource` is the organization screens' share dialog rather than the default,
    // which only explains that sharing is unavailable: the pages offer sharing only then.
    bool shareDialog = false;
    // The founding owner's review of an organization whose authority history must be migrated:
    // true when the vault may be loaded again. Empty: the opening ends with the migration's
    // sentence.
    std::function<QCoro::Task<bool>(VaultHomeState&, OrganizationAccess*)> reviewAuthorityMigration;
};

// The hooks of this process, filled with the defaults on first use.
ScreenHooks& screenHooks();

}  // namespace quorvane
