// The whole pass over a data file: the pass over its pieces on this thread,
// with helpers reading ahead and writing behind, or, where segments can be
// read, the segment pass on several processors. Either gives the same index.
#ifndef TARVEK_INDEX_PASS_H
#define TARVEK_INDEX_PASS_H

#include "data/data_reader.h"
#include "index/index_writer.h"
#include "index/piece_pass.h"
#include "index/segment_pass.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tarvek::detail {

// The whole pass over `data`, open at its first byte and `data_size` bytes
// long: opens `reader` and `writer` (into `sink`), writes the header, runs
// the pass, on several processors where `plan` gives more than one worker
// and the data is a file of the system. Helper threads may read the data
// meanwhile, and `sink` is called on this thread or, on one worker, on a
// helper thread; they have ended when this returns. The keys that no data
// line followed stay pending in the writer (next_pending_key). The caller
// closes both, whatever the outcome.
PassStatus index_data_stream(std::FILE* data, std::int64_t data_size, std::size_t line_size,
                             std::size_t block_size, IndexSink sink, void* context,
                             DataReader& reader, IndexWriter& writer, PassCounts& counts,
                             const PassPlan& plan = PassPlan{});

} // namespace tarvek::detail

#endif
