// The records that share an offset: a build writes one record for each key
// line that waits for the data line at that offset, in the order of the key
// lines, so a key stands in a group as often as its key line does.
#ifndef TARVEK_RECORD_GROUP_H
#define TARVEK_RECORD_GROUP_H

#include "look/index_reader.h"

#include <cstddef>

namespace tarvek::detail {

// How many records after `record` in the index read by `index` have its key
// and its offset, up to the first record of another offset. The index file
// is read at the record's position and left where its reader had it. 0 when
// the record is not found at its position or the file cannot be read there.
std::size_t later_records_of_key(IndexReader& index, const IndexRecord& record);

} // namespace tarvek::detail

#endif
