#include "look/key_table.h"

#include "look/key_set.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#if defined(MADV_HUGEPAGE)
#define TARVEK_HUGE_PAGES 1
#endif
#endif

namespace tarvek::detail {

namespace {

std::size_t folded_order(const char* a, std::size_t a_length, const char* b, std::size_t b_length,
                         int& order) {
    const std::size_t n = a_length < b_length ? a_length : b_length;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = fold_ascii(static_cast<unsigned char>(a[i]));
        unsigned char y = fold_ascii(static_cast<unsigned char>(b[i]));
        if (x != y) {
            order = x < y ? -1 : 1;
            return i;
        }
    }
    order = a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
    return n;
}

// A key's hashes in one word: the hash of the key folded to lower case in
// its top `bucket_hash_bits` bits, a hash of the key as it is in its low
// `fragment_hash_bits`. Keys that differ only in case have the same top
// bits and, mostly, different low ones.
std::uint32_t key_hashes(const char* p, std::size_t length) {
    std::uint64_t folded = 0xCBF29CE484222325ULL ^ length, cased = 0;
    for (std::size_t i = 0; i < length; i += 8) {
        std::uint64_t word = 0;
        if (length - i >= 8)
            std::memcpy(&word, p + i, sizeof word);
        else
            std::memcpy(&word, p + i, length - i);
        const std::uint64_t low = fold_word(word);
        folded = (folded ^ low) * 0x9E3779B97F4A7C15ULL;
        folded ^= folded >> 32;
        cased = (cased ^ (word ^ low)) * 0xD6E8FEB86659FD93ULL;
        cased ^= cased >> 29;
    }
    const std::uint64_t top = (folded ^ folded >> 29) * 0xBF58476D1CE4E5B9ULL;
    const std::uint64_t as_is = (top ^ cased ^ (top ^ cased) >> 31) * 0x94D049BB133111EBULL;
    constexpr std::uint32_t low_mask = (1u << fragment_hash_bits) - 1;
    return (static_cast<std::uint32_t>(top >> 32) & ~low_mask) |
           (static_cast<std::uint32_t>(as_is >> 40) & low_mask);
}

std::uint32_t bucket_of(const KeyTable& t, std::uint32_t hashes) {
    return t.bucket_bits == 0 ? 0 : hashes >> (32 - t.bucket_bits);
}

std::uint32_t fragment_of(const KeyTable& t, std::uint32_t hashes) {
    return hashes & ((1u << t.fragment_bits) - 1);
}

// The number of bits that count the records below `count`.
unsigned bits_below(std::uint32_t count) {
    unsigned bits = 0;
    while (bits < 32 && (std::uint64_t{1} << bits) < count)
        ++bits;
    return bits;
}

// Puts every record in its bucket, in index order, from the hashes of its
// key (`hashes`, one a record): a count of each bucket, then each record
// at its bucket's next place.
void fill_buckets(KeyTable& t, const std::uint32_t* hashes) {
    const std::uint32_t n = t.count;
    const unsigned record_bits = bits_below(n);
    t.bucket_bits = record_bits > 2 ? record_bits - 2 : 0;
    if (t.bucket_bits > bucket_hash_bits)
        t.bucket_bits = bucket_hash_bits;
    t.fragment_bits = 32 - record_bits < fragment_hash_bits ? 32 - record_bits : fragment_hash_bits;
    const std::size_t buckets = std::size_t{1} << t.bucket_bits;
    t.bucket_end.resize(buckets);
    std::uint32_t* end = t.bucket_end.data();
    std::fill(end, end + buckets, 0);
    for (std::uint32_t r = 0; r < n; ++r)
        ++end[bucket_of(t, hashes[r])];
    std::uint32_t total = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::uint32_t here = end[b];
        end[b] = total; // its start, until its records are in
        total += here;
    }
    t.entries.resize(n);
    std::uint32_t* entries = t.entries.data();
    for (std::uint32_t r = 0; r < n; ++r) {
        const std::uint32_t h = hashes[r];
        entries[end[bucket_of(t, h)]++] = r << t.fragment_bits | fragment_of(t, h);
    }
}

