// Keys by a shell wildcard over the whole key: "*" any run of bytes, "?" one
// byte, "[...]" one of a set or range ("[!...]" one outside it), "\" the next
// byte as it is; any other byte, a space too, stands for itself. A "[" that
// no "]" closes is a byte like any other. The pattern is compiled once into
// items, and the items between two stars are runs found in the key.
#ifndef TARVEK_GLOB_MATCH_H
#define TARVEK_GLOB_MATCH_H

#include "look/key_match.h"
#include "look/key_set.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvek::detail {

enum class GlobItemKind : unsigned char { byte, any, set };

struct GlobItem {
    GlobItemKind kind = GlobItemKind::byte;
    unsigned char byte = 0; // folded under fold_case
    std::uint32_t set = 0;  // of GlobPattern::sets
};

// The items from `begin` to `end`, which a star comes before or after.
struct GlobRun {
    std::size_t begin = 0, end = 0;
};

struct GlobSet {
    std::uint64_t bits[4] = {}; // the bytes it takes, folded under fold_case
};

struct GlobPattern {
    bool fold_case = false;
    std::vector<GlobItem> items;
    std::vector<GlobSet> sets;
    std::vector<GlobRun> runs;  // one, or with stars one more than there are
    bool star = false;          // the pattern holds a "*"
    std::size_t min_length = 0; // of a key that matches: the items
    std::string literal_start;  // the bytes before the first wildcard, as given
    // Two bytes that stand for themselves one after the other, which every
    // key that matches holds: the first such pair after a star, folded
    // under fold_case.
    bool pair = false;
    unsigned char pair_first = 0, pair_second = 0;
};

// Compiles `pattern` of `length` bytes into `glob`. The check tells why no
// key can match it: it is empty, names a byte no key holds, ends in a "\"
// that takes nothing, needs more bytes than a key has, or its spaces make no
// two-word key (one first or last, two in a row, a second one).
QueryCheck compile_glob(GlobPattern& glob, const char* pattern, std::size_t length, bool fold_case);

// Whether `key` of `length` bytes matches the compiled pattern.
bool glob_matches(const GlobPattern& glob, const char* key, std::size_t length);

// Whether `key` of `length` bytes holds the pattern's pair of bytes, seven
// places at a time in a word; the 8 bytes after the key must be readable.
inline bool holds_pair(const GlobPattern& glob, const char* key, std::size_t length) {
    const std::uint64_t ones = 0x0101010101010101ULL, highs = ones << 7;
    const std::uint64_t first = ones * glob.pair_first, second = ones * glob.pair_second;
    for (std::size_t at = 0; at + 1 < length; at += 7) {
        std::uint64_t word = key_set_detail::load_key_word(key + at, 8, true);
        if (glob.fold_case)
            word = fold_word(word);
        // A zero byte where a byte is the first and the next the second.
        const std::uint64_t differ = (word ^ first) | ((word >> 8) ^ second);
        std::uint64_t zero = (differ - ones) & ~differ & highs;
        const std::size_t places = length - 1 - at < 7 ? length - 1 - at : 7;
        zero &= (std::uint64_t{1} << (8 * places)) - 1;
        if (zero != 0)
            return true;
    }
    return false;
}

// A quick test of a key against the pattern, with the 8 bytes after the key
// readable: false only for a key that cannot match.
inline bool glob_may_match(const GlobPattern& glob, const char* key, std::size_t length) {
    if (length < glob.min_length || (!glob.star && length != glob.min_length))
        return false;
    return !glob.pair || holds_pair(glob, key, length);
}

} // namespace tarvek::detail

#endif
