// The strict JSON reader and the plain fallback reader.
#include "base/strict_json.h"

#include "base/errors.h"
#include "base/json_field_names.h"
#include "base/json_scan.h"
#include "base/thread_scratch.h"
#include "base/utf16.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace quorvane {

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {

// The fallback reader has no nesting limit of its own in principle; this bound only keeps a
// hostile text from exhausting the stack of the (recursive) reader, encoder and destructor.
constexpr int kPlainDepthGuard = 512;

// Whether a number text that passed the grammar has a magnitude of at least 1: the place of its
// first significant digit plus its exponent. Only asked for numbers out of the double range,
// where it tells an overflow from an underflow.
bool atLeastOne(std::string_view number)
{
    std::size_t pos = number.front() == '-' ? 1 : 0;
    const std::size_t integerStart = pos;
    while (pos < number.size() && number[pos] >= '0' && number[pos] <= '9')
        ++pos;
    // Power of ten of the first significant digit; a zero integer part looks into the fraction.
    std::int64_t leading = 0;
    if (number[integerStart] != '0') {
        leading = static_cast<std::int64_t>(pos - integerStart) - 1;
    } else {
        leading = -1;
        if (pos < number.size() && number[pos] == '.') {
            ++pos;
            while (pos < number.size() && number[pos] == '0') {
                ++pos;
                --leading;
            }
        }
    }
    pos = number.find_first_of("eE", pos);
    if (pos == std::string_view::npos)
        return leading >= 0;
    ++pos;
    const bool negativeExponent = number[pos] == '-';
    if (number[pos] == '+' || number[pos] == '-')
        ++pos;
    // Saturated far beyond any text length, so the sum below cannot overflow either.
    std::int64_t exponent = 0;
    for (; pos < number.size() && exponent < 100'000'000'000'000'000; ++pos)
        exponent = exponent * 10 + (number[pos] - '0');
    return leading + (negativeExponent ? -exponent : exponent) >= 0;
}

// The double nearest to a number text that passed the grammar, as a correctly rounding reader
// gives it. Locale-free: a user locale with a decimal comma cannot change the value. Beyond the
// largest double it is infinity, below the smallest a zero, each with the number's sign.
double parseDouble(const QByteArray& ascii)
{
    const char* begin = ascii.constData();
    const char* end = begin + ascii.size();
    double value = 0.0;
    if (std::from_chars(begin, end, value).ec == std::errc())
        return value;
    // Out of range: from_chars leaves the value alone and says only that it did not fit.
    const double magnitude = atLeastOne(std::string_view(begin, ascii.size())) ? HUGE_VAL : 0.0;
    return ascii.startsWith('-') ? -magnitude : magnitude;
}

class StrictJsonParser {
public:
    StrictJsonParser(const QString& text, int maxDepth, bool replay, bool plain)
        : m_text(text), m_data(reinterpret_cast<const char16_t*>(text.constData())), m_size(text.size()),
          m_maxDepth(plain ? kPlainDepthGuard : maxDepth), m_replay(replay), m_plain(plain),
          m_stacks(ThreadScratch<Stacks>::local()), m_entries(m_stacks.entries), m_elements(m_stacks.elements)
    {
    }

    JsonValue parse()
    {
        // A failed read leaves the shared stacks as it found them.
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
        if (atEnd())
            fail(QStringLiteral("Empty JSON string"));
        JsonValue result = parseValue(0);
        skipWhitespace();
        if (!atEnd())
            fail(QStringLiteral("Unexpected character at index %1").arg(m_pos));
        return result;
    }

private:
    [[noreturn]] static void fail(const QString& message) { throw FormatError(message); }

    bool atEnd() const { return m_pos >= m_size; }
    char16_t peek() const { return m_data[m_pos]; }

    void skipWhitespace()
    {
        while (m_pos < m_size) {
            const char16_t c = m_data[m_pos];
            if (c != u'\t' && c != u'\n' && c != u'\r' && c != u' ')
                return;
            ++m_pos;
        }
    }

    JsonValue parseValue(int depth)
    {
        skipWhitespace();
        if (atEnd())
            fail(QStringLiteral("Unexpected end of JSON"));
        const char16_t c = peek();
        switch (c) {
        case u'"': return JsonValue(parseString());
        case u'[': return parseArray(depth);
        case u'{': return parseObject(depth);
        case u't': return parseLiteral(QStringLiteral("true"), JsonValue(true));
        case u'f': return parseLiteral(QStringLiteral("false"), JsonValue(false));
        case u'n': return parseLiteral(QStringLiteral("null"), JsonValue());
        default: break;
        }
        if (c == u'-' || (c >= u'0' && c <= u'9'))
            return parseNumber();
        fail(QStringLiteral("Unexpected character %1 at index %2").arg(QChar(c)).arg(m_pos));
    }

    JsonValue parseLiteral(const QString& word, JsonValue value)
    {
        if (QStringView(m_text).mid(m_pos, word.size()) != word)
            fail(QStringLiteral("Expected \"%1\" at index %2").arg(word).arg(m_pos));
        m_pos += word.size();
        return value;
    }

    void expect(char16_t c)
    {
        if (atEnd() || peek() != c)
            fail(QStringLiteral("Expected %1 at index %2").arg(QChar(c)).arg(m_pos));
        ++m_pos;
    }

    // Lists and objects collect their elements on stacks shared by every level of the text and
    // are then built at their final size, so that no container grows while it is read.
    JsonValue parseArray(int depth)
    {
        if (depth >= m_maxDepth)
            fail(QStringLiteral("JSON nesting limit"));
        expect(u'[');
        skipWhitespace();
        if (!atEnd() && peek() == u']') {
            ++m_pos;
            return JsonValue(JsonArray());
        }
        const size_t base = m_elements.size();
        for (;;) {
            JsonValue element = parseValue(depth + 1);
            m_elements.push_back(std::move(element));
            skipWhitespace();
            if (!atEnd() && peek() == u']') {
                ++m_pos;
                JsonArray list;
                list.reserve(static_cast<qsizetype>(m_elements.size() - base));
                for (size_t i = base; i < m_elements.size(); ++i)
                    list.append(std::move(m_elements[i]));
                m_elements.resize(base);
                return JsonValue(std::move(list));
            }
            if (!atEnd() && peek() == u',') {
                ++m_pos;
                skipWhitespace();
                if (!atEnd() && peek() == u']')
                    fail(QStringLiteral("Trailing comma not allowed at index %1").arg(m_pos));
                continue;
            }
            fail(QStringLiteral("Expected \",\" or \"]\" in array at index %1").arg(m_pos));
        }
    }

    JsonValue parseObject(int depth)
    {
        if (depth >= m_maxDepth)
            fail(QStringLiteral("JSON nesting limit"));
        expect(u'{');
        skipWhitespace();
        if (!atEnd() && peek() == u'}') {
            ++m_pos;
            return JsonValue(JsonObject());
        }
        const size_t base = m_entries.size();
        // Key positions, kept only once an object grows past a handful of keys.
        std::optional<QHash<QString, size_t>> positions;
        for (;;) {
            skipWhitespace();
            if (atEnd() || peek() != u'"')
                fail(QStringLiteral("Expected string key in object at index %1").arg(m_pos));
            QString key = parseKey();
            // Positions, not references: the values read below push onto the same stack.
            size_t duplicate = 0;
            bool found = false;
            if (positions) {
                if (const auto at = positions->constFind(key); at != positions->constEnd()) {
                    duplicate = *at;
                    found = true;
                }
            } else {
                for (size_t i = base; i < m_entries.size(); ++i) {
                    if (m_entries[i].first == key) {
                        duplicate = i;
                        found = true;
                        break;
                    }
                }
            }
            if (found && !m_plain)
                fail(QStringLiteral("duplicate JSON property: %1").arg(key));
            skipWhitespace();
            expect(u':');
            JsonValue value = parseValue(depth + 1);
            if (found) {
                m_entries[duplicate].second = std::move(value);  // plain reading: the last occurrence wins
            } else {
                m_entries.emplace_back(std::move(key), std::move(value));
                if (positions) {
                    positions->insert(m_entries.back().first, m_entries.size() - 1);
                } else if (m_entries.size() - base > size_t(JsonObject::kIndexThreshold)) {
                    positions.emplace();
                    for (size_t i = base; i < m_entries.size(); ++i)
                        positions->insert(m_entries[i].first, i);
                }
            }
            skipWhitespace();
            if (!atEnd() && peek() == u'}') {
                ++m_pos;
                std::vector<JsonObject::Entry> entries;
                entries.reserve(m_entries.size() - base);
                for (size_t i = base; i < m_entries.size(); ++i)
                    entries.push_back(std::move(m_entries[i]));
                m_entries.resize(base);
                return JsonValue(JsonObject::fromDistinctEntries(std::move(entries)));
            }
            if (!atEnd() && peek() == u',') {
                ++m_pos;
                skipWhitespace();
                if (!atEnd() && peek() == u'}')
                    fail(QStringLiteral("Trailing comma not allowed at index %1").arg(m_pos));
                continue;
            }
            fail(QStringLiteral("Expected \",\" or \"}\" in object at index %1").arg(m_pos));
        }
    }

    bool isDigit() const { return !atEnd() && peek() >= u'0' && peek() <= u'9'; }

    JsonValue parseNumber()
    {
        const qsizetype start = m_pos;
        if (peek() == u'-') {
            ++m_pos;
            if (atEnd())
                fail(QStringLiteral("Invalid number"));
        }
        if (peek() == u'0') {
            ++m_pos;
            if (isDigit())
                fail(QStringLiteral("Leading zeros are not permitted in JSON numbers"));
        } else if (peek() >= u'1' && peek() <= u'9') {
            while (isDigit())
                ++m_pos;
        } else {
            fail(QStringLiteral("Invalid number"));
        }
        bool real = false;
        if (!atEnd() && peek() == u'.') {
            ++m_pos;
            if (!isDigit())
                fail(QStringLiteral("Invalid fractional part in number"));
            while (isDigit())
                ++m_pos;
            real = true;
        }
        if (!atEnd() && (peek() == u'e' || peek() == u'E')) {
            ++m_pos;
            if (!atEnd() && (peek() == u'+' || peek() == u'-'))
                ++m_pos;
            if (!isDigit())
                fail(QStringLiteral("Invalid exponent in number"));
            while (isDigit())
                ++m_pos;
            real = true;
        }
        if (!real) {
            // Up to 18 digits always fit: read them in place, without a text copy. A negative
            // zero takes the general path below.
            const bool negative = m_data[start] == u'-';
            const qsizetype digitsStart = negative ? start + 1 : start;
            if (m_pos - digitsStart <= 18) {
                qint64 magnitude = 0;
                for (qsizetype i = digitsStart; i < m_pos; ++i)
                    magnitude = magnitude * 10 + (m_data[i] - u'0');
                if (magnitude != 0 || !negative)
                    return JsonValue(negative ? -magnitude : magnitude);
            }
        }
        const QByteArray ascii = QStringView(m_text).mid(start, m_pos - start).toLatin1();
        const double value = parseDouble(ascii);
        if (ascii.startsWith('-') && value == 0.0) {
            if (m_replay)
                return JsonValue(qint64(0));
            if (!m_plain)
                fail(QStringLiteral("ambiguous negative zero"));
            return real ? JsonValue(-0.0) : JsonValue(qint64(0));
        }
        if (real) {
            if (std::isinf(value))
                fail(QStringLiteral("invalid number"));
            return JsonValue(value);
        }
        qint64 integer = 0;
        const auto [end, error] = std::from_chars(ascii.constData(), ascii.constData() + ascii.size(), integer);
        if (error == std::errc() && end == ascii.constData() + ascii.size())
            return JsonValue(integer);
        if (std::isinf(value))
            fail(QStringLiteral("invalid number"));
        return JsonValue(value);
    }

    char16_t parseHex4()
    {
        if (m_size - m_pos < 4)
            fail(QStringLiteral("Incomplete unicode escape"));
        char16_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char16_t c = m_data[m_pos + i];
            int digit;
            if (c >= u'0' && c <= u'9')
                digit = c - u'0';
            else if (c >= u'a' && c <= u'f')
                digit = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F')
                digit = c - u'A' + 10;
            else
                fail(QStringLiteral("Invalid unicode escape: %1").arg(QStringView(m_text).mid(m_pos, 4)));
            value = static_cast<char16_t>(value * 16 + digit);
        }
        m_pos += 4;
        return value;
    }

    static bool isHexDigit(char16_t c)
    {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    }

    static bool isPlainUnit(char16_t c) { return c >= 0x20 && c != u'"' && c != u'\\' && (c < 0xD800 || c > 0xDFFF); }

    QString parseKey()
    {
        // A key without escapes: compared in place, and shared when the system knows it.
        const qsizetype from = m_pos + 1;
        qsizetype end = from;
        while (end < m_size && end - from <= 18 && isPlainUnit(m_data[end]))
            ++end;
        if (end < m_size && m_data[end] == u'"') {
            if (const QString* known = json_fields::known(m_data + from, end - from)) {
                m_pos = end + 1;
                return *known;
            }
        }
        return parseString();
    }

    QString parseString()
    {
        expect(u'"');
        const qsizetype from = m_pos;
        // Most texts hold no escape: one allocation of the exact size.
        qsizetype end = from;
        while (end < m_size) {
            end += json_scan::plainRun(m_data + end, m_data + m_size);
            // Beyond ASCII, unit by unit until the text is back to ASCII.
            while (end < m_size && m_data[end] >= 0x80 && isPlainUnit(m_data[end]))
                ++end;
            if (end == m_size || !isPlainUnit(m_data[end]))
                break;
        }
        if (end < m_size && m_data[end] == u'"') {
            m_pos = end + 1;
            return end == from ? QString() : QString(reinterpret_cast<const QChar*>(m_data + from), end - from);
        }
        // Otherwise the text is written into one buffer of at most the quoted length, so that it
        // never moves while it grows and leaves no partial copies behind.
        qsizetype bound = end;
        while (bound < m_size && m_data[bound] != u'"') {
            bound += m_data[bound] == u'\\' ? 2 : 1;
            if (bound < m_size)
                bound += json_scan::plainRun(m_data + bound, m_data + m_size);
        }
        QString out(std::min(bound, m_size) - from, Qt::Uninitialized);
        char16_t* const begin = reinterpret_cast<char16_t*>(out.data());
        char16_t* write = begin;
        m_pos = from;
        qsizetype runStart = m_pos;
        auto flush = [&] {
            if (m_pos > runStart) {
                std::memcpy(write, m_data + runStart, static_cast<size_t>(m_pos - runStart) * sizeof(char16_t));
                write += m_pos - runStart;
            }
        };
        while (m_pos < m_size) {
            // Plain ASCII needs no look: it is copied as it stands with the rest of its run.
            m_pos += json_scan::plainRun(m_data + m_pos, m_data + m_size);
            if (m_pos == m_size)
                break;
            const char16_t c = m_data[m_pos];
            if (c == u'"') {
                flush();
                ++m_pos;
                out.truncate(write - begin);
                return out;
            }
            if (c == u'\\') {
                flush();
                parseEscape(write);
                runStart = m_pos;
                continue;
            }
            if (c < 0x20)
                fail(QStringLiteral("Unescaped control character in string"));
            if (isHighSurrogate(c)) {
                if (m_pos + 1 < m_size && isLowSurrogate(m_data[m_pos + 1])) {
                    m_pos += 2;
                    continue;
                }
                if (!m_plain)
                    fail(QStringLiteral("Lone surrogate in string"));
            } else if (isLowSurrogate(c) && !m_plain) {
                fail(QStringLiteral("Lone surrogate in string"));
            }
            ++m_pos;
        }
        fail(QStringLiteral("Unterminated string"));
    }

    void parseEscape(char16_t*& out)
    {
        ++m_pos;  // the backslash
        if (atEnd())
            fail(QStringLiteral("Unterminated escape sequence in string"));
        const char16_t c = m_data[m_pos++];
        switch (c) {
        case u'"': *out++ = u'"'; return;
        case u'/': *out++ = u'/'; return;
        case u'\\': *out++ = u'\\'; return;
        case u'b': *out++ = u'\b'; return;
        case u'f': *out++ = u'\f'; return;
        case u'n': *out++ = u'\n'; return;
        case u'r': *out++ = u'\r'; return;
        case u't': *out++ = u'\t'; return;
        case u'u': break;
        default: fail(QStringLiteral("Invalid escape character: %1").arg(QChar(c)));
        }
        const char16_t unit = parseHex4();
        if (isLowSurrogate(unit)) {
            if (!m_plain)
                fail(QStringLiteral("Lone low surrogate"));
            *out++ = unit;
            return;
        }
        if (!isHighSurrogate(unit)) {
            *out++ = unit;
            return;
        }
        const bool escapeFollows = m_size - m_pos >= 6 && m_data[m_pos] == u'\\' && m_data[m_pos + 1] == u'u'
                                   && isHexDigit(m_data[m_pos + 2]) && isHexDigit(m_data[m_pos + 3])
                                   && isHexDigit(m_data[m_pos + 4]) && isHexDigit(m_data[m_pos + 5]);
        if (!escapeFollows) {
            if (!m_plain)
                fail(QStringLiteral("Lone high surrogate"));
            *out++ = unit;
            return;
        }
        const qsizetype mark = m_pos;
        m_pos += 2;
        const char16_t low = parseHex4();
        if (!isLowSurrogate(low)) {
            if (!m_plain)
                fail(QStringLiteral("Invalid low surrogate"));
            // Plain reading keeps the lone high surrogate and reads the next escape on its own.
            m_pos = mark;
            *out++ = unit;
            return;
        }
        *out++ = unit;
        *out++ = low;
    }

    const QString& m_text;
    const char16_t* m_data;
    qsizetype m_size;
    qsizetype m_pos = 0;
    int m_maxDepth;
    bool m_replay;
    bool m_plain;
    // Kept per thread so that their capacity serves every text read there; each reader only
    // uses the part above where it found them, and leaves them as it found them.
    struct Stacks {
        std::vector<JsonObject::Entry> entries;
        std::vector<JsonValue> elements;
    };
    Stacks& m_stacks;
    std::vector<JsonObject::Entry>& m_entries;
    std::vector<JsonValue>& m_elements;
};

}  // namespace

JsonValue strictJsonDecode(const QString& text, int maxDepth, bool replay)
{
    return StrictJsonParser(text, maxDepth, replay, false).parse();
}

JsonValue storedJsonDecode(const QString& text)
{
    try {
        return strictJsonDecode(text);
    } catch (const FormatError&) {
        return StrictJsonParser(text, 0, false, true).parse();
    }
}

JsonValue strictJsonDecodeUtf8(const QByteArray& utf8, int maxDepth, bool replay)
{
    return strictJsonDecode(QString::fromUtf8(utf8), maxDepth, replay);
}

}  // namespace quorvane
