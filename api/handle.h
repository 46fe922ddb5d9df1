// The handle of the C interface and what every call of it shares: how a
// failure is recorded on the handle, the checks of an open index, and the
// conversions between the interface's records and the index reader's.
#ifndef TARVEK_API_HANDLE_H
#define TARVEK_API_HANDLE_H

#include "tarvek/tarvek.h"

#include "look/index_reader.h"
#include "look/key_match.h"
#include "look/key_pattern.h"
#include "look/key_table.h"
#include "look/look_error.h"
#include "look/lookup.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct tarvek_index {
    std::string index_name;
    std::size_t line_size = TARVEK_DEFAULT_LINE_SIZE;
    tarvek::detail::Lookup lookup; // the data file, the index and the entry reader
    int read_status = TARVEK_OK;   // an error in reading the index, returned again
    std::string read_file;         // and its message's two parts, given again with it
    std::string read_cause;
    tarvek::detail::IndexRecord found; // the record read last
    std::string key;                   // a copy of a matched record's key, with a NUL
    std::string error_file;
    std::string error_cause;
    std::string message;
    std::string difference;
    // Once tarvek_load has read the index, every read of its records is
    // answered from the table, and the handle's place is `place`: the
    // number of records before it.
    bool loaded = false;
    tarvek::detail::KeyTable table;
    std::uint32_t place = 0;
    // A search of the table under way: ready once set up for the query; an
    // exact search's candidates in index order, the next one to take, and
    // the record of the last one taken + 1; a prefix search's
    // records in index order, unless it walks the table (`walk`); a search
    // of near keys or of a wildcard pattern walks it with `pattern`, which
    // no key matches where `pattern_possible` is false.
    bool search_ready = false;
    std::vector<std::uint32_t> chain;
    std::size_t chain_next = 0;
    std::uint32_t chain_at = 0;
    bool walk = false;
    std::vector<std::uint32_t> prefix_matches;
    tarvek::detail::KeyPattern pattern;
    bool pattern_possible = false;
};

namespace tarvek::detail {

// The start of every call that takes a handle: the message of an earlier call
// is dropped, so that a call that succeeds leaves none. TARVEK_E_ARGUMENT for
// a NULL handle (which holds no message), and, with the message, where
// `arguments_given` is false (a NULL pointer or a length without its bytes).
inline int enter(tarvek_index* h, bool arguments_given);

// TARVEK_OK when `bits` (of the argument `name`, "flags" or "match") has no
// bit outside `known`; else TARVEK_E_ARGUMENT with the message.
int known_bits(tarvek_index* h, unsigned bits, unsigned known, const char* name);

// enter(), then the bits of a query's `match`.
int enter_match(tarvek_index* h, bool arguments_given, unsigned match);

// TARVEK_OK when `record` could have been read from an index: a key of a
// length that a build writes, an offset inside the largest data file, a
// number from 1. Else TARVEK_E_ARGUMENT with the message.
int record_usable(tarvek_index* h, const tarvek_record& record);

// Records a failure on `h` and returns `status`: its message is "FILE:
// CAUSE", or CAUSE alone without a file.
int fail(tarvek_index* h, int status, const std::string& file, const std::string& cause);

// A failure as the lookups describe it.
int fail_with(tarvek_index* h, const LookError& error);

// The index reader's failure, kept: every later read returns it again.
int fail_reading(tarvek_index* h);

// Keeps the failure `status` just recorded on `h` as the index's: every later
// read returns it again, with its message.
int keep_reading_failure(tarvek_index* h, int status);

// TARVEK_OK where the handle's index can be read on; otherwise the error
// that stays from an earlier read, or TARVEK_E_ARGUMENT for an index that is
// not open.
int index_usable(tarvek_index* h);

// The parts of enter() off the path of a call that succeeds.
void drop_message(tarvek_index* h);
int refuse_arguments(tarvek_index* h);

// Inline: tarvek_next takes this path for every record of a listing.
inline int enter(tarvek_index* h, bool arguments_given) {
    if (h == nullptr)
        return TARVEK_E_ARGUMENT;
    if (!h->message.empty() || !h->error_file.empty() || !h->error_cause.empty())
        drop_message(h);
    return arguments_given ? TARVEK_OK : refuse_arguments(h);
}

// Records that memory could not be had, without asking for more.
int fail_memory(tarvek_index* h) noexcept;

// Runs `body`, turning an exception (memory for a string) into TARVEK_E_NOMEM.
template <typename Body> int guarded(tarvek_index* h, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        return fail_memory(h);
    }
}

