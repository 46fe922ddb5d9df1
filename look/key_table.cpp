#include "look/key_table.h"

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

// Bits of a key's hashes that come from the key folded to lower case: the
// top ones; the others come from the key as it is.
constexpr unsigned folded_hash_bits = 32 - fragment_hash_bits;

// The 8 bytes at `p` as a word, the first in the lowest byte.
inline std::uint64_t word_at(const char* p) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

inline std::uint64_t rotate(std::uint64_t x, unsigned k) {
    return x << k | x >> (64 - k);
}

// A key's hashes in one word: the hash of the key folded to lower case in
// its top `folded_hash_bits` bits, a hash of the key as it is in the
// others. Keys that differ only in case have the same top bits and, mostly,
// different low ones. Three words of the key are taken, its first, middle
// and last 8 bytes, with its length: all of a key of up to 24 bytes, and
// enough of a longer one to tell most keys apart (those alike there share
// a chain). Of a key shorter than 8 bytes, the 8 bytes from `p` are read.
std::uint32_t padded_key_hashes(const char* p, std::size_t length) {
    std::uint64_t a = 0, b = 0, m = 0;
    if (length >= 8) {
        a = word_at(p);
        m = word_at(p + (length >> 1) - 4);
        b = word_at(p + length - 8);
    } else {
        a = word_at(p) & ~(~std::uint64_t{0} << (8 * length));
    }
    const std::uint64_t fa = fold_word(a), fm = fold_word(m), fb = fold_word(b);
    const std::uint64_t folded =
        ((fa ^ std::uint64_t{length} << 56) + rotate(fb, 29) * 0x9E3779B97F4A7C15ULL) ^
        rotate(fm, 43) * 0xD6E8FEB86659FD93ULL;
    // The letters that folding changed, a bit of each.
    const std::uint64_t cased = (a ^ fa) ^ (m ^ fm) >> 1 ^ (b ^ fb) >> 2;
    const std::uint64_t top = (folded ^ folded >> 29) * 0xBF58476D1CE4E5B9ULL;
    const std::uint64_t as_is = (top ^ cased) * 0x94D049BB133111EBULL;
    constexpr std::uint32_t low_mask = (1u << fragment_hash_bits) - 1;
    return (static_cast<std::uint32_t>(top >> 32) & ~low_mask) |
           (static_cast<std::uint32_t>(as_is >> 40) & low_mask);
}

// The same for a key after which nothing may be read.
std::uint32_t key_hashes(const char* p, std::size_t length) {
    if (length >= 8)
        return padded_key_hashes(p, length);
    char padded[8] = {};
    std::memcpy(padded, p, length);
    return padded_key_hashes(padded, length);
}

std::uint32_t bucket_of(const KeyTable& t, std::uint32_t hashes) {
    return t.bucket_bits == 0 ? 0 : hashes >> (32 - t.bucket_bits);
}

std::uint32_t fragment_mask(const KeyTable& t) {
    return (1u << t.fragment_bits) - 1;
}

// The number of bits that count the values below `count`.
unsigned counting_bits(std::uint64_t count) {
    unsigned bits = 0;
    while (bits < 40 && (std::uint64_t{1} << bits) < count)
        ++bits;
    return bits;
}

// Makes `v` hold at least `count` elements, more than it asks where it
// grows, so that growing one at a time takes time linear in the count.
template <typename T> void room_for(TableVector<T>& v, std::size_t count) {
    if (count > v.size())
        v.resize(count > 2 * v.size() ? count : 2 * v.size());
}

// Records ahead of the one going in whose heads are asked for early: the
// heads lie beyond the cache, at scattered places.
constexpr std::uint32_t fetch_distance = 16;

inline void fetch_ahead(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p, 1);
#else
    (void)p;
#endif
}

