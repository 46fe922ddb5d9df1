// The build's keyed-run scanners: the line scan's keyed run (data/) compiled
// in every form with the index's record writer, so that the records it
// writes are laid out by index/index_format alone.
#ifndef TARVEK_KEYED_SCAN_H
#define TARVEK_KEYED_SCAN_H

#include "data/line_scan.h"
#include "simd/mask_forms.h"

#include <cstddef>

namespace tarvek::detail {

// The scanners of one form: the plain run and the keyed run.
struct NamedScanner {
    MaskForm form;
    const char* name;
    PlainRunScanner scan;
    KeyedRunScanner keyed;
};

// The fastest keyed-run scanner this processor runs.
KeyedRunScanner keyed_run_scanner();

// Every form this processor runs, the portable one first, the fastest last.
const NamedScanner* build_scanners(std::size_t& count);

} // namespace tarvek::detail

#endif
