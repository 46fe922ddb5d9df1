#include "index/segment_pass.h"

#include "data/data_reader.h"
#include "data/read_ahead.h"
#include "data/segment_read.h"
#include "index/byte_buffer.h"
#include "index/index_format.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tarvek::detail {

unsigned plan_workers(const PassPlan& plan) {
#ifdef TARVEK_SEGMENT_READS
    unsigned workers = plan.workers != 0 ? plan.workers : usable_processors();
    return workers > max_workers ? max_workers : (workers == 0 ? 1 : workers);
#else
    (void)plan;
    return 1;
#endif
}

namespace {

constexpr std::size_t worker_flush_size = std::size_t{64} * 1024;

// The most segment results held at once (see run_segment_pass).
constexpr std::int64_t max_ring_size = 12;

// What the pass over one segment found: the records whose data line lies in
// it, in order; its first data line; the keys still waiting at its end, each
// followed by a LF; its counts; and how it ended.
struct SegmentResult {
    // The segment whose result this is, once it is complete; set last by
    // the worker and read first by the joining thread.
    std::atomic<std::int64_t> index{-1};
    // The worker whose segment is to take this slot next waits on it, alone.
    std::condition_variable freed;
    PassStatus status = PassStatus::done;
    int reason = 0;
    ByteBuffer records; // the worker's writer writes into it while it scans
    ByteBuffer waiting;
    std::size_t waiting_count = 0;
    FirstDataLine first;
    PassCounts counts;
    bool file_ended = false; // the file ended in this segment, or before it
};

struct SegmentJob {
    int fd = -1;
    std::int64_t segment_count = 0;
    std::int64_t segment_size = 0;
    std::size_t line_size = 0;
    std::size_t block_size = 0;
    int offset_width = 0;

