#include "app/interface/dialogs/personal_hosting_dialogs.h"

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
#include "app/interface/pages/page_frame.h"
#include "app/interface/pages/page_hooks.h"
#include "app/interface/personal_hosting.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"

namespace quorvane {

namespace {

// A red notice after a gap, hidden until it has something to say.
class ErrorNotice {
public:
    ErrorNotice(QVBoxLayout* layout, QWidget* parent, int space, const QString& key)
    {
        m_gap = gap(space, parent);
        m_notice = new Notice(QString(), QColor::fromRgba(kRed), parent);
        m_notice->setObjectName(key);
        layout->addWidget(m_gap);
        layout->addWidget(m_notice);
        show(std::nullopt);
    }

    void show(const std::optional<QString>& text)
    {
        m_notice->setMessage(text.value_or(QString()));
        m_gap->setVisible(text.has_value());
        m_notice->setVisible(text.has_value());
    }

private:
    QWidget* m_gap = nullptr;
    Notice* m_notice = nullptr;
};

// --- "Personal vault hosting" -----------------------------------------------------------------------

class PersonalHostingDialog : public QDialog {
public:
    PersonalHostingDialog(VaultHomeState& state, QWidget* parent)
        : QDialog(parent), m_state(state), m_working(state.s().personalHosting)
    {
        setObjectName(QStringLiteral("personal-hosting-dialog"));
        setWindowTitle(QStringLiteral("Personal vault hosting"));
        buildUi();
    }

private:
    void buildUi()
    {
        DialogFrame frame(this, QStringLiteral("Personal vault hosting"), 470);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        // Each reported change replaces the working choice; nothing else is rebuilt.
        layout->addWidget(new PersonalHostingPicker(m_working, [this](PersonalHosting hosting) { m_working = hosting; },
                                                    content));
        layout->addWidget(gap(16, content));
        layout->addWidget(new Notice(QStringLiteral("Connect to the selected personal server to enable encrypted "
                                                    "synchronization. Local only pauses uploads. Moving an existing "
                                                    "synchronized vault to another server requires a separate migration."),
                                     QColor::fromRgba(kAmber), content));
        m_error = std::make_unique<ErrorNotice>(layout, content, 12, QStringLiteral("personal-hosting-error"));

        m_cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        m_cancel->setObjectName(QStringLiteral("personal-hosting-cancel"));
        connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
        frame.actions()->addWidget(m_cancel);
        m_save = vaultButton(QStringLiteral("Save preference"), ButtonKind::Filled, this);
        m_save->setObjectName(QStringLiteral("save-preference"));
        connect(m_save, &QPushButton::clicked, this, [this] { save(); });
        frame.actions()->addWidget(m_save);
    }

    void setBusy(bool busy)
    {
        m_busy = busy;
        // Qt would pass the focus of a pressed button on to the first control of the dialog, the
        // hosting mode, where the next arrow key changes the choice: the dialog holds it meanwhile.
        setEnabledHoldingFocus(m_cancel, !busy, this);
        setEnabledHoldingFocus(m_save, !busy, this);
    }

    QCoro::Task<> save()
    {
        if (m_busy)
            co_return;
        QPointer<PersonalHostingDialog> self(this);
        VaultStore* store = &m_state.s();
        setBusy(true);
        const PersonalHosting previous = store->personalHosting;
        std::optional<QString> failure;
        try {
            // Through the JSON form, so an unknown mode or an address that is not an https origin
            // is refused exactly as a stored one would be.
            store->personalHosting = PersonalHosting::fromJson(m_working.toJson());
            PersonalSync& sync = store->personalSync();
            if (sync.syncing())
                throw StateError(QStringLiteral("Wait for the current sync to finish"));
            if (store->personalHosting.mode != QLatin1String("local")) {
                QCoro::Task<bool> blocked = sync.remoteState().migrationBlocked(sync.configuredOrigin());
                if (co_await std::move(blocked))
                    throw StateError(QStringLiteral("Migration to another personal server is not available yet"));
            }
            co_await store->persist();
        } catch (const std::exception& thrown) {
            failure = errorText(thrown);
        } catch (...) {
            failure = QStringLiteral("Unexpected failure");
        }
        if (failure)
            store->personalHosting = previous;
        if (!self || !self->isVisible())
            co_return;
        if (!failure) {
            self->accept();
            co_return;
        }
        self->m_error->show(withoutFirst(withoutFirst(*failure, QStringLiteral("FormatException: ")),
                                         QStringLiteral("Bad state: ")));
        self->setBusy(false);
    }

    VaultHomeState& m_state;
    PersonalHosting m_working;
    bool m_busy = false;
    std::unique_ptr<ErrorNotice> m_error;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_save = nullptr;
};

// --- The code dialog --------------------------------------------------------------------------------------

using RecoveryCodes = std::shared_ptr<std::optional<QStringList>>;

class PersonalServerCodeDialog : public QDialog {
public:
    // `preparation` is the answer of PersonalSync::prepare; `codes` receives the recovery codes
    // of a successful sign-in.
    PersonalServerCodeDialog(VaultHomeState& state, JsonObject preparation, RecoveryCodes codes, QWidget* parent)
        : QDialog(parent), m_state(state), m_preparation(std::move(preparation)), m_codes(std::move(codes))
    {
        setObjectName(QStringLiteral("personal-server-code-dialog"));
        const QString title = m_preparation.value(QStringLiteral("existing")) == JsonValue(true)
                                  ? QStringLiteral("Sign in to personal server")
                                  : QStringLiteral("Set up server MFA");
        setWindowTitle(title);
        buildUi(title);
    }

