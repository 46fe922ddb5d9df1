// The reader of index files: it checks the width byte and every record as it
// goes, in one pass over large blocks, and hands the records out in order.
#ifndef TARVEK_INDEX_READER_H
#define TARVEK_INDEX_READER_H

#include "index/byte_buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvek::detail {

struct IndexRecord {
    std::int64_t number = 0;   // 1 for the first record
    std::int64_t position = 0; // byte offset of the record in the index file
    std::int64_t data_offset = 0;
    // The offset of the last earlier record whose offset differs from this
    // one's, 0 where there is none: in an index that a build wrote, the data
    // line that ended the previous entry.
    std::int64_t previous_offset = 0;
    const char* key = nullptr; // valid until the next read
    std::size_t key_length = 0;
};

enum class IndexFault {
    none,
    cannot_open, // system_error tells why
    not_regular, // a pipe, a device or a socket, refused unread
    cannot_read, // system_error tells why
    out_of_memory,
    empty,
    bad_width,
    cut_short, // the file ends inside a record
    bad_key,
    key_too_long,
    bad_offset,
};

// The longest key a build can write: a key line of the largest line size
// (32,767 characters) less its colon.
constexpr std::size_t max_key_length = 32766;

constexpr std::size_t default_index_block_size = std::size_t{256} * 1024;

struct IndexReader {
    std::FILE* file = nullptr;
    std::size_t block_size = default_index_block_size;
    std::string name;
    ByteBuffer buffer;
    std::size_t begin = 0;          // the next unread byte of `buffer`
    std::int64_t buffer_offset = 0; // file offset of buffer.bytes[0]
    bool at_eof = false;
    int offset_width = 0;
    std::int64_t data_size = -1; // offsets must lie below it, where known
    std::int64_t records = 0;
    std::int64_t last_offset = 0;     // of the last record handed out
    std::int64_t previous_offset = 0; // the last one before it that differs
    // With it set, the line feed that ends a record's key gives way to a NUL
    // in the buffer, so that the key is a C string; the reader is past it.
    bool terminate_keys = false;
    IndexFault fault = IndexFault::none;
    int system_error = 0; // errno, for cannot_open and cannot_read
    std::string error;    // "NAME: byte N: what is wrong", "NAME: reason"
};

enum class IndexRead { record, end, error };

// Opens the index `name` and reads its width byte. With `data_size` of 0 or
// more, every offset must lie below it. False with `error` set when the file
// cannot be opened, is empty, or has a bad width byte.
bool open_index(IndexReader& reader, const char* name, std::int64_t data_size = -1);

// The same for an index already open as `file`, read in blocks of `block_size`
// bytes; the reader closes it.
bool open_index_stream(IndexReader& reader, std::FILE* file, const char* name,
                       std::int64_t data_size, std::size_t block_size = default_index_block_size);

// The next record, checked. `error` tells what is wrong with the file. A key
// longer than max_key_length is refused as soon as that many bytes without a
// line feed are read, so the buffer never grows past a block and one key.
IndexRead next_index_record(IndexReader& reader, IndexRecord& record);

void close_index(IndexReader& reader);

// Where `key` breaks the rules of index keys (visible bytes, and at most one
// space, between two of them): the index of the bad byte, or `length` for an
// empty key; -1 when the key is sound.
std::ptrdiff_t key_fault(const char* key, std::size_t length);

} // namespace tarvek::detail

#endif
