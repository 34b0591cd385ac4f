/*
 * Draws the Members section, either the filtered, paged list or the details of one member, and
 * carries out the signed changes started there. The widgets are built from the state's fields;
 * controls change those fields through `redraw`, which has the console drawn again. Containment,
 * restore and role change share one path: check the directory or journal, ask with `form`, then
 * hand a signing step to `run`, which reports failures and reloads. Button callbacks hold a
 * guarded state pointer and copies of IDs or rows, since the drawing they belong to may be
 * replaced at any time. Selected members are contained one after another along the same path, each
 * with its own form.
 */
#include "app/interface/management/members_section.h"
#include "app/interface/management/section_parts.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/management/devices_access_section.h"
#include "app/interface/management/management_export.h"
#include "app/interface/management/management_page.h"
#include "app/interface/management/management_sections.h"
#include "app/interface/organization/member_invitations.h"
#include "app/interface/organization/member_names.h"
#include "app/interface/pages/flow_layout.h"
#include "app/interface/record_icons.h"
#include "app/organization/authority/governance_approvals.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rotation/security_loop.h"
#include "base/errors.h"
#include "app/core/domain.h"

namespace quorvane {

namespace {

using State = OrganizationManagementPageState;
using SectionParts::consentOf;
using SectionParts::fail;
using SectionParts::line;
using SectionParts::proposalExpiry;

const QString kIdentityId = QStringLiteral("identityId");
const QString kMemberSecurityPath = QStringLiteral("/v1/organizations/member-security");
const QString kMembershipsPath = QStringLiteral("/v1/memberships");
constexpr int kRecentActivityRows = 12;

QString idOf(const JsonObject& row)
{
    return row.value(kIdentityId).textOr();
}

// A key that is present but null counts as missing: a row with a null "lastServerActivity" and a
// filled "lastActivity" yields "lastActivity".
QString activityValueKey(const JsonObject& row)
{
    return row.contains(QStringLiteral("lastServerActivity")) && !row.value(QStringLiteral("lastServerActivity")).isNull()
               ? QStringLiteral("lastServerActivity")
               : QStringLiteral("lastActivity");
}

JsonValue activityOf(const JsonObject& row)
{
    return row.value(activityValueKey(row));
}

QString viewerId(const State& state)
{
    return OrganizationSharing::identityId(state.manager(), state.org());
}

// Returns a row of its own, which later reloads do not alter. Each call builds the whole merged
// member list, so it suits a click or one drawing, not a loop over members.
std::optional<JsonObject> memberRow(const State& state, const QString& identityId)
{
    for (JsonObject& member : state.members())
        if (idOf(member) == identityId)
            return std::move(member);
    return std::nullopt;
}

// --- The signing steps, each run inside `run` -------------------------------------------------------

QCoro::Task<> containStep(QPointer<State> state, JsonObject target, bool proposal, QString code,
                          IdentityConsent consent, std::shared_ptr<bool> sent)
{
    // `state` is used without a test up to the first wait, because `run` has just checked the
    // session. After a wait it must be tested again.
    OrganizationConnections& connections = state->manager();
    OrganizationAccess* access = &state->org();
    // A proposal only posts a request that carries the exact target and suspends nobody. The other
    // branch sends the suspension itself, with the rotation prepared beforehand.
    if (proposal) {
        JsonObject data{{QStringLiteral("id"), newId()},
                        {QStringLiteral("operation"), QStringLiteral("organization.member-security")},
                        {QStringLiteral("targetData"), target},
                        {QStringLiteral("expiresAt"), proposalExpiry(*state)}};
        // The API object lives in this frame: the change refers to it until it ends.
        OrganizationManagementApi api = state->api();
        QCoro::Task<JsonObject> posted = api.mutate(QStringLiteral("organization.approval.propose"),
                                                             std::move(data), code, {.path = std::nullopt, .identityConsent = consent});
        co_await std::move(posted);
    } else {
        co_await OrganizationSecurity::prepareIncidentRotation(connections, access);
        // The preparation waits, so the state can be gone by now. Throwing here stops before the
        // suspension is posted and leaves `sent` false.
        if (!state)
            throw StateError(QStringLiteral("Organization locked during operation"));
        OrganizationManagementApi api = state->api();
        QCoro::Task<JsonObject> posted =
            api.mutate(QStringLiteral("organization.member-security"), std::move(target), code,
                                {.path = kMemberSecurityPath, .identityConsent = consent});
        co_await std::move(posted);
        // The server has already taken the change at this point, so a session that ended meanwhile
        // just skips this start of the rotations and is no failure.
        if (state && state->sessionAlive())
            OrganizationSecurity::kickSecurityRotations(state->manager(), state->org());
    }
    *sent = true;
    // `sent` is set before this test, so the caller learns of the accepted change even when there
    // is no console left to move. The target section is where the new request or incident is
    // listed.
    if (state)
        state->move(proposal ? QStringLiteral("Policies") : QStringLiteral("Incidents"));
}

QCoro::Task<> restoreStep(QPointer<State> state, JsonObject data, QString code)
{
    OrganizationManagementApi api = state->api();
    // The consent stays empty because the restore form has no identity field to take one from.
    QCoro::Task<JsonObject> posted =
        api.mutate(QStringLiteral("organization.member-security"), std::move(data), code,
                            {.path = kMemberSecurityPath, .identityConsent = {}});
    co_await std::move(posted);
    if (state && state->sessionAlive())
        OrganizationSecurity::kickSecurityRotations(state->manager(), state->org());
}

QCoro::Task<> roleStep(QPointer<State> state, JsonObject target, JsonObject data, QString code,
                       IdentityConsent consent)
{
    const QString approvalId = data.value(QStringLiteral("approvalId")).textOr();
    // An approval ID means that the request was already granted, so the change goes out directly.
    // Without one, an owner change that needs approval becomes a proposal and the role stays as it
    // is for now.
    if (approvalId.isEmpty() && OrganizationSecurity::ownerRoleChangeRequiresApproval(state->org(), target)) {
        // The proposal carries `target`, which names the organization in "scopeId", and not
        // `data`, which is what a direct change sends.
        JsonObject proposal{{QStringLiteral("id"), newId()},
                            {QStringLiteral("operation"), QStringLiteral("membership.change")},
                            {QStringLiteral("targetData"), target},
                            {QStringLiteral("expiresAt"), proposalExpiry(*state)}};
        // The API object lives in this frame: the change refers to it until it ends.
        OrganizationManagementApi api = state->api();
        QCoro::Task<JsonObject> posted = api.mutate(QStringLiteral("organization.approval.propose"),
                                                             std::move(proposal), code, {.path = std::nullopt, .identityConsent = consent});
        co_await std::move(posted);
        if (state)
            state->move(QStringLiteral("Policies"));
        co_return;
    }
    // Removing a member is a role change to "removed". It alone gets the rotation prepared before
    // the change and started after it; other roles skip both.
    const bool removal = data.value(QStringLiteral("role")) == JsonValue(QStringLiteral("removed"));
    if (removal) {
        co_await OrganizationSecurity::prepareIncidentRotation(state->manager(), &state->org());
        // Reached after a wait: with the state gone, the removal must not be posted.
        if (!state)
            throw StateError(QStringLiteral("Organization locked during operation"));
    }
    OrganizationManagementApi api = state->api();
    QCoro::Task<JsonObject> posted = api.mutate(QStringLiteral("membership.change"), std::move(data), code,
                                                         {.path = kMembershipsPath, .identityConsent = consent});
    co_await std::move(posted);
    if (removal && state && state->sessionAlive())
        OrganizationSecurity::kickSecurityRotations(state->manager(), state->org());
}

// The dialog's result is dropped, so any normal end counts as a success for `run`, which then
// reloads.
QCoro::Task<> editNameStep(QPointer<State> state, JsonObject row, bool owner)
{
    QCoro::Task<bool> shown = OrganizationNames::editOrganizationName(state->home(), &state->org(), std::move(row), owner);
    co_await std::move(shown);
}

QCoro::Task<> verifyStep(QPointer<State> state, JsonObject row)
{
    QCoro::Task<bool> shown = OrganizationNames::verifyOrganizationMember(state->home(), &state->org(), std::move(row));
    co_await std::move(shown);
}

QCoro::Task<> invite(QPointer<State> state, bool owner)
{
    QCoro::Task<> shown = OrganizationAdministration::inviteOrganizationMember(state->home(), &state->org(), owner);
    co_await std::move(shown);
    // An invitation is started directly by its button and not through `run`, so the reload has to
    // be asked for here.
    if (state)
        co_await state->refresh();
}

// --- Drawing ----------------------------------------------------------------------------------------

Tag* statusTag(const QString& status)
{
    // Just "suspended" is red; every other status, "removed" included, gets the same colour as
    // "active".
    auto* tag = new Tag(status, QColor::fromRgba(status == QLatin1String("suspended") ? kRed : kJade));
    tag->setObjectName(QStringLiteral("member-status"));
    return tag;
}

// The part of a member panel that opens the details when clicked.
class TappableBlock : public QWidget {
public:
    explicit TappableBlock(std::function<void()> open) : m_open(std::move(open)) { setCursor(Qt::PointingHandCursor); }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // Opens on release and only inside the block, so a press that is dragged away does
        // nothing. The callback comes last because it redraws the console, which may replace this
        // widget.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_open)
            m_open();
    }

private:
    std::function<void()> m_open;
};

// Setting `openMember` is what makes `membersPage` show the details at the next drawing.
void openDetails(QPointer<State> state, const QString& identityId)
{
    if (state)
        state->redraw([&] { state->openMember = identityId; });
}

QWidget* memberPanel(State& state, const JsonObject& row, const QString& viewer)
{
    const QString identityId = idOf(row);
    const QString status = managementMemberStatus(row);
    // The callbacks below capture this pointer and a copy of the ID, because `state` and `row` are
    // references that need not outlive the drawing.
    QPointer<State> target(&state);
    auto* inner = new QWidget;
    inner->setObjectName(QStringLiteral("member-panel-") + identityId);
    auto* layout = new QHBoxLayout(inner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto* tick = new QCheckBox(inner);
    tick->setObjectName(QStringLiteral("member-select"));
    tick->setAccessibleName(QStringLiteral("Select ") + state.memberName(JsonValue(identityId)));
    // Set before the signal is connected; otherwise drawing a ticked row would itself trigger a
    // redraw.
    tick->setChecked(state.selection.contains(identityId));
    // The viewer's own row cannot be ticked, nor one that is not active, which matches what the
    // containment buttons of the details allow.
    tick->setEnabled(!state.busy && state.canManageMember(identityId) && status == QLatin1String("active") &&
                     identityId != viewer);
    QObject::connect(tick, &QCheckBox::toggled, tick, [target, identityId](bool ticked) {
        if (!target)
            return;
        target->redraw([&] {
            // Removing before appending keeps an ID in the selection at most once and puts a newly
            // ticked member last.
            target->selection.removeAll(identityId);
            if (ticked)
                target->selection.append(identityId);
        });
    });
    layout->addWidget(tick, 0, Qt::AlignTop);

    auto* block = new TappableBlock([target, identityId] { openDetails(target, identityId); });
    auto* blockLayout = new QVBoxLayout(block);
    blockLayout->setContentsMargins(0, 0, 0, 0);
    blockLayout->setSpacing(4);
    auto* heading = new QWidget(block);
    auto* headingLayout = new QHBoxLayout(heading);
    headingLayout->setContentsMargins(0, 0, 0, 0);
    headingLayout->setSpacing(8);
    QLabel* name = SectionParts::rowLine(state.memberName(JsonValue(identityId)), TextStyle::TitleMedium);
    name->setObjectName(QStringLiteral("member-label"));
    headingLayout->addWidget(name);
    // Asks the organization's verified set and not the row, which may carry values from the
    // server's report.
    if (state.org().verifiedMembers.contains(identityId))
        headingLayout->addWidget(new MemberVerificationBadge(state.home(), state.org(), identityId));
    headingLayout->addWidget(statusTag(status));
    headingLayout->addStretch(1);
    blockLayout->addWidget(heading);
    blockLayout->addWidget(line(row.value(QStringLiteral("role")).textOr() + QStringLiteral(" · ") +
                                    state.time(activityOf(row)),
                                TextStyle::Small));
    blockLayout->addWidget(SectionParts::selectable(identityId));
    layout->addWidget(block, 1);

    QPushButton* details = vaultButton(QString(), ButtonKind::Text, inner);
    details->setObjectName(QStringLiteral("member-details"));
    details->setIcon(symbolIcon(Symbol::ChevronRight));
    details->setToolTip(QStringLiteral("Member details"));
    details->setAccessibleName(QStringLiteral("Member details"));
    QObject::connect(details, &QPushButton::clicked, details, [target, identityId] { openDetails(target, identityId); });
    layout->addWidget(details, 0, Qt::AlignVCenter);
    return new Panel(inner, 12);
}

// Both the list and the export build their filter here, so the file holds the members that the
// pages show.
OrganizationMemberFilter filterOf(const State& state)
{
    OrganizationMemberFilter filter;
    filter.search = state.memberSearch;
    filter.role = state.memberRole;
    filter.status = state.memberStatus;
    filter.verification = state.memberVerification;
    filter.team = state.memberTeam;
    filter.activity = state.memberActivity;
    filter.sort = state.memberSort;
    // Verification is judged by the organization's own verified set, not by a field of the report.
    filter.ownerVerified = state.org().verifiedMembers;
    return filter;
}

QStringList memberExportColumns()
{
    // The names must match the keys of a `members()` row. "suspended" is the computed flag and
    // "serverSuspended" the one from the report, so the two columns may differ.
    return {kIdentityId,
            QStringLiteral("displayName"),
            QStringLiteral("username"),
            QStringLiteral("role"),
            QStringLiteral("active"),
            QStringLiteral("suspended"),
            QStringLiteral("serverSuspended"),
            QStringLiteral("organizationVerified"),
            QStringLiteral("lastServerActivity")};
}

// Every filtered member in the chosen order, all pages, as the rows hold them.
QCoro::Task<> exportMembers(QPointer<State> state)
{
    if (!state)
        co_return;
    // The rows are gathered before the first wait, so the file reflects the filters and data at
    // the moment the export started.
    QList<JsonObject> rows = filterOrganizationMembers(state->members(), filterOf(*state), state->home().clock().now());
    QCoro::Task<> written =
        exportAdministrationCsv(*state, QStringLiteral("members"), std::move(rows), memberExportColumns());
    co_await std::move(written);
}

// A filter, search or sort setter: every change shows the first page again.
std::function<void(const QString&)> setter(State& state, QString State::*field)
{
    QPointer<State> target(&state);
    return [target, field](const QString& value) {
        // An unchanged value is ignored: a control that reports its current value again would
        // otherwise cause a needless redraw and throw the user back to the first page.
        if (target && target->*field != value)
            target->redraw([&] {
                (*target).*field = value;
                // Without this, a narrower filter would open on its last page, because
                // `memberListPage` lowers a page number that is too high.
                target->memberPage = 0;
            });
    };
}

QWidget* memberList(State& state)
{
    QPointer<State> target(&state);
    const bool owner = state.owner();
    const bool administrator = state.administrator();
    const QString viewer = viewerId(state);
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("members-section"));
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto* filters = new QWidget(column);
    auto* flow = new FlowLayout(10, 8, filters);
    flow->addWidget(ManagementBlocks::input(state, QStringLiteral("Search name, username or Identity ID"),
                                            setter(state, &State::memberSearch), state.memberSearch));
    // Deleted teams and teams without a text ID are left out of the choice; the teams come from
    // the governance report.
    AdminOptions teams{{QString(), QStringLiteral("All teams")}};
    for (const JsonObject& team : state.governanceRows(QStringLiteral("teams")))
        if (team.value(QStringLiteral("deleted")) != JsonValue(true) && team.value(QStringLiteral("id")).isText())
            teams.append({team.value(QStringLiteral("id")).toText(), team.value(QStringLiteral("name")).textOr()});
    // Each entry ties a label to the state field it edits, so one loop both shows the current
    // value and installs the setter. The option values are stored in the field and passed to the
    // member filter as they are, so they must be values that the filter knows.
    const struct {
        QString label;
        QString State::*field;
        AdminOptions options;
    } selects[] = {
        {QStringLiteral("Role"), &State::memberRole,
         {{"", "All roles"}, {"owner", "Owner"}, {"admin", "Administrator"}, {"member", "Member"}}},
        {QStringLiteral("Status"), &State::memberStatus,
         {{"", "All statuses"},
          {"active", "Active"},
          {"suspended", "Suspended"},
          {"server-blocked", "Server report (unconfirmed)"},
          {"removed", "Removed"}}},
        {QStringLiteral("Verification"), &State::memberVerification,
         {{"", "All members"}, {"verified", "Verified"}, {"unverified", "Unverified"}}},
        {QStringLiteral("Team"), &State::memberTeam, teams},
        {QStringLiteral("Server activity"), &State::memberActivity,
         {{"", "Any activity"}, {"recent", "Last 7 days"}, {"inactive", "Inactive 30 days"}, {"never", "No recorded activity"}}},
        {QStringLiteral("Sort"), &State::memberSort,
         {{"name", "Display name"}, {"role", "Role"}, {"status", "Status"}, {"activity", "Recent activity"}}},
    };
    for (const auto& select : selects)
        flow->addWidget(ManagementBlocks::select(state, select.label, state.*select.field, select.options,
                                                 setter(state, select.field)));
    layout->addWidget(filters);

    auto* buttons = new QWidget(column);
    auto* buttonFlow = new FlowLayout(8, 8, buttons);
    // The button is enabled for administrators as well; `owner` is passed on so that the
    // invitation knows which of the two is inviting.
    QPushButton* inviteButton = ManagementBlocks::action(
        state, QStringLiteral("Invite member"), [target, owner] { invite(target, owner); },
        {.enabled = administrator, .icon = symbolIcon(Symbol::Plus)});
    buttonFlow->addWidget(inviteButton);
    buttonFlow->addWidget(ManagementBlocks::action(
        state, QStringLiteral("Manage names and roles"),
        [target] {
            if (target)
                target->home().navigate(QStringLiteral("members"));
        },
        {.icon = symbolIcon(Symbol::People)}));
    QPushButton* exportButton = ManagementBlocks::action(state, QStringLiteral("Export filtered members"), [target] {
        // An export changes nothing on the server, so the reload after it is turned off.
        if (target)
            target->run([target] { return exportMembers(target); }, false);
    });
    exportButton->setObjectName(QStringLiteral("members-export"));
    buttonFlow->addWidget(exportButton);
    if (!state.selection.isEmpty()) {
        // Three ticked members give "Suspend 3 selected". The label must keep starting with
        // "Suspend ", the prefix that `supports` ties to the security capability.
        QPushButton* suspend = ManagementBlocks::action(
            state, QStringLiteral("Suspend ") + QString::number(state.selection.size()) + QStringLiteral(" selected"),
            [target] { ManagementMembers::containSelected(target.data()); },
            {.enabled = administrator, .icon = symbolIcon(Symbol::LockClosed)});
        suspend->setObjectName(QStringLiteral("members-suspend-selected"));
        buttonFlow->addWidget(suspend);
        QPushButton* clear = vaultButton(QStringLiteral("Clear selection"), ButtonKind::Text, buttons);
        clear->setEnabled(!state.busy);
        QObject::connect(clear, &QPushButton::clicked, clear, [target] {
            if (target)
                target->redraw([&] { target->selection.clear(); });
        });
        buttonFlow->addWidget(clear);
    }
    layout->addWidget(buttons);

    // The page number is brought into range here, so the code below uses `shown.page` and not
    // `state.memberPage`.
    const MemberListPage shown =
        memberListPage(state.members(), filterOf(state), state.home().clock().now(), state.memberPage);
    // The first number counts the filtered members over all pages. The second counts the whole
    // selection, including members that the filter hides, and the suspend button acts on those
    // too.
    QWidget* caption = ManagementBlocks::caption(
        QString::number(shown.count) + QStringLiteral(" members · ") + QString::number(state.selection.size()) +
        QStringLiteral(" selected. Activity means server contact, not offline password viewing."));
    caption->setObjectName(QStringLiteral("members-caption"));
    layout->addWidget(caption);
    if (shown.rows.isEmpty())
        layout->addWidget(ManagementBlocks::emptyState(QStringLiteral("No members match these filters.")));
    for (const JsonObject& row : shown.rows)
        layout->addWidget(memberPanel(state, row, viewer));

    auto* pages = new QWidget(column);
    auto* pageLayout = new QHBoxLayout(pages);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    QLabel* where = line(QStringLiteral("Page ") + QString::number(shown.page + 1) + QStringLiteral(" of ") +
                             QString::number(shown.lastPage + 1),
                         TextStyle::Small);
    where->setObjectName(QStringLiteral("members-page"));
    pageLayout->addWidget(where);
    pageLayout->addStretch(1);
    // The buttons step from the page that is really shown. If the state asks for page 9 and the
    // last is 2, page 2 is drawn and "Previous page" leads to 1, not to 8.
    const int page = shown.page;
    QPushButton* previous = ManagementBlocks::action(
        state, QStringLiteral("Previous page"),
        [target, page] {
            if (target)
                target->redraw([&] { target->memberPage = page - 1; });
        },
        {.enabled = page >= 1, .icon = symbolIcon(Symbol::ChevronLeft)});
    previous->setObjectName(QStringLiteral("members-previous"));
    QPushButton* next = ManagementBlocks::action(
        state, QStringLiteral("Next page"),
        [target, page] {
            if (target)
                target->redraw([&] { target->memberPage = page + 1; });
        },
        {.enabled = page < shown.lastPage});
    next->setObjectName(QStringLiteral("members-next"));
    pageLayout->addWidget(previous);
    pageLayout->addWidget(next);
    layout->addWidget(pages);
    layout->addStretch(1);
    return column;
}

QWidget* recentActivity(State& state, const QString& identityId)
{
    QList<QWidget*> rows;
    const JsonValue audit = state.report.value(QStringLiteral("audit"));
    if (audit.isList()) {
        for (const JsonValue& element : audit.toList()) {
            // The limit counts matching rows, not rows read: with 12 found the scan stops. The
            // report's order is kept, so its first matches are the ones shown.
            if (rows.size() >= kRecentActivityRows)
                break;
            if (!element.isObject())
                continue;
            const JsonObject& row = element.toObject();
            // The ID may stand in any of five fields, so they are joined and searched as one text.
            // The space between them keeps the end of one value and the start of the next from
            // forming a false match.
            QStringList joined;
            for (const char* key : {"identityId", "actor", "actorId", "target", "targetId"})
                joined.append(row.value(QLatin1String(key)).textOr());
            if (!joined.join(QLatin1Char(' ')).contains(identityId))
                continue;
            // Audit rows can differ in their keys: "action" is preferred over "operation", and
            // below "createdAt" over "at" and "actorId" over "actor".
            const QString action = row.value(QStringLiteral("action")).textOr(row.value(QStringLiteral("operation")).textOr());
            QLabel* label = line(state.time(row.value(QStringLiteral("createdAt")).isNull() ? row.value(QStringLiteral("at"))
                                                                                            : row.value(QStringLiteral("createdAt"))) +
                                     QStringLiteral(" · ") + action + QStringLiteral(" · ") +
                                     state.memberName(row.value(QStringLiteral("actorId")).isNull()
                                                          ? row.value(QStringLiteral("actor"))
                                                          : row.value(QStringLiteral("actorId"))),
                                 TextStyle::Body);
            label->setObjectName(QStringLiteral("member-activity"));
            rows.append(label);
        }
    }
    if (rows.isEmpty())
        rows.append(line(QStringLiteral("No server activity recorded"), TextStyle::Small));
    return ManagementBlocks::card(QStringLiteral("Recent recorded server activity"), rows);
}

}  // namespace

