#pragma once
// OrganizationManagementApi: what the management console and the members page read from and
// change on an organization server. The read side fetches the administration report and the
// paged audit, incident, access and governance reports under strict client limits, and derives
// the views that matter for authority (teams, security policy, approvals) from this device's
// verified authority journal; the server's copies are only compared with them. The write side
// (`mutate`) is the single road on which an administrative change is checked, signed, recorded
// and posted. Interface thread only; the object is stateless and made for each use.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

// Fetches one report page: takes the request text (path plus query), answers the page map.
using ManagementPageRequest = std::function<QCoro::Task<JsonObject>(QString)>;

// The target hash of a proposal's operation and target data.
using ManagementTargetHash = std::function<QString(const QString& operation, const JsonObject& targetData)>;

// Identity ID -> the identity binding text that was current when the user confirmed that identity.
using IdentityConsent = QMap<QString, QString>;

// Which paged report readManagementAccessPages reads: "audit" when `audit`, else "incidents"
// when `incidents`, else "access" (filtered by the identity and resource when they are given and
// not empty).
struct ManagementPagesOptions {
    bool audit = false;
    bool incidents = false;
    std::optional<QString> identityId;
    std::optional<QString> resourceId;
};

// The members section's filter and sort; an empty value means no filter. `sort`: "activity",
// "role", "status", anything else sorts by name.
struct OrganizationMemberFilter {
    QString activity;      // "", "never", "recent", "inactive"
    QString search;
    QString role;
    QString sort = QStringLiteral("name");
    QString status;        // "", "active", "suspended", "removed", "server-blocked"
    QString team;
    QString verification;  // "", "verified", "unverified"
    QSet<QString> ownerVerified;
};

// Named arguments of OrganizationManagementApi::mutate.
struct ManagementMutation {
    // The endpoint; none: the governance endpoint of the operation.
    std::optional<QString> path;
    // Empty for a change that affects nobody.
    IdentityConsent identityConsent;
};

// Page limits of the report reads: each read holds at most this many items and pages, and stops
// once its pages' JSON text passed this many UTF-8 bytes.
inline constexpr qint64 kManagementMaxItems = 100'000;
inline constexpr qint64 kManagementMaxBytes = 268'435'456;
inline constexpr int kManagementMaxPages = 10'000;

// --- Functions over report rows -----------------------------------------------------------------

// The list elements of `value` that are objects, as copies; nothing when it is not a list.
QList<JsonObject> managementRows(const JsonValue& value);

// Every item of the audit, incident or access report, all pages read from one server snapshot;
// a changed snapshot restarts the read, at most three attempts in all. Fails with the sentence of
// the first broken limit or page; returns nothing partial.
QCoro::Task<QList<JsonObject>> readManagementAccessPages(ManagementPageRequest request, QString organizationId,
                                                         ManagementPagesOptions options = {});

// The governance report: {"teams", "templates", "reviews", "approvals"} (lists of item copies)
// and "policy" (from the first page), read as readManagementAccessPages reads.
QCoro::Task<JsonObject> readManagementGovernancePages(ManagementPageRequest request, QString organizationId);

// The security policy as the journal has it (defaults where it has none), with "serverConflict"
// when the server's copy disagrees.
JsonObject verifiedManagementPolicy(const std::optional<JsonObject>& journalPolicy,
                                    const std::optional<JsonObject>& serverPolicy);

// One verified row per journal team, in the journal's order, then one row per team only the
// server lists; disagreements travel in "serverConflict" and "repairableConflict".
QList<JsonObject> verifiedManagementTeams(const JsonObject& journalTeams, const QList<JsonObject>& serverTeams,
                                          const JsonArray& ignoredTeams = {});

// One verified row per journal proposal. A server approval row that disagrees with the journal,
// or that the journal does not know, fails the whole view.
QList<JsonObject> verifiedManagementApprovals(const JsonObject& journalProposals,
                                              const QList<JsonObject>& serverApprovals,
                                              const ManagementTargetHash& targetHash);

