// An index held in memory for lookups in constant time: its records' bytes
// as the file holds them after its width byte (each key's line feed made a
// NUL), where every 16th record begins, and a chain of the records of each
// hash of keys folded to lower case, each record's link with a few bits of
// the hash of its key as it is. Keys that differ but hash alike share a
// chain: whoever reads it compares every key. Prefixes are looked up in an
// order of the records by folded key, made on first use. No key is stored
// twice and nothing is allocated per key: beside the index's bytes, about 5
// bytes a record.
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

// The records are taken in steps of 16: where each step begins is kept,
// with the previous offset of its first record; a record is found by
// walking its step.
constexpr std::uint32_t table_step_bits = 4;

// The zeros after the last record of a table's bytes.
constexpr std::size_t table_padding = 8;

// The bits of a record's link that hold the fragment of its key's hash, at
// most.
constexpr unsigned fragment_hash_bits = 10;

struct KeyTable {
    TableVector<char> bytes; // the index's records after its width byte, each
                             // key's LF made a NUL, then zeros
    std::size_t offset_width = 0;
    std::uint32_t count = 0;
    std::int64_t records_end = 1;          // the position after the last record
    std::vector<std::uint64_t> step_start; // the position of every 16th record
    std::vector<std::uint32_t> previous;   // and its previous_offset
    // The records by the hash of their keys folded to lower case: bucket b
    // holds the chain of records from heads[b] - 1 back (0 for none) through
    // each record's link, above `fragment_bits` bits of the hash of the key
    // as it is, to the record before it in the bucket + 1.
    unsigned bucket_bits = 0;
    unsigned fragment_bits = 0;
    TableVector<std::uint32_t> heads;
    TableVector<std::uint32_t> links;
    std::vector<std::uint32_t> by_key; // on demand: the records by folded key, then
                                       // in index order
};

// Reads the index from the reader's place to its end, checking every record
// as next_index_record does, into `table`: the file is read straight into
// the table's bytes, in whole blocks of the reader, and scanned there; the
// reader's buffer is its own again after, empty. IndexRead::end when the table
// holds them all; IndexRead::error with the reader's fault set where the
// index fails (or holds more records than a table counts). Throws
// std::bad_alloc where memory cannot be had.
IndexRead load_key_table(IndexReader& reader, KeyTable& table, std::int64_t index_size);

// The memory that `table` holds, in bytes.
std::size_t key_table_bytes(const KeyTable& table);

// The bytes of `bytes` that hold records; zeros follow them.
std::size_t table_records_size(const KeyTable& table);

// Record `r` (0 for the first) as the index reader hands it out.
IndexRecord table_record(const KeyTable& table, std::uint32_t r);

// The key of record `r`, ended by a NUL, and its length.
const char* table_key(const KeyTable& table, std::uint32_t r, std::size_t& length);

// Whether the record numbered `number` (1 for the first) lies at
// `position` of the index.
bool is_table_record(const KeyTable& table, std::int64_t number, std::int64_t position);

// The candidates for the query of `length` bytes at `query` under
// `fold_case`, in index order: every record whose key equals it (folded, or
// as it is) is among them, and others may be.
void key_candidates(const KeyTable& table, const char* query, std::size_t length, bool fold_case,
                    std::vector<std::uint32_t>& records);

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