// The line size that `line_size` asks for, or 0 when it is out of range.
std::size_t line_size_of(int line_size);

// The bits a query's `match` may hold.
constexpr unsigned known_match_bits =
    TARVEK_MATCH_IGNORE_CASE | TARVEK_MATCH_PREFIX | TARVEK_MATCH_GLOB | TARVEK_MATCH_NEAR_MASK;

MatchRule rule_of(unsigned match);

// Whether `match` asks for more than one of prefix, glob and near.
bool match_kinds_conflict(unsigned match);

// Copies `found` into `record`. The index reader ends the keys it hands out
// with a NUL; any other key is copied into the handle's, to end with one.
void hand_out(tarvek_index* h, const IndexRecord& found, tarvek_record& record,
              bool terminated = true);

IndexRecord record_of(const tarvek_record& record);

// The reads of a loaded handle (api/load.cpp), with what the reads of an
// unloaded one give: the next record; the listing from its place; the first
// record from its place that matches the search's query (`start`: the search
// begins with tarvek_find); the matches of a KeySet from its place.
int next_loaded(tarvek_index* h, tarvek_record& record);
int list_loaded(tarvek_index* h, tarvek_text_fn out, void* context);
int search_loaded(tarvek_index* h, tarvek_record& record, bool start);
void find_matches_loaded(tarvek_index* h, const KeySet& set, MatchList& list);
bool find_pattern_matches_loaded(tarvek_index* h, std::vector<KeyPattern>& patterns,
                                 MatchList& list, LookError& error);

// Whether many queries are given as tarvek_find_many takes them: a callback,
// and `count` keys with their lengths (a null key only of length 0).
inline bool many_queries_given(bool callback, const char* const* keys, const size_t* lengths,
                               size_t count) {
    bool given = callback && (count == 0 || (keys != nullptr && lengths != nullptr));
    for (size_t q = 0; given && q < count; ++q)
        given = keys[q] != nullptr || lengths[q] == 0;
    return given;
}

// The matches of tarvek_find_many's `count` queries (the arguments checked),
// found in one pass from the first record: each query's check in `checks`,
// the group of each query that some key can match in `group_of`, the
// matches by group in `list`. TARVEK_OK, or the error recorded on `index`.
int find_many_matches(tarvek_index* index, const char* const* keys, const size_t* lengths,
                      size_t count, unsigned match, std::vector<QueryCheck>& checks,
                      std::vector<std::uint32_t>& group_of, MatchList& list);

// Finds the matches of many queries as find_many_matches does, reads their
// entries in one sweep, and hands both to `answer(checks, group_of, list)`,
// whose status it returns.
template <typename Answer>
int answer_many(tarvek_index* index, const char* const* keys, const size_t* lengths, size_t count,
                unsigned match, Answer&& answer) {
    std::vector<QueryCheck> checks;
    std::vector<std::uint32_t> group_of;
    MatchList list;
    if (int status = find_many_matches(index, keys, lengths, count, match, checks, group_of, list);
        status != TARVEK_OK)
        return status;
    sweep_entries(index->lookup, list);
    const int status = answer(checks, group_of, list);
    drop_swept_entries(index->lookup);
    return status;
}

} // namespace tarvek::detail

#endif
