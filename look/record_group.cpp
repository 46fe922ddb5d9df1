#include "look/record_group.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace tarvek::detail {

namespace {

#ifdef _WIN32
std::int64_t tell(std::FILE* file) {
    return _ftelli64(file);
}
bool seek(std::FILE* file, std::int64_t at) {
    return _fseeki64(file, at, SEEK_SET) == 0;
}
#else
std::int64_t tell(std::FILE* file) {
    return static_cast<std::int64_t>(ftello(file));
}
bool seek(std::FILE* file, std::int64_t at) {
    return fseeko(file, static_cast<off_t>(at), SEEK_SET) == 0;
}
#endif

// Reads the index from one position on, a small block at a time.
struct GroupReader {
    std::FILE* file;
    std::string bytes;
    std::size_t at = 0;
    bool at_end = false;

    // True when `count` bytes from `at` on are in `bytes`.
    bool have(std::size_t count) {
        while (bytes.size() - at < count && !at_end) {
            char block[4096];
            std::size_t got = std::fread(block, 1, sizeof block, file);
            bytes.append(block, got);
            at_end = got < sizeof block;
        }
        return bytes.size() - at >= count;
    }

    // The next record: its offset and key; false at the end of the index or
    // where a record is cut short.
    bool next(int width, std::int64_t& offset, std::size_t& key_start, std::size_t& key_length) {
        if (!have(static_cast<std::size_t>(width)))
            return false;
        offset = 0;
        for (int i = width; i-- > 0;)
            offset =
                offset << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        key_start = at + static_cast<std::size_t>(width);
        std::size_t end = key_start;
        for (;;) {
            std::size_t lf = bytes.find('\n', end);
            if (lf != std::string::npos) {
                end = lf;
                break;
            }
            end = bytes.size();
            if (end - key_start > max_key_length || !have(bytes.size() - at + 1))
                return false;
        }
        key_length = end - key_start;
        at = end + 1;
        return true;
    }
};

} // namespace

std::size_t later_records_of_key(IndexReader& index, const IndexRecord& record) {
    if (index.file == nullptr || index.offset_width == 0 || record.position < 1)
        return 0;
    std::int64_t kept = tell(index.file);
    if (kept < 0 || !seek(index.file, record.position))
        return 0;
    GroupReader group{index.file, {}};
    std::size_t count = 0;
    std::int64_t offset = 0;
    std::size_t key_start = 0, key_length = 0;
    bool found = group.next(index.offset_width, offset, key_start, key_length) &&
                 offset == record.data_offset && key_length == record.key_length &&
                 std::memcmp(group.bytes.data() + key_start, record.key, key_length) == 0;
    while (found && group.next(index.offset_width, offset, key_start, key_length) &&
           offset == record.data_offset) {
        if (key_length == record.key_length &&
            std::memcmp(group.bytes.data() + key_start, record.key, key_length) == 0)
            ++count;
    }
    std::clearerr(index.file);
    if (!seek(index.file, kept))
        index.at_eof = true; // nothing more can be read where the reader was
    return found ? count : 0;
}

} // namespace tarvek::detail
