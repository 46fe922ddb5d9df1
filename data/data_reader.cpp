#include "data/data_reader.h"

#include "data/data_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvek::detail {

namespace {

constexpr char ctrl_z = 0x1A;

std::size_t round_up(std::size_t n, std::size_t to) {
    return (n + to - 1) / to * to;
}

// A piece of `length` characters without a line end, at the reader's start.
ReadStatus cut_piece(DataReader& r, std::size_t length, Piece& piece) {
    piece.offset = r.buffer_offset + static_cast<std::int64_t>(r.begin);
    piece.text = r.buffer + r.begin;
    piece.length = length;
    piece.has_line_end = false;
    piece.next = nullptr;
    r.begin += length;
    return ReadStatus::piece;
}

char* slot_data(const DataReader& r, std::size_t slot) {
    return r.ring.blocks + slot * r.ring.slot_stride + r.ring.data_at;
}

// The next block from the ring, after the kept bytes: the slot the reader
// held goes back to the helper once they are out of it.
FilledBlock take_next_block(DataReader& r, std::size_t unread) {
    std::size_t next = (r.slot + 1) % r.ring.slot_count;
    FilledBlock block = take_block(*r.ahead, next);
    r.at_eof = block.got < r.ring.block_size;
    char* data = slot_data(r, next);
    std::memcpy(data - unread, r.buffer + r.begin, unread);
    if (r.holding)
        release_block(*r.ahead, r.slot);
    r.holding = true;
    r.slot = next;
    r.buffer = data - unread;
    return block;
}

// The next block read into the one buffer, after the kept bytes moved to
// its front.
FilledBlock read_next_block(DataReader& r, std::size_t unread) {
    std::memmove(r.buffer, r.buffer + r.begin, unread);
    std::size_t wanted = r.capacity - unread;
    if (wanted > r.block_size)
        wanted = r.block_size;
    FilledBlock block;
    if (r.fd >= 0) {
        // A range: reads stop at its end, which reads as the end of data.
        std::size_t asked = wanted;
        if (r.read_end >= 0 && static_cast<std::int64_t>(asked) > r.read_end - r.read_at)
            asked = static_cast<std::size_t>(r.read_end - r.read_at);
        long long got = asked > 0 ? read_data_at(r.fd, r.buffer + unread, asked, r.read_at) : 0;
        if (got < 0) {
            block.error = true;
            block.reason = errno;
            r.reason = errno;
            got = 0;
        }
        block.got = static_cast<std::size_t>(got);
        r.read_at += got;
        r.file_ended = r.file_ended || (!block.error && block.got < asked) ||
                       (r.read_end < 0 && block.got < wanted);
        r.at_eof = block.got < wanted;
        return block;
    }
    block.got = std::fread(r.buffer + unread, 1, wanted, r.file);
    block.error = block.got < wanted && std::ferror(r.file) != 0;
    r.at_eof = block.got < wanted;
    return block;
}

// Reads the next block after the bytes from `begin` on, which hold no LF:
// they move to the front of the buffer, or to the room before the next
// slot's block, and the mask scan goes on after them. False on a read error.
bool read_block(DataReader& r) {
    std::size_t unread = r.end - r.begin;
    FilledBlock block =
        r.ahead != nullptr ? take_next_block(r, unread) : read_next_block(r, unread);
    r.buffer_offset += static_cast<std::int64_t>(r.begin);
    r.begin = 0;
    r.end = unread;
    if (block.error) {
        // The helper's errno is its own: the reason goes to the reader's.
        if (r.ahead != nullptr && block.reason != 0)
            errno = block.reason;
        r.failed = true;
        return false;
    }
    // The kept bytes hold no LF; the scan starts over at the new ones, one
    // chunk before them because the scan steps to the next chunk first.
    r.end += block.got;
    r.chunk = unread - 64;
    r.mask = 0;
    return true;
}

} // namespace

void restart_keeping_buffer(DataReader& reader) {
    DataReader kept = reader;
    reader = DataReader{};
    reader.file = kept.file;
    reader.buffer = kept.buffer;
    reader.capacity = kept.capacity;
    reader.line_size = kept.line_size;
    reader.block_size = kept.block_size;
    reader.scan_plain = kept.scan_plain;
    reader.scan_keyed = kept.scan_keyed;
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

bool start_reading_ahead(DataReader& reader) {
    if (reader.ahead != nullptr || reader.end != 0 || reader.at_eof || reader.failed)
        return false;
    // Each slot: room for the longest line kept from the block before, the
    // block, and room after it for the scan's overrun.
    BlockRing ring;
    ring.file = reader.file;
    ring.block_size = reader.block_size >= build_block_size ? reader.block_size
                                                            : reader.block_size * read_ahead_blocks;
    ring.slot_count = read_ahead_slots;
    ring.data_at = round_up(reader.line_size, 64);
    ring.slot_stride = ring.data_at + round_up(ring.block_size, 64) + scan_overrun;
    ring.blocks = static_cast<char*>(std::calloc(ring.slot_count, ring.slot_stride));
    if (ring.blocks == nullptr)
        return false;
    reader.ahead = start_read_ahead(ring);
    if (reader.ahead == nullptr) {
        std::free(ring.blocks);
        return false;
    }
    std::free(reader.buffer);
    reader.ring = ring;
    // Nothing kept yet; the first block goes to slot 0.
    reader.slot = ring.slot_count - 1;
    reader.buffer = slot_data(reader, reader.slot);
    reader.capacity = 0;
    return true;
}

void stop_reading_ahead(DataReader& reader) {
    stop_read_ahead(reader.ahead);
    reader.ahead = nullptr;
    reader.holding = false;
}

void close_reader(DataReader& reader) {
    stop_reading_ahead(reader);
    std::free(reader.ring.blocks != nullptr ? reader.ring.blocks : reader.buffer);
    reader.ring.blocks = nullptr;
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

} // namespace tarvek::detail
