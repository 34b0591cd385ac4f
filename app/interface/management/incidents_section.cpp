/*
 * Shows security incidents as cards and turns the user's decisions on them into signed statements.
 * Page and card builders read the console state and give each button a weak pointer to that state
 * plus copies of the records it acts on. The button's coroutine opens a form, waits for the
 * answer, checks that the state still exists and sends through signChange. Key rotation on this
 * device takes another path: it goes through the console's run directly and leaves its outcome in
 * rotationMessage. Saved rotation progress is read from the trust document, not from the incident
 * rows.
 */
#include "app/interface/management/incidents_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/interface/design.h"
#include "app/interface/management/governance_actions.h"
#include "app/interface/management/management_page.h"
#include "app/interface/management/management_sections.h"
#include "app/interface/management/members_section.h"
#include "app/interface/management/section_parts.h"
#include "app/interface/pages/flow_layout.h"
#include "app/interface/record_icons.h"
#include "app/organization/authority/governance_approvals.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rotation/security_loop.h"

namespace quorvane {

namespace {

using State = OrganizationManagementPageState;
using SectionParts::line;
const auto shown = &SectionParts::text;

const QString kIncidentPath = QStringLiteral("/v1/organizations/incident-update");
const QString kMemberSecurityPath = QStringLiteral("/v1/organizations/member-security");
const QString kIdentityId = QStringLiteral("identityId");
const QString kServer = QStringLiteral("server");

// Just the exact text "closed" counts. An incident with a missing or unfamiliar status is treated
// as open, so it keeps its amber tag and its actions stay available to those with the role.
bool closed(const JsonObject& incident)
{
    return incident.value(QStringLiteral("status")) == JsonValue(QStringLiteral("closed"));
}

// The source decides three things in this section: which role may change the incident, whether the
// containment step is offered, and which warning the closing form shows.
bool serverSourced(const JsonObject& incident)
{
    return incident.value(QStringLiteral("source")) == JsonValue(kServer);
}

// Who may update and close an incident: an owner, or an administrator unless the server opened it.
bool mayChange(const State& state, const JsonObject& incident)
{
    // The closed test comes first, so no role can change an incident once it is closed.
    return !closed(incident) && (serverSourced(incident) ? state.owner() : state.administrator());
}


QList<JsonObject> tasksOf(const JsonObject& incident)
{
    return managementRows(incident.value(QStringLiteral("items")));
}

// Runs inside the console's run, started by runRotations. The pointer is a by-value parameter, so
// the coroutine's own frame keeps it across the wait and can tell afterwards whether the page is
// still there.
QCoro::Task<> rotationStep(QPointer<State> state)
{
    QCoro::Task<JsonObject> processed = OrganizationSecurity::processSecurityRotations(state->manager(), &state->org());
    const JsonObject result = co_await std::move(processed);
    // The state may have been destroyed while the rotations were processed; nothing below may
    // touch it in that case.
    if (!state)
        co_return;
    QString message;
    // Just a literal true means work is left. A missing or differently typed "pending" leads to
    // the other message, which speaks for this client alone and not for the organization.
    if (result.value(QStringLiteral("pending")) == JsonValue(true)) {
        QStringList warnings;
        // Anything but a list is read as no warnings, so the message then ends after its first
        // sentence.
        for (const JsonValue& warning : result.value(QStringLiteral("warnings")).isList()
                                            ? result.value(QStringLiteral("warnings")).toList()
                                            : JsonArray())
            warnings.append(warning.textOr());
        message = QStringLiteral("Rotation work remains queued or blocked. ") + warnings.join(QLatin1Char(' '));
    } else {
        message = QStringLiteral("This client has no remaining rotation job. Review the server incident items for "
                                 "organization-wide completion.");
    }
    state->redraw([&] { state->rotationMessage = message; });
}

Tag* tag(const QString& text, QRgb colour)
{
    return new Tag(text, QColor::fromRgba(colour));
}

// Builds the part of an incident card that covers one affected resource. The key's rotation and
// the external credential are tracked separately, because a rotated key does not replace a
// password or token kept in another service.
QWidget* taskBlock(State& state, const JsonObject& incident, const JsonObject& task)
{
    QPointer<State> target(&state);
    const QString resourceId = shown(task.value(QStringLiteral("resourceId")));
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("incident-task-") + resourceId);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 6, 0, 6);
    layout->setSpacing(4);
    layout->addWidget(line(state.resourceName(resourceId), TextStyle::TitleMedium));
    layout->addWidget(SectionParts::selectable(resourceId));
    auto* tags = new QWidget(block);
    auto* tagRow = new QHBoxLayout(tags);
    tagRow->setContentsMargins(0, 0, 0, 0);
    tagRow->addWidget(tag(QStringLiteral("Key: ") + shown(task.value(QStringLiteral("rotationStatus"))), kJade));
    const QString credential = shown(task.value(QStringLiteral("credentialStatus")));
    // Amber marks exactly "pending", the one status that still asks for work; both "replaced" and
    // "not-required" come out in jade.
    tagRow->addWidget(tag(QStringLiteral("Credential: ") + credential, credential == QLatin1String("pending") ? kAmber : kJade));
    tagRow->addStretch(1);
    layout->addWidget(tags);
    const JsonValue assignee = task.value(QStringLiteral("assigneeId"));
    // With exposed epoch 3, target epoch 4 and a null assignee this reads "Exposed key 3 → target
    // 4 · Assigned to Nobody". Null is also what updateIncident sends when "Unassigned" is chosen.
    QString detail = QStringLiteral("Exposed key ") + shown(task.value(QStringLiteral("exposedEpoch"))) +
                     QStringLiteral(" → target ") + shown(task.value(QStringLiteral("targetEpoch"))) +
                     QStringLiteral(" · Assigned to ") + (assignee.isNull() ? QStringLiteral("Nobody") : state.memberName(assignee));
    if (!task.value(QStringLiteral("note")).isNull())
        detail += QLatin1Char('\n') + shown(task.value(QStringLiteral("note")));
    QLabel* summary = line(detail, TextStyle::Small);
    summary->setObjectName(QStringLiteral("incident-task-summary"));
    layout->addWidget(summary);
    // The closure owns copies of the incident and the task, so a click works on the records as
    // they were drawn, including the revision that updateIncident sends. If the state is gone,
    // target.data() is null and updateIncident returns at once.
    layout->addWidget(ManagementBlocks::action(
                          state, QStringLiteral("Update credential task"),
                          [target, incident, task] { ManagementIncidents::updateIncident(target.data(), incident, task); },
                          {.enabled = mayChange(state, incident), .icon = symbolIcon(Symbol::Pencil)}),
                      0, Qt::AlignLeft);
    return block;
}