    QLineEdit* input() const { return m_input; }

private:
    void buildUi(const QString& title)
    {
        DialogFrame frame(this, title, 480);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        PersonalSync& sync = m_state.s().personalSync();
        auto* origin = new QLabel(sync.origin().value_or(QString()), content);
        origin->setObjectName(QStringLiteral("personal-server-origin"));
        origin->setWordWrap(true);
        layout->addWidget(origin);
        layout->addWidget(gap(14, content));
        layout->addWidget(new Notice(QStringLiteral("This connects your personal vault for encrypted synchronization. "
                                                    "Organization records stay on their own servers."),
                                     QColor::fromRgba(kAmber), content));

        const JsonValue secret = m_preparation.value(QStringLiteral("totpSecret"));
        const bool enrolling = secret.isText();
        if (enrolling) {
            const JsonValue uri = m_preparation.value(QStringLiteral("otpauthUri"));
            VaultHomeState* state = &m_state;
            const QString key = secret.toText();
            layout->addWidget(gap(16, content));
            layout->addWidget(new AuthenticatorSetup(key, uri.isText() ? std::optional<QString>(uri.toText()) : std::nullopt,
                                                     [state, key] { Pages::copyQuietly(*state, key, QStringLiteral("MFA setup key")); },
                                                     content));
        }

        layout->addWidget(gap(16, content));
        m_input = new QLineEdit;
        m_input->setObjectName(QStringLiteral("personal-server-code"));
        SecretClipboardBoundary* boundary = secretInput(m_input);
        // A code is read off another device or a sheet and typed back: it stays visible.
        m_input->setEchoMode(QLineEdit::Normal);
        if (enrolling)
            m_input->setInputMethodHints(m_input->inputMethodHints() | Qt::ImhDigitsOnly);
        layout->addWidget(labelField(enrolling ? QStringLiteral("6-digit authenticator code")
                                               : QStringLiteral("Authenticator or server recovery code"),
                                     boundary, content));
        m_error = std::make_unique<ErrorNotice>(layout, content, 12, QStringLiteral("personal-server-code-error"));

        m_cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        m_cancel->setObjectName(QStringLiteral("personal-server-cancel"));
        connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
        frame.actions()->addWidget(m_cancel);
        m_verify = vaultButton(QStringLiteral("Verify and connect"), ButtonKind::Filled, this);
        m_verify->setObjectName(QStringLiteral("verify-and-connect"));
        connect(m_verify, &QPushButton::clicked, this, [this] { verify(); });
        frame.actions()->addWidget(m_verify);
    }

    void setBusy(bool busy)
    {
        m_busy = busy;
        // The same for "Verify and connect", whose focus went on to "Enter setup key manually".
        setEnabledHoldingFocus(m_cancel, !busy, this);
        setEnabledHoldingFocus(m_verify, !busy, this);
        m_verify->setText(busy ? QString::fromUtf8("Verifying…") : QStringLiteral("Verify and connect"));
    }

    QCoro::Task<> verify()
    {
        // A second press while the first code is on its way sends nothing.
        if (m_busy)
            co_return;
        QPointer<PersonalServerCodeDialog> self(this);
        PersonalSync& sync = m_state.s().personalSync();
        setBusy(true);
        // Sent as typed (trimmed): the server's refusal says what is wrong with it.
        const QString code = m_input->text().trimmed();
        std::optional<QStringList> codes;
        std::optional<QString> failure;
        try {
            QCoro::Task<QStringList> signingIn = sync.authenticate(code);
            codes = co_await std::move(signingIn);
        } catch (const std::exception& thrown) {
            failure = errorText(thrown);
        } catch (...) {
            failure = QStringLiteral("Unexpected failure");
        }
        if (!self || !self->isVisible())
            co_return;
        if (codes) {
            *self->m_codes = std::move(codes);
            self->accept();
            co_return;
        }
        self->m_error->show(failure);
        self->setBusy(false);
    }

