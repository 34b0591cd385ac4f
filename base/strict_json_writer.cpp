// The JSON writer: the strict form, and the repaired form of values that hold lone surrogates or
// non-finite reals.
#include "base/strict_json.h"

#include "base/errors.h"
#include "base/json_scan.h"
#include "base/utf16.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quorvane {

// ---------------------------------------------------------------------------------------------
// Repair and encoding

namespace {

// Every text written is checked, most of them long and without a single surrogate: the scan
// skips eight units at a time to the next surrogate, which must open a pair.
bool surrogatesPaired(const QString& text)
{
    const qsizetype n = text.size();
    const char16_t* data = reinterpret_cast<const char16_t*>(text.constData());
    for (qsizetype i = json_scan::surrogateFreeRun(data, data + n); i < n;
         i += json_scan::surrogateFreeRun(data + i, data + n)) {
        if (!isHighSurrogate(data[i]) || i + 1 == n || !isLowSurrogate(data[i + 1]))
            return false;
        i += 2;
    }
    return true;
}

QString pairedSurrogates(const QString& text)
{
    if (surrogatesPaired(text))
        return text;
    QString out = text;
    const qsizetype n = out.size();
    char16_t* data = reinterpret_cast<char16_t*>(out.data());
    for (qsizetype i = 0; i < n; ++i) {
        if (isHighSurrogate(data[i])) {
            if (i + 1 < n && isLowSurrogate(data[i + 1])) {
                ++i;
                continue;
            }
            data[i] = 0xFFFD;
        } else if (isLowSurrogate(data[i])) {
            data[i] = 0xFFFD;
        }
    }
    return out;
}

[[noreturn]] void unrepresentable(double value)
{
    throw ArgumentError(QStringLiteral("value"), QStringLiteral("Unrepresentable JSON number"),
                        QString::number(value));
}

// The shortest decimal form that reads back to the same double, laid out the way the system has
// always written reals: ".0" on whole values, exponent form at or above 1e21 and below 1e-6.
void appendReal(QString& out, double value)
{
    if (!std::isfinite(value))
        unrepresentable(value);
    if (value == 0) {
        out.append(std::signbit(value) ? QLatin1String("-0.0") : QLatin1String("0.0"));
        return;
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<size_t>(result.ptr - buffer));
    std::string out8;
    if (sci.front() == '-') {
        out8.push_back('-');
        sci.remove_prefix(1);
    }
    const size_t ePos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, ePos)) {
        if (c != '.')
            digits.push_back(c);
    }
    int exponent = 0;
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // position of the decimal point relative to the digits
    if (k <= n && n <= 21) {
        out8 += digits;
        out8.append(static_cast<size_t>(n - k), '0');
        out8 += ".0";
    } else if (0 < n && n <= 21) {
        out8 += digits.substr(0, static_cast<size_t>(n));
        out8.push_back('.');
        out8 += digits.substr(static_cast<size_t>(n));
    } else if (-6 < n && n <= 0) {
        out8 += "0.";
        out8.append(static_cast<size_t>(-n), '0');
        out8 += digits;
    } else {
        out8.push_back(digits[0]);
        if (k > 1) {
            out8.push_back('.');
            out8 += digits.substr(1);
        }
        out8.push_back('e');
        out8 += (n - 1 >= 0 ? "+" : "-");
        out8 += std::to_string(std::abs(n - 1));
    }
    out.append(QLatin1String(out8.data(), static_cast<qsizetype>(out8.size())));
}

void appendText(QString& out, const QString& text)
{
    static const char hex[] = "0123456789abcdef";
    out.append(QChar(u'"'));
    const char16_t* data = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < n; ++i) {
        // Plain ASCII, nearly all of a ciphertext or a token, is skipped several units at a time.
        i += json_scan::plainRun(data + i, data + n);
        if (i == n)
            break;
        const char16_t c = data[i];
        if (c >= 0x20 && c != u'"' && c != u'\\')
            continue;
        out.append(QStringView(text).mid(runStart, i - runStart));
        runStart = i + 1;
        switch (c) {
        case u'"': out.append(QLatin1String("\\\"")); break;
        case u'\\': out.append(QLatin1String("\\\\")); break;
        case 0x08: out.append(QLatin1String("\\b")); break;
        case 0x09: out.append(QLatin1String("\\t")); break;
        case 0x0A: out.append(QLatin1String("\\n")); break;
        case 0x0C: out.append(QLatin1String("\\f")); break;
        case 0x0D: out.append(QLatin1String("\\r")); break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', hex[(c >> 4) & 0xF], hex[c & 0xF]};
            out.append(QLatin1String(escape, 6));
        }
        }
    }
    out.append(QStringView(text).mid(runStart));
    out.append(QChar(u'"'));
}

JsonValue repairedCopy(const JsonValue& value);