// Puts one incident together from top to bottom: status and time, identifiers, reason, the
// containment step where it applies, the tasks, and the closing button. The children have no
// parent until ManagementBlocks::card receives them.
QWidget* incidentCard(State& state, const JsonObject& incident)
{
    QPointer<State> target(&state);
    const QString id = shown(incident.value(QStringLiteral("id")));
    QList<QWidget*> children;
    auto* status = new QWidget;
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(8);
    Tag* statusTag = tag(shown(incident.value(QStringLiteral("status"))), closed(incident) ? kJade : kAmber);
    statusTag->setObjectName(QStringLiteral("incident-status"));
    statusRow->addWidget(statusTag);
    statusRow->addWidget(SectionParts::rowLine(state.time(incident.value(QStringLiteral("created"))), TextStyle::Small));
    statusRow->addStretch(1);
    children.append(status);
    children.append(SectionParts::selectable(QStringLiteral("Incident: ") + id + QStringLiteral("\nIdentity: ") +
                                             shown(incident.value(kIdentityId))));
    children.append(line(shown(incident.value(QStringLiteral("reason"))), TextStyle::Small));
    // A block started by the server still needs a signed statement from the organization, so this
    // step shows while such an incident is open. Other roles see the button too, but it is enabled
    // for an owner alone.
    if (serverSourced(incident) && !closed(incident)) {
        children.append(new Notice(QStringLiteral("Server containment awaits organization-owner confirmation before "
                                                  "cryptographic exclusion can proceed."),
                                   QColor::fromRgba(kAmber)));
        children.append(ManagementBlocks::action(
            state, QStringLiteral("Confirm organization containment"),
            [target, incident] { ManagementIncidents::adoptServerIncident(target.data(), incident); },
            {.enabled = state.owner(), .icon = symbolIcon(Symbol::LockClosed)}));
    }
    for (const JsonObject& task : tasksOf(incident))
        children.append(taskBlock(state, incident, task));
    // The button depends on role and status, not on the tasks above it: a task that is still
    // pending does not disable it here. The closing form states what has to be resolved first.
    children.append(ManagementBlocks::action(
        state, QStringLiteral("Close incident"),
        [target, incident] { ManagementIncidents::closeIncident(target.data(), incident); },
        {.enabled = mayChange(state, incident), .icon = symbolIcon(Symbol::Check)}));
    QWidget* card = ManagementBlocks::card(shown(incident.value(QStringLiteral("kind"))) + QStringLiteral(" · ") +
                                               state.memberName(incident.value(kIdentityId)),
                                           children);
    card->setObjectName(QStringLiteral("incident-") + id);
    return card;
}

