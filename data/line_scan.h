// Finding line ends 64 bytes at a time: a chunk of the read buffer becomes a
// bit mask of its LFs, bit i for byte i, and runs of plain lines are counted
// a chunk at a time without looking at the lines one by one.
//
// The per-chunk masks of the reader use the built-in form of the byte masks
// (simd/byte_mask.h); the plain-run scanners come in every form compiled in,
// are chosen at run time, and can all be compared with the portable one.
#ifndef TARVEK_LINE_SCAN_H
#define TARVEK_LINE_SCAN_H

#include "simd/byte_mask.h"
#include "simd/mask_forms.h"

#include <cstddef>
#include <cstdint>

namespace tarvek::detail {

// The LFs among the 64 bytes at `p`.
inline ByteMask line_end_mask(const char* p) {
    return byte_mask(p, '\n');
}

// Where a run of plain lines stopped: the chunk that holds a line to look at
// one by one, and that chunk's LF mask.
struct PlainRun {
    std::size_t chunk;  // in: the first chunk to scan; out: where the run ended
    std::size_t begin;  // the start of the current line
    std::uint64_t mask; // out: the LFs of `chunk`, none handed out yet
    std::int64_t lines; // plain lines counted, added to
};

// Counts the pieces from run.chunk on that need no look of their own: those
// of the lines that end within the data (`end`) that begin with anything but
// ":", read `line_size` (at least 64) characters at a time. Stops at the
// first chunk holding another piece, or at `end`. The piece at run.begin must
// not begin with ":" unless it begins the chunk.
using PlainRunScanner = void (*)(const char* buffer, std::size_t end, std::size_t line_size,
                                 PlainRun& run);

// Where a keyed run writes the records it makes itself: index records of
// `width`-byte offsets. The scanner finds the key lines and the offsets
// their records get; the layer that owns the records' layout compiles it
// with its record writer (data/line_scan_kernels.h).
struct RecordSpace {
    char* out = nullptr;  // where the next record goes
    char* stop = nullptr; // the run ends, full, at the first record that ends past it
    int width = 0;
    std::int64_t max_offset = 0;    // the largest offset a record may hold
    std::int64_t buffer_offset = 0; // the file offset of the scanned buffer's byte 0
    std::int64_t records = 0;       // records written, added to
    std::int64_t entries = 0;       // data lines that gave records their position, added to
    bool full = false;
    // Key lines are many here: the keyed run looks at them a window of
    // chunks at a time rather than where each run of them begins.
    bool dense = false;
};

// A plain run that, while no key waits for its data, also takes in the lines
// beginning with ":" that need no look of their own: key lines and ignored
// lines, each within one read, followed by a data line that begins within
// the same 64 bytes or right after them and can be handed out without another
// read. For each such key line it writes the whole record, with the data
// line's position, into `space`, and counts the lines with the plain ones.
// It stops as a plain run does, or before lines it cannot take in, or, full,
// right after records that end past space.stop; the room after space.stop
// must hold the record of the longest key and those of 64 bytes of lines.
using KeyedRunScanner = void (*)(const char* buffer, std::size_t end, std::size_t line_size,
                                 PlainRun& run, RecordSpace& space);

// From this read size on, a keyed run takes in its key lines at about the
// cost of a plain run, however few they are: only the lines that begin with
// ":" and the first line to end after 64 bytes without a LF are looked at
// one by one.
constexpr std::size_t block_line_size = 128;

// The plain-run scanner of one form.
struct PlainScanner {
    MaskForm form;
    const char* name;
    PlainRunScanner scan;
};

// The fastest plain-run scanner this processor runs.
PlainRunScanner plain_run_scanner();

// Every form this processor runs, the portable one first, the fastest last.
const PlainScanner* plain_scanners(std::size_t& count);

// The scanner that runs everywhere, for comparison in tests.
void scan_plain_run_portable(const char* buffer, std::size_t end, std::size_t line_size,
                             PlainRun& run);

} // namespace tarvek::detail

#endif
