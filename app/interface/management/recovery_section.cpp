/*
 * Draws the console page on recovery custody of encryption keys and carries out the actions its
 * buttons start. The page is built from the report held in the page state, one card for each
 * concern, and the button actions are coroutines that may outlive the page. An action first
 * collects its exact target, asks for confirmation in a dialog where one is needed, and then
 * either runs a signing step through the state's run or hands a statement to signChange. Because
 * dialogs suspend the action, the page pointer is tested again after each of them. The same
 * actions are registered for approved requests and for new proposals, so a target has the same
 * fields on either route.
 */
#include "app/interface/management/recovery_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/core/domain.h"
#include "app/interface/design.h"
#include "app/interface/management/governance_actions.h"
#include "app/interface/management/incidents_section.h"
#include "app/interface/management/management_page.h"
#include "app/interface/management/management_sections.h"
#include "app/interface/management/section_parts.h"
#include "app/interface/pages/flow_layout.h"
#include "app/interface/record_icons.h"
#include "app/organization/authority/authority_journal.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rotation/recovery_custodians.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rotation/share_offers.h"
#include "app/organization/rules/local_exclusions.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/sharing/recovery_readiness.h"
#include "base/errors.h"

namespace quorvane {

namespace {

using State = OrganizationManagementPageState;
using SectionParts::fail;
using SectionParts::line;
const auto shown = &SectionParts::text;

// These names serve both as keys in the reported rows and statements and as field ids in the
// dialogs. An answer is therefore read with the same constant that created its field, and changing
// one of the strings changes the signed data as well as the form.
const QString kIdentityId = QStringLiteral("identityId");
const QString kResourceId = QStringLiteral("resourceId");
const QString kRecipientId = QStringLiteral("recipientId");
const QString kApprovalId = QStringLiteral("approvalId");
const QString kConfirmed = QStringLiteral("confirmed");

// The identity this device uses in the open organization. Offers are compared with it to decide
// who may accept, and enrollment uses it both to find the boundaries this identity holds and to
// leave the user out of the candidates.
QString viewer(const State& state)
{
    return OrganizationSharing::identityId(state.manager(), state.org());
}

// Matches one right literally, with no ranking between rights: a grant listing just "owner" does
// not count as holding "recovery", which is why a caller that accepts either asks twice. A missing
// or non-list value means no rights.
bool holdsRight(const JsonObject& grant, const QString& right)
{
    const JsonValue rights = grant.value(QStringLiteral("rights"));
    return rights.isList() && rights.toList().contains(JsonValue(right));
}

// Read in place: the report lists every grant of the organization, and the page is drawn anew at
// each change.
QList<JsonObject> custodyOffers(const State& state)
{
    // Entries that are not objects are skipped, and a report without a grant list gives an empty
    // result, which the offers card shows as no custodians enrolled. The state of a grant is not
    // looked at here, so ended offers are returned too.
    QList<JsonObject> offers;
    const JsonValue grants = state.report.value(QStringLiteral("grants"));
    if (grants.isList())
        for (const JsonValue& grant : grants.toList())
            if (grant.isObject() && holdsRight(grant.toObject(), QStringLiteral("recovery")))
                offers.append(grant.toObject());
    return offers;
}

// Root groups and restricted groups: the items that hold their own key.
QList<JsonObject> boundaries(const State& state)
{
    // Keeps the order of the report, which becomes the order of the group choices in the dialogs.
    // The copies stay usable while a dialog is open, even if the report is replaced in the
    // meantime.
    QList<JsonObject> found;
    const JsonValue resources = state.report.value(QStringLiteral("resources"));
    if (resources.isList())
        for (const JsonValue& resource : resources.toList())
            if (resource.isObject() && OrganizationSecurity::encryptionBoundary(resource))
                found.append(resource.toObject());
    return found;
}

// Finds an offer that was prepared but not finished by looking at the share stored in the
// organization's rotation job. A job without a share, or whose share lacks the recovery right, is
// some other work and gives none. The share is returned as a copy, so the caller does not depend
// on the job staying in place.
std::optional<JsonObject> preparedRecoveryOffer(const State& state)
{
    const JsonObject* job = OrganizationRotation::rotationJob(state.org());
    if (!job)
        return std::nullopt;
    const JsonValue share = job->value(QStringLiteral("share"));
    if (!share.isObject() || !holdsRight(share.toObject(), QStringLiteral("recovery")))
        return std::nullopt;
    return share.toObject();
}

// An id handed in by the caller wins, since the dialog then had no field for it. Otherwise the
// typed text is trimmed, so an entry of blanks ends up empty and callers treat it as no approval.
QString approvalOf(const JsonObject& answer, const std::optional<QString>& given)
{
    if (given)
        return *given;
    return answer.value(kApprovalId).textOr().trimmed();
}

// Optional because the dialog cannot tell whether this action needs an approval: leaving it blank
// sends the action without one. Callers add it only when they were not given an id already.
AdminField approvalField()
{
    return AdminField::text(kApprovalId, QStringLiteral("Approved request ID (if required)"), {.required = false});
}

// Opens a dialog whose flag "confirmed" must be ticked: the answer, or none when it was cancelled
// or the flag was left off (then `refusal` is the console's error and nothing is signed).
QCoro::Task<std::optional<JsonObject>> acknowledged(QPointer<State> self, QString title, QList<AdminField> fields,
                                                    AdminFormOptions options, QString refusal)
{
    // The fields passed in must include the "confirmed" flag, otherwise the check below refuses
    // each answer. The pointer is taken by value as a QPointer because the page may be destroyed
    // while the user still has the dialog open.
    QCoro::Task<std::optional<JsonObject>> asked = self->form(std::move(title), std::move(fields), std::move(options));
    std::optional<JsonObject> answer = co_await std::move(asked);
    // This test has to come before the flag is read: with the page gone there is nowhere to report
    // a refusal. Cancelling is silent, while an unticked flag leaves an error; the caller gets
    // none in both cases and simply stops.
    if (!answer || !self)
        co_return std::nullopt;
    if (answer->value(kConfirmed) != JsonValue(true)) {
        fail(*self, refusal);
        co_return std::nullopt;
    }
    co_return answer;
}

// --- The signing steps --------------------------------------------------------------------------------

QCoro::Task<> offerStep(QPointer<State> state, QString resourceId, QString recipientId, std::optional<QString> approvalId,
                        QString code, IdentityConsent consent, bool requireVerification)
{
    // Keeps the interface object in the coroutine's own frame, so that it lives through the await
    // that follows.
    OrganizationManagementApi api = state->api();
    // The consent is validated before any key is handed over. If validation throws, the function
    // ends here and no custodian is provisioned.
    co_await api.validateIdentityConsent(consent);
    // The await may have outlasted the page, and the next call needs its manager and organization.
    // Throwing instead of returning keeps an interrupted offer from looking like a completed one.
    if (!state)
        throw StateError(QStringLiteral("Organization locked during operation"));
    co_await OrganizationSecurity::provisionRecoveryCustodian(state->manager(), &state->org(), resourceId, recipientId,
                                                              approvalId, code, requireVerification);
}

// Started by acceptCustody through the state's run. It needs no code or consent argument, because
// accepting is called with the grant id alone.
QCoro::Task<> acceptStep(QPointer<State> state, QString grantId)
{
    OrganizationManagementApi api = state->api();
    co_await api.acceptRecovery(grantId);
}

// Takes the code typed in the revocation dialog. The grant is named by id only; the names and ids
// shown to the user beforehand play no part in the call.
QCoro::Task<> revokeStep(QPointer<State> state, QString grantId, QString code)
{
    co_await OrganizationSharing::revokeShare(state->manager(), &state->org(), grantId, code);
}

// Tests the keys of this client and stores the outcome in the page state, from which readinessCard
// draws it. If the page vanished during the test the results are dropped, since they matter to
// nothing else.
QCoro::Task<> readinessStep(QPointer<State> state)
{
    QCoro::Task<JsonArray> tested = OrganizationSecurity::testRecoveryReadiness(state->manager(), &state->org());
    const JsonArray results = co_await std::move(tested);
    if (!state)
        co_return;
    // Rows and flag change together inside the redraw, so the page is not drawn with one but not
    // the other. The flag is set even for an empty result: that is how the card can say that there
    // was nothing to test, as opposed to no test having been run.
    state->redraw([&] {
        state->readinessResults = managementRows(results);
        state->readinessTested = true;
    });
}

// Wraps a target for approval by another owner. The operation is the one to be carried out later,
// not the act of proposing, and it must equal a key registered under approvedActions in
// installRecoverySection for the section to execute it. Each call draws a new id, so proposing the
// same target twice gives two separate proposals.
JsonObject proposal(const State& state, const QString& operation, const JsonObject& target)
{
    return JsonObject{{QStringLiteral("id"), newId()},
                      {QStringLiteral("operation"), operation},
                      {QStringLiteral("targetData"), target},
                      {QStringLiteral("expiresAt"), SectionParts::proposalExpiry(state)}};
}

// Expects the statement form made by recoveryOwnershipTarget, with "identityId" and
// "baseRevision", not a reported row. The full ids stand beside the readable names because names
// alone need not tell two members or items apart. `last` is the closing sentence, which differs
// between restoring and proposing.
QString ownershipDescription(const State& state, const JsonObject& target, const QString& last)
{
    const JsonValue identity = target.value(kIdentityId);
    return state.resourceName(target.value(kResourceId).textOr()) + QStringLiteral("\nCurrent custodian: ") +
           state.memberName(identity) + QStringLiteral("\nIdentity: ") + shown(identity) + QStringLiteral("\nItem: ") +
           shown(target.value(kResourceId)) + QStringLiteral("\nKey version: ") + shown(target.value(QStringLiteral("epoch"))) +
           QStringLiteral(" · revision: ") + shown(target.value(QStringLiteral("baseRevision"))) + QLatin1Char('\n') + last;
}

// --- Drawing ------------------------------------------------------------------------------------------

QWidget* coverageCard(State& state)
{
    // The target comes from the policy and is at least 1, so a boundary with no recovery custodian
    // is shown as short even where the policy sets nothing.
    const int target = ManagementRecovery::recoveryTarget(state);
    QList<QWidget*> children{ManagementBlocks::caption(
        QStringLiteral("This server reports accepted custodians against a target of ") + QString::number(target) +
        QStringLiteral(" per boundary. Acceptance alone does not prove their devices currently hold usable keys; each "
                       "custodian must run the local decryption test."))};
    const QList<JsonObject> health = state.rows(QStringLiteral("recoveryHealth"));
    // An empty report still tells the user what to aim for. The ending follows the number: a
    // target of 1 gives "custodian", a target of 3 gives "custodians".
    if (health.isEmpty())
        children.append(line(QStringLiteral("No recovery coverage reported. Enroll at least ") + QString::number(target) +
                                 QStringLiteral(" independent recovery custodian") +
                                 (target == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" per encryption boundary."),
                             TextStyle::Body));
    for (const JsonObject& row : health) {
        // The list of names doubles as the count of accepted custodians used for the tag further
        // down. A value that is not a list leaves it empty and so counts as zero.
        const JsonValue custodians = row.value(QStringLiteral("recoveryCustodians"));
        QStringList names;
        if (custodians.isList())
            for (const JsonValue& custodian : custodians.toList())
                names.append(state.memberName(custodian));
        auto* entry = new QWidget;
        entry->setObjectName(QStringLiteral("recovery-coverage-") + shown(row.value(kResourceId)));
        auto* layout = new QVBoxLayout(entry);
        layout->setContentsMargins(0, 4, 0, 4);
        layout->setSpacing(4);
        layout->addWidget(line(state.resourceName(shown(row.value(kResourceId))), TextStyle::TitleMedium));
        layout->addWidget(SectionParts::selectable(
            shown(row.value(kResourceId)) + QStringLiteral("\nPrimary custodian: ") + shown(row.value(QStringLiteral("custodianId"))) +
            QStringLiteral(" (") +
            (row.value(QStringLiteral("custodianAvailable")) == JsonValue(true) ? QStringLiteral("available")
                                                                                 : QStringLiteral("unavailable")) +
            QStringLiteral(")\nRecovery custodians: ") + names.join(QStringLiteral(", ")) +
            QStringLiteral("\nPending offers: ") + QString::number(row.value(QStringLiteral("pendingRecovery")).integerOr(0))));
        // Only the listed recovery custodians count towards the target; pending offers and the
        // availability of the primary custodian do not. With a target of 2, one custodian and
        // three pending offers still give "Needs attention", and a second custodian turns the tag
        // to "Accepted coverage".
        const bool short_ = names.size() < target;
        auto* tag = new Tag(short_ ? QStringLiteral("Needs attention") : QStringLiteral("Accepted coverage"),
                            QColor::fromRgba(short_ ? kAmber : kJade));
        tag->setObjectName(QStringLiteral("recovery-coverage-tag"));
        layout->addWidget(tag, 0, Qt::AlignLeft);
        children.append(entry);
    }
    QWidget* card = ManagementBlocks::card(QStringLiteral("Recovery coverage"), children);
    card->setObjectName(QStringLiteral("recovery-coverage"));
    return card;
}

// Expects rows from recoveryOwnershipTargets, which carry the added "id" key read here. The page
// calls it only with a non-empty list, so the card has no text for the empty case.
QWidget* ownershipCard(State& state, const QList<JsonObject>& targets)
{
    QPointer<State> self(&state);
    QList<QWidget*> children{ManagementBlocks::caption(
        QStringLiteral("A successful recovery takeover preserves decryption access. An organization owner can "
                       "explicitly restore full resource management to the proven current custodian."))};
    for (const JsonObject& target : targets) {
        const JsonValue custodian = target.value(QStringLiteral("custodianId"));
        children.append(line(state.resourceName(shown(target.value(QStringLiteral("id")))), TextStyle::TitleMedium));
        children.append(SectionParts::selectable(
            QStringLiteral("Current custodian: ") + state.memberName(custodian) + QStringLiteral("\nIdentity: ") +
            shown(custodian) + QStringLiteral("\nItem: ") + shown(target.value(QStringLiteral("id"))) +
            QStringLiteral(" · key version ") + shown(target.value(QStringLiteral("epoch"))) + QStringLiteral(" · revision ") +
            shown(target.value(QStringLiteral("revision")))));
        // The target is fixed when the card is drawn. A click therefore signs for the custodian,
        // key version and revision that the user sees on this card, not for whatever a later
        // report may contain.
        const JsonObject data = ManagementRecovery::recoveryOwnershipTarget(state, target);
        children.append(ManagementBlocks::action(
            state, QStringLiteral("Restore resource ownership"),
            [self, data] { ManagementRecovery::restoreRecoveryOwnership(self.data(), data); },
            {.enabled = state.owner()}));
    }
    QWidget* card = ManagementBlocks::card(QStringLiteral("Ownership after recovery"), children);
    card->setObjectName(QStringLiteral("recovery-ownership"));
    return card;
}

// Lists the recovery grants in every state, with buttons that depend on both the state of the
// offer and the viewer. An owner who is also the recipient of a pending offer gets both buttons;
// an ordinary member looking at someone else's offer gets none.
QWidget* offersCard(State& state)
{
    QPointer<State> self(&state);
    const QString me = viewer(state);
    const bool owner = state.owner();
    QList<QWidget*> children;
    const QList<JsonObject> offers = custodyOffers(state);
    if (offers.isEmpty())
        children.append(line(QStringLiteral("No recovery custodians enrolled."), TextStyle::Body));
    for (const JsonObject& offer : offers) {
        const QString grantId = shown(offer.value(QStringLiteral("id")));
        const QString offerState = offer.value(QStringLiteral("state")).textOr();
        auto* entry = new QWidget;
        entry->setObjectName(QStringLiteral("recovery-offer-") + grantId);
        auto* layout = new QVBoxLayout(entry);
        layout->setContentsMargins(0, 4, 0, 4);
        layout->setSpacing(4);
        layout->addWidget(line(state.resourceName(shown(offer.value(kResourceId))) + QStringLiteral(" → ") +
                                   state.memberName(offer.value(kRecipientId)),
                               TextStyle::TitleMedium));
        layout->addWidget(SectionParts::selectable(QStringLiteral("Recipient: ") + shown(offer.value(kRecipientId)) +
                                                   QStringLiteral("\nGrant: ") + grantId));
        layout->addWidget(line(offerState + QStringLiteral(" · key version ") + shown(offer.value(QStringLiteral("epoch"))),
                               TextStyle::Small));
        auto* buttons = new QWidget(entry);
        auto* row = new QHBoxLayout(buttons);
        row->setContentsMargins(0, 0, 0, 0);
        // Custody is taken on by the recipient in person, so not even an owner can accept for
        // someone else. Once the state has moved on from pending the button disappears.
        if (offerState == QLatin1String("pending") && offer.value(kRecipientId) == JsonValue(me))
            row->addWidget(ManagementBlocks::action(state, QStringLiteral("Accept custody"), [self, grantId] {
                ManagementRecovery::acceptCustody(self.data(), grantId);
            }));
        // Revoking makes sense both before and after acceptance. In any other state, including a
        // missing one, which reads as empty text, there is nothing left to withdraw. The whole
        // offer is captured because the dialog also shows its recipient and item.
        if (owner && (offerState == QLatin1String("pending") || offerState == QLatin1String("accepted")))
            row->addWidget(ManagementBlocks::action(state, QStringLiteral("Revoke custody"), [self, offer] {
                ManagementRecovery::revokeRecovery(self.data(), offer);
            }));
        row->addStretch(1);
        layout->addWidget(buttons);
        children.append(entry);
    }
    QWidget* card = ManagementBlocks::card(QStringLiteral("Recovery custody offers"), children);
    card->setObjectName(QStringLiteral("recovery-offers"));
    return card;
}

// The page adds this card only after a test has been run, so an empty list here means that the
// test found no accepted offers for this identity.
QWidget* readinessCard(State& state)
{
    QList<QWidget*> children;
    if (state.readinessResults.isEmpty())
        children.append(line(QStringLiteral("This identity has no accepted recovery offers to test. Accept a recovery "
                                            "invitation first."),
                             TextStyle::Body));
    for (const JsonObject& result : state.readinessResults) {
        // Only an explicit true counts as ready; a row without the value is shown with the warning
        // sign. When it is true, an error text in the same row is ignored.
        const bool ready = result.value(QStringLiteral("ready")) == JsonValue(true);
        auto* entry = new QWidget;
        entry->setObjectName(QStringLiteral("readiness-") + shown(result.value(QStringLiteral("grantId"))));
        auto* row = new QHBoxLayout(entry);
        row->setContentsMargins(0, 2, 0, 2);
        auto* icon = new QLabel(entry);
        icon->setPixmap(symbolIcon(ready ? Symbol::Check : Symbol::Warning, QColor::fromRgba(ready ? kJade : kAmber))
                            .pixmap(18, 18));
        row->addWidget(icon, 0, Qt::AlignTop);
        auto* texts = new QWidget(entry);
        auto* column = new QVBoxLayout(texts);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(line(state.resourceName(shown(result.value(kResourceId))), TextStyle::TitleMedium));
        // A failed test shows its own reason if it gave one, and the general sentence otherwise,
        // so a failure is not left without an explanation.
        const QString error = result.value(QStringLiteral("error")).textOr();
        QLabel* outcome = line(ready ? QStringLiteral("Authenticated key successfully opened. No plaintext exported.")
                                     : (error.isEmpty() ? QStringLiteral("A usable key is unavailable on this client.") : error),
                               TextStyle::Small);
        outcome->setObjectName(QStringLiteral("readiness-outcome"));
        column->addWidget(outcome);
        row->addWidget(texts, 1);
        children.append(entry);
    }
    QWidget* card = ManagementBlocks::card(QStringLiteral("Decryption readiness on this client"), children);
    card->setObjectName(QStringLiteral("recovery-readiness"));
    return card;
}

}  // namespace

// Connects the section to the console in three ways: the page by its name, the actions that
// execute an approved request, and the actions that start a new proposal. The latter two are
// looked up by operation name, so the keys must match the operations used in the statements below.
void installRecoverySection(ManagementSections& sections)
{
    sections.pages.insert(QStringLiteral("Recovery"), &ManagementRecovery::recoveryPage);
    sections.approvedActions.insert(
        QStringLiteral("organization.custody-reassign"),
        [](OrganizationManagementPageState& state, JsonObject target, QString approvalId) {
            // Handing over both the id and the target skips the two selection dialogs and rules
            // out a second proposal. The user still confirms, and the approved target is what gets
            // signed, with the approval id added.
            return ManagementRecovery::reassignCustody(&state, approvalId, false, target);
        });
    sections.approvedActions.insert(
        QStringLiteral("organization.recovery-ownership"),
        [](OrganizationManagementPageState& state, JsonObject target, QString approvalId) {
            return ManagementRecovery::restoreRecoveryOwnership(&state, target, approvalId);
        });
    sections.approvedActions.insert(
        QStringLiteral("grant.offer"), [](OrganizationManagementPageState& state, JsonObject target, QString approvalId) {
            // Enrollment reads only the resource and the recipient from the approved target.
            // Everything else, such as the code and the consent, comes from the dialog it opens.
            return ManagementRecovery::enrollRecovery(&state, target, approvalId);
        });
    // The approvals card proposes these two; their exact targets come from this section's custody
    // evidence.
    sections.proposalActions.insert(QStringLiteral("organization.custody-reassign"),
                                    [](OrganizationManagementPageState& state) {
                                        // Without a target the user picks the group and the
                                        // keyholder first; the true flag then makes the action end
                                        // in a proposal even if the policy would allow signing
                                        // directly.
                                        return ManagementRecovery::reassignCustody(&state, std::nullopt, true);
                                    });
    sections.proposalActions.insert(QStringLiteral("organization.recovery-ownership"),
                                    [](OrganizationManagementPageState& state) {
                                        return ManagementRecovery::proposeRecoveryOwnership(&state);
                                    });
}

namespace ManagementRecovery {

// Limits the policy's number to 1 to 20: a missing value reads as 0 and becomes 1, 3 stays 3, and
// 50 becomes 20. The limit is applied to the 64-bit value, so the conversion to int cannot
// overflow.
int recoveryTarget(const OrganizationManagementPageState& state)
{
    const JsonValue policy = state.governance.value(QStringLiteral("policy"));
    const qint64 wanted = policy[QStringLiteral("minimumRecoveryCustodians")].integerOr(0);
    return int(std::clamp<qint64>(wanted, 1, 20));
}

// Picks the reported rows that are explicitly marked as open for restored ownership; a missing
// mark excludes the row. The item's id is repeated under "id", the key that ownershipCard, the
// proposal dialog and recoveryOwnershipTarget read.
QList<JsonObject> recoveryOwnershipTargets(const OrganizationManagementPageState& state)
{
    QList<JsonObject> targets;
    for (JsonObject& row : state.rows(QStringLiteral("recoveryHealth")))
        if (row.value(QStringLiteral("recoveryOwnershipAvailable")) == JsonValue(true)) {
            row.insert(QStringLiteral("id"), row.value(kResourceId));
            targets.append(std::move(row));
        }
    return targets;
}

// Turns a row from recoveryOwnershipTargets into the data of a statement, renaming "id" to
// "resourceId", "custodianId" to "identityId" and "revision" to "baseRevision". A row with epoch 4
// and revision 9 gives a target for exactly that key version with base revision 9. The values are
// copied without a check, so the row must be complete.
JsonObject recoveryOwnershipTarget(const OrganizationManagementPageState& state, const JsonObject& target)
{
    return JsonObject{{QStringLiteral("scopeId"), state.org().organizationId},
                      {kResourceId, target.value(QStringLiteral("id"))},
                      {kIdentityId, target.value(QStringLiteral("custodianId"))},
                      {QStringLiteral("epoch"), target.value(QStringLiteral("epoch"))},
                      {QStringLiteral("baseRevision"), target.value(QStringLiteral("revision"))}};
}

// Builds the section afresh from the current state and keeps no widgets between drawings. The
// returned widget has no parent, so the caller has to place it in a layout or otherwise own it.
// The click handlers hold a QPointer, and the actions do nothing when it has become null.
QWidget* recoveryPage(OrganizationManagementPageState& state)
{
    QPointer<State> self(&state);
    const bool owner = state.owner();
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("recovery-section"));
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(new Notice(QStringLiteral("Recovery custodians can decrypt entrusted encryption boundaries and their "
                                                "inheriting contents. This privilege is separate from administration. "
                                                "Enroll and test at least two independent trusted custodians before an "
                                                "incident."),
                                 QColor::fromRgba(kAmber)));
    auto* buttons = new QWidget(column);
    auto* flow = new FlowLayout(8, 8, buttons);
    // The click handler drops the returned task. QCoro starts a task at once and lets it run on
    // without its Task object, so the action continues through its dialogs after the handler has
    // returned.
    flow->addWidget(ManagementBlocks::action(
        state, QStringLiteral("Enroll recovery custodian"), [self] { enrollRecovery(self.data()); },
        {.enabled = owner, .icon = symbolIcon(Symbol::Plus)}));
    flow->addWidget(ManagementBlocks::action(
        state, QStringLiteral("Reassign key custody"), [self] { reassignCustody(self.data()); }, {.enabled = owner}));
    // Not tied to ownership, unlike enrollment and reassignment: a custodian may be an ordinary
    // member and has to be able to test the keys on their own client.
    flow->addWidget(ManagementBlocks::action(state, QStringLiteral("Test this client’s recovery keys"),
                                             [self] { testReadiness(self.data()); }, {.icon = symbolIcon(Symbol::Key)}));
    flow->addWidget(ManagementBlocks::action(state, QStringLiteral("Process pending rotations"),
                                             [self] { ManagementIncidents::runRotations(self.data()); },
                                             {.icon = symbolIcon(Symbol::Sync)}));
    layout->addWidget(buttons);
    // An unfinished offer is shown near the top so that it can be completed with the same
    // recipient and boundary. Its share is passed on as the target, which fixes both values in the
    // dialog.
    if (const std::optional<JsonObject> prepared = preparedRecoveryOffer(state)) {
        const JsonObject share = *prepared;
        const JsonValue approval = share.value(kApprovalId);
        QWidget* card = ManagementBlocks::card(
            QStringLiteral("Prepared recovery offer needs completion"),
            {ManagementBlocks::caption(QStringLiteral("The encrypted offer is prepared. Confirm fresh MFA to resume this "
                                                      "exact recipient and boundary.")),
             ManagementBlocks::action(
                 state, QStringLiteral("Resume recovery offer"),
                 [self, share, approval] {
                     // An approval id stored with the share is reused. If there is none, passing
                     // no id makes enrollRecovery show the approval field, so the user can still
                     // enter one.
                     enrollRecovery(self.data(), share,
                                    approval.isText() ? std::optional<QString>(approval.toText()) : std::nullopt);
                 },
                 {.enabled = owner})});
        card->setObjectName(QStringLiteral("recovery-prepared"));
        layout->addWidget(card);
    }
    layout->addWidget(coverageCard(state));
    const QList<JsonObject> targets = recoveryOwnershipTargets(state);
    // The ownership card appears only while some takeover is waiting for it, and the readiness
    // card further down only after a test. The coverage and offers cards are always there and have
    // their own text for the empty case.
    if (!targets.isEmpty())
        layout->addWidget(ownershipCard(state, targets));
    layout->addWidget(offersCard(state));
    if (state.readinessTested)
        layout->addWidget(readinessCard(state));
    layout->addStretch(1);
    return column;
}

// Offers custody of one boundary to one member. With a target the resource and recipient are fixed
// by an approval or a prepared offer; without one the user chooses both. The parameters are taken
// by value because the coroutine goes on after the caller's objects may be gone.
QCoro::Task<> enrollRecovery(OrganizationManagementPageState* state, std::optional<JsonObject> target,
                             std::optional<QString> approvalId)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    const QString me = viewer(*self);
    // Only boundaries whose current custodian is this identity can be offered, since this client
    // must have the key in order to pass it on. Being an owner of the organization is not enough.
    AdminOptions held;
    for (const JsonObject& boundary : boundaries(*self)) {
        const QString id = boundary.value(QStringLiteral("id")).textOr();
        if (OrganizationSecurity::currentCustodian(self->org(), id) == me)
            held.append({id, self->resourceName(id)});
    }
    AdminOptions candidates;
    for (const JsonObject& member : self->members()) {
        const QString id = member.value(kIdentityId).textOr();
        if (managementMemberStatus(member) == QLatin1String("active") && id != me)
            candidates.append({id, self->memberName(JsonValue(id))});
    }
    // Applies to approved targets as well: they too need a boundary held here and another active
    // member. Past this point both lists have an entry, which the default choice taken from
    // held.first() relies on.
    if (held.isEmpty() || candidates.isEmpty()) {
        fail(*self, QStringLiteral("Recovery enrollment needs a boundary whose current key custodian is this identity "
                                   "and another active recipient. Organization administration alone does not provide "
                                   "its keys."));
        co_return;
    }
    QList<AdminField> fields;
    AdminFormOptions options;
    options.confirm = QStringLiteral("Offer custody");
    if (target) {
        // Narrows the candidates to the approved recipient, so the dialog offers no one else. The
        // list stays empty if that person is no longer an active member.
        AdminOptions approved;
        const QString recipient = target->value(kRecipientId).textOr();
        for (const auto& candidate : candidates)
            if (candidate.first == recipient)
                approved.append(candidate);
        fields.append(AdminField::identity(kRecipientId, QStringLiteral("Approved custodian"), approved));
        options.description = QStringLiteral("Approved exact target:\n") + target->value(kResourceId).textOr() +
                              QLatin1Char('\n') + recipient +
                              QStringLiteral("\nThis custodian receives decryption access to the boundary and inheriting "
                                             "contents.");
    } else {
        fields.append(AdminField::choice(kResourceId, QStringLiteral("Encryption boundary group"), held.first().first, held));
        fields.append(AdminField::identity(kRecipientId, QStringLiteral("Custodian"), candidates));
        options.description = QStringLiteral("Verify the recipient’s full Identity ID. The custodian can decrypt this "
                                             "group and inheriting descendants, and must accept and test recovery on "
                                             "their client.");
    }
    if (!approvalId)
        fields.append(approvalField());
    fields.append(AdminField::flag(kConfirmed, QStringLiteral("I authorize this custodian to hold decryption keys"), false));
    QCoro::Task<std::optional<JsonObject>> asked =
        acknowledged(self, QStringLiteral("Offer recovery custody"), fields, options,
                     QStringLiteral("Recovery decryption access must be explicitly acknowledged."));
    const std::optional<JsonObject> answer = co_await std::move(asked);
    if (!answer || !self)
        co_return;
    // With a target, the resource and the recipient are taken from it and not from the answer, so
    // nothing entered in the dialog can move an approved offer to another group or person.
    const QString resourceId = target ? target->value(kResourceId).textOr() : answer->value(kResourceId).textOr();
    const QString recipientId = target ? target->value(kRecipientId).textOr() : answer->value(kRecipientId).textOr();
    // An owner-verified recipient must still be the verified person when the offer is delivered.
    const bool requireVerification = self->org().verifiedMembers.contains(answer->value(kRecipientId).textOr());
    const QString approval = approvalOf(*answer, approvalId);
    // An empty id becomes no id at all, so that the provisioning call can tell "no approval given"
    // from an approval.
    const std::optional<QString> approvalGiven = approval.isEmpty() ? std::nullopt : std::optional<QString>(approval);
    const QString code = answer->value(QStringLiteral("code")).textOr();
    const IdentityConsent consent = SectionParts::consentOf(*answer);
    // The lambda is not a coroutine itself; it passes its captures by value to offerStep, whose
    // frame keeps its own copies. Turning it into a coroutine would leave the captures tied to the
    // lifetime of the lambda.
    QCoro::Task<> guarded = self->run([self, resourceId, recipientId, approvalGiven, code, consent, requireVerification] {
        return offerStep(self, resourceId, recipientId, approvalGiven, code, consent, requireVerification);
    });
    co_await std::move(guarded);
}

