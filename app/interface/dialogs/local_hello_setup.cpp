#include "app/interface/dialogs/local_hello_setup.h"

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
#include "app/interface/focus_handover.h"
#include "app/interface/home_state.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/secure_secret_widgets.h"

namespace quorvane {

namespace {

constexpr int kContentWidth = 430;

QLabel* paragraph(const QString& text)
{
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    return label;
}

class LocalHelloSetupDialog : public QDialog {
public:
    LocalHelloSetupDialog(VaultHomeState& state, QWidget* parent) : QDialog(parent), m_state(&state)
    {
        setObjectName(QStringLiteral("local-hello-setup-dialog"));
        setWindowTitle(QStringLiteral("Set up local Windows Hello"));
        buildUi();
    }

    void setError(const QString& text)
    {
        m_error->setMessage(text);
        m_error->show();
    }

    void setBusy(bool busy)
    {
        m_busy = busy;
        // Qt would pass the focus of the pressed button on to the master password, selected as
        // the focus comes in, where the next key replaces it: the dialog holds it meanwhile.
        setEnabledHoldingFocus(m_cancel, !busy, this);
        setEnabledHoldingFocus(m_submit, !busy, this);
    }

    void clearPassword() { m_password->clear(); }

private:
    void buildUi()
    {
        DialogFrame frame(this, QStringLiteral("Set up local Windows Hello"), kContentWidth);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        layout->setSpacing(12);
        layout->addWidget(paragraph(QStringLiteral("Confirm your master password, then approve Windows Hello. This device "
                                                   "can then unlock your identity with biometrics or your Windows Hello PIN.")));
        m_password = new QLineEdit;
        m_password->setObjectName(QStringLiteral("local-hello-master-password"));
        m_password->setEchoMode(QLineEdit::Password);
        layout->addWidget(labelField(QStringLiteral("Master password"), secretInput(m_password), content));
        QLabel* note = paragraph(QStringLiteral("Your master password remains available. This enrollment is excluded from "
                                                "backups and removed when you change your master password."));
        setTextStyle(note, TextStyle::Small);
        layout->addWidget(note);
        m_error = new Notice(QString(), QColor::fromRgba(kRed), content);
        m_error->setObjectName(QStringLiteral("local-hello-error"));
        m_error->hide();
        layout->addWidget(m_error);

        m_cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        m_cancel->setObjectName(QStringLiteral("cancel"));
        connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
        frame.actions()->addWidget(m_cancel);
        m_submit = vaultButton(QStringLiteral("Enable Windows Hello"), ButtonKind::Filled, this);
        m_submit->setObjectName(QStringLiteral("enable-windows-hello"));
        connect(m_submit, &QPushButton::clicked, this, &LocalHelloSetupDialog::submit);
        frame.actions()->addWidget(m_submit);
    }

    void submit()
    {
        if (m_busy)
            return;
        setBusy(true);
        enable(QPointer<LocalHelloSetupDialog>(this), m_state, &m_state->s(), m_password->text());
    }

    static QCoro::Task<> enable(QPointer<LocalHelloSetupDialog> dialog, QPointer<VaultHomeState> state,
                                VaultStore* store, QString password)
    {
        std::optional<QString> failure;
        try {
            co_await store->enableLocalHello(password);
        } catch (const std::exception& thrown) {
            failure = Pages::withoutBadState(errorText(thrown));
        } catch (...) {
            failure = QStringLiteral("Unexpected failure");
        }
        wipe(password);
        if (!failure) {
            if (dialog) {
                dialog->clearPassword();
                dialog->accept();
            }
            if (state)
                state->toast(QStringLiteral("Local Windows Hello enabled. Lock your identity to try it."));
        } else if (dialog) {
            dialog->setError(*failure);
        }
        if (dialog)
            dialog->setBusy(false);
    }

    QPointer<VaultHomeState> m_state;
    bool m_busy = false;
    QLineEdit* m_password = nullptr;
    Notice* m_error = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_submit = nullptr;
};

QCoro::Task<> removeLocalHello(QPointer<VaultHomeState> state, VaultStore* store)
{
    co_await store->disableLocalHello();
    if (state)
        state->toast(QStringLiteral("Local Windows Hello disabled."));
}

}  // namespace

namespace LocalIdentityUnlockUi {

QCoro::Task<> setupLocalHello(VaultHomeState& state)
{
    // Built before the wait: GCC 12 may destroy a temporary of a co_await expression twice.
    auto shown = state.managedDialog([&state](QWidget* parent) { return new LocalHelloSetupDialog(state, parent); });
    co_await std::move(shown);
}

QCoro::Task<> disableLocalHello(VaultHomeState& state)
{
    return removeLocalHello(QPointer<VaultHomeState>(&state), &state.s());
}

}  // namespace LocalIdentityUnlockUi

}  // namespace quorvane
