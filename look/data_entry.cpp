#include "look/data_entry.h"

#include "data/data_file.h"
#include "data/key_line.h"

#include <cerrno>
#include <cstring>

namespace tarvek::detail {

namespace {

// Sets the reader to read from `offset` on as open_reader left it, keeping
// its buffer.
void restart_reader(DataReader& r, std::int64_t offset) {
    DataReader kept = r;
    r = DataReader{};
    r.file = kept.file;
    r.buffer = kept.buffer;
    r.capacity = kept.capacity;
    r.block_size = kept.block_size;
    r.line_size = kept.line_size;
    r.scan_plain = kept.scan_plain;
    r.buffer_offset = offset;
}

EntryStatus read_failed(EntryReader& e) {
    e.system_error = errno != 0 ? errno : EIO;
    return EntryStatus::read_error;
}

// The start of the line that holds byte `offset`: the byte after the last LF
// before it, or 0. Reads backwards in growing steps, into the reader's
// buffer.
EntryStatus find_line_start(EntryReader& e, std::int64_t offset, std::int64_t& start) {
    std::size_t step = 256;
    std::int64_t end = offset;
    while (end > 0) {
        std::size_t count = step < e.reader.capacity ? step : e.reader.capacity;
        if (static_cast<std::int64_t>(count) > end)
            count = static_cast<std::size_t>(end);
        errno = 0;
        if (!seek_data_file(e.file, end - static_cast<std::int64_t>(count)))
            return read_failed(e);
        std::size_t got = std::fread(e.reader.buffer, 1, count, e.file);
        if (got < count)
            return std::ferror(e.file) != 0 ? read_failed(e) : EntryStatus::stale; // it shrank
        for (std::size_t i = count; i-- > 0;) {
            if (e.reader.buffer[i] == '\n') {
                start = end - static_cast<std::int64_t>(count - i - 1);
                return EntryStatus::done;
            }
        }
        end -= static_cast<std::int64_t>(count);
        step *= 2;
    }
    start = 0;
    return EntryStatus::done;
}

struct EntryScan {
    const RecordSpot& spot;
    bool key_line;
    EntrySink sink;
    void* context;
    std::size_t key_lines = 0; // of the record's key, read since the last data line
    bool copying = false;      // the record is confirmed; its entry goes out
    bool stale = false;
    bool refused = false;
    bool ends_with_lf = false;

    bool put(const char* bytes, std::size_t count) {
        if (count == 0 || sink == nullptr)
            return true;
        ends_with_lf = bytes[count - 1] == '\n';
        if (!sink(context, bytes, count)) {
            refused = true;
            return false;
        }
        return true;
    }

    bool put_data_line(const Piece& piece) {
        return put(piece.text, piece.length) && (!piece.has_line_end || put("\n", 1));
    }

    // Before the record's offset: which keys are pending. At it: whether the
    // record holds. After it: the entry.
    bool on_piece(const Piece& piece) {
        LineKind kind = classify_line(piece.text, piece.length);
        if (copying) {
            if (kind == LineKind::key)
                return false;
            return kind == LineKind::ignored || put_data_line(piece);
        }
        if (piece.offset < spot.data_offset) {
            if (kind == LineKind::data) {
                key_lines = 0;
            } else if (kind == LineKind::key) {
                std::size_t length = key_length_padded(piece.text, piece.length);
                if (length == spot.key_length && std::memcmp(piece.text + 1, spot.key, length) == 0)
                    ++key_lines;
            }
            return true;
        }
        if (piece.offset > spot.data_offset || kind != LineKind::data ||
            key_lines <= spot.later_of_key) {
            stale = true;
            return false;
        }
        copying = true;
        if (sink == nullptr)
            return false;
        if (key_line && !(put(":", 1) && put(spot.key, spot.key_length) && put("\n", 1)))
            return false;
        return put_data_line(piece);
    }
};

} // namespace

bool open_entry_reader(EntryReader& entries, std::FILE* file, std::int64_t data_size,
                       std::size_t line_size, std::size_t block_size) {
    entries = EntryReader{};
    entries.file = file;
    entries.data_size = data_size;
    return open_reader(entries.reader, file, line_size, block_size);
}

void close_entry_reader(EntryReader& entries) {
    close_reader(entries.reader);
}

EntryStatus read_entry(EntryReader& e, const RecordSpot& spot, bool key_line, EntrySink sink,
                       void* context) {
    if (spot.data_offset < 0 || spot.data_offset >= e.data_size)
        return EntryStatus::stale;
    std::int64_t start = 0;
    EntryStatus found = find_line_start(
        e, spot.previous_offset < spot.data_offset ? spot.previous_offset : spot.data_offset,
        start);
    if (found != EntryStatus::done)
        return found;
    errno = 0;
    if (!seek_data_file(e.file, start))
        return read_failed(e);
    restart_reader(e.reader, start);

    EntryScan scan{spot, key_line, sink, context};
    ReadStatus read =
        scan_pieces(e.reader, [&](const Piece& piece) { return scan.on_piece(piece); });
    if (read == ReadStatus::error)
        return read_failed(e);
    if (scan.refused)
        return EntryStatus::sink_refused;
    if (!scan.copying)
        return EntryStatus::stale;
    if (!scan.ends_with_lf && !scan.put("\n", 1))
        return EntryStatus::sink_refused;
    return EntryStatus::done;
}

} // namespace tarvek::detail
