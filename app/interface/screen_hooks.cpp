#include "app/interface/screen_hooks.h"

#include "base/errors.h"
#include "app/core/vault_store.h"
#include "app/interface/editor/record_editor.h"
#include "app/interface/home_state.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/rotation/security_loop.h"
#include "app/sync/personal_sync.h"

#include <QPointer>

namespace quorvane {

namespace {

QCoro::Task<> shareWithoutSharingScreens(VaultHomeState& state, QString, QString, QString workspaceKey, bool)
{
    VaultStore& store = state.s();
    if (workspaceKey == QLatin1String("local") && !store.sampleMode())
        throw StateError(QString::fromUtf8("Finish personal server synchronization before sharing"));
    const OrganizationAccess* access =
        store.sampleMode() ? nullptr : store.organizationConnections().organization(workspaceKey);
    if (!access || !access->unlocked()) {
        state.toast(QString::fromUtf8("Connect and unlock the item’s server workspace before sharing"));
        co_return;
    }
    throw StateError(QString::fromUtf8("Sharing is not available in this version"));
}

QCoro::Task<> manageWithoutSharingScreens(VaultHomeState& state, QString workspaceKey, QString, QString)
{
    VaultStore& store = state.s();
    if (workspaceKey == QLatin1String("local")) {
        if (!store.personalSync().connected())
            throw StateError(QString::fromUtf8("Sign in to your personal hosting server first"));
    } else {
        const OrganizationAccess* access = store.organizationConnections().organization(workspaceKey);
        if (!access || !access->unlocked())
            throw StateError(QString::fromUtf8("Unlock this organization first"));
    }
    throw StateError(QString::fromUtf8("Sharing is not available in this version"));
}

// Background security work runs under the home screen's busy flag, so no user action runs beside
// it; a busy screen skips the turn.
QCoro::Task<> runUnderBusyFlag(QPointer<VaultHomeState> state, ExclusiveJob job)
{
    if (!state || state->busy)
        co_return;
    state->busy = true;
    std::exception_ptr failure;
    try {
        co_await job();
    } catch (...) {
        failure = std::current_exception();
    }
    if (state)
        state->busy = false;
    if (failure)
        std::rethrow_exception(failure);
}

// The interface is idle only while the home screen exists, runs no action and no dialog covers it.
void watchSecurityWork(VaultHomeState& state)
{
    const QPointer<VaultHomeState> guard(&state);
    OrganizationSecurity::startSecurityMonitoring(
        state.s().organizationConnections(),
        [guard] { return !guard || guard->busy || !guard->openDialogs().isEmpty(); },
        [guard](ExclusiveJob job) { return runUnderBusyFlag(guard, std::move(job)); });
}

QCoro::Task<> selectOrganization(VaultHomeState& state, OrganizationAccess* access)
{
    if (!access || !state.s().unlocked())
        co_return;
    const QString key = access->key();
    state.mutate([&state, key] {
        state.server(key);
        state.groupId.reset();
        state.recordId.reset();
        state.detailOpen = false;
        state.page = QString::fromUtf8("workspace");
    });
    if (!access->unlocked())
        co_return;
    // The workspace's records and groups join the store; the screens show them as they show the
    // personal vault's.
    std::optional<QString> failure;
    try {
        co_await state.s().loadWorkspace(key);
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    if (failure)
        state.toast(*failure);
    else if (const OrganizationAccess* opened = state.s().organizationConnections().organization(key);
             opened && !opened->personal())
        watchSecurityWork(state);
}

void openRecordEditor(VaultHomeState& state, std::optional<VaultRecord> record)
{
    // The flow reports its own refusals and failures; nothing waits for it.
    QCoro::Task<> editing = TypedRecords::editRecord(state, std::move(record));
    Q_UNUSED(editing);
}

}  // namespace

ScreenHooks& screenHooks()
{
    static ScreenHooks hooks{
        &openRecordEditor,
        &shareWithoutSharingScreens,
        &manageWithoutSharingScreens,
        &selectOrganization,
    };
    return hooks;
}

}  // namespace quorvane
