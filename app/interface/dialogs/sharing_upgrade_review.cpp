/*
 * Lets the user approve the upgrade of older personal shares and then carries it out. The entry
 * point fetches a preview and opens a dialog that lists each affected share. Signing there sends
 * the checkpoint first and starts the key migration only after it succeeded. The outcome travels
 * back in a shared message slot, which stays empty unless both steps finish, and is shown as a
 * toast. The state, the dialog and the workspace can each disappear during an await, so they are
 * checked or looked up again afterwards.
 */
#include "app/interface/dialogs/sharing_upgrade_review.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/focus_handover.h"
#include "app/interface/home_state.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/management/organization_management_api.h"
#include "app/organization/rotation/security_loop.h"
#include "app/organization/rules/authorization_upgrade.h"
#include "app/organization/sharing/personal_workspaces.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"

namespace quorvane {

namespace {

// The rows list shows this many lines before it scrolls on its own.
constexpr int kShownReviewLines = 21;

// Display text of a JSON value: text comes without quotes, null as an empty string, and anything
// else as JSON, so the number 3 reads "3" and true reads "true".
QString shown(const JsonValue& value)
{
    if (value.isText())
        return value.toText();
    if (value.isNull())
        return {};
    return jsonEncode(value);
}

// A list of texts such as read and share becomes "[read, share]", without the quotes that JSON
// encoding would add. An empty list gives "[]", and a value that is not a list is shown as it is.
QString rightsText(const JsonValue& rights)
{
    if (!rights.isList())
        return shown(rights);
    QStringList entries;
    for (const JsonValue& right : rights.toList())
        entries.append(shown(right));
    return QLatin1Char('[') + entries.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// The closing message of a finished upgrade, from the migration's answer.
QString upgradeMessage(const JsonObject& migration)
{
    // Only a value equal to true counts as pending. Anything else leads to the finished message
    // below.
    if (migration.value(QStringLiteral("pending")) == JsonValue(true)) {
        QStringList warnings;
        const JsonValue listed = migration.value(QStringLiteral("warnings"));
        // Warnings that are not a list are treated as none, and the message then ends after the
        // colon. With the warnings A and B it ends in "pending: A B".
        for (const JsonValue& warning : listed.isList() ? listed.toList() : JsonArray())
            warnings.append(shown(warning));
        return QStringLiteral("Sharing checkpoint saved. Key migration remains pending: ") + warnings.join(QLatin1Char(' '));
    }
    return QStringLiteral("Personal sharing upgraded. Reissue new invitations for revoked shares; remaining active "
                          "recipients can accept refreshed keys.");
}

// The workspace, looked up afresh before each step: a lock drops it while the dialog waits.
OrganizationAccess* workspaceOf(OrganizationConnections& connections, const QString& key)
{
    OrganizationAccess* access = connections.organization(key);
    // Thrown inside the try block of sign(), so the user reads this sentence in the dialog's error
    // notice.
    if (!access)
        throw StateError(QStringLiteral("Sign in to your personal hosting server first"));
    return access;
}

// Shows the previewed shares and sends the approval. Signing needs the ticked confirmation. While
// a request runs, m_busy blocks a second one and showState() disables the buttons and the check
// box. A failure leaves the dialog open for another attempt.
class SharingUpgradeReviewDialog : public QDialog {
public:
    // `message` receives the closing message once the checkpoint was accepted.
    SharingUpgradeReviewDialog(VaultHomeState& state, QString workspaceKey, JsonObject preview,
                               std::shared_ptr<std::optional<QString>> message, QWidget* parent)
        : QDialog(parent),
          m_state(state),
          m_workspaceKey(std::move(workspaceKey)),
          m_preview(std::move(preview)),
          m_message(std::move(message))
    {
        setObjectName(QStringLiteral("sharing-upgrade-dialog"));
        setWindowTitle(QStringLiteral("Review personal sharing upgrade"));
        buildUi();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Makes the sentence act like the check box's own text. The enabled test keeps a click
        // from changing the confirmation while the checkpoint is being sent, when the box itself
        // is disabled.
        if (watched == m_confirmText && event->type() == QEvent::MouseButtonRelease && m_confirm->isEnabled()) {
            m_confirm->toggle();
            return true;
        }
        return QDialog::eventFilter(watched, event);
    }

private:
    void buildUi()
    {
        DialogFrame frame(this, QStringLiteral("Review personal sharing upgrade"), 640);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        auto* intro = new QLabel(
            QStringLiteral("Review the resulting state of every older share below. Shares marked \"New invitation "
                           "required\" will be revoked by this checkpoint; they are not renewed automatically. To "
                           "restore that access, create a new sharing invitation and have the recipient accept it. "
                           "Shares that remain active can receive refreshed keys. Your existing contents and "
                           "authenticated history are retained."),
            content);
        intro->setWordWrap(true);
        layout->addWidget(intro);
        layout->addWidget(gap(16, content));

        const QList<JsonObject> rows = managementRows(m_preview.value(QStringLiteral("grants")));
        if (rows.isEmpty()) {
            auto* none = new QLabel(QStringLiteral("No legacy grants require approval."), content);
            none->setObjectName(QStringLiteral("upgrade-no-rows"));
            layout->addWidget(none);
        } else {
            // One selectable text for every row: hundreds of older shares stay one document
            // that lays out what is in sight, and the keyboard can select and copy any of it.
            QStringList blocks;
            int reissue = 0;
            for (const JsonObject& row : rows) {
                blocks.append(PersonalHostingPages::upgradeReviewBlock(row));
                // The comparison adds 1 for a share that must be reissued and 0 otherwise, so
                // three rows of which two need it give 2.
                reissue += row.value(QStringLiteral("requiresReissue")) == JsonValue(true);
            }
            auto* list = new QPlainTextEdit(content);
            list->setObjectName(QStringLiteral("upgrade-review-rows"));
            list->setReadOnly(true);
            list->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            // Lets Tab move on to the confirmation instead of being taken by the text.
            list->setTabChangesFocus(true);
            list->setLineWrapMode(QPlainTextEdit::WidgetWidth);
            list->setPlainText(blocks.join(QStringLiteral("\n\n")));
            list->setAccessibleName(QStringLiteral("Older shares"));
            const int lines = int(list->document()->lineCount());
            const int lineHeight = list->fontMetrics().lineSpacing();
            // Fits the box to a short list and caps it at kShownReviewLines. A plain block has 6
            // lines and blocks are separated by an empty one, so two of them make 13 lines and
            // four make 27, which is cut to 21. With a line height of 16 and a margin of 4, the
            // capped box is 21 * 16 + 2 * 4 + 4 = 348 pixels high.
            list->setFixedHeight(std::min(lines, kShownReviewLines) * lineHeight + 2 * int(list->document()->documentMargin()) + 4);
            layout->addWidget(list);
            if (reissue > 0) {
                layout->addWidget(gap(12, content));
                auto* notice = new Notice(QString::number(reissue)
                                              + QStringLiteral(" older shares will be revoked. New invitation required "
                                                               "for each recipient to regain access."),
                                          QColor::fromRgba(kAmber), content);
                notice->setObjectName(QStringLiteral("upgrade-reissue-notice"));
                layout->addWidget(notice);
            }
        }

        layout->addWidget(gap(16, content));
        // A check box does not wrap its text: the sentence stands beside it and toggles it too.
        const QString confirmation = QStringLiteral("I recognize these grants, verified the full recipient Identity "
                                                    "IDs through a trusted channel, and understand that revoked shares "
                                                    "require new invitations");
        auto* confirmRow = new QHBoxLayout;
        confirmRow->setSpacing(10);
        m_confirm = new QCheckBox(content);
        m_confirm->setObjectName(QStringLiteral("upgrade-confirmation"));
        m_confirm->setAccessibleName(confirmation);
        // Ticking or unticking must re-evaluate the Sign button, which depends on this box.
        connect(m_confirm, &QCheckBox::toggled, this, [this] { showState(); });
        confirmRow->addWidget(m_confirm, 0, Qt::AlignTop);
        m_confirmText = new QLabel(confirmation, content);
        m_confirmText->setWordWrap(true);
        m_confirmText->installEventFilter(this);
        confirmRow->addWidget(m_confirmText, 1);
        layout->addLayout(confirmRow);
        layout->addWidget(gap(14, content));

        m_code = new QLineEdit;
        m_code->setObjectName(QStringLiteral("upgrade-code"));
        m_code->setEchoMode(QLineEdit::Password);
        layout->addWidget(labelField(QStringLiteral("Fresh server authenticator code"), secretInput(m_code), content));

        layout->addWidget(gap(12, content));
        // Created empty and hidden, which reserves its place under the code field until
        // showError() fills it.
        m_error = new Notice(QString(), QColor::fromRgba(kRed), content);
        m_error->setObjectName(QStringLiteral("upgrade-error"));
        m_error->hide();
        layout->addWidget(m_error);

        m_cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        m_cancel->setObjectName(QStringLiteral("upgrade-cancel"));
        connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
        frame.actions()->addWidget(m_cancel);
        m_sign = vaultButton(QStringLiteral("Sign checkpoint and migrate keys"), ButtonKind::Filled, this);
        m_sign->setObjectName(QStringLiteral("upgrade-sign"));
        // Enter presses this button, but Qt ignores that while the button is disabled, so an
        // unticked confirmation still holds the signing back.
        m_sign->setDefault(true);
        connect(m_sign, &QPushButton::clicked, this, [this] { sign(); });
        frame.actions()->addWidget(m_sign);
        // Has to come last, because it touches the check box and both buttons, which must all
        // exist by then.
        showState();
    }

    // Derives what is enabled from m_busy and the check box, so call it after either changes. Idle
    // and unticked, only Sign is off; ticking enables it; while busy, all three controls are off.
    void showState()
    {
        // Qt would pass the focus of the pressed button on to the first control of the dialog, the
        // list of shares at its top: the dialog holds it while the checkpoint is sent.
        setEnabledHoldingFocus(m_cancel, !m_busy, this);
        setEnabledHoldingFocus(m_confirm, !m_busy, this);
        setEnabledHoldingFocus(m_sign, m_confirm->isChecked() && !m_busy, this);
    }

    // No value clears the text and hides the notice; a value replaces the text and shows it.
    void showError(const std::optional<QString>& text)
    {
        m_error->setMessage(text.value_or(QString()));
        m_error->setVisible(text.has_value());
    }

    // Sends the checkpoint, then migrates the keys. It is a detached coroutine, since the click
    // handler drops the task, so it has to deal with each failure itself and must not touch
    // members through this after an await.
    QCoro::Task<> sign()
    {
        // The condition is tested here again, so that a call arriving while a request is running
        // cannot send the checkpoint twice.
        if (m_busy || !m_confirm->isChecked())
            co_return;
        QPointer<SharingUpgradeReviewDialog> self(this);
        QPointer<VaultHomeState> state(&m_state);
        OrganizationConnections* connections = &m_state.s().organizationConnections();
        // Copied together with the key because the dialog, and its members with it, may be deleted
        // during an await. The shared slot remains valid even then.
        const std::shared_ptr<std::optional<QString>> message = m_message;
        const QString key = m_workspaceKey;
        m_busy = true;
        showState();
        std::optional<QString> failure;
        try {
            // Identifies the preview that the user has just reviewed. It is read before the first
            // await, while the dialog certainly exists.
            const QString fingerprint = m_preview.value(QStringLiteral("fingerprint")).textOr();
            // Not checked here: the server is the judge of a code.
            const QString code = m_code->text().trimmed();
            QCoro::Task<> upgrading = OrganizationAuthority::upgradeAuthorization(*connections, workspaceOf(*connections, key),
                                                                                  fingerprint, code);
            co_await std::move(upgrading);
            // The server took the code with the checkpoint; it is spent.
            if (self)
                self->m_code->clear();
            QCoro::Task<JsonObject> migrating = OrganizationSecurity::processSecurityRotations(*connections,
                                                                                           workspaceOf(*connections, key));
            const JsonObject migration = co_await std::move(migrating);
            *message = upgradeMessage(migration);
        } catch (const std::exception& thrown) {
            failure = errorText(thrown);
        } catch (...) {
            // Also catches what does not derive from std::exception. Otherwise m_busy would never
            // be reset and the controls would stay disabled.
            failure = QStringLiteral("Unexpected failure");
        }
        if (!self || !self->isVisible()) {
            // Closed meanwhile: a finished upgrade still says so.
            if (!failure && state && *message)
                state->toast(**message);
            co_return;
        }
        if (!failure) {
            // Closing lets the waiting reviewPersonalSharingUpgrade() continue, and it shows the
            // message. No toast is raised here, or it would appear twice.
            self->accept();
            co_return;
        }
        self->showError(failure);
        // Reset before showState(), which would otherwise keep the controls disabled. The tick is
        // still set, so Sign becomes available for a retry.
        self->m_busy = false;
        self->showState();
    }

    VaultHomeState& m_state;
    QString m_workspaceKey;
    JsonObject m_preview;
    // Shared with reviewPersonalSharingUpgrade(), which reads it after this dialog has gone.
    std::shared_ptr<std::optional<QString>> m_message;
    bool m_busy = false;
    QCheckBox* m_confirm = nullptr;
    QLabel* m_confirmText = nullptr;
    QLineEdit* m_code = nullptr;
    Notice* m_error = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_sign = nullptr;
};

}  // namespace

namespace PersonalHostingPages {

// Six lines describe one share, and a seventh is added if it will be revoked. The dialog joins
// these blocks with empty lines into a single text.
QString upgradeReviewBlock(const JsonObject& row)
{
    QStringList lines{
        QStringLiteral("Item ID: ") + shown(row.value(QStringLiteral("resourceId"))),
        QStringLiteral("Recipient Identity ID: ") + shown(row.value(QStringLiteral("recipientId"))),
        QStringLiteral("Granted by: ") + shown(row.value(QStringLiteral("senderId"))),
        QStringLiteral("Rights: ") + rightsText(row.value(QStringLiteral("rights"))) + QStringLiteral(" · State: ")
            + shown(row.value(QStringLiteral("state"))),
        QStringLiteral("Grant: ") + shown(row.value(QStringLiteral("id"))),
        QStringLiteral("Proof hash: ") + shown(row.value(QStringLiteral("proofHash"))),
    };
    if (row.value(QStringLiteral("requiresReissue")) == JsonValue(true))
        lines.append(QStringLiteral("New invitation required: this older share will be revoked."));
    return lines.join(QLatin1Char('\n'));
}

// Fetches the preview, runs the dialog on it and shows the closing message. Nothing is caught
// here, so an error while the preview is prepared or fetched goes to the caller and no dialog
// opens.
QCoro::Task<> reviewPersonalSharingUpgrade(VaultHomeState& state)
{
    QPointer<VaultHomeState> guard(&state);
    VaultStore* store = &state.s();
    OrganizationConnections& connections = store->organizationConnections();
    PersonalSync& sync = store->personalSync();
    OrganizationAccess& workspace = OrganizationSharing::personalWorkspace(connections, sync, sync.scope());
    // The key is kept instead of the reference, because the workspace may be dropped while the
    // dialog waits. sign() finds it again by this key.
    const QString key = workspace.key();
    QCoro::Task<JsonObject> previewing = OrganizationAuthority::authorizationUpgradePreview(connections, &workspace);
    const JsonObject preview = co_await std::move(previewing);
    // The preview request may take a while. If the state has gone or home() yields nothing by
    // then, the preview is discarded and no dialog opens.
    if (!guard || !guard->home())
        co_return;

    auto message = std::make_shared<std::optional<QString>>();
    VaultHomeState* target = guard;
    QCoro::Task<std::optional<int>> reviewing = guard->managedDialog([target, key, preview, message](QWidget* parent) {
        return new SharingUpgradeReviewDialog(*target, key, preview, message, parent);
    });
    const std::optional<int> closed = co_await std::move(reviewing);
    // The slot is empty if the user cancelled or the upgrade failed, so a toast appears only for a
    // finished one.
    if (closed && guard && *message)
        guard->toast(**message);
}

}  // namespace PersonalHostingPages

}  // namespace quorvane
