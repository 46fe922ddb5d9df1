// The block reader of a data file. It reads the file in large binary blocks
// into a ring of buffers and hands out its lines as the DOS text rules make
// them: a CR right before a LF is part of the one line end, a Ctrl-Z as the
// file's very last byte is not data, and no read takes more than `line_size`
// characters, so a longer line comes out in pieces. Positions are byte
// offsets on disk.
//
// Line ends are found 64 bytes at a time as a bit mask; a line then costs a
// count-trailing-zeros and a few comparisons, and the pieces of a long line
// are cut by arithmetic from its length, never by reading it again.
//
// On demand, the unfinished line a block ended with moves to the front of the
// one buffer and the next block is read in after it. Reading ahead, a helper
// thread fills a ring of blocks in turn (index/read_ahead), each with room
// before it for that line; either way a line is in one piece of memory.
#ifndef TARVEK_DATA_READER_H
#define TARVEK_DATA_READER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "data/key_line.h"
#include "data/line_scan.h"
#include "data/read_ahead.h"

namespace tarvek::detail {

// Bytes one read takes on demand: small enough that the block and the
// index buffer stay in the processor's cache while one thread does both.
constexpr std::size_t default_block_size = std::size_t{64} * 1024;

// Reading ahead, the ring's slots, each taking this many blocks in one
// read: fewer, larger reads mean fewer hand-overs between the threads.
constexpr std::size_t read_ahead_slots = 8;
constexpr std::size_t read_ahead_blocks = 4;

struct DataReader {
    std::FILE* file = nullptr;
    char* buffer = nullptr;   // the kept bytes of a line, then the last block read
    std::size_t capacity = 0; // on demand: the bytes of `buffer` that reads may fill
    std::size_t block_size = 0;
    std::size_t line_size = 0;
    std::size_t begin = 0;          // the next unread byte
    std::size_t end = 0;            // one past the last byte read
    std::size_t chunk = 0;          // start of the 64 bytes that `mask` covers
    std::uint64_t mask = 0;         // LFs of the chunk not yet handed out
    std::int64_t buffer_offset = 0; // file offset of buffer[0]
    bool at_eof = false;
    bool failed = false;
    // While set, a piece that does not begin with ":" is only counted in
    // plain_lines, never handed out.
    bool skip_plain_lines = false;
    std::int64_t plain_lines = 0;
    PlainRunScanner scan_plain = nullptr;
    // Where set while plain lines are skipped, key lines that need no look
    // of their own are taken in by scan_keyed, which writes their records
    // here; the caller gives both and keeps the space ready between pieces.
    RecordSpace* records = nullptr;
    KeyedRunScanner scan_keyed = nullptr;
    // Reading ahead: `buffer` lies in slot `slot` of `ring`, which the
    // helper thread fills; `holding` once that slot has been taken from it.
    ReadAhead* ahead = nullptr;
    BlockRing ring;
    std::size_t slot = 0;
    bool holding = false;
    // Reading a range with positioned reads (data/segment_read): the file
    // open as `fd`, the next byte to read, and where the range ends (the
    // end of the file where negative). `file_ended` once the file ended
    // before the range did.
    int fd = -1;
    std::int64_t read_at = 0;
    std::int64_t read_end = -1;
    bool file_ended = false;
    int reason = 0; // errno of a failed positioned read
};

// One read of the data file: a whole line, or one piece of a longer one.
struct Piece {
    std::int64_t offset = 0;    // position of its first byte on disk
    const char* text = nullptr; // in the reader's buffer, which may be read 64 bytes past it

