#pragma once
// The checks every program argument passes before the application code sees it. Plain C++ (no
// Qt): the Windows side applies them to its wide command line.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::host {

// The longest argument taken over, in UTF-16 units: the longest command line Windows accepts.
inline constexpr std::size_t kMaxArgumentUnits = 32'767;

// `element` as the application receives it: its first kMaxArgumentUnits units, or an empty text
// when those are not well-formed UTF-16 (an unpaired surrogate). The caller keeps its place in the
// list either way.
std::u16string wellFormedArgument(std::u16string_view element);

}  // namespace quorvane::host
