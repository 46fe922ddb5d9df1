// What a line of a data file is, judged by its first two characters, and the
// key that a key line carries.
#ifndef TARVEK_KEY_LINE_H
#define TARVEK_KEY_LINE_H

#include "simd/byte_mask.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// The same as next_bit_at, looked for first with one load of the 57 bits
// or more from `at` on, where the processor keeps its lowest byte first.
inline std::size_t next_bit_near(const std::uint64_t* masks, std::size_t at) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint64_t ahead;
    std::memcpy(&ahead, reinterpret_cast<const unsigned char*>(masks) + at / 8, sizeof ahead);
    ahead >>= at % 8;
    if (ahead != 0)
        return at + static_cast<std::size_t>(lowest_bit(ahead));
#endif
    return next_bit_at(masks, at);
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

// `a` + `b` + `carry` (0 or 1), the masks of consecutive chunks added as one
// long number: `carry` becomes what goes on to the next chunk's masks.
inline std::uint64_t add_carrying(std::uint64_t a, std::uint64_t b, std::uint64_t& carry) {
    std::uint64_t sum = a + b;
    const auto out = static_cast<std::uint64_t>(sum < a);
    sum += carry;
    carry = out | static_cast<std::uint64_t>(sum < carry);
    return sum;
}

// What the key-line rule for a whole chunk hands on to the next chunk.
struct KeyEndCarry {
    std::uint64_t after_mark = 0; // the byte after a mark is the next chunk's first
    std::uint64_t word1 = 0;      // a first word goes on into the next chunk
    std::uint64_t to_word2 = 0;   // a second word begins at the next chunk's first byte
    std::uint64_t word2 = 0;      // a second word goes on into the next chunk
};

// The key-line rule in mask form for a whole chunk at once, for chunks
// scanned in order: `marked`, the starts of the lines that begin with the
// mark; `invisible` and `spaces`, its bytes that are not visible and its
// spaces; `next_visible`, whether the byte after the chunk is visible. Gives
// one bit for each line that begins with the mark, in the order of the
// lines: where its key ends (the first byte after the key) for a key line,
// and at the byte after the mark for an ignored line, so that its key is
// always the bytes from the one after the mark up to its bit, none for an
// ignored line. The bit lies on the line or at its line end, so that the
// bit of a line whose line end the chunks hold is among them.
inline std::uint64_t key_ends_in_chunk(std::uint64_t marked, std::uint64_t invisible,
                                       std::uint64_t spaces, bool next_visible,
                                       KeyEndCarry& carry) {
    const std::uint64_t visible = ~invisible;
    const std::uint64_t after_mark = marked << 1 | carry.after_mark;
    carry.after_mark = marked >> 63;
    // A run of visible bytes plus a bit at its start carries to the first
    // byte after the run: where each first word ends.
    const std::uint64_t ends1 =
        add_carrying(visible, after_mark & visible, carry.word1) & invisible;
    const std::uint64_t visible_next = visible >> 1 | static_cast<std::uint64_t>(next_visible)
                                                          << 63;
    const std::uint64_t joins = ends1 & spaces & visible_next; // one space, then a second word
    const std::uint64_t starts2 = joins << 1 | carry.to_word2;
    carry.to_word2 = joins >> 63;
    const std::uint64_t ends2 = add_carrying(visible, starts2, carry.word2) & invisible;
    return (ends1 & ~joins) | ends2 | (after_mark & invisible);
}

// The first byte at or after `from` that is not visible; one lies before
// the data's end, since a LF does.
template <typename Masks>
TARVEK_ALWAYS_INLINE inline std::size_t find_invisible(const char* buffer, std::size_t from) {
    for (;; from += 64) {
        std::uint64_t invisible = Masks::invisible(buffer + from);
        if (invisible != 0)
            return from + static_cast<std::size_t>(lowest_bit(invisible));
    }
}

// The key-line rule in branch-free mask form, for a scan that makes its
// masks as it goes (`Masks`, the scanner's mask loads): the length of the
// key of the key line whose mark is at `mark`, from the masks of the 64
// bytes after the mark, with no branch on whether the key
// has a second word, where it ends within them; else a chunk at a time.
template <typename Masks>
TARVEK_ALWAYS_INLINE inline std::size_t key_length_at(const char* buffer, std::size_t mark) {
    std::uint64_t invisible, spaces;
    Masks::invisible_and_spaces(buffer + mark + 1, invisible, spaces);
    const auto one = static_cast<std::size_t>(lowest_bit(invisible | top_bit));
    // Where word 1 ends at bit 62 or 63, `two` and `after` are not used.
    const std::size_t within = one < 62 ? one : 0;
    const std::uint64_t two = spaces >> within & ~(invisible >> (within + 1)) & 1;
    const std::uint64_t after = invisible & ~bits_below(within + 2);
    if (TARVEK_SELDOM((one >= 62) | ((two != 0) & (after == 0)))) {
        std::size_t end = find_invisible<Masks>(buffer, mark + 1);
        if (buffer[end] == ' ' && is_visible_byte(static_cast<unsigned char>(buffer[end + 1])))
            end = find_invisible<Masks>(buffer, end + 2);
        return end - mark - 1;
    }
    const auto both = static_cast<std::size_t>(lowest_bit(after | top_bit));
    return one + ((both - one) & pick_all(two != 0));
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
