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

// Two chunks of a plain run at once, for lines of at least 128 characters a
// read: a line that begins and ends within the pair is then never long, so
// only the first line that ends in it can be. False when the pair holds a
// line to look at, or a long one; plain_chunk then goes over it again.
inline bool plain_pair(std::uint64_t lf0, std::uint64_t colon0, std::uint64_t lf1,
                       std::uint64_t colon1, int lf_count, std::size_t line_size, std::size_t chunk,
                       std::size_t& begin, std::int64_t& lines) {
    std::uint64_t starts0 = lf0 << 1 | static_cast<std::uint64_t>(begin == chunk);
    std::uint64_t starts1 = lf1 << 1 | lf0 >> 63;
    bool has_lf = (lf0 | lf1) != 0;
    std::size_t first =
        lf0 != 0 ? static_cast<std::size_t>(lowest_bit(lf0))
                 : 64 + static_cast<std::size_t>(lowest_bit(lf1 | std::uint64_t{1} << 63));
    if (((starts0 & colon0) | (starts1 & colon1)) != 0 ||
        (has_lf && chunk + first - begin >= line_size))
        return false;
    lines += lf_count;
    std::size_t last = lf1 != 0 ? 64 + static_cast<std::size_t>(highest_bit(lf1))
                                : static_cast<std::size_t>(highest_bit(lf0 | 1));
    begin = has_lf ? chunk + last + 1 : begin;
    return true;
}

// The plain-run loop over the LF and colon masks of one form.
template <typename Masks>
inline void plain_run_with(const char* buffer, std::size_t end, std::size_t line_size,
                           PlainRun& run) {
    std::size_t chunk = run.chunk, begin = run.begin;
    std::int64_t lines = run.lines;
    for (; line_size >= 128 && end - chunk >= 128; chunk += 128) {
        std::uint64_t lf0, colon0, lf1, colon1;
        Masks::of(buffer + chunk, lf0, colon0);
        Masks::of(buffer + chunk + 64, lf1, colon1);
        if (!plain_pair(lf0, colon0, lf1, colon1, Masks::count(lf0) + Masks::count(lf1), line_size,
                        chunk, begin, lines))
            break;
    }
    std::uint64_t lf = 0;
    for (; chunk < end; chunk += 64) {
        std::uint64_t colon;
        Masks::of(buffer + chunk, lf, colon);
        // Only the last chunk can reach past the data.
        if (end - chunk < 64) {
            std::uint64_t valid = first_bytes(end - chunk);
            lf &= valid;
            colon &= valid;
        }
        if (!plain_chunk(buffer, lf, colon, Masks::count(lf), line_size, chunk, begin, lines))
            break;
    }
    run.chunk = chunk;
    run.begin = begin;
    run.lines = lines;
    run.mask = chunk < end ? lf : 0;
}

struct PortableMasks {
    static void of(const char* p, std::uint64_t& lf, std::uint64_t& colon) {
        const scan_word lfs = every_byte * '\n', colons = every_byte * ':';
        std::uint64_t lf_bits = 0, colon_bits = 0;
        for (std::size_t i = 0; i < 64; i += word_bytes) {
            scan_word word = load_word(p + i);
            lf_bits |= std::uint64_t{gather_bytes(equal_bytes(word, lfs))} << i;
            colon_bits |= std::uint64_t{gather_bytes(equal_bytes(word, colons))} << i;
        }
        lf = lf_bits;
        colon = colon_bits;
    }
    static int count(std::uint64_t x) { return bit_count(x); }
};

#ifdef TARVEK_SSE2
struct Sse2Masks {
    static void of(const char* p, std::uint64_t& lf, std::uint64_t& colon) {
        const __m128i lfs = _mm_set1_epi8('\n'), colons = _mm_set1_epi8(':');
        std::uint64_t lf_bits = 0, colon_bits = 0;
        for (int i = 0; i < 4; ++i) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
            auto bits = [&](__m128i wanted) {
                return static_cast<std::uint64_t>(
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted))));
            };
            lf_bits |= bits(lfs) << (16 * i);
            colon_bits |= bits(colons) << (16 * i);
        }
        lf = lf_bits;
        colon = colon_bits;
    }
    static int count(std::uint64_t x) { return bit_count(x); }
};

