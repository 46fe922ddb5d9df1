/*
 * Holds the mask routines for 64-byte chunks to a plain loop that looks at one byte at a time. A
 * shared set of chunks, some built around boundary values and some pseudo-random, feeds the
 * comparisons; a table pairs the forms built in with functions that return their masks, and forms
 * the processor does not run are skipped. Further tests compare the built-in byte mask with the
 * portable one, check where a run of visible bytes ends, and check which forms are reported as
 * runnable and how a table of them is cut short.
 */
#include "simd/byte_mask.h"
#include "simd/mask_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarvek::detail;

namespace {

// The masks of one chunk, each as a byte at a time finds it.
struct Masks {
    ByteMask equal, either, invisible, at_least;
    bool operator==(const Masks& o) const {
        return equal == o.equal && either == o.either && invisible == o.invisible &&
               at_least == o.at_least;
    }
};

// Bit i of a mask stands for byte i, so a match at p[0] sets the lowest bit. Reads exactly 64
// bytes.
Masks plain_masks(const char* p, char a, char b, unsigned char least) {
    Masks m{0, 0, 0, 0};
    for (int i = 0; i < 64; ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        // The one is widened to ByteMask before the shift, since i goes up to 63, past the width
        // of an int.
        const ByteMask bit = ByteMask{1} << i;
        m.equal |= p[i] == a ? bit : 0;
        m.either |= p[i] == a || p[i] == b ? bit : 0;
        // The space, 0x20, counts as invisible, as do 0x7F and all bytes with the high bit set.
        m.invisible |= c < 0x21 || c > 0x7E ? bit : 0;
        m.at_least |= c >= least ? bit : 0;
    }
    return m;
}

template <typename Form> Masks form_masks(const char* p, char a, char b, unsigned char least) {
    const typename Form::Chunk chunk = Form::load(p);
    return {Form::equal(chunk, a), Form::either(chunk, a, b), Form::invisible(chunk),
            Form::at_least(chunk, least)};
}

#ifdef TARVEK_SIMD_AVX2
// Reached through the forms table only after form_runs agrees, because AVX2 instructions fault on
// a processor without them.
TARVEK_TARGET_AVX2 Masks avx2_masks(const char* p, char a, char b, unsigned char least) {
    return form_masks<Avx2Form>(p, a, b, least);
}
#endif

#ifdef TARVEK_SIMD_AVX512
TARVEK_TARGET_AVX512 Masks avx512_masks(const char* p, char a, char b, unsigned char least) {
    return form_masks<Avx512Form>(p, a, b, least);
}
#endif

using MasksOf = Masks (*)(const char*, char, char, unsigned char);

struct Form {
    MaskForm form;
    MasksOf masks;
};

const Form forms[] = {
    {MaskForm::portable, form_masks<PortableForm>},
#ifdef TARVEK_SIMD_SSE2
    {MaskForm::sse2, form_masks<Sse2Form>},
#endif
#ifdef TARVEK_SIMD_NEON
    {MaskForm::neon, form_masks<NeonForm>},
#endif
#ifdef TARVEK_SIMD_AVX2
    {MaskForm::avx2, avx2_masks},
#endif
#ifdef TARVEK_SIMD_AVX512
    {MaskForm::avx512bw, avx512_masks},
#endif
};

// Chunks of bytes at every bound the masks draw: around the visible range,
// the sign bit, and the bytes looked for, at every place.
std::vector<std::string> chunks() {
    const unsigned char bounds[] = {0x00, 0x0A, 0x1F, 0x20, 0x21, 0x3A, 0x41, 0x61,
                                    0x7E, 0x7F, 0x80, 0x81, 0xC0, 0xFE, 0xFF};
    std::vector<std::string> all;
    for (unsigned char background : bounds)
        for (unsigned char one : bounds)
            for (int at = 0; at < 64; at += 7) {
                // Two mirrored places change together: at = 7 sets bytes 7 and 56, so both halves
                // of the chunk are tried.
                std::string chunk(64, static_cast<char>(background));
                chunk[at] = static_cast<char>(one);
                chunk[63 - at] = static_cast<char>(one);
                all.push_back(chunk);
            }
    // A fixed seed and wrapping unsigned arithmetic give the same chunks on every run, so a
    // failure repeats.
    unsigned seed = 3;
    for (int i = 0; i < 3000; ++i) {
        std::string chunk(64, '\0');
        for (char& c : chunk) {
            seed = seed * 1103515245u + 12345u;
            // About a third of the bytes may take any value; the rest come from bounds, whose
            // length the 15 must match.
            c = (seed >> 13) % 3 == 0 ? static_cast<char>(seed >> 24)
                                      : static_cast<char>(bounds[(seed >> 16) % 15]);
        }
        all.push_back(chunk);
    }
    return all;
}

TEST(MaskForms, EveryFormRunHereGivesTheMasksOfTheBytesOneByOne) {
    const char wanted[][2] = {
        {'\n', '\n'}, {':', ':'}, {'a', 'A'}, {'\0', '\x7F'}, {'\x80', '\xFF'}};
    // 0x80 tells unsigned from signed comparison: as signed bytes, 0x7F would wrongly count as at
    // least 0x80.
    const unsigned char floors[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
    const std::vector<std::string> all = chunks();
    int run = 0;
    for (const Form& f : forms) {
        if (!form_runs(f.form))
            continue;
        ++run;
        for (const std::string& chunk : all)
            for (const auto& pair : wanted)
                for (unsigned char least : floors) {
                    // Bytes past the chunk must not reach its masks.
                    std::string padded = chunk + std::string(64, pair[0]);
                    ASSERT_EQ(f.masks(padded.data(), pair[0], pair[1], least),
                              plain_masks(padded.data(), pair[0], pair[1], least))
                        << form_name(f.form);
                }
    }
    // Without this, the test would pass even if every form had been skipped.
    EXPECT_GE(run, 1);
}

TEST(MaskForms, TheBuiltInByteMaskIsThePortableOne) {
    for (const std::string& chunk : chunks()) {
        for (char c : {'\n', ':', ' ', '\xFF'}) {
            std::string padded = chunk + std::string(64, c);
            ASSERT_EQ(byte_mask(padded.data(), c), byte_mask_portable(padded.data(), c));
        }
    }
}

TEST(MaskForms, TheRunOfVisibleBytesEndsAtTheFirstOtherOrAtTheLength) {
    for (const std::string& chunk : chunks()) {
        // Visible bytes after the length must not lengthen the run.
        std::string padded = chunk + std::string(16, 'v');
        for (std::size_t length : {0u, 1u, 16u, 33u, 63u, 64u})
            for (std::size_t from : {0u, 1u, 15u, 16u, 17u, 40u}) {
                // The start may equal the length, where the run is empty and the end is the start,
                // but may not exceed it.
                if (from > length)
                    continue;
                std::size_t end = from;
                while (end < length && static_cast<unsigned char>(chunk[end]) >= 0x21 &&
                       static_cast<unsigned char>(chunk[end]) <= 0x7E)
                    ++end;
                ASSERT_EQ(skip_visible_padded(padded.data(), from, length), end)
                    << "from " << from << " to " << length;
            }
    }
}

TEST(MaskForms, TheProcessorIsAskedOnceAndTheAnswerKept) {
    const MaskForm all[] = {MaskForm::portable, MaskForm::sse2, MaskForm::neon, MaskForm::avx2,
                            MaskForm::avx512bw};
    for (MaskForm form : all)
        EXPECT_EQ(form_runs(form), processor_runs(form)) << form_name(form);
    EXPECT_TRUE(form_runs(MaskForm::portable));
#if defined(__x86_64__) || defined(_M_X64)
    // SSE2 is part of the x86-64 baseline, so no such processor may answer no.
    EXPECT_TRUE(form_runs(MaskForm::sse2));
#endif
#if defined(__aarch64__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    EXPECT_TRUE(form_runs(MaskForm::neon));
#endif
}

TEST(MaskForms, AScansTableIsRunUpToTheFirstFormThisProcessorDoesNotRun) {
    struct Entry {
        MaskForm form;
    };
    const Entry table[] = {
        {MaskForm::portable}, {MaskForm::sse2}, {MaskForm::neon}, {MaskForm::avx2}};
    std::size_t count;
    const Entry* runnable = runnable_forms(table, count);
    // The result points at the table itself, not at a copy; only count says how much of it may be
    // used.
    EXPECT_EQ(runnable, table);
    ASSERT_GE(count, 1u);
    // The count stops at the first gap: with SSE2 but no NEON it is 2, even where AVX2 runs,
    // because that entry stands after the NEON one.
    EXPECT_EQ(count, static_cast<std::size_t>(
                         form_runs(MaskForm::sse2)
                             ? (form_runs(MaskForm::neon) ? (form_runs(MaskForm::avx2) ? 4 : 3) : 2)
                             : 1));
}

} // namespace
