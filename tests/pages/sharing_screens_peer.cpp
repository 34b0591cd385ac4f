// The recipient of the sharing screens' tests as a user: a started application of its own, in a
// process of its own (the security library holds one identity per process), on the offscreen
// platform, driven by one JSON command per line on stdin and answering one JSON line on stdout.
// It presses through the "Invitations" page and its dialogs as a person would.
//
//   sharing_screens_peer <origin> <ca.pem> <data folder> <library folder>
//   {"cmd":"signIn","totpTime":N}              -> {"identityId","deviceId"}
//   {"cmd":"organizationDevice","organizationId","ownerId"}
//                                              -> {"deviceId","certificate"}: this identity's device for
//                                                 the organization (the test registers it on the server)
//   {"cmd":"unlock","organizationId","token"}  -> {}: an organization session of that device, as an
//                                                 unlock leaves it
//   {"cmd":"invitations"}                      -> {"before","after"}: the page's offers ({"id", "lines"})
//                                                 as built, then after "Refresh"; "empty": the empty state
//   {"cmd":"review","grantId","accept":bool}   -> {"dialog": lines of "Confirm sender identity",
//                                                 "toast", "records": [{id,title,password,server}] of the
//                                                 shared workspaces, "offers"}
//   {"cmd":"reject","grantId"}                 -> {"toast","offers"}
//   {"cmd":"readiness"}                        -> {"rows": lines of "My recovery access", "empty", "error"}
//   {"cmd":"console","section"}                -> {"error","approvals"}: the management console of the
//                                                 organization opened on that section once loaded;
//                                                 each approval shown as {"id","heading","buttons"}
//   {"cmd":"decide","proposalId","approve":bool,"reason","code"}
//                                              -> {"error","dialogError","approvals"}: presses "Approve" or
//                                                 "Reject" on the proposal in the console and confirms the
//                                                 dialog with the affected members compared, the reason
//                                                 and the code
//   {"cmd":"rotate"}                           -> {"pending","warnings","custodian"}: this device's
//                                                 pending key rotations, run as its security work runs
//                                                 them; "custodian": each item's current key
//                                                 custodian as this device then verified it
//   {"cmd":"refresh"}                          -> {"toast","records","administration"}: the organization's
//                                                 vault shown and reloaded by the home screen's periodic
//                                                 refresh; "administration": the side bar offers it
//   {"cmd":"grab","path"}                      -> {}: a picture of the window
//   {"cmd":"quit"}

#include "app/core/identity_id.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/interface/app_main.h"
#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/workspace/elided_label.h"
#include "app/interface/management/management_page.h"
#include "app/interface/management/management_state.h"
#include "app/interface/organization/sharing_ui.h"
#include "app/interface/vault_home.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/rotation/security_loop.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/sync/http_client.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"
#include "base/strict_json.h"
#include "tests/pages/page_fixture.h"
#include "tests/server/server_crypto.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSocketNotifier>

#include <iostream>

#include <unistd.h>

namespace quorvane {
namespace {

using test::settle;
using test::wait;
using test::waitUntil;

// Runs one user's application inside m_window and carries out the test's commands on it, one
// handle() call per command. Answers are read from what the widgets show, or from the store and
// the organization's connection, once the work a command started has ended. Commands build on each
// other: signIn creates the vault and the device, organizationDevice adds a device for the
// organization, and unlock stores the organization's key in m_key, which the organization commands
// need. review and reject act on the page that invitations opened, and decide acts on the console
// that the console command opened.
class ScreensPeer {
public:
    // Starts the application as children of m_window, where store() and state() later look it up
    // by type. The two folders come from the command line, so this process keeps its vault in the
    // place the test names.
    ScreensPeer(QString origin, QByteArray caPem, const QString& dataFolder, const QString& libraryFolder)
        : m_origin(std::move(origin)), m_caPem(std::move(caPem))
    {
        VaultStoreOptions options;
        options.dataFolder = dataFolder;
        options.libraryFolder = libraryFolder;
        startApplication({}, &m_window, &test::processChannel(), std::move(options));
        m_window.resize(1100, 760);
        settle();
    }

    // The body runs while m_window and the store beneath it still exist. Dialogs are closed first,
    // then pending events run, and the vault is locked last, with wait() holding until the lock
    // has finished. A peer that never signed in has no unlocked vault and skips that step.
    ~ScreensPeer()
    {
        state().closeAboveHome();
        settle();
        if (store().unlocked())
            wait(store().lock());
    }