MemberListPage memberListPage(const QList<JsonObject>& members, const OrganizationMemberFilter& filter,
                              const QDateTime& now, int page)
{
    const QList<JsonObject> filtered = filterOrganizationMembers(members, filter, now);
    MemberListPage shown;
    shown.count = int(filtered.size());
    // Page numbers start at 0. With a page size of 50, 101 members give (101 - 1) / 50 = 2, so
    // pages 0 to 2, and 100 members give 99 / 50 = 1, so no empty last page. An empty list still
    // has page 0.
    shown.lastPage = shown.count == 0 ? 0 : (shown.count - 1) / kMembersPerPage;
    // A page kept from a longer list is lowered to the last one and a negative one raised to 0.
    // `std::clamp` needs its upper bound to be at least the lower, which the empty case above
    // ensures.
    shown.page = std::clamp(page, 0, shown.lastPage);
    // The offset is widened before the multiplication so that it cannot overflow `int`. `mid`
    // returns fewer rows when the last page is not full.
    shown.rows = filtered.mid(qsizetype(shown.page) * kMembersPerPage, kMembersPerPage);
    return shown;
}

void installMembersSection(ManagementSections& sections)
{
    sections.pages.insert(QStringLiteral("Members"), &ManagementMembers::membersPage);
    // Lets a granted restore request continue from where approvals are handled: the handler passes
    // the approval ID on, so the form does not ask for it.
    sections.approvedActions.insert(
        QStringLiteral("member.restore"),
        [](OrganizationManagementPageState& state, JsonObject target, QString approvalId) -> QCoro::Task<> {
            // The member is looked up in the current directory, because the request's target may
            // be older than the list and just its identity is taken from it.
            const std::optional<JsonObject> row = memberRow(state, target.value(kIdentityId).textOr());
            if (!row) {
                fail(state, QStringLiteral("This member is no longer in the directory."));
                // The caller expects a task in either case, so the refusal returns one that ends
                // at once.
                return []() -> QCoro::Task<> { co_return; }();
            }
            return ManagementMembers::restoreMember(&state, *row, approvalId);
        });
}

