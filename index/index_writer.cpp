#include "index/index_writer.h"

#include "index/index_format.h"

#include <cstdlib>
#include <cstring>

namespace {

bool put_bytes(IndexWriter& w, const char* bytes, std::size_t count) {
    if (count > w.capacity - w.used) {
        if (!flush_writer(w))
            return false;
        if (count > w.capacity) {
            if (!w.sink(w.context, bytes, count))
                w.failed = true;
            return !w.failed;
        }
    }
    std::memcpy(w.buffer + w.used, bytes, count);
    w.used += count;
    return true;
}

} // namespace

bool write_to_file(void* file, const char* bytes, std::size_t count) {
    return std::fwrite(bytes, 1, count, static_cast<std::FILE*>(file)) == count;
}

bool open_writer(IndexWriter& writer, IndexSink sink, void* context, std::size_t capacity) {
    writer = IndexWriter{};
    writer.sink = sink;
    writer.context = context;
    writer.capacity = capacity > 0 ? capacity : 1;
    writer.buffer = static_cast<char*>(std::malloc(writer.capacity));
    return writer.buffer != nullptr;
}

bool write_header(IndexWriter& writer, int offset_width) {
    writer.offset_width = offset_width;
    char width = static_cast<char>(offset_width);
    return put_bytes(writer, &width, 1);
}

bool write_record(IndexWriter& writer, std::int64_t data_offset, const char* key,
                  std::size_t length) {
    auto width = static_cast<std::size_t>(writer.offset_width);
    std::size_t record = width + length + 1;
    if (writer.failed || (record > writer.capacity - writer.used && !flush_writer(writer)))
        return false;
    if (record <= writer.capacity - writer.used) {
        auto* out = reinterpret_cast<unsigned char*>(writer.buffer + writer.used);
        encode_offset(out, writer.offset_width, data_offset);
        std::memcpy(out + width, key, length);
        out[width + length] = '\n';
        writer.used += record;
        return true;
    }
    // A record larger than the whole buffer goes out in parts.
    unsigned char offset[4];
    encode_offset(offset, writer.offset_width, data_offset);
    return put_bytes(writer, reinterpret_cast<const char*>(offset), width) &&
           put_bytes(writer, key, length) && put_bytes(writer, "\n", 1);
}

bool flush_writer(IndexWriter& writer) {
    if (writer.failed)
        return false;
    if (writer.used > 0 && !writer.sink(writer.context, writer.buffer, writer.used))
        writer.failed = true;
    writer.used = 0;
    return !writer.failed;
}

void close_writer(IndexWriter& writer) {
    std::free(writer.buffer);
    writer.buffer = nullptr;
}
