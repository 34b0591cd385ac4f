#pragma once
// The canonical JSON form (keys sorted by UTF-16 code units at every level) and its SHA-256
// fingerprint: how two sides tell that they hold the same value regardless of key order. Any
// thread.

#include "base/strict_json.h"

#include <QString>

namespace quorvane {

// `value` with the keys of every object, at every depth, in code-unit order.
JsonValue canonicalJson(const JsonValue& value);

// The compact JSON text of canonicalJson(value). Unlike the storage encoder it writes a lone
// surrogate as an escape, so two texts that differ only there never share a fingerprint.
QString canonicalJsonText(const JsonValue& value);

// Lower-case hex SHA-256 of the UTF-8 bytes of canonicalJsonText(value).
QString jsonFingerprint(const JsonValue& value);

}  // namespace quorvane