namespace ManagementMembers {

// An open member takes precedence over the list. Filters and page stay in the state meanwhile, so
// going back shows the same list.
QWidget* membersPage(OrganizationManagementPageState& state)
{
    return state.openMember ? memberDetails(state, *state.openMember) : memberList(state);
}

QWidget* memberDetails(OrganizationManagementPageState& state, const QString& identityId)
{
    // The row is looked up at every drawing, so the details follow a reload, and a member who has
    // left the directory is reported instead of drawn from old data.
    const std::optional<JsonObject> found = memberRow(state, identityId);
    if (!found)
        return ManagementBlocks::emptyState(QStringLiteral("This member is no longer in the directory."));
    // Refers to the local `found`, so the callbacks below that need the row capture a copy of it.
    const JsonObject& row = *found;
    QPointer<State> target(&state);
    const bool owner = state.owner();
    const QString viewer = viewerId(state);
    // Rights are worked out once per drawing and decide which buttons appear. After a role change
    // they are right again at the redraw that follows the reload.
    const bool manage = state.canManageMember(identityId);
    const QString status = managementMemberStatus(row);
    const bool active = row.value(QStringLiteral("active")) == JsonValue(true);
    const bool suspended = row.value(QStringLiteral("suspended")) == JsonValue(true);
    const bool own = identityId == viewer;

    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("member-details-view"));
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    QPushButton* back = vaultButton(QStringLiteral("All members"), ButtonKind::Text, column);
    back->setObjectName(QStringLiteral("member-back"));
    back->setIcon(symbolIcon(Symbol::ChevronLeft));
    QObject::connect(back, &QPushButton::clicked, back, [target] {
        if (target)
            target->redraw([&] { target->openMember.reset(); });
    });
    layout->addWidget(back, 0, Qt::AlignLeft);

