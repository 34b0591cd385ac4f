// The server setup wizard and the setup check made before the first registration with a server.

#include "app/interface/organization/server_setup_wizard.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

#include "app/core/domain.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/home_state.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/organization/connection/organization_connections.h"

namespace quorvane {

namespace {

constexpr int kWizardWidth = 560;
// Counted on the text as typed, in the UTF-16 units of QString::size(), so spaces at either end
// count towards the limit.
constexpr qsizetype kMaxNameLength = 100;
// The dialog code that finish() passes to done(). It differs from the 0 that reject() gives, which
// is how showServerSetupWizard tells a submitted form from a cancelled one.
constexpr int kFinished = 1;

// One entry of a drop-down: `label` is displayed, `value` is stored as the item's data and goes
// into the result. Both are read as Latin-1 by choiceInput, so other characters would be garbled.
struct Choice {
    const char* label;
    const char* value;
};

// The order matters: choiceInput selects the first entry when the value it should preselect is not
// in the list.
constexpr Choice kRegistrations[] = {
    {"Open to everyone", "open"},
    {"Invitation only", "invitation"},
    {"Disabled after setup", "disabled"},
};

constexpr Choice kCreations[] = {
    {"Any active user", "any"},
    {"Approved users and server admins", "approved"},
    {"Server admins only", "admins"},
    {"Nobody", "disabled"},
};

// Each of these keys is used in three places: in the setup status, where it holds the largest
// value accepted, in an existing configuration, where it holds the current value, and in the
// result.
const QString kUsersKey = QStringLiteral("maxUsers");
const QString kOrganizationsKey = QStringLiteral("maxOrganizationsPerIdentity");
const QString kResourcesKey = QStringLiteral("maxResourcesPerScope");

// A whole-number JSON value (an integral real included), or none.
std::optional<qint64> wholeNumber(const JsonValue& value)
{
    if (value.isInteger())
        return value.toInteger();
    // 25.0 gives 25, while 2.5 gives none. The bound of 9.0e15 lies below 2^53 (about 9.007e15),
    // so whole numbers in this range are exact as doubles and the cast cannot overflow.
    if (value.isReal()) {
        const double real = value.toReal();
        if (std::isfinite(real) && std::trunc(real) == real && std::fabs(real) < 9.0e15)
            return static_cast<qint64>(real);
    }
    return std::nullopt;
}

// The typed text as a whole number of at least 1, or none.
std::optional<qint64> typedLimit(const QString& text)
{
    // At most 15 digits fit easily into a qint64, so the conversion below cannot overflow. Signs,
    // separators and inner spaces do not match, and neither does empty text.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,15}$"));
    const QString trimmed = text.trimmed();
    if (!digits.match(trimmed).hasMatch())
        return std::nullopt;
    const qint64 value = trimmed.toLongLong();
    // Zero passes the pattern ("0", "000") and is turned away here, while leading zeros are
    // accepted: "007" gives 7.
    return value >= 1 ? std::optional<qint64>(value) : std::nullopt;
}

// The sentence to show under a limit field, or none when the text is acceptable. With a maximum of
// 500, "500" passes, while "501", "0" and an empty field give "Enter 1 to 500".
std::optional<QString> limitError(const QString& typed, const JsonValue& maximum)
{
    const std::optional<qint64> bound = wholeNumber(maximum);
    const std::optional<qint64> value = typedLimit(typed);
    if (value && (!bound || *value <= *bound))
        return std::nullopt;
    // Without the server's maximum there is no upper bound to name.
    return bound ? QStringLiteral("Enter 1 to ") + QString::number(*bound)
                 : QStringLiteral("Enter a whole number from 1");
}

// A value that is not a whole number becomes empty text. The field then starts blank, and
// limitError refuses it until a number is typed.
QString numberText(const JsonValue& value)
{
    const std::optional<qint64> whole = wholeNumber(value);
    return whole ? QString::number(*whole) : QString();
}

// The fallback covers both a first setup, which has no configuration, and a configuration whose
// value under `key` is not text.
QString chosenText(const std::optional<JsonObject>& configuration, const QString& key, const QString& fallback)
{
    if (configuration) {
        const JsonValue value = configuration->value(key);
        if (value.isText())
            return value.toText();
    }
    return fallback;
}

// The starting text of a limit field. A key present in the configuration wins even if its value is
// not a whole number, in which case the field is blank. Without it the field starts at the
// server's maximum, so a status of 50 shows "50".
QString limitText(const std::optional<JsonObject>& configuration, const JsonObject& status, const QString& key)
{
    if (configuration && configuration->contains(key))
        return numberText(configuration->value(key));
    return numberText(status.value(key));
}

// One form for two jobs: with a configuration it edits the policies of a server already set up,
// without one it collects the first setup. It sends nothing itself. A valid form is written to the
// shared result and the dialog closes.
class ServerSetupWizardDialog : public QDialog {
public:
    // The token is asked for during a first setup whose mode is "Token", and not when policies are
    // edited. The initializers read the members m_status and m_configuration because the
    // parameters have been moved from by then.
    ServerSetupWizardDialog(QString origin, JsonObject status, bool publicServer, std::optional<JsonObject> configuration,
                            std::shared_ptr<std::optional<JsonObject>> result, QWidget* parent)
        : QDialog(parent), m_status(std::move(status)), m_configuration(std::move(configuration)),
          m_tokenAsked(!m_configuration && m_status.value(QStringLiteral("setupMode")) == JsonValue(QStringLiteral("Token"))),
          m_result(std::move(result))
    {
        setObjectName(QStringLiteral("server-setup-wizard"));
        const QString title = m_configuration ? QStringLiteral("Server policies") : QStringLiteral("Set up this server");
        setWindowTitle(title);
        buildUi(title, origin, initialServerSetupForm(m_status, publicServer, m_configuration));
    }

private:
    void buildUi(const QString& title, const QString& origin, const ServerSetupForm& start)
    {
        DialogFrame frame(this, title, kWizardWidth);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        auto* address = new QLabel(origin, content);
        address->setObjectName(QStringLiteral("server-setup-origin"));
        // Plain text stops QLabel from detecting markup in the address and rendering it, so the
        // user sees the origin exactly as it is.
        address->setTextFormat(Qt::PlainText);
        address->setWordWrap(true);
        setTextStyle(address, TextStyle::Mono);
        layout->addWidget(address);
        layout->addWidget(gap(10, content));
        layout->addWidget(paragraph(introduction(), QStringLiteral("server-setup-introduction"), content));
        layout->addWidget(gap(14, content));

        m_name = textInput(QStringLiteral("server-setup-name"), start.name);
        m_nameError = addField(layout, content, QStringLiteral("Server name"), m_name, QStringLiteral("server-setup-name-error"));
        // Without a token step m_token and m_tokenError stay null. form() and show() allow for
        // that, and any new use of them must too.
        if (m_tokenAsked) {
            m_token = new QLineEdit;
            m_token->setObjectName(QStringLiteral("server-setup-token"));
            // The layout receives the boundary returned here instead of the line edit. m_token is
            // kept as the handle from which form() reads the text.
            SecretClipboardBoundary* boundary = secretInput(m_token);
            m_token->setEchoMode(QLineEdit::Password);
            m_tokenError = addField(layout, content, QStringLiteral("Installation setup token"), boundary,
                                    QStringLiteral("server-setup-token-error"));
        }
        // The two drop-downs pass an empty error key and so get no error label: their values come
        // from the fixed lists and validateServerSetup does not check them.
        m_registration = choiceInput(QStringLiteral("server-setup-registration"), kRegistrations, start.registration);
        addField(layout, content, QStringLiteral("Account registration"), m_registration, QString());
        m_creation = choiceInput(QStringLiteral("server-setup-creation"), kCreations, start.creation);
        addField(layout, content, QStringLiteral("Who can create organizations?"), m_creation, QString());
        m_users = numberInput(QStringLiteral("server-setup-users"), start.users);
        m_usersError = addField(layout, content, QStringLiteral("Maximum server users"), m_users,
                                QStringLiteral("server-setup-users-error"));
        m_organizations = numberInput(QStringLiteral("server-setup-organizations"), start.organizations);
        m_organizationsError = addField(layout, content, QStringLiteral("Organizations per user"), m_organizations,
                                        QStringLiteral("server-setup-organizations-error"));
        m_resources = numberInput(QStringLiteral("server-setup-resources"), start.resources);
        m_resourcesError =
            addField(layout, content, QStringLiteral("Records and groups per organization"), m_resources,
                     QStringLiteral("server-setup-resources-error"));
        if (!m_configuration)
            layout->addWidget(paragraph(
                QStringLiteral("Next: scan an authenticator QR code and verify its code. Ownership is assigned only "
                               "after successful verification. Server administration does not grant access to vault "
                               "passwords."),
                QStringLiteral("server-setup-next"), content));

        QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        cancel->setObjectName(QStringLiteral("server-setup-cancel"));
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        frame.actions()->addWidget(cancel);
        QPushButton* submit = vaultButton(m_configuration ? QStringLiteral("Save policies")
                                                          : QStringLiteral("Continue to authenticator setup"),
                                          ButtonKind::Filled, this);
        submit->setObjectName(QStringLiteral("server-setup-submit"));
        // As the default button it also answers the Enter key, which therefore goes through the
        // same checks as a click.
        submit->setDefault(true);
        // Connected to finish() and not to accept(), so that a form with errors keeps the dialog
        // open.
        connect(submit, &QPushButton::clicked, this, [this] { finish(); });
        frame.actions()->addWidget(submit);
        m_name->setFocus(Qt::OtherFocusReason);
    }

