/*
 * Drives pending key rotations from two timers, a steady poll and a short kick, which both end in
 * pollSecurityWork. A turn collects the workspaces that are due, then runs them one after another
 * as a single job handed to the interface's exclusive runner. Each one goes through
 * processSecurityRotations, which calls the rotation run and reports whether work is left; that
 * answer sets the workspace's backoff and next due time. A lock or a removed workspace can happen
 * during any wait, so the lock generation and the registry's hold on the workspace are checked
 * again before its state is touched. The incident snapshot stands apart: it replaces the stored
 * rotation job with one that covers all known items.
 */
#include "app/organization/rotation/security_loop.h"

#include "app/core/vault_store.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rotation/rotation_run.h"
#include "base/clock.h"
#include "base/errors.h"

#include <algorithm>

namespace quorvane {

namespace {

const QString kPending = QStringLiteral("pending");
const QString kWarnings = QStringLiteral("warnings");

// Encoding and decoding gives a value that shares nothing with the original, so later changes to
// the loaded resources cannot reach into a saved job.
JsonValue deepCopy(const JsonValue& value) { return strictJsonDecode(jsonEncode(value)); }

JsonArray warningsOf(const OrganizationAccess& access)
{
    const JsonValue warnings = access.trust ? access.trust->value(OrganizationRotation::kRotationWarnings) : JsonValue();
    return warnings.isList() ? warnings.toList() : JsonArray();
}

// The interval before the next turn for a backoff of 0 to 4: 30, 60, 120, 240, 300 seconds.
qint64 backoffSeconds(int backoff) { return std::min<qint64>(30LL << backoff, 300); }

// Whether the loop may run this workspace's work in the turn that starts now.
bool due(const OrganizationAccess& access, const QDateTime& now)
{
    // A workspace turned away here keeps its due time, so the next poll looks at it again without
    // any extra delay.
    if (access.personal() || !access.unlocked() || !access.vaultLoaded || access.vaultBusy() || access.configuringHello
        || access.unlocking || access.securityProcessing)
        return false;
    // Having no job does not rule a workspace out, since the rotation run can plan one itself.
    // Only an existing job that may not run in the background does.
    if (const JsonObject* job = OrganizationRotation::rotationJob(access); job && !OrganizationRotation::backgroundMayRotate(*job))
        return false;
    const std::shared_ptr<JsonObject>& authorization = access.authorization();
    if (!authorization || authorization->value(QStringLiteral("securityAutomation")) != JsonValue(true))
        return false;
    // A workspace without a due time has not had a turn yet or was never kicked, and counts as due
    // at once.
    return !access.securityDue || *access.securityDue <= now;
}

// The turn's job: each due workspace in order, while the registry and the workspace stay.
QCoro::Task<> runDueWork(OrganizationConnections* connections, std::vector<OrganizationAccess*> accesses,
                         qint64 lockGeneration)
{
    for (OrganizationAccess* access : accesses) {
        // The list was built before the exclusive run began, so a pointer may be stale by now. The
        // order matters: the registry is asked whether it still holds the workspace before the
        // pointer is followed. A failed check ends the whole turn, not just this workspace.
        if (connections->lockGeneration() != lockGeneration || !holdsWorkspace(*connections, access)
            || !access->unlocked())
            co_return;
        std::optional<QString> failure;
        bool pending = false;
        try {
            const JsonObject result = co_await OrganizationSecurity::processSecurityRotations(*connections, access, true);
            pending = result.value(kPending) == JsonValue(true);
        } catch (const std::exception& error) {
            failure = errorText(error);
        }
        // The same test again, because the rotation waited and the lines below write to the
        // workspace.
        if (connections->lockGeneration() != lockGeneration || !holdsWorkspace(*connections, access)
            || !access->unlocked())
            co_return;
        // Work left over counts like a failure. From 0, one such turn gives backoff 1 and a wait
        // of 60 seconds; four in a row give 4, where 480 seconds is cut to 300. One finished turn
        // goes back to 0 and 30 seconds.
        if (failure || pending)
            access->securityBackoff = std::min(access->securityBackoff + 1, OrganizationSecurity::kMaxSecurityBackoff);
        else
            access->securityBackoff = 0;
        if (failure) {
            const QString notice = QString::fromLatin1(OrganizationSecurity::kBackgroundPausedNotice) + *failure;
            if (!access->notices.contains(notice))
                access->notices.append(notice);
        }
        // Counted from the end of the run, so a long rotation still gets its full pause.
        access->securityDue = connections->store().clock().now().addSecs(backoffSeconds(access->securityBackoff));
        connections->refresh();
    }
}

// A timer's tick starts a turn; not awaited: a turn reports nothing, and the next tick starts the
// next one.
void startTurn(OrganizationConnections* registry)
{
    QCoro::Task<> turn = OrganizationSecurity::pollSecurityWork(*registry);
    Q_UNUSED(turn);
}

}  // namespace

void OrganizationSecurity::startSecurityMonitoring(OrganizationConnections& connections, std::function<bool()> isBusy,
                                                   std::function<QCoro::Task<>(ExclusiveJob)> runExclusive)
{
    // Set before the timer is checked, so a second call replaces the callbacks even when the poll
    // is already running.
    connections.setIsBusy(std::move(isBusy));
    connections.setRunExclusive(std::move(runExclusive));
    std::unique_ptr<QTimer>& timer = connections.securityTimer();
    if (timer && timer->isActive())
        return;
    timer = std::make_unique<QTimer>();
    timer->setInterval(kSecurityPollMs);
    OrganizationConnections* registry = &connections;
    // The timer is also the connection's context object, so destroying or replacing the timer ends
    // the connection and the captured registry pointer is no longer used by it.
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [registry] { startTurn(registry); });
    timer->start();
}

