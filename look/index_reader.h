// The reader of index files: it checks the width byte and every record as it
// goes, in one pass over large blocks, and hands the records out in order.
#ifndef TARVEK_INDEX_READER_H
#define TARVEK_INDEX_READER_H

#include "data/line_scan.h"
#include "index/byte_buffer.h"
#include "index/index_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvek::detail {

struct IndexRecord {
    std::int64_t number = 0;   // 1 for the first record
    std::int64_t position = 0; // byte offset of the record in the index file
    std::int64_t data_offset = 0;
    // The offset of the last earlier record whose offset differs from this
    // one's, 0 where there is none: in an index that a build wrote, the data
    // line that ended the previous entry.
    std::int64_t previous_offset = 0;
    const char* key = nullptr; // valid until the next read
    std::size_t key_length = 0;
};

enum class IndexFault {
    none,
    cannot_open, // system_error tells why
    cannot_read, // system_error tells why
    out_of_memory,
    empty,
    bad_width,
    cut_short, // the file ends inside a record
    bad_key,
    key_too_long,
    bad_offset,
};

// The longest key a build can write: a key line of the largest line size
// (32,767 characters) less its colon.
constexpr std::size_t max_key_length = 32766;

constexpr std::size_t default_index_block_size = std::size_t{256} * 1024;

struct IndexReader {
    std::FILE* file = nullptr;
    std::size_t block_size = default_index_block_size;
    std::string name;
    ByteBuffer buffer;
    std::size_t begin = 0;          // the next unread byte of `buffer`
    std::int64_t buffer_offset = 0; // file offset of buffer.bytes[0]
    bool at_eof = false;
    int offset_width = 0;
    std::int64_t data_size = -1; // offsets must lie below it, where known
    std::int64_t records = 0;
    std::int64_t last_offset = 0;     // of the last record handed out
    std::int64_t previous_offset = 0; // the last one before it that differs
    // With it set, the line feed that ends a record's key gives way to a NUL
    // in the buffer, so that the key is a C string; the reader is past it.
    bool terminate_keys = false;
    IndexFault fault = IndexFault::none;
    int system_error = 0; // errno, for cannot_open and cannot_read
    std::string error;    // "NAME: byte N: what is wrong", "NAME: reason"
    // The buffer as bit masks, bit i of word c for buffer byte 64 c + i: its
    // LFs (none past the bytes read) and its bytes that are not visible.
    // They cover the buffer's first `masked` bytes; a read of more drops them.
    std::vector<std::uint64_t> line_ends;
    std::vector<std::uint64_t> invisible;
    std::size_t masked = 0;
};

enum class IndexRead { record, end, error };

// Opens the index `name` and reads its width byte. With `data_size` of 0 or
// more, every offset must lie below it. False with `error` set when the file
// cannot be opened, is empty, or has a bad width byte.
bool open_index(IndexReader& reader, const char* name, std::int64_t data_size = -1);

// The same for an index already open as `file`, read in blocks of `block_size`
// bytes; the reader closes it.
bool open_index_stream(IndexReader& reader, std::FILE* file, const char* name,
                       std::int64_t data_size, std::size_t block_size = default_index_block_size);

// The next record, checked. `error` tells what is wrong with the file. A key
// longer than max_key_length is refused as soon as that many bytes without a
// line feed are read, so the buffer never grows past a block and one key.
IndexRead next_index_record(IndexReader& reader, IndexRecord& record);

// Reads on from the reader's position to the first record that `wanted(key,
// length)` accepts, checking every record on the way exactly as
// next_index_record does (the same errors at the same bytes): `record`, the
// end, or an error. The records are found a block at a time with the
// buffer's masks; a record they cannot settle (a fault, a key of 64 bytes or
// more, the end of the buffer) goes through next_index_record.
template <typename Wanted>
IndexRead find_index_record(IndexReader& reader, IndexRecord& record, Wanted&& wanted);

void close_index(IndexReader& reader);

