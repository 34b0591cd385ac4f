#include "app/interface/screen_hooks.h"

#include "base/errors.h"
#include "app/core/vault_store.h"
#include "app/interface/editor/record_editor.h"
#include "app/interface/home_state.h"
#include "app/interface/organization/authority_migration.h"
#include "app/interface/organization/organization_unlock_pages.h"
#include "app/interface/organization/share_dialog.h"
#include "app/interface/organization/sharing_ui.h"
#include "app/organization/connection/organization_connections.h"

namespace quorvane {

namespace {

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
        &SharingUi::shareResource,
        &SharingUi::manageShares,
        &OrganizationUnlockPages::openOrganizationVault,
        true,
        &OrganizationAdministration::reviewAuthorityMigration,
    };
    return hooks;
}

}  // namespace quorvane
