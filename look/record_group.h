// The records that share an offset: a build writes one record for each key
// line that waits for the data line at that offset, in the order of the key
// lines, so a key stands in a group as often as its key line does.
#ifndef TARVEK_RECORD_GROUP_H
#define TARVEK_RECORD_GROUP_H

#include "look/index_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvek::detail {

// The bytes of the index last read at a record's position, kept for the
// records near it: entries are mostly read in the index's order.
struct GroupBlock {
    std::string bytes;
    std::int64_t start = -1; // file offset of bytes[0]; -1 for none
    bool to_end = false;     // the bytes run to the end of the index
};

// How many records after `record` in the index read by `index` have its key
// and its offset, up to the first record of another offset. Where the
// reader's buffer or `block` no longer holds them, the index file is read at
// the record's position (the reader's place stays where it was) into
// `block`. 0 when the record is not found at its position or the file cannot
// be read there.
std::size_t later_records_of_key(IndexReader& index, GroupBlock& block, const IndexRecord& record);

} // namespace tarvek::detail

#endif
