// The members page and the owner's signed role change.

#include "app/interface/organization/members_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <utility>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/home_state.h"
#include "app/interface/icons.h"
#include "app/interface/organization/authority_migration.h"
#include "app/interface/organization/member_invitations.h"
#include "app/interface/organization/member_names.h"
#include "app/interface/organization/organization_unlock_pages.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/record_icons.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/management/organization_management_api.h"
#include "app/organization/rotation/rotation_run.h"
#include "app/organization/rotation/security_loop.h"
#include "app/organization/sharing/member_directory.h"
#include "base/errors.h"
#include "base/secure_wipe.h"

namespace quorvane {

namespace {

constexpr int kRoleDialogWidth = 450;
// Given to setMaxLength, so it bounds what the field takes in; save() does not look at the length
// of the code again.
constexpr int kCodeLength = 6;

const QString kIdentityId = QStringLiteral("identityId");
const QString kRole = QStringLiteral("role");
const QString kActive = QStringLiteral("active");
// The role strings serve twice: they are compared with the roles in the member list and are also
// the entries of the role box, whose chosen text is sent as it is. Rewording one for display would
// change the request.
const QString kOwner = QStringLiteral("owner");
const QString kAdmin = QStringLiteral("admin");
const QString kRemoved = QStringLiteral("removed");
const QString kMemberChanged = QStringLiteral("This member changed. Close this dialog and review them again.");

}  // namespace

// --- The role change -------------------------------------------------------------------------------------

namespace {

// Toggles a check box when the label beside it is clicked.
class ToggleOnClick : public QObject {
public:
    // The parent is the label being watched, so the filter goes away with it. The box is only
    // pointed at, not owned; here both widgets sit in the same line and go together.
    ToggleOnClick(QCheckBox* box, QObject* parent) : QObject(parent), m_box(box) {}

protected:
    // Returning true keeps the release from reaching the label once the box has been toggled.
    // While the box is disabled the event passes on as usual and its state stays as it is.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonRelease && m_box->isEnabled()) {
            m_box->toggle();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QCheckBox* m_box;
};

// What the role dialog hands back; the code is wiped once the change has run or was dropped.
struct RoleForm {
    // Weak, so a dialog left open does not itself prolong the unlocked session; once it has
    // expired, both save() and applyRoleChange refuse to go on.
    std::weak_ptr<const void> alive;
    QString identityId;
    // The identity binding read before the dialog opens. save() compares it with the directory's
    // current one, and the request later carries this same value as the user's consent.
    QString binding;
    bool verified = false;
    // Starts as the member's present role, so saving without touching the role box sends that role
    // again.
    QString role;
    QString code;