// Asks for confirmation and then revokes by grant id. No flag has to be ticked here, because this
// takes decryption access away and does not hand it out. The offer is a copy, so a redraw during
// the dialog does not affect it.
QCoro::Task<> revokeRecovery(OrganizationManagementPageState* state, JsonObject offer)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    const JsonValue recipient = offer.value(kRecipientId);
    AdminFormOptions options;
    options.confirm = QStringLiteral("Revoke custody");
    options.description = self->memberName(recipient) + QLatin1Char('\n') + shown(recipient) + QLatin1Char('\n') +
                          self->resourceName(shown(offer.value(kResourceId))) +
                          QStringLiteral("\nAffected keys must rotate after revocation.");
    // The field list is empty, so the dialog shows the description and what the form adds by
    // itself, from which the code is read below.
    QCoro::Task<std::optional<JsonObject>> asked = self->form(QStringLiteral("Revoke recovery custody"), {}, options);
    const std::optional<JsonObject> answer = co_await std::move(asked);
    if (!answer || !self)
        co_return;
    const QString grantId = shown(offer.value(QStringLiteral("id")));
    const QString code = answer->value(QStringLiteral("code")).textOr();
    QCoro::Task<> guarded = self->run([self, grantId, code] { return revokeStep(self, grantId, code); });
    co_await std::move(guarded);
}