// Puts each record, in index order, at the head of the chain of its bucket;
// `links` holds each record's hashes until it goes in.
void chain_records(KeyTable& t) {
    const std::uint32_t n = t.count;
    const unsigned record_bits = counting_bits(std::uint64_t{n} + 1);
    t.fragment_bits = record_bits >= 32                       ? 0
                      : 32 - record_bits < fragment_hash_bits ? 32 - record_bits
                                                              : fragment_hash_bits;
    std::uint32_t* heads = t.heads.data();
    std::uint32_t* links = t.links.data();
    const std::uint32_t mask = fragment_mask(t);
    const unsigned bits = t.fragment_bits;
    for (std::uint32_t r = 0; r < n; ++r) {
        if (r + fetch_distance < n)
            fetch_ahead(heads + bucket_of(t, links[r + fetch_distance]));
        const std::uint32_t hashes = links[r];
        std::uint32_t& head = heads[bucket_of(t, hashes)];
        links[r] = head << bits | (hashes & mask);
        head = r + 1;
    }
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

// Bytes read from the index ahead of records read in order.
constexpr std::size_t ahead_read = std::size_t{64} * 1024;
constexpr std::size_t after_step = 256;

void fail_at(IndexReader& reader, IndexFault fault, std::int64_t at, const std::string& what) {
    reader.fault = fault;
    reader.error = reader.name + ": byte " + std::to_string(at) + ": " + what;
}

bool fail_changed(IndexReader& reader, std::int64_t at, std::uint32_t r) {
    fail_at(reader, IndexFault::bad_key, at,
            "record " + std::to_string(std::uint64_t{r} + 1) +
                " is not what it was when the index was loaded");
    return false;
}

std::uint32_t step_records(const KeyTable& t, std::uint32_t step) {
    const std::uint32_t first = step << table_step_bits;
    const std::uint32_t left = t.count - first;
    return left < (1u << table_step_bits) ? left : 1u << table_step_bits;
}

std::int64_t step_end(const KeyTable& t, std::uint32_t step) {
    return step + std::size_t{1} < t.step_start.size()
               ? static_cast<std::int64_t>(t.step_start[step + std::size_t{1}])
               : t.records_end;
}

// Checks the records of step `step` in `bytes` (`size` of them, from
// position `at`) from its `good`th on, up to its `want`th, where they begin
// as loaded: each its offset, a key and its LF, the last of the step ending
// where the next step begins. Where each one begins in `bytes` goes to
// `starts`, with the end of the last. Returns how many of them, from the
// first, are as they were loaded; with `report`, where that is fewer than
// `want` + 1, sets the reader's fault for the first that is not: cut short
// where the bytes end within it, else changed.
std::uint32_t check_step(const KeyTable& t, IndexReader& reader, std::uint32_t step,
                         const char* bytes, std::size_t size, std::int64_t at, std::size_t* starts,
                         std::uint32_t good, std::uint32_t want, bool report) {
    const std::size_t width = t.offset_width;
    const auto begin = static_cast<std::size_t>(static_cast<std::int64_t>(t.step_start[step]) - at);
    const auto end = static_cast<std::size_t>(step_end(t, step) - at);
    const std::size_t held = end < size ? end : size;
    const std::uint32_t n = step_records(t, step);
    std::size_t p = good == 0 ? begin : starts[good];
    std::uint32_t k = good;
    const char* cut = nullptr;
    for (; k < n && k <= want; ++k) {
        if (held - p < width + 2) {
            cut = held - p < width ? "record cut short in its offset"
                                   : "record cut short: its key has no line feed";
            break;
        }
        const char* key = bytes + p + width;
        const void* lf = std::memchr(key, '\n', held - p - width);
        if (lf == nullptr) {
            cut = "record cut short: its key has no line feed";
            break;
        }
        if (lf == key)
            break; // an empty key
        starts[k] = p;
        p = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes) + 1;
        starts[k + 1] = p;
    }
    if (k == n && p != end)
        k = n - 1; // the last record ends elsewhere
    if (k <= want && k < n && report) {
        const std::int64_t record_at = at + static_cast<std::int64_t>(k == 0 ? begin : starts[k]);
        if (cut != nullptr && held < end)
            fail_at(reader, IndexFault::cut_short, record_at, cut);
        else
            fail_changed(reader, record_at, (step << table_step_bits) + k);
    }
    return k;
}