// A whole number of seconds since the epoch (0 to the end of year 9999) or an ISO-8601 text, as a
// UTC time; none for anything else.
std::optional<QDateTime> managementInstant(const JsonValue& value);

// "suspended", "active" or "removed".
QString managementMemberStatus(const JsonObject& member);

// The member rows that pass `filter`, sorted by its key (ties by identity ID); `now` is the time
// the activity filters measure from.
QList<JsonObject> filterOrganizationMembers(const QList<JsonObject>& rows, const OrganizationMemberFilter& filter,
                                            const QDateTime& now);

// The endpoint of `operation` when its callers pass none: "/v1/organizations/governance/" and the
// operation without its first "organization.".
QString managementGovernancePath(const QString& operation);
// The endpoint each operation is posted to: the fixed path of the first seven operations, else
// the governance path.
QString managementEndpoint(const QString& operation);

// --- The object over one workspace ----------------------------------------------------------------

class OrganizationManagementApi {
public:
    // Neither is owned: both must outlive every call on the object. A lock while a call waits
    // ends it with "Identity locked or operation cancelled" or "Organization locked during
    // operation" (the access itself may be destroyed meanwhile; nothing touches it after that).
    OrganizationManagementApi(OrganizationConnections& connections, OrganizationAccess& access);

    OrganizationConnections& connections() const { return m_connections; }
    OrganizationAccess& workspace() const { return m_access; }

    // --- Reports ---
    // The administration report map, unvalidated.
    QCoro::Task<JsonObject> report();
    QCoro::Task<QList<JsonObject>> audit();
    QCoro::Task<QList<JsonObject>> incidents();
    QCoro::Task<QList<JsonObject>> access(std::optional<QString> identityId = std::nullopt,
                                          std::optional<QString> resourceId = std::nullopt);
    // The governance report with "teams", "policy" and "approvals" replaced by the verified views.
    QCoro::Task<JsonObject> governance();

    // --- Verified views of the journal (memory only) ---
    JsonObject verifiedPolicy() const;
    JsonObject verifiedTeam(const QString& teamId) const;
    // The statement data that retires an ignored team (from its verified row).
    JsonObject teamRetirement(const JsonObject& row) const;
    JsonObject verifiedApproval(const QString& proposalId) const;

    // --- Changes ---
    // Checks, signs, records and posts one statement; returns the server's answer unchanged.
    // `data` is not changed; `code` travels only in the posted body.
    QCoro::Task<JsonObject> mutate(QString operation, JsonObject data, QString code, ManagementMutation options = {});
    // The compact JSON text that pins what this device knows of the member now.
    QString identityBinding(const QString& identityId) const;
    // Reloads the members (unless `consent` is empty) and requires every binding to be current.
    QCoro::Task<> validateIdentityConsent(IdentityConsent consent);
    // Reloads and verifies the member directory and sharing policy.
    QCoro::Task<> refreshMembers();
    // Accepts the pending recovery-custody offer `grantId` addressed to this identity.
    QCoro::Task<> acceptRecovery(QString grantId);

    // The checks of mutate that read only memory.
    bool cutoverExempt(const QString& operation, const JsonObject& data) const;
    void requireJournalConsistency(const QString& operation, const JsonObject& data) const;
    bool directorySuspended(const QString& identityId) const;

private:
    OrganizationConnections& m_connections;
    OrganizationAccess& m_access;
};

namespace OrganizationSecurity {

// Accepts the recovery-custody offer `grant` (re-wrapping the offered key); the caller has made
// sure it is pending, active, addressed to this identity and carries "recovery". `access` is not
// owned.
QCoro::Task<> acceptRecoveryCustody(OrganizationConnections& connections, OrganizationAccess* access, JsonObject grant);

}  // namespace OrganizationSecurity

}  // namespace quorvane
