#include "look/key_table.h"
#include "look/fetch_ahead.h"
#include "look/large_pages.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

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
            fetch_to_write(heads + bucket_of(t, links[r + fetch_distance]));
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
    advise_large_pages(first, size);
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

std::int64_t offset_at(const KeyTable& t, const char* bytes) {
    return decode_offset(bytes, static_cast<int>(t.offset_width));
}

// Record `r`'s bytes in the table's copy of the index, the length of its
// key, and its previous offset: its step is walked from the step's first
// record.
const char* record_bytes(const KeyTable& t, std::uint32_t r, std::size_t& length,
                         std::int64_t& previous) {
    const std::uint32_t step = r >> table_step_bits, k = r & ((1u << table_step_bits) - 1);
    const std::size_t width = t.offset_width;
    const char* p = t.bytes.data() + (t.step_start[step] - 1);
    std::int64_t offset = offset_at(t, p);
    previous = t.previous[step];
    for (std::uint32_t j = 0; j < k; ++j) {
        p += width + std::strlen(p + width) + 1;
        const std::int64_t next = offset_at(t, p);
        if (next != offset) {
            previous = offset;
            offset = next;
        }
    }
    length = std::strlen(p + width);
    return p;
}

// Blocks of the reader read into the table at a time.
constexpr std::size_t blocks_a_read = 4;

// The bytes the table holds past the place of a scan that is not at the
// end of the file: enough for any record's key to end or be too long, so
// that the scan never reads the file itself.
std::size_t bytes_ahead(const IndexReader& r) {
    return static_cast<std::size_t>(r.offset_width) + max_key_length + 2;
}

// The index's bytes as read into the table from file byte `first` on.
struct TableFill {
    std::int64_t first = 1;
    std::size_t held = 0;  // bytes of the table read from the file
    std::size_t place = 0; // the first of them not yet scanned
    bool at_eof = false;
    int read_error = 0; // where a read failed: the bytes before it are held
};

// Reads the next blocks of the file behind the held bytes, as the reader
// reads them: a read that fails keeps the whole blocks before its fault,
// and the bytes the file holds after them are read no more.
void read_into_table(IndexReader& r, KeyTable& t, TableFill& f) {
    const std::size_t block = r.block_size, count = blocks_a_read * block;
    if (f.held + count + scan_overrun + table_padding > t.bytes.size())
        room_for(t.bytes, f.held + count + scan_overrun + table_padding);
    errno = 0;
    std::size_t got = std::fread(t.bytes.data() + f.held, 1, count, r.file);
    if (got < count) {
        if (std::ferror(r.file) != 0) {
            f.read_error = errno != 0 ? errno : EIO;
            got = got / block * block;
        } else {
            f.at_eof = true;
        }
    }
    f.held += got;
}

// Makes the reader's buffer the table's held bytes from the fill's place.
void hold_in_reader(IndexReader& r, KeyTable& t, const TableFill& f) {
    r.buffer.bytes = t.bytes.data() + f.place;
    r.buffer.size = f.held - f.place;
    r.buffer.capacity = t.bytes.size() - f.place;
    r.buffer_offset = f.first + static_cast<std::int64_t>(f.place);
    r.begin = 0;
    r.masked = 0;
    r.at_eof = f.at_eof;
}

// Whether the record at the reader's place ends, or is seen to be too long,
// in the bytes its buffer holds.
bool record_held(const IndexReader& r) {
    const auto width = static_cast<std::size_t>(r.offset_width);
    const std::size_t unread = r.buffer.size - r.begin;
    if (unread <= width)
        return false;
    return unread - width > max_key_length ||
           std::memchr(r.buffer.bytes + r.begin + width, '\n', unread - width) != nullptr;
}

