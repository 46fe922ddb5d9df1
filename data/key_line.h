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

// The first bit set at or after bit `at` of the bit masks `masks` of
// consecutive 64-byte chunks, where one is set within the chunks that
// `masks` holds; masks[at / 64 + 1] must be readable.
inline std::size_t next_bit_at(const std::uint64_t* masks, std::size_t at) {
    std::size_t c = at / 64, shift = at % 64;
    // The 64 bits from `at` on, from this chunk's mask and the next one's.
    std::uint64_t ahead = masks[c] >> shift | masks[c + 1] << 1 << (63 - shift);
    if (ahead != 0)
        return at + static_cast<std::size_t>(lowest_bit(ahead));
    // None within 64 bits: on from bit `shift` of the next chunk.
    std::uint64_t rest = masks[++c] >> shift << shift;
    while (rest == 0)
        rest = masks[++c];
    return 64 * c + static_cast<std::size_t>(lowest_bit(rest));
}

// Whether bit `at` of the masks is set.
inline bool bit_at(const std::uint64_t* masks, std::size_t at) {
    return (masks[at / 64] >> (at % 64) & 1) != 0;
}

// The key-line rule in mask form, for a line that begins with the mark at
// byte `mark` of the chunks from `chunks` on, whose line end lies within
// them, and `invisible`, the masks of their bytes that are not visible: the
// line is a key line where the byte after the mark is visible, and its key
// then holds `key_length` bytes (as key_length_padded gives it; the line
// end is not visible).
inline bool key_line_in_masks(const char* chunks, const std::uint64_t* invisible, std::size_t mark,
                              std::size_t& key_length) {
    if (bit_at(invisible, mark + 1))
        return false;
    std::size_t end = next_bit_at(invisible, mark + 1);
    if (chunks[end] == ' ' && !bit_at(invisible, end + 1))
        end = next_bit_at(invisible, end + 2);
    key_length = end - mark - 1;
    return true;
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
