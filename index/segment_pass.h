// The pass on several processors at once: the data file is cut into
// segments that each begin at a line start; worker threads each read and
// scan a segment of their own, and the results are joined and written in
// segment order, so that the index, the counts and the keys left waiting are
// those of the one pass over the whole file.
#ifndef TARVEK_SEGMENT_PASS_H
#define TARVEK_SEGMENT_PASS_H

#include "index/index_writer.h"
#include "index/piece_pass.h"

#include <cstddef>
#include <cstdint>

namespace tarvek::detail {

constexpr std::size_t default_segment_size = std::size_t{1} << 20;
constexpr unsigned max_workers = 8;

// How a pass is run: `workers` threads (0: one per processor the process may
// run on, at most max_workers; 1: the one pass, without threads), each
// taking segments of `segment_size` bytes (0: default_segment_size).
struct PassPlan {
    unsigned workers = 0;
    std::size_t segment_size = default_segment_size;
};

// The workers a plan runs on this machine; 1 where segments cannot be read.
unsigned plan_workers(const PassPlan& plan);

// Runs the pass over the file open as `fd`, `data_size` bytes long when it
// began, into `writer`, whose header is written, on `workers` scanners:
// this thread, which joins the results and scans segments while it would
// otherwise wait, and workers - 1 threads. With no thread (`workers` 0 or 1,
// or where the system gives none), this thread scans every segment itself,
// with the same outcome. The keys without data stay
// pending in `writer`. On a read error, errno holds its reason.
PassStatus run_segment_pass(int fd, std::int64_t data_size, std::size_t line_size,
                            std::size_t block_size, const PassPlan& plan, unsigned workers,
                            IndexWriter& writer, PassCounts& counts);

} // namespace tarvek::detail

#endif