// Gives no value when there is no trust document or when the entry is not an object, so callers
// can treat a missing and a malformed entry alike.
std::optional<JsonObject> trustMap(const State& state, const QString& key)
{
    if (!state.org().trust)
        return std::nullopt;
    const JsonValue value = state.org().trust->value(key);
    return value.isObject() ? std::optional<JsonObject>(value.toObject()) : std::nullopt;
}

}  // namespace

void installIncidentsSection(ManagementSections& sections)
{
    // Registers by function pointer, and the key must match the section's name in the console. The
    // rotation card gets a slot of its own because it is also shown outside this page.
    sections.pages.insert(QStringLiteral("Incidents"), &ManagementIncidents::incidentsPage);
    sections.localRotationStatus = &ManagementIncidents::localRotationStatus;
}

namespace ManagementIncidents {

// Builds a fresh widget tree from the current rows on each call and returns it without a parent.
// The closures hold a QPointer rather than the reference, since a click can come after the state
// has been destroyed.
QWidget* incidentsPage(OrganizationManagementPageState& state)
{
    QPointer<State> target(&state);
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("incidents-section"));
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* buttons = new QWidget(column);
    auto* flow = new FlowLayout(8, 8, buttons);
    flow->addWidget(ManagementBlocks::action(
        state, QStringLiteral("Run / retry key rotations"), [target] { runRotations(target.data()); },
        {.icon = symbolIcon(Symbol::Key)}));
    // Containing a member who has no incident yet starts in the Members section, so this button
    // just moves there. It captures no incident and signs nothing.
    flow->addWidget(ManagementBlocks::action(state, QStringLiteral("Select member for containment"), [target] {
        if (target)
            target->move(QStringLiteral("Members"));
    }));
    layout->addWidget(buttons);
    layout->addWidget(ManagementBlocks::caption(
        QStringLiteral("Keep an authorized custodian client unlocked to process queued rotations. Blocked jobs remain "
                       "open until a usable key is available. External credentials must be replaced in their actual "
                       "services.")));
    const QList<JsonObject> incidents = state.rows(QStringLiteral("incidents"));
    if (incidents.isEmpty())
        layout->addWidget(ManagementBlocks::emptyState(QStringLiteral("No security incidents or offboarding cases.")));
    for (const JsonObject& incident : incidents)
        layout->addWidget(incidentCard(state, incident));
    layout->addStretch(1);
    return column;
}

