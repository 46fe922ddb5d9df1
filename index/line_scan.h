// Finding line ends 64 bytes at a time: a chunk of the read buffer becomes a
// bit mask of its LFs, and runs of plain lines are counted a chunk at a time
// without looking at the lines one by one.
#ifndef TARVEK_LINE_SCAN_H
#define TARVEK_LINE_SCAN_H

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TARVEK_SSE2 1
#endif

// Bytes a chunk scan may read past the data it looks at.
constexpr std::size_t scan_overrun = 64;

// The bytes equal to `c` among the 64 bytes at `p`, bit i for p[i].
inline std::uint64_t byte_mask(const char* p, char c) {
#ifdef TARVEK_SSE2
    const __m128i wanted = _mm_set1_epi8(c);
    auto part = [&](std::size_t i) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        return static_cast<std::uint64_t>(
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted))));
    };
    return part(0) | part(1) << 16 | part(2) << 32 | part(3) << 48;
#else
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        mask |= static_cast<std::uint64_t>(p[i] == c) << i;
    return mask;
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
// not begin with ":".
using PlainRunScanner = void (*)(const char* buffer, std::size_t end, std::size_t line_size,
                                 PlainRun& run);

// The fastest scanner this processor runs.
PlainRunScanner plain_run_scanner();

// The scanner that runs everywhere, for comparison in tests.
void scan_plain_run_portable(const char* buffer, std::size_t end, std::size_t line_size,
                             PlainRun& run);

#endif
