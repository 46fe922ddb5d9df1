// Loading an index into memory (look/key_table.h) through the C interface,
// and the reads of a loaded handle: the records, the listing and the
// searches give what the same calls give on a handle that reads its index.
#include "tarvek/tarvek.h"

#include "api/handle.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

using namespace tarvek::detail;

namespace {

// The size of the index file open on `file`, or -1 where it cannot be had.
std::int64_t size_of(std::FILE* file) {
#ifdef _WIN32
    struct _stat64 status;
    if (_fstat64(_fileno(file), &status) != 0)
        return -1;
#else
    struct stat status;
    if (fstat(fileno(file), &status) != 0)
        return -1;
#endif
    return static_cast<std::int64_t>(status.st_size);
}

// Where a prefix's records lie far apart in the table, a walk of all of it
// is quicker than sorting them: a range of more than 1/16th of the records.
constexpr std::uint32_t walk_share = 16;

bool is_pattern(const MatchRule& rule) {
    return rule.near > 0 || rule.glob;
}

// Whether record `r` matches the table's search, in `matches`; false where
// the index cannot be read.
bool walk_matches(tarvek_index* h, std::uint32_t r, bool& matches) {
    const Lookup& l = h->lookup;
    IndexReader& reader = h->lookup.index;
    if (!is_pattern(l.rule))
        return table_key_matches(h->table, reader, r, l.rule, l.query.data(), l.query.size(),
                                 matches);
    matches = false;
    if (!h->pattern_possible)
        return true;
    std::size_t length = 0;
    const char* key = table_key(h->table, reader, r, length);
    if (key == nullptr)
        return false;
    matches = pattern_matches(h->pattern, key, length, false);
    return true;
}

// The records of a prefix's range, in index order, in `found`; those from
// `from` on.
bool prefix_matches(tarvek_index* h, const MatchRule& rule, const char* query, std::size_t length,
                    const KeyRange& range, std::uint32_t from, std::vector<std::uint32_t>& found) {
    KeyTable& t = h->table;
    for (std::uint32_t i = range.first; i < range.end; ++i) {
        const std::uint32_t r = t.by_key[i];
        bool matches = false;
        if (r < from)
            continue;
        if (!table_key_matches(t, h->lookup.index, r, rule, query, length, matches))
            return false;
        if (matches)
            found.push_back(r);
    }
    std::sort(found.begin(), found.end());
    return true;
}

bool start_search(tarvek_index* h) {
    const Lookup& l = h->lookup;
    KeyTable& t = h->table;
    h->chain_at = 0;
    h->walk = false;
    h->prefix_matches.clear();
    if (is_pattern(l.rule)) {
        h->pattern_possible = make_key_pattern(h->pattern, l.rule, l.query.data(), l.query.size());
        h->walk = true;
    } else if (l.rule.prefix) {
        KeyRange range;
        if (!sort_table_keys(t, h->lookup.index) ||
            !folded_prefix_range(t, h->lookup.index, l.query.data(), l.query.size(), range))
            return false;
        if (range.end - range.first > t.count / walk_share)
            h->walk = true;
        else if (!prefix_matches(h, l.rule, l.query.data(), l.query.size(), range, 0,
                                 h->prefix_matches))
            return false;
    }
    h->search_ready = true;
    return true;
}

// The first record from `from` on whose key matches, or t.count, in `r`;
// false where the index cannot be read.
bool next_match(tarvek_index* h, std::uint32_t from, std::uint32_t& r) {
    const Lookup& l = h->lookup;
    KeyTable& t = h->table;
    IndexReader& reader = h->lookup.index;
    const char* query = l.query.data();
    const std::size_t length = l.query.size();
    r = t.count;
    if (!l.rule.prefix && !h->walk) {
        // The candidates go on from the last one before `from`, where
        // there is one.
        if (h->chain_at == 0 || h->chain_at - 1 >= from) {
            key_candidates(t, query, length, l.rule.fold_case, h->chain);
            h->chain_next = 0;
        }
        for (; h->chain_next < h->chain.size(); ++h->chain_next) {
            const std::uint32_t at = h->chain[h->chain_next];
            bool matches = false;
            if (at >= from && !table_key_matches(t, reader, at, l.rule, query, length, matches))
                return false;
            h->chain_at = at + 1;
            if (matches) {
                ++h->chain_next;
                r = at;
                return true;
            }
        }
        return true;
    }
    if (h->walk) {
        for (std::uint32_t at = from; at < t.count; ++at) {
            bool matches = false;
            if (!walk_matches(h, at, matches))
                return false;
            if (matches) {
                r = at;
                return true;
            }
        }
        return true;
    }
    auto it = std::lower_bound(h->prefix_matches.begin(), h->prefix_matches.end(), from);
    if (it != h->prefix_matches.end())
        r = *it;
    return true;
}

// Keeps the matches of one group, of the records from `from` on, in index
// order; false where the index cannot be read.
template <typename Keep>
bool matches_of_group(tarvek_index* h, const MatchRule& rule, const char* query, std::size_t length,
                      std::uint32_t from, Keep&& keep) {
    KeyTable& t = h->table;
    IndexReader& reader = h->lookup.index;
    if (!rule.prefix) {
        std::vector<std::uint32_t> candidates;
        key_candidates(t, query, length, rule.fold_case, candidates);
        for (std::uint32_t r : candidates) {
            bool matches = false;
            if (r < from)
                continue;
            if (!table_key_matches(t, reader, r, rule, query, length, matches) ||
                (matches && !keep(r)))
                return false;
        }
        return true;
    }
    KeyRange range;
    std::vector<std::uint32_t> found;
    if (!sort_table_keys(t, reader) || !folded_prefix_range(t, reader, query, length, range) ||
        !prefix_matches(h, rule, query, length, range, from, found))
        return false;
    for (std::uint32_t r : found)
        if (!keep(r))
            return false;
    return true;
}

} // namespace

