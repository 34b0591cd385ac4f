// The verification badge, the name editor and the flows that sign verifications, name changes and
// the verified-only sharing policy.

#include "app/interface/organization/member_names.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <utility>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/authenticator.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/focus_handover.h"
#include "app/interface/home_state.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/sharing/member_directory.h"
#include "base/errors.h"

namespace quorvane {

namespace {

// Shows whether a member is verified, lets their organization names be edited, and signs the
// resulting changes. The editor knows nothing of the server: the flows hand it callbacks in its
// fields, and it runs them, shows what they throw and closes with Accepted when they succeed.
// Verification and policy changes ask for an authenticator code before they sign; a plain name
// change does not. The coroutines that sign note the access's lifetime, the lock generation and
// the access's generation before their first wait and compare them after it, because the
// organization may be locked in between.
constexpr int kEditorWidth = 460;
constexpr int kDisplayNameLength = 80;
constexpr int kUsernameLength = 32;

const QString kIdentityId = QStringLiteral("identityId");
const QString kDisplayName = QStringLiteral("displayName");
const QString kUsername = QStringLiteral("username");
// An object under this key marks a row as verified. The flows test for that to choose between the
// plain and the verifying editor and to offer "Remove verification".
const QString kVerification = QStringLiteral("verification");

// The first row of the access's directory with that identity, or null.
const JsonValue* memberRow(const OrganizationAccess& access, const QString& identityId)
{
    // The result points into `access.members`, so it must be used before that list changes. The
    // badge reads it within its constructor and keeps only text made from it.
    for (const JsonValue& row : access.members)
        if (row[kIdentityId] == JsonValue(identityId))
            return &row;
    return nullptr;
}

// What the user reads for a caught failure: its full text form.
QString failureText(std::exception_ptr failure)
{
    // Rethrowing is how the type behind the pointer is found. The pointer must not be null, since
    // rethrowing a null one is undefined; both callers pass a failure they have just caught.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& thrown) {
        return errorText(thrown);
    } catch (...) {
        return QStringLiteral("Unexpected failure");
    }
}

// Throws "Organization locked during operation" unless `access` is still registered and unlocked
// in the session it had when the flow began.
void requireSameSession(VaultHomeState& state, const std::weak_ptr<const void>& alive, OrganizationAccess* access,
                        qint64 lockGeneration, qint64 generation)
{
    // Must come first: `access` is a bare pointer, and the next statement dereferences it. If the
    // access was destroyed while the flow waited, only the expired lifetime reveals it.
    if (alive.expired())
        throw StateError(QStringLiteral("Organization locked during operation"));
    // The two generations catch what the lifetime cannot: an access that still exists but belongs
    // to a later session, for example one whose generation was 7 when the flow began and is 8 now.
    OrganizationVault::checkVault(state.s().organizationConnections(), *access, lockGeneration, generation);
}

// The editor's `onRemoveVerification`. It answers false when the user declines the question, true
// once the removal is signed, and lets failures pass through, so the editor can tell a change of
// mind from an error. `row` is taken by value, so the copy lives in the coroutine across both
// waits.
QCoro::Task<bool> removeVerification(VaultHomeState& state, OrganizationAccess* access, JsonObject row)
{
    QPointer<VaultHomeState> guard(&state);
    QCoro::Task<bool> asking = Dialogs::ask(
        state, QStringLiteral("Remove organization verification?"),
        QString::fromUtf8("This unlocks the member’s names and blocks new sharing to them when verified-only sharing is "
                          "enabled. Existing access remains until explicitly revoked."));
    const bool confirmed = co_await std::move(asking);
    // The home screen may have been destroyed while the question was open. From here on only
    // `guard` is used, not the `state` reference.
    if (!confirmed || !guard)
        co_return false;
    // The names already in the row are sent back unchanged; the final false is what makes this a
    // removal.
    QCoro::Task<> removing = OrganizationNames::updateMemberVerification(
        *guard, access, row, row.value(kDisplayName).textOr(), row.value(kUsername).textOr(), false);
    co_await std::move(removing);
    co_return true;
}

// The name change of a member that no owner verified: signed, and the row replaced by the
// server's answer. The reload that follows runs once the editor has closed: a reload that fails
// does not undo a change the server has committed, so it is not the editor's failure.
QCoro::Task<> saveNames(VaultHomeState& state, OrganizationAccess* access, JsonObject row, QString displayName,
                        QString username)
{
    OrganizationConnections& connections = state.s().organizationConnections();
    // Taken when the user presses save, not when the editor opened, so the comparison after the
    // wait covers only the time of the request.
    const std::weak_ptr<const void> alive = access->lifetime();
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    QCoro::Task<JsonObject> changing =
        OrganizationVerification::changeMemberProfile(connections, access, row, displayName, username);
    const JsonObject answer = co_await std::move(changing);
    requireSameSession(state, alive, access, lockGeneration, generation);
    // Every row with this identity is replaced, not just the first, so a later lookup by identity
    // finds the new names whichever row it meets.
    for (JsonValue& member : access->members)
        if (member[kIdentityId] == row.value(kIdentityId))
            member = answer;
}

}  // namespace

