// Many queries, matched against every record of an index in one pass. Equal
// queries (under the rule) share one group, so that a record is found once
// for all of them. The queries sit in a hash table by their text; a record's
// key is looked up once (hashed a word at a time), or, for prefixes, once for each distinct length
// of the queries, its hash growing byte by byte along the key.
#ifndef TARVEK_KEY_SET_H
#define TARVEK_KEY_SET_H

#include "look/index_reader.h"
#include "look/key_match.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tarvek::detail {

struct KeyGroup {
    std::size_t start = 0; // of its text in KeySet::text
    std::size_t length = 0;
};

struct KeySlot {
    std::uint32_t hash = 0;
    std::uint32_t group = 0; // the group's number + 1; 0 for an empty slot
};

struct KeySet {
    MatchRule rule;
    std::string text; // the groups' queries back to back, folded under fold_case
    std::vector<KeyGroup> groups;
    std::vector<KeySlot> slots;               // a power of two of them, at most half full
    std::vector<std::size_t> lengths;         // the groups' lengths, distinct, ascending
    std::vector<unsigned char> length_wanted; // by length: some group has it
    std::size_t longest = 0;
    std::uint32_t empty_group = 0; // + 1: the empty prefix, which every key begins with
    // Without prefix, three bits of one word for each quick hash of a group's
    // length and first eight bytes (first_hash), 16 or more bits a group:
    // most keys that are none of the queries are told by one word, before
    // the key is hashed or the slots are read.
    std::vector<std::uint64_t> hash_bits;
    std::uint32_t hash_word_mask = 0; // the number of words - 1
    // The same for the hash of a group's whole text (hash_words), as many
    // words: of the keys that begin as a query does, most of those that are
    // none are told by one more word, before the slots are read.
    std::vector<std::uint64_t> text_bits;
    // The groups for the index scan, which tests a block's records against
    // it before any is offered; empty where every record is offered (the
    // empty prefix, or no memory for it).
    index_scan::KeyFilter filter;
};

// Puts `queries` in `set` under `rule` and gives each its group in
// `group_of`. Every query must pass check_query under `rule`.
void build_key_set(KeySet& set, const std::vector<std::string_view>& queries, const MatchRule& rule,
                   std::vector<std::uint32_t>& group_of);

// What the index scan is told of the keys that `set` may want.
inline index_scan::ScanHint key_set_hint(const KeySet& set) {
    index_scan::ScanHint hint;
    if (!set.filter.words.empty())
        hint.keys = &set.filter;
    return hint;
}

namespace key_set_detail {

inline std::uint64_t hash_byte(std::uint64_t hash, unsigned char c) {
    return (hash ^ c) * 0x100000001B3ULL;
}

constexpr std::uint64_t hash_start = 0xCBF29CE484222325ULL;

inline std::uint32_t finish_hash(std::uint64_t hash) {
    hash ^= hash >> 29;
    hash *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::uint32_t>(hash >> 32);
}

// The `count` bytes at `p` (at most 8) as a word, the first in the lowest
// byte; with `padded`, the 8 bytes at `p` may be read.
inline std::uint64_t load_key_word(const char* p, std::size_t count, bool padded) {
    std::uint64_t word = 0;
    if (padded) {
        std::memcpy(&word, p, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word); // the first byte lowest, as below
#endif
        return count >= 8 ? word : word & ((std::uint64_t{1} << (8 * count)) - 1);
    }
    for (std::size_t i = count < 8 ? count : 8; i-- > 0;)
        word = word << 8 | static_cast<unsigned char>(p[i]);
    return word;
}

// The hash of a whole key or query, eight bytes at a time (folded under
// `fold_case`); a key's bytes are below 0x80. The hash of exact and
// case-blind sets; prefixes grow theirs byte by byte.
inline std::uint32_t hash_words(const char* p, std::size_t length, bool fold_case, bool padded) {
    std::uint64_t hash = hash_start ^ length;
    for (std::size_t i = 0; i < length; i += 8) {
        std::uint64_t word = load_key_word(p + i, length - i, padded);
        if (fold_case)
            word = fold_word(word);
        hash = (hash ^ word) * 0x9E3779B97F4A7C15ULL;
        hash ^= hash >> 32;
    }
    return finish_hash(hash);
}

// A quick hash of a key's length and first eight bytes (folded under
// `fold_case`), for KeySet::hash_bits.
inline std::uint64_t first_hash(const char* p, std::size_t length, bool fold_case, bool padded) {
    std::uint64_t word = load_key_word(p, length, padded);
    if (fold_case)
        word = fold_word(word);
    // Two rounds, so that every bit of the word reaches the bits kept: keys
    // that differ in their eighth byte alone are told apart as well.
    std::uint64_t hash = (word ^ (length * 0xD6E8FEB86659FD93ULL)) * 0x9E3779B97F4A7C15ULL;
    hash ^= hash >> 32;
    return hash * 0xBF58476D1CE4E5B9ULL;
}

// The word of KeySet::hash_bits that a first_hash `hash` falls in (from its
// bits 14 to 45), and its three bits there (from its top 18).
inline std::size_t hash_word(std::uint64_t hash, std::uint32_t word_mask) {
    return static_cast<std::size_t>(hash >> 14) & word_mask;
}

inline std::uint64_t hash_word_bits(std::uint64_t hash) {
    return std::uint64_t{1} << (hash >> 58) | std::uint64_t{1} << (hash >> 52 & 63) |
           std::uint64_t{1} << (hash >> 46 & 63);
}

// The bits of KeySet::text_bits for a hash_words `hash`: the word from its
// low bits, its three bits there from its top 18.
inline std::size_t text_word(std::uint32_t hash, std::uint32_t word_mask) {
    return static_cast<std::size_t>(hash) & word_mask;
}

inline std::uint64_t text_word_bits(std::uint32_t hash) {
    return std::uint64_t{1} << (hash >> 26) | std::uint64_t{1} << (hash >> 20 & 63) |
           std::uint64_t{1} << (hash >> 14 & 63);
}

// The group whose text is `key`'s first `length` bytes, hashed as `hash`;
// 0 for none, else the group + 1.
inline std::uint32_t find_group(const KeySet& set, const char* key, std::size_t length,
                                std::uint32_t hash) {
    const std::size_t mask = set.slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const KeySlot& slot = set.slots[i];
        if (slot.group == 0)
            return 0;
        if (slot.hash != hash)
            continue;
        const KeyGroup& group = set.groups[slot.group - 1];
        if (group.length != length)
            continue;
        const char* text = set.text.data() + group.start;
        bool equal = true;
        for (std::size_t j = 0; j < length && equal; ++j) {
            auto c = static_cast<unsigned char>(key[j]);
            equal = static_cast<unsigned char>(text[j]) == (set.rule.fold_case ? fold_ascii(c) : c);
        }
        if (equal)
            return slot.group;
    }
}

} // namespace key_set_detail

