// Keys by a shell wildcard over the whole key: "*" any run of bytes, "?" one
// byte, "[...]" one of a set or range ("[!...]" one outside it), "\" the next
// byte as it is; any other byte, a space too, stands for itself. A "[" that
// no "]" closes is a byte like any other. The pattern is compiled once into
// items, and the items between two stars are runs found in the key.
#ifndef TARVEK_GLOB_MATCH_H
#define TARVEK_GLOB_MATCH_H

#include "look/key_match.h"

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
};

// Compiles `pattern` of `length` bytes into `glob`. The check tells why no
// key can match it: it is empty, names a byte no key holds, ends in a "\"
// that takes nothing, needs more bytes than a key has, or its spaces make no
// two-word key (one first or last, two in a row, a second one).
QueryCheck compile_glob(GlobPattern& glob, const char* pattern, std::size_t length, bool fold_case);

// Whether `key` of `length` bytes matches the compiled pattern.
bool glob_matches(const GlobPattern& glob, const char* key, std::size_t length);

} // namespace tarvek::detail

#endif
