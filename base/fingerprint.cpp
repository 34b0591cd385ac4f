#include "base/fingerprint.h"

#include "base/secure_wipe.h"
#include "base/sha256.h"
#include "base/utf16.h"


#include <algorithm>
#include <vector>

namespace quorvane {

namespace {

void appendHexEscape(QString& out, char16_t c)
{
    static const char hex[] = "0123456789abcdef";
    const char escape[] = {'\\', 'u', hex[(c >> 12) & 0xF], hex[(c >> 8) & 0xF], hex[(c >> 4) & 0xF], hex[c & 0xF]};
    out.append(QLatin1String(escape, 6));
}

// Unlike the storage encoder, a lone surrogate is written as an escape, so that two texts that
// differ only there never share a fingerprint.
void appendCanonicalText(QString& out, const QString& text)
{
    out.append(QChar(u'"'));
    const char16_t* data = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = data[i];
        switch (c) {
        case u'"': out.append(QLatin1String("\\\"")); continue;
        case u'\\': out.append(QLatin1String("\\\\")); continue;
        case 0x08: out.append(QLatin1String("\\b")); continue;
        case 0x09: out.append(QLatin1String("\\t")); continue;
        case 0x0A: out.append(QLatin1String("\\n")); continue;
        case 0x0C: out.append(QLatin1String("\\f")); continue;
        case 0x0D: out.append(QLatin1String("\\r")); continue;
        default: break;
        }
        if (c < 0x20) {
            appendHexEscape(out, c);
        } else if (isHighSurrogate(c) && i + 1 < n && isLowSurrogate(data[i + 1])) {
            out.append(QChar(c));
            out.append(QChar(data[++i]));
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            appendHexEscape(out, c);
        } else {
            out.append(QChar(c));
        }
    }
    out.append(QChar(u'"'));
}

// Room enough for the canonical text of `value` (escapes at their longest), so that the text is
// written into one buffer: growing it piece by piece would leave stray copies of what was written
// so far, secrets included, in freed memory.
qsizetype canonicalBound(const JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Kind::Text: return 6 * value.toText().size() + 2;
    case JsonValue::Kind::List: {
        qsizetype size = 2;
        for (const JsonValue& element : value.toList())
            size += canonicalBound(element) + 1;
        return size;
    }
    case JsonValue::Kind::Object: {
        qsizetype size = 2;
        for (const auto& [key, element] : value.toObject())
            size += 6 * key.size() + 2 + 1 + canonicalBound(element) + 1;
        return size;
    }
    default: return 32;  // null, booleans and numbers are short
    }
}

void appendCanonical(QString& out, const JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Kind::Null: out.append(QLatin1String("null")); return;
    case JsonValue::Kind::Bool: out.append(value.toBool() ? QLatin1String("true") : QLatin1String("false")); return;
    case JsonValue::Kind::Integer: out.append(QString::number(value.toInteger())); return;
    // Shortest round-trip form, ".0" on whole values, exponent form at 1e21 and above and below 1e-6.
    case JsonValue::Kind::Real: out.append(jsonEncode(value)); return;
    case JsonValue::Kind::Text: appendCanonicalText(out, value.toText()); return;
    case JsonValue::Kind::List: {
        out.append(QChar(u'['));
        bool first = true;
        for (const JsonValue& element : value.toList()) {
            if (!first)
                out.append(QChar(u','));
            first = false;
            appendCanonical(out, element);
        }
        out.append(QChar(u']'));
        return;
    }
    case JsonValue::Kind::Object: {
        out.append(QChar(u'{'));
        bool first = true;
        for (const auto& [key, element] : value.toObject()) {
            if (!first)
                out.append(QChar(u','));
            first = false;
            appendCanonicalText(out, key);
            out.append(QChar(u':'));
            appendCanonical(out, element);
        }
        out.append(QChar(u'}'));
        return;
    }
    }
}

// Ordinal order of UTF-16 code units, independent of how QString happens to compare.
bool codeUnitsBefore(const QString& a, const QString& b)
{
    const auto* left = reinterpret_cast<const char16_t*>(a.constData());
    const auto* right = reinterpret_cast<const char16_t*>(b.constData());
    return std::lexicographical_compare(left, left + a.size(), right, right + b.size());
}

}  // namespace

JsonValue canonicalJson(const JsonValue& value)
{
    if (value.isList()) {
        JsonArray list;
        list.reserve(value.toList().size());
        for (const JsonValue& element : value.toList())
            list.append(canonicalJson(element));
        return list;
    }
    if (!value.isObject())
        return value;
    std::vector<JsonObject::Entry> entries;
    entries.reserve(static_cast<size_t>(value.toObject().size()));
    for (const auto& [key, element] : value.toObject())
        entries.emplace_back(key, canonicalJson(element));
    std::sort(entries.begin(), entries.end(),
              [](const JsonObject::Entry& a, const JsonObject::Entry& b) { return codeUnitsBefore(a.first, b.first); });
    return JsonObject::fromDistinctEntries(std::move(entries));
}

QString canonicalJsonText(const JsonValue& value)
{
    const JsonValue canonical = canonicalJson(value);
    QString out;
    out.reserve(canonicalBound(canonical));
    appendCanonical(out, canonical);
    return out;
}

QString jsonFingerprint(const JsonValue& value)
{
    // The value may be a whole record, secrets included: its texts are zero-filled once hashed.
    QString text = canonicalJsonText(value);
    QByteArray bytes = text.toUtf8();
    wipe(text);
    const QString digest = QString::fromLatin1(sha256(bytes).toHex());
    wipe(bytes);
    return digest;
}

}  // namespace quorvane
