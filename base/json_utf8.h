#pragma once
// The standard JSON encoder's output written straight to UTF-8, for request buffers that carry
// secrets: the bytes land in one allocation that never moves, so wiping it leaves no stray copy
// behind. A lone surrogate is written as U+FFFD. Stateless; any thread.

#include "base/strict_json.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace quorvane {

// The encoded bytes, followed by the NUL that every QByteArray keeps. Throws like jsonEncode.
QByteArray jsonEncodeUtf8(const JsonValue& value);

// The same bytes and NUL in one buffer from std::malloc, for replies handed across a C boundary
// without a second copy; null when the memory runs out. Throws like jsonEncode.
char* jsonEncodeUtf8Malloc(const JsonValue& value);

// Reads a UTF-8 JSON text straight from its bytes, without a UTF-16 copy of the whole text, when
// it holds only the forms the security library and its callers exchange: objects, lists, texts,
// integers of up to 18 digits, booleans and null, within `maxDepth`. The result is exactly what
// strictJsonDecode gives for the same text. None for anything else (a real, a \u escape, a
// duplicate key, invalid UTF-8, any error): the caller then takes the strict path, which reads
// the text or names its fault in its own words.
std::optional<JsonValue> quickJsonDecodeUtf8(QByteArrayView bytes, int maxDepth = 64);

// Reads, from `at` up to `end`, an integer in the form the strict reader reads in place: an
// optional minus, at most 18 digits, no leading zero, no negative zero. On success moves `at`
// past it; none otherwise (what follows the digits is left for the caller to judge).
std::optional<qint64> readPlainInteger(const char*& at, const char* end);

}  // namespace quorvane