// Makes `v` hold at least `count` elements, more than it asks where it
// grows, so that growing one at a time takes time linear in the count.
template <typename T> void room_for(TableVector<T>& v, std::size_t count) {
    if (count > v.size())
        v.resize(count > 2 * v.size() ? count : 2 * v.size());
}

void* taken(void* memory) {
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}

#ifdef TARVEK_HUGE_PAGES
// Arrays of at least this many bytes are mapped, in whole large pages,
// each beginning at a large page.
constexpr std::size_t large_page = std::size_t{2} << 20;
constexpr std::size_t mapped_least = 2 * large_page;

std::size_t mapped_size(std::size_t bytes) {
    return (bytes + large_page - 1) & ~(large_page - 1);
}
#endif

} // namespace

#ifdef TARVEK_HUGE_PAGES

void* take_table_memory(std::size_t bytes) {
    if (bytes < mapped_least)
        return taken(std::malloc(bytes > 0 ? bytes : 1));
    if (bytes > static_cast<std::size_t>(-1) - 2 * large_page)
        throw std::bad_alloc();
    const std::size_t size = mapped_size(bytes), whole = size + large_page;
    void* p = mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    // The map is cut to `size` bytes from its first large page.
    const auto at = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(p) % large_page);
    const std::size_t before = at == 0 ? 0 : large_page - at;
    char* first = static_cast<char*>(p) + before;
    if (before > 0)
        munmap(p, before);
    if (whole > before + size)
        munmap(first + size, whole - before - size);
    // Only advice: where the system has no large pages, small ones serve.
    madvise(first, size, MADV_HUGEPAGE);
    return first;
}

bool is_table_memory_zero(std::size_t bytes) {
    return bytes >= mapped_least;
}

void give_table_memory(void* memory, std::size_t bytes) noexcept {
    if (bytes < mapped_least)
        std::free(memory);
    else
        munmap(memory, mapped_size(bytes));
}
#else
void* take_table_memory(std::size_t bytes) {
    return taken(std::malloc(bytes > 0 ? bytes : 1));
}

bool is_table_memory_zero(std::size_t /*unused*/) {
    return false;
}

void give_table_memory(void* memory, std::size_t /*unused*/) noexcept {
    std::free(memory);
}
#endif

