#include "app/interface/management/section_parts.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QtMath>

#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/interface/management/management_state.h"
#include "app/organization/connection/organization_connections.h"

namespace quorvane::SectionParts {

namespace {

constexpr qint64 kProposalSeconds = 86'400;

// A word-wrapped QLabel proposes a quarter of a line's width for short texts, so a name beside
// its status tag broke onto two lines in a wide panel. This one proposes its unbroken width.
class RowLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize sizeHint() const override
    {
        const QSize wrapped = QLabel::sizeHint();
        const QMargins margins = contentsMargins();
        // Rounded up with a pixel to spare: the text is laid out in fractional pixels, and a width
        // a fraction short would wrap its last word after all.
        const int whole = qCeil(QFontMetricsF(font()).horizontalAdvance(text())) + 1 + margins.left() + margins.right() +
                          2 * margin();
        if (whole <= wrapped.width())
            return wrapped;
        return {whole, heightForWidth(whole)};
    }
};

QLabel* styled(QLabel* label, TextStyle style, const QString& key)
{
    label->setObjectName(key);
    label->setWordWrap(true);
    setTextStyle(label, style);
    return label;
}

}  // namespace

QLabel* line(const QString& text, TextStyle style, const QString& key)
{
    return styled(new QLabel(text), style, key);
}

QLabel* rowLine(const QString& text, TextStyle style, const QString& key)
{
    return styled(new RowLabel(text), style, key);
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
