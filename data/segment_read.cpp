#include "data/segment_read.h"

#include "data/data_file.h"

#include <cerrno>
#include <cstring>

namespace tarvek::detail {

#ifdef TARVEK_SEGMENT_READS

LineStartStatus find_line_start(int fd, std::int64_t from, std::int64_t limit, std::int64_t& start,
                                int& reason) {
    // A LF at from - 1 makes `from` itself a line start.
    // A line start is most often a few bytes on: the reads begin small and
    // grow for a long line.
    char block[8192];
    std::size_t step = 128;
    std::int64_t at = from - 1;
    for (;; step = step < sizeof block ? 2 * step : step) {
        std::size_t wanted = step;
        if (limit >= 0) {
            // Only a LF before limit - 1 gives a start before `limit`.
            if (at >= limit - 1)
                return LineStartStatus::past_limit;
            if (static_cast<std::int64_t>(wanted) > limit - 1 - at)
                wanted = static_cast<std::size_t>(limit - 1 - at);
        }
        long long got = read_data_at(fd, block, wanted, at);
        if (got < 0) {
            reason = errno;
            return LineStartStatus::error;
        }
        if (got == 0)
            return LineStartStatus::file_end;
        auto* lf =
            static_cast<const char*>(std::memchr(block, '\n', static_cast<std::size_t>(got)));
        if (lf != nullptr) {
            start = at + (lf - block) + 1;
            return LineStartStatus::found;
        }
        at += got;
    }
}

bool open_range_reader(DataReader& reader, int fd, std::int64_t start, std::int64_t end,
                       std::size_t line_size, std::size_t block_size) {
    // The buffer of the last range is taken again where it fits.
    if (reader.buffer != nullptr && reader.ahead == nullptr && reader.line_size == line_size &&
        reader.block_size == (block_size > 0 ? block_size : 1)) {
        restart_keeping_buffer(reader);
    } else {
        close_reader(reader);
        if (!open_reader(reader, nullptr, line_size, block_size))
            return false;
    }
    reader.fd = fd;
    reader.buffer_offset = start;
    reader.read_at = start;
    reader.read_end = end;
    return true;
}

#else

LineStartStatus find_line_start(int, std::int64_t, std::int64_t, std::int64_t&, int& reason) {
    reason = ENOSYS;
    return LineStartStatus::error;
}

bool open_range_reader(DataReader&, int, std::int64_t, std::int64_t, std::size_t, std::size_t) {
    return false;
}

#endif

} // namespace tarvek::detail
