/*
 * Shows the pending recovery key of the local vault and has the user confirm that it is saved,
 * after asking for the master password when the store has not yet authorized the kit. The password
 * gate does not hand over the key: its success changes the state of the store, which is then read
 * again to decide whether the kit may be shown. A cancelled gate therefore ends in the same check
 * and shows nothing. The click handlers start coroutines that no one awaits, so these catch the
 * errors of their own store and copy calls. Vault state and widgets are held by QPointer, since
 * either may be gone when a wait ends.
 */
#include "app/interface/dialogs/recovery_kit.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>
#include <optional>

#include "base/errors.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/backup_dialogs.h"
#include "app/interface/dialogs/secret_dialog.h"
#include "app/interface/focus_handover.h"
#include "app/interface/home_state.h"
#include "app/interface/icons.h"
#include "app/interface/secure_secret_widgets.h"

namespace quorvane {

namespace {

constexpr int kKitWidth = 520;
constexpr int kGateWidth = 400;

// Started by a click that drops the task, so an exception has no caller to reach and must end
// here. The key is taken by value because the frame may outlive the handler that passed it.
QCoro::Task<> copyKey(QPointer<VaultHomeState> state, QString key)
{
    try {
        QCoro::Task<> copying = state->copy(key, QStringLiteral("Recovery key"));
        co_await std::move(copying);
    } catch (...) {
        // A refused copy shows nothing: the key is still on screen.
    }
}

// Runs on its own while the kit dialog stays open, so the key can still be copied or confirmed
// after the export.
QCoro::Task<> exportFromKit(QPointer<VaultHomeState> state)
{
    co_await Dialogs::exportBackup(*state);
}

// "Continue": the store clears the pending kit only for the key shown, on an authorized kit.
QCoro::Task<> confirmKit(QPointer<VaultHomeState> state, QPointer<QDialog> dialog, QPointer<QPushButton> button,
                         QPointer<QCheckBox> saved, QString key)
{
    std::optional<QString> failure;
    try {
        co_await state->s().acknowledgeRecoveryKit(key);
    } catch (const std::exception& thrown) {
        failure = errorText(thrown);
    }
    if (!failure) {
        // The dialog may have been closed while the store was working; one that is no longer
        // visible must not be finished a second time.
        if (dialog && dialog->isVisible())
            dialog->done(QDialog::Accepted);
        co_return;
    }
    if (state)
        state->toast(*failure);
    // After a failure the button follows the checkbox as it is now, not as it was at the click: if
    // the box was unticked during the wait, "Continue" stays disabled.
    if (button && saved && dialog)
        setEnabledHoldingFocus(button, saved->isChecked(), dialog);
}

// None of the buttons rejects this dialog. Among them only "Continue" closes it, through
// confirmKit and only once the store has accepted the key.
QDialog* buildKitDialog(QWidget* parent, QPointer<VaultHomeState> state, const QString& key)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("recovery-kit-dialog"));
    refuseWindowClose(dialog);
    DialogColumns columns = frameDialog(dialog, QStringLiteral("Save your recovery kit"), kKitWidth);
    QWidget* column = columns.column;

    columns.content->addWidget(bodyText(QStringLiteral("Keep this key offline, separately from your encrypted backup. You "
                                                      "will need both if you lose your password or device."),
                                       column));
    columns.content->addWidget(gap(18, column));
    columns.content->addWidget(new Eyebrow(QStringLiteral("Emergency recovery key"), column));
    columns.content->addWidget(gap(8, column));
    auto* keyText = new SecureSecretText(key);
    keyText->setObjectName(QStringLiteral("recovery-key"));
    QFont mono = vaultMonoFont(15);
    // Consolas goes first in the family list and the families of the vault font stay behind it, so
    // a system without Consolas still gets the usual monospaced face.
    mono.setFamilies(QStringList{QStringLiteral("Consolas")} + mono.families());
    keyText->setFont(mono);
    keyText->setWordWrap(true);
    columns.content->addWidget(new Panel(keyText, 22, column));
    columns.content->addWidget(gap(16, column));
    columns.content->addWidget(new Notice(QStringLiteral("This setup reminder returns after unlock until you confirm that "
                                                         "the key is saved. Anyone with the key and your backup can "
                                                         "recover your local vault."),
                                          QColor::fromRgba(kAmber), column));
    columns.content->addWidget(gap(14, column));
    auto* saved = new QCheckBox(QStringLiteral("I saved the recovery key safely"), column);
    saved->setObjectName(QStringLiteral("recovery-kit-saved"));
    columns.content->addWidget(saved);

