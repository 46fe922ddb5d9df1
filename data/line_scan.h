// Finding line ends 64 bytes at a time: a chunk of the read buffer becomes a
// bit mask of its LFs, bit i for byte i, and runs of plain lines are counted
// a chunk at a time without looking at the lines one by one.
//
// Every processor has the portable form, which works a machine word at a
// time; x86 adds SSE2 (where the compiler may use it) and AVX2 (where the
// processor has it, chosen at run time), and little-endian aarch64 NEON. The
// per-chunk masks of the reader use the best form compiled in; the plain-run
// scanners are chosen at run time and can all be compared with the portable
// one.
#ifndef TARVEK_LINE_SCAN_H
#define TARVEK_LINE_SCAN_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TARVEK_SSE2 1
#endif

#if defined(__aarch64__) && defined(__ARM_NEON) && defined(__BYTE_ORDER__) &&                      \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <arm_neon.h>
#define TARVEK_NEON 1
#endif

namespace tarvek::detail {

// Bytes a chunk scan may read past the data it looks at.
constexpr std::size_t scan_overrun = 64;

// The portable form works on machine words, with the byte that comes first
// in memory in the lowest bits whatever the processor's byte order.
using scan_word = std::uintptr_t;
constexpr std::size_t word_bytes = sizeof(scan_word);
constexpr scan_word every_byte = ~scan_word{0} / 0xFF; // 0x01 in each byte
constexpr scan_word high_bits = every_byte * 0x80;

inline scan_word load_word(const char* p) {
    scan_word word;
    std::memcpy(&word, p, word_bytes);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = word_bytes == 8
               ? static_cast<scan_word>(__builtin_bswap64(word))
               : static_cast<scan_word>(__builtin_bswap32(static_cast<std::uint32_t>(word)));
#endif
    return word;
}

// The high bit of every byte of `word` that equals the byte repeated in
// `pattern`, and no other bit. Exact: no carry crosses a byte.
inline scan_word equal_bytes(scan_word word, scan_word pattern) {
    const scan_word low_bits = every_byte * 0x7F;
    scan_word x = word ^ pattern;
    return ~(((x & low_bits) + low_bits) | x) & high_bits;
}

// The high bits of the bytes of `marks` (equal_bytes' result) as the low
// `word_bytes` bits, bit i for byte i: one multiply moves every bit to its
// place without carries.
constexpr scan_word gather_factor() {
    scan_word factor = 0;
    for (std::size_t i = 0; i < word_bytes; ++i)
        factor |= scan_word{1} << (8 * (word_bytes - 1) - 7 * i);
    return factor;
}

inline unsigned gather_bytes(scan_word marks) {
    return static_cast<unsigned>(((marks >> 7) * gather_factor()) >> (8 * (word_bytes - 1)));
}

// The bytes equal to `c` among the 64 bytes at `p`, the portable way.
inline std::uint64_t byte_mask_portable(const char* p, char c) {
    const scan_word pattern = every_byte * static_cast<unsigned char>(c);
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < 64; i += word_bytes)
        mask |= static_cast<std::uint64_t>(gather_bytes(equal_bytes(load_word(p + i), pattern)))
                << i;
    return mask;
}

#ifdef TARVEK_NEON
// One bit a byte from four vectors of 0x00 or 0xFF bytes: each byte keeps
// its bit, and three rounds of pairwise adds pack eight bytes into one.
inline std::uint64_t neon_movemask(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
    const uint8x16_t bits = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    uint8x16_t ab = vpaddq_u8(vandq_u8(a, bits), vandq_u8(b, bits));
    uint8x16_t cd = vpaddq_u8(vandq_u8(c, bits), vandq_u8(d, bits));
    uint8x16_t abcd = vpaddq_u8(ab, cd);
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(abcd, abcd)), 0);
}
#endif

// The bytes equal to `c` among the 64 bytes at `p`, bit i for p[i].
inline std::uint64_t byte_mask(const char* p, char c) {
#if defined(TARVEK_SSE2)
    const __m128i wanted = _mm_set1_epi8(c);
    auto part = [&](std::size_t i) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        return static_cast<std::uint64_t>(
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted))));
    };
    return part(0) | part(1) << 16 | part(2) << 32 | part(3) << 48;
#elif defined(TARVEK_NEON)
    const uint8x16_t wanted = vdupq_n_u8(static_cast<unsigned char>(c));
    auto part = [&](std::size_t i) {
        return vceqq_u8(vld1q_u8(reinterpret_cast<const unsigned char*>(p + 16 * i)), wanted);
    };
    return neon_movemask(part(0), part(1), part(2), part(3));
