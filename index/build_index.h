// A whole build run: banner, data file and index file, the pass, the
// warnings for keys without data, and the summary.
#ifndef TARVEK_BUILD_INDEX_H
#define TARVEK_BUILD_INDEX_H

#include "index/data_reader.h"
#include "index/output_file.h"

#include <cstddef>
#include <cstdio>

struct BuildSettings {
    std::FILE* messages = stdout;                // where every message of the run goes
    std::size_t block_size = default_block_size; // bytes the data file is read in
    TempFileHooks temp_file_hooks;               // told of the temporary index file
};

// Indexes the data file `data_name` into the index file `index_name`, reading
// at most `line_size` characters (1 to 32,767) at a time. Returns the exit
// status of the run: 0 when it completed, warnings or not; 1 when it failed,
// after its message. A failed run leaves no partial index behind. A run whose
// messages could not all be written still commits its index, and returns 1.
int build_index(const char* data_name, const char* index_name, int line_size,
                const BuildSettings& settings = BuildSettings{});

#endif
