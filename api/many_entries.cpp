// The entries of every match of many queries written out in one call: the
// matches of tarvek_find_many, swept from the data file in one pass, and
// their entries gathered into one large buffer that goes out whole.
#include "tarvek/tarvek.h"

#include "api/handle.h"
#include "look/fetch_ahead.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

using namespace tarvek::detail;

namespace {

// The entries' bytes on their way out: gathered in `bytes` and handed to
// `out` whole when the next would not fit. Bytes longer than the room go
// out on their own, after those before them.
struct Output {
    tarvek_text_fn out;
    void* context;
    std::unique_ptr<char[]> bytes;
    std::size_t room = 0;
    std::size_t size = 0;
};

// How many bytes the entries gather in before they go out.
constexpr std::size_t output_room = std::size_t{256} * 1024;

bool flush(Output& o) {
    if (o.size == 0)
        return true;
    const std::size_t size = o.size;
    o.size = 0;
    return o.out(o.context, o.bytes.get(), size) == 0;
}

bool put(Output& o, const char* bytes, std::size_t count) {
    if (count > o.room - o.size) {
        if (!flush(o))
            return false;
        if (count > o.room)
            return o.out(o.context, bytes, count) == 0;
    }
    std::memcpy(o.bytes.get() + o.size, bytes, count);
    o.size += count;
    return true;
}

// A confirmed entry read by the sweep, as tarvek_entry hands it out: under
// its key line with `key_line`; without it, an entry of no text is one LF.
bool put_entry(Output& o, const IndexRecord& record, bool key_line, const char* text,
               std::size_t length) {
    if (!key_line)
        return length == 0 ? put(o, "\n", 1) : put(o, text, length);
    const std::size_t whole = record.key_length + 2 + length;
    if (whole > o.room - o.size)
        return put(o, ":", 1) && put(o, record.key, record.key_length) && put(o, "\n", 1) &&
               put(o, text, length);
    char* at = o.bytes.get() + o.size;
    *at++ = ':';
    std::memcpy(at, record.key, record.key_length);
    at += record.key_length;
    *at++ = '\n';
    std::memcpy(at, text, length);
    o.size += whole;
    return true;
}

int take_output(void* context, const char* text, std::size_t length) {
    return put(*static_cast<Output*>(context), text, length) ? 0 : 1;
}

// The entries of the matches [first, end) of `list`, in their order. An
// entry that the sweep read confirmed goes straight into the output; any
// other is asked of tarvek_entry, which confirms it itself, into the same
// output, and fails as it fails.
int write_group(tarvek_index* h, const MatchList& list, std::size_t first, std::size_t end,
                unsigned flags, Output& o) {
    const bool key_line = (flags & TARVEK_KEY_LINE) != 0;
    const Lookup& l = h->lookup;
    constexpr std::size_t ahead = 8;
    for (std::size_t m = first; m < end; ++m) {
        if (m + ahead < end) {
            fetch_ahead(list.keys.data() + list.matches[m + ahead].key_start);
            if (l.swept.list == &list)
                fetch_ahead(l.swept.text.data() + l.swept.entries[m + ahead].text_start);
        }
        const Match& match = list.matches[m];
        const IndexRecord record = match_record(list, match);
        const char* text = nullptr;
        std::size_t length = 0;
        if (l.data_open && record.data_offset <= max_data_size &&
            swept_text(l, list, m, text, length)) {
            if (!put_entry(o, record, key_line, text, length))
                return TARVEK_STOPPED;
            continue;
        }
        tarvek_record r;
        hand_out(h, record, r);
        if (int status = tarvek_entry(h, &r, flags, take_output, &o); status != TARVEK_OK)
            return status;
    }
    return TARVEK_OK;
}

// Writes the entries of every query in their order, each query's in index
// order; a query without any gets `on_missing` once the entries before it
// are out. What was written before an error goes out before it returns.
int write_queries(tarvek_index* h, const std::vector<QueryCheck>& checks,
                  const std::vector<std::uint32_t>& group_of, const MatchList& list, unsigned flags,
                  Output& o, tarvek_match_fn on_missing, void* context) {
    int status = TARVEK_OK;
    std::size_t next_possible = 0;
    for (std::size_t q = 0; q < checks.size(); ++q) {
        std::size_t first = 0, end = 0;
        if (checks[q].fault == QueryFault::none) {
            const std::uint32_t group = group_of[next_possible++];
            first = list.group_start[group];
            end = list.group_start[group + 1];
        }
        if (first == end) {
            status = TARVEK_NOT_FOUND;
            if (on_missing == nullptr)
                continue;
            if (!flush(o) || on_missing(context, q, nullptr) != 0)
                return TARVEK_STOPPED;
            continue;
        }
        if (int written = write_group(h, list, first, end, flags, o); written != TARVEK_OK) {
            // The entries before the one that failed are handed out first.
            if (written != TARVEK_STOPPED && !flush(o))
                return TARVEK_STOPPED;
            return written;
        }
    }
    return flush(o) ? status : TARVEK_STOPPED;
}

} // namespace

extern "C" {

int tarvek_find_many_entries(tarvek_index* index, const char* const* keys, const size_t* lengths,
                             size_t count, unsigned match, unsigned flags, tarvek_text_fn out,
                             tarvek_match_fn on_missing, void* context) {
    const bool given = many_queries_given(out != nullptr, keys, lengths, count);
    if (int status = enter_match(index, given, match); status != TARVEK_OK)
        return status;
    if (int status = known_bits(index, flags, TARVEK_KEY_LINE, "flags"); status != TARVEK_OK)
        return status;
    return guarded(index, [&]() -> int {
        Output o{out, context, std::unique_ptr<char[]>(new char[output_room]), output_room, 0};
        return answer_many(index, keys, lengths, count, match,
                           [&](const std::vector<QueryCheck>& checks,
                               const std::vector<std::uint32_t>& group_of, const MatchList& list) {
                               return write_queries(index, checks, group_of, list, flags, o,
                                                    on_missing, context);
                           });
    });
}

} // extern "C"