    QList<QWidget*> summary{SectionParts::selectable(identityId),
                            line(row.value(QStringLiteral("role")).textOr() + QStringLiteral(" · ") + status +
                                     QStringLiteral(" · ") + state.time(activityOf(row)),
                                 TextStyle::Small)};
    if (row.value(QStringLiteral("organizationVerified")) == JsonValue(true))
        summary.append(new MemberVerificationBadge(state.home(), state.org(), identityId));
    auto* actions = new QWidget;
    auto* actionFlow = new FlowLayout(8, 8, actions);
    actionFlow->addWidget(ManagementBlocks::action(state, QStringLiteral("Inspect access"), [target, identityId] {
        if (!target)
            return;
        // The details stay open, so coming back to Members shows the same member.
        inspect(target.data(), identityId);
    }));
    // An owner may edit any name. Others may edit just their own, and only while their row has no
    // "verification" key.
    const bool nameEditable = owner || (own && !row.contains(QStringLiteral("verification")));
    actionFlow->addWidget(ManagementBlocks::action(
        state, QStringLiteral("Edit organization name"),
        [target, row, owner] {
            if (target)
                target->run([target, row, owner] { return editNameStep(target, row, owner); });
        },
        {.enabled = nameEditable, .icon = symbolIcon(Symbol::Pencil)}));
    if (owner && active)
        actionFlow->addWidget(ManagementBlocks::action(state, QStringLiteral("Manage verification"), [target, row] {
            if (target)
                target->run([target, row] { return verifyStep(target, row); });
        }));
    // Shown for the owner's own row as well, unlike the containment actions below.
    if (owner)
        actionFlow->addWidget(ManagementBlocks::action(state, QStringLiteral("Change role"), [target, row] {
            changeRole(target.data(), row);
        }));
    // The viewer cannot contain their own account, and a member who is already suspended or not
    // active is offered neither action. Both buttons open the same form and differ in the kind
    // they record.
    if (manage && !own && active && !suspended) {
        actionFlow->addWidget(ManagementBlocks::action(state, QStringLiteral("Mark compromised"), [target, row] {
            contain(target.data(), row, QStringLiteral("compromise"));
        }, {.icon = symbolIcon(Symbol::Warning)}));
        actionFlow->addWidget(ManagementBlocks::action(state, QStringLiteral("Start offboarding"), [target, row] {
            contain(target.data(), row, QStringLiteral("offboarding"));
        }));
    }
    // Either sign of a suspension is enough, the computed one or the directory entry's own flag,
    // since the two can disagree. `restoreMember` tests the journal and the directory again before
    // it asks anything.
    if (owner && (suspended || row.value(QStringLiteral("directorySuspended")) == JsonValue(true)))
        actionFlow->addWidget(ManagementBlocks::action(state, QStringLiteral("Restore account"), [target, row] {
            restoreMember(target.data(), row);
        }, {.icon = symbolIcon(Symbol::LockOpen)}));
    summary.append(actions);
    QWidget* card = ManagementBlocks::card(state.memberName(JsonValue(identityId)), summary);
    card->setObjectName(QStringLiteral("member-card"));
    layout->addWidget(card);

