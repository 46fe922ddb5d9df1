// Reading a data file in segments that several threads read at once: each
// reads its own byte range with positioned reads, which share no file
// position, so the threads never wait for one another.
#ifndef TARVEK_SEGMENT_READ_H
#define TARVEK_SEGMENT_READ_H

#include "data/data_reader.h"

#include <cstddef>
#include <cstdint>

namespace tarvek::detail {

// Positioned reads exist where the system has them; elsewhere a build reads
// the file in one stream.
#if !defined(_WIN32)
#define TARVEK_SEGMENT_READS 1
#endif

enum class LineStartStatus {
    found,      // `start` holds the first line start at or after `from`
    past_limit, // no line starts from `from` up to `limit`
    file_end,   // the file ends before a line starts
    error,      // a read failed; `reason` holds its errno
};

// The first line start (the byte after a LF) at or after `from` (at least
// 1) of the file open as `fd`, before `limit` where `limit` is not negative.
LineStartStatus find_line_start(int fd, std::int64_t from, std::int64_t limit, std::int64_t& start,
                                int& reason);

// Prepares `reader` to read the bytes of `fd` from `start` up to `end`, or
// to the end of the file where `end` is negative, with positioned reads; the
// pieces' offsets are those of the file. The reader sets file_ended when the
// file ended before `end`. A reader already open for a range keeps its
// buffer. False when memory for the buffer cannot be had.
bool open_range_reader(DataReader& reader, int fd, std::int64_t start, std::int64_t end,
                       std::size_t line_size, std::size_t block_size = default_block_size);

} // namespace tarvek::detail

#endif
