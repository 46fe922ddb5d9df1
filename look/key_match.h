// How a query meets the keys of an index: exactly, without regard to ASCII
// case, or as the beginning of a key; and the queries that no key can meet.
#ifndef TARVEK_KEY_MATCH_H
#define TARVEK_KEY_MATCH_H

#include <cstddef>
#include <string>

namespace tarvek::detail {

struct MatchRule {
    bool fold_case = false; // 'A' to 'Z' compare equal to 'a' to 'z'
    bool prefix = false;    // the query is the beginning of the key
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
};

struct QueryCheck {
    QueryFault fault = QueryFault::none;
    std::size_t position = 0; // of the byte at fault
};

// Whether any key of an index can match `query` under `rule`.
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

} // namespace tarvek::detail

#endif