    QPushButton* copy = vaultButton(QStringLiteral("Copy recovery key"), ButtonKind::Text, dialog);
    copy->setObjectName(QStringLiteral("copy-recovery-key"));
    copy->setIcon(vaultIcon(VaultIcon::Copy, QColor::fromRgba(kJade)));
    QPushButton* exportButton = vaultButton(QStringLiteral("Export encrypted backup"), ButtonKind::Outlined, dialog);
    exportButton->setObjectName(QStringLiteral("kit-export-backup"));
    QPushButton* proceed = vaultButton(QStringLiteral("Continue"), ButtonKind::Filled, dialog);
    proceed->setObjectName(QStringLiteral("recovery-kit-continue"));
    // `toggled` fires only on a change, so the state that matches the unticked box has to be set
    // by hand.
    proceed->setEnabled(false);
    // A dialog's default button would take Enter; nothing here confirms by Enter.
    for (QPushButton* button : {copy, exportButton, proceed}) {
        button->setAutoDefault(false);
        columns.actions->addWidget(button);
    }

    QObject::connect(saved, &QCheckBox::toggled, proceed, [proceed](bool checked) { proceed->setEnabled(checked); });
    // The dialog is the context object, so the connection ends with it and the handler's copy of
    // the key is released too.
    QObject::connect(copy, &QPushButton::clicked, dialog, [state, key] {
        if (state)
            copyKey(state, key);
    });
    QObject::connect(exportButton, &QPushButton::clicked, dialog, [state] {
        if (state)
            exportFromKit(state);
    });
    // confirmKit uses these widgets after its wait, when the dialog may have been destroyed; raw
    // pointers would dangle there.
    QPointer<QDialog> guardedDialog(dialog);
    QPointer<QPushButton> guardedButton(proceed);
    QPointer<QCheckBox> guardedSaved(saved);
    QObject::connect(proceed, &QPushButton::clicked, dialog, [=] {
        if (!state)
            return;
        // Its own guard: one confirmation at a time. Qt would pass the focus of the button on to
        // "I saved the recovery key safely", where the next Space unticks it: the dialog holds it
        // meanwhile.
        setEnabledHoldingFocus(guardedButton, false, guardedDialog);
        confirmKit(state, guardedDialog, guardedButton, guardedSaved, key);
    });
    return dialog;
}

// The widgets of the password gate that its steps change.
struct GateView {
    // Every widget is held by QPointer because authorizeGate goes on after a wait during which the
    // gate may be closed and deleted. The shared view itself is kept alive by the click handler
    // and by the running coroutine.
    QPointer<QDialog> dialog;
    QPointer<QLineEdit> password;
    QPointer<Notice> error;
    QPointer<QPushButton> cancel;
    QPointer<QPushButton> show;

    // Both buttons are disabled during a check, so a second click cannot start another check
    // beside the first. They are enabled again only after a refusal, since success closes the
    // gate.
    void setWorking(bool working) const
    {
        if (cancel)
            cancel->setEnabled(!working);
        if (show)
            show->setEnabled(!working);
    }
    void setError(const QString& text) const
    {
        if (!error)
            return;
        error->setMessage(text);
        error->show();
    }
};

// Checks the typed password against the store. On success the store holds the authorization and
// the gate merely closes; on failure the gate stays open with the error for another try.
QCoro::Task<> authorizeGate(QPointer<VaultHomeState> state, std::shared_ptr<GateView> view)
{
    view->setWorking(true);
    std::optional<QString> failure;
    try {
        const QString password = view->password ? view->password->text() : QString();
        QCoro::Task<> checking = state->s().authorizePendingRecoveryKit(password);
        co_await std::move(checking);
    } catch (const std::exception& thrown) {
        // The message is only kept here. What to do with it is decided below, after looking again
        // at which widgets still exist.
        failure = errorText(thrown);
    }
    const bool open = view->dialog && view->dialog->isVisible();
    if (!failure) {
        // Done whether or not the gate is still open, and before it closes, so that an accepted
        // password does not stay in the field.
        if (view->password)
            view->password->clear();
        if (open)
            view->dialog->done(QDialog::Accepted);
        co_return;
    }
    if (open)
        view->setError(*failure);
    // A gate closed in the meantime is left alone: no error is shown and no focus is taken from
    // whatever is on screen now.
    if (view->dialog && view->dialog->isVisible()) {
        view->setWorking(false);
        // The refused password stays selected, so that the next try replaces it.
        if (view->password) {
            view->password->setFocus(Qt::OtherFocusReason);
            view->password->selectAll();
        }
    }
}

