// A whole build run: banner, data file and index file, the pass, the
// warnings for keys without data, and the summary.
#ifndef TARVEK_BUILD_INDEX_H
#define TARVEK_BUILD_INDEX_H

#include "data/data_reader.h"
#include "index/index_pass.h"
#include "index/output_file.h"

#include <cstddef>
#include <cstdio>

namespace tarvek::detail {

enum class MessageKind { banner, warning, error, summary };

// Takes one message of a run, its line ends included, as it would be printed.
using MessageSink = void (*)(void* context, MessageKind kind, const char* text, std::size_t length);

// Takes a key that no data line follows, `length` bytes at `key`.
using KeySink = void (*)(void* context, const char* key, std::size_t length);

struct BuildSettings {
    std::FILE* messages = stdout;              // where every message of the run goes
    std::size_t block_size = build_block_size; // bytes the data file is read in
    TempFileHooks temp_file_hooks;             // told of the temporary index file
    MessageSink message_sink = nullptr;        // when set, takes the messages instead
    void* message_context = nullptr;
    KeySink key_sink = nullptr; // when set, takes each key without data before its warning
    void* key_context = nullptr;
    PassPlan plan; // the processors the pass runs on
};

// What ended a run that failed.
enum class BuildFailure {
    none,
    data_not_found,   // the data file cannot be opened
    data_not_regular, // it is a folder, a pipe or a device
    read_error,
    too_large, // it holds more than an index can point into
    cannot_create,
    index_is_data, // the index name leads to the data file itself
    write_error,
    replace_error, // the new index could not take the old one's place
    out_of_memory,
};

struct BuildReport {
    BuildFailure failure = BuildFailure::none;
    int system_error = 0; // the errno value of the failure, where the system gave one
    PassCounts counts;
};

// Indexes the data file `data_name` into the index file `index_name`, reading
// at most `line_size` characters (1 to 32,767) at a time. Returns the exit
// status of the run: 0 when it completed, warnings or not; 1 when it failed,
// after its message. A failed run leaves no partial index behind. A run whose
// messages could not all be written still commits its index, and returns 1.
// `report`, when given, gets the counts and what made the run fail.
int build_index(const char* data_name, const char* index_name, int line_size,
                const BuildSettings& settings = BuildSettings{}, BuildReport* report = nullptr);

} // namespace tarvek::detail

#endif
