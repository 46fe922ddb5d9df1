/*
 * Fills a LookError from an errno value, a ready message or an index reader's fault, overwriting
 * all four fields so that nothing of an earlier failure stays.
 */
#include "look/look_error.h"

#include "look/index_reader.h"

#include <cstring>

namespace tarvek::detail {

void set_system_error(LookError& error, LookFailure failure, const std::string& file,
                      int system_error) {
    error.failure = failure;
    error.system_error = system_error;
    error.file = file;
    error.message = file + ": " + std::strerror(system_error);
}

void set_error(LookError& error, LookFailure failure, const std::string& file,
               const std::string& message) {
    error.failure = failure;
    // Clears an errno left by an earlier failure.
    error.system_error = 0;
    error.file = file;
    error.message = message;
}

void set_index_error(LookError& error, const IndexReader& index) {
    // Holds for each fault not picked out below.
    LookFailure failure = LookFailure::bad_index;
    if (index.fault == IndexFault::cannot_open)
        failure = LookFailure::cannot_open_index;
    else if (index.fault == IndexFault::not_regular)
        failure = LookFailure::data_not_regular;
    else if (index.fault == IndexFault::out_of_memory)
        failure = LookFailure::out_of_memory;
    set_error(error, failure, index.name, index.error);
    // Must follow set_error, which has just zeroed this field.
    error.system_error = index.system_error;
}

} // namespace tarvek::detail
