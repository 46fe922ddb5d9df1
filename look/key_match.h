// How a query meets the keys of an index: exactly, without regard to ASCII
// case, or as the beginning of a key; and the queries that no key can meet.
#ifndef TARVEK_KEY_MATCH_H
#define TARVEK_KEY_MATCH_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tarvek::detail {

struct MatchRule {
    bool fold_case = false; // 'A' to 'Z' compare equal to 'a' to 'z'
    bool prefix = false;    // the query is the beginning of the key
    unsigned near = 0;      // 1 to 3: keys within that many edits of the query
    bool glob = false;      // the query is a wildcard pattern over the whole key
};

// Why no key can match a query.
enum class QueryFault {
    none,
    empty,          // only a prefix may be empty: it begins every key
    too_long,       // longer than max_key_length
    bad_byte,       // a byte no key holds: not visible, and no space
    leading_space,  // a key begins with a visible byte
    trailing_space, // a key ends with one; a prefix may end in its one space
    double_space,   // two spaces in a row
    third_word,     // a second space after a second word
    lone_escape,    // a pattern that ends in a backslash that takes no byte
};

struct QueryCheck {
    QueryFault fault = QueryFault::none;
    std::size_t position = 0; // of the byte at fault
};

// Whether any key of an index can match `query` under `rule`: a pattern
// (glob) as compile_glob checks it; near a query, every key within the
// length a key may have.
QueryCheck check_query(const char* query, std::size_t length, const MatchRule& rule);

// Why no key can match, such as "it begins with a space"; `query` is the one
// that `check` was made of.
std::string query_fault_text(const QueryCheck& check, const char* query);

inline unsigned char fold_ascii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Whether the key of a record matches `query` under `rule`.
bool key_matches(const MatchRule& rule, const char* query, std::size_t query_length,
                 const char* key, std::size_t key_length);

// A quick test of keys against one query: the length, and the first eight
// bytes as one word, folded under fold_case. A key that passes it may match;
// one that fails it does not.
struct QueryFilter {
    std::uint64_t word = 0; // the query's first bytes, folded under fold_case
    std::uint64_t mask = 0; // of the bytes of `word` that the query has
    std::size_t length = 0;
    bool prefix = false;
    bool fold_case = false;
};

QueryFilter make_query_filter(const MatchRule& rule, const char* query, std::size_t length);

// 'A' to 'Z' to 'a' to 'z' in each byte of `word`, whose bytes are below 0x80.
inline std::uint64_t fold_word(std::uint64_t word) {
    const std::uint64_t ones = 0x0101010101010101ULL;
    std::uint64_t from_a = word + ones * (0x80 - 'A');     // high bit: at least 'A'
    std::uint64_t past_z = word + ones * (0x80 - 'Z' - 1); // high bit: past 'Z'
    return word | ((from_a & ~past_z & ones * 0x80) >> 2);
}

// Whether `key` of `length` visible bytes or spaces may match; the eight
// bytes from `key` must be readable.
// `Prefix` and `FoldCase` are the filter's own, known when compiling.
template <bool Prefix, bool FoldCase>
inline bool may_match(const QueryFilter& filter, const char* key, std::size_t length) {
    std::uint64_t word;
    std::memcpy(&word, key, sizeof word);
    word &= filter.mask;
    if (FoldCase)
        word = fold_word(word);
    const bool long_enough = Prefix ? length >= filter.length : length == filter.length;
    return long_enough & (word == filter.word);
}

} // namespace tarvek::detail

#endif
