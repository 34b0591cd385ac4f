#pragma once
// OrganizationTrust::loadAuthorization, the entry point every authority-dependent operation runs
// first. For now it makes sure the workspace's trust document is loaded, so the rules read the
// journal this device last verified; fetching the authorization document, replaying the journal
// and re-verifying the evidence grow here. Interface thread only.

#include <QCoro/QCoroTask>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationTrust {

// Brings `access`'s verified authority state up to date. `access` is not owned; a lock meanwhile
// fails with the workspace guard's sentence.
QCoro::Task<> loadAuthorization(OrganizationConnections& connections, OrganizationAccess* access);

}  // namespace OrganizationTrust

}  // namespace quorvane
