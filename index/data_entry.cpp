/*
 * Copies one entry by seeking to its offset and running a fresh reader's pieces through a callback
 * that writes data lines and stops at the next key line.
 */
#include "index/data_entry.h"

#include "index/data_file.h"
#include "index/key_line.h"

ReadStatus copy_entry(std::FILE* data, std::int64_t offset, std::size_t line_size, std::FILE* out) {
    if (!seek_data_file(data, offset))
        return ReadStatus::error;
    DataReader reader;
    if (!open_reader(reader, data, line_size)) {
        close_reader(reader);
        return ReadStatus::error;
    }
    reader.buffer_offset = offset;
    auto copy_line = [&](const Piece& piece) {
        LineKind kind = classify_line(piece.text, piece.length);
        if (kind == LineKind::key)
            return false;
        if (kind == LineKind::data) {
            std::fwrite(piece.text, 1, piece.length, out);
            if (piece.has_line_end)
                std::fputc('\n', out);
        }
        return true;
    };
    ReadStatus status = scan_pieces(reader, copy_line);
    close_reader(reader);
    // Stopping at a key line is as good an ending as running out of data, so both come back as
    // end.
    return status == ReadStatus::error ? ReadStatus::error : ReadStatus::end;
}
