// The access management dialog of one item: who holds access, revocation, finishing a prepared
// share or a required key rotation, and the ways on to the cancel, renewal and recovery dialogs
// and to the management console. The dialog never reloads by itself: it shows the share list as
// the opening loaded it and each action left it.

#include "app/interface/organization/sharing_ui.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>
#include <memory>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/focus_handover.h"
#include "app/interface/home_state.h"
#include "app/interface/pages/page_frame.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/management/organization_management_api.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rotation/rotation_run.h"
#include "app/organization/rotation/share_offers.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/sharing/grants.h"
#include "app/organization/sharing/personal_workspaces.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"

namespace quorvane {

namespace {

// Exact match against the entries of the grant's list: ["read", "recovery"] holds "recovery",
// while a plain text "recovery" or a missing list counts as no right.
bool hasRight(const JsonValue& grant, const QString& right)
{
    const JsonValue rights = grant[QStringLiteral("rights")];
    return rights.isList() && rights.toList().contains(JsonValue(right));
}

// What the access dialog hands on once it has closed: a follow-up dialog or page.
using FollowUp = std::function<void(VaultHomeState&)>;

// manageShares opens this dialog and waits for its end. The column is drawn from the grants,
// resources and rotation job of the access, anew before and after each action, and run() is the
// one place that changes m_busy and m_error. The ways on to other dialogs do not start here:
// handOn() leaves them in the slot shared with manageShares, which starts them after the close.
class AccessDialog : public QDialog {
public:
    // Keeps a weak lifetime handle beside the raw access pointer, because the organization can
    // lock while the dialog is open or an action waits.
    AccessDialog(VaultHomeState& state, OrganizationAccess* access, QString itemId, QString title, bool mayCancel,
                 std::shared_ptr<FollowUp> followUp, QWidget* parent)
        : QDialog(parent),
          m_state(state),
          m_access(access),
          m_alive(access->lifetime()),
          m_itemId(std::move(itemId)),
          m_title(std::move(title)),
          m_mayCancel(mayCancel),
          m_followUp(std::move(followUp))
    {
        setObjectName(QStringLiteral("access-dialog"));
        setWindowTitle(QStringLiteral("Access · ") + m_title);
        DialogFrame frame(this, QStringLiteral("Access · ") + m_title, 580);
        // The column is the dialog's own: every rebuild replaces all of it.
        m_column = frame.contentWidget();
        m_rows = frame.content();
        m_rows->setSpacing(6);
        m_close = vaultButton(QStringLiteral("Close"), ButtonKind::Filled, this);
        m_close->setObjectName(QStringLiteral("access-close"));
        connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
        frame.actions()->addWidget(m_close);
        // Comes last: it fills the column and switches "Close", so both have to exist by now.
        rebuild();
    }

    // Escape and the barrier wait while an action runs, as "Close" does.
    void reject() override
    {
        // A close request during an action is dropped, not kept for later. accept() does not pass
        // through here, but the buttons that lead to it are off while m_busy is set.
        if (!m_busy)
            QDialog::reject();
    }

private:
    QLabel* text(const QString& shown, const QString& key, TextStyle style = TextStyle::Body)
    {
        auto* label = new QLabel(shown, m_column);
        label->setObjectName(key);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        setTextStyle(label, style);
        return label;
    }

    // The enabled state is fixed when the button is made, so a change of m_busy shows only after a
    // rebuild(). In a share row the row's layout takes the button over from the column, and it is
    // then deleted together with the row.
    QPushButton* button(const QString& label, const QString& key, ButtonKind kind, std::function<void()> action)
    {
        QPushButton* pressed = vaultButton(label, kind, m_column);
        pressed->setObjectName(key);
        pressed->setEnabled(!m_busy);
        connect(pressed, &QPushButton::clicked, this, std::move(action));
        return pressed;
    }

    // Closes the dialog; `next` runs once it has closed.
    void handOn(FollowUp next)
    {
        *m_followUp = std::move(next);
        // The slot has to be filled before the close: manageShares looks at it once the dialog has
        // ended and takes an empty one for a plain "Close".
        accept();
    }

