#include "app/interface/management/section_parts.h"

#include <QLabel>

#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/interface/management/management_state.h"
#include "app/organization/connection/organization_connections.h"

namespace quorvane::SectionParts {

namespace {

constexpr qint64 kProposalSeconds = 86'400;

}  // namespace

QLabel* line(const QString& text, TextStyle style, const QString& key)
{
    auto* label = new QLabel(text);
    label->setObjectName(key);
    label->setWordWrap(true);
    setTextStyle(label, style);
    return label;
}

QLabel* selectable(const QString& text)
{
    QLabel* label = line(text, TextStyle::Mono);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QString text(const JsonValue& value)
{
    if (value.isText())
        return value.toText();
    if (value.isInteger())
        return QString::number(value.toInteger());
    return value.isNull() ? QString() : jsonEncode(value);
}

void fail(OrganizationManagementPageState& state, const QString& sentence)
{
    state.redraw([&] { state.error = sentence; });
}

IdentityConsent consentOf(const JsonObject& answer)
{
    IdentityConsent consent;
    const JsonValue given = answer.value(QStringLiteral("_identityConsent"));
    if (given.isObject())
        for (const auto& [identityId, binding] : given.toObject())
            consent.insert(identityId, binding.textOr());
    return consent;
}

qint64 proposalExpiry(const OrganizationManagementPageState& state)
{
    return state.vault().security().serverNow(state.org().origin).toSecsSinceEpoch() + kProposalSeconds;
}

}  // namespace quorvane::SectionParts
