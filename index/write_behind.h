// Writing an index behind its build: full buffers go to a helper thread,
// which hands them to the sink in order while the build fills the next one.
// A few buffers are in flight at most, so memory stays bounded; each side
// blocks (never spins) while it waits for the other.
#ifndef TARVEK_WRITE_BEHIND_H
#define TARVEK_WRITE_BEHIND_H

#include "index/byte_buffer.h"

#include <cstddef>

namespace tarvek::detail {

struct WriteBehind;

// Takes `count` bytes; false when they could not all be stored.
using IndexSink = bool (*)(void* context, const char* bytes, std::size_t count);

// Starts the helper with buffers of `capacity` bytes to swap in. Null when
// memory or a thread cannot be had: the caller then writes itself.
WriteBehind* start_write_behind(IndexSink sink, void* context, std::size_t capacity);

// Queues the bytes of `full` for the sink and leaves an empty buffer in its
// place, waiting while the queue is full. False once a write has failed:
// the sink then gets nothing more.
bool write_behind(WriteBehind& behind, ByteBuffer& full);

// Waits until every queued buffer has gone to the sink, ends the helper and
// frees it. False if a write failed.
bool finish_write_behind(WriteBehind* behind);

} // namespace tarvek::detail

#endif
