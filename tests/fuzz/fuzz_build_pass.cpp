// Differential fuzzing of the build pass: the fast block reader and pass
// against a second reader written plainly from the rules, one character at a
// time. Input: two bytes that choose line_size (1 to 300), one that chooses
// the block size, one that chooses how the pass runs (as a build runs it, on
// one to eight workers and segments of one byte to 1 MiB, or with one form
// of the scanners, reading ahead or not, with a small or the usual index
// buffer), then the data file's bytes.
#include "data/key_line.h"
#include "index/index_format.h"
#include "index/index_pass.h"
#include "index/keyed_scan.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tarvek::detail;

namespace {

struct Expected {
    std::string index;
    std::vector<std::string> keys_without_data;
    std::int64_t lines = 0, keys = 0, entries = 0;
};

bool visible(unsigned char c) {
    return c >= 0x21 && c <= 0x7E;
}

// The rules, straight: DOS text reads of at most line_size characters.
Expected reference(const std::string& data, std::size_t line_size) {
    Expected e;
    auto width = offset_width_for(static_cast<std::int64_t>(data.size()));
    e.index.push_back(static_cast<char>(width));
    std::size_t n = data.size();
    if (n > 0 && data[n - 1] == 0x1A)
        --n;
    std::vector<std::string> pending;
    std::size_t pos = 0;
    while (pos < n) {
        std::size_t start = pos;
        std::string line; // the characters read, the line end as "\n"
        while (line.size() < line_size && pos < n) {
            char c = data[pos];
            if (c == '\r' && pos + 1 < n && data[pos + 1] == '\n') {
                pos += 2;
                line += '\n';
                break;
            }
            ++pos;
            line += c;
            if (c == '\n')
                break;
        }
        ++e.lines;
        std::string buffer = line + '\0' + '\0';
        auto at = [&](std::size_t i) { return static_cast<unsigned char>(buffer[i]); };
        if (buffer[0] == ':' && visible(at(1))) {
            std::size_t i = 1;
            while (visible(at(i)))
                ++i;
            if (at(i) == ' ' && visible(at(i + 1))) {
                i += 2;
                while (visible(at(i)))
                    ++i;
            }
            pending.push_back(buffer.substr(1, i - 1));
        } else if (buffer[0] != ':') {
            if (!pending.empty())
                ++e.entries;
            for (const std::string& key : pending) {
                unsigned char offset[4];
                encode_offset(offset, width, static_cast<std::int64_t>(start));
                e.index.append(reinterpret_cast<const char*>(offset), width);
                e.index += key + '\n';
                ++e.keys;
            }
            pending.clear();
        }
    }
    e.keys_without_data = pending;
    return e;
}

bool to_string(void* context, const char* bytes, std::size_t count) {
    static_cast<std::string*>(context)->append(bytes, count);
    return true;
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "difference: %s\n", what);
        std::abort();
    }
}

// Runs the pass over `file` as `how` chooses: below 128 as a build runs it,
// on 1 + (how & 7) workers and segments of the size bits 3 to 6 choose, else
// with the scanners of one form, reading ahead or not, with a small or
// the usual index buffer.
PassStatus run_pass(std::FILE* file, std::int64_t size, std::size_t line_size,
                    std::size_t block_size, unsigned how, std::string& index, DataReader& reader,
                    IndexWriter& writer, PassCounts& counts) {
    if (how < 128) {
        static const std::size_t segment_sizes[16] = {
            1, 2, 3, 5, 7, 11, 16, 31, 64, 100, 255, 1000, 1024, 4096, 65536, default_segment_size};
        PassPlan plan{1 + (how & 7), segment_sizes[(how >> 3) & 15]};
        return index_data_stream(file, size, line_size, block_size, to_string, &index, reader,
                                 writer, counts, plan);
    }
    std::size_t count;
    const NamedScanner* forms = build_scanners(count);
    const NamedScanner& form = forms[(how & 3) % count];
    std::size_t flush_size = (how & 8) != 0 ? 1 + 9 * ((how >> 4) & 7) : default_flush_size;
    if (!open_reader(reader, file, line_size, block_size) ||
        !open_writer(writer, to_string, &index, flush_size) ||
        !write_header(writer, offset_width_for(size)))
        return PassStatus::out_of_memory;
    reader.scan_plain = form.scan;
    reader.scan_keyed = form.keyed;
    if ((how & 4) != 0)
        start_reading_ahead(reader);
    PassStatus status = run_piece_pass(reader, writer, counts);
    stop_reading_ahead(reader);
    return status;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 4)
        return 0;
    std::size_t line_size = 1 + (bytes[0] | bytes[1] << 8) % 300;
    std::size_t block_size = bytes[2] < 128 ? 1 + bytes[2] % 64 : default_block_size;
    unsigned how = bytes[3];
    std::string data(reinterpret_cast<const char*>(bytes + 4), size - 4);

    std::FILE* file = std::tmpfile();
    if (file == nullptr || std::fwrite(data.data(), 1, data.size(), file) != data.size())
        std::abort();
    std::rewind(file);
    std::string index;
    DataReader reader;
    IndexWriter writer;
    PassCounts counts;
    PassStatus status = run_pass(file, static_cast<std::int64_t>(data.size()), line_size,
                                 block_size, how, index, reader, writer, counts);
    check(status == PassStatus::done, "the pass failed");
    std::vector<std::string> waiting;
    std::size_t position = writer.pending_start;
    const char* key;
    std::size_t length;
    while (next_pending_key(writer, position, key, length))
        waiting.emplace_back(key, length);
    check(finish_writer(writer), "the index could not be finished");
    close_reader(reader);
    close_writer(writer);
    std::fclose(file);

    Expected e = reference(data, line_size);
    check(index == e.index, "index bytes");
    check(waiting == e.keys_without_data, "keys without data");
    check(counts.lines_read == e.lines, "lines read");
    check(counts.keys_written == e.keys, "keys written");
    check(counts.entries_written == e.entries, "entries");
    return 0;
}
