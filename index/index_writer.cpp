/*
 * Collects the index in one buffer and hands it on in large runs. Records still waiting for their
 * data offset lie at the buffer's end, from `pending_start` on; resolve_all_but_last fills in
 * offsets, and finish_writer cuts off whatever is still pending before the last flush. With a
 * sink, a flush empties the buffer, directly or through the helper behind; without one, it doubles
 * the buffer and keeps the records. Once `failed` is set, flushes are refused until the writer is
 * reopened or its buffer swapped.
 */
#include "index/index_writer.h"

#include "index/index_format.h"

#include <cstring>

namespace tarvek::detail {

namespace {

// A full buffer and then the records that may still come before it is
// handed on: one of the longest key, and those of the reader's 64 bytes (at
// most one a byte), each with the room of the wider of the two writers.
std::size_t room_past_full() {
    // The longest key needs 4 + 32,766 + 1 = 32,771 bytes and each of the 64 short records 4 + 32
    // + 1 = 37, which makes 35,139 bytes past `flush_size`.
    return wide_record_room(max_key_length) + 64 * wide_record_room(0);
}

std::size_t buffer_capacity(const IndexWriter& writer) {
    return writer.flush_size + room_past_full();
}

// A writer without a sink: its buffer twice as large, the records kept.
bool grow_buffer(IndexWriter& w) {
    w.flush_size *= 2;
    w.failed = !reserve_bytes(w.buffer, buffer_capacity(w));
    return !w.failed;
}

} // namespace

bool flush_buffer(IndexWriter& w) {
    if (w.failed)
        return false;
    if (w.sink == nullptr)
        return grow_buffer(w);
    if (w.buffer.size > 0) {
        bool written = w.behind != nullptr ? write_behind(*w.behind, w.buffer)
                                           : w.sink(w.context, w.buffer.bytes, w.buffer.size);
        w.failed = !written;
    }
    w.buffer.size = 0;
    return !w.failed;
}

bool swap_buffer(IndexWriter& writer, ByteBuffer& other) {
    ByteBuffer taken = other;
    // `other` leaves with the records and their size; of what it brought, only the memory is used
    // again.
    other = writer.buffer;
    writer.buffer = taken;
    writer.buffer.size = 0;
    writer.pending_count = 0;
    writer.pending_start = 0;
    writer.failed = false;
    // A larger buffer raises `flush_size` to use its whole capacity, less the room that must stay
    // free past a full buffer.
    if (writer.buffer.capacity > buffer_capacity(writer))
        writer.flush_size = writer.buffer.capacity - room_past_full();
    return reserve_bytes(writer.buffer, buffer_capacity(writer));
}

bool start_writing_behind(IndexWriter& writer) {
    if (writer.behind == nullptr)
        writer.behind = start_write_behind(writer.sink, writer.context, buffer_capacity(writer));
    return writer.behind != nullptr;
}

bool stop_writing_behind(IndexWriter& writer) {
    if (!finish_write_behind(writer.behind))
        writer.failed = true;
    writer.behind = nullptr;
    return !writer.failed;
}

bool write_to_file(void* file, const char* bytes, std::size_t count) {
    return std::fwrite(bytes, 1, count, static_cast<std::FILE*>(file)) == count;
}

bool open_writer(IndexWriter& writer, IndexSink sink, void* context, std::size_t flush_size) {
    writer = IndexWriter{};
    writer.sink = sink;
    writer.context = context;
    writer.flush_size = flush_size > 0 ? flush_size : 1;
    return reserve_bytes(writer.buffer, buffer_capacity(writer));
}

void close_writer(IndexWriter& writer) {
    stop_writing_behind(writer);
    release_bytes(writer.buffer);
}

bool write_header(IndexWriter& writer, int offset_width) {
    writer.offset_width = offset_width;
    char width = static_cast<char>(offset_width);
    return append_bytes(writer.buffer, &width, 1);
}

char* resolve_all_but_last(IndexWriter& writer, std::int64_t data_offset) {
    char* record = writer.buffer.bytes + writer.pending_start;
    const char* end = writer.buffer.bytes + writer.buffer.size;
    // Counting from 1 leaves the last record out: with three pending, two get the offset and the
    // start of the third is returned.
    for (std::size_t i = 1; i < writer.pending_count; ++i) {
        encode_offset(record, writer.offset_width, data_offset);
        char* key = record_key(record, writer.offset_width);
        record = static_cast<char*>(std::memchr(key, record_end, end - key)) + 1;
    }
    return record;
}

bool next_pending_key(const IndexWriter& writer, std::size_t& position, const char*& key,
                      std::size_t& length) {
    // Each call moves `position` past one record, so repeated calls walk the pending keys. This
    // has to happen before finish_writer, which sets the count to zero.
    if (writer.pending_count == 0 || position >= writer.buffer.size)
        return false;
    key = record_key(writer.buffer.bytes + position, writer.offset_width);
    auto* line_end = static_cast<const char*>(
        std::memchr(key, record_end, writer.buffer.bytes + writer.buffer.size - key));
    length = static_cast<std::size_t>(line_end - key);
    position = static_cast<std::size_t>(line_end + 1 - writer.buffer.bytes);
    return true;
}

bool finish_writer(IndexWriter& writer) {
    if (writer.pending_count > 0)
        writer.buffer.size = writer.pending_start;
    writer.pending_count = 0;
    return flush_buffer(writer);
}

} // namespace tarvek::detail