    // Chooses the method by the "cmd" text and returns its answer. What a method throws is not
    // caught here: the loop in main turns it into an answer holding "error", so a failed command
    // still gets its line and the peer goes on to the next one.
    JsonObject handle(const JsonObject& command)
    {
        const QString name = command.value(QStringLiteral("cmd")).textOr();
        if (name == QLatin1String("signIn"))
            return signIn(command.value(QStringLiteral("totpTime")).toInteger());
        if (name == QLatin1String("organizationDevice"))
            return organizationDevice(command);
        if (name == QLatin1String("unlock"))
            return unlock(command);
        if (name == QLatin1String("invitations"))
            return invitations();
        if (name == QLatin1String("review"))
            return review(command);
        if (name == QLatin1String("reject"))
            return reject(command);
        if (name == QLatin1String("readiness"))
            return readiness();
        if (name == QLatin1String("console"))
            return console(command.value(QStringLiteral("section")).toText());
        if (name == QLatin1String("decide"))
            return decide(command);
        if (name == QLatin1String("rotate"))
            return rotate();
        if (name == QLatin1String("refresh"))
            return refresh();
        if (name == QLatin1String("grab")) {
            m_window.grab().save(command.value(QStringLiteral("path")).toText());
            return {};
        }
        throw StateError(QStringLiteral("Unknown command"));
    }

private:
    // Looked up anew at each use and dereferenced directly, so it may be called only after
    // startApplication has put the store under the window. state() has the same precondition for
    // the home widget.
    VaultStore& store() const { return *m_window.findChild<VaultStore*>(); }
    VaultHomeState& state() const { return m_window.findChild<VaultHome*>()->state(); }
    // Null while the invitations page is not the one built in the window. offersShown() reports
    // that case as "no page"; review and pressOnPage with a panel expect the page to be there.
    QWidget* page() const { return m_window.findChild<QWidget*>(QStringLiteral("invitations-page")); }
    // Finds the organization by the key that unlock saved, so commands that come through here need
    // an unlock first.
    OrganizationAccess& access() { return *store().organizationConnections().organization(m_key); }

    // The last entry of the open dialogs, or null when none is open. With one dialog over another
    // this is the later one, so callers wait for an object name and not merely for some dialog.
    QDialog* dialog() const
    {
        const QList<QDialog*> open = state().openDialogs();
        return open.isEmpty() ? nullptr : open.last();
    }

    // Creates the vault with this server as its personal hosting, registers with prepare() and
    // completes the sign-in with a one-time code. The code is computed from the secret in the
    // registration and the time the test passed in, which is the server's clock, so it does not
    // depend on the time of this process.
    JsonObject signIn(qint64 totpTime)
    {
        wait(store().create(QStringLiteral("Kim"), QStringLiteral("peer passphrase long"),
                            PersonalHosting(QStringLiteral("self_hosted"), m_origin)));
        // The home state, the personal sync and the organization connections each take a factory
        // of their own. They are set before prepare(), the first request to the server, so that
        // its certificate authority is already trusted by then.
        state().httpClientFactory = trustingHttpClientFactory(m_caPem);
        store().personalSync().setHttpClientFactory(trustingHttpClientFactory(m_caPem));
        store().organizationConnections().setHttpClientFactory(trustingHttpClientFactory(m_caPem));
        PersonalSync& sync = store().personalSync();
        const JsonObject registration = wait(sync.prepare());
        wait(sync.authenticate(zrtest::crypto::totpCode(registration.value(QStringLiteral("totpSecret")).toText(), totpTime)));
        // Read after authenticate() has ended, from the state the sync keeps. organizationDevice
        // later copies this same entry, so both commands speak of one identity.
        const JsonValue device = sync.state()->value(QStringLiteral("device"));
        settle();
        return JsonObject{{QStringLiteral("identityId"), device[QStringLiteral("identityId")]},
                          {QStringLiteral("deviceId"), device[QStringLiteral("deviceId")]}};
    }