    // Reads m_configuration and m_tokenAsked, so both must be set before buildUi runs. The last
    // text is for a first setup without a token, where whoever finishes first becomes the owner.
    QString introduction() const
    {
        if (m_configuration)
            return QStringLiteral("Changes apply to future requests. Existing accounts and organizations are retained.");
        if (m_tokenAsked)
            return QStringLiteral("This server has no owner. Enter its installation setup token, choose policies, then "
                                  "enroll an authenticator to become its first superadmin.");
        return QStringLiteral("This server has no owner. The first person to finish setup and enroll an authenticator "
                              "becomes its superadmin. Continue only if you intend to own this installation.");
    }

    static QLabel* paragraph(const QString& text, const QString& key, QWidget* parent)
    {
        auto* label = new QLabel(text, parent);
        label->setObjectName(key);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        return label;
    }

    static QLineEdit* textInput(const QString& key, const QString& text)
    {
        auto* input = new QLineEdit(text);
        input->setObjectName(key);
        return input;
    }

    static QLineEdit* numberInput(const QString& key, const QString& text)
    {
        QLineEdit* input = textInput(key, text);
        // These are hints to input methods such as on-screen keyboards. Other characters can still
        // be typed or pasted, so the text has to go through typedLimit.
        input->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText);
        return input;
    }

