/*
 * Builds the console's opening page of figures and shortcuts, plus the cards for containment
 * requests that are still unresolved. It also runs two confirmed flows: the authorization upgrade
 * and the retry or withdrawal of such a request. In both, a review coroutine shows what is at
 * stake and waits for the form, then hands copies of its data to a second coroutine that runs
 * inside the state's `run`. That second coroutine notes the lock and access generations, has the
 * identity consent validated and calls guardWorkspace before it acts. The page state is held
 * through QPointer, since it can be destroyed during a wait.
 */
#include "app/interface/management/overview_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/interface/design.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/home_state.h"
#include "app/interface/management/management_page.h"
#include "app/interface/management/management_sections.h"
#include "app/interface/management/management_state.h"
#include "app/interface/management/section_parts.h"
#include "app/interface/pages/flow_layout.h"
#include "app/interface/record_icons.h"
#include "app/organization/authority/canonical_metadata.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/management/organization_management_api.h"
#include "app/organization/rules/authorization_upgrade.h"
#include "app/organization/rules/local_exclusions.h"
#include "base/clock.h"
#include "base/errors.h"

namespace quorvane {

namespace {

using State = OrganizationManagementPageState;

// Null becomes an empty string and text is returned without quotes; other kinds come back as JSON.
// Compare textForm, which writes null as the word "null".
QString textOf(const JsonValue& value)
{
    if (value.isNull())
        return {};
    return value.isText() ? value.toText() : jsonEncode(value);
}

// A value in its text form as the console writes it: lists in square brackets, items by ", ".
QString textForm(const JsonValue& value)
{
    // Recurses so nested values follow the same form: ["read", null, ["a"]] becomes [read, null,
    // [a]], and an empty list becomes [].
    if (value.isList()) {
        QStringList items;
        for (const JsonValue& item : value.toList())
            items.append(textForm(item));
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    if (value.isNull())
        return QStringLiteral("null");
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Lists, null and booleans are handled above, so textOf sees text, which it leaves unquoted,
    // or a number or object, which it encodes as JSON.
    return textOf(value);
}

// IDs and proof hashes are shown through this label, so the user can select and copy them by mouse
// or keyboard to compare them elsewhere.
QLabel* selectableText(const QString& text)
{
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setTextStyle(label, TextStyle::Small);
    return label;
}

QWidget* figureTile(const QString& label, const QString& figure)
{
    auto* inner = new QWidget;
    auto* layout = new QVBoxLayout(inner);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* value = new QLabel(figure, inner);
    value->setObjectName(QStringLiteral("overview-figure"));
    setTextStyle(value, TextStyle::TitleLarge);
    layout->addWidget(value);
    auto* caption = new QLabel(label, inner);
    caption->setWordWrap(true);
    setTextStyle(caption, TextStyle::Small);
    layout->addWidget(caption);
    auto* panel = new Panel(inner, 14);
    panel->setObjectName(QStringLiteral("overview-tile"));
    // One fixed width for all tiles keeps them in columns when the flow layout wraps them,
    // whatever the length of the caption; long captions wrap inside the tile instead.
    panel->setFixedWidth(215);
    return panel;
}

// --- The upgrade review -------------------------------------------------------------------------------

QCoro::Task<> signUpgrade(QPointer<State> self, JsonObject firstPreview, JsonObject answer)
{
    // The signing step of reviewAuthorizationUpgrade. Its parameters are taken by value because
    // they must live in the coroutine frame across the waits below.
    if (!self)
        co_return;
    OrganizationConnections* connections = &self->manager();
    OrganizationAccess* access = &self->org();
    // Both generations are read before the first wait. Each later guardWorkspace call is given
    // these starting values, so it compares with the workspace the user began in and not with one
    // that was swapped in meanwhile.
    const qint64 lockGeneration = connections->lockGeneration();
    const qint64 generation = access->generation;
    OrganizationManagementApi api = self->api();
    QCoro::Task<> consented = api.validateIdentityConsent(SectionParts::consentOf(answer));
    co_await std::move(consented);
    // Needed after the wait for consent: the workspace may have changed while this coroutine was
    // suspended, and nothing may be signed on the strength of the earlier state.
    guardWorkspace(*connections, access, lockGeneration, generation);
    const QString code = answer.value(QStringLiteral("code")).textOr();
    // Compared with a real boolean, so a missing answer takes the normal path. The form leaves the
    // field out unless there is one active owner in a non-personal organization.
    if (answer.value(QStringLiteral("emergencyRecovery")) != JsonValue(true)) {
        // Signs by the fingerprint of the preview the user read, not by a newly fetched one, which
        // ties the signature to the reviewed content.
        QCoro::Task<> signing = OrganizationAuthority::upgradeAuthorization(
            *connections, access, firstPreview.value(QStringLiteral("fingerprint")).textOr(), code);
        co_await std::move(signing);
        co_return;
    }
    // The emergency flag is part of the preview's data, so the recovery variant needs a preview of
    // its own, with its own fingerprint.
    QCoro::Task<JsonObject> previewing = OrganizationAuthority::authorizationUpgradePreview(*connections, access, true);
    const JsonObject second = co_await std::move(previewing);
    guardWorkspace(*connections, access, lockGeneration, generation);
    // The emergency exception may change nothing else of what the user reviewed.
    JsonObject reviewed = second.value(QStringLiteral("data")).toObject();
    // The flag is the one permitted difference. With it removed, the remaining data must equal the
    // first preview's data; one added or altered grant in between makes the texts differ and ends
    // the flow with the error below.
    reviewed.remove(QStringLiteral("emergencyRecovery"));
    // Comparing canonical text makes the check depend on content, not on the order in which keys
    // happen to be stored.
    if (OrganizationSecurity::canonicalMetadataText(reviewed) !=
        OrganizationSecurity::canonicalMetadataText(firstPreview.value(QStringLiteral("data"))))
        throw StateError(QStringLiteral("Authorization changed. Review the updated checkpoint again."));
    if (!self)
        co_return;
    // Asked after the comparison, so the user is questioned about recovery only once the new
    // preview is known to match what was reviewed.
    QCoro::Task<bool> asking = Dialogs::ask(
        self->home(), QStringLiteral("Emergency owner recovery"),
        QStringLiteral("Sign the reviewed legacy grants and authorize only the appointment of a replacement owner. Other "
                       "sensitive actions still require owner approval."),
        QStringLiteral("Authorize recovery"));
    const bool confirmed = co_await std::move(asking);
    if (!confirmed)
        co_return;
    // The dialog may stay open for any length of time, so the workspace is checked once more right
    // before signing.
    guardWorkspace(*connections, access, lockGeneration, generation);
    // Uses the second preview's fingerprint, since that one covers the emergency flag; the final
    // true asks for the same variant.
    QCoro::Task<> signing = OrganizationAuthority::upgradeAuthorization(
        *connections, access, second.value(QStringLiteral("fingerprint")).textOr(), code, true);
    co_await std::move(signing);
}

// --- Pending exclusions -----------------------------------------------------------------------------

QCoro::Task<> settleExclusion(QPointer<State> self, JsonObject exclusion, bool withdraw, JsonObject answer)
{
    // Carries out what reviewPendingExclusion confirmed, in the same order as signUpgrade: read
    // the generations, validate consent, guard, then act.
    if (!self)
        co_return;
    OrganizationConnections* connections = &self->manager();
    OrganizationAccess* access = &self->org();
    const qint64 lockGeneration = connections->lockGeneration();
    const qint64 generation = access->generation;
    OrganizationManagementApi api = self->api();
    QCoro::Task<> consented = api.validateIdentityConsent(SectionParts::consentOf(answer));
    co_await std::move(consented);
    guardWorkspace(*connections, access, lockGeneration, generation);
    // The proof hash identifies the pending request in both branches. The rest of the input
    // differs: a withdrawal passes the chosen identity and the reason, a retry passes the
    // authenticator code.
    const QString proofHash = exclusion.value(QStringLiteral("proofHash")).textOr();
    if (withdraw) {
        QCoro::Task<> cancelling = OrganizationSecurity::cancelSignedExclusion(
            *connections, access, proofHash, answer.value(QStringLiteral("identity")).textOr(),
            answer.value(QStringLiteral("reason")).textOr());
        co_await std::move(cancelling);
    } else {
        QCoro::Task<> retrying = OrganizationSecurity::retrySignedExclusion(
            *connections, access, proofHash, answer.value(QStringLiteral("code")).textOr());
        co_await std::move(retrying);
    }
}

// Shows one pending request with its operation, member, IDs and the two ways to settle it. Both
// buttons lead to reviewPendingExclusion, which asks for confirmation before anything happens.
QWidget* exclusionCard(State& state, const JsonObject& exclusion)
{
    const JsonValue data = exclusion.value(QStringLiteral("data"));
    const JsonValue identity = data[QStringLiteral("identityId")];
    const QString identityId = textOf(identity);
    QList<QWidget*> children;
    children.append(selectableText(textOf(exclusion.value(QStringLiteral("op")))));
    children.append(selectableText(state.memberName(identity)));
    children.append(selectableText(QStringLiteral("Identity ID: ") + identityId + QStringLiteral("\nProof: ") +
                                   textOf(exclusion.value(QStringLiteral("proofHash")))));
    const JsonValue resource = data[QStringLiteral("resourceId")];
    // Requests that concern the member as a whole carry no resource, and the item line is then
    // left out.
    if (!resource.isNull()) {
        QWidget* item = selectableText(QStringLiteral("Item: ") + state.resourceName(textOf(resource)) +
                                       QStringLiteral(" (") + textOf(resource) + QLatin1Char(')'));
        item->setObjectName(QStringLiteral("pending-exclusion-item"));
        children.append(item);
    }
    children.append(ManagementBlocks::caption(QStringLiteral(
        "This device excludes this identity while the server request is unresolved. Retry requires a fresh "
        "authenticator code. Withdrawal requires authenticated later history proving this request was not applied. "
        "Older requests without an exact signed position remain excluded.")));
    // The button handlers can outlive the page state, so they test this pointer. They don't wait
    // for the flow: a QCoro task starts when called and goes on after its handle is dropped.
    QPointer<State> target(&state);
    auto* actions = new QWidget;
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    QPushButton* retry = ManagementBlocks::action(
        state, QStringLiteral("Retry request"),
        [target, exclusion] {
            if (target)
                reviewPendingExclusion(target, exclusion, false);
        },
        {.enabled = state.administrator()});
    retry->setObjectName(QStringLiteral("pending-exclusion-retry"));
    // The two buttons are enabled by different rules: a retry needs an administrator, while a
    // withdrawal depends on whether this particular request may be withdrawn. Both are evaluated
    // when the card is built, so a change shows after a redraw.
    QPushButton* withdraw = ManagementBlocks::action(
        state, QStringLiteral("Withdraw local request"),
        [target, exclusion] {
            if (target)
                reviewPendingExclusion(target, exclusion, true);
        },
        {.enabled = OrganizationSecurity::canWithdrawSignedExclusion(state.manager(), state.org(), exclusion)});
    withdraw->setObjectName(QStringLiteral("pending-exclusion-withdraw"));
    row->addWidget(retry);
    row->addWidget(withdraw);
    row->addStretch(1);
    children.append(actions);
    QWidget* card = ManagementBlocks::card(QStringLiteral("Pending signed containment"), children);
    card->setObjectName(QStringLiteral("pending-exclusion"));
    return card;
}

}  // namespace

// A review without a usable due time is not overdue. The comparison is strict: due at 12:00:00, a
// review is still on time at 12:00:00 and overdue at 12:00:01.
bool reviewOverdue(const JsonObject& review, const QDateTime& now)
{
    if (review.value(QStringLiteral("state")) == JsonValue("closed"))
        return false;
    const std::optional<QDateTime> due = managementInstant(review.value(QStringLiteral("dueAt")));
    return due && *due < now;
}

// Counts the figures from the rows the state already holds and returns them in display order.
// `now` is passed in so that all reviews are measured against the same instant.
QList<std::pair<QString, QString>> overviewFigures(const State& state, const QDateTime& now)
{
    const QList<JsonObject> members = state.members();
    qint64 serverBlocked = 0, active = 0, suspended = 0;
    for (const JsonObject& member : members) {
        // Adding a comparison counts 1 for true. The server's claim is counted apart from the
        // member's status, so one member can appear both here and under active or suspended; a
        // status other than those two adds to neither.
        serverBlocked += member.value(QStringLiteral("serverSuspended")) == JsonValue(true);
        const QString status = managementMemberStatus(member);
        active += status == QLatin1String("active");
        suspended += status == QLatin1String("suspended");
    }
    qint64 overdue = 0;
    for (const JsonObject& review : state.governanceRows(QStringLiteral("reviews")))
        overdue += reviewOverdue(review, now);
    qint64 incidents = 0;
    // Anything not marked "closed" counts as open, including an incident without a status, so
    // incomplete rows raise the figure instead of hiding.
    for (const JsonObject& incident : state.rows(QStringLiteral("incidents")))
        incidents += incident.value(QStringLiteral("status")) != JsonValue("closed");
    qint64 rotation = 0;
    for (const JsonObject& resource : state.resources())
        rotation += resource.value(QStringLiteral("rotationRequired")) == JsonValue(true);
    // Taken from the report as it stands, not counted here; null is shown as 0.
    const JsonValue invitations = state.report.value(QStringLiteral("overview"))[QStringLiteral("pendingInvitations")];
    const JsonValue minimum = state.governance.value(QStringLiteral("policy"))[QStringLiteral("minimumRecoveryCustodians")];
    // Keeps the required number of custodians within 1 to 20: a missing policy value gives 0 and
    // so 1, 3 stays 3, and 50 becomes 20.
    const qint64 target = std::clamp<qint64>(minimum.isNumber() ? qint64(minimum.toReal()) : 0, 1, 20);
    qint64 gaps = 0;
    for (const JsonObject& health : state.rows(QStringLiteral("recoveryHealth"))) {
        const JsonValue custodians = health.value(QStringLiteral("recoveryCustodians"));
        // With a target of 3, two custodians are a gap and three are not. A value that is not a
        // list counts as zero custodians, which is a gap in any case because the target is at
        // least 1.
        gaps += (custodians.isList() ? custodians.toList().size() : 0) < target;
    }
    return {
        {QStringLiteral("Server-reported blocks (unconfirmed)"), QString::number(serverBlocked)},
        {QStringLiteral("Overdue access reviews"), QString::number(overdue)},
        {QStringLiteral("Active members"), QString::number(active)},
        {QStringLiteral("Suspended members"), QString::number(suspended)},
        {QStringLiteral("Open incidents"), QString::number(incidents)},
        {QStringLiteral("Keys requiring rotation"), QString::number(rotation)},
        {QStringLiteral("Pending invitations"), invitations.isNull() ? QStringLiteral("0") : textForm(invitations)},
        {QStringLiteral("Recovery gaps"), QString::number(gaps)},
    };
}

QWidget* overviewPage(State& state)
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("overview-section"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* tiles = new QWidget(page);
    auto* flow = new FlowLayout(12, 12, tiles);
    for (const auto& [label, figure] : overviewFigures(state, state.home().clock().now()))
        flow->addWidget(figureTile(label, figure));
    layout->addWidget(tiles);

    QPointer<State> target(&state);
    // Offered to owners while the organization still needs the upgrade; otherwise the page has no
    // such row.
    if (state.owner() && OrganizationAuthority::authorizationUpgradeNeeded(state.org())) {
        QPushButton* upgrade = ManagementBlocks::action(
            state, QStringLiteral("Review authorization upgrade"),
            [target] {
                if (target)
                    reviewAuthorizationUpgrade(target);
            },
            {.icon = symbolIcon(Symbol::Check)});
        upgrade->setObjectName(QStringLiteral("overview-upgrade"));
        auto* row = new QHBoxLayout;
        row->addWidget(upgrade);
        row->addStretch(1);
        layout->addLayout(row);
    }
    auto* shortcuts = new QWidget;
    auto* shortcutFlow = new FlowLayout(8, 8, shortcuts);
    const std::pair<const char*, const char*> moves[] = {{"Manage members", "Members"},
                                                          {"Inspect access", "Access"},
                                                          {"Review incidents", "Incidents"},
                                                          {"Check recovery", "Recovery"}};
    for (const auto& [label, section] : moves) {
        // Copied into a QString that the handler captures by value, because the handler runs long
        // after this loop has ended.
        const QString name = QString::fromLatin1(section);
        shortcutFlow->addWidget(ManagementBlocks::action(state, QString::fromLatin1(label), [target, name] {
            if (target)
                target->move(name);
        }));
    }
    layout->addWidget(ManagementBlocks::card(
        QStringLiteral("Security operations"), {shortcuts},
        QStringLiteral("Administration does not grant password access. Item titles appear only when this client can "
                       "already decrypt them.")));
    auto* notice = new Notice(QStringLiteral("Suspension stops new organization sessions. Copies already downloaded remain "
                                             "exposed. Vault key rotation and replacement of real passwords or API tokens "
                                             "are tracked separately."),
                              QColor::fromRgba(kAmber), page);
    notice->setObjectName(QStringLiteral("overview-notice"));
    layout->addWidget(notice);
    layout->addStretch(1);
    return page;
}

// Fetches the preview, turns it into form fields and readable paragraphs, and signs through `run`
// after confirmation. The preview is fetched outside `run`, so this method reports its failures
// itself.
QCoro::Task<> reviewAuthorizationUpgrade(State* state)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    OrganizationConnections* connections = &state->manager();
    OrganizationAccess* access = &state->org();
    JsonObject preview;
    QList<AdminField> fields;
    QStringList paragraphs;
    try {
        QCoro::Task<JsonObject> previewing = OrganizationAuthority::authorizationUpgradePreview(*connections, access);
        preview = co_await std::move(previewing);
        // The state may be gone or the session ended once the preview arrives. In either case
        // nothing is shown.
        if (!self || !self->sessionAlive())
            co_return;
        const QList<JsonObject> grants = managementRows(preview.value(QStringLiteral("grants")));
        QStringList recipients;
        for (const JsonObject& grant : grants) {
            const QString recipient = textOf(grant.value(QStringLiteral("recipientId")));
            // One confirmation field per recipient, since the field key is built from the
            // recipient's ID and must be unique. Two grants to A and one to B give two fields, but
            // three paragraphs below.
            if (recipients.contains(recipient))
                continue;
            recipients.append(recipient);
            fields.append(AdminField::identity(QStringLiteral("recipient/") + recipient,
                                               QStringLiteral("Legacy access recipient"),
                                               {{recipient, self->memberName(JsonValue(recipient))}}));
        }
        // Offered when a single active owner remains in a non-personal organization, and off by
        // default. The key must match the one signUpgrade reads.
        if (access->activeOwners.size() == 1 && !access->personal())
            fields.append(AdminField::flag(QStringLiteral("emergencyRecovery"),
                                           QStringLiteral("Authorize appointing one replacement owner if this legacy "
                                                          "organization has lost its required owner quorum"),
                                           false));
        paragraphs.append(QStringLiteral(
            "This checkpoint preserves signed legacy decisions. Uncheckpointed active legacy grants are revoked because "
            "their reported state cannot prove that no revocation was withheld. Reissue sharing to those recipients "
            "afterward; affected keys must rotate. New approvals require exact action binding."));
        const JsonValue transfers = preview.value(QStringLiteral("custodyTransfers"));
        if (transfers.isList() && !transfers.toList().isEmpty())
            paragraphs.append(OrganizationAuthority::upgradeCustodyMessage(transfers.toList()));
        if (grants.isEmpty())
            paragraphs.append(QStringLiteral("No legacy grants need approval."));
        // Spells out each grant with names and raw IDs, because names alone may not tell two
        // identities apart.
        for (const JsonObject& grant : grants) {
            const QString resource = textOf(grant.value(QStringLiteral("resourceId")));
            const JsonValue recipient = grant.value(QStringLiteral("recipientId"));
            const JsonValue sender = grant.value(QStringLiteral("senderId"));
            paragraphs.append(QStringList{
                self->resourceName(resource) + QStringLiteral(" (") + resource + QStringLiteral(") → ") +
                    self->memberName(recipient),
                QStringLiteral("Identity ID: ") + textOf(recipient),
                QStringLiteral("Granted by: ") + self->memberName(sender),
                QStringLiteral("Sender Identity ID: ") + textOf(sender),
                QStringLiteral("Rights: ") + textForm(grant.value(QStringLiteral("rights"))) + QStringLiteral(" · ") +
                    textOf(grant.value(QStringLiteral("state"))),
                QStringLiteral("Grant: ") + textOf(grant.value(QStringLiteral("id"))),
                QStringLiteral("Proof hash: ") + textOf(grant.value(QStringLiteral("proofHash")))}
                                  .join(QLatin1Char('\n')));
        }
    } catch (const std::exception& failure) {
        const QString text = managementFailureText(failure);
        // An error is drawn only while the page and its session still exist; after that the
        // message is dropped. Either way the flow ends before a form opens.
        if (self && self->sessionAlive())
            self->redraw([&] { self->error = text; });
        co_return;
    }
    AdminFormOptions options;
    options.confirm = QStringLiteral("Sign reviewed checkpoint");
    options.description = paragraphs.join(QStringLiteral("\n\n"));
    QCoro::Task<std::optional<JsonObject>> asked = self->form(QStringLiteral("Review authorization upgrade"), fields, options);
    const std::optional<JsonObject> answer = co_await std::move(asked);
    // No answer means the form was not confirmed, so nothing is signed.
    if (!answer || !self)
        co_return;
    JsonObject given = *answer;
    // The lambda is not a coroutine itself: it copies its captures into signUpgrade's parameters,
    // so the signing continues to own its data even after the lambda is destroyed.
    QCoro::Task<> ran = self->run([self, preview, given]() { return signUpgrade(self, preview, given); });
    co_await std::move(ran);
}

// Returns null when nothing is pending, so a caller must test the result before adding it to a
// layout. Entries that are not objects get no card.
QWidget* pendingExclusions(State& state)
{
    const JsonArray pending = OrganizationSecurity::pendingExclusions(state.org());
    if (pending.isEmpty())
        return nullptr;
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("pending-exclusions"));
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    for (const JsonValue& entry : pending)
        if (entry.isObject())
            layout->addWidget(exclusionCard(state, entry.toObject()));
    return column;
}

