/*
 * Builds the Teams and Templates pages and runs the dialogs that create, edit and delete their
 * rows. A page is drawn from the governance rows held in the page state, and its buttons start
 * coroutines that carry a copy of the row they belong to. A coroutine asks through a form,
 * assembles the complete new state of one team or template with the revision it was based on, and
 * passes that to signChange. Team edits and ordinary team deletions first swap the displayed row
 * for the journal's verified copy, while templates are built from the row itself. The page state
 * can go away while a form is open, so it is held through a QPointer and tested again after each
 * form returns.
 */
#include "app/interface/management/teams_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/domain.h"
#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/management/governance_actions.h"
#include "app/interface/management/management_page.h"
#include "app/interface/management/management_sections.h"
#include "app/interface/management/management_state.h"
#include "app/interface/management/policies_section.h"
#include "app/interface/management/section_parts.h"
#include "app/organization/management/organization_management_api.h"

namespace quorvane::ManagementTeams {

namespace {

// These keys serve several sides at once: reading rows, naming form fields whose answers are read
// back by the same key, and building the data to be signed. Changing one therefore changes the
// signed content too, not just the display.
const QString kId = QStringLiteral("id");
const QString kName = QStringLiteral("name");
const QString kMemberIds = QStringLiteral("memberIds");
const QString kRevision = QStringLiteral("revision");
const QString kDeleted = QStringLiteral("deleted");
const QString kKind = QStringLiteral("kind");
const QString kRights = QStringLiteral("rights");
const QString kServerConflict = QStringLiteral("serverConflict");
const QString kRetirementRevision = QStringLiteral("retirementRevision");
const QString kTeamUpdate = QStringLiteral("team.update");

// Only an exact JSON true hides a row; a deleted field with any other value leaves it visible.
bool undeleted(const JsonObject& row)
{
    return row.value(kDeleted) != JsonValue(true);
}

// Elements that are not text are dropped without an error; the order and any duplicates of the
// rest are kept.
QStringList textsOf(const JsonValue& list)
{
    QStringList texts;
    for (const JsonValue& element : list.toList())
        if (element.isText())
            texts.append(element.toText());
    return texts;
}

// Takes the exception rather than a finished sentence, and converts it before redraw so that the
// state change itself is a plain assignment.
void fail(OrganizationManagementPageState& state, const std::exception& failure)
{
    const QString shown = managementFailureText(failure);
    state.redraw([&] { state.error = shown; });
}

// The journal's copy of the team `row` shows, when a statement may be signed against it.
std::optional<JsonObject> signableTeam(OrganizationManagementPageState& state, const JsonObject& row)
{
    // A refused row ends here before the journal is asked. The caller sees the same empty result
    // as for a failed lookup and must stop without signing.
    if (!ManagementPolicies::signableGovernanceItem(state, row))
        return std::nullopt;
    try {
        // Only the ID is taken from the displayed row. Name, members and revision then come from
        // the verified copy, so what the card showed cannot slip into a signed statement.
        return state.api().verifiedTeam(row.value(kId).textOr());
    } catch (const std::exception& failure) {
        fail(state, failure);
        return std::nullopt;
    }
}

// Draws one team: a conflict notice if there is one, then the members, then the buttons. The three
// facts read first (conflict, retirement, repairable) decide both the notice's wording and which
// buttons work, so the two must be changed together.
QWidget* teamCard(OrganizationManagementPageState& state, const JsonObject& team)
{
    QList<QWidget*> children;
    const JsonValue conflict = team.value(kServerConflict);
    // The presence of the key is what counts, whatever its value; deleteGovernance makes the same
    // test on the same row to choose its path.
    const bool retirement = team.contains(kRetirementRevision);
    const bool repairable = team.value(QStringLiteral("repairableConflict")) == JsonValue(true);
    // Retirement is tested before repairable, so a row carrying both gets the sentence that allows
    // deletion alone.
    if (!conflict.isNull()) {
        QString second;
        if (retirement)
            second = QStringLiteral("Editing is disabled; deleting it is the only change every device will accept.");
        else if (repairable)
            second = QStringLiteral("The members listed here are the verified ones. Both sides agree on revision ") +
                     QString::number(team.value(kRevision).integerOr(0)) +
                     QStringLiteral(", so saving an edit or deleting the team settles the disagreement everywhere.");
        else
            second = QStringLiteral("Editing is disabled until the server agrees with the verified journal.");
        auto* notice = new Notice(QStringLiteral("SECURITY: ") + conflict.textOr() + QLatin1Char(' ') + second,
                                  QColor::fromRgba(kRed));
        notice->setObjectName(QStringLiteral("team-conflict"));
        children.append(notice);
    }
    // The ID is shown under the name and can be selected, so members with the same display name
    // can still be told apart.
    for (const QString& identityId : textsOf(team.value(kMemberIds))) {
        children.append(SectionParts::line(state.memberName(JsonValue(identityId)), TextStyle::Body, QStringLiteral("team-member")));
        QLabel* id = SectionParts::line(identityId, TextStyle::Small, QStringLiteral("team-member-id"));
        id->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        children.append(id);
    }
    const bool administrator = state.administrator();
    // The click handlers can run long after this function returns. They hold a guarded pointer to
    // the state and their own copy of the team, not the references passed in.
    QPointer<OrganizationManagementPageState> target(&state);
    auto* buttons = new QWidget;
    auto* layout = new QHBoxLayout(buttons);
    layout->setContentsMargins(0, 0, 0, 0);
    // Editing needs an administrator and either no conflict or a repairable one, because the edit
    // starts from the verified copy.
    QPushButton* edit = ManagementBlocks::action(
        state, QStringLiteral("Edit team"),
        [target, team] {
            if (target)
                editTeam(target, team);
        },
        {.enabled = administrator && (conflict.isNull() || repairable)});
    edit->setObjectName(QStringLiteral("team-edit"));
    // Deletion is also open to a retirement row. For example, a conflict with a retirementRevision
    // but no repairableConflict leaves "Edit team" disabled and "Delete team" enabled for an
    // administrator.
    QPushButton* remove = ManagementBlocks::action(
        state, QStringLiteral("Delete team"),
        [target, team] {
            if (target)
                deleteGovernance(target, kTeamUpdate, team);
        },
        {.enabled = administrator && (conflict.isNull() || repairable || retirement)});
    remove->setObjectName(QStringLiteral("team-delete"));
    layout->addWidget(edit);
    layout->addWidget(remove);
    layout->addStretch(1);
    children.append(buttons);
    QWidget* card = ManagementBlocks::card(team.value(kName).textOr(), children);
    card->setObjectName(QStringLiteral("team-") + team.value(kId).textOr());
    return card;
}

// Templates have no conflict handling here: administrator rights alone enable both buttons, and
// the row is used as displayed.
QWidget* templateCard(OrganizationManagementPageState& state, const JsonObject& row)
{
    QList<QWidget*> children;
    auto* tags = new QWidget;
    auto* tagLayout = new QHBoxLayout(tags);
    tagLayout->setContentsMargins(0, 0, 0, 0);
    for (const QString& right : textsOf(row.value(kRights)))
        tagLayout->addWidget(new Tag(right, QColor::fromRgba(kJade)));
    tagLayout->addStretch(1);
    children.append(tags);
    QPointer<OrganizationManagementPageState> target(&state);
    auto* buttons = new QWidget;
    auto* layout = new QHBoxLayout(buttons);
    layout->setContentsMargins(0, 0, 0, 0);
    QPushButton* edit = ManagementBlocks::action(
        state, QStringLiteral("Edit template"),
        [target, row] {
            if (target)
                editTemplate(target, row);
        },
        {.enabled = state.administrator()});
    edit->setObjectName(QStringLiteral("template-edit"));
    QPushButton* remove = ManagementBlocks::action(
        state, QStringLiteral("Delete template"),
        [target, row] {
            if (target)
                deleteGovernance(target, QStringLiteral("template.update"), row);
        },
        {.enabled = state.administrator()});
    remove->setObjectName(QStringLiteral("template-delete"));
    layout->addWidget(edit);
    layout->addWidget(remove);
    layout->addStretch(1);
    children.append(buttons);
    QWidget* card =
        ManagementBlocks::card(row.value(kName).textOr() + QStringLiteral(" · ") + row.value(kKind).textOr(), children);
    // The ID in the object name keeps cards distinct even when two templates share a name and
    // kind.
    card->setObjectName(QStringLiteral("template-") + row.value(kId).textOr());
    return card;
}

// The page returned here must keep a QVBoxLayout, since teamsPage and templatesPage cast its
// layout to that type without a check.
QWidget* column(const QString& key)
{
    auto* page = new QWidget;
    page->setObjectName(key);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    return page;
}

}  // namespace

// Any kind other than "group" gets the five basic rights; "group" gets those five plus three for
// records, eight in all. The order here is the order in which editTemplate lists the choices.
QStringList templateRights(const QString& kind)
{
    QStringList rights{QStringLiteral("read"), QStringLiteral("write"), QStringLiteral("delete"), QStringLiteral("share"),
                       QStringLiteral("owner")};
    if (kind == QLatin1String("group"))
        rights << QStringLiteral("addrecord") << QStringLiteral("deleterecord") << QStringLiteral("editrecord");
    return rights;
}

QWidget* teamsPage(OrganizationManagementPageState& state)
{
    QWidget* page = column(QStringLiteral("teams-section"));
    // The static cast is valid because column() has just installed a QVBoxLayout; with another
    // layout type it would be undefined behaviour.
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    QPointer<OrganizationManagementPageState> target(&state);
    QPushButton* create = ManagementBlocks::action(
        state, QStringLiteral("Create team"),
        [target] {
            if (target)
                editTeam(target);
        },
        {.enabled = state.administrator()});
    create->setObjectName(QStringLiteral("team-create"));
    layout->addWidget(create, 0, Qt::AlignLeft);
    layout->addWidget(ManagementBlocks::caption(
        QStringLiteral("Teams organize members independently of folders. Sharing creates explicit encrypted offers to "
                       "current team members. Removing a member invalidates access from that team; adding a member "
                       "requires fresh key offers.")));
    // Tracks cards actually drawn, not rows received: if the state holds two teams and both are
    // deleted, the empty-state text still appears.
    bool any = false;
    for (const JsonObject& team : state.governanceRows(QStringLiteral("teams"))) {
        if (!undeleted(team))
            continue;
        any = true;
        layout->addWidget(teamCard(state, team));
    }
    if (!any)
        layout->addWidget(ManagementBlocks::emptyState(QStringLiteral("No teams created.")));
    // The trailing stretch takes up spare height, so the cards stay together at the top.
    layout->addStretch(1);
    return page;
}

QWidget* templatesPage(OrganizationManagementPageState& state)
{
    QWidget* page = column(QStringLiteral("templates-section"));
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    QPointer<OrganizationManagementPageState> target(&state);
    QPushButton* create = ManagementBlocks::action(
        state, QStringLiteral("Create permission template"),
        [target] {
            if (target)
                editTemplate(target);
        },
        {.enabled = state.administrator()});
    create->setObjectName(QStringLiteral("template-create"));
    layout->addWidget(create, 0, Qt::AlignLeft);
    layout->addWidget(ManagementBlocks::caption(QStringLiteral(
        "Templates preselect permissions when sharing. Editing a template does not silently expand existing grants.")));
    // Set only after the deleted test, so a list made up of deleted templates counts as empty.
    bool any = false;
    for (const JsonObject& row : state.governanceRows(QStringLiteral("templates"))) {
        if (!undeleted(row))
            continue;
        any = true;
        layout->addWidget(templateCard(state, row));
    }
    if (!any)
        layout->addWidget(ManagementBlocks::emptyState(QStringLiteral("No permission templates created.")));
    layout->addStretch(1);
    return page;
}

// Creates a team when no row is given, otherwise edits the verified copy of the one given. The row
// is taken by value because a coroutine outlives its caller's variables once it suspends at the
// form.
QCoro::Task<> editTeam(OrganizationManagementPageState* state, std::optional<JsonObject> row)
{
    QPointer<OrganizationManagementPageState> self(state);
    if (!self)
        co_return;
    std::optional<JsonObject> team;
    if (row) {
        // Verification comes before the form, so nobody fills in a dialog for a team that cannot
        // be signed. signableTeam has already dealt with its own lookup errors, so this just
        // stops.
        team = signableTeam(*state, *row);
        if (!team)
            co_return;
    }
    // The verified membership is the baseline twice over: it decides who must be listed below, and
    // later whether anyone was removed.
    const QStringList previous = team ? textsOf(team->value(kMemberIds)) : QStringList();
    AdminOptions people;
    QStringList offered;
    for (const JsonObject& member : state->members()) {
        const QString identityId = member.value(QStringLiteral("identityId")).textOr();
        const bool active = managementMemberStatus(member) == QLatin1String("active");
        // Inactive people are skipped unless they are already in the team. With previous members A
        // and B, where B is inactive, and others C (active) and D (inactive), the form lists A, B
        // marked unavailable, and C, but not D.
        if (!active && !previous.contains(identityId))
            continue;
        people.append({identityId, state->memberName(JsonValue(identityId)) +
                                       (active ? QString() : QStringLiteral(" (unavailable; remove before saving)"))});
        offered.append(identityId);
    }
    // A member the list no longer shows stays visible, so nobody is kept in the team unseen.
    for (const QString& identityId : previous)
        if (!offered.contains(identityId))
            people.append({identityId, state->memberName(JsonValue(identityId)) +
                                           QStringLiteral(" (unavailable; remove before saving)")});
    // The starting values come from the verified team, not from the card's row, so an unchanged
    // form reproduces what the journal holds.
    const QList<AdminField> fields{
        AdminField::text(kName, QStringLiteral("Team name"),
                         {.value = team ? team->value(kName).textOr() : QString(), .maxLength = 80}),
        AdminField::multi(kMemberIds, QStringLiteral("Members"), previous, people, true),
    };
    QCoro::Task<std::optional<JsonObject>> asked =
        state->form(team ? QStringLiteral("Edit team") : QStringLiteral("Create team"), fields);
    const std::optional<JsonObject> answer = co_await std::move(asked);
    // An absent answer ends the edit with nothing signed. The pointer is tested as well because
    // the state may have been destroyed during the wait.
    if (!answer || !self)
        co_return;
    const QStringList chosen = textsOf(answer->value(kMemberIds));
    bool removed = false;
    // One missing former member is enough. Going from A and B to A and C gives true because B
    // left; going from A to A and C gives false, as does creating a team, where previous is empty.
    for (const QString& identityId : previous)
        removed = removed || !chosen.contains(identityId);
    // The statement holds the whole team, not a difference. An existing team keeps its ID and
    // names the verified revision it was edited from; a new one gets a fresh ID and base revision
    // 0.
    const JsonObject data{{kId, team ? team->value(kId) : JsonValue(newId())},
                          {kName, answer->value(kName).textOr().trimmed()},
                          {kMemberIds, answer->value(kMemberIds)},
                          {QStringLiteral("baseRevision"), team ? team->value(kRevision).integerOr(0) : 0},
                          {kDeleted, false}};
    ManagementGovernance::SignOptions sign;
    // A member who leaves keeps no access through this team: the keys they held are rotated.
    sign.incidentRotation = removed;
    QCoro::Task<> signing = ManagementGovernance::signChange(self, QStringLiteral("organization.team.update"), data,
                                                             answer->value(QStringLiteral("code")).textOr(), sign);
    co_await std::move(signing);
}

// Asks in two steps because the rights that can be offered depend on the item type chosen in the
// first. Nothing is signed until the second step is answered, so abandoning either one changes
// nothing.
QCoro::Task<> editTemplate(OrganizationManagementPageState* state, std::optional<JsonObject> row)
{
    QPointer<OrganizationManagementPageState> self(state);
    if (!self)
        co_return;
    AdminFormOptions first;
    first.confirm = QStringLiteral("Choose permissions");
    // The first step signs nothing, so it turns this option off; the code passed to signChange is
    // read from the second step's answer.
    first.mfa = false;
    const QString kind = row ? row->value(kKind).textOr() : QString();
    QCoro::Task<std::optional<JsonObject>> named = state->form(
        QStringLiteral("Permission template"),
        {AdminField::text(kName, QStringLiteral("Template name"),
                          {.value = row ? row->value(kName).textOr() : QString(), .maxLength = 80}),
         AdminField::choice(kKind, QStringLiteral("Item type"),
                            kind == QLatin1String("group") ? kind : QStringLiteral("record"),
                            {{QStringLiteral("record"), QStringLiteral("Record")},
                             {QStringLiteral("group"), QStringLiteral("Group")}})},
        first);
    const std::optional<JsonObject> chosen = co_await std::move(named);
    // Checked here as well as after the second form, since each wait is a separate chance for the
    // user to abandon the dialog or for the state to disappear.
    if (!chosen || !self)
        co_return;
    const QString name = chosen->value(kName).textOr().trimmed();
    const QString chosenKind = chosen->value(kKind).textOr();
    const QStringList allowed = templateRights(chosenKind);
    QStringList stored = row ? textsOf(row->value(kRights)) : QStringList();
    // With no stored rights, as for a new template, the form starts with "read" ticked. This runs
    // before the filter below, which may still drop stored rights.
    if (stored.isEmpty())
        stored = {QStringLiteral("read")};
    // Keeps stored rights that the chosen type allows, once each. A group template with "read" and
    // "addrecord" that is switched to record starts with just "read", because "addrecord" is not
    // offered for records.
    QStringList preset;
    for (const QString& right : stored)
        if (allowed.contains(right) && !preset.contains(right))
            preset.append(right);
    AdminOptions options;
    for (const QString& right : allowed)
        options.append({right, right});
    AdminFormOptions second;
    // The second form has no name or type field, so its description repeats what was chosen in the
    // first.
    second.description = name + QStringLiteral(" · ") + chosenKind;
    QCoro::Task<std::optional<JsonObject>> asked =
        state->form(QStringLiteral("Choose template permissions"),
                    {AdminField::multi(kRights, QStringLiteral("Permissions"), preset, options)}, second);
    const std::optional<JsonObject> answer = co_await std::move(asked);
    if (!answer || !self)
        co_return;
    // Combines both steps: name and type from the first answer, rights from the second. The base
    // revision is that of the row passed in, or 0 for a new template.
    const JsonObject data{{kId, row ? row->value(kId) : JsonValue(newId())},
                          {kName, name},
                          {kKind, chosenKind},
                          {kRights, answer->value(kRights)},
                          {QStringLiteral("baseRevision"), row ? row->value(kRevision).integerOr(0) : 0},
                          {kDeleted, false}};
    // No sign options are passed, unlike for teams: changing a template asks for no key rotation.
    QCoro::Task<> signing = ManagementGovernance::signChange(self, QStringLiteral("organization.template.update"), data,
                                                             answer->value(QStringLiteral("code")).textOr());
    co_await std::move(signing);
}

// Prepares the data in one of three ways (retiring a team the journal lacks, deleting a verified
// team, deleting a template), then shares one confirmation and one signing call. Both kind and row
// are taken by value because they are used again after the form has suspended the coroutine.
QCoro::Task<> deleteGovernance(OrganizationManagementPageState* state, QString kind, JsonObject row)
{
    QPointer<OrganizationManagementPageState> self(state);
    if (!self)
        co_return;
    // Any other kind is handled as a template, and the same string later completes the statement
    // name, so callers must pass exactly "team.update" or "template.update".
    const bool team = kind == kTeamUpdate;
    const bool retirement = team && row.contains(kRetirementRevision);
    JsonObject data;
    QString consequence;
    // This case must come before the verified lookup: such a team is not in the journal, so its
    // data is prepared from the server's row by teamRetirement, and an exception from that is
    // shown and ends the deletion.
    if (retirement) {
        try {
            data = state->api().teamRetirement(row);
        } catch (const std::exception& failure) {
            fail(*state, failure);
            co_return;
        }
        consequence = QStringLiteral("This team is not in the verified organization journal. Deleting it retires it on "
                                     "the server and frees its name; its grants were never honoured here.");
    } else if (team) {
        const std::optional<JsonObject> verified = signableTeam(*state, row);
        if (!verified)
            co_return;
        // Deletion is sent as an update that repeats the verified name and members with deleted
        // set to true. The base revision also comes from the verified copy, not from the row on
        // the card.
        data = JsonObject{{kId, verified->value(kId)},
                          {kName, verified->value(kName)},
                          {kMemberIds, verified->value(kMemberIds)},
                          {QStringLiteral("baseRevision"), verified->value(kRevision).integerOr(0)},
                          {kDeleted, true}};
        consequence = QStringLiteral("Team-based grants will lose eligibility and require rotation.");
    } else {
        // Rights that are not a list are replaced by an empty one, so the field has the same shape
        // in each template statement built here.
        data = JsonObject{{kId, row.value(kId)},
                          {kName, row.value(kName)},
                          {kKind, row.value(kKind)},
                          {kRights, row.value(kRights).isList() ? row.value(kRights) : JsonValue(JsonArray())},
                          {QStringLiteral("baseRevision"), row.value(kRevision).integerOr(0)},
                          {kDeleted, true}};
        consequence = QStringLiteral("Existing password grants remain unchanged.");
    }
    // The form has no fields of its own; the description carries the name and the consequence so
    // the user sees what is being confirmed.
    AdminFormOptions options;
    options.confirm = QStringLiteral("Delete");
    options.description = row.value(kName).textOr() + QStringLiteral("\n") + consequence;
    QCoro::Task<std::optional<JsonObject>> asked = state->form(
        QStringLiteral("Delete ") + (team ? QStringLiteral("team") : QStringLiteral("permission template")), {}, options);
    const std::optional<JsonObject> answer = co_await std::move(asked);
    // Nothing has been signed up to this point, so leaving the confirmation unanswered keeps the
    // team or template as it is.
    if (!answer || !self)
        co_return;
    ManagementGovernance::SignOptions sign;
    // Deleting a team takes access from all its members at once, so rotation is requested without
    // comparing lists as editTeam does. This covers both team paths; for a template it stays
    // false.
    sign.incidentRotation = team;
    // The prefix turns "team.update" into "organization.team.update", the same statement kind that
    // editTeam signs; the data is what marks it as a deletion.
    QCoro::Task<> signing = ManagementGovernance::signChange(self, QStringLiteral("organization.") + kind, data,
                                                             answer->value(QStringLiteral("code")).textOr(), sign);
    co_await std::move(signing);
}

// Registers the page functions themselves rather than finished widgets, so a page is built from
// whatever state it is later called with.
void installTeamSections(ManagementSections& sections)
{
    sections.pages.insert(QStringLiteral("Teams"), &teamsPage);
    sections.pages.insert(QStringLiteral("Templates"), &templatesPage);
}

}  // namespace quorvane::ManagementTeams
