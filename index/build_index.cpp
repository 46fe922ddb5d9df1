#include "index/build_index.h"

#include "index/data_file.h"
#include "index/index_format.h"
#include "index/index_pass.h"
#include "index/index_writer.h"
#include "index/output_file.h"

namespace {

// Everything a run holds, so that every way out releases it in one place.
struct Run {
    const char* data_name;
    const char* index_name;
    std::FILE* out;
    DataFile data;
    OutputFile output;
    DataReader reader;
    IndexWriter writer;
    PassCounts counts;
};

int fail(Run& run, const char* format, const char* name) {
    std::fprintf(run.out, format, name);
    return 1;
}

int fail_for(Run& run, PassStatus status) {
    switch (status) {
    case PassStatus::read_error:
        return fail(run, "\n---Error reading \"%s\"\n", run.data_name);
    case PassStatus::write_error:
        return fail(run, "\n---Error writing \"%s\"\n", run.index_name);
    case PassStatus::out_of_memory:
        std::fputs("\n---Out of memory\n", run.out);
        return 1;
    case PassStatus::offset_too_large:
        return fail(run, "\n---File \"%s\" is too large to index\n", run.data_name);
    case PassStatus::done:
        break;
    }
    return 0;
}

void report_keys_without_data(Run& run) {
    std::size_t position = run.writer.pending_start;
    const char* key;
    std::size_t length;
    while (next_pending_key(run.writer, position, key, length))
        std::fprintf(run.out, "TARVEK: Key \"%.*s\" has no data and has been ignored.\n",
                     static_cast<int>(length), key);
}

// From the open data file to the committed index; the caller releases.
int index_data(Run& run, int line_size, std::size_t block_size) {
    if (!create_output(run.index_name, run.output))
        return fail(run, "\n---Error opening \"%s\" for output\n", run.index_name);
    PassStatus status = index_data_stream(
        run.data.file, run.data.size, static_cast<std::size_t>(line_size), block_size,
        write_to_file, run.output.file, run.reader, run.writer, run.counts);
    if (status != PassStatus::done)
        return fail_for(run, status);
    report_keys_without_data(run);

    std::fclose(run.data.file);
    run.data.file = nullptr;
    if (!finish_writer(run.writer) || !commit_output(run.output))
        return fail_for(run, PassStatus::write_error);
    return 0;
}

} // namespace

int build_index(const char* data_name, const char* index_name, int line_size,
                const BuildSettings& settings) {
    Run run{data_name, index_name, settings.messages, {}, {}, {}, {}, {}};
    std::fprintf(run.out, "\nIndexing %s->%s\n", data_name, index_name);

    DataOpenStatus opened = open_data_file(data_name, run.data);
    if (opened == DataOpenStatus::cannot_open)
        return fail(run, "\n---File \"%s\" not found\n", data_name);
    int status;
    if (opened == DataOpenStatus::not_regular)
        status = fail_for(run, PassStatus::read_error);
    else if (run.data.size > max_data_size)
        status = fail_for(run, PassStatus::offset_too_large);
    else
        status = index_data(run, line_size, settings.block_size);

    if (run.output.file != nullptr)
        discard_output(run.output);
    if (run.data.file != nullptr)
        std::fclose(run.data.file);
    close_reader(run.reader);
    close_writer(run.writer);
    if (status == 0)
        std::fprintf(run.out, "%lld lines read. %lld keys written for %lld entries.\n",
                     static_cast<long long>(run.counts.lines_read),
                     static_cast<long long>(run.counts.keys_written),
                     static_cast<long long>(run.counts.entries_written));
    return status;
}