    // Empties the column and draws it again from the current state of the access. It runs inside
    // the click of one of its own buttons when an action starts, which is why the old widgets go
    // through deleteLater() and not delete.
    void rebuild()
    {
        // takeAt() hands over the layout item but not its widget, which stays a child of the
        // column. Hiding it keeps the old row from showing among the new ones until the event loop
        // deletes it.
        while (QLayoutItem* item = m_rows->takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                widget->hide();
                widget->deleteLater();
            }
            // An item that is a layout does not own the widgets in it, so they are released one by
            // one before the layout itself is deleted below. This goes one level deep.
            if (QLayout* layout = item->layout()) {
                while (QLayoutItem* inner = layout->takeAt(0)) {
                    if (inner->widget())
                        inner->widget()->deleteLater();
                    delete inner;
                }
            }
            delete item;
        }
        // "Close" sits in the frame's action bar, outside the column, and outlives each rebuild,
        // so its state is set here by hand.
        m_close->setEnabled(!m_busy);
        // From here on the access is read through the raw pointer. Once its lifetime has ended the
        // column stays empty and "Close" is what remains.
        if (m_alive.expired())
            return;
        OrganizationConnections& connections = m_state.s().organizationConnections();
        OrganizationAccess& access = *m_access;
        QString self;
        // The list is worth showing even when the own identity cannot be found. The text then
        // stays empty, and the checks on the own identity below compare with that.
        try {
            self = OrganizationSharing::identityId(connections, access);
        } catch (...) {
        }
        auto* warning = new Notice(QStringLiteral("Revoking access blocks future downloads. Copies already decrypted by "
                                                  "a recipient cannot be recalled. Key rotation protects future revisions."),
                                   QColor::fromRgba(kAmber), m_column);
        warning->setObjectName(QStringLiteral("access-warning"));
        m_rows->addWidget(warning);
        m_rows->addWidget(gap(8, m_column));

        // Looks through the grants of the whole workspace, not just those of this item: the test
        // concerns the user's own recovery access, wherever it was granted.
        bool recoveryHolder = false;
        for (const JsonValue& grant : access.grants)
            recoveryHolder = recoveryHolder || (grant[QStringLiteral("recipientId")] == JsonValue(self)
                                                && hasRight(grant, QStringLiteral("recovery")));
        if (recoveryHolder)
            m_rows->addWidget(button(QStringLiteral("Test my recovery access"), QStringLiteral("access-test-recovery"),
                                     ButtonKind::Outlined, [this] { handOn(readiness()); }),
                              0, Qt::AlignLeft);

        const QList<JsonObject> members = managementRows(access.members);
        // One row for each accepted or pending grant on exactly this item. Entries that are no
        // objects, grants on other resources and those in another state are passed over, so a
        // grant that a revocation moves to a different state loses its row at the next rebuild.
        for (const JsonValue& entry : access.grants) {
            if (!entry.isObject())
                continue;
            const JsonObject grant = entry.toObject();
            const QString state = grant.value(QStringLiteral("state")).textOr();
            if (grant.value(QStringLiteral("resourceId")) != JsonValue(m_itemId)
                || (state != QLatin1String("accepted") && state != QLatin1String("pending")))
                continue;
            m_rows->addWidget(shareRow(grant, members, self, state));
        }

        // Job and rotation flag belong to the workspace: one flagged resource is enough to offer
        // the button, even if it is not this item. The flag has to be a real true.
        const JsonObject* job = OrganizationRotation::rotationJob(access);
        bool rotationRequired = false;
        for (const auto& [id, resource] : access.resources)
            rotationRequired = rotationRequired || resource[QStringLiteral("rotationRequired")] == JsonValue(true);
        if (job || rotationRequired) {
            // The label depends on whether the job carries a share object. A job without one, or a
            // flagged resource without a job, reads "Finish required key rotation"; both labels
            // lead to the same finish().
            const bool prepared = job && job->value(QStringLiteral("share")).isObject();
            m_rows->addWidget(button(prepared ? QStringLiteral("Finish prepared share")
                                              : QStringLiteral("Finish required key rotation"),
                                     QStringLiteral("access-finish"), ButtonKind::Text, [this] { finish(); }),
                              0, Qt::AlignLeft);
        }
        // Decided once by manageShares before the dialog opened; the rebuilds do not work it out
        // again.
        if (m_mayCancel) {
            // Copies for the follow-up, which runs after the dialog has closed and so must not
            // reach back into its members.
            const QString itemId = m_itemId;
            const QString title = m_title;
            OrganizationAccess* target = m_access;
            m_rows->addWidget(button(QStringLiteral("Cancel pending share"), QStringLiteral("access-cancel-pending"),
                                     ButtonKind::Text,
                                     [this, target, itemId, title] {
                                         handOn([target, itemId, title](VaultHomeState& state) {
                                             Pages::launch(state, [&state, target, itemId, title] {
                                                 return SharingUi::cancelPendingShare(state, target, itemId, title);
                                             });
                                         });
                                     }),
                              0, Qt::AlignLeft);
        }
        if (m_error) {
            auto* error = new Notice(*m_error, QColor::fromRgba(kRed), m_column);
            error->setObjectName(QStringLiteral("access-error"));
            m_rows->addWidget(error);
        }
    }

