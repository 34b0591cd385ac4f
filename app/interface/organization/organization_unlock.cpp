// Unlocking one organization with a fresh authenticator code (and changing its Windows Hello
// unlock), and opening its vault: the first-contact pinning of its founding authority, the review
// of older approval history, the load and the start of the background security work.

#include "app/interface/organization/organization_unlock_pages.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/home_state.h"
#include "app/interface/screen_hooks.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/rotation/security_loop.h"
#include "app/organization/rules/authority_pinning.h"
#include "app/organization/rules/legacy_approval_history.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"

namespace quorvane {

namespace {

// Takes one organization from locked to an open vault. The dialog turns a typed code into an
// unlock or a Windows Hello change. After a plain unlock, control passes under the home screen's
// busy guard to the opening, which settles the founding authority, loads the vault with any review
// the load demands, and then starts the security work. The home screen and the access can both
// disappear during a wait, so the coroutines keep a guarded pointer or a weak lifetime to test
// afterwards. A generation number tells a continued session from a later one on the same access.
constexpr int kCodeLength = 6;
constexpr int kDialogWidth = 460;

// The access is still registered and in the session `generation`.
bool sameSession(const std::weak_ptr<const void>& alive, const OrganizationAccess* access, qint64 generation)
{
    // The lifetime is tested first because the access may already be destroyed, and reading its
    // generation would then touch freed memory. With generation 4 captured before a wait and 5
    // found after it, the answer is false although the access still exists.
    return !alive.expired() && access->generation == generation;
}

// The home screen is shown and a real identity is unlocked.
bool stillShown(const QPointer<VaultHomeState>& state)
{
    // The guarded pointer and home() are tested before s() is reached. Sample mode is excluded, so
    // a wait that ends after a switch to it counts as no longer shown.
    return state && state->home() && state->s().unlocked() && !state->s().sampleMode();
}

QString organizationTitle(const OrganizationAccess& access)
{
    return access.name.value_or(QStringLiteral("Organization ") + access.organizationId);
}

// Stays open after a failed attempt, showing the reason and leaving the field ready for another
// code. The three-state m_disableHello picks the title, the text and the call made in submit. The
// access is not owned, so m_alive is tested before the access is used again after construction.
class UnlockDialog : public QDialog {
public:
    UnlockDialog(VaultHomeState& state, OrganizationAccess* access, std::optional<bool> disableHello, QWidget* parent)
        : QDialog(parent), m_state(state), m_access(access), m_alive(access->lifetime()), m_disableHello(disableHello)
    {
        setObjectName(QStringLiteral("organization-unlock-dialog"));
        const QString title = !disableHello ? QStringLiteral("Unlock organization")
                              : *disableHello ? QStringLiteral("Disable Windows Hello")
                                              : QStringLiteral("Set up Windows Hello");
        setWindowTitle(title);
        buildUi(title);
    }

private:
    void buildUi(const QString& title)
    {
        DialogFrame frame(this, title, kDialogWidth);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        auto* origin = new QLabel(m_access->origin, content);
        origin->setObjectName(QStringLiteral("organization-unlock-origin"));
        setTextStyle(origin, TextStyle::Mono);
        origin->setWordWrap(true);
        layout->addWidget(origin);
        layout->addWidget(gap(4, content));
        auto* name = new QLabel(organizationTitle(*m_access), content);
        name->setObjectName(QStringLiteral("organization-unlock-name"));
        setTextStyle(name, TextStyle::TitleMedium);
        name->setWordWrap(true);
        layout->addWidget(name);
        layout->addWidget(gap(12, content));
        auto* text = new QLabel(
            !m_disableHello
                ? QStringLiteral("Enter a fresh six-digit code. This unlocks only this organization for up to 15 "
                                 "minutes. A code already used for server sign-in cannot be reused; wait for the next "
                                 "code.")
                : QStringLiteral("Enter a fresh authenticator code to change Windows Hello for this organization and "
                                 "device. Windows Hello permits face, fingerprint, or Windows PIN. Wait for the next "
                                 "code if the current one was already used."),
            content);
        text->setWordWrap(true);
        layout->addWidget(text);
        layout->addWidget(gap(16, content));

        m_input = new QLineEdit;
        m_input->setObjectName(QStringLiteral("organization-totp"));
        m_input->setMaxLength(kCodeLength);
        SecretClipboardBoundary* boundary = secretInput(m_input);
        // Read off another device and typed back: shown as typed, with a digit keypad.
        m_input->setEchoMode(QLineEdit::Normal);
        m_input->setInputMethodHints(m_input->inputMethodHints() | Qt::ImhDigitsOnly);
        layout->addWidget(labelField(QStringLiteral("Authenticator code"), boundary, content));
        auto* counter = new QLabel(QStringLiteral("0/%1").arg(kCodeLength), content);
        counter->setObjectName(QStringLiteral("organization-totp-counter"));
        setTextStyle(counter, TextStyle::Small);
        connect(m_input, &QLineEdit::textChanged, counter, [counter](const QString& typed) {
            counter->setText(QStringLiteral("%1/%2").arg(typed.size()).arg(kCodeLength));
        });
        layout->addWidget(counter, 0, Qt::AlignRight);
        m_errorGap = gap(8, content);
        layout->addWidget(m_errorGap);
        m_error = new Notice(QString(), QColor::fromRgba(kRed), content);
        m_error->setObjectName(QStringLiteral("organization-unlock-error"));
        layout->addWidget(m_error);
        showError();

        m_cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        m_cancel->setObjectName(QStringLiteral("organization-unlock-cancel"));
        connect(m_cancel, &QPushButton::clicked, this, [this] { cancel(); });
        frame.actions()->addWidget(m_cancel);
        m_submit = vaultButton(QStringLiteral("Unlock"), ButtonKind::Filled, this);
        m_submit->setObjectName(QStringLiteral("organization-unlock-submit"));
        // The returned task is dropped: a QCoro task starts at once and carries on without its
        // handle. submit can therefore outlive the dialog and has to allow for that.
        connect(m_submit, &QPushButton::clicked, this, [this] { submit(); });
        frame.actions()->addWidget(m_submit);
        m_input->setFocus(Qt::OtherFocusReason);
    }

