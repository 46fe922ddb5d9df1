// The block reader of a data file. It reads the file in large binary blocks
// into one reused buffer and hands out its lines as the DOS text rules make
// them: a CR right before a LF is part of the one line end, a Ctrl-Z as the
// file's very last byte is not data, and no read takes more than `line_size`
// characters, so a longer line comes out in pieces. Positions are byte
// offsets on disk.
#ifndef TARVEK_DATA_READER_H
#define TARVEK_DATA_READER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr std::size_t default_block_size = 512 * 1024;

struct DataReader {
    std::FILE* file = nullptr;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t block_size = 0;
    std::size_t window = 0;         // bytes that decide one piece: line_size + 1
    std::size_t begin = 0;          // the next unread byte in `buffer`
    std::size_t end = 0;            // one past the last byte read into `buffer`
    std::int64_t buffer_offset = 0; // file offset of buffer[0]
    std::size_t line_size = 0;
    bool at_eof = false;
};

// One read of the data file: a whole line, or one piece of a longer one.
struct Piece {
    std::int64_t offset = 0; // position of its first byte on disk
    const char* text = nullptr;
    std::size_t length = 0; // its characters before the line end
    bool has_line_end = false;
};

enum class ReadStatus { piece, end, error };

// Prepares to read `file` from its current position, taken as offset 0, in
// reads of `block_size` bytes. False when memory for the buffer cannot be had.
bool open_reader(DataReader& reader, std::FILE* file, std::size_t line_size,
                 std::size_t block_size = default_block_size);

// Reads the next piece. Its text stays valid until the next call.
ReadStatus read_piece(DataReader& reader, Piece& piece);

// Releases the buffer; the file stays open.
void close_reader(DataReader& reader);

#endif
