#include "index/build_index.h"

#include "data/data_file.h"
#include "index/index_format.h"
#include "index/index_pass.h"
#include "index/index_writer.h"
#include "index/output_file.h"

#include <cerrno>
#include <cstdarg>
#include <string>

namespace tarvek::detail {

namespace {

// Everything a run holds, so that every way out releases it in one place.
struct Run {
    const char* data_name = nullptr;
    const char* index_name = nullptr;
    std::FILE* out = nullptr;
    bool out_had_error = false; // the messages stream had failed before the run
    bool messages_lost = false; // a message of the run could not be written
    MessageSink sink = nullptr; // takes the messages instead of `out`, where set
    void* sink_context = nullptr;
    BuildFailure failure = BuildFailure::none;
    int system_error = 0; // of the failure, where the system gave one
    int write_error = 0;  // of the first failed write of the index, on whichever thread
    KeySink key_sink = nullptr;
    void* key_context = nullptr;
    DataFile data;
    OutputFile output;
    DataReader reader;
    IndexWriter writer;
    PassCounts counts;
};

// Writes bytes of the index into the run's output file, keeping the reason of
// the first failure: the thread that writes the index behind has an errno of
// its own. It has ended before the run reads the reason.
bool write_index_bytes(void* context, const char* bytes, std::size_t count) {
    auto& run = *static_cast<Run*>(context);
    errno = 0;
    if (write_output(run.output, bytes, count))
        return true;
    if (run.write_error == 0)
        run.write_error = errno != 0 ? errno : EIO;
    return false;
}

// Prints a message of the run, or hands it to the caller's sink.
#if !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
__attribute__((format(printf, 3, 4)))
#endif
void say(Run& run, MessageKind kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (run.sink == nullptr) {
        if (std::vfprintf(run.out, format, args) < 0)
            run.messages_lost = true;
        va_end(args);
        return;
    }
    // Most messages fit the small buffer; a long name or key takes a string.
    va_list again;
    va_copy(again, args);
    char small[256];
    int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
        run.sink(run.sink_context, kind, small, static_cast<std::size_t>(length));
    } else if (length >= 0) {
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, again);
        run.sink(run.sink_context, kind, text.data(), static_cast<std::size_t>(length));
    }
    va_end(again);
}

// True when every message of the run reached the stream's file.
bool messages_written(Run& run) {
    if (run.sink != nullptr)
        return true;
    bool flushed = std::fflush(run.out) == 0;
    return flushed && !run.messages_lost && (run.out_had_error || std::ferror(run.out) == 0);
}

// Fails the run; the errno value of the moment is the failure's reason.
int fail(Run& run, BuildFailure failure, const char* format, const char* name) {
    run.system_error = errno;
    run.failure = failure;
    say(run, MessageKind::error, format, name);
    return 1;
}

// Fails the run for `status`. A write of the index that failed in the pass
// left its reason with the run, not in errno: `in_pass` says so.
int fail_for(Run& run, PassStatus status, bool in_pass = false) {
    switch (status) {
    case PassStatus::read_error:
        return fail(run, BuildFailure::read_error, "\n---Error reading \"%s\"\n", run.data_name);
    case PassStatus::write_error:
        if (in_pass)
            errno = run.write_error;
        return fail(run, BuildFailure::write_error, "\n---Error writing \"%s\"\n", run.index_name);
    case PassStatus::out_of_memory:
        run.failure = BuildFailure::out_of_memory;
        run.system_error = ENOMEM;
        say(run, MessageKind::error, "\n---Out of memory\n");
        return 1;
    case PassStatus::offset_too_large:
        errno = 0;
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
    while (next_pending_key(run.writer, position, key, length)) {
        if (run.key_sink != nullptr)
            run.key_sink(run.key_context, key, length);
        say(run, MessageKind::warning, "TARVEK: Key \"%.*s\" has no data and has been ignored.\n",
            static_cast<int>(length), key);
    }
}

// From the open data file to the committed index; the caller releases.
int index_data(Run& run, int line_size, const BuildSettings& settings) {
    if (!create_output(run.index_name, settings.temp_file_hooks, run.data.file, run.output))
        return fail(
            run, run.output.is_source ? BuildFailure::index_is_data : BuildFailure::cannot_create,
            "\n---Error opening \"%s\" for output\n", run.index_name);
    PassStatus status = index_data_stream(
        run.data.file, run.data.size, static_cast<std::size_t>(line_size), settings.block_size,
        write_index_bytes, &run, run.reader, run.writer, run.counts, settings.plan);
    if (status != PassStatus::done)
        return fail_for(run, status, true);
    report_keys_without_data(run);

    std::fclose(run.data.file);
    run.data.file = nullptr;
    if (!finish_writer(run.writer))
        return fail_for(run, PassStatus::write_error, true);
    switch (commit_output(run.output)) {
    case CommitStatus::done:
        return 0;
    case CommitStatus::write_error:
        return fail_for(run, PassStatus::write_error);
    case CommitStatus::replace_error:
        return fail(run, BuildFailure::replace_error, "\n---Error replacing \"%s\"\n",
                    run.index_name);
    }
    return 1;
}

} // namespace

int build_index(const char* data_name, const char* index_name, int line_size,
                const BuildSettings& settings, BuildReport* report) {
    Run run{};
    run.data_name = data_name;
    run.index_name = index_name;
    run.out = settings.messages;
    run.sink = settings.message_sink;
    run.sink_context = settings.message_context;
    run.key_sink = settings.key_sink;
    run.key_context = settings.key_context;
    run.out_had_error = run.sink == nullptr && std::ferror(run.out) != 0;
    say(run, MessageKind::banner, "\nIndexing %s->%s\n", data_name, index_name);

    errno = 0;
    DataOpenStatus opened = open_data_file(data_name, run.data);
    int status;
    if (opened == DataOpenStatus::cannot_open)
        status = fail(run, BuildFailure::data_not_found, "\n---File \"%s\" not found\n", data_name);
    else if (opened == DataOpenStatus::not_regular) {
        errno = 0; // the file opened; it is only not one to index
        status =
            fail(run, BuildFailure::data_not_regular, "\n---Error reading \"%s\"\n", data_name);
    } else if (run.data.size > max_data_size)
        status = fail_for(run, PassStatus::offset_too_large);
    else
        status = index_data(run, line_size, settings);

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
    if (!messages_written(run))
        status = 1;
    if (report != nullptr) {
        report->failure = run.failure;
        report->system_error = run.system_error;
        report->counts = run.counts;
    }
    return status;
}

} // namespace tarvek::detail
