// The server administration console: its opening (role check, unlock dialog, first overview),
// the console dialog with its signed changes, and the account editor.

#include "app/interface/organization/server_administration.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "app/core/domain.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/authenticator.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/focus_handover.h"
#include "app/interface/home_state.h"
#include "app/interface/management/report_rows_model.h"
#include "app/interface/organization/server_setup_wizard.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/organization/connection/server_administration.h"
#include "base/errors.h"
#include "base/secure_wipe.h"

namespace quorvane {

namespace {

// Runs a short administrative session on one server, from the role check to its end. The opening
// reads the role, asks for a fresh code, unlocks and loads an overview, then hands the shared
// administration object to the console. The console redraws its body from that object's overview,
// its busy flag and its last error. Policy, account and organization actions collect their input
// in further dialogs and meet in makeChange, which sends one change at a time. A timer closes the
// console when the session runs out, and the opening ends the session once the dialog is gone.
constexpr int kUnlock = 1;
// Both confirming results are 1, while QDialog::reject reports 0, so a cancelled dialog cannot be
// taken for a confirmed one.
constexpr int kSaved = 1;
constexpr int kCodeLength = 6;

// Gives an empty object for any other JSON type, so lookups in a malformed reply find missing
// values instead of failing. listOf does the same for lists.
JsonObject objectOf(const JsonValue& value)
{
    return value.isObject() ? value.toObject() : JsonObject();
}

JsonArray listOf(const JsonValue& value)
{
    return value.isList() ? value.toList() : JsonArray();
}

bool stillShown(const QPointer<VaultHomeState>& state)
{
    return state && state->home() && state->s().unlocked();
}

// Compares exact JSON text: admin and superadmin pass, while Admin, a number or a missing role
// does not.
bool isAdministratorRole(const JsonValue& role)
{
    return role == JsonValue(QStringLiteral("admin")) || role == JsonValue(QStringLiteral("superadmin"));
}

QLabel* textLine(const QString& text, QWidget* parent, TextStyle style = TextStyle::Body, const QString& key = {})
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(key);
    // Several texts shown through this helper come from the server. Qt's default format would
    // detect markup in them and render it; plain text shows it literally.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    setTextStyle(label, style);
    return label;
}

QLabel* selectableLine(const QString& text, QWidget* parent, const QString& key)
{
    QLabel* label = textLine(text, parent, TextStyle::Mono, key);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

// --- Unlock dialog ---------------------------------------------------------------------------------

QDialog* unlockDialog(const QString& url, std::shared_ptr<QString> code, QWidget* parent)
{
    // Builds the prompt without running it. The digits leave through the shared string, which is
    // written when "Unlock" is pressed; "Cancel" leaves it untouched.
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("server-admin-unlock"));
    const QString title = QStringLiteral("Unlock server administration");
    dialog->setWindowTitle(title);
    DialogFrame frame(dialog, title, 440);
    QWidget* content = frame.contentWidget();
    frame.content()->addWidget(textLine(url, content, TextStyle::Mono, QStringLiteral("server-admin-unlock-url")));
    frame.content()->addWidget(gap(10, content));
    frame.content()->addWidget(textLine(
        QStringLiteral("Enter a fresh authenticator code. Administrative access lasts up to five minutes and cannot "
                       "be refreshed. Wait for the next code if you just signed in."),
        content));
    frame.content()->addWidget(gap(14, content));
    const Dialogs::FreshCodeField field = Dialogs::freshCodeField(content, QStringLiteral("Authenticator code"));
    QLineEdit* input = field.input;
    input->setObjectName(QStringLiteral("server-admin-code"));
    frame.content()->addWidget(field.field);

    QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, dialog);
    cancel->setObjectName(QStringLiteral("server-admin-unlock-cancel"));
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    frame.actions()->addWidget(cancel);
    QPushButton* unlock = vaultButton(QStringLiteral("Unlock"), ButtonKind::Filled, dialog);
    unlock->setObjectName(QStringLiteral("server-admin-unlock-submit"));
    unlock->setDefault(true);
    // The text is stored before done() closes the dialog, so whoever waits for kUnlock finds the
    // code in place. The lambda shares ownership of the string and does not depend on the caller
    // keeping it.
    QObject::connect(unlock, &QPushButton::clicked, dialog, [dialog, input, code] {
        *code = input->text();
        dialog->done(kUnlock);
    });
    frame.actions()->addWidget(unlock);
    input->setFocus(Qt::OtherFocusReason);
    return dialog;
}

