// A growable run of bytes whose growth reports failure instead of throwing,
// so that a run out of memory can end with its own message.
#ifndef TARVEK_BYTE_BUFFER_H
#define TARVEK_BYTE_BUFFER_H

#include <cstddef>

namespace tarvek::detail {

struct ByteBuffer {
    char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

// Makes room for at least `capacity` bytes; false when memory cannot be had
// (the buffer is then unchanged).
bool reserve_bytes(ByteBuffer& buffer, std::size_t capacity);

// Makes room for `more` bytes past the current size, growing by doubling;
// false when memory cannot be had.
bool reserve_more(ByteBuffer& buffer, std::size_t more);

// Appends `count` bytes; false when memory cannot be had.
bool append_bytes(ByteBuffer& buffer, const char* bytes, std::size_t count);

void release_bytes(ByteBuffer& buffer);

} // namespace tarvek::detail

#endif
