/*
 * Checks a draft before it is accepted and returns the first problem as a message for the user, or
 * nothing when it passes. draftError() looks at the title and the field count, then runs
 * fieldError() on each field, which picks the text checks by type and role. Those checks are small
 * hand-written scanners that pass an index along the string and must end exactly at its end.
 */
#include "app/interface/editor/field_validation.h"

#include <QStringList>

#include <limits>

#include "app/core/templates.h"

namespace quorvane::FieldValidation {

namespace {

// ASCII digits only: QChar::isDigit() accepts other scripts too, and the callers' subtraction of
// '0' would give wrong values for those.
bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

int hexDigit(QChar c)
{
    if (isDigit(c))
        return c.unicode() - '0';
    if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        return c.unicode() - 'a' + 10;
    if (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
        return c.unicode() - 'A' + 10;
    return -1;
}

// Skips one optional sign at `at`; tells whether it was a minus.
bool skipSign(const QString& text, qsizetype& at)
{
    if (at < text.size() && (text[at] == QLatin1Char('+') || text[at] == QLatin1Char('-')))
        return text[at++] == QLatin1Char('-');
    return false;
}

// Returns `at` unchanged when no digit stands there, which is how callers detect an empty run.
qsizetype skipDigits(const QString& text, qsizetype at)
{
    while (at < text.size() && isDigit(text[at]))
        ++at;
    return at;
}

// The length test also keeps both index reads in range. Only a lower-case x counts, so "0X1F" is
// refused.
bool isHexBody(const QString& text, qsizetype at)
{
    // "0x" then at least one hexadecimal digit and nothing else.
    if (text.size() - at < 3 || text[at] != QLatin1Char('0') || text[at + 1] != QLatin1Char('x'))
        return false;
    for (qsizetype i = at + 2; i < text.size(); ++i)
        if (hexDigit(text[i]) < 0)
            return false;
    return true;
}

// Accepts "5.", ".5" and "1e-3" but not "1e". In "12.5e-3" the digits end at 2, the fraction at 4,
// the sign moves the exponent to 6 and its digits end at 7, the text's length.
bool isFloatBody(const QString& text, qsizetype at)
{
    const QStringView rest = QStringView(text).mid(at);
    if (rest == QLatin1String("Infinity") || rest == QLatin1String("NaN"))
        return true;
    qsizetype end = skipDigits(text, at);
    const bool leadingDigits = end > at;
    if (end < text.size() && text[end] == QLatin1Char('.')) {
        const qsizetype fraction = end + 1;
        end = skipDigits(text, fraction);
        if (!leadingDigits && end == fraction)
            return false;  // a point needs digits on at least one side, and "." alone is none
    } else if (!leadingDigits) {
        return false;
    }
    if (end < text.size() && (text[end] == QLatin1Char('e') || text[end] == QLatin1Char('E'))) {
        qsizetype exponent = end + 1;
        skipSign(text, exponent);
        end = skipDigits(text, exponent);
        if (end == exponent)
            return false;
    }
    return end == text.size();
}

}  // namespace

std::optional<qint64> integerValue(const QString& text)
{
    qsizetype at = 0;
    const bool negative = skipSign(text, at);
    constexpr qint64 limit = std::numeric_limits<qint64>::max();
    qint64 value = 0;
    auto accumulate = [&value](int digit, int base) {
        // Sticks at the largest value instead of overflowing. For 9223372036854775808 the last
        // step has 922337203685477580 > (limit - 8) / 10 = 922337203685477579, so it yields the
        // limit; a final 7 still fits exactly. An oversized number thus cannot wrap round into the
        // port range.
        value = value > (limit - digit) / base ? limit : value * base + digit;
    };
    if (isHexBody(text, at)) {
        for (qsizetype i = at + 2; i < text.size(); ++i)
            accumulate(hexDigit(text[i]), 16);
    } else {
        // Refuses empty text and a lone sign, which skipDigits() alone would let through.
        if (at == text.size() || skipDigits(text, at) != text.size())
            return std::nullopt;
        for (qsizetype i = at; i < text.size(); ++i)
            accumulate(text[i].unicode() - '0', 10);
    }
    // Cannot overflow, since the value never exceeds the limit, whose negative is representable.
    return negative ? -value : value;
}

bool isNumberText(const QString& text)
{
    if (integerValue(text))
        return true;
    qsizetype at = 0;
    skipSign(text, at);
    return isFloatBody(text, at);
}

bool isPortText(const QString& text)
{
    // Hexadecimal and signed forms pass as well: "0x50" reads as 5 * 16 + 0 = 80.
    const std::optional<qint64> port = integerValue(text.trimmed());
    return port && *port >= 1 && *port <= 65535;
}

bool isDateText(const QString& text)
{
    // Runs first because the fixed positions read below need all ten characters.
    if (text.size() != 10 || text[4] != QLatin1Char('-') || text[7] != QLatin1Char('-'))
        return false;
    for (qsizetype i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!isDigit(text[i]))
            return false;
    auto number = [&text](qsizetype from, qsizetype length) {
        int value = 0;
        for (qsizetype i = from; i < from + length; ++i)
            value = value * 10 + (text[i].unicode() - '0');
        return value;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    if (month < 1 || month > 12 || day < 1)
        return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 and 2024 are leap years, 1900 is not; so 2023-02-29 fails against 28 days.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int inMonth = month == 2 && leap ? 29 : kDays[month - 1];
    // No normalisation: the 30th of February is not the 1st of March.
    return day <= inMonth;
}

bool isWebsiteList(const QString& text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Blank lines are skipped, so a text of only blank lines passes.
    for (const QString& line : lines)
        if (!line.trimmed().isEmpty() && !websiteUri(line))
            return false;
    return true;
}

std::optional<QString> fieldError(const CustomField& field)
{
    // The name is checked before the early return below, so a field without a value still needs
    // one.
    if (field.name.trimmed().isEmpty())
        return QStringLiteral("Give every field a name");
    if (field.value.isEmpty())
        return std::nullopt;
    if (field.type == fieldType::number && !isNumberText(field.value.trimmed()))
        return QStringLiteral("Enter a valid number for ") + field.name;
    // Depends on the role, not the type, so a port field is checked whatever its type.
    if (field.role == QLatin1String("port") && !isPortText(field.value))
        return QStringLiteral("Port must be between 1 and 65535");
    if (field.type == fieldType::boolean && field.value != QLatin1String("true") &&
        field.value != QLatin1String("false"))
        return QStringLiteral("Use true or false for ") + field.name;
    if (field.type == fieldType::date && !isDateText(field.value))
        return QStringLiteral("Use a valid YYYY-MM-DD date for ") + field.name;
    if (field.type == fieldType::url && !isWebsiteList(field.value))
        return QStringLiteral("Enter a valid website address for ") + field.name + QStringLiteral(", such as ") +
               QString::fromLatin1(kExampleDomain);
    return std::nullopt;
}

std::optional<QString> draftError(const VaultRecord& draft, const QString& title)
{
    if (title.trimmed().isEmpty())
        return QStringLiteral("A title is required");
    // The message spells out its number, so it must be changed together with kMaxFields.
    if (draft.fields.size() > kMaxFields)
        return QStringLiteral("Use no more than 50 fields");
    // Stops at the first faulty field in draft order, so the user sees one message at a time.
    for (const CustomField& field : draft.fields)
        if (std::optional<QString> error = fieldError(field))
            return error;
    return std::nullopt;
}

}  // namespace quorvane::FieldValidation