// --- Account editor --------------------------------------------------------------------------------

QDialog* accountEditor(const JsonObject& account, bool superadmin, std::shared_ptr<std::optional<JsonObject>> result,
                       QWidget* parent)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("server-account-editor"));
    const QString title = QStringLiteral("Manage server account");
    dialog->setWindowTitle(title);
    DialogFrame frame(dialog, title, 440);
    QWidget* content = frame.contentWidget();
    const QString identityId = account.value(QStringLiteral("identityId")).textOr();
    frame.content()->addWidget(selectableLine(identityId, content, QStringLiteral("server-account-identity")));
    frame.content()->addWidget(gap(12, content));
    auto* role = new QComboBox;
    role->setObjectName(QStringLiteral("server-account-role"));
    role->addItem(QStringLiteral("User"), QStringLiteral("user"));
    role->addItem(QStringLiteral("Admin"), QStringLiteral("admin"));
    role->addItem(QStringLiteral("Superadmin"), QStringLiteral("superadmin"));
    const QString current = account.value(QStringLiteral("role")).textOr();
    // A role outside the three listed ones gets an entry of its own. For a role named auditor,
    // findData gives -1, a fourth item is appended and index 3 is selected. Without it no item
    // would be selected, and saving, even just to change the suspension, would send an empty role.
    if (role->findData(current) < 0)
        role->addItem(current, current);
    role->setCurrentIndex(role->findData(current));
    // An admin who is not a superadmin sees the role but cannot change it. The disabled box keeps
    // its selection, so "Save account" sends back the role that was received.
    role->setEnabled(superadmin);
    frame.content()->addWidget(labelField(QStringLiteral("Server role"), role, content));
    frame.content()->addWidget(gap(8, content));
    auto* suspended = new QCheckBox(QStringLiteral("Suspend account"), content);
    suspended->setObjectName(QStringLiteral("server-account-suspended"));
    suspended->setChecked(account.value(QStringLiteral("suspended")) == JsonValue(true));
    frame.content()->addWidget(suspended);
    auto* approved = new QCheckBox(QStringLiteral("Approve organization creation"), content);
    approved->setObjectName(QStringLiteral("server-account-approved"));
    approved->setChecked(account.value(QStringLiteral("canCreateOrganizations")) == JsonValue(true));
    frame.content()->addWidget(approved);
    frame.content()->addWidget(gap(8, content));
    frame.content()->addWidget(textLine(
        QStringLiteral("Role changes require superadmin authority. The last active superadmin cannot be removed. "
                       "Server roles do not grant vault keys."),
        content, TextStyle::Small));

    QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, dialog);
    cancel->setObjectName(QStringLiteral("server-account-cancel"));
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    frame.actions()->addWidget(cancel);
    QPushButton* save = vaultButton(QStringLiteral("Save account"), ButtonKind::Filled, dialog);
    save->setObjectName(QStringLiteral("server-account-save"));
    save->setDefault(true);
    // All four fields go back, changed or not, so the change carries the account's state as the
    // editor showed it. The result is written by this handler alone and stays empty after
    // "Cancel".
    QObject::connect(save, &QPushButton::clicked, dialog, [dialog, identityId, role, suspended, approved, result] {
        *result = JsonObject{{QStringLiteral("identityId"), identityId},
                             {QStringLiteral("role"), role->currentData().toString()},
                             {QStringLiteral("suspended"), suspended->isChecked()},
                             {QStringLiteral("canCreateOrganizations"), approved->isChecked()}};
        dialog->done(kSaved);
    });
    frame.actions()->addWidget(save);
    return dialog;
}

// --- Console ---------------------------------------------------------------------------------------