// Accepts at once, without a dialog, since the button is shown only to the recipient of a pending
// offer.
QCoro::Task<> acceptCustody(OrganizationManagementPageState* state, QString grantId)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    QCoro::Task<> guarded = self->run([self, grantId] { return acceptStep(self, grantId); });
    co_await std::move(guarded);
}

QCoro::Task<> testReadiness(OrganizationManagementPageState* state)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    QCoro::Task<> guarded = self->run([self] { return readinessStep(self); }, false);
    co_await std::move(guarded);
}

// Covers three cases. Without arguments the user picks a group and a keyholder, and the policy
// decides between signing and proposing. With proposeOnly the same selection ends in a proposal.
// With an approval id and a target the selection is skipped and the approved target is signed.
QCoro::Task<> reassignCustody(OrganizationManagementPageState* state, std::optional<QString> approvalId, bool proposeOnly,
                              std::optional<JsonObject> target)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    if (!target) {
        const QList<JsonObject> groups = boundaries(*self);
        if (groups.isEmpty()) {
            fail(*self, QStringLiteral("No encryption boundaries are available."));
            co_return;
        }
        AdminOptions choices;
        for (const JsonObject& group : groups)
            choices.append({group.value(QStringLiteral("id")).textOr(), self->resourceName(group.value(QStringLiteral("id")).textOr())});
        AdminFormOptions chooseOptions;
        chooseOptions.confirm = QStringLiteral("Choose recipient");
        // The two selection dialogs sign nothing, so they do not ask for MFA. The code is
        // requested once, in the final dialog that shows the complete target.
        chooseOptions.mfa = false;
        QCoro::Task<std::optional<JsonObject>> chosenForm = self->form(
            QStringLiteral("Choose custody boundary"),
            {AdminField::choice(kResourceId, QStringLiteral("Group"), choices.first().first, choices)}, chooseOptions);
        const std::optional<JsonObject> chosen = co_await std::move(chosenForm);
        if (!chosen || !self)
            co_return;
        // Looks the choice up in the list copied before the dialog opened. Key version and
        // revision thus belong to the group as it was offered, even if a new report has arrived
        // since.
        JsonObject boundary;
        for (const JsonObject& group : groups)
            if (group.value(QStringLiteral("id")) == chosen->value(kResourceId))
                boundary = group;
        const QString boundaryId = boundary.value(QStringLiteral("id")).textOr();
        // Only someone who already holds this key version for good can rotate it afterwards.
        AdminOptions keyholders;
        // A grant must pass every test: this group, accepted, the same key version, no expiry, not
        // held through a team, an owner or recovery right, and an active member. For a group at
        // epoch 4, a grant at epoch 3 is skipped because it opens only the older key. A missing
        // "active" value passes; only an explicit false excludes.
        for (const JsonObject& grant : self->rows(QStringLiteral("grants"))) {
            const QString recipient = grant.value(kRecipientId).textOr();
            if (grant.value(kResourceId) != JsonValue(boundaryId) ||
                grant.value(QStringLiteral("state")) != JsonValue(QStringLiteral("accepted")) ||
                grant.value(QStringLiteral("active")) == JsonValue(false) ||
                grant.value(QStringLiteral("epoch")) != boundary.value(QStringLiteral("epoch")) ||
                !grant.value(QStringLiteral("expiresAt")).isNull() || !grant.value(QStringLiteral("teamId")).isNull() ||
                !(holdsRight(grant, QStringLiteral("owner")) || holdsRight(grant, QStringLiteral("recovery"))) ||
                !OrganizationSecurity::activeOrganizationMember(self->org(), recipient))
                continue;
            // One member can hold two matching grants, for example an owner grant and a recovery
            // grant for the same group. They are to appear once in the choice.
            if (std::none_of(keyholders.cbegin(), keyholders.cend(), [&](const auto& held) { return held.first == recipient; }))
                keyholders.append({recipient, self->memberName(JsonValue(recipient))});
        }
        // Stops here because a reassignment creates no access: without somebody who has the key
        // already, a new custodian could not rotate it.
        if (keyholders.isEmpty()) {
            fail(*self, QStringLiteral("Reassignment needs an active member with accepted, permanent owner or recovery "
                                       "keys for this group. Restore or provision a keyholder first; administration "
                                       "alone cannot reconstruct lost keys."));
            co_return;
        }
        AdminFormOptions holderOptions;
        holderOptions.confirm = QStringLiteral("Review reassignment");
        holderOptions.mfa = false;
        QCoro::Task<std::optional<JsonObject>> holderForm = self->form(
            QStringLiteral("Choose existing keyholder"),
            {AdminField::identity(kIdentityId, QStringLiteral("New custodian"), keyholders)}, holderOptions);
        const std::optional<JsonObject> holder = co_await std::move(holderForm);
        if (!holder || !self)
            co_return;
        // Has the same five fields as recoveryOwnershipTarget, so both kinds of request name the
        // organization, the item, the person, the key version and the revision they were made
        // against.
        target = JsonObject{{QStringLiteral("scopeId"), self->org().organizationId},
                            {kResourceId, boundaryId},
                            {kIdentityId, holder->value(kIdentityId)},
                            {QStringLiteral("epoch"), boundary.value(QStringLiteral("epoch"))},
                            {QStringLiteral("baseRevision"), boundary.value(QStringLiteral("revision"))}};
    }
    // An approval id rules out proposing; otherwise, under a two-person policy, executing an
    // approved request would only create the next proposal. Without an id, either proposeOnly or
    // the policy in the journal is enough. The policy is read after the selection, so a change
    // made meanwhile counts.
    const bool propose =
        !approvalId && (proposeOnly || AuthorityJournal::journalOf(self->org())[QStringLiteral("securityPolicy")]
                                                                               [QStringLiteral("twoPersonApproval")] ==
                                           JsonValue(true));
    const JsonValue identity = target->value(kIdentityId);
    AdminFormOptions options;
    options.confirm = propose ? QStringLiteral("Create proposal") : QStringLiteral("Reassign custody");
    options.description = QStringLiteral("Existing ciphertext stays bound to its original signer. The new custodian must "
                                         "rotate affected keys. This does not create read access or recover keys that "
                                         "nobody holds.\n") +
                          ManagementGovernance::indentedJson(*target);
    // The person is shown as the only option of the field, and the description carries the whole
    // target as JSON. The user thus confirms precisely the data that is signed or proposed next.
    QCoro::Task<std::optional<JsonObject>> asked = acknowledged(
        self, propose ? QStringLiteral("Propose custody reassignment") : QStringLiteral("Reassign key custody"),
        {AdminField::identity(kIdentityId, QStringLiteral("New custodian"), {{shown(identity), self->memberName(identity)}}),
         AdminField::flag(kConfirmed, QStringLiteral("I authorize this existing keyholder to rotate this group and inheriting "
                                                     "contents"),
                          false)},
        options, QStringLiteral("Confirm the exact custodian and boundary first."));
    const std::optional<JsonObject> answer = co_await std::move(asked);
    if (!answer || !self)
        co_return;
    const QString code = answer->value(QStringLiteral("code")).textOr();
    const IdentityConsent consent = SectionParts::consentOf(*answer);
    QString operation = QStringLiteral("organization.custody-reassign");
    JsonObject data = *target;
    std::optional<QString> path = QStringLiteral("/v1/organizations/custody-reassign");
    if (propose) {
        // The order matters: the proposal must record the reassignment as its operation, so it is
        // built before the variable is overwritten with the name of the proposing statement.
        data = proposal(*self, operation, *target);
        operation = QStringLiteral("organization.approval.propose");
        // A proposal does not go to the reassignment path, because nothing is reassigned until it
        // has been approved.
        path.reset();
    } else if (approvalId) {
        // Added to the copy only, after the dialog has shown the target in its plain form. A
        // direct reassignment without an approval carries no such key.
        data.insert(kApprovalId, *approvalId);
    }
    QCoro::Task<> sent = ManagementGovernance::signChange(self.data(), operation, data, code,
                                                            {.mutation = {.path = path, .identityConsent = consent}});
    co_await std::move(sent);
}

