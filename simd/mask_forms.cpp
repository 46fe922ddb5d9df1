/*
 * Decides whether a mask form can be used, from what the build macros compiled in and what the
 * processor reports. The uncached query joins both; the cached one keeps its answers for the two
 * forms that need a processor test. The remaining forms pass through it, since their answer is
 * fixed at build time.
 */
#include "simd/mask_forms.h"

namespace tarvek::detail {

namespace {

#ifdef TARVEK_SIMD_SSE2
constexpr bool sse2_built = true;
#else
constexpr bool sse2_built = false;
#endif

#ifdef TARVEK_SIMD_NEON
constexpr bool neon_built = true;
#else
constexpr bool neon_built = false;
#endif

} // namespace

bool processor_runs(MaskForm form) {
    if (form == MaskForm::avx2) {
#ifdef TARVEK_SIMD_AVX2
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
               __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#else
        return false;
#endif
    }
    if (form == MaskForm::avx512bw) {
#ifdef TARVEK_SIMD_AVX512
        // Without the whole AVX2 set, this form is refused too.
        return processor_runs(MaskForm::avx2) && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512bw");
#else
        return false;
#endif
    }
    // The other forms run wherever they are compiled in.
    return form == MaskForm::portable || (form == MaskForm::sse2 && sse2_built) ||
           (form == MaskForm::neon && neon_built);
}

bool form_runs(MaskForm form) {
    static const bool avx2 = processor_runs(MaskForm::avx2);
    static const bool avx512bw = processor_runs(MaskForm::avx512bw);
    return form == MaskForm::avx2       ? avx2
           : form == MaskForm::avx512bw ? avx512bw
                                        : processor_runs(form);
}

} // namespace tarvek::detail
