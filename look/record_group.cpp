#include "look/record_group.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <cerrno>
#include <unistd.h>
#endif

namespace tarvek::detail {

namespace {

// Reads `count` bytes of the index at `at` into `out`, without moving the
// reader's place; fewer at the end of the file, none when it cannot be read.
std::size_t read_at(IndexReader& index, std::int64_t at, char* out, std::size_t count) {
#ifdef _WIN32
    std::int64_t kept = _ftelli64(index.file);
    if (kept < 0 || _fseeki64(index.file, at, SEEK_SET) != 0)
        return 0;
    std::size_t got = std::fread(out, 1, count, index.file);
    std::clearerr(index.file);
    if (_fseeki64(index.file, kept, SEEK_SET) != 0)
        index.at_eof = true; // nothing more can be read where the reader was
    return got;
#else
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = pread(fileno(index.file), out + got, count - got,
                          static_cast<off_t>(at + static_cast<std::int64_t>(got)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
#endif
}

enum class Counted { done, need_more, not_found };

// Counts in `bytes`, which hold the index from the record's position on,
// the later records of its key and offset. `complete` when the bytes run to
// the end of the index. A NUL ends a key as a line feed does: the reader
// puts one in place of the line feed of each key it hands out.
Counted count_in(const char* bytes, std::size_t size, bool complete, int width,
                 const IndexRecord& record, std::size_t& count) {
    auto w = static_cast<std::size_t>(width);
    std::size_t at = 0;
    count = 0;
    for (bool first = true;; first = false) {
        if (size - at < w)
            return complete ? (first ? Counted::not_found : Counted::done) : Counted::need_more;
        std::int64_t offset = 0;
        for (std::size_t i = w; i-- > 0;)
            offset = offset << 8 | static_cast<unsigned char>(bytes[at + i]);
        if (offset != record.data_offset)
            return first ? Counted::not_found : Counted::done;
        const char* key = bytes + at + w;
        std::size_t left = size - at - w, length = 0;
        while (length < left && key[length] != '\n' && key[length] != '\0')
            ++length;
        if (length == left)
            return complete ? (first ? Counted::not_found : Counted::done) : Counted::need_more;
        bool same = length == record.key_length && std::memcmp(key, record.key, length) == 0;
        if (first && !same)
            return Counted::not_found;
        if (!first && same)
            ++count;
        at += w + length + 1;
    }
}

// Counts from `bytes`, which hold the index from file offset `start` on, if
// they hold the record's group; false when they do not.
bool count_from(const char* bytes, std::size_t size, std::int64_t start, bool to_end, int width,
                const IndexRecord& record, std::size_t& count) {
    if (bytes == nullptr || record.position < start ||
        record.position - start >= static_cast<std::int64_t>(size))
        return false;
    auto at = static_cast<std::size_t>(record.position - start);
    Counted counted = count_in(bytes + at, size - at, to_end, width, record, count);
    if (counted == Counted::need_more)
        return false;
    if (counted == Counted::not_found)
        count = 0;
    return true;
}

} // namespace

std::size_t later_records_of_key(IndexReader& index, GroupBlock& block, const IndexRecord& record) {
    if (index.file == nullptr || index.offset_width == 0 || record.position < 1)
        return 0;
    std::size_t count = 0;
    // Most often the record was just read and its group is still in the
    // reader's buffer, or in the block read for a record near it.
    if (count_from(index.buffer.bytes, index.buffer.size, index.buffer_offset, index.at_eof,
                   index.offset_width, record, count) ||
        count_from(block.bytes.data(), block.bytes.size(), block.start, block.to_end,
                   index.offset_width, record, count))
        return count;
    std::size_t want = std::size_t{4} * 1024 + 2 * record.key_length;
    for (;;) {
        block.bytes.assign(want, '\0');
        std::size_t got = read_at(index, record.position, &block.bytes[0], want);
        block.bytes.resize(got);
        block.start = record.position;
        block.to_end = got < want;
        if (count_from(block.bytes.data(), got, block.start, block.to_end, index.offset_width,
                       record, count) ||
            block.to_end)
            return count;
        if (want > (std::size_t{64} << 20))
            return count; // a group larger than any entry's keys
        want *= 2;
    }
}

} // namespace tarvek::detail
