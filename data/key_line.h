// What a line of a data file is, judged by its first two characters, and the
// key that a key line carries.
#ifndef TARVEK_KEY_LINE_H
#define TARVEK_KEY_LINE_H

#include "data/line_scan.h"

#include <cstddef>
#include <cstdint>

namespace tarvek::detail {

enum class LineKind { data, key, ignored };

// The character that begins every key line and every ignored line.
constexpr char line_mark = ':';

// Whether a line that begins with `first` is a key line or an ignored one,
// not a data line. A line of no characters is a data line.
inline bool is_marked(char first) {
    return first == line_mark;
}

// The lines that begin with the mark, as bit masks of 64 bytes: `starts` has
// a bit at every line start, `marks` at every byte that is the mark.
inline std::uint64_t marked_line_starts(std::uint64_t starts, std::uint64_t marks) {
    return starts & marks;
}

// A visible character: 0x21 to 0x7E.
inline bool is_visible(unsigned char c) {
    return c >= 0x21 && c <= 0x7E;
}

// `text` holds the `length` characters of a line before its line end (the
// line end itself, where the line has one, is not among them).
inline LineKind classify_line(const char* text, std::size_t length) {
    if (length == 0 || !is_marked(text[0]))
        return LineKind::data;
    if (length >= 2 && is_visible(static_cast<unsigned char>(text[1])))
        return LineKind::key;
    return LineKind::ignored;
}

// Whether the line is a data line.
inline bool is_data_line(const char* text, std::size_t length) {
    return classify_line(text, length) == LineKind::data;
}

// Where the key of a key line begins: after its mark.
inline const char* line_key(const char* text) {
    return text + 1;
}

// The end of the run of visible characters from text[i], at most `length`;
// the 16 bytes after text[length] must be readable.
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
    while (i < length && is_visible(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
#endif
}

// The length of the key of a key line of `length` characters in a buffer
// that may be read 16 bytes past them: word 1 from the second character,
// and, where one space and a visible character follow it, that space and
// word 2. The key is line_key(text) up to text[1 + key_length_padded(...)].
inline std::size_t key_length_padded(const char* text, std::size_t length) {
    std::size_t i = skip_visible_padded(text, 1, length);
    if (i + 1 < length && text[i] == ' ' && is_visible(static_cast<unsigned char>(text[i + 1])))
        i = skip_visible_padded(text, i + 2, length);
    return i - 1;
}

} // namespace tarvek::detail

#endif
