#include "index/index_pass.h"

#include "data/data_file.h"
#include "data/read_ahead.h"
#include "index/index_format.h"

namespace tarvek::detail {

namespace {

// The pass over the pieces on this thread. Helper threads read the data
// ahead and write the index behind where they can run beside it, unless the
// plan asks for one thread; both have ended before this returns.
PassStatus index_on_this_thread(std::FILE* data, int offset_width, std::size_t line_size,
                                std::size_t block_size, IndexSink sink, void* context,
                                DataReader& reader, IndexWriter& writer, PassCounts& counts,
                                const PassPlan& plan) {
    if (!open_reader(reader, data, line_size, block_size) || !open_writer(writer, sink, context))
        return PassStatus::out_of_memory;
    if (!write_header(writer, offset_width))
        return PassStatus::out_of_memory;
    if (plan.workers != 1 && usable_processors() > 1) {
        start_reading_ahead(reader);
        start_writing_behind(writer);
    }
    PassStatus status = run_piece_pass(reader, writer, counts);
    stop_reading_ahead(reader);
    // Every buffer handed over was full before the pass ended, so a write of
    // one that failed came first.
    if (!stop_writing_behind(writer))
        status = PassStatus::write_error;
    return status;
}

} // namespace

PassStatus index_data_stream(std::FILE* data, std::int64_t data_size, std::size_t line_size,
                             std::size_t block_size, IndexSink sink, void* context,
                             DataReader& reader, IndexWriter& writer, PassCounts& counts,
                             const PassPlan& plan) {
    const int offset_width = offset_width_for(data_size);
    const unsigned workers = plan_workers(plan);
    const int fd = workers > 1 ? data_file_descriptor(data) : -1;
    if (fd < 0)
        return index_on_this_thread(data, offset_width, line_size, block_size, sink, context,
                                    reader, writer, counts, plan);
    if (!open_writer(writer, sink, context) || !write_header(writer, offset_width))
        return PassStatus::out_of_memory;
    return run_segment_pass(fd, data_size, line_size, block_size, plan, workers, writer, counts);
}

} // namespace tarvek::detail