void scan_plain_run_sse2(const char* buffer, std::size_t end, std::size_t line_size,
                         PlainRun& run) {
    plain_run_with<Sse2Masks>(buffer, end, line_size, run);
}
#endif

#ifdef TARVEK_NEON
struct NeonMasks {
    static void of(const char* p, std::uint64_t& lf, std::uint64_t& colon) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        uint8x16_t b0 = vld1q_u8(bytes), b1 = vld1q_u8(bytes + 16);
        uint8x16_t b2 = vld1q_u8(bytes + 32), b3 = vld1q_u8(bytes + 48);
        const uint8x16_t lfs = vdupq_n_u8('\n'), colons = vdupq_n_u8(':');
        lf = neon_movemask(vceqq_u8(b0, lfs), vceqq_u8(b1, lfs), vceqq_u8(b2, lfs),
                           vceqq_u8(b3, lfs));
        colon = neon_movemask(vceqq_u8(b0, colons), vceqq_u8(b1, colons), vceqq_u8(b2, colons),
                              vceqq_u8(b3, colons));
    }
    static int count(std::uint64_t x) { return __builtin_popcountll(x); }
};

void scan_plain_run_neon(const char* buffer, std::size_t end, std::size_t line_size,
                         PlainRun& run) {
    plain_run_with<NeonMasks>(buffer, end, line_size, run);
}
#endif

#ifdef TARVEK_AVX2

__attribute__((target("avx2"))) inline std::uint64_t mask_avx2(__m256i low, __m256i high,
                                                               __m256i wanted) {
    auto half = [](int bits) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(bits));
    };
    return half(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted))) |
           half(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted))) << 32;
}

// plain_run_with over AVX2 masks, written out because the loop must be
// compiled for AVX2 as a whole.
__attribute__((target("avx2,popcnt"))) void
scan_plain_run_avx2(const char* buffer, std::size_t end, std::size_t line_size, PlainRun& run) {
    const __m256i lf_bytes = _mm256_set1_epi8('\n');
    const __m256i colon_bytes = _mm256_set1_epi8(':');
    std::size_t chunk = run.chunk, begin = run.begin;
    std::int64_t lines = run.lines;
    for (; line_size >= 128 && end - chunk >= 128; chunk += 128) {
        const char* p = buffer + chunk;
        __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
        __m256i b3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96));
        std::uint64_t lf0 = mask_avx2(b0, b1, lf_bytes), lf1 = mask_avx2(b2, b3, lf_bytes);
        std::uint64_t colon0 = mask_avx2(b0, b1, colon_bytes);
        std::uint64_t colon1 = mask_avx2(b2, b3, colon_bytes);
        if (!plain_pair(lf0, colon0, lf1, colon1,
                        __builtin_popcountll(lf0) + __builtin_popcountll(lf1), line_size, chunk,
                        begin, lines))
            break;
    }
    std::uint64_t lf = 0;
    for (; chunk < end; chunk += 64) {
        const char* p = buffer + chunk;
        __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        lf = mask_avx2(low, high, lf_bytes);
        std::uint64_t colon = mask_avx2(low, high, colon_bytes);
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

bool has_avx2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}

#endif

const NamedScanner scanners[] = {
    {"portable", scan_plain_run_portable},
#ifdef TARVEK_SSE2
    {"SSE2", scan_plain_run_sse2},
#endif
#ifdef TARVEK_NEON
    {"NEON", scan_plain_run_neon},
#endif
#ifdef TARVEK_AVX2
    {"AVX2", scan_plain_run_avx2},
#endif
};
constexpr std::size_t scanners_compiled = sizeof scanners / sizeof scanners[0];

} // namespace

void scan_plain_run_portable(const char* buffer, std::size_t end, std::size_t line_size,
                             PlainRun& run) {
    plain_run_with<PortableMasks>(buffer, end, line_size, run);
}

const NamedScanner* plain_run_scanners(std::size_t& count) {
    count = scanners_compiled;
#ifdef TARVEK_AVX2
    // AVX2 is compiled in last and runs only where the processor has it.
    if (!has_avx2())
        --count;
#endif
    return scanners;
}

PlainRunScanner plain_run_scanner() {
    std::size_t count;
    const NamedScanner* all = plain_run_scanners(count);
    return all[count - 1].scan;
}