    // Builds the name and details of one grant and then the actions its kind allows. The creator
    // and recovery branches return early, so "Revoke" is reached by ordinary grants alone, with
    // "Approve renewal" before it where that applies.
    QWidget* shareRow(const JsonObject& grant, const QList<JsonObject>& members, const QString& self, const QString& state)
    {
        auto* row = new QWidget(m_column);
        row->setObjectName(QStringLiteral("access-share-") + grant.value(QStringLiteral("id")).textOr());
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 6, 0, 6);
        layout->setSpacing(10);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        const QString recipient = grant.value(QStringLiteral("recipientId")).textOr();
        auto* title = new QLabel(VaultHomeState::organizationMemberLabel(members, recipient), row);
        title->setObjectName(QStringLiteral("access-share-title"));
        // A QLabel would otherwise guess the format and could render markup found in a member's
        // name.
        title->setTextFormat(Qt::PlainText);
        setTextStyle(title, TextStyle::TitleMedium);
        texts->addWidget(title);
        QString subtitle = SharingUi::rightsText(grant.value(QStringLiteral("rights"))) + QStringLiteral(" · ") + state;
        // A grant whose expiry is null, missing or no integer gets no such line. With one, the
        // label shows the rights and state first and "Expires: " on a line of its own.
        const JsonValue expires = grant.value(QStringLiteral("expiresAt"));
        if (expires.isInteger())
            subtitle += QStringLiteral("\nExpires: ") + SharingUi::shareTime(expires.toInteger());
        const JsonValue team = grant.value(QStringLiteral("teamId"));
        // The key has to be there and hold something; a missing or null team adds no line.
        if (!team.isNull() && grant.contains(QStringLiteral("teamId")))
            subtitle += QStringLiteral("\nTeam: ") + team.textOr();
        auto* below = new QLabel(subtitle, row);
        below->setObjectName(QStringLiteral("access-share-subtitle"));
        below->setTextFormat(Qt::PlainText);
        below->setWordWrap(true);
        setTextStyle(below, TextStyle::Small);
        texts->addWidget(below);
        layout->addLayout(texts, 1);

        OrganizationAccess& access = *m_access;
        if (grant.value(QStringLiteral("offer")) == JsonValue(QString())) {
            // The creator's row ends with this label: no custody, renewal or revoke button
            // follows.
            auto* creator = new QLabel(QStringLiteral("Creator"), row);
            creator->setObjectName(QStringLiteral("access-share-creator"));
            layout->addWidget(creator);
            return row;
        }
        // A recovery grant has no "Revoke" here. Active owners are led to the administration page,
        // everyone else can test the recovery.
        if (hasRight(grant, QStringLiteral("recovery"))) {
            if (access.activeOwners.contains(self)) {
                // Copied as text so that the follow-up can select the workspace without touching
                // the access, which may be gone by then.
                const QString key = access.key();
                layout->addWidget(button(QStringLiteral("Manage custody"), QStringLiteral("access-manage-custody"),
                                         ButtonKind::Text, [this, key] {
                                             handOn([key](VaultHomeState& home) {
                                                 home.mutate([&home, key] {
                                                     home.server(key);
                                                     home.page = QStringLiteral("administration");
                                                 });
                                             });
                                         }));
            } else {
                layout->addWidget(button(QStringLiteral("Test recovery"), QStringLiteral("access-share-test-recovery"),
                                         ButtonKind::Text, [this] { handOn(readiness()); }));
            }
            return row;
        }
        // Renewal is offered for a grant that has an expiry, outside the personal workspace, and
        // only to the current custodian of this item. The grant is captured by value, as the list
        // it came from may be replaced.
        if (!access.personal() && grant.value(QStringLiteral("expiresAt")).isInteger()
            && OrganizationSecurity::currentCustodian(access, m_itemId) == self) {
            OrganizationAccess* target = m_access;
            const QString title = m_title;
            layout->addWidget(button(QStringLiteral("Approve renewal"), QStringLiteral("access-approve-renewal"),
                                     ButtonKind::Text, [this, target, grant, title] {
                                         handOn([target, grant, title](VaultHomeState& home) {
                                             Pages::launch(home, [&home, target, grant, title] {
                                                 return SharingUi::renewTemporaryShare(home, target, grant, title);
                                             });
                                         });
                                     }));
        }
        // Taken out of the grant as plain texts: the id names the share to revoke, the label goes
        // into the success message, when the row itself is already gone.
        const QString grantId = grant.value(QStringLiteral("id")).textOr();
        const QString recipientLabel = VaultHomeState::organizationMemberLabel(members, recipient);
        layout->addWidget(button(QStringLiteral("Revoke"), QStringLiteral("access-revoke"), ButtonKind::Text,
                                 [this, grantId, recipientLabel] { revoke(grantId, recipientLabel); }));
        return row;
    }

