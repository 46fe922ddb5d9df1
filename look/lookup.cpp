#include "look/lookup.h"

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

bool data_newer_than_index(const Lookup& lookup) {
    long long data_time = 0, index_time = 0;
    return modified_ns(lookup.data.file, data_time) && modified_ns(lookup.index.file, index_time) &&
           data_time > index_time;
}

bool write_entry(Lookup& lookup, const IndexRecord& record, bool key_line, EntrySink sink,
                 void* context, LookError& error) {
    RecordSpot spot{record.key, record.key_length, record.data_offset, record.previous_offset};
    switch (read_entry(lookup.entries, spot, key_line, sink, context)) {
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
                      lookup.data_name + ": the index is stale; rebuild it with tarvek");
        return false;
    }
    case EntryStatus::read_error:
        set_system_error(error, LookFailure::cannot_read_data, lookup.data_name,
                         lookup.entries.system_error);
        return false;
    case EntryStatus::sink_refused:
        break;
    }
    set_error(error, LookFailure::cannot_write, "", "the entry could not be written");
    return false;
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
        at = std::to_chars(at, at + 24, index_scan::offset_at(key - width, width)).ptr;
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

bool find_matches(Lookup& lookup, const KeySet& set, MatchList& list, LookError& error) {
    list = MatchList{};
    std::vector<Match> found;
    IndexRecord record;
    IndexRead read = IndexRead::end;
    try {
        // The scan stops at the records that match some group.
        auto wanted = [&](const char* key, std::size_t length) {
            bool matched = false;
            match_key(
                set, key, length, [&](std::uint32_t) { matched = true; }, true);
            return matched;
        };
        while ((read = find_index_record(lookup.index, record, wanted)) == IndexRead::record) {
            match_key(set, record.key, record.key_length, [&](std::uint32_t group) {
                Match match;
                match.group = group;
                match.key_length = static_cast<std::uint32_t>(record.key_length);
                match.key_start = list.keys.size();
                match.number = record.number;
                match.position = record.position;
                match.data_offset = record.data_offset;
                match.previous_offset = record.previous_offset;
                found.push_back(match);
                list.keys.append(record.key, record.key_length);
            });
        }
        // By group, each group's records in index order.
        list.group_start.assign(set.groups.size() + 1, 0);
        for (const Match& match : found)
            ++list.group_start[match.group + 1];
        for (std::size_t g = 1; g < list.group_start.size(); ++g)
            list.group_start[g] += list.group_start[g - 1];
        std::vector<std::size_t> next(list.group_start.begin(), list.group_start.end() - 1);
        list.matches.resize(found.size());
        for (const Match& match : found)
            list.matches[next[match.group]++] = match;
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