// Writes the encoding of `value`. With `repair`, it writes what repairedCopy(value) would encode
// to, without building the copy: texts and reals are repaired as they are written. An object with
// a key to repair is copied as before, since two repaired keys may fall together.
void appendValue(QString& out, const JsonValue& value, bool repair)
{
    switch (value.kind()) {
    case JsonValue::Kind::Null: out.append(QLatin1String("null")); return;
    case JsonValue::Kind::Bool: out.append(value.toBool() ? QLatin1String("true") : QLatin1String("false")); return;
    case JsonValue::Kind::Integer: {
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, value.toInteger()).ptr;
        out.append(QLatin1String(digits, static_cast<qsizetype>(end - digits)));
        return;
    }
    case JsonValue::Kind::Real: {
        const double real = value.toReal();
        if (repair && !std::isfinite(real))
            unrepresentable(real);
        appendReal(out, repair && real == 0 ? 0.0 : real);
        return;
    }
    case JsonValue::Kind::Text: {
        const QString& text = value.toText();
        appendText(out, !repair || surrogatesPaired(text) ? text : pairedSurrogates(text));
        return;
    }
    case JsonValue::Kind::List: {
        out.append(QChar(u'['));
        bool first = true;
        for (const JsonValue& element : value.toList()) {
            if (!first)
                out.append(QChar(u','));
            first = false;
            appendValue(out, element, repair);
        }
        out.append(QChar(u']'));
        return;
    }
    case JsonValue::Kind::Object: {
        if (repair) {
            for (const auto& entry : value.toObject()) {
                if (!surrogatesPaired(entry.first)) {
                    appendValue(out, repairedCopy(value), false);
                    return;
                }
            }
        }
        out.append(QChar(u'{'));
        bool first = true;
        for (const auto& [key, element] : value.toObject()) {
            if (!first)
                out.append(QChar(u','));
            first = false;
            appendText(out, key);
            out.append(QChar(u':'));
            appendValue(out, element, repair);
        }
        out.append(QChar(u'}'));
        return;
    }
    }
}

// About the encoded length without escapes, walked without reading the texts: reserved up
// front, it spares the output the reallocations of growing piece by piece (each of which would
// also leave a stray copy of what was written so far).
qsizetype encodedEstimate(const JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Kind::Text: return value.toText().size() + 2;
    case JsonValue::Kind::List: {
        qsizetype size = 2;
        for (const JsonValue& element : value.toList())
            size += encodedEstimate(element) + 1;
        return size;
    }
    case JsonValue::Kind::Object: {
        qsizetype size = 2;
        for (const auto& [key, element] : value.toObject())
            size += key.size() + 4 + encodedEstimate(element);
        return size;
    }
    default: return 8;
    }
}

// The UTF-8 bytes appendText writes for `text`, quotes included; a lone surrogate counts as the
// U+FFFD the repair writes in its place.
qsizetype textSize(const QString& text)
{
    const char16_t* data = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    qsizetype size = 2;
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype run = json_scan::plainRun(data + i, data + n);
        size += run;
        i += run;
        if (i == n)
            break;
        const char16_t c = data[i];
        if (c == u'"' || c == u'\\' || c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D)
            size += 2;
        else if (c < 0x20)
            size += 6;
        else if (c < 0x800)
            size += 2;
        else if (!isHighSurrogate(c) || i + 1 == n || !isLowSurrogate(data[i + 1]))
            size += 3;
        else {
            size += 4;
            ++i;
        }
    }
    return size;
}

// The UTF-8 bytes appendValue(out, value, true) writes.
qsizetype repairedSize(const JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Kind::Null: return 4;
    case JsonValue::Kind::Bool: return value.toBool() ? 4 : 5;
    case JsonValue::Kind::Integer: {
        char digits[24];
        return std::to_chars(digits, digits + sizeof digits, value.toInteger()).ptr - digits;
    }
    case JsonValue::Kind::Real: {
        QString out;
        appendValue(out, value, true);
        return out.size();
    }
    case JsonValue::Kind::Text: {
        return textSize(value.toText());
    }
    case JsonValue::Kind::List: {
        const JsonArray& list = value.toList();
        qsizetype size = 2 + std::max<qsizetype>(0, list.size() - 1);
        for (const JsonValue& element : list)
            size += repairedSize(element);
        return size;
    }
    case JsonValue::Kind::Object: {
        const JsonObject& object = value.toObject();
        for (const auto& entry : object) {
            if (!surrogatesPaired(entry.first))
                return strictJsonEncodeUtf8(value).size();
        }
        qsizetype size = 2 + std::max<qsizetype>(0, object.size() - 1);
        for (const auto& [key, element] : object)
            size += textSize(key) + 1 + repairedSize(element);
        return size;
    }
    }
    return 0;
}

JsonValue repairedCopy(const JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Kind::Text: return JsonValue(pairedSurrogates(value.toText()));
    case JsonValue::Kind::Real: {
        const double real = value.toReal();
        if (!std::isfinite(real))
            unrepresentable(real);
        return real == 0 ? JsonValue(0.0) : value;
    }
    case JsonValue::Kind::List: {
        JsonArray list;
        list.reserve(value.toList().size());
        for (const JsonValue& element : value.toList())
            list.append(repairedCopy(element));
        return JsonValue(std::move(list));
    }
    case JsonValue::Kind::Object: {
        JsonObject object;
        for (const auto& [key, element] : value.toObject())
            object.insert(pairedSurrogates(key), repairedCopy(element));
        return JsonValue(std::move(object));
    }
    default: return value;
    }
}

}  // namespace

JsonValue strictJsonSafe(const JsonValue& value)
{
    return repairedCopy(value);
}

QString strictJsonEncode(const JsonValue& value)
{
    QString out;
    const qsizetype estimate = encodedEstimate(value);
    out.reserve(estimate + estimate / 8);
    appendValue(out, value, true);
    return out;
}

QString jsonEncode(const JsonValue& value)
{
    QString out;
    const qsizetype estimate = encodedEstimate(value);
    out.reserve(estimate + estimate / 8);
    appendValue(out, value, false);
    return out;
}

qsizetype strictJsonEncodedSize(const JsonValue& value)
{
    return repairedSize(value);
}

}  // namespace quorvane
