#include "index/data_reader.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char ctrl_z = 0x1A;

// A piece of `length` characters without a line end, at the reader's start.
ReadStatus cut_piece(DataReader& r, std::size_t length, Piece& piece) {
    piece.offset = r.buffer_offset + static_cast<std::int64_t>(r.begin);
    piece.text = r.buffer + r.begin;
    piece.length = length;
    piece.has_line_end = false;
    r.begin += length;
    return ReadStatus::piece;
}

} // namespace

bool read_block(DataReader& r) {
    std::size_t unread = r.end - r.begin;
    if (r.begin > 0) {
        std::memmove(r.buffer, r.buffer + r.begin, unread);
        r.buffer_offset += static_cast<std::int64_t>(r.begin);
        r.begin = 0;
        r.end = unread;
    }
    std::size_t wanted = r.capacity - r.end;
    if (wanted > r.block_size)
        wanted = r.block_size;
    std::size_t got = std::fread(r.buffer + r.end, 1, wanted, r.file);
    if (got < wanted) {
        if (std::ferror(r.file) != 0) {
            r.failed = true;
            return false;
        }
        r.at_eof = true;
    }
    // The kept bytes hold no LF; the scan starts over at the new ones, one
    // chunk before them because the scan steps to the next chunk first.
    r.end += got;
    r.chunk = unread - 64;
    r.mask = 0;
    return true;
}

bool open_reader(DataReader& reader, std::FILE* file, std::size_t line_size,
                 std::size_t block_size) {
    reader = DataReader{};
    reader.file = file;
    reader.line_size = line_size;
    reader.block_size = block_size > 0 ? block_size : 1;
    // Room for the part of a line kept from the last block and a new block.
    reader.capacity = line_size + reader.block_size;
    reader.buffer = static_cast<char*>(std::calloc(reader.capacity + scan_overrun, 1));
    reader.scan_plain = plain_run_scanner();
    return reader.buffer != nullptr;
}

void close_reader(DataReader& reader) {
    std::free(reader.buffer);
    reader.buffer = nullptr;
}

ReadStatus read_tail(DataReader& r, Piece& piece) {
    if (r.failed)
        return ReadStatus::error;
    std::size_t unread = r.end - r.begin;
    // More than line_size bytes without a LF: the next byte is no LF, so a
    // full piece can be cut without looking further.
    if (unread > r.line_size)
        return cut_piece(r, r.line_size, piece);
    if (r.at_eof) {
        if (unread > 0 && r.buffer[r.end - 1] == ctrl_z)
            --unread;
        if (unread == 0) {
            r.begin = r.end;
            return ReadStatus::end;
        }
        return cut_piece(r, unread, piece);
    }
    return read_block(r) ? ReadStatus::more : ReadStatus::error;
}
