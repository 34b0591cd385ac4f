#pragma once
// The card of sensitive-action approvals in the console's "Policies" section: the proposals the
// verified authority journal holds, and the three signed steps of two-person approval. One active
// owner proposes an exact target, a different active owner decides it from the journal's copy,
// and the proposer then executes it, naming the approval. Executions that belong to another
// section go through ManagementSections::approvedActions. Interface thread only.

#include <QCoro/QCoroTask>
#include <QString>

#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationManagementPageState;

namespace ManagementApprovals {

// The card "Sensitive action approvals".
QWidget* approvalsCard(OrganizationManagementPageState& state);

// True unless the row's expiry reads as a time strictly later than the organization server's now.
bool approvalExpired(const OrganizationManagementPageState& state, const JsonObject& row);

// "Propose sensitive action".
QCoro::Task<> proposeApproval(OrganizationManagementPageState* state);
// "Approve" (`approve`) or "Reject" on the proposal `row` names.
QCoro::Task<> decideApproval(OrganizationManagementPageState* state, JsonObject row, bool approve);
// "Execute approved action" on the proposal `row` names.
QCoro::Task<> executeApproval(OrganizationManagementPageState* state, JsonObject row);
// Signs an approved owner suspension of `target`.
QCoro::Task<> executeOwnerContainment(OrganizationManagementPageState* state, JsonObject target, QString approvalId);

}  // namespace ManagementApprovals

}  // namespace quorvane