    // Taking the array by reference lets the compiler deduce its length, so entries can be added
    // to a list without a separate count to maintain.
    template <size_t Count>
    static QComboBox* choiceInput(const QString& key, const Choice (&choices)[Count], const QString& chosen)
    {
        auto* box = new QComboBox;
        box->setObjectName(key);
        for (const Choice& choice : choices)
            box->addItem(QString::fromLatin1(choice.label), QString::fromLatin1(choice.value));
        // findData returns -1 for a value that is not in the list. Raising it to 0 selects the
        // first entry instead of leaving the box without a choice.
        box->setCurrentIndex(std::max(0, box->findData(chosen)));
        return box;
    }

    // The labelled field, with the red sentence `errorKey` under it unless that is empty; returns
    // that sentence's label.
    static QLabel* addField(QVBoxLayout* layout, QWidget* content, const QString& label, QWidget* field,
                            const QString& errorKey)
    {
        layout->addWidget(labelField(label, field, content));
        QLabel* error = nullptr;
        // An empty key leaves `error` null, and that null is returned to the caller.
        if (!errorKey.isEmpty()) {
            error = new QLabel(content);
            error->setObjectName(errorKey);
            error->setTextFormat(Qt::PlainText);
            error->setWordWrap(true);
            setTextStyle(error, TextStyle::Small);
            // The application style sheet colours small text; the error colour overrides it here.
            error->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(kRed).name()));
            // Hidden labels take no room in the layout. show() reveals one when its field has an
            // error.
            error->hide();
            layout->addWidget(error);
        }
        layout->addWidget(gap(12, content));
        return error;
    }

    // The fields as typed, without trimming. The values are matched to ServerSetupForm by
    // position, so their order must follow its declaration; most are strings, and a swap would
    // compile unnoticed.
    ServerSetupForm form() const
    {
        return ServerSetupForm{m_name->text(),
                               m_token ? m_token->text() : QString(),
                               m_registration->currentData().toString(),
                               m_creation->currentData().toString(),
                               m_users->text(),
                               m_organizations->text(),
                               m_resources->text()};
    }

    // An empty `error` clears and hides the label, so a corrected field loses its message at the
    // next submit. Inside this class the name hides QWidget::show(), which stays reachable through
    // a QDialog pointer.
    static void show(QLabel* label, const std::optional<QString>& error)
    {
        if (!label)
            return;
        label->setText(error.value_or(QString()));
        label->setVisible(error.has_value());
    }

    // Reads the form once, so the values that were checked are the values stored. Every field's
    // message is refreshed before the decision, which lets the user see all errors together. On an
    // error the result stays unset and the dialog stays open.
    void finish()
    {
        const ServerSetupForm typed = form();
        const ServerSetupErrors errors = validateServerSetup(typed, m_status, m_tokenAsked);
        show(m_nameError, errors.name);
        show(m_tokenError, errors.token);
        show(m_usersError, errors.users);
        show(m_organizationsError, errors.organizations);
        show(m_resourcesError, errors.resources);
        if (!errors.valid())
            return;
        *m_result = serverSetupResult(typed, m_configuration, m_tokenAsked);
        // Must come after the result is stored, because the code waiting for the dialog reads the
        // result once it sees this code.
        done(kFinished);
    }

    // Members are initialized in the order declared here. m_tokenAsked is computed from m_status
    // and m_configuration and must stay below them.
    JsonObject m_status;
    std::optional<JsonObject> m_configuration;
    bool m_tokenAsked;
    // Shared with showServerSetupWizard, so the result can still be read after the dialog has been
    // destroyed.
    std::shared_ptr<std::optional<JsonObject>> m_result;
    QLineEdit* m_name = nullptr;
    QLineEdit* m_token = nullptr;
    QComboBox* m_registration = nullptr;
    QComboBox* m_creation = nullptr;
    QLineEdit* m_users = nullptr;
    QLineEdit* m_organizations = nullptr;
    QLineEdit* m_resources = nullptr;
    QLabel* m_nameError = nullptr;
    QLabel* m_tokenError = nullptr;
    QLabel* m_usersError = nullptr;
    QLabel* m_organizationsError = nullptr;
    QLabel* m_resourcesError = nullptr;
};

