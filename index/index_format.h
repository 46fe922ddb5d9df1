// Layout of an index file: one width byte, then records of an offset in
// `offset_width` bytes (least significant first) and a key text ending in a
// line feed, back to back to the end of the file.
#ifndef TARVEK_INDEX_FORMAT_H
#define TARVEK_INDEX_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace tarvek::detail {

// The largest data file whose offsets the format can hold: offsets are
// 32-bit signed.
constexpr std::int64_t max_data_size = 2147483647;

// Width in bytes (2, 3 or 4) of every offset stored for a data file of
// `data_size` bytes, 0 <= data_size <= max_data_size.
int offset_width_for(std::int64_t data_size);

// The largest offset that `offset_width` bytes hold in this format.
std::int64_t max_offset_for(int offset_width);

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

// Reads an offset of `offset_width` bytes at `in`, least significant byte first.
std::int64_t decode_offset(const unsigned char* in, int offset_width);

} // namespace tarvek::detail

#endif