    // Taking a segment, handing its result over and joining it need no
    // lock; a thread locks to wait, and to wake another once a segment:
    // each slot of the ring has a condition of its own, so the joining
    // thread wakes only the worker that waits for the slot it frees.
    std::mutex lock;
    std::condition_variable result_ready; // the joining thread waits on it
    std::unique_ptr<SegmentResult[]> ring;
    std::int64_t ring_size = 0;
    std::atomic<std::int64_t> next_segment{0}; // the next one a worker takes
    std::atomic<std::int64_t> joined{0};       // segments before it are written
    std::atomic<bool> stop{false};
};

// The segments' size and number for a file of `data_size` bytes: at least
// one segment, and one alone where a segment holds the whole file.
void cut_into_segments(SegmentJob& job, std::int64_t data_size, const PassPlan& plan) {
    const std::size_t size = plan.segment_size != 0 ? plan.segment_size : default_segment_size;
    const auto largest = static_cast<std::uint64_t>(INT64_MAX);
    job.segment_size = static_cast<std::int64_t>(size < largest ? size : largest);
    job.segment_count = 1;
    if (data_size > job.segment_size)
        job.segment_count =
            data_size / job.segment_size + (data_size % job.segment_size != 0 ? 1 : 0);
}

SegmentResult& slot_of(SegmentJob& job, std::int64_t k) {
    return job.ring[static_cast<std::size_t>(k % job.ring_size)];
}

// The reader and the writer that one thread scans segments with, kept from
// one segment to the next.
struct SegmentScanner {
    DataReader reader;
    IndexWriter writer;
    bool ready = false;
};

void open_scanner(SegmentScanner& scanner, const SegmentJob& job) {
    // A writer without a sink: the records stay in the buffer it writes
    // into, the segment's result.
    scanner.ready = open_writer(scanner.writer, nullptr, nullptr, worker_flush_size);
    scanner.writer.offset_width = job.offset_width;
}

void close_scanner(SegmentScanner& scanner) {
    close_reader(scanner.reader);
    close_writer(scanner.writer);
}

void clear_result(SegmentResult& result) {
    result.status = PassStatus::done;
    result.reason = 0;
    result.records.size = 0;
    result.waiting.size = 0;
    result.waiting_count = 0;
    result.first = FirstDataLine{};
    result.counts = PassCounts{};
    result.file_ended = false;
}

// The bounds of segment `k`: from its first line start up to the first line
// start of the next segment (`end`), or to the end of the file (-1) for the
// last one. False where that settles the result already: no line starts in
// the segment, the file ended before it, or a read failed.
bool find_segment_range(const SegmentJob& job, std::int64_t k, SegmentResult& result,
                        std::int64_t& start, std::int64_t& end) {
    const bool last = k == job.segment_count - 1;
    const std::int64_t from = k * job.segment_size;
    const std::int64_t next = from + job.segment_size;
    start = 0;
    end = -1;
    if (k > 0) {
        switch (find_line_start(job.fd, from, last ? -1 : next, start, result.reason)) {
        case LineStartStatus::found:
            break;
        case LineStartStatus::past_limit:
            return false;
        case LineStartStatus::file_end:
            result.file_ended = true;
            return false;
        case LineStartStatus::error:
            result.status = PassStatus::read_error;
            return false;
        }
    }
    if (last)
        return true;
    switch (find_line_start(job.fd, next, -1, end, result.reason)) {
    case LineStartStatus::found:
        break;
    case LineStartStatus::past_limit:
    case LineStartStatus::file_end:
        end = -1;
        break;
    case LineStartStatus::error:
        result.status = PassStatus::read_error;
        return false;
    }
    return true;
}

// The keys still waiting at the segment's end go into its result. False
// when memory cannot be had.
bool keep_waiting_keys(const IndexWriter& writer, SegmentResult& result) {
    std::size_t position = writer.pending_start;
    const char* key;
    std::size_t length;
    while (next_pending_key(writer, position, key, length)) {
        if (!append_bytes(result.waiting, key, length + 1))
            return false;
        ++result.waiting_count;
    }
    return true;
}

void scan_segment(const SegmentJob& job, std::int64_t k, SegmentScanner& scanner,
                  SegmentResult& result) {
    clear_result(result);
    std::int64_t start = 0, end = -1;
    if (!scanner.ready) {
        result.status = PassStatus::out_of_memory;
        return;
    }
    if (!find_segment_range(job, k, result, start, end))
        return;
    DataReader& reader = scanner.reader;
    IndexWriter& writer = scanner.writer;
    // The writer writes into the result's buffer, and gives it back filled.
    bool ready = swap_buffer(writer, result.records) &&
                 open_range_reader(reader, job.fd, start, end, job.line_size, job.block_size);
    result.status = ready ? run_piece_pass(reader, writer, result.counts, &result.first)
                          : PassStatus::out_of_memory;
    // A writer without a sink fails only for want of memory.
    if (result.status == PassStatus::write_error)
        result.status = PassStatus::out_of_memory;
    if (result.status == PassStatus::read_error)
        result.reason = reader.reason != 0 ? reader.reason : EIO;
    result.file_ended = reader.file_ended;
    if (result.status == PassStatus::done && !keep_waiting_keys(writer, result))
        result.status = PassStatus::out_of_memory;
    // The records of the keys still waiting are not the segment's.
    if (writer.pending_count > 0)
        writer.buffer.size = writer.pending_start;
    std::swap(writer.buffer, result.records);
}

// Waits for room in the ring for the result of segment `k`. False once the
// pass stops.
bool wait_for_slot(SegmentJob& job, std::int64_t k) {
    if (k >= job.joined.load() + job.ring_size) {
        std::unique_lock<std::mutex> hold(job.lock);
        while (!job.stop.load() && k >= job.joined.load() + job.ring_size)
            slot_of(job, k).freed.wait(hold);
    }
    return !job.stop.load();
}

// The result of segment `k` is complete. Once a segment, so never a lost
// wake-up: the joining thread looks under the lock, and this takes the lock
// before telling it.
void hand_over(SegmentJob& job, SegmentResult& result, std::int64_t k) {
    result.index.store(k);
    { std::lock_guard<std::mutex> hold(job.lock); }
    job.result_ready.notify_one();
}

void work(SegmentJob& job) {
    SegmentScanner scanner;
    open_scanner(scanner, job);
    while (!job.stop.load()) {
        std::int64_t k = job.next_segment.fetch_add(1);
        if (k >= job.segment_count || !wait_for_slot(job, k))
            break;
        SegmentResult& result = slot_of(job, k);
        scan_segment(job, k, scanner, result);
        hand_over(job, result, k);
    }
    close_scanner(scanner);
}

// As many worker threads as the system gives, up to `workers`.
std::vector<std::thread> start_workers(SegmentJob& job, unsigned workers) {
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        try {
            threads.emplace_back(work, std::ref(job));
        } catch (const std::system_error&) {
            break;
        }
    }
    return threads;
}

