#include "index/segment_pass.h"

#include "data/data_reader.h"
#include "data/read_ahead.h"
#include "data/segment_read.h"
#include "index/byte_buffer.h"
#include "index/index_format.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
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

// What the pass over one segment found: the records whose data line lies in
// it, in order; its first data line; the keys still waiting at its end, each
// followed by a LF; its counts; and how it ended.
struct SegmentResult {
    // The segment whose result this is, once it is complete; set last by
    // the worker and read first by the joining thread.
    std::atomic<std::int64_t> index{-1};
    PassStatus status = PassStatus::done;
    int reason = 0;
    ByteBuffer records;
    bool records_out_of_memory = false;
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
    // lock; a thread locks to wait, and to wake the others once a segment.
    std::mutex lock;
    std::condition_variable result_ready; // the joining thread waits on it
    std::condition_variable slot_free;    // workers wait on it for room in the ring
    std::unique_ptr<SegmentResult[]> ring;
    std::int64_t ring_size = 0;
    std::atomic<std::int64_t> next_segment{0}; // the next one a worker takes
    std::atomic<std::int64_t> joined{0};       // segments before it are written
    std::atomic<bool> stop{false};
};

bool append_record_bytes(void* context, const char* bytes, std::size_t count) {
    auto* result = static_cast<SegmentResult*>(context);
    if (append_bytes(result->records, bytes, count))
        return true;
    result->records_out_of_memory = true;
    return false;
}

// The bounds of segment `k`: from its first line start up to the first line
// start of the next segment, or to the end of the file for the last one. An
// empty range (start == end) where no line starts in it.
void scan_segment(SegmentJob& job, std::int64_t k, DataReader& reader, IndexWriter& writer,
                  SegmentResult& result) {
    result.status = PassStatus::done;
    result.reason = 0;
    result.records.size = 0;
    result.records_out_of_memory = false;
    result.waiting.size = 0;
    result.waiting_count = 0;
    result.first = FirstDataLine{};
    result.counts = PassCounts{};
    result.file_ended = false;

    const bool last = k == job.segment_count - 1;
    const std::int64_t from = k * job.segment_size;
    const std::int64_t next = from + job.segment_size;
    std::int64_t start = 0, end = -1;
    if (k > 0) {
        switch (find_line_start(job.fd, from, last ? -1 : next, start, result.reason)) {
        case LineStartStatus::found:
            break;
        case LineStartStatus::past_limit:
            return;
        case LineStartStatus::file_end:
            result.file_ended = true;
            return;
        case LineStartStatus::error:
            result.status = PassStatus::read_error;
            return;
        }
    }
    if (!last) {
        switch (find_line_start(job.fd, next, -1, end, result.reason)) {
        case LineStartStatus::found:
            break;
        case LineStartStatus::past_limit:
        case LineStartStatus::file_end:
            end = -1;
            break;
        case LineStartStatus::error:
            result.status = PassStatus::read_error;
            return;
        }
    }

    if (!open_range_reader(reader, job.fd, start, end, job.line_size, job.block_size)) {
        result.status = PassStatus::out_of_memory;
        return;
    }
    writer.context = &result;
    writer.buffer.size = 0;
    writer.pending_count = 0;
    writer.pending_start = 0;
    writer.failed = false;
    result.status = run_index_pass(reader, writer, result.counts, &result.first);
    if (result.status == PassStatus::read_error)
        result.reason = reader.reason != 0 ? reader.reason : EIO;
    result.file_ended = reader.file_ended;
    if (result.status == PassStatus::done) {
        std::size_t position = writer.pending_start;
        const char* key;
        std::size_t length;
        while (next_pending_key(writer, position, key, length)) {
            if (!append_bytes(result.waiting, key, length + 1)) {
                result.status = PassStatus::out_of_memory;
                break;
            }
            ++result.waiting_count;
        }
        if (result.status == PassStatus::done && !finish_writer(writer))
            result.status = PassStatus::write_error;
    }
    if (result.status == PassStatus::write_error && result.records_out_of_memory)
        result.status = PassStatus::out_of_memory;
}

