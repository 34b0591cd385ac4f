#pragma once
// The entry points of pages and dialogs that the pages place or open but that are built
// elsewhere (the group and organization pages, the servers and join pages, the backup, recovery
// kit and generator dialogs, the personal hosting dialogs). A page entry without a builder shows
// a plain "not available" block; a button whose action is missing is disabled. The screens fill
// their entries at start-up. Interface thread only.

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationAccess;
class ServerConnection;
class VaultHomeState;

struct PageHooks {
    using PageBuilder = std::function<QWidget*(VaultHomeState&)>;
    using Action = std::function<QCoro::Task<>(VaultHomeState&)>;

    // Pages the frame shows by name.
    PageBuilder groupPage;                       // "group" of the personal or sample vault
    PageBuilder overviewPage;                    // "org" of the personal or sample vault
    PageBuilder organizationWorkspace;           // "group" and "org" of an organization workspace
    PageBuilder organizationMembersPage;         // "members"
    PageBuilder organizationAdministrationPage;  // "administration"
    PageBuilder serversPage;                     // "servers"
    PageBuilder joinPage;                        // "join"
    PageBuilder invitationsPage;                 // "invites"

    // Dialogs; each completes when its dialog has closed and reports its own failures.
    Action exportBackup;
    Action revealPendingRecoveryKit;
    Action generator;
    Action configurePersonalHosting;
    Action connectPersonalServer;
    // Runs under the home screen's busy guard; failures go to it.
    Action reviewPersonalSharingUpgrade;
    std::function<QCoro::Task<>(VaultHomeState&, QString itemId)> resolvePersonalConflict;

    // Whether the server at `origin` needs its first set-up, asked before registering with it:
    // none when the set-up wizard was closed unfinished, an empty object when no set-up is needed,
    // else the wizard's {"token", "configuration"}. Without it, no set-up is offered.
    std::function<QCoro::Task<std::optional<JsonObject>>(VaultHomeState&, QString origin)> checkServerSetup;
    // The organization panel under a saved server's card on the servers page; none without it.
    std::function<QWidget*(VaultHomeState&, const ServerConnection&)> organizationConnectionPanel;

    // Dialogs of one organization server or organization, opened from its panel; each completes
    // when its dialog has closed and reports its own failures. A missing one leaves its button
    // disabled.
    std::function<QCoro::Task<>(VaultHomeState&, ServerConnection)> reviewOrganizationInvitations;
    std::function<QCoro::Task<>(VaultHomeState&, ServerConnection)> openServerAdministration;
    std::function<QCoro::Task<>(VaultHomeState&, OrganizationAccess*)> showMyRecoveryReadiness;
};

// The hooks of this process; empty until the screens fill them.
PageHooks& pageHooks();

}  // namespace quorvane
