#include "data/line_scan.h"

#include "data/key_line.h"
#include "data/line_scan_kernels.h"

namespace tarvek::detail {

namespace {

using namespace line_scan_kernels;

// One chunk of a plain run: false when the chunk holds a line to look at.
// A line begins after every LF, and at the chunk's start when the current
// line does; a line whose LF is in this chunk but which began earlier is the
// only one that can be long. Free of branches but for the rare ones, since
// whether a chunk holds a LF at all is as good as random.
template <typename Masks>
TARVEK_ALWAYS_INLINE inline bool
plain_chunk(const char* buffer, std::uint64_t lf, std::uint64_t colon, std::size_t line_size,
            std::size_t chunk, std::size_t& begin, std::int64_t& lines) {
    std::uint64_t starts = lf << 1 | static_cast<std::uint64_t>(begin == chunk);
    if (marked_line_starts(starts, colon) != 0)
        return false;
    int lf_count = Masks::count(lf);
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

// The plain-run loop over the LF and colon masks of one form.
template <typename Masks>
TARVEK_ALWAYS_INLINE inline void plain_run_with(const char* buffer, std::size_t end,
                                                std::size_t line_size, PlainRun& run) {
    std::size_t chunk = run.chunk, begin = run.begin;
    std::int64_t lines = run.lines;
    for (; line_size >= 128 && end - chunk >= 128; chunk += 128) {
        std::uint64_t lf0, colon0, lf1, colon1;
        Masks::of(buffer + chunk, lf0, colon0);
        Masks::of(buffer + chunk + 64, lf1, colon1);
        if (!plain_pair<Masks>(lf0, colon0, lf1, colon1, line_size, chunk, begin, lines))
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
        if (!plain_chunk<Masks>(buffer, lf, colon, line_size, chunk, begin, lines))
            break;
    }
    run.chunk = chunk;
    run.begin = begin;
    run.lines = lines;
    run.mask = chunk < end ? lf : 0;
}

using PortableMasks = LineMasks<PortableForm>;

#ifdef TARVEK_SIMD_SSE2
void scan_plain_run_sse2(const char* buffer, std::size_t end, std::size_t line_size,
                         PlainRun& run) {
    plain_run_with<LineMasks<Sse2Form>>(buffer, end, line_size, run);
}
#endif

#ifdef TARVEK_SIMD_NEON
void scan_plain_run_neon(const char* buffer, std::size_t end, std::size_t line_size,
                         PlainRun& run) {
    plain_run_with<LineMasks<NeonForm>>(buffer, end, line_size, run);
}
#endif

#ifdef TARVEK_SIMD_AVX2
TARVEK_TARGET_AVX2 void scan_plain_run_avx2(const char* buffer, std::size_t end,
                                            std::size_t line_size, PlainRun& run) {
    plain_run_with<LineMasks<Avx2Form>>(buffer, end, line_size, run);
}
#endif

#ifdef TARVEK_SIMD_AVX512
TARVEK_TARGET_AVX512 void scan_plain_run_avx512(const char* buffer, std::size_t end,
                                                std::size_t line_size, PlainRun& run) {
    plain_run_with<LineMasks<Avx512Form>>(buffer, end, line_size, run);
}
#endif

constexpr PlainScanner named(MaskForm form, PlainRunScanner scan) {
    return {form, form_name(form), scan};
}

const PlainScanner scanners[] = {
    named(MaskForm::portable, scan_plain_run_portable),
#ifdef TARVEK_SIMD_SSE2
    named(MaskForm::sse2, scan_plain_run_sse2),
#endif
#ifdef TARVEK_SIMD_NEON
    named(MaskForm::neon, scan_plain_run_neon),
#endif
#ifdef TARVEK_SIMD_AVX2
    named(MaskForm::avx2, scan_plain_run_avx2),
#endif
#ifdef TARVEK_SIMD_AVX512
    named(MaskForm::avx512, scan_plain_run_avx512),
#endif
};

} // namespace

void scan_plain_run_portable(const char* buffer, std::size_t end, std::size_t line_size,
                             PlainRun& run) {
    plain_run_with<PortableMasks>(buffer, end, line_size, run);
}

const PlainScanner* plain_scanners(std::size_t& count) {
    return runnable_forms(scanners, count);
}

PlainRunScanner plain_run_scanner() {
    std::size_t count;
    const PlainScanner* all = plain_scanners(count);
    return all[count - 1].scan;
}

} // namespace tarvek::detail