void stop_workers(SegmentJob& job, std::vector<std::thread>& threads) {
    job.stop.store(true);
    { std::lock_guard<std::mutex> hold(job.lock); }
    for (std::int64_t i = 0; i < job.ring_size; ++i)
        slot_of(job, i).freed.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}

void wait_for_result(SegmentJob& job, const SegmentResult& result, std::int64_t k) {
    if (result.index.load() == k)
        return;
    std::unique_lock<std::mutex> hold(job.lock);
    while (result.index.load() != k)
        job.result_ready.wait(hold);
}

// The slot of segment `k` may take another segment's result. One wake is
// enough: with fewer scanners than slots in the ring, at most one worker
// waits for any slot.
void free_slot(SegmentJob& job, std::int64_t k) {
    job.joined.store(k + 1);
    { std::lock_guard<std::mutex> hold(job.lock); }
    slot_of(job, k).freed.notify_one();
}

// Hands a segment's records on after those buffered: few join the buffer,
// many go to the sink as they are. Either way the sink gets whole records.
bool put_records(IndexWriter& writer, const char* bytes, std::size_t count) {
    if (count == 0)
        return !writer.failed;
    if (writer.buffer.size + count <= writer.flush_size) {
        std::memcpy(writer.buffer.bytes + writer.buffer.size, bytes, count);
        writer.buffer.size += count;
        return flush_if_full(writer);
    }
    if (!flush_buffer(writer))
        return false;
    writer.failed = !writer.sink(writer.context, bytes, count);
    return !writer.failed;
}

// The keys still waiting get the segment's first data line, ahead of the
// segment's own records.
bool give_first_data_line(const SegmentResult& result, std::int64_t max_offset, IndexWriter& writer,
                          PassCounts& counts, PassStatus& status) {
    if (writer.pending_count == 0 || !result.first.found)
        return true;
    if (result.first.offset > max_offset) {
        status = PassStatus::offset_too_large;
        return false;
    }
    if (!result.first.keys_waited)
        ++counts.entries_written;
    counts.keys_written += static_cast<std::int64_t>(writer.pending_count);
    if (resolve_pending(writer, result.first.offset))
        return true;
    status = PassStatus::write_error;
    return false;
}

// The keys still waiting at the segment's end wait in `writer`.
bool wait_on(const SegmentResult& result, IndexWriter& writer, PassStatus& status) {
    const char* key = result.waiting.bytes;
    for (std::size_t i = 0; i < result.waiting_count; ++i) {
        const auto* line_end = static_cast<const char*>(
            std::memchr(key, '\n', result.waiting.bytes + result.waiting.size - key));
        if (!add_pending_key(writer, key, static_cast<std::size_t>(line_end - key))) {
            status = PassStatus::out_of_memory;
            return false;
        }
        key = line_end + 1;
    }
    return true;
}

