// Opening an index and reading its records through the C interface: one by
// one, by a query, or by many queries in one pass.
#include "tarvek/tarvek.h"

#include "api/handle.h"
#include "look/key_pattern.h"
#include "look/key_set.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

using namespace tarvek::detail;

namespace {

// Opens the handle's files as `flags` ask. A failure to read the index stays
// on the handle.
int open_handle(tarvek_index* h, unsigned flags) {
    LookupOptions options;
    options.data_optional = (flags & TARVEK_DATA_OPTIONAL) != 0;
    options.check_offsets = (flags & TARVEK_CHECK_OFFSETS) != 0;
    options.terminate_keys = true; // the library hands keys out as C strings
    LookError error;
    Lookup& l = h->lookup;
    if (!open_lookup(l, l.data_name.c_str(), h->index_name.c_str(), h->line_size, options, error)) {
        int status = fail_with(h, error);
        if (error.failure == LookFailure::cannot_open_index ||
            error.failure == LookFailure::bad_index)
            keep_reading_failure(h, status);
        return status;
    }
    return TARVEK_OK;
}

// Goes back before the first record; an index at it already is not read again.
int rewind_index(tarvek_index* index) {
    IndexReader& reader = index->lookup.index;
    if (!index->lookup.index_open || reader.file == nullptr)
        return fail(index, TARVEK_E_ARGUMENT, index->index_name, "the index is not open");
    if (index->read_status == TARVEK_OK && index_at_start(reader))
        return TARVEK_OK;
    index->read_status = TARVEK_OK;
    int reason = 0;
    switch (rewind_index_reader(reader, index->index_name.c_str(), reason)) {
    case IndexRewind::done:
        break;
    case IndexRewind::seek_failed:
        index->lookup.index_open = false;
        return keep_reading_failure(
            index, fail(index, TARVEK_E_READ, index->index_name, std::strerror(reason)));
    case IndexRewind::open_failed:
        return fail_reading(index);
    }
    return TARVEK_OK;
}

// The record that a search's scan of the index came to: `record`, or none.
int search_result(tarvek_index* h, IndexRead read, tarvek_record& record) {
    switch (read) {
    case IndexRead::record:
        hand_out(h, h->found, record);
        return TARVEK_OK;
    case IndexRead::end:
        return TARVEK_NOT_FOUND;
    case IndexRead::error:
        break;
    }
    return fail_reading(h);
}

// The next record from the handle's place whose key is near the search's
// query or matches its pattern, the pattern made again for each call.
int search_pattern(tarvek_index* h, tarvek_record& record) {
    Lookup& l = h->lookup;
    KeyPattern pattern;
    if (!make_key_pattern(pattern, l.rule, l.query.data(), l.query.size()))
        return TARVEK_NOT_FOUND;
    // A pattern that begins with a star and needs a pair of bytes after it
    // has the scan offer only the keys that hold the pair, where its hint
    // tells it, and else passes over the keys before the next place in the
    // buffer where the pair stands; one with a first byte has the scan offer
    // only the keys that begin with it, too few to search the buffer between
    // them.
    PairSkip skip;
    const bool by_pair = pattern.rule.glob && pattern.glob.pair &&
                         pattern.glob.literal_start.empty() && !pattern.hint.pair;
    auto wanted = [&](const char* key, std::size_t n) {
        if (by_pair && !may_hold_pair(skip, l.index, pattern.glob, key, n))
            return false;
        return pattern_matches(pattern, key, n, true);
    };
    IndexRead read = find_index_record(l.index, h->found, pattern.hint, wanted);
    return search_result(h, read, record);
}

// The next record from the handle's place whose key matches the search's
// query, found by the index reader's scan.
int search_on(tarvek_index* h, tarvek_record& record) {
    if (int status = index_usable(h); status != TARVEK_OK)
        return status;
    if (h->lookup.rule.near > 0 || h->lookup.rule.glob)
        return search_pattern(h, record);
    const Lookup& l = h->lookup;
    const char* query = l.query.data();
    const std::size_t length = l.query.size();
    const MatchRule rule = l.rule;
    const QueryFilter filter = make_query_filter(rule, query, length);
    const index_scan::ScanHint hint = query_scan_hint(rule, query, length);
    // The rule known when compiling: one scan for each.
    auto search = [&](auto prefix, auto fold_case) {
        return find_index_record(
            h->lookup.index, h->found, hint, [&](const char* key, std::size_t n) {
                return may_match<decltype(prefix)::value, decltype(fold_case)::value>(filter, key,
                                                                                      n) &&
                       key_matches(rule, query, length, key, n);
            });
    };
    using yes = std::true_type;
    using no = std::false_type;
    IndexRead read = rule.prefix ? (rule.fold_case ? search(yes{}, yes{}) : search(yes{}, no{}))
                                 : (rule.fold_case ? search(no{}, yes{}) : search(no{}, no{}));
    return search_result(h, read, record);
}

// The matches of the queries that some key can match (`possible`), near
// them or by their patterns, each query a group of its own.
bool find_pattern_queries(tarvek_index* h, const std::vector<std::string_view>& possible,
                          const MatchRule& rule, std::vector<std::uint32_t>& group_of,
                          MatchList& list, LookError& error) {
    std::vector<KeyPattern> patterns(possible.size());
    for (std::size_t p = 0; p < possible.size(); ++p) {
        make_key_pattern(patterns[p], rule, possible[p].data(), possible[p].size());
        group_of.push_back(static_cast<std::uint32_t>(p));
    }
    if (h->loaded)
        return find_pattern_matches_loaded(h, patterns, list, error);
    return find_pattern_matches(h->lookup, patterns, list, error);
}

// Answers the queries of tarvek_find_many, in their order, from the matches.
int answer_queries(tarvek_index* h, const std::vector<QueryCheck>& checks,
                   const std::vector<std::uint32_t>& group_of, const MatchList& list,
                   tarvek_match_fn on_match, void* context) {
    int status = TARVEK_OK;
    std::size_t next_possible = 0;
    tarvek_record record;
    for (std::size_t q = 0; q < checks.size(); ++q) {
        std::size_t first = 0, end = 0;
        if (checks[q].fault == QueryFault::none) {
            std::uint32_t group = group_of[next_possible++];
            first = list.group_start[group];
            end = list.group_start[group + 1];
        }
        if (first == end) {
            status = TARVEK_NOT_FOUND;
            if (on_match(context, q, nullptr) != 0)
                return TARVEK_STOPPED;
            continue;
        }
        for (std::size_t m = first; m < end; ++m) {
            // The key is the list's own, a C string while the answers last.
            hand_out(h, match_record(list, list.matches[m]), record);
            if (on_match(context, q, &record) != 0)
                return TARVEK_STOPPED;
        }
    }
    return status;
}

} // namespace

