#include "index/index_pass.h"

#include "data/data_file.h"
#include "data/key_line.h"
#include "data/read_ahead.h"
#include "index/index_format.h"
#include "index/keyed_scan.h"
#include "index/segment_pass.h"

namespace tarvek::detail {

PassStatus run_index_pass(DataReader& reader, IndexWriter& writer, PassCounts& counts,
                          FirstDataLine* first) {
    // The width was chosen from the size at the start; a file that grew since
    // may hold offsets it cannot store.
    const std::int64_t max_offset = max_offset_for(writer.offset_width);
    PassStatus status = PassStatus::done;
    std::int64_t lines_read = 0, keys_written = 0, entries_written = 0;

    // Data lines matter only while keys wait for one; until then the reader
    // just counts them, and writes the records of the keys whose data line
    // follows at once straight into the writer's buffer.
    // Looking for the first data line, every line is looked at until then.
    bool seek_first = first != nullptr;
    auto found_first = [&](std::int64_t offset, bool keys_waited) {
        seek_first = false;
        first->found = true;
        first->offset = offset;
        first->keys_waited = keys_waited;
    };
    reader.skip_plain_lines = !seek_first;
    const std::int64_t plain_before = reader.plain_lines;
    RecordSpace space;
    space.width = writer.offset_width;
    space.max_offset = max_offset;
    auto arm = [&] {
        space.out = writer.buffer.bytes + writer.buffer.size;
        space.stop = writer.buffer.bytes + writer.flush_size;
    };
    auto take_records = [&] {
        writer.buffer.size = static_cast<std::size_t>(space.out - writer.buffer.bytes);
    };
    arm();
    reader.records = &space;
    if (reader.scan_keyed == nullptr)
        reader.scan_keyed = keyed_run_scanner();
    // The reader takes in key lines itself where they are many; where they
    // are few, handing their pieces out costs less. Judged anew after every
    // 64 KiB with a piece handed out.
    const std::int64_t judged_bytes = std::int64_t{64} * 1024, many_keys = 128;
    std::int64_t judged_from = 0, records_before = 0;
    auto judge = [&](std::int64_t offset) {
        if (offset - judged_from < judged_bytes)
            return;
        std::int64_t records = keys_written + space.records;
        bool many = (records - records_before) * judged_bytes >= many_keys * (offset - judged_from);
        if (many && reader.records == nullptr)
            arm();
        reader.records = many ? &space : nullptr;
        judged_from = offset;
        records_before = records;
    };

    // The piece handler is the body of the reader's loop: it must not become
    // a call of its own.
    auto handle = [&](const Piece& piece) TARVEK_ALWAYS_INLINE {
        ++lines_read;
        switch (classify_line(piece.text, piece.length)) {
        case LineKind::data:
            if (writer.pending_count == 0) {
                if (seek_first) {
                    found_first(piece.offset, false);
                    reader.skip_plain_lines = true;
                }
                return true;
            }
            if (piece.offset > max_offset) {
                status = PassStatus::offset_too_large;
                return false;
            }
            if (seek_first)
                found_first(piece.offset, true);
            ++entries_written;
            keys_written += static_cast<std::int64_t>(writer.pending_count);
            reader.skip_plain_lines = true;
            if (!resolve_pending(writer, piece.offset)) {
                status = PassStatus::write_error;
                return false;
            }
            return true;
        case LineKind::key: {
            const char* key = line_key(piece.text);
            std::size_t length = key_length_padded(piece.text, piece.length);
            // Where the next line is a data line already in the buffer, this
            // key and those waiting get its position now, and that line is
            // merely counted.
            std::int64_t next_offset = max_offset + 1;
            if (piece.next != nullptr && !is_marked(*piece.next))
                next_offset = piece.offset + (piece.next - piece.text);
            if (seek_first && next_offset <= max_offset)
                found_first(next_offset, true);
            if (next_offset <= max_offset && writer.pending_count == 0) {
                if (!add_record(writer, key, length, next_offset)) {
                    status = PassStatus::out_of_memory;
                    return false;
                }
                ++entries_written;
                ++keys_written;
                reader.skip_plain_lines = true;
                if (!flush_if_full(writer)) {
                    status = PassStatus::write_error;
                    return false;
                }
                return true;
            }
            if (!add_pending_key(writer, key, length, true)) {
                status = PassStatus::out_of_memory;
                return false;
            }
            if (next_offset <= max_offset) {
                ++entries_written;
                keys_written += static_cast<std::int64_t>(writer.pending_count);
                reader.skip_plain_lines = true;
                if (!resolve_pending(writer, next_offset)) {
                    status = PassStatus::write_error;
                    return false;
                }
                return true;
            }
            reader.skip_plain_lines = false;
            return true;
        }
        case LineKind::ignored:
            return true;
        }
        return true;
    };
    // While the reader writes records, the writer's buffer is theirs
    // between pieces.
    auto on_piece = [&](const Piece& piece) TARVEK_ALWAYS_INLINE {
        bool taking = reader.records != nullptr;
        if (taking)
            take_records();
        bool go_on = handle(piece);
        if (taking)
            arm();
        judge(piece.offset);
        return go_on;
    };
    auto on_full = [&] {
        take_records();
        bool written = flush_if_full(writer);
        arm();
        if (!written)
            status = PassStatus::write_error;
        return written;
    };
    ReadStatus read = scan_pieces(reader, on_piece, on_full);
    if (reader.records != nullptr)
        take_records();
    reader.records = nullptr;

    counts.lines_read += lines_read + (reader.plain_lines - plain_before);
    counts.keys_written += keys_written + space.records;
    counts.entries_written += entries_written + space.entries;
    if (read == ReadStatus::error)
        return PassStatus::read_error;
    return status;
}

PassStatus index_data_stream(std::FILE* data, std::int64_t data_size, std::size_t line_size,
                             std::size_t block_size, IndexSink sink, void* context,
                             DataReader& reader, IndexWriter& writer, PassCounts& counts,
                             const PassPlan& plan) {
    unsigned workers = plan_workers(plan);
    int fd = workers > 1 ? data_file_descriptor(data) : -1;
    if (fd >= 0) {
        if (!open_writer(writer, sink, context) ||
            !write_header(writer, offset_width_for(data_size)))
            return PassStatus::out_of_memory;
        return run_segment_pass(fd, data_size, line_size, block_size, plan, workers, writer,
                                counts);
    }
    if (!open_reader(reader, data, line_size, block_size) || !open_writer(writer, sink, context))
        return PassStatus::out_of_memory;
    if (!write_header(writer, offset_width_for(data_size)))
        return PassStatus::out_of_memory;
    // Helper threads read the data ahead and write the index behind where
    // they can run beside the pass, unless the plan asks for one thread;
    // both have ended before this returns.
    if (plan.workers != 1 && usable_processors() > 1) {
        start_reading_ahead(reader);
        start_writing_behind(writer);
    }
    PassStatus status = run_index_pass(reader, writer, counts);
    stop_reading_ahead(reader);
    // Every buffer handed over was full before the pass ended, so a write of
    // one that failed came first.
    if (!stop_writing_behind(writer))
        status = PassStatus::write_error;
    return status;
}

} // namespace tarvek::detail
