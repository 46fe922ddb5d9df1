// The buffered writer of an index: the header byte and the records gather in
// one buffer that goes to its sink in large writes.
#ifndef TARVEK_INDEX_WRITER_H
#define TARVEK_INDEX_WRITER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Takes `count` bytes; false when they could not all be stored.
using IndexSink = bool (*)(void* context, const char* bytes, std::size_t count);

struct IndexWriter {
    IndexSink sink = nullptr;
    void* context = nullptr;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t used = 0;
    int offset_width = 0;
    bool failed = false;
};

constexpr std::size_t default_write_size = 256 * 1024;

// A sink that writes to a stdio stream (the context).
bool write_to_file(void* file, const char* bytes, std::size_t count);

// False when memory for the buffer cannot be had.
bool open_writer(IndexWriter& writer, IndexSink sink, void* context,
                 std::size_t capacity = default_write_size);

// Writes the width byte that begins every index and fixes the width of the
// offsets that follow.
bool write_header(IndexWriter& writer, int offset_width);

// Writes one record: `data_offset` in the writer's width, then the `length`
// bytes of `key` and a line feed. `key` holds no line feed of its own.
bool write_record(IndexWriter& writer, std::int64_t data_offset, const char* key,
                  std::size_t length);

// Hands what is buffered to the sink. False if this or any earlier write failed.
bool flush_writer(IndexWriter& writer);

void close_writer(IndexWriter& writer);

#endif