namespace tarvek::detail {

int find_many_matches(tarvek_index* index, const char* const* keys, const size_t* lengths,
                      size_t count, unsigned match, std::vector<QueryCheck>& checks,
                      std::vector<std::uint32_t>& group_of, MatchList& list) {
    // Every search starts at the first record.
    index->lookup.searching = false;
    if (index->loaded)
        index->place = 0;
    else if (int status = rewind_index(index); status != TARVEK_OK)
        return status;
    if (int status = index_usable(index); status != TARVEK_OK)
        return status;
    const MatchRule rule = rule_of(match);
    std::vector<std::string_view> possible;
    checks.reserve(count);
    for (size_t q = 0; q < count; ++q) {
        const char* key = keys[q] != nullptr ? keys[q] : "";
        checks.push_back(check_query(key, lengths[q], rule));
        if (checks.back().fault == QueryFault::none)
            possible.emplace_back(key, lengths[q]);
    }
    LookError error;
    bool found = false;
    if (rule.near > 0 || rule.glob) {
        found = find_pattern_queries(index, possible, rule, group_of, list, error);
    } else {
        KeySet set;
        build_key_set(set, possible, rule, group_of);
        if (index->loaded) {
            find_matches_loaded(index, set, list);
            found = true;
        } else {
            found = find_matches(index->lookup, set, list, error);
        }
    }
    if (found)
        return TARVEK_OK;
    if (error.failure == LookFailure::out_of_memory)
        return fail_with(index, error);
    return fail_reading(index);
}

} // namespace tarvek::detail