    std::size_t length = 0; // its characters before the line end
    bool has_line_end = false;
    // Where a piece with a line end is followed by one that can be handed
    // out without another read: its first byte. Null otherwise.
    const char* next = nullptr;
};

enum class ReadStatus { piece, end, error, more };

// Prepares to read `file` from its current position, taken as offset 0, in
// reads of `block_size` bytes, on demand. False when memory for the buffer
// cannot be had.
bool open_reader(DataReader& reader, std::FILE* file, std::size_t line_size,
                 std::size_t block_size = default_block_size);

// From now on a helper thread reads ahead into a ring of blocks, each of
// read_ahead_blocks blocks; the pieces are the same. Only before the first read. False when the
// ring or the thread cannot be had: the reader then goes on reading on demand.
bool start_reading_ahead(DataReader& reader);

// Ends the reading ahead: the helper thread has ended when this returns. The
// reader cannot read on after it, but for what it holds.
void stop_reading_ahead(DataReader& reader);

// Stops any reading ahead and releases the buffers; the file stays open.
void close_reader(DataReader& reader);

// Sets `reader` back to what open_reader made of it, keeping its file, its
// buffer, its sizes and its scanners, so that it reads afresh from the
// place its caller then gives it without taking memory again. The reader
// must not read ahead.
void restart_keeping_buffer(DataReader& reader);

// Past the last LF read so far: a piece of a line longer than the buffer
// holds, the last line of the data, or more data read (more).
ReadStatus read_tail(DataReader& reader, Piece& piece);

// Hands every piece from the reader's position on to `on_piece`, a function
// of (const Piece&) returning false to stop. A piece's text stays valid until
// it returns. Returns end once the data is done, error on a read error, and
// piece when `on_piece` stopped the scan, which then cannot go on. Whenever
// the record space fills, `on_full` (returning false to stop) makes room.
//
// The scan state lives in locals so that it stays in registers across the
// caller's stores.
template <typename OnPiece, typename OnFull>
ReadStatus scan_pieces(DataReader& r, OnPiece&& on_piece, OnFull&& on_full) {
    const std::size_t line_size = r.line_size;
    Piece piece;
    for (;;) {
        const char* buffer = r.buffer;
        const std::size_t end = r.end;
        const std::int64_t buffer_offset = r.buffer_offset;
        std::size_t begin = r.begin;
        std::size_t chunk = r.chunk;
        std::uint64_t mask = r.mask;
        std::int64_t plain_lines = 0;
        for (;;) {
            while (mask == 0) {
                chunk += 64;
                if (chunk >= end)
                    break;
                if (r.skip_plain_lines && line_size >= 64 &&
                    (!is_marked(buffer[begin]) || begin == chunk)) {
                    PlainRun run{chunk, begin, 0, plain_lines};
                    if (r.records != nullptr) {
                        r.records->buffer_offset = buffer_offset;
                        r.scan_keyed(buffer, end, line_size, run, *r.records);
                    } else {
                        r.scan_plain(buffer, end, line_size, run);
                    }
                    chunk = run.chunk;
                    begin = run.begin;
                    mask = run.mask;
                    plain_lines = run.lines;
                    if (r.records != nullptr && r.records->full) {
                        r.records->full = false;
                        if (!on_full()) {
                            r.plain_lines += plain_lines;
                            return ReadStatus::piece;
                        }
                    }
                    continue;
                }
                mask = line_end_mask(buffer + chunk) & first_bytes(end - chunk);
            }
            if (mask == 0)
                break;
            const std::size_t lf = chunk + static_cast<std::size_t>(lowest_bit(mask));
            mask &= mask - 1;
            std::size_t at = lf - begin;
            // A line longer than a read comes out in pieces of line_size
            // characters; its line end, CR LF or LF, counts as one of them.
            while (at > line_size || (at == line_size && buffer[lf - 1] != '\r')) {
                if (r.skip_plain_lines && !is_marked(buffer[begin])) {
                    ++plain_lines;
                    begin += line_size;
                    at -= line_size;
                    continue;
                }
                piece.offset = buffer_offset + static_cast<std::int64_t>(begin);
                piece.text = buffer + begin;
                piece.length = line_size;
                piece.has_line_end = false;
                piece.next = nullptr;
                if (!on_piece(static_cast<const Piece&>(piece))) {
                    r.plain_lines += plain_lines;
                    return ReadStatus::piece;
                }
                begin += line_size;
                at -= line_size;
            }
            // The rest of the line, or all of a short one.
            if (r.skip_plain_lines && !is_marked(buffer[begin])) {
                ++plain_lines;
                begin = lf + 1;
                continue;
            }
            piece.offset = buffer_offset + static_cast<std::int64_t>(begin);
            piece.text = buffer + begin;
            piece.length = at > 0 && buffer[lf - 1] == '\r' ? at - 1 : at;
            piece.has_line_end = true;
            begin = lf + 1;
            // Another LF in this chunk, or more than a read's worth of bytes
            // in the buffer: the next piece is there in full.
            piece.next = mask != 0 || end - begin > line_size ? buffer + begin : nullptr;
            if (!on_piece(static_cast<const Piece&>(piece))) {
                r.plain_lines += plain_lines;
                return ReadStatus::piece;
            }
        }
        r.plain_lines += plain_lines;
        r.begin = begin;
        r.chunk = end;
        r.mask = 0;
        ReadStatus tail = read_tail(r, piece);
        if (tail == ReadStatus::piece) {
            if (r.skip_plain_lines && !is_marked(piece.text[0]))
                ++r.plain_lines;
            else if (!on_piece(static_cast<const Piece&>(piece)))
                return ReadStatus::piece;
        } else if (tail != ReadStatus::more) {
            return tail;
        }
    }
}

template <typename OnPiece> ReadStatus scan_pieces(DataReader& r, OnPiece&& on_piece) {
    return scan_pieces(r, on_piece, [] { return true; });
}

} // namespace tarvek::detail

#endif
