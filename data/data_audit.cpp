#include "data/data_audit.h"

#include "data/audit_scan.h"
#include "data/data_reader.h"
#include "data/key_line.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace tarvek::detail {

namespace {

// A finding held while the keys of its entry wait for their data line: only
// then is it known whether they have none. Its texts are its own copies, or,
// until `owned`, still in the reader's buffer.
struct HeldFinding {
    AuditFinding finding;
    std::string text;
    std::string key;
    bool owned = false;

    void take_copies() {
        text.assign(finding.text, finding.text_length);
        key.assign(finding.key != nullptr ? finding.key : "", finding.key_length);
        owned = true;
    }
};

struct Audit {
    AuditSink sink = nullptr;
    void* context = nullptr;
    std::int64_t line = 1;
    bool line_start = true;
    std::int64_t line_offset = 0;
    std::string line_text; // the start of a line read in pieces
    // The first held_count are held; the rest keep their strings' room.
    std::vector<HeldFinding> held;
    std::size_t held_count = 0;
    // Whether the text of a line's first piece stays in the reader's buffer
    // until keep_held_texts(); if not, a held finding is copied at once.
    bool texts_stay = false;
    bool keys_pending = false;
    bool key_line_start = false; // the last piece began a key line with no line end
    // Key lines of one piece that show nothing of themselves, taken while
    // nothing else was held: their keys' findings are held only once
    // another line than a plain data line follows. Their texts are in the
    // reader's buffer.
    static constexpr std::size_t quick_key_room = 8;
    std::size_t quick_keys = 0;
    AuditFinding quick_finding[quick_key_room];
    bool stopped = false;

    bool emit(const AuditFinding& finding) {
        if (!sink(context, finding))
            stopped = true;
        return !stopped;
    }

    HeldFinding& next_held() {
        if (held_count == held.size())
            held.emplace_back();
        return held[held_count++];
    }

    // Reports at once, or holds while keys are pending, so that a key
    // without data comes out in its line's place. `in_piece`: the texts are
    // those of a line's first piece.
    bool report(const AuditFinding& finding, bool in_piece) {
        if (!keys_pending)
            return emit(finding);
        HeldFinding& h = next_held();
        h.finding = finding;
        h.owned = false;
        if (!in_piece || !texts_stay)
            h.take_copies();
        return true;
    }

    // The key line at `offset`, of `length` characters and a key of
    // `key_length`, read in one piece and ending at a space, a tab or the
    // line end, where quick_key_room_left().
    void take_quick_key(std::int64_t offset, const char* text, std::size_t length,
                        std::size_t key_length) {
        AuditFinding& f = quick_finding[quick_keys++];
        f.kind = AuditKind::no_data;
        f.line = line;
        f.offset = offset;
        f.text = text;
        f.text_length = length < audit_text_size ? length : audit_text_size;
        f.key = line_key(text);
        f.key_length = key_length;
        keys_pending = true;
        key_line_start = false;
        ++line;
    }

    // Whether the next key line may be taken as a quick key.
    bool quick_key_room_left() const { return held_count == 0 && quick_keys < quick_key_room; }

    // The quick keys' findings held as the key lines' own looks would hold
    // them.
    void hold_quick_keys() {
        for (std::size_t i = 0; i < quick_keys; ++i) {
            HeldFinding& h = next_held();
            h.finding = quick_finding[i];
            h.owned = false;
        }
        quick_keys = 0;
    }

    // Copies the held texts that are still in the reader's buffer, before
    // the buffer takes other bytes.
    void keep_held_texts() {
        hold_quick_keys();
        for (std::size_t i = 0; i < held_count; ++i)
            if (!held[i].owned)
                held[i].take_copies();
    }

    // Hands out what was held; a key without data only at the end.
    bool release(bool at_end) {
        // Quick keys are held before anything else; all they tell is that
        // they have no data.
        if (at_end)
            hold_quick_keys();
        quick_keys = 0;
        for (std::size_t i = 0; i < held_count; ++i) {
            HeldFinding& h = held[i];
            if (h.finding.kind == AuditKind::no_data && !at_end)
                continue;
            if (h.owned) {
                h.finding.text = h.text.data();
                h.finding.key = h.key.data();
            }
            if (!emit(h.finding))
                return false;
        }
        held_count = 0;
        keys_pending = false;
        return true;
    }

    // `count` data lines of one piece each that show nothing.
    bool plain_lines(std::int64_t count) {
        line += count;
        key_line_start = false;
        return !keys_pending || release(false);
    }

    // A data line that looks like a key line: a byte-order mark before its
    // ":", or blanks before a key line.
    bool report_hidden_key(const Piece& piece, AuditFinding f) {
        const char* text = piece.text;
        const std::size_t length = piece.length;
        std::size_t start = 0;
        if (length >= 4 && std::memcmp(text, "\xEF\xBB\xBF:", 4) == 0) {
            start = 3;
            f.kind = AuditKind::marked_line;
        } else {
            while (start < length && (text[start] == ' ' || text[start] == '\t'))
                ++start;
            if (start == 0 || classify_line(text + start, length - start) != LineKind::key)
                return true;
            f.kind = AuditKind::indented_key;
        }
        if (classify_line(text + start, length - start) == LineKind::key) {
            f.key = text + start + 1;
            f.key_length = key_length_padded(text + start, length - start);
        }
        return report(f, true);
    }