namespace tarvek::detail {

void lend_table_bytes(tarvek_index* h, std::int64_t position) {
    const char* bytes = nullptr;
    std::size_t size = 0;
    if (!held_bytes(h->table, position, bytes, size))
        return;
    // Where the count holds as many bytes from there, or a piece of 4 KiB,
    // it keeps them.
    GroupCount& group = h->lookup.group_count;
    const std::int64_t held_after = group.start + static_cast<std::int64_t>(group.held) - position;
    const auto enough = static_cast<std::int64_t>(size < 4096 ? size : 4096);
    if (group.start >= 0 && position >= group.start && held_after >= enough)
        return;
    group.bytes.assign(bytes, size);
    group.held = size;
    group.start = position;
    group.to_end = false;
}

} // namespace tarvek::detail

namespace {

void share_window(tarvek_index* h, const IndexRecord& record) {
    lend_table_bytes(h, record.position);
}

// The error that an earlier read of the table left, given again.
bool table_failed(const tarvek_index* h) {
    return h->read_status != TARVEK_OK;
}

} // namespace

namespace tarvek::detail {

int next_loaded(tarvek_index* h, tarvek_record& record) {
    if (table_failed(h))
        return guarded(h, [&]() -> int { return index_usable(h); });
    if (h->place >= h->table.count)
        return TARVEK_END;
    if (!table_record(h->table, h->lookup.index, h->place, h->found))
        return guarded(h, [&]() -> int { return fail_reading(h); });
    ++h->place;
    share_window(h, h->found);
    hand_out(h, h->found, record, false);
    return TARVEK_OK;
}

int list_loaded(tarvek_index* h, tarvek_text_fn out, void* context) {
    constexpr std::size_t piece = std::size_t{64} * 1024;
    std::string text;
    text.reserve(piece + max_key_length + 32);
    char number[24];
    while (h->place < h->table.count) {
        IndexRecord r;
        if (!table_record(h->table, h->lookup.index, h->place, r)) {
            // What was listed before goes out first, as from the file.
            if (!text.empty() && out(context, text.data(), text.size()) != 0)
                return TARVEK_STOPPED;
            return fail_reading(h);
        }
        ++h->place;
        char* end = std::to_chars(number, number + sizeof number, r.data_offset).ptr;
        text.append(number, end);
        text.push_back('\t');
        text.append(r.key, r.key_length);
        text.push_back('\n');
        if (text.size() >= piece) {
            if (out(context, text.data(), text.size()) != 0)
                return TARVEK_STOPPED;
            text.clear();
        }
    }
    if (!text.empty() && out(context, text.data(), text.size()) != 0)
        return TARVEK_STOPPED;
    return TARVEK_OK;
}

int search_loaded(tarvek_index* h, tarvek_record& record, bool start) {
    if (table_failed(h))
        return index_usable(h);
    if ((start || !h->search_ready) && !start_search(h))
        return fail_reading(h);
    // A pattern that no key can match is answered where the handle stands,
    // as the index reader answers it.
    if (is_pattern(h->lookup.rule) && !h->pattern_possible)
        return TARVEK_NOT_FOUND;
    std::uint32_t r = h->table.count;
    if (!next_match(h, h->place, r))
        return fail_reading(h);
    if (r >= h->table.count) {
        h->place = h->table.count;
        return TARVEK_NOT_FOUND;
    }
    if (!table_record(h->table, h->lookup.index, r, h->found))
        return fail_reading(h);
    h->place = r + 1;
    share_window(h, h->found);
    hand_out(h, h->found, record, false);
    return TARVEK_OK;
}

bool find_matches_loaded(tarvek_index* h, const KeySet& set, MatchList& list) {
    list = MatchList{};
    KeyTable& t = h->table;
    list.group_start.assign(set.groups.size() + 1, 0);
    for (std::size_t g = 0; g < set.groups.size(); ++g) {
        const KeyGroup& group = set.groups[g];
        const bool read = matches_of_group(h, set.rule, set.text.data() + group.start, group.length,
                                           h->place, [&](std::uint32_t r) {
                                               IndexRecord record;
                                               if (!table_record(t, h->lookup.index, r, record))
                                                   return false;
                                               keep_match(record, static_cast<std::uint32_t>(g),
                                                          list.matches, list);
                                               return true;
                                           });
        if (!read) {
            list = MatchList{};
            return false;
        }
        list.group_start[g + 1] = list.matches.size();
    }
    // A record's matches together, in index order, those of shorter
    // queries first, as one pass over the index finds them.
    list.in_index_order.resize(list.matches.size());
    for (std::size_t m = 0; m < list.matches.size(); ++m)
        list.in_index_order[m] = static_cast<std::uint32_t>(m);
    std::stable_sort(list.in_index_order.begin(), list.in_index_order.end(),
                     [&](std::uint32_t a, std::uint32_t b) {
                         const Match& x = list.matches[a];
                         const Match& y = list.matches[b];
                         if (x.number != y.number)
                             return x.number < y.number;
                         return set.groups[x.group].length < set.groups[y.group].length;
                     });
    h->place = t.count;
    return true;
}

bool find_pattern_matches_loaded(tarvek_index* h, std::vector<KeyPattern>& patterns,
                                 MatchList& list, LookError& error) {
    list = MatchList{};
    try {
        std::vector<Match> found;
        for (std::uint32_t r = h->place; r < h->table.count; ++r) {
            IndexRecord record;
            if (!table_record(h->table, h->lookup.index, r, record)) {
                list = MatchList{};
                return false;
            }
            keep_pattern_matches(patterns, record, found, list);
        }
        group_matches(patterns.size(), found, list);
    } catch (const std::bad_alloc&) {
        list = MatchList{};
        set_error(error, LookFailure::out_of_memory, "", "out of memory");
        return false;
    }
    h->place = h->table.count;
    return true;
}

} // namespace tarvek::detail

extern "C" {

int tarvek_load(tarvek_index* index) {
    if (int status = enter(index, true); status != TARVEK_OK)
        return status;
    return guarded(index, [&]() -> int {
        if (index->loaded) {
            index->place = 0;
            return TARVEK_OK;
        }
        // An index that could not be opened gives the error that kept it.
        if (!index->lookup.index_open)
            return index_usable(index);
        if (int status = tarvek_rewind(index); status != TARVEK_OK)
            return status;
        IndexReader& reader = index->lookup.index;
        IndexRead read = IndexRead::error;
        try {
            read = load_key_table(reader, index->table, size_of(reader.file));
        } catch (const std::bad_alloc&) {
            index->table = KeyTable{};
            tarvek_rewind(index);
            return fail(index, TARVEK_E_NOMEM, "", "out of memory");
        }
        if (read == IndexRead::error)
            return fail_reading(index);
        index->loaded = true;
        index->place = 0;
        index->search_ready = false;
        index->lookup.group_count = GroupCount{};
        return TARVEK_OK;
    });
}

} // extern "C"
