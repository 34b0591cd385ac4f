#include "base/json_utf8.h"

#include "base/json_field_names.h"
#include "base/json_scan.h"
#include "base/thread_scratch.h"
#include "base/utf16.h"

#include <QSet>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace quorvane {

namespace {

// An upper bound of a text's encoded size, close to exact: reserving six bytes for every code
// unit would map several times the memory a large text needs. Short texts are counted too: the
// few bytes a rough bound adds per request were enough to push the multi-MiB buffers of chunked
// opens out of the heap's reusable holes, so that every chunk mapped fresh pages.
qsizetype textBound(const QString& text)
{
    const qsizetype size = text.size();
    const char16_t* data = reinterpret_cast<const char16_t*>(text.constData());
    // Plain ASCII four units at a time; the rest unit by unit. Control characters take six
    // bytes, quote and backslash two, and a code unit takes at most three (a surrogate pair takes
    // four bytes for its two units).
    qsizetype bound = 2;
    qsizetype i = 0;
    while (i < size) {
        const qsizetype run = json_scan::plainRun(data + i, data + size);
        bound += run;
        i += run;
        if (i == size)
            break;
        const char16_t c = data[i++];
        if (c < 0x20)
            bound += 6;
        else if (c == u'"' || c == u'\\')
            bound += 2;
        else if (c < 0x80)
            bound += 1;
        else if (c < 0x800)
            bound += 2;
        else
            bound += 3;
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

// Writes into memory sized by encodedBound, so the buffer is never reallocated and no partial
// copy of its contents is left behind.
class Writer {
public:
    // `strict` writes a negative zero as 0.0, as the strict form does; lone surrogates are
    // written as U+FFFD either way.
    explicit Writer(char* out, bool strict = false) : m_out(out), m_strict(strict) {}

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
        case JsonValue::Kind::Real: {
            const double real = value.toReal();
            // ASCII; a NaN or an infinity throws here as in every form.
            literal(jsonEncode(JsonValue(m_strict && real == 0 ? 0.0 : real)).toLatin1().constData());
            return;
        }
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
            const qsizetype run = json_scan::plainRun(p, end);
            json_scan::narrowPlain(p, run, out);
            out += run;
            p += run;
            if (p == end)
                break;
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
    bool m_strict;
};

bool pairedText(const QString& text)
{
    const char16_t* p = reinterpret_cast<const char16_t*>(text.constData());
    const char16_t* const end = p + text.size();
    for (; p < end; ++p) {
        if (isLowSurrogate(*p))
            return false;
        if (isHighSurrogate(*p)) {
            if (p + 1 == end || !isLowSurrogate(p[1]))
                return false;
            ++p;
        }
    }
    return true;
}

// Whether no object key anywhere in `value` holds a lone surrogate. Texts are repaired one by one
// as they are written, but two keys repaired to the same text would fall together.
bool keysPaired(const JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Kind::List:
        for (const JsonValue& element : value.toList())
            if (!keysPaired(element))
                return false;
        return true;
    case JsonValue::Kind::Object:
        for (const auto& [key, element] : value.toObject())
            if (!pairedText(key) || !keysPaired(element))
                return false;
        return true;
    default: return true;
    }
}

}  // namespace

QByteArray strictJsonEncodeUtf8(const JsonValue& value)
{
    // Written straight to UTF-8: a UTF-16 text first would touch three times the memory, which
    // for the megabytes of a document page is most of the cost.
    if (!keysPaired(value))
        return strictJsonEncode(value).toUtf8();
    QByteArray out(encodedBound(value), Qt::Uninitialized);
    Writer writer(out.data(), true);
    writer.value(value);
    out.truncate(writer.end() - out.constData());  // never moves the buffer
    return out;
}

QByteArray jsonEncodeUtf8(const JsonValue& value)
{
    QByteArray out(encodedBound(value), Qt::Uninitialized);
    Writer writer(out.data());
    writer.value(value);
    out.truncate(writer.end() - out.constData());  // never moves the buffer
    return out;
}

char* jsonEncodeUtf8Malloc(const JsonValue& value)
{
    const qsizetype bound = encodedBound(value);
    auto* out = static_cast<char*>(std::malloc(static_cast<size_t>(bound) + 1));
    if (!out)
        return nullptr;
    Writer writer(out);
    try {
        writer.value(value);
    } catch (...) {
        // What was written so far may be a secret's beginning.
        volatile char* written = out;
        for (char* at = out; at < writer.end(); ++at)
            written[at - out] = 0;
        std::free(out);
        throw;
    }
    *writer.end() = '\0';
    return out;
}

}  // namespace quorvane