// Makes the window hold step `step`, as much of it as the file holds, read
// and checked. False with the reader's fault set where the file cannot be
// read there.
bool read_step(KeyTable& t, IndexReader& reader, std::uint32_t step) {
    if (t.step_read == step)
        return true;
    const auto from = static_cast<std::int64_t>(t.step_start[step]);
    const std::int64_t end = step_end(t, step);
    t.step_read = no_step;
    bool held =
        from >= t.window_at && end <= t.window_at + static_cast<std::int64_t>(t.window_size);
    for (std::size_t i = 0; !held && i < table_recent; ++i) {
        if (from >= t.recent_at[i] &&
            end <= t.recent_at[i] + static_cast<std::int64_t>(t.recent_size[i])) {
            t.window.swap(t.recent[i]);
            std::swap(t.window_at, t.recent_at[i]);
            std::swap(t.window_size, t.recent_size[i]);
            held = true;
        }
    }
    if (!held) {
        // The window goes to the recent ones, in place of the oldest.
        const std::size_t oldest = t.recent_next;
        t.recent_next = (oldest + 1) % table_recent;
        if (t.window_size > 0) {
            t.window.swap(t.recent[oldest]);
            t.recent_at[oldest] = t.window_at;
            t.recent_size[oldest] = t.window_size;
        }
        const auto need = static_cast<std::size_t>(end - from);
        // A read that goes on from the last one reads far ahead.
        const bool in_order = t.read_end >= 0 && from >= t.window_at && from <= t.read_end;
        // Records read alone take the bytes after their step along, where
        // the count of a group goes on.
        std::size_t want = in_order && need < ahead_read ? ahead_read : need + after_step;
        const auto left = static_cast<std::size_t>(t.records_end - from);
        want = want > left ? left : want;
        if (t.window.size() < want)
            t.window.resize(want);
        errno = 0;
        const std::size_t got = read_index_at(reader, from, t.window.data(), want);
        const int reason = errno;
        t.window_at = from;
        t.window_size = got;
        t.read_end = from + static_cast<std::int64_t>(got);
        if (got < need) {
            t.read_end = -1;
            if (reason != 0 && reason != EINTR) {
                t.window_size = 0;
                reader.fault = IndexFault::cannot_read;
                reader.system_error = reason;
                reader.error = reader.name + ": " + std::strerror(reason);
                return false;
            }
        }
    }
    t.step_records.resize((std::size_t{1} << table_step_bits) + 1);
    t.step_good = 0;
    t.step_read = step;
    return true;
}

// Where the file now ends before step `step`: the fault of the first record
// it no longer holds whole, in the last step that begins inside it, as a
// reading of the file finds it. False where the file holds a byte of
// `step`.
bool report_end(KeyTable& t, IndexReader& reader, std::uint32_t step) {
    char byte = 0;
    std::uint32_t low = 0, high = step; // the file holds step `low`'s first byte, not `high`'s
    if (read_index_at(reader, static_cast<std::int64_t>(t.step_start[step]), &byte, 1) == 1)
        return false;
    while (high - low > 1) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (read_index_at(reader, static_cast<std::int64_t>(t.step_start[middle]), &byte, 1) == 1)
            low = middle;
        else
            high = middle;
    }
    if (!read_step(t, reader, low))
        return true;
    const std::uint32_t last = step_records(t, low) - 1;
    t.step_good = check_step(t, reader, low, t.window.data(), t.window_size, t.window_at,
                             t.step_records.data(), 0, last, false);
    if (t.step_good > last) // whole: the next step's first record is gone
        fail_at(reader, IndexFault::cut_short, static_cast<std::int64_t>(t.step_start[low + 1]),
                "record cut short in its offset");
    else
        check_step(t, reader, low, t.window.data(), t.window_size, t.window_at,
                   t.step_records.data(), t.step_good, last, true);
    return true;
}

// Makes the window hold record `r` of step `step`, checked, and the records
// of the step before it. False with the reader's fault set where it cannot.
bool read_record(KeyTable& t, IndexReader& reader, std::uint32_t step, std::uint32_t k) {
    if (!read_step(t, reader, step))
        return false;
    if (k < t.step_good)
        return true;
    t.step_good = check_step(t, reader, step, t.window.data(), t.window_size, t.window_at,
                             t.step_records.data(), t.step_good, k, false);
    if (k < t.step_good)
        return true;
    if (t.window_size == 0 && step > 0 && report_end(t, reader, step))
        return false;
    check_step(t, reader, step, t.window.data(), t.window_size, t.window_at, t.step_records.data(),
               t.step_good, k, true);
    return false;
}