    // The same rows, with their "Block" and "End session", as the Devices section shows.
    // Read in place: the report lists the devices and sessions of every member.
    QList<QWidget*> devices;
    const JsonValue ownId(identityId);
    // Takes the tile builder as a function pointer, so that devices and sessions share one scan.
    // Rows whose identity is missing or not text do not equal `ownId` and are left out.
    const auto addOwn = [&](const QString& key, QWidget* (*tile)(OrganizationManagementPageState&, const JsonObject&)) {
        const JsonValue rows = state.report.value(key);
        if (rows.isList())
            for (const JsonValue& row : rows.toList())
                if (row.isObject() && row.toObject().value(kIdentityId) == ownId)
                    devices.append(tile(state, row.toObject()));
    };
    addOwn(QStringLiteral("devices"), &deviceTile);
    addOwn(QStringLiteral("sessions"), &sessionTile);
    // Must be tested before the button is appended, after which the list is no longer empty.
    if (devices.isEmpty())
        devices.append(line(QStringLiteral("No devices or sessions reported."), TextStyle::Small));
    // Follows `canManageMember` alone, so an owner can end their own sessions here although they
    // cannot contain themselves.
    QPushButton* endSessions = ManagementBlocks::action(
        state, QStringLiteral("End organization sessions"),
        [target, identityId] {
            if (target)
                deviceAction(target.data(), identityId, QStringLiteral("end-sessions"));
        },
        {.enabled = manage});
    endSessions->setObjectName(QStringLiteral("member-end-sessions"));
    devices.append(endSessions);
    layout->addWidget(ManagementBlocks::card(QStringLiteral("Devices and sessions"), devices));
    layout->addWidget(recentActivity(state, identityId));
    layout->addStretch(1);
    return column;
}