namespace quorvane {

namespace {

// Zero-fills the texts that only this value holds; used on values a reader abandons half-read.
void wipeOwnedTexts(const JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Kind::Text: {
        QString& text = const_cast<QString&>(value.toText());
        if (!text.isEmpty() && text.isDetached())
            std::fill(text.begin(), text.end(), QChar());
        return;
    }
    case JsonValue::Kind::List:
        for (const JsonValue& element : value.toList())
            wipeOwnedTexts(element);
        return;
    case JsonValue::Kind::Object:
        for (const auto& [key, element] : value.toObject())
            wipeOwnedTexts(element);
        return;
    default: return;
    }
}

// A reader that gives up (returns false) at the first form it does not take; it never throws on
// bad input, so the strict reader can name the fault instead.
class QuickReader {
public:
    QuickReader(QByteArrayView bytes, int maxDepth)
        : m_data(reinterpret_cast<const unsigned char*>(bytes.data())), m_size(bytes.size()), m_maxDepth(maxDepth),
          m_stacks(ThreadScratch<Stacks>::local()), t_entries(m_stacks.entries), t_elements(m_stacks.elements)
    {
    }

    bool read(JsonValue& out)
    {
        // Whatever way the reading ends, the shared stacks are left as they were found.
        struct Restore {
            Stacks& stacks;
            size_t entries = stacks.entries.size();
            size_t elements = stacks.elements.size();
            ~Restore()
            {
                stacks.entries.resize(entries);
                stacks.elements.resize(elements);
            }
        } restore{m_stacks};
        skipWhitespace();
        if (!value(out, 0))
            return false;
        skipWhitespace();
        if (m_pos == m_size)
            return true;
        return abandon(out);
    }

private:
    bool atEnd() const { return m_pos >= m_size; }

    void skipWhitespace()
    {
        while (m_pos < m_size) {
            const unsigned char c = m_data[m_pos];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
                return;
            ++m_pos;
        }
    }

    bool value(JsonValue& out, int depth)
    {
        if (atEnd())
            return false;
        switch (m_data[m_pos]) {
        case '{': return object(out, depth);
        case '[': return list(out, depth);
        case '"': {
            QString text;
            if (!string(text))
                return false;
            out = JsonValue(std::move(text));
            return true;
        }
        case 't': return literal("true", 4, JsonValue(true), out);
        case 'f': return literal("false", 5, JsonValue(false), out);
        case 'n': return literal("null", 4, JsonValue(), out);
        default: return integer(out);
        }
    }

    bool literal(const char* word, qsizetype length, JsonValue value, JsonValue& out)
    {
        if (m_size - m_pos < length || std::memcmp(m_data + m_pos, word, static_cast<size_t>(length)) != 0)
            return false;
        m_pos += length;
        out = std::move(value);
        return true;
    }

    // Integers that the strict reader reads in place: no fraction, no exponent, no leading zero,
    // no negative zero, at most 18 digits.
    bool integer(JsonValue& out)
    {
        const char* const start = reinterpret_cast<const char*>(m_data);
        const char* at = start + m_pos;
        const char* const end = start + m_size;
        const std::optional<qint64> value = readPlainInteger(at, end);
        if (!value || (at < end && (*at == '.' || *at == 'e' || *at == 'E')))
            return false;  // reals and long integers are the strict reader's
        m_pos = at - start;
        out = JsonValue(*value);
        return true;
    }

    // Elements and members are gathered on per-thread stacks while they are read, and each list or
    // object is then built in one allocation of its final size: growing it piece by piece would
    // move every member again at each step and leave most objects with room they never use.
    bool list(JsonValue& out, int depth)
    {
        if (depth >= m_maxDepth)
            return false;
        ++m_pos;
        skipWhitespace();
        if (!atEnd() && m_data[m_pos] == ']') {
            ++m_pos;
            out = JsonValue(JsonArray());
            return true;
        }
        // Positions, not references: the values read below push onto the same stack.
        const size_t base = t_elements.size();
        for (;;) {
            skipWhitespace();
            JsonValue element;
            if (!value(element, depth + 1))
                return abandonElements(base);
            t_elements.push_back(std::move(element));
            skipWhitespace();
            if (atEnd())
                return abandonElements(base);
            const unsigned char c = m_data[m_pos++];
            if (c == ']') {
                JsonArray elements;
                elements.reserve(qsizetype(t_elements.size() - base));
                for (size_t i = base; i < t_elements.size(); ++i)
                    elements.append(std::move(t_elements[i]));
                t_elements.resize(base);
                out = JsonValue(std::move(elements));
                return true;
            }
            if (c != ',')
                return abandonElements(base);
            skipWhitespace();
            if (!atEnd() && m_data[m_pos] == ']')
                return abandonElements(base);  // a trailing comma
        }
    }

