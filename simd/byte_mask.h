// Bit masks of 64 bytes: bit i of a mask for byte i of a chunk. Each form of
// instruction set loads a chunk once and makes its masks from it: the
// portable form a machine word at a time, on every processor; SSE2 on x86
// (where the compiler may use it); NEON on little-endian aarch64; AVX2 on
// x86-64, compiled into the functions marked TARVEK_TARGET_AVX2 and run only
// where the processor has it (simd/mask_forms.h tells). This folder alone
// uses the processor's vector instructions.
#ifndef TARVEK_SIMD_BYTE_MASK_H
#define TARVEK_SIMD_BYTE_MASK_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TARVEK_SIMD_SSE2 1
#endif

#if defined(__aarch64__) && defined(__ARM_NEON) && defined(__BYTE_ORDER__) &&                      \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <arm_neon.h>
#define TARVEK_SIMD_NEON 1
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TARVEK_SIMD_AVX2 1
// A function whose body uses the AVX2 form.
#define TARVEK_TARGET_AVX2 __attribute__((target("avx2,popcnt,bmi,bmi2")))
// The AVX-512BW form, in the functions marked TARVEK_TARGET_AVX512; not on
// Windows, whose stack is not kept aligned for 64-byte vectors.
#if !defined(_WIN32)
#define TARVEK_SIMD_AVX512 1
#define TARVEK_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx2,popcnt,bmi,bmi2")))
#endif
#endif

// A function body that must be compiled into its caller, whatever that
// caller is compiled for.
#if defined(__GNUC__) || defined(__clang__)
#define TARVEK_ALWAYS_INLINE __attribute__((always_inline))
#else
#define TARVEK_ALWAYS_INLINE
#endif

// A condition that is seldom true, for the compiler to lay out its branch.
#if defined(__GNUC__) || defined(__clang__)
#define TARVEK_SELDOM(condition) __builtin_expect(static_cast<long>(condition), 0)
#else
#define TARVEK_SELDOM(condition) (condition)
#endif

