// Reading a data file ahead of its scan: a helper thread fills a ring of
// blocks in file order while the reader works through the ones it has
// taken, so that copying the data in and scanning it overlap. Each side
// blocks (never spins) while it waits for the other.
#ifndef TARVEK_READ_AHEAD_H
#define TARVEK_READ_AHEAD_H

#include <cstddef>
#include <cstdio>

namespace tarvek::detail {

struct ReadAhead;

// What one read of a block gave: `got` bytes, fewer than a block at the end
// of the file or on a read error.
struct FilledBlock {
    std::size_t got = 0;
    bool error = false;
    int reason = 0; // errno of a read error
};

// The ring: `slot_count` slots `slot_stride` bytes apart from `blocks`, each
// read into `block_size` bytes from its byte `data_at` on.
struct BlockRing {
    std::FILE* file = nullptr;
    char* blocks = nullptr;
    std::size_t slot_count = 0;
    std::size_t slot_stride = 0;
    std::size_t data_at = 0;
    std::size_t block_size = 0;
};

// Reads one block of the ring's file into `slot`, on the caller's thread.
FilledBlock fill_block(const BlockRing& ring, std::size_t slot);

// Starts the helper thread, which reads from the file's current position,
// slot 0 first. Null when no thread could be had: the caller then reads on
// demand with fill_block.
ReadAhead* start_read_ahead(const BlockRing& ring);

// Waits for `slot`, the next in the ring, to be filled; it is the caller's
// until released. After a short block the helper reads no more.
FilledBlock take_block(ReadAhead& ahead, std::size_t slot);

// Gives `slot` back to be filled again.
void release_block(ReadAhead& ahead, std::size_t slot);

// Stops the helper, waits for it to end and frees it. Null is allowed.
void stop_read_ahead(ReadAhead* ahead);

// The processors this process may run on: with only one, a helper thread
// would take turns with the work it helps instead of running beside it.
unsigned usable_processors();

} // namespace tarvek::detail

#endif
