// The library's version and the texts of its statuses.
#include "tarvek/tarvek.h"

#ifndef TARVEK_VERSION
#error "TARVEK_VERSION is set by the build"
#endif

extern "C" {

// Both functions return string literals, so a caller may keep the pointer for as long as the
// library is loaded and must not free it. Neither reads a handle or changes any state, so they can
// be called in any order and from several threads at once.
const char* tarvek_version(void) {
    return TARVEK_VERSION;
}

const char* tarvek_status_text(int status) {
    switch (status) {
    case TARVEK_OK:
        return "done";
    case TARVEK_END:
        return "no record is left";
    case TARVEK_NOT_FOUND:
        return "no record has the key";
    case TARVEK_DIFFERENT:
        return "the index is not current";
    case TARVEK_STOPPED:
        return "stopped by the caller";
    case TARVEK_TRUNCATED:
        return "the entry did not fit";
    case TARVEK_E_ARGUMENT:
        return "invalid argument";
    case TARVEK_E_NOMEM:
        return "out of memory";
    case TARVEK_E_OPEN:
        return "a file cannot be opened";
    case TARVEK_E_NOT_FILE:
        return "a file is not a regular file";
    case TARVEK_E_READ:
        return "a file cannot be read";
    case TARVEK_E_WRITE:
        return "the index cannot be written";
    case TARVEK_E_TOO_LARGE:
        return "the data file is too large to index";
    case TARVEK_E_FORMAT:
        return "the file is not an index";
    case TARVEK_E_STALE:
        return "the index is stale";
    // A number outside the listed statuses also gets a text, so the result is never null and can
    // go straight to a print call.
    default:
        return "unknown status";
    }
}

} // extern "C"