// Record `r`, the `k`th of its step, read and checked, with the fragment
// of its key's hash that was loaded: its bytes in the window, or nullptr.
const char* checked_record(KeyTable& t, IndexReader& reader, std::uint32_t r, std::size_t& length) {
    const std::uint32_t step = r >> table_step_bits, k = r & ((1u << table_step_bits) - 1);
    if (!read_record(t, reader, step, k))
        return nullptr;
    const std::size_t* starts = t.step_records.data();
    const char* bytes = t.window.data() + starts[k];
    length = starts[k + 1] - starts[k] - t.offset_width - 1;
    const std::uint32_t mask = fragment_mask(t);
    if (key_fault(bytes + t.offset_width, length) >= 0 ||
        (key_hashes(bytes + t.offset_width, length) & mask) != (t.links[r] & mask)) {
        fail_changed(reader, t.window_at + static_cast<std::int64_t>(starts[k]), r);
        return nullptr;
    }
    return bytes;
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
    // the room grows. About one bucket for 4 records of keys of 12 bytes,
    // as far as the folded hash tells buckets apart.
    const std::size_t size = index_size > 1 ? static_cast<std::size_t>(index_size - 1) : 0;
    const std::size_t most_records = size / (width + 2) + 1;
    const unsigned expected_bits = counting_bits(size / (4 * (width + 13)) + 1);
    table.bucket_bits = expected_bits < folded_hash_bits ? expected_bits : folded_hash_bits;
    const std::size_t buckets = std::size_t{1} << table.bucket_bits;
    table.heads.resize(buckets);
    if (!is_table_memory_zero(buckets * sizeof(std::uint32_t)))
        std::fill(table.heads.begin(), table.heads.end(), 0);
    table.links.resize(most_records);
    std::int64_t last = 0, before = 0; // the last offset, and the one before it that differs
    std::uint32_t count = 0;
    std::int64_t end = 1;
    bool too_many = false;
    // Every record goes into the table where the scan finds it, checked:
    // the hashes of its key; for every 16th, where it begins and the offset
    // before its own. The chains are made after the scan.
    auto keep = [&](const char* key, std::size_t length) {
        if (count == std::numeric_limits<std::uint32_t>::max() - 1) {
            too_many = true;
            return true;
        }
        if (count == table.links.size())
            room_for(table.links, std::size_t{count} + 1);
        const char* record = key - width;
        const std::int64_t offset = width == 2   ? decode_offset_word<2>(record)
                                    : width == 3 ? decode_offset_word<3>(record)
                                                 : decode_offset_word<4>(record);
        if (offset != last) {
            before = last;
            last = offset;
        }
        const std::int64_t position =
            reader.buffer_offset + static_cast<std::int64_t>(record - reader.buffer.bytes);
        if ((count & ((1u << table_step_bits) - 1)) == 0) {
            table.step_start.push_back(static_cast<std::uint64_t>(position));
            table.previous.push_back(static_cast<std::uint32_t>(before));
        }
        table.links[count] = key + 8 <= reader.buffer.bytes + reader.buffer.size
                                 ? padded_key_hashes(key, length)
                                 : key_hashes(key, length);
        end = position + static_cast<std::int64_t>(width + length + 1);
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
    table.links.resize(count);
    chain_records(table);

    return IndexRead::end;
}

std::size_t key_table_bytes(const KeyTable& t) {
    return 8 * (t.step_start.capacity() + t.step_records.capacity()) + t.window.capacity() +
           4 * (t.previous.capacity() + t.heads.capacity() + t.links.capacity() +
                t.by_key.capacity());
}

bool table_record(KeyTable& t, IndexReader& reader, std::uint32_t r, IndexRecord& record) {
    std::size_t length = 0;
    const char* bytes = checked_record(t, reader, r, length);
    if (bytes == nullptr)
        return false;
    const std::uint32_t step = r >> table_step_bits, k = r & ((1u << table_step_bits) - 1);
    const std::size_t* starts = t.step_records.data();
    record.number = static_cast<std::int64_t>(r) + 1;
    record.position = t.window_at + static_cast<std::int64_t>(starts[k]);
    record.data_offset = offset_at(t, bytes);
    record.key = bytes + t.offset_width;
    record.key_length = length;
    // Back from `r` while the offsets are its own, as far as the first of
    // its step, whose previous offset is kept.
    record.previous_offset = t.previous[step];
    for (std::uint32_t j = k; j > 0; --j) {
        const std::int64_t other = offset_at(t, t.window.data() + starts[j - 1]);
        if (other != record.data_offset) {
            record.previous_offset = other;
            break;
        }
    }
    return true;
}

const char* table_key(KeyTable& t, IndexReader& reader, std::uint32_t r, std::size_t& length) {
    const char* bytes = checked_record(t, reader, r, length);
    return bytes == nullptr ? nullptr : bytes + t.offset_width;
}

bool held_bytes(const KeyTable& t, std::int64_t position, const char*& bytes, std::size_t& size) {
    auto in = [&](const std::vector<char>& window, std::int64_t at, std::size_t held) {
        if (position < at || position >= at + static_cast<std::int64_t>(held))
            return false;
        const auto from = static_cast<std::size_t>(position - at);
        bytes = window.data() + from;
        size = held - from;
        return true;
    };
    if (in(t.window, t.window_at, t.window_size))
        return true;
    for (std::size_t i = 0; i < table_recent; ++i)
        if (in(t.recent[i], t.recent_at[i], t.recent_size[i]))
            return true;
    return false;
}

void key_candidates(const KeyTable& t, const char* query, std::size_t length, bool fold_case,
                    std::vector<std::uint32_t>& records) {
    records.clear();
    if (t.count == 0)
        return;
    const std::uint32_t hashes = key_hashes(query, length);
    const std::uint32_t mask = fragment_mask(t), fragment = hashes & mask;
    // The chain runs from the bucket's last record back.
    for (std::uint32_t at = t.heads[bucket_of(t, hashes)]; at != 0;) {
        const std::uint32_t link = t.links[at - 1];
        if (fold_case || (link & mask) == fragment)
            records.push_back(at - 1);
        at = link >> t.fragment_bits;
    }
    std::reverse(records.begin(), records.end());
}

bool sort_table_keys(KeyTable& t, IndexReader& reader) {
    if (t.by_key.size() == t.count)
        return true;
    // The keys are read whole for the sort, and given back after it.
    const auto size = static_cast<std::size_t>(t.records_end - 1);
    std::vector<char> bytes(size);
    errno = 0;
    const std::size_t got = size == 0 ? 0 : read_index_at(reader, 1, bytes.data(), size);
    const int reason = errno;
    std::vector<std::size_t> starts(std::size_t{t.count} + 1);
    const std::uint32_t steps = static_cast<std::uint32_t>(t.step_start.size());
    if (got < size && reason != 0 && reason != EINTR) {
        reader.fault = IndexFault::cannot_read;
        reader.system_error = reason;
        reader.error = reader.name + ": " + std::strerror(reason);
        return false;
    }
    for (std::uint32_t s = 0; s < steps; ++s) {
        std::size_t* starts_of = starts.data() + (std::size_t{s} << table_step_bits);
        const std::uint32_t last = step_records(t, s) - 1;
        if (check_step(t, reader, s, bytes.data(), got, 1, starts_of, 0, last, false) <= last) {
            check_step(t, reader, s, bytes.data(), got, 1, starts_of, 0, last, true);
            return false;
        }
    }
    std::vector<std::uint32_t> order(t.count);
    for (std::uint32_t r = 0; r < t.count; ++r)
        order[r] = r;
    const std::size_t width = t.offset_width;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        int o = 0;
        folded_order(bytes.data() + starts[a] + width, starts[a + 1] - starts[a] - width - 1,
                     bytes.data() + starts[b] + width, starts[b + 1] - starts[b] - width - 1, o);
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
