#pragma once
// The standard JSON encoder's output written straight to UTF-8, for request buffers that carry
// secrets: the bytes land in one allocation that never moves, so wiping it leaves no stray copy
// behind. A lone surrogate is written as U+FFFD. Stateless; any thread.

#include "app/core/strict_json.h"

#include <QByteArray>

namespace quorvane {

// The encoded bytes, followed by the NUL that every QByteArray keeps. Throws like jsonEncode.
QByteArray jsonEncodeUtf8(const JsonValue& value);

}  // namespace quorvane