namespace {

// Bytes read from the index at a time: around a record asked for alone,
// and ahead of records read in order.
constexpr std::size_t alone_read = 2048;
constexpr std::size_t ahead_read = std::size_t{64} * 1024;

void fail_at(IndexReader& reader, IndexFault fault, std::int64_t at, const std::string& what) {
    reader.fault = fault;
    reader.error = reader.name + ": byte " + std::to_string(at) + ": " + what;
}

// Reads the index from record `first` on into the window, at least to the
// end of record `last`. False with the reader's fault set where the file
// cannot be read there or ends before.
bool read_window(KeyTable& t, IndexReader& reader, std::uint32_t first, std::uint32_t last) {
    const std::int64_t from = table_position(t, first);
    const auto need = static_cast<std::size_t>(table_position(t, last + 1) - from);
    // A read that goes on from the last one reads far ahead.
    const bool in_order = t.read_end >= 0 && from >= t.window_at && from <= t.read_end;
    std::size_t want = in_order ? ahead_read : alone_read;
    const auto left = static_cast<std::size_t>(t.records_end - from);
    want = want < need ? need : want > left ? left : want;
    if (t.window.size() < want)
        t.window.resize(want);
    errno = 0;
    const std::size_t got = read_index_at(reader, from, t.window.data(), want);
    const int reason = errno;
    t.window_at = from;
    t.window_size = got;
    t.read_end = from + static_cast<std::int64_t>(got);
    if (got >= need)
        return true;
    t.window_size = 0;
    t.read_end = -1;
    if (reason != 0 && reason != EINTR) {
        reader.fault = IndexFault::cannot_read;
        reader.system_error = reason;
        reader.error = reader.name + ": " + std::strerror(reason);
        return false;
    }
    // The first record that the file no longer holds whole.
    std::uint32_t r = first;
    while (r < last && table_position(t, r + 1) <= t.read_end)
        ++r;
    const std::int64_t at = table_position(t, r);
    fail_at(reader, IndexFault::cut_short, at,
            static_cast<std::size_t>(t.read_end - at) < t.offset_width
                ? "record cut short in its offset"
                : "record cut short: its key has no line feed");
    return false;
}

// Whether the window holds records `first` to `last` whole.
bool window_holds(const KeyTable& t, std::uint32_t first, std::uint32_t last) {
    return table_position(t, first) >= t.window_at &&
           table_position(t, last + 1) <= t.window_at + static_cast<std::int64_t>(t.window_size);
}

// Record `r` in the window, checked: it ends where it ended when loaded,
// with a sound key. Its LF becomes a NUL.
char* checked_in_window(KeyTable& t, IndexReader& reader, std::uint32_t r) {
    const std::int64_t at = table_position(t, r);
    char* start = t.window.data() + (at - t.window_at);
    const auto size = static_cast<std::size_t>(table_position(t, r + 1) - at);
    char& end = start[size - 1];
    if (size > t.offset_width && (end == '\n' || end == '\0') &&
        key_fault(start + t.offset_width, size - t.offset_width - 1) < 0) {
        end = '\0';
        return start;
    }
    fail_at(reader, IndexFault::bad_key, at,
            "record " + std::to_string(std::uint64_t{r} + 1) +
                " is not what it was when the index was loaded");
    return nullptr;
}

// Record `r` from the window, read where it does not hold it: with the
// records before it back to `first`.
char* record_bytes(KeyTable& t, IndexReader& reader, std::uint32_t r, std::uint32_t first) {
    if (!window_holds(t, first, r) && !read_window(t, reader, first, r))
        return nullptr;
    return checked_in_window(t, reader, r);
}

std::int64_t offset_at(const KeyTable& t, const char* bytes) {
    return decode_offset(bytes, static_cast<int>(t.offset_width));
}

} // namespace

IndexRead load_key_table(IndexReader& reader, KeyTable& table, std::int64_t index_size) {
    table = KeyTable{};
    table.offset_width = static_cast<std::size_t>(reader.offset_width);
    const std::size_t width = table.offset_width;
    // Room for the most records the file can hold, taken ahead: what is not
    // used is never touched. Where the file grew since its size was had,
    // the room grows.
    const std::size_t size = index_size > 1 ? static_cast<std::size_t>(index_size - 1) : 0;
    const std::size_t most_records = size / (width + 2) + 1;
    TableVector<std::uint32_t> hashes(most_records);
    table.start_in_block.resize(most_records);
    std::uint64_t block_at = 0;        // where the block of the last record begins
    std::int64_t last = 0, before = 0; // the last offset, and the one before it that differs
    std::uint32_t count = 0;
    std::int64_t end = 1;
    bool too_many = false;
    // Every record goes into the table where the scan finds it, checked:
    // where it begins and the hashes of its key; for every 64th, the offset
    // before its own.
    auto keep = [&](const char* key, std::size_t length) {
        if (count == std::numeric_limits<std::uint32_t>::max() - 1) {
            too_many = true;
            return true;
        }
        if (count == table.start_in_block.size()) {
            room_for(table.start_in_block, std::size_t{count} + 1);
            room_for(hashes, std::size_t{count} + 1);
        }
        const char* record = key - width;
        const auto position = static_cast<std::uint64_t>(
            reader.buffer_offset + static_cast<std::int64_t>(record - reader.buffer.bytes));
        if ((count & ((1u << table_block_bits) - 1)) == 0) {
            table.block_start.push_back(position);
            block_at = position;
        }
        table.start_in_block[count] = static_cast<std::uint32_t>(position - block_at);
        const std::int64_t offset = width == 2   ? decode_offset_word<2>(record)
                                    : width == 3 ? decode_offset_word<3>(record)
                                                 : decode_offset_word<4>(record);
        if (offset != last) {
            before = last;
            last = offset;
        }
        if ((count & ((1u << previous_step_bits) - 1)) == 0)
            table.previous.push_back(static_cast<std::uint32_t>(before));
        hashes[count] = key_hashes(key, length);
        end = static_cast<std::int64_t>(position + width + length + 1);
        ++count;
        return false;
    };
    IndexRecord record;
    IndexRead read = find_index_record(reader, record, keep);
    if (too_many)
        throw std::bad_alloc();
    if (read == IndexRead::error) {
        table = KeyTable{};
        return read;
    }
    table.count = count;
    table.records_end = end;
    table.start_in_block.resize(count);
    if (table.block_start.empty())
        table.block_start.push_back(1);
    fill_buckets(table, hashes.data());
    return IndexRead::end;
}

