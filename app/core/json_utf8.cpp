#include "app/core/json_utf8.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quorvane {

namespace {

// An upper bound of a text's encoded size, close to exact: reserving six bytes for every code
// unit would map several times the memory a large text needs. Written without branches so that
// the compiler can vectorise it.
qsizetype textBound(const QString& text)
{
    const char16_t* data = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype size = text.size();
    // Control characters take six bytes, quote and backslash two, and a code unit takes at
    // most three (a surrogate pair takes four bytes for its two units). Counted in slices whose
    // count fits 32 bits.
    qsizetype bound = 2 + size;
    for (qsizetype from = 0; from < size; from += 1 << 24) {
        const qsizetype to = std::min<qsizetype>(size, from + (1 << 24));
        quint32 extra = 0;
        for (qsizetype i = from; i < to; ++i) {
            const quint32 c = data[i];
            extra += (c < 0x20) * 5u + ((c == u'"') | (c == u'\\')) + (c >= 0x80) + (c >= 0x800);
        }
        bound += extra;
    }
    return bound;
}

// An upper bound of the encoded size.
qsizetype encodedBound(const JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Kind::Text: return textBound(value.toText());
    case JsonValue::Kind::List: {
        qsizetype size = 2;
        for (const JsonValue& element : value.toList())
            size += encodedBound(element) + 1;
        return size;
    }
    case JsonValue::Kind::Object: {
        qsizetype size = 2;
        for (const auto& [key, element] : value.toObject())
            size += textBound(key) + 1 + encodedBound(element) + 1;
        return size;
    }
    default: return 32;  // null, booleans and numbers are short
    }
}

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Writes into memory sized by encodedBound, so the buffer is never reallocated and no partial
// copy of its contents is left behind.
class Writer {
public:
    explicit Writer(char* out) : m_out(out) {}

    char* end() const { return m_out; }

    void value(const JsonValue& value)
    {
        switch (value.kind()) {
        case JsonValue::Kind::Null: literal("null"); return;
        case JsonValue::Kind::Bool: literal(value.toBool() ? "true" : "false"); return;
        case JsonValue::Kind::Integer: m_out = std::to_chars(m_out, m_out + 32, value.toInteger()).ptr; return;
        case JsonValue::Kind::Text: text(value.toText()); return;
        case JsonValue::Kind::List: {
            *m_out++ = '[';
            bool first = true;
            for (const JsonValue& element : value.toList()) {
                if (!first)
                    *m_out++ = ',';
                first = false;
                this->value(element);
            }
            *m_out++ = ']';
            return;
        }
        case JsonValue::Kind::Object: {
            *m_out++ = '{';
            bool first = true;
            for (const auto& [key, element] : value.toObject()) {
                if (!first)
                    *m_out++ = ',';
                first = false;
                text(key);
                *m_out++ = ':';
                this->value(element);
            }
            *m_out++ = '}';
            return;
        }
        case JsonValue::Kind::Real: literal(jsonEncode(value).toLatin1().constData()); return;  // ASCII
        }
    }

private:
    void literal(const char* text)
    {
        const std::size_t size = std::strlen(text);
        std::memcpy(m_out, text, size);
        m_out += size;
    }

    void text(const QString& text)
    {
        static const char hex[] = "0123456789abcdef";
        *m_out++ = '"';
        const char16_t* p = reinterpret_cast<const char16_t*>(text.constData());
        const char16_t* const end = p + text.size();
        char* out = m_out;
        while (p < end) {
            const char16_t c = *p++;
            if (c < 0x80) {
                if (c >= 0x20 && c != u'"' && c != u'\\') {
                    *out++ = static_cast<char>(c);
                    continue;
                }
                *out++ = '\\';
                switch (c) {
                case u'"': *out++ = '"'; break;
                case u'\\': *out++ = '\\'; break;
                case 0x08: *out++ = 'b'; break;
                case 0x09: *out++ = 't'; break;
                case 0x0A: *out++ = 'n'; break;
                case 0x0C: *out++ = 'f'; break;
                case 0x0D: *out++ = 'r'; break;
                default:
                    *out++ = 'u';
                    *out++ = '0';
                    *out++ = '0';
                    *out++ = hex[(c >> 4) & 0xF];
                    *out++ = hex[c & 0xF];
                }
            } else if (c < 0x800) {
                *out++ = static_cast<char>(0xC0 | (c >> 6));
                *out++ = static_cast<char>(0x80 | (c & 0x3F));
            } else if (isHighSurrogate(c) && p < end && isLowSurrogate(*p)) {
                const char32_t code = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(*p++) - 0xDC00);
                *out++ = static_cast<char>(0xF0 | (code >> 18));
                *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (code & 0x3F));
            } else {
                const char16_t unit = isHighSurrogate(c) || isLowSurrogate(c) ? char16_t(0xFFFD) : c;
                *out++ = static_cast<char>(0xE0 | (unit >> 12));
                *out++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (unit & 0x3F));
            }
        }
        m_out = out;
        *m_out++ = '"';
    }

    char* m_out;
};

}  // namespace

QByteArray jsonEncodeUtf8(const JsonValue& value)
{
    QByteArray out(encodedBound(value), Qt::Uninitialized);
    Writer writer(out.data());
    writer.value(value);
    out.truncate(writer.end() - out.constData());  // never moves the buffer
    return out;
}

}  // namespace quorvane
