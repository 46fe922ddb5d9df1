// The records that share an offset: a build writes one record for each key
// line that waits for the data line at that offset, in the order of the key
// lines, so a key stands in a group as often as its key line does.
#ifndef TARVEK_RECORD_GROUP_H
#define TARVEK_RECORD_GROUP_H

#include "look/index_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tarvek::detail {

// What is known of the group of the record last asked about, counted once
// from that record to the group's end: entries are mostly read in the
// index's order, so that the next record asked about lies after it in the
// same group, or begins another.
struct GroupCount {
    // Bytes of the index read at a record's position, where the reader's
    // buffer no longer holds it: the first `held` of `bytes`, which keeps the
    // size of its largest read.
    std::string bytes;
    std::size_t held = 0;
    std::int64_t start = -1; // file offset of bytes[0]; -1 for none
    bool to_end = false;     // the bytes run to the end of the index
    // Where the index is held in memory whole (a loaded key table), its
    // bytes from position 1 on, each key ended by a NUL or a LF: records are
    // read there, never from the file.
    const char* table = nullptr;
    std::size_t table_size = 0;
    // The group counted: the records of `data_offset` up to `group_end`, the
    // position after the last of them; the record asked about last at
    // `current`, the next after it at `after`.
    bool counted = false;
    std::int64_t data_offset = 0;
    std::int64_t current = 0;
    std::int64_t after = 0;
    std::int64_t group_end = 0;
    // For each key, how many records of the group after `current` have it;
    // empty where none follows.
    std::unordered_map<std::string, std::size_t> later;
};

// How many records after `record` in the index read by `index` have its key
// and its offset, up to the first record of another offset. The index file
// is read at the record's position where the reader's buffer no longer
// holds it (the reader's place stays where it was). A group is counted
// once: a record after the last one asked about in its group is answered
// from the count, in time for the records between. 0 when the record is not
// found at its position or the file cannot be read there.
std::size_t later_records_of_key(IndexReader& index, GroupCount& group, const IndexRecord& record);

// Whether records of its offset follow the record that
// later_records_of_key counted last.
inline bool group_goes_on(const GroupCount& group) {
    return group.counted && group.after < group.group_end;
}

} // namespace tarvek::detail

#endif
