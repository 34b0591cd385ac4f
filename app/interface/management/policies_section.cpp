/*
 * Shows the organization's security policy as a read-only card and runs the dialog that signs a
 * change to it. policyCard draws from the reported governance data in the page state, while
 * editPolicies starts from the policy that signablePolicy obtains through the API. An edit first
 * passes the conflict check, then waits for the form, then builds the change data and hands it to
 * ManagementGovernance::signChange. The two key tables drive both the form fields and the copy of
 * the answers, so the form and the signed data use the same keys.
 */
#include "app/interface/management/policies_section.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/interface/design.h"
#include "app/interface/management/approvals_section.h"
#include "app/interface/management/governance_actions.h"
#include "app/interface/management/management_page.h"
#include "app/interface/management/management_sections.h"
#include "app/interface/management/management_state.h"
#include "app/interface/organization/member_names.h"
#include "app/organization/management/organization_management_api.h"

namespace quorvane::ManagementPolicies {

namespace {

// A non-null value under this key marks a governance row as disputed, and its text is shown to the
// user.
const QString kServerConflict = QStringLiteral("serverConflict");
const QString kRevision = QStringLiteral("revision");

// The fallback stands in when the policy has no usable integer. The minimum and maximum are only
// passed to the form as limits; numberOf does not clamp to them.
struct NumberField {
    const char* key;
    const char* label;
    qint64 fallback;
    qint64 minimum;
    qint64 maximum;
    const char* help;
};

// The policy's whole-number fields, their defaults and their ranges.
const NumberField kNumbers[] = {
    {"maxTemporaryAccessHours", "Maximum access duration (hours)", 168, 1, 8760, "1–8760 hours"},
    {"accessReviewDays", "Access review interval (days)", 90, 1, 366, "1–366 days"},
    {"minimumRecoveryCustodians", "Minimum recovery custodians", 0, 0, 10, "0–10 independent custodians"},
};

// Key and label of each on/off setting. policyFields and editPolicies loop over this table, but
// policyCard names its rows by hand, so a new flag also needs a row there.
const char* const kFlags[][2] = {
    {"twoPersonApproval", "Require two owners for sensitive actions"},
    {"requireTemporaryAccess", "Require expiry on new shared access"},
};

qint64 numberOf(const JsonObject& policy, const NumberField& field)
{
    return policy.value(QLatin1String(field.key)).integerOr(field.fallback);
}

// The row is returned without a parent, so the caller must place it in a layout. The key goes into
// the object name, for example policy-value-accessReviewDays, which lets the value label be found.
QWidget* valueRow(const QString& key, const QString& title, const QString& value)
{
    auto* row = new QWidget;
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* heading = new QLabel(title, row);
    setTextStyle(heading, TextStyle::FieldLabel);
    auto* shown = new QLabel(value, row);
    shown->setObjectName(QStringLiteral("policy-value-") + key);
    setTextStyle(shown, TextStyle::Body);
    layout->addWidget(heading);
    layout->addWidget(shown);
    return row;
}

QWidget* policyCard(OrganizationManagementPageState& state)
{
    // A missing or non-object policy becomes an empty one, so the card still draws: both flags
    // read Optional and the numbers show 168 hours, 90 days and 0.
    const JsonValue reported = state.governance.value(QStringLiteral("policy"));
    const JsonObject policy = reported.isObject() ? reported.toObject() : JsonObject();
    QList<QWidget*> children;
    const JsonValue conflict = policy.value(kServerConflict);
    if (!conflict.isNull()) {
        auto* notice = new Notice(QStringLiteral("SECURITY: ") + conflict.textOr() +
                                      QStringLiteral(" Policy changes are disabled until the server agrees with the "
                                                     "verified journal."),
                                  QColor::fromRgba(kRed));
        notice->setObjectName(QStringLiteral("policy-conflict"));
        children.append(notice);
    }
    // Only a JSON true counts as Required; an absent flag or a value of another type reads
    // Optional.
    const auto required = [&](const char* key) {
        return policy.value(QLatin1String(key)) == JsonValue(true) ? QStringLiteral("Required") : QStringLiteral("Optional");
    };
    children.append(valueRow(QStringLiteral("twoPersonApproval"), QStringLiteral("Two-person sensitive approvals"),
                             required("twoPersonApproval")));
    children.append(valueRow(QStringLiteral("requireTemporaryAccess"), QStringLiteral("Temporary sharing"),
                             required("requireTemporaryAccess")));
    // These rows pick their numbers by position in kNumbers, so reordering that table would put a
    // wrong figure under a title.
    children.append(valueRow(QStringLiteral("maxTemporaryAccessHours"), QStringLiteral("Maximum temporary access"),
                             QString::number(numberOf(policy, kNumbers[0])) + QStringLiteral(" hours")));
    children.append(valueRow(QStringLiteral("accessReviewDays"), QStringLiteral("Access review interval"),
                             QString::number(numberOf(policy, kNumbers[1])) + QStringLiteral(" days")));
    children.append(valueRow(QStringLiteral("minimumRecoveryCustodians"), QStringLiteral("Minimum recovery custodians"),
                             QString::number(numberOf(policy, kNumbers[2]))));

    // The click can come after the page state is gone, so the handler holds a guarded pointer and
    // does nothing once it is null.
    QPointer<OrganizationManagementPageState> target(&state);
    QPushButton* edit = ManagementBlocks::action(
        state, QStringLiteral("Edit policies"),
        [target] {
            if (target)
                editPolicies(target);
        },
        {.enabled = state.owner() && conflict.isNull()});
    edit->setObjectName(QStringLiteral("policy-edit"));
    children.append(ManagementGovernance::buttonRow({edit}));
    children.append(OrganizationNames::organizationVerificationPolicy(state.home(), &state.org(), state.owner()));
    QWidget* card = ManagementBlocks::card(QStringLiteral("Organization security policies"), children);
    card->setObjectName(QStringLiteral("policy-card"));
    return card;
}

}  // namespace

// Builds new widgets from the current state on each call. The final stretch takes the spare height
// and keeps both cards at the top.
QWidget* policiesPage(OrganizationManagementPageState& state)
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("policies-section"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(policyCard(state));
    layout->addWidget(ManagementApprovals::approvalsCard(state));
    layout->addStretch(1);
    return page;
}

// Each field carries its policy key as its name, which is how editPolicies finds the answers
// again.
QList<AdminField> policyFields(const JsonObject& policy)
{
    QList<AdminField> fields;
    for (const auto& flag : kFlags)
        fields.append(AdminField::flag(QLatin1String(flag[0]), QLatin1String(flag[1]),
                                       policy.value(QLatin1String(flag[0])) == JsonValue(true)));
    // A stored accessReviewDays of 30 prefills "30" with limits 1 to 366; without a stored value
    // the field starts at "90".
    for (const NumberField& number : kNumbers)
        fields.append(AdminField::text(QLatin1String(number.key), QLatin1String(number.label),
                                       {.value = QString::number(numberOf(policy, number)),
                                        .number = true,
                                        .minimum = number.minimum,
                                        .maximum = number.maximum,
                                        .help = QString::fromUtf8(number.help)}));
    return fields;
}

// Returns the row unchanged when it has no conflict or when the conflict is marked repairable with
// a JSON true. Otherwise it puts the conflict text in the page error and returns nothing, and the
// caller must stop.
std::optional<JsonObject> signableGovernanceItem(OrganizationManagementPageState& state, const JsonObject& row)
{
    const JsonValue conflict = row.value(kServerConflict);
    if (conflict.isNull() || row.value(QStringLiteral("repairableConflict")) == JsonValue(true))
        return row;
    state.redraw([&] {
        state.error = QStringLiteral("SECURITY: ") + conflict.textOr() +
                      QStringLiteral(" Refresh the organization; no statement was signed.");
    });
    return std::nullopt;
}

// The reported policy serves only for the conflict check here. A repairable conflict passes,
// whereas the card's edit button is disabled on any conflict.
std::optional<JsonObject> signablePolicy(OrganizationManagementPageState& state)
{
    const JsonValue reported = state.governance.value(QStringLiteral("policy"));
    if (!signableGovernanceItem(state, reported.isObject() ? reported.toObject() : JsonObject()))
        return std::nullopt;
    // What is signed starts from the journal itself, never from the report's copy.
    return state.api().verifiedPolicy();
}

// Without approvedTarget the owner fills in the policy fields; with it the form has no policy
// fields and only shows the JSON to be signed. Both arguments are taken by value because they are
// read again after the form suspends the coroutine.
QCoro::Task<> editPolicies(OrganizationManagementPageState* state, std::optional<JsonObject> approvedTarget,
                           QString approvalId)
{
    // The raw pointer is used only before the first suspension; after the form returns, self tells
    // whether the state still exists.
    QPointer<OrganizationManagementPageState> self(state);
    if (!self)
        co_return;
    const std::optional<JsonObject> policy = signablePolicy(*state);
    if (!policy)
        co_return;
    QList<AdminField> fields;
    AdminFormOptions options;
    if (approvedTarget) {
        // The owner sees exactly what will be signed, and can change none of it.
        options.description = ManagementGovernance::indentedJson(*approvedTarget);
    } else {
        fields = policyFields(*policy);
        fields.append(AdminField::text(QStringLiteral("approvalId"), QStringLiteral("Approved request ID (if required)"),
                                       {.required = false}));
        options.description =
            QStringLiteral("Changes apply to new operations. Existing downloaded plaintext cannot be recalled.");
    }
    QCoro::Task<std::optional<JsonObject>> shown =
        state->form(QStringLiteral("Edit organization security policies"), fields, options);
    const std::optional<JsonObject> answer = co_await std::move(shown);
    // A form closed without an answer, or a state destroyed meanwhile, ends here before anything
    // is signed.
    if (!answer || !self)
        co_return;

    JsonObject data;
    if (approvedTarget) {
        data = *approvedTarget;
    } else {
        for (const auto& flag : kFlags)
            data.insert(QLatin1String(flag[0]), answer->value(QLatin1String(flag[0])));
        for (const NumberField& number : kNumbers)
            data.insert(QLatin1String(number.key), answer->value(QLatin1String(number.key)));
        // The revision comes from the policy read before the form opened. If that was 7, the
        // change names 7 as its base even if a newer policy arrives while the owner is typing.
        data.insert(QStringLiteral("baseRevision"), policy->value(kRevision).integerOr(0));
    }
    // An ID given by the caller wins over one typed in the form. Typed text is trimmed, so a field
    // holding only spaces adds no approvalId at all.
    const QString id = !approvalId.isEmpty() ? approvalId : answer->value(QStringLiteral("approvalId")).textOr().trimmed();
    if (!id.isEmpty())
        data.insert(QStringLiteral("approvalId"), id);
    // The code is read from the form's answer although no field for it is added above, and it goes
    // to signing separately, outside the change data.
    QCoro::Task<> signing = ManagementGovernance::signChange(self, QStringLiteral("organization.security-policy"), data,
                                                             answer->value(QStringLiteral("code")).textOr());
    co_await std::move(signing);
}

// Registers the builder function rather than a finished page, so the widgets come from the state
// passed when it is called.
void installPolicySections(ManagementSections& sections)
{
    sections.pages.insert(QStringLiteral("Policies"), &policiesPage);
}

}  // namespace quorvane::ManagementPolicies