QCoro::Task<> OrganizationSecurity::pollSecurityWork(OrganizationConnections& connections)
{
    VaultStore& store = connections.store();
    // The running flag keeps a kick and a poll tick from starting two turns at once.
    if (!store.unlocked() || store.sampleMode() || connections.securityPollRunning())
        co_return;
    // The first call gets the callback and the second pair of brackets runs it, so a callback that
    // was not installed ends the turn. Nothing is lost when the interface is busy: the due times
    // stay, and a later poll picks the work up.
    if (!connections.isBusy() || connections.isBusy()() || !connections.runExclusive())
        co_return;
    const qint64 lockGeneration = connections.lockGeneration();
    const QDateTime now = store.clock().now();
    std::vector<OrganizationAccess*> dueAccesses;
    for (const auto& access : connections.organizations()) {
        if (due(*access, now))
            dueAccesses.push_back(access.get());
    }
    // Leaving here keeps the interface's exclusive run for turns that have work.
    if (dueAccesses.empty())
        co_return;

    // There is no wait between the check of this flag above and this line, so two turns cannot
    // both get past it.
    connections.setSecurityPollRunning(true);
    // The registry may be destroyed during the wait, so its lifetime is tested before the raw
    // pointer is used again. The runner is copied for a similar reason: installing new callbacks
    // meanwhile must not destroy the one that is running.
    const std::weak_ptr<const void> registryAlive = connections.lifetime();
    OrganizationConnections* registry = &connections;
    const std::function<QCoro::Task<>(ExclusiveJob)> runExclusive = connections.runExclusive();
    // Named before the wait: a temporary built inside the awaited call would be destroyed twice.
    ExclusiveJob job = [registry, dueAccesses, lockGeneration]() { return runDueWork(registry, dueAccesses, lockGeneration); };
    try {
        co_await runExclusive(std::move(job));
    } catch (...) {
        // A failure of the interface's exclusive run ends the turn without a notice.
    }
    if (!registryAlive.expired() && registry->lockGeneration() == lockGeneration)
        registry->setSecurityPollRunning(false);
}