std::size_t key_table_bytes(const KeyTable& t) {
    return 8 * t.block_start.capacity() + t.window.capacity() +
           4 * (t.start_in_block.capacity() + t.previous.capacity() + t.bucket_end.capacity() +
                t.entries.capacity() + t.by_key.capacity());
}

bool table_record(KeyTable& t, IndexReader& reader, std::uint32_t r, IndexRecord& record) {
    // The records back to the first of `r`'s step, whose previous offset
    // is kept, are read with it.
    const std::uint32_t first = r >> previous_step_bits << previous_step_bits;
    const char* bytes = record_bytes(t, reader, r, first);
    if (bytes == nullptr)
        return false;
    record.number = static_cast<std::int64_t>(r) + 1;
    record.position = table_position(t, r);
    record.data_offset = offset_at(t, bytes);
    record.key = bytes + t.offset_width;
    record.key_length =
        static_cast<std::size_t>(table_position(t, r + 1) - record.position) - t.offset_width - 1;
    // Back from `r` while the offsets are its own.
    record.previous_offset = t.previous[first >> previous_step_bits];
    for (std::uint32_t k = r; k > first; --k) {
        const std::int64_t other =
            offset_at(t, t.window.data() + (table_position(t, k - 1) - t.window_at));
        if (other != record.data_offset) {
            record.previous_offset = other;
            break;
        }
    }
    return true;
}

const char* table_key(KeyTable& t, IndexReader& reader, std::uint32_t r, std::size_t& length) {
    const char* bytes = record_bytes(t, reader, r, r);
    if (bytes == nullptr)
        return nullptr;
    length = static_cast<std::size_t>(table_position(t, r + 1) - table_position(t, r)) -
             t.offset_width - 1;
    return bytes + t.offset_width;
}

KeyCandidates key_candidates(const KeyTable& t, const char* query, std::size_t length,
                             bool fold_case) {
    KeyCandidates c;
    if (t.count == 0)
        return c;
    const std::uint32_t hashes = key_hashes(query, length);
    const std::uint32_t b = bucket_of(t, hashes);
    c.at = b == 0 ? 0 : t.bucket_end[b - 1];
    c.end = t.bucket_end[b];
    c.fragment = fragment_of(t, hashes);
    c.any_case = fold_case;
    return c;
}

bool next_candidate(const KeyTable& t, KeyCandidates& c, std::uint32_t& r) {
    const std::uint32_t mask = (1u << t.fragment_bits) - 1;
    for (; c.at < c.end; ++c.at) {
        const std::uint32_t entry = t.entries[c.at];
        if (c.any_case || (entry & mask) == c.fragment) {
            r = entry >> t.fragment_bits;
            ++c.at;
            return true;
        }
    }
    return false;
}

