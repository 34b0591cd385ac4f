// The two follow-up dialogs of the access dialog: cancelling a share preparation that was never
// delivered (a signed release with a fresh authenticator code) and approving the renewal of a
// temporary share (the old offer revoked once, a fresh one made). Each keeps its own busy flag and
// shows its failures in its own red notice.

#include "app/interface/organization/sharing_ui.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/authenticator.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/focus_handover.h"
#include "app/interface/home_state.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/organization/authority/authority_journal.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/management/organization_management_api.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rotation/share_offers.h"
#include "app/organization/sharing/member_directory.h"
#include "base/errors.h"

namespace quorvane {

namespace {

// Runs two confirm-then-act dialogs on one shared frame. The SharingUi functions at the end hand
// managedDialog a builder and wait until the dialog closes; the main button starts act(), which
// sets the busy flag, awaits the subclass's perform() and turns an exception into the red notice
// or closes the dialog on success. A subclass constructor must call addError and addActions before
// its first showState(), which uses the buttons they make. Work goes on across awaits while the
// user may lock the workspace, so the code tests a weak lifetime handle before it touches the
// organization data again.
constexpr int kDefaultTemporaryHours = 168;
constexpr int kJustificationLength = 500;

// Plain text is forced because QLabel's default mode would render a title or member label that
// looks like HTML as markup. The key becomes the object name by which the label can be found.
QLabel* plainLine(const QString& text, const QString& key, QWidget* parent, TextStyle style = TextStyle::Body)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(key);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    setTextStyle(label, style);
    return label;
}

// The frame both dialogs share: busy flag, red notice, the closing button and the main one.
class RepairDialog : public QDialog {
public:
    // The access must not be null, since its lifetime handle is taken here. The handle is weak, so
    // an open dialog does not keep a dropped workspace alive.
    RepairDialog(VaultHomeState& state, OrganizationAccess* access, QWidget* parent)
        : QDialog(parent), m_state(state), m_access(access), m_alive(access->lifetime())
    {
    }

    // QDialog sends Escape, the window's close button and the closing button through reject(), so
    // this one test keeps the dialog open while an action runs. accept() does not pass here, which
    // lets act() close the dialog on success with the busy flag still set.
    void reject() override
    {
        if (!m_busy)
            QDialog::reject();
    }

protected:
    // Starts hidden and takes no space until act() has a failure to show. act() uses the notice
    // without a null test, so each constructor has to call this.
    void addError(QVBoxLayout* layout, QWidget* content, const QString& key)
    {
        m_error = new Notice(QString(), QColor::fromRgba(kRed), content);
        m_error->setObjectName(key);
        m_error->hide();
        layout->addWidget(m_error);
    }

    void addActions(DialogFrame& frame, const QString& closing, const QString& closingKey, const QString& main,
                    const QString& mainKey)
    {
        m_keep = vaultButton(closing, ButtonKind::Text, this);
        m_keep->setObjectName(closingKey);
        connect(m_keep, &QPushButton::clicked, this, &QDialog::reject);
        frame.actions()->addWidget(m_keep);
        m_main = vaultButton(main, ButtonKind::Filled, this);
        m_main->setObjectName(mainKey);
        m_main->setDefault(true);
        // The task object is dropped at once, but a QCoro coroutine starts immediately and runs on
        // without it. Nobody awaits the result, so act() has to handle failures itself.
        connect(m_main, &QPushButton::clicked, this, [this] {
            QCoro::Task<> acting = act();
            Q_UNUSED(acting);
        });
        frame.actions()->addWidget(m_main);
    }

    // The dialog's own inputs follow the busy flag and the confirmation.
    virtual void showState() = 0;
    // The action; returns the toast to show once it succeeded, or none.
    virtual QCoro::Task<std::optional<QString>> perform() = 0;

