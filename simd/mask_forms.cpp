#include "simd/mask_forms.h"

namespace tarvek::detail {

bool processor_runs(MaskForm form) {
    switch (form) {
    case MaskForm::portable:
        return true;
    case MaskForm::sse2:
#ifdef TARVEK_SIMD_SSE2
        return true;
#else
        return false;
#endif
    case MaskForm::neon:
#ifdef TARVEK_SIMD_NEON
        return true;
#else
        return false;
#endif
    case MaskForm::avx2:
#ifdef TARVEK_SIMD_AVX2
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
        return false;
#endif
    }
    return false;
}

bool form_runs(MaskForm form) {
    static const bool avx2 = processor_runs(MaskForm::avx2);
    return form == MaskForm::avx2 ? avx2 : processor_runs(form);
}

} // namespace tarvek::detail