    // The follow-up behind both recovery test buttons. It captures the access pointer and nothing
    // of the dialog, because it runs after the close.
    FollowUp readiness()
    {
        OrganizationAccess* target = m_access;
        return [target](VaultHomeState& home) {
            Pages::launch(home, [&home, target] { return SharingUi::showMyRecoveryReadiness(home, target); });
        };
    }

    void revoke(const QString& grantId, const QString& recipient)
    {
        // Dropping the task does not stop it: a QCoro coroutine runs on to its end without its
        // Task object. run() therefore handles failures itself, since nobody awaits it.
        QCoro::Task<> running = run(
            [](OrganizationConnections& connections, OrganizationAccess* access, QString id) {
                return OrganizationSharing::revokeShare(connections, access, std::move(id));
            },
            grantId, true, QStringLiteral("Access revoked for ") + recipient);
        Q_UNUSED(running);
    }

    // Serves a prepared share and a required rotation alike. The argument is unused, and there is
    // no success message: the rebuilt column tells the result.
    void finish()
    {
        QCoro::Task<> running = run(
            [](OrganizationConnections& connections, OrganizationAccess* access, QString) {
                return OrganizationRotation::rotateSharedKeys(connections, access);
            },
            QString(), false);
        Q_UNUSED(running);
    }

    using Action = QCoro::Task<> (*)(OrganizationConnections&, OrganizationAccess*, QString);

    // Runs one action with the dialog busy; its failure becomes the red notice.
    // `done`, when given, is the floating message that tells a success; the dialog itself only
    // drops the row, which is easy to miss.
    QCoro::Task<> run(Action action, QString argument, bool clearError, std::optional<QString> done = std::nullopt)
    {
        // A second press, or a press after the organization has locked, ends here without a
        // message.
        if (m_busy || m_alive.expired())
            co_return;
        // The dialog can be destroyed during the wait. After it, members are reached through this
        // pointer, and only once it has been checked.
        QPointer<AccessDialog> self(this);
        OrganizationConnections* connections = &m_state.s().organizationConnections();
        // The rebuild replaces the pressed button with one that is off: the focus goes back to the
        // same button of the rebuilt row after, or to the next control when the row went.
        FocusHold hold(this);
        // Set before the rebuild, which reads it to switch off the new buttons and "Close".
        m_busy = true;
        if (clearError)
            m_error.reset();
        rebuild();
        // Kept in the coroutine and not in the dialog, which may no longer exist when the action
        // fails.
        std::optional<QString> failure;
        try {
            QCoro::Task<> acting = action(*connections, m_access, std::move(argument));
            co_await std::move(acting);
        } catch (const std::exception& error) {
            failure = errorText(error);
        }
        if (!self)
            co_return;
        if (failure)
            self->m_error = failure;
        else if (done)
            self->m_state.toast(*done);
        // Cleared before the rebuild, or the new buttons and "Close" would come back switched off.
        self->m_busy = false;
        self->rebuild();
        // The focus can go back only now that the new buttons exist.
        hold.release();
    }

    VaultHomeState& m_state;
    // Not owned; may be followed only while m_alive has not expired.
    OrganizationAccess* m_access;
    std::weak_ptr<const void> m_alive;
    QString m_itemId;
    QString m_title;
    bool m_mayCancel;
    // Shared with the waiting manageShares, so what handOn() stores outlives the dialog.
    std::shared_ptr<FollowUp> m_followUp;
    // Survives the rebuilds, each of which draws it again as the last entry of the column.
    std::optional<QString> m_error;
    bool m_busy = false;
    QWidget* m_column = nullptr;
    QVBoxLayout* m_rows = nullptr;
    QPushButton* m_close = nullptr;
};