QCoro::Task<> containSelected(OrganizationManagementPageState* state)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    // The rows are copied before the first form opens, because a successful step reloads the
    // members and trims the selection while the loop is running. They follow the member list's
    // order, not the order of ticking.
    QList<JsonObject> chosen;
    for (JsonObject& member : self->members())
        if (self->selection.contains(idOf(member)))
            chosen.append(std::move(member));
    for (const JsonObject& row : chosen) {
        // Each pass waits for a form and a server call, so the session is checked again before the
        // next form opens.
        if (!self || !self->sessionAlive())
            co_return;
        QCoro::Task<bool> contained = contain(self.data(), row, QStringLiteral("compromise"));
        const bool sent = co_await std::move(contained);
        // The first member not sent ends the batch, whether the form was cancelled, the step
        // failed or the containment was refused. With three selected and the second cancelled, the
        // first is done and the other two stay selected.
        if (!sent)
            co_return;
        // A posted proposal also counts as sent, and then the member is still active and the
        // reload would keep them selected, so the ID is removed here.
        if (self)
            self->redraw([&] { self->selection.removeAll(idOf(row)); });
    }
}

QCoro::Task<bool> contain(OrganizationManagementPageState* state, JsonObject row, QString kind,
                          std::optional<QString> incidentId)
{
    // Buttons pass `target.data()`, which is null once the state is gone. `row` is taken by value,
    // so this coroutine does not depend on the button whose callback started it.
    QPointer<State> self(state);
    if (!self)
        co_return false;
    OrganizationAccess& org = self->org();
    const QString identityId = idOf(row);
    // Holds the fields of the later statement that the two checks below need, so that both can be
    // answered before the user is asked for anything.
    const JsonObject probe{{QStringLiteral("scopeId"), org.organizationId},
                           {kIdentityId, identityId},
                           {QStringLiteral("suspended"), true}};
    // Refused before any form opens: with the last owner suspended, nobody could sign the restore.
    if (OrganizationSecurity::lastOwnerContainment(org, probe)) {
        fail(*self, QStringLiteral("This is the only active owner in the verified organization journal, and nobody "
                                   "could restore them afterwards. Appoint a second owner first, then contain this "
                                   "account. Revoke the compromised device and end its sessions meanwhile; no "
                                   "statement was signed."));
        co_return false;
    }
    // Decided once, before the form. The same value chooses the wording the user confirms and the
    // route `containStep` takes, so the two agree.
    const bool needsApproval = OrganizationSecurity::ownerSuspensionRequiresApproval(org, probe);
    QList<AdminField> fields{
        AdminField::identity(kIdentityId, QStringLiteral("Affected member"),
                             {{identityId, self->memberName(JsonValue(identityId))}}),
        AdminField::text(QStringLiteral("reason"), QStringLiteral("Reason"), {.multiline = true, .maxLength = 1000})};
    // With two active owners, containing one leaves a single owner, which is what this consent
    // covers. With three, two remain and the field is not offered.
    const bool offerEmergency = org.activeOwners.size() <= 2 && row.value(QStringLiteral("role")) == JsonValue(QStringLiteral("owner"));
    if (offerEmergency)
        fields.append(AdminField::flag(QStringLiteral("emergencyRecovery"),
                                       QStringLiteral("I authorize emergency containment even if only one owner "
                                                      "remains; a replacement owner must then be appointed"),
                                       false));
    AdminFormOptions options;
    options.confirm = needsApproval ? QStringLiteral("Create containment proposal") : QStringLiteral("Suspend and open incident");
    options.description = needsApproval
                              ? QStringLiteral("Another owner must approve this exact suspension before it takes effect. "
                                               "No account is suspended by submitting the proposal.")
                              : QStringLiteral("Suspension terminates organization sessions and records exposed keys. "
                                               "Authorized clients rotate keys; copied passwords still need replacement.");
    // The need for approval outranks the kind: offboarding an owner under approval is titled as a
    // proposal, while `kind` still goes into the target unchanged.
    const QString title = needsApproval                          ? QStringLiteral("Propose owner containment")
                          : kind == QLatin1String("offboarding") ? QStringLiteral("Start member offboarding")
                                                                 : QStringLiteral("Contain compromised account");
    QCoro::Task<std::optional<JsonObject>> shown = self->form(title, fields, options);
    const std::optional<JsonObject> answer = co_await std::move(shown);
    // No answer means the change was not confirmed. The state is tested as well, since it may have
    // gone while the dialog was open.
    if (!answer || !self)
        co_return false;

    // A containment started from an existing incident keeps that incident's ID; otherwise a new ID
    // is made here, so every suspension refers to an incident.
    JsonObject target{{QStringLiteral("scopeId"), self->org().organizationId},
                      {kIdentityId, identityId},
                      {QStringLiteral("suspended"), true},
                      {QStringLiteral("incidentId"), incidentId ? *incidentId : newId()},
                      {QStringLiteral("reason"), answer->value(QStringLiteral("reason")).textOr().trimmed()},
                      {QStringLiteral("kind"), kind}};
    // The key is added just when the box was ticked. When the field was not offered, the answer
    // has no such value and the key stays out.
    if (answer->value(QStringLiteral("emergencyRecovery")) == JsonValue(true))
        target.insert(QStringLiteral("emergencyRecovery"), true);
    // `run` returns no result: it turns failures into `error` and may decline to start at all. The
    // step sets this shared flag when the server has accepted the change, so false covers each of
    // those cases.
    auto sent = std::make_shared<bool>(false);
    const QString code = answer->value(QStringLiteral("code")).textOr();
    const IdentityConsent consent = consentOf(*answer);
    QCoro::Task<> guarded = self->run([self, target, needsApproval, code, consent, sent] {
        return containStep(self, target, needsApproval, code, consent, sent);
    });
    co_await std::move(guarded);
    co_return *sent;
}

