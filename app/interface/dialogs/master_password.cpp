#include "app/interface/dialogs/master_password.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/errors.h"
#include "base/secure_wipe.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/home_state.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/secure_secret_widgets.h"

namespace quorvane {

namespace {

constexpr int kContentWidth = 430;

QLineEdit* maskedInput(const QString& key)
{
    auto* input = new QLineEdit;
    input->setObjectName(key);
    input->setEchoMode(QLineEdit::Password);
    return input;
}

class ChangeMasterDialog : public QDialog {
public:
    ChangeMasterDialog(VaultHomeState& state, QWidget* parent) : QDialog(parent), m_state(&state)
    {
        setObjectName(QStringLiteral("change-master-password-dialog"));
        setWindowTitle(QStringLiteral("Change master password"));
        buildUi();
    }

    // The input the refusal is about: the two new ones disagreeing, the current password refused,
    // or the new password refused by the library's rules.
    enum class Culprit { Confirmation, Current, New };

    // Shows the refusal and selects the input it is about, so that the next try replaces it.
    void setError(const QString& text, Culprit culprit)
    {
        m_error->setMessage(text);
        m_error->show();
        QLineEdit* input = culprit == Culprit::Current ? m_current : culprit == Culprit::New ? m_new : m_confirm;
        input->setFocus(Qt::OtherFocusReason);
        input->selectAll();
    }

    void setBusy(bool busy)
    {
        m_busy = busy;
        m_cancel->setEnabled(!busy);
        m_submit->setEnabled(!busy);
    }

private:
    void buildUi()
    {
        DialogFrame frame(this, QStringLiteral("Change master password"), kContentWidth);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        layout->setSpacing(12);
        m_current = maskedInput(QStringLiteral("current-password"));
        m_new = maskedInput(QStringLiteral("new-password"));
        m_confirm = maskedInput(QStringLiteral("confirm-new-password"));
        layout->addWidget(labelField(QStringLiteral("Current password"), secretInput(m_current), content));
        layout->addWidget(labelField(QStringLiteral("New password"), secretInput(m_new), content));
        layout->addWidget(labelField(QStringLiteral("Confirm new password"), secretInput(m_confirm), content));
        layout->addWidget(new Notice(QStringLiteral("Export a new backup afterward. Existing backup copies still use "
                                                    "their previous password envelope."),
                                     QColor::fromRgba(kAmber), content));
        m_error = new Notice(QString(), QColor::fromRgba(kRed), content);
        m_error->setObjectName(QStringLiteral("change-master-password-error"));
        m_error->hide();
        layout->addWidget(m_error);

        m_cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        m_cancel->setObjectName(QStringLiteral("cancel"));
        connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
        frame.actions()->addWidget(m_cancel);
        m_submit = vaultButton(QStringLiteral("Change password"), ButtonKind::Filled, this);
        m_submit->setObjectName(QStringLiteral("change-password"));
        connect(m_submit, &QPushButton::clicked, this, &ChangeMasterDialog::submit);
        frame.actions()->addWidget(m_submit);
    }

    void submit()
    {
        if (m_busy)
            return;
        setBusy(true);
        change(QPointer<ChangeMasterDialog>(this), m_state, &m_state->s(), m_current->text(), m_new->text(),
               m_confirm->text());
    }

    static QCoro::Task<> change(QPointer<ChangeMasterDialog> dialog, QPointer<VaultHomeState> state, VaultStore* store,
                                QString current, QString next, QString confirmation)
    {
        std::optional<QString> failure;
        Culprit culprit = Culprit::Confirmation;
        try {
            if (next != confirmation)
                throw StateError(QStringLiteral("Passwords do not match"));
            culprit = Culprit::Current;
            co_await store->validateMasterPassword(current);
            culprit = Culprit::New;
            co_await store->changePassword(next);
        } catch (const std::exception& thrown) {
            failure = Pages::withoutBadState(errorText(thrown));
        } catch (...) {
            failure = QStringLiteral("Unexpected failure");
        }
        wipe(current);
        wipe(next);
        wipe(confirmation);
        if (!failure) {
            if (dialog)
                dialog->accept();
            if (state)
                state->toast(QStringLiteral("Master password updated. Export a fresh backup."));
        } else if (dialog) {
            // A failure after the dialog has gone is not shown.
            dialog->setError(*failure, culprit);
        }
        if (dialog)
            dialog->setBusy(false);
    }

    QPointer<VaultHomeState> m_state;
    bool m_busy = false;
    QLineEdit* m_current = nullptr;
    QLineEdit* m_new = nullptr;
    QLineEdit* m_confirm = nullptr;
    Notice* m_error = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_submit = nullptr;
};

}  // namespace

namespace Pages {

QCoro::Task<> changeMaster(VaultHomeState& state)
{
    // Built before the wait: GCC 12 may destroy a temporary of a co_await expression twice.
    auto shown = state.managedDialog([&state](QWidget* parent) { return new ChangeMasterDialog(state, parent); });
    co_await std::move(shown);
}

}  // namespace Pages

}  // namespace quorvane
