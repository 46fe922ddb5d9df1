// The audit of a data file: the lines that a build reads otherwise than they
// look, found by the build's own reader and line rules.
//
// A line that begins with ":" and a byte that is neither visible, a space nor
// a tab is ignored, so its data lines join the entry before it; a key that
// ends at a byte other than a space, a tab or the line end is cut there; a key
// line longer than the line size goes on as the next line; a piece of a long
// line that begins with ":" is read as a key line or an ignored line; a key
// that no data line follows gets no record; a line that begins with a UTF-8
// byte-order mark and then ":", or with spaces or tabs and then a key line,
// is a data line. A ":" alone, or followed by a space or a tab, is a remark
// and is not reported.
#ifndef TARVEK_DATA_AUDIT_H
#define TARVEK_DATA_AUDIT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tarvek::detail {

enum class AuditKind {
    not_a_key,     // ":" and `byte`: an ignored line
    key_end,       // the key ends at `byte`
    long_key_line, // a key line longer than the line size
    no_data,       // a key that no data line follows
    split_line,    // a piece after the first of a long line begins with ":"
    marked_line,   // a byte-order mark and then ":": a data line
    indented_key,  // spaces or tabs and then a key line: a data line
};

// The bytes of a line that a finding shows, at most.
constexpr std::size_t audit_text_size = 40;

struct AuditFinding {
    AuditKind kind = AuditKind::not_a_key;
    std::int64_t line = 0;      // 1 for the first; the pieces of a long line are one line
    std::int64_t offset = 0;    // of the line's first byte; of the piece's, for split_line
    std::int64_t column = 0;    // split_line: the piece's first character, 1 for the line's first
    const char* text = nullptr; // the line's first bytes, as stored, line end left out
    std::size_t text_length = 0;
    const char* key = nullptr; // the key that the build takes, where the line gives one;
                               // marked_line, indented_key: the key it would give without
                               // the mark or the blanks
    std::size_t key_length = 0;
    unsigned char byte = 0; // not_a_key and key_end: the byte concerned
};

// Takes one finding, valid during the call; false to stop.
using AuditSink = bool (*)(void* context, const AuditFinding& finding);

enum class AuditStatus { done, stopped, read_error, out_of_memory };

// Reads `file` from its current position to its end, `line_size` characters
// at a time, and hands each finding to `sink` in the order of the file. On
// read_error, `system_error` holds errno, and every finding of the lines
// read before the failed read has been handed out (but for keys without
// data, which only the rest of the file could tell).
AuditStatus audit_data(std::FILE* file, std::size_t line_size, AuditSink sink, void* context,
                       int& system_error);

// The same, with the reader handing out every piece and the audit looking at
// each: what audit_data passes by the block scan it reads here one by one.
// audit_data reads so where the line size is too small for the block scan.
AuditStatus audit_data_by_pieces(std::FILE* file, std::size_t line_size, AuditSink sink,
                                 void* context, int& system_error);

} // namespace tarvek::detail

#endif
