// The pass over the pieces that one reader hands out: key lines wait as
// pending records until the next data line, which gives each of them its
// position. The whole pass over a data file (index/index_pass) runs it once,
// or once for each segment (index/segment_pass).
#ifndef TARVEK_PIECE_PASS_H
#define TARVEK_PIECE_PASS_H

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

// The first data line of a part of the data file, and whether keys of that
// part waited for it.
struct FirstDataLine {
    bool found = false;
    std::int64_t offset = 0;
    bool keys_waited = false;
};

// Reads every piece `reader` has to give and writes the records, adding to
// `counts`. The keys that no data line followed stay pending in the writer
// (next_pending_key). The writer's header must already be written: its width
// bounds every offset. `first`, where given, gets the first data line.
PassStatus run_piece_pass(DataReader& reader, IndexWriter& writer, PassCounts& counts,
                          FirstDataLine* first = nullptr);

} // namespace tarvek::detail

#endif
