#pragma once
// The canonical form of approval metadata and of signed data compared across statements: map keys
// sorted by UTF-16 code units at every level, null map members dropped, integers only. Its JSON
// text is what approval targets hash and what projections of a key rotation are compared by.
// Any thread.

#include "base/strict_json.h"

namespace quorvane::OrganizationSecurity {

// `value` in canonical form. A real number anywhere fails with the state error "Approval metadata
// permits integer numbers only".
JsonValue canonicalMetadata(const JsonValue& value);

// The compact JSON text of canonicalMetadata(value).
QString canonicalMetadataText(const JsonValue& value);

}  // namespace quorvane::OrganizationSecurity
