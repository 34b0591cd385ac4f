// The authority migration review: the signer rule, the page and the approval dialog.

#include "app/interface/organization/authority_migration.h"

#include <QCheckBox>
#include <QDialog>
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
#include "app/interface/secure_secret_widgets.h"
#include "app/organization/authority/authorization_document.h"
#include "app/organization/authority/governance_approvals.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/rules/legacy_approval_history.h"
#include "app/organization/rules/signing_device.h"
#include "app/organization/sharing/member_directory.h"
#include "base/errors.h"

namespace quorvane {

namespace {

constexpr int kDialogWidth = 650;
constexpr int kCodeLength = 6;

// Reads a list from the server's document leniently: a value that is no list gives an empty result
// and elements that are no objects are left out, so [{…}, "x", {…}] yields two objects in their
// order.
QList<JsonObject> objectsOf(const JsonValue& list)
{
    QList<JsonObject> objects;
    for (const JsonValue& element : list.isList() ? list.toList() : JsonArray())
        if (element.isObject())
            objects.append(element.toObject());
    return objects;
}

// Only a real true reads "Enabled"; a missing policy, false or the text "true" reads "Disabled".
QString verifiedOnlyText(const JsonObject& document)
{
    return document.value(QStringLiteral("migrationPolicy"))[QStringLiteral("verifiedOnly")] == JsonValue(true)
        ? QStringLiteral("Enabled")
        : QStringLiteral("Disabled");
}

// The reader has to compare complete Identity IDs, so the text wraps and can be selected and
// copied by mouse or keyboard.
QLabel* selectable(const QString& text, TextStyle style, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setTextStyle(label, style);
    return label;
}

// The proposal as the page and the dialog show it: the roles, the root group owners and the
// sharing policy, with `policyLead` before the policy's state.
void addProposal(QVBoxLayout* layout, const JsonObject& document, const QString& policyLead, QWidget* parent)
{
    // Each role takes two lines, the identity in fixed width and the role in small type below it.
    // An empty or malformed list adds nothing, and the headings that follow still appear.
    for (const JsonObject& role : objectsOf(document.value(QStringLiteral("migrationRoles")))) {
        layout->addWidget(selectable(role.value(QStringLiteral("identityId")).textOr(), TextStyle::Mono, parent));
        layout->addWidget(selectable(role.value(QStringLiteral("role")).textOr(), TextStyle::Small, parent));
    }
    layout->addWidget(gap(12, parent));
    auto* roots = new QLabel(QStringLiteral("Root group ownership"), parent);
    setTextStyle(roots, TextStyle::TitleMedium);
    layout->addWidget(roots);
    // Same pattern for the root groups: the group's id first, then the identity that is to own it.
    for (const JsonObject& root : objectsOf(document.value(QStringLiteral("migrationRoots")))) {
        layout->addWidget(selectable(QStringLiteral("Root group ") + root.value(QStringLiteral("id")).textOr(),
                                     TextStyle::Body, parent));
        layout->addWidget(selectable(root.value(QStringLiteral("identityId")).textOr(), TextStyle::Mono, parent));
    }
    layout->addWidget(gap(12, parent));
    auto* policy = new QLabel(policyLead + verifiedOnlyText(document), parent);
    policy->setObjectName(QStringLiteral("migration-policy"));
    layout->addWidget(policy);
}

// The signing, dry run and post of the checkpoint. It keeps a busy state of its own: while an
// upgrade runs, "Approve and upgrade" is off, so a second press cannot sign and post again.
class MigrationDialog : public QDialog {
public:
    // Remembers the session as it was at the opening, through the access generation and the lock
    // generation, so that guard() can tell a later session from this one. The document is a copy:
    // what is shown here is what approve() later puts into the statement.
    MigrationDialog(VaultHomeState& state, OrganizationAccess* access, JsonObject document, QWidget* parent)
        : QDialog(parent),
          m_state(state),
          m_access(access),
          m_alive(access->lifetime()),
          m_generation(access->generation),
          m_lockGeneration(state.s().organizationConnections().lockGeneration()),
          m_document(std::move(document))
    {
        setObjectName(QStringLiteral("authority-migration-dialog"));
        setWindowTitle(QStringLiteral("Approve organization authority"));
        // Needs the window title set above, which it passes on to the frame as the heading.
        buildUi();
    }

private:
    void buildUi()
    {
        DialogFrame frame(this, windowTitle(), kDialogWidth);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        auto* intro = new QLabel(
            QStringLiteral("Check these complete Identity IDs, roles, and root group owners against your organization. "
                           "These are server-provided claims until you approve them. Your signature will establish the "
                           "starting authority history and current sharing policy. Pending invitations will be "
                           "cancelled and must be issued again. Existing verification badges will be cleared so owners "
                           "can verify names again."),
            content);
        intro->setWordWrap(true);
        layout->addWidget(intro);
        layout->addWidget(gap(12, content));
        addProposal(layout, m_document, QStringLiteral("Share only with verified members: "), content);
        layout->addWidget(gap(12, content));
        m_reviewed = new QCheckBox(QStringLiteral("I checked every Identity ID, role, root group owner, and the sharing "
                                                  "policy"),
                                   content);
        m_reviewed->setObjectName(QStringLiteral("migration-reviewed"));
        // Ticking and unticking go through showState(), which decides whether "Approve and
        // upgrade" is on.
        connect(m_reviewed, &QCheckBox::toggled, this, [this] { showState(); });
        layout->addWidget(m_reviewed);
        layout->addWidget(gap(12, content));
        // The helper returns two parts: the field goes into the layout, the input is kept so that
        // approve() can read the code from it.
        const Dialogs::FreshCodeField code = Dialogs::freshCodeField(content);
        m_code = code.input;
        m_code->setObjectName(QStringLiteral("migration-code"));
        layout->addWidget(code.field);
        layout->addWidget(gap(8, content));
        // Made empty and hidden so that it has its place in the layout; approve() fills and shows
        // it when an attempt fails.
        m_error = new Notice(QString(), QColor::fromRgba(kRed), content);
        m_error->setObjectName(QStringLiteral("migration-error"));
        m_error->hide();
        layout->addWidget(m_error);

        m_cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        m_cancel->setObjectName(QStringLiteral("migration-cancel"));
        connect(m_cancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
        frame.actions()->addWidget(m_cancel);
        m_approve = vaultButton(QStringLiteral("Approve and upgrade"), ButtonKind::Filled, this);
        m_approve->setObjectName(QStringLiteral("migration-approve"));
        // Enter in the code field presses this button, but a disabled default button does nothing,
        // so the checkbox still has to be ticked first.
        m_approve->setDefault(true);
        connect(m_approve, &QPushButton::clicked, this, [this] { approve(); });
        frame.actions()->addWidget(m_approve);
        // Sets the first state, with approval off as the box starts unticked. It has to follow the
        // creation of all four controls, as it touches each of them.
        showState();
    }

    void showState()
    {
        // Everything is off while the checkpoint is prepared, and Qt would pass the focus on out
        // of the dialog, which takes it back on "Approve and upgrade" whatever held it: the dialog
        // holds it meanwhile and gives it back to the same control after a failure.
        setEnabledHoldingFocus(m_reviewed, !m_busy, this);
        setEnabledHoldingFocus(m_code, !m_busy, this);
        setEnabledHoldingFocus(m_cancel, !m_busy, this);
        // Approval needs the ticked box and no run in progress. The code is not looked at here, so
        // an empty field does not keep the button off.
        setEnabledHoldingFocus(m_approve, m_reviewed->isChecked() && !m_busy, this);
    }

    // After every wait: the organization is still registered, unlocked and in the same session.
    void guard() const
    {
        // Has to come first: the call below dereferences the access, which must not happen once
        // its lifetime has ended.
        if (m_alive.expired())
            throw StateError(QStringLiteral("Organization locked during operation"));
        // Checked against the two generations stored at the opening, so an organization that was
        // locked and unlocked again in between does not pass for the same session.
        OrganizationVault::checkVault(m_state.s().organizationConnections(), *m_access, m_lockGeneration, m_generation);
    }

    // Finds the signing device, signs the checkpoint, tries it out, posts it and reloads the
    // authorization. After each wait it first checks that the dialog still exists, because guard()
    // reads its members, and up to the post guard() then confirms the session before the next
    // step. A failure in any step ends in the one catch block and leaves the dialog open for
    // another attempt.
    QCoro::Task<> approve()
    {
        // Repeats the condition of the button, so the call is harmless however it was triggered.
        if (m_busy || !m_reviewed->isChecked())
            co_return;
        QPointer<MigrationDialog> self(this);
        m_busy = true;
        showState();
        OrganizationConnections& connections = m_state.s().organizationConnections();
        OrganizationAccess* access = m_access;
        // Held outside the try block and outside the dialog, so that the outcome can be dealt with
        // after the check that the dialog still exists.
        std::optional<QString> failure;
        try {
            // Also needed before the first wait: the organization may have locked while the user
            // was reading the proposal.
            guard();
            QCoro::Task<JsonObject> finding = OrganizationSecurity::signingDevice(connections, access);
            const JsonObject device = co_await std::move(finding);
            if (!self)
                co_return;
            guard();
            // The starting point of the history: revision 0 with no predecessor. Roles, policy,
            // root groups and the hash of the older statements are taken unchanged from the
            // document under review, so the signature covers the roles, owners and policy the user
            // has just checked.
            const JsonObject data{
                {QStringLiteral("scopeId"), access->organizationId},
                {QStringLiteral("authorityRevision"), 0},
                {QStringLiteral("authorityPrevious"), JsonValue()},
                {QStringLiteral("roles"), m_document.value(QStringLiteral("migrationRoles"))},
                {QStringLiteral("policy"), m_document.value(QStringLiteral("migrationPolicy"))},
                {QStringLiteral("rootCreations"), m_document.value(QStringLiteral("migrationRoots"))},
                {QStringLiteral("legacyStatementsHash"), m_document.value(QStringLiteral("legacyStatementsHash"))}};
            QCoro::Task<JsonObject> signing = OrganizationSecurity::signWithDevice(
                connections, access, device, QStringLiteral("organization.authority-checkpoint"), data);
            JsonObject body = co_await std::move(signing);
            if (!self)
                co_return;
            guard();
            // Nothing is sent unless the checkpoint replays as this organization's first statement.
            QCoro::Task<> dryRun = OrganizationAuthority::validateCheckpointProposal(
                connections, access, m_document, body.value(QStringLiteral("signed")).textOr(),
                device.value(QStringLiteral("certificate")).textOr());
            co_await std::move(dryRun);
            if (!self)
                co_return;
            guard();
            // The code is added after the signing, so it travels beside the signed statement and
            // is no part of it. Spaces around it are cut: " 123456 " is sent as "123456".
            body.insert(QStringLiteral("code"), m_code->text().trimmed());
            OrganizationRequestOptions options;
            options.method = QStringLiteral("POST");
            options.body = std::move(body);
            QCoro::Task<JsonObject> posting =
                connections.request(access, QStringLiteral("/v1/organizations/authority-checkpoint"), std::move(options));
            co_await std::move(posting);
            if (!self)
                co_return;
            guard();
            // Replaces the authorization read before the upgrade, from which the migration page
            // takes its proposal.
            QCoro::Task<> reloading = OrganizationTrust::loadAuthorization(connections, access);
            co_await std::move(reloading);
        } catch (const std::exception& thrown) {
            failure = errorText(thrown);
        } catch (...) {
            // Without this branch an exception of another type would leave the coroutine before
            // m_busy is cleared, and the controls would stay off.
            failure = QStringLiteral("Unexpected failure");
        }
        // A dialog that was closed during the waits takes no result: there is nothing left to
        // accept and nobody to read an error.
        if (!self || !self->isVisible())
            co_return;
        if (!failure) {
            // The accepted result is what reviewAuthorityMigration turns into true for its caller.
            self->done(QDialog::Accepted);
            co_return;
        }
        self->m_error->setMessage(*failure);
        self->m_error->show();
        // Cleared before showState(), which reads it. The tick and the typed code are left as they
        // were, so the user can correct the code and try again; a new attempt signs a new
        // statement.
        self->m_busy = false;
        self->showState();
    }

    VaultHomeState& m_state;
    // Not owned; guard() checks m_alive before following it.
    OrganizationAccess* m_access;
    std::weak_ptr<const void> m_alive;
    qint64 m_generation;
    qint64 m_lockGeneration;
    // The document fetched for this review, not the one stored with the access that the page
    // shows.
    JsonObject m_document;
    bool m_busy = false;
    QCheckBox* m_reviewed = nullptr;
    QLineEdit* m_code = nullptr;
    Notice* m_error = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_approve = nullptr;
};

// The work behind the page's button, run inside the home state's perform(). The state comes as a
// guarded pointer by value because it is needed again after two waits.
QCoro::Task<> reviewFromPage(QPointer<VaultHomeState> state, OrganizationAccess* access)
{
    QCoro::Task<bool> reviewing = OrganizationAdministration::reviewAuthorityMigration(*state, access);
    const bool upgraded = co_await std::move(reviewing);
    // True also comes back when the server no longer asks for a migration, so the reload below
    // then updates an outdated page as well.
    if (!upgraded || !state)
        co_return;
    // The upgrade clears the verification badges, so the member list loaded earlier no longer
    // fits. The refresh follows once the new one is there.
    QCoro::Task<> reloading = OrganizationVerification::loadMembers(state->s().organizationConnections(), access);
    co_await std::move(reloading);
    if (state)
        state->s().refresh();
}

}  // namespace

namespace OrganizationAdministration {

// Decides who may sign the starting point. The pinned authority itself may. Another identity has
// to be an owner in the document, be named as a successor by the older statements, and the founder
// must be out of the way. Each test that fails ends with false, so missing data gives no right to
// sign.
bool authorityMigrationSigner(OrganizationConnections& connections, const OrganizationAccess& access,
                              const JsonObject& document)
{
    // The anchor is the authority this client has pinned, not the one the server names. Without a
    // pin, or when the document names another authority, nobody is a signer.
    const JsonValue pinned = OrganizationTrust::trustValue(access, QStringLiteral("authority"));
    if (!pinned.isText() || document.value(QStringLiteral("authorityId")) != pinned)
        return false;
    const QString authority = pinned.toText();
    const QString own = OrganizationSharing::identityId(connections, access);
    if (own == authority)
        return true;
    // Identities with their roles from the proposal. If one is listed twice, the later entry
    // counts; one that is not listed reads as an empty role and so fails the owner test below.
    QHash<QString, QString> roles;
    for (const JsonObject& entry : objectsOf(document.value(QStringLiteral("migrationRoles"))))
        if (entry.value(QStringLiteral("identityId")).isText())
            roles.insert(entry.value(QStringLiteral("identityId")).toText(), entry.value(QStringLiteral("role")).textOr());
    if (roles.value(own) != QLatin1String("owner"))
        return false;
    // Decoded in the order of the document; entries without a text proof are passed over.
    QList<JsonObject> statements;
    for (const JsonObject& entry : objectsOf(document.value(QStringLiteral("legacyStatements")))) {
        const JsonValue proof = entry.value(QStringLiteral("proof"));
        if (!proof.isText())
            continue;
        try {
            statements.append(OrganizationSharing::payload(proof.toText()));
        } catch (const std::exception&) {
            // An entry that does not decode is no evidence either way.
        }
    }
    const SuccessionEvidence evidence = legacySuccessionEvidence(authority, statements);
    if (!evidence.successors.contains(own))
        return false;
    // Containment in the older statements is enough by itself, whatever role the document gives
    // the founder.
    if (evidence.founderContained)
        return true;
    // A removal has to appear in both sources. If the statements remove the founder but the
    // document still lists that identity as "owner", the result is false and the successor cannot
    // sign.
    return evidence.founderRemoved && roles.value(authority) == QLatin1String("removed");
}

// Shows the proposal to everyone, from the authorization already stored and without a request. A
// signer gets the review button, which fetches the document anew; others get the note on whom to
// ask.
QWidget* authorityMigrationPage(VaultHomeState& state, OrganizationAccess* access)
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("authority-migration-page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    const std::shared_ptr<JsonObject>& stored = access->authorization();
    // Without a stored authorization this is an empty object: it names no authority, so the signer
    // test fails and the page shows the note instead of the button.
    const JsonObject document = stored ? *stored : JsonObject();
    const bool signer = authorityMigrationSigner(state.s().organizationConnections(), *access, document);
    // Stays null for those who may not sign; the heading is then given no button.
    QPushButton* review = nullptr;
    if (signer) {
        review = vaultButton(QStringLiteral("Review and upgrade"), ButtonKind::Filled);
        review->setObjectName(QStringLiteral("migration-review"));
        // Reflects the busy state at the time the page is built, which is why the click checks it
        // again.
        review->setEnabled(!state.busy);
        QPointer<VaultHomeState> guard(&state);
        // The button is its own context object, so the connection ends with it, while the guard
        // covers a home state that goes away first.
        QObject::connect(review, &QPushButton::clicked, review, [guard, access] {
            if (!guard || guard->busy)
                return;
            QCoro::Task<> running = guard->perform([guard, access] { return reviewFromPage(guard, access); });
            Q_UNUSED(running);
        });
    }
    layout->addWidget(Pages::heading(state, QStringLiteral("Review organization authority"),
                                     QStringLiteral("Upgrade this organization to signed, ordered membership changes."),
                                     review));
    layout->addWidget(gap(12, page));
    layout->addWidget(new Notice(
        QStringLiteral("The previous version did not cryptographically order role changes. The founding owner must "
                       "check every identity, role, and root group owner before approving the starting point. Existing "
                       "passwords stay encrypted. Pending invitations will be cancelled and must be issued again. "
                       "Existing verification badges will be cleared so owners can verify names again."),
        QColor::fromRgba(kAmber), page));
    layout->addWidget(gap(12, page));
    addProposal(layout, document, QStringLiteral("Sharing with verified members only: "), page);
    if (!signer) {
        layout->addWidget(gap(12, page));
        auto* ask = new QLabel(
            QString::fromUtf8("Ask the founding owner to complete this review from their app. If the founder was removed "
                              "or contained in this organization’s signed history, an owner the founder appointed "
                              "completes it instead."),
            page);
        ask->setObjectName(QStringLiteral("migration-ask-founder"));
        ask->setWordWrap(true);
        layout->addWidget(ask);
    }
    // Takes up the spare height, so the content stays at the top of the page.
    layout->addStretch(1);
    return page;
}

// Fetches the current document, checks the signer and shows the approval dialog. True means the
// upgrade was approved or is not needed, false that the dialog was closed without it or the
// organization or home went away; a user who may not sign gets an error instead.
QCoro::Task<bool> reviewAuthorityMigration(VaultHomeState& state, OrganizationAccess* access)
{
    QPointer<VaultHomeState> guard(&state);
    OrganizationConnections& connections = state.s().organizationConnections();
    // Taken before the first wait, after which the raw access pointer cannot be relied on by
    // itself.
    const std::weak_ptr<const void> alive = access->lifetime();
    QCoro::Task<JsonObject> fetching = OrganizationAuthority::authorizationDocument(connections, access);
    const JsonObject document = co_await std::move(fetching);
    // Nothing left to approve, for example when another device has upgraded in the meantime. This
    // counts as success.
    if (document.value(QStringLiteral("migrationRequired")) != JsonValue(true))
        co_return true;
    // Has to come before the signer test, which dereferences the access.
    if (alive.expired())
        co_return false;
    // The page applied this rule to the stored document; here it is applied to the fresh one,
    // which is what would be signed.
    if (!authorityMigrationSigner(connections, *access, document))
        throw StateError(QStringLiteral("Ask the user-verified founding owner, or an owner the founder appointed if the "
                                        "founder was removed or contained, to review and upgrade this organization."));
    if (!guard || !guard->home() || !access->unlocked())
        co_return false;
    VaultHomeState* target = guard;
    QCoro::Task<std::optional<int>> shown = guard->managedDialog([target, access, document](QWidget* parent) {
        return new MigrationDialog(*target, access, document, parent);
    });
    // A dialog that ended without a result gives an empty optional, which does not equal Accepted
    // and so returns false.
    const std::optional<int> closed = co_await std::move(shown);
    co_return closed == QDialog::Accepted;
}

}  // namespace OrganizationAdministration

}  // namespace quorvane
