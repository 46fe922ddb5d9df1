// Loading an index into memory (look/key_table.h) through the C interface,
// and the reads of a loaded handle: the records, the listing and the
// searches give what the same calls give on a handle that reads its index.
#include "tarvek/tarvek.h"

#include "api/handle.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

using namespace tarvek::detail;

namespace {

// Where a prefix's records lie far apart in the table, a walk of all of it
// is quicker than sorting them: a range of more than 1/16th of the records.
constexpr std::uint32_t walk_share = 16;

bool is_pattern(const MatchRule& rule) {
    return rule.near > 0 || rule.glob;
}

// Whether record `r` matches the table's search.
bool walk_matches(tarvek_index* h, std::uint32_t r) {
    const Lookup& l = h->lookup;
    if (!is_pattern(l.rule))
        return table_key_matches(h->table, r, l.rule, l.query.data(), l.query.size());
    if (!h->pattern_possible)
        return false;
    std::size_t length = 0;
    const char* key = table_key(h->table, r, length);
    return pattern_matches(h->pattern, key, length, false);
}

void start_search(tarvek_index* h) {
    const Lookup& l = h->lookup;
    KeyTable& t = h->table;
    h->chain_at = 0;
    h->walk = false;
    h->prefix_matches.clear();
    if (is_pattern(l.rule)) {
        h->pattern_possible = make_key_pattern(h->pattern, l.rule, l.query.data(), l.query.size());
        h->walk = true;
    } else if (l.rule.prefix) {
        sort_table_keys(t);
        KeyRange range = folded_prefix_range(t, l.query.data(), l.query.size());
        if (range.end - range.first > t.count / walk_share) {
            h->walk = true;
        } else {
            for (std::uint32_t i = range.first; i < range.end; ++i)
                if (table_key_matches(t, t.by_key[i], l.rule, l.query.data(), l.query.size()))
                    h->prefix_matches.push_back(t.by_key[i]);
            std::sort(h->prefix_matches.begin(), h->prefix_matches.end());
        }
    }
    h->search_ready = true;
}

// The first record from `from` on whose key matches, or t.count.
std::uint32_t next_match(tarvek_index* h, std::uint32_t from) {
    const Lookup& l = h->lookup;
    const KeyTable& t = h->table;
    const char* query = l.query.data();
    const std::size_t length = l.query.size();
    if (!l.rule.prefix && !h->walk) {
        // The candidates go on from the last one before `from`, where
        // there is one.
        if (h->chain_at == 0 || h->chain_at - 1 >= from) {
            key_candidates(t, query, length, l.rule.fold_case, h->chain);
            h->chain_next = 0;
        }
        for (; h->chain_next < h->chain.size(); ++h->chain_next) {
            const std::uint32_t r = h->chain[h->chain_next];
            h->chain_at = r + 1;
            if (r >= from && table_key_matches(t, r, l.rule, query, length)) {
                ++h->chain_next;
                return r;
            }
        }
        return t.count;
    }
    if (h->walk) {
        for (std::uint32_t r = from; r < t.count; ++r)
            if (walk_matches(h, r))
                return r;
        return t.count;
    }
    auto it = std::lower_bound(h->prefix_matches.begin(), h->prefix_matches.end(), from);
    return it != h->prefix_matches.end() ? *it : t.count;
}

// Keeps the matches of one group, of the records from `from` on, in index
// order.
template <typename Keep>
void matches_of_group(KeyTable& t, const MatchRule& rule, const char* query, std::size_t length,
                      std::uint32_t from, Keep&& keep) {
    if (!rule.prefix) {
        std::vector<std::uint32_t> candidates;
        key_candidates(t, query, length, rule.fold_case, candidates);
        for (std::uint32_t r : candidates)
            if (r >= from && table_key_matches(t, r, rule, query, length))
                keep(r);
        return;
    }
    sort_table_keys(t);
    KeyRange range = folded_prefix_range(t, query, length);
    std::vector<std::uint32_t> found;
    for (std::uint32_t i = range.first; i < range.end; ++i) {
        std::uint32_t r = t.by_key[i];
        if (r >= from && table_key_matches(t, r, rule, query, length))
            found.push_back(r);
    }
    std::sort(found.begin(), found.end());
    for (std::uint32_t r : found)
        keep(r);
}

} // namespace

namespace tarvek::detail {

int next_loaded(tarvek_index* h, tarvek_record& record) {
    if (h->place >= h->table.count)
        return TARVEK_END;
    h->found = table_record(h->table, h->place++);
    hand_out(h, h->found, record);
    return TARVEK_OK;
}

int list_loaded(tarvek_index* h, tarvek_text_fn out, void* context) {
    constexpr std::size_t piece = std::size_t{64} * 1024;
    std::string text;
    text.reserve(piece + max_key_length + 32);
    char number[24];
    while (h->place < h->table.count) {
        IndexRecord r = table_record(h->table, h->place++);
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
    if (start || !h->search_ready)
        start_search(h);
    // A pattern that no key can match is answered where the handle stands,
    // as the index reader answers it.
    if (is_pattern(h->lookup.rule) && !h->pattern_possible)
        return TARVEK_NOT_FOUND;
    std::uint32_t r = next_match(h, h->place);
    if (r >= h->table.count) {
        h->place = h->table.count;
        return TARVEK_NOT_FOUND;
    }
    h->place = r + 1;
    h->found = table_record(h->table, r);
    hand_out(h, h->found, record);
    return TARVEK_OK;
}

void find_matches_loaded(tarvek_index* h, const KeySet& set, MatchList& list) {
    list = MatchList{};
    KeyTable& t = h->table;
    list.group_start.assign(set.groups.size() + 1, 0);
    for (std::size_t g = 0; g < set.groups.size(); ++g) {
        const KeyGroup& group = set.groups[g];
        matches_of_group(t, set.rule, set.text.data() + group.start, group.length, h->place,
                         [&](std::uint32_t r) {
                             keep_match(table_record(t, r), static_cast<std::uint32_t>(g),
                                        list.matches, list);
                         });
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
}

bool find_pattern_matches_loaded(tarvek_index* h, std::vector<KeyPattern>& patterns,
                                 MatchList& list, LookError& error) {
    list = MatchList{};
    try {
        std::vector<Match> found;
        for (std::uint32_t r = h->place; r < h->table.count; ++r)
            keep_pattern_matches(patterns, table_record(h->table, r), found, list);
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
            read = load_key_table(reader, index->table, index_file_size(reader));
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
        // The records of a group are counted in the table's bytes.
        GroupCount& group = index->lookup.group_count;
        group = GroupCount{};
        group.table = index->table.bytes.data();
        group.table_size = table_records_size(index->table);
        return TARVEK_OK;
    });
}

} // extern "C"