// Scans the index into the table, reading the file as the bytes held run
// short: `keep` is offered every record, and stops the scan where the bytes
// held after a record are too few for the next one.
template <typename Keep>
IndexRead scan_into_table(IndexReader& reader, KeyTable& table, TableFill& fill, Keep& keep,
                          const bool& too_many) {
    IndexRead read = IndexRead::end;
    IndexRecord record;
    for (;;) {
        // More of the file is read while the bytes held are too few for the
        // next record; a read that failed fails the first record they do
        // not hold whole.
        while (!fill.at_eof && fill.read_error == 0 && fill.held - fill.place < bytes_ahead(reader))
            read_into_table(reader, table, fill);
        hold_in_reader(reader, table, fill);
        if (fill.at_eof && fill.held == fill.place) {
            read = IndexRead::end; // nothing after the last record
            break;
        }
        if (fill.read_error != 0 && fill.held - fill.place < bytes_ahead(reader)) {
            read = IndexRead::record;
            while (record_held(reader) && !too_many) {
                read = next_index_record(reader, record);
                if (read != IndexRead::record)
                    break;
                keep(record.key, record.key_length);
            }
            if (read == IndexRead::record && !too_many) {
                fail_index_read(reader, fill.read_error);
                read = IndexRead::error;
            }
            break;
        }
        read = find_index_record(reader, record, keep);
        if (read != IndexRead::record || too_many)
            break;
        fill.place =
            static_cast<std::size_t>(reader.buffer.bytes - table.bytes.data()) + reader.begin;
    }
    return read;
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
    table.step_start.reserve((most_records >> table_step_bits) + 1);
    table.previous.reserve((most_records >> table_step_bits) + 1);
    // The file is read straight into the table, after the bytes the reader
    // holds: room for them and for the last read past the file's end.
    TableFill fill;
    fill.first = reader.buffer_offset + static_cast<std::int64_t>(reader.begin);
    fill.held = reader.buffer.size - reader.begin;
    fill.at_eof = reader.at_eof;
    const std::size_t reads_past = blocks_a_read * reader.block_size + scan_overrun;
    table.bytes.resize((size > fill.held ? size : fill.held) + reads_past + table_padding);
    std::memcpy(table.bytes.data(), reader.buffer.bytes + reader.begin, fill.held);
    const ByteBuffer own = reader.buffer;
    std::size_t used = 0;              // bytes of records kept
    std::int64_t last = 0, before = 0; // the last offset, and the one before it that differs
    std::uint32_t count = 0;
    bool too_many = false;
    // Every record goes into the table where the scan finds it, checked:
    // its key's LF made a NUL, the hashes of its key; for every 16th, where
    // it begins and the offset before its own. The scan stops where the
    // bytes held after a record are too few for the next one. The chains
    // are made after the scan.
    auto keep = [&](const char* key, std::size_t length) {
        if (count == std::numeric_limits<std::uint32_t>::max() - 1) {
            too_many = true;
            return true;
        }
        if (count == table.links.size())
            room_for(table.links, std::size_t{count} + 1);
        char* out = table.bytes.data() + used;
        const std::size_t bytes = width + length;
        const std::int64_t offset = width == 2   ? decode_offset_word<2>(out)
                                    : width == 3 ? decode_offset_word<3>(out)
                                                 : decode_offset_word<4>(out);
        if (offset != last) {
            before = last;
            last = offset;
        }
        if ((count & ((1u << table_step_bits) - 1)) == 0) {
            table.step_start.push_back(std::uint64_t{used} + 1);
            table.previous.push_back(static_cast<std::uint32_t>(before));
        }
        // The table has room to read 8 bytes from any key it holds.
        table.links[count] = padded_key_hashes(key, length);
        used += bytes + 1;
        ++count;
        const bool stop =
            !reader.at_eof && static_cast<std::size_t>(reader.buffer.bytes + reader.buffer.size -
                                                       (key + length + 1)) < bytes_ahead(reader);
        out[bytes] = '\0'; // last: no value above is read again after it
        return stop;
    };
    // The reader's own buffer comes back to it however the load ends.
    auto give_back = [&]() {
        reader.buffer = own;
        reader.buffer.size = 0;
        reader.begin = 0;
        reader.buffer_offset = fill.first + static_cast<std::int64_t>(fill.held);
        reader.masked = 0;
    };
    IndexRead read = IndexRead::end;
    try {
        read = scan_into_table(reader, table, fill, keep, too_many);
    } catch (...) {
        give_back();
        throw;
    }
    give_back();
    if (too_many)
        throw std::bad_alloc();
    if (read == IndexRead::error) {
        table = KeyTable{};
        return read;
    }
    table.count = count;
    table.records_end = static_cast<std::int64_t>(used) + 1;
    // The room not used goes, but for the zeros after the last record.
    table.bytes.resize(used + table_padding);
    std::memset(table.bytes.data() + used, 0, table_padding);
    table.links.resize(count);
    chain_records(table);
    return IndexRead::end;
}

