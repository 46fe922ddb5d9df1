#include "look/index_check.h"

#include "data/data_file.h"
#include "data/data_reader.h"
#include "data/key_line.h"
#include "index/index_format.h"
#include "index/index_pass.h"
#include "look/index_reader.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <vector>

namespace tarvek::detail {

namespace {

// The index file as it is compared, byte for byte, with the index a build
// writes; where they differ, the records there are read again, checked, and
// named.
struct Comparison {
    IndexReader index;           // opened first; then its file and buffer serve the bytes
    std::size_t window_size = 0; // bytes of index.buffer that hold the file's next bytes
    std::size_t window_pos = 0;  // the next byte of the window to compare
    std::int64_t matched = 0;    // bytes of the built index equal to the file's
    bool header_seen = false;
    std::string difference; // for a difference found in the width byte
    // The first record whose bytes differ: where it begins, and the record
    // expected there, or none (the file holds more than a build writes).
    bool differs = false;
    std::int64_t record_at = 0;
    bool expected_none = false;
    std::string expected_key;
    std::int64_t expected_offset = 0;
};

std::string describe(const char* key, std::size_t length, std::int64_t offset) {
    return "\"" + std::string(key, length) + "\" at " + std::to_string(offset);
}

// Notes the record of the built index's `bytes` (a whole number of records
// from file offset `at`, after the width byte where `header`) that holds the
// first differing byte, `differ`.
void note_difference(Comparison& c, const char* bytes, std::size_t count, std::int64_t at,
                     bool header, const char* differ) {
    auto width = static_cast<std::size_t>(c.index.offset_width);
    const char* p = bytes + (header ? 1 : 0);
    const char* end = bytes + count;
    for (;;) {
        const char* key = p + width;
        auto* line_end = static_cast<const char*>(std::memchr(key, '\n', end - key));
        if (differ <= line_end || line_end + 1 == end) {
            c.differs = true;
            c.record_at = at + (p - bytes);
            c.expected_key.assign(key, line_end);
            c.expected_offset =
                decode_offset(reinterpret_cast<const unsigned char*>(p), c.index.offset_width);
            return;
        }
        p = line_end + 1;
    }
}

// The next bytes of the index file; false at its end.
bool refill(Comparison& c) {
    c.window_pos = 0;
    c.window_size =
        c.index.at_eof ? 0
                       : std::fread(c.index.buffer.bytes, 1, c.index.buffer.capacity, c.index.file);
    if (c.window_size < c.index.buffer.capacity)
        c.index.at_eof = true;
    return c.window_size > 0;
}

// Takes the index the pass writes, whole records at a time, and compares
// it with the file's bytes; false once they differ.
bool compare_sink(void* context, const char* bytes, std::size_t count) {
    auto& c = *static_cast<Comparison*>(context);
    const std::int64_t at = c.matched;
    const bool header = !c.header_seen;
    const char* p = bytes;
    std::size_t left = count;
    if (header && left > 0) {
        c.header_seen = true;
        int expected_width = static_cast<unsigned char>(*p++);
        --left;
        if (expected_width != c.index.offset_width) {
            c.difference = "width byte: found " + std::to_string(c.index.offset_width) +
                           ", expected " + std::to_string(expected_width);
            return false;
        }
        c.window_pos = 1;
        c.matched = 1;
    }
    while (left > 0) {
        if (c.window_pos == c.window_size && !refill(c)) {
            note_difference(c, bytes, count, at, header, p);
            return false;
        }
        std::size_t n = std::min(left, c.window_size - c.window_pos);
        const char* file = c.index.buffer.bytes + c.window_pos;
        if (std::memcmp(p, file, n) != 0) {
            std::size_t i = 0;
            while (p[i] == file[i])
                ++i;
            note_difference(c, bytes, count, at, header, p + i);
            return false;
        }
        p += n;
        left -= n;
        c.window_pos += n;
        c.matched += static_cast<std::int64_t>(n);
    }
    return true;
}

// Reads the index file again up to the first record that differs and names
// the difference there, as a record-by-record comparison finds it.
CheckResult name_difference(const Comparison& c, const char* index_name, std::string& difference,
                            std::string& found_key, std::int64_t& found_offset, LookError& error) {
    found_offset = -1;
    IndexReader index;
    CheckResult result = CheckResult::error;
    if (!open_index(index, index_name)) {
        set_index_error(error, index);
        close_index(index);
        return result;
    }
    std::string expected =
        c.expected_none ? std::string("no more records")
                        : describe(c.expected_key.data(), c.expected_key.size(), c.expected_offset);
    IndexRecord found;
    IndexRead read;
    while ((read = next_index_record(index, found)) == IndexRead::record &&
           found.position < c.record_at) {
    }
    std::string number =
        "record " + std::to_string(index.records + (read == IndexRead::record ? 0 : 1)) + ": ";
    if (read == IndexRead::record) {
        found_offset = found.data_offset;
        found_key.assign(found.key, found.key_length);
        difference = number + "found " + describe(found.key, found.key_length, found.data_offset) +
                     ", expected " + expected;
        result = CheckResult::different;
    } else if (read == IndexRead::end) {
        difference = number + "found no more records, expected " + expected;
        result = CheckResult::different;
    } else if (index.fault == IndexFault::cut_short) {
        difference = number +
                     (c.expected_none ? "found a record cut short, expected "
                                      : "found the index cut short, expected ") +
                     expected;
        result = CheckResult::different;
    } else {
        set_index_error(error, index);
    }
    close_index(index);
    return result;
}

// Whether the check's own reading depends on its line size: a piece after
// the first of a line begins with ":", or a key line is longer than the
// size. A larger size reads those lines whole; where there are none, every
// larger size writes the same index.
bool reading_depends_on_size(std::FILE* data, std::size_t line_size) {
    if (!seek_data_file(data, 0))
        return false;
    DataReader reader;
    if (!open_reader(reader, data, line_size))
        return false;
    bool depends = false, first = true, key_line = false;
    scan_pieces(reader, [&](const Piece& piece) {
        if (!first)
            depends = key_line || (piece.length > 0 && piece.text[0] == ':');
        key_line = first && classify_line(piece.text, piece.length) == LineKind::key;
        first = piece.has_line_end;
        return !depends;
    });
    close_reader(reader);
    return depends;
}

// The key of the key line `line` read in one piece; "" for another line.
std::string key_of_line(const std::string& line) {
    if (classify_line(line.data(), line.size()) != LineKind::key)
        return "";
    const std::string padded = line + std::string(16, '\0');
    return line.substr(1, key_length_padded(padded.data(), line.size()));
}

// The lines of `text` from its start, each without its line end (LF, or CR
// LF); the last one may be cut.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t lf = text.find('\n', start);
        std::size_t end = lf == std::string::npos ? text.size() : lf;
        std::size_t cut = end > start && lf != std::string::npos && text[end - 1] == '\r' ? 1 : 0;
        lines.push_back(text.substr(start, end - start - cut));
        if (lf == std::string::npos)
            break;
        start = lf + 1;
    }
    return lines;
}

