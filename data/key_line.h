// What a line of a data file is, judged by its first two characters, and the
// key that a key line carries.
#ifndef TARVEK_KEY_LINE_H
#define TARVEK_KEY_LINE_H

#include "data/line_scan.h"

#include <cstddef>

namespace tarvek::detail {

enum class LineKind { data, key, ignored };

// A visible character: 0x21 to 0x7E.
inline bool is_visible(unsigned char c) {
    return c >= 0x21 && c <= 0x7E;
}

// `text` holds the `length` characters of a line before its line end (the
// line end itself, where the line has one, is not among them).
inline LineKind classify_line(const char* text, std::size_t length) {
    if (length == 0 || text[0] != ':')
        return LineKind::data;
    if (length >= 2 && is_visible(static_cast<unsigned char>(text[1])))
        return LineKind::key;
    return LineKind::ignored;
}

// The end of the run of visible characters from text[i], at most `length`.
inline std::size_t skip_visible(const char* text, std::size_t i, std::size_t length) {
    while (i < length && is_visible(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

// The same, 16 bytes at a time; the 16 bytes after text[length] must be
// readable.
inline std::size_t skip_visible_padded(const char* text, std::size_t i, std::size_t length) {
#ifdef TARVEK_SSE2
    // Visible is 0x21 <= c <= 0x7E: c - 0x21 below 0x5E unsigned, compared
    // signed with the sign bits flipped.
    const __m128i low = _mm_set1_epi8(0x21);
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i limit = _mm_set1_epi8(static_cast<char>(0x5E ^ 0x80));
    for (; i < length; i += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        __m128i shifted = _mm_xor_si128(_mm_sub_epi8(bytes, low), flip);
        unsigned visible = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(shifted, limit)));
        if (visible != 0xFFFF) {
            std::size_t end = i + static_cast<std::size_t>(lowest_bit(~visible & 0xFFFFu));
            return end < length ? end : length;
        }
    }
    return length;
#else
    return skip_visible(text, i, length);
#endif
}

// The length of the key of a key line: word 1 from the second character, and,
// where one space and a visible character follow it, that space and word 2.
// The key is text[1] up to text[1 + key_length(...)].
template <typename SkipVisible>
inline std::size_t key_length_with(const char* text, std::size_t length, SkipVisible skip) {
    std::size_t i = skip(text, 1, length);
    if (i + 1 < length && text[i] == ' ' && is_visible(static_cast<unsigned char>(text[i + 1])))
        i = skip(text, i + 2, length);
    return i - 1;
}

inline std::size_t key_length(const char* text, std::size_t length) {
    return key_length_with(text, length, skip_visible);
}

// key_length for a line in the reader's buffer, which may be read past its end.
inline std::size_t key_length_padded(const char* text, std::size_t length) {
    return key_length_with(text, length, skip_visible_padded);
}

} // namespace tarvek::detail

#endif
