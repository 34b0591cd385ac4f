/*
 * Loads the reports of one organization session, keeps them as fields, and derives from them what
 * the console's sections draw and allow. `refresh` replaces the reports in one step once they have
 * all loaded, and `redraw` applies a change and then emits `changed`, so listeners read finished
 * values. `run` wraps an action with the busy flags of the console and the home screen and, on
 * request, ends with `refresh`. `form` binds a confirmation dialog to the lock and session
 * generations current when it opens. Code after a wait tests a guarded pointer first, because the
 * state can be destroyed while a coroutine is suspended.
 */
#include "app/interface/management/management_state.h"

#include <array>

#include "app/core/vault_store.h"
#include "app/interface/home_state.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/management/organization_management_api.h"
#include "app/organization/rules/local_exclusions.h"
#include "base/clock.h"
#include "base/errors.h"

namespace quorvane {

namespace {

const QString kIdentityId = QStringLiteral("identityId");

// The prefixes are compared with button labels by case-sensitive text, so rewording a label can
// silently move its action to another capability or to none.
struct CapabilityPrefixes {
    const char* capability;
    std::initializer_list<const char*> prefixes;
};

// The first list that holds a prefix of an action's label decides which capability it needs.
const std::array<CapabilityPrefixes, 3> kCapabilityPrefixes{{
    {"securityActions",
     {"Suspend ", "Mark compromised", "Start offboarding", "Restore account", "End session", "End organization", "Block",
      "Close incident", "Update credential task", "Revoke access", "Confirm organization",
      "Restore resource ownership"}},
    {"recoveryCustody",
     {"Enroll recovery", "Accept custody", "Revoke custody", "Process pending", "Run / retry", "Resume recovery"}},
    {"governanceActions",
     {"Create team", "Edit team", "Delete team", "Create permission", "Edit template", "Delete template",
      "Start access", "Attest", "Add / update attestation", "Complete review", "Edit policies", "Propose sensitive",
      "Approve", "Reject", "Execute approved"}},
}};

// Takes the rows by value, so a caller that passes them with `std::move` has them moved into the
// list, not copied.
JsonArray listOf(QList<JsonObject> rows)
{
    JsonArray list;
    list.reserve(rows.size());
    for (JsonObject& row : rows)
        list.append(std::move(row));
    return list;
}

// The member entry of `identityId` in `members`, read in place: the list can hold thousands of
// members and is asked once per drawn row.
const JsonObject* memberEntry(const JsonArray& members, const QString& identityId)
{
    // The result points into `members`: the caller must keep that list alive and unchanged while
    // it uses the pointer. Null means that no entry has this identity; entries that are not
    // objects or have no text ID are passed over.
    for (const JsonValue& member : members) {
        if (!member.isObject())
            continue;
        const JsonValue id = member.toObject().value(kIdentityId);
        if (id.isText() && id.toText() == identityId)
            return &member.toObject();
    }
    return nullptr;
}

}  // namespace

QString managementFailureText(const std::exception& failure)
{
    return errorText(failure);
}

// The generation is copied here and later compared with the access's current one, which is how a
// new session is told from this one. A key "k" at generation 4 gives the identity key "k/4".
OrganizationManagementPageState::OrganizationManagementPageState(VaultHomeState& home, OrganizationAccess& org,
                                                                 QObject* parent)
    : QObject(parent),
      m_home(home),
      m_org(&org),
      m_generation(org.generation),
      m_identityKey(org.key() + QLatin1Char('/') + QString::number(org.generation))
{
}

OrganizationManagementPageState::~OrganizationManagementPageState() = default;

VaultStore& OrganizationManagementPageState::vault() const
{
    return m_home.s();
}

OrganizationConnections& OrganizationManagementPageState::manager() const
{
    return vault().organizationConnections();
}

// Builds a new API object at each call. A caller that awaits one of its changes must hold the
// object in its own frame until the change ends.
OrganizationManagementApi OrganizationManagementPageState::api() const
{
    return OrganizationManagementApi(manager(), *m_org);
}

// The order of the tests matters: the registry is asked about the pointer before anything is read
// through it, and `&&` stops there if the access is gone.
bool OrganizationManagementPageState::sessionAlive() const
{
    // The access may have left the registry (its server forgotten) while this state waited.
    return vault().unlocked() && holdsWorkspace(manager(), m_org) && m_org->generation == m_generation &&
           m_org->unlocked();
}

// Asks about the identity of this session itself, not about the member being shown.
bool OrganizationManagementPageState::owner() const
{
    return m_org->activeOwners.contains(OrganizationSharing::identityId(manager(), *m_org));
}

// An active owner counts as an administrator too, so callers need one test for rights that both
// roles have.
bool OrganizationManagementPageState::administrator() const
{
    return owner() || m_org->activeAdministrators.contains(OrganizationSharing::identityId(manager(), *m_org));
}

QList<JsonObject> OrganizationManagementPageState::rows(const QString& key) const
{
    return managementRows(report.value(key));
}

QList<JsonObject> OrganizationManagementPageState::governanceRows(const QString& key) const
{
    return managementRows(governance.value(key));
}

QList<JsonObject> OrganizationManagementPageState::members() const
{
    // Indexes the report by identity so that the loop below needs one lookup per member. If the
    // report repeats an identity, the later row replaces the earlier one; rows without a text ID
    // are dropped.
    QHash<QString, JsonObject> reported;
    for (JsonObject& row : rows(QStringLiteral("members"))) {
        const JsonValue id = row.value(kIdentityId);
        if (id.isText())
            reported.insert(id.toText(), std::move(row));
    }
    const QList<JsonObject> teams = governanceRows(QStringLiteral("teams"));
    QList<JsonObject> members;
    // The organization's own member list decides who appears. An identity found just in the report
    // yields no row, and a member missing from the report still gets one.
    for (const JsonObject& entry : managementRows(m_org->members)) {
        const QString identityId = entry.value(kIdentityId).textOr();
        const auto found = reported.constFind(identityId);
        const JsonObject serverRow = found == reported.constEnd() ? JsonObject() : *found;
        // Starts from the report's row, so the entry's values overwrite it key by key: a reported
        // role "member" under an entry with "admin" ends as "admin", while keys that only the
        // report has survive.
        JsonObject member = serverRow;
        for (const auto& [key, value] : entry)
            member.insert(key, value);
        // These flags are set after the merge, so a key of the same name in either source cannot
        // stand in for them. "suspended" takes the computed value, and the entry's own flag is
        // kept apart as "directorySuspended", read from `entry` because `member` has just been
        // overwritten.
        member.insert(QStringLiteral("organizationVerified"), m_org->verifiedMembers.contains(identityId));
        member.insert(QStringLiteral("suspended"), OrganizationSecurity::memberSuspended(*m_org, identityId));
        member.insert(QStringLiteral("directorySuspended"), entry.value(QStringLiteral("suspended")) == JsonValue(true));
        member.insert(QStringLiteral("serverSuspended"),
                      serverRow.value(QStringLiteral("serverSuspended")) == JsonValue(true));
        // Deleted teams are skipped, and a team whose "memberIds" is not a list adds nothing.
        JsonArray teamIds;
        for (const JsonObject& team : teams) {
            if (team.value(QStringLiteral("deleted")) == JsonValue(true))
                continue;
            const JsonValue memberIds = team.value(QStringLiteral("memberIds"));
            if (memberIds.isList() && memberIds.toList().contains(JsonValue(identityId)))
                teamIds.append(team.value(QStringLiteral("id")));
        }
        member.insert(QStringLiteral("teamIds"), teamIds);
        members.append(std::move(member));
    }
    return members;
}

// Needs administrator rights and a target in the member list. An owner may then manage any such
// member, including other owners, while an administrator is refused for owners and administrators.
bool OrganizationManagementPageState::canManageMember(const QString& identityId) const
{
    if (!administrator())
        return false;
    const JsonObject* entry = memberEntry(m_org->members, identityId);
    if (!entry)
        return false;
    if (owner())
        return true;
    // The role as the console's member row holds it: the verified entry's, else the report's.
    const QString roleKey = QStringLiteral("role");
    JsonValue role = entry->value(roleKey);
    // The test is for the key, not for a usable value: an entry that has a role key is final, and
    // the report is asked just when the key is missing.
    if (!entry->contains(roleKey)) {
        const JsonValue reported = report.value(QStringLiteral("members"));
        const JsonObject* row = reported.isList() ? memberEntry(reported.toList(), identityId) : nullptr;
        role = row ? row->value(roleKey) : JsonValue();
    }
    const QString text = role.textOr();
    return text != QLatin1String("owner") && text != QLatin1String("admin");
}

// "Suspend 3 selected" starts with "Suspend ", so it needs "securityActions" to be exactly true in
// the report; a missing capability map refuses it. "Invite member" matches no prefix and is
// allowed whatever the report says.
bool OrganizationManagementPageState::supports(const QString& label) const
{
    const JsonValue capabilities = report.value(QStringLiteral("capabilities"));
    for (const CapabilityPrefixes& family : kCapabilityPrefixes)
        for (const char* prefix : family.prefixes)
            if (label.startsWith(QLatin1String(prefix)))
                return capabilities.isObject() &&
                       capabilities.toObject().value(QLatin1String(family.capability)) == JsonValue(true);
    return true;
}

QString OrganizationManagementPageState::time(const JsonValue& value) const
{
    const std::optional<QDateTime> instant = managementInstant(value);
    if (!instant)
        return QStringLiteral("No server activity recorded");
    return instant->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// A value that is not text is shown in its JSON form, and an identity without an entry is shown as
// the ID itself.
QString OrganizationManagementPageState::memberName(const JsonValue& identityId) const
{
    const QString text = identityId.isText() ? identityId.toText() : jsonEncode(identityId);
    const JsonObject* entry = memberEntry(m_org->members, text);
    return entry ? VaultHomeState::organizationMemberLabel({*entry}, text) : text;
}

// Records are searched before groups, and both must belong to this organization's key, so an item
// with the same ID under another server does not lend its name.
QString OrganizationManagementPageState::resourceName(const QString& itemId) const
{
    const QString key = m_org->key();
    for (const VaultRecord& record : vault().records)
        if (record.id == itemId && record.server == key)
            return record.title;
    for (const VaultGroup& group : vault().groups)
        if (group.id == itemId && group.server == key)
            return group.name;
    return QStringLiteral("Encrypted item · ") + itemId;
}

QString OrganizationManagementPageState::identityBinding(const QString& identityId) const
{
    return api().identityBinding(identityId);
}

// The signal follows the change, so slots see the new values. Fields that belong together should
// change in one call: each call emits once, and two calls would let a slot see the state between
// them.
void OrganizationManagementPageState::redraw(const std::function<void()>& change)
{
    change();
    Q_EMIT changed();
}

// Filters, page number and selection are left alone, so a return to a section finds them as they
// were.
void OrganizationManagementPageState::move(const QString& name)
{
    redraw([&] {
        section = name;
        error.reset();
        openMember.reset();
    });
}

QCoro::Task<> OrganizationManagementPageState::refresh()
{
    QPointer<OrganizationManagementPageState> self(this);
    if (!sessionAlive())
        co_return;
    redraw([this] {
        loading = true;
        error.reset();
    });
    // From here until `self` is tested, the code uses these locals and not the members, since the
    // state may be gone after any wait.
    OrganizationConnections& connections = manager();
    OrganizationAccess* access = m_org;
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = m_generation;
    std::optional<QString> failure;
    try {
        OrganizationManagementApi reader(connections, *access);
        co_await reader.refreshMembers();
        // The guard is repeated after later waits too. It throws when the session captured above
        // no longer holds, which ends the load in the handlers below before any field is replaced.
        guardWorkspace(connections, access, lockGeneration, generation);
        // Both are awaited whatever the first one does, so no failure is left unobserved.
        QCoro::Task<JsonObject> reportRead = reader.report();
        QCoro::Task<JsonObject> governanceRead = reader.governance();
        std::optional<JsonObject> fetched;
        std::exception_ptr reportFailure;
        try {
            fetched = co_await std::move(reportRead);
        } catch (...) {
            reportFailure = std::current_exception();
        }
        // If both reads fail, this one throws first, so the governance failure is the one shown
        // and the report's is dropped.
        JsonObject verifiedGovernance = co_await std::move(governanceRead);
        if (reportFailure)
            std::rethrow_exception(reportFailure);
        guardWorkspace(connections, access, lockGeneration, generation);
        QList<JsonObject> audit = co_await reader.audit();
        guardWorkspace(connections, access, lockGeneration, generation);
        QList<JsonObject> incidents = co_await reader.incidents();
        guardWorkspace(connections, access, lockGeneration, generation);
        if (!self)
            co_return;
        // `fetched` holds a value here, because a failed report read was rethrown above.
        JsonObject next = std::move(*fetched);
        next.insert(QStringLiteral("audit"), listOf(std::move(audit)));
        next.insert(QStringLiteral("incidents"), listOf(std::move(incidents)));
        // No report field is touched before this point, so a load that fails midway leaves the
        // previous reports on screen next to the error.
        self->redraw([&] {
            report = std::move(next);
            governance = std::move(verifiedGovernance);
            fetchedAt = m_home.clock().now().toLocalTime();
            // `members()` already reads the reports assigned just above. A member who was selected
            // and has since been suspended or removed therefore leaves the selection.
            QSet<QString> active;
            for (const JsonObject& member : members())
                if (managementMemberStatus(member) == QLatin1String("active"))
                    active.insert(member.value(kIdentityId).textOr());
            selection.removeIf([&](const QString& identityId) { return !active.contains(identityId); });
        });
    } catch (const std::exception& thrown) {
        failure = managementFailureText(thrown);
    } catch (...) {
        failure = QStringLiteral("Unexpected failure");
    }
    if (!self)
        co_return;
    // Runs after success and failure alike, so `loading` is cleared whenever the state still
    // exists.
    self->redraw([&] {
        if (failure)
            error = failure;
        loading = false;
    });
}

QCoro::Task<> OrganizationManagementPageState::run(std::function<QCoro::Task<>()> action, bool reload)
{
    QPointer<OrganizationManagementPageState> self(this);
    // The home screen and this state can go away independently during the action, so each has its
    // own guarded pointer.
    QPointer<VaultHomeState> home(&m_home);
    // A call made while something else is busy is dropped, not queued, and the caller gets no sign
    // of it. One that needs to know must let the action itself record that it ran.
    if (busy || m_home.busy || !sessionAlive())
        co_return;
    // No other action of the home screen starts while a console action runs.
    m_home.mutate([this] { m_home.busy = true; });
    redraw([this] {
        busy = true;
        error.reset();
    });
    bool succeeded = false;
    std::optional<QString> failure;
    try {
        // `action` is a parameter held in this coroutine's frame, so what it captured stays alive
        // until the wait ends.
        co_await action();
        succeeded = true;
    } catch (const std::exception& thrown) {
        failure = managementFailureText(thrown);
    } catch (...) {
        failure = QStringLiteral("Unexpected failure");
    }
    // The reload runs while both busy flags are still set, so no second action slips in between a
    // change and the data that shows it.
    if (succeeded && reload && self && self->sessionAlive())
        co_await self->refresh();
    if (self)
        self->redraw([&] {
            // Assigned only on a failure of the action: after a success, `error` may hold what the
            // reload reported and must stay.
            if (failure)
                self->error = failure;
            self->busy = false;
        });
    // Stands outside the test of `self`: if the console has gone meanwhile, the home screen must
    // still be released or it would stay busy.
    if (home)
        home->mutate([&] { home->busy = false; });
}

QCoro::Task<std::optional<JsonObject>> OrganizationManagementPageState::form(QString title, QList<AdminField> fields,
                                                                             AdminFormOptions options)
{
    // The callbacks below capture these pointers and numbers and not `this`, so they do not depend
    // on the state outliving the dialog.
    OrganizationConnections* connections = &manager();
    OrganizationAccess* access = m_org;
    const qint64 lockGeneration = connections->lockGeneration();
    const qint64 generation = access->generation;
    AdminFormSession session;
    session.check = [connections, access, lockGeneration, generation] {
        guardWorkspace(*connections, access, lockGeneration, generation);
    };
    // Neither reads an access that left the registry while the dialog was open.
    session.binding = [connections, access](const QString& identityId) {
        return holdsWorkspace(*connections, access) ? OrganizationManagementApi(*connections, *access).identityBinding(identityId)
                                                    : QString();
    };
    session.verifiedMembers = [connections, access] {
        return holdsWorkspace(*connections, access) ? access->verifiedMembers : QSet<QString>();
    };
    QCoro::Task<std::optional<JsonObject>> shown =
        adminForm(m_home, std::move(session), std::move(title), std::move(fields), std::move(options));
    co_return co_await std::move(shown);
}

}  // namespace quorvane
