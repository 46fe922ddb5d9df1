/*
 * Passes filled buffers to one helper thread, which gives them to a sink in the order they came.
 * The buffers go round in a ring: the producer swaps its full one for an empty one, so no bytes
 * are copied. The first failed write is remembered and reported by the next call or at the finish,
 * which must come last as it frees everything.
 */
#include "index/write_behind.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace tarvek::detail {

namespace {

constexpr std::size_t queue_size = 2;

} // namespace

struct WriteBehind {
    IndexSink sink = nullptr;
    void* context = nullptr;
    std::mutex lock;
    std::condition_variable queued_more;
    std::condition_variable written;
    // Buffers waiting for the sink from `head` on, `count` of them; the
    // others are empty and wait to be swapped in.
    ByteBuffer queue[queue_size];
    // `head`, `count`, `failed` and `stop` are shared by both threads and guarded by `lock` while
    // the helper runs.
    std::size_t head = 0;
    std::size_t count = 0;
    bool failed = false;
    bool stop = false;
    std::thread thread;
};

namespace {

void write_queued(WriteBehind& behind) {
    for (;;) {
        ByteBuffer* buffer;
        bool failed;
        {
            std::unique_lock<std::mutex> held(behind.lock);
            // `stop` alone does not end the loop: buffers still queued are written first.
            behind.queued_more.wait(held, [&] { return behind.stop || behind.count > 0; });
            if (behind.count == 0)
                return;
            buffer = &behind.queue[behind.head];
            failed = behind.failed;
        }
        // After a failure the sink gets nothing more, as a writer that
        // stops at its first failed write would leave it.
        bool ok = !failed && behind.sink(behind.context, buffer->bytes, buffer->size);
        {
            std::lock_guard<std::mutex> held(behind.lock);
            buffer->size = 0;
            behind.failed = behind.failed || !ok;
            // Only now is the slot given up. While the sink ran without the lock, `count` still
            // included it, so the producer could not swap into it.
            behind.head = (behind.head + 1) % queue_size;
            --behind.count;
        }
        behind.written.notify_one();
    }
}

void release_queue(WriteBehind& behind) {
    for (ByteBuffer& buffer : behind.queue)
        release_bytes(buffer);
}

} // namespace

WriteBehind* start_write_behind(IndexSink sink, void* context, std::size_t capacity) {
    auto* behind = new (std::nothrow) WriteBehind;
    if (behind == nullptr)
        return nullptr;
    behind->sink = sink;
    behind->context = context;
    bool ready = true;
    for (ByteBuffer& buffer : behind->queue)
        ready = ready && reserve_bytes(buffer, capacity);
    if (ready) {
        try {
            behind->thread = std::thread(write_queued, std::ref(*behind));
        } catch (const std::exception&) {
            ready = false;
        }
    }
    if (!ready) {
        release_queue(*behind);
        delete behind;
        return nullptr;
    }
    return behind;
}

bool write_behind(WriteBehind& behind, ByteBuffer& full) {
    bool failed;
    {
        std::unique_lock<std::mutex> held(behind.lock);
        behind.written.wait(held, [&] { return behind.count < queue_size; });
        failed = behind.failed;
        if (!failed) {
            // The first free slot: with `head` 1 and `count` 1 it is (1 + 1) % 2 = 0.
            ByteBuffer& spare = behind.queue[(behind.head + behind.count) % queue_size];
            ByteBuffer empty = spare;
            spare = full;
            full = empty;
            ++behind.count;
        }
    }
    if (failed) {
        // The bytes are dropped, but the caller keeps its buffer.
        full.size = 0;
        return false;
    }
    behind.queued_more.notify_one();
    return true;
}

bool finish_write_behind(WriteBehind* behind) {
    if (behind == nullptr)
        return true;
    {
        std::lock_guard<std::mutex> held(behind->lock);
        // Set under the lock, so the helper cannot miss it between its test and its wait.
        behind->stop = true;
    }
    behind->queued_more.notify_one();
    behind->thread.join();
    // Needs no lock, as the helper has ended.
    bool ok = !behind->failed;
    release_queue(*behind);
    delete behind;
    return ok;
}

} // namespace tarvek::detail