class ServerAdministrationDialog : public QDialog {
public:
    // The administration object must already be unlocked and hold an overview, which the opening
    // checks. It is shared, so a request still waiting for its answer keeps it alive after the
    // console is gone. The role is taken once, here, and decides for the console's whole life
    // whether policies and roles can be edited.
    ServerAdministrationDialog(VaultHomeState& state, std::shared_ptr<ServerAdministration> admin, QString url,
                               QString role, QWidget* parent)
        : QDialog(parent), m_state(state), m_admin(std::move(admin)), m_url(std::move(url)),
          m_superadmin(role == QLatin1String("superadmin"))
    {
        setObjectName(QStringLiteral("server-administration"));
        const QString title = QStringLiteral("Server administration · ") + role;
        setWindowTitle(title);
        // Wide enough for an account's whole Identity ID and its whole state side by side.
        DialogFrame frame(this, title, 820);
        m_column = frame.content();
        m_content = frame.contentWidget();
        m_close = vaultButton(QStringLiteral("Close administration"), ButtonKind::Filled, this);
        m_close->setObjectName(QStringLiteral("server-administration-close"));
        connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
        frame.actions()->addWidget(m_close);
        // One shot at the session's end; it dies with the console, so closing cancels it.
        m_timer = new QTimer(this);
        m_timer->setObjectName(QStringLiteral("server-administration-timer"));
        m_timer->setSingleShot(true);
        connect(m_timer, &QTimer::timeout, this, [this] { sessionTimerFired(); });
        // QTimer takes an int of milliseconds. The five minutes named in the unlock prompt are
        // 300000, far below the limit of an int.
        m_timer->start(static_cast<int>(m_admin->remainingMs()));
        render();
    }

    const std::optional<QString>& error() const { return m_error; }
    bool busy() const { return m_busy; }

private:
    // At the session's end the console and every dialog opened from it close; a timer that woke
    // early (its clock moved slower than the session's) sleeps again.
    void sessionTimerFired()
    {
        // The session decides, not the timer: if 40 ms remain when the timer fires, it is armed
        // for another 40 and the console stays open.
        if (!m_admin->expireIfOver()) {
            m_timer->start(static_cast<int>(m_admin->remainingMs()));
            return;
        }
        m_state.closeAboveHome();
    }

    // Rebuilds the body from the overview, the busy flag and the error.
    void render()
    {
        // The old body is hidden at once, so that two bodies are not seen together, but it is
        // deleted later: a render can start inside the click of a button that sits in it, as with
        // the policies button, and deleting it directly would destroy the sender during its own
        // signal.
        if (m_body) {
            m_body->hide();
            m_body->deleteLater();
        }
        m_close->setEnabled(!m_busy);
        m_body = new QWidget(m_content);
        m_body->setObjectName(QStringLiteral("server-administration-body"));
        auto* layout = new QVBoxLayout(m_body);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        layout->addWidget(textLine(m_url, m_body, TextStyle::Mono, QStringLiteral("server-administration-url")));
        layout->addWidget(textLine(
            QStringLiteral("Administration manages accounts and policies. It does not decrypt organization vaults."),
            m_body, TextStyle::Small));
        if (m_busy) {
            auto* progress = new QProgressBar(m_body);
            progress->setObjectName(QStringLiteral("server-administration-progress"));
            progress->setRange(0, 0);
            progress->setTextVisible(false);
            layout->addWidget(progress);
        }
        if (m_error) {
            auto* notice = new Notice(*m_error, QColor::fromRgba(kRed), m_body);
            notice->setObjectName(QStringLiteral("server-administration-error"));
            layout->addWidget(notice);
        }
        // Falls back to the overview of the previous render when the administration object holds
        // none, so that the lists do not turn empty beside an error. The first render has an
        // overview because the opening checked for one.
        const JsonObject overview = m_admin->overview().value_or(m_lastOverview);
        m_lastOverview = overview;
        addConfiguration(layout, objectOf(overview.value(QStringLiteral("configuration"))));
        addAccounts(layout, overview.value(QStringLiteral("accounts")));
        addOrganizations(layout, overview.value(QStringLiteral("organizations")));
        addAudit(layout, overview.value(QStringLiteral("audit")));
        m_column->addWidget(m_body);
    }

