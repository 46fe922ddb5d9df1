#include "index/line_scan.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TARVEK_AVX2 1
#endif

namespace {

int bit_count(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

int highest_bit(std::uint64_t mask) {
#if defined(__GNUC__) || defined(__clang__)
    return 63 - __builtin_clzll(mask);
#else
    int i = 63;
    while ((mask >> i) == 0)
        --i;
    return i;
#endif
}

// Counts the pieces of a line longer than a read, from `begin` to its LF at
// `lf`; false, with `begin` at the piece, when one of them begins with ":".
// The piece at `begin` is known not to.
bool plain_long_line(const char* buffer, std::size_t lf, std::size_t line_size, std::size_t& begin,
                     std::int64_t& lines) {
    std::size_t at = lf - begin;
    while (at > line_size || (at == line_size && buffer[lf - 1] != '\r')) {
        ++lines;
        begin += line_size;
        at -= line_size;
        if (buffer[begin] == ':')
            return false;
    }
    ++lines;
    begin = lf + 1;
    return true;
}

// One chunk of a plain run: false when the chunk holds a line to look at.
// A line begins after every LF, and at the chunk's start when the current
// line does; a line whose LF is in this chunk but which began earlier is the
// only one that can be long. Free of branches but for the rare ones, since
// whether a chunk holds a LF at all is as good as random.
inline bool plain_chunk(const char* buffer, std::uint64_t lf, std::uint64_t colon, int lf_count,
                        std::size_t line_size, std::size_t chunk, std::size_t& begin,
                        std::int64_t& lines) {
    std::uint64_t starts = lf << 1 | static_cast<std::uint64_t>(begin == chunk);
    if ((starts & colon) != 0)
        return false;
    bool has_lf = lf != 0;
    std::size_t first_lf =
        chunk + static_cast<std::size_t>(lowest_bit(lf | std::uint64_t{1} << 63));
    if (has_lf && first_lf - begin >= line_size) {
        if (!plain_long_line(buffer, first_lf, line_size, begin, lines))
            return false;
        lf &= lf - 1;
        --lf_count;
        has_lf = lf != 0;
    }
    lines += lf_count;
    std::size_t next_begin = chunk + static_cast<std::size_t>(highest_bit(lf | 1)) + 1;
    begin = has_lf ? next_begin : begin;
    return true;
}

#ifdef TARVEK_AVX2

__attribute__((target("avx2"))) inline std::uint64_t mask_avx2(__m256i low, __m256i high,
                                                               __m256i wanted) {
    auto half = [](int bits) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(bits));
    };
    return half(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted))) |
           half(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted))) << 32;
}

__attribute__((target("avx2,popcnt"))) void
scan_plain_run_avx2(const char* buffer, std::size_t end, std::size_t line_size, PlainRun& run) {
    const __m256i lf_bytes = _mm256_set1_epi8('\n');
    const __m256i colon_bytes = _mm256_set1_epi8(':');
    std::size_t chunk = run.chunk, begin = run.begin;
    std::int64_t lines = run.lines;
    // Two chunks at a time while lines of up to 127 bytes cannot be long:
    // then only the first line that ends in the pair can be.
    for (; line_size >= 128 && end - chunk >= 128; chunk += 128) {
        const char* p = buffer + chunk;
        __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
        __m256i b3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96));
        std::uint64_t lf0 = mask_avx2(b0, b1, lf_bytes), lf1 = mask_avx2(b2, b3, lf_bytes);
        std::uint64_t colon0 = mask_avx2(b0, b1, colon_bytes);
        std::uint64_t colon1 = mask_avx2(b2, b3, colon_bytes);
        std::uint64_t starts0 = lf0 << 1 | static_cast<std::uint64_t>(begin == chunk);
        std::uint64_t starts1 = lf1 << 1 | lf0 >> 63;
        bool has_lf = (lf0 | lf1) != 0;
        std::size_t first =
            lf0 != 0 ? static_cast<std::size_t>(__builtin_ctzll(lf0))
                     : 64 + static_cast<std::size_t>(lowest_bit(lf1 | std::uint64_t{1} << 63));
        if (((starts0 & colon0) | (starts1 & colon1)) != 0 ||
            (has_lf && chunk + first - begin >= line_size))
            break; // the chunks are looked at one by one below
        lines += __builtin_popcountll(lf0) + __builtin_popcountll(lf1);
        std::size_t last = lf1 != 0 ? 64 + static_cast<std::size_t>(highest_bit(lf1))
                                    : static_cast<std::size_t>(highest_bit(lf0 | 1));
        begin = has_lf ? chunk + last + 1 : begin;
    }
    std::uint64_t lf = 0;
    for (; chunk < end; chunk += 64) {
        const char* p = buffer + chunk;
        __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        lf = mask_avx2(low, high, lf_bytes);
        std::uint64_t colon = mask_avx2(low, high, colon_bytes);
        // Only the last chunk can reach past the data.
        if (end - chunk < 64) {
            std::uint64_t valid = first_bytes(end - chunk);
            lf &= valid;
            colon &= valid;
        }
        if (!plain_chunk(buffer, lf, colon, __builtin_popcountll(lf), line_size, chunk, begin,
                         lines))
            break;
    }
    run.chunk = chunk;
    run.begin = begin;
    run.lines = lines;
    run.mask = chunk < end ? lf : 0;
}

#endif

} // namespace

void scan_plain_run_portable(const char* buffer, std::size_t end, std::size_t line_size,
                             PlainRun& run) {
    std::size_t chunk = run.chunk, begin = run.begin;
    std::int64_t lines = run.lines;
    std::uint64_t lf = 0;
    for (; chunk < end; chunk += 64) {
        std::uint64_t valid = first_bytes(end - chunk);
        lf = line_end_mask(buffer + chunk) & valid;
        std::uint64_t colon = byte_mask(buffer + chunk, ':') & valid;
        if (!plain_chunk(buffer, lf, colon, bit_count(lf), line_size, chunk, begin, lines))
            break;
    }
    run.chunk = chunk;
    run.begin = begin;
    run.lines = lines;
    run.mask = chunk < end ? lf : 0;
}

PlainRunScanner plain_run_scanner() {
#ifdef TARVEK_AVX2
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
        return scan_plain_run_avx2;
#endif
    return scan_plain_run_portable;
}
