#pragma once
// OrganizationSecurity, signing device: the device with which this identity signs statements
// about a workspace, and the native signing of one statement with it. Every statement writer of
// the organization engine signs through these two. Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationSecurity {

// This identity's device for the workspace (a map with at least "deviceId" and "certificate"):
// the organization device that the control connection registered for the organization, or the
// personal connection's own device for a personal-sharing workspace. Fails with "This device is
// not registered for the organization" (or "... for personal sharing") when there is none.
// `access` is not owned; the caller guards after the wait.
QCoro::Task<JsonObject> signingDevice(OrganizationConnections& connections, OrganizationAccess* access);

// The native "remote_sign" reply for `operation` over `data`, signed with `device` for the
// workspace's origin under a fresh operation id. The caller guards after the wait.
QCoro::Task<JsonObject> signWithDevice(OrganizationConnections& connections, OrganizationAccess* access,
                                       JsonObject device, QString operation, JsonObject data);

}  // namespace OrganizationSecurity

}  // namespace quorvane