// Whether a key of `length` bytes at `key` may be one of the queries of
// `set`, which has no prefix rule: false for most keys that are none, told by
// their length and one word of KeySet::hash_bits. With `padded`, the 8 bytes
// after the key may be read.
inline bool may_be_query(const KeySet& set, const char* key, std::size_t length, bool padded) {
    using namespace key_set_detail;
    if (length > set.longest || set.length_wanted[length] == 0)
        return false;
    const std::uint64_t quick = first_hash(key, length, set.rule.fold_case, padded);
    const std::uint64_t bits = hash_word_bits(quick);
    return (set.hash_bits[hash_word(quick, set.hash_word_mask)] & bits) == bits;
}

// The group that the key `key` of `length` bytes is, under `set` without
// prefix: 0 for none, else the group + 1. Out of line: most keys are told
// by may_be_query before.
std::uint32_t query_group(const KeySet& set, const char* key, std::size_t length, bool padded);

// The group whose text is the first `length` bytes of `key`, under `set`
// with prefix: 0 for none, else the group + 1.
inline std::uint32_t prefix_group(const KeySet& set, const char* key, std::size_t length) {
    using namespace key_set_detail;
    std::uint64_t hash = hash_start;
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(key[i]);
        hash = hash_byte(hash, set.rule.fold_case ? fold_ascii(c) : c);
    }
    return find_group(set, key, length, finish_hash(hash));
}

// Calls `on_group(group)` for every group that the key `key` of `length`
// bytes matches: at most one without prefix, in order of length with it.
// With `padded`, the 8 bytes after the key may be read.
template <typename OnGroup>
inline void match_key(const KeySet& set, const char* key, std::size_t length, OnGroup&& on_group,
                      bool padded = false) {
    using namespace key_set_detail;
    if (set.slots.empty())
        return;
    if (!set.rule.prefix) {
        if (!may_be_query(set, key, length, padded))
            return;
        std::uint32_t group = query_group(set, key, length, padded);
        if (group != 0)
            on_group(group - 1);
        return;
    }
    if (set.empty_group != 0)
        on_group(set.empty_group - 1);
    std::uint64_t hash = hash_start;
    std::size_t hashed = 0;
    for (std::size_t wanted : set.lengths) {
        if (wanted > length)
            break;
        for (; hashed < wanted; ++hashed) {
            auto c = static_cast<unsigned char>(key[hashed]);
            hash = hash_byte(hash, set.rule.fold_case ? fold_ascii(c) : c);
        }
        std::uint32_t group = find_group(set, key, wanted, finish_hash(hash));
        if (group != 0)
            on_group(group - 1);
    }
}

} // namespace tarvek::detail

#endif