    // The one path from the button to perform(). Success leaves the dialog busy and closes it;
    // failure clears the busy flag, so the same inputs can be corrected and sent again.
    QCoro::Task<> act()
    {
        // Stops a second start while the first is suspended, and a start without the ticked box,
        // because showState() ties the button to both.
        if (m_busy || !m_main->isEnabled())
            co_return;
        // Both pointers turn null if their object is destroyed during the await. After perform()
        // returns, members are reached only through them.
        QPointer<RepairDialog> self(this);
        QPointer<VaultHomeState> state(&m_state);
        // Everything is off while the action runs; the focus would leave the dialog, which takes
        // it back on the main button whatever held it.
        FocusHold hold(this);
        m_busy = true;
        m_error->hide();
        showState();
        std::optional<QString> failure;
        std::optional<QString> done;
        try {
            // Tested before perform() runs, because perform() hands the raw access pointer to
            // calls that use it.
            if (m_alive.expired())
                throw StateError(QStringLiteral("Organization locked during operation"));
            QCoro::Task<std::optional<QString>> running = perform();
            done = co_await std::move(running);
        } catch (const std::exception& error) {
            // The text is carried out of the handler so that success and failure are both settled
            // below, after the same checks on the dialog.
            failure = errorText(error);
        }
        if (!failure) {
            if (self && self->isVisible())
                self->accept();
            // Separate from the dialog test above: the work is finished, so the toast appears even
            // if the dialog has gone meanwhile.
            if (state && done)
                state->toast(*done);
            co_return;
        }
        // With the dialog destroyed or hidden there is no place for the notice, and touching its
        // widgets could reach freed memory.
        if (!self || !self->isVisible())
            co_return;
        self->m_error->setMessage(*failure);
        self->m_error->show();
        self->m_busy = false;
        // Has to come before the focus is released, because Qt gives no focus to a disabled
        // widget. The confirmation box is still ticked, so the main button comes back enabled.
        self->showState();
        hold.release();
    }

    VaultHomeState& m_state;
    OrganizationAccess* m_access;
    // Expiry means that m_access must no longer be dereferenced.
    std::weak_ptr<const void> m_alive;
    bool m_busy = false;
    Notice* m_error = nullptr;
    QPushButton* m_keep = nullptr;
    QPushButton* m_main = nullptr;
};

class CancelShareDialog : public RepairDialog {
public:
    CancelShareDialog(VaultHomeState& state, OrganizationAccess* access, QString itemId, const QString& title,
                      std::optional<QString> reason, QWidget* parent)
        : RepairDialog(state, access, parent), m_itemId(std::move(itemId))
    {
        setObjectName(QStringLiteral("cancel-share-dialog"));
        setWindowTitle(QStringLiteral("Cancel pending share"));
        DialogFrame frame(this, QStringLiteral("Cancel pending share"), 520);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        layout->addWidget(plainLine(title, QStringLiteral("cancel-share-item"), content, TextStyle::TitleMedium));
        layout->addWidget(gap(10, content));
        QString explained = QStringLiteral("The prepared keys were never sent to the recipient. Cancelling records a "
                                           "signed release, rotates the affected items again, and lets you share them "
                                           "afresh.");
        if (reason)
            explained += QStringLiteral("\nReported reason: ") + *reason;
        auto* notice = new Notice(explained, QColor::fromRgba(kAmber), content);
        notice->setObjectName(QStringLiteral("cancel-share-notice"));
        layout->addWidget(notice);
        layout->addWidget(gap(12, content));
        m_confirm = new QCheckBox(QStringLiteral("I understand the pending recipient will not receive access"), content);
        m_confirm->setObjectName(QStringLiteral("cancel-share-confirm"));
        // Connected before the code field and buttons exist, which is harmless because the slot
        // runs only when the box is toggled. The explicit showState() at the end of the
        // constructor sets the first state, with the main button off.
        connect(m_confirm, &QCheckBox::toggled, this, [this] { showState(); });
        layout->addWidget(m_confirm);
        layout->addWidget(gap(12, content));
        const Dialogs::FreshCodeField code = Dialogs::freshCodeField(content);
        m_code = code.input;
        m_code->setObjectName(QStringLiteral("cancel-share-code"));
        layout->addWidget(code.field);
        layout->addWidget(gap(8, content));
        addError(layout, content, QStringLiteral("cancel-share-error"));
        addActions(frame, QStringLiteral("Keep"), QStringLiteral("cancel-share-keep"), QStringLiteral("Cancel pending share"),
                   QStringLiteral("cancel-share-submit"));
        showState();
    }

private:
    void showState() override
    {
        m_confirm->setEnabled(!m_busy);
        m_code->setEnabled(!m_busy);
        m_keep->setEnabled(!m_busy);
        m_main->setText(m_busy ? QString::fromUtf8("Cancelling…") : QStringLiteral("Cancel pending share"));
        m_main->setEnabled(!m_busy && m_confirm->isChecked());
    }