// A rotation in progress takes precedence over the status kept from the last one. When neither is
// recorded the result is null, so the caller must check it before adding it to a layout.
QWidget* localRotationStatus(OrganizationManagementPageState& state)
{
    std::optional<JsonObject> job = trustMap(state, QStringLiteral("rotation"));
    if (!job)
        job = trustMap(state, QStringLiteral("lastRotationStatus"));
    if (!job)
        return nullptr;
    // Fills in for fields the saved job lacks. A job with just a totalCount of 5 reads "0 of 5
    // items committed · 0 attempts", and without that count the total appears as "?" rather than
    // as a misleading zero.
    const auto orText = [&](const char* key, const QString& fallback) {
        const JsonValue value = job->value(QLatin1String(key));
        return value.isNull() ? fallback : shown(value);
    };
    QList<QWidget*> children;
    QLabel* stateLine = line(QStringLiteral("Last recorded state: ") + orText("state", QStringLiteral("queued")), TextStyle::Body);
    stateLine->setObjectName(QStringLiteral("rotation-state"));
    children.append(stateLine);
    QLabel* counts = line(orText("completedCount", QStringLiteral("0")) + QStringLiteral(" of ") +
                              orText("totalCount", QStringLiteral("?")) + QStringLiteral(" items committed · ") +
                              orText("attempts", QStringLiteral("0")) + QStringLiteral(" attempts · Updated ") +
                              state.time(job->value(QStringLiteral("lastUpdatedAt"))),
                          TextStyle::Small);
    counts->setObjectName(QStringLiteral("rotation-counts"));
    children.append(counts);
    if (!job->value(QStringLiteral("lastError")).isNull()) {
        auto* failure = new Notice(shown(job->value(QStringLiteral("lastError"))), QColor::fromRgba(kRed));
        failure->setObjectName(QStringLiteral("rotation-error"));
        children.append(failure);
    }
    // Reading through trust needs no test here: a job was found, and trustMap finds one only when
    // trust is set. The warnings sit beside the job in the trust document, not inside it.
    const JsonValue warnings = state.org().trust->value(QStringLiteral("rotationWarnings"));
    if (warnings.isList())
        for (const JsonValue& warning : warnings.toList())
            children.append(line(shown(warning), TextStyle::Small));
    children.append(ManagementBlocks::caption(
        QStringLiteral("This is this device’s saved work state. Organization-wide completion requires the server’s "
                       "committed key versions to satisfy every incident item.")));
    QWidget* card = ManagementBlocks::card(QStringLiteral("Rotation progress on this device"), children);
    card->setObjectName(QStringLiteral("rotation-progress"));
    return card;
}

// Goes through the console's run, so a rotation cannot start beside another console action. The
// closure passes the weak pointer by value into rotationStep, which must not depend on the
// closure's own captures after it suspends.
QCoro::Task<> runRotations(OrganizationManagementPageState* state)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    QCoro::Task<> guarded = self->run([self] { return rotationStep(self); });
    co_await std::move(guarded);
}

// Asks for confirmation, then signs the closing. The description depends on the source because the
// conditions differ: a server incident waits for the account to be unblocked, any other for
// rotated keys and resolved credential tasks.
QCoro::Task<> closeIncident(OrganizationManagementPageState* state, JsonObject incident)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    const QString id = shown(incident.value(QStringLiteral("id")));
    AdminFormOptions options;
    options.confirm = QStringLiteral("Close incident");
    options.description = (serverSourced(incident)
                               ? QStringLiteral("Close this server-reported incident only after the server administrator "
                                                "has unblocked the account. This does not certify key rotation or "
                                                "credential replacement.")
                               : QStringLiteral("Every affected key must be rotated and each external credential task "
                                                "resolved.")) +
                          QLatin1Char('\n') + id;
    QCoro::Task<std::optional<JsonObject>> shownForm = self->form(QStringLiteral("Close security incident"), {}, options);
    const std::optional<JsonObject> answer = co_await std::move(shownForm);
    // No answer means the form was not confirmed. The second test covers a page that went away
    // while the form was open; either way nothing is signed.
    if (!answer || !self)
        co_return;
    // The revision is the one from the card the user clicked, not a newer one fetched after the
    // form, so the statement names the state the user actually saw. The id is sent as the original
    // JSON value, while the text made by shown is for display.
    const JsonObject data{{QStringLiteral("id"), incident.value(QStringLiteral("id"))},
                          {QStringLiteral("baseRevision"), incident.value(QStringLiteral("revision"))},
                          {QStringLiteral("close"), true}};
    const QString code = answer->value(QStringLiteral("code")).textOr();
    // The incidentRotation option keeps its default of false here, as closing a case takes
    // nobody's access away.
    QCoro::Task<> sent = ManagementGovernance::signChange(self.data(), QStringLiteral("organization.incident-update"),
                                                          data, code, {.mutation = {.path = kIncidentPath, .identityConsent = {}}});
    co_await std::move(sent);
}

