// Whether an index is current: the index of its data file is built again in
// memory, by the same pass as a build, and compared with the index file byte
// for byte; where they differ, the records there are read, checked and named.
#ifndef TARVEK_INDEX_CHECK_H
#define TARVEK_INDEX_CHECK_H

#include "look/look_error.h"

#include <cstddef>
#include <string>

namespace tarvek::detail {

enum class CheckResult { equal, different, error };

// `difference` names the first difference (record, keys and offsets found
// and expected), and ends with a word on the line size where another size
// may explain it; `error` says what kept the check from an answer.
CheckResult check_index(const char* data_name, const char* index_name, std::size_t line_size,
                        std::string& difference, LookError& error);

} // namespace tarvek::detail

#endif
