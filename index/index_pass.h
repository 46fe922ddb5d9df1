// The one pass over a data file: key lines wait as pending records until the
// next data line, which gives each of them its position.
#ifndef TARVEK_INDEX_PASS_H
#define TARVEK_INDEX_PASS_H

#include "data/data_reader.h"
#include "index/index_writer.h"

#include <cstdint>

namespace tarvek::detail {

struct PassCounts {
    std::int64_t lines_read = 0;
    std::int64_t keys_written = 0;
    std::int64_t entries_written = 0;
};

enum class PassStatus { done, read_error, write_error, out_of_memory, offset_too_large };

// Reads every piece of the data file and writes the records. The keys that no
// data line followed stay pending in the writer (next_pending_key). The
// writer's header must already be written: its width bounds every offset.
PassStatus run_index_pass(DataReader& reader, IndexWriter& writer, PassCounts& counts);

// The whole pass over `data`, open at its first byte and `data_size` bytes
// long: opens `reader` and `writer` (into `sink`), writes the header, runs
// the pass. Helper threads may read the data and call `sink` meanwhile; they
// have ended when this returns. The caller closes both, whatever the outcome.
PassStatus index_data_stream(std::FILE* data, std::int64_t data_size, std::size_t line_size,
                             std::size_t block_size, IndexSink sink, void* context,
                             DataReader& reader, IndexWriter& writer, PassCounts& counts);

} // namespace tarvek::detail

#endif