// To be asked after each wait, since the state may have been destroyed, the home screen left or
// the vault locked in the meantime. The pointer is tested first because the other two checks use
// it.
bool stillShown(const QPointer<VaultHomeState>& state)
{
    return state && state->home() && state->s().unlocked();
}

}  // namespace

// Fills in one optional message per field, and the form is valid when none is set. It needs no
// widgets and changes nothing.
ServerSetupErrors validateServerSetup(const ServerSetupForm& form, const JsonObject& setupStatus, bool tokenAsked)
{
    ServerSetupErrors errors;
    if (form.name.trimmed().isEmpty() || form.name.size() > kMaxNameLength)
        errors.name = QStringLiteral("Enter a name (up to 100 characters)");
    // A token of spaces would be sent as an empty token: it is judged as it will be sent.
    if (tokenAsked && form.token.trimmed().isEmpty())
        errors.token = QStringLiteral("Enter the setup token");
    // The upper bounds come from the setup status even when policies are edited. The current
    // configuration supplies starting values, not limits.
    errors.users = limitError(form.users, setupStatus.value(kUsersKey));
    errors.organizations = limitError(form.organizations, setupStatus.value(kOrganizationsKey));
    errors.resources = limitError(form.resources, setupStatus.value(kResourcesKey));
    return errors;
}

// Builds the object handed back by the wizard and expects a form that validateServerSetup has
// accepted. It reports no errors itself: a limit that cannot be read becomes 0, a value the
// validation does not let through. Without a token step the token is an empty string.
JsonObject serverSetupResult(const ServerSetupForm& form, const std::optional<JsonObject>& configuration,
                             bool tokenAsked)
{
    // An existing configuration keeps its revision number unchanged in the result. A first setup,
    // or a revision that is not an integer, gives 1.
    const JsonValue revision = configuration ? configuration->value(QStringLiteral("revision")) : JsonValue();
    return JsonObject{
        {QStringLiteral("token"), tokenAsked ? form.token.trimmed() : QString()},
        {QStringLiteral("configuration"),
         JsonObject{
             {QStringLiteral("name"), form.name.trimmed()},
             {QStringLiteral("registration"), form.registration},
             {QStringLiteral("organizationCreation"), form.creation},
             {kUsersKey, typedLimit(form.users).value_or(0)},
             {kOrganizationsKey, typedLimit(form.organizations).value_or(0)},
             {kResourcesKey, typedLimit(form.resources).value_or(0)},
             {QStringLiteral("revision"), revision.isInteger() ? revision.toInteger() : qint64(1)},
         }},
    };
}