    void showError()
    {
        m_error->setMessage(m_errorText.value_or(QString()));
        m_error->setVisible(m_errorText.has_value());
        m_errorGap->setVisible(m_errorText.has_value());
    }

    void setBusy(bool busy)
    {
        m_busy = busy;
        m_cancel->setEnabled(!busy);
        m_input->setEnabled(!busy);
        m_submit->setEnabled(!busy);
        m_submit->setText(busy ? QString::fromUtf8("Verifying…") : QStringLiteral("Unlock"));
    }

    // In every mode the organization ends up locked: in a Windows Hello mode this ends the
    // session that the change would have needed.
    void cancel()
    {
        if (m_busy)
            return;
        if (!m_alive.expired())
            m_state.s().organizationConnections().lock(*m_access);
        reject();
    }

    // What is needed after the first suspension is copied to locals, since the dialog may be
    // destroyed during the wait; from then on its members are reached through self. Exceptions
    // from the attempt become text for the notice instead of leaving the coroutine.
    QCoro::Task<> submit()
    {
        if (m_busy)
            co_return;
        QPointer<UnlockDialog> self(this);
        OrganizationConnections* connections = &m_state.s().organizationConnections();
        OrganizationAccess* access = m_access;
        const std::weak_ptr<const void> alive = m_alive;
        const std::optional<bool> disableHello = m_disableHello;
        const QString code = m_input->text().trimmed();
        setBusy(true);
        std::optional<QString> failure;
        try {
            // Thrown inside the try, so a dropped access is reported in the dialog like a failed
            // attempt, before its pointer is handed on.
            if (alive.expired())
                throw StateError(QStringLiteral("Identity locked or operation cancelled"));
            if (!disableHello)
                co_await connections->unlock(access, code);
            else
                co_await connections->configureHello(access, code, *disableHello);
        } catch (const std::exception& thrown) {
            failure = errorText(thrown);
        } catch (...) {
            failure = QStringLiteral("Unexpected failure");
        }
        // A dialog that was destroyed or closed during the wait gets no result, neither an accept
        // nor an error.
        if (!self || !self->isVisible())
            co_return;
        if (!failure) {
            self->accept();
            co_return;
        }
        self->m_errorText = failure;
        self->showError();
        // The field is enabled before it is given the focus, because Qt does not focus a disabled
        // widget. Selecting the whole text lets the next code replace the rejected one.
        self->setBusy(false);
        self->m_input->setFocus(Qt::OtherFocusReason);
        self->m_input->selectAll();
    }