    // Writes the state of a joined organization directly, without going through an invitation. The
    // security library makes the device with its certificate, both are kept in the control state
    // for this origin, and id and certificate go back to the test, which registers them on the
    // server. signIn must have run, since its device entry is copied.
    JsonObject organizationDevice(const JsonObject& command)
    {
        const QString organizationId = command.value(QStringLiteral("organizationId")).toText();
        PersonalSync& control = store().organizationConnections().control(m_origin);
        // The control state is loaded before anything is inserted into it; the lines below write
        // through state().
        wait(control.load());
        control.state()->insert(QStringLiteral("device"), store().personalSync().state()->value(QStringLiteral("device")));
        JsonObject request{{QStringLiteral("op"), QStringLiteral("remote_device")},
                           {QStringLiteral("origin"), m_origin},
                           {QStringLiteral("deviceId"), newId()},
                           {QStringLiteral("organizationId"), organizationId}};
        const JsonObject device = wait(store().security().call(std::move(request)));
        // The entry is written as a new object with this one organization in it, keyed by its id.
        // The same holds for "createdOrganizations" below, so a second call for another
        // organization would not add to the first.
        control.state()->insert(QStringLiteral("organizationDevices"), JsonObject{{organizationId, device}});
        // What joining leaves: the founding owner who invited this identity is its authority.
        control.state()->insert(QStringLiteral("createdOrganizations"),
                                JsonObject{{organizationId, command.value(QStringLiteral("ownerId"))}});
        return JsonObject{{QStringLiteral("deviceId"), device.value(QStringLiteral("deviceId"))},
                          {QStringLiteral("certificate"), device.value(QStringLiteral("certificate"))}};
    }

    // Puts a session on the organization's connection by filling in its fields; the token comes
    // from the test, which has the server issue it for the registered device. The fields are
    // complete before refresh() is called, so nothing that follows sees half a session.
    JsonObject unlock(const JsonObject& command)
    {
        OrganizationConnections& connections = store().organizationConnections();
        OrganizationAccess& organization =
            connections.registerOrganization(m_origin, command.value(QStringLiteral("organizationId")).toText(),
                                             QStringLiteral("srv"));
        // Kept for access() and for console(), which name the organization by this key.
        m_key = organization.key();
        organization.accessToken = command.value(QStringLiteral("token")).toText();
        // The session's length is held twice and the two must agree: 900 seconds counted from the
        // stopwatch started here, and a point in time on the store's clock. With that clock at
        // 12:00:00 UTC, expiresAt is 12:15:00 UTC.
        organization.sessionWatch = connections.startStopwatch();
        organization.expiresIn = 900;
        organization.expiresAt = store().clock().now().addSecs(900).toUTC();
        organization.reason = QStringLiteral("Unlocked · TOTP verified");
        connections.refresh();
        settle();
        return {};
    }

    // The offers the page shows: each panel's id and its lines of text, in order.
    JsonValue offersShown() const
    {
        // The answer has three forms: the text "no page", the text "empty", or a list of offers. A
        // test can thus tell a page that shows no offers from a page that is not there.
        QWidget* shown = page();
        if (!shown)
            return JsonValue(QStringLiteral("no page"));
        if (shown->findChild<QWidget*>(QStringLiteral("invitations-empty")))
            return JsonValue(QStringLiteral("empty"));
        JsonArray offers;
        for (QWidget* panel : shown->findChildren<QWidget*>()) {
            // The name alone is not enough: the buttons "share-offer-review" and
            // "share-offer-reject" begin the same way. The cast to Panel leaves them out.
            if (!panel->objectName().startsWith(QStringLiteral("share-offer-")) || !qobject_cast<Panel*>(panel))
                continue;
            JsonArray lines;
            for (QLabel* label : panel->findChildren<QLabel*>())
                if (!label->text().isEmpty())
                    lines.append(label->text());
            // "share-offer-" has 12 characters, so a panel named "share-offer-g7" gives the id
            // "g7".
            offers.append(JsonObject{{QStringLiteral("id"), panel->objectName().mid(12)}, {QStringLiteral("lines"), lines}});
        }
        return offers;
    }

    JsonObject invitations()
    {
        state().navigate(QStringLiteral("invites"));
        settle();
        // Taken before the button is pressed, because the refresh rebuilds the page and the first
        // list could not be read afterwards.
        const JsonValue before = offersShown();
        pressOnPage(QStringLiteral("invitations-refresh"));
        return JsonObject{{QStringLiteral("before"), before},
                          {QStringLiteral("after"), offersShown()},
                          {QStringLiteral("toast"), state().currentToast()}};
    }

