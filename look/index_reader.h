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
#include <cstring>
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
    not_regular, // a pipe, a device or a socket, refused unread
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

constexpr std::size_t default_index_block_size = std::size_t{64} * 1024;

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

// The same for a width known when compiling, in one load where the processor
// keeps its lowest byte first; the four bytes at `bytes` must be readable.
template <std::size_t Width> inline std::int64_t offset_of(const char* bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return static_cast<std::int64_t>(Width == 4 ? word : word & ((1u << (8 * Width)) - 1));
#else
    return offset_at(bytes, Width);
#endif
}

// Whether a key whose bytes that are not visible are `bad` (bit i for byte
// i, `length` bytes, fewer than 64) is sound: all visible, or one space
// between two words. Without branches: most keys pass, a few of them with a
// space.
inline bool sound_key_bits(const char* key, std::size_t length, std::uint64_t bad) {
    const std::uint64_t inner = (((std::uint64_t{1} << length) - 1) >> 1) & ~std::uint64_t{1};
    const bool one_inner = ((bad & ~inner) | (bad & (bad - 1))) == 0;
    const bool space = key[lowest_bit(bad | std::uint64_t{1} << 63)] == ' ';
    return (length > 0) & one_inner & ((bad == 0) | space);
}

// The records of the buffer from the reader's position with offsets of
// `Width` bytes, as far as the masks settle them: true with `record` at the
// first that `wanted` accepts, false at one they cannot settle. The LFs are
// taken in order from the masks: one among a record's offset bytes is passed
// over, the next one ends its key.
template <std::size_t Width, typename Wanted>
bool scan_records(IndexReader& r, IndexRecord& record, Wanted& wanted) {
    const char* bytes = r.buffer.bytes;
    const std::uint64_t* line_ends = r.line_ends.data();
    const std::uint64_t* invisible = r.invisible.data();
    const std::size_t size = r.buffer.size;
    // Offsets are 32-bit signed, and lie below the data's size where known.
    const std::int64_t limit =
        r.data_size >= 0 && r.data_size <= max_data_size ? r.data_size : max_data_size + 1;
    std::size_t start = r.begin; // of the record being read
    std::int64_t records = r.records, last = r.last_offset, previous = r.previous_offset;
    std::size_t word = start >> 6;
    std::uint64_t lfs = line_ends[word] & ~first_bytes(start & 63);
    const std::size_t words = (size + 63) >> 6;
    bool found = false;
    for (;;) {
        while (lfs == 0) {
            if (++word >= words)
                goto settled;
            lfs = line_ends[word];
        }
        const std::size_t lf = (word << 6) + static_cast<std::size_t>(lowest_bit(lfs));
        lfs &= lfs - 1;
        if (lf < start + Width)
            continue; // among the offset bytes
        const std::size_t length = lf - start - Width;
        const char* key = bytes + start + Width;
        if (length >= 64)
            break;
        std::int64_t offset = offset_of<Width>(bytes + start);
        const std::uint64_t key_bits = (std::uint64_t{1} << length) - 1;
        if (!sound_key_bits(key, length, bits_at(invisible, start + Width) & key_bits) ||
            offset >= limit)
            break;
        ++records;
        if (offset != last) {
            previous = last;
            last = offset;
        }
        const std::size_t record_start = start;
        start = lf + 1;
        if (wanted(key, length)) {
            record.number = records;
            record.position = r.buffer_offset + static_cast<std::int64_t>(record_start);
            record.data_offset = offset;
            record.previous_offset = previous;
            record.key = key;
            record.key_length = length;
            if (r.terminate_keys)
                r.buffer.bytes[lf] = '\0';
            found = true;
            break;
        }
    }
settled:
    r.begin = start;
    r.records = records;
    r.last_offset = last;
    r.previous_offset = previous;
    return found;
}

} // namespace index_scan

template <typename Wanted>
IndexRead find_index_record(IndexReader& r, IndexRecord& record, Wanted&& wanted) {
    using namespace index_scan;
    if (r.fault != IndexFault::none)
        return IndexRead::error;
    for (;;) {
        if (r.masked != r.buffer.size && !mask_buffer(r))
            return IndexRead::error;
        bool found = r.offset_width == 2   ? scan_records<2>(r, record, wanted)
                     : r.offset_width == 3 ? scan_records<3>(r, record, wanted)
                                           : scan_records<4>(r, record, wanted);
        if (found)
            return IndexRead::record;
        // One record the masks cannot settle, read and checked alone.
        IndexRead read = next_index_record(r, record);
        if (read != IndexRead::record || wanted(record.key, record.key_length))
            return read;
    }
}

} // namespace tarvek::detail

#endif