    QPushButton* rowButton(const QString& text, const QString& key, bool enabled, QWidget* parent)
    {
        QPushButton* button = vaultButton(text, ButtonKind::Outlined, parent);
        button->setObjectName(key);
        // Needs no later update for the busy state: setBusy rebuilds the body, so the button is
        // made anew with the flag as it then stands.
        button->setEnabled(enabled && !m_busy);
        return button;
    }

    void addConfiguration(QVBoxLayout* layout, const JsonObject& configuration)
    {
        layout->addWidget(gap(6, m_body));
        layout->addWidget(textLine(QStringLiteral("Server: ") + configuration.value(QStringLiteral("name")).textOr(),
                                   m_body, TextStyle::TitleMedium, QStringLiteral("server-administration-name")));
        layout->addWidget(textLine(
            QStringLiteral("Registration: ") + configuration.value(QStringLiteral("registration")).textOr()
                + QStringLiteral(" · Organization creation: ")
                + configuration.value(QStringLiteral("organizationCreation")).textOr(),
            m_body, TextStyle::Body, QStringLiteral("server-administration-policies")));
        if (!m_superadmin)
            return;
        QPushButton* edit = rowButton(QStringLiteral("Edit server policies and limits"),
                                      QStringLiteral("server-administration-edit-policies"), true, m_body);
        // The configuration is copied into the lambda, because the overview it came from is a
        // local of render and is gone by the time of the click.
        connect(edit, &QPushButton::clicked, this, [this, configuration] { editPolicies(configuration); });
        layout->addWidget(edit, 0, Qt::AlignLeft);
    }

    // A server may hold thousands of accounts and organizations: each list is a model and one
    // view, and its action works on the selected row.
    QTableView* listView(ReportRowsModel* model, const QString& key)
    {
        QTableView* view = reportRowsView(model, m_body);
        view->setObjectName(key);
        view->setSelectionMode(QAbstractItemView::SingleSelection);
        view->setEnabled(!m_busy);
        return view;
    }

    // Wide enough for a whole id of `characters` mixed letters and digits: the whole Identity ID
    // (43) or organization id (32) is what an administrator compares.
    static int idColumnWidth(const QTableView* view, int characters)
    {
        // The sample has 43 characters: 43 keeps it whole and 32 cuts it to the length of an
        // organization id. Its mix of wide and narrow letters gives an estimate for a proportional
        // font, and 16 pixels are added as room around the text. A count above 43 would still
        // measure 43 characters.
        const QString sample = QStringLiteral("Mn0PqRsTuVwXyZaBcDeFgHiJkLmNoPqRsTuVwXyZ01-").left(characters);
        return view->fontMetrics().horizontalAdvance(sample) + 16;
    }

    void addAccounts(QVBoxLayout* layout, const JsonValue& accounts)
    {
        layout->addWidget(gap(8, m_body));
        layout->addWidget(new Eyebrow(QStringLiteral("Accounts"), m_body));
        auto* model = new ReportRowsModel(
            accounts,
            {{QStringLiteral("Identity ID"), [](const JsonObject& account) { return account.value(QStringLiteral("identityId")).textOr(); }},
             {QStringLiteral("State"), &accountState}},
            m_body);
        QTableView* view = listView(model, QStringLiteral("server-accounts"));
        view->setColumnWidth(0, idColumnWidth(view, 43));
        // The state is read whole, never cut: its column is as wide as its longest text, and the
        // list scrolls sideways where the dialog is narrower than both columns.
        view->horizontalHeader()->setStretchLastSection(false);
        view->setColumnWidth(1, stateColumnWidth(view, accounts));
        layout->addWidget(view);
        // Starts disabled because a freshly built list has no current row. Each redraw builds the
        // list again, so after a change the row has to be chosen anew.
        QPushButton* manage = rowButton(QStringLiteral("Manage"), QStringLiteral("server-account-manage"), false, m_body);
        connect(view->selectionModel(), &QItemSelectionModel::currentRowChanged, manage,
                [this, manage](const QModelIndex& current) { manage->setEnabled(current.isValid() && !m_busy); });
        // The view, the model and this button belong to the same body, so the captured pointers
        // live as long as the button that uses them. manageAccount takes its row by value, which
        // matters because the body, model included, is replaced while the change runs.
        connect(manage, &QPushButton::clicked, this, [this, view, model] {
            const QModelIndex current = view->currentIndex();
            if (current.isValid())
                manageAccount(model->row(current.row()));
        });
        layout->addWidget(manage, 0, Qt::AlignLeft);
    }

