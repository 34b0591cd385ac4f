/*
 * Binds each entry point in PageHooks to the function that builds the page or opens the dialog.
 * The table is a function-local static, filled on the first call of pageHooks() and handed out by
 * reference, so later callers read, and can change, the same object. The password generator goes
 * through a small adapter, because its dialog yields an optional string while the slot expects a
 * task without a result.
 */
#include "app/interface/pages/page_hooks.h"

#include "app/interface/dialogs/backup_dialogs.h"
#include "app/interface/dialogs/conflict_dialogs.h"
#include "app/interface/dialogs/generator_dialog.h"
#include "app/interface/dialogs/personal_hosting_dialogs.h"
#include "app/interface/dialogs/recovery_kit.h"
#include "app/interface/dialogs/sharing_upgrade_review.h"
#include "app/interface/management/management_page.h"
#include "app/interface/organization/member_invitations.h"
#include "app/interface/organization/members_page.h"
#include "app/interface/organization/organization_unlock_pages.h"
#include "app/interface/organization/server_administration.h"
#include "app/interface/organization/server_setup_wizard.h"
#include "app/interface/organization/sharing_ui.h"
#include "app/interface/pages/group_pages.h"
#include "app/interface/pages/servers_page.h"

namespace quorvane {

namespace {

QCoro::Task<> openGenerator(VaultHomeState& state)
{
    // Opened from a page there is no field to fill: the dialog's own copy is what the user wants.
    QCoro::Task<std::optional<QString>> shown = Dialogs::generator(state);
    // The string the dialog yields is dropped here, which gives the call the result type of
    // PageHooks::Action.
    co_await std::move(shown);
}

}  // namespace

PageHooks& pageHooks()
{
    // The lambda runs once, on the first call. A slot reassigned later through the returned
    // reference keeps its new target, since nothing fills the table again.
    static PageHooks hooks = [] {
        PageHooks filled;
        // The slots are std::function objects, so a target whose parameters or result do not fit
        // is rejected at compile time rather than when a button is pressed.
        filled.exportBackup = &Dialogs::exportBackup;
        filled.revealPendingRecoveryKit = &Dialogs::revealPendingRecoveryKit;
        filled.generator = &openGenerator;
        filled.serversPage = &Pages::serversPage;
        filled.joinPage = &Pages::joinPage;
        filled.groupPage = &Pages::groupPage;
        filled.overviewPage = &Pages::organizationPage;
        filled.reviewPersonalSharingUpgrade = &PersonalHostingPages::reviewPersonalSharingUpgrade;
        filled.configurePersonalHosting = &PersonalHostingPages::configurePersonalHosting;
        filled.connectPersonalServer = &PersonalHostingPages::connectPersonalServer;
        filled.resolvePersonalConflict = &PersonalHostingPages::resolvePersonalConflict;
        filled.organizationWorkspace = &OrganizationUnlockPages::organizationWorkspace;
        filled.organizationConnectionPanel = &OrganizationUnlockPages::organizationConnectionPanel;
        filled.organizationMembersPage = &OrganizationAdministration::organizationMembersPage;
        filled.organizationAdministrationPage = &OrganizationManagement::organizationAdministrationPage;
        filled.reviewOrganizationInvitations = &OrganizationAdministration::reviewOrganizationInvitations;
        filled.invitationsPage = &SharingUi::invitationsPage;
        filled.showMyRecoveryReadiness = &SharingUi::showMyRecoveryReadiness;
        filled.checkServerSetup = &ServerAdministrationPages::checkServerSetup;
        filled.openServerAdministration = &ServerAdministrationPages::openServerAdministration;
        return filled;
    }();
    return hooks;
}

}  // namespace quorvane