    // Runs when the last holder lets go of the form, which also covers the ways out that skip the
    // explicit wipes, such as an exception from the server request.
    ~RoleForm() { wipe(code); }
};

// Collects and checks the input but sends nothing: the results go into the shared form, and
// changeOrganizationRole starts the request after the dialog has closed as accepted.
class RoleDialog : public QDialog {
public:
    RoleDialog(VaultHomeState& state, OrganizationAccess* access, const JsonObject& row, std::shared_ptr<RoleForm> form,
               QWidget* parent)
        : QDialog(parent), m_state(state), m_access(access), m_form(std::move(form))
    {
        setObjectName(QStringLiteral("change-role-dialog"));
        setWindowTitle(QStringLiteral("Change organization role"));
        // Needs m_form set already, as the identity, the verified flag and the preselected role
        // are read from it while the widgets are built.
        buildUi(row);
    }

private:
    void buildUi(const JsonObject& row)
    {
        DialogFrame frame(this, windowTitle(), kRoleDialogWidth);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        auto* name = new QLabel(memberRowTitle(row), content);
        name->setObjectName(QStringLiteral("role-member-name"));
        setTextStyle(name, TextStyle::TitleMedium);
        name->setWordWrap(true);
        layout->addWidget(name);
        layout->addWidget(gap(8, content));
        auto* identity = new QLabel(QStringLiteral("Identity ID: ") + m_form->identityId, content);
        identity->setObjectName(QStringLiteral("role-identity-id"));
        setTextStyle(identity, TextStyle::Mono);
        identity->setWordWrap(true);
        // The ID can be selected with mouse or keyboard and so copied for the comparison the check
        // box asks about.
        identity->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        layout->addWidget(identity);
        layout->addWidget(gap(10, content));

        // For a verified member no check box is made and m_confirmed stays null; save() then rests
        // on the verified flag alone.
        if (m_form->verified) {
            auto* line = new QWidget(content);
            line->setObjectName(QStringLiteral("role-member-verified"));
            // Within this branch `row` is the layout and hides the member's map of the same name;
            // the other branch does the same.
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(0, 0, 0, 0);
            row->addWidget(new VerifiedIdentityMark(QColor(0x2E, 0x9E, 0x6B), line));
            row->addWidget(new QLabel(QStringLiteral("Organization verified"), line), 1);
            layout->addWidget(line);
        } else {
            // A check box does not wrap its text: the sentence is a label beside it that toggles it.
            const QString sentence =
                QStringLiteral("I compared this full Identity ID with the person through a trusted channel");
            auto* line = new QWidget(content);
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(0, 0, 0, 0);
            m_confirmed = new QCheckBox(line);
            m_confirmed->setObjectName(QStringLiteral("role-confirm-identity"));
            m_confirmed->setAccessibleName(sentence);
            row->addWidget(m_confirmed, 0, Qt::AlignTop);
            auto* text = new QLabel(sentence, line);
            text->setWordWrap(true);
            text->installEventFilter(new ToggleOnClick(m_confirmed, text));
            row->addWidget(text, 1);
            layout->addWidget(line);
        }
        layout->addWidget(gap(12, content));

        m_role = new QComboBox;
        m_role->setObjectName(QStringLiteral("role-choice"));
        m_role->addItems({kOwner, kAdmin, QStringLiteral("member"), kRemoved});
        // Selects by exact text: "member" gives index 2. For a role outside the four findText
        // returns -1, which leaves the box with nothing selected while m_form->role keeps the
        // original string.
        m_role->setCurrentIndex(m_role->findText(m_form->role));
        // Only a choice of the user changes the role; a role the list does not know stays as it is.
        connect(m_role, &QComboBox::activated, this, [this](int index) { m_form->role = m_role->itemText(index); });
        layout->addWidget(labelField(QStringLiteral("Role"), m_role, content));
        layout->addWidget(gap(12, content));

        m_code = new QLineEdit;
        m_code->setObjectName(QStringLiteral("role-code"));
        SecretClipboardBoundary* boundary = secretInput(m_code);
        // Comes after secretInput so that this echo mode is the one that stands: the code is
        // readable while it is typed.
        m_code->setEchoMode(QLineEdit::Normal);
        m_code->setMaxLength(kCodeLength);
        // Adds to the hints already set instead of replacing them. It only advises input methods
        // such as on-screen keyboards; letters from a hardware keyboard are still accepted.
        m_code->setInputMethodHints(m_code->inputMethodHints() | Qt::ImhDigitsOnly);
        // The boundary returned by secretInput goes into the layout in place of the bare line
        // edit.
        layout->addWidget(labelField(QStringLiteral("Fresh authenticator code"), boundary, content));
        layout->addWidget(gap(10, content));
        auto* rule = new QLabel(
            QStringLiteral("Owners can appoint other owners. The last owner and last resource custodian cannot be removed."),
            content);
        rule->setWordWrap(true);
        setTextStyle(rule, TextStyle::Small);
        layout->addWidget(rule);
        layout->addWidget(gap(8, content));
        m_error = new Notice(QString(), QColor::fromRgba(kRed), content);
        m_error->setObjectName(QStringLiteral("role-error"));
        m_error->hide();
        layout->addWidget(m_error);

        QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        cancel->setObjectName(QStringLiteral("role-cancel"));
        connect(cancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
        frame.actions()->addWidget(cancel);
        QPushButton* saving = vaultButton(QStringLiteral("Save role"), ButtonKind::Filled, this);
        saving->setObjectName(QStringLiteral("role-save"));
        // Makes Enter in the dialog press this button, so the keyboard path runs through the same
        // checks in save().
        saving->setDefault(true);
        connect(saving, &QPushButton::clicked, this, [this] { save(); });
        frame.actions()->addWidget(saving);
        m_role->setFocus();
    }

    // Either every check passes and the dialog closes with the code in the form, or the reason is
    // shown and the dialog stays open with the role, the tick and the typed code untouched, ready
    // for another try.
    void save()
    {
        try {
            // The member the user compared must still be the member the directory lists.
            if (m_form->alive.expired()
                || OrganizationAdministration::managementApi(m_state, *m_access).identityBinding(m_form->identityId)
                    != m_form->binding)
                throw StateError(kMemberChanged);
            // An unverified member needs the tick; the null test guards the case in which no check
            // box was built. Verified false with an unticked box throws, verified true passes
            // without looking at the box.
            if (!m_form->verified && !(m_confirmed && m_confirmed->isChecked()))
                throw StateError(QStringLiteral("Confirm the full Identity ID of this member"));
        } catch (const std::exception& thrown) {
            m_error->setMessage(errorText(thrown));
            m_error->show();
            return;
        }
        // The code must be in the form before the dialog ends, because the coroutine waiting on
        // the dialog reads it from there. The field is cleared once the text has been taken.
        m_form->code = m_code->text();
        m_code->clear();
        done(QDialog::Accepted);
    }

    VaultHomeState& m_state;
    OrganizationAccess* m_access;
    std::shared_ptr<RoleForm> m_form;
    // Null for a verified member, see buildUi().
    QCheckBox* m_confirmed = nullptr;
    QComboBox* m_role = nullptr;
    QLineEdit* m_code = nullptr;
    Notice* m_error = nullptr;
};

// Called after a co_await, since the organization can be locked while the coroutine is suspended.
// The exception ends the sequence, so no later step runs on a locked organization.
void requireAlive(const std::weak_ptr<const void>& alive)
{
    if (alive.expired())
        throw StateError(QStringLiteral("Organization locked during operation"));
}

// Posts the signed change, reloads the members and, for a removal, replaces the shared keys. The
// steps are not one transaction: if a later one throws, the posted role change stands, the
// remaining steps are skipped and the error goes to the caller.
QCoro::Task<> applyRoleChange(QPointer<VaultHomeState> guard, OrganizationAccess* access, std::shared_ptr<RoleForm> form,
                              qint64 pageGeneration)
{
    if (!guard)
        co_return;
    // A lock (and perhaps a new unlock) since the page was built: what the user reviewed is gone.
    if (form->alive.expired() || access->generation != pageGeneration)
        throw StateError(QStringLiteral("Organization session changed"));
    OrganizationConnections& connections = guard->s().organizationConnections();
    OrganizationManagementApi api(connections, *access);
    ManagementMutation options;
    options.path = QStringLiteral("/v1/memberships");
    // Passes the binding the user reviewed, not one read afresh, so the consent belongs to the
    // identity shown in the dialog.
    options.identityConsent.insert(form->identityId, form->binding);
    const JsonObject data{{kIdentityId, form->identityId}, {kRole, form->role}};
    QCoro::Task<JsonObject> posting =
        api.mutate(QStringLiteral("membership.change"), data, form->code.trimmed(), std::move(options));
    co_await std::move(posting);
    // Wiped as soon as the request has finished, ahead of the reload and a possible key rotation,
    // which do not need it. If the request throws, this line is skipped and the form's destructor
    // does the wiping.
    wipe(form->code);
    requireAlive(form->alive);
    if (!guard)
        co_return;
    QCoro::Task<> refreshing = OrganizationAdministration::refreshOrganizationMembers(*guard, access);
    co_await std::move(refreshing);
    // Only the exact role "removed" enters here; a change to "admin", for example, goes from the
    // reload straight to the message. The order is preparation, vault load, rotation, with the
    // session checked before each one.
    if (form->role == kRemoved) {
        // The removed member may hold every key it was ever sent: all of them are replaced.
        requireAlive(form->alive);
        QCoro::Task<> preparing = OrganizationSecurity::prepareIncidentRotation(connections, access);
        co_await std::move(preparing);
        requireAlive(form->alive);
        QCoro::Task<> loading = OrganizationVault::loadVault(connections, access);
        co_await std::move(loading);
        requireAlive(form->alive);
        QCoro::Task<> rotating = OrganizationRotation::rotateSharedKeys(connections, access);
        co_await std::move(rotating);
    }
    // Reached only when every step above succeeded, the rotation included. The home screen is
    // tested again because it may have been closed during a wait.
    if (guard)
        guard->toast(QStringLiteral("Organization role updated"));
}

// --- The page's flows ------------------------------------------------------------------------------------

QCoro::Task<> refreshIfAlive(QPointer<VaultHomeState> guard, OrganizationAccess* access, std::weak_ptr<const void> alive)
{
    // The guard becomes null when the home screen is destroyed and `alive` expires with the
    // session. In either case the click has lost its subject, so the coroutine ends quietly
    // instead of raising an error.
    if (!guard || alive.expired())
        co_return;
    QCoro::Task<> refreshing = OrganizationAdministration::refreshOrganizationMembers(*guard, access);
    co_await std::move(refreshing);
}

// A name edit and a verification each reload the member list themselves once signed; a failure of
// that reload reaches the launcher, which shows it.
QCoro::Task<> editIfAlive(QPointer<VaultHomeState> guard, OrganizationAccess* access, std::weak_ptr<const void> alive,
                          JsonObject row, bool owner)
{
    if (!guard || alive.expired())
        co_return;
    QCoro::Task<bool> editing = OrganizationNames::editOrganizationName(*guard, access, std::move(row), owner);
    // The boolean result is dropped: the edit reloads the list itself, so nothing is left to do
    // here for either value.
    co_await std::move(editing);
}

QCoro::Task<> verifyIfAlive(QPointer<VaultHomeState> guard, OrganizationAccess* access, std::weak_ptr<const void> alive,
                            JsonObject row)
{
    if (!guard || alive.expired())
        co_return;
    QCoro::Task<bool> verifying = OrganizationNames::verifyOrganizationMember(*guard, access, std::move(row));
    co_await std::move(verifying);
}

QCoro::Task<> inviteIfAlive(QPointer<VaultHomeState> guard, OrganizationAccess* access, std::weak_ptr<const void> alive,
                            bool administratorsAllowed)
{
    if (!guard || alive.expired())
        co_return;
    QCoro::Task<> inviting = OrganizationAdministration::inviteOrganizationMember(*guard, access, administratorsAllowed);
    co_await std::move(inviting);
}

// Checks only the lifetime itself; the page's generation travels on through the dialog to
// applyRoleChange, which compares it just before sending.
QCoro::Task<> changeRoleIfAlive(QPointer<VaultHomeState> guard, OrganizationAccess* access,
                                std::weak_ptr<const void> alive, JsonObject row, qint64 pageGeneration)
{
    if (!guard || alive.expired())
        co_return;
    QCoro::Task<> changing = OrganizationAdministration::changeOrganizationRole(*guard, access, std::move(row), pageGeneration);
    co_await std::move(changing);
}

// The badge's own explanation, shown as a click on the badge shows it.
void showVerification(VaultHomeState& state, const OrganizationAccess& access, const QString& identityId)
{
    // The badge is built for this call only and never shown: its button is found by object name
    // and clicked in code, and the badge is destroyed on return. Without a child named
    // "member-verified" nothing happens, so that name must match the one the badge gives its
    // button.
    MemberVerificationBadge badge(state, access, identityId);
    if (auto* pill = badge.findChild<QPushButton*>(QStringLiteral("member-verified")))
        pill->click();
}

// Expects an unlocked organization, which organizationMembersPage ensures. Everything but the
// member list is built anew each time; the handlers hold a guarded pointer and a weak lifetime,
// because a click may come after the home screen or the session has ended.
QWidget* membersPage(VaultHomeState& state, OrganizationAccess* access)
{
    OrganizationConnections& connections = state.s().organizationConnections();
    QString ownId;
    try {
        ownId = OrganizationSharing::identityId(connections, *access);
    } catch (const std::exception&) {
        // Not registered with the server: no own row, no rights.
    }
    const QString ownRole = OrganizationAdministration::organizationOwnRole(connections, *access);
    const bool owner = ownRole == kOwner;
    // The session number this page was built for. It is handed to the role change, so a decision
    // made on this page cannot be applied to a later session.
    const qint64 generation = access->generation;
    const std::weak_ptr<const void> alive = access->lifetime();
    QPointer<VaultHomeState> guard(&state);

    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("organization-members-page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QPushButton* refresh = vaultButton(QStringLiteral("Refresh"), ButtonKind::Outlined);
    refresh->setObjectName(QStringLiteral("members-refresh"));
    refresh->setIcon(symbolIcon(Symbol::Sync));
    refresh->setEnabled(!state.busy);
    QObject::connect(refresh, &QPushButton::clicked, refresh, [guard, access, alive] {
        // Tested again although the button is disabled for a busy state: that was decided when the
        // page was built, and work may have started since.
        if (!guard || guard->busy)
            return;
        QCoro::Task<> running = guard->perform([guard, access, alive] { return refreshIfAlive(guard, access, alive); });
        Q_UNUSED(running);
    });
    // A missing name and an empty one both fall back to the general wording, giving "Manage names
    // and membership in this organization."
    const QString name = access->name && !access->name->isEmpty() ? *access->name : QStringLiteral("this organization");
    layout->addWidget(Pages::heading(state, QStringLiteral("Organization members and roles"),
                                     QStringLiteral("Manage names and membership in ") + name + QLatin1Char('.'),
                                     refresh));

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    QPushButton* back = vaultButton(QStringLiteral("Organization"), ButtonKind::Text, page);
    back->setObjectName(QStringLiteral("members-organization"));
    back->setIcon(vaultIcon(VaultIcon::Back));
    back->setEnabled(!state.busy);
    QObject::connect(back, &QPushButton::clicked, back, [guard] {
        if (guard && !guard->busy)
            guard->navigate(QStringLiteral("org"));
    });
    buttons->addWidget(back);
    // Any other role, including the empty one of a viewer without an active membership, gets no
    // invite button.
    if (owner || ownRole == kAdmin) {
        QPushButton* invite = vaultButton(QStringLiteral("Invite member"), ButtonKind::Filled, page);
        invite->setObjectName(QStringLiteral("members-invite"));
        invite->setIcon(symbolIcon(Symbol::Person));
        invite->setEnabled(!state.busy);
        QObject::connect(invite, &QPushButton::clicked, invite, [guard, access, alive, owner] {
            if (!guard || guard->busy)
                return;
            // `owner` arrives as administratorsAllowed: true for an owner, false for an admin.
            Pages::launch(*guard, [guard, access, alive, owner] { return inviteIfAlive(guard, access, alive, owner); });
        });
        buttons->addWidget(invite);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    layout->addWidget(gap(12, page));

    layout->addWidget(new Notice(QString::fromUtf8("Owners can verify a person’s Identity ID and lock their organization "
                                                   "names. A green badge confirms the owner’s name binding, not device "
                                                   "security."),
                                 QColor::fromRgba(kAmber), page));
    layout->addWidget(gap(12, page));
    layout->addWidget(new Panel(OrganizationNames::organizationVerificationPolicy(state, access, owner)));
    layout->addWidget(gap(12, page));

    // Kept across rebuilds, so the keyboard's member, the focus and the scroll survive a refresh.
    auto* list = static_cast<MemberRowsView*>(PageFrame::keep(QStringLiteral("members-list/") + access->key(), [] {
        // Starts without a callback; setRun below supplies it before the page is returned. The
        // cast above relies on this key holding nothing but a MemberRowsView.
        return new MemberRowsView(nullptr);
    }));
    // Set on every build because the kept list outlives the page: a callback from an earlier build
    // would still carry that build's lifetime, generation and owner flag, and would refuse or
    // misjudge actions after a new unlock.
    list->setRun([guard, access, alive, generation, owner](const JsonObject& row, MemberAction action) {
        if (!guard || guard->busy || alive.expired())
            return;
        switch (action) {
        case MemberAction::EditNames:
            // The row is captured by value: the callback gets it by reference, and the list it
            // belongs to may be replaced while the edit is still running.
            Pages::launch(*guard, [guard, access, alive, row, owner] {
                return editIfAlive(guard, access, alive, row, owner);
            });
            break;
        case MemberAction::ShowVerification:
            // Called directly, since showing the explanation is a plain function and not a
            // coroutine to launch.
            showVerification(*guard, *access, row.value(kIdentityId).textOr());
            break;
        case MemberAction::Verify:
            Pages::launch(*guard, [guard, access, alive, row] { return verifyIfAlive(guard, access, alive, row); });
            break;
        case MemberAction::ChangeRole:
            Pages::launch(*guard, [guard, access, alive, row, generation] {
                return changeRoleIfAlive(guard, access, alive, row, generation);
            });
            break;
        }
    });
    list->setMembers(access->members, access->verifiedMembers, ownRole, ownId, state.busy);
    layout->addWidget(new Panel(list, 0));
    layout->addStretch(1);
    return page;
}

}  // namespace

// --- The entry points -------------------------------------------------------------------------------------

namespace OrganizationAdministration {

// Looks for the viewer's own identity among the members and takes the role of the first active
// match. An owner row whose "active" is not true is passed over, so that viewer gets an empty
// role, as does one without an identity ID.
QString organizationOwnRole(OrganizationConnections& connections, const OrganizationAccess& access)
{
    QString own;
    try {
        own = OrganizationSharing::identityId(connections, access);
    } catch (const std::exception&) {
        return {};
    }
    for (const JsonValue& row : access.members)
        if (row[kIdentityId] == JsonValue(own) && row[kActive] == JsonValue(true))
            return row[kRole].textOr();
    return {};
}

QWidget* organizationMembersPage(VaultHomeState& state)
{
    OrganizationAccess* access = state.activeOrganization();
    // Must come before the authorization is read: with no organization or a locked one, the unlock
    // workspace takes the place of the page.
    if (!access || !access->unlocked())
        return OrganizationUnlockPages::organizationWorkspace(state);
    const std::shared_ptr<JsonObject>& authorization = access->authorization();
    // Only a stored value of exactly true leads to the migration review; a null authorization or
    // an absent entry leads to the normal members page.
    if (authorization && authorization->value(QStringLiteral("migrationRequired")) == JsonValue(true))
        return authorityMigrationPage(state, access);
    return membersPage(state, access);
}

// Switches to the members page first and then starts the reload without waiting for it, so the
// list already held can be shown until the new one arrives.
void organizationMembers(VaultHomeState& state, OrganizationAccess* access)
{
    const QString key = access->key();
    state.mutate([&state, key] {
        state.server(key);
        state.page = QStringLiteral("members");
        // The group and record selections are cleared in the same mutation as the page change, so
        // none is carried over from the page left behind.
        state.groupId.reset();
        state.recordId.reset();
    });
    QPointer<VaultHomeState> guard(&state);
    const std::weak_ptr<const void> alive = access->lifetime();
    QCoro::Task<> running = state.perform([guard, access, alive] { return refreshIfAlive(guard, access, alive); });
    Q_UNUSED(running);
}

// After the wait only the guard is used, as `state` may be gone by then. A failure other than the
// migration request passes to the caller and skips the refresh; after a migration request the
// refresh still runs, and organizationMembersPage then picks the review page.
QCoro::Task<> refreshOrganizationMembers(VaultHomeState& state, OrganizationAccess* access)
{
    QPointer<VaultHomeState> guard(&state);
    try {
        QCoro::Task<> loading = OrganizationVerification::loadMembers(state.s().organizationConnections(), access);
        co_await std::move(loading);
    } catch (const OrganizationAuthorityMigrationRequired&) {
        // The authorization that asks for the migration is stored: the page shows the review.
    }
    if (guard)
        guard->s().refresh();
}

// Snapshots the member into a form, shows the dialog and, once accepted, runs applyRoleChange
// through perform(). The row is taken by value because the coroutine outlives the call that
// started it.
QCoro::Task<> changeOrganizationRole(VaultHomeState& state, OrganizationAccess* access, JsonObject row,
                                     qint64 pageGeneration)
{
    QPointer<VaultHomeState> guard(&state);
    auto form = std::make_shared<RoleForm>();
    form->alive = access->lifetime();
    form->identityId = row.value(kIdentityId).textOr();
    // Read before the dialog opens, so a change of the member while it is open shows up as a
    // difference in save().
    form->binding = managementApi(state, *access).identityBinding(form->identityId);
    form->verified = access->verifiedMembers.contains(form->identityId);
    form->role = row.value(kRole).textOr();
    VaultHomeState* target = &state;
    QCoro::Task<std::optional<int>> shown = state.managedDialog(
        [target, access, row, form](QWidget* parent) { return new RoleDialog(*target, access, row, form, parent); });
    const std::optional<int> closed = co_await std::move(shown);
    // An empty result and a rejection both differ from Accepted, so neither sends anything.
    if (closed == QDialog::Accepted && guard && guard->home()) {
        QCoro::Task<> running = guard->perform(
            [guard, access, form, pageGeneration] { return applyRoleChange(guard, access, form, pageGeneration); });
        co_await std::move(running);
    }
    // Covers a normal end of either path. After a cancel the code is still empty, because only a
    // successful save() fills it.
    wipe(form->code);
}

// Builds a fresh object for each call. The binding taken before the dialog and the one compared in
// save() both come through here, so they are read the same way.
OrganizationManagementApi managementApi(VaultHomeState& state, OrganizationAccess& access)
{
    return OrganizationManagementApi(state.s().organizationConnections(), access);
}

}  // namespace OrganizationAdministration

}  // namespace quorvane
