/*
 * Reads JSON text into values and writes values back as JSON text. StrictJsonParser makes one pass
 * from left to right, recursing for each nested list or object and gathering children on
 * per-thread stacks until their container is complete. strictJsonDecode refuses duplicate keys,
 * lone surrogates and, unless replaying, negative zeros; storedJsonDecode tries that first and
 * then a plain reading that accepts them. For output, encodedEstimate sizes the buffer and
 * appendValue fills it; the strict encoder repairs surrogates and negative zeros on the way, while
 * jsonEncode writes them as they stand.
 */
#include "base/strict_json.h"

#include "base/errors.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <optional>

namespace quorvane {

// ---------------------------------------------------------------------------------------------
// JsonObject

namespace {
// Up to 16 keys are compared one by one; the 17th brings a hash from key to position. The parser
// applies the same limit to its duplicate check, in the unsigned type of its vector sizes.
constexpr qsizetype kIndexThreshold = 16;
constexpr size_t kIndexedKeys = kIndexThreshold;
}

JsonObject::JsonObject(std::initializer_list<Entry> entries)
{
    m_entries.reserve(entries.size());
    for (const auto& entry : entries)
        insert(entry.first, entry.second);
}

void JsonObject::reserve(qsizetype count)
{
    // Makes room for entries only. The hash still comes from insert when the 17th key arrives.
    m_entries.reserve(static_cast<size_t>(count));
}

// The caller vouches that no key repeats, and nothing here checks it. With a repeated key the
// answer would depend on the size: the linear search finds the first entry, while the hash keeps
// the last position inserted.
JsonObject JsonObject::fromDistinctEntries(std::vector<Entry>&& entries)
{
    JsonObject object;
    object.m_entries = std::move(entries);
    if (object.size() > kIndexThreshold) {
        object.m_index = std::make_shared<QHash<QString, qsizetype>>();
        object.m_index->reserve(object.size());
        for (qsizetype i = 0; i < object.size(); ++i)
            object.m_index->insert(object.m_entries[static_cast<size_t>(i)].first, i);
    }
    return object;
}

qsizetype JsonObject::size() const
{
    return static_cast<qsizetype>(m_entries.size());
}

qsizetype JsonObject::indexOf(const QString& key) const
{
    // A hash that exists must hold every key, since a miss in it is final and the entries are not
    // searched.
    if (m_index)
        return m_index->value(key, -1);
    for (qsizetype i = 0; i < size(); ++i) {
        if (m_entries[static_cast<size_t>(i)].first == key)
            return i;
    }
    return -1;
}

bool JsonObject::contains(const QString& key) const
{
    return indexOf(key) >= 0;
}

// Null when the key is absent. The pointer leads into the entry vector, so an insert or remove on
// this object can leave it dangling.
const JsonValue* JsonObject::find(const QString& key) const
{
    const qsizetype i = indexOf(key);
    return i < 0 ? nullptr : &m_entries[static_cast<size_t>(i)].second;
}

JsonValue* JsonObject::find(const QString& key)
{
    const qsizetype i = indexOf(key);
    return i < 0 ? nullptr : &m_entries[static_cast<size_t>(i)].second;
}

// Returns a copy, and a null value for a missing key. Where a stored null must be told from an
// absent key, contains or find is needed.
JsonValue JsonObject::value(const QString& key) const
{
    const JsonValue* found = find(key);
    return found ? *found : JsonValue();
}

void JsonObject::insert(const QString& key, JsonValue value)
{
    // A replacement keeps the entry's position, so neither the order of keys nor the hash changes.
    if (JsonValue* found = find(key)) {
        *found = std::move(value);
        return;
    }
    m_entries.emplace_back(key, std::move(value));
    const qsizetype position = size() - 1;
    if (m_index) {
        // A copy of this object may hold the same hash. Adding the key there would give that copy
        // a position its own entries do not have, so the hash is duplicated first.
        if (m_index.use_count() > 1)
            m_index = std::make_shared<QHash<QString, qsizetype>>(*m_index);
        m_index->insert(key, position);
    } else if (size() > kIndexThreshold) {
        m_index = std::make_shared<QHash<QString, qsizetype>>();
        for (qsizetype i = 0; i < size(); ++i)
            m_index->insert(m_entries[static_cast<size_t>(i)].first, i);
    }
}

bool JsonObject::remove(const QString& key)
{
    const qsizetype i = indexOf(key);
    if (i < 0)
        return false;
    m_entries.erase(m_entries.begin() + i);
    // Positions behind the erased entry are now one too high. The hash is rebuilt only while more
    // than 16 keys remain: going from 18 to 17 keeps one, going from 17 to 16 returns to linear
    // search.
    m_index.reset();
    if (size() > kIndexThreshold) {
        m_index = std::make_shared<QHash<QString, qsizetype>>();
        for (qsizetype j = 0; j < size(); ++j)
            m_index->insert(m_entries[static_cast<size_t>(j)].first, j);
    }
    return true;
}

QList<QString> JsonObject::keys() const
{
    QList<QString> result;
    result.reserve(size());
    for (const auto& entry : m_entries)
        result.append(entry.first);
    return result;
}

const std::vector<JsonObject::Entry>& JsonObject::entries() const
{
    return m_entries;
}

std::vector<JsonObject::Entry>::const_iterator JsonObject::begin() const
{
    return m_entries.begin();
}

std::vector<JsonObject::Entry>::const_iterator JsonObject::end() const
{
    return m_entries.end();
}

// Entries are compared pairwise in order, so two objects with the same keys in a different order
// are unequal.
bool JsonObject::operator==(const JsonObject& other) const
{
    return m_entries == other.m_entries;
}

// ---------------------------------------------------------------------------------------------
// JsonValue

JsonValue::JsonValue(QString value) : m_kind(Kind::Text), m_text(std::move(value)) {}

JsonValue::JsonValue(const char* utf8) : m_kind(Kind::Text), m_text(QString::fromUtf8(utf8)) {}

JsonValue::JsonValue(JsonArray value) : m_kind(Kind::List), m_list(std::make_shared<JsonArray>(std::move(value))) {}

JsonValue::JsonValue(JsonObject value)
    : m_kind(Kind::Object), m_object(std::make_shared<JsonObject>(std::move(value)))
{
}

namespace {

const char* kindName(JsonValue::Kind kind)
{
    switch (kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "a boolean";
    case JsonValue::Kind::Integer: return "an integer";
    case JsonValue::Kind::Real: return "a real number";
    case JsonValue::Kind::Text: return "a text";
    case JsonValue::Kind::List: return "a list";
    case JsonValue::Kind::Object: return "an object";
    }
    return "a value";
}

// Never returns, so an accessor can go on to read its field without an else. The message names the
// two kinds only and carries nothing of the value's contents.
[[noreturn]] void wrongKind(JsonValue::Kind expected, JsonValue::Kind actual)
{
    throw TypeError(QStringLiteral("Expected %1 but found %2")
                        .arg(QString::fromLatin1(kindName(expected)), QString::fromLatin1(kindName(actual))));
}

}  // namespace

bool JsonValue::toBool() const
{
    if (m_kind != Kind::Bool)
        wrongKind(Kind::Bool, m_kind);
    return m_bool;
}

qint64 JsonValue::toInteger() const
{
    if (m_kind != Kind::Integer)
        wrongKind(Kind::Integer, m_kind);
    return m_int;
}

// An integer is widened, so a number written as 3 can be read where a real is wanted. The reverse
// does not hold: toInteger refuses a real, even 3.0.
double JsonValue::toReal() const
{
    if (m_kind == Kind::Integer)
        return static_cast<double>(m_int);
    if (m_kind != Kind::Real)
        wrongKind(Kind::Real, m_kind);
    return m_real;
}

const QString& JsonValue::toText() const&
{
    if (m_kind != Kind::Text)
        wrongKind(Kind::Text, m_kind);
    return m_text;
}

const JsonArray& JsonValue::toList() const&
{
    if (m_kind != Kind::List)
        wrongKind(Kind::List, m_kind);
    return *m_list;
}

JsonArray& JsonValue::toList() &
{
    if (m_kind != Kind::List)
        wrongKind(Kind::List, m_kind);
    // Values share one list until someone writes to it. Without this copy, a change made through
    // one value would show up in each value sharing the storage.
    if (m_list.use_count() > 1)
        m_list = std::make_shared<JsonArray>(*m_list);
    return *m_list;
}

const JsonObject& JsonValue::toObject() const&
{
    if (m_kind != Kind::Object)
        wrongKind(Kind::Object, m_kind);
    return *m_object;
}

JsonObject& JsonValue::toObject() &
{
    if (m_kind != Kind::Object)
        wrongKind(Kind::Object, m_kind);
    if (m_object.use_count() > 1)
        m_object = std::make_shared<JsonObject>(*m_object);
    return *m_object;
}

// Chosen for temporaries, such as the result of operator[]. It returns by value because a
// reference would point into an object that dies at the end of the expression.
QString JsonValue::toText() &&
{
    return static_cast<const JsonValue&>(*this).toText();
}

JsonArray JsonValue::toList() &&
{
    return static_cast<const JsonValue&>(*this).toList();
}

JsonObject JsonValue::toObject() &&
{
    return static_cast<const JsonValue&>(*this).toObject();
}

QString JsonValue::textOr(const QString& fallback) const
{
    return m_kind == Kind::Text ? m_text : fallback;
}

// A missing key and a value that is not an object both give null, so look-ups can be chained
// through absent levels without a check at each step.
JsonValue JsonValue::operator[](const QString& key) const
{
    if (m_kind != Kind::Object)
        return {};
    return m_object->value(key);
}

bool JsonValue::operator==(const JsonValue& other) const
{
    // Kinds must match first: the integer 1 and the real 1.0 are unequal, though toReal gives the
    // same number for both.
    if (m_kind != other.m_kind)
        return false;
    switch (m_kind) {
    case Kind::Null: return true;
    case Kind::Bool: return m_bool == other.m_bool;
    case Kind::Integer: return m_int == other.m_int;
    case Kind::Real: return m_real == other.m_real || (std::isnan(m_real) && std::isnan(other.m_real));
    case Kind::Text: return m_text == other.m_text;
    // Shared storage is equal without a walk. The contents are compared only when the two pointers
    // differ.
    case Kind::List: return m_list == other.m_list || *m_list == *other.m_list;
    case Kind::Object: return m_object == other.m_object || *m_object == *other.m_object;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The fallback reader has no nesting limit of its own in principle; this bound only keeps a
// hostile text from exhausting the stack of the (recursive) reader, encoder and destructor.
constexpr int kPlainDepthGuard = 512;

double parseDoubleC(const QByteArray& ascii)
{
    // strtod in the "C" locale: a user locale with a decimal comma must not change the value.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    // Relies on the NUL that follows the array's bytes to stop. A number too large comes back as
    // infinity, which parseNumber tests for instead of reading errno.
    return strtod_l(ascii.constData(), nullptr, cLocale);
}

// A recursive-descent reader for one text, used for a single parse. Two switches alter what it
// accepts: replay turns a negative zero into the integer 0, and plain tolerates duplicate keys,
// lone surrogates and negative zeros. Syntax faults such as trailing commas or leading zeros are
// refused in each mode.
class StrictJsonParser {
public:
    // Keeps a reference to the text and a raw pointer into it, so the text must outlive the parser
    // and stay unchanged. Plain reading ignores maxDepth and uses the fixed guard instead.
    StrictJsonParser(const QString& text, int maxDepth, bool replay, bool plain)
        : m_text(text), m_data(reinterpret_cast<const char16_t*>(text.constData())), m_size(text.size()),
          m_maxDepth(plain ? kPlainDepthGuard : maxDepth), m_replay(replay), m_plain(plain)
    {
    }

    JsonValue parse()
    {
        // A failed read leaves the shared stacks as it found them.
        struct Restore {
            // The sizes are taken when the guard is constructed, before anything is read. After a
            // success the stacks are already back at these sizes; after an exception this drops
            // whatever the unfinished levels had pushed.
            size_t entries = m_entries.size();
            size_t elements = m_elements.size();
            ~Restore()
            {
                m_entries.resize(entries);
                m_elements.resize(elements);
            }
        } restore;
        skipWhitespace();
        if (atEnd())
            fail(QStringLiteral("Empty JSON string"));
        JsonValue result = parseValue(0);
        // Whitespace may follow the value, but nothing else may: "1 2" fails here although 1 alone
        // is a complete value.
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
            // Just the four blanks JSON allows. A no-break space, for instance, is reported as an
            // unexpected character.
            if (c != u'\t' && c != u'\n' && c != u'\r' && c != u' ')
                return;
            ++m_pos;
        }
    }

    // The first character decides the kind, and each branch leaves m_pos just behind what it read.
    // The depth is passed on to lists and objects only, so a scalar is never refused for its
    // depth.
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
        // Near the end of the text the slice is shorter than the word and so compares unequal,
        // which makes "tru" fail without a bounds check. For "truex" the word matches, and the
        // caller then stumbles on the x.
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
        // The outermost container has depth 0, so a limit of 64 admits 64 nested levels and
        // refuses the 65th. A limit of 0 admits bare scalars only.
        if (depth >= m_maxDepth)
            fail(QStringLiteral("JSON nesting limit"));
        expect(u'[');
        skipWhitespace();
        if (!atEnd() && peek() == u']') {
            ++m_pos;
            return JsonValue(JsonArray());
        }
        // Everything from here up belongs to this list; below it lie the finished elements of the
        // enclosing lists. For [1,[2,3]] the outer base is 0 and the inner one 1, and the inner
        // list removes 2 and 3 before it is pushed as a single element.
        const size_t base = m_elements.size();
        for (;;) {
            // Read fully before it is pushed: nested lists use the same stack and must have cut it
            // back to this level by then.
            JsonValue element = parseValue(depth + 1);
            m_elements.push_back(std::move(element));
            skipWhitespace();
            if (!atEnd() && peek() == u']') {
                ++m_pos;
                JsonArray list;
                list.reserve(static_cast<qsizetype>(m_elements.size() - base));
                for (size_t i = base; i < m_elements.size(); ++i)
                    list.append(std::move(m_elements[i]));
                // Takes the moved-from elements off the stack; its capacity stays for the next
                // list.
                m_elements.resize(base);
                return JsonValue(std::move(list));
            }
            if (!atEnd() && peek() == u',') {
                ++m_pos;
                skipWhitespace();
                // Checked here because the next round would only report an unexpected character,
                // not the comma that caused it.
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
            // Read before the duplicate check and ahead of the colon, so a strict reading stops at
            // a repeated key without reading its value.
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
                // Starts at base, since entries below it belong to enclosing objects, where the
                // same key is no duplicate: {"id":{"id":1}} is accepted.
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
                    // The position counts from the bottom of the shared stack, not from base, to
                    // match how the duplicate is addressed above.
                    positions->insert(m_entries.back().first, m_entries.size() - 1);
                } else if (m_entries.size() - base > kIndexedKeys) {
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
                // The loop has already ruled out repeated keys, which is the promise
                // fromDistinctEntries needs. In plain reading, {"a":1,"b":2,"a":3} arrives here as
                // a:3, b:2.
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

    // First walks the characters to check the grammar, then converts the span it covered. Short
    // integers are computed directly, other integers go through from_chars, and those beyond 64
    // bits become reals. Any fraction or exponent makes the number a real, so 1.0 and 1e2 are not
    // integers.
    JsonValue parseNumber()
    {
        const qsizetype start = m_pos;
        if (peek() == u'-') {
            ++m_pos;
            if (atEnd())
                fail(QStringLiteral("Invalid number"));
        }
        // A zero must stand alone before the point or exponent: 0.5 passes and 05 fails.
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
            // The largest such number, 999999999999999999, lies below the 64-bit limit of about
            // 9.22e18, so the loop cannot overflow. For "-42" the digits start one unit later, the
            // magnitude grows from 4 to 42, and the sign goes on last.
            if (m_pos - digitsStart <= 18) {
                qint64 magnitude = 0;
                for (qsizetype i = digitsStart; i < m_pos; ++i)
                    magnitude = magnitude * 10 + (m_data[i] - u'0');
                if (magnitude != 0 || !negative)
                    return JsonValue(negative ? -magnitude : magnitude);
            }
        }
        const QByteArray ascii = QStringView(m_text).mid(start, m_pos - start).toLatin1();
        const double value = parseDoubleC(ascii);
        // Catches "-0" and "-0.0", but also a negative number too small for a double, such as
        // -1e-400, which strtod rounds to negative zero. A replay gives the integer 0 even where a
        // fraction was written.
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
        // 9223372036854775807 still fits and stays an integer. 9223372036854775808 is out of range
        // and falls through to the double computed above.
        const auto [end, error] = std::from_chars(ascii.constData(), ascii.constData() + ascii.size(), integer);
        if (error == std::errc() && end == ascii.constData() + ascii.size())
            return JsonValue(integer);
        // An integer of more than about 308 digits overflows the double as well and is refused,
        // like an oversized real.
        if (std::isinf(value))
            fail(QStringLiteral("invalid number"));
        return JsonValue(value);
    }

    // Reads four hex digits in either case and moves past them: 00e9 gives 0, 0, 14 and then 14 *
    // 16 + 9 = 233. On a bad digit it fails with m_pos still at the first of the four.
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

    // True for a unit that can be copied without a closer look. Surrogates are left out even when
    // properly paired, so a text containing an emoji takes the slower path in parseString.
    static bool isPlainUnit(char16_t c) { return c >= 0x20 && c != u'"' && c != u'\\' && (c < 0xD800 || c > 0xDFFF); }

    // The object keys the system itself writes, shared instead of allocated for every object
    // read. Only names that carry nothing of the user's; any other key is read as a new text.
    static const QString* knownKey(const char16_t* data, qsizetype size)
    {
        // Must match the longest name listed below and the scan limit in parseKey. The names are
        // filed by their own length in an array of this size plus one, so a longer name would land
        // outside it.
        constexpr qsizetype kLongest = 18;
        // Grouped by length, so that a key is compared with a few names of its own length only.
        static const std::array<std::vector<QString>, kLongest + 1> byLength = [] {
            std::array<std::vector<QString>, kLongest + 1> groups;
            for (const QString& key : {
                     QStringLiteral("id"), QStringLiteral("op"), QStringLiteral("ok"), QStringLiteral("key"),
                     QStringLiteral("data"), QStringLiteral("name"), QStringLiteral("type"), QStringLiteral("role"),
                     QStringLiteral("urls"), QStringLiteral("value"), QStringLiteral("title"), QStringLiteral("notes"),
                     QStringLiteral("group"), QStringLiteral("nonce"), QStringLiteral("error"), QStringLiteral("server"),
                     QStringLiteral("fields"), QStringLiteral("parent"), QStringLiteral("version"),
                     QStringLiteral("updated"), QStringLiteral("context"), QStringLiteral("username"),
                     QStringLiteral("password"), QStringLiteral("favorite"), QStringLiteral("envelope"),
                     QStringLiteral("multiline"), QStringLiteral("plaintext"), QStringLiteral("ciphertext"),
                     QStringLiteral("recordType"), QStringLiteral("generation"), QStringLiteral("permissions"),
                     QStringLiteral("templateVersion"), QStringLiteral("expectedGeneration")})
                groups[static_cast<size_t>(key.size())].push_back(key);
            return groups;
        }();
        if (size < 1 || size > kLongest)
            return nullptr;
        for (const QString& key : byLength[static_cast<size_t>(size)]) {
            const char16_t* name = reinterpret_cast<const char16_t*>(key.constData());
            // The first unit is compared before memcmp to turn away most names of equal length
            // cheaply. The returned pointer leads into the static table and stays valid after the
            // call.
            if (name[0] == data[0] && std::memcmp(name, data, static_cast<size_t>(size) * sizeof(char16_t)) == 0)
                return &key;
        }
        return nullptr;
    }

    QString parseKey()
    {
        // A key without escapes: compared in place, and shared when the system knows it.
        const qsizetype from = m_pos + 1;
        qsizetype end = from;
        // Stops after at most 19 units, one more than the longest known name, so a long key is not
        // scanned to its end twice. m_pos moves only on a match; otherwise parseString starts
        // again from the opening quote.
        while (end < m_size && end - from <= 18 && isPlainUnit(m_data[end]))
            ++end;
        if (end < m_size && m_data[end] == u'"') {
            if (const QString* known = knownKey(m_data + from, end - from)) {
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
        while (end < m_size && isPlainUnit(m_data[end]))
            ++end;
        if (end < m_size && m_data[end] == u'"') {
            m_pos = end + 1;
            return end == from ? QString() : QString(reinterpret_cast<const QChar*>(m_data + from), end - from);
        }
        // Otherwise the text is written into one buffer of at most the quoted length, so that it
        // never moves while it grows and leaves no partial copies behind.
        qsizetype bound = end;
        while (bound < m_size && m_data[bound] != u'"')
            bound += m_data[bound] == u'\\' ? 2 : 1;
        QString out(std::min(bound, m_size) - from, Qt::Uninitialized);
        char16_t* const begin = reinterpret_cast<char16_t*>(out.data());
        char16_t* write = begin;
        m_pos = from;
        qsizetype runStart = m_pos;
        // Copies the units read since runStart that stand for themselves. It has to run before an
        // escape is decoded and before the text ends, or that stretch would be lost or land out of
        // order.
        auto flush = [&] {
            if (m_pos > runStart) {
                std::memcpy(write, m_data + runStart, static_cast<size_t>(m_pos - runStart) * sizeof(char16_t));
                write += m_pos - runStart;
            }
        };
        while (m_pos < m_size) {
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
                // The next run begins behind the escape, whose result is already in the buffer.
                runStart = m_pos;
                continue;
            }
            if (c < 0x20)
                fail(QStringLiteral("Unescaped control character in string"));
            if (isHighSurrogate(c)) {
                if (m_pos + 1 < m_size && isLowSurrogate(m_data[m_pos + 1])) {
                    // Both halves are stepped over together and stay in the current run. Moving by
                    // one would bring the low half round again as a lone surrogate.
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
        // Looks ahead for a complete second escape without consuming it. Checking all four digits
        // here means that the parseHex4 below cannot fail, so a plain reading treats a damaged
        // second escape as a fault of its own.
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
    static thread_local std::vector<JsonObject::Entry> m_entries;
    static thread_local std::vector<JsonValue> m_elements;
};

thread_local std::vector<JsonObject::Entry> StrictJsonParser::m_entries;
thread_local std::vector<JsonValue> StrictJsonParser::m_elements;

}  // namespace

JsonValue strictJsonDecode(const QString& text, int maxDepth, bool replay)
{
    return StrictJsonParser(text, maxDepth, replay, false).parse();
}

// Only a text the strict reading refuses is read a second time, from its start, with leniency for
// duplicates, lone surrogates, negative zeros and nesting up to 512. If the fault is one of
// syntax, the second reading throws as well and its FormatError reaches the caller.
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
    // Bytes that are not valid UTF-8 turn into U+FFFD in the conversion, so the parser sees that
    // character and not the bytes.
    return strictJsonDecode(QString::fromUtf8(utf8), maxDepth, replay);
}

// ---------------------------------------------------------------------------------------------
// Repair and encoding

namespace {

// True when each high surrogate is directly followed by a low one and no low one stands alone. An
// empty text passes. Both the repair and the encoder use it to leave sound texts uncopied.
bool surrogatesPaired(const QString& text)
{
    const qsizetype n = text.size();
    const char16_t* data = reinterpret_cast<const char16_t*>(text.constData());
    for (qsizetype i = 0; i < n; ++i) {
        if (isHighSurrogate(data[i])) {
            if (i + 1 < n && isLowSurrogate(data[i + 1])) {
                ++i;
                continue;
            }
            return false;
        }
        if (isLowSurrogate(data[i]))
            return false;
    }
    return true;
}

QString pairedSurrogates(const QString& text)
{
    if (surrogatesPaired(text))
        return text;
    QString out = text;
    const qsizetype n = out.size();
    // Asking for writable data detaches the copy from the caller's text. Each lone unit is
    // replaced by one unit, so the length stays the same and the loop's bound holds.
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
    // Zero has no leading digit to scale by, so it is written directly, with its sign kept.
    if (value == 0) {
        out.append(std::signbit(value) ? QLatin1String("-0.0") : QLatin1String("0.0"));
        return;
    }
    char buffer[64];
    // Without a precision, to_chars gives the fewest digits that read back exactly. Even the
    // longest double needs about 24 characters, so the buffer cannot run out.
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
    // from_chars does not accept a plus sign, so it is skipped. A minus stays, as it belongs to
    // the number.
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    const int k = static_cast<int>(digits.size());
    // For 1234.5 the scientific form is 1.2345e+03: the digits are 12345, k is 5 and n is 4, which
    // puts the point after the fourth digit.
    const int n = exponent + 1;  // position of the decimal point relative to the digits
    // No digit falls behind the point, so zeros fill the gap: 100 has the digit 1 and n = 3,
    // giving 1, then 00, then .0.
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
        // The point follows the first digit and the exponent is n - 1: 1e21 has n = 22 and is
        // written 1e+21, while 1.5e-7 has n = -6 and is written 1.5e-7.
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

// Copies stretches that need no escape in one piece and breaks them only at quotes, backslashes
// and control characters. The slash and characters beyond ASCII go out unchanged, and so do lone
// surrogates, which the caller repairs first if it wants to.
void appendText(QString& out, const QString& text)
{
    static const char hex[] = "0123456789abcdef";
    out.append(QChar(u'"'));
    const char16_t* data = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < n; ++i) {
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
        // Comparing with zero is true for -0.0 as well, so the strict encoder writes 0.0 for both
        // and its own output passes the strict reader.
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
            // All keys are checked before the brace is written, because the fallback writes the
            // whole object itself and nothing may have gone out by then.
            for (const auto& entry : value.toObject()) {
                if (!surrogatesPaired(entry.first)) {
                    // The copy is already repaired at every level, so it is written without a
                    // second repair.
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
        // The 4 stands for two quotes, a colon and a comma. With 8 allowed for any scalar other
        // than a text, {"a":1} is estimated at 2 + 1 + 4 + 8 = 15 units and takes 7.
        for (const auto& [key, element] : value.toObject())
            size += key.size() + 4 + encodedEstimate(element);
        return size;
    }
    default: return 8;
    }
}

// Builds a new tree with lone surrogates replaced in keys and texts and negative zeros made
// positive. A NaN or infinity throws ArgumentError, since JSON has no form for it.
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
        // insert, not a plain append: two different keys, such as a lone D800 and a lone DC00,
        // both turn into U+FFFD. The later value then replaces the earlier one in its place, and
        // the output holds the key once.
        for (const auto& [key, element] : value.toObject())
            object.insert(pairedSurrogates(key), repairedCopy(element));
        return JsonValue(std::move(object));
    }
    default: return value;
    }
}

}  // namespace

// Gives callers the tree that strictJsonEncode would write out, and throws on the same numbers.
JsonValue strictJsonSafe(const JsonValue& value)
{
    return repairedCopy(value);
}

QString strictJsonEncode(const JsonValue& value)
{
    QString out;
    const qsizetype estimate = encodedEstimate(value);
    // An eighth is added for escapes, which the estimate leaves out. A text with many of them can
    // still outgrow it, and the string then reallocates as usual.
    out.reserve(estimate + estimate / 8);
    appendValue(out, value, true);
    return out;
}

// Writes without repair: lone surrogates and -0.0 go out as they are, so strictJsonDecode may
// refuse the result where storedJsonDecode reads it. Numbers that are not finite throw here too,
// from appendReal.
QString jsonEncode(const JsonValue& value)
{
    QString out;
    const qsizetype estimate = encodedEstimate(value);
    out.reserve(estimate + estimate / 8);
    appendValue(out, value, false);
    return out;
}

QByteArray strictJsonEncodeUtf8(const JsonValue& value)
{
    // The strict encoder has replaced the lone surrogates by now, so the conversion to UTF-8 meets
    // only complete characters.
    return strictJsonEncode(value).toUtf8();
}

}  // namespace quorvane