    bool object(JsonValue& out, int depth)
    {
        if (depth >= m_maxDepth)
            return false;
        ++m_pos;
        skipWhitespace();
        if (!atEnd() && m_data[m_pos] == '}') {
            ++m_pos;
            out = JsonValue(JsonObject());
            return true;
        }
        const size_t base = t_entries.size();
        // The keys read so far, kept only once an object grows past a handful of them.
        std::optional<QSet<QString>> keys;
        for (;;) {
            skipWhitespace();
            QString key;
            if (atEnd() || m_data[m_pos] != '"' || !memberName(key))
                return abandonEntries(base);
            if (keys) {
                if (keys->contains(key))
                    return abandonEntries(base);
            } else {
                for (size_t i = base; i < t_entries.size(); ++i) {
                    if (t_entries[i].first == key)
                        return abandonEntries(base);
                }
            }
            skipWhitespace();
            if (atEnd() || m_data[m_pos] != ':')
                return abandonEntries(base);
            ++m_pos;
            skipWhitespace();
            JsonValue member;
            if (!value(member, depth + 1))
                return abandonEntries(base);
            t_entries.emplace_back(std::move(key), std::move(member));
            if (keys) {
                keys->insert(t_entries.back().first);
            } else if (t_entries.size() - base > size_t(JsonObject::kIndexThreshold)) {
                keys.emplace();
                for (size_t i = base; i < t_entries.size(); ++i)
                    keys->insert(t_entries[i].first);
            }
            skipWhitespace();
            if (atEnd())
                return abandonEntries(base);
            const unsigned char c = m_data[m_pos++];
            if (c == '}') {
                std::vector<JsonObject::Entry> entries;
                entries.reserve(t_entries.size() - base);
                for (size_t i = base; i < t_entries.size(); ++i)
                    entries.push_back(std::move(t_entries[i]));
                t_entries.resize(base);
                out = JsonValue(JsonObject::fromDistinctEntries(std::move(entries)));
                return true;
            }
            if (c != ',')
                return abandonEntries(base);
        }
    }

    // The elements or members a list or object read so far, from `base` up: wiped, then dropped.
    bool abandonElements(size_t base)
    {
        for (size_t i = base; i < t_elements.size(); ++i)
            wipeOwnedTexts(t_elements[i]);
        t_elements.resize(base);
        return false;
    }

    bool abandonEntries(size_t base)
    {
        for (size_t i = base; i < t_entries.size(); ++i)
            wipeOwnedTexts(t_entries[i].second);
        t_entries.resize(base);
        return false;
    }

    // A member name at the opening quote: one of the protocol's field names is the shared literal,
    // any other name is read as a text.
    bool memberName(QString& out)
    {
        const qsizetype start = m_pos + 1;
        const qsizetype end = start + json_scan::plainRun(m_data + start, m_data + m_size);
        if (end < m_size && m_data[end] == '"') {
            if (const QString* known = json_fields::known(reinterpret_cast<const char*>(m_data + start), end - start)) {
                out = *known;
                m_pos = end + 1;
                return true;
            }
        }
        return string(out);
    }

    // A text at the opening quote. Plain ASCII, by far the common case (base64, ids, names), is
    // widened in one step; other texts are decoded into one buffer that is only shortened after.
    bool string(QString& out)
    {
        const qsizetype start = ++m_pos;
        const qsizetype end = start + json_scan::plainRun(m_data + start, m_data + m_size);
        if (end >= m_size)
            return false;
        if (m_data[end] != '"')
            return decodedString(out, start);
        out = QString::fromLatin1(reinterpret_cast<const char*>(m_data + start), end - start);
        m_pos = end + 1;
        return true;
    }

