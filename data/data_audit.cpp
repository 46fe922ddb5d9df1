#include "data/data_audit.h"

#include "data/data_reader.h"
#include "data/key_line.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace tarvek::detail {

namespace {

// A finding with its own copy of its texts, held while the keys of its entry
// wait for their data line: only then is it known whether they have none.
struct HeldFinding {
    AuditFinding finding;
    std::string text;
    std::string key;
};

struct Audit {
    AuditSink sink = nullptr;
    void* context = nullptr;
    std::int64_t line = 1;
    bool line_start = true;
    std::int64_t line_offset = 0;
    std::string line_text; // the start of a line read in pieces
    std::vector<HeldFinding> held;
    bool keys_pending = false;
    bool key_line_start = false; // the last piece began a key line with no line end
    bool stopped = false;

    bool emit(const AuditFinding& finding) {
        if (!sink(context, finding))
            stopped = true;
        return !stopped;
    }

    // Reports at once, or holds while keys are pending, so that a key
    // without data comes out in its line's place.
    bool report(AuditFinding finding) {
        if (!keys_pending)
            return emit(finding);
        HeldFinding h{finding, std::string(finding.text, finding.text_length),
                      std::string(finding.key != nullptr ? finding.key : "", finding.key_length)};
        held.push_back(std::move(h));
        return true;
    }

    // Hands out what was held; a key without data only at the end.
    bool release(bool at_end) {
        for (HeldFinding& h : held) {
            if (h.finding.kind == AuditKind::no_data && !at_end)
                continue;
            h.finding.text = h.text.data();
            h.finding.key = h.key.data();
            if (!emit(h.finding))
                return false;
        }
        held.clear();
        keys_pending = false;
        return true;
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
        return report(f);
    }

    bool on_piece(const Piece& piece) {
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
            AuditFinding g = f;
            g.kind = AuditKind::long_key_line;
            HeldFinding h{g, line_text, std::string()};
            held.insert(held.end() - 1, std::move(h));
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
                return report(f);
            }
            if (piece.length < 2 || piece.text[1] == ' ' || piece.text[1] == '\t')
                return true; // a remark
            f.kind = AuditKind::not_a_key;
            f.byte = static_cast<unsigned char>(piece.text[1]);
            return report(f);
        case LineKind::key:
            break;
        }
        f.key = line_key(piece.text);
        f.key_length = key_length_padded(piece.text, piece.length);
        if (!first) {
            f.kind = AuditKind::split_line;
            f.offset = piece.offset;
            f.column = piece.offset - line_offset + 1;
            if (!report(f))
                return false;
        } else {
            const std::size_t end = 1 + f.key_length;
            const char after = end < piece.length ? piece.text[end] : ' ';
            if (after != ' ' && after != '\t') {
                f.kind = AuditKind::key_end;
                f.byte = static_cast<unsigned char>(after);
                if (!report(f))
                    return false;
            }
            key_line_start = !piece.has_line_end;
        }
        keys_pending = true;
        f.kind = AuditKind::no_data;
        f.byte = 0;
        f.column = 0;
        return report(f);
    }
};

} // namespace

AuditStatus audit_data(std::FILE* file, std::size_t line_size, AuditSink sink, void* context,
                       int& system_error) {
    DataReader reader;
    if (!open_reader(reader, file, line_size))
        return AuditStatus::out_of_memory;
    AuditStatus status = AuditStatus::done;
    try {
        Audit audit;
        audit.sink = sink;
        audit.context = context;
        errno = 0;
        ReadStatus read =
            scan_pieces(reader, [&](const Piece& piece) { return audit.on_piece(piece); });
        if (read == ReadStatus::error) {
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

} // namespace tarvek::detail
