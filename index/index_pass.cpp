#include "index/index_pass.h"

#include "index/index_format.h"
#include "index/key_line.h"
#include "index/read_ahead.h"

PassStatus run_index_pass(DataReader& reader, IndexWriter& writer, PassCounts& counts) {
    // The width was chosen from the size at the start; a file that grew since
    // may hold offsets it cannot store.
    const std::int64_t max_offset = max_offset_for(writer.offset_width);
    PassStatus status = PassStatus::done;
    std::int64_t lines_read = 0, keys_written = 0, entries_written = 0;

    // Data lines matter only while keys wait for one; until then the reader
    // just counts them.
    reader.skip_plain_lines = true;
    const std::int64_t plain_before = reader.plain_lines;
    auto on_piece = [&](const Piece& piece) {
        ++lines_read;
        switch (classify_line(piece.text, piece.length)) {
        case LineKind::data:
            if (writer.pending_count == 0)
                return true;
            if (piece.offset > max_offset) {
                status = PassStatus::offset_too_large;
                return false;
            }
            ++entries_written;
            keys_written += static_cast<std::int64_t>(writer.pending_count);
            reader.skip_plain_lines = true;
            if (!resolve_pending(writer, piece.offset)) {
                status = PassStatus::write_error;
                return false;
            }
            return true;
        case LineKind::key:
            if (!add_pending_key(writer, piece.text + 1,
                                 key_length_padded(piece.text, piece.length), true)) {
                status = PassStatus::out_of_memory;
                return false;
            }
            reader.skip_plain_lines = false;
            return true;
        case LineKind::ignored:
            return true;
        }
        return true;
    };
    ReadStatus read = scan_pieces(reader, on_piece);

    counts.lines_read += lines_read + (reader.plain_lines - plain_before);
    counts.keys_written += keys_written;
    counts.entries_written += entries_written;
    if (read == ReadStatus::error)
        return PassStatus::read_error;
    return status;
}

PassStatus index_data_stream(std::FILE* data, std::int64_t data_size, std::size_t line_size,
                             std::size_t block_size, IndexSink sink, void* context,
                             DataReader& reader, IndexWriter& writer, PassCounts& counts) {
    if (!open_reader(reader, data, line_size, block_size) || !open_writer(writer, sink, context))
        return PassStatus::out_of_memory;
    if (!write_header(writer, offset_width_for(data_size)))
        return PassStatus::out_of_memory;
    // A helper thread reads the data ahead where it can run beside the pass;
    // it has ended before this returns.
    if (usable_processors() > 1)
        start_reading_ahead(reader);
    PassStatus status = run_index_pass(reader, writer, counts);
    stop_reading_ahead(reader);
    return status;
}
