/*
 * Holds JSON data in memory: values of seven kinds, and objects that keep their keys in insertion
 * order. An object stores its entries in a vector and, once large, a hash from key to position
 * beside it; indexOf trusts that hash alone when it exists, so every change to the entries must
 * keep the two in step. The hash, like a value's list or object, sits behind a shared pointer and
 * is copied before a write while another owner holds it. Accessors throw TypeError on the wrong
 * kind, except that toReal also takes integers, and textOr and operator[] fall back quietly.
 */
#include "base/strict_json.h"

#include "base/errors.h"

#include <QHash>

#include <algorithm>

namespace quorvane {

// ---------------------------------------------------------------------------------------------
// JsonObject

JsonObject::JsonObject(std::initializer_list<Entry> entries)
{
    m_entries.reserve(entries.size());
    // Going through insert settles repeated keys: a:1, b:2, a:3 becomes a:3, b:2, the first
    // position with the last value.
    for (const auto& entry : entries)
        insert(entry.first, entry.second);
}

void JsonObject::reserve(qsizetype count)
{
    m_entries.reserve(static_cast<size_t>(count));
    if (count <= kIndexThreshold)
        return;
    // An object about to grow past the threshold gets an index with room for every key now:
    // filling it then never rehashes the keys already in (a rehash hashes every key again).
    if (m_index && m_index.use_count() == 1) {
        // Only a hash this object holds alone may grow in place. A shared one stays with its other
        // owners, and the code below builds a new one with the larger room.
        m_index->reserve(count);
        return;
    }
    // The keys already present must go in as well, because look-ups ignore the entries once there
    // is a hash. With 3 entries and a count of 40, it starts out holding positions 0 to 2.
    auto index = std::make_shared<QHash<QString, qsizetype>>();
    index->reserve(count);
    for (qsizetype i = 0; i < size(); ++i)
        index->insert(m_entries[static_cast<size_t>(i)].first, i);
    m_index = std::move(index);
}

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

JsonValue JsonObject::value(const QString& key) const
{
    const JsonValue* found = find(key);
    return found ? *found : JsonValue();
}

void JsonObject::insert(const QString& key, JsonValue value)
{
    if (m_index && m_index.use_count() == 1) {
        // One look-up finds the key or makes its slot: a new key's slot is the next position.
        const qsizetype position = size();
        const qsizetype keys = m_index->size();
        // A missing key is added here with position 0, so only the grown count tells it from a key
        // that really is at 0. With 20 entries, a known key leaves the count at 20 and its slot
        // names the entry to replace; a new key makes it 21 and gets slot 20.
        qsizetype& slot = (*m_index)[key];
        if (m_index->size() == keys) {
            m_entries[static_cast<size_t>(slot)].second = std::move(value);
            return;
        }
        slot = position;
        try {
            m_entries.emplace_back(key, std::move(value));
        } catch (...) {
            // The key entered the hash before its entry existed. If the append throws, it must
            // come out again, or a later look-up would index past the last entry.
            m_index->remove(key);
            throw;
        }
        return;
    }
    if (JsonValue* found = find(key)) {
        *found = std::move(value);
        return;
    }
    m_entries.emplace_back(key, std::move(value));
    const qsizetype position = size() - 1;
    if (m_index) {
        // Shared with a copy of this object: a replacement above left it as it is.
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
    // Erasing moves each later entry down by one, so the old positions no longer hold. The hash is
    // dropped, not edited, since a copy of this object may still be using it.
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

// Order counts: a:1, b:2 differs from b:2, a:1. The hash is left out because it is derived from
// the entries.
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

double JsonValue::toReal() const
{
    // Integers are accepted as reals, with the rounding that brings beyond 2^53: 9007199254740993
    // comes back as 9007199254740992.0.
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
    // Copy before write: other values sharing the list keep the old contents. The copy is one
    // level deep, and nested lists and objects stay shared until they are written in turn.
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

QString JsonValue::toText() &&
{
    return static_cast<const JsonValue&>(*this).toText();
}

JsonArray JsonValue::toList() &&
{
    // The cast picks the read-only overload. The writable one would first copy a shared list that
    // is only about to be read.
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

JsonValue JsonValue::operator[](const QString& key) const
{
    if (m_kind != Kind::Object)
        return {};
    return m_object->value(key);
}

bool JsonValue::operator==(const JsonValue& other) const
{
    if (m_kind != other.m_kind)
        return false;
    switch (m_kind) {
    case Kind::Null: return true;
    case Kind::Bool: return m_bool == other.m_bool;
    case Kind::Integer: return m_int == other.m_int;
    // NaN counts as equal to NaN, which keeps a value equal to its own copy. It also agrees with
    // the pointer shortcut below, where a shared list holding a NaN is equal without a look
    // inside.
    case Kind::Real: return m_real == other.m_real || (std::isnan(m_real) && std::isnan(other.m_real));
    case Kind::Text: return m_text == other.m_text;
    case Kind::List: return m_list == other.m_list || *m_list == *other.m_list;
    case Kind::Object: return m_object == other.m_object || *m_object == *other.m_object;
    }
    return false;
}

}  // namespace quorvane