    bool decodedString(QString& out, qsizetype start)
    {
        qsizetype end = start;
        while (end < m_size) {
            end += json_scan::plainRun(m_data + end, m_data + m_size);
            if (end >= m_size || m_data[end] == '"')
                break;
            if (m_data[end] == '\\')
                ++end;
            ++end;
        }
        if (end >= m_size)
            return false;
        // UTF-8 never takes fewer bytes than UTF-16 takes code units, nor does an escape.
        QString text(end - start, Qt::Uninitialized);
        char16_t* write = reinterpret_cast<char16_t*>(text.data());
        qsizetype i = start;
        while (i < end) {
            // Runs of plain ASCII between escapes.
            const qsizetype run = json_scan::plainRun(m_data + i, m_data + end);
            json_scan::widenPlain(m_data + i, run, write);
            write += run;
            i += run;
            if (i >= end)
                break;
            const unsigned char c = m_data[i];
            if (c == '\\') {
                const unsigned char e = m_data[i + 1];
                char16_t unit;
                switch (e) {
                case '"': unit = u'"'; break;
                case '\\': unit = u'\\'; break;
                case '/': unit = u'/'; break;
                case 'b': unit = u'\b'; break;
                case 'f': unit = u'\f'; break;
                case 'n': unit = u'\n'; break;
                case 'r': unit = u'\r'; break;
                case 't': unit = u'\t'; break;
                default: return abandon(text);  // \u escapes and invalid ones
                }
                *write++ = unit;
                i += 2;
                continue;
            }
            if (c < 0x20)
                return abandon(text);
            if (c < 0x80) {
                *write++ = c;
                ++i;
                continue;
            }
            char32_t point;
            qsizetype length;
            if (c >= 0xC2 && c <= 0xDF) {
                point = c & 0x1F;
                length = 2;
            } else if (c >= 0xE0 && c <= 0xEF) {
                point = c & 0x0F;
                length = 3;
            } else if (c >= 0xF0 && c <= 0xF4) {
                point = c & 0x07;
                length = 4;
            } else {
                return abandon(text);
            }
            if (end - i < length)
                return abandon(text);
            for (qsizetype k = 1; k < length; ++k) {
                const unsigned char continuation = m_data[i + k];
                if ((continuation & 0xC0) != 0x80)
                    return abandon(text);
                point = (point << 6) | (continuation & 0x3F);
            }
            static constexpr char32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
            if (point < lowest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
                return abandon(text);
            if (point >= 0x10000) {
                *write++ = char16_t(0xD800 + ((point - 0x10000) >> 10));
                *write++ = char16_t(0xDC00 + ((point - 0x10000) & 0x3FF));
            } else {
                *write++ = char16_t(point);
            }
            i += length;
        }
        text.truncate(write - reinterpret_cast<const char16_t*>(text.constData()));
        out = std::move(text);
        m_pos = end + 1;
        return true;
    }

    // Texts may be secrets: what was decoded so far is wiped before it is dropped.
    static bool abandon(QString& text)
    {
        std::fill(text.begin(), text.end(), QChar());
        return false;
    }

    static bool abandon(const JsonValue& partial)
    {
        wipeOwnedTexts(partial);
        return false;
    }

    const unsigned char* m_data;
    qsizetype m_size;
    int m_maxDepth;
    qsizetype m_pos = 0;
    // Kept per thread so that their capacity serves every text read there.
    struct Stacks {
        std::vector<JsonObject::Entry> entries;
        std::vector<JsonValue> elements;
    };
    Stacks& m_stacks;
    std::vector<JsonObject::Entry>& t_entries;
    std::vector<JsonValue>& t_elements;
};

}  // namespace

std::optional<qint64> readPlainInteger(const char*& at, const char* end)
{
    const char* p = at;
    const bool negative = p < end && *p == '-';
    if (negative)
        ++p;
    const char* const digits = p;
    qint64 magnitude = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        if (p - digits == 18)
            return std::nullopt;  // a nineteenth digit could overflow
        magnitude = magnitude * 10 + (*p++ - '0');
    }
    if (p == digits || (*digits == '0' && (p - digits > 1 || negative)))
        return std::nullopt;
    at = p;
    return negative ? -magnitude : magnitude;
}

std::optional<JsonValue> quickJsonDecodeUtf8(QByteArrayView bytes, int maxDepth)
{
    JsonValue value;
    if (!QuickReader(bytes, maxDepth).read(value))
        return std::nullopt;
    return value;
}

}  // namespace quorvane
