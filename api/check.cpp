// Checking an index against its data file through the C interface.
#include "tarvek/tarvek.h"

#include "api/handle.h"
#include "look/index_check.h"

#include <string>

using namespace tarvek::detail;

extern "C" {

int tarvek_check(tarvek_index* index) {
    if (int status = enter(index, true); status != TARVEK_OK)
        return status;
    // Dropped before the comparison, so that an equal or failed check does not leave an earlier
    // difference to be read.
    index->difference.clear();
    return guarded(index, [&]() -> int {
        if (index->index_name.empty())
            return fail(index, TARVEK_E_ARGUMENT, "", "the handle names no files");
        std::string difference;
        LookError error;
        // Works from the two file names and the line size, not from the handle's place in its open
        // index.
        switch (check_index(index->lookup.data_name.c_str(), index->index_name.c_str(),
                            index->line_size, difference, error)) {
        case CheckResult::equal:
            return TARVEK_OK;
        case CheckResult::different:
            index->difference = difference;
            return TARVEK_DIFFERENT;
        case CheckResult::error:
            break;
        }
        return fail_with(index, error);
    });
}

// The pointer leads into the handle's own string, so it holds until the next tarvek_check on that
// handle or the handle's end.
const char* tarvek_difference(const tarvek_index* index) {
    return index != nullptr ? index->difference.c_str() : "";
}

} // extern "C"