QCoro::Task<> restoreMember(OrganizationManagementPageState* state, JsonObject row, std::optional<QString> approvedId)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    const QString identityId = idOf(row);
    // Reads the suspension recorded for this identity in the authority journal. Without a trust
    // record there is nothing to read, and the value stays a non-object.
    const JsonValue entry = self->org().trust
                                ? JsonValue(*self->org().trust)[QStringLiteral("authorityJournal")][QStringLiteral("suspended")][identityId]
                                : JsonValue();
    // One of the two sources must show a suspension. This also catches a row that went stale after
    // the button was drawn.
    if (!entry.isObject() && row.value(QStringLiteral("directorySuspended")) != JsonValue(true)) {
        fail(*self, QStringLiteral("This member is not suspended in the verified organization journal. Refresh the "
                                   "organization; no statement was signed."));
        co_return;
    }
    // Reusing the journal's incident ID ties the restore to the suspension it ends. A suspension
    // known just from the directory has no such ID, so a new one is made.
    const JsonValue journaled = entry[QStringLiteral("incidentId")];
    const QString incidentId = journaled.isText() ? journaled.toText() : newId();
    QList<AdminField> fields{
        AdminField::text(QStringLiteral("reason"), QStringLiteral("Reason"), {.multiline = true, .maxLength = 240})};
    // When the restore comes from an approved request, its ID is already known and the field is
    // left out.
    if (!approvedId)
        fields.append(AdminField::text(QStringLiteral("approvalId"), QStringLiteral("Approved request ID (if required)"),
                                       {.required = false}));
    AdminFormOptions options;
    options.description = self->memberName(JsonValue(identityId)) + QLatin1Char('\n') + identityId +
                          QStringLiteral("\nVerify compromised devices and credentials are remediated before restoring "
                                         "authentication. Revoked grants remain revoked.");
    QCoro::Task<std::optional<JsonObject>> shown =
        self->form(QStringLiteral("Restore suspended member"), fields, options);
    const std::optional<JsonObject> answer = co_await std::move(shown);
    if (!answer || !self)
        co_return;
    // The ID handed in wins over a typed one. A typed one is trimmed, so a field with nothing but
    // spaces counts as not filled in and adds no "approvalId" below.
    const QString approvalId = approvedId ? *approvedId : answer->value(QStringLiteral("approvalId")).textOr().trimmed();
    JsonObject data{{kIdentityId, identityId},
                    {QStringLiteral("suspended"), false},
                    {QStringLiteral("incidentId"), incidentId},
                    {QStringLiteral("reason"), answer->value(QStringLiteral("reason")).textOr().trimmed()}};
    if (!approvalId.isEmpty())
        data.insert(QStringLiteral("approvalId"), approvalId);
    const QString code = answer->value(QStringLiteral("code")).textOr();
    QCoro::Task<> guarded = self->run([self, data, code] { return restoreStep(self, data, code); });
    co_await std::move(guarded);
}

