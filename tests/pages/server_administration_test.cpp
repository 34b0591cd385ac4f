// The server setup wizard and the server administration console from the real window against
// the loopback test server: the wizard's validation table, a fresh server set up through the
// wizard (its first enrolment makes this identity the superadmin), the console's unlock, policy,
// account and organization changes, its refusals, and its closing at the session's end on the
// injected clock.

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include "app/interface/organization/server_setup_wizard.h"
#include "app/organization/connection/organization_connections.h"
#include "app/sync/personal_sync.h"
#include "tests/pages/server_fixture.h"
#include "tests/server/server_crypto.h"

namespace quorvane {
namespace {

using test::byKey;
using test::openPage;
using test::settle;
using test::showsText;
using test::waitUntil;
using zrtest::ReplyMutation;

// The id begin() stores the connection under. panel() builds its widget name from the same
// constant, so the two cannot drift apart.
const QString kServerId = QStringLiteral("org-server");
const QString kOrganization = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kOtherAccount = QString(43, QLatin1Char('B'));
// The closing message of a finished setup, shared by the wizard test and the superadmin test so
// both look for the same wording.
const QString kSetupDone = QStringLiteral("Server setup complete. You are its superadmin.");

// Builds a setup status answer by hand, so the validation tests need no running server. With
// std::nullopt the organizations maximum is left out of the object altogether, not set to null or
// 0, which is the case the "no maximum" rows rely on.
JsonObject status(std::optional<qint64> organizations = 50)
{
    JsonObject answer{{QStringLiteral("setupRequired"), true},
                      {QStringLiteral("setupMode"), QStringLiteral("Token")},
                      {QStringLiteral("maxUsers"), 1000},
                      {QStringLiteral("maxResourcesPerScope"), 5000}};
    if (organizations)
        answer.insert(QStringLiteral("maxOrganizationsPerIdentity"), *organizations);
    return answer;
}

// Matches the status request for the fault injector. A test pairs it with mutate() to edit the
// reply, reply() to replace it or hold() to delay it, and has to do so before the press that sends
// the request.
zrtest::FaultMatch statusRequest()
{
    zrtest::FaultMatch match;
    match.method = "GET";
    match.path = "/setup/status";
    return match;
}

// A form that passes every check against status(), so a test can spoil one field and know where
// the error comes from. The values are positional, and the limits are text as typed: users "1000",
// organizations "1", resources "5000". A member inserted in the middle of ServerSetupForm would
// shift the later values without a compile error, because all of them are strings.
ServerSetupForm validForm()
{
    return ServerSetupForm{QStringLiteral("Acme"), QStringLiteral("install-token"), QStringLiteral("invitation"),
                           QStringLiteral("admins"), QStringLiteral("1000"), QStringLiteral("1"), QStringLiteral("5000")};
}

TEST(ServerSetupValidationTest, EachFieldIsJudgedAsItWillBeSent)
{
    // One row changes at most one field of the valid form, so at most one error is expected. The
    // row names that field and its sentence.
    struct Case {
        const char* name;
        std::function<void(ServerSetupForm&)> edit;
        // Passed to status(): 50 gives the sentence "Enter 1 to 50", while std::nullopt removes
        // the maximum and with it the upper end of the sentence.
        std::optional<qint64> organizationsBound;
        QString field;  // the field that fails; empty when the form is valid
        QString sentence;
    };
    // The rows sit on the edges of each rule: 100 characters pass and 101 fail, 50 passes as the
    // maximum itself, and 5001 fails against 5000. Without a maximum the length of the number is
    // still bounded: 250000 passes, but 1000000000000000 has 16 digits and fails. Signs and
    // fractions get the same sentence as a number out of range, so "+5" is refused although 5
    // would be accepted.
    const Case cases[] = {
        {"valid", [](ServerSetupForm&) {}, 50, {}, {}},
        {"name of 100", [](ServerSetupForm& f) { f.name = QString(100, QLatin1Char('n')); }, 50, {}, {}},
        {"name of 101", [](ServerSetupForm& f) { f.name = QString(101, QLatin1Char('n')); }, 50, "name",
         "Enter a name (up to 100 characters)"},
        {"name of spaces", [](ServerSetupForm& f) { f.name = QStringLiteral("   "); }, 50, "name",
         "Enter a name (up to 100 characters)"},
        {"empty token", [](ServerSetupForm& f) { f.token.clear(); }, 50, "token", "Enter the setup token"},
        {"token of spaces", [](ServerSetupForm& f) { f.token = QStringLiteral("   "); }, 50, "token",
         "Enter the setup token"},
        {"limit 0", [](ServerSetupForm& f) { f.users = QStringLiteral("0"); }, 50, "users", "Enter 1 to 1000"},
        {"negative limit", [](ServerSetupForm& f) { f.users = QStringLiteral("-3"); }, 50, "users", "Enter 1 to 1000"},
        {"fractional limit", [](ServerSetupForm& f) { f.users = QStringLiteral("2.5"); }, 50, "users",
         "Enter 1 to 1000"},
        {"limit above the maximum", [](ServerSetupForm& f) { f.resources = QStringLiteral("5001"); }, 50,
         "resources", "Enter 1 to 5000"},
        {"empty limit", [](ServerSetupForm& f) { f.organizations.clear(); }, 50, "organizations", "Enter 1 to 50"},
        {"the maximum itself", [](ServerSetupForm& f) { f.organizations = QStringLiteral("50"); }, 50, {}, {}},
        {"no maximum: any whole number", [](ServerSetupForm& f) { f.organizations = QStringLiteral("250000"); },
         std::nullopt, {}, {}},
        {"no maximum: still at least 1", [](ServerSetupForm& f) { f.organizations = QStringLiteral("0"); },
         std::nullopt, "organizations", "Enter a whole number from 1"},
        {"no maximum: at most 15 digits", [](ServerSetupForm& f) { f.organizations = QStringLiteral("1000000000000000"); },
         std::nullopt, "organizations", "Enter a whole number from 1"},
        {"a sign before the digits", [](ServerSetupForm& f) { f.users = QStringLiteral("+5"); }, 50, "users",
         "Enter 1 to 1000"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ServerSetupForm form = validForm();
        row.edit(form);
        // The last argument says whether the server asks for a token. It is true for the whole
        // table, since two rows expect the token error.
        const ServerSetupErrors errors = validateServerSetup(form, status(row.organizationsBound), true);
        // Puts the five separate errors under the names the rows use, so one loop can check them
        // all. A new field in ServerSetupErrors has to be added here, or an unexpected error in it
        // is only noticed through valid().
        const std::map<QString, std::optional<QString>> byField{{QStringLiteral("name"), errors.name},
                                                                {QStringLiteral("token"), errors.token},
                                                                {QStringLiteral("users"), errors.users},
                                                                {QStringLiteral("organizations"), errors.organizations},
                                                                {QStringLiteral("resources"), errors.resources}};
        // Checks the silent fields as well as the failing one. For "limit 0" the users entry must
        // hold "Enter 1 to 1000" and the other four must be empty. A valid row has an empty field
        // name, which equals no key, so all five must be empty.
        for (const auto& [field, error] : byField)
            EXPECT_EQ(error, field == row.field ? std::optional<QString>(row.sentence) : std::nullopt)
                << field.toStdString();
        // valid() has to agree with the single errors, since it is a separate answer that could
        // miss one of them.
        EXPECT_EQ(errors.valid(), row.field.isEmpty());
    }
    // Without a token field the token is not asked for.
    ServerSetupForm untokened = validForm();
    untokened.token.clear();
    EXPECT_TRUE(validateServerSetup(untokened, status(), false).valid());
}

TEST(ServerSetupValidationTest, ResultAndStartingValuesFollowTheMode)
{
    // The spaces around the name and the token are there to be trimmed. Validation accepts such
    // text, so the result has to send the bare value.
    ServerSetupForm form = validForm();
    form.name = QStringLiteral("  Acme  ");
    form.token = QStringLiteral("  install-token ");
    // No existing configuration means a first setup: the token is included and the revision starts
    // at 1.
    const JsonObject setup = serverSetupResult(form, std::nullopt, true);
    EXPECT_EQ(setup.value(QStringLiteral("token")), JsonValue(QStringLiteral("install-token")));
    // Comparing the encoded text pins more than the values: the limits typed as "1000", "1" and
    // "5000" must leave as numbers, and the members must come in this order.
    EXPECT_EQ(strictJsonEncode(setup.value(QStringLiteral("configuration"))),
              QStringLiteral(R"({"name":"Acme","registration":"invitation","organizationCreation":"admins",)"
                             R"("maxUsers":1000,"maxOrganizationsPerIdentity":1,"maxResourcesPerScope":5000,"revision":1})"));
    // A configuration as the policy editor would receive it, deliberately without the
    // organizations and resources maximums. It serves twice: its revision must survive into the
    // result below, and its gaps must be filled from the status in the starting values.
    const JsonObject configuration{{QStringLiteral("name"), QStringLiteral("Old")},
                                   {QStringLiteral("registration"), QStringLiteral("disabled")},
                                   {QStringLiteral("organizationCreation"), QStringLiteral("approved")},
                                   {QStringLiteral("maxUsers"), 7},
                                   {QStringLiteral("revision"), 7}};
    // Editing keeps the revision it started from, so 7 is sent as 7 and not counted up on the
    // client. Without a token field the token is sent as empty text, even though the form still
    // holds one.
    const JsonObject policy = serverSetupResult(form, configuration, false);
    EXPECT_EQ(policy.value(QStringLiteral("token")), JsonValue(QString()));
    EXPECT_EQ(policy.value(QStringLiteral("configuration"))[QStringLiteral("revision")], JsonValue(7));

    // The second argument is the server's public mode. It moves registration and organization
    // creation to their most open choices, while the limits start at the status's maximums, here
    // 1000 users.
    const ServerSetupForm publicStart = initialServerSetupForm(status(), true, std::nullopt);
    EXPECT_EQ(publicStart.registration, QStringLiteral("open"));
    EXPECT_EQ(publicStart.creation, QStringLiteral("any"));
    EXPECT_EQ(publicStart.name, QStringLiteral("Velmaris"));
    EXPECT_EQ(publicStart.users, QStringLiteral("1000"));
    const ServerSetupForm privateStart = initialServerSetupForm(status(std::nullopt), false, std::nullopt);
    EXPECT_EQ(privateStart.registration, QStringLiteral("invitation"));
    EXPECT_EQ(privateStart.creation, QStringLiteral("admins"));
    EXPECT_EQ(privateStart.organizations, QString()) << "a maximum the server left out starts empty";
    // An existing configuration wins over both the mode and the status: users starts at 7 although
    // the status allows 1000, and registration stays "disabled" instead of the private default
    // "invitation".
    const ServerSetupForm edited = initialServerSetupForm(status(), false, configuration);
    EXPECT_EQ(edited.name, QStringLiteral("Old"));
    EXPECT_EQ(edited.registration, QStringLiteral("disabled"));
    EXPECT_EQ(edited.creation, QStringLiteral("approved"));
    EXPECT_EQ(edited.users, QStringLiteral("7"));
    EXPECT_EQ(edited.organizations, QStringLiteral("50")) << "a limit the configuration lacks comes from the status";
}

// Drives the real window against a test server. A test first calls begin(), directly or through
// becomeSuperadmin(), because no server or page exists before that. Enrolment then leaves the
// authenticator secret in m_secret, from which openConsole() makes its unlock codes. Server state
// is arranged with seed() and faults() and read back with inspect(), so results are checked on
// both sides of the connection.
class ServerAdministrationTest : public test::ServerPagesTest {
protected:
    // Each test starts the server it needs with begin().
    void SetUp() override {}

    // Does the work SetUp() would normally do, once the test has chosen its server options. The
    // order matters: the server has to run before its origin can be stored as a connection, and
    // the connection has to be in the store before the servers page is opened.
    void begin(zrtest::ServerOptions options = {})
    {
        server = startServer(std::move(options));
        // The device clock of a real run: the server judges signed statements by its own time.
        app.clock.setMs(QDateTime::currentMSecsSinceEpoch());
        // Called by hand because the override above is empty; without this call the base fixture
        // would not be prepared.
        ServerPagesTest::SetUp();
        store().servers.append(
            ServerConnection(kServerId, QStringLiteral("Acme server"), server->origin(), QStringLiteral("Not connected")));
        // Waits for the stored connection before going on, so no write is still under way when the
        // page opens.
        test::wait(store().persist());
        openPage(app, QStringLiteral("servers"));
    }

    // Looks the panel up on each call instead of keeping a pointer, so a panel rebuilt after a
    // change is found again. Answers null when the page shows no panel for this server.
    QWidget* panel() const { return frame()->findChild<QWidget*>(QStringLiteral("organization-panel-") + kServerId); }

    // Presses a button by keyboard: tab focus, then Return. A failed ASSERT here only leaves this
    // helper, not the calling test, so a missing button shows up first here and then again in
    // whatever the test waits for next.
    void pressPanel(const QString& key)
    {
        ASSERT_NE(panel(), nullptr);
        QAbstractButton* button = byKey(panel(), key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        ASSERT_TRUE(button->isEnabled()) << key.toStdString();
        button->setFocus(Qt::TabFocusReason);
        // this-> is needed because the parameter named key hides the method that sends the key
        // press.
        this->key(Qt::Key_Return);
    }

    // Replaces the whole text of a field, so a second fill() does not append to the first. Nothing
    // is submitted; that takes a click().
    static void fill(QDialog* dialog, const QString& key, const QString& text)
    {
        auto* input = dialog->findChild<QLineEdit*>(key);
        ASSERT_NE(input, nullptr) << key.toStdString();
        input->setText(text);
    }

    // Reads the message under a field from the label named after it, for example
    // "server-setup-token-error". A hidden label and a missing one both answer empty text, so
    // stale text in a hidden label does not count as an error. isHidden() asks about the label
    // itself and not about its parents.
    static QString fieldError(QDialog* dialog, const QString& key)
    {
        auto* label = dialog->findChild<QLabel*>(key + QStringLiteral("-error"));
        return label && !label->isHidden() ? label->text() : QString();
    }

    // Insists that the button is enabled, because QAbstractButton::click() does nothing on a
    // disabled one and the test would then wait for a change that cannot come. Afterwards it
    // settles the window so the results of the click can be read.
    void click(QDialog* dialog, const QString& key)
    {
        QAbstractButton* button = byKey(dialog, key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        ASSERT_TRUE(button->isEnabled()) << key.toStdString();
        button->click();
        settle();
    }

    // From the setup wizard's end: the authenticator enrolment, the recovery codes, back home.
    void enrolFirstAuthenticator()
    {
        // The secret is read off the dialog just as a person would copy it into an authenticator,
        // and kept for the later unlocks.
        QDialog* signIn = waitForDialog(QStringLiteral("organization-server-sign-in"));
        m_secret = signIn->findChild<QLabel*>(QStringLiteral("setup-key"))->text();
        ASSERT_EQ(focus()->objectName(), QStringLiteral("server-sign-in-code"));
        // The code is computed for the server's TOTP time, since the server is the one that checks
        // it. This spends the current time step, which is why freshCode() moves on before making
        // another code.
        type(zrtest::crypto::totpCode(m_secret, server->clock().totpNow()));
        key(Qt::Key_Return);
        waitForDialog(QStringLiteral("server-recovery-codes-dialog"));
        key(Qt::Key_Return);
        waitForNoDialog();
        // The dialogs being gone does not mean the sign-in has finished; identity() and the
        // panel's buttons are only useful once nothing is busy.
        waitUntil([&] { return !state().busy; });
    }

    // Looks at the waiting messages as well as the visible one, since another message may still be
    // on screen when the expected one is raised. Messages that have already left both places are
    // not found.
    bool toasted(const QString& text)
    {
        return state().currentToast() == text || state().queuedToasts().contains(text);
    }

    // A fresh server without a setup token, set up through the wizard with its starting values.
    void becomeSuperadmin(zrtest::ServerOptions options = {})
    {
        // Overwrites whatever setup state the caller passed and keeps the other options, so a test
        // can still choose, for example, the length of administration sessions.
        options.setup = zrtest::SetupState::FreshOpen;
        begin(std::move(options));
        pressPanel(QStringLiteral("organization-connect"));
        QDialog* wizard = waitForDialog(QStringLiteral("server-setup-wizard"));
        click(wizard, QStringLiteral("server-setup-submit"));
        enrolFirstAuthenticator();
    }

    // The identity of this device as the sync state records it. It takes the first control without
    // looking at its server, so it needs a completed sign-in and a single connected server, which
    // becomeSuperadmin() provides.
    QString identity() const
    {
        const PersonalSync& control = *app.store().organizationConnections().controls().begin()->second;
        return control.state()->value(QStringLiteral("device"))[QStringLiteral("identityId")].toText();
    }

    // Moves the server's TOTP time on by 30 seconds, one step, before making the code. If
    // enrolment used step n, the first call gives the code of step n + 1 and the next call that of
    // n + 2, so no code is offered twice.
    QString freshCode()
    {
        server->clock().advanceTotp(30);
        return zrtest::crypto::totpCode(m_secret, server->clock().totpNow());
    }

    // Opens the console from the panel through the unlock dialog and answers it, or null when the
    // opening ended without one. Callers that expect success must check for null before using the
    // result.
    QDialog* openConsole()
    {
        pressPanel(QStringLiteral("organization-server-administration"));
        QDialog* unlock = waitForDialog(QStringLiteral("server-admin-unlock"));
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(unlock->windowTitle(), QStringLiteral("Unlock server administration"));
        EXPECT_TRUE(showsText(unlock, server->origin()));
        type(freshCode());
        key(Qt::Key_Return);
        // Either the console opens or the opening ends (its failure is a floating message).
        waitUntil([&] {
            // Both ends have to be accepted. Waiting for the console alone would hang on a refused
            // unlock, and waiting for "not busy" alone would leave the result undecided while the
            // unlock dialog is still closing.
            return (dialog() && dialog()->objectName() == QStringLiteral("server-administration"))
                || (!state().busy && !dialog());
        });
        return dialog();
    }

    // Selects the row of an account ("server-account-" + id) or an organization
    // ("server-organization-" + id) in its list, as a user would; the list's action then works on
    // it. Answers the console, or null when no row holds that id.
    QWidget* row(QDialog* console, const QString& key) const
    {
        const bool account = key.startsWith(QLatin1String("server-account-"));
        // Cuts off the prefix: "server-account-" has 15 characters and "server-organization-" has
        // 20. "server-account-BBB" therefore leaves "BBB". A renamed prefix needs its length
        // changed here too.
        const QString id = key.mid(account ? 15 : 20);
        auto* view = console->findChild<QTableView*>(account ? QStringLiteral("server-accounts")
                                                             : QStringLiteral("server-organizations"));
        if (!view)
            return nullptr;
        // The first column holds the id, and only an exact match is selected. The selection is the
        // point of the call, so it has to be repeated before each press of the list's button once
        // another row may have become current.
        for (int i = 0; i < view->model()->rowCount(); ++i) {
            const QModelIndex first = view->model()->index(i, 0);
            if (first.data().toString() == id) {
                view->setCurrentIndex(first);
                return console;
            }
        }
        return nullptr;
    }

    // Whether the console's list `key` shows `text` in one of its cells.
    static bool listShows(QDialog* console, const QString& key, const QString& text)
    {
        // Compares whole cells, so the expected text must be the complete cell and not a part of
        // it. Reading the model also finds rows that are scrolled out of view.
        const auto* view = console->findChild<QTableView*>(key);
        if (!view)
            return false;
        const QAbstractItemModel* model = view->model();
        for (int i = 0; i < model->rowCount(); ++i)
            for (int column = 0; column < model->columnCount(); ++column)
                if (model->index(i, column).data().toString() == text)
                    return true;
        return false;
    }

    static QString consoleError(QDialog* console) { return notice(console, QStringLiteral("server-administration-error")); }

    // Every account's state can be read whole: no cell is cut short, and in a window 1,400 pixels
    // wide the list shows the whole column without scrolling sideways.
    void expectStatesReadWhole(QDialog* console)
    {
        // The resize must be worked through before anything is measured, or the widths would still
        // belong to the old layout.
        app.window.resize(1400, 900);
        settle();
        const auto* view = console->findChild<QTableView*>(QStringLiteral("server-accounts"));
        ASSERT_NE(view, nullptr);
        // An empty list would make the loop below pass without checking a single row.
        ASSERT_GT(view->model()->rowCount(), 0);
        for (int i = 0; i < view->model()->rowCount(); ++i) {
            // Column 1 holds the state text. A state that measures 240 pixels in the view's font
            // needs a column of at least 248.
            const QString state = view->model()->index(i, 1).data().toString();
            // The cell's own margins take a few pixels on each side of the text.
            EXPECT_LE(view->fontMetrics().horizontalAdvance(state) + 8, view->columnWidth(1)) << state.toStdString();
        }
        // The column's right edge has to lie inside the viewport: one that starts at 400 and is
        // 300 wide needs a viewport of at least 700.
        EXPECT_LE(view->columnViewportPosition(1) + view->columnWidth(1), view->viewport()->width());
        // A picture of the console for a person to look at, when QUORVANE_SCREENSHOT_DIR names a folder.
        if (const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR"); !folder.isEmpty())
            app.window.grab().save(folder + QStringLiteral("/server-administration-accounts.png"));
    }

    // Waits for the console's change to end (it re-renders with its buttons enabled again).
    void waitIdle(QDialog* console)
    {
        // Takes the missing progress widget as the sign of rest. That is also true before a change
        // has begun, so call this only after the click that starts one.
        waitUntil([&] { return !console->findChild<QWidget*>(QStringLiteral("server-administration-progress")); });
    }

    // The authenticator secret shown at enrolment. It is empty until enrolFirstAuthenticator() has
    // run, and freshCode() depends on it.
    QString m_secret;
};

TEST_F(ServerAdministrationTest, ATokenServerIsSetUpThroughTheWizardAndItsFirstEnrolmentMakesTheSuperadmin)
{
    zrtest::ServerOptions options;
    options.setup = zrtest::SetupState::FreshToken;
    // The token the server expects. The wizard is later given the same text with a space on each
    // side, so setup only succeeds if those are trimmed.
    options.bootstrapToken = QStringLiteral("install-token");
    begin(options);

    pressPanel(QStringLiteral("organization-connect"));
    QDialog* wizard = waitForDialog(QStringLiteral("server-setup-wizard"));
    EXPECT_EQ(wizard->windowTitle(), QStringLiteral("Set up this server"));
    EXPECT_TRUE(showsText(wizard, server->origin()));
    EXPECT_TRUE(showsText(wizard, QStringLiteral("This server has no owner. Enter its installation setup token, choose "
                                                 "policies, then enroll an authenticator to become its first "
                                                 "superadmin.")));
    EXPECT_EQ(wizard->findChild<QLineEdit*>(QStringLiteral("server-setup-token"))->echoMode(), QLineEdit::Password);
    EXPECT_EQ(wizard->findChild<QComboBox*>(QStringLiteral("server-setup-registration"))->currentData(),
              QStringLiteral("invitation"));
    EXPECT_EQ(wizard->findChild<QComboBox*>(QStringLiteral("server-setup-creation"))->currentData(),
              QStringLiteral("admins"));
    EXPECT_EQ(wizard->findChild<QLineEdit*>(QStringLiteral("server-setup-users"))->text(), QStringLiteral("1000"));
    EXPECT_TRUE(showsText(wizard, QStringLiteral("Records and groups per organization")));

    // Nothing is judged before the main button; then each failing field says why under itself,
    // and a token of spaces counts as none.
    EXPECT_EQ(fieldError(wizard, QStringLiteral("server-setup-token")), QString());
    // Three fields are spoiled at once, to show that all failures are reported together and not
    // only the first.
    fill(wizard, QStringLiteral("server-setup-token"), QStringLiteral("   "));
    fill(wizard, QStringLiteral("server-setup-name"), QStringLiteral("  "));
    fill(wizard, QStringLiteral("server-setup-users"), QStringLiteral("1001"));
    click(wizard, QStringLiteral("server-setup-submit"));
    // The same wizard is still open, so the errors read next belong to this attempt and the other
    // fields keep what was typed.
    EXPECT_EQ(dialog(), wizard);
    EXPECT_EQ(fieldError(wizard, QStringLiteral("server-setup-token")), QStringLiteral("Enter the setup token"));
    EXPECT_EQ(fieldError(wizard, QStringLiteral("server-setup-name")), QStringLiteral("Enter a name (up to 100 characters)"));
    EXPECT_EQ(fieldError(wizard, QStringLiteral("server-setup-users")), QStringLiteral("Enter 1 to 1000"));
    // A field that was left valid stays without a message.
    EXPECT_EQ(fieldError(wizard, QStringLiteral("server-setup-resources")), QString());
    // A form that fails its checks must not reach the server, so no registration may have been
    // sent yet.
    EXPECT_EQ(server->inspect().count("POST", "/auth/register"), 0);

    fill(wizard, QStringLiteral("server-setup-token"), QStringLiteral(" install-token "));
    fill(wizard, QStringLiteral("server-setup-name"), QStringLiteral("Acme vaults"));
    fill(wizard, QStringLiteral("server-setup-users"), QStringLiteral("40"));
    wizard->findChild<QComboBox*>(QStringLiteral("server-setup-creation"))->setCurrentIndex(1);  // "approved"
    click(wizard, QStringLiteral("server-setup-submit"));
    enrolFirstAuthenticator();

    EXPECT_TRUE(toasted(kSetupDone));
    // Read from the server and not from the wizard, which proves that the typed values arrived:
    // the name, the chosen creation policy and the limit 40, stored as a number.
    const JsonObject configuration = server->inspect().serverConfiguration();
    EXPECT_EQ(configuration.value(QStringLiteral("name")), JsonValue(QStringLiteral("Acme vaults")));
    EXPECT_EQ(configuration.value(QStringLiteral("organizationCreation")), JsonValue(QStringLiteral("approved")));
    EXPECT_EQ(configuration.value(QStringLiteral("maxUsers")), JsonValue(40));
    EXPECT_EQ(server->inspect().serverAccount(identity())->value(QStringLiteral("role")),
              JsonValue(QStringLiteral("superadmin")));
    EXPECT_NE(byKey(panel(), QStringLiteral("organization-server-administration")), nullptr);
}

TEST_F(ServerAdministrationTest, AServerThatNeedsNoSetupShowsNoWizardAndOneWithoutOwnerSaysWhy)
{
    begin();
    // Edits the server's real reply instead of replacing it, so the other status fields keep their
    // true values. The rule has to be in place before the button is pressed.
    server->faults().on(statusRequest()).mutate([](JsonObject& answer) {
        answer.insert(QStringLiteral("ownerRecoveryRequired"), true);
    });
    pressPanel(QStringLiteral("organization-connect"));
    QDialog* connect = waitForDialog(QStringLiteral("connect-organization-server"));
    EXPECT_TRUE(toasted(QStringLiteral("Server already configured. A local server operator must appoint its owner "
                                       "before server administration is available.")));
    // Dismisses the connection and lets it finish, so the test does not end with the operation
    // still running.
    connect->reject();
    waitForNoDialog();
    waitUntil([&] { return !state().busy; });
}

TEST_F(ServerAdministrationTest, APublicServerStartsOpenAndACancelledWizardRegistersNothing)
{
    zrtest::ServerOptions fresh;
    fresh.setup = zrtest::SetupState::FreshOpen;
    fresh.publicMode = true;
    begin(fresh);
    pressPanel(QStringLiteral("organization-connect"));
    QDialog* wizard = waitForDialog(QStringLiteral("server-setup-wizard"));
    EXPECT_TRUE(showsText(wizard, QStringLiteral("This server has no owner. The first person to finish setup and enroll "
                                                 "an authenticator becomes its superadmin. Continue only if you intend "
                                                 "to own this installation.")));
    // No token field at all, not merely an empty one: this server was started in the state that
    // asks for no token.
    EXPECT_EQ(wizard->findChild<QLineEdit*>(QStringLiteral("server-setup-token")), nullptr);
    EXPECT_EQ(wizard->findChild<QComboBox*>(QStringLiteral("server-setup-registration"))->currentData(),
              QStringLiteral("open")) << "a public server starts open";
    EXPECT_EQ(wizard->findChild<QComboBox*>(QStringLiteral("server-setup-creation"))->currentData(), QStringLiteral("any"));
    // Escape is tried before the cancel button because it must leave the wizard open; only the
    // explicit cancel ends the setup.
    key(Qt::Key_Escape);
    EXPECT_EQ(dialog(), wizard) << "the setup wizard is not dismissed by Escape";
    click(wizard, QStringLiteral("server-setup-cancel"));
    waitForNoDialog();
    waitUntil([&] { return !state().busy; });
    // Counted after everything has come to rest, so a registration sent late by the cancelled
    // setup would be noticed as well.
    EXPECT_EQ(server->inspect().count("POST", "/auth/register"), 0);
}

TEST_F(ServerAdministrationTest, AMissingMaximumBoundsNothing)
{
    zrtest::ServerOptions options;
    options.setup = zrtest::SetupState::FreshOpen;
    begin(options);
    // Only the organizations maximum is removed. The other limits keep their bounds and valid
    // starting values, so this field alone can stop the submit.
    server->faults().on(statusRequest()).mutate([](JsonObject& answer) {
        answer.remove(QStringLiteral("maxOrganizationsPerIdentity"));
    });
    pressPanel(QStringLiteral("organization-connect"));
    QDialog* wizard = waitForDialog(QStringLiteral("server-setup-wizard"));
    // With no maximum to start from the field is empty, and an empty limit is not a valid one. The
    // user has to enter a number before setup can go on.
    EXPECT_EQ(wizard->findChild<QLineEdit*>(QStringLiteral("server-setup-organizations"))->text(), QString());
    click(wizard, QStringLiteral("server-setup-submit"));
    EXPECT_EQ(fieldError(wizard, QStringLiteral("server-setup-organizations")), QStringLiteral("Enter a whole number from 1"));
    fill(wizard, QStringLiteral("server-setup-organizations"), QStringLiteral("3"));
    click(wizard, QStringLiteral("server-setup-submit"));
    enrolFirstAuthenticator();
    EXPECT_EQ(server->inspect().serverConfiguration().value(QStringLiteral("maxOrganizationsPerIdentity")), JsonValue(3));
}

TEST_F(ServerAdministrationTest, TheSuperadminUnlocksEditsPoliciesAnAccountAndAnOrganization)
{
    becomeSuperadmin();
    EXPECT_TRUE(toasted(kSetupDone));
    // Seeded before the console opens, because the console shows the overview it loads on opening.
    // The account comes first since the organization names it as owner, and that owner id is what
    // the organizations list is searched for below.
    server->seed().account(kOtherAccount, QStringLiteral("root"));
    server->seed().organization(kOrganization, kOtherAccount);

    QDialog* console = openConsole();
    ASSERT_NE(console, nullptr) << state().currentToast().toStdString();
    EXPECT_EQ(console->windowTitle(), QStringLiteral("Server administration · superadmin"));
    EXPECT_EQ(state().openDialogs().size(), 1) << "the unlock dialog closed first";
    EXPECT_TRUE(showsText(console, QStringLiteral("Server: Velmaris")));
    EXPECT_TRUE(showsText(console, QStringLiteral("Registration: invitation · Organization creation: admins")));
    EXPECT_TRUE(listShows(console, QStringLiteral("server-accounts"), QStringLiteral("user · Active · Default creation policy")));
    EXPECT_TRUE(listShows(console, QStringLiteral("server-organizations"), kOtherAccount));

    // Policies: the editor is the wizard in its policy form, judged against the status's bounds.
    click(console, QStringLiteral("server-administration-edit-policies"));
    QDialog* policies = waitForDialog(QStringLiteral("server-setup-wizard"));
    EXPECT_EQ(policies->windowTitle(), QStringLiteral("Server policies"));
    EXPECT_TRUE(showsText(policies, QStringLiteral("Changes apply to future requests. Existing accounts and "
                                                   "organizations are retained.")));
    EXPECT_EQ(policies->findChild<QLineEdit*>(QStringLiteral("server-setup-name"))->text(), QStringLiteral("Velmaris"));
    // One above this server's maximum of 100000. The 5000 in status() belongs to the validation
    // tests only and plays no part here.
    fill(policies, QStringLiteral("server-setup-resources"), QStringLiteral("100001"));
    click(policies, QStringLiteral("server-setup-submit"));
    EXPECT_EQ(fieldError(policies, QStringLiteral("server-setup-resources")), QStringLiteral("Enter 1 to 100000"));
    fill(policies, QStringLiteral("server-setup-resources"), QStringLiteral("500"));
    fill(policies, QStringLiteral("server-setup-name"), QStringLiteral("Acme"));
    policies->findChild<QComboBox*>(QStringLiteral("server-setup-registration"))->setCurrentIndex(0);  // "open"
    click(policies, QStringLiteral("server-setup-submit"));
    // Two waits, because the editor closes before the change is finished: first the console has to
    // be the front dialog again, then its progress has to disappear. Checking the server after the
    // first wait alone could still read the old values.
    waitUntil([&] { return dialog() == console; });
    waitIdle(console);
    EXPECT_EQ(consoleError(console), QString());
    EXPECT_EQ(server->inspect().serverConfiguration().value(QStringLiteral("maxResourcesPerScope")), JsonValue(500));
    // Setup stored revision 1, and this one accepted change makes it 2. The refused attempt with
    // 100001 did not count.
    EXPECT_EQ(server->inspect().serverConfiguration().value(QStringLiteral("revision")), JsonValue(2));
    EXPECT_TRUE(showsText(console, QStringLiteral("Server: Acme")));
    EXPECT_TRUE(showsText(console, QStringLiteral("Registration: open · Organization creation: admins")));

    // An account: the superadmin may change its role; dismissing the editor sends nothing.
    const int changes = server->inspect().count("POST", "/admin/account");
    // The row is selected first because the manage button belongs to the list and acts on
    // whichever account is current.
    QWidget* other = row(console, QStringLiteral("server-account-") + kOtherAccount);
    ASSERT_NE(other, nullptr);
    byKey(other, QStringLiteral("server-account-manage"))->click();
    QDialog* editor = waitForDialog(QStringLiteral("server-account-editor"));
    EXPECT_TRUE(editor->findChild<QComboBox*>(QStringLiteral("server-account-role"))->isEnabled());
    click(editor, QStringLiteral("server-account-cancel"));
    waitUntil([&] { return dialog() == console; });
    // Compared with the count taken before the editor opened, so the check holds whatever was sent
    // earlier.
    EXPECT_EQ(server->inspect().count("POST", "/admin/account"), changes);
    other = row(console, QStringLiteral("server-account-") + kOtherAccount);
    byKey(other, QStringLiteral("server-account-manage"))->click();
    editor = waitForDialog(QStringLiteral("server-account-editor"));
    editor->findChild<QComboBox*>(QStringLiteral("server-account-role"))->setCurrentIndex(1);  // "admin"
    // Role and approval are changed in a single save, so both have to survive the same request;
    // they are checked separately on the server afterwards.
    editor->findChild<QCheckBox*>(QStringLiteral("server-account-approved"))->setChecked(true);
    click(editor, QStringLiteral("server-account-save"));
    waitUntil([&] { return dialog() == console; });
    waitIdle(console);
    EXPECT_EQ(consoleError(console), QString());
    const JsonObject changed = *server->inspect().serverAccount(kOtherAccount);
    EXPECT_EQ(changed.value(QStringLiteral("role")), JsonValue(QStringLiteral("admin")));
    EXPECT_EQ(changed.value(QStringLiteral("canCreateOrganizations")), JsonValue(true));
    EXPECT_TRUE(listShows(console, QStringLiteral("server-accounts"), QStringLiteral("admin · Active · Approved to create organizations")));
    // Measured at this point because the list now holds a long state, "admin · Active · Approved
    // to create organizations", which is the kind most likely to be cut short.
    expectStatesReadWhole(console);

    // Removing the last superadmin is the server's refusal, shown in the console's red notice.
    byKey(row(console, QStringLiteral("server-account-") + identity()), QStringLiteral("server-account-manage"))->click();
    editor = waitForDialog(QStringLiteral("server-account-editor"));
    editor->findChild<QComboBox*>(QStringLiteral("server-account-role"))->setCurrentIndex(0);  // "user"
    click(editor, QStringLiteral("server-account-save"));
    waitUntil([&] { return dialog() == console; });
    waitIdle(console);
    EXPECT_TRUE(consoleError(console).contains(QStringLiteral("last_superadmin"))) << consoleError(console).toStdString();
    // The refusal must leave the server's record as it was, not only show a message.
    EXPECT_EQ(server->inspect().serverAccount(identity())->value(QStringLiteral("role")),
              JsonValue(QStringLiteral("superadmin")));

    // An organization: suspended after its question, then resumed.
    QAbstractButton* toggle = byKey(row(console, QStringLiteral("server-organization-") + kOrganization),
                                    QStringLiteral("server-organization-toggle"));
    // The button's label follows the organization's current state, so it also tells which
    // direction the click will take.
    EXPECT_EQ(toggle->text(), QStringLiteral("Suspend"));
    toggle->click();
    QDialog* question = waitForDialog(QStringLiteral("ask-dialog"));
    EXPECT_TRUE(showsText(question, QStringLiteral("Suspend organization?")));
    EXPECT_TRUE(showsText(question, QStringLiteral("Suspension blocks organization sessions. Encrypted records remain "
                                                   "on the server.")));
    click(question, QStringLiteral("ask-confirm"));
    waitUntil([&] { return dialog() == console; });
    waitIdle(console);
    EXPECT_EQ(server->inspect().organizationSuspended(kOrganization), std::optional<bool>(true));
    // Selected and looked up again, since the console has been rendered anew after the change and
    // the old pointer may no longer be the button on screen.
    toggle = byKey(row(console, QStringLiteral("server-organization-") + kOrganization),
                   QStringLiteral("server-organization-toggle"));
    EXPECT_EQ(toggle->text(), QStringLiteral("Resume"));
    toggle->click();
    question = waitForDialog(QStringLiteral("ask-dialog"));
    EXPECT_TRUE(showsText(question, QStringLiteral("Resume organization?")));
    click(question, QStringLiteral("ask-confirm"));
    waitUntil([&] { return dialog() == console; });
    waitIdle(console);
    EXPECT_EQ(server->inspect().organizationSuspended(kOrganization), std::optional<bool>(false));
    // The change also appears in the console under this action name.
    EXPECT_TRUE(showsText(console, QStringLiteral("server.organization")));

    click(console, QStringLiteral("server-administration-close"));
    waitForNoDialog();
}

TEST_F(ServerAdministrationTest, APlainAdminChangesNoRolesOrPoliciesAndADeletedOrganizationStays)
{
    becomeSuperadmin();
    // The role is lowered on the server before the console is opened, so both the unlock and the
    // overview already answer for an admin.
    server->seed().serverRole(identity(), QStringLiteral("admin"));
    server->seed().organization(kOrganization, identity());
    // Created first and then deleted, so that the server keeps a record of it. The row must still
    // be listed, with its toggle disabled, because a deleted organization can be neither suspended
    // nor resumed here.
    server->seed().deleteOrganization(kOrganization);
    QDialog* console = openConsole();
    ASSERT_NE(console, nullptr) << state().currentToast().toStdString();
    EXPECT_EQ(console->windowTitle(), QStringLiteral("Server administration · admin"));
    EXPECT_EQ(byKey(console, QStringLiteral("server-administration-edit-policies")), nullptr);
    EXPECT_FALSE(byKey(row(console, QStringLiteral("server-organization-") + kOrganization),
                       QStringLiteral("server-organization-toggle"))
                     ->isEnabled());
    byKey(row(console, QStringLiteral("server-account-") + identity()), QStringLiteral("server-account-manage"))->click();
    QDialog* editor = waitForDialog(QStringLiteral("server-account-editor"));
    // The editor itself opens for an admin; only the role choice inside it is locked.
    EXPECT_FALSE(editor->findChild<QComboBox*>(QStringLiteral("server-account-role"))->isEnabled());
    click(editor, QStringLiteral("server-account-cancel"));
    waitUntil([&] { return dialog() == console; });
}

// A server set up with its starting values lets only its administrators create organizations: a
// plain user's "Create organization" is refused by the server and the refusal is shown; once the
// account is an administrator the same steps create the organization.
TEST_F(ServerAdministrationTest, OnlyWhomTheServerAllowsCreatesAnOrganization)
{
    becomeSuperadmin();
    // Checks the starting policy first, since the refusal below only proves something if creation
    // really is limited to administrators.
    ASSERT_EQ(server->inspect().serverConfiguration().value(QStringLiteral("organizationCreation")),
              JsonValue(QStringLiteral("admins")));
    // The same steps serve both attempts, so the role on the server is the only thing that differs
    // between the refusal and the success.
    const auto create = [&] {
        pressPanel(QStringLiteral("organization-create"));
        waitForDialog(QStringLiteral("create-organization"));
        type(QStringLiteral("Acme"));
        key(Qt::Key_Return);
        waitForNoDialog();
        waitUntil([&] { return !state().busy; });
        settle();
    };
    // Counts the organizations known to this device and leaves out ids beginning with "personal-".
    // With one personal entry and one created organization the answer is 1.
    const auto organizations = [&] {
        std::size_t count = 0;
        for (const auto& access : app.store().organizationConnections().organizations())
            count += access->organizationId.startsWith(QLatin1String("personal-")) ? 0 : 1;
        return count;
    };

    server->seed().serverRole(identity(), QStringLiteral("user"));
    create();
    EXPECT_TRUE(toasted(QStringLiteral("Server request failed: organization_creation_forbidden (403)")))
        << state().currentToast().toStdString();
    // A refused creation must not leave a local organization behind that the server does not know.
    EXPECT_EQ(organizations(), 0u);
    if (const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR"); !folder.isEmpty())
        app.window.grab().save(folder + QStringLiteral("/organization-creation-refused.png"));

    server->seed().serverRole(identity(), QStringLiteral("admin"));
    create();
    EXPECT_EQ(organizations(), 1u) << state().currentToast().toStdString();
}

TEST_F(ServerAdministrationTest, AUserIsToldAndAWrongCodeOpensNothing)
{
    becomeSuperadmin();
    server->seed().serverRole(identity(), QStringLiteral("user"));
    pressPanel(QStringLiteral("organization-server-administration"));
    waitUntil([&] { return !state().busy; });
    // Being told replaces the unlock dialog: a plain user is not asked for a code that could not
    // help.
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_TRUE(toasted(QStringLiteral("Your account is not a server administrator. Organization ownership is a "
                                       "separate role.")));

    server->seed().serverRole(identity(), QStringLiteral("superadmin"));
    pressPanel(QStringLiteral("organization-server-administration"));
    waitForDialog(QStringLiteral("server-admin-unlock"));
    type(QStringLiteral("000000"));
    key(Qt::Key_Return);
    waitForNoDialog();
    waitUntil([&] { return !state().busy; });
    EXPECT_EQ(dialog(), nullptr);
    // Covers the whole test: neither the plain user's press nor the wrong code may have led to the
    // overview being requested.
    EXPECT_EQ(server->inspect().count("GET", "/admin/overview"), 0);
}

TEST_F(ServerAdministrationTest, UnlockAnswersThatOpenNoConsole)
{
    becomeSuperadmin();
    struct Case {
        const char* name;
        ReplyMutation edit;
        QString toast;  // empty: the opening ends quietly
    };
    const Case cases[] = {
        {"no expiry", [](JsonObject& answer) { answer.remove(QStringLiteral("expiresAt")); },
         QStringLiteral("The server's administration unlock answer has no valid expiry time")},
        {"expiry as text",
         [](JsonObject& answer) { answer.insert(QStringLiteral("expiresAt"), QStringLiteral("soon")); },
         QStringLiteral("The server's administration unlock answer has no valid expiry time")},
        {"expiry already past",
         [](JsonObject& answer) {
             // Moves the server's own expiry back by ten minutes, so the number stays a valid time
             // and only its value is wrong. A session granted for 300 seconds would then have
             // ended 300 seconds ago.
             answer.insert(QStringLiteral("expiresAt"), answer.value(QStringLiteral("expiresAt")).toInteger() - 600);
         },
         QStringLiteral("Administrative session expired. Close and unlock again.")},
        {"no token", [](JsonObject& answer) { answer.insert(QStringLiteral("adminToken"), nullptr); }, QString()},
        {"empty token", [](JsonObject& answer) { answer.insert(QStringLiteral("adminToken"), QString()); }, QString()},
    };
    zrtest::FaultMatch unlock;
    unlock.method = "POST";
    unlock.path = "/admin/unlock";
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        server->faults().on(unlock).mutate(row.edit);
        // Counted anew in each round, so the comparison below speaks only about this row's answer.
        const int loads = server->inspect().count("GET", "/admin/overview");
        // Each round goes through the full unlock with a code from a new time step, so a row
        // cannot fail merely because its code was used before.
        EXPECT_EQ(openConsole(), nullptr);
        if (!row.toast.isEmpty()) {
            EXPECT_TRUE(toasted(row.toast)) << state().currentToast().toStdString();
        }
        EXPECT_EQ(server->inspect().count("GET", "/admin/overview"), loads) << "nothing is loaded with such an answer";
    }
}

TEST_F(ServerAdministrationTest, AnIncompleteOverviewOpensNoConsole)
{
    becomeSuperadmin();
    struct Case {
        const char* name;
        ReplyMutation edit;
    };
    // Each row damages one part of the overview: a missing member, a list of the wrong type, or a
    // wrong entry inside a proper list. All of them must end in the same message, because the
    // console does not open on part of an answer.
    const Case cases[] = {
        {"no configuration", [](JsonObject& answer) { answer.remove(QStringLiteral("configuration")); }},
        {"accounts as a map", [](JsonObject& answer) { answer.insert(QStringLiteral("accounts"), JsonObject()); }},
        {"an organization that is no map",
         [](JsonObject& answer) { answer.insert(QStringLiteral("organizations"), JsonArray{JsonValue(QStringLiteral("x"))}); }},
        {"no audit", [](JsonObject& answer) { answer.remove(QStringLiteral("audit")); }},
    };
    zrtest::FaultMatch overview;
    overview.method = "GET";
    overview.path = "/admin/overview";
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        server->faults().on(overview).mutate(row.edit);
        // Fatal, because a console left open would stand in the way of the next round's unlock.
        ASSERT_EQ(openConsole(), nullptr);
        EXPECT_TRUE(toasted(QStringLiteral("The server's administration overview is incomplete")))
            << state().currentToast().toStdString();
    }
}

TEST_F(ServerAdministrationTest, ALockDuringTheSetupCheckShowsNoWizard)
{
    zrtest::ServerOptions options;
    options.setup = zrtest::SetupState::FreshOpen;
    begin(options);
    // Keeps the status reply back until release(), which makes the moment of the lock certain
    // instead of a matter of timing.
    std::shared_ptr<zrtest::Gate> held = server->faults().on(statusRequest()).hold();
    pressPanel(QStringLiteral("organization-connect"));
    // The request must have reached the server before the lock, otherwise the test would cover a
    // lock before the check and not one during it.
    waitUntil([&] { return held->arrived(); });
    test::wait(state().lock());
    held->release();
    waitUntil([&] { return !state().busy; });
    EXPECT_EQ(dialog(), nullptr);
    // The reply that arrives after the lock must not be acted on: the connection goes no further,
    // neither to the server's information nor to a registration.
    EXPECT_EQ(server->inspect().count("GET", "/v1/info"), 0);
    EXPECT_EQ(server->inspect().count("POST", "/auth/register"), 0);
}

TEST_F(ServerAdministrationTest, ThePolicyEditorsStatusFailureIsShownAndNoEditorOpens)
{
    becomeSuperadmin();
    QDialog* console = openConsole();
    ASSERT_NE(console, nullptr) << state().currentToast().toStdString();
    // Set only after the superadmin exists and the console is open, because the setup itself needs
    // a working status answer.
    server->faults().on(statusRequest()).reply(503, JsonObject{{QStringLiteral("error"), QStringLiteral("unavailable")}});
    // Pressed with the keyboard: the console is rebuilt with everything off while the status
    // loads, and after the failure the focus is on the rebuilt button again.
    auto* edit = console->findChild<QPushButton*>(QStringLiteral("server-administration-edit-policies"));
    ASSERT_NE(edit, nullptr);
    edit->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Space);
    waitIdle(console);
    settle();
    EXPECT_EQ(dialog(), console);
    EXPECT_TRUE(consoleError(console).contains(QStringLiteral("unavailable"))) << consoleError(console).toStdString();
    ASSERT_NE(focus(), nullptr);
    // Compared by name, since the button that was pressed has been replaced in the rebuild and its
    // old pointer cannot be used.
    EXPECT_EQ(focus()->objectName().toStdString(), "server-administration-edit-policies");
    // The focus has to be inside this console, not on something of the same name elsewhere.
    EXPECT_TRUE(console->isAncestorOf(focus()));
}

TEST_F(ServerAdministrationTest, TheConsoleClosesItselfAtFiveMinutesOnTheInjectedClock)
{
    becomeSuperadmin();
    // A server that grants an hour still gets five minutes.
    zrtest::FaultMatch unlock;
    unlock.method = "POST";
    unlock.path = "/admin/unlock";
    // Adds 3300 seconds to the expiry. With a grant of 300 seconds that makes 3600, the hour, and
    // the timer below must still be set for no more than 300.
    server->faults().on(unlock).mutate([](JsonObject& answer) {
        answer.insert(QStringLiteral("expiresAt"), answer.value(QStringLiteral("expiresAt")).toInteger() + 3300);
    });
    QDialog* console = openConsole();
    ASSERT_NE(console, nullptr) << state().currentToast().toStdString();
    auto* timer = console->findChild<QTimer*>(QStringLiteral("server-administration-timer"));
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    // The session has five minutes, or 300,000 milliseconds. The lower bound leaves ten seconds
    // for the time that passes while the console opens.
    EXPECT_GT(timer->interval(), 290'000);
    EXPECT_LE(timer->interval(), 300'000);

    // A timer that wakes early sleeps again; the console stays.
    app.clock.advanceMs(299'000);
    // QTimer runs on real time and does not notice the injected clock, so it is made to fire at
    // once. Its handler then looks at the clock, finds at most one of the 300 seconds left and
    // must set itself again for no longer than that.
    timer->start(0);
    settle();
    EXPECT_EQ(dialog(), console);
    EXPECT_TRUE(timer->isActive());
    EXPECT_LE(timer->interval(), 1'000);
    // Held until the end: the change below must meet the expired session, not a console that the
    // real timer closed first on a slow machine.
    timer->stop();

    // A change after the five minutes fails before it is signed.
    app.clock.advanceMs(1'000);
    // 299 and 1 seconds make the full 300, so the session is over. The editor can still be opened,
    // because it only needs the setup status; the refusal comes when the change is saved.
    click(console, QStringLiteral("server-administration-edit-policies"));
    waitIdle(console);
    QDialog* editor = waitForDialog(QStringLiteral("server-setup-wizard"));
    click(editor, QStringLiteral("server-setup-submit"));
    waitUntil([&] { return dialog() == console; });
    waitIdle(console);
    EXPECT_EQ(consoleError(console), QStringLiteral("Bad state: Administrative session expired. Close and unlock again."));
    // The expiry is noticed on the client, so no policy change may have been sent to the server.
    EXPECT_EQ(server->inspect().count("POST", "/admin/config"), 0);

    // Started again by hand now that the session is over, so this time the handler closes the
    // console instead of going back to sleep.
    timer->start(0);
    waitForNoDialog();
    EXPECT_TRUE(state().openDialogs().isEmpty());
}

TEST_F(ServerAdministrationTest, AServerExpiryIsJudgedOnTheServersClock)
{
    // The device runs 25 seconds ahead of the server, which grants 20-second sessions: on the
    // device's clock the session would have ended before it began.
    zrtest::ServerOptions options;
    // On the device's clock the expiry would be 20 - 25 = -5 seconds away, already past. Only by
    // allowing for the 25 seconds between the clocks does the session keep its 20 seconds.
    options.adminTtl = 20;
    becomeSuperadmin(options);
    // Set back only after setup and sign-in, so those still run with both clocks in step and the
    // difference touches the administration session alone.
    server->clock().setOffset(-25);
    server->clock().advanceTotp(30);  // so the next code is not the step the sign-in spent
    openPage(app, QStringLiteral("workspace"));
    openPage(app, QStringLiteral("servers"));
    QDialog* console = openConsole();
    ASSERT_NE(console, nullptr) << state().currentToast().toStdString();
    EXPECT_EQ(console->windowTitle(), QStringLiteral("Server administration · superadmin"));
    auto* timer = console->findChild<QTimer*>(QStringLiteral("server-administration-timer"));
    ASSERT_NE(timer, nullptr);
    // About 20 seconds should remain. The lower bound allows for a slow opening and still rules
    // out an expiry taken from the device's clock.
    EXPECT_GT(timer->interval(), 10'000);
    EXPECT_LE(timer->interval(), 21'000) << "the Date header the offset is learnt from counts whole seconds";
}

}  // namespace
}  // namespace quorvane