extern "C" {

int tarvek_open(tarvek_index** index, const char* data_name, const char* index_name, int line_size,
                unsigned flags) {
    if (index == nullptr)
        return TARVEK_E_ARGUMENT;
    *index = nullptr;
    tarvek_index* h = nullptr;
    try {
        h = new tarvek_index;
    } catch (...) {
        return TARVEK_E_NOMEM;
    }
    *index = h;
    return guarded(h, [&]() -> int {
        if (int status = known_bits(h, flags, TARVEK_DATA_OPTIONAL | TARVEK_CHECK_OFFSETS, "flags");
            status != TARVEK_OK)
            return status;
        std::size_t size = line_size_of(line_size);
        if (data_name == nullptr || index_name == nullptr)
            return fail(h, TARVEK_E_ARGUMENT, "", "no file name given");
        h->lookup.data_name = data_name;
        h->index_name = index_name;
        if (size == 0)
            return fail(h, TARVEK_E_ARGUMENT, "", "invalid line size " + std::to_string(line_size));
        h->line_size = size;
        return open_handle(h, flags);
    });
}

void tarvek_close(tarvek_index* index) {
    if (index == nullptr)
        return;
    close_lookup(index->lookup);
    delete index;
}

const char* tarvek_message(const tarvek_index* index) {
    return index != nullptr ? index->message.c_str() : "";
}

const char* tarvek_error_file(const tarvek_index* index) {
    return index != nullptr ? index->error_file.c_str() : "";
}

const char* tarvek_error_cause(const tarvek_index* index) {
    return index != nullptr ? index->error_cause.c_str() : "";
}

int tarvek_data_is_newer(const tarvek_index* index) {
    // The handle is the library's own, never a constant: its message changes.
    auto* h = const_cast<tarvek_index*>(index);
    if (int status = enter(h, true); status != TARVEK_OK)
        return status;
    return guarded(h, [&]() -> int {
        if (!h->lookup.index_open)
            return fail(h, TARVEK_E_ARGUMENT, h->index_name, "the index is not open");
        if (!h->lookup.data_open)
            return fail_with(h, h->lookup.data_error);
        bool data_failed = false;
        int reason = 0;
        int newer = data_newer_than_index(h->lookup, data_failed, reason);
        if (newer >= 0)
            return newer;
        return fail(h, TARVEK_E_READ, data_failed ? h->lookup.data_name : h->index_name,
                    std::string("its time of change cannot be had: ") + std::strerror(reason));
    });
}

int tarvek_next(tarvek_index* index, tarvek_record* record) {
    if (int status = enter(index, record != nullptr); status != TARVEK_OK)
        return status;
    if (index->loaded)
        return next_loaded(index, *record);
    // The path of every record, kept short: a listing takes it millions of
    // times. Only a failure builds strings.
    IndexRead read = IndexRead::error;
    if (index->read_status == TARVEK_OK && index->lookup.index_open) {
        try {
            read = next_index_record(index->lookup.index, index->found);
        } catch (...) {
            return TARVEK_E_NOMEM;
        }
    }
    if (read == IndexRead::record) {
        hand_out(index, index->found, *record);
        return TARVEK_OK;
    }
    if (read == IndexRead::end)
        return TARVEK_END;
    return guarded(index, [&]() -> int {
        if (int status = index_usable(index); status != TARVEK_OK)
            return status;
        return fail_reading(index);
    });
}

int tarvek_rewind(tarvek_index* index) {
    if (int status = enter(index, true); status != TARVEK_OK)
        return status;
    if (index->loaded) {
        index->place = 0;
        return TARVEK_OK;
    }
    return guarded(index, [&]() -> int { return rewind_index(index); });
}

int tarvek_list(tarvek_index* index, tarvek_text_fn out, void* context) {
    if (int status = enter(index, out != nullptr); status != TARVEK_OK)
        return status;
    return guarded(index, [&]() -> int {
        if (int status = index_usable(index); status != TARVEK_OK)
            return status;
        if (index->loaded)
            return list_loaded(index, out, context);
        struct Sink {
            tarvek_text_fn out;
            void* context;
        } sink{out, context};
        auto write = [](void* c, const char* bytes, std::size_t count) {
            auto& s = *static_cast<Sink*>(c);
            return s.out(s.context, bytes, count) == 0;
        };
        switch (list_records(index->lookup.index, write, &sink)) {
        case ListStatus::done:
            return TARVEK_OK;
        case ListStatus::sink_refused:
            return TARVEK_STOPPED;
        case ListStatus::out_of_memory:
            if (index->lookup.index.fault == IndexFault::none)
                return fail(index, TARVEK_E_NOMEM, "", "out of memory");
            break;
        case ListStatus::index_failed:
            break;
        }
        return fail_reading(index);
    });
}

int tarvek_query_fault(const char* key, size_t length, unsigned match, char* reason, size_t size) {
    if ((key == nullptr && length > 0) || (reason == nullptr && size > 0) ||
        (match & ~known_match_bits) != 0 || match_kinds_conflict(match))
        return TARVEK_E_ARGUMENT;
    return guarded(nullptr, [&]() -> int {
        QueryCheck check = check_query(key != nullptr ? key : "", length, rule_of(match));
        if (size > 0)
            reason[0] = '\0';
        if (check.fault == QueryFault::none)
            return TARVEK_OK;
        if (size > 0)
            std::snprintf(reason, size, "%s", query_fault_text(check, key).c_str());
        return TARVEK_NOT_FOUND;
    });
}

int tarvek_find(tarvek_index* index, const char* key, size_t length, unsigned match,
                tarvek_record* record) {
    if (int status =
            enter_match(index, record != nullptr && (key != nullptr || length == 0), match);
        status != TARVEK_OK)
        return status;
    if (key == nullptr)
        key = ""; // the empty key, as in tarvek_find_many
    return guarded(index, [&]() -> int {
        Lookup& l = index->lookup;
        l.searching = false;
        l.query.assign(key != nullptr ? key : "", length);
        l.rule = rule_of(match);
        // The search is asked for even where the index cannot be read from
        // its start: tarvek_find_next goes on with that error.
        l.searching = true;
        if (index->loaded)
            index->place = 0;
        else if (int status = rewind_index(index); status != TARVEK_OK)
            return status;
        return index->loaded ? search_loaded(index, *record, true) : search_on(index, *record);
    });
}

int tarvek_find_next(tarvek_index* index, tarvek_record* record) {
    if (int status = enter(index, record != nullptr); status != TARVEK_OK)
        return status;
    return guarded(index, [&]() -> int {
        if (!index->lookup.searching)
            return fail(index, TARVEK_E_ARGUMENT, "", "no search to go on with");
        return index->loaded ? search_loaded(index, *record, false) : search_on(index, *record);
    });
}

int tarvek_find_many(tarvek_index* index, const char* const* keys, const size_t* lengths,
                     size_t count, unsigned match, tarvek_match_fn on_match, void* context) {
    const bool given = many_queries_given(on_match != nullptr, keys, lengths, count);
    if (int status = enter_match(index, given, match); status != TARVEK_OK)
        return status;
    // The entries of many matches are read in one sweep, for the answers to
    // take as they ask for them.
    return guarded(index, [&]() -> int {
        return answer_many(index, keys, lengths, count, match,
                           [&](const std::vector<QueryCheck>& checks,
                               const std::vector<std::uint32_t>& group_of, const MatchList& list) {
                               return answer_queries(index, checks, group_of, list, on_match,
                                                     context);
                           });
    });
}

} // extern "C"
