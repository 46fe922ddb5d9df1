// The forms of the byte masks (simd/byte_mask.h) and which of them this
// processor runs, asked once. Every scan keeps a named table of its forms,
// one entry for each form compiled in, in the order of MaskForm; the
// entries this processor runs are its first ones, so that tests and fuzzing
// can hold each against the portable one on any machine.
#ifndef TARVEK_SIMD_MASK_FORMS_H
#define TARVEK_SIMD_MASK_FORMS_H

#include "simd/byte_mask.h"

#include <cstddef>

namespace tarvek::detail {

// From the slowest to the fastest.
enum class MaskForm { portable, sse2, neon, avx2, avx512bw };

constexpr const char* form_name(MaskForm form) {
    return form == MaskForm::portable ? "portable"
           : form == MaskForm::sse2   ? "SSE2"
           : form == MaskForm::neon   ? "NEON"
           : form == MaskForm::avx2   ? "AVX2"
                                      : "AVX-512BW";
}

// Whether `form` is compiled in and this processor runs it; the processor is
// asked once, at the first call.
bool form_runs(MaskForm form);

// The same, asking the processor every time.
bool processor_runs(MaskForm form);

// The entries of a scan's table of forms that this processor runs, from the
// portable one (the first) to the fastest (the last): `count` of them.
// Each entry names its form as `form`.
template <typename Entry, std::size_t N>
const Entry* runnable_forms(const Entry (&table)[N], std::size_t& count) {
    count = 0;
    while (count < N && form_runs(table[count].form))
        ++count;
    return table;
}

} // namespace tarvek::detail

#endif
