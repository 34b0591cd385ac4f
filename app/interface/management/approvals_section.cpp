/*
 * Draws the card of sensitive-action approval requests and carries a request through its steps:
 * one owner proposes an exact target, another approves or rejects it, and the proposer executes it
 * once approved. Buttons on the card start coroutines, which collect input through the page's
 * dialogs and then either sign through ManagementGovernance::signChange or hand over to another
 * section's action. Deciding and executing take only the ID from the clicked row and work on the
 * copy of the proposal that verifiedProposal fetches. The page state can be destroyed while a
 * dialog is open, so the coroutines here that use it after a dialog hold it in a QPointer and
 * check it again first.
 */
#include "app/interface/management/approvals_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/domain.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/management/governance_actions.h"
#include "app/interface/management/management_page.h"
#include "app/interface/management/management_sections.h"
#include "app/interface/management/management_state.h"
#include "app/interface/management/policies_section.h"
#include "app/interface/management/section_parts.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/management/organization_management_api.h"
#include "app/organization/rules/recovery_custody.h"

namespace quorvane::ManagementApprovals {

namespace {

// These three are keys inside rows and targets; the constants after them are operation names,
// compared with a proposal's operation and also used to look up the actions registered by other
// sections. Changing one changes both what is signed and which handler is found.
const QString kIdentityId = QStringLiteral("identityId");
const QString kScopeId = QStringLiteral("scopeId");
const QString kTargetData = QStringLiteral("targetData");
const QString kMembershipChange = QStringLiteral("membership.change");
const QString kMemberSecurity = QStringLiteral("organization.member-security");
const QString kGrantOffer = QStringLiteral("grant.offer");
const QString kSecurityPolicy = QStringLiteral("organization.security-policy");
const QString kCustody = QStringLiteral("organization.custody-reassign");
const QString kRecoveryOwnership = QStringLiteral("organization.recovery-ownership");

// Compared with proposer and custodian IDs below to tell what belongs to the person using the
// console.
QString viewerOf(const OrganizationManagementPageState& state)
{
    return OrganizationSharing::identityId(state.manager(), state.org());
}

// A target that is missing or not an object becomes an empty object, so callers can look up keys
// without checking the type first.
JsonObject targetOf(const JsonObject& row)
{
    const JsonValue target = row.value(kTargetData);
    return target.isObject() ? target.toObject() : JsonObject();
}

QString label(const OrganizationManagementPageState& state, const QString& identityId)
{
    return state.memberName(JsonValue(identityId));
}

// Text can be selected with mouse or keyboard so that full IDs and targets can be copied out and
// compared.
QLabel* selectable(const QString& text, TextStyle style, const QString& key)
{
    QLabel* shown = SectionParts::line(text, style, key);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return shown;
}

// Builds one request from top to bottom: heading, identifying lines, target, then the buttons its
// state allows. Only pending and approved rows get buttons. Their callbacks keep their own copy of
// the row, because they run long after this function has returned.
QWidget* approvalBlock(OrganizationManagementPageState& state, const JsonObject& row, const QString& viewer)
{
    const QString id = row.value(QStringLiteral("id")).textOr();
    const QString stateName = row.value(QStringLiteral("state")).textOr();
    const bool expired = approvalExpired(state, row);
    // Only a request that could still move forward is relabelled as expired. A row in another
    // state keeps that state as its heading even when its expiry has passed.
    const bool live = stateName == QLatin1String("pending") || stateName == QLatin1String("approved");
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("approval-") + id);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(6);
    auto* heading = new QLabel(row.value(QStringLiteral("operation")).textOr() + QStringLiteral(" · ") +
                               (expired && live ? QStringLiteral("expired") : stateName));
    heading->setObjectName(QStringLiteral("approval-heading"));
    setTextStyle(heading, TextStyle::TitleMedium);
    layout->addWidget(heading);
    // The proposer comes from proposerId, and from createdBy when that is null. The result also
    // decides which buttons are enabled, not just what is displayed.
    const JsonValue proposer = row.value(QStringLiteral("proposerId")).isNull() ? row.value(QStringLiteral("createdBy"))
                                                                                : row.value(QStringLiteral("proposerId"));
    layout->addWidget(selectable(QStringLiteral("Request: ") + id + QStringLiteral("\nProposed by ") + proposer.textOr() +
                                     QStringLiteral("\nExpires: ") + state.time(row.value(QStringLiteral("expiresAt"))),
                                 TextStyle::Small, QStringLiteral("approval-request")));
    layout->addWidget(selectable(ManagementGovernance::indentedJson(targetOf(row)), TextStyle::Mono,
                                 QStringLiteral("approval-target")));