    QCoro::Task<std::optional<QString>> perform() override
    {
        // Only the length is checked here: the server is the judge of the code itself.
        const QString code = m_code->text().trimmed();
        // Counted after trimming: " 123456 " passes, "12345" stops here without a request. The
        // throw lands in act(), which shows the text and leaves the dialog open.
        if (code.size() != 6)
            throw StateError(QStringLiteral("Enter a fresh six-digit authenticator code"));
        co_await OrganizationSharing::cancelPreparedShare(m_state.s().organizationConnections(), m_access, code, m_itemId);
        co_return QStringLiteral("Pending share cancelled and keys repaired");
    }

    QString m_itemId;
    QCheckBox* m_confirm = nullptr;
    QLineEdit* m_code = nullptr;
};

class RenewShareDialog : public RepairDialog {
public:
    RenewShareDialog(VaultHomeState& state, OrganizationAccess* access, JsonObject share, const QString& title,
                     QWidget* parent)
        : RepairDialog(state, access, parent), m_share(std::move(share))
    {
        setObjectName(QStringLiteral("renew-share-dialog"));
        setWindowTitle(QStringLiteral("Approve temporary access renewal"));
        DialogFrame frame(this, QStringLiteral("Approve temporary access renewal"), 520);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        const QString recipient = m_share.value(QStringLiteral("recipientId")).textOr();
        layout->addWidget(plainLine(title, QStringLiteral("renew-share-item"), content, TextStyle::TitleMedium));
        // The label comes from the members as they stand when the dialog opens. The complete ID is
        // shown below it because the approval is worded for that ID, not for the name.
        layout->addWidget(plainLine(VaultHomeState::organizationMemberLabel(managementRows(access->members), recipient),
                                    QStringLiteral("renew-share-recipient"), content));
        QLabel* id = plainLine(recipient, QStringLiteral("renew-share-recipient-id"), content, TextStyle::Mono);
        id->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        layout->addWidget(id);
        layout->addWidget(plainLine(QStringLiteral("Permissions: ") + SharingUi::rightsText(m_share.value(QStringLiteral("rights"))),
                                    QStringLiteral("renew-share-rights"), content));
        layout->addWidget(gap(10, content));
        auto* notice = new Notice(QStringLiteral("Approval revokes the old offer and creates a fresh encrypted offer "
                                                 "with the same permissions. The recipient must accept again. If "
                                                 "preparation fails, the old grant stays revoked and this dialog can "
                                                 "retry."),
                                  QColor::fromRgba(kAmber), content);
        notice->setObjectName(QStringLiteral("renew-share-notice"));
        layout->addWidget(notice);
        layout->addWidget(gap(12, content));
        m_hours = new QLineEdit(QStringLiteral("24"));
        m_hours->setObjectName(QStringLiteral("renew-share-hours"));
        // Only a hint to on-screen keyboards. Letters can still be typed, so perform() parses the
        // text and rejects what is not a whole number.
        m_hours->setInputMethodHints(Qt::ImhDigitsOnly);
        layout->addWidget(labelField(QStringLiteral("New duration (hours)"), m_hours, content));
        layout->addWidget(gap(10, content));
        m_justification = new QLineEdit;
        m_justification->setObjectName(QStringLiteral("renew-share-justification"));
        m_justification->setMaxLength(kJustificationLength);
        layout->addWidget(labelField(QStringLiteral("Renewal justification (no secrets)"), m_justification, content));
        layout->addWidget(gap(10, content));
        m_approve = new QCheckBox(QStringLiteral("I approve renewed access for this complete Identity ID"), content);
        m_approve->setObjectName(QStringLiteral("renew-share-approve"));
        connect(m_approve, &QCheckBox::toggled, this, [this] { showState(); });
        layout->addWidget(m_approve);
        layout->addWidget(gap(8, content));
        addError(layout, content, QStringLiteral("renew-share-error"));
        addActions(frame, QStringLiteral("Cancel"), QStringLiteral("renew-share-cancel"), QStringLiteral("Approve renewal"),
                   QStringLiteral("renew-share-submit"));
        showState();
    }

