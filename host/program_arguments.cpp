#include "host/program_arguments.h"

namespace quorvane::host {

namespace {
bool isHighSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}
}  // namespace

std::u16string wellFormedArgument(std::u16string_view element)
{
    const std::u16string_view considered = element.substr(0, kMaxArgumentUnits);
    for (std::size_t i = 0; i < considered.size(); ++i) {
        if (isLowSurrogate(considered[i]))
            return {};
        if (isHighSurrogate(considered[i])) {
            if (i + 1 == considered.size() || !isLowSurrogate(considered[i + 1]))
                return {};
            ++i;
        }
    }
    return std::u16string(considered);
}

}  // namespace quorvane::host
