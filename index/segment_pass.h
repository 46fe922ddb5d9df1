// The pass on several processors at once: the data file is cut into
// segments that each begin at a line start; worker threads each read and
// scan a segment of their own, and the results are joined and written in
// segment order, so that the index, the counts and the keys left waiting are
// those of the one pass over the whole file.
#ifndef TARVEK_SEGMENT_PASS_H
#define TARVEK_SEGMENT_PASS_H

#include "index/index_pass.h"
#include "index/index_writer.h"

#include <cstddef>
#include <cstdint>

namespace tarvek::detail {

// The workers a plan runs on this machine; 1 where segments cannot be read.
unsigned plan_workers(const PassPlan& plan);

// Runs the pass over the file open as `fd`, `data_size` bytes long when it
// began, into `writer`, whose header is written, with `workers` threads.
// The keys without data stay pending in `writer`. On a read error, errno
// holds its reason.
PassStatus run_segment_pass(int fd, std::int64_t data_size, std::size_t line_size,
                            std::size_t block_size, const PassPlan& plan, unsigned workers,
                            IndexWriter& writer, PassCounts& counts);

} // namespace tarvek::detail

#endif
