// Keys a few edits away from a query. The distance is that of the optimal
// string alignment: an edit inserts, deletes or replaces one byte, or swaps
// two neighbours, and no byte is edited twice. Queries of up to 64 bytes are
// compared a key byte at a time with all query bytes at once, one bit each;
// longer ones through three rows of the table. Nothing is allocated per key.
#ifndef TARVEK_NEAR_MATCH_H
#define TARVEK_NEAR_MATCH_H

#include "data/line_scan.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvek::detail {

constexpr unsigned max_near_edits = 3;

struct NearQuery {
    std::string query; // folded under fold_case
    unsigned edits = 1;
    bool fold_case = false;
    std::uint64_t equal[256] = {};  // bit i: query byte i is this byte (queries up to 64 bytes)
    std::uint64_t bit_of[256] = {}; // of each byte, folded under fold_case: bit b % 64
    std::uint64_t bytes_seen = 0;   // the bits of the query's bytes
    // Of each byte, folded under fold_case: bit 1 where it is one of the
    // query's first edits + 1 bytes, bit 2 one of its last edits + 1; kept
    // only for a query longer than `edits` (`by_ends`).
    std::uint8_t ends[256] = {};
    bool by_ends = false;
    std::vector<unsigned> rows; // three rows of the table, for longer queries
};

// Makes `near` the query of `length` bytes at `query`, which keys within
// `edits` edits (1 to max_near_edits) match.
void make_near_query(NearQuery& near, const char* query, std::size_t length, unsigned edits,
                     bool fold_case);

// The distance of `key` from the query, or edits + 1 where it is more than
// `edits`.
unsigned near_distance(NearQuery& near, const char* key, std::size_t length);

// The bits of the bytes of `key`, two bytes at a time.
inline std::uint64_t key_bytes_seen(const NearQuery& near, const char* key, std::size_t length) {
    std::uint64_t even = 0, odd = 0;
    std::size_t i = 0;
    for (; i + 1 < length; i += 2) {
        even |= near.bit_of[static_cast<unsigned char>(key[i])];
        odd |= near.bit_of[static_cast<unsigned char>(key[i + 1])];
    }
    if (i < length)
        even |= near.bit_of[static_cast<unsigned char>(key[i])];
    return even | odd;
}

// Whether `key`, of one to the query's length + edits bytes, holds one of
// the query's first edits + 1 bytes among its own first edits + 1, and one of
// its last edits + 1 among its own last edits + 1. Every key within `edits`
// edits of a query longer than `edits` does: of the query's first edits + 1
// bytes, a replace or a delete takes one each, so one at least is kept or
// swapped. Take the first such, the i-th: the i bytes before it each cost an
// edit, and so does each byte inserted before it, and the key bytes before
// it are those, so it stands at key place i + (inserted) <= edits; swapped
// with the next, that swap costs one more, and it stands one place further.
// The same holds at the ends, read backwards.
inline bool holds_query_ends(const NearQuery& near, const char* key, std::size_t length) {
    const std::size_t span = length < near.edits + 1 ? length : near.edits + 1;
    unsigned head = 0, tail = 0;
    for (std::size_t i = 0; i < span; ++i)
        head |= near.ends[static_cast<unsigned char>(key[i])];
    if ((head & 1u) == 0)
        return false; // most keys that are far
    for (std::size_t i = 0; i < span; ++i)
        tail |= near.ends[static_cast<unsigned char>(key[length - 1 - i])];
    return (tail & 2u) != 0;
}

// The same, told here for most keys that are too far: a key more than
// `edits` bytes shorter or longer, or one without the query's bytes at its
// ends (holds_query_ends), or one that lacks or adds more bytes than
// `edits`: each byte of the key that the query lacks is inserted or replaced
// once at least, each byte of the query that the key lacks deleted or
// replaced, and one edit does one of them.
inline bool near_matches(NearQuery& near, const char* key, std::size_t length) {
    const std::size_t m = near.query.size();
    if ((m > length ? m - length : length - m) > near.edits)
        return false;
    if (near.by_ends && !holds_query_ends(near, key, length))
        return false;
    const std::uint64_t seen = key_bytes_seen(near, key, length);
    if (static_cast<unsigned>(bit_count(seen & ~near.bytes_seen)) > near.edits ||
        static_cast<unsigned>(bit_count(near.bytes_seen & ~seen)) > near.edits)
        return false;
    return near_distance(near, key, length) <= near.edits;
}

} // namespace tarvek::detail

#endif
