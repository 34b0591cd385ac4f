#pragma once
// OrganizationSecurity, the background security loop: a 30-second poll that, while the interface
// is idle, runs the pending key rotation of every eligible organization under the interface's
// busy flag, backing off per organization (30 s doubling to 300 s while work stays pending or
// fails); a 500 ms kick that makes one organization due at once; the run of one organization's
// rotation work for the loop and the screens; and the incident snapshot taken before a
// containment action. Times are read from the vault store's clock. Interface thread only.

#include "app/organization/connection/organization_connections.h"
#include "base/strict_json.h"

#include <QCoro/QCoroTask>

#include <functional>

namespace quorvane {

namespace OrganizationSecurity {

inline constexpr int kSecurityPollMs = 30'000;
inline constexpr int kSecurityKickMs = 500;
inline constexpr int kMaxSecurityBackoff = 4;

inline constexpr char kBackgroundPausedNotice[] = "Background security work paused: ";

// Installs the interface's two callbacks (replacing earlier ones) and starts the 30-second poll
// unless it runs already. `isBusy` must answer exactly false for work to run; `runExclusive` runs
// a job under the interface's busy flag.
void startSecurityMonitoring(OrganizationConnections& connections, std::function<bool()> isBusy,
                             std::function<QCoro::Task<>(ExclusiveJob)> runExclusive);

// One turn of the poll: runs the due organizations' rotation work one after another, sets each
// one's backoff and next due time, and leaves one notice per repeated failure. Never fails.
QCoro::Task<> pollSecurityWork(OrganizationConnections& connections);

// Runs the workspace's rotation work and reports {"pending", "warnings", "resources"}. A job the
// server refused (with `background`), work already running and a job with a prepared share are
// answered as pending with a sentence, without running. Failures of the rotation pass on.
// `access` is not owned.
QCoro::Task<JsonObject> processSecurityRotations(OrganizationConnections& connections, OrganizationAccess* access,
                                                 bool background = false);

// Makes the workspace due now and runs a turn 500 ms after the last of several kicks.
void kickSecurityRotations(OrganizationConnections& connections, OrganizationAccess& access);

// Saves the loaded resources and grants as a forced incident rotation before a containment
// action, setting a running job aside. A snapshot that cannot be saved leaves a notice instead
// of failing; a lock fails. `access` is not owned.
QCoro::Task<> prepareIncidentRotation(OrganizationConnections& connections, OrganizationAccess* access);

}  // namespace OrganizationSecurity

}  // namespace quorvane
