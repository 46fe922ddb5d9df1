#include "look/index_reader.h"

#include "data/key_line.h"
#include "index/index_format.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace tarvek::detail {

namespace {

bool fail_system(IndexReader& r, IndexFault fault, int system_error) {
    r.fault = fault;
    r.system_error = system_error;
    r.error = r.name + ": " + std::strerror(system_error);
    return false;
}

bool fail(IndexReader& r, IndexFault fault, std::int64_t at, const char* what) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, ": byte %" PRId64 ": ", at);
    r.fault = fault;
    r.error = r.name + prefix + what;
    return false;
}

// Reads more of the file behind the unread bytes, which move to the front.
bool read_more(IndexReader& r) {
    std::size_t unread = r.buffer.size - r.begin;
    if (r.begin > 0) {
        std::memmove(r.buffer.bytes, r.buffer.bytes + r.begin, unread);
        r.buffer_offset += static_cast<std::int64_t>(r.begin);
        r.begin = 0;
        r.buffer.size = unread;
    }
    r.masked = 0;
    // Room for a block, and for the 64-byte scan past the last byte read.
    if (!reserve_more(r.buffer, r.block_size + scan_overrun)) {
        r.fault = IndexFault::out_of_memory;
        r.error = r.name + ": out of memory";
        return false;
    }
    errno = 0;
    std::size_t got = std::fread(r.buffer.bytes + r.buffer.size, 1, r.block_size, r.file);
    r.buffer.size += got;
    if (got < r.block_size) {
        if (std::ferror(r.file) != 0)
            return fail_system(r, IndexFault::cannot_read, errno != 0 ? errno : EIO);
        r.at_eof = true;
    }
    return true;
}

// The record at the reader's position has more key bytes than any build
// writes; the first byte too many is named.
IndexRead refuse_long_key(IndexReader& r) {
    std::int64_t key_start = r.buffer_offset + static_cast<std::int64_t>(r.begin) + r.offset_width;
    char what[96];
    std::snprintf(what, sizeof what, "record %" PRId64 " has a key longer than %d bytes",
                  r.records + 1, static_cast<int>(max_key_length));
    fail(r, IndexFault::key_too_long, key_start + static_cast<std::int64_t>(max_key_length), what);
    return IndexRead::error;
}

#ifdef _WIN32

std::FILE* open_index_file(const char* name, bool&) {
    return std::fopen(name, "rb");
}

#else

// Opens the index for reading without waiting: a pipe, a device or a socket
// is refused (`regular` false) before anything is read from it. A folder is
// opened, and fails at its first read as it always has.
std::FILE* open_index_file(const char* name, bool& regular) {
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat status;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &status) != 0 || flags == -1) {
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        close(fd);
        regular = false;
        return nullptr;
    }
    std::FILE* file = fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1 ? nullptr : fdopen(fd, "rb");
    if (file == nullptr) {
        int reason = errno;
        close(fd);
        errno = reason;
    }
    return file;
}

#endif

} // namespace

std::ptrdiff_t key_fault(const char* key, std::size_t length) {
    if (length == 0)
        return 0;
    bool space_seen = false;
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(key[i]);
        if (is_visible(c))
            continue;
        if (c != ' ' || space_seen || i == 0 || i + 1 == length)
            return static_cast<std::ptrdiff_t>(i);
        space_seen = true;
    }
    return -1;
}

