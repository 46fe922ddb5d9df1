#include "index/data_reader.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char ctrl_z = 0x1A;

// Moves the unread bytes to the front of the buffer and reads blocks until a
// whole window is at hand or the file has ended.
bool fill_window(DataReader& r) {
    if (r.begin > 0) {
        std::size_t unread = r.end - r.begin;
        std::memmove(r.buffer, r.buffer + r.begin, unread);
        r.buffer_offset += static_cast<std::int64_t>(r.begin);
        r.begin = 0;
        r.end = unread;
    }
    while (r.end < r.window && !r.at_eof) {
        std::size_t wanted = r.capacity - r.end;
        if (wanted > r.block_size)
            wanted = r.block_size;
        std::size_t got = std::fread(r.buffer + r.end, 1, wanted, r.file);
        r.end += got;
        if (got < wanted) {
            if (std::ferror(r.file))
                return false;
            r.at_eof = true;
        }
    }
    return true;
}

} // namespace

bool open_reader(DataReader& reader, std::FILE* file, std::size_t line_size,
                 std::size_t block_size) {
    reader = DataReader{};
    reader.file = file;
    reader.line_size = line_size;
    reader.window = line_size + 1;
    reader.block_size = block_size > 0 ? block_size : 1;
    reader.capacity = reader.window + reader.block_size;
    reader.buffer = static_cast<char*>(std::malloc(reader.capacity));
    return reader.buffer != nullptr;
}

ReadStatus read_piece(DataReader& r, Piece& piece) {
    if (r.end - r.begin < r.window && !r.at_eof && !fill_window(r))
        return ReadStatus::error;

    std::size_t data_end = r.end;
    if (r.at_eof && data_end > r.begin && r.buffer[data_end - 1] == ctrl_z)
        --data_end;
    if (r.begin == data_end)
        return ReadStatus::end;

    const char* start = r.buffer + r.begin;
    std::size_t available = data_end - r.begin;
    std::size_t scan = available < r.window ? available : r.window;
    const void* found = std::memchr(start, '\n', scan);

    std::size_t consumed;
    piece.has_line_end = false;
    if (found != nullptr) {
        auto at = static_cast<std::size_t>(static_cast<const char*>(found) - start);
        bool cr_before = at > 0 && start[at - 1] == '\r';
        // The line end is one character however many bytes it has: a CR LF
        // one past line_size bytes still ends this piece.
        if (at < r.line_size || (at == r.line_size && cr_before)) {
            piece.length = cr_before ? at - 1 : at;
            piece.has_line_end = true;
            consumed = at + 1;
        } else {
            piece.length = r.line_size;
            consumed = r.line_size;
        }
    } else {
        piece.length = available < r.line_size ? available : r.line_size;
        consumed = piece.length;
    }
    piece.offset = r.buffer_offset + static_cast<std::int64_t>(r.begin);
    piece.text = start;
    r.begin += consumed;
    return ReadStatus::piece;
}

void close_reader(DataReader& reader) {
    std::free(reader.buffer);
    reader.buffer = nullptr;
}