    // accept() and reject() both end in done(), so the justification is wiped from the field
    // whichever way the dialog closes. perform() works on its own copy by then.
    void done(int result) override
    {
        m_justification->clear();
        QDialog::done(result);
    }

private:
    void showState() override
    {
        m_hours->setEnabled(!m_busy);
        m_justification->setEnabled(!m_busy);
        m_approve->setEnabled(!m_busy);
        m_keep->setEnabled(!m_busy);
        m_main->setText(m_busy ? QString::fromUtf8("Preparing renewed access…") : QStringLiteral("Approve renewal"));
        m_main->setEnabled(!m_busy && m_approve->isChecked());
    }

    // The order matters: every check on the input and the team comes before the revocation, so a
    // wrong duration or a departed member leaves the old share untouched. Only then is the old
    // share revoked and the new one offered.
    QCoro::Task<std::optional<QString>> perform() override
    {
        // Everything needed later is copied before the first await, since the dialog may be
        // destroyed while the coroutine is suspended. The inputs are disabled meanwhile, so the
        // copies match what was approved.
        QPointer<RenewShareDialog> self(this);
        OrganizationConnections* connections = &m_state.s().organizationConnections();
        VaultStore* store = &m_state.s();
        OrganizationAccess* access = m_access;
        const std::weak_ptr<const void> alive = m_alive;
        const JsonObject share = m_share;
        const QString hoursText = m_hours->text().trimmed();
        const QString justification = m_justification->text().trimmed();
        const bool revoked = m_revoked;
        co_await OrganizationVerification::loadMembers(*connections, access);
        if (alive.expired())
            throw StateError(QStringLiteral("Organization locked during operation"));
        // Read after the members were loaded, so the policy and team checks below use the journal
        // as it stands at that point, not as it was when the dialog opened.
        const JsonValue journal = AuthorityJournal::journalOf(*access);
        const JsonValue limit = journal[QStringLiteral("securityPolicy")][QStringLiteral("maxTemporaryAccessHours")];
        // A policy without a whole-number limit falls back to 168 hours. With a limit of 72, "72"
        // passes, while "0", "73" and "1.5" are refused below, the last because it does not parse.
        const qint64 maxHours = limit.isInteger() ? limit.toInteger() : kDefaultTemporaryHours;
        bool parsed = false;
        const qint64 hours = hoursText.toLongLong(&parsed);
        if (!parsed || hours < 1 || hours > maxHours)
            throw StateError(QStringLiteral("Choose a duration within the policy limit"));
        if (justification.isEmpty())
            throw StateError(QStringLiteral("Enter the reason access is still required"));
        const QString recipient = share.value(QStringLiteral("recipientId")).textOr();
        const JsonValue teamId = share.value(QStringLiteral("teamId"));
        std::optional<qint64> teamRevision;
        // A share without a team skips this block and is offered with no team ID or revision. For
        // a team share the team must exist, not be marked deleted and still list the recipient.
        if (teamId.isText()) {
            const JsonValue team = journal[QStringLiteral("teams")][teamId.toText()];
            const JsonValue memberIds = team[QStringLiteral("memberIds")];
            if (!team.isObject() || team[QStringLiteral("deleted")] == JsonValue(true) || !memberIds.isList()
                || !memberIds.toList().contains(JsonValue(recipient)))
                throw StateError(QStringLiteral("The recipient is no longer a member of this team"));
            // The revision of the team just checked goes along with the offer; if it is not an
            // integer, the option stays empty.
            if (team[QStringLiteral("revision")].isInteger())
                teamRevision = team[QStringLiteral("revision")].toInteger();
        }
        // The old share is revoked once per opening: a retry after a failed offer only offers.
        if (!revoked) {
            co_await OrganizationSharing::revokeShare(*connections, access, share.value(QStringLiteral("id")).textOr());
            // Recorded straight after the revocation and before the lifetime test, so no later
            // failure can make a retry revoke again. Example: the offer fails, the notice appears,
            // and the second press skips this block and goes on to the offer.
            if (self)
                self->m_revoked = true;
            if (alive.expired())
                throw StateError(QStringLiteral("Organization locked during operation"));
        }
        // The new offer takes its rights from the old share, not from any input. A value that is
        // not a list gives an empty set, and repeated entries collapse into one.
        QSet<QString> rights;
        for (const JsonValue& right : share.value(QStringLiteral("rights")).isList() ? share.value(QStringLiteral("rights")).toList()
                                                                                      : JsonArray())
            rights.insert(right.textOr());
        OrganizationSharing::ShareOptions options;
        // The range check above has already bounded the hours; 24 hours become 86400 seconds. The
        // expiry is worked out after the revocation, just before the offer.
        options.expiresAt = signedExpiryAt(*store, access->origin, hours * 3600);
        if (teamId.isText())
            options.teamId = teamId.toText();
        options.teamRevision = teamRevision;
        options.justification = justification;
        co_await OrganizationSharing::offerShare(*connections, access, share.value(QStringLiteral("resourceId")).textOr(),
                                                 recipient, rights, options);
        // No toast for a renewal: act() just closes the dialog.
        co_return std::nullopt;
    }

