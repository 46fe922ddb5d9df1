/*
 * Turns away queries that no key can match, and tests keys against the rest. check_query stops at
 * the first fault, and query_fault_text words it from the same query, as the check carries only a
 * kind and a position. key_matches decides an exact or prefix match in full, while
 * make_query_filter prepares the word and mask that may_match compares, a test that can rule a key
 * out but not prove a match.
 */
#include "look/key_match.h"

#include "data/key_line.h"
#include "look/glob_match.h"
#include "look/index_reader.h"

#include <cstdio>
#include <cstring>

namespace tarvek::detail {

QueryCheck check_query(const char* query, std::size_t length, const MatchRule& rule) {
    QueryCheck check;
    if (rule.glob) {
        GlobPattern glob;
        // Only the check is kept here; the compiled pattern is dropped, and make_key_pattern
        // compiles its own.
        return compile_glob(glob, query, length, rule.fold_case);
    }
    if (rule.near > 0) {
        // Each edit can take away at most one byte, so a query further than `near` bytes over the
        // limit cannot reach a key's length.
        if (length > max_key_length + rule.near) {
            check.fault = QueryFault::too_long;
            check.position = max_key_length + rule.near;
        }
        return check;
    }
    if (length == 0) {
        if (!rule.prefix)
            check.fault = QueryFault::empty;
        return check;
    }
    if (length > max_key_length) {
        check.fault = QueryFault::too_long;
        check.position = max_key_length;
        return check;
    }
    std::size_t spaces = 0;
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(query[i]);
        if (is_visible(c))
            continue;
        // Set for a permitted space as well, so the position means something only beside a fault.
        check.position = i;
        // The order matters: i == 0 is ruled out before query[i - 1] is read, and a doubled space
        // is named before the count could call it a third word. In "ab cd ef" the space at 2
        // passes and the one at 5 is third_word.
        if (c != ' ')
            check.fault = QueryFault::bad_byte;
        else if (i == 0)
            check.fault = QueryFault::leading_space;
        else if (query[i - 1] == ' ')
            check.fault = QueryFault::double_space;
        else if (spaces > 0)
            check.fault = QueryFault::third_word;
        else if (i + 1 == length && !rule.prefix)
            check.fault = QueryFault::trailing_space;
        if (check.fault != QueryFault::none)
            return check;
        ++spaces;
    }
    return check;
}

std::string query_fault_text(const QueryCheck& check, const char* query) {
    switch (check.fault) {
    case QueryFault::none:
        break;
    case QueryFault::empty:
        return "it is empty";
    case QueryFault::too_long:
        return "it is longer than " + std::to_string(max_key_length) + " bytes";
    case QueryFault::bad_byte: {
        char text[64];
        // The cast keeps a byte such as 0x80 from being sign-extended and printed as 0xFFFFFF80
        // where char is signed.
        std::snprintf(text, sizeof text, "byte 0x%02X is not a visible character",
                      static_cast<unsigned char>(query[check.position]));
        return text;
    }
    case QueryFault::leading_space:
        return "it begins with a space";
    case QueryFault::trailing_space:
        return "it ends with a space";
    case QueryFault::double_space:
        return "it holds two spaces in a row";
    case QueryFault::third_word: {
        // The first two words are a key that could be meant; a long one is
        // quoted by its first bytes and its length.
        constexpr std::size_t quoted_bytes = 60;
        // The position of the second space is also the length of the text before it: 5 for "ab cd
        // ef", which quotes "ab cd".
        if (check.position <= quoted_bytes)
            return "it holds a third word; keys hold at most two (\"" +
                   std::string(query, check.position) + "\")";
        return "it holds a third word; keys hold at most two (\"" +
               std::string(query, quoted_bytes) + "...\", " + std::to_string(check.position) +
               " bytes)";
    }
    case QueryFault::lone_escape:
        return "it ends with a \\ that takes no byte";
    }
    return "";
}

bool key_matches(const MatchRule& rule, const char* query, std::size_t query_length,
                 const char* key, std::size_t key_length) {
    // This also keeps the reads below inside the key, which has at least query_length bytes from
    // here on.
    if (rule.prefix ? key_length < query_length : key_length != query_length)
        return false;
    if (!rule.fold_case)
        return std::memcmp(key, query, query_length) == 0;
    for (std::size_t i = 0; i < query_length; ++i)
        if (fold_ascii(static_cast<unsigned char>(key[i])) !=
            fold_ascii(static_cast<unsigned char>(query[i])))
            return false;
    return true;
}

QueryFilter make_query_filter(const MatchRule& rule, const char* query, std::size_t length) {
    QueryFilter filter;
    filter.length = length;
    filter.prefix = rule.prefix;
    filter.fold_case = rule.fold_case;
    // Bytes in memory order, whatever the processor's: a word loaded from
    // the query's bytes, as a key's is.
    unsigned char first[8] = {};
    unsigned char ones[8] = {};
    // Bytes past the query stay zero in both arrays, so the mask clears them in the key too. Under
    // fold_case "Ab" gives 61 62 and FF FF, then zeros; the key "abc" passes as a prefix match but
    // fails on length as an exact one.
    for (std::size_t i = 0; i < length && i < 8; ++i) {
        first[i] = static_cast<unsigned char>(query[i]);
        if (rule.fold_case)
            first[i] = fold_ascii(first[i]);
        ones[i] = 0xFF;
    }
    std::memcpy(&filter.word, first, sizeof first);
    std::memcpy(&filter.mask, ones, sizeof ones);
    return filter;
}

} // namespace tarvek::detail