QCoro::Task<JsonObject> OrganizationSecurity::processSecurityRotations(OrganizationConnections& connections,
                                                                       OrganizationAccess* access, bool background)
{
    const JsonObject* job = OrganizationRotation::rotationJob(*access);
    // Applies to background calls only. A call made by the user passes, which is how a paused job
    // is resumed.
    if (background && job && job->value(QStringLiteral("backgroundPaused")) == JsonValue(true))
        co_return JsonObject{{kPending, true},
                             {kWarnings, JsonArray{"Review the saved server refusal before manually resuming rotation."}}};
    if (access->securityProcessing || access->vaultBusy())
        co_return JsonObject{{kPending, true}, {kWarnings, JsonArray{"Organization work is already in progress"}}};
    // The run below is started without an authenticator code, so a job that may need one is turned
    // back here.
    if (job && job->contains(QStringLiteral("share")))
        co_return JsonObject{{kPending, true},
                             {kWarnings, JsonArray{"Finish the prepared share with a fresh authenticator code before "
                                                   "automatic work can resume"}}};

    const qint64 generation = access->generation;
    access->securityProcessing = true;
    std::exception_ptr failure;
    try {
        co_await OrganizationRotation::rotateSharedKeys(connections, access);
    } catch (...) {
        // The failure is held until the processing flag is cleared, then thrown on. The flag is
        // touched only while the registry holds this workspace in the same generation; otherwise
        // the pointer may be dead or the state belong to a later session.
        failure = std::current_exception();
    }
    if (holdsWorkspace(connections, access) && access->generation == generation)
        access->securityProcessing = false;
    if (failure)
        std::rethrow_exception(failure);
    // A run can end without failing and still leave its job behind with blocked items, so pending
    // is read from the job and not from the lack of an error.
    co_return JsonObject{{kPending, OrganizationRotation::rotationJob(*access) != nullptr},
                         {kWarnings, warningsOf(*access)},
                         {QStringLiteral("resources"), qint64(access->resources.size())}};
}

// Starting an active timer restarts it, so a burst becomes one turn: kicks at 0, 300 and 400 ms
// run at 900 ms. That turn is an ordinary poll, so other due workspaces run in it too. The backoff
// is left as it is.
void OrganizationSecurity::kickSecurityRotations(OrganizationConnections& connections, OrganizationAccess& access)
{
    access.securityDue = connections.store().clock().now();
    std::unique_ptr<QTimer>& timer = connections.kickTimer();
    if (!timer) {
        timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        timer->setInterval(kSecurityKickMs);
        OrganizationConnections* registry = &connections;
        QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [registry] { startTurn(registry); });
    }
    timer->start();
}

QCoro::Task<> OrganizationSecurity::prepareIncidentRotation(OrganizationConnections& connections,
                                                            OrganizationAccess* access)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    OrganizationVault::checkVault(connections, *access, lockGeneration, generation);
    // The catch below takes every failure, a lock included. This is why the workspace is guarded
    // once more after it: a lock still fails the call there, while any other failure only leaves
    // the notice.
    bool saved = false;
    try {
        co_await OrganizationTrust::loadTrust(connections, access);
        guardWorkspace(connections, access, lockGeneration, generation);
        // The rotation member is overwritten below, so a job in progress is first stored under a
        // new id. Without this its completed items and signed batch would be lost.
        if (const JsonObject* job = OrganizationRotation::rotationJob(*access)) {
            JsonObject interrupted = access->trust->value(OrganizationRotation::kInterruptedRotations).isObject()
                ? access->trust->value(OrganizationRotation::kInterruptedRotations).toObject()
                : JsonObject();
            interrupted.insert(newId(), *job);
            access->trust->insert(OrganizationRotation::kInterruptedRotations, interrupted);
        }
        // Starts from the remembered resources and lays the loaded ones over them, so an item in
        // both takes its loaded form and one that is only remembered still gets into the snapshot.
        const JsonValue remembered = access->trust->value(QStringLiteral("resources"));
        JsonObject source = remembered.isObject() ? remembered.toObject() : JsonObject();
        for (const auto& [id, resource] : access->resources)
            source.insert(id, resource);
        access->trust->insert(OrganizationRotation::kRotation,
                              JsonObject{{QStringLiteral("source"), deepCopy(source)},
                                         {QStringLiteral("sourceGrants"), deepCopy(access->grants)},
                                         {QStringLiteral("completed"), JsonObject()},
                                         {QStringLiteral("force"), false},
                                         {QStringLiteral("incident"), true}});
        co_await OrganizationTrust::saveTrust(connections, access);
        saved = true;
    } catch (...) {
    }
    if (saved)
        co_return;
    guardWorkspace(connections, access, lockGeneration, generation);
    access->notices.append(QStringLiteral("Containment can proceed. A local recovery snapshot could not be saved; use "
                                          "another synchronized custodian device for any blocked rotation."));
}

}  // namespace quorvane