// Gives the current custodian the resource permissions that a takeover of the keys alone did not
// bring. The target must already be in statement form: the button passes one made by
// recoveryOwnershipTarget, and the approval route passes the approved one.
QCoro::Task<> restoreRecoveryOwnership(OrganizationManagementPageState* state, JsonObject target,
                                       std::optional<QString> approvalId)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    // Name and identity come from the target, and the field has this one option. The answer's
    // identity is not read later, so the dialog confirms the custodian but cannot replace them.
    const JsonValue identity = target.value(kIdentityId);
    QList<AdminField> fields{
        AdminField::identity(kIdentityId, QStringLiteral("Current custodian"), {{shown(identity), self->memberName(identity)}})};
    if (!approvalId)
        fields.append(approvalField());
    fields.append(AdminField::flag(kConfirmed, QStringLiteral("I authorize full read, edit, delete and share permissions "
                                                              "for this current custodian"),
                                   false));
    AdminFormOptions options;
    options.confirm = QStringLiteral("Restore ownership");
    options.description = ownershipDescription(*self, target,
                                               QStringLiteral("This grants resource owner permissions after the proven "
                                                              "recovery takeover. Review the complete identity and item "
                                                              "before continuing."));
    QCoro::Task<std::optional<JsonObject>> asked =
        acknowledged(self, QStringLiteral("Restore resource ownership"), fields, options,
                     QStringLiteral("Resource ownership must be explicitly acknowledged."));
    const std::optional<JsonObject> answer = co_await std::move(asked);
    if (!answer || !self)
        co_return;
    JsonObject data = target;
    const QString approval = approvalOf(*answer, approvalId);
    // The key is left out when there is no approval, so the signed data does not contain an empty
    // id.
    if (!approval.isEmpty())
        data.insert(kApprovalId, approval);
    const QString code = answer->value(QStringLiteral("code")).textOr();
    const IdentityConsent consent = SectionParts::consentOf(*answer);
    const QString operation = QStringLiteral("organization.recovery-ownership");
    const std::optional<QString> path = QStringLiteral("/v1/organizations/recovery-ownership");
    QCoro::Task<> sent = ManagementGovernance::signChange(self.data(), operation, data, code,
                                                            {.mutation = {.path = path, .identityConsent = consent}});
    co_await std::move(sent);
}

