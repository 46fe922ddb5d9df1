#include "index/index_pass.h"

#include "index/index_format.h"
#include "index/key_line.h"

#include <cstring>

namespace {

// Gives every pending key a record at `data_offset` and empties the list.
PassStatus write_pending(IndexWriter& writer, ByteBuffer& pending_keys, std::int64_t data_offset,
                         PassCounts& counts) {
    // The width was chosen from the size at the start; a file that grew since
    // may hold offsets it cannot store.
    if (data_offset > max_offset_for(writer.offset_width))
        return PassStatus::offset_too_large;
    ++counts.entries_written;
    const char* key = pending_keys.bytes;
    const char* end = pending_keys.bytes + pending_keys.size;
    while (key < end) {
        auto* line_end = static_cast<const char*>(std::memchr(key, '\n', end - key));
        if (!write_record(writer, data_offset, key, line_end - key))
            return PassStatus::write_error;
        ++counts.keys_written;
        key = line_end + 1;
    }
    pending_keys.size = 0;
    return PassStatus::done;
}

bool add_pending(ByteBuffer& pending_keys, const Piece& piece) {
    std::size_t length = key_length(piece.text, piece.length);
    return append_bytes(pending_keys, piece.text + 1, length) &&
           append_bytes(pending_keys, "\n", 1);
}

} // namespace

PassStatus run_index_pass(DataReader& reader, IndexWriter& writer, ByteBuffer& pending_keys,
                          PassCounts& counts) {
    Piece piece;
    for (;;) {
        ReadStatus read = read_piece(reader, piece);
        if (read == ReadStatus::end)
            return PassStatus::done;
        if (read == ReadStatus::error)
            return PassStatus::read_error;
        ++counts.lines_read;
        switch (classify_line(piece.text, piece.length)) {
        case LineKind::data:
            if (pending_keys.size > 0) {
                PassStatus status = write_pending(writer, pending_keys, piece.offset, counts);
                if (status != PassStatus::done)
                    return status;
            }
            break;
        case LineKind::key:
            if (!add_pending(pending_keys, piece))
                return PassStatus::out_of_memory;
            break;
        case LineKind::ignored:
            break;
        }
    }
}
