#pragma once
// UTF-16 code unit classes shared by the JSON reader, writer and the UTF-8 codec.

namespace quorvane {

constexpr bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace quorvane
