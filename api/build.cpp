// Building an index through the C interface.
#include "tarvek/tarvek.h"

#include "api/handle.h"
#include "index/build_index.h"

using namespace tarvek::detail;

namespace {

int status_of_build(BuildFailure failure) {
    switch (failure) {
    case BuildFailure::none:
        return TARVEK_OK;
    case BuildFailure::data_not_found:
    case BuildFailure::cannot_create:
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

struct MessageTarget {
    tarvek_message_fn message;
    void* context;
};

void hand_message(void* context, MessageKind kind, const char* text, std::size_t length) {
    auto& target = *static_cast<MessageTarget*>(context);
    if (target.message != nullptr)
        target.message(target.context, static_cast<int>(kind), text, length);
}

} // namespace

extern "C" {

int tarvek_build(const char* data_name, const char* index_name, int line_size,
                 tarvek_message_fn message, void* context, tarvek_counts* counts,
                 const tarvek_temp_hooks* temp) {
    std::size_t size = line_size_of(line_size);
    if (data_name == nullptr || index_name == nullptr || size == 0)
        return TARVEK_E_ARGUMENT;
    return guarded(nullptr, [&]() -> int {
        MessageTarget target{message, context};
        BuildSettings settings;
        settings.message_sink = hand_message;
        settings.message_context = &target;
        if (temp != nullptr) {
            settings.temp_file_hooks.hold = temp->hold;
            settings.temp_file_hooks.release = temp->release;
            settings.temp_file_hooks.context = temp->context;
        }
        BuildReport report;
        build_index(data_name, index_name, static_cast<int>(size), settings, &report);
        if (counts != nullptr) {
            counts->lines_read = report.counts.lines_read;
            counts->keys_written = report.counts.keys_written;
            counts->entries_written = report.counts.entries_written;
        }
        return status_of_build(report.failure);
    });
}

} // extern "C"
