// Layout of an index file: one width byte, then records of an offset in
// `offset_width` bytes (least significant first) and a key text ending in a
// line feed, back to back to the end of the file. This file alone knows how
// offsets are stored and how a record is laid out.
#ifndef TARVEK_INDEX_FORMAT_H
#define TARVEK_INDEX_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvek::detail {

// The largest data file whose offsets the format can hold: offsets are
// 32-bit signed.
constexpr std::int64_t max_data_size = 2147483647;

// The longest key a build can write: a key line of the largest line size
// (32,767 characters) less its colon.
constexpr std::size_t max_key_length = 32766;

// The byte that ends every record's key.
constexpr char record_end = '\n';

// Width in bytes (2, 3 or 4) of every offset stored for a data file of
// `data_size` bytes, 0 <= data_size <= max_data_size.
int offset_width_for(std::int64_t data_size);

// The largest offset that `offset_width` bytes hold in this format.
std::int64_t max_offset_for(int offset_width);

// Every sound offset lies below this: below the data file's size where it is
// known (`data_size` of 0 or more), and within 32 bits signed in any case.
inline std::int64_t offset_limit(std::int64_t data_size) {
    return data_size >= 0 && data_size <= max_data_size ? data_size : max_data_size + 1;
}

// The least top byte (the offset's last byte) of an offset of `offset_width`
// bytes that reaches `limit`: no offset whose top byte is below it does.
inline std::int64_t least_top_byte(std::int64_t limit, int offset_width) {
    return limit >> (8 * (offset_width - 1));
}

// Where in a record of `offset_width`-byte offsets its offset's top byte is.
constexpr std::size_t top_byte_at(std::size_t offset_width) {
    return offset_width - 1;
}

// Stores `data_offset` in `offset_width` bytes at `out`, least significant
// byte first.
inline void encode_offset(unsigned char* out, int offset_width, std::int64_t data_offset) {
    auto value = static_cast<std::uint32_t>(data_offset);
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    if (offset_width > 2)
        out[2] = static_cast<unsigned char>(value >> 16);
    if (offset_width > 3)
        out[3] = static_cast<unsigned char>(value >> 24);
}

inline void encode_offset(char* out, int offset_width, std::int64_t data_offset) {
    encode_offset(reinterpret_cast<unsigned char*>(out), offset_width, data_offset);
}

// Reads an offset of `offset_width` bytes at `in`, least significant byte first.
inline std::int64_t decode_offset(const unsigned char* in, int offset_width) {
    std::uint32_t value = 0;
    for (int i = offset_width - 1; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

inline std::int64_t decode_offset(const char* in, int offset_width) {
    return decode_offset(reinterpret_cast<const unsigned char*>(in), offset_width);
}

// The same for a width known when compiling, in one load of a masked word
// where the processor keeps its lowest byte first; the four bytes at `in`
// must be readable.
template <std::size_t Width> inline std::int64_t decode_offset_word(const char* in) {
    static_assert(Width >= 2 && Width <= 4, "offsets are 2, 3 or 4 bytes");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint32_t word;
    std::memcpy(&word, in, sizeof word);
    return static_cast<std::int64_t>(Width == 4 ? word : word & ((1u << (8 * Width)) - 1));
#else
    return decode_offset(in, static_cast<int>(Width));
#endif
}

// The bytes of a record of `offset_width`-byte offsets with a key of
// `key_length` bytes.
inline std::size_t record_size(int offset_width, std::size_t key_length) {
    return static_cast<std::size_t>(offset_width) + key_length + 1;
}

// The bytes write_record may touch for a key of `key_length` bytes, whatever
// the width: the offset goes in as four bytes, a short key as sixteen.
inline std::size_t record_room(std::size_t key_length) {
    return 4 + (key_length > 16 ? key_length : 16) + 1;
}

// The key of the record at `record`.
inline const char* record_key(const char* record, int offset_width) {
    return record + offset_width;
}

inline char* record_key(char* record, int offset_width) {
    return record + offset_width;
}

// Writes at `out`, which has record_room(length) bytes, the record of `key`
// (`length` bytes, no line feed among them) with `data_offset`; returns
// record_size(...). With `padded`, the 16 bytes from `key` on are readable
// whatever its length, and a key of up to 32 bytes goes in as two copies of
// 16.
inline std::size_t write_record(char* out, int offset_width, std::int64_t data_offset,
                                const char* key, std::size_t length, bool padded = true) {
    // The offset as four bytes: a narrower width leaves the rest to the key.
    encode_offset(out, 4, data_offset);
    char* text = out + offset_width;
    if (padded && length <= 32) {
        // The copies overlap where the key is shorter: how long it is then
        // takes no branch.
        std::size_t tail = length > 16 ? length - 16 : 0;
        std::memcpy(text, key, 16);
        std::memcpy(text + tail, key + tail, 16);
    } else {
        std::memcpy(text, key, length);
    }
    text[length] = record_end;
    return record_size(offset_width, length);
}

// The bytes write_record_wide may touch for a key of `key_length` bytes.
inline std::size_t wide_record_room(std::size_t key_length) {
    return 4 + (key_length > 32 ? key_length : 32) + 1;
}

// The same as write_record, for a key whose 32 bytes from `key` on are
// readable whatever its length, at `out` with wide_record_room(length)
// bytes: a key of up to 32 bytes goes in as one copy of 32.
inline std::size_t write_record_wide(char* out, int offset_width, std::int64_t data_offset,
                                     const char* key, std::size_t length) {
    encode_offset(out, 4, data_offset);
    char* text = out + offset_width;
    if (length <= 32)
        std::memcpy(text, key, 32);
    else
        std::memcpy(text, key, length);
    text[length] = record_end;
    return record_size(offset_width, length);
}

} // namespace tarvek::detail

#endif
