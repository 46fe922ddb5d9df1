// What kept a lookup, a listing or a check of an index from its answer: a
// code for callers that act on it, the system's reason where there is one,
// and a complete message that names the file.
#ifndef TARVEK_LOOK_ERROR_H
#define TARVEK_LOOK_ERROR_H

#include <string>

namespace tarvek::detail {

enum class LookFailure {
    none,
    cannot_open_data,  // system_error tells why
    data_not_regular,  // a folder, a pipe, a device; also an index that is a pipe or device
    cannot_read_data,  // system_error tells why
    data_too_large,    // more bytes than an index can address
    cannot_open_index, // system_error tells why
    bad_index,         // malformed or unreadable: the reader's fault tells which
    stale_record,      // a record that a build of today's data would not write
    cannot_write,      // the caller's output refused the bytes
    out_of_memory,
};

struct LookError {
    LookFailure failure = LookFailure::none;
    int system_error = 0; // errno where the system gave a reason
    std::string file;     // the file concerned, where one is
    std::string message;  // "NAME: what is wrong"
};

// Sets `error` to a failure of `file` for the reason `system_error` (an errno
// value): "NAME: reason".
void set_system_error(LookError& error, LookFailure failure, const std::string& file,
                      int system_error);

// Sets `error` to a failure described by `message`.
void set_error(LookError& error, LookFailure failure, const std::string& file,
               const std::string& message);

struct IndexReader;

// Sets `error` to what the index reader `index` found wrong.
void set_index_error(LookError& error, const IndexReader& index);

} // namespace tarvek::detail

#endif
