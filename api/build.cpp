// Building an index through the C interface.
#include "tarvek/tarvek.h"

#include "api/handle.h"
#include "index/build_index.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace tarvek::detail;

namespace {

// Several failures share a status, as with the three that give TARVEK_E_OPEN; failure_text keeps
// them apart in words. out_of_memory leaves the switch, so a value without a case would end as
// TARVEK_E_NOMEM too.
int status_of_build(BuildFailure failure) {
    switch (failure) {
    case BuildFailure::none:
        return TARVEK_OK;
    case BuildFailure::data_not_found:
    case BuildFailure::cannot_create:
    case BuildFailure::index_is_data:
        return TARVEK_E_OPEN;
    case BuildFailure::data_not_regular:
        return TARVEK_E_NOT_FILE;
    case BuildFailure::read_error:
        return TARVEK_E_READ;
    case BuildFailure::too_large:
        return TARVEK_E_TOO_LARGE;
    case BuildFailure::write_error:
    case BuildFailure::replace_error:
        return TARVEK_E_WRITE;
    case BuildFailure::out_of_memory:
        break;
    }
    return TARVEK_E_NOMEM;
}

// Lives on the stack of tarvek_build_with while build_index runs, and leads the two sinks from
// their context pointer back to the caller's functions.
struct Callbacks {
    tarvek_message_fn message;
    tarvek_key_fn key;
    void* context;
};

void hand_message(void* context, MessageKind kind, const char* text, std::size_t length) {
    auto& target = *static_cast<Callbacks*>(context);
    // This sink is installed whether or not the caller gave a message callback, so the check is
    // made here.
    if (target.message != nullptr)
        target.message(target.context, static_cast<int>(kind), text, length);
}

void hand_key(void* context, const char* key, std::size_t length) {
    auto& target = *static_cast<Callbacks*>(context);
    // Needs no check for NULL: tarvek_build_with installs this sink only when the key callback is
    // given.
    target.key(target.context, key, length);
}

// Why a run failed, "FILE: CAUSE", with the system's reason where it gave one.
std::string failure_text(const BuildReport& report, const char* data_name, const char* index_name) {
    const int e = report.system_error;
    auto reason = [e](const char* otherwise) { return e != 0 ? std::strerror(e) : otherwise; };
    // The data file is the one named unless a case below puts the index's name in its place.
    std::string file = data_name;
    const char* cause = "";
    switch (report.failure) {
    case BuildFailure::none:
        return "";
    case BuildFailure::data_not_found:
        cause = reason("cannot be opened");
        break;
    case BuildFailure::data_not_regular:
        cause = "is not a regular file";
        break;
    case BuildFailure::read_error:
        cause = reason("cannot be read");
        break;
    case BuildFailure::too_large:
        cause = "is too large to index";
        break;
    case BuildFailure::cannot_create:
        file = index_name;
        cause = reason("cannot be created");
        break;
    case BuildFailure::index_is_data:
        file = index_name;
        cause = "leads to the data file itself, which writing the index would destroy";
        break;
    case BuildFailure::write_error:
        file = index_name;
        cause = reason("cannot be written");
        break;
    case BuildFailure::replace_error:
        file = index_name;
        cause = reason("the new index cannot take its place");
        break;
    case BuildFailure::out_of_memory:
        return "out of memory";
    }
    return file + ": " + cause;
}

// Copies `text` into the caller's buffer of the options, where there is one.
void tell(const tarvek_build_options& options, const char* text) {
    if (options.error != nullptr && options.error_size > 0)
        std::snprintf(options.error, options.error_size, "%s", text);
}

} // namespace

extern "C" {

int tarvek_build_with(const char* data_name, const char* index_name,
                      const tarvek_build_options* given) {
    const tarvek_build_options none{};
    // Without options the zeroed set applies: the default line size, no callbacks, no counts and
    // no temp hooks.
    const tarvek_build_options& options = given != nullptr ? *given : none;
    // Empties the buffer first, so an earlier run's text does not outlast a success. tell() itself
    // passes over a NULL buffer, so this may stand before the check below.
    tell(options, "");
    if (options.error == nullptr && options.error_size > 0)
        return TARVEK_E_ARGUMENT;
    std::size_t size = line_size_of(options.line_size);
    if (data_name == nullptr || index_name == nullptr) {
        tell(options, "a NULL pointer where one is needed");
        return TARVEK_E_ARGUMENT;
    }
    if (size == 0) {
        // The longest text, with -2147483648, takes 29 characters and a NUL, so it fits uncut.
        char text[48];
        std::snprintf(text, sizeof text, "invalid line size %d", options.line_size);
        tell(options, text);
        return TARVEK_E_ARGUMENT;
    }
    int status = guarded(nullptr, [&]() -> int {
        Callbacks target{options.message, options.key_without_data, options.context};
        BuildSettings settings;
        settings.message_sink = hand_message;
        settings.message_context = &target;
        if (options.key_without_data != nullptr) {
            settings.key_sink = hand_key;
            settings.key_context = &target;
        }
        settings.plan.workers = options.threads;
        if (options.temp != nullptr) {
            settings.temp_file_hooks.hold = options.temp->hold;
            settings.temp_file_hooks.release = options.temp->release;
            settings.temp_file_hooks.context = options.temp->context;
        }
        BuildReport report;
        // The cast loses nothing, since line_size_of gives either the default or a value that came
        // in as an int.
        build_index(data_name, index_name, static_cast<int>(size), settings, &report);
        // Copied before the failure is looked at, so a failed build also hands out the counts that
        // its report holds.
        if (options.counts != nullptr) {
            options.counts->lines_read = report.counts.lines_read;
            options.counts->keys_written = report.counts.keys_written;
            options.counts->entries_written = report.counts.entries_written;
        }
        tell(options, failure_text(report, data_name, index_name).c_str());
        return status_of_build(report.failure);
    });
    // An exception caught by guarded() skips the tell() inside, so the text is set here; where the
    // build itself ran out of memory, the same words are written again.
    if (status == TARVEK_E_NOMEM)
        tell(options, "out of memory");
    return status;
}

int tarvek_build(const char* data_name, const char* index_name, int line_size,
                 tarvek_message_fn message, void* context, tarvek_counts* counts,
                 const tarvek_temp_hooks* temp) {
    // Fields not set below stay zero: no key callback, threads 0 and no error buffer, so the text
    // that failure_text makes has nowhere to go.
    tarvek_build_options options{};
    options.line_size = line_size;
    options.message = message;
    options.context = context;
    options.counts = counts;
    options.temp = temp;
    return tarvek_build_with(data_name, index_name, &options);
}

} // extern "C"
