/*
 * Measures a key by skipping visible characters, so trailing blanks and a third word stay out.
 */
#include "index/key_line.h"

namespace {

std::size_t skip_visible(const char* text, std::size_t i, std::size_t length) {
    while (i < length && is_visible(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

} // namespace

std::size_t key_length(const char* text, std::size_t length) {
    std::size_t i = skip_visible(text, 1, length);
    if (i + 1 < length && text[i] == ' ' && is_visible(static_cast<unsigned char>(text[i + 1])))
        i = skip_visible(text, i + 2, length);
    // Takes off the colon: ":ab cd" stops at 6, giving 5.
    return i - 1;
}
