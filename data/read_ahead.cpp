/*
 * Hands blocks of a file from a helper thread to a reader through a ring of buffers. A slot's full
 * flag says whose its bytes are: the helper's while false, the reader's while true. Once the
 * thread runs, flags and results are touched under one mutex, but the file is read outside it, so
 * releasing a slot need not wait for a read. The caller takes and releases slots in ring order
 * from 0, then stops the helper.
 */
#include "data/read_ahead.h"

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

namespace tarvek::detail {

struct ReadAhead {
    struct Slot {
        bool full = false;
        FilledBlock block;
    };
    BlockRing ring;
    std::mutex lock;
    std::condition_variable filled;
    std::condition_variable emptied;
    std::vector<Slot> slots;
    bool stop = false;
    std::thread thread;
};

namespace {

// The helper: fills the slots in turn until the file ends, a read fails or
// it is told to stop.
void read_ahead(ReadAhead& ahead) {
    for (std::size_t slot = 0;; slot = (slot + 1) % ahead.ring.slot_count) {
        {
            std::unique_lock<std::mutex> held(ahead.lock);
            ahead.emptied.wait(held, [&] { return ahead.stop || !ahead.slots[slot].full; });
            if (ahead.stop)
                return;
        }
        FilledBlock block = fill_block(ahead.ring, slot);
        {
            std::lock_guard<std::mutex> held(ahead.lock);
            ahead.slots[slot].block = block;
            ahead.slots[slot].full = true;
        }
        ahead.filled.notify_one();
        // The short block was handed over first, so the reader sees the end or the error.
        if (block.got < ahead.ring.block_size)
            return;
    }
}

} // namespace

FilledBlock fill_block(const BlockRing& ring, std::size_t slot) {
    // With slot_stride 100 and data_at 10, slot 2 is read to blocks + 210.
    char* data = ring.blocks + slot * ring.slot_stride + ring.data_at;
    FilledBlock block;
    // Clears what an earlier call left, which could otherwise pass for this read's reason.
    errno = 0;
    block.got = std::fread(data, 1, ring.block_size, ring.file);
    block.error = block.got < ring.block_size && std::ferror(ring.file) != 0;
    block.reason = block.error ? errno : 0;
    return block;
}

ReadAhead* start_read_ahead(const BlockRing& ring) {
    auto* ahead = new (std::nothrow) ReadAhead;
    if (ahead == nullptr)
        return nullptr;
    // A process short of memory or threads reads on demand instead.
    try {
        ahead->ring = ring;
        ahead->slots.resize(ring.slot_count);
        // Comes last because the thread uses ring and slots at once.
        ahead->thread = std::thread(read_ahead, std::ref(*ahead));
    } catch (const std::exception&) {
        delete ahead;
        return nullptr;
    }
    return ahead;
}

FilledBlock take_block(ReadAhead& ahead, std::size_t slot) {
    std::unique_lock<std::mutex> held(ahead.lock);
    // No slot after a short block is filled, so the caller must not wait for one.
    ahead.filled.wait(held, [&] { return ahead.slots[slot].full; });
    return ahead.slots[slot].block;
}

void release_block(ReadAhead& ahead, std::size_t slot) {
    {
        std::lock_guard<std::mutex> held(ahead.lock);
        ahead.slots[slot].full = false;
    }
    ahead.emptied.notify_one();
}

void stop_read_ahead(ReadAhead* ahead) {
    if (ahead == nullptr)
        return;
    {
        std::lock_guard<std::mutex> held(ahead->lock);
        // Set under the lock, so the helper cannot miss the notify between testing its condition
        // and sleeping.
        ahead->stop = true;
    }
    ahead->emptied.notify_one();
    // A read under way finishes first; the helper uses the lock and slots until it returns.
    ahead->thread.join();
    delete ahead;
}

unsigned usable_processors() {
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
        unsigned count = 0;
        // Clears the lowest set bit each time: 1011 becomes 1010, 1000, 0, a count of 3.
        for (; process != 0; process &= process - 1)
            ++count;
        return count;
    }
#elif defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
#endif
    unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

} // namespace tarvek::detail
