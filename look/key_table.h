// An index's records known in memory for lookups in constant time: where
// each record begins, and its number in a bucket of the hash of its key
// folded to lower case, beside a few bits of the hash of its key as it is.
// The keys themselves stay in the index file: a record asked for is read
// back from there (with those before it, as far as the last whose previous
// offset is kept) and checked against what was loaded. Keys that differ but
// hash alike share a bucket: whoever reads one compares every key.
// Prefixes are looked up in an order of the records by folded key, made on
// first use. Nothing is allocated per key: about 9 bytes a record.
#ifndef TARVEK_KEY_TABLE_H
#define TARVEK_KEY_TABLE_H

#include "look/index_reader.h"
#include "look/key_match.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace tarvek::detail {

// Memory of `bytes` bytes for an array of a table, given back with
// give_table_memory of the same size. Large arrays are mapped on their own,
// in pages as large as the system gives where it can, so that filling them
// takes few page faults. Throws std::bad_alloc.
void* take_table_memory(std::size_t bytes);
void give_table_memory(void* memory, std::size_t bytes) noexcept;

// Whether memory of `bytes` bytes from take_table_memory comes filled with
// zeros.
bool is_table_memory_zero(std::size_t bytes);

// The allocator of a table's arrays: its memory from take_table_memory, and
// elements that resize adds left unset, so that room taken ahead of the
// records is in memory only once they are written there.
template <typename T> struct TableAllocator {
    using value_type = T;
    TableAllocator() = default;
    template <typename U> TableAllocator(const TableAllocator<U>& /*unused*/) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(take_table_memory(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { give_table_memory(p, n * sizeof(T)); }
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <typename T, typename U>
bool operator==(const TableAllocator<T>& /*unused*/, const TableAllocator<U>& /*unused*/) {
    return true;
}
template <typename T, typename U>
bool operator!=(const TableAllocator<T>& /*unused*/, const TableAllocator<U>& /*unused*/) {
    return false;
}

template <typename T> using TableVector = std::vector<T, TableAllocator<T>>;

// Records are counted in 32 bits, and where each begins is kept as a 32-bit
// distance from the start of its block of `table_block` records.
constexpr std::uint32_t table_block_bits = 12;

// The previous offset of a record is found back from it, as far as the
// last record before it whose own is kept: that of every 64th.
constexpr std::uint32_t previous_step_bits = 6;

// Bits of a key's hash folded to lower case that choose its bucket, at
// most; and bits of a hash of the key as it is kept beside each record in
// its bucket, at most.
constexpr unsigned bucket_hash_bits = 22;
constexpr unsigned fragment_hash_bits = 10;

struct KeyTable {
    std::size_t offset_width = 0;
    std::uint32_t count = 0;
    std::int64_t records_end = 1;              // the position after the last record
    std::vector<std::uint64_t> block_start;    // position of every 4096th record
    TableVector<std::uint32_t> start_in_block; // of each record, from its block's start
    std::vector<std::uint32_t> previous;       // the previous_offset of every 64th record
    // The records by the hash of their keys folded: bucket b holds
    // entries[bucket_end[b - 1]] to entries[bucket_end[b]] (from 0 for the
    // first), in index order, each the record's number (from 0) above
    // `fragment_bits` bits of the hash of its key as it is.
    unsigned bucket_bits = 0;
    unsigned fragment_bits = 0;
    TableVector<std::uint32_t> bucket_end;
    TableVector<std::uint32_t> entries;
    std::vector<std::uint32_t> by_key; // on demand: the records by folded key, then
                                       // in index order
    // The bytes of the index last read, from position `window_at`: each
    // record checked there has a NUL for its LF.
    std::vector<char> window;
    std::int64_t window_at = 0;
    std::size_t window_size = 0;
    std::int64_t read_end = -1; // where the last read of the window ended
};

// Reads the index from the reader's place to its end, checking every record
// as next_index_record does, into `table`. IndexRead::end when the table
// holds them all; IndexRead::error with the reader's fault set where the
// index fails (or holds more records than a table counts). Throws
// std::bad_alloc where memory cannot be had.
IndexRead load_key_table(IndexReader& reader, KeyTable& table, std::int64_t index_size);

// The memory that `table` holds, in bytes.
std::size_t key_table_bytes(const KeyTable& table);

// Where record `r` begins in the index; `r` may be the count, for the end.
inline std::int64_t table_position(const KeyTable& table, std::uint32_t r) {
    if (r >= table.count)
        return table.records_end;
    return static_cast<std::int64_t>(table.block_start[r >> table_block_bits] +
                                     table.start_in_block[r]);
}

// The records of the table are read back from the index file when asked
// for, and checked: each must still end where it ended when loaded, with a
// sound key. Where it cannot be read, or is not what it was, these give
// false (nullptr) with the reader's fault set.

// Record `r` (0 for the first) as the index reader hands it out; its key
// lasts until the next read of the table.
bool table_record(KeyTable& table, IndexReader& reader, std::uint32_t r, IndexRecord& record);

// The key of record `r`, ended by a NUL, and its length.
const char* table_key(KeyTable& table, IndexReader& reader, std::uint32_t r, std::size_t& length);

// Whether the record numbered `number` (1 for the first) lies at
// `position` of the index.
inline bool is_table_record(const KeyTable& table, std::int64_t number, std::int64_t position) {
    return number >= 1 && number <= static_cast<std::int64_t>(table.count) &&
           table_position(table, static_cast<std::uint32_t>(number - 1)) == position;
}

// The candidates for a query: the entries of its bucket whose records may
// have its key, exactly or folded to lower case.
struct KeyCandidates {
    std::uint32_t at = 0, end = 0;
    std::uint32_t fragment = 0;
    bool any_case = false;
};

// The candidates for the query of `length` bytes at `query` under `fold_case`:
// every record whose key equals it (folded, or as it is) is among them, in
// index order, and others may be.
KeyCandidates key_candidates(const KeyTable& table, const char* query, std::size_t length,
                             bool fold_case);

// The next candidate's record (from 0) from entry `c.at` on, with `c.at`
// past it; false when none is left.
bool next_candidate(const KeyTable& table, KeyCandidates& c, std::uint32_t& r);

// Sorts `by_key` where it is not yet sorted. Throws std::bad_alloc; false
// where the index cannot be read.
bool sort_table_keys(KeyTable& table, IndexReader& reader);

// The range of `by_key` whose folded keys begin with the query folded.
struct KeyRange {
    std::uint32_t first = 0, end = 0;
};
bool folded_prefix_range(KeyTable& table, IndexReader& reader, const char* query,
                         std::size_t length, KeyRange& range);

// Whether record `r`'s key matches the query under `rule`, in `matches`.
bool table_key_matches(KeyTable& table, IndexReader& reader, std::uint32_t r, const MatchRule& rule,
                       const char* query, std::size_t length, bool& matches);

} // namespace tarvek::detail

#endif