    // The width of the longest state any of `accounts` can show: its role with the two longest
    // words beside it, measured once per distinct role rather than once per account.
    static int stateColumnWidth(const QTableView* view, const JsonValue& accounts)
    {
        // Collecting the distinct roles first limits the measuring: 5000 accounts with three roles
        // need three measurements. An empty list measures nothing and gives the bare 24 pixels.
        QSet<QString> roles;
        for (const JsonValue& item : listOf(accounts))
            roles.insert(objectOf(item).value(QStringLiteral("role")).textOr());
        int widest = 0;
        for (const QString& role : std::as_const(roles)) {
            // "Suspended" is longer than "Active", and the approval text has 32 characters against
            // 23 for the default policy, so this combination stands for the widest row of its
            // role. If the wording in accountState changes so that the other text of a pair
            // becomes the longer one, these flags have to follow.
            const JsonObject longest{{QStringLiteral("role"), role},
                                     {QStringLiteral("suspended"), true},
                                     {QStringLiteral("canCreateOrganizations"), true}};
            widest = std::max(widest, view->fontMetrics().horizontalAdvance(accountState(longest)));
        }
        return widest + 24;
    }

    static QString accountState(const JsonObject& account)
    {
        // An active admin without approval reads "admin · Active · Default creation policy". A
        // flag counts as set when it is exactly JSON true; a missing one shows as not set. The
        // column width is measured from this same text.
        return account.value(QStringLiteral("role")).textOr() + QStringLiteral(" · ")
            + (account.value(QStringLiteral("suspended")) == JsonValue(true) ? QStringLiteral("Suspended")
                                                                             : QStringLiteral("Active"))
            + QStringLiteral(" · ")
            + (account.value(QStringLiteral("canCreateOrganizations")) == JsonValue(true)
                   ? QStringLiteral("Approved to create organizations")
                   : QStringLiteral("Default creation policy"));
    }

    void addOrganizations(QVBoxLayout* layout, const JsonValue& organizations)
    {
        layout->addWidget(gap(8, m_body));
        layout->addWidget(new Eyebrow(QStringLiteral("Organizations"), m_body));
        auto* model = new ReportRowsModel(
            organizations,
            {{QStringLiteral("Organization"), [](const JsonObject& organization) { return organization.value(QStringLiteral("id")).textOr(); }},
             {QStringLiteral("Owner"), [](const JsonObject& organization) { return organization.value(QStringLiteral("ownerId")).textOr(); }},
             {QStringLiteral("State"), [](const JsonObject& organization) {
                  // Tested before the suspension, so an organization that is both deleted and
                  // suspended reads "Deleted".
                  if (organization.value(QStringLiteral("deleted")) == JsonValue(true))
                      return QStringLiteral("Deleted");
                  return organization.value(QStringLiteral("suspended")) == JsonValue(true) ? QStringLiteral("Suspended")
                                                                                             : QStringLiteral("Active");
              }}},
            m_body);
        QTableView* view = listView(model, QStringLiteral("server-organizations"));
        view->setColumnWidth(0, idColumnWidth(view, 32));
        view->setColumnWidth(1, idColumnWidth(view, 24));
        layout->addWidget(view);
        QPushButton* toggle = rowButton(QStringLiteral("Suspend"), QStringLiteral("server-organization-toggle"), false, m_body);
        connect(view->selectionModel(), &QItemSelectionModel::currentRowChanged, toggle,
                [this, toggle, model](const QModelIndex& current) {
                    if (!current.isValid()) {
                        toggle->setEnabled(false);
                        return;
                    }
                    const JsonObject& organization = model->row(current.row());
                    const bool suspended = organization.value(QStringLiteral("suspended")) == JsonValue(true);
                    // The label names the action, which is the opposite of the state: a suspended
                    // organization offers "Resume". A deleted one can be selected, but its button
                    // stays off.
                    toggle->setText(suspended ? QStringLiteral("Resume") : QStringLiteral("Suspend"));
                    toggle->setEnabled(!m_busy && organization.value(QStringLiteral("deleted")) != JsonValue(true));
                });
        connect(toggle, &QPushButton::clicked, this, [this, view, model] {
            const QModelIndex current = view->currentIndex();
            if (!current.isValid())
                return;
            const JsonObject& organization = model->row(current.row());
            // Hands over the present state, not the wanted one; toggleOrganization inverts it
            // after the confirmation.
            toggleOrganization(organization.value(QStringLiteral("id")).textOr(),
                               organization.value(QStringLiteral("suspended")) == JsonValue(true));
        });
        layout->addWidget(toggle, 0, Qt::AlignLeft);
    }

