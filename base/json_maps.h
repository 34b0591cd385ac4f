#pragma once
// Reading a map held inside another without copying it: loops over every item of a large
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

}  // namespace quorvane