// Where `key` breaks the rules of index keys (visible bytes, and at most one
// space, between two of them): the index of the bad byte, or `length` for an
// empty key; -1 when the key is sound.
std::ptrdiff_t key_fault(const char* key, std::size_t length);

namespace index_scan {

// Masks the buffer's bytes from `reader.masked` to its end; false with the
// reader's fault set when memory cannot be had.
bool mask_buffer(IndexReader& reader);

// The 64 bits of `masks` from buffer byte `at` on.
inline std::uint64_t bits_at(const std::uint64_t* masks, std::size_t at) {
    std::size_t word = at >> 6, shift = at & 63;
    std::uint64_t low = masks[word] >> shift;
    return shift == 0 ? low : low | masks[word + 1] << (64 - shift);
}

inline std::int64_t offset_at(const char* bytes, std::size_t width) {
    std::int64_t offset = 0;
    for (std::size_t i = width; i-- > 0;)
        offset = offset << 8 | static_cast<unsigned char>(bytes[i]);
    return offset;
}

// Whether a key whose bytes that are not visible are `bad` (bit i for byte
// i, `length` bytes) is sound: all visible, or one space between two words.
inline bool sound_key_bits(const char* key, std::size_t length, std::uint64_t bad) {
    if (bad == 0)
        return length > 0;
    if ((bad & (bad - 1)) != 0 || (bad & 1) != 0 || (bad >> (length - 1)) != 0)
        return false;
    return key[lowest_bit(bad)] == ' ';
}

} // namespace index_scan

template <typename Wanted>
IndexRead find_index_record(IndexReader& r, IndexRecord& record, Wanted&& wanted) {
    using namespace index_scan;
    if (r.fault != IndexFault::none)
        return IndexRead::error;
    const std::size_t width = static_cast<std::size_t>(r.offset_width);
    for (;;) {
        if (r.masked != r.buffer.size && !mask_buffer(r))
            return IndexRead::error;
        const char* bytes = r.buffer.bytes;
        const std::uint64_t* line_ends = r.line_ends.data();
        const std::uint64_t* invisible = r.invisible.data();
        const std::size_t size = r.buffer.size;
        // Offsets are 32-bit signed, and lie below the data's size where known.
        const std::int64_t limit =
            r.data_size >= 0 && r.data_size <= max_data_size ? r.data_size : max_data_size + 1;
        std::size_t at = r.begin;
        std::int64_t records = r.records, last = r.last_offset, previous = r.previous_offset;
        while (at + width < size) {
            // The key ends at the first LF after the offset bytes.
            const char* key = bytes + at + width;
            std::uint64_t lf = bits_at(line_ends, at + width);
            if (lf == 0)
                break;
            auto length = static_cast<std::size_t>(lowest_bit(lf));
            if (!sound_key_bits(key, length, bits_at(invisible, at + width) & first_bytes(length)))
                break;
            std::int64_t offset = offset_at(bytes + at, width);
            if (offset >= limit)
                break;
            ++records;
            if (offset != last) {
                previous = last;
                last = offset;
            }
            std::size_t start = at;
            at += width + length + 1;
            if (wanted(key, length)) {
                r.begin = at;
                r.records = records;
                r.last_offset = last;
                r.previous_offset = previous;
                record.number = records;
                record.position = r.buffer_offset + static_cast<std::int64_t>(start);
                record.data_offset = offset;
                record.previous_offset = previous;
                record.key = key;
                record.key_length = length;
                if (r.terminate_keys)
                    r.buffer.bytes[at - 1] = '\0';
                return IndexRead::record;
            }
        }
        r.begin = at;
        r.records = records;
        r.last_offset = last;
        r.previous_offset = previous;
        // One record the masks cannot settle, read and checked alone.
        IndexRead read = next_index_record(r, record);
        if (read != IndexRead::record || wanted(record.key, record.key_length))
            return read;
    }
}

} // namespace tarvek::detail

#endif
