#pragma once
// How far a JSON text runs before its next character that needs attention (a quote, a backslash,
// a control character or anything beyond ASCII; or a surrogate), for the JSON readers and
// writers. Every stored record and every native request and reply passes through these scans, so
// they look at 8 UTF-16 code units or 16 bytes at a time where the processor allows it. Any thread.

#include <QtGlobal>

#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORVANE_JSON_SCAN_SSE2 1
#endif

namespace quorvane::json_scan {

// ASCII from the space on, other than the quote and the backslash: written and read as itself.
constexpr bool plainAscii(char16_t c)
{
    return c >= 0x20 && c < 0x80 && c != u'"' && c != u'\\';
}

// The number of code units from `p` that are plainAscii, up to `end`.
inline qsizetype plainRun(const char16_t* p, const char16_t* end)
{
    const char16_t* const start = p;
#ifdef QUORVANE_JSON_SCAN_SSE2
    const __m128i nonAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i space = _mm_set1_epi16(0x20);
    const __m128i quote = _mm_set1_epi16(u'"');
    const __m128i backslash = _mm_set1_epi16(u'\\');
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A unit is ASCII where its bits above the seventh are clear; the signed comparison with
        // the space only matters for those.
        const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, nonAscii), zero);
        const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(units, space), _mm_cmpeq_epi16(units, quote)),
                                             _mm_cmpeq_epi16(units, backslash));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(special, ascii))) ^ 0xFFFFu;
        if (mask != 0)
            return (p - start) + std::countr_zero(mask) / 2;
        p += 8;
    }
#endif
    while (p < end && plainAscii(*p))
        ++p;
    return p - start;
}

// The number of bytes from `p` that are plainAscii, up to `end`.
inline qsizetype plainRun(const unsigned char* p, const unsigned char* end)
{
    const unsigned char* const start = p;
#ifdef QUORVANE_JSON_SCAN_SSE2
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Compared as signed bytes, everything from 0x80 on is below the space too.
        const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(bytes, space), _mm_cmpeq_epi8(bytes, quote)),
                                             _mm_cmpeq_epi8(bytes, backslash));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
        if (mask != 0)
            return (p - start) + std::countr_zero(mask);
        p += 16;
    }
#endif
    while (p < end && plainAscii(*p))
        ++p;
    return p - start;
}

// The number of code units from `p` up to `end` before the first surrogate, paired or not.
inline qsizetype surrogateFreeRun(const char16_t* p, const char16_t* end)
{
    const char16_t* const start = p;
#ifdef QUORVANE_JSON_SCAN_SSE2
    const __m128i top = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
    while (end - p >= 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned mask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, top), surrogate)));
        if (mask != 0)
            return (p - start) + std::countr_zero(mask) / 2;
        p += 8;
    }
#endif
    while (p < end && (*p & 0xF800) != 0xD800)
        ++p;
    return p - start;
}

// Writes `count` plainAscii code units as one byte each.
inline void narrowPlain(const char16_t* from, qsizetype count, char* to)
{
#ifdef QUORVANE_JSON_SCAN_SSE2
    while (count >= 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(units, units));
        from += 8;
        to += 8;
        count -= 8;
    }
#endif
    for (qsizetype i = 0; i < count; ++i)
        to[i] = static_cast<char>(from[i]);
}

// Writes `count` plainAscii bytes as one code unit each.
inline void widenPlain(const unsigned char* from, qsizetype count, char16_t* to)
{
#ifdef QUORVANE_JSON_SCAN_SSE2
    const __m128i zero = _mm_setzero_si128();
    while (count >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 8), _mm_unpackhi_epi8(bytes, zero));
        from += 16;
        to += 16;
        count -= 16;
    }
#endif
    for (qsizetype i = 0; i < count; ++i)
        to[i] = from[i];
}

}  // namespace quorvane::json_scan