// Confirms a retry or a withdrawal for one request, then settles it through `run`. The exclusion
// is taken by value because it is needed again after the form closes.
QCoro::Task<> reviewPendingExclusion(State* state, JsonObject exclusion, bool withdraw)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    const QString identityId = textOf(exclusion.value(QStringLiteral("data"))[QStringLiteral("identityId")]);
    // Offers just the affected identity as a choice; the answer later feeds the consent check and,
    // for a withdrawal, the call itself.
    QList<AdminField> fields{AdminField::identity(QStringLiteral("identity"), QStringLiteral("Affected member"),
                                                  {{identityId, state->memberName(JsonValue(identityId))}})};
    if (withdraw) {
        AdminTextOptions reason;
        reason.maxLength = 500;
        fields.append(AdminField::text(QStringLiteral("reason"), QStringLiteral("Reason for withdrawal"), reason));
    }
    AdminFormOptions options;
    options.description =
        textOf(exclusion.value(QStringLiteral("op"))) + QStringLiteral("\nIdentity ID: ") + identityId +
        QStringLiteral("\nProof: ") + textOf(exclusion.value(QStringLiteral("proofHash"))) + QLatin1Char('\n') +
        (withdraw ? QStringLiteral("Withdrawal is allowed only after verified history advances beyond this request’s "
                                   "signed position without applying it. The original signed request and local "
                                   "withdrawal receipt are retained.")
                  : QStringLiteral("The same restriction will be signed against the current authorization history."));
    options.confirm = withdraw ? QStringLiteral("Withdraw request") : QStringLiteral("Retry request");
    // A retry signs again and needs a fresh authenticator code; a withdrawal asks for a reason of
    // up to 500 characters instead.
    options.mfa = !withdraw;
    const QString title =
        withdraw ? QStringLiteral("Withdraw local containment request") : QStringLiteral("Retry signed containment request");
    QCoro::Task<std::optional<JsonObject>> asked = state->form(title, fields, options);
    const std::optional<JsonObject> answer = co_await std::move(asked);
    if (!answer || !self)
        co_return;
    JsonObject given = *answer;
    QCoro::Task<> ran =
        self->run([self, exclusion, withdraw, given]() { return settleExclusion(self, exclusion, withdraw, given); });
    co_await std::move(ran);
}

// Registers the page under its section name. The pending cards are not part of overviewPage; they
// are handed over as a separate function for another part of the console to place.
void installOverviewSections(ManagementSections& sections)
{
    sections.pages.insert(QStringLiteral("Overview"), &overviewPage);
    sections.pendingExclusions = &pendingExclusions;
}

}  // namespace quorvane