    JsonObject m_share;
    // Belongs to this one dialog object, so a newly opened dialog starts again with false and
    // would revoke first.
    bool m_revoked = false;
    QLineEdit* m_hours = nullptr;
    QLineEdit* m_justification = nullptr;
    QCheckBox* m_approve = nullptr;
};

}  // namespace

namespace SharingUi {

// The item and title are taken by value because the coroutine is suspended while the dialog is
// open. The dialog's result code is ignored: act() has already done the work and reported it.
QCoro::Task<> cancelPendingShare(VaultHomeState& state, OrganizationAccess* access, QString itemId, QString title)
{
    std::optional<QString> reason;
    // There may be no rotation job, and the job may carry no reason. The dialog then shows its
    // standard explanation without the extra line.
    if (const JsonObject* job = OrganizationRotation::rotationJob(*access)) {
        const JsonValue abandon = job->value(QStringLiteral("shareAbandonRequired"));
        if (abandon.isObject() && abandon[QStringLiteral("reason")].isText())
            reason = abandon[QStringLiteral("reason")].toText();
    }
    VaultHomeState* target = &state;
    std::function<QDialog*(QWidget*)> build = [target, access, itemId, title, reason](QWidget* parent) {
        return new CancelShareDialog(*target, access, itemId, title, reason, parent);
    };
    QCoro::Task<std::optional<int>> closing = state.managedDialog(std::move(build));
    co_await std::move(closing);
}

QCoro::Task<> renewTemporaryShare(VaultHomeState& state, OrganizationAccess* access, JsonObject share, QString title)
{
    VaultHomeState* target = &state;
    // The builder holds its own copies of the share and title, and the dialog copies the share
    // again, so what was shown for approval is also what gets renewed.
    std::function<QDialog*(QWidget*)> build = [target, access, share, title](QWidget* parent) {
        return new RenewShareDialog(*target, access, share, title, parent);
    };
    QCoro::Task<std::optional<int>> closing = state.managedDialog(std::move(build));
    co_await std::move(closing);
}

}  // namespace SharingUi

}  // namespace quorvane