// Whether a smaller line size could have written the record `key` at
// `offset`. Either the offset lies inside a key line that a size of
// (offset - the line's start) reads in two pieces, the second read as data:
// the key is then that of its first piece, or of a key line right before it
// that the size reads whole. Or ":KEY" stands inside a line shortly before
// the offset: a piece that a smaller size reads as a key line.
bool piece_could_give(std::FILE* data, const std::string& key, std::int64_t offset) {
    const std::int64_t reach = 65536;
    const std::int64_t from = offset > reach ? offset - reach : 0;
    std::string window(static_cast<std::size_t>(offset - from) + 32768, '\0');
    if (!seek_data_file(data, from))
        return false;
    window.resize(std::fread(&window[0], 1, window.size(), data));
    const auto at = static_cast<std::size_t>(offset - from);
    if (at == 0 || at > window.size())
        return false;
    const std::string wanted = ":" + key;
    for (std::size_t p = window.find(wanted); p != std::string::npos && p < at;
         p = window.find(wanted, p + 1))
        if (p > 0 && window[p - 1] != '\n')
            return true;
    const std::size_t last_lf = window.rfind('\n', at - 1);
    if (last_lf == at - 1 || (last_lf == std::string::npos && from > 0))
        return false; // at a line's start, or where that start is not known
    const std::size_t line_start = last_lf == std::string::npos ? 0 : last_lf + 1;
    const std::size_t size = at - line_start;
    // The lines from the window's first whole one to the offset's.
    const std::size_t first = from == 0 ? 0 : window.find('\n') + 1;
    std::vector<std::string> lines = lines_of(window.substr(first, line_start - first));
    const std::string rest = window.substr(line_start);
    const std::string line = lines_of(rest).front();
    if (size < 2 || line.size() < size || key_of_line(line.substr(0, size)).empty())
        return false;
    if (key_of_line(line.substr(0, size)) == key)
        return true;
    // The key lines right before, each read whole at that size.
    if (!lines.empty() && lines.back().empty())
        lines.pop_back(); // after the last LF
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string k = key_of_line(*it);
        if (k.empty() || it->size() > size)
            return false;
        if (k == key)
            return true;
    }
    return false;
}

