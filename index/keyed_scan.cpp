/*
 * Compiles the shared keyed-run loop once per mask form, with the index's record writer built into
 * each copy. The forms that can run here are paired with the line scan's plain scanners in one
 * table, made on first use and unchanged afterwards. Callers get either the whole table or the
 * keyed scanner of its last entry, so the order of the entries decides which one is used.
 */
#include "index/keyed_scan.h"

#include "data/line_scan_kernels.h"
#include "index/index_format.h"

namespace tarvek::detail {

namespace {

using namespace line_scan_kernels;

// The index's record writer, for the keyed run to compile in: its keys lie
// in the read buffer, which may be read well past them, and its records go
// where the room past the space's end holds far more than one more.
struct IndexRecordPut {
    TARVEK_ALWAYS_INLINE static std::size_t record(char* out, int width, std::int64_t offset,
                                                   const char* key, std::size_t length) {
        return write_record_wide(out, width, offset, key, length);
    }
};

void scan_keyed_run_portable(const char* buffer, std::size_t end, std::size_t line_size,
                             PlainRun& run, RecordSpace& space) {
    keyed_run_with<LineMasks<PortableForm>, IndexRecordPut>(buffer, end, line_size, run, space);
}

#ifdef TARVEK_SIMD_SSE2
void scan_keyed_run_sse2(const char* buffer, std::size_t end, std::size_t line_size, PlainRun& run,
                         RecordSpace& space) {
    keyed_run_with<LineMasks<Sse2Form>, IndexRecordPut>(buffer, end, line_size, run, space);
}
#endif

#ifdef TARVEK_SIMD_NEON
void scan_keyed_run_neon(const char* buffer, std::size_t end, std::size_t line_size, PlainRun& run,
                         RecordSpace& space) {
    keyed_run_with<LineMasks<NeonForm>, IndexRecordPut>(buffer, end, line_size, run, space);
}
#endif

#ifdef TARVEK_SIMD_AVX2
// The function as a whole is compiled for AVX2, so it must be reached only through the table,
// after the choice of runnable forms.
TARVEK_TARGET_AVX2 void scan_keyed_run_avx2(const char* buffer, std::size_t end,
                                            std::size_t line_size, PlainRun& run,
                                            RecordSpace& space) {
    keyed_run_with<LineMasks<Avx2Form>, IndexRecordPut>(buffer, end, line_size, run, space);
}
#endif

#ifdef TARVEK_SIMD_AVX512
TARVEK_TARGET_AVX512 void scan_keyed_run_avx512(const char* buffer, std::size_t end,
                                                std::size_t line_size, PlainRun& run,
                                                RecordSpace& space) {
    keyed_run_with<LineMasks<Avx512Form>, IndexRecordPut>(buffer, end, line_size, run, space);
}
#endif

struct KeyedScanner {
    MaskForm form;
    KeyedRunScanner keyed;
};

// Kept from the portable form to the fastest: the last runnable entry is the one chosen, and Table
// matches entries to the plain scanners by position.
const KeyedScanner keyed_scanners[] = {
    {MaskForm::portable, scan_keyed_run_portable},
#ifdef TARVEK_SIMD_SSE2
    {MaskForm::sse2, scan_keyed_run_sse2},
#endif
#ifdef TARVEK_SIMD_NEON
    {MaskForm::neon, scan_keyed_run_neon},
#endif
#ifdef TARVEK_SIMD_AVX2
    {MaskForm::avx2, scan_keyed_run_avx2},
#endif
#ifdef TARVEK_SIMD_AVX512
    {MaskForm::avx512, scan_keyed_run_avx512},
#endif
};
constexpr std::size_t forms_compiled = sizeof keyed_scanners / sizeof keyed_scanners[0];

// Each form's keyed scanner beside the line scan's plain one of that form.
struct Table {
    NamedScanner scanners[forms_compiled];
    std::size_t count = 0;
    Table() {
        std::size_t plain_count;
        const PlainScanner* plain = plain_scanners(plain_count);
        std::size_t keyed_count;
        const KeyedScanner* keyed = runnable_forms(keyed_scanners, keyed_count);
        // Stops at the shorter list, so every entry counted has both scanners. With four forms
        // compiled and three runnable in both lists, count ends at 3 and scanners[3] is never
        // filled in.
        for (; count < keyed_count && count < plain_count; ++count)
            scanners[count] = {keyed[count].form, plain[count].name, plain[count].scan,
                               keyed[count].keyed};
    }
};

const Table& table() {
    // Built by the first call, once even if several threads arrive together; pointers into it stay
    // good until the program exits.
    static const Table made;
    return made;
}

} // namespace

const NamedScanner* build_scanners(std::size_t& count) {
    count = table().count;
    return table().scanners;
}

KeyedRunScanner keyed_run_scanner() {
    std::size_t count;
    const NamedScanner* all = build_scanners(count);
    // Needs at least one entry, since count - 1 would wrap around at zero; the portable form is
    // compiled into every build.
    return all[count - 1].keyed;
}

} // namespace tarvek::detail
