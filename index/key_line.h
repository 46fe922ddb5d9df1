// What a line of a data file is, judged by its first two characters, and the
// key that a key line carries.
#ifndef TARVEK_KEY_LINE_H
#define TARVEK_KEY_LINE_H

#include <cstddef>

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

// The length of the key of a key line: word 1 from the second character, and,
// where one space and a visible character follow it, that space and word 2.
// The key is text[1] up to text[1 + key_length(...)].
std::size_t key_length(const char* text, std::size_t length);

#endif
