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

// Each record's previous_offset, into `previous`.
void previous_offsets(const KeyTable& t, std::vector<std::uint32_t>& previous) {
    previous.assign(t.count, 0);
    std::int64_t last = 0, before = 0;
    for (std::uint32_t r = 0; r < t.count; ++r) {
        std::int64_t offset =
            decode_offset(table_key(t, r) - t.offset_width, static_cast<int>(t.offset_width));
        if (offset != last) {
            before = last;
            last = offset;
        }
        previous[r] = static_cast<std::uint32_t>(before);
    }
}

// Slots a bucket of the build covers, about: their bytes stay in the cache.
constexpr std::size_t bucket_slots = std::size_t{1} << 15;

// The hash table: a slot for each hash of folded keys, leading to the chain
// of the records whose keys have it, in index order (keys that differ but
// hash alike share a chain; its readers compare every key). The records go
// in by buckets of their hashes' high bits, which are those of neighbouring
// slots, each bucket in index order: the bucket's slots, with the hash and
// the last record of each chain begun there, stay in the cache, and nothing
// but hashes is compared. `hashes` (by record) becomes the chains' links.
// Beside the table's own, the build holds 8 bytes a record and a bucket's
// worth; `previous` is made last.
void hash_records(KeyTable& t, std::vector<std::uint32_t>& hashes) {
    const std::uint32_t n = t.count;
    t.slots.assign(static_cast<std::size_t>(n) + n / 2 + 1, 0);
    const std::size_t size = t.slots.size();
    t.record_bits = 1;
    while (t.record_bits < 32 && (std::uint64_t{1} << t.record_bits) <= n)
        ++t.record_bits;
    unsigned bucket_bits = 0;
    while (bucket_bits < 16 && (size >> bucket_bits) > bucket_slots)
        ++bucket_bits;
    auto bucket_of = [&](std::uint32_t hash) {
        return bucket_bits == 0 ? 0u : hash >> (32 - bucket_bits);
    };
    // Each record's hash and number, by bucket, in index order within each.
    std::vector<std::uint32_t> start((std::size_t{1} << bucket_bits) + 1, 0);
    for (std::uint32_t r = 0; r < n; ++r)
        ++start[bucket_of(hashes[r]) + 1];
    for (std::size_t b = 1; b < start.size(); ++b)
        start[b] += start[b - 1];
    std::vector<std::uint64_t> order(n);
    {
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        for (std::uint32_t r = 0; r < n; ++r)
            order[next[bucket_of(hashes[r])]++] = std::uint64_t{hashes[r]} << 32 | r;
    }
    // The slots from the bucket's first home on: the hash and the place in
    // `order` (+ 1) of the last record of each chain that the bucket began
    // there. A slot that another bucket filled holds a chain of another
    // hash. The link to a record's successor goes where its hash was, in the
    // bucket's part of `order`, and to `hashes` at the end, in one pass.
    std::vector<std::uint32_t> window_hash, window_last;
    for (std::size_t b = 0; b + 1 < start.size(); ++b) {
        if (start[b] == start[b + 1])
            continue;
        const std::size_t first =
            home_slot(static_cast<std::uint32_t>(std::uint64_t{b} << (32 - bucket_bits)), size);
        if (window_hash.size() < 2 * bucket_slots) {
            window_hash.assign(2 * bucket_slots, 0);
            window_last.assign(2 * bucket_slots, 0);
        }
        std::size_t used = 0;
        for (std::uint32_t at = start[b]; at < start[b + 1]; ++at) {
            const auto hash = static_cast<std::uint32_t>(order[at] >> 32);
            const auto r = static_cast<std::uint32_t>(order[at]);
            order[at] = r;
            std::size_t i = home_slot(hash, size);
            // Homes in the bucket lie from `first` on; a probe may wrap.
            for (std::size_t w = i - first;; ++w) {
                if (w >= window_hash.size()) {
                    window_hash.resize(w + bucket_slots, 0);
                    window_last.resize(w + bucket_slots, 0);
                }
                if (t.slots[i] == 0) {
                    t.slots[i] = hash_tag(t, hash) | (r + 1);
                    window_hash[w] = hash;
                    window_last[w] = at + 1;
                    used = w + 1 > used ? w + 1 : used;
                    break;
                }
                if (window_last[w] != 0 && window_hash[w] == hash) {
                    order[window_last[w] - 1] |= std::uint64_t{r + 1} << 32;
                    window_last[w] = at + 1;
                    break;
                }
                i = i + 1 == size ? 0 : i + 1;
            }
        }
        std::fill(window_last.begin(), window_last.begin() + static_cast<std::ptrdiff_t>(used), 0);
    }
    for (const std::uint64_t entry : order)
        hashes[static_cast<std::uint32_t>(entry)] = static_cast<std::uint32_t>(entry >> 32);
    std::vector<std::uint64_t>().swap(order);
    t.next_same.swap(hashes);
    previous_offsets(t, t.previous);
}

} // namespace

IndexRead load_key_table(IndexReader& reader, KeyTable& table, std::int64_t index_size) {
    table = KeyTable{};
    table.offset_width = static_cast<std::size_t>(reader.offset_width);
    const std::size_t width = table.offset_width;
    std::vector<std::uint32_t> hashes;
    if (index_size > 1) {
        // Room for the most records the file can hold; what is not used is
        // never touched.
        const auto size = static_cast<std::size_t>(index_size - 1);
        table.bytes.reserve(size + padding);
        table.start_in_block.reserve(size / (width + 2) + 1);
    }
    bool too_many = false;
    // Every record goes into the table where the scan finds it, checked:
    // its bytes and where it begins.
    auto keep = [&](const char* key, std::size_t length) {
        if (table.count == std::numeric_limits<std::uint32_t>::max() - 1) {
            too_many = true;
            return true;
        }
        const std::uint64_t at = table.bytes.size();
        if ((table.count & ((1u << table_block_bits) - 1)) == 0)
            table.block_start.push_back(at);
        table.start_in_block.push_back(static_cast<std::uint32_t>(at - table.block_start.back()));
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
    if (table.block_start.empty())
        table.block_start.push_back(0);
    // The hashes of the folded keys, eight bytes at a time: the padding
    // after the last key may be read.
    hashes.resize(table.count);
    for (std::uint32_t r = 0; r < table.count; ++r) {
        const char* key = table_key(table, r);
        hashes[r] = key_set_detail::hash_words(key, std::strlen(key), true, true);
    }
    hash_records(table, hashes);
    return IndexRead::end;
}

std::size_t table_records_size(const KeyTable& t) {
    return t.bytes.size() < padding ? 0 : t.bytes.size() - padding;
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
    record.data_offset = decode_offset(t.bytes.data() + start, static_cast<int>(t.offset_width));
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
        if (key_set_detail::hash_words(key, std::strlen(key), true, true) == hash)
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
