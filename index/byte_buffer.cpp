/*
 * Keeps a realloc-grown block of which the first `size` bytes are in use. Appending gets its room
 * from reserve_more, which chooses the new capacity and leaves the reallocation to reserve_bytes.
 * Growth may move the block, so pointers into it must be taken again afterwards.
 */
#include "index/byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace tarvek::detail {

bool reserve_bytes(ByteBuffer& buffer, std::size_t capacity) {
    if (capacity <= buffer.capacity)
        return true;
    void* grown = std::realloc(buffer.bytes, capacity);
    if (grown == nullptr)
        return false;
    buffer.bytes = static_cast<char*>(grown);
    buffer.capacity = capacity;
    return true;
}

bool reserve_more(ByteBuffer& buffer, std::size_t more) {
    if (more > std::numeric_limits<std::size_t>::max() - buffer.size)
        return false;
    std::size_t needed = buffer.size + more;
    if (needed <= buffer.capacity)
        return true;
    std::size_t doubled = buffer.capacity > std::numeric_limits<std::size_t>::max() / 2
                              ? needed
                              : buffer.capacity * 2;
    std::size_t capacity = doubled > needed ? doubled : needed;
    if (capacity < 64)
        capacity = 64;
    // Where doubling is refused, the bare need may still fit: with capacity 1,000, size 990 and 20
    // more, 2,000 bytes are tried first, then 1,010.
    return reserve_bytes(buffer, capacity) || reserve_bytes(buffer, needed);
}

bool append_bytes(ByteBuffer& buffer, const char* bytes, std::size_t count) {
    if (!reserve_more(buffer, count))
        return false;
    if (count > 0)
        std::memcpy(buffer.bytes + buffer.size, bytes, count);
    buffer.size += count;
    return true;
}

void release_bytes(ByteBuffer& buffer) {
    std::free(buffer.bytes);
    buffer = ByteBuffer{};
}

} // namespace tarvek::detail