// Edits one task's credential status, assignee and note. It signs the same operation as
// closeIncident, but the statement carries a resourceId and the task's fields instead of "close".
QCoro::Task<> updateIncident(OrganizationManagementPageState* state, JsonObject incident, JsonObject task)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    // The empty value stands for nobody and is turned into null before signing. Active members
    // alone are added after it, so a suspended or departed member cannot be newly chosen.
    AdminOptions people{{QString(), QStringLiteral("Unassigned")}};
    for (const JsonObject& member : self->members())
        if (managementMemberStatus(member) == QLatin1String("active"))
            people.append({member.value(kIdentityId).textOr(), self->memberName(member.value(kIdentityId))});
    const JsonValue status = task.value(QStringLiteral("credentialStatus"));
    // The form starts from the task's present values, so a field the user leaves alone is sent
    // again as it was. A status that is not text starts as "pending", which keeps the task open
    // instead of suggesting it is done.
    const QList<AdminField> fields{
        AdminField::choice(QStringLiteral("credentialStatus"), QStringLiteral("Credential status"),
                           status.isText() ? status.toText() : QStringLiteral("pending"),
                           {{"pending", "Needs replacement"},
                            {"replaced", "Replaced or revoked in the actual service"},
                            {"not-required", "No external replacement required"}}),
        AdminField::choice(QStringLiteral("assigneeId"), QStringLiteral("Assigned to"),
                           task.value(QStringLiteral("assigneeId")).textOr(), people),
        AdminField::text(QStringLiteral("note"), QStringLiteral("Remediation note"),
                         {.value = task.value(QStringLiteral("note")).textOr(),
                          .required = false,
                          .multiline = true,
                          .maxLength = 2000})};
    const QString resourceId = shown(task.value(QStringLiteral("resourceId")));
    AdminFormOptions options;
    options.description = self->resourceName(resourceId) + QLatin1Char('\n') + resourceId +
                          QStringLiteral("\nMark replaced only after changing the credential in its actual system. Do "
                                         "not put secrets in this note.");
    QCoro::Task<std::optional<JsonObject>> shownForm =
        self->form(QStringLiteral("Update external credential replacement"), fields, options);
    const std::optional<JsonObject> answer = co_await std::move(shownForm);
    if (!answer || !self)
        co_return;
    const QString assignee = answer->value(QStringLiteral("assigneeId")).textOr();
    // All three editable fields go out together, changed or not. An assignee of "" becomes JSON
    // null, and a missing note becomes text rather than null.
    const JsonObject data{{QStringLiteral("id"), incident.value(QStringLiteral("id"))},
                          {QStringLiteral("resourceId"), task.value(QStringLiteral("resourceId"))},
                          {QStringLiteral("baseRevision"), incident.value(QStringLiteral("revision"))},
                          {QStringLiteral("credentialStatus"), answer->value(QStringLiteral("credentialStatus"))},
                          {QStringLiteral("assigneeId"), assignee.isEmpty() ? JsonValue() : JsonValue(assignee)},
                          {QStringLiteral("note"), answer->value(QStringLiteral("note")).textOr()}};
    const QString code = answer->value(QStringLiteral("code")).textOr();
    QCoro::Task<> sent = ManagementGovernance::signChange(self.data(), QStringLiteral("organization.incident-update"),
                                                          data, code, {.mutation = {.path = kIncidentPath, .identityConsent = {}}});
    co_await std::move(sent);
}

