#include "look/record_group.h"

#include "index/index_format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

namespace tarvek::detail {

namespace {

// A record of the index as it lies in the file: its offset, its key, and
// the position after it.
struct StoredRecord {
    std::int64_t data_offset = 0;
    const char* key = nullptr;
    std::size_t key_length = 0;
    std::int64_t end = 0;
};

enum class Parsed { record, incomplete, none };

// Parses the record at file offset `at` from `bytes`, which hold the index
// from file offset `start` on; `complete` when they run to its end. A NUL
// ends a key as a line feed does: the reader puts one in place of the line
// feed of each key it hands out.
Parsed parse_at(const char* bytes, std::size_t size, std::int64_t start, bool complete,
                std::size_t width, std::int64_t at, StoredRecord& record, char key_end = '\n') {
    if (bytes == nullptr || at < start || at - start >= static_cast<std::int64_t>(size))
        return Parsed::incomplete;
    const char* p = bytes + (at - start);
    std::size_t left = size - static_cast<std::size_t>(at - start);
    if (left < width)
        return complete ? Parsed::none : Parsed::incomplete;
    std::int64_t offset = decode_offset(p, static_cast<int>(width));
    const char* key = record_key(p, static_cast<int>(width));
    left -= width;
    // The key ends at its first NUL or line feed, whichever comes first;
    // `key_end` is the one that ends the keys of `bytes` (a loaded table
    // ends each with a NUL), looked for first so that the other, which
    // offsets hold by chance, is not searched far for.
    const char other = key_end == '\0' ? '\n' : '\0';
    const void* end = std::memchr(key, key_end, left);
    std::size_t length =
        end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - key) : left;
    if (const void* before = std::memchr(key, other, length))
        length = static_cast<std::size_t>(static_cast<const char*>(before) - key);
    if (length == left)
        return complete ? Parsed::none : Parsed::incomplete;
    record.data_offset = offset;
    record.key = key;
    record.key_length = length;
    record.end = at + static_cast<std::int64_t>(width + length + 1);
    return Parsed::record;
}

// The record at file offset `at`: from the reader's buffer or the bytes
// read before where they hold it whole, or else from the file, read at `at`
// into `group.bytes`. False at the end of the index, where the file cannot
// be read, or where no record ends within the longest a key can be. Records
// asked about close after the bytes read before are read in a large piece,
// for those that follow; one far from them in a small one.
bool record_at(IndexReader& index, GroupCount& group, std::int64_t at, StoredRecord& record) {
    auto width = static_cast<std::size_t>(index.offset_width);
    if (group.table != nullptr)
        return parse_at(group.table, group.table_size, 1, true, width, at, record, '\0') ==
               Parsed::record;
    Parsed parsed = parse_at(index.buffer.bytes, index.buffer.size, index.buffer_offset,
                             index.at_eof, width, at, record);
    if (parsed == Parsed::incomplete)
        parsed =
            parse_at(group.bytes.data(), group.held, group.start, group.to_end, width, at, record);
    constexpr std::int64_t near = std::int64_t{64} * 1024;
    const bool close = group.start >= 0 && at >= group.start &&
                       at - group.start < static_cast<std::int64_t>(group.held) + near;
    for (std::size_t want = (close ? std::size_t{16} : std::size_t{2}) * 1024;
         parsed == Parsed::incomplete; want *= 2) {
        if (want > 4 * (max_key_length + 16))
            return false;
        if (group.bytes.size() < want)
            group.bytes.resize(want);
        group.held = read_index_at(index, at, &group.bytes[0], want);
        group.start = at;
        group.to_end = group.held < want;
        parsed = parse_at(group.bytes.data(), group.held, at, group.to_end, width, at, record);
    }
    return parsed == Parsed::record;
}

bool same_key(const StoredRecord& stored, const IndexRecord& record) {
    return stored.key_length == record.key_length &&
           std::memcmp(stored.key, record.key, record.key_length) == 0;
}

// Counts the group of `record` from it to the group's end afresh. False when
// the record is not found at its position.
bool count_group(IndexReader& index, GroupCount& group, const IndexRecord& record) {
    group.counted = false;
    if (!group.later.empty()) // its buckets go too: clearing would walk them all again
        std::unordered_map<std::string, std::size_t>().swap(group.later);
    StoredRecord stored;
    if (!record_at(index, group, record.position, stored) ||
        stored.data_offset != record.data_offset || !same_key(stored, record))
        return false;
    group.data_offset = record.data_offset;
    group.current = record.position;
    group.after = stored.end;
    std::int64_t at = stored.end;
    while (record_at(index, group, at, stored) && stored.data_offset == record.data_offset) {
        ++group.later[std::string(stored.key, stored.key_length)];
        at = stored.end;
    }
    group.group_end = at;
    group.counted = true;
    return true;
}

// Moves the count on from the record asked about last to `record`, a later
// one of its group: each record passed, and `record` itself, no longer
// comes after. False where `record` is not found at its position.
bool count_on_to(IndexReader& index, GroupCount& group, const IndexRecord& record) {
    StoredRecord stored;
    std::int64_t at = group.after;
    while (at <= record.position) {
        if (!record_at(index, group, at, stored) || stored.data_offset != group.data_offset)
            return false;
        auto later = group.later.find(std::string(stored.key, stored.key_length));
        if (later == group.later.end() || later->second == 0)
            return false;
        --later->second;
        group.current = at;
        group.after = stored.end;
        at = stored.end;
    }
    return group.current == record.position && same_key(stored, record);
}

// Whether `record` is the one asked about last.
bool is_current(IndexReader& index, GroupCount& group, const IndexRecord& record) {
    StoredRecord stored;
    return group.current == record.position && record_at(index, group, group.current, stored) &&
           same_key(stored, record);
}

} // namespace

std::size_t later_records_of_key(IndexReader& index, GroupCount& group, const IndexRecord& record) {
    if (index.file == nullptr || index.offset_width == 0 || record.position < 1)
        return 0;
    bool in_group = group.counted && group.data_offset == record.data_offset &&
                    group.current <= record.position && record.position < group.group_end;
    bool known = in_group && (group.current == record.position ? is_current(index, group, record)
                                                               : count_on_to(index, group, record));
    if (!known && !count_group(index, group, record))
        return 0;
    if (group.later.empty())
        return 0; // the key alone in its group, most often
    auto later = group.later.find(std::string(record.key, record.key_length));
    return later == group.later.end() ? 0 : later->second;
}

} // namespace tarvek::detail