QCoro::Task<> changeRole(OrganizationManagementPageState* state, JsonObject row)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    const QString identityId = idOf(row);
    // The current role is preselected. "Removed" stands among the roles, so removing a member
    // takes this same path and `roleStep` adds the rotation for it.
    QList<AdminField> fields{
        AdminField::identity(kIdentityId, QStringLiteral("Affected member"),
                             {{identityId, self->memberName(JsonValue(identityId))}}),
        AdminField::choice(QStringLiteral("role"), QStringLiteral("Role"), row.value(QStringLiteral("role")).textOr(),
                           {{"owner", "Owner"}, {"admin", "Administrator"}, {"member", "Member"}, {"removed", "Removed"}})};
    // Offered just when exactly one active owner is left, the case in which no second owner could
    // approve a replacement.
    if (self->org().activeOwners.size() == 1)
        fields.append(AdminField::flag(QStringLiteral("emergencyRecovery"),
                                       QStringLiteral("Use the signed emergency recovery exception to appoint a "
                                                      "replacement owner"),
                                       false));
    fields.append(AdminField::text(QStringLiteral("approvalId"), QStringLiteral("Approved request ID (if policy requires)"),
                                   {.required = false}));
    AdminFormOptions options;
    options.description = self->memberName(JsonValue(identityId)) + QLatin1Char('\n') + identityId +
                          QStringLiteral("\nRole changes do not grant password access. Reducing three or more owners "
                                         "under two-person policy creates an approval request first. Start offboarding "
                                         "first to record exposure and coordinate rotation.");
    QCoro::Task<std::optional<JsonObject>> shown = self->form(QStringLiteral("Change organization role"), fields, options);
    const std::optional<JsonObject> answer = co_await std::move(shown);
    if (!answer || !self)
        co_return;
    const QString role = answer->value(QStringLiteral("role")).textOr();
    // Two objects describe the change. `target` names the organization and serves the approval
    // check and a proposal; `data` is sent for a direct change and is the one that gets the
    // emergency flag and the approval ID.
    const JsonObject target{{QStringLiteral("scopeId"), self->org().organizationId}, {kIdentityId, identityId},
                            {QStringLiteral("role"), role}};
    JsonObject data{{kIdentityId, identityId}, {QStringLiteral("role"), role}};
    if (answer->value(QStringLiteral("emergencyRecovery")) == JsonValue(true))
        data.insert(QStringLiteral("emergencyRecovery"), true);
    // This ID decides the route in `roleStep`: with one the change is sent at once, without one an
    // owner change may turn into a proposal first.
    const QString approvalId = answer->value(QStringLiteral("approvalId")).textOr().trimmed();
    if (!approvalId.isEmpty())
        data.insert(QStringLiteral("approvalId"), approvalId);
    const QString code = answer->value(QStringLiteral("code")).textOr();
    const IdentityConsent consent = consentOf(*answer);
    // The step gets copies of everything it needs, so it does not depend on this function's locals
    // while it waits.
    QCoro::Task<> guarded = self->run([self, target, data, code, consent] { return roleStep(self, target, data, code, consent); });
    co_await std::move(guarded);
}

}  // namespace ManagementMembers

}  // namespace quorvane