    bool on_piece(const Piece& piece) {
        if (quick_keys > 0)
            hold_quick_keys();
        const bool first = line_start;
        if (first) {
            line_offset = piece.offset;
            if (!piece.has_line_end)
                line_text.assign(piece.text,
                                 piece.length < audit_text_size ? piece.length : audit_text_size);
        }
        line_start = piece.has_line_end;
        AuditFinding f;
        f.line = line;
        f.offset = line_offset;
        if (first) {
            f.text = piece.text;
            f.text_length = piece.length < audit_text_size ? piece.length : audit_text_size;
        } else {
            f.text = line_text.data();
            f.text_length = line_text.size();
        }
        if (piece.has_line_end)
            ++line;
        // The key line goes on: its rest is read as a line of its own. That is
        // told before the key is known to have no data.
        if (!first && key_line_start) {
            // Before the key's own finding, the last held.
            HeldFinding& h = next_held();
            h.finding = f;
            h.finding.kind = AuditKind::long_key_line;
            h.take_copies();
            std::swap(held[held_count - 2], held[held_count - 1]);
        }
        key_line_start = false;

        switch (classify_line(piece.text, piece.length)) {
        case LineKind::data:
            if (first && !report_hidden_key(piece, f))
                return false;
            return release(false);
        case LineKind::ignored:
            if (!first) {
                f.kind = AuditKind::split_line;
                f.offset = piece.offset;
                f.column = piece.offset - line_offset + 1;
                return report(f, false);
            }
            if (piece.length < 2 || piece.text[1] == ' ' || piece.text[1] == '\t')
                return true; // a remark
            f.kind = AuditKind::not_a_key;
            f.byte = static_cast<unsigned char>(piece.text[1]);
            return report(f, true);
        case LineKind::key:
            break;
        }
        f.key = line_key(piece.text);
        f.key_length = key_length_padded(piece.text, piece.length);
        if (!first) {
            f.kind = AuditKind::split_line;
            f.offset = piece.offset;
            f.column = piece.offset - line_offset + 1;
            if (!report(f, false))
                return false;
        } else {
            const std::size_t end = 1 + f.key_length;
            const char after = end < piece.length ? piece.text[end] : ' ';
            if (after != ' ' && after != '\t') {
                f.kind = AuditKind::key_end;
                f.byte = static_cast<unsigned char>(after);
                if (!report(f, true))
                    return false;
            }
            key_line_start = !piece.has_line_end;
        }
        keys_pending = true;
        f.kind = AuditKind::no_data;
        f.byte = 0;
        f.column = 0;
        return report(f, first);
    }
};

// The next LF from `from` on, where one comes before the buffer's end.
std::size_t next_line_end(const char* buffer, std::size_t from) {
    for (std::size_t chunk = from;; chunk += chunk_bytes) {
        const ByteMask lf = byte_mask(buffer + chunk, '\n');
        if (lf != 0)
            return chunk + static_cast<std::size_t>(lowest_bit(lf));
    }
}

// Just past the last LF of buffer[from, end), or `from` where it holds none.
std::size_t past_last_line_end(const char* buffer, std::size_t from, std::size_t end) {
    std::size_t stop = end;
    while (stop > from) {
        const std::size_t start = stop - from > chunk_bytes ? stop - chunk_bytes : from;
        const ByteMask lf = byte_mask(buffer + start, '\n') & first_bytes(stop - start);
        if (lf != 0)
            return start + static_cast<std::size_t>(highest_bit(lf)) + 1;
        stop = start;
    }
    return from;
}

// Hands the audit the pieces of the line, or the rest of one, from `start`
// to its LF at `lf`, cut as the reader cuts them.
bool look_at_line(Audit& audit, const DataReader& r, std::size_t start, std::size_t lf) {
    const std::size_t line_size = r.line_size;
    Piece piece;
    std::size_t at = lf - start;
    while (at > line_size || (at == line_size && r.buffer[lf - 1] != '\r')) {
        piece.offset = r.buffer_offset + static_cast<std::int64_t>(start);
        piece.text = r.buffer + start;
        piece.length = line_size;
        piece.has_line_end = false;
        if (!audit.on_piece(piece))
            return false;
        start += line_size;
        at -= line_size;
    }
    piece.offset = r.buffer_offset + static_cast<std::int64_t>(start);
    piece.text = r.buffer + start;
    piece.length = at > 0 && r.buffer[lf - 1] == '\r' ? at - 1 : at;
    piece.has_line_end = true;
    return audit.on_piece(piece);
}

// Takes the line from `start` to its LF at `lf` as a quick key where it is
// a key line of one piece whose key ends at a space, a tab or the line end:
// as most key lines are, it then shows nothing of itself.
bool take_plain_key_line(Audit& audit, const DataReader& r, std::size_t start, std::size_t lf) {
    const char* text = r.buffer + start;
    std::size_t length = lf - start;
    if (length >= r.line_size || classify_line(text, length) != LineKind::key)
        return false;
    if (text[length - 1] == '\r')
        --length;
    const std::size_t key_length = key_length_padded(text, length);
    const std::size_t end = 1 + key_length;
    if (end < length && text[end] != ' ' && text[end] != '\t')
        return false;
    audit.take_quick_key(r.buffer_offset + static_cast<std::int64_t>(start), text, length,
                         key_length);
    return true;
}

// The whole lines of the reader's buffer from its next byte to `stop`, just
// past a LF: the block scan passes the plain ones, and the audit looks at
// the rest piece by piece. False once the sink stopped.
bool audit_lines(Audit& audit, DataReader& r, std::size_t stop, AuditScanner scan) {
    std::size_t at = r.begin;
    if (!audit.line_start && at < stop) {
        // The rest of a line whose first pieces were cut before.
        const std::size_t lf = next_line_end(r.buffer, at);
        if (!look_at_line(audit, r, at, lf))
            return false;
        at = lf + 1;
    }
    while (at < stop) {
        AuditRun run{at, 0};
        scan(r.buffer, stop, r.line_size, run);
        if (run.lines > 0 && !audit.plain_lines(run.lines))
            return false;
        at = run.begin;
        if (at == stop)
            break;
        const std::size_t lf = run.next != 0 ? run.next - 1 : next_line_end(r.buffer, at);
        if (audit.quick_key_room_left() && take_plain_key_line(audit, r, at, lf)) {
            at = lf + 1;
            continue;
        }
        if (!look_at_line(audit, r, at, lf))
            return false;
        at = lf + 1;
    }
    r.begin = stop;
    return true;
}

// The audit over the reader's blocks: the whole lines of each by the block
// scan, and what is left past their last LF through the reader's tail.
ReadStatus audit_blocks(Audit& audit, DataReader& r) {
    const AuditScanner scan = audit_scanner();
    audit.texts_stay = true;
    bool new_bytes = true;
    for (;;) {
        // Past the last LF, the bytes hold none until the next read.
        const std::size_t stop = new_bytes ? past_last_line_end(r.buffer, r.begin, r.end) : r.begin;
        if (!audit_lines(audit, r, stop, scan))
            return ReadStatus::piece;
        audit.keep_held_texts();
        r.chunk = r.end;
        r.mask = 0;
        Piece piece;
        const ReadStatus tail = read_tail(r, piece);
        if (tail == ReadStatus::piece) {
            if (!audit.on_piece(piece))
                return ReadStatus::piece;
        } else if (tail != ReadStatus::more) {
            return tail;
        }
        new_bytes = tail == ReadStatus::more;
    }
}

// Reads the data `block_size` bytes at a time with `read` (the reader and
// the audit; returns how the reading ended) and tells the outcome.
template <typename Read>
AuditStatus run_audit(std::FILE* file, std::size_t line_size, std::size_t block_size,
                      AuditSink sink, void* context, int& system_error, Read&& read) {
    DataReader reader;
    if (!open_reader(reader, file, line_size, block_size))
        return AuditStatus::out_of_memory;
    AuditStatus status = AuditStatus::done;
    try {
        Audit audit;
        audit.sink = sink;
        audit.context = context;
        errno = 0;
        const ReadStatus outcome = read(reader, audit);
        if (outcome == ReadStatus::error) {
            system_error = errno != 0 ? errno : EIO;
            status = AuditStatus::read_error;
            // What the lines before the failed read showed stays told.
            if (!audit.stopped)
                audit.release(false);
        } else if (audit.stopped || !audit.release(true)) {
            status = AuditStatus::stopped;
        }
    } catch (const std::bad_alloc&) {
        status = AuditStatus::out_of_memory;
    }
    close_reader(reader);
    return status;
}

} // namespace

AuditStatus audit_data(std::FILE* file, std::size_t line_size, AuditSink sink, void* context,
                       int& system_error) {
    if (line_size < audit_scan_least_line_size)
        return audit_data_by_pieces(file, line_size, sink, context, system_error);
    // Read as a build reads, so that the block scan runs as long between
    // reads.
    return run_audit(file, line_size, build_block_size, sink, context, system_error,
                     [](DataReader& reader, Audit& audit) { return audit_blocks(audit, reader); });
}

AuditStatus audit_data_by_pieces(std::FILE* file, std::size_t line_size, AuditSink sink,
                                 void* context, int& system_error) {
    return run_audit(file, line_size, default_block_size, sink, context, system_error,
                     [](DataReader& reader, Audit& audit) {
                         return scan_pieces(
                             reader, [&](const Piece& piece) { return audit.on_piece(piece); });
                     });
}

} // namespace tarvek::detail