    void addAudit(QVBoxLayout* layout, const JsonValue& audit)
    {
        layout->addWidget(gap(8, m_body));
        layout->addWidget(new Eyebrow(QStringLiteral("Recent administrative activity"), m_body));
        // Entries appear in the order received, each as two labels instead of a table row. A value
        // that is not a list leaves the heading standing alone.
        for (const JsonValue& item : listOf(audit)) {
            const JsonObject entry = objectOf(item);
            layout->addWidget(textLine(entry.value(QStringLiteral("action")).textOr(), m_body, TextStyle::TitleMedium,
                                       QStringLiteral("server-audit-action")));
            layout->addWidget(textLine(entry.value(QStringLiteral("actor")).textOr() + QStringLiteral(" → ")
                                           + entry.value(QStringLiteral("target")).textOr(),
                                       m_body, TextStyle::Small, QStringLiteral("server-audit-detail")));
        }
    }

    bool shown(const QPointer<ServerAdministrationDialog>& self) const { return self && self->isVisible(); }

    void setBusy(bool busy)
    {
        // Each render replaces the body, and the pressed button with one that is off: the focus
        // would go on to "Close", where the next Enter closes the console.
        if (busy && !m_busy)
            m_hold = FocusHold(this);
        // Set before render, which reads the flag for the close button, the progress bar, the
        // lists and the row buttons.
        m_busy = busy;
        render();
        // Released after the rebuild, so that the controls of the new body already exist and are
        // no longer held off by the busy flag.
        if (!busy)
            m_hold.release();
    }

    // One signed change at a time; its failure stays in the red notice with the previous overview.
    QCoro::Task<> makeChange(QString operation, JsonObject data)
    {
        // The console's three kinds of change all end here. A call made during a running request
        // is dropped, not queued.
        if (m_busy)
            co_return;
        QPointer<ServerAdministrationDialog> self(this);
        // This local share keeps the administration object alive through the wait, even if the
        // console is destroyed before the answer comes.
        std::shared_ptr<ServerAdministration> admin = m_admin;
        m_error.reset();
        setBusy(true);
        std::optional<QString> failure;
        try {
            co_await admin->change(std::move(operation), std::move(data));
        } catch (const std::exception& thrown) {
            failure = errorText(thrown);
        } catch (...) {
            failure = QStringLiteral("Unexpected failure");
        }
        if (!shown(self))
            co_return;
        // Assigned before setBusy, whose redraw shows it. After a success it is empty, so no
        // notice appears.
        self->m_error = failure;
        self->setBusy(false);
    }

    QCoro::Task<> editPolicies(JsonObject configuration)
    {
        // Works in three steps: fetch the setup status, let the user edit in the wizard, send the
        // result. The busy flag covers the first and the last step but not the time in the wizard.
        if (m_busy)
            co_return;
        QPointer<ServerAdministrationDialog> self(this);
        std::shared_ptr<ServerAdministration> admin = m_admin;
        VaultHomeState* state = &m_state;
        const QString url = m_url;
        m_error.reset();
        setBusy(true);
        std::optional<JsonObject> status;
        std::optional<QString> failure;
        try {
            status = co_await admin->setupStatus();
        } catch (const std::exception& thrown) {
            failure = errorText(thrown);
        } catch (...) {
            failure = QStringLiteral("Unexpected failure");
        }
        if (!shown(self))
            co_return;
        // A failed status request opens no editor, and says why.
        self->m_error = failure;
        // Has to be cleared before going on: makeChange returns at once while m_busy is set, and
        // the edited policies would be dropped without a message.
        self->setBusy(false);
        if (!status)
            co_return;
        QCoro::Task<std::optional<JsonObject>> editing =
            ServerAdministrationPages::showServerSetupWizard(*state, url, *status, false, configuration);
        const std::optional<JsonObject> result = co_await std::move(editing);
        if (!result || !shown(self))
            co_return;
        const JsonObject changed = objectOf(result->value(QString::fromLatin1("configuration")));
        QCoro::Task<> changing = self->makeChange(QString::fromLatin1("server.config"), changed);
        co_await std::move(changing);
    }