namespace tarvek::detail {

// Bit i for byte i of a chunk of 64 bytes.
using ByteMask = std::uint64_t;
constexpr std::size_t chunk_bytes = 64;

// Bytes a chunk scan may read past the data it looks at.
constexpr std::size_t scan_overrun = 64;

// A visible byte: 0x21 to 0x7E.
inline bool is_visible_byte(unsigned char c) {
    return c >= 0x21 && c <= 0x7E;
}

// The bits of the first `count` bytes of a chunk.
inline ByteMask first_bytes(std::size_t count) {
    return count >= 64 ? ~ByteMask{0} : (ByteMask{1} << count) - 1;
}

// The bits below bit `n`, n < 64.
inline std::uint64_t bits_below(std::size_t n) {
    return (std::uint64_t{1} << n) - 1;
}

constexpr std::uint64_t top_bit = std::uint64_t{1} << 63;

// All bits set where `yes`, none where not: for choosing without a branch.
inline std::size_t pick_all(bool yes) {
    return std::size_t{0} - static_cast<std::size_t>(yes);
}

// The bits set in `mask`, without a call where the processor has no
// instruction of its own for it.
inline int bit_count(ByteMask mask) {
    mask -= (mask >> 1) & 0x5555555555555555ULL;
    mask = (mask & 0x3333333333333333ULL) + ((mask >> 2) & 0x3333333333333333ULL);
    mask = (mask + (mask >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int>((mask * 0x0101010101010101ULL) >> 56);
}

// The highest and the lowest bit set in `mask`, which is not 0.
inline int highest_bit(ByteMask mask) {
#if defined(__GNUC__) || defined(__clang__)
    return 63 - __builtin_clzll(mask);
#else
    int i = 63;
    while ((mask >> i) == 0)
        --i;
    return i;
#endif
}

inline int lowest_bit(ByteMask mask) {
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

// Every form has the same members: Chunk, the 64 bytes loaded; load(p);
// equal(chunk, c), the bytes equal to c; either(chunk, a, b), those equal
// to a or b; invisible(chunk), those that are not visible; at_least(chunk,
// least), those of `least` or more (unsigned); count(mask), its bits set.

struct PortableForm {
    static constexpr std::size_t words = chunk_bytes / word_bytes;
    struct Chunk {
        scan_word word[words];
    };
    static Chunk load(const char* p) {
        Chunk chunk;
        for (std::size_t i = 0; i < words; ++i)
            chunk.word[i] = load_word(p + i * word_bytes);
        return chunk;
    }
    static ByteMask equal(const Chunk& chunk, char c) {
        const scan_word pattern = every_byte * static_cast<unsigned char>(c);
        ByteMask mask = 0;
        for (std::size_t i = 0; i < words; ++i)
            mask |= ByteMask{gather_bytes(equal_bytes(chunk.word[i], pattern))} << (i * word_bytes);
        return mask;
    }
    static ByteMask either(const Chunk& chunk, char a, char b) {
        return equal(chunk, a) | equal(chunk, b);
    }
    // The bytes for which `test` holds, one at a time.
    template <typename Test> static ByteMask each(const Chunk& chunk, Test test) {
        ByteMask mask = 0;
        for (std::size_t i = 0; i < chunk_bytes; ++i) {
            auto byte =
                static_cast<unsigned char>(chunk.word[i / word_bytes] >> (8 * (i % word_bytes)));
            mask |= ByteMask{test(byte)} << i;
        }
        return mask;
    }
    static ByteMask invisible(const Chunk& chunk) {
        return each(chunk, [](unsigned char c) { return !is_visible_byte(c); });
    }
    static ByteMask at_least(const Chunk& chunk, unsigned char least) {
        return each(chunk, [least](unsigned char c) { return c >= least; });
    }
    static int count(ByteMask mask) { return bit_count(mask); }
};

#ifdef TARVEK_SIMD_SSE2
struct Sse2Form {
    struct Chunk {
        __m128i part[4];
    };
    static Chunk load(const char* p) {
        Chunk chunk;
        for (std::size_t i = 0; i < 4; ++i)
            chunk.part[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        return chunk;
    }
    // One bit a byte of four parts of 0x00 or 0xFF bytes.
    static ByteMask gather(__m128i a, __m128i b, __m128i c, __m128i d) {
        auto bits = [](__m128i x) {
            return static_cast<ByteMask>(static_cast<unsigned>(_mm_movemask_epi8(x)));
        };
        return bits(a) | bits(b) << 16 | bits(c) << 32 | bits(d) << 48;
    }
    template <typename Test> static ByteMask each(const Chunk& chunk, Test test) {
        return gather(test(chunk.part[0]), test(chunk.part[1]), test(chunk.part[2]),
                      test(chunk.part[3]));
    }
    static ByteMask equal(const Chunk& chunk, char c) {
        const __m128i wanted = _mm_set1_epi8(c);
        return each(chunk, [wanted](__m128i x) { return _mm_cmpeq_epi8(x, wanted); });
    }
    static ByteMask either(const Chunk& chunk, char a, char b) {
        const __m128i one = _mm_set1_epi8(a), other = _mm_set1_epi8(b);
        return each(chunk, [one, other](__m128i x) {
            return _mm_or_si128(_mm_cmpeq_epi8(x, one), _mm_cmpeq_epi8(x, other));
        });
    }
    // 0xFF for each visible byte of `x`: c - 0x21 below 0x5E unsigned,
    // compared signed with the sign bits flipped.
    static __m128i visible(__m128i x) {
        const __m128i low = _mm_set1_epi8(0x21);
        const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
        const __m128i limit = _mm_set1_epi8(static_cast<char>(0x5E ^ 0x80));
        return _mm_cmplt_epi8(_mm_xor_si128(_mm_sub_epi8(x, low), flip), limit);
    }
    static ByteMask invisible(const Chunk& chunk) {
        return ~each(chunk, [](__m128i x) { return visible(x); });
    }
    static ByteMask at_least(const Chunk& chunk, unsigned char least) {
        const __m128i floor = _mm_set1_epi8(static_cast<char>(least));
        return each(chunk,
                    [floor](__m128i x) { return _mm_cmpeq_epi8(_mm_max_epu8(x, floor), x); });
    }
    static int count(ByteMask mask) { return bit_count(mask); }
};
#endif

#ifdef TARVEK_SIMD_NEON
struct NeonForm {
    struct Chunk {
        uint8x16_t part[4];
    };
    static Chunk load(const char* p) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        Chunk chunk;
        for (std::size_t i = 0; i < 4; ++i)
            chunk.part[i] = vld1q_u8(bytes + 16 * i);
        return chunk;
    }
    // One bit a byte from four vectors of 0x00 or 0xFF bytes: each byte keeps
    // its bit, and three rounds of pairwise adds pack eight bytes into one.
    static ByteMask gather(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
        const uint8x16_t bits = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
        uint8x16_t ab = vpaddq_u8(vandq_u8(a, bits), vandq_u8(b, bits));
        uint8x16_t cd = vpaddq_u8(vandq_u8(c, bits), vandq_u8(d, bits));
        uint8x16_t abcd = vpaddq_u8(ab, cd);
        return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(abcd, abcd)), 0);
    }
    template <typename Test> static ByteMask each(const Chunk& chunk, Test test) {
        return gather(test(chunk.part[0]), test(chunk.part[1]), test(chunk.part[2]),
                      test(chunk.part[3]));
    }
    static ByteMask equal(const Chunk& chunk, char c) {
        const uint8x16_t wanted = vdupq_n_u8(static_cast<unsigned char>(c));
        return each(chunk, [wanted](uint8x16_t x) { return vceqq_u8(x, wanted); });
    }
    static ByteMask either(const Chunk& chunk, char a, char b) {
        const uint8x16_t one = vdupq_n_u8(static_cast<unsigned char>(a));
        const uint8x16_t other = vdupq_n_u8(static_cast<unsigned char>(b));
        return each(chunk, [one, other](uint8x16_t x) {
            return vorrq_u8(vceqq_u8(x, one), vceqq_u8(x, other));
        });
    }
    static ByteMask invisible(const Chunk& chunk) {
        const uint8x16_t low = vdupq_n_u8(0x21), high = vdupq_n_u8(0x7E);
        return ~each(chunk, [low, high](uint8x16_t x) {
            return vandq_u8(vcgeq_u8(x, low), vcleq_u8(x, high));
        });
    }
    static ByteMask at_least(const Chunk& chunk, unsigned char least) {
        const uint8x16_t floor = vdupq_n_u8(least);
        return each(chunk, [floor](uint8x16_t x) { return vcgeq_u8(x, floor); });
    }
    static int count(ByteMask mask) { return __builtin_popcountll(mask); }
};
#endif

#ifdef TARVEK_SIMD_AVX2
struct Avx2Form {
    struct Chunk {
        __m256i low, high;
    };
    TARVEK_TARGET_AVX2 static Chunk load(const char* p) {
        return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
    }
    TARVEK_TARGET_AVX2 static ByteMask gather(__m256i low, __m256i high) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
               ByteMask{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
    }
    TARVEK_TARGET_AVX2 static ByteMask equal(const Chunk& chunk, char c) {
        const __m256i wanted = _mm256_set1_epi8(c);
        return gather(_mm256_cmpeq_epi8(chunk.low, wanted), _mm256_cmpeq_epi8(chunk.high, wanted));
    }
    TARVEK_TARGET_AVX2 static ByteMask either(const Chunk& chunk, char a, char b) {
        const __m256i one = _mm256_set1_epi8(a), other = _mm256_set1_epi8(b);
        return gather(
            _mm256_or_si256(_mm256_cmpeq_epi8(chunk.low, one), _mm256_cmpeq_epi8(chunk.low, other)),
            _mm256_or_si256(_mm256_cmpeq_epi8(chunk.high, one),
                            _mm256_cmpeq_epi8(chunk.high, other)));
    }
    // 0xFF for each visible byte of `x`: c - 0x21 below 0x5E unsigned,
    // compared signed with the sign bits flipped.
    TARVEK_TARGET_AVX2 static __m256i visible(__m256i x) {
        const __m256i low = _mm256_set1_epi8(0x21);
        const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
        const __m256i limit = _mm256_set1_epi8(static_cast<char>(0x5E ^ 0x80));
        return _mm256_cmpgt_epi8(limit, _mm256_xor_si256(_mm256_sub_epi8(x, low), flip));
    }
    TARVEK_TARGET_AVX2 static ByteMask invisible(const Chunk& chunk) {
        return ~gather(visible(chunk.low), visible(chunk.high));
    }
    TARVEK_TARGET_AVX2 static ByteMask at_least(const Chunk& chunk, unsigned char least) {
        const __m256i floor = _mm256_set1_epi8(static_cast<char>(least));
        return gather(_mm256_cmpeq_epi8(_mm256_max_epu8(chunk.low, floor), chunk.low),
                      _mm256_cmpeq_epi8(_mm256_max_epu8(chunk.high, floor), chunk.high));
    }
    TARVEK_TARGET_AVX2 static int count(ByteMask mask) { return __builtin_popcountll(mask); }
};
#endif

#ifdef TARVEK_SIMD_AVX512
// Its chunk is where the bytes are, each mask loading them with its compare:
// a 64-byte vector passed by value would not pass the same way in functions
// compiled for AVX-512 and in those that are not.
struct Avx512Form {
    struct Chunk {
        const char* bytes;
    };
    TARVEK_TARGET_AVX512 static __m512i bytes(const Chunk& chunk) {
        return _mm512_loadu_si512(chunk.bytes);
    }
    static Chunk load(const char* p) { return {p}; }
    TARVEK_TARGET_AVX512 static ByteMask equal(const Chunk& chunk, char c) {
        return _mm512_cmpeq_epi8_mask(bytes(chunk), _mm512_set1_epi8(c));
    }
    TARVEK_TARGET_AVX512 static ByteMask either(const Chunk& chunk, char a, char b) {
        const __m512i x = bytes(chunk);
        return _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(a)) |
               _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(b));
    }
    // A visible byte: c - 0x21 below 0x5E, unsigned.
    TARVEK_TARGET_AVX512 static ByteMask invisible(const Chunk& chunk) {
        return _mm512_cmpge_epu8_mask(_mm512_sub_epi8(bytes(chunk), _mm512_set1_epi8(0x21)),
                                      _mm512_set1_epi8(0x5E));
    }
    TARVEK_TARGET_AVX512 static ByteMask at_least(const Chunk& chunk, unsigned char least) {
        return _mm512_cmpge_epu8_mask(bytes(chunk), _mm512_set1_epi8(static_cast<char>(least)));
    }
    TARVEK_TARGET_AVX512 static int count(ByteMask mask) { return __builtin_popcountll(mask); }
};
#endif