// Joins one segment's result to what came before it. False once the pass
// ends here.
bool join_segment(const SegmentResult& result, std::int64_t max_offset, IndexWriter& writer,
                  PassCounts& counts, PassStatus& status) {
    if (!give_first_data_line(result, max_offset, writer, counts, status))
        return false;
    counts.lines_read += result.counts.lines_read;
    counts.keys_written += result.counts.keys_written;
    counts.entries_written += result.counts.entries_written;
    if (result.status != PassStatus::done) {
        status = result.status;
        if (status == PassStatus::read_error)
            errno = result.reason;
        return false;
    }
    if (!put_records(writer, result.records.bytes, result.records.size)) {
        status = PassStatus::write_error;
        return false;
    }
    return wait_on(result, writer, status) && !result.file_ended;
}

// The joining thread scans the next segment no worker has taken, with
// `own`, where its slot in the ring is free: it never waits for a slot,
// which only it frees. False when there is none to take.
bool scan_next_segment(SegmentJob& job, SegmentScanner& own) {
    std::int64_t k = job.next_segment.load();
    const std::int64_t limit = job.joined.load() + job.ring_size;
    while (k < job.segment_count && k < limit) {
        if (job.next_segment.compare_exchange_weak(k, k + 1)) {
            SegmentResult& result = slot_of(job, k);
            scan_segment(job, k, own, result);
            result.index.store(k);
            return true;
        }
    }
    return false;
}

// Joins the segments in order as they are complete. While the next one is
// not, this thread scans one itself where it can, rather than wait: with
// no worker running, it scans each.
PassStatus join_segments(SegmentJob& job, SegmentScanner& own, IndexWriter& writer,
                         PassCounts& counts) {
    const std::int64_t max_offset = max_offset_for(writer.offset_width);
    PassStatus status = PassStatus::done;
    for (std::int64_t k = 0; k < job.segment_count; ++k) {
        SegmentResult& result = slot_of(job, k);
        while (result.index.load() != k && scan_next_segment(job, own)) {
        }
        wait_for_result(job, result, k);
        if (!join_segment(result, max_offset, writer, counts, status))
            break;
        free_slot(job, k);
    }
    return status;
}

} // namespace

PassStatus run_segment_pass(int fd, std::int64_t data_size, std::size_t line_size,
                            std::size_t block_size, const PassPlan& plan, unsigned workers,
                            IndexWriter& writer, PassCounts& counts) {
    SegmentJob job;
    job.fd = fd;
    cut_into_segments(job, data_size, plan);
    job.line_size = line_size;
    job.block_size = block_size;
    job.offset_width = writer.offset_width;
    // No more scanners than segments: a small file starts no thread.
    if (job.segment_count < std::int64_t{workers})
        workers = static_cast<unsigned>(job.segment_count);
    // A segment for each worker, two more done ahead of the join, and room
    // for the workers to go on while this thread scans a segment of its
    // own instead of joining (up to four segments more: without them, the
    // workers wait for slots about a quarter of the time). The results of a
    // key-heavy file are up to three quarters of its size, so the ring's
    // slots are bounded, and with them the memory.
    job.ring_size = std::int64_t{workers} + 2 + std::int64_t{workers < 4 ? workers : 4};
    if (job.ring_size > max_ring_size)
        job.ring_size = max_ring_size;
    job.ring.reset(new (std::nothrow) SegmentResult[static_cast<std::size_t>(job.ring_size)]);
    if (job.ring == nullptr)
        return PassStatus::out_of_memory;

    // This thread scans beside the workers: one scanner for each processor.
    std::vector<std::thread> threads = start_workers(job, workers > 1 ? workers - 1 : 0);
    SegmentScanner own;
    open_scanner(own, job);
    PassStatus status = join_segments(job, own, writer, counts);
    int reason = errno;
    stop_workers(job, threads);
    close_scanner(own);
    for (std::int64_t i = 0; i < job.ring_size; ++i) {
        release_bytes(slot_of(job, i).records);
        release_bytes(slot_of(job, i).waiting);
    }
    errno = reason;
    return status;
}

} // namespace tarvek::detail
