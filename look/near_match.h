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
    std::vector<unsigned> rows;     // three rows of the table, for longer queries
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

// The same, told here for most keys that are too far: a key more than
// `edits` bytes shorter or longer, or one that lacks or adds more bytes than
// `edits`: each byte of the key that the query lacks is inserted or replaced
// once at least, each byte of the query that the key lacks deleted or
// replaced, and one edit does one of them.
inline bool near_matches(NearQuery& near, const char* key, std::size_t length) {
    const std::size_t m = near.query.size();
    if ((m > length ? m - length : length - m) > near.edits)
        return false;
    const std::uint64_t seen = key_bytes_seen(near, key, length);
    if (static_cast<unsigned>(bit_count(seen & ~near.bytes_seen)) > near.edits ||
        static_cast<unsigned>(bit_count(near.bytes_seen & ~seen)) > near.edits)
        return false;
    return near_distance(near, key, length) <= near.edits;
}

} // namespace tarvek::detail

#endif