std::size_t key_table_bytes(const KeyTable& t) {
    return t.bytes.capacity() + 8 * t.step_start.capacity() +
           4 * (t.previous.capacity() + t.heads.capacity() + t.links.capacity() +
                t.by_key.capacity());
}

std::size_t table_records_size(const KeyTable& t) {
    return t.bytes.size() < table_padding ? 0 : t.bytes.size() - table_padding;
}

IndexRecord table_record(const KeyTable& t, std::uint32_t r) {
    IndexRecord record;
    std::size_t length = 0;
    std::int64_t previous = 0;
    const char* bytes = record_bytes(t, r, length, previous);
    record.number = static_cast<std::int64_t>(r) + 1;
    record.position = static_cast<std::int64_t>(bytes - t.bytes.data()) + 1;
    record.data_offset = offset_at(t, bytes);
    record.previous_offset = previous;
    record.key = bytes + t.offset_width;
    record.key_length = length;
    return record;
}

bool is_table_record(const KeyTable& t, std::int64_t number, std::int64_t position) {
    if (number < 1 || number > static_cast<std::int64_t>(t.count))
        return false;
    std::size_t length = 0;
    std::int64_t previous = 0;
    const char* bytes = record_bytes(t, static_cast<std::uint32_t>(number - 1), length, previous);
    return static_cast<std::int64_t>(bytes - t.bytes.data()) + 1 == position;
}

const char* table_key(const KeyTable& t, std::uint32_t r, std::size_t& length) {
    std::int64_t previous = 0;
    return record_bytes(t, r, length, previous) + t.offset_width;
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

void sort_table_keys(KeyTable& t) {
    if (t.by_key.size() == t.count)
        return;
    // Where each record begins, for the sort, given back after it.
    std::vector<std::size_t> starts(std::size_t{t.count} + 1);
    const std::size_t width = t.offset_width;
    std::size_t p = 0;
    for (std::uint32_t r = 0; r < t.count; ++r) {
        starts[r] = p;
        p += width + std::strlen(t.bytes.data() + p + width) + 1;
    }
    starts[t.count] = p;
    std::vector<std::uint32_t> order(t.count);
    for (std::uint32_t r = 0; r < t.count; ++r)
        order[r] = r;
    const char* bytes = t.bytes.data();
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        int o = 0;
        folded_order(bytes + starts[a] + width, starts[a + 1] - starts[a] - width - 1,
                     bytes + starts[b] + width, starts[b + 1] - starts[b] - width - 1, o);
        return o != 0 ? o < 0 : a < b;
    });
    t.by_key.swap(order);
}

KeyRange folded_prefix_range(const KeyTable& t, const char* query, std::size_t length) {
    // Keys before the range are below the query; those after it, whose first
    // `length` bytes are above it.
    auto below = [&](std::uint32_t r, int /*unused*/) {
        std::size_t n = 0;
        const char* key = table_key(t, r, n);
        int o = 0;
        folded_order(key, n, query, length, o);
        return o < 0;
    };
    auto within = [&](int /*unused*/, std::uint32_t r) {
        std::size_t n = 0;
        const char* key = table_key(t, r, n);
        int o = 0;
        folded_order(key, n < length ? n : length, query, length, o);
        return o > 0;
    };
    auto first = std::lower_bound(t.by_key.begin(), t.by_key.end(), 0, below);
    auto end = std::upper_bound(first, t.by_key.end(), 0, within);
    return KeyRange{static_cast<std::uint32_t>(first - t.by_key.begin()),
                    static_cast<std::uint32_t>(end - t.by_key.begin())};
}

bool table_key_matches(const KeyTable& t, std::uint32_t r, const MatchRule& rule, const char* query,
                       std::size_t length) {
    std::size_t n = 0;
    const char* key = table_key(t, r, n);
    return key_matches(rule, query, length, key, n);
}

} // namespace tarvek::detail