// What the wizard shows at first. For example, a first setup of a server that is not public, with
// a maxUsers of 50, starts with "invitation", "admins" and "50"; a public one starts with "open"
// and "any". Values in a configuration take precedence over these. The token starts empty in both
// modes.
ServerSetupForm initialServerSetupForm(const JsonObject& setupStatus, bool publicServer,
                                       const std::optional<JsonObject>& configuration)
{
    return ServerSetupForm{
        chosenText(configuration, QStringLiteral("name"), QStringLiteral("Velmaris")),
        QString(),
        chosenText(configuration, QStringLiteral("registration"),
                   publicServer ? QStringLiteral("open") : QStringLiteral("invitation")),
        chosenText(configuration, QStringLiteral("organizationCreation"),
                   publicServer ? QStringLiteral("any") : QStringLiteral("admins")),
        limitText(configuration, setupStatus, kUsersKey),
        limitText(configuration, setupStatus, kOrganizationsKey),
        limitText(configuration, setupStatus, kResourcesKey),
    };
}

namespace ServerAdministrationPages {

// Gives the wizard's result, or none if it closed in any way other than a valid submit. The
// arguments besides `state` are taken by value, so the coroutine owns them while it is suspended.
// `state` is not used after the wait.
QCoro::Task<std::optional<JsonObject>> showServerSetupWizard(VaultHomeState& state, QString origin,
                                                             JsonObject setupStatus, bool publicServer,
                                                             std::optional<JsonObject> configuration)
{
    auto result = std::make_shared<std::optional<JsonObject>>();
    const bool policyMode = configuration.has_value();
    // Captures copies and the shared result, so building the dialog does not depend on this
    // coroutine's own variables.
    std::function<QDialog*(QWidget*)> build = [origin, setupStatus, publicServer, configuration,
                                               result](QWidget* parent) {
        return new ServerSetupWizardDialog(origin, setupStatus, publicServer, configuration, result, parent);
    };
    QCoro::Task<std::optional<int>> closing = state.managedDialog(std::move(build), policyMode);
    const std::optional<int> closed = co_await std::move(closing);
    // An empty `closed` also compares unequal to kFinished, so a dialog that ended without a code
    // gives none as well.
    if (closed != kFinished)
        co_return std::nullopt;
    co_return *result;
}

// Three outcomes: none when the wizard was not completed or the home screen went away, an empty
// object when no setup is needed, and the wizard's result otherwise. Nothing is caught here, so an
// exception from parsing the address or from a request would reach the caller.
QCoro::Task<std::optional<JsonObject>> checkServerSetup(VaultHomeState& state, QString serverText)
{
    // Taken before the first wait. Afterwards the state is reached through this guard, because the
    // plain reference may dangle by then.
    QPointer<VaultHomeState> guard(&state);
    const QString origin = parseServerOrigin(serverText);
    OrganizationConnections& connections = state.s().organizationConnections();
    // Set before the first request so that the requests below go out with the state's factory in
    // place.
    connections.setHttpClientFactory(state.httpClientFactory);
    OrganizationHttpOptions get;
    get.method = QStringLiteral("GET");
    const JsonObject status = co_await connections.http(origin, QStringLiteral("/setup/status"), get);
    if (!stillShown(guard))
        co_return std::nullopt;
    if (status.value(QStringLiteral("setupRequired")) == JsonValue(true)) {
        // Fetches the connections through the guard again instead of reusing the reference from
        // before the wait. The server information is requested only when setup is due, as its mode
        // merely picks the wizard's starting choices.
        const JsonObject info = co_await guard->s().organizationConnections().http(origin, QStringLiteral("/v1/info"), get);
        if (!stillShown(guard))
            co_return std::nullopt;
        const bool publicServer = info.value(QStringLiteral("mode")) == JsonValue(QStringLiteral("Public"));
        // Passing no configuration puts the wizard into first-setup mode.
        QCoro::Task<std::optional<JsonObject>> wizard =
            showServerSetupWizard(*guard, origin, status, publicServer, std::nullopt);
        co_return co_await std::move(wizard);
    }
    // This is a notice and does not stop the caller, which still receives the empty object below.
    if (status.value(QStringLiteral("ownerRecoveryRequired")) == JsonValue(true))
        guard->toast(QStringLiteral("Server already configured. A local server operator must appoint its owner before "
                                    "server administration is available."));
    // An optional holding an empty object, not an empty optional: callers must be able to tell
    // "nothing to set up" from "cancelled".
    co_return JsonObject();
}

}  // namespace ServerAdministrationPages

}  // namespace quorvane
