#include "look/key_table.h"

#include "look/key_set.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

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

bool folded_equal(const char* a, std::size_t a_length, const char* b, std::size_t b_length) {
    int order = 0;
    if (a_length != b_length)
        return false;
    folded_order(a, a_length, b, b_length, order);
    return order == 0;
}

std::size_t home_slot(std::uint32_t hash, std::size_t slots) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * slots) >> 32);
}

// A slot's record + 1, and the bits of the hash kept beside it.
std::uint32_t slot_record(const KeyTable& t, std::uint32_t slot) {
    return t.record_bits >= 32 ? slot : slot & ((std::uint32_t{1} << t.record_bits) - 1);
}

// The low bits of the hash, above the record's (the home slot comes of the
// high ones).
std::uint32_t hash_tag(const KeyTable& t, std::uint32_t hash) {
    return t.record_bits >= 32 ? 0 : hash << t.record_bits;
}

std::uint32_t slot_tag(const KeyTable& t, std::uint32_t slot) {
    return t.record_bits >= 32 ? 0 : slot >> t.record_bits << t.record_bits;
}

// Where each record begins, and its previous_offset, in one walk.
void place_records(KeyTable& t) {
    const std::uint32_t n = t.count;
    t.block_start.assign((static_cast<std::size_t>(n) >> table_block_bits) + 1, 0);
    t.start_in_block.assign(n, 0);
    t.previous.assign(n, 0);
    const char* bytes = t.bytes.data();
    std::uint64_t at = 0;
    std::int64_t last = 0, previous = 0;
    for (std::uint32_t r = 0; r < n; ++r) {
        if ((r & ((1u << table_block_bits) - 1)) == 0)
            t.block_start[r >> table_block_bits] = at;
        t.start_in_block[r] = static_cast<std::uint32_t>(at - t.block_start[r >> table_block_bits]);
        std::int64_t offset = index_scan::offset_at(bytes + at, t.offset_width);
        if (offset != last) {
            previous = last;
            last = offset;
        }
        t.previous[r] = static_cast<std::uint32_t>(previous);
        const char* key = bytes + at + t.offset_width;
        at += t.offset_width + std::strlen(key) + 1;
    }
}

// The hash table, filled from the last record to the first so that each
// folded key's chain comes out in index order.
void hash_records(KeyTable& t) {
    const std::uint32_t n = t.count;
    t.next_same.assign(n, 0);
    t.slots.assign(static_cast<std::size_t>(n) + n / 2 + 1, 0);
    t.record_bits = 1;
    while (t.record_bits < 32 && (std::uint64_t{1} << t.record_bits) <= n)
        ++t.record_bits;
    const std::size_t size = t.slots.size();
    for (std::uint32_t r = n; r-- > 0;) {
        const char* key = table_key(t, r);
        const std::size_t length = std::strlen(key);
        const std::uint32_t hash = key_set_detail::hash_words(key, length, true, true);
        const std::uint32_t tag = hash_tag(t, hash);
        for (std::size_t i = home_slot(hash, size);; i = i + 1 == size ? 0 : i + 1) {
            const std::uint32_t slot = t.slots[i];
            if (slot == 0) {
                t.slots[i] = tag | (r + 1);
                break;
            }
            if (slot_tag(t, slot) != tag)
                continue;
            const std::uint32_t head = slot_record(t, slot);
            const char* other = table_key(t, head - 1);
            if (folded_equal(key, length, other, std::strlen(other))) {
                t.next_same[r] = head;
                t.slots[i] = tag | (r + 1);
                break;
            }
        }
    }
}

} // namespace

IndexRead load_key_table(IndexReader& reader, KeyTable& table, std::int64_t index_size) {
    table = KeyTable{};
    table.offset_width = static_cast<std::size_t>(reader.offset_width);
    if (index_size > 1)
        table.bytes.reserve(static_cast<std::size_t>(index_size - 1) + padding);
    const std::size_t width = table.offset_width;
    bool too_many = false;
    // Every record goes into the table where the scan finds it, checked.
    auto keep = [&](const char* key, std::size_t length) {
        if (table.count == std::numeric_limits<std::uint32_t>::max() - 1) {
            too_many = true;
            return true;
        }
        table.bytes.insert(table.bytes.end(), key - width, key + length);
        table.bytes.push_back('\0');
        ++table.count;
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
    table.bytes.insert(table.bytes.end(), padding, '\0');
    table.bytes.shrink_to_fit();
    place_records(table);
    hash_records(table);
    return IndexRead::end;
}

std::size_t key_table_bytes(const KeyTable& t) {
    return t.bytes.capacity() + 8 * t.block_start.capacity() +
           4 * (t.start_in_block.capacity() + t.previous.capacity() + t.next_same.capacity() +
                t.slots.capacity() + t.by_key.capacity());
}

IndexRecord table_record(const KeyTable& t, std::uint32_t r) {
    IndexRecord record;
    const std::uint64_t start = t.block_start[r >> table_block_bits] + t.start_in_block[r];
    record.number = static_cast<std::int64_t>(r) + 1;
    record.position = static_cast<std::int64_t>(start) + 1; // after the width byte
    record.data_offset = index_scan::offset_at(t.bytes.data() + start, t.offset_width);
    record.previous_offset = t.previous[r];
    record.key = t.bytes.data() + start + t.offset_width;
    record.key_length = std::strlen(record.key);
    return record;
}

std::uint32_t first_of_folded_key(const KeyTable& t, const char* query, std::size_t length) {
    if (t.slots.empty())
        return 0;
    const std::uint32_t hash = key_set_detail::hash_words(query, length, true, false);
    const std::size_t size = t.slots.size();
    const std::uint32_t tag = hash_tag(t, hash);
    for (std::size_t i = home_slot(hash, size);; i = i + 1 == size ? 0 : i + 1) {
        const std::uint32_t slot = t.slots[i];
        if (slot == 0)
            return 0;
        if (slot_tag(t, slot) != tag)
            continue;
        const std::uint32_t head = slot_record(t, slot);
        const char* key = table_key(t, head - 1);
        if (folded_equal(query, length, key, std::strlen(key)))
            return head;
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