bool sort_table_keys(KeyTable& t, IndexReader& reader) {
    if (t.by_key.size() == t.count)
        return true;
    // The keys are read whole for the sort, and given back after it.
    const auto size = static_cast<std::size_t>(t.records_end - 1);
    std::vector<char> bytes(size);
    errno = 0;
    const std::size_t got = size == 0 ? 0 : read_index_at(reader, 1, bytes.data(), size);
    if (got < size) {
        t.window_size = 0;
        t.read_end = -1;
        // The read of the record there tells what went wrong.
        std::uint32_t r = 0;
        while (r + 1 < t.count && table_position(t, r + 1) <= static_cast<std::int64_t>(got) + 1)
            ++r;
        if (!read_window(t, reader, r, r) || checked_in_window(t, reader, r) == nullptr)
            return false;
        fail_at(reader, IndexFault::cut_short, table_position(t, r),
                "record cut short: its key has no line feed");
        return false;
    }
    std::vector<std::uint32_t> order(t.count);
    for (std::uint32_t r = 0; r < t.count; ++r) {
        const std::int64_t at = table_position(t, r) - 1, end = table_position(t, r + 1) - 1;
        char& lf = bytes[static_cast<std::size_t>(end - 1)];
        if ((lf != '\n' && lf != '\0') ||
            key_fault(bytes.data() + at + static_cast<std::int64_t>(t.offset_width),
                      static_cast<std::size_t>(end - at) - t.offset_width - 1) >= 0) {
            fail_at(reader, IndexFault::bad_key, at + 1,
                    "record " + std::to_string(std::uint64_t{r} + 1) +
                        " is not what it was when the index was loaded");
            return false;
        }
        lf = '\0';
        order[r] = r;
    }
    auto key_of = [&](std::uint32_t r) {
        return bytes.data() + (table_position(t, r) - 1) + t.offset_width;
    };
    auto length_of = [&](std::uint32_t r) {
        return static_cast<std::size_t>(table_position(t, r + 1) - table_position(t, r)) -
               t.offset_width - 1;
    };
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        int o = 0;
        folded_order(key_of(a), length_of(a), key_of(b), length_of(b), o);
        return o != 0 ? o < 0 : a < b;
    });
    t.by_key.swap(order);
    return true;
}

bool folded_prefix_range(KeyTable& t, IndexReader& reader, const char* query, std::size_t length,
                         KeyRange& range) {
    // Keys before the range are below the query; those after it, whose first
    // `length` bytes are above it.
    bool failed = false;
    auto below = [&](std::uint32_t r, int /*unused*/) {
        std::size_t n = 0;
        const char* key = failed ? nullptr : table_key(t, reader, r, n);
        failed = key == nullptr;
        int o = 0;
        if (!failed)
            folded_order(key, n, query, length, o);
        return o < 0;
    };
    auto within = [&](int /*unused*/, std::uint32_t r) {
        std::size_t n = 0;
        const char* key = failed ? nullptr : table_key(t, reader, r, n);
        failed = key == nullptr;
        int o = 0;
        if (!failed)
            folded_order(key, n < length ? n : length, query, length, o);
        return o > 0;
    };
    auto first = std::lower_bound(t.by_key.begin(), t.by_key.end(), 0, below);
    auto end = std::upper_bound(first, t.by_key.end(), 0, within);
    range = KeyRange{static_cast<std::uint32_t>(first - t.by_key.begin()),
                     static_cast<std::uint32_t>(end - t.by_key.begin())};
    return !failed;
}

bool table_key_matches(KeyTable& t, IndexReader& reader, std::uint32_t r, const MatchRule& rule,
                       const char* query, std::size_t length, bool& matches) {
    std::size_t n = 0;
    const char* key = table_key(t, reader, r, n);
    if (key == nullptr)
        return false;
    matches = key_matches(rule, query, length, key, n);
    return true;
}

} // namespace tarvek::detail
