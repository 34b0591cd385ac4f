#pragma once
// The console's "Policies" section: the organization's security policy as this device verified it
// from the authority journal, its editor (one signed "organization.security-policy" statement by an
// active owner), and below it the card of sensitive-action approvals (approvals_section.h).
// Interface thread only.

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <optional>

#include "app/interface/management/admin_field.h"
#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationManagementPageState;
struct ManagementSections;

namespace ManagementPolicies {

// The section.
QWidget* policiesPage(OrganizationManagementPageState& state);

// The five policy inputs initialised from `policy` (defaults where it has no value).
QList<AdminField> policyFields(const JsonObject& policy);

// `row` when a statement may be signed against it: it has no server conflict, or one that saving
// repairs. Otherwise none, with the console's error saying why.
std::optional<JsonObject> signableGovernanceItem(OrganizationManagementPageState& state, const JsonObject& row);

// The verified policy read again from the journal, when the reported one may be changed.
std::optional<JsonObject> signablePolicy(OrganizationManagementPageState& state);

// "Edit policies"; with `approvedTarget` and `approvalId`, the execution of an approved
// security-policy proposal, which signs the target unchanged.
QCoro::Task<> editPolicies(OrganizationManagementPageState* state, std::optional<JsonObject> approvedTarget = std::nullopt,
                           QString approvalId = {});

// Registers the section.
void installPolicySections(ManagementSections& sections);

}  // namespace ManagementPolicies

}  // namespace quorvane
