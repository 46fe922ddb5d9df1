// The handle of the C interface and what every call of it shares: how a
// failure is recorded on the handle, the checks of an open index, and the
// conversions between the interface's records and the index reader's.
#ifndef TARVEK_API_HANDLE_H
#define TARVEK_API_HANDLE_H

#include "tarvek/tarvek.h"

#include "look/index_reader.h"
#include "look/key_match.h"
#include "look/look_error.h"
#include "look/lookup.h"

#include <cstddef>
#include <string>

struct tarvek_index {
    std::string index_name;
    std::size_t line_size = TARVEK_DEFAULT_LINE_SIZE;
    tarvek::detail::Lookup lookup;     // the data file, the index and the entry reader
    int read_status = TARVEK_OK;       // an error in reading the index, returned again
    tarvek::detail::IndexRecord found; // the record read last
    std::string key;                   // a copy of a matched record's key, with a NUL
    std::string error_file;
    std::string error_cause;
    std::string message;
    std::string difference;
};

namespace tarvek::detail {

// Records a failure on `h` and returns `status`: its message is "FILE:
// CAUSE", or CAUSE alone without a file.
int fail(tarvek_index* h, int status, const std::string& file, const std::string& cause);

// A failure as the lookups describe it.
int fail_with(tarvek_index* h, const LookError& error);

// The index reader's failure, kept: every later read returns it again.
int fail_reading(tarvek_index* h);

// TARVEK_OK where the handle's index can be read on; otherwise the error
// that stays from an earlier read, or TARVEK_E_ARGUMENT for an index that is
// not open.
int index_usable(tarvek_index* h);

// Runs `body`, turning an exception (memory for a string) into TARVEK_E_NOMEM.
template <typename Body> int guarded(tarvek_index* h, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        if (h != nullptr) {
            h->error_file.clear();
            h->error_cause.clear();
            h->message.clear();
        }
        return TARVEK_E_NOMEM;
    }
}

// The line size that `line_size` asks for, or 0 when it is out of range.
std::size_t line_size_of(int line_size);

MatchRule rule_of(unsigned match);

// Copies `found` into `record`. The index reader ends the keys it hands out
// with a NUL; any other key is copied into the handle's, to end with one.
void hand_out(tarvek_index* h, const IndexRecord& found, tarvek_record& record,
              bool terminated = true);

IndexRecord record_of(const tarvek_record& record);

} // namespace tarvek::detail

#endif
