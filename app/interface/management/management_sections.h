#pragma once
// The slots of the management console that its sections fill: one builder per section chip, the
// pending-containment cards shown above every section, the rotation progress card of the
// Incidents and Recovery sections, and the authority-migration page shown instead of the console.
// Each starts with the least the console needs; the sections replace them at start-up. Interface
// thread only.

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationAccess;
class OrganizationManagementPageState;
class VaultHomeState;

// The chips of the console, in the order shown.
QStringList managementSectionNames();

struct ManagementSections {
    using Builder = std::function<QWidget*(OrganizationManagementPageState&)>;

    // Section name -> the builder of its content; a name without one shows the Overview's.
    QHash<QString, Builder> pages;
    // The column of pending-containment cards; null when there is none to show.
    Builder pendingExclusions;
    // The rotation progress card; asked for only on Incidents and Recovery while the trust
    // document holds a rotation job or its last status.
    Builder localRotationStatus;
    // The execution of an approved sensitive action that another section owns, by the signed
    // operation the approval names ("organization.custody-reassign", "organization.recovery-ownership",
    // "grant.offer") or "member.restore" for the restoration of a suspended member: given the
    // approved target data and the approval id, it opens that section's own dialog with the
    // approval preset. An operation without one does nothing when executed.
    using ApprovedAction = std::function<QCoro::Task<>(OrganizationManagementPageState&, JsonObject target,
                                                       QString approvalId)>;
    QHash<QString, ApprovedAction> approvedActions;
    // The proposal of a sensitive action whose exact target another section builds, by the
    // operation proposed ("organization.custody-reassign", "organization.recovery-ownership"):
    // it opens that section's dialog in proposal mode. An operation without one proposes nothing.
    using ProposalAction = std::function<QCoro::Task<>(OrganizationManagementPageState&)>;
    QHash<QString, ProposalAction> proposalActions;
    // Shown instead of the console while the organization's authority must be migrated.
    std::function<QWidget*(VaultHomeState&, OrganizationAccess&)> authorityMigrationPage;
};

// The slots of this process, filled with the defaults on first use.
ManagementSections& managementSections();

}  // namespace quorvane