#else
    return byte_mask_portable(p, c);
#endif
}

// The LFs among the 64 bytes at `p`.
inline std::uint64_t line_end_mask(const char* p) {
    return byte_mask(p, '\n');
}

// The bits of the first `count` bytes of a chunk.
inline std::uint64_t first_bytes(std::size_t count) {
    return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// The bits set in `mask`, without a call where the processor has no
// instruction of its own for it.
inline int bit_count(std::uint64_t mask) {
    mask -= (mask >> 1) & 0x5555555555555555ULL;
    mask = (mask & 0x3333333333333333ULL) + ((mask >> 2) & 0x3333333333333333ULL);
    mask = (mask + (mask >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int>((mask * 0x0101010101010101ULL) >> 56);
}

inline int highest_bit(std::uint64_t mask) {
#if defined(__GNUC__) || defined(__clang__)
    return 63 - __builtin_clzll(mask);
#else
    int i = 63;
    while ((mask >> i) == 0)
        --i;
    return i;
#endif
}

inline int lowest_bit(std::uint64_t mask) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(mask);
#else
    int i = 0;
    while ((mask & 1) == 0) {
        mask >>= 1;
        ++i;
    }
    return i;
#endif
}

// Where a run of plain lines stopped: the chunk that holds a line to look at
// one by one, and that chunk's LF mask.
struct PlainRun {
    std::size_t chunk;  // in: the first chunk to scan; out: where the run ended
    std::size_t begin;  // the start of the current line
    std::uint64_t mask; // out: the LFs of `chunk`, none handed out yet
    std::int64_t lines; // plain lines counted, added to
};

// Counts the pieces from run.chunk on that need no look of their own: those
// of the lines that end within the data (`end`) that begin with anything but
// ":", read `line_size` (at least 64) characters at a time. Stops at the
// first chunk holding another piece, or at `end`. The piece at run.begin must
// not begin with ":" unless it begins the chunk.
using PlainRunScanner = void (*)(const char* buffer, std::size_t end, std::size_t line_size,
                                 PlainRun& run);

// Writes at `out` the record of a key (`length` bytes at `key`, the 16 bytes
// from `key` on readable) with `offset` in `width` bytes; returns its size.
using RecordWriter = std::size_t (*)(char* out, int width, std::int64_t offset, const char* key,
                                     std::size_t length);

// Where a keyed run writes the records it makes itself, and with what: the
// scanner finds the keys and their offsets, `put` lays their records out.
struct RecordSpace {
    char* out = nullptr;  // where the next record goes
    char* stop = nullptr; // the run ends, full, at the first record that ends past it
    RecordWriter put = nullptr;
    int width = 0;
    std::int64_t max_offset = 0;    // the largest offset a record may hold
    std::int64_t buffer_offset = 0; // the file offset of the scanned buffer's byte 0
    std::int64_t records = 0;       // records written, added to
    std::int64_t entries = 0;       // data lines that gave records their position, added to
    bool full = false;
};

// A plain run that, while no key waits for its data, also takes in the lines
// beginning with ":" that need no look of their own: key lines and ignored
// lines, each within one read, followed by a data line that begins within
// the same 64 bytes or right after them and can be handed out without another
// read. For each such key line it writes the whole record, with the data
// line's position, into `space`, and counts the lines with the plain ones.
// It stops as a plain run does, or before lines it cannot take in, or, full,
// right after records that end past space.stop; the room after space.stop
// must hold the record of the longest key and those of 64 bytes of lines.
using KeyedRunScanner = void (*)(const char* buffer, std::size_t end, std::size_t line_size,
                                 PlainRun& run, RecordSpace& space);

// The scanners of one form.
struct NamedScanner {
    const char* name;
    PlainRunScanner scan;
    KeyedRunScanner keyed;
};

// The fastest scanners this processor runs.
PlainRunScanner plain_run_scanner();
KeyedRunScanner keyed_run_scanner();

// Every form this processor runs, the portable one first, the fastest last.
const NamedScanner* plain_run_scanners(std::size_t& count);

// The scanner that runs everywhere, for comparison in tests.
void scan_plain_run_portable(const char* buffer, std::size_t end, std::size_t line_size,
                             PlainRun& run);

// A function body that must be compiled into its caller, whatever that
// caller is compiled for.
#if defined(__GNUC__) || defined(__clang__)
#define TARVEK_ALWAYS_INLINE __attribute__((always_inline))
#else
#define TARVEK_ALWAYS_INLINE
#endif

} // namespace tarvek::detail

#endif