    VaultHomeState& m_state;
    JsonObject m_preparation;
    RecoveryCodes m_codes;
    bool m_busy = false;
    QLineEdit* m_input = nullptr;
    std::unique_ptr<ErrorNotice> m_error;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_verify = nullptr;
};

// --- The connection flow ----------------------------------------------------------------------------

// Under the busy guard: loads the connection, lets the server be set up when it asks for it and
// registers this device. `answer` stays empty when the flow is to end quietly.
QCoro::Task<> prepareConnection(QPointer<VaultHomeState> state, VaultStore* store, std::shared_ptr<JsonObject> answer)
{
    if (!state)
        co_return;
    PersonalSync& sync = store->personalSync();
    sync.setHttpClientFactory(state->httpClientFactory);
    co_await sync.load();
    if (!sync.origin() || sync.origin()->isEmpty() || sync.configuredOrigin().isEmpty())
        throw StateError(QStringLiteral("Configure your personal server first"));
    const QString origin = *sync.origin();
    std::optional<JsonObject> setup = JsonObject();
    const PageHooks& hooks = pageHooks();
    if (hooks.checkServerSetup) {
        QCoro::Task<std::optional<JsonObject>> checking = hooks.checkServerSetup(*state, origin);
        setup = co_await std::move(checking);
    }
    if (!setup)
        co_return;
    const JsonValue token = setup->value(QStringLiteral("token"));
    const JsonValue configuration = setup->value(QStringLiteral("configuration"));
    QCoro::Task<JsonObject> preparing =
        sync.prepare(token.isText() ? std::optional<QString>(token.toText()) : std::nullopt,
                     configuration.isObject() ? std::optional<JsonObject>(configuration.toObject()) : std::nullopt);
    *answer = co_await std::move(preparing);
}

bool stillShown(const QPointer<VaultHomeState>& state, const VaultStore* store)
{
    return state && state->home() && store->unlocked();
}

}  // namespace

namespace PersonalHostingPages {

QCoro::Task<> configurePersonalHosting(VaultHomeState& state)
{
    VaultHomeState* target = &state;
    QCoro::Task<std::optional<int>> closing =
        state.managedDialog([target](QWidget* parent) { return new PersonalHostingDialog(*target, parent); });
    co_await std::move(closing);
}

QCoro::Task<> connectPersonalServer(VaultHomeState& state)
{
    QPointer<VaultHomeState> guard(&state);
    VaultStore* store = &state.s();
    auto answer = std::make_shared<JsonObject>();
    QCoro::Task<> preparing = state.perform([guard, store, answer] { return prepareConnection(guard, store, answer); });
    co_await std::move(preparing);
    if (answer->isEmpty() || !stillShown(guard, store))
        co_return;

    auto codes = std::make_shared<std::optional<QStringList>>();
    VaultHomeState* target = guard;
    const JsonObject preparation = *answer;
    QCoro::Task<std::optional<int>> signingIn = guard->managedDialog(
        [target, preparation, codes](QWidget* parent) {
            return new PersonalServerCodeDialog(*target, preparation, codes, parent);
        },
        false);
    co_await std::move(signingIn);
    if (!*codes || !stillShown(guard, store))
        co_return;
    // The sign-in changed the connection's status; the screens show it at once.
    guard->rebuild();

    PersonalSync& sync = store->personalSync();
    if (sync.serverOwner())
        guard->toast(QStringLiteral("Server setup complete. You are its superadmin."));
    if (!(*codes)->isEmpty()) {
        const QStringList shown = **codes;
        QCoro::Task<std::optional<int>> saving = guard->managedDialog(
            [target, shown](QWidget* parent) {
                return serverRecoveryCodesDialog(
                    *target, shown,
                    QStringLiteral("Each code can replace one MFA check on this server. These are separate from "
                                   "your vault recovery key. Save them securely before continuing."),
                    parent);
            },
            false);
        co_await std::move(saving);
    }
    co_await sync.sync();
    if (guard)
        guard->rebuild();
}

QDialog* serverRecoveryCodesDialog(VaultHomeState& state, const QStringList& codes, const QString& notice,
                                   QWidget* parent)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("server-recovery-codes-dialog"));
    dialog->setWindowTitle(QStringLiteral("Save server MFA recovery codes"));
    DialogFrame frame(dialog, QStringLiteral("Save server MFA recovery codes"), 500);
    QWidget* content = frame.contentWidget();
    QVBoxLayout* layout = frame.content();
    layout->addWidget(new Notice(notice, QColor::fromRgba(kAmber), content));
    layout->addWidget(gap(12, content));
    const QString joined = codes.join(QLatin1Char('\n'));
    auto* shown = new SecureSecretText(joined, content);
    shown->setObjectName(QStringLiteral("server-recovery-codes"));
    QFont font = vaultMonoFont(13);
    font.setPointSizeF(11);
    shown->setFont(font);
    layout->addWidget(shown, 0, Qt::AlignLeft);

    VaultHomeState* target = &state;
    QPushButton* copy = vaultButton(QStringLiteral("Copy codes"), ButtonKind::Text, dialog);
    copy->setObjectName(QStringLiteral("copy-recovery-codes"));
    QObject::connect(copy, &QPushButton::clicked, dialog, [target, joined] {
        Pages::copyQuietly(*target, joined, QStringLiteral("MFA recovery codes"));
    });
    frame.actions()->addWidget(copy);
    QPushButton* saved = vaultButton(QStringLiteral("I saved these codes"), ButtonKind::Filled, dialog);
    saved->setObjectName(QStringLiteral("saved-recovery-codes"));
    QObject::connect(saved, &QPushButton::clicked, dialog, &QDialog::accept);
    frame.actions()->addWidget(saved);
    return dialog;
}

}  // namespace PersonalHostingPages

}  // namespace quorvane