    QCoro::Task<> manageAccount(JsonObject account)
    {
        if (m_busy)
            co_return;
        QPointer<ServerAdministrationDialog> self(this);
        // The console is not marked busy while the editor is open; makeChange sets the flag once
        // there is something to send. No result means that the editor was cancelled or did not
        // open for incomplete account data.
        QCoro::Task<std::optional<JsonObject>> editing =
            ServerAdministrationPages::editServerAccount(m_state, std::move(account), m_superadmin);
        const std::optional<JsonObject> result = co_await std::move(editing);
        if (!result || !shown(self))
            co_return;
        QCoro::Task<> changing = self->makeChange(QString::fromLatin1("server.account"), *result);
        co_await std::move(changing);
    }

    // The parameter suspended is the state before the change. For a suspended organization the
    // question offers "Resume" and, once confirmed, the data sent carries suspended false. Nothing
    // is marked busy until makeChange takes over.
    QCoro::Task<> toggleOrganization(QString id, bool suspended)
    {
        if (m_busy)
            co_return;
        QPointer<ServerAdministrationDialog> self(this);
        const QString title = suspended ? QString::fromLatin1("Resume organization?")
                                        : QString::fromLatin1("Suspend organization?");
        const QString action = suspended ? QString::fromLatin1("Resume") : QString::fromLatin1("Suspend");
        const QString body =
            QString::fromLatin1("Suspension blocks organization sessions. Encrypted records remain on the server.");
        QCoro::Task<bool> asking = Dialogs::ask(m_state, title, body, action);
        const bool confirmed = co_await std::move(asking);
        if (!confirmed || !shown(self))
            co_return;
        JsonObject data;
        data.insert(QString::fromLatin1("id"), id);
        data.insert(QString::fromLatin1("suspended"), !suspended);
        QCoro::Task<> changing = self->makeChange(QString::fromLatin1("server.organization"), std::move(data));
        co_await std::move(changing);
    }

    VaultHomeState& m_state;
    std::shared_ptr<ServerAdministration> m_admin;
    QString m_url;
    bool m_superadmin;
    bool m_busy = false;
    // The focus of the control the running request was started from.
    FocusHold m_hold;
    std::optional<QString> m_error;
    JsonObject m_lastOverview;
    QVBoxLayout* m_column = nullptr;
    QWidget* m_content = nullptr;
    // The replaceable part of the dialog. It is null until the first render, which therefore has
    // no old body to remove.
    QWidget* m_body = nullptr;
    QTimer* m_timer = nullptr;
    QPushButton* m_close = nullptr;
};

// --- Opening ---------------------------------------------------------------------------------------

QCoro::Task<> readRole(QPointer<VaultHomeState> state, ServerConnection server,
                       std::shared_ptr<std::shared_ptr<ServerAdministration>> admin,
                       std::shared_ptr<std::optional<JsonObject>> role)
{
    // Runs as a guarded step whose task returns no value, so both results go out through shared
    // holders. The administration object is stored before the role is awaited, and the role holder
    // is filled when that wait succeeds.
    if (!state)
        co_return;
    const QString origin = parseServerOrigin(server.url);
    OrganizationConnections& connections = state->s().organizationConnections();
    *admin = std::make_shared<ServerAdministration>(connections, origin);
    std::shared_ptr<ServerAdministration> opened = *admin;
    *role = co_await opened->role();
}

