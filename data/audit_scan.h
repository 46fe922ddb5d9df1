// The block scan of the audit: over whole lines of the read buffer, 64
// bytes at a time, it counts the lines that cannot be other than they look
// and stops at the first one that may be. Those are the lines that begin
// with ":" or with the first byte of a byte-order mark, those that begin
// with blanks and then ":", and those read in pieces of which one after the
// first begins with ":"; every other line is a data line, and only counted, as
// are the key lines of one piece whose keys end at a space, a tab or the
// line end where a line that does not begin with ":" follows them, and, from
// a line size of 255 on, remarks among them.
//
// The scan comes in every form of the byte masks compiled in, chosen at run
// time, each comparable with the portable one.
#ifndef TARVEK_AUDIT_SCAN_H
#define TARVEK_AUDIT_SCAN_H

#include "simd/mask_forms.h"

#include <cstddef>
#include <cstdint>

namespace tarvek::detail {

// The shortest line size the scan takes: a line that begins and ends within
// 64 bytes is then never read in pieces.
constexpr std::size_t audit_scan_least_line_size = 64;

struct AuditRun {
    std::size_t begin = 0;  // in: a line start; out: the line to look at, or the scan's end
    std::int64_t lines = 0; // lines passed, added to
    std::size_t next = 0;   // out: just past the LF of the line at `begin`, or 0 where not seen
};

// Scans from run.begin to `end`, where buffer[end - 1] is a LF and the 64
// bytes after `end` may be read; `line_size` is at least
// audit_scan_least_line_size. It may stop at a line that proves to be plain,
// but never passes one that is not.
using AuditScanner = void (*)(const char* buffer, std::size_t end, std::size_t line_size,
                              AuditRun& run);

// The audit scan of one form.
struct AuditScan {
    MaskForm form;
    const char* name;
    AuditScanner scan;
};

// Every form this processor runs, the portable one first, the fastest last.
const AuditScan* audit_scans(std::size_t& count);

// The fastest form this processor runs.
AuditScanner audit_scanner();

} // namespace tarvek::detail

#endif
