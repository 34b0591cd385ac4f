#pragma once
// UTF-16 code unit classes shared by the JSON reader, writer and the UTF-8 codec.

#include <QStringView>

namespace quorvane {

constexpr bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Whether every unit is ASCII, so that the text's UTF-8 and Latin-1 forms are its units. Large
// texts here (tokens, base64 parts of a trust document) are ASCII, so the scan only gathers the
// high bits, in blocks of a fixed size that the compiler checks many units at a time.
inline bool isAscii(QStringView text)
{
    constexpr qsizetype kBlock = 64;
    const char16_t* units = text.utf16();
    const qsizetype size = text.size();
    char16_t highBits = 0;
    qsizetype at = 0;
    for (; at + kBlock <= size; at += kBlock) {
        for (qsizetype i = 0; i < kBlock; ++i)
            highBits |= units[at + i];
    }
    for (; at < size; ++at)
        highBits |= units[at];
    return highBits < 0x80;
}

}  // namespace quorvane
