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

// Bytes one read takes in a build: four times a block, so that a quarter as
// many calls copy the data in, and few enough that what one copied is still
// in the processor's cache when the scan gets to it.
constexpr std::size_t build_block_size = 4 * default_block_size;

// Reading ahead, the ring's slots, each taking this many blocks in one
// read: fewer, larger reads mean fewer hand-overs between the threads. A
// block of build_block_size or more is read alone.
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

// The scan's place in the buffer, kept in locals of scan_pieces so that it
// stays in registers across the caller's stores.
struct ScanCursor {
    const char* buffer;
    std::size_t end;
    std::int64_t buffer_offset;
    std::size_t line_size;
    std::size_t begin;        // the start of the current line
    std::size_t chunk;        // start of the 64 bytes that `mask` covers
    std::uint64_t mask;       // LFs of the chunk not yet handed out
    std::int64_t plain_lines; // counted in this buffer, not yet added to the reader's
};

inline ScanCursor cursor_of(const DataReader& r) {
    return {r.buffer, r.end, r.buffer_offset, r.line_size, r.begin, r.chunk, r.mask, 0};
}

// Whether a plain run may start at the chunk the cursor is at: plain lines
// are skipped, and the piece at `begin` does not begin with ":" unless it
// begins the chunk.
inline bool plain_run_may_start(const DataReader& r, const ScanCursor& c) {
    return r.skip_plain_lines && c.line_size >= 64 &&
           (!is_marked(c.buffer[c.begin]) || c.begin == c.chunk);
}

// Counts the plain lines from the cursor's chunk on with the reader's
// scanner, taking in key lines where it writes records; false where the
// record space filled and `on_full` asked to stop.
template <typename OnFull>
TARVEK_ALWAYS_INLINE inline bool run_plain_stretch(DataReader& r, ScanCursor& c, OnFull& on_full) {
    PlainRun run{c.chunk, c.begin, 0, c.plain_lines};
    if (r.records != nullptr) {
        r.records->buffer_offset = c.buffer_offset;
        r.scan_keyed(c.buffer, c.end, c.line_size, run, *r.records);
    } else {
        r.scan_plain(c.buffer, c.end, c.line_size, run);
    }
    c.chunk = run.chunk;
    c.begin = run.begin;
    c.mask = run.mask;
    c.plain_lines = run.lines;
    if (r.records == nullptr || !r.records->full)
        return true;
    r.records->full = false;
    return on_full();
}

// Steps to the next chunk that holds a LF not yet handed out, over plain
// runs where they may start; false, with no LF left, at the end of the
// buffer, or where `on_full` asked to stop (`stopped` then set).
template <typename OnFull>
TARVEK_ALWAYS_INLINE inline bool next_line_end(DataReader& r, ScanCursor& c, OnFull& on_full,
                                               bool& stopped) {
    while (c.mask == 0) {
        c.chunk += 64;
        if (c.chunk >= c.end)
            return false;
        if (plain_run_may_start(r, c)) {
            if (!run_plain_stretch(r, c, on_full)) {
                stopped = true;
                return false;
            }
            continue;
        }
        c.mask = line_end_mask(c.buffer + c.chunk) & first_bytes(c.end - c.chunk);
    }
    return true;
}

// The piece at the cursor's line start, of `length` characters.
inline void set_piece(const ScanCursor& c, std::size_t length, bool has_line_end, Piece& piece) {
    piece.offset = c.buffer_offset + static_cast<std::int64_t>(c.begin);
    piece.text = c.buffer + c.begin;
    piece.length = length;
    piece.has_line_end = has_line_end;
    piece.next = nullptr;
}

// Hands out the line that ends at the LF at `lf`: the pieces of line_size
// characters of a line longer than a read, its line end, CR LF or LF,
// counting as one of them, then the rest; plain ones are only counted while
// they are skipped. False when `on_piece` stopped the scan.
template <typename OnPiece>
TARVEK_ALWAYS_INLINE inline bool hand_out_line(DataReader& r, ScanCursor& c, std::size_t lf,
                                               OnPiece& on_piece, Piece& piece) {
    const std::size_t line_size = c.line_size;
    std::size_t at = lf - c.begin;
    while (at > line_size || (at == line_size && c.buffer[lf - 1] != '\r')) {
        if (r.skip_plain_lines && !is_marked(c.buffer[c.begin])) {
            ++c.plain_lines;
        } else {
            set_piece(c, line_size, false, piece);
            if (!on_piece(static_cast<const Piece&>(piece)))
                return false;
        }
        c.begin += line_size;
        at -= line_size;
    }
    if (r.skip_plain_lines && !is_marked(c.buffer[c.begin])) {
        ++c.plain_lines;
        c.begin = lf + 1;
        return true;
    }
    set_piece(c, at > 0 && c.buffer[lf - 1] == '\r' ? at - 1 : at, true, piece);
    c.begin = lf + 1;
    // Another LF in this chunk, or more than a read's worth of bytes in the
    // buffer: the next piece is there in full.
    if (c.mask != 0 || c.end - c.begin > line_size)
        piece.next = c.buffer + c.begin;
    return on_piece(static_cast<const Piece&>(piece));
}

// After the last LF of the buffer: the piece read_tail cuts, handed out or
// counted, or the next block read in. `status` is what the scan returns
// where false.
template <typename OnPiece>
inline bool go_past_buffer(DataReader& r, OnPiece& on_piece, Piece& piece, ReadStatus& status) {
    ReadStatus tail = read_tail(r, piece);
    if (tail == ReadStatus::piece) {
        if (r.skip_plain_lines && !is_marked(piece.text[0]))
            ++r.plain_lines;
        else if (!on_piece(static_cast<const Piece&>(piece))) {
            status = ReadStatus::piece;
            return false;
        }
        return true;
    }
    status = tail;
    return tail == ReadStatus::more;
}

// Hands every piece from the reader's position on to `on_piece`, a function
// of (const Piece&) returning false to stop. A piece's text stays valid until
// it returns. Returns end once the data is done, error on a read error, and
// piece when `on_piece` stopped the scan, which then cannot go on. Whenever
// the record space fills, `on_full` (returning false to stop) makes room.
template <typename OnPiece, typename OnFull>
ReadStatus scan_pieces(DataReader& r, OnPiece&& on_piece, OnFull&& on_full) {
    Piece piece;
    for (;;) {
        ScanCursor c = cursor_of(r);
        bool stopped = false;
        while (next_line_end(r, c, on_full, stopped)) {
            const std::size_t lf = c.chunk + static_cast<std::size_t>(lowest_bit(c.mask));
            c.mask &= c.mask - 1;
            if (!hand_out_line(r, c, lf, on_piece, piece)) {
                stopped = true;
                break;
            }
        }
        r.plain_lines += c.plain_lines;
        if (stopped)
            return ReadStatus::piece;
        r.begin = c.begin;
        r.chunk = c.end;
        r.mask = 0;
        ReadStatus status;
        if (!go_past_buffer(r, on_piece, piece, status))
            return status;
    }
}

template <typename OnPiece> ReadStatus scan_pieces(DataReader& r, OnPiece&& on_piece) {
    return scan_pieces(r, on_piece, [] { return true; });
}

} // namespace tarvek::detail

#endif