// Turns a block reported by the server into the organization's own signed suspension. It first
// checks the named identity against local records, then either hands over to the Members section's
// proposal or shows a form and signs here. The order matters: neither road may begin before the
// identity check has passed.
QCoro::Task<> adoptServerIncident(OrganizationManagementPageState* state, JsonObject incident)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    const JsonValue identity = incident.value(kIdentityId);
    // Stays empty when the incident's identity is not text or matches no member, and the check
    // below then refuses. After that check the row can be dereferenced without another test.
    std::optional<JsonObject> row;
    if (identity.isText())
        for (const JsonObject& member : self->members())
            if (member.value(kIdentityId) == identity) {
                row = member;
                break;
            }
    // The role is taken from the journal in the trust document, not from the member row. Without a
    // trust document no role is found, so the containment is refused rather than resting on the
    // member list alone.
    const JsonValue roles = self->org().trust ? JsonValue(*self->org().trust)[QStringLiteral("authorityJournal")][QStringLiteral("roles")]
                                              : JsonValue();
    const QString journalRole = identity.isText() ? roles[identity.toText()].textOr() : QString();
    const JsonValue id = incident.value(QStringLiteral("id"));
    // The server's report alone never names whom to exclude: the verified journal must agree.
    if (!id.isText() || id.toText().isEmpty() || !row || managementMemberStatus(*row) != QLatin1String("active") ||
        !QStringList{QStringLiteral("owner"), QStringLiteral("admin"), QStringLiteral("member")}.contains(journalRole)) {
        // Reached if any one condition fails: an empty or non-text incident id, no matching
        // member, a member who is not active, or a journal role other than owner, admin or member.
        // For example, an active member row whose identity has no journal role still ends here.
        SectionParts::fail(*self, QStringLiteral("SECURITY: The server incident names an identity that is not a current "
                                                 "member in the verified organization journal. Refresh the "
                                                 "organization; no suspension was signed."));
        co_return;
    }
    const QString kindGiven = incident.value(QStringLiteral("kind")).textOr();
    // Just "offboarding" is carried over. Every other kind, including a missing one, is signed as
    // "compromise", so unfamiliar text from the server never enters the statement.
    const QString kind = kindGiven == QLatin1String("offboarding") ? kindGiven : QStringLiteral("compromise");
    const QString identityId = identity.toText();
    // The question is put with the same identity and suspended flag that would be signed below. If
    // approval is needed, the Members section takes over with the incident id, and this function
    // must return so that no direct suspension is signed as well.
    if (OrganizationSecurity::ownerSuspensionRequiresApproval(
            self->org(), JsonObject{{kIdentityId, identityId}, {QStringLiteral("suspended"), true}})) {
        QCoro::Task<bool> proposed = ManagementMembers::contain(self.data(), *row, kind, id.toText());
        co_await std::move(proposed);
        co_return;
    }
    // The identity field offers exactly one person, the one checked above, so the user confirms
    // that member and cannot pick another. The server's reason is a starting text that the owner
    // can replace with the organization's own findings.
    const QList<AdminField> fields{
        AdminField::identity(kIdentityId, QStringLiteral("Affected member"),
                             {{identityId, self->memberName(identity)}}),
        AdminField::text(QStringLiteral("reason"), QStringLiteral("Organization investigation and reason"),
                         {.value = incident.value(QStringLiteral("reason")).textOr(), .multiline = true, .maxLength = 1000})};
    AdminFormOptions options;
    options.confirm = QStringLiteral("Confirm containment");
    options.description = self->memberName(identity) + QLatin1Char('\n') + identityId +
                          QStringLiteral("\nThe server blocked access. Your organization signature confirms exclusion "
                                         "from future encryption keys before an authorized custodian can rotate.");
    QCoro::Task<std::optional<JsonObject>> shownForm =
        self->form(QStringLiteral("Confirm organization containment"), fields, options);
    const std::optional<JsonObject> answer = co_await std::move(shownForm);
    if (!answer || !self)
        co_return;
    // The identity and kind come from the values checked before the form, not from the answer; the
    // user supplies just the reason, which is trimmed. The incident id ties the suspension to the
    // server's existing case.
    const JsonObject data{{QStringLiteral("scopeId"), self->org().organizationId},
                          {kIdentityId, identityId},
                          {QStringLiteral("suspended"), true},
                          {QStringLiteral("incidentId"), id},
                          {QStringLiteral("reason"), answer->value(QStringLiteral("reason")).textOr().trimmed()},
                          {QStringLiteral("kind"), kind}};
    const QString code = answer->value(QStringLiteral("code")).textOr();
    const IdentityConsent consent = SectionParts::consentOf(*answer);
    // Unlike the two incident updates, this one takes access away, so it sets incidentRotation and
    // passes on the identity consent read from the form. signNow then records the rotation before
    // the suspension is sent and starts the security work afterwards.
    QCoro::Task<> sent = ManagementGovernance::signChange(
        self.data(), QStringLiteral("organization.member-security"), data, code,
        {.mutation = {.path = kMemberSecurityPath, .identityConsent = consent}, .incidentRotation = true});
    co_await std::move(sent);
}

}  // namespace ManagementIncidents

}  // namespace quorvane
