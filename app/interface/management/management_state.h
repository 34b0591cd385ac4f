#pragma once
// OrganizationManagementPageState: everything the management console of one organization session
// holds (reports, the filters and selection of its sections, its busy and error state), the load
// `refresh`, the one-action-at-a-time guard `run`, and the derived views every section reads.
// One state lives per organization key and session generation: a lock and a new unlock start a
// fresh one. It owns none of the shared objects it reads (the store, the organization registry,
// the organization's access). Interface thread only.

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "app/interface/management/admin_form.h"
#include "base/strict_json.h"

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;
class OrganizationManagementApi;
class VaultHomeState;
class VaultStore;

class OrganizationManagementPageState : public QObject {
    Q_OBJECT
public:
    // `home` and `org` are not owned; the console drops this state before either goes (see
    // organizationAdministrationPage). Nothing is loaded until `refresh` is called.
    OrganizationManagementPageState(VaultHomeState& home, OrganizationAccess& org, QObject* parent = nullptr);
    ~OrganizationManagementPageState() override;
    Q_DISABLE_COPY_MOVE(OrganizationManagementPageState)

    // --- Fields (sections change them inside `redraw`) -------------------------------------------
    JsonObject report;      // the administration report with "audit" and "incidents" added
    JsonObject governance;  // the governance report with its verified views
    QList<JsonObject> accessRows;
    QList<JsonObject> readinessResults;
    QString section = QStringLiteral("Overview");
    QString memberSearch;
    QString memberRole;
    QString memberStatus;
    QString memberVerification;
    QString memberTeam;
    QString memberActivity;
    QString memberSort = QStringLiteral("name");
    std::optional<QString> openMember;
    QString accessPerson;
    QString accessItem;
    QString auditSearch;
    QString auditOperation;
    QString auditFrom;     // YYYY-MM-DD
    QString auditThrough;  // YYYY-MM-DD
    int memberPage = 0;
    QStringList selection;  // identity IDs in the order chosen, each once
    bool loading = true;
    bool busy = false;
    std::optional<QString> error;
    std::optional<QString> rotationMessage;
    std::optional<QDateTime> fetchedAt;
    std::optional<QDateTime> accessFetchedAt;
    bool readinessTested = false;

    // --- Derived views (computed at each use) -------------------------------------------------------
    VaultHomeState& home() const { return m_home; }
    OrganizationAccess& org() const { return *m_org; }
    VaultStore& vault() const;
    OrganizationConnections& manager() const;
    OrganizationManagementApi api() const;
    // The organization key and session generation this state belongs to.
    QString identityKey() const { return m_identityKey; }
    bool owner() const;
    bool administrator() const;
    // Copies of the map rows under `key` of the report (of the governance report). Copying costs
    // about half a second for a report of 100,000 items: long lists show the report's own value
    // through ReportRowsModel instead.
    QList<JsonObject> rows(const QString& key) const;
    QList<JsonObject> governanceRows(const QString& key) const;
    QList<JsonObject> resources() const { return rows(QStringLiteral("resources")); }
    // The verified member list, each entry laid over the report's row of the same identity.
    QList<JsonObject> members() const;
    bool canManageMember(const QString& identityId) const;
    // Whether the server offers the capability an action's label needs.
    bool supports(const QString& label) const;
    // A wire time in local time as YYYY-MM-DD HH:MM:SS, or "No server activity recorded".
    QString time(const JsonValue& value) const;
    QString memberName(const JsonValue& identityId) const;
    QString resourceName(const QString& itemId) const;
    QString identityBinding(const QString& identityId) const;
    // The organization is still unlocked at this state's session generation.
    bool sessionAlive() const;

    // --- Operations ---------------------------------------------------------------------------------
    // Loads every report; a failure becomes `error`. Never fails.
    QCoro::Task<> refresh();
    // Runs `action` under the console's guard, which also holds the home screen's busy flag;
    // reloads after a success when `reload`. Does nothing while either is busy. Never fails.
    QCoro::Task<> run(std::function<QCoro::Task<>()> action, bool reload = true);
    // Shows `section`; clears the error and the open member.
    void move(const QString& section);
    // The confirmation dialog of a change of this organization (admin_form.h): the generations are
    // taken now and checked when the user confirms.
    QCoro::Task<std::optional<JsonObject>> form(QString title, QList<AdminField> fields, AdminFormOptions options = {});
    // Applies `change` and redraws the console.
    void redraw(const std::function<void()>& change);

Q_SIGNALS:
    void changed();

private:
    VaultHomeState& m_home;
    OrganizationAccess* m_org;
    qint64 m_generation;
    QString m_identityKey;
};

// The full text form of a failure as the console shows it ("Bad state: …" kept).
QString managementFailureText(const std::exception& failure);

}  // namespace quorvane