QDialog* buildGateDialog(QWidget* parent, QPointer<VaultHomeState> state)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("recovery-gate-dialog"));
    DialogColumns columns = frameDialog(dialog, QStringLiteral("Confirm master password"), kGateWidth);
    QWidget* column = columns.column;
    // Shared ownership, because the click handler goes away with the dialog while a check may
    // still be running and using the view.
    auto view = std::make_shared<GateView>();
    view->dialog = dialog;

    columns.content->addWidget(bodyText(QStringLiteral("Your recovery kit can restore this identity on another device. "
                                                      "Enter your master password to show it."),
                                       column));
    columns.content->addWidget(gap(16, column));
    auto* password = new QLineEdit;
    password->setObjectName(QStringLiteral("gate-password"));
    password->setEchoMode(QLineEdit::Password);
    view->password = password;
    columns.content->addWidget(labelField(QStringLiteral("Master password"), secretInput(password), column));
    auto* error = new Notice(QString(), QColor::fromRgba(kRed), column);
    error->setObjectName(QStringLiteral("gate-error"));
    // Hidden until setError fills it and shows it after the first refused password.
    error->hide();
    view->error = error;
    columns.content->addWidget(gap(12, column));
    columns.content->addWidget(error);

    QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, dialog);
    cancel->setObjectName(QStringLiteral("gate-cancel"));
    QPushButton* show = vaultButton(QStringLiteral("Show recovery kit"), ButtonKind::Filled, dialog);
    show->setObjectName(QStringLiteral("gate-show"));
    for (QPushButton* button : {cancel, show}) {
        // With auto-default left on, Enter in the password field could press a button of the
        // dialog, and "Cancel" is the first one added here.
        button->setAutoDefault(false);
        columns.actions->addWidget(button);
    }
    view->cancel = cancel;
    view->show = show;
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // However the gate closes (Cancel, success, a lock), the typed password goes at that moment.
    QObject::connect(dialog, &QDialog::finished, password, &QLineEdit::clear);
    QObject::connect(show, &QPushButton::clicked, dialog, [state, view] {
        if (state)
            authorizeGate(state, view);
    });
    return dialog;
}

}  // namespace

namespace Dialogs {

QCoro::Task<> showPendingRecoveryKit(VaultHomeState& state)
{
    VaultStore& store = state.s();
    // Returns silently when there is no home, when the vault is locked or in sample mode, so
    // callers need not check these first.
    if (!state.home() || !store.unlocked() || store.sampleMode())
        co_return;
    state.touch();
    // Both conditions are needed: a pending key without authorization must not be shown, and the
    // optional must hold a key before it is dereferenced. After a cancelled gate the flow ends
    // here.
    if (store.recoveryKitAuthorized() && store.pendingRecoveryKit())
        co_await recoveryKit(state, *store.pendingRecoveryKit());
}

// Takes the key by value: the store clears its pending kit on confirmation, while the dialog and
// its handlers still hold the key.
QCoro::Task<> recoveryKit(VaultHomeState& state, QString key)
{
    QPointer<VaultHomeState> self(&state);
    // Built before the wait: GCC 12 may destroy a temporary of a co_await expression twice.
    auto shown = state.managedDialog([self, key](QWidget* parent) { return buildKitDialog(parent, self, key); },
                                     /*barrierDismissible=*/false);
    // Completes once the dialog has closed. The result is not used, because the confirmation is
    // already recorded in the store by then.
    co_await std::move(shown);
}

QCoro::Task<> revealPendingRecoveryKit(VaultHomeState& state)
{
    QPointer<VaultHomeState> self(&state);
    VaultStore& store = state.s();
    // A kit that is already authorized skips the gate, so the password is not asked for twice.
    if (store.recoveryKitAuthorized() && store.pendingRecoveryKit()) {
        co_await showPendingRecoveryKit(state);
        co_return;
    }
    // The gate's input is cleared by managedDialog however the gate closes.
    auto gate = state.managedDialog([self](QWidget* parent) { return buildGateDialog(parent, self); });
    co_await std::move(gate);
    // Called whatever the result of the gate, since the store decides. The vault may also have
    // been locked while the gate was open, and showPendingRecoveryKit checks that again.
    if (self)
        co_await showPendingRecoveryKit(*self);
}

}  // namespace Dialogs

}  // namespace quorvane
