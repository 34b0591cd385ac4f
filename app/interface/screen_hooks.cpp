#include "app/interface/screen_hooks.h"

#include "base/errors.h"
#include "app/core/vault_store.h"
#include "app/interface/editor/record_editor.h"
#include "app/interface/home_state.h"
#include "app/interface/organization/authority_migration.h"
#include "app/interface/organization/organization_unlock_pages.h"
#include "app/interface/organization/sharing_ui.h"
#include "app/organization/connection/organization_connections.h"

namespace quorvane {

namespace {

QCoro::Task<> shareWithoutSharingScreens(VaultHomeState& state, QString, QString, QString workspaceKey, bool)
{
    VaultStore& store = state.s();
    if (workspaceKey == QLatin1String("local") && !store.sampleMode())
        throw StateError(QString::fromUtf8("Finish personal server synchronization before sharing"));
    const OrganizationAccess* access =
        store.sampleMode() ? nullptr : store.organizationConnections().organization(workspaceKey);
    if (!access || !access->unlocked()) {
        state.toast(QString::fromUtf8("Connect and unlock the item’s server workspace before sharing"));
        co_return;
    }
    throw StateError(QString::fromUtf8("Sharing is not available in this version"));
}

void openRecordEditor(VaultHomeState& state, std::optional<VaultRecord> record)
{
    // The flow reports its own refusals and failures; nothing waits for it.
    QCoro::Task<> editing = TypedRecords::editRecord(state, std::move(record));
    Q_UNUSED(editing);
}

}  // namespace

ScreenHooks& screenHooks()
{
    static ScreenHooks hooks{
        &openRecordEditor,
        &shareWithoutSharingScreens,
        &SharingUi::manageShares,
        &OrganizationUnlockPages::openOrganizationVault,
        {},
        &OrganizationAdministration::reviewAuthorityMigration,
    };
    return hooks;
}

}  // namespace quorvane
