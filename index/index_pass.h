// The one pass over a data file: key lines wait as pending keys until the
// next data line, which gives each of them a record with its position.
#ifndef TARVEK_INDEX_PASS_H
#define TARVEK_INDEX_PASS_H

#include "index/byte_buffer.h"
#include "index/data_reader.h"
#include "index/index_writer.h"

#include <cstdint>

struct PassCounts {
    std::int64_t lines_read = 0;
    std::int64_t keys_written = 0;
    std::int64_t entries_written = 0;
};

enum class PassStatus { done, read_error, write_error, out_of_memory, offset_too_large };

// Reads every piece of the data file and writes the records. The keys that
// no data line followed are left in `pending_keys`, each key text ending in a
// line feed, in the order they were read. The writer's header must already
// be written: its width bounds every offset.
PassStatus run_index_pass(DataReader& reader, IndexWriter& writer, ByteBuffer& pending_keys,
                          PassCounts& counts);

#endif