// The best form that every processor this build runs on has.
#if defined(TARVEK_SIMD_SSE2)
using BuiltInForm = Sse2Form;
#elif defined(TARVEK_SIMD_NEON)
using BuiltInForm = NeonForm;
#else
using BuiltInForm = PortableForm;
#endif

// The bytes equal to `c` among the 64 at `p`, in the built-in form and in
// the portable one.
inline ByteMask byte_mask(const char* p, char c) {
    return BuiltInForm::equal(BuiltInForm::load(p), c);
}

inline ByteMask byte_mask_portable(const char* p, char c) {
    return PortableForm::equal(PortableForm::load(p), c);
}

// The end of the run of visible bytes from text[i], at most `length`; the
// 16 bytes after text[length] must be readable.
inline std::size_t skip_visible_padded(const char* text, std::size_t i, std::size_t length) {
#ifdef TARVEK_SIMD_SSE2
    for (; i < length; i += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        auto visible = static_cast<unsigned>(_mm_movemask_epi8(Sse2Form::visible(bytes)));
        if (visible != 0xFFFF) {
            std::size_t end = i + static_cast<std::size_t>(lowest_bit(~visible & 0xFFFFu));
            return end < length ? end : length;
        }
    }
    return length;
#else
    while (i < length && is_visible_byte(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
#endif
}

} // namespace tarvek::detail

#endif
