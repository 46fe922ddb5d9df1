// A query of keys near it or of a wildcard pattern, made ready to test the
// keys of an index: the hint that lets the index scan pass over keys that
// cannot match, a quick filter, and the full test.
#ifndef TARVEK_KEY_PATTERN_H
#define TARVEK_KEY_PATTERN_H

#include "look/glob_match.h"
#include "look/index_reader.h"
#include "look/key_match.h"
#include "look/lookup.h"
#include "look/near_match.h"

#include <cstddef>
#include <vector>

namespace tarvek::detail {

struct KeyPattern {
    MatchRule rule; // near or glob
    NearQuery near;
    GlobPattern glob;
    QueryFilter start;         // of a pattern's bytes before its first wildcard, as a prefix
    index_scan::ScanHint hint; // a pattern's first byte and length, or a near key's lengths
};

// The block scan's hint for an exact or prefix query of `length` bytes at
// `query` under `rule`: only the keys that begin with the query's first
// byte, and for a whole key, those of its length.
index_scan::ScanHint query_scan_hint(const MatchRule& rule, const char* query, std::size_t length);

// Makes `pattern` of the query of `length` bytes at `query` under `rule`
// (near or glob); false where no key can match it (check_query).
bool make_key_pattern(KeyPattern& pattern, const MatchRule& rule, const char* query,
                      std::size_t length);

// Whether `key` of `length` bytes matches; with `padded`, the 8 bytes after
// the key may be read, for the quick tests.
inline bool pattern_matches(KeyPattern& pattern, const char* key, std::size_t length, bool padded) {
    if (pattern.rule.near > 0)
        return near_matches(pattern.near, key, length);
    if (padded) {
        // The bytes before the first wildcard first: one word's test.
        if (!pattern.glob.literal_start.empty() &&
            !(pattern.rule.fold_case ? may_match<true, true>(pattern.start, key, length)
                                     : may_match<true, false>(pattern.start, key, length)))
            return false;
        if (!glob_may_match(pattern.glob, key, length))
            return false;
    }
    return glob_matches(pattern.glob, key, length);
}

// The place of a pattern's pair of bytes in the index reader's buffer, for
// a search to pass over the keys before it without a look at each: the
// first pair at or after `from`, or the buffer's end. It holds for the
// buffer at `bytes` that begins at file offset `offset`.
struct PairSkip {
    const char* bytes = nullptr;
    std::int64_t offset = -1;
    const char* from = nullptr;
    const char* at = nullptr;
};

// Whether `key` of `length` bytes, where it lies in the buffer of `reader`,
// may hold the pattern's pair of bytes: false only where it cannot. The
// buffer is searched for the next pair once the keys come past the last.
bool look_for_pair(PairSkip& skip, const IndexReader& reader, const GlobPattern& glob,
                   const char* key, std::size_t length);

// Inline, the keys before the next pair: most keys of a search.
inline bool may_hold_pair(PairSkip& skip, const IndexReader& reader, const GlobPattern& glob,
                          const char* key, std::size_t length) {
    if (skip.bytes == reader.buffer.bytes && skip.offset == reader.buffer_offset &&
        key >= skip.from && key + length <= skip.at + 1)
        return false;
    return look_for_pair(skip, reader, glob, key, length);
}

// Keeps in `found` a match of every pattern that the key of `record`
// matches, the key's bytes in `list`; records are given in index order.
void keep_pattern_matches(std::vector<KeyPattern>& patterns, const IndexRecord& record,
                          std::vector<Match>& found, MatchList& list);

// Reads the index from its current record to its end and collects, for
// each of `patterns` (a group each), the records that match it, as
// find_matches does for a KeySet. False with `error` set when the index
// fails or memory runs out.
bool find_pattern_matches(Lookup& lookup, std::vector<KeyPattern>& patterns, MatchList& list,
                          LookError& error);

} // namespace tarvek::detail

#endif
