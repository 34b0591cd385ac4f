#pragma once
// The server administration console of one connected server: the role check, the unlock dialog,
// the console (configuration, accounts, organizations, recent activity and, for superadmins,
// the policy editor) and the account editor. The administration session lives only while the
// console is open and closes it when it ends. Interface thread only.

#include <QCoro/QCoroTask>

#include <optional>

#include "app/core/domain.h"
#include "base/strict_json.h"

namespace quorvane {

class VaultHomeState;

namespace ServerAdministrationPages {

// Checks the role, asks for a fresh authenticator code, unlocks the administration session and
// shows the console until it is closed by the user, by the end of the session or by a lock.
// Failures before the console opens are the home screen's floating message.
QCoro::Task<> openServerAdministration(VaultHomeState& state, ServerConnection server);

// "Manage server account": the result {identityId, role, suspended, canCreateOrganizations}, or
// none when it was dismissed or `account` lacks a text role or true-or-false flags. Only a
// superadmin may change the role.
QCoro::Task<std::optional<JsonObject>> editServerAccount(VaultHomeState& state, JsonObject account, bool superadmin);

}  // namespace ServerAdministrationPages

}  // namespace quorvane
