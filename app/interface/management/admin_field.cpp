/*
 * Describes the inputs of a confirmation dialog and judges what was entered. The factory functions
 * build AdminField values, initialAdminInputs turns a list of them into starting working values,
 * and confirmAdminForm checks the edited values against the same list and builds the answer.
 * Refusals are thrown as StateError with a sentence for the user, and the first one ends the
 * check. Nothing is kept between calls, so a refused form can be corrected and judged again.
 */
#include "app/interface/management/admin_field.h"

#include <limits>

#include "app/interface/dialogs/authenticator.h"
#include "base/errors.h"

namespace quorvane {

namespace {

// These two keys stand beside the field keys in the answer, so a field must not use either as its
// own key.
const QString kIdentityConsent = QStringLiteral("_identityConsent");
const QString kCode = QStringLiteral("code");

JsonArray keyList(const QStringList& keys)
{
    JsonArray list;
    list.reserve(keys.size());
    for (const QString& key : keys)
        list.append(key);
    return list;
}

// Fills in the limit of the 64-bit range for a missing bound, so the message for a field with only
// a minimum of 1 reads "between 1 and 9223372036854775807".
QString bound(const std::optional<qint64>& value, qint64 fallback)
{
    return QString::number(value.value_or(fallback));
}

// Expects text that is already trimmed, as parseAdminNumber refuses spaces. Both bounds are
// inclusive: with 1 to 10, "10" passes and "11" is refused.
qint64 checkedNumber(const AdminField& field, const QString& trimmed)
{
    const std::optional<qint64> number = parseAdminNumber(trimmed);
    if (!number)
        throw StateError(field.label() + QStringLiteral(" must be a whole number"));
    if ((field.minimum() && *number < *field.minimum()) || (field.maximum() && *number > *field.maximum()))
        throw StateError(field.label() + QStringLiteral(" must be between ") +
                         bound(field.minimum(), std::numeric_limits<qint64>::min()) + QStringLiteral(" and ") +
                         bound(field.maximum(), std::numeric_limits<qint64>::max()));
    return *number;
}

}  // namespace

// --- AdminField -------------------------------------------------------------------------------------

AdminField::AdminField(QString key, QString label, Kind kind, JsonValue value)
    : m_key(std::move(key)), m_label(std::move(label)), m_kind(kind), m_value(std::move(value))
{
}

AdminField AdminField::text(QString key, QString label, AdminTextOptions options)
{
    AdminField field(std::move(key), std::move(label), Kind::Text, std::move(options.value));
    field.m_required = options.required;
    field.m_number = options.number;
    field.m_multiline = options.multiline;
    field.m_minimum = options.minimum;
    field.m_maximum = options.maximum;
    field.m_help = std::move(options.help);
    field.m_maxLength = options.maxLength;
    return field;
}

// The value stays null, so no person is preselected and confirmAdminForm refuses the field until
// one is chosen.
AdminField AdminField::identity(QString key, QString label, AdminOptions options)
{
    AdminField field(std::move(key), std::move(label), Kind::Identity, JsonValue());
    field.m_options = std::move(options);
    return field;
}

AdminField AdminField::flag(QString key, QString label, bool value)
{
    return AdminField(std::move(key), std::move(label), Kind::Bool, value);
}

// The value is not checked against the options here; initialAdminInputs replaces one that is not
// among them.
AdminField AdminField::choice(QString key, QString label, QString value, AdminOptions options)
{
    AdminField field(std::move(key), std::move(label), Kind::Choice, std::move(value));
    field.m_options = std::move(options);
    return field;
}

AdminField AdminField::multi(QString key, QString label, QStringList value, AdminOptions options, bool showIds)
{
    AdminField field(std::move(key), std::move(label), Kind::Multi, keyList(value));
    field.m_options = std::move(options);
    field.m_showIds = showIds;
    return field;
}

QString AdminField::kindName() const
{
    switch (m_kind) {
    case Kind::Text:
        return QStringLiteral("text");
    case Kind::Identity:
        return QStringLiteral("identity");
    case Kind::Bool:
        return QStringLiteral("bool");
    case Kind::Choice:
        return QStringLiteral("choice");
    case Kind::Multi:
        return QStringLiteral("multi");
    }
    // Reached only by a value outside the enum. The switch has no default label, so a compiler can
    // warn when a new kind is not handled.
    return QString();
}

// Compares the option keys, not the texts shown, and is false for a field without options.
bool AdminField::hasOption(const QString& key) const
{
    for (const auto& [option, text] : m_options)
        if (option == key)
            return true;
    return false;
}

// --- The confirmation rules ---------------------------------------------------------------------------

std::optional<qint64> parseAdminNumber(const QString& trimmed)
{
    bool ok = false;
    qint64 number = 0;
    // The prefix must be a lower-case x with no sign before it: "0x1F" gives 31, while "0X1F" and
    // "-0x1F" fall to the decimal branch and are refused at the letter.
    if (trimmed.startsWith(QLatin1String("0x"))) {
        const QString digits = trimmed.mid(2);
        // toLongLong alone would also take a sign or spaces after the prefix.
        if (digits.isEmpty())
            return std::nullopt;
        for (QChar unit : digits)
            if (!QStringLiteral("0123456789abcdefABCDEF").contains(unit))
                return std::nullopt;
        number = digits.toLongLong(&ok, 16);
    } else {
        // Skips one leading sign, so that a sign alone is refused below and a second sign fails
        // the digit check.
        const qsizetype start = trimmed.startsWith(QLatin1Char('+')) || trimmed.startsWith(QLatin1Char('-')) ? 1 : 0;
        if (trimmed.size() == start)
            return std::nullopt;
        // Checked by hand because toLongLong would also accept surrounding white space.
        for (qsizetype index = start; index < trimmed.size(); ++index)
            if (trimmed[index] < QLatin1Char('0') || trimmed[index] > QLatin1Char('9'))
                return std::nullopt;
        number = trimmed.toLongLong(&ok, 10);
    }
    // Digits alone can still overflow: 9223372036854775808 is one above the largest value and
    // gives none.
    if (!ok)
        return std::nullopt;
    return number;
}

AdminFormInputs initialAdminInputs(const QList<AdminField>& fields)
{
    AdminFormInputs inputs;
    for (const AdminField& field : fields) {
        if (field.kind() == AdminField::Kind::Text) {
            const JsonValue& value = field.value();
            // An integer value is written out in decimal, and a value that is neither text nor
            // integer starts as an empty input.
            inputs.texts.insert(field.key(), value.isText()      ? value.toText()
                                             : value.isInteger() ? QString::number(value.toInteger())
                                                                 : QString());
            inputs.values.insert(field.key(), value);
        } else if (field.kind() == AdminField::Kind::Choice && !field.hasOption(field.value().textOr())) {
            inputs.values.insert(field.key(),
                                 field.options().isEmpty() ? JsonValue() : JsonValue(field.options().first().first));
        } else {
            inputs.values.insert(field.key(), field.value());
        }
    }
    return inputs;
}

JsonObject confirmAdminForm(const QList<AdminField>& fields, const AdminFormInputs& inputs, bool mfa,
                            const std::function<QString(const QString& identityId)>& bindingNow,
                            const QSet<QString>& verifiedMembers)
{
    // Works on a copy, so the caller's inputs stay as they were whether the form is accepted or
    // refused.
    QHash<QString, JsonValue> values = inputs.values;
    for (const AdminField& field : fields) {
        if (field.kind() != AdminField::Kind::Text)
            continue;
        // The typed text replaces the starting value of a text field, and it is the trimmed text
        // that goes into the answer.
        const QString trimmed = inputs.texts.value(field.key()).trimmed();
        if (field.required() && trimmed.isEmpty())
            throw StateError(field.label() + QStringLiteral(" is required"));
        // A number field left empty is refused even when it is optional: there is no number to send.
        values.insert(field.key(), field.number() ? JsonValue(checkedNumber(field, trimmed)) : JsonValue(trimmed));
    }
    // Each kind is checked in a loop of its own over all fields, so an empty required text in the
    // last field is reported before a bad choice in the first. A choice without options cannot
    // pass.
    for (const AdminField& field : fields)
        if (field.kind() == AdminField::Kind::Choice && !field.hasOption(values.value(field.key()).textOr()))
            throw StateError(QStringLiteral("Choose ") + field.label());
    JsonObject consent;
    for (const AdminField& field : fields) {
        if (field.kind() != AdminField::Kind::Identity)
            continue;
        const JsonValue chosen = values.value(field.key());
        // The starting null is not text, so a person who was never chosen is refused here, before
        // any binding is compared.
        if (!chosen.isText() || !field.hasOption(chosen.toText()))
            throw StateError(QStringLiteral("Choose ") + field.label());
        const QString identityId = chosen.toText();
        // The person's name, status or verification may have changed since they were picked: the
        // user confirmed that version of them, not this one.
        const QString recorded = inputs.bindings.value(field.key());
        if (recorded != bindingNow(identityId))
            throw StateError(QStringLiteral("This member changed. Select and confirm the person again."));
        // Membership in the verified set stands in for the user's own tick. A missing confirmation
        // counts as not given.
        if (!verifiedMembers.contains(identityId) && !inputs.confirmations.value(field.key(), false))
            throw StateError(QStringLiteral("Confirm the full Identity ID of ") + field.label());
        // Keyed by the identity ID rather than the field key, and holds the binding that was just
        // found unchanged.
        consent.insert(identityId, recorded);
    }
    const QString code = mfa ? inputs.code.trimmed() : QString();
    // The code comes last, so a mistake in the fields is reported before a missing code.
    if (mfa && !Dialogs::isAuthenticatorCode(code))
        throw StateError(QStringLiteral("Enter a fresh six-digit authenticator code"));

    // Built only after all checks have passed, so a refusal never yields a partial answer.
    JsonObject answer;
    for (const AdminField& field : fields)
        answer.insert(field.key(), values.value(field.key()));
    answer.insert(kIdentityConsent, consent);
    answer.insert(kCode, code);
    return answer;
}

}  // namespace quorvane
