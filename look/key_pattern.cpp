#include "look/key_pattern.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tarvek::detail {

namespace {

// Byte `c` (folded under `fold_case`) as `lower` and, where case is folded
// and it is a letter, its capital as `upper`; else `upper` is `lower`.
void letter_cases(unsigned char c, bool fold_case, unsigned char& lower, unsigned char& upper) {
    lower = fold_case ? fold_ascii(c) : c;
    upper = fold_case && lower >= 'a' && lower <= 'z'
                ? static_cast<unsigned char>(lower - ('a' - 'A'))
                : lower;
}

// Adds `byte` to the hint's head bytes, where it is not there yet.
void add_head(index_scan::ScanHint& hint, unsigned char byte) {
    for (std::size_t i = 0; i < hint.head_count; ++i)
        if (hint.heads[i] == byte)
            return;
    if (hint.head_count < sizeof hint.heads)
        hint.heads[hint.head_count++] = byte;
}

// The hint of a near query longer than `edits` bytes: every key within
// `edits` edits of it holds one of its first edits + 1 bytes (of either case
// under `fold_case`) among its own first edits + 1 (holds_query_ends).
void near_head_hint(index_scan::ScanHint& hint, const char* query, unsigned edits, bool fold_case) {
    hint.head_count = 0;
    hint.head_depth = edits + 1;
    for (std::size_t i = 0; i <= edits; ++i) {
        unsigned char lower, upper;
        letter_cases(static_cast<unsigned char>(query[i]), fold_case, lower, upper);
        add_head(hint, lower);
        add_head(hint, upper);
    }
}

} // namespace

index_scan::ScanHint query_scan_hint(const MatchRule& rule, const char* query, std::size_t length) {
    index_scan::ScanHint hint;
    if (length > 0) {
        hint.first = true;
        letter_cases(static_cast<unsigned char>(query[0]), rule.fold_case, hint.lower, hint.upper);
        hint.length = rule.prefix ? 0 : length;
    }
    return hint;
}

bool make_key_pattern(KeyPattern& pattern, const MatchRule& rule, const char* query,
                      std::size_t length) {
    pattern.rule = rule;
    pattern.hint = index_scan::ScanHint{};
    if (rule.near > 0) {
        if (check_query(query, length, rule).fault != QueryFault::none)
            return false;
        make_near_query(pattern.near, query, length, rule.near, rule.fold_case);
        // A key more edits shorter or longer than the query is never near.
        pattern.hint.shortest = length > rule.near ? length - rule.near : 1;
        pattern.hint.longest = length + rule.near;
        if (length > rule.near && rule.near <= max_near_edits)
            near_head_hint(pattern.hint, query, rule.near, rule.fold_case);
        return true;
    }
    if (compile_glob(pattern.glob, query, length, rule.fold_case).fault != QueryFault::none)
        return false;
    const std::string& start = pattern.glob.literal_start;
    MatchRule prefix;
    prefix.fold_case = rule.fold_case;
    prefix.prefix = true;
    pattern.start = make_query_filter(prefix, start.data(), start.size());
    if (!start.empty()) {
        // The scan offers only the keys that begin with the first byte, and
        // without a star, those of the pattern's one length.
        pattern.hint.first = true;
        letter_cases(static_cast<unsigned char>(start[0]), rule.fold_case, pattern.hint.lower,
                     pattern.hint.upper);
        pattern.hint.length = pattern.glob.star ? 0 : pattern.glob.min_length;
    } else if (pattern.glob.pair) {
        // Without one, the keys that hold the pair that every match holds.
        pattern.hint.pair = true;
        letter_cases(pattern.glob.pair_first, rule.fold_case, pattern.hint.lower,
                     pattern.hint.upper);
        letter_cases(pattern.glob.pair_second, rule.fold_case, pattern.hint.second_lower,
                     pattern.hint.second_upper);
    }
    return true;
}

namespace {

// The first place from `from` up to `end` where `first` and then `second`
// stand, or `end`.
const char* find_pair(const char* from, const char* end, char first, char second) {
    while (from + 1 < end) {
        const void* found = std::memchr(from, first, static_cast<std::size_t>(end - from - 1));
        if (found == nullptr)
            break;
        from = static_cast<const char*>(found);
        if (from[1] == second)
            return from;
        ++from;
    }
    return end;
}

} // namespace

bool look_for_pair(PairSkip& skip, const IndexReader& reader, const GlobPattern& glob,
                   const char* key, std::size_t length) {
    const char* bytes = reader.buffer.bytes;
    const char* end = bytes + reader.buffer.size;
    // A pair searched for without regard to case, or a key held elsewhere,
    // is looked for in the key.
    if (glob.fold_case || bytes == nullptr || key < bytes || key + length > end)
        return holds_pair(glob, key, length);
    if (skip.bytes != bytes || skip.offset != reader.buffer_offset || key < skip.from ||
        skip.at < key) {
        skip.bytes = bytes;
        skip.offset = reader.buffer_offset;
        skip.from = key;
        skip.at = find_pair(key, end, static_cast<char>(glob.pair_first),
                            static_cast<char>(glob.pair_second));
    }
    return skip.at + 1 < key + length;
}

void keep_pattern_matches(std::vector<KeyPattern>& patterns, const IndexRecord& record,
                          std::vector<Match>& found, MatchList& list) {
    for (std::size_t p = 0; p < patterns.size(); ++p)
        if (pattern_matches(patterns[p], record.key, record.key_length, false))
            keep_match(record, static_cast<std::uint32_t>(p), found, list);
}

namespace {

// The block scan's hint for a search of all of `patterns` at once: that of
// the one pattern, or where all are near keys, the lengths of them all.
index_scan::ScanHint patterns_scan_hint(const std::vector<KeyPattern>& patterns) {
    if (patterns.size() == 1)
        return patterns[0].hint;
    index_scan::ScanHint hint;
    for (const KeyPattern& pattern : patterns) {
        if (pattern.rule.near == 0)
            return index_scan::ScanHint{};
        hint.shortest = hint.longest == 0 ? pattern.hint.shortest
                                          : std::min(hint.shortest, pattern.hint.shortest);
        hint.longest = std::max(hint.longest, pattern.hint.longest);
    }
    return hint;
}

} // namespace

bool find_pattern_matches(Lookup& lookup, std::vector<KeyPattern>& patterns, MatchList& list,
                          LookError& error) {
    list = MatchList{};
    std::vector<Match> found;
    IndexRecord record;
    IndexRead read = IndexRead::end;
    try {
        auto wanted = [&](const char* key, std::size_t length) {
            for (KeyPattern& pattern : patterns)
                if (pattern_matches(pattern, key, length, true))
                    return true;
            return false;
        };
        const index_scan::ScanHint hint = patterns_scan_hint(patterns);
        while ((read = find_index_record(lookup.index, record, hint, wanted)) ==
               IndexRead::record) {
            keep_pattern_matches(patterns, record, found, list);
        }
        group_matches(patterns.size(), found, list);
    } catch (const std::bad_alloc&) {
        list = MatchList{};
        set_error(error, LookFailure::out_of_memory, "", "out of memory");
        return false;
    }
    if (read == IndexRead::error) {
        set_index_error(error, lookup.index);
        return false;
    }
    return true;
}

} // namespace tarvek::detail
