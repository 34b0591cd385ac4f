/*
 * Saves rows of the administration console as a CSV file after two waits for the user, a
 * confirmation form and a save dialog. The lock and access generations are read before the first
 * wait, and guardWorkspace gets that same pair after each one, so the write is reached only past
 * the second check. Objects may go away during a wait, which is why the page state and home are
 * also held by guarded pointers.
 */
#include "app/interface/management/management_export.h"

#include <QPointer>
#include <QSaveFile>

#include "app/interface/home_state.h"
#include "app/interface/management/management_csv.h"
#include "app/interface/management/management_state.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/workspace_guards.h"
#include "base/clock.h"
#include "base/errors.h"

namespace quorvane {

void writeAdministrationCsv(const QString& path, const QString& text)
{
    // The path is the dialog's, exactly: no extension is added to it.
    QSaveFile file(path);
    // The written count is compared in bytes, not characters: "é" is one character and two bytes.
    // QSaveFile writes to a temporary file until commit(), so a failed open or a short write
    // leaves an existing file as it was.
    const QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw StateError(file.errorString());
}

// The rows, columns and kind are taken by value, so the coroutine frame keeps them through both
// dialogs; `state` is a reference and is not touched after the first wait.
QCoro::Task<> exportAdministrationCsv(OrganizationManagementPageState& state, QString kind, QList<JsonObject> rows,
                                      QStringList columns)
{
    QPointer<OrganizationManagementPageState> self(&state);
    VaultHomeState* home = &state.home();
    QPointer<VaultHomeState> homeAlive(home);
    OrganizationConnections* connections = &state.manager();
    OrganizationAccess* access = &state.org();
    const qint64 lockGeneration = connections->lockGeneration();
    const qint64 generation = access->generation;

    AdminFormOptions options;
    options.confirm = QStringLiteral("Choose file");
    options.description = QStringLiteral(
        "This CSV contains organizational identities and access metadata, with no password values. Save it to a "
        "location approved by your organization.");
    options.mfa = false;
    QCoro::Task<std::optional<JsonObject>> asked =
        state.form(QStringLiteral("Export administration metadata"), {}, options);
    const std::optional<JsonObject> confirmed = co_await std::move(asked);
    if (!confirmed || !homeAlive)
        co_return;
    guardWorkspace(*connections, access, lockGeneration, generation);

    const QString suggested = managementCsvFileName(kind, home->clock().now().toLocalTime().date());
    QCoro::Task<std::optional<QString>> choosing = home->saveFileDialog(
        QStringLiteral("Export administration metadata"), suggested, QStringLiteral("CSV metadata (*.csv)"));
    const std::optional<QString> path = co_await std::move(choosing);
    if (!homeAlive)
        co_return;
    // Checked whether or not a place was chosen: a lock meanwhile is reported, not swallowed.
    guardWorkspace(*connections, access, lockGeneration, generation);
    if (!path || path->isEmpty())
        co_return;
    writeAdministrationCsv(*path, managementCsv(columns, rows));
    if (self)
        home->toast(QStringLiteral("Administration metadata exported"));
}

}  // namespace quorvane
