// An index held in memory for lookups in constant time: its records' bytes
// as the file holds them after its width byte (each key's line feed made a
// NUL), where each record begins, and a hash table of the keys folded to
// lower case whose slots lead to the first record of each hash of folded
// keys, the records of one hash chained in index order (keys that differ but
// hash alike share a chain: whoever walks it compares every key). A
// record's previous offset is found back from the nearest record before it
// whose own is kept. Prefixes are looked up in an order of the records by
// folded key, made on first use. No key is stored twice and nothing is
// allocated per key: beside the index's bytes, at most 21 bytes a record.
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

struct KeyTable {
    TableVector<char> bytes; // offset, key and NUL of every record, back to back
    std::size_t offset_width = 0;
    std::uint32_t count = 0;
    std::vector<std::uint64_t> block_start;    // in `bytes`, of every 4096th record
    TableVector<std::uint32_t> start_in_block; // of each record, from its block's start
    std::vector<std::uint32_t> previous;       // the previous_offset of every 64th record
    TableVector<std::uint32_t> next_same;      // the next record of its chain, + 1
    TableVector<std::uint64_t> slots;          // the first record of a chain, + 1, below
                                               // the hash of its key folded
    std::vector<std::uint32_t> by_key;         // on demand: the records by folded key, then
                                               // in index order
};

// Reads the index from the reader's place to its end, checking every record
// as next_index_record does, into `table`. IndexRead::end when the table
// holds them all; IndexRead::error with the reader's fault set where the
// index fails (or holds more records than a table counts). Throws
// std::bad_alloc where memory cannot be had.
IndexRead load_key_table(IndexReader& reader, KeyTable& table, std::int64_t index_size);

// The memory that `table` holds, in bytes.
std::size_t key_table_bytes(const KeyTable& table);

// The previous offset of record `r`, whose data offset is `offset`.
std::int64_t previous_of(const KeyTable& table, std::uint32_t r, std::int64_t offset);

// Record `r` (0 for the first) as the index reader hands it out.
IndexRecord table_record(const KeyTable& table, std::uint32_t r);

// Where record `r` begins in `bytes`, which is its position in the index
// less one (the width byte).
inline std::uint64_t table_start(const KeyTable& table, std::uint32_t r) {
    return table.block_start[r >> table_block_bits] + table.start_in_block[r];
}

inline const char* table_key(const KeyTable& table, std::uint32_t r) {
    return table.bytes.data() + table_start(table, r) + table.offset_width;
}

// The bytes of `bytes` that hold records; zeros follow them.
std::size_t table_records_size(const KeyTable& table);

// Whether the record numbered `number` (1 for the first) lies at
// `position` of the index.
inline bool is_table_record(const KeyTable& table, std::int64_t number, std::int64_t position) {
    return number >= 1 && number <= static_cast<std::int64_t>(table.count) &&
           static_cast<std::int64_t>(table_start(table, static_cast<std::uint32_t>(number - 1))) +
                   1 ==
               position;
}

// The first record (+ 1) of the chain of the keys whose hash, folded to
// lower case, is that of the query of `length` bytes at `query` folded; 0
// where there is none. Later ones follow through `next_same`; the chain
// holds every record whose folded key equals the query's, and may hold
// others.
std::uint32_t first_of_folded_key(const KeyTable& table, const char* query, std::size_t length);

// Sorts `by_key` where it is not yet sorted. Throws std::bad_alloc.
void sort_table_keys(KeyTable& table);

// The range of `by_key` whose folded keys begin with the query folded.
struct KeyRange {
    std::uint32_t first = 0, end = 0;
};
KeyRange folded_prefix_range(const KeyTable& table, const char* query, std::size_t length);

// Whether record `r`'s key matches the query under `rule`.
bool table_key_matches(const KeyTable& table, std::uint32_t r, const MatchRule& rule,
                       const char* query, std::size_t length);

} // namespace tarvek::detail

#endif