// Turns a workspace key into its access: "local" means the personal workspace and needs a
// connected personal sync, any other key has to name an organization. The result is never null, as
// trouble is thrown, but the caller does not own it and should take its lifetime() before the
// first wait.
OrganizationAccess* openWorkspace(VaultStore& store, const QString& workspaceKey)
{
    OrganizationConnections& connections = store.organizationConnections();
    if (workspaceKey == QLatin1String("local")) {
        PersonalSync& sync = store.personalSync();
        if (!sync.connected())
            throw StateError(QStringLiteral("Sign in to your personal hosting server first"));
        return &OrganizationSharing::personalWorkspace(connections, sync, sync.scope());
    }
    return &OrganizationVault::requireVault(connections, workspaceKey);
}

}  // namespace

namespace SharingUi {

// Loads the vault, then the grants, then looks for a lost share preparation, and only then opens
// the dialog on the result. A lock during the first two waits is thrown to the caller. After the
// close it starts the follow-up the dialog left, if there is one.
QCoro::Task<> manageShares(VaultHomeState& state, QString workspaceKey, QString itemId, QString title)
{
    // The reference may dangle after the first wait, so from there on the state is reached through
    // this guard.
    QPointer<VaultHomeState> guard(&state);
    OrganizationConnections* connections = &state.s().organizationConnections();
    OrganizationAccess* access = openWorkspace(state.s(), workspaceKey);
    const std::weak_ptr<const void> alive = access->lifetime();
    co_await OrganizationVault::loadVault(*connections, access);
    if (alive.expired())
        throw StateError(QStringLiteral("Organization locked during operation"));
    co_await OrganizationSharing::loadGrants(*connections, access);
    if (alive.expired())
        throw StateError(QStringLiteral("Organization locked during operation"));
    std::optional<JsonObject> lost;
    try {
        lost = co_await OrganizationSharing::lostSharePreparation(*connections, access, itemId);
    } catch (...) {
        // Only an offer to cancel depends on it.
        lost.reset();
    }
    if (!guard || !guard->home() || alive.expired())
        co_return;

    // The root of a share still under way. A job that carries a share wins over the lost
    // preparation: with "r1" in the job and "r2" in the lost one, "r1" is taken. A job without a
    // share object leaves the choice to the lost one.
    std::optional<QString> pendingRoot;
    const JsonObject* job = OrganizationRotation::rotationJob(*access);
    if (job && job->value(QStringLiteral("share")).isObject())
        pendingRoot = job->value(QStringLiteral("share"))[QStringLiteral("resourceId")].textOr();
    else if (lost && lost->value(QStringLiteral("rootId")).isText())
        pendingRoot = lost->value(QStringLiteral("rootId")).toText();
    // Cancelling is for the custodian of the pending root, which need not be the item shown, or
    // for an active owner. An identity that could not be found stays empty and is ruled out first,
    // so it cannot match an empty custodian.
    bool mayCancel = false;
    if (pendingRoot) {
        QString self;
        try {
            self = OrganizationSharing::identityId(*connections, *access);
        } catch (...) {
        }
        mayCancel = !self.isEmpty()
            && (OrganizationSecurity::currentCustodian(*access, *pendingRoot) == self || access->activeOwners.contains(self));
    }

    auto followUp = std::make_shared<FollowUp>();
    VaultHomeState* target = guard.data();
    std::function<QDialog*(QWidget*)> build = [target, access, itemId, title, mayCancel, followUp](QWidget* parent) {
        return new AccessDialog(*target, access, itemId, title, mayCancel, followUp, parent);
    };
    QCoro::Task<std::optional<int>> closing = guard->managedDialog(std::move(build));
    // The result code does not matter; whether the slot was filled tells a way on from a plain
    // close.
    co_await std::move(closing);
    if (!guard || !*followUp)
        co_return;
    // After the caller's busy guard has let go: the follow-up may run under it again.
    const FollowUp next = *followUp;
    // The state is also the timer's context, so the call is dropped if it is destroyed first. The
    // home is checked again because it can go away before the event loop gets here.
    QTimer::singleShot(0, guard.data(), [guard, next] {
        if (guard && guard->home())
            next(*guard);
    });
}

}  // namespace SharingUi

}  // namespace quorvane
