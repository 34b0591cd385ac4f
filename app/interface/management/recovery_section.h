#pragma once
// The console's Recovery section: coverage of each encryption boundary against the recovery
// target, the custody offers (offer, accept, revoke), items a recovery took over whose full
// ownership can be given back, and whether this device really opens the keys it holds as a
// custodian. Its dialogs also carry out the approved custody reassignments, ownership
// restorations and recovery offers of the approvals section. Interface thread only.

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <optional>

#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationManagementPageState;
struct ManagementSections;

// Fills the "Recovery" page and the executions of approved "organization.custody-reassign",
// "organization.recovery-ownership" and "grant.offer".
void installRecoverySection(ManagementSections& sections);

namespace ManagementRecovery {

QWidget* recoveryPage(OrganizationManagementPageState& state);

// The verified policy's minimumRecoveryCustodians, 1 … 20.
int recoveryTarget(const OrganizationManagementPageState& state);
// The recoveryHealth rows a proven takeover waits on, each with "id" set to its resourceId.
QList<JsonObject> recoveryOwnershipTargets(const OrganizationManagementPageState& state);
// {scopeId, resourceId, identityId, epoch, baseRevision} of an ownership target.
JsonObject recoveryOwnershipTarget(const OrganizationManagementPageState& state, const JsonObject& target);

// `target`: at least resourceId and recipientId (an approved or prepared offer).
QCoro::Task<> enrollRecovery(OrganizationManagementPageState* state, std::optional<JsonObject> target = std::nullopt,
                             std::optional<QString> approvalId = std::nullopt);
QCoro::Task<> revokeRecovery(OrganizationManagementPageState* state, JsonObject offer);
QCoro::Task<> acceptCustody(OrganizationManagementPageState* state, QString grantId);
QCoro::Task<> testReadiness(OrganizationManagementPageState* state);
QCoro::Task<> reassignCustody(OrganizationManagementPageState* state, std::optional<QString> approvalId = std::nullopt,
                              bool proposeOnly = false, std::optional<JsonObject> target = std::nullopt);
QCoro::Task<> restoreRecoveryOwnership(OrganizationManagementPageState* state, JsonObject target,
                                       std::optional<QString> approvalId = std::nullopt);
QCoro::Task<> proposeRecoveryOwnership(OrganizationManagementPageState* state);

}  // namespace ManagementRecovery

}  // namespace quorvane