// Whether a build with another line size could have written the index at
// its first difference, where the record `found_key` at `found_offset` was
// found (offset -1 where none was). False where the data file cannot tell.
bool line_size_may_explain(std::FILE* data, std::size_t line_size, const std::string& found_key,
                           std::int64_t found_offset) {
    if (found_offset > 0 && piece_could_give(data, found_key, found_offset))
        return true;
    return reading_depends_on_size(data, line_size);
}

// Where another line size may explain a difference, the library's words
// for it, as for a stale record.
const char* const line_size_words = "; an index built with another line size also reads as stale";

CheckResult data_error(LookError& error, LookFailure failure, const char* data_name,
                       const char* what) {
    set_error(error, failure, data_name, std::string(data_name) + ": " + what);
    return CheckResult::error;
}

CheckResult index_error(LookError& error, const IndexReader& index) {
    set_index_error(error, index);
    return CheckResult::error;
}

} // namespace

CheckResult check_index(const char* data_name, const char* index_name, std::size_t line_size,
                        std::string& difference, LookError& error) {
    DataFile data;
    errno = 0;
    DataOpenStatus opened = open_data_file(data_name, data);
    if (opened == DataOpenStatus::cannot_open) {
        set_system_error(error, LookFailure::cannot_open_data, data_name,
                         errno != 0 ? errno : ENOENT);
        return CheckResult::error;
    }
    if (opened != DataOpenStatus::ok)
        return data_error(error, LookFailure::data_not_regular, data_name,
                          open_failure_text(opened));
    if (data.size > max_data_size) {
        std::fclose(data.file);
        return data_error(error, LookFailure::data_too_large, data_name, "is too large to index");
    }

    Comparison c;
    CheckResult result = CheckResult::error;
    if (!open_index(c.index, index_name)) {
        index_error(error, c.index);
    } else {
        // The bytes the reader has read so far, from the file's first.
        c.window_size = c.index.buffer.size;
        DataReader reader;
        IndexWriter writer;
        PassCounts counts;
        errno = 0;
        PassStatus status = index_data_stream(data.file, data.size, line_size, default_block_size,
                                              compare_sink, &c, reader, writer, counts);
        int read_errno = errno != 0 ? errno : EIO;
        bool finished = status == PassStatus::done && finish_writer(writer);
        close_reader(reader);
        close_writer(writer);
        if (finished && !c.differs) {
            // Equal so far: the file must end where the built index does.
            if (c.window_pos < c.window_size || refill(c)) {
                c.differs = true;
                c.expected_none = true;
                c.record_at = c.matched;
            }
        }
        if (finished && !c.differs) {
            result = CheckResult::equal;
        } else if (!c.difference.empty()) {
            difference = c.difference;
            result = CheckResult::different;
        } else if (c.differs) {
            std::string found_key;
            std::int64_t found_offset = -1;
            result = name_difference(c, index_name, difference, found_key, found_offset, error);
            if (result == CheckResult::different &&
                line_size_may_explain(data.file, line_size, found_key, found_offset))
                difference += line_size_words;
        } else if (status == PassStatus::read_error) {
            set_system_error(error, LookFailure::cannot_read_data, data_name, read_errno);
        } else if (status == PassStatus::offset_too_large) {
            data_error(error, LookFailure::data_too_large, data_name,
                       "grew too large to index while being read");
        } else {
            set_error(error, LookFailure::out_of_memory, "", "out of memory");
        }
    }
    close_index(c.index);
    std::fclose(data.file);
    return result;
}

} // namespace tarvek::detail