void work(SegmentJob& job) {
    DataReader reader;
    IndexWriter writer;
    // A small buffer: what it holds is copied into the segment's result.
    bool ready = open_writer(writer, append_record_bytes, nullptr, worker_flush_size);
    writer.offset_width = job.offset_width;
    const std::int64_t ring_size = job.ring_size;
    for (;;) {
        if (job.stop.load())
            break;
        std::int64_t k = job.next_segment.fetch_add(1);
        if (k >= job.segment_count)
            break;
        SegmentResult& result = job.ring[static_cast<std::size_t>(k % ring_size)];
        if (k >= job.joined.load() + ring_size) {
            std::unique_lock<std::mutex> hold(job.lock);
            while (!job.stop.load() && k >= job.joined.load() + ring_size)
                job.slot_free.wait(hold);
        }
        if (job.stop.load())
            break;
        if (ready) {
            scan_segment(job, k, reader, writer, result);
        } else {
            result.status = PassStatus::out_of_memory;
            result.first = FirstDataLine{};
            result.counts = PassCounts{};
        }
        result.index.store(k);
        // Once a segment, so never a lost wake-up: the joining thread looks
        // under the lock, and this takes the lock before telling it.
        { std::lock_guard<std::mutex> hold(job.lock); }
        job.result_ready.notify_one();
    }
    close_reader(reader);
    close_writer(writer);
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

// Joins one segment's result to what came before it. False once the pass
// ends here.
bool join_segment(SegmentResult& result, std::int64_t max_offset, IndexWriter& writer,
                  PassCounts& counts, PassStatus& status) {
    // The keys still waiting get the segment's first data line, ahead of
    // the segment's own records.
    if (writer.pending_count > 0 && result.first.found) {
        if (result.first.offset > max_offset) {
            status = PassStatus::offset_too_large;
            return false;
        }
        if (!result.first.keys_waited)
            ++counts.entries_written;
        counts.keys_written += static_cast<std::int64_t>(writer.pending_count);
        if (!resolve_pending(writer, result.first.offset)) {
            status = PassStatus::write_error;
            return false;
        }
    }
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
    return !result.file_ended;
}

} // namespace

PassStatus run_segment_pass(int fd, std::int64_t data_size, std::size_t line_size,
                            std::size_t block_size, const PassPlan& plan, unsigned workers,
                            IndexWriter& writer, PassCounts& counts) {
    SegmentJob job;
    job.fd = fd;
    job.segment_size = static_cast<std::int64_t>(plan.segment_size > 0 ? plan.segment_size : 1);
    job.segment_count = data_size > 0 ? (data_size + job.segment_size - 1) / job.segment_size : 1;
    job.line_size = line_size;
    job.block_size = block_size;
    job.offset_width = writer.offset_width;
    // A segment for each worker and two more done ahead of the join: the
    // results of a key-heavy file are about half its size, so this ring
    // bounds the memory.
    job.ring_size = std::int64_t{workers} + 2;
    job.ring.reset(new (std::nothrow) SegmentResult[static_cast<std::size_t>(job.ring_size)]);
    if (job.ring == nullptr)
        return PassStatus::out_of_memory;

    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        try {
            threads.emplace_back(work, std::ref(job));
        } catch (const std::system_error&) {
            break;
        }
    }
    // With no thread to be had, this thread scans the segments itself.
    const std::int64_t max_offset = max_offset_for(writer.offset_width);
    const std::int64_t ring_size = job.ring_size;
    PassStatus status = PassStatus::done;
    for (std::int64_t k = 0; k < job.segment_count; ++k) {
        SegmentResult& result = job.ring[static_cast<std::size_t>(k % ring_size)];
        if (threads.empty()) {
            DataReader reader;
            IndexWriter own;
            if (!open_writer(own, append_record_bytes, nullptr)) {
                status = PassStatus::out_of_memory;
                break;
            }
            own.offset_width = writer.offset_width;
            scan_segment(job, k, reader, own, result);
            close_reader(reader);
            close_writer(own);
        } else {
            if (result.index.load() != k) {
                std::unique_lock<std::mutex> hold(job.lock);
                while (result.index.load() != k)
                    job.result_ready.wait(hold);
            }
        }
        bool go_on = join_segment(result, max_offset, writer, counts, status);
        if (!go_on)
            break;
        job.joined.store(k + 1);
        { std::lock_guard<std::mutex> hold(job.lock); }
        job.slot_free.notify_all();
    }
    job.stop.store(true);
    { std::lock_guard<std::mutex> hold(job.lock); }
    job.slot_free.notify_all();
    int reason = errno;
    for (std::thread& thread : threads)
        thread.join();
    for (std::int64_t i = 0; i < job.ring_size; ++i) {
        release_bytes(job.ring[static_cast<std::size_t>(i)].records);
        release_bytes(job.ring[static_cast<std::size_t>(i)].waiting);
    }
    errno = reason;
    return status;
}

} // namespace tarvek::detail