// --- MemberVerificationBadge ------------------------------------------------------------------------

MemberVerificationBadge::MemberVerificationBadge(VaultHomeState& state, const OrganizationAccess& access,
                                                 const QString& identityId, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("member-verification-badge"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const JsonValue* row = memberRow(access, identityId);
    // Three conditions must hold: the identity is in `verifiedMembers`, the directory has a row
    // for it, and that row's "active" is the JSON value true. A verified member who is no longer
    // active therefore gets the plain label. The null test has to come before `*row`.
    m_verified = access.verifiedMembers.contains(identityId) && row && (*row)[QStringLiteral("active")] == JsonValue(true);
    if (!m_verified) {
        auto* plain = new QLabel(QStringLiteral("Not organization verified"), this);
        plain->setObjectName(QStringLiteral("member-not-verified"));
        setTextStyle(plain, TextStyle::Small);
        layout->addWidget(plain);
        return;
    }
    auto* pill = new QPushButton(QStringLiteral("Organization verified"), this);
    pill->setObjectName(QStringLiteral("member-verified"));
    pill->setIcon(QIcon());
    pill->setCursor(Qt::PointingHandCursor);
    pill->setStyleSheet(QStringLiteral("QPushButton { background: #1F6B4F; color: white; border: 1px solid #8FD6B5;"
                                       " border-radius: 13px; padding: 3px 12px 3px 30px; font-weight: 600; }"
                                       "QPushButton:focus { border: 2px solid #8FD6B5; }"));
    // The mark is placed by hand over the button, outside any layout. The style's 30 pixel left
    // padding keeps the text clear of it, so position and padding must change together. It lets
    // mouse events through so that a click on the mark still presses the button.
    auto* mark = new VerifiedIdentityMark(Qt::white, pill);
    mark->move(8, 4);
    mark->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(pill);
    layout->addStretch(1);

    // `row` cannot be null here, because `m_verified` required it. The whole explanation is built
    // now as text, so the click handler needs neither the access nor the row, both of which may
    // have changed or gone by then.
    const JsonValue verification = (*row)[kVerification];
    // Whole seconds since 1970, shown in local time: 1700000000 is 2023-11-14 22:13:20 UTC. The
    // fallback 0 would show as the start of 1970 UTC.
    const qint64 verifiedAt = verification[QStringLiteral("verifiedAt")].integerOr(0);
    const QString explanation = identityId + QStringLiteral("\n\nVerified by owner ")
        + verification[QStringLiteral("ownerId")].textOr() + QLatin1Char('\n')
        + QDateTime::fromSecsSinceEpoch(verifiedAt).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
        + QStringLiteral("\nOrganization names are locked. Identity verification does not guarantee device security.");
    VaultHomeState* target = &state;
    connect(pill, &QPushButton::clicked, this, [target, explanation] {
        QCoro::Task<std::optional<int>> shown = target->managedDialog([explanation](QWidget* parent) {
            auto* dialog = new QDialog(parent);
            dialog->setObjectName(QStringLiteral("member-verification-dialog"));
            dialog->setWindowTitle(QStringLiteral("Organization verification"));
            DialogFrame frame(dialog, QStringLiteral("Organization verification"), kEditorWidth);
            auto* text = new QLabel(explanation, frame.contentWidget());
            text->setObjectName(QStringLiteral("member-verification-text"));
            text->setWordWrap(true);
            text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            frame.content()->addWidget(text);
            QPushButton* close = vaultButton(QStringLiteral("Close"), ButtonKind::Filled, dialog);
            close->setObjectName(QStringLiteral("member-verification-close"));
            close->setDefault(true);
            QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
            frame.actions()->addWidget(close);
            return dialog;
        });
        // QCoro starts a task at once, so dropping it gives up only the result; the dialog runs
        // on. Nothing depends on how this dialog was closed.
        Q_UNUSED(shown);
    });
}

// --- MemberNameEditor -----------------------------------------------------------------------------

MemberNameEditor::MemberNameEditor(Fields fields, QWidget* parent) : QDialog(parent), m_fields(std::move(fields))
{
    setObjectName(QStringLiteral("member-name-editor"));
    setWindowTitle(m_fields.verifyMode ? QStringLiteral("Verify organization member")
                                       : QStringLiteral("Organization display name"));
    // Needs the title set above, because the frame takes its heading from `windowTitle()`.
    buildUi();
}

QString MemberNameEditor::failureSentence(const QString& failure)
{
    // Server codes and the sentences shown for them. A code is searched for anywhere in the
    // failure text and the first match in this order wins, so a code that contains another one
    // must stand before it.
    static const std::pair<const char*, const char*> kSentences[] = {
        {"canonical_names_required", "Use normalized names without extra spaces; usernames must be lowercase."},
        {"verified_names_locked", "These names are locked by organization verification. Ask an owner to reverify them."},
        {"display_name_taken", "That display name is already used in this organization. Choose another name."},
        {"username_taken", "That username is already reserved. Choose another username."},
        {"profile_revision_conflict", "This profile changed. Close this window and reopen it before saving."},
    };
    for (const auto& [code, sentence] : kSentences)
        if (failure.contains(QLatin1String(code)))
            return QString::fromUtf8(sentence);
    // Texts without a known code are shown as they are. That is how messages thrown by the flows,
    // such as "Organization locked during operation", reach the user.
    return failure;
}

// Builds the widgets once, from `m_fields`. The checkbox exists only in verify mode and the remove
// button only with a callback, so other methods must test `m_confirmed` and `m_remove` before
// using them.
void MemberNameEditor::buildUi()
{
    DialogFrame frame(this, windowTitle(), kEditorWidth);
    QWidget* content = frame.contentWidget();
    QVBoxLayout* layout = frame.content();
    auto* intro = new QLabel(QStringLiteral("This name is unique in this organization. Your global name and identity "
                                            "stay unchanged."),
                             content);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    layout->addWidget(gap(14, content));

    m_name = new QLineEdit(m_fields.displayName);
    m_name->setObjectName(QStringLiteral("member-display-name"));
    // Qt cuts a text that is longer than the limit, counted in UTF-16 units: a stored name of 85
    // units would open with its first 80.
    m_name->setMaxLength(kDisplayNameLength);
    layout->addWidget(labelField(QStringLiteral("Display name"), m_name, content));
    layout->addWidget(gap(12, content));

    m_username = new QLineEdit(m_fields.username);
    m_username->setObjectName(QStringLiteral("member-username"));
    // Only the upper limit is held by the input itself. The rest of the rule printed below is not
    // tested in this editor.
    m_username->setMaxLength(kUsernameLength);
    layout->addWidget(labelField(QStringLiteral("Organization username"), m_username, content));
    auto* rule = new QLabel(QString::fromUtf8("3–32 characters: letters, digits, dot, dash or underscore"), content);
    setTextStyle(rule, TextStyle::Small);
    layout->addWidget(rule);
    layout->addWidget(gap(12, content));

    auto* identity = new QLabel(m_fields.identityId, content);
    identity->setObjectName(QStringLiteral("member-identity-id"));
    setTextStyle(identity, TextStyle::Mono);
    identity->setWordWrap(true);
    identity->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(labelField(QStringLiteral("Identity ID"), identity, content));

    if (m_fields.verifyMode) {
        layout->addWidget(gap(12, content));
        auto* caution = new QLabel(QStringLiteral("Compare this full Identity ID with the person through a trusted "
                                                  "channel. Both organization names will be locked. This does not "
                                                  "verify their device or grant vault access."),
                                   content);
        caution->setWordWrap(true);
        layout->addWidget(caution);
        layout->addWidget(gap(8, content));
        m_confirmed = new QCheckBox(QString::fromUtf8("I verified this person’s Identity ID and approve these names"),
                                    content);
        m_confirmed->setObjectName(QStringLiteral("confirm-member-verification"));
        // The tick decides whether "Verify and lock names" is enabled. The box starts unticked, so
        // in verify mode the button starts disabled.
        connect(m_confirmed, &QCheckBox::toggled, this, [this] { showState(); });
        layout->addWidget(m_confirmed);
    }

    layout->addWidget(gap(8, content));
    m_error = new Notice(QString(), QColor::fromRgba(kRed), content);
    m_error->setObjectName(QStringLiteral("member-name-error"));
    m_error->hide();
    layout->addWidget(m_error);

    if (m_fields.onRemoveVerification) {
        m_remove = vaultButton(QStringLiteral("Remove verification"), ButtonKind::Text, this);
        m_remove->setObjectName(QStringLiteral("member-remove-verification"));
        connect(m_remove, &QPushButton::clicked, this, [this] { removeVerification(); });
        frame.actions()->addWidget(m_remove);
    }
    m_cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
    m_cancel->setObjectName(QStringLiteral("member-name-cancel"));
    connect(m_cancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
    frame.actions()->addWidget(m_cancel);
    m_save = vaultButton(m_fields.verifyMode ? QStringLiteral("Verify and lock names") : QStringLiteral("Save name"),
                         ButtonKind::Filled, this);
    m_save->setObjectName(QStringLiteral("member-name-save"));
    // Enter in a text field presses this button, but not while it is disabled.
    m_save->setDefault(true);
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    frame.actions()->addWidget(m_save);
    // Has to stay last: it dereferences the inputs, "Cancel" and "Save" without a test, so all of
    // them must exist by now.
    showState();
}

// Derives every control's state from `m_saving`, the fields and the tick, so it must be called
// after any of them changes. With nothing being saved, an unticked box disables only "Save"; while
// saving, everything is disabled.
void MemberNameEditor::showState()
{
    // Everything is off while the names are signed, and Qt would pass the focus on out of the
    // dialog, which takes it back on "Save name" whatever held it: the editor holds it meanwhile
    // and gives it back to the same control, so a refused name is typed again where it was.
    setEnabledHoldingFocus(m_name, !m_saving, this);
    setEnabledHoldingFocus(m_username, m_fields.usernameEditable && !m_saving, this);
    if (m_confirmed)
        setEnabledHoldingFocus(m_confirmed, !m_saving, this);
    if (m_remove)
        setEnabledHoldingFocus(m_remove, !m_saving, this);
    setEnabledHoldingFocus(m_cancel, !m_saving, this);
    m_save->setText(m_saving ? QString::fromUtf8("Saving…")
                    : m_fields.verifyMode ? QStringLiteral("Verify and lock names")
                                          : QStringLiteral("Save name"));
    setEnabledHoldingFocus(m_save, !m_saving && (!m_confirmed || m_confirmed->isChecked()), this);
}

// Without a text the notice is emptied and hidden, which is how an earlier error disappears when a
// new attempt starts.
void MemberNameEditor::showError(const std::optional<QString>& text)
{
    m_error->setMessage(text.value_or(QString()));
    m_error->setVisible(text.has_value());
}

QCoro::Task<> MemberNameEditor::save()
{
    // Repeats the conditions behind the disabled button, so that a second call while one is
    // running cannot sign twice and verify mode cannot save without the tick.
    if (m_saving || (m_confirmed && !m_confirmed->isChecked()))
        co_return;
    // The dialog can be destroyed while the callback is awaited. This pointer lives in the
    // coroutine and turns null then, so after the wait members are reached through `self` alone.
    QPointer<MemberNameEditor> self(this);
    m_saving = true;
    showError(std::nullopt);
    showState();
    // A disabled username input sends its initial text unchanged.
    const QString username = m_fields.usernameEditable ? m_username->text().trimmed() : m_fields.username.trimmed();
    std::exception_ptr failure;
    try {
        QCoro::Task<> saving = m_fields.onSave(m_name->text().trimmed(), username);
        co_await std::move(saving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Checked for visibility because the user may have closed the dialog during the wait; its
    // result is then already set and must not be overwritten with Accepted.
    if (!failure && self->isVisible()) {
        // `saving` stays set: the dialog is closing.
        self->done(QDialog::Accepted);
        co_return;
    }
    // Also when the dialog was closed meanwhile: it never stays in its saving state.
    self->m_saving = false;
    self->showError(failure ? std::optional(failureSentence(failureText(failure))) : std::nullopt);
    self->showState();
}

QCoro::Task<> MemberNameEditor::removeVerification()
{
    if (m_saving || !m_fields.onRemoveVerification)
        co_return;
    QPointer<MemberNameEditor> self(this);
    m_saving = true;
    showError(std::nullopt);
    showState();
    // Stays false when the user declines the question. Without a failure that leads to the end of
    // the method, where the editor is usable again and shows no error.
    bool removed = false;
    std::optional<QString> failure;
    try {
        QCoro::Task<bool> removing = m_fields.onRemoveVerification();
        removed = co_await std::move(removing);
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    if (!self || !self->isVisible())
        co_return;
    if (removed && !failure) {
        // The same result as a successful save, so `verifyOrganizationMember` answers true for a
        // removal as well.
        self->done(QDialog::Accepted);
        co_return;
    }
    self->m_saving = false;
    self->showError(failure);
    self->showState();
}

// --- The flows --------------------------------------------------------------------------------------

namespace OrganizationNames {

// Opens the editor in verify mode and answers whether something was signed, be it a verification
// or a removal. The signing happens inside the callbacks while the editor is still open, so a
// failure leaves the typed names in place for another try.
QCoro::Task<bool> verifyOrganizationMember(VaultHomeState& state, OrganizationAccess* access, JsonObject row)
{
    VaultHomeState* target = &state;
    MemberNameEditor::Fields fields;
    fields.identityId = row.value(kIdentityId).textOr();
    fields.displayName = row.value(kDisplayName).textOr();
    fields.username = row.value(kUsername).textOr();
    fields.usernameEditable = true;
    fields.verifyMode = true;
    // A plain function that returns the task, not a coroutine itself. The arguments are handed
    // over at the call; a coroutine lambda would go on reading its captures from the dialog's
    // fields, which may be destroyed before it ends.
    fields.onSave = [target, access, row](QString displayName, QString username) {
        return updateMemberVerification(*target, access, row, std::move(displayName), std::move(username), true);
    };
    if (row.value(kVerification).isObject())
        fields.onRemoveVerification = [target, access, row] { return removeVerification(*target, access, row); };
    QCoro::Task<std::optional<int>> shown =
        state.managedDialog([fields](QWidget* parent) { return new MemberNameEditor(fields, parent); });
    const std::optional<int> closed = co_await std::move(shown);
    // An empty optional never equals Accepted, so a dialog that ended without a result counts as
    // nothing changed.
    co_return closed == QDialog::Accepted;
}

// Asks for the code, checks that the session is unchanged, then signs. Each way of stopping throws
// instead of returning, because the editor takes a normal return as success and would close.
QCoro::Task<> updateMemberVerification(VaultHomeState& state, OrganizationAccess* access, JsonObject row,
                                       QString displayName, QString username, bool verified)
{
    QPointer<VaultHomeState> guard(&state);
    OrganizationConnections& connections = state.s().organizationConnections();
    const std::weak_ptr<const void> alive = access->lifetime();
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    // A missing or empty display name is replaced by the identity ID, so the prompt always names
    // whom the code is for.
    const QString shownName = row.value(kDisplayName).isText() && !row.value(kDisplayName).toText().isEmpty()
        ? row.value(kDisplayName).toText()
        : row.value(kIdentityId).textOr();
    const QString title = verified ? QStringLiteral("Verify organization member")
                                   : QStringLiteral("Remove organization verification");
    const QString text = verified
        ? QStringLiteral("Verifying ") + shownName
              + QStringLiteral(" locks their organization names and, while verified-only sharing is on, makes them a "
                               "permitted recipient. Enter a fresh authenticator code to sign it.")
        : QStringLiteral("Removing the verification unlocks their organization names and blocks new sharing to them "
                         "while verified-only sharing is on. Enter a fresh authenticator code to sign it.");
    QCoro::Task<std::optional<QString>> asking = Dialogs::authenticatorCode(state, title, text);
    const std::optional<QString> code = co_await std::move(asking);
    if (!code)
        throw StateError(QStringLiteral("Enter a fresh authenticator code to change organization verification. No "
                                        "statement was signed."));
    if (!guard)
        throw StateError(QStringLiteral("Identity locked or operation cancelled"));
    // The prompt may have stayed open for long, so this check stands between the code and the
    // signature. It also has to follow the `guard` test, since it uses the home screen state.
    requireSameSession(*guard, alive, access, lockGeneration, generation);
    QCoro::Task<> signing = OrganizationVerification::verifyMember(connections, access, row, displayName, username,
                                                                   verified, *code);
    co_await std::move(signing);
    // Reached only after a successful signature; a failure leaves through the await above and is
    // shown by the editor.
    if (guard)
        guard->s().refresh();
}

// Chooses the flow by the row. A verified member's names are locked, so an owner is sent to verify
// them anew, while anyone else gets false with no dialog. For an unverified row the plain editor
// opens, with the username editable for owners only. True means that the names were changed or a
// verification was signed or removed.
QCoro::Task<bool> editOrganizationName(VaultHomeState& state, OrganizationAccess* access, JsonObject row, bool owner)
{
    if (row.value(kVerification).isObject()) {
        if (!owner)
            co_return false;
        QCoro::Task<bool> reverifying = verifyOrganizationMember(state, access, std::move(row));
        co_return co_await std::move(reverifying);
    }
    VaultHomeState* target = &state;
    MemberNameEditor::Fields fields;
    fields.identityId = row.value(kIdentityId).textOr();
    fields.displayName = row.value(kDisplayName).textOr();
    fields.username = row.value(kUsername).textOr();
    fields.usernameEditable = owner;
    fields.verifyMode = false;
    fields.onSave = [target, access, row](QString displayName, QString username) {
        return saveNames(*target, access, row, std::move(displayName), std::move(username));
    };
    QPointer<VaultHomeState> guard(&state);
    const std::weak_ptr<const void> alive = access->lifetime();
    QCoro::Task<std::optional<int>> shown =
        state.managedDialog([fields](QWidget* parent) { return new MemberNameEditor(fields, parent); });
    const std::optional<int> closed = co_await std::move(shown);
    if (closed != QDialog::Accepted)
        co_return false;
    // The vault reloaded, which reloads the directory as well; its failure is the caller's to show.
    if (guard && !alive.expired()) {
        // A failure here is thrown to the caller although the names are already changed, so an
        // exception from this method does not mean that nothing was saved.
        QCoro::Task<> reloading = OrganizationVault::loadVault(guard->s().organizationConnections(), access);
        co_await std::move(reloading);
    }
    co_return true;
}

namespace {

QCoro::Task<> changePolicy(VaultHomeState& state, OrganizationAccess* access, bool verifiedOnly)
{
    QPointer<VaultHomeState> guard(&state);
    OrganizationConnections& connections = state.s().organizationConnections();
    const std::weak_ptr<const void> alive = access->lifetime();
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    const QString title = verifiedOnly ? QStringLiteral("Require verified recipients")
                                       : QStringLiteral("Allow sharing with unverified members");
    const QString text = verifiedOnly
        ? QStringLiteral("New shares and pending acceptances will be refused for every member an owner has not "
                         "verified. Enter a fresh authenticator code to sign it.")
        : QStringLiteral("Sharing with members no owner has verified will be permitted again. Enter a fresh "
                         "authenticator code to sign it.");
    QCoro::Task<std::optional<QString>> asking = Dialogs::authenticatorCode(state, title, text);
    const std::optional<QString> code = co_await std::move(asking);
    // Cancelling is not an error here, unlike in `updateMemberVerification`: no editor is waiting
    // for an outcome, so the flow just ends.
    if (!code || !guard) {
        // The switch goes back to the stored policy.
        if (guard)
            guard->rebuild();
        co_return;
    }
    // Locking during the prompt ends the flow here with an exception, before anything is signed.
    requireSameSession(*guard, alive, access, lockGeneration, generation);
    QCoro::Task<> signing = OrganizationVerification::setVerifiedSharingPolicy(connections, access, verifiedOnly, *code);
    co_await std::move(signing);
    if (guard)
        guard->s().refresh();
}

}  // namespace

QWidget* organizationVerificationPolicy(VaultHomeState& state, OrganizationAccess* access, bool owner, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("organization-verification-policy"));
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel(QStringLiteral("Share only with verified members"), box);
    setTextStyle(title, TextStyle::TitleMedium);
    texts->addWidget(title);
    auto* subtitle = new QLabel(QStringLiteral("Applies to new shares and pending acceptances. Existing access remains "
                                               "unchanged."),
                                box);
    subtitle->setWordWrap(true);
    setTextStyle(subtitle, TextStyle::Small);
    texts->addWidget(subtitle);
    layout->addLayout(texts, 1);

    // The switch is on only if a policy exists and its "verifiedOnly" is the JSON value true; with
    // no policy it is off.
    const bool on = access->sharingPolicy
        && access->sharingPolicy->value(QStringLiteral("verifiedOnly")) == JsonValue(true);
    auto* toggle = new ToggleSwitch(box);
    toggle->setObjectName(QStringLiteral("verified-only-sharing"));
    toggle->setAccessibleName(title->text());
    toggle->setChecked(on);
    // Evaluated once, when the row is built. The handler below therefore tests `busy` again at the
    // time of the click.
    toggle->setEnabled(owner && !state.busy);
    layout->addWidget(toggle, 0, Qt::AlignVCenter);
    VaultHomeState* target = &state;
    // Reacts to a change by the user only; the switch shows the stored policy until it is signed.
    QObject::connect(toggle, &QAbstractButton::clicked, toggle, [target, access, toggle, on](bool wanted) {
        // Qt has already flipped the switch when `clicked` arrives. With `on` false, a click
        // delivers `wanted` true, this line puts the switch back to off, and the change to true is
        // then requested. Setting the state in code does not emit `clicked`, so the handler is not
        // entered again.
        toggle->setChecked(on);
        if (wanted == on || target->busy)
            return;
        QCoro::Task<> running = target->perform([target, access, wanted] { return changePolicy(*target, access, wanted); });
        Q_UNUSED(running);
    });
    return box;
}

}  // namespace OrganizationNames

}  // namespace quorvane
