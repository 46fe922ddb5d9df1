#include "look/key_table.h"

#include "look/key_set.h"

#include <algorithm>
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

// Bytes read past the last key by the hash, which takes eight at a time.
constexpr std::size_t padding = 8;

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

std::size_t home_slot(std::uint32_t hash, std::size_t slots) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * slots) >> 32);
}

// A slot: the hash of its records' keys folded, above the first of them + 1;
// 0 for none.
std::uint64_t slot_of(std::uint32_t hash, std::uint32_t head) {
    return std::uint64_t{hash} << 32 | head;
}

std::uint32_t slot_hash(std::uint64_t slot) {
    return static_cast<std::uint32_t>(slot >> 32);
}

// Records ahead of the one going in whose slots are asked for early: the
// slots lie far beyond the cache, at scattered places.
constexpr std::uint32_t fetch_distance = 32;

inline void fetch_ahead(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p, 1);
#else
    (void)p;
#endif
}

// The hash table: a slot for each hash of folded keys, leading to the chain
// of the records whose keys have it, in index order (keys that differ but
// hash alike share a chain; its readers compare every key). The records go
// in from the last to the first, each at the head of the chain of its hash,
// so that the chains come out in index order. Each slot holds the whole
// hash beside the head, so that a record of a key met before finds its
// chain, and a query its slot, without reading a key. `next_same` holds
// each record's hash until the record goes in.
void hash_records(KeyTable& t) {
    const std::uint32_t n = t.count;
    const std::size_t size = static_cast<std::size_t>(n) + n / 2 + 1;
    t.slots.resize(size);
    if (!is_table_memory_zero(size * sizeof(std::uint64_t)))
        std::fill(t.slots.begin(), t.slots.end(), 0);
    std::uint64_t* slots = t.slots.data();
    std::uint32_t* next = t.next_same.data();
    for (std::uint32_t r = n; r-- > 0;) {
        if (r >= fetch_distance)
            fetch_ahead(slots + home_slot(next[r - fetch_distance], size));
        const std::uint32_t hash = next[r];
        for (std::size_t i = home_slot(hash, size);; i = i + 1 == size ? 0 : i + 1) {
            const std::uint64_t slot = slots[i];
            if (slot == 0 || slot_hash(slot) == hash) {
                next[r] = static_cast<std::uint32_t>(slot);
                slots[i] = slot_of(hash, r + 1);
                break;
            }
        }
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

IndexRead load_key_table(IndexReader& reader, KeyTable& table, std::int64_t index_size) {
    table = KeyTable{};
    table.offset_width = static_cast<std::size_t>(reader.offset_width);
    const std::size_t width = table.offset_width;
    // Room for the most records the file can hold, taken ahead: what is not
    // used is never touched. Where the file grew since its size was had,
    // the room grows.
    const std::size_t size = index_size > 1 ? static_cast<std::size_t>(index_size - 1) : 0;
    const std::size_t most_records = size / (width + 2) + 1;
    table.bytes.resize(size + padding);
    table.start_in_block.resize(most_records);
    table.next_same.resize(most_records);
    std::size_t used = 0;              // bytes of records kept
    std::uint64_t block_at = 0;        // where the block of the last record begins
    std::int64_t last = 0, before = 0; // the last offset, and the one before it that differs
    std::uint32_t count = 0;
    bool too_many = false;
    // Every record goes into the table where the scan finds it, checked:
    // its bytes with a NUL for its LF, where it begins and the hash of its
    // key folded; for every 64th, the offset before its own.
    auto keep = [&](const char* key, std::size_t length) {
        if (count == std::numeric_limits<std::uint32_t>::max() - 1) {
            too_many = true;
            return true;
        }
        const std::size_t record = width + length;
        if (used + record + padding > table.bytes.size())
            room_for(table.bytes, used + record + padding);
        if (count == table.start_in_block.size()) {
            room_for(table.start_in_block, std::size_t{count} + 1);
            room_for(table.next_same, std::size_t{count} + 1);
        }
        char* out = table.bytes.data() + used;
        std::memcpy(out, key - width, record);
        // The NUL, and zeros for the hash's last word: the next record
        // goes over them.
        std::memset(out + record, 0, padding);
        if ((count & ((1u << table_block_bits) - 1)) == 0) {
            table.block_start.push_back(used);
            block_at = used;
        }
        table.start_in_block[count] = static_cast<std::uint32_t>(used - block_at);
        const std::int64_t offset = width == 2   ? decode_offset_word<2>(out)
                                    : width == 3 ? decode_offset_word<3>(out)
                                                 : decode_offset_word<4>(out);
        if (offset != last) {
            before = last;
            last = offset;
        }
        if ((count & ((1u << previous_step_bits) - 1)) == 0)
            table.previous.push_back(static_cast<std::uint32_t>(before));
        table.next_same[count] = key_set_detail::hash_words(out + width, length, true, true);
        used += record + 1;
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
    // The room not used goes, but for the zeros after the last record.
    table.bytes.resize(used + padding);
    std::memset(table.bytes.data() + used, 0, padding);
    table.start_in_block.resize(count);
    table.next_same.resize(count);
    if (table.block_start.empty())
        table.block_start.push_back(0);
    hash_records(table);
    return IndexRead::end;
}

std::size_t table_records_size(const KeyTable& t) {
    return t.bytes.size() < padding ? 0 : t.bytes.size() - padding;
}

std::size_t key_table_bytes(const KeyTable& t) {
    return t.bytes.capacity() + 8 * t.block_start.capacity() + 8 * t.slots.capacity() +
           4 * (t.start_in_block.capacity() + t.previous.capacity() + t.next_same.capacity() +
                t.by_key.capacity());
}

IndexRecord table_record(const KeyTable& t, std::uint32_t r) {
    IndexRecord record;
    const std::uint64_t start = t.block_start[r >> table_block_bits] + t.start_in_block[r];
    record.number = static_cast<std::int64_t>(r) + 1;
    record.position = static_cast<std::int64_t>(start) + 1; // after the width byte
    record.data_offset = decode_offset(t.bytes.data() + start, static_cast<int>(t.offset_width));
    record.previous_offset = previous_of(t, r, record.data_offset);
    record.key = t.bytes.data() + start + t.offset_width;
    record.key_length = std::strlen(record.key);
    return record;
}

std::int64_t previous_of(const KeyTable& t, std::uint32_t r, std::int64_t offset) {
    // Back from `r` to the first record of its step, whose previous offset
    // is kept, while the offsets are those of `r`.
    const std::uint32_t first = r >> previous_step_bits << previous_step_bits;
    for (; r > first; --r) {
        const std::int64_t before =
            decode_offset(t.bytes.data() + table_start(t, r - 1), static_cast<int>(t.offset_width));
        if (before != offset)
            return before;
    }
    return t.previous[first >> previous_step_bits];
}

std::uint32_t first_of_folded_key(const KeyTable& t, const char* query, std::size_t length) {
    if (t.slots.empty())
        return 0;
    const std::uint32_t hash = key_set_detail::hash_words(query, length, true, false);
    const std::size_t size = t.slots.size();
    for (std::size_t i = home_slot(hash, size);; i = i + 1 == size ? 0 : i + 1) {
        const std::uint64_t slot = t.slots[i];
        if (slot == 0)
            return 0;
        if (slot_hash(slot) == hash)
            return static_cast<std::uint32_t>(slot);
    }
}

void sort_table_keys(KeyTable& t) {
    if (t.by_key.size() == t.count)
        return;
    std::vector<std::uint32_t> order(t.count);
    for (std::uint32_t r = 0; r < t.count; ++r)
        order[r] = r;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const char* x = table_key(t, a);
        const char* y = table_key(t, b);
        int o = 0;
        folded_order(x, std::strlen(x), y, std::strlen(y), o);
        return o != 0 ? o < 0 : a < b;
    });
    t.by_key.swap(order);
}

KeyRange folded_prefix_range(const KeyTable& t, const char* query, std::size_t length) {
    // Keys before the range are below the query; those after it, whose first
    // `length` bytes are above it.
    auto below = [&](std::uint32_t r, int /*unused*/) {
        const char* key = table_key(t, r);
        int o = 0;
        folded_order(key, std::strlen(key), query, length, o);
        return o < 0;
    };
    auto within = [&](int /*unused*/, std::uint32_t r) {
        const char* key = table_key(t, r);
        std::size_t n = std::strlen(key);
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
    const char* key = table_key(t, r);
    return key_matches(rule, query, length, key, std::strlen(key));
}

} // namespace tarvek::detail
