/*
 * Maps data sizes to offset widths and back to limits: 65,535 bytes still take width 2, 65,536
 * take 3.
 */
#include "index/index_format.h"

namespace tarvek::detail {

int offset_width_for(std::int64_t data_size) {
    if (data_size < 65536)
        return 2;
    if (data_size < 16777216)
        return 3;
    return 4;
}

std::int64_t max_offset_for(int offset_width) {
    if (offset_width == 2)
        return 65535;
    if (offset_width == 3)
        return 16777215;
    return max_data_size;
}

} // namespace tarvek::detail