    VaultHomeState& m_state;
    OrganizationAccess* m_access;
    std::weak_ptr<const void> m_alive;
    std::optional<bool> m_disableHello;
    std::optional<QString> m_errorText;
    bool m_busy = false;
    QLineEdit* m_input = nullptr;
    QWidget* m_errorGap = nullptr;
    Notice* m_error = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_submit = nullptr;
};

// Background security work runs under the home screen's busy flag, so no user action runs beside
// it and the screen's buttons are disabled meanwhile; a busy or covered screen skips the turn.
QCoro::Task<> runUnderBusyFlag(QPointer<VaultHomeState> state, ExclusiveJob job)
{
    // A skipped turn ends normally without calling the job, so the caller sees no failure. The job
    // is a by-value parameter and lives in the coroutine frame until its work is done.
    if (!state || !state->home() || state->busy)
        co_return;
    state->busy = true;
    state->rebuild();
    // Held back until the flag is cleared; letting it pass directly would leave busy set and the
    // screen's buttons disabled.
    std::exception_ptr failure;
    try {
        co_await job();
    } catch (...) {
        failure = std::current_exception();
    }
    if (state && state->home()) {
        state->busy = false;
        state->rebuild();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// The interface is idle only while the home screen is shown, runs no action and no dialog covers
// it.
void watchSecurityWork(VaultHomeState& state)
{
    // The callbacks are handed on for later use, so they hold a guarded pointer instead of the
    // reference. The first one answers true for "not idle": a vanished home screen, a set busy
    // flag or one open dialog is enough, and the null test comes first to protect the rest.
    const QPointer<VaultHomeState> guard(&state);
    OrganizationSecurity::startSecurityMonitoring(
        state.s().organizationConnections(),
        [guard] { return !guard || !guard->home() || guard->busy || !guard->openDialogs().isEmpty(); },
        [guard](ExclusiveJob job) { return runUnderBusyFlag(guard, std::move(job)); });
}

// A full opening calls this twice: first with clearSelection, so that a group or record of the
// previous workspace does not stay selected, and at the end without it, so that a selection made
// in between is kept.
void showWorkspace(VaultHomeState& state, const QString& key, bool clearSelection)
{
    state.mutate([&state, key, clearSelection] {
        state.server(key);
        if (clearSelection) {
            state.groupId.reset();
            state.recordId.reset();
            state.detailOpen = false;
        }
        state.page = QStringLiteral("workspace");
    });
}

// Two independent signs count: a resource whose rotationRequired is exactly JSON true, or a trust
// record with a rotation entry, whatever its value. With no resources and no trust the answer is
// false.
bool rotationWaiting(const OrganizationAccess& access)
{
    for (const auto& [id, resource] : access.resources)
        if (resource[QStringLiteral("rotationRequired")] == JsonValue(true))
            return true;
    return access.trust && access.trust->contains(QStringLiteral("rotation"));
}

// What a vault load asked of the user before it can go on.
struct LoadOutcome {
    // At most one of the two fields is set, because the first exception ends the load. Neither set
    // means that the load completed.
    bool migration = false;
    std::optional<OrganizationApprovalHistoryReviewRequired> review;
};

// Turns the two review demands into values, because C++ forbids co_await inside a catch handler
// and both reviews have to be awaited. Other exceptions pass through to the caller.
QCoro::Task<LoadOutcome> loadCatchingReviews(OrganizationConnections* connections, OrganizationAccess* access)
{
    LoadOutcome outcome;
    try {
        co_await OrganizationVault::loadVault(*connections, access);
    } catch (const OrganizationAuthorityMigrationRequired&) {
        outcome.migration = true;
    } catch (const OrganizationApprovalHistoryReviewRequired& review) {
        outcome.review = review;
    }
    co_return outcome;
}

}  // namespace

namespace OrganizationUnlockPages {

// Judges by the access itself after the dialog, not by the dialog's result: "Cancel" locks the
// organization, so the unlocked() test stops the flow there. A Windows Hello change ends after the
// dialog whatever its outcome.
QCoro::Task<> unlockOrganization(VaultHomeState& state, OrganizationAccess* access, std::optional<bool> disableHello)
{
    if (!access)
        co_return;
    QPointer<VaultHomeState> guard(&state);
    const std::weak_ptr<const void> alive = access->lifetime();
    VaultHomeState* target = &state;
    std::function<QDialog*(QWidget*)> build = [target, access, disableHello](QWidget* parent) -> QDialog* {
        return new UnlockDialog(*target, access, disableHello, parent);
    };
    QCoro::Task<std::optional<int>> closing = state.managedDialog(std::move(build), false);
    co_await std::move(closing);
    if (disableHello || alive.expired() || !access->unlocked() || !stillShown(guard))
        co_return;
    QCoro::Task<> opening = guard->perform([target, access] { return openOrganizationVault(*target, access); });
    co_await std::move(opening);
}

// The order matters: workspace page, authority, vault, security work, vault page. Waits lie
// between these stages, so the screen, the lifetime and the unlocked state are tested again before
// later stages rely on them.
QCoro::Task<> openOrganizationVault(VaultHomeState& state, OrganizationAccess* access)
{
    QPointer<VaultHomeState> guard(&state);
    if (!access || !stillShown(guard))
        co_return;
    VaultStore& store = state.s();
    OrganizationConnections* connections = &store.organizationConnections();
    const std::weak_ptr<const void> alive = access->lifetime();
    const QString key = access->key();
    // A locked organization shows its "Organization access" page; nothing is sent.
    showWorkspace(state, key, true);
    if (!access->unlocked())
        co_return;

    // Comes before the load, so that no vault is loaded here under an authority that has not been
    // pinned. False covers a declined comparison as well as a session that changed meanwhile.
    QCoro::Task<bool> confirming = confirmOrganizationAuthority(state, access);
    if (!co_await std::move(confirming))
        co_return;
    if (alive.expired())
        co_return;

    if (!access->vaultLoaded) {
        QCoro::Task<LoadOutcome> loading = loadCatchingReviews(connections, access);
        const LoadOutcome outcome = co_await std::move(loading);
        bool reload = false;
        if (outcome.migration) {
            // Without the migration review this device cannot go on; the failure says why.
            const auto& review = screenHooks().reviewAuthorityMigration;
            if (!review || !guard)
                throw OrganizationAuthorityMigrationRequired();
            QCoro::Task<bool> migrating = review(*guard, access);
            reload = co_await std::move(migrating);
        } else if (outcome.review) {
            if (!guard)
                co_return;
            QCoro::Task<bool> reviewing = reviewLegacyApprovalHistory(*guard, access, outcome.review->revision,
                                                                      outcome.review->count, outcome.review->head);
            reload = co_await std::move(reviewing);
        }
        // A clean load has no outcome and reload false, and goes on. A declined review has an
        // outcome and reload false, and stops. An accepted one has reload true and loads again.
        if ((outcome.migration || outcome.review) && !reload)
            co_return;
        if (reload) {
            if (alive.expired())
                co_return;
            // The first load was cut short by its exception, so the vault is loaded anew. Nothing
            // is caught here: a further review demand in the same opening reaches the caller as a
            // failure.
            co_await OrganizationVault::loadVault(*connections, access);
        }
    }
    if (!stillShown(guard) || alive.expired() || !access->unlocked() || !access->vaultLoaded)
        co_return;

    watchSecurityWork(*guard);
    if (rotationWaiting(*access)) {
        // Rotations that are already waiting are processed as part of the opening. When the
        // answer's pending is exactly JSON true, the user is told, but the opening still goes on
        // to show the vault.
        const JsonObject answer = co_await OrganizationSecurity::processSecurityRotations(*connections, access);
        if (stillShown(guard) && answer.value(QStringLiteral("pending")) == JsonValue(true))
            guard->toast(QStringLiteral("Some key rotations need an available recovery custodian. Open "
                                        "Administration > Incidents for progress."));
    }
    if (stillShown(guard) && !alive.expired() && access->unlocked() && access->vaultLoaded)
        showWorkspace(*guard, key, false);
}

// A stored authority settles the question at once. Otherwise the authorization preamble names a
// candidate, which is pinned after one of three proofs: this device's record of creating the
// organization, a person's comparison, or, for a personal vault, the organization id itself.
QCoro::Task<bool> confirmOrganizationAuthority(VaultHomeState& state, OrganizationAccess* access)
{
    QPointer<VaultHomeState> guard(&state);
    OrganizationConnections* connections = &state.s().organizationConnections();
    const std::weak_ptr<const void> alive = access->lifetime();
    const qint64 generation = access->generation;
    co_await OrganizationTrust::loadTrust(*connections, access);
    if (!sameSession(alive, access, generation))
        co_return false;
    if (access->trust && access->trust->value(QStringLiteral("authority")).isText())
        co_return true;

    const JsonObject preamble = co_await OrganizationAuthority::authorizationPreamble(*connections, access);
    if (!sameSession(alive, access, generation))
        co_return false;
    const JsonValue authority = preamble.value(QStringLiteral("authorityId"));
    if (!authority.isText())
        throw StateError(QStringLiteral("The authorization document names no authority"));
    const QString authorityId = authority.toText();

    if (!access->personal()) {
        const std::optional<JsonObject>& control = connections->control(access->origin).state();
        // The record has to name the same authority for this id: if it maps the id to A and the
        // preamble says B, the person is asked. A missing control state gives false too. The
        // reference into that state is used up before the next wait.
        const bool createdHere =
            control && control->value(QStringLiteral("createdOrganizations"))[access->organizationId] == authority;
        // Only an organization created on this device vouches for its own founder; any other
        // founder is compared by the person through a channel the server does not control.
        if (!createdHere) {
            if (!guard)
                co_return false;
            QCoro::Task<bool> asking = Dialogs::ask(
                *guard, QStringLiteral("Verify organization authority"),
                QStringLiteral("Compare this founding owner Identity ID through a trusted channel before trusting "
                               "membership and password authors on ")
                    + access->origin + QStringLiteral(":\n\n") + authorityId,
                QStringLiteral("Confirm"));
            const bool confirmed = co_await std::move(asking);
            if (!confirmed || !sameSession(alive, access, generation))
                co_return false;
        }
    } else if (access->organizationId != QStringLiteral("personal-") + authorityId) {
        // A personal vault's id is built from its owner: with authority abc it has to be
        // personal-abc. No question is needed then, and a mismatch is an error that the user
        // cannot confirm away.
        throw StateError(QStringLiteral("SECURITY: Personal vault authority does not match its owner"));
    }
    co_await OrganizationTrust::trustAuthority(*connections, access, authorityId);
    co_return true;
}

// The head is taken by value and so lives in the coroutine frame during the question. The revision
// and head recorded after a confirmation are the ones that were on screen, not values read again.
QCoro::Task<bool> reviewLegacyApprovalHistory(VaultHomeState& state, OrganizationAccess* access, qint64 revision,
                                              qint64 count, QString head)
{
    OrganizationConnections* connections = &state.s().organizationConnections();
    const std::weak_ptr<const void> alive = access->lifetime();
    const qint64 generation = access->generation;
    QCoro::Task<bool> asking = Dialogs::ask(
        state, QStringLiteral("Compare older approval history"),
        QStringLiteral("This organization contains ") + QString::number(count)
            + QStringLiteral(" older approvals that did not bind their targets. Before trusting them on this device, "
                             "open Organization access on an already trusted, unlocked device and compare the full "
                             "verified authority revision and head below. Continue only if both match. The server "
                             "cannot provide this independent confirmation.\n\nOrganization: ")
            + access->organizationId + QStringLiteral("\nRevision: ") + QString::number(revision)
            + QStringLiteral("\nHead: ") + head,
        QStringLiteral("Compared with trusted device"));
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !sameSession(alive, access, generation) || !access->unlocked())
        co_return false;
    co_await OrganizationAuthority::trustLegacyApprovalHistory(*connections, access, revision, std::move(head));
    co_return true;
}

}  // namespace OrganizationUnlockPages

}  // namespace quorvane