// Starts a proposal from the approvals card, where no row has been clicked, and so lets the user
// choose among the open takeovers first. It always ends in a proposal, whatever the policy says.
QCoro::Task<> proposeRecoveryOwnership(OrganizationManagementPageState* state)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    const QList<JsonObject> targets = recoveryOwnershipTargets(*self);
    if (targets.isEmpty()) {
        fail(*self, QStringLiteral("No proven recovery takeover currently needs resource ownership. Refresh after "
                                   "recovery completes."));
        co_return;
    }
    // Each choice shows the item together with its present custodian, because the proposal grants
    // rights to that person and the user cannot pick another one here.
    AdminOptions choices;
    for (const JsonObject& target : targets)
        choices.append({shown(target.value(QStringLiteral("id"))),
                        self->resourceName(shown(target.value(QStringLiteral("id")))) + QStringLiteral(" → ") +
                            self->memberName(target.value(QStringLiteral("custodianId")))});
    AdminFormOptions chooseOptions;
    chooseOptions.confirm = QStringLiteral("Review target");
    chooseOptions.mfa = false;
    QCoro::Task<std::optional<JsonObject>> chosenForm = self->form(
        QStringLiteral("Choose recovered resource"),
        {AdminField::choice(kResourceId, QStringLiteral("Recovered item and current custodian"), choices.first().first, choices)},
        chooseOptions);
    const std::optional<JsonObject> chosen = co_await std::move(chosenForm);
    if (!chosen || !self)
        co_return;
    // Searches the list taken before the dialog, so the proposal names the custodian, key version
    // and revision that belonged to the choice as it was shown.
    JsonObject data;
    for (const JsonObject& target : targets)
        if (target.value(QStringLiteral("id")) == chosen->value(kResourceId))
            data = recoveryOwnershipTarget(*self, target);
    const JsonValue identity = data.value(kIdentityId);
    AdminFormOptions options;
    options.confirm = QStringLiteral("Create proposal");
    // The 24 hours in this text are fixed, while the real expiry is set by
    // SectionParts::proposalExpiry through proposal. If the period changes there, this sentence
    // has to change with it.
    options.description = ownershipDescription(*self, data,
                                               QStringLiteral("Another owner must approve this exact recovered resource "
                                                              "and identity. This proposal expires in 24 hours."));
    QCoro::Task<std::optional<JsonObject>> asked = acknowledged(
        self, QStringLiteral("Propose resource ownership restoration"),
        {AdminField::identity(kIdentityId, QStringLiteral("Current custodian"), {{shown(identity), self->memberName(identity)}}),
         AdminField::flag(kConfirmed, QStringLiteral("I propose full read, edit, delete and share permissions for this "
                                                     "current custodian"),
                          false)},
        options, QStringLiteral("Resource ownership must be explicitly acknowledged."));
    const std::optional<JsonObject> answer = co_await std::move(asked);
    if (!answer || !self)
        co_return;
    const QString code = answer->value(QStringLiteral("code")).textOr();
    const IdentityConsent consent = SectionParts::consentOf(*answer);
    // Names the operation to be executed after approval; the statement sent now is
    // "organization.approval.propose". The ownership data goes inside unchanged, so the other
    // owner decides on the same target that was confirmed here.
    const JsonObject proposed = proposal(*self, QStringLiteral("organization.recovery-ownership"), data);
    const QString operation = QStringLiteral("organization.approval.propose");
    QCoro::Task<> sent = ManagementGovernance::signChange(
        self.data(), operation, proposed, code, {.mutation = {.path = std::nullopt, .identityConsent = consent}});
    co_await std::move(sent);
}

}  // namespace ManagementRecovery

}  // namespace quorvane
