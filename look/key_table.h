// An index's records known in memory for lookups in constant time: where
// every 16th record begins, and a chain of the records of each hash of
// keys folded to lower case, each record's link with a few bits of the hash
// of its key as it is. The keys themselves stay in the index file: a record
// asked for is read back from there with its step and checked against what
// was loaded. Keys that differ but hash alike share a chain: whoever reads
// it compares every key. Prefixes are looked up in an order of the records
// by folded key, made on first use. Nothing is allocated per key: about 5
// bytes a record.
#ifndef TARVEK_KEY_TABLE_H
#define TARVEK_KEY_TABLE_H

#include "look/index_reader.h"
#include "look/key_match.h"

#include <array>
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
// with the previous offset of its first record; a record is found in its
// step by reading the step back from the index.
constexpr std::uint32_t table_step_bits = 4;

constexpr std::uint32_t no_step = 0xFFFFFFFFu;

// The windows of the index read before the last one that a table keeps.
constexpr std::size_t table_recent = 8;

// The bits of a record's link that hold the fragment of its key's hash, at
// most.
constexpr unsigned fragment_hash_bits = 10;

struct KeyTable {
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
    // The bytes of the index last read, from position `window_at`, and where
    // the last read of them ended; each record checked there has a NUL for
    // its LF. The step read last (no_step for none), where each of its
    // records begins in `window`, with its end, and how many of them, from
    // its first, are whole there and as they were loaded.
    std::vector<char> window;
    std::int64_t window_at = 0;
    std::size_t window_size = 0;
    // The windows read before it, the latest at `recent_next` - 1: a
    // window held there is taken back without a read.
    std::array<std::vector<char>, table_recent> recent;
    std::array<std::int64_t, table_recent> recent_at{};
    std::array<std::size_t, table_recent> recent_size{};
    std::size_t recent_next = 0;
    std::int64_t read_end = -1;
    std::uint32_t step_read = no_step;
    std::vector<std::size_t> step_records;
    std::uint32_t step_good = 0;
};

// Reads the index from the reader's place to its end, checking every record
// as next_index_record does, into `table`. IndexRead::end when the table
// holds them all; IndexRead::error with the reader's fault set where the
// index fails (or holds more records than a table counts). Throws
// std::bad_alloc where memory cannot be had.
IndexRead load_key_table(IndexReader& reader, KeyTable& table, std::int64_t index_size);

// The memory that `table` holds, in bytes.
std::size_t key_table_bytes(const KeyTable& table);

// The records of the table are read back from the index file, a step at a
// time, when asked for, and checked: each step must still hold its records
// where they were when loaded, with sound keys, and each record asked for
// the fragment of its key's hash. Where a record cannot be read, or is not
// what it was, these give false (nullptr) with the reader's fault set: the
// records before it in its step can still be had, as from a file that ends
// or goes wrong there.

// Record `r` (0 for the first) as the index reader hands it out; its key
// lasts until the next read of the table.
bool table_record(KeyTable& table, IndexReader& reader, std::uint32_t r, IndexRecord& record);

// The key of record `r`, ended by a NUL, and its length.
const char* table_key(KeyTable& table, IndexReader& reader, std::uint32_t r, std::size_t& length);

// The bytes of the index from `position` to the end of a window of the
// table that holds it, in `bytes` and `size`; false where none holds it.
bool held_bytes(const KeyTable& table, std::int64_t position, const char*& bytes,
                std::size_t& size);

// Whether the record numbered `number` (1 for the first) may lie at
// `position` of the index: within the bytes of its step.
inline bool is_table_record(const KeyTable& table, std::int64_t number, std::int64_t position) {
    if (number < 1 || number > static_cast<std::int64_t>(table.count))
        return false;
    const auto step = static_cast<std::size_t>((number - 1) >> table_step_bits);
    const std::int64_t end = step + 1 < table.step_start.size()
                                 ? static_cast<std::int64_t>(table.step_start[step + 1])
                                 : table.records_end;
    return position >= static_cast<std::int64_t>(table.step_start[step]) && position < end;
}

// The candidates for the query of `length` bytes at `query` under
// `fold_case`, in index order: every record whose key equals it (folded, or
// as it is) is among them, and others may be.
void key_candidates(const KeyTable& table, const char* query, std::size_t length, bool fold_case,
                    std::vector<std::uint32_t>& records);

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
