#include "base/secure_wipe.h"

#include <sodium.h>

#include <utility>

namespace quorvane {

void wipe(QByteArray& bytes)
{
    if (bytes.isDetached() && !bytes.isEmpty())
        sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes = QByteArray();
}

void wipe(QString& text)
{
    if (text.isDetached() && !text.isEmpty())
        sodium_memzero(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
    text = QString();
}

namespace {

// The texts of the object's entries, which are never shared as a whole (the object is a plain
// vector of entries); the values decide for themselves what they alone hold.
void wipeEntries(JsonObject& object)
{
    for (const JsonObject::Entry& entry : object) {
        // The object is not const; its entries are only reached through a read-only view.
        auto& owned = const_cast<JsonObject::Entry&>(entry);
        wipe(owned.first);
        wipe(owned.second);
    }
}

}  // namespace

void wipe(JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Kind::Text:
        wipe(const_cast<QString&>(std::as_const(value).toText()));
        break;
    case JsonValue::Kind::List:
        // A list that another value still shares is that value's to wipe; touching it here
        // would copy it first.
        if (!value.sharesStorage() && std::as_const(value).toList().isDetached()) {
            for (JsonValue& element : value.toList())
                wipe(element);
        }
        break;
    case JsonValue::Kind::Object:
        if (!value.sharesStorage())
            wipeEntries(value.toObject());
        break;
    default: break;
    }
    value = JsonValue();
}

void wipe(JsonObject& object)
{
    wipeEntries(object);
    object = JsonObject();
}

}  // namespace quorvane
