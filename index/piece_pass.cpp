#include "index/piece_pass.h"

#include "data/key_line.h"
#include "index/index_format.h"
#include "index/keyed_scan.h"

namespace tarvek::detail {

namespace {

// Data lines matter only while keys wait for one; until then the reader just
// counts them, and writes the records of the keys whose data line follows at
// once straight into the writer's buffer (the record space). Looking for the
// first data line, every line is looked at until then.
struct PiecePass {
    DataReader& reader;
    IndexWriter& writer;
    // The width was chosen from the size at the start; a file that grew since
    // may hold offsets it cannot store.
    std::int64_t max_offset = 0;
    FirstDataLine* first = nullptr; // where the first data line is wanted
    bool seek_first = false;        // until it is found
    PassStatus status = PassStatus::done;
    // What the handler wrote; the reader counts what it takes in itself.
    std::int64_t lines_read = 0;
    std::int64_t keys_written = 0;
    std::int64_t entries_written = 0;
    RecordSpace space{};
    // Where the density of key lines was last judged, and the records then.
    std::int64_t judged_from = 0;
    std::int64_t records_before = 0;
};

// While the reader writes records, the writer's buffer is theirs between
// pieces: lent before the reader goes on, taken back before the pass writes.
void lend_buffer(PiecePass& p) {
    p.space.out = p.writer.buffer.bytes + p.writer.buffer.size;
    p.space.stop = p.writer.buffer.bytes + p.writer.flush_size;
}

void take_buffer_back(PiecePass& p) {
    p.writer.buffer.size = static_cast<std::size_t>(p.space.out - p.writer.buffer.bytes);
}

// The reader takes in key lines itself where they are many; where they are
// few, handing their pieces out costs less. Judged anew after every 64 KiB
// with a piece handed out.
void judge_key_lines(PiecePass& p, std::int64_t offset) {
    const std::int64_t judged_bytes = std::int64_t{64} * 1024, many_keys = 128;
    if (offset - p.judged_from < judged_bytes)
        return;
    std::int64_t records = p.keys_written + p.space.records;
    bool many = (records - p.records_before) * judged_bytes >= many_keys * (offset - p.judged_from);
    bool lent = many || p.reader.line_size >= block_line_size;
    if (lent && p.reader.records == nullptr)
        lend_buffer(p);
    p.reader.records = lent ? &p.space : nullptr;
    p.space.dense = many;
    p.judged_from = offset;
    p.records_before = records;
}

void found_first(PiecePass& p, std::int64_t offset, bool keys_waited) {
    p.seek_first = false;
    p.first->found = true;
    p.first->offset = offset;
    p.first->keys_waited = keys_waited;
}

// Every waiting key gets `offset`, the position of one entry's data.
inline TARVEK_ALWAYS_INLINE bool give_waiting_keys(PiecePass& p, std::int64_t offset) {
    ++p.entries_written;
    p.keys_written += static_cast<std::int64_t>(p.writer.pending_count);
    p.reader.skip_plain_lines = true;
    if (resolve_pending(p.writer, offset))
        return true;
    p.status = PassStatus::write_error;
    return false;
}

inline TARVEK_ALWAYS_INLINE bool on_data_line(PiecePass& p, const Piece& piece) {
    if (p.writer.pending_count == 0) {
        if (p.seek_first) {
            found_first(p, piece.offset, false);
            p.reader.skip_plain_lines = true;
        }
        return true;
    }
    if (piece.offset > p.max_offset) {
        p.status = PassStatus::offset_too_large;
        return false;
    }
    if (p.seek_first)
        found_first(p, piece.offset, true);
    return give_waiting_keys(p, piece.offset);
}

// A key with no other key waiting, whose data line is known: its record is
// written whole.
inline TARVEK_ALWAYS_INLINE bool write_whole_record(PiecePass& p, const char* key,
                                                    std::size_t length, std::int64_t offset) {
    if (!add_record(p.writer, key, length, offset)) {
        p.status = PassStatus::out_of_memory;
        return false;
    }
    ++p.entries_written;
    ++p.keys_written;
    p.reader.skip_plain_lines = true;
    if (flush_if_full(p.writer))
        return true;
    p.status = PassStatus::write_error;
    return false;
}

inline TARVEK_ALWAYS_INLINE bool on_key_line(PiecePass& p, const Piece& piece) {
    const char* key = line_key(piece.text);
    std::size_t length = key_length_padded(piece.text, piece.length);
    // Where the next line is a data line already in the buffer, this key and
    // those waiting get its position now, and that line is merely counted.
    std::int64_t next_offset = p.max_offset + 1;
    if (piece.next != nullptr && !is_marked(*piece.next))
        next_offset = piece.offset + (piece.next - piece.text);
    const bool data_follows = next_offset <= p.max_offset;
    if (p.seek_first && data_follows)
        found_first(p, next_offset, true);
    if (data_follows && p.writer.pending_count == 0)
        return write_whole_record(p, key, length, next_offset);
    if (!add_pending_key(p.writer, key, length, true)) {
        p.status = PassStatus::out_of_memory;
        return false;
    }
    if (data_follows)
        return give_waiting_keys(p, next_offset);
    p.reader.skip_plain_lines = false;
    return true;
}

// The body of the reader's loop: it must not become a call of its own.
inline TARVEK_ALWAYS_INLINE bool on_piece(PiecePass& p, const Piece& piece) {
    bool lent = p.reader.records != nullptr;
    if (lent)
        take_buffer_back(p);
    ++p.lines_read;
    bool go_on = true;
    switch (classify_line(piece.text, piece.length)) {
    case LineKind::data:
        go_on = on_data_line(p, piece);
        break;
    case LineKind::key:
        go_on = on_key_line(p, piece);
        break;
    case LineKind::ignored:
        break;
    }
    if (lent)
        lend_buffer(p);
    judge_key_lines(p, piece.offset);
    return go_on;
}

// The record space is full: its records go to the sink.
bool make_room(PiecePass& p) {
    take_buffer_back(p);
    bool written = flush_if_full(p.writer);
    lend_buffer(p);
    if (!written)
        p.status = PassStatus::write_error;
    return written;
}

} // namespace

PassStatus run_piece_pass(DataReader& reader, IndexWriter& writer, PassCounts& counts,
                          FirstDataLine* first) {
    PiecePass p{reader, writer, max_offset_for(writer.offset_width), first, first != nullptr};
    p.space.width = writer.offset_width;
    p.space.max_offset = p.max_offset;
    // The density of key lines is judged from where this reader starts: a
    // segment's reader starts inside the file.
    p.judged_from = reader.buffer_offset + static_cast<std::int64_t>(reader.begin);
    const std::int64_t plain_before = reader.plain_lines;
    reader.skip_plain_lines = !p.seek_first;
    lend_buffer(p);
    reader.records = &p.space;
    if (reader.scan_keyed == nullptr)
        reader.scan_keyed = keyed_run_scanner();
    ReadStatus read = scan_pieces(
        reader, [&p](const Piece& piece) TARVEK_ALWAYS_INLINE { return on_piece(p, piece); },
        [&p] { return make_room(p); });
    if (reader.records != nullptr)
        take_buffer_back(p);
    reader.records = nullptr;

    counts.lines_read += p.lines_read + (reader.plain_lines - plain_before);
    counts.keys_written += p.keys_written + p.space.records;
    counts.entries_written += p.entries_written + p.space.entries;
    if (read == ReadStatus::error)
        return PassStatus::read_error;
    return p.status;
}

} // namespace tarvek::detail
