#pragma once
// The object keys that the system itself writes over and over (the fields of stored records, of
// the security library's requests and replies, of served revisions and signed statements),
// shared by both JSON readers instead of one new text per occurrence. Names only: never a value,
// never a name that could carry user data. Any thread.

#include <QString>

namespace quorvane::json_fields {

// The shared text of the name held in `size` UTF-16 code units at `data`, or null when the name
// is not one of them.
const QString* known(const char16_t* data, qsizetype size);
// The same for a name in `size` bytes at `data` (a name with a byte beyond ASCII is never one).
const QString* known(const char* data, qsizetype size);

}  // namespace quorvane::json_fields
