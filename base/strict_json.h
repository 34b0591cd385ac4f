#pragma once
// The system's one JSON value type and the strict codec that reads and writes every JSON text
// crossing a boundary (database, backup file, native library, server). Stateless; any thread.

#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace quorvane {

class JsonValue;
using JsonArray = QList<JsonValue>;

// An object whose keys stand once each, in insertion order.
class JsonObject {
public:
    using Entry = std::pair<QString, JsonValue>;
    // Past this many keys an object finds its keys through a hash index instead of a scan.
    static constexpr qsizetype kIndexThreshold = 16;

    JsonObject() = default;
    JsonObject(std::initializer_list<Entry> entries);
    // Takes the entries as they stand; for readers that have already refused duplicate keys.
    static JsonObject fromDistinctEntries(std::vector<Entry>&& entries);

    // Room for `count` entries, so that an object of a known size is built in one allocation.
    void reserve(qsizetype count);

    qsizetype size() const;
    bool isEmpty() const { return size() == 0; }
    bool contains(const QString& key) const;
    // nullptr when absent.
    const JsonValue* find(const QString& key) const;
    JsonValue* find(const QString& key);
    // The value, or null when absent.
    JsonValue value(const QString& key) const;
    // The key's place among the entries, from 0; -1 when absent.
    qsizetype indexOf(const QString& key) const;
    // Replaces in place when present (the key keeps its position); appends otherwise.
    void insert(const QString& key, JsonValue value);
    bool remove(const QString& key);
    QList<QString> keys() const;
    const std::vector<Entry>& entries() const;

    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;

    bool operator==(const JsonObject& other) const;

private:
    std::vector<Entry> m_entries;
    // Key positions, kept only once an object grows past a handful of keys (vault object maps).
    std::shared_ptr<QHash<QString, qsizetype>> m_index;
};

class JsonValue {
public:
    enum class Kind { Null, Bool, Integer, Real, Text, List, Object };

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool value) : m_kind(Kind::Bool), m_bool(value) {}
    JsonValue(int value) : m_kind(Kind::Integer), m_int(value) {}
    JsonValue(qint64 value) : m_kind(Kind::Integer), m_int(value) {}
    JsonValue(long value) : m_kind(Kind::Integer), m_int(value) {}
    JsonValue(double value) : m_kind(Kind::Real), m_real(value) {}
    JsonValue(QString value);
    JsonValue(const char* utf8);
    JsonValue(JsonArray value);
    JsonValue(JsonObject value);

    Kind kind() const { return m_kind; }
    bool isNull() const { return m_kind == Kind::Null; }
    bool isBool() const { return m_kind == Kind::Bool; }
    bool isInteger() const { return m_kind == Kind::Integer; }
    bool isReal() const { return m_kind == Kind::Real; }
    bool isNumber() const { return isInteger() || isReal(); }
    bool isText() const { return m_kind == Kind::Text; }
    bool isList() const { return m_kind == Kind::List; }
    bool isObject() const { return m_kind == Kind::Object; }

    // Accessors of the held kind; a wrong kind throws TypeError.
    bool toBool() const;
    qint64 toInteger() const;
    double toReal() const;  // an integer converts; anything else throws
    // On a temporary value these return copies (cheap: the storage is shared), so that
    // `for (x : value.field().toList())` never walks a list that died with its value.
    const QString& toText() const&;
    QString toText() &&;
    const JsonArray& toList() const&;
    JsonArray& toList() &;
    JsonArray toList() &&;
    const JsonObject& toObject() const&;
    JsonObject& toObject() &;
    JsonObject toObject() &&;

    // Lenient readers for optional values: the fallback when the kind differs.
    bool boolOr(bool fallback) const { return isBool() ? m_bool : fallback; }
    qint64 integerOr(qint64 fallback) const { return isInteger() ? m_int : fallback; }
    QString textOr(const QString& fallback = {}) const;

    // Object member access; null when this is not an object or the key is absent.
    JsonValue operator[](const QString& key) const;

    // Whether this list's or object's storage is shared with another value; false for other
    // kinds. The containers inside are not looked at.
    bool sharesStorage() const
    {
        return (m_list && m_list.use_count() > 1) || (m_object && m_object.use_count() > 1);
    }

    bool operator==(const JsonValue& other) const;
    bool operator!=(const JsonValue& other) const { return !(*this == other); }

private:
    Kind m_kind = Kind::Null;
    bool m_bool = false;
    qint64 m_int = 0;
    double m_real = 0;
    // Texts are implicitly shared; containers live behind shared storage, copied on write.
    QString m_text;
    std::shared_ptr<JsonArray> m_list;
    std::shared_ptr<JsonObject> m_object;
};

// Decodes one JSON text under the strict rules. Throws FormatError with the exact message of the
// first problem; positions are UTF-16 code-unit indexes from 0.
JsonValue strictJsonDecode(const QString& text, int maxDepth = 64, bool replay = false);

// For decrypted plaintexts written by older versions: strict first, then a plain RFC 8259 reader
// (last duplicate wins, negative zero and lone surrogates accepted, no nesting limit but no stack
// exhaustion either).
JsonValue storedJsonDecode(const QString& text);

// A copy that the encoder can write and the strict decoder can read back: lone surrogates become
// U+FFFD, -0.0 becomes 0.0, NaN and infinities throw ArgumentError("value", "Unrepresentable JSON number").
JsonValue strictJsonSafe(const JsonValue& value);

// Compact JSON of strictJsonSafe(value): keys in the object's order, shortest round-trip reals.
QString strictJsonEncode(const JsonValue& value);

// The standard encoder for native requests, stored envelope texts and request bodies: the same
// compact form without the repair step (a NaN or infinity still throws).
QString jsonEncode(const JsonValue& value);

// Shorthands for UTF-8 byte boundaries.
QByteArray strictJsonEncodeUtf8(const JsonValue& value);
// strictJsonEncodeUtf8(value).size(), counted without writing the text.
qsizetype strictJsonEncodedSize(const JsonValue& value);
JsonValue strictJsonDecodeUtf8(const QByteArray& utf8, int maxDepth = 64, bool replay = false);

}  // namespace quorvane
