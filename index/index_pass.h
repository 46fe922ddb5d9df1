// The one pass over a data file: key lines wait as pending records until the
// next data line, which gives each of them its position.
#ifndef TARVEK_INDEX_PASS_H
#define TARVEK_INDEX_PASS_H

#include "data/data_reader.h"
#include "index/index_writer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tarvek::detail {

struct PassCounts {
    std::int64_t lines_read = 0;
    std::int64_t keys_written = 0;
    std::int64_t entries_written = 0;
};

constexpr std::size_t default_segment_size = std::size_t{1} << 20;
constexpr unsigned max_workers = 8;

// How a pass is run: `workers` threads (0: one per processor the process may
// run on, at most max_workers; 1: the one pass, without threads), each
// taking segments of `segment_size` bytes.
struct PassPlan {
    unsigned workers = 0;
    std::size_t segment_size = default_segment_size;
};

enum class PassStatus { done, read_error, write_error, out_of_memory, offset_too_large };

// The first data line of a part of the data file, and whether keys of that
// part waited for it.
struct FirstDataLine {
    bool found = false;
    std::int64_t offset = 0;
    bool keys_waited = false;
};

// Reads every piece of the data file and writes the records. The keys that no
// data line followed stay pending in the writer (next_pending_key). The
// writer's header must already be written: its width bounds every offset.
// `first`, where given, gets the first data line.
PassStatus run_index_pass(DataReader& reader, IndexWriter& writer, PassCounts& counts,
                          FirstDataLine* first = nullptr);

// The whole pass over `data`, open at its first byte and `data_size` bytes
// long: opens `reader` and `writer` (into `sink`), writes the header, runs
// the pass, on several processors where `plan` gives more than one worker
// and the data is a file of the system. Helper threads may read the data
// meanwhile, and `sink` is called on this thread or, on one worker, on a
// helper thread; they have ended when this returns. The caller closes both,
// whatever the outcome.
PassStatus index_data_stream(std::FILE* data, std::int64_t data_size, std::size_t line_size,
                             std::size_t block_size, IndexSink sink, void* context,
                             DataReader& reader, IndexWriter& writer, PassCounts& counts,
                             const PassPlan& plan = PassPlan{});

} // namespace tarvek::detail

#endif
