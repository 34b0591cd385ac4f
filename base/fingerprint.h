#pragma once
// The canonical JSON form (keys sorted at every level) and its SHA-256 fingerprint: how two sides
// tell that they hold the same object regardless of key order. Any thread.

#include "base/strict_json.h"

#include <QString>

namespace quorvane {

// `value` with the keys of every object, at every depth, in sorted order.
JsonValue canonicalJson(const JsonValue& value);

// Lower-case hex SHA-256 of the JSON text of `value` with keys sorted at every level.
QString jsonFingerprint(const JsonObject& value);

}  // namespace quorvane