    const bool owner = state.owner();
    // Splits the two roles. If owner A proposed, A sees Approve and Reject disabled while owner B
    // can press them; once the request is approved, Execute is enabled for A and disabled for B.
    const bool ownProposal = proposer.textOr() == viewer;
    QPointer<OrganizationManagementPageState> target(&state);
    auto* buttons = new QHBoxLayout;
    if (stateName == QLatin1String("pending")) {
        // One pass per button, Approve first. The flag is captured by value, so each callback
        // keeps its own decision after the loop ends.
        for (const bool approve : {true, false}) {
            QPushButton* button = ManagementBlocks::action(
                state, approve ? QStringLiteral("Approve") : QStringLiteral("Reject"),
                [target, row, approve] {
                    if (target)
                        decideApproval(target, row, approve);
                },
                {.enabled = owner && !expired && !ownProposal});
            button->setObjectName(approve ? QStringLiteral("approval-approve") : QStringLiteral("approval-reject"));
            buttons->addWidget(button);
        }
    } else if (stateName == QLatin1String("approved")) {
        QPushButton* button = ManagementBlocks::action(
            state, QStringLiteral("Execute approved action"),
            [target, row] {
                // The pointer is tested at click time because the page state may be gone by then.
                if (target)
                    executeApproval(target, row);
            },
            {.enabled = owner && !expired && ownProposal});
        button->setObjectName(QStringLiteral("approval-execute"));
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    return block;
}

// The journal's copy of the proposal `row` names; none, with the console's error saying so, when
// the journal no longer holds it. Said rather than swallowed, so a button that does nothing is
// never the only answer.
std::optional<JsonObject> verifiedProposal(OrganizationManagementPageState& state, const JsonObject& row)
{
    try {
        // Only the row's ID is used; the operation, target and revision that callers go on to use
        // come from the returned copy.
        return state.api().verifiedApproval(row.value(QStringLiteral("id")).textOr());
    } catch (const std::exception& failure) {
        // The failure ends here as a message on the page and an empty result, so callers can
        // simply return without reporting anything themselves.
        const QString shown = managementFailureText(failure);
        state.redraw([&] { state.error = shown; });
        return std::nullopt;
    }
}

// What an approved member change shows and signs.
struct ApprovedMemberChange {
    QString title;
    QString description;
    QString confirm;
    // The operation to sign, and below it the path given to the mutation that carries it.
    QString operation;
    QString path;
    // Passed on to the signing options. It stays false for a role change and is true for owner
    // containment.
    bool incidentRotation = false;
};

// The dialog of an approved change of one member (only that member can be chosen, and is
// confirmed like any other), then the target signed with the approval named.
QCoro::Task<> signApprovedMemberChange(OrganizationManagementPageState* state, JsonObject target, QString approvalId,
                                       ApprovedMemberChange change)
{
    // Taken before the first suspension, because the raw pointer may dangle once the dialog has
    // been awaited. The other parameters are passed by value for the same reason: the coroutine
    // frame then owns them across each wait.
    QPointer<OrganizationManagementPageState> self(state);
    const QString identityId = target.value(kIdentityId).textOr();
    AdminFormOptions options;
    options.confirm = change.confirm;
    options.description = change.description;
    // The identity field offers a single option, the member named in the approved target, so the
    // dialog can confirm that person but not switch to another.
    QCoro::Task<std::optional<JsonObject>> asked = state->form(
        change.title,
        {AdminField::identity(kIdentityId, QStringLiteral("Approved member"), {{identityId, label(*state, identityId)}})},
        options);
    const std::optional<JsonObject> answer = co_await std::move(asked);
    // No answer means the dialog was cancelled; a null pointer means the page went away meanwhile.
    // Nothing is signed in either case.
    if (!answer || !self)
        co_return;
    // The signed data is the approved target unchanged plus the approval's ID. The dialog
    // contributes only the identity consent and the authenticator code, so nothing entered there
    // can alter what was approved.
    JsonObject data = target;
    data.insert(QStringLiteral("approvalId"), approvalId);
    ManagementGovernance::SignOptions sign;
    sign.mutation.path = change.path;
    sign.mutation.identityConsent = SectionParts::consentOf(*answer);
    sign.incidentRotation = change.incidentRotation;
    QCoro::Task<> signing = ManagementGovernance::signChange(self, change.operation, data,
                                                             answer->value(QStringLiteral("code")).textOr(), sign);
    co_await std::move(signing);
}

}  // namespace

bool approvalExpired(const OrganizationManagementPageState& state, const JsonObject& row)
{
    // An expiry that is missing or cannot be read counts as expired, which disables the buttons
    // instead of leaving the request open without limit.
    const std::optional<QDateTime> expires = managementInstant(row.value(QStringLiteral("expiresAt")));
    if (!expires)
        return true;
    // Uses the server's time for this organization's origin, so a wrong local clock does not
    // change the result. Both sides are cut to whole seconds and equality counts as expired: an
    // expiry of 12:00:00.900 has already passed at 12:00:00.100.
    const qint64 now = state.vault().security().serverNow(state.org().origin).toSecsSinceEpoch();
    return expires->toSecsSinceEpoch() <= now;
}

// Puts the propose button and the explanation first, then one block per approval row in the order
// the state returns them, or a placeholder when there are none.
QWidget* approvalsCard(OrganizationManagementPageState& state)
{
    QList<QWidget*> children;
    QPointer<OrganizationManagementPageState> target(&state);
    QPushButton* propose = ManagementBlocks::action(
        state, QStringLiteral("Propose sensitive action"),
        [target] {
            if (target)
                proposeApproval(target);
        },
        {.enabled = state.owner()});
    propose->setObjectName(QStringLiteral("approval-propose"));
    children.append(ManagementGovernance::buttonRow({propose}));
    children.append(ManagementBlocks::caption(QStringLiteral(
        "Approval binds exact targets. A different owner approves. The proposing owner then executes the approved "
        "action with fresh MFA.")));
    const QList<JsonObject> approvals = state.governanceRows(QStringLiteral("approvals"));
    if (approvals.isEmpty())
        children.append(ManagementBlocks::emptyState(QStringLiteral("No approval requests.")));
    // Looked up once and passed to each block, since it is the same for every row.
    const QString viewer = viewerOf(state);
    for (const JsonObject& row : approvals)
        children.append(approvalBlock(state, row, viewer));
    QWidget* card = ManagementBlocks::card(QStringLiteral("Sensitive action approvals"), children);
    card->setObjectName(QStringLiteral("approvals-card"));
    return card;
}

// Runs two dialogs: the first picks the operation, the second collects its target and the
// authenticator code. Custody and recovery-ownership proposals leave after the first dialog for
// another section's action; the rest are built and signed here.
QCoro::Task<> proposeApproval(OrganizationManagementPageState* state)
{
    QPointer<OrganizationManagementPageState> self(state);
    if (!self)
        co_return;
    const AdminOptions operations{
        {kMembershipChange, QStringLiteral("Promote an organization owner")},
        {kMemberSecurity, QStringLiteral("Restore suspended account")},
        {kGrantOffer, QStringLiteral("Offer recovery custody")},
        {kRecoveryOwnership, QStringLiteral("Restore resource ownership after recovery")},
        {kCustody, QStringLiteral("Reassign key custody")},
        {kSecurityPolicy, QStringLiteral("Change security policy")},
    };
    AdminFormOptions first;
    first.confirm = QStringLiteral("Choose exact target");
    // The first dialog signs nothing, so it asks for no code. The code is requested in the second
    // dialog, right before it is used.
    first.mfa = false;
    QCoro::Task<std::optional<JsonObject>> chosen = state->form(
        QStringLiteral("Propose a sensitive action"),
        {AdminField::choice(QStringLiteral("operation"), QStringLiteral("Action"), kMembershipChange, operations)}, first);
    const std::optional<JsonObject> picked = co_await std::move(chosen);
    if (!picked || !self)
        co_return;
    const QString operation = picked->value(QStringLiteral("operation")).textOr();

    if (operation == kCustody || operation == kRecoveryOwnership) {
        // The recovery section builds these targets from its own custody evidence.
        const auto proposal = managementSections().proposalActions.constFind(operation);
        // Does nothing when no section registered an action for the operation or the registered
        // function is empty.
        if (proposal != managementSections().proposalActions.constEnd() && *proposal) {
            QCoro::Task<> handed = (*proposal)(*state);
            co_await std::move(handed);
        }
        co_return;
    }

    const QString organizationId = state->org().organizationId;
    const QString viewer = viewerOf(*state);
    QList<AdminField> fields;
    std::optional<JsonObject> policy;
    if (operation == kSecurityPolicy) {
        // Kept beyond this branch because its revision goes into the target later. Without a
        // signable policy the flow ends before the second dialog opens.
        policy = ManagementPolicies::signablePolicy(*state);
        if (!policy)
            co_return;
        fields = ManagementPolicies::policyFields(*policy);
    } else {
        AdminOptions eligible;
        for (const JsonObject& member : state->members()) {
            const QString identityId = member.value(kIdentityId).textOr();
            const bool active = managementMemberStatus(member) == QLatin1String("active");
            bool offered = false;
            // Restoring reads the member's raw flags, which must both be true: still active in the
            // organization, and suspended. The derived status is not consulted here.
            if (operation == kMemberSecurity)
                offered = member.value(QStringLiteral("active")) == JsonValue(true) &&
                          member.value(QStringLiteral("suspended")) == JsonValue(true);
            else if (operation == kMembershipChange)
                offered = active && member.value(QStringLiteral("role")) != JsonValue(QStringLiteral("owner"));
            else
                offered = active && identityId != viewer;
            if (offered)
                eligible.append({identityId, label(*state, identityId)});
        }
        // Stops with a message here, since the identity field would otherwise have nobody to
        // choose from.
        if (eligible.isEmpty()) {
            state->redraw([&] { state->error = QStringLiteral("No eligible members are available for this action."); });
            co_return;
        }
        fields.append(AdminField::identity(kIdentityId,
                                           operation == kGrantOffer ? QStringLiteral("Recovery custodian")
                                                                    : QStringLiteral("Member"),
                                           eligible));
        if (operation == kGrantOffer) {
            AdminOptions boundaries;
            for (const JsonObject& resource : state->resources()) {
                const QString id = resource.value(QStringLiteral("id")).textOr();
                // Only groups that are not deleted can be boundaries.
                if (resource.value(QStringLiteral("kind")) != JsonValue(QStringLiteral("group")) ||
                    resource.value(QStringLiteral("deleted")) == JsonValue(true))
                    continue;
                // A group is a boundary when it has no parent or is restricted. A top-level group
                // qualifies, a restricted group inside another qualifies, and an unrestricted
                // child does not.
                const bool boundary = resource.value(QStringLiteral("parentId")).isNull() ||
                                      resource.value(QStringLiteral("restricted")) == JsonValue(true);
                // The proposer must also be the current custodian of the boundary, so the list
                // holds only groups whose custody this person has now.
                if (boundary && OrganizationSecurity::currentCustodian(state->org(), id) == viewer)
                    boundaries.append({id, state->resourceName(id)});
            }
            if (boundaries.isEmpty()) {
                state->redraw([&] {
                    state->error = QStringLiteral("An organization owner with the current boundary keys must propose "
                                                  "recovery custody.");
                });
                co_return;
            }
            // The first boundary is preselected; the empty case has returned above, so there is
            // always a first one.
            fields.append(AdminField::choice(QStringLiteral("resourceId"), QStringLiteral("Encryption boundary"),
                                             boundaries.first().first, boundaries));
        }
    }

    // The code request stays at its default of on, because the answer to this dialog is signed.
    AdminFormOptions options;
    options.confirm = QStringLiteral("Create proposal");
    options.description = QStringLiteral("Another owner must review the full target. This proposal expires in 24 hours. "
                                         "No encrypted password key is included.");
    QCoro::Task<std::optional<JsonObject>> asked = state->form(QStringLiteral("Propose exact action"), fields, options);
    const std::optional<JsonObject> answer = co_await std::move(asked);
    if (!answer || !self)
        co_return;

    // Built key by key for each operation, since the approver confirms this object and execution
    // later signs from it. Values the user did not choose, such as the owner role, are fixed here.
    JsonObject target{{kScopeId, organizationId}};
    const JsonValue member = answer->value(kIdentityId);
    if (operation == kMembershipChange) {
        target.insert(kIdentityId, member);
        target.insert(QStringLiteral("role"), QStringLiteral("owner"));
    } else if (operation == kMemberSecurity) {
        target.insert(kIdentityId, member);
        target.insert(QStringLiteral("suspended"), false);
    } else if (operation == kGrantOffer) {
        target.insert(QStringLiteral("resourceId"), answer->value(QStringLiteral("resourceId")));
        target.insert(QStringLiteral("recipientId"), member);
        // Rights are fixed to read and recovery. The expiry and team keys are written as explicit
        // nulls, so the approver sees them in the target instead of having to notice their
        // absence.
        target.insert(QStringLiteral("rights"), JsonArray{QStringLiteral("read"), QStringLiteral("recovery")});
        target.insert(QStringLiteral("expiresAt"), JsonValue());
        target.insert(QStringLiteral("teamId"), JsonValue());
        target.insert(QStringLiteral("teamRevision"), JsonValue());
    } else {
        // Only the security policy reaches this branch, which is why policy is known to hold a
        // value. A new operation in the list above needs its own branch before this one.
        for (const AdminField& field : fields)
            target.insert(field.key(), answer->value(field.key()));
        // The revision is the one read before the dialog opened. If the form was built from
        // revision 7, the proposal says 7 even when the policy changed while the form was being
        // filled in. A revision that is not an integer becomes 0.
        target.insert(QStringLiteral("baseRevision"), policy->value(QStringLiteral("revision")).integerOr(0));
    }
    // The expiry is the server's clock, as every owner's device judges it, not this one's.
    const JsonObject data{{QStringLiteral("id"), newId()},
                          {QStringLiteral("operation"), operation},
                          {kTargetData, target},
                          {QStringLiteral("expiresAt"), SectionParts::proposalExpiry(*self)}};
    ManagementGovernance::SignOptions sign;
    // Carries the member confirmations made in the dialog along with the mutation.
    sign.mutation.identityConsent = SectionParts::consentOf(*answer);
    QCoro::Task<> signing = ManagementGovernance::signChange(self, QStringLiteral("organization.approval.propose"), data,
                                                             answer->value(QStringLiteral("code")).textOr(), sign);
    co_await std::move(signing);
}

// Shows the fetched proposal in full, asks for a reason and signs the approval or rejection. Both
// outcomes use the same operation and differ in the approved flag.
QCoro::Task<> decideApproval(OrganizationManagementPageState* state, JsonObject row, bool approve)
{
    QPointer<OrganizationManagementPageState> self(state);
    if (!self)
        co_return;
    // Everything below is the journal's copy; the row only named it.
    const std::optional<JsonObject> verified = verifiedProposal(*state, row);
    if (!verified)
        co_return;
    const JsonObject& proposal = *verified;
    const JsonObject target = targetOf(proposal);
    QStringList affected;
    // Role changes and restores name the person under identityId, custody offers under
    // recipientId. A person found under both keys is listed once, and a policy change normally
    // yields an empty list.
    for (const QString& key : {kIdentityId, QStringLiteral("recipientId")}) {
        const JsonValue identity = target.value(key);
        if (identity.isText() && !affected.contains(identity.toText()))
            affected.append(identity.toText());
    }
    QList<AdminField> fields;
    // Approving requires each affected member to be confirmed, while rejecting asks only for a
    // reason and the code. Putting the identity ID into the field key keeps the keys distinct when
    // there are two people.
    if (approve)
        for (const QString& identityId : affected)
            fields.append(AdminField::identity(QStringLiteral("confirm/") + identityId, QStringLiteral("Affected member"),
                                               {{identityId, label(*state, identityId)}}));
    fields.append(AdminField::text(QStringLiteral("reason"), QStringLiteral("Reason"),
                                   {.multiline = true, .maxLength = 500}));
    // The description joins blocks with blank lines: the operation, the item if there is one, the
    // affected members with full IDs, and finally the whole target, so the names above can be
    // checked against the exact data.
    QStringList blocks{proposal.value(QStringLiteral("operation")).textOr()};
    const JsonValue resourceId = target.value(QStringLiteral("resourceId"));
    if (resourceId.isText())
        blocks.append(QStringLiteral("Item: ") + state->resourceName(resourceId.toText()) + QStringLiteral("\nItem ID: ") +
                      resourceId.toText());
    for (const QString& identityId : affected)
        blocks.append(label(*state, identityId) + QStringLiteral("\nIdentity ID: ") + identityId);
    blocks.append(QStringLiteral("Exact action: ") + ManagementGovernance::indentedJson(target));
    AdminFormOptions options;
    options.confirm = approve ? QStringLiteral("Approve") : QStringLiteral("Reject");
    options.description = blocks.join(QStringLiteral("\n\n"));
    QCoro::Task<std::optional<JsonObject>> asked = state->form(
        approve ? QStringLiteral("Approve exact sensitive action") : QStringLiteral("Reject action"), fields, options);
    const std::optional<JsonObject> answer = co_await std::move(asked);
    if (!answer || !self)
        co_return;
    // The revision and target hash come from the same copy the dialog displayed, which ties the
    // decision to what the owner read and not to a later state of the proposal.
    const JsonObject data{{QStringLiteral("id"), proposal.value(QStringLiteral("id"))},
                          {QStringLiteral("approved"), approve},
                          {QStringLiteral("reason"), answer->value(QStringLiteral("reason"))},
                          {QStringLiteral("baseRevision"), proposal.value(QStringLiteral("revision"))},
                          {QStringLiteral("targetHash"), proposal.value(QStringLiteral("targetHash"))}};
    ManagementGovernance::SignOptions sign;
    sign.mutation.identityConsent = SectionParts::consentOf(*answer);
    QCoro::Task<> signing = ManagementGovernance::signChange(self, QStringLiteral("organization.approval.decide"), data,
                                                             answer->value(QStringLiteral("code")).textOr(), sign);
    co_await std::move(signing);
}

// Fetches the proposal again and picks a route by its operation: the policy editor, the role
// change dialog, owner containment, or an action registered by another section.
QCoro::Task<> executeApproval(OrganizationManagementPageState* state, JsonObject row)
{
    QPointer<OrganizationManagementPageState> self(state);
    if (!self)
        co_return;
    const std::optional<JsonObject> verified = verifiedProposal(*state, row);
    if (!verified)
        co_return;
    const JsonObject& proposal = *verified;
    const JsonObject target = targetOf(proposal);
    const QString approvalId = proposal.value(QStringLiteral("id")).textOr();
    const QString operation = proposal.value(QStringLiteral("operation")).textOr();
    // The policy editor receives the approved target and the approval ID and does its own asking
    // and signing.
    if (operation == kSecurityPolicy) {
        QCoro::Task<> editing = ManagementPolicies::editPolicies(state, target, approvalId);
        co_await std::move(editing);
        co_return;
    }
    // The role is displayed from the approved target, and the same target is what gets signed.
    if (operation == kMembershipChange) {
        const QString identityId = target.value(kIdentityId).textOr();
        QCoro::Task<> changing = signApprovedMemberChange(
            state, target, approvalId,
            {.title = QStringLiteral("Execute approved role change"),
             .description = label(*state, identityId) + QStringLiteral("\n") + identityId + QStringLiteral("\nRole: ") +
                            target.value(QStringLiteral("role")).textOr(),
             .confirm = QStringLiteral("Save"),
             .operation = kMembershipChange,
             .path = QStringLiteral("/v1/memberships")});
        co_await std::move(changing);
        co_return;
    }
    // The lookup key is normally the operation name itself, as with grant.offer. The
    // member-security operation covers two opposite changes, so suspended set to true goes to
    // containment and anything else is looked up as member.restore.
    QString slot = operation;
    if (operation == kMemberSecurity) {
        // The member must still be in the loaded member list; otherwise the approval is not
        // carried out and no dialog appears.
        bool listed = false;
        for (const JsonObject& member : state->members())
            listed = listed || member.value(kIdentityId) == target.value(kIdentityId);
        if (!listed)
            co_return;
        // Proposals built by proposeApproval in this section carry false here, so a true value
        // belongs to a suspension proposed by another route.
        if (target.value(QStringLiteral("suspended")) == JsonValue(true)) {
            QCoro::Task<> containing = executeOwnerContainment(state, target, approvalId);
            co_await std::move(containing);
            co_return;
        }
        slot = QStringLiteral("member.restore");
    }
    // The other sections' own dialogs; an operation nobody executes does nothing.
    const auto action = managementSections().approvedActions.constFind(slot);
    if (action == managementSections().approvedActions.constEnd() || !*action)
        co_return;
    QCoro::Task<> handed = (*action)(*state, target, approvalId);
    co_await std::move(handed);
}

// Suspends the member named in an approved target through the shared member-change dialog, showing
// the recorded reason and incident so the owner can recognise the case.
QCoro::Task<> executeOwnerContainment(OrganizationManagementPageState* state, JsonObject target, QString approvalId)
{
    // Checked first because building the description below dereferences the state before the
    // shared helper gets a chance to run.
    if (!state)
        co_return;
    const QString identityId = target.value(kIdentityId).textOr();
    // Recorded before signing and run after: the suspended owner's keys are rotated.
    QCoro::Task<> containing = signApprovedMemberChange(
        state, target, approvalId,
        {.title = QStringLiteral("Execute approved owner containment"),
         .description = QStringLiteral("Suspend ") + label(*state, identityId) + QStringLiteral("\nIdentity ID: ") +
                        identityId + QStringLiteral("\nReason: ") + target.value(QStringLiteral("reason")).textOr() +
                        QStringLiteral("\nIncident: ") + target.value(QStringLiteral("incidentId")).textOr(),
         .confirm = QStringLiteral("Suspend approved member"),
         .operation = kMemberSecurity,
         .path = QStringLiteral("/v1/organizations/member-security"),
         .incidentRotation = true});
    co_await std::move(containing);
}

}  // namespace quorvane::ManagementApprovals