    // Presses a button of the page with the keyboard and waits until the busy guard let go.
    void pressOnPage(const QString& key, const QString& panel = {})
    {
        // The offers' buttons carry the same object names in each panel, so a press meant for one
        // offer searches inside that offer's panel. Without a panel id the whole page is searched,
        // as for "Refresh".
        QWidget* root = panel.isEmpty() ? page() : page()->findChild<QWidget*>(QStringLiteral("share-offer-") + panel);
        if (!root)
            throw StateError(QStringLiteral("No such offer on the page"));
        auto* button = root->findChild<QPushButton*>(key);
        // Qt ignores click() on a disabled button. Without this check the command would wait for
        // nothing and answer as if the press had worked.
        if (!button || !button->isEnabled())
            throw StateError(QStringLiteral("No enabled button ") + key);
        button->click();
        settle();
        // The settle() before this lets the click's work begin; the guard is then waited for,
        // since the work may go on after the click has returned.
        waitUntil([&] { return !state().busy; });
        // The page is rebuilt one turn after the change it shows.
        settle();
    }

    // The records of every workspace shared with this identity: those outside her own vault.
    JsonArray records() const
    {
        JsonArray list;
        for (const VaultRecord& record : store().records)
            if (record.server != QLatin1String("local"))
                list.append(JsonObject{{QStringLiteral("id"), record.id},
                                       {QStringLiteral("title"), record.title},
                                       {QStringLiteral("password"), record.password},
                                       {QStringLiteral("server"), record.server}});
        return list;
    }