// A named coroutine instead of a capturing coroutine lambda: its parameters are kept in the
// coroutine frame during the wait, while a lambda's captures would be lost if the lambda were
// destroyed first.
QCoro::Task<> unlockAdministration(std::shared_ptr<ServerAdministration> admin, QString code)
{
    co_await admin->unlock(std::move(code));
}

QCoro::Task<> loadFirstOverview(std::shared_ptr<ServerAdministration> admin)
{
    co_await admin->loadOverview();
}

}  // namespace

namespace ServerAdministrationPages {

// Each step can end the opening: an unreadable role, a role without rights, a cancelled prompt, a
// failed unlock or a missing overview. Once the role has been accepted, the early exits and the
// normal end all call end() on the administration object.
QCoro::Task<> openServerAdministration(VaultHomeState& state, ServerConnection server)
{
    QPointer<VaultHomeState> guard(&state);
    auto holder = std::make_shared<std::shared_ptr<ServerAdministration>>();
    auto role = std::make_shared<std::optional<JsonObject>>();
    {
        QCoro::Task<> reading = state.perform([guard, server, holder, role] { return readRole(guard, server, holder, role); });
        co_await std::move(reading);
    }
    if (!stillShown(guard) || !*role || !*holder)
        co_return;
    const JsonValue roleName = (*role)->value(QStringLiteral("role"));
    if (!isAdministratorRole(roleName)) {
        guard->toast(QStringLiteral("Your account is not a server administrator. Organization ownership is a separate "
                                    "role."));
        co_return;
    }
    std::shared_ptr<ServerAdministration> admin = *holder;
    admin->end();

    auto code = std::make_shared<QString>();
    const QString url = server.url;
    QCoro::Task<std::optional<int>> asking =
        guard->managedDialog([url, code](QWidget* parent) { return unlockDialog(url, code, parent); });
    const std::optional<int> answer = co_await std::move(asking);
    if (answer == kUnlock && stillShown(guard)) {
        QString typed = std::move(*code);
        QCoro::Task<> unlocking = guard->perform([admin, typed] { return unlockAdministration(admin, typed); });
        co_await std::move(unlocking);
        wipe(typed);
    }
    // Covers the path that skips the block above: if "Unlock" was pressed but the home screen has
    // gone, the shared string still holds the digits.
    wipe(*code);
    // A cancelled prompt, an unlock that did not succeed and a home screen that went away all meet
    // here, so the step that loads the overview can rely on an unlocked session.
    if (!admin->unlocked() || !stillShown(guard)) {
        admin->end();
        co_return;
    }

    {
        QCoro::Task<> loading = guard->perform([admin] { return loadFirstOverview(admin); });
        co_await std::move(loading);
    }
    if (!admin->overview() || !stillShown(guard)) {
        admin->end();
        co_return;
    }
    VaultHomeState* target = guard;
    const QString roleText = roleName.toText();
    QCoro::Task<std::optional<int>> console = guard->managedDialog(
        [target, admin, url, roleText](QWidget* parent) {
            return new ServerAdministrationDialog(*target, admin, url, roleText, parent);
        },
        false);
    co_await std::move(console);
    // Reached after the console was closed by its button as well as by the session timer, so the
    // administrative session is not left open behind a closed dialog.
    admin->end();
}

QCoro::Task<std::optional<JsonObject>> editServerAccount(VaultHomeState& state, JsonObject account, bool superadmin)
{
    // No editor opens for incomplete account data. The check boxes read anything but JSON true as
    // off, so an account with suspended missing would look active, and saving it would send
    // suspended false as if the user had chosen that.
    if (!account.value(QStringLiteral("role")).isText() || !account.value(QStringLiteral("suspended")).isBool()
        || !account.value(QStringLiteral("canCreateOrganizations")).isBool())
        co_return std::nullopt;
    auto result = std::make_shared<std::optional<JsonObject>>();
    std::function<QDialog*(QWidget*)> build = [account, superadmin, result](QWidget* parent) {
        return accountEditor(account, superadmin, result, parent);
    };
    QCoro::Task<std::optional<int>> closing = state.managedDialog(std::move(build));
    const std::optional<int> closed = co_await std::move(closing);
    if (closed != kSaved)
        co_return std::nullopt;
    co_return *result;
}

}  // namespace ServerAdministrationPages

}  // namespace quorvane