namespace index_scan {

bool start_key_filter(KeyFilter& filter, std::size_t count, bool fold_case,
                      std::size_t head_length) {
    // About 16 bits a key, two of them set: few keys that are none pass,
    // and for some thousands of keys the table stays in the first cache.
    constexpr std::size_t most_words = std::size_t{1} << 20;
    std::size_t words = 64;
    while (words < most_words && words < count / 4)
        words *= 2;
    filter.fold_case = fold_case;
    filter.head_length = head_length < 8 ? head_length : 8;
    filter.word_mask = words - 1;
    try {
        filter.words.assign(words, 0);
    } catch (...) {
        filter.words.clear();
        return false;
    }
    return true;
}

void add_filter_key(KeyFilter& filter, const char* key, std::size_t length) {
    // The key's bytes, and eight more of no matter, as the scan reads them.
    std::string padded(key, length);
    padded.append(8, '\0');
    const std::uint64_t h = key_filter::key_hash(filter, padded.data(), length);
    filter.words[static_cast<std::size_t>(h) & filter.word_mask] |= key_filter::bits(h);
}

namespace {

// Which masks of first bytes a search asks for: none, those of one byte, or
// those of either of two.
enum class Firsts { none, one, either };

// The masks of blocks `first` to `end` (not included) of the reader's
// buffer, in one form, with the masks the search asks for known when
// compiling.
template <typename Form, Firsts WithFirsts, bool WithHigh, bool WithSeconds, bool WithHeads = false>
TARVEK_ALWAYS_INLINE inline void mask_blocks_as(IndexReader& r, std::size_t first,
                                                std::size_t end) {
    const char* bytes = r.buffer.bytes;
    std::uint64_t* line_ends = r.line_ends.data();
    std::uint64_t* invisible = r.invisible.data();
    std::uint64_t* spaces = r.spaces.data();
    std::uint8_t* line_counts = r.line_counts.data();
    std::uint64_t* firsts = r.firsts.data();
    std::uint64_t* high = r.high.data();
    std::uint64_t* seconds = r.seconds.data();
    std::uint64_t* heads = r.heads.data();
    const std::size_t head_count = WithHeads ? r.head_count : 0;
    char head[sizeof r.head_bytes];
    std::memcpy(head, r.head_bytes, sizeof head);
    const auto lower = static_cast<char>(r.first_lower), upper = static_cast<char>(r.first_upper);
    const auto second_lower = static_cast<char>(r.second_lower);
    const auto second_upper = static_cast<char>(r.second_upper);
    const unsigned char least = r.top_least;
    for (std::size_t word = first; word < end; ++word) {
        const typename Form::Chunk chunk = Form::load(bytes + word * 64);
        line_ends[word] = Form::equal(chunk, record_end);
        line_counts[word] = static_cast<std::uint8_t>(Form::count(line_ends[word]));
        invisible[word] = Form::invisible(chunk);
        spaces[word] = Form::equal(chunk, ' ');
        if (WithFirsts == Firsts::one)
            firsts[word] = Form::equal(chunk, lower);
        if (WithFirsts == Firsts::either)
            firsts[word] = Form::either(chunk, lower, upper);
        if (WithHigh)
            high[word] = Form::at_least(chunk, least);
        if (WithSeconds)
            seconds[word] = Form::either(chunk, second_lower, second_upper);
        if (WithHeads) {
            std::uint64_t held = 0;
            for (std::size_t i = 0; i < head_count; ++i)
                held |= Form::equal(chunk, head[i]);
            heads[word] = held;
        }
    }
}

template <typename Form, Firsts WithFirsts>
TARVEK_ALWAYS_INLINE inline void mask_blocks_firsts(IndexReader& r, std::size_t first,
                                                    std::size_t end) {
    if (r.high_of) {
        if (r.seconds_of)
            mask_blocks_as<Form, WithFirsts, true, true>(r, first, end);
        else
            mask_blocks_as<Form, WithFirsts, true, false>(r, first, end);
    } else {
        if (r.seconds_of)
            mask_blocks_as<Form, WithFirsts, false, true>(r, first, end);
        else
            mask_blocks_as<Form, WithFirsts, false, false>(r, first, end);
    }
}

template <typename Form>
TARVEK_ALWAYS_INLINE inline void mask_blocks_with(IndexReader& r, std::size_t first,
                                                  std::size_t end) {
    if (r.head_count > 0) {
        // A near search's masks apart; with other masks asked for as well,
        // every mask is made.
        if (r.firsts_of || r.seconds_of)
            mask_blocks_as<Form, Firsts::either, true, true, true>(r, first, end);
        else if (r.high_of)
            mask_blocks_as<Form, Firsts::none, true, false, true>(r, first, end);
        else
            mask_blocks_as<Form, Firsts::none, false, false, true>(r, first, end);
    } else if (!r.firsts_of)
        mask_blocks_firsts<Form, Firsts::none>(r, first, end);
    else if (r.first_lower == r.first_upper)
        mask_blocks_firsts<Form, Firsts::one>(r, first, end);
    else
        mask_blocks_firsts<Form, Firsts::either>(r, first, end);
}

void mask_blocks_portable(IndexReader& r, std::size_t first, std::size_t end) {
    mask_blocks_with<PortableForm>(r, first, end);
}

#ifdef TARVEK_SIMD_SSE2
void mask_blocks_sse2(IndexReader& r, std::size_t first, std::size_t end) {
    mask_blocks_with<Sse2Form>(r, first, end);
}
#endif

#ifdef TARVEK_SIMD_NEON
void mask_blocks_neon(IndexReader& r, std::size_t first, std::size_t end) {
    mask_blocks_with<NeonForm>(r, first, end);
}
#endif

#ifdef TARVEK_SIMD_AVX2
TARVEK_TARGET_AVX2 void mask_blocks_avx2(IndexReader& r, std::size_t first, std::size_t end) {
    mask_blocks_with<Avx2Form>(r, first, end);
}
#endif

#ifdef TARVEK_SIMD_AVX512
TARVEK_TARGET_AVX512 void mask_blocks_avx512(IndexReader& r, std::size_t first, std::size_t end) {
    mask_blocks_with<Avx512Form>(r, first, end);
}
#endif

constexpr IndexMaskForm named(MaskForm form, IndexMasker mask) {
    return {form, form_name(form), mask};
}

const IndexMaskForm mask_forms[] = {
    named(MaskForm::portable, mask_blocks_portable),
#ifdef TARVEK_SIMD_SSE2
    named(MaskForm::sse2, mask_blocks_sse2),
#endif
#ifdef TARVEK_SIMD_NEON
    named(MaskForm::neon, mask_blocks_neon),
#endif
#ifdef TARVEK_SIMD_AVX2
    named(MaskForm::avx2, mask_blocks_avx2),
#endif
#ifdef TARVEK_SIMD_AVX512
    named(MaskForm::avx512, mask_blocks_avx512),
#endif
};

// The fastest form this processor runs.
IndexMasker fastest_masker() {
    std::size_t count;
    const IndexMaskForm* forms = runnable_forms(mask_forms, count);
    return forms[count - 1].mask;
}

} // namespace

bool mask_buffer(IndexReader& r) {
    const std::size_t words = r.buffer.size / 64 + 2;
    try {
        if (r.line_ends.size() < words) {
            r.line_ends.resize(words);
            r.invisible.resize(words);
            r.spaces.resize(words);
            r.line_counts.resize(words);
            r.firsts.resize(words);
            r.high.resize(words);
            r.seconds.resize(words);
            r.heads.resize(words);
        }
    } catch (...) {
        r.fault = IndexFault::out_of_memory;
        r.error = r.name + ": out of memory";
        return false;
    }
    // Whole words from the one that holds the first byte not masked; the
    // bytes past the end are read (the buffer has room) but hold no LF.
    const std::size_t end = r.buffer.size;
    const std::size_t first = r.masked / 64, past = (end + 63) / 64;
    r.masker(r, first, past);
    std::size_t last = end / 64;
    r.line_ends[last] &= first_bytes(end - last * 64);
    r.line_counts[last] = static_cast<std::uint8_t>(bit_count(r.line_ends[last]));
    r.line_ends[last + 1] = 0;
    // No pair reaches past the bytes read.
    if (r.seconds_of) {
        r.seconds[last] &= first_bytes(end - last * 64);
        r.seconds[last + 1] = 0;
    }
    if (r.head_count > 0) {
        r.heads[last] &= first_bytes(end - last * 64);
        r.heads[last + 1] = 0;
    }
    r.invisible[last + 1] = 0;
    r.masked = end;
    return true;
}

const IndexMaskForm* index_mask_forms(std::size_t& count) {
    return runnable_forms(mask_forms, count);
}

bool use_mask_form(IndexReader& r, MaskForm form) {
    std::size_t count;
    const IndexMaskForm* forms = index_mask_forms(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (forms[i].form == form) {
            r.masker = forms[i].mask;
            // The buffer's masks are made again from the reader's position.
            r.masked = r.begin & ~std::size_t{63};
            return true;
        }
    }
    return false;
}

} // namespace index_scan