    // Goes through the whole decision on one offer: opens it, reads the sender dialog, accepts or
    // cancels, answers the question about the founding owner if it comes, and reports what is
    // left. The offer must be on the page already, so "invitations" comes first.
    JsonObject review(const JsonObject& command)
    {
        const QString grantId = command.value(QStringLiteral("grantId")).toText();
        auto* button = page()->findChild<QWidget*>(QStringLiteral("share-offer-") + grantId)
                           ->findChild<QPushButton*>(QStringLiteral("share-offer-review"));
        button->click();
        // The click returns before the dialog need be open, so the wait tests for a dialog first
        // and then for its name.
        waitUntil([&] { return dialog() && dialog()->objectName() == QLatin1String("confirm-sender-dialog"); });
        QDialog* asked = dialog();
        // Each line is "object name=text", so the test can tell which label said what. Labels
        // hidden within the dialog are left out, as a person would not see them.
        JsonArray lines;
        for (QLabel* label : asked->findChildren<QLabel*>())
            if (!label->text().isEmpty() && label->isVisibleTo(asked))
                lines.append(label->objectName() + QStringLiteral("=") + label->text());
        // Title and lines are copied while the dialog is open. Once its button is pressed the
        // dialog may be gone, and asked is not used after that.
        JsonObject answer{{QStringLiteral("dialog"), lines}, {QStringLiteral("title"), asked->windowTitle()}};
        if (const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR"); !folder.isEmpty())
            m_window.grab().save(folder + QStringLiteral("/confirm-sender.png"));
        // Anything but a true "accept", a missing one included, presses cancel.
        const bool accept = command.value(QStringLiteral("accept")) == JsonValue(true);
        asked->findChild<QPushButton*>(accept ? QStringLiteral("confirm-sender-accept") : QStringLiteral("confirm-sender-cancel"))
            ->click();
        settle();
        // The first contact with the organization asks to compare its founding owner.
        waitUntil([&] { return !dialog() || dialog()->objectName() == QLatin1String("ask-dialog"); });
        // Entered only if the question is open. "authorityQuestion" is therefore in the answer
        // just when it was asked, and its absence tells the test that it was not.
        if (QDialog* founder = dialog()) {
            answer.insert(QStringLiteral("authorityQuestion"), founder->windowTitle());
            founder->findChild<QPushButton*>(QStringLiteral("ask-confirm"))->click();
            settle();
        }
        // A closed dialog does not yet mean finished work. Toast, records and offers are read
        // after the busy guard has let go as well.
        waitUntil([&] { return !state().busy && !dialog(); });
        answer.insert(QStringLiteral("toast"), state().currentToast());
        answer.insert(QStringLiteral("records"), records());
        answer.insert(QStringLiteral("offers"), offersShown());
        return answer;
    }

    // The readiness test of the organization, as its panel's "Test my recovery access" runs it.
    JsonObject readiness()
    {
        // The task runs on while its dialog is open, so it is held here and not waited for at
        // once: waiting for its end would block, as the dialog is closed further down by this same
        // method.
        QCoro::Task<> showing = SharingUi::showMyRecoveryReadiness(state(), &access());
        waitUntil([&] { return showing.isReady() || dialog(); });
        QDialog* shown = dialog();
        // Reached when the task ended without opening a dialog; the toast then carries whatever
        // the application told the user.
        if (!shown)
            return JsonObject{{QStringLiteral("error"), QStringLiteral("no dialog")},
                              {QStringLiteral("toast"), state().currentToast()}};
        JsonArray rows;
        for (QLabel* label : shown->findChildren<QLabel*>())
            if (label->objectName().startsWith(QStringLiteral("readiness-")) && label->isVisibleTo(shown))
                rows.append(label->objectName() + QStringLiteral("=") + label->text());
        if (const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR"); !folder.isEmpty())
            m_window.grab().save(folder + QStringLiteral("/recovery-readiness.png"));
        shown->findChild<QPushButton*>(QStringLiteral("readiness-close"))->click();
        // Waits for the dialog and the task both, so the next command starts with neither left
        // over.
        waitUntil([&] { return !dialog() && showing.isReady(); });
        return JsonObject{{QStringLiteral("rows"), rows}};
    }

    // The organization's vault as the open workspace, then the reload each turn of the periodic
    // refresh runs for it.
    JsonObject refresh()
    {
        const QString key = access().key();
        // Server and page change inside one mutate() call, so the window goes to the
        // organization's workspace in a single step.
        state().mutate([&] {
            state().server(key);
            state().page = QStringLiteral("workspace");
        });
        settle();
        // Opening the workspace can start a load of its own. It has to end first, or the reload
        // below would run into it and the pictures would show an unfinished page.
        waitUntil([&] { return !state().busy && !access().vaultBusy(); });
        if (!state().remoteVaultOpen())
            return JsonObject{{QStringLiteral("error"), QStringLiteral("the vault is not open")}};
        if (const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR"); !folder.isEmpty())
            m_window.grab().save(folder + QStringLiteral("/recipient-before-revocation.png"));
        // Found out before the reload, so "administration" describes the side bar as it was until
        // then, while "toast" and "records" describe the state after it. fullText() is compared
        // because the label may display a shortened text.
        bool administration = false;
        for (const ElidedLabel* label : m_window.findChildren<ElidedLabel*>())
            administration = administration || (label->fullText() == QLatin1String("Administration") && label->isVisible());
        wait(VaultHomeState::reloadOpenWorkspace(&state(), &store(), key));
        settle();
        if (const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR"); !folder.isEmpty())
            m_window.grab().save(folder + QStringLiteral("/recipient-after-revocation.png"));
        return JsonObject{{QStringLiteral("toast"), state().currentToast()},
                          {QStringLiteral("records"), records()},
                          {QStringLiteral("administration"), administration}};
    }

    JsonObject reject(const JsonObject& command)
    {
        pressOnPage(QStringLiteral("share-offer-reject"), command.value(QStringLiteral("grantId")).toText());
        return JsonObject{{QStringLiteral("toast"), state().currentToast()}, {QStringLiteral("offers"), offersShown()}};
    }

    // Null while no management console is open; waitForConsole() and consoleShown() test for that.
    OrganizationManagementPageState* managementState() const { return OrganizationManagement::consoleState(state()); }

    void waitForConsole()
    {
        // The console must exist, have loaded, and be free of work of its own and of the home
        // screen's. After this returns, managementState() can be used without a null check, as
        // console() does.
        waitUntil([&] { return managementState() && !managementState()->loading && !managementState()->busy && !state().busy; });
        settle();
    }

    // The approvals the console shows: each block's id, heading and buttons ("+" enabled, "-" not).
    JsonObject consoleShown() const
    {
        JsonArray approvals;
        auto* page = m_window.findChild<OrganizationManagementPage*>();
        if (page)
            for (QWidget* block : page->findChildren<QWidget*>()) {
                // Buttons such as "approval-approve" share the prefix of the blocks. Only a widget
                // with a heading inside it counts as a block.
                if (!block->objectName().startsWith(QStringLiteral("approval-")) || !block->findChild<QLabel*>(QStringLiteral("approval-heading")))
                    continue;
                JsonArray buttons;
                for (QPushButton* button : block->findChildren<QPushButton*>())
                    buttons.append((button->isEnabled() ? QStringLiteral("+") : QStringLiteral("-")) + button->text());
                // "approval-" has 9 characters, so "approval-p1" gives "p1". An enabled "Approve"
                // beside a disabled "Reject" is listed as "+Approve", "-Reject".
                approvals.append(JsonObject{{QStringLiteral("id"), block->objectName().mid(9)},
                                            {QStringLiteral("heading"), block->findChild<QLabel*>(QStringLiteral("approval-heading"))->text()},
                                            {QStringLiteral("buttons"), buttons}});
            }
        OrganizationManagementPageState* shown = managementState();
        return JsonObject{{QStringLiteral("error"), shown && shown->error ? JsonValue(*shown->error) : JsonValue()},
                          {QStringLiteral("approvals"), approvals}};
    }

    JsonObject console(const QString& section)
    {
        state().mutate([&] {
            state().server(m_key);
            state().page = QStringLiteral("administration");
        });
        settle();
        waitForConsole();
        // Moved once loading has ended, when the console's state is sure to exist.
        managementState()->move(section);
        settle();
        return consoleShown();
    }

    // Decides one proposal in the console as it stands, so "console" must have opened a section
    // that shows it. A missing console, block or button and a disabled button end in the same
    // error, before anything is pressed.
    JsonObject decide(const JsonObject& command)
    {
        auto* page = m_window.findChild<OrganizationManagementPage*>();
        QWidget* block = page ? page->findChild<QWidget*>(QStringLiteral("approval-") + command.value(QStringLiteral("proposalId")).textOr())
                              : nullptr;
        const bool approve = command.value(QStringLiteral("approve")) == JsonValue(true);
        auto* button = block ? block->findChild<QPushButton*>(approve ? QStringLiteral("approval-approve")
                                                                      : QStringLiteral("approval-reject"))
                             : nullptr;
        if (!button || !button->isEnabled())
            throw StateError(QStringLiteral("No enabled decision button"));
        button->click();
        waitUntil([&] { return dialog() && dialog()->objectName() == QLatin1String("admin-form-dialog"); });
        QDialog* asked = dialog();
        // An approval names the members it affects: each is chosen and compared as a person would.
        for (QComboBox* person : asked->findChildren<QComboBox*>()) {
            // "admin-field-" has 12 characters and "confirm/" has 8. For "admin-field-confirm/k1"
            // the key is "confirm/k1", the member searched for in the list is "k1", and the check
            // box is "admin-identity-confirm-confirm/k1".
            const QString key = person->objectName().mid(12);
            if (!person->objectName().startsWith(QStringLiteral("admin-field-confirm/")))
                continue;
            const int index = person->findData(key.mid(8));
            person->setCurrentIndex(index);
            // Qt sends activated() when a person chooses an entry, not when code sets the index,
            // so it is emitted by hand for the handlers that listen to it. The check box is looked
            // up after settle(), because it may appear only in response.
            Q_EMIT person->activated(index);
            settle();
            if (auto* compared = asked->findChild<QCheckBox*>(QStringLiteral("admin-identity-confirm-") + key))
                compared->setChecked(true);
        }
        asked->findChild<QPlainTextEdit*>(QStringLiteral("admin-field-reason"))->setPlainText(command.value(QStringLiteral("reason")).textOr());
        asked->findChild<QLineEdit*>(QStringLiteral("organization-authenticator-code"))->setText(command.value(QStringLiteral("code")).textOr());
        asked->findChild<QPushButton*>(QStringLiteral("confirm"))->click();
        settle();
        JsonObject answer;
        // Only the pointers are compared, so a dialog that has closed and been deleted is not
        // touched. If it is still open, its message is read before "cancel" removes it, and the
        // next command finds no dialog in its way.
        if (dialog() == asked) {
            // Still open: the dialog refused what was entered.
            answer.insert(QStringLiteral("dialogError"), asked->findChild<Notice*>(QStringLiteral("admin-form-error"))->message());
            asked->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
            settle();
        }
        waitForConsole();
        // Read after the console has settled, so the approvals show the outcome of the decision.
        // They are merged with "dialogError", which is there only for a refused entry.
        const JsonObject shown = consoleShown();
        for (const auto& [key, value] : shown)
            answer.insert(key, value);
        return answer;
    }

    // Runs the rotations for this one organization directly and waits for them, so the test
    // decides when they happen. The custodians are looked up afterwards and reflect what the run
    // left.
    JsonObject rotate()
    {
        const JsonObject result =
            wait(OrganizationSecurity::processSecurityRotations(store().organizationConnections(), &access()));
        settle();
        JsonObject custodians;
        for (const auto& [id, resource] : access().resources) {
            const std::optional<QString> custodian = OrganizationSecurity::currentCustodian(access(), id);
            // A resource without a known custodian is still listed, with null as its value.
            custodians.insert(id, custodian ? JsonValue(*custodian) : JsonValue());
        }
        JsonArray notices;
        for (const QString& notice : access().notices)
            notices.append(notice);
        return JsonObject{{QStringLiteral("pending"), result.value(QStringLiteral("pending"))},
                          {QStringLiteral("warnings"), result.value(QStringLiteral("warnings"))},
                          {QStringLiteral("notices"), notices},
                          {QStringLiteral("custodian"), custodians}};
    }

    QString m_origin;
    QByteArray m_caPem;
    QString m_key;
    // Parent of the application's widgets and of the store. As the last member it is destroyed
    // first, after the destructor's body has used it.
    QWidget m_window;
};

}  // namespace
}  // namespace quorvane

// Sets up the application and then lives in its event loop: a notifier on stdin collects bytes,
// cuts them into lines and answers each command with one line. It ends on "quit", at the end of
// the input or on a failed read. Wrong arguments or an unreadable certificate file give exit code
// 2 before any application is started.
int main(int argc, char** argv)
{
    // Qt picks its platform when QApplication is constructed, so this must come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: sharing_screens_peer <origin> <ca.pem> <data folder> <library folder>\n");
        return 2;
    }
    QFile ca(QString::fromLocal8Bit(argv[2]));
    if (!ca.open(QIODevice::ReadOnly))
        return 2;
    auto peer = std::make_unique<quorvane::ScreensPeer>(QString::fromLocal8Bit(argv[1]), ca.readAll(),
                                                        QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
    // Outlives the single read, since a read need not match a line. If one brings a full command
    // and the start of the next, the first is handled and the rest waits here for more bytes.
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
        char chunk[4096];
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (count <= 0) {
            // At the end of input the descriptor stays readable and the notifier would fire again
            // and again. Switching it off also keeps commands from arriving while the peer is
            // being taken down.
            input.setEnabled(false);
            application.quit();
            return;
        }
        pending.append(chunk, count);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            // Taken out before it is handled. handle() lets events run while it waits, so this
            // function could be entered again, and it must not find the same line twice.
            pending.remove(0, end + 1);
            quorvane::JsonObject answer;
            try {
                const quorvane::JsonValue command = quorvane::strictJsonDecode(QString::fromUtf8(line), 24);
                // Ends without an answer line, and commands still in the buffer are dropped.
                if (command[QStringLiteral("cmd")].textOr() == QLatin1String("quit")) {
                    input.setEnabled(false);
                    application.quit();
                    return;
                }
                answer = peer->handle(command.toObject());
            } catch (const quorvane::QuorvaneError& error) {
                // A failure becomes an ordinary answer, a line that cannot be decoded included, so
                // the test, which reads one line per command, is not left waiting.
                answer = quorvane::JsonObject{{QStringLiteral("error"), error.message()}};
            } catch (const std::exception& error) {
                answer = quorvane::JsonObject{{QStringLiteral("error"), QString::fromUtf8(error.what())}};
            }
            // std::endl also flushes. Output to a pipe is buffered, and without the flush the test
            // could wait for an answer that is still held here.
            std::cout << quorvane::jsonEncode(answer).toStdString() << std::endl;
        }
    });
    const int result = application.exec();
    // The peer goes while the QApplication still exists, because its destructor closes widgets and
    // waits for the vault to lock.
    peer.reset();
    return result;
}
