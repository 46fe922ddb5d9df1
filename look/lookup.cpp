#include "look/lookup.h"
#include "look/fetch_ahead.h"
#include "look/large_pages.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

namespace tarvek::detail {

static_assert(max_key_length <= UINT16_MAX, "a match's key length is held in 16 bits");

namespace {

bool index_failed(const IndexReader& index, LookError& error) {
    set_index_error(error, index);
    return false;
}

bool out_of_memory(LookError& error) {
    set_error(error, LookFailure::out_of_memory, "", "out of memory");
    return false;
}

// The modification time of an open file in nanoseconds; false when unknown.
bool modified_ns(std::FILE* file, long long& ns) {
#ifdef _WIN32
    struct _stat64 status;
    if (_fstat64(_fileno(file), &status) != 0)
        return false;
    ns = static_cast<long long>(status.st_mtime) * 1000000000LL;
#else
    struct stat status;
    if (fstat(fileno(file), &status) != 0)
        return false;
    ns = static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
#endif
    return true;
}

// Opens the data file, or keeps why it cannot be opened.
void open_data(Lookup& lookup) {
    const std::string& name = lookup.data_name;
    errno = 0;
    switch (open_data_file(name.c_str(), lookup.data)) {
    case DataOpenStatus::ok:
        lookup.data_open = true;
        return;
    case DataOpenStatus::cannot_open:
        set_system_error(lookup.data_error, LookFailure::cannot_open_data, name,
                         errno != 0 ? errno : ENOENT);
        return;
    case DataOpenStatus::not_regular:
        set_error(lookup.data_error, LookFailure::data_not_regular, name,
                  name + ": " + open_failure_text(DataOpenStatus::not_regular));
        return;
    }
}

} // namespace

bool open_lookup(Lookup& lookup, const char* data_name, const char* index_name,
                 std::size_t line_size, const LookupOptions& options, LookError& error) {
    std::string name = data_name; // it may be the lookup's own
    lookup = Lookup{};
    lookup.data_name = std::move(name);
    open_data(lookup);
    if (!lookup.data_open && !options.data_optional) {
        error = lookup.data_error;
        return false;
    }
    bool check_offsets = lookup.data_open && options.check_offsets;
    if (!open_index(lookup.index, index_name, check_offsets ? lookup.data.size : -1))
        return index_failed(lookup.index, error);
    lookup.index.terminate_keys = options.terminate_keys;
    lookup.index_open = true;
    if (lookup.data_open &&
        !open_entry_reader(lookup.entries, lookup.data.file, lookup.data.size, line_size))
        return out_of_memory(error);
    return true;
}

void close_lookup(Lookup& lookup) {
    close_entry_reader(lookup.entries);
    close_index(lookup.index);
    if (lookup.data.file != nullptr)
        std::fclose(lookup.data.file);
    lookup.data.file = nullptr;
}

int data_newer_than_index(const Lookup& lookup, bool& data_failed, int& reason) {
    long long data_time = 0, index_time = 0;
    errno = 0;
    data_failed = !modified_ns(lookup.data.file, data_time);
    if (data_failed || !modified_ns(lookup.index.file, index_time)) {
        reason = errno != 0 ? errno : EIO;
        return -1;
    }
    return data_time > index_time ? 1 : 0;
}

namespace {

// What read_entry's `status` for `record` means to the caller.
bool entry_result(Lookup& lookup, const IndexRecord& record, EntryStatus status, int system_error,
                  LookError& error) {
    switch (status) {
    case EntryStatus::done:
        return true;
    case EntryStatus::stale: {
        char where[96];
        std::snprintf(where, sizeof where, ": record %" PRId64 " (\"", record.number);
        char offset[64];
        std::snprintf(offset, sizeof offset, "\" at %" PRId64 ") does not match ",
                      record.data_offset);
        set_error(error, LookFailure::stale_record, lookup.index.name,
                  lookup.index.name + where + std::string(record.key, record.key_length) + offset +
                      lookup.data_name +
                      ": the index is stale; rebuild it with tarvek; an index built with another "
                      "line size also reads as stale");
        return false;
    }
    case EntryStatus::read_error:
        set_system_error(error, LookFailure::cannot_read_data, lookup.data_name, system_error);
        return false;
    case EntryStatus::sink_refused:
        break;
    }
    set_error(error, LookFailure::cannot_write, "", "the entry could not be written");
    return false;
}

// The swept entry of `record`, or null: that of the match asked for next,
// most often.
const SweptEntry* swept_entry(Lookup& lookup, const IndexRecord& record) {
    SweptEntries& swept = lookup.swept;
    const MatchList& list = *swept.list;
    std::size_t m = swept.next;
    if (m < list.matches.size() && list.matches[m].number == record.number) {
        ++swept.next;
        // The entries asked for soon lie anywhere in the text: their bytes
        // are fetched ahead.
        constexpr std::size_t ahead = 16;
        if (m + ahead < list.matches.size()) {
            fetch_ahead(swept.text.data() + swept.entries[m + ahead].text_start);
            fetch_ahead(list.keys.data() + list.matches[m + ahead].key_start);
        }
    } else {
        auto found = std::lower_bound(swept.by_number.begin(), swept.by_number.end(), record.number,
                                      [&](std::uint32_t first, std::int64_t number) {
                                          return list.matches[first].number < number;
                                      });
        if (found == swept.by_number.end() || list.matches[*found].number != record.number)
            return nullptr;
        m = *found;
    }
    const Match& match = list.matches[m];
    const SweptEntry& entry = swept.entries[m];
    const char* key = list.keys.data() + match.key_start;
    if (!entry.decided || static_cast<std::int64_t>(match.data_offset) != record.data_offset ||
        match.key_length != record.key_length ||
        (key != record.key && std::memcmp(key, record.key, record.key_length) != 0))
        return nullptr;
    return &entry;
}

// Hands out a swept entry as read_entry would: its text under its key line;
// without the line, an entry of no text is one LF.
EntryStatus serve_swept(const Lookup& lookup, const SweptEntry& entry, const IndexRecord& record,
                        bool key_line, EntrySink sink, void* context) {
    if (entry.status != EntryStatus::done || sink == nullptr)
        return entry.status;
    const char* text = lookup.swept.text.data() + entry.text_start;
    std::size_t length = entry.text_length;
    char line[256];
    if (key_line && record.key_length + length + 2 <= sizeof line) {
        // A short entry under its key line goes out in one piece.
        line[0] = ':';
        std::memcpy(line + 1, record.key, record.key_length);
        line[record.key_length + 1] = '\n';
        std::memcpy(line + record.key_length + 2, text, length);
        return sink(context, line, record.key_length + length + 2) ? EntryStatus::done
                                                                   : EntryStatus::sink_refused;
    }
    if (key_line) {
        if (!sink(context, ":", 1) || !sink(context, record.key, record.key_length) ||
            !sink(context, "\n", 1))
            return EntryStatus::sink_refused;
    } else if (length == 0) {
        text = "\n";
        length = 1;
    }
    return length == 0 || sink(context, text, length) ? EntryStatus::done
                                                      : EntryStatus::sink_refused;
}

} // namespace

bool write_entry(Lookup& lookup, const IndexRecord& record, bool key_line, EntrySink sink,
                 void* context, LookError& error) {
    if (lookup.swept.list != nullptr)
        if (const SweptEntry* entry = swept_entry(lookup, record))
            return entry_result(lookup, record,
                                serve_swept(lookup, *entry, record, key_line, sink, context), 0,
                                error);
    RecordSpot spot{record.key, record.key_length, record.data_offset, record.previous_offset,
                    later_records_of_key(lookup.index, lookup.group_count, record)};
    spot.group_goes_on = group_goes_on(lookup.group_count);
    EntryStatus status = read_entry(lookup.entries, spot, key_line, sink, context);
    return entry_result(lookup, record, status, lookup.entries.system_error, error);
}

void drop_swept_entries(Lookup& lookup) {
    lookup.swept = SweptEntries{};
}

// Without device and inode numbers a second stream cannot be told to be the
// same file: on Windows every entry is read alone, and nothing is swept.
#ifndef _WIN32
namespace {

// The lookup's data file opened again, unbuffered (the reader's blocks go
// straight into its own buffer), where it is still the same file: a stream
// of its own keeps the one the lookup reads through as it was. Null where
// it cannot be had.
std::FILE* open_data_again(const Lookup& lookup) {
    std::FILE* file = std::fopen(lookup.data_name.c_str(), "rb");
    if (file == nullptr)
        return nullptr;
    struct stat opened, again;
    if (fstat(fileno(lookup.data.file), &opened) != 0 || fstat(fileno(file), &again) != 0 ||
        opened.st_dev != again.st_dev || opened.st_ino != again.st_ino ||
        std::setvbuf(file, nullptr, _IONBF, 0) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

// The matches ahead of the one at `f` of the index order are fetched this
// far ahead.
constexpr std::size_t fetch_distance = 16;

// The spot of the record of `match`, with the later records of its key at
// its offset.
SweptSpot spot_of_match(Lookup& lookup, const MatchList& list, const Match& match) {
    IndexRecord record = match_record(list, match);
    SweptSpot spot;
    spot.spot = RecordSpot{
        record.key, record.key_length, record.data_offset, record.previous_offset,
        match.last_of_offset ? 0 : later_records_of_key(lookup.index, lookup.group_count, record)};
    return spot;
}

// A spot for each record of `list` once, in index order, which is the order
// of numbers, with the later records of its key at its offset; the first
// match of each in `by_number`, and the spot of each match in `spot_of`.
void spots_of_matches(Lookup& lookup, const MatchList& list, std::vector<SweptSpot>& spots,
                      std::vector<std::uint32_t>& spot_of, std::vector<std::uint32_t>& by_number) {
    const std::vector<std::uint32_t>& index_order = list.in_index_order;
    spots.reserve(list.matches.size());
    by_number.reserve(list.matches.size());
    spot_of.reserve(list.matches.size());
    spot_of.resize(list.matches.size());
    std::int64_t last_number = 0;
    for (std::size_t f = 0; f < index_order.size(); ++f) {
        if (f + fetch_distance < index_order.size())
            fetch_ahead(&list.matches[index_order[f + fetch_distance]]);
        std::uint32_t m = index_order[f];
        const Match& match = list.matches[m];
        if (spots.empty() || last_number != match.number) {
            last_number = match.number;
            by_number.push_back(m);
            spots.push_back(spot_of_match(lookup, list, match));
        }
        spot_of[m] = static_cast<std::uint32_t>(spots.size() - 1);
    }
}

// Puts `spots` in offset order, which a built index's numbers keep, and
// returns where each came from: empty where they were in that order.
std::vector<std::uint32_t> sort_by_offset(std::vector<SweptSpot>& spots) {
    auto by_offset = [](const SweptSpot& a, const SweptSpot& b) {
        return a.spot.data_offset < b.spot.data_offset;
    };
    std::vector<std::uint32_t> order;
    if (std::is_sorted(spots.begin(), spots.end(), by_offset))
        return order;
    order.resize(spots.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return by_offset(spots[a], spots[b]);
    });
    std::vector<SweptSpot> sorted(spots.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        sorted[i] = spots[order[i]];
    spots.swap(sorted);
    return order;
}

// Room for the text that a sweep of `spots`, in offset order, keeps: each
// entry at most to the next offset swept, or the data's end, where the
// entries before the next offset are short. Longer ones grow the text.
void reserve_text(std::string& text, const std::vector<SweptSpot>& spots, std::int64_t data_size) {
    constexpr std::int64_t most = 4096;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < spots.size(); ++i) {
        const std::int64_t at = spots[i].spot.data_offset;
        const std::int64_t next = i + 1 < spots.size() ? spots[i + 1].spot.data_offset : data_size;
        if (next > at)
            total += next - at < most ? next - at : most;
    }
    const std::size_t room = total < static_cast<std::int64_t>(SIZE_MAX / 2)
                                 ? static_cast<std::size_t>(total) + 1
                                 : SIZE_MAX / 2;
    reserve_large(text, room);
}

// The entry of a match from the spot of its record.
void take_spot(SweptEntry& entry, const SweptSpot& s) {
    entry.decided = s.decided && s.text_length <= UINT32_MAX; // else read alone
    entry.status = s.status;
    entry.text_start = s.text_start;
    entry.text_length = static_cast<std::uint32_t>(s.text_length);
}

// An entry for each match, in the order of the matches, from the spot of
// its record: the spots are read out of order, fetched ahead.
void take_swept(SweptEntries& swept, const std::vector<SweptSpot>& spots,
                const std::vector<std::uint32_t>& spot_of) {
    reserve_large(swept.entries, spot_of.size());
    swept.entries.resize(spot_of.size());
    for (std::size_t m = 0; m < spot_of.size(); ++m) {
        if (m + fetch_distance < spot_of.size())
            fetch_ahead(&spots[spot_of[m + fetch_distance]]);
        take_spot(swept.entries[m], spots[spot_of[m]]);
    }
}

// The records a batch of the sweep takes, at least: its spots are made
// again for each batch in the same room.
constexpr std::size_t sweep_batch = std::size_t{1} << 15;

// Sweeps the records of `list` a batch at a time in index order, where that
// is the order of their offsets, as in an index that a build wrote: the
// spots of a batch are swept and then taken into the entries of their
// matches, so that the spots of all records are never held at once. Sets
// `in_order` to false, with what was swept left to drop, where an offset is
// lower than the one before it.
SweepStatus sweep_in_batches(Lookup& lookup, EntryReader& entries, const MatchList& list,
                             SweptEntries& swept, bool& in_order) {
    const std::vector<std::uint32_t>& index_order = list.in_index_order;
    const std::size_t count = index_order.size();
    reserve_large(swept.entries, count);
    swept.entries.resize(count);
    reserve_large(swept.by_number, count);
    // The text of an entry is at most its bytes and a LF, and the bytes of
    // one offset are kept once: room for that, taken only as it is filled.
    constexpr std::int64_t most_room = std::int64_t{64} * 1024 * 1024;
    const std::int64_t room = lookup.data.size + static_cast<std::int64_t>(count) + 1;
    reserve_large(swept.text, static_cast<std::size_t>(room < most_room ? room : most_room));
    std::vector<SweptSpot> spots;
    std::vector<std::uint32_t> spot_at; // by match of the batch, in index order
    spots.reserve(sweep_batch + 1);
    spot_at.reserve(sweep_batch + 1);
    in_order = true;
    std::int64_t last_number = 0;
    std::uint32_t last_offset = 0;
    for (std::size_t first = 0; first < count;) {
        spots.clear();
        spot_at.clear();
        std::size_t f = first;
        for (; f < count; ++f) {
            if (f + fetch_distance < count)
                fetch_ahead(&list.matches[index_order[f + fetch_distance]]);
            const std::uint32_t m = index_order[f];
            const Match& match = list.matches[m];
            if (f == 0 || match.number != last_number) {
                // A batch ends between two offsets.
                if (spots.size() >= sweep_batch && match.data_offset != last_offset)
                    break;
                if (f > 0 && match.data_offset < last_offset) {
                    in_order = false;
                    return SweepStatus::done;
                }
                last_number = match.number;
                last_offset = match.data_offset;
                swept.by_number.push_back(m);
                spots.push_back(spot_of_match(lookup, list, match));
            }
            spot_at.push_back(static_cast<std::uint32_t>(spots.size() - 1));
        }
        SweepStatus status = sweep_spots(entries, spots.data(), spots.size(), swept.text);
        if (status != SweepStatus::done)
            return status;
        for (std::size_t k = first; k < f; ++k)
            take_spot(swept.entries[index_order[k]], spots[spot_at[k - first]]);
        first = f;
    }
    return SweepStatus::done;
}

// Points `spot_of` at the places that sort_by_offset moved the spots to.
void follow_order(std::vector<std::uint32_t>& spot_of, const std::vector<std::uint32_t>& order) {
    if (order.empty())
        return;
    std::vector<std::uint32_t> moved_to(order.size());
    for (std::size_t k = 0; k < order.size(); ++k)
        moved_to[order[k]] = static_cast<std::uint32_t>(k);
    for (std::uint32_t& spot : spot_of)
        spot = moved_to[spot];
}

// Sweeps the records of `list` all at once, in the order of their offsets.
SweepStatus sweep_whole(Lookup& lookup, EntryReader& entries, const MatchList& list,
                        SweptEntries& swept) {
    std::vector<SweptSpot> spots;
    std::vector<std::uint32_t> spot_of;
    spots_of_matches(lookup, list, spots, spot_of, swept.by_number);
    std::vector<std::uint32_t> order = sort_by_offset(spots);
    reserve_text(swept.text, spots, lookup.data.size);
    SweepStatus status = sweep_spots(entries, spots.data(), spots.size(), swept.text);
    if (status != SweepStatus::done)
        return status;
    follow_order(spot_of, order);
    take_swept(swept, spots, spot_of);
    return SweepStatus::done;
}

} // namespace
#endif

void sweep_entries(Lookup& lookup, const MatchList& list) {
    drop_swept_entries(lookup);
#ifdef _WIN32
    (void)list;
    return;
#else
    if (!lookup.data_open || list.matches.size() < 2)
        return;
    std::FILE* file = open_data_again(lookup);
    if (file == nullptr)
        return;
    EntryReader entries;
    bool entries_open = false;
    try {
        entries_open = open_entry_reader(entries, file, lookup.data.size,
                                         lookup.entries.reader.line_size, default_block_size);
        if (!entries_open)
            throw std::bad_alloc();
        SweptEntries& swept = lookup.swept;
        bool in_order = true;
        SweepStatus status = sweep_in_batches(lookup, entries, list, swept, in_order);
        if (status == SweepStatus::done && !in_order) {
            swept = SweptEntries{};
            status = sweep_whole(lookup, entries, list, swept);
        }
        // Else each entry is read alone, and fails as it fails.
        if (status == SweepStatus::done)
            swept.list = &list;
        else
            drop_swept_entries(lookup);
    } catch (const std::bad_alloc&) {
        drop_swept_entries(lookup);
    }
    if (entries_open)
        close_entry_reader(entries);
    std::fclose(file);
#endif
}

ListStatus list_records(IndexReader& index, EntrySink sink, void* context) {
    constexpr std::size_t piece = std::size_t{64} * 1024;
    // Room for a piece and one line more: the longest key, its offset and two.
    ByteBuffer out;
    if (!reserve_bytes(out, piece + max_key_length + 32))
        return ListStatus::out_of_memory;
    const std::size_t width = static_cast<std::size_t>(index.offset_width);
    bool refused = false;
    // Every record is formatted where the scan finds it; none stops it but a
    // sink that refuses.
    auto format = [&](const char* key, std::size_t length) {
        char* at = out.bytes + out.size;
        at = std::to_chars(at, at + 24, decode_offset(key - width, static_cast<int>(width))).ptr;
        *at++ = '\t';
        std::memcpy(at, key, length);
        at += length;
        *at++ = '\n';
        out.size = static_cast<std::size_t>(at - out.bytes);
        if (out.size < piece)
            return false;
        refused = !sink(context, out.bytes, out.size);
        out.size = 0;
        return refused;
    };
    IndexRecord record;
    IndexRead read;
    while ((read = find_index_record(index, record, format)) == IndexRead::record && !refused) {
    }
    if (!refused && out.size > 0)
        refused = !sink(context, out.bytes, out.size);
    release_bytes(out);
    if (refused)
        return ListStatus::sink_refused;
    if (read == IndexRead::error)
        return index.fault == IndexFault::out_of_memory ? ListStatus::out_of_memory
                                                        : ListStatus::index_failed;
    return ListStatus::done;
}

void keep_match(const IndexRecord& record, std::uint32_t group, std::vector<Match>& found,
                MatchList& list) {
    Match match;
    match.group = group;
    match.key_length = static_cast<std::uint16_t>(record.key_length);
    match.key_start = list.keys.size();
    match.number = record.number;
    match.position = record.position;
    match.data_offset = static_cast<std::uint32_t>(record.data_offset);
    match.previous_offset = static_cast<std::uint32_t>(record.previous_offset);
    make_room_large(found, 1);
    found.push_back(match);
    make_room_large(list.keys, record.key_length + 1);
    list.keys.append(record.key, record.key_length);
    list.keys.push_back('\0'); // each key a C string, as a record hands it out
}

void group_matches(std::size_t group_count, const std::vector<Match>& found, MatchList& list) {
    list.group_start.assign(group_count + 1, 0);
    for (const Match& match : found)
        ++list.group_start[match.group + 1];
    for (std::size_t g = 1; g < list.group_start.size(); ++g)
        list.group_start[g] += list.group_start[g - 1];
    std::vector<std::size_t> next(list.group_start.begin(), list.group_start.end() - 1);
    reserve_large(list.matches, found.size());
    reserve_large(list.in_index_order, found.size());
    list.matches.resize(found.size());
    list.in_index_order.resize(found.size());
    for (std::size_t f = 0; f < found.size(); ++f) {
        std::size_t m = next[found[f].group]++;
        list.matches[m] = found[f];
        list.in_index_order[f] = static_cast<std::uint32_t>(m);
    }
}

namespace {

// Exact queries: most records match none, and the scan stops at the few
// that match one, which hands them out whole; those that the next record,
// still in the reader's buffer, shows to end the records of their offset
// are marked.
IndexRead find_exact_matches(Lookup& lookup, const KeySet& set, std::vector<Match>& found,
                             MatchList& list) {
    IndexRecord record;
    IndexRead read;
    if (!set.slots.empty()) {
        // One group at most; most keys told by their first word.
        std::uint32_t group = 0;
        auto wanted = [&](const char* key, std::size_t length) {
            if (!may_be_query(set, key, length, true))
                return false;
            group = query_group(set, key, length, true);
            return group != 0;
        };
        const index_scan::ScanHint hint = key_set_hint(set);
        while ((read = find_index_record(lookup.index, record, hint, wanted)) ==
               IndexRead::record) {
            keep_match(record, group - 1, found, list);
            found.back().last_of_offset = next_offset_differs(lookup.index, record.data_offset);
        }
        return read;
    }
    std::vector<std::uint32_t> groups;
    auto wanted = [&](const char* key, std::size_t length) {
        groups.clear();
        match_key(
            set, key, length, [&](std::uint32_t group) { groups.push_back(group); }, true);
        return !groups.empty();
    };
    while ((read = find_index_record(lookup.index, record, wanted)) == IndexRead::record) {
        const bool last_of_offset = next_offset_differs(lookup.index, record.data_offset);
        for (std::uint32_t group : groups) {
            keep_match(record, group, found, list);
            found.back().last_of_offset = last_of_offset;
        }
    }
    return read;
}

// Prefixes: a quarter of the records or more may match. The scan offers
// whole records, those that may match, and is never stopped: the matches
// are kept as they are offered, and those whose next record has another
// offset, which end the records of their offset, are marked.
IndexRead find_prefix_matches(Lookup& lookup, const KeySet& set, std::vector<Match>& found,
                              MatchList& list) {
    IndexRecord record;
    auto keep = [&](const IndexRecord& r, std::uint32_t group) {
        keep_match(r, group, found, list);
        found.back().last_of_offset = offset_differs_after(lookup.index, r);
    };
    const index_scan::ScanHint hint = key_set_hint(set);
    if (set.empty_group == 0 && set.lengths.size() == 1) {
        // Prefixes of one length: one group at most, told by the key's
        // first bytes.
        const std::size_t prefix_length = set.lengths[0];
        auto wanted = [&](const IndexRecord& r) {
            if (r.key_length < prefix_length)
                return false;
            if (std::uint32_t group = prefix_group(set, r.key, prefix_length); group != 0)
                keep(r, group - 1);
            return false;
        };
        return find_index_record(lookup.index, record, hint, wanted);
    }
    auto wanted = [&](const IndexRecord& r) {
        match_key(
            set, r.key, r.key_length, [&](std::uint32_t group) { keep(r, group); }, true);
        return false;
    };
    return find_index_record(lookup.index, record, hint, wanted);
}

// Room for a match of every record the index can hold, and for their keys,
// where that can be had: prefixes may match most records, and room grown
// as they are found is copied at every step. Only the room that is filled
// is ever touched; without room, the matches grow it.
void reserve_for_every_record(const IndexReader& index, std::vector<Match>& found,
                              std::string& keys) {
    const long long bytes = index_file_size(index);
    const long long most = static_cast<long long>(SIZE_MAX / 8);
    if (bytes <= 0 || bytes > most / static_cast<long long>(sizeof(Match)))
        return;
    const auto records = static_cast<std::size_t>(bytes / (index.offset_width + 2));
    try {
        reserve_large(found, records);
        reserve_large(keys, static_cast<std::size_t>(bytes));
    } catch (const std::bad_alloc&) {
        // The matches grow their room as they are found.
    }
}

} // namespace

bool find_matches(Lookup& lookup, const KeySet& set, MatchList& list, LookError& error) {
    list = MatchList{};
    std::vector<Match> found;
    IndexRead read = IndexRead::end;
    try {
        if (set.rule.prefix)
            reserve_for_every_record(lookup.index, found, list.keys);
        read = set.rule.prefix ? find_prefix_matches(lookup, set, found, list)
                               : find_exact_matches(lookup, set, found, list);
        group_matches(set.groups.size(), found, list);
    } catch (const std::bad_alloc&) {
        list = MatchList{};
        return out_of_memory(error);
    }
    if (read == IndexRead::error)
        return index_failed(lookup.index, error);
    return true;
}

IndexRecord match_record(const MatchList& list, const Match& match) {
    IndexRecord record;
    record.number = match.number;
    record.position = match.position;
    record.data_offset = match.data_offset;
    record.previous_offset = match.previous_offset;
    record.key = list.keys.data() + match.key_start;
    record.key_length = match.key_length;
    return record;
}

} // namespace tarvek::detail
