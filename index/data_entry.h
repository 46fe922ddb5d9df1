// The entry that a record points at, read back from the data file.
#ifndef TARVEK_DATA_ENTRY_H
#define TARVEK_DATA_ENTRY_H

#include "index/data_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Copies to `out` the data lines of `data` from `offset` up to the next key
// line or the end of the data, read as a build reads them with `line_size`:
// a line end as one LF, no final Ctrl-Z, ignored lines left out. Returns
// end, or error when the data could not be read or out of memory.
ReadStatus copy_entry(std::FILE* data, std::int64_t offset, std::size_t line_size, std::FILE* out);

#endif
