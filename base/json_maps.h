#pragma once
// Reading a map or text held inside another without copying it: loops over every item of a large
// workspace read the same nested maps again and again, and a copy would cost their size each
// time. Any thread.

#include "base/strict_json.h"

namespace quorvane {

// The map `map` holds under `key`, in place, or an empty map when the key is absent or holds
// something else. The reference lives as long as `map` and its entry stay unchanged.
inline const JsonObject& mapIn(const JsonObject& map, const QString& key)
{
    static const JsonObject empty;
    const JsonValue* value = map.find(key);
    return value && value->isObject() ? value->toObject() : empty;
}

// The text `value` holds under `key`, in place, or the empty text when `value` is no map or the
// key is absent or holds something else. The reference lives as long as `value` stays unchanged.
inline const QString& textIn(const JsonValue& value, const QString& key)
{
    static const QString none;
    const JsonValue* text = value.isObject() ? value.toObject().find(key) : nullptr;
    return text && text->isText() ? text->toText() : none;
}

}  // namespace quorvane
