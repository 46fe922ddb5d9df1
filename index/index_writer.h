// The buffered writer of an index. A key's record is written into the
// buffer as soon as its key line is read, with its offset left open; the
// data line that follows fills in the offset of every such pending record.
// The buffer goes to its sink in large writes, only ever with no record
// pending, so what reaches the sink is final; while it writes behind, a
// helper thread makes those writes (index/write_behind). A writer without a
// sink keeps every record in its buffer, which grows as they come.
#ifndef TARVEK_INDEX_WRITER_H
#define TARVEK_INDEX_WRITER_H

#include "index/byte_buffer.h"
#include "index/index_format.h"
#include "index/write_behind.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tarvek::detail {

struct IndexWriter {
    IndexSink sink = nullptr;
    void* context = nullptr;
    ByteBuffer buffer;
    std::size_t flush_size = 0; // buffered bytes that call for a write
    int offset_width = 0;
    std::size_t pending_start = 0; // where the first pending record begins
    std::size_t pending_count = 0;
    bool failed = false;
    WriteBehind* behind = nullptr; // the helper thread, while it writes behind
};

constexpr std::size_t default_flush_size = std::size_t{256} * 1024;

// A sink that writes to a stdio stream (the context).
bool write_to_file(void* file, const char* bytes, std::size_t count);

// False when memory for the buffer cannot be had. With a null `sink`, a
// full buffer grows instead of being handed on.
bool open_writer(IndexWriter& writer, IndexSink sink, void* context,
                 std::size_t flush_size = default_flush_size);

// Stops any writing behind and releases the buffer.
void close_writer(IndexWriter& writer);

// From now on full buffers go to the sink from a helper thread, with the
// same bytes in the same order; the sink is then called on that thread. False
// when the helper cannot be had: the writer then writes itself.
bool start_writing_behind(IndexWriter& writer);

// Waits until every buffer handed over has gone to the sink and ends the
// helper. False if this or any earlier write failed.
bool stop_writing_behind(IndexWriter& writer);

// Buffers the width byte that begins every index and fixes the width of the
// offsets that follow.
bool write_header(IndexWriter& writer, int offset_width);

// Hands the buffer to the sink, or, without one, makes the buffer larger.
// False if this or any earlier write failed, or memory cannot be had.
bool flush_buffer(IndexWriter& writer);

// For a writer without a sink: swaps its buffer with `other` and starts
// over, empty, writing into the whole of the buffer it took. False when
// memory for it cannot be had.
bool swap_buffer(IndexWriter& writer, ByteBuffer& other);

// Buffers the record of a key, its offset still open. `key` holds no line
// feed; with `padded`, the 16 bytes from `key` on are readable whatever its
// length. False when memory cannot be had.
inline bool add_pending_key(IndexWriter& writer, const char* key, std::size_t length,
                            bool padded = false) {
    ByteBuffer& b = writer.buffer;
    std::size_t room = record_room(length);
    if (b.capacity - b.size < room && !reserve_more(b, room))
        return false;
    if (writer.pending_count == 0)
        writer.pending_start = b.size;
    b.size += write_record(b.bytes + b.size, writer.offset_width, 0, key, length, padded);
    ++writer.pending_count;
    return true;
}

// Buffers the whole record of a key whose offset is known, with nothing
// pending; the 16 bytes from `key` on must be readable. False when memory
// cannot be had.
inline bool add_record(IndexWriter& writer, const char* key, std::size_t length,
                       std::int64_t data_offset) {
    ByteBuffer& b = writer.buffer;
    std::size_t room = record_room(length);
    if (b.capacity - b.size < room && !reserve_more(b, room))
        return false;
    b.size += write_record(b.bytes + b.size, writer.offset_width, data_offset, key, length);
    return true;
}

// Hands a full buffer to the sink, with nothing pending. False when a write
// of the buffer failed, now or before.
inline bool flush_if_full(IndexWriter& writer) {
    if (writer.buffer.size >= writer.flush_size)
        return flush_buffer(writer);
    return !writer.failed;
}

// Gives every pending record but the last `data_offset`; the last is the
// caller's. Returns the last record's start.
char* resolve_all_but_last(IndexWriter& writer, std::int64_t data_offset);

// Gives every pending record `data_offset`. False when a write of the buffer
// failed, now or before.
inline bool resolve_pending(IndexWriter& writer, std::int64_t data_offset) {
    char* last = writer.pending_count == 1 ? writer.buffer.bytes + writer.pending_start
                                           : resolve_all_but_last(writer, data_offset);
    encode_offset(last, writer.offset_width, data_offset);
    writer.pending_count = 0;
    return flush_if_full(writer);
}

// Steps through the pending records' keys: `position` starts at
// writer.pending_start. False after the last.
bool next_pending_key(const IndexWriter& writer, std::size_t& position, const char*& key,
                      std::size_t& length);

// Drops the pending records and hands the rest to the sink. False if this or
// any earlier write failed.
bool finish_writer(IndexWriter& writer);

} // namespace tarvek::detail

#endif
