// What a line of a data file is, judged by its first two characters, and the
// key that a key line carries.
#ifndef TARVEK_KEY_LINE_H
#define TARVEK_KEY_LINE_H

#include "simd/byte_mask.h"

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

// A visible character: 0x21 to 0x7E; skip_visible_padded (simd/byte_mask.h)
// finds where a run of them ends.
inline bool is_visible(unsigned char c) {
    return is_visible_byte(c);
}

// The kind of a line known to begin with the mark: a key line or an ignored
// one (`text` and `length` as for classify_line).
inline LineKind classify_marked_line(const char* text, std::size_t length) {
    if (length >= 2 && is_visible(static_cast<unsigned char>(text[1])))
        return LineKind::key;
    return LineKind::ignored;
}

// The kind of a line: `text` holds the `length` characters before its line
// end (the line end itself, where the line has one, is not among them).
inline LineKind classify_line(const char* text, std::size_t length) {
    if (length == 0 || !is_marked(text[0]))
        return LineKind::data;
    return classify_marked_line(text, length);
}

// Whether an ignored line is plainly a remark: the mark alone, or the mark
// and a space or a tab. Any other ignored line looks like a key gone wrong.
inline bool is_remark(const char* text, std::size_t length) {
    return length < 2 || text[1] == ' ' || text[1] == '\t';
}

// Whether the line is a data line.
inline bool is_data_line(const char* text, std::size_t length) {
    return classify_line(text, length) == LineKind::data;
}

// Where the key of a key line begins: after its mark.
inline const char* line_key(const char* text) {
    return text + 1;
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
