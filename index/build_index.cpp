#include "index/build_index.h"

#include "index/data_file.h"
#include "index/index_format.h"
#include "index/index_pass.h"
#include "index/index_writer.h"
#include "index/output_file.h"

#include <cstdarg>
#include <string>

namespace {

// Everything a run holds, so that every way out releases it in one place.
struct Run {
    const char* data_name;
    const char* index_name;
    const BuildSettings& settings;
    BuildReport& report;
    DataFile data;
    OutputFile output;
    DataReader reader;
    IndexWriter writer;
    PassCounts counts;
};

// Prints a message of the run, or hands it to the caller's sink.
void say(Run& run, MessageKind kind, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    if (run.settings.message_sink == nullptr) {
        std::vfprintf(run.settings.messages, format, args);
        va_end(args);
        return;
    }
    std::va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length >= 0) {
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, again);
        run.settings.message_sink(run.settings.message_context, kind, text.data(),
                                  static_cast<std::size_t>(length));
    }
    va_end(again);
}

int fail(Run& run, BuildFailure failure, const char* format, const char* name) {
    run.report.failure = failure;
    say(run, MessageKind::error, format, name);
    return 1;
}

int fail_for(Run& run, PassStatus status) {
    switch (status) {
    case PassStatus::read_error:
        return fail(run, BuildFailure::read_error, "\n---Error reading \"%s\"\n", run.data_name);
    case PassStatus::write_error:
        return fail(run, BuildFailure::write_error, "\n---Error writing \"%s\"\n", run.index_name);
    case PassStatus::out_of_memory:
        run.report.failure = BuildFailure::out_of_memory;
        say(run, MessageKind::error, "\n---Out of memory\n");
        return 1;
    case PassStatus::offset_too_large:
        return fail(run, BuildFailure::too_large, "\n---File \"%s\" is too large to index\n",
                    run.data_name);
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
        say(run, MessageKind::warning, "TARVEK: Key \"%.*s\" has no data and has been ignored.\n",
            static_cast<int>(length), key);
}

// From the open data file to the committed index; the caller releases.
int index_data(Run& run, int line_size, std::size_t block_size) {
    if (!create_output(run.index_name, run.output))
        return fail(run, BuildFailure::cannot_create, "\n---Error opening \"%s\" for output\n",
                    run.index_name);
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
                const BuildSettings& settings, BuildReport* report) {
    BuildReport ignored;
    BuildReport& outcome = report != nullptr ? *report : ignored;
    Run run{data_name, index_name, settings, outcome, {}, {}, {}, {}, {}};
    say(run, MessageKind::banner, "\nIndexing %s->%s\n", data_name, index_name);

    DataOpenStatus opened = open_data_file(data_name, run.data);
    if (opened == DataOpenStatus::cannot_open)
        return fail(run, BuildFailure::data_not_found, "\n---File \"%s\" not found\n", data_name);
    int status;
    if (opened == DataOpenStatus::not_regular)
        status =
            fail(run, BuildFailure::data_not_regular, "\n---Error reading \"%s\"\n", data_name);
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
        say(run, MessageKind::summary, "%lld lines read. %lld keys written for %lld entries.\n",
            static_cast<long long>(run.counts.lines_read),
            static_cast<long long>(run.counts.keys_written),
            static_cast<long long>(run.counts.entries_written));
    run.report.counts = run.counts;
    return status;
}
