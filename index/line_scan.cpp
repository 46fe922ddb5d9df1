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

// One chunk of a plain run: false when the chunk holds a line to look at.
// A line begins after every LF, and at the chunk's start when the current
// line does; a line whose LF is in this chunk but which began earlier is the
// only one that can be long. Free of branches but for the rare way out, since
// whether a chunk holds a LF at all is as good as random.
inline bool plain_chunk(std::uint64_t lf, std::uint64_t colon, int lf_count, std::size_t line_size,
                        std::size_t chunk, std::size_t& begin, std::int64_t& lines) {
    std::uint64_t starts = lf << 1 | static_cast<std::uint64_t>(begin == chunk);
    bool has_lf = lf != 0;
    std::size_t first_length =
        chunk + static_cast<std::size_t>(lowest_bit(lf | std::uint64_t{1} << 63)) - begin;
    if ((starts & colon) != 0 || (has_lf && first_length >= line_size))
        return false;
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
        if (!plain_chunk(lf, colon, __builtin_popcountll(lf), line_size, chunk, begin, lines))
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
        if (!plain_chunk(lf, colon, bit_count(lf), line_size, chunk, begin, lines))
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
