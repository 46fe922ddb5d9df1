#include "index/data_reader.h"

#include <cstdlib>
#include <cstring>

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

// Room for `slots` slots, each with room before its block for the longest
// line kept from the block before, and room after it for the scan's overrun.
bool allocate_ring(DataReader& r, std::size_t slots) {
    BlockRing& ring = r.ring;
    ring.data_at = round_up(r.line_size, 64);
    ring.slot_stride = ring.data_at + round_up(ring.block_size, 64) + scan_overrun;
    char* blocks = static_cast<char*>(std::calloc(slots, ring.slot_stride));
    if (blocks == nullptr)
        return false;
    std::free(ring.blocks);
    ring.blocks = blocks;
    ring.slot_count = slots;
    // Before the first read: nothing kept, the first block goes to slot 0.
    r.slot = slots - 1;
    r.buffer = slot_data(r, r.slot);
    return true;
}

} // namespace

bool read_block(DataReader& r) {
    std::size_t unread = r.end - r.begin;
    const char* kept = r.buffer + r.begin;
    std::size_t next = (r.slot + 1) % r.ring.slot_count;
    char* data = slot_data(r, next);
    FilledBlock block;
    if (r.ahead != nullptr) {
        block = take_block(*r.ahead, next);
        std::memcpy(data - unread, kept, unread);
        if (r.holding)
            release_block(*r.ahead, r.slot);
        r.holding = true;
    } else {
        // One slot, read into again: the kept bytes first move out of the way.
        std::memmove(data - unread, kept, unread);
        block = fill_block(r.ring, next);
    }
    r.buffer_offset += static_cast<std::int64_t>(r.begin);
    r.slot = next;
    r.buffer = data - unread;
    r.begin = 0;
    if (block.error) {
        r.failed = true;
        r.end = unread;
        return false;
    }
    if (block.got < r.ring.block_size)
        r.at_eof = true;
    // The kept bytes hold no LF; the scan starts over at the new ones, one
    // chunk before them because the scan steps to the next chunk first.
    r.end = unread + block.got;
    r.chunk = unread - 64;
    r.mask = 0;
    return true;
}

bool open_reader(DataReader& reader, std::FILE* file, std::size_t line_size,
                 std::size_t block_size) {
    reader = DataReader{};
    reader.ring.file = file;
    reader.ring.block_size = block_size > 0 ? block_size : 1;
    reader.line_size = line_size;
    reader.scan_plain = plain_run_scanner();
    return allocate_ring(reader, 1);
}

bool start_reading_ahead(DataReader& reader) {
    if (reader.end != 0 || reader.at_eof || reader.failed)
        return false;
    if (!allocate_ring(reader, read_ahead_slots))
        return false;
    reader.ahead = start_read_ahead(reader.ring);
    return reader.ahead != nullptr;
}

void stop_reading_ahead(DataReader& reader) {
    stop_read_ahead(reader.ahead);
    reader.ahead = nullptr;
    reader.holding = false;
}

void close_reader(DataReader& reader) {
    stop_reading_ahead(reader);
    std::free(reader.ring.blocks);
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