bool open_index(IndexReader& reader, const char* name, std::int64_t data_size) {
    errno = 0;
    bool regular = true;
    std::FILE* file = open_index_file(name, regular);
    if (file == nullptr) {
        reader = IndexReader{};
        reader.name = name;
        if (!regular) {
            reader.fault = IndexFault::not_regular;
            reader.error = reader.name + ": is not a regular file";
            return false;
        }
        return fail_system(reader, IndexFault::cannot_open, errno != 0 ? errno : ENOENT);
    }
    return open_index_stream(reader, file, name, data_size);
}

// Reads `count` bytes of the index at `at` into `out`, without moving the
// reader's place; fewer at the end of the file, none when it cannot be read.
std::size_t read_index_at(IndexReader& index, std::int64_t at, char* out, std::size_t count) {
#ifdef _WIN32
    std::int64_t kept = _ftelli64(index.file);
    if (kept < 0 || _fseeki64(index.file, at, SEEK_SET) != 0)
        return 0;
    std::size_t got = std::fread(out, 1, count, index.file);
    std::clearerr(index.file);
    if (_fseeki64(index.file, kept, SEEK_SET) != 0)
        index.at_eof = true; // nothing more can be read where the reader was
    return got;
#else
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = pread(fileno(index.file), out + got, count - got,
                          static_cast<off_t>(at + static_cast<std::int64_t>(got)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
#endif
}

std::int64_t index_file_size(const IndexReader& reader) {
    if (reader.file == nullptr)
        return -1;
#ifdef _WIN32
    struct _stat64 status;
    if (_fstat64(_fileno(reader.file), &status) != 0)
        return -1;
#else
    struct stat status;
    if (fstat(fileno(reader.file), &status) != 0)
        return -1;
#endif
    return static_cast<std::int64_t>(status.st_size);
}

bool fail_index_read(IndexReader& reader, int system_error) {
    return fail_system(reader, IndexFault::cannot_read, system_error);
}

bool index_at_start(const IndexReader& reader) {
    return reader.fault == IndexFault::none && reader.records == 0 && reader.buffer_offset == 0 &&
           reader.begin == 1;
}

IndexRewind rewind_index_reader(IndexReader& reader, const char* name, int& reason) {
    std::FILE* file = reader.file;
    const std::int64_t data_size = reader.data_size;
    const bool terminate_keys = reader.terminate_keys;
    reader.file = nullptr; // kept open through the close
    close_index(reader);
    errno = 0;
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        reason = errno != 0 ? errno : EIO;
        std::fclose(file);
        return IndexRewind::seek_failed;
    }
    if (!open_index_stream(reader, file, name, data_size))
        return IndexRewind::open_failed;
    reader.terminate_keys = terminate_keys;
    return IndexRewind::done;
}

bool open_index_stream(IndexReader& reader, std::FILE* file, const char* name,
                       std::int64_t data_size, std::size_t block_size) {
    reader = IndexReader{};
    reader.file = file;
    reader.name = name;
    reader.data_size = data_size;
    reader.block_size = block_size > 0 ? block_size : 1;
    reader.masker = index_scan::fastest_masker();
    if (!read_more(reader))
        return false;
    if (reader.buffer.size == 0)
        return fail(reader, IndexFault::empty, 0, "the index is empty");
    int width = static_cast<unsigned char>(reader.buffer.bytes[0]);
    if (width < 2 || width > 4) {
        char what[64];
        std::snprintf(what, sizeof what, "width byte %d is not 2, 3 or 4", width);
        return fail(reader, IndexFault::bad_width, 0, what);
    }
    reader.offset_width = width;
    reader.begin = 1;
    // Offsets are 32-bit signed, and lie below the data's size where known:
    // only one whose top byte is `top_least` or more may reach the limit.
    const std::int64_t least = least_top_byte(offset_limit(data_size), width);
    reader.high_of = least <= 255;
    reader.top_least = static_cast<unsigned char>(reader.high_of ? least : 0);
    return true;
}

namespace {

// The LF that ends the key of the record at the reader's position, reading
// more of the file until the buffer holds it: null with the reader's error
// set, or with `read` at the end when the file ends before the record.
const char* find_record_end(IndexReader& r, IndexRead& read) {
    auto width = static_cast<std::size_t>(r.offset_width);
    std::size_t scanned = 0; // bytes of the key already searched for its LF
    for (;;) {
        std::size_t unread = r.buffer.size - r.begin;
        if (unread > width) {
            const char* key = r.buffer.bytes + r.begin + width;
            // Most keys end within 64 bytes: one mask finds their LF.
            std::size_t left = unread - width - scanned;
            std::uint64_t lf = byte_mask(key + scanned, record_end) & first_bytes(left);
            const char* line_end = lf != 0     ? key + scanned + lowest_bit(lf)
                                   : left > 64 ? static_cast<const char*>(std::memchr(
                                                     key + scanned + 64, record_end, left - 64))
                                               : nullptr;
            if (line_end != nullptr)
                return line_end;
            scanned = unread - width;
            if (scanned > max_key_length) {
                read = refuse_long_key(r);
                return nullptr;
            }
        }
        if (r.at_eof) {
            std::int64_t at = r.buffer_offset + static_cast<std::int64_t>(r.begin);
            read = IndexRead::end;
            if (unread != 0) {
                fail(r, IndexFault::cut_short, at,
                     unread < width ? "record cut short in its offset"
                                    : "record cut short: its key has no line feed");
                read = IndexRead::error;
            }
            return nullptr;
        }
        if (!read_more(r)) {
            read = IndexRead::error;
            return nullptr;
        }
    }
}

// Hands out the record at the reader's position, whose key ends at
// `line_end`, and moves past it.
void take_record(IndexReader& r, IndexRecord& record, const char* line_end) {
    const char* start = r.buffer.bytes + r.begin;
    record.number = ++r.records;
    record.position = r.buffer_offset + static_cast<std::int64_t>(r.begin);
    record.data_offset = decode_offset(start, r.offset_width);
    record.key = record_key(start, r.offset_width);
    record.key_length = static_cast<std::size_t>(line_end - record.key);
    if (r.terminate_keys)
        r.buffer.bytes[line_end - r.buffer.bytes] = '\0';
    r.begin += static_cast<std::size_t>(r.offset_width) + record.key_length + 1;
    if (record.data_offset != r.last_offset) {
        r.previous_offset = r.last_offset;
        r.last_offset = record.data_offset;
    }
    record.previous_offset = r.previous_offset;
}

// Whether the key of `record` is sound; false with the reader's error
// naming its first bad byte.
bool check_record_key(IndexReader& r, const IndexRecord& record) {
    // Most keys are one word of visible bytes, measured 16 at a time in the
    // buffer, which may be read past its end.
    bool one_word = skip_visible_padded(record.key, 0, record.key_length) == record.key_length;
    std::ptrdiff_t bad =
        one_word && record.key_length > 0 ? -1 : key_fault(record.key, record.key_length);
    if (bad < 0)
        return true;
    char what[96];
    auto byte = static_cast<unsigned char>(record.key_length > 0 ? record.key[bad] : 0);
    if (record.key_length == 0)
        std::snprintf(what, sizeof what, "record %" PRId64 " has an empty key", record.number);
    else if (byte == ' ')
        std::snprintf(what, sizeof what,
                      "record %" PRId64 " has a space at the start or end of its key, or a "
                      "second one",
                      record.number);
    else
        std::snprintf(what, sizeof what, "record %" PRId64 " has byte 0x%02X in its key",
                      record.number, byte);
    return fail(r, IndexFault::bad_key, record.position + r.offset_width + bad, what);
}

// Whether the offset of `record` was one a build writes: 32-bit signed,
// and below the data's size where it is known.
bool check_record_offset(IndexReader& r, const IndexRecord& record) {
    bool negative = record.data_offset > max_data_size;
    if (!negative && (r.data_size < 0 || record.data_offset < r.data_size))
        return true;
    char what[128];
    if (negative)
        std::snprintf(what, sizeof what, "record %" PRId64 " has a negative offset", record.number);
    else
        std::snprintf(what, sizeof what,
                      "record %" PRId64 " has offset %" PRId64
                      ", past the end of the data file (%" PRId64 " bytes)",
                      record.number, record.data_offset, r.data_size);
    return fail(r, IndexFault::bad_offset, record.position, what);
}

} // namespace

IndexRead next_index_record(IndexReader& r, IndexRecord& record) {
    if (r.fault != IndexFault::none)
        return IndexRead::error;
    IndexRead read = IndexRead::record;
    const char* line_end = find_record_end(r, read);
    if (line_end == nullptr)
        return read;
    const char* start = r.buffer.bytes + r.begin;
    if (static_cast<std::size_t>(line_end - start) - static_cast<std::size_t>(r.offset_width) >
        max_key_length)
        return refuse_long_key(r);
    take_record(r, record, line_end);
    if (!check_record_key(r, record) || !check_record_offset(r, record))
        return IndexRead::error;
    return IndexRead::record;
}

void close_index(IndexReader& reader) {
    if (reader.file != nullptr)
        std::fclose(reader.file);
    reader.file = nullptr;
    release_bytes(reader.buffer);
}

} // namespace tarvek::detail
