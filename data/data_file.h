// Opening a data file for a build run: binary reading, and its size as
// stored on disk.
#ifndef TARVEK_DATA_FILE_H
#define TARVEK_DATA_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tarvek::detail {

enum class DataOpenStatus {
    ok,
    cannot_open, // missing, or not readable
    not_regular, // a directory, a pipe, a device: no size to take, nothing to index
};

struct DataFile {
    std::FILE* file = nullptr;
    std::int64_t size = 0;
};

// Opens `name` for binary reading and takes its size. A pipe is opened without
// waiting for a writer, so that refusing it never hangs.
DataOpenStatus open_data_file(const char* name, DataFile& data);

// What keeps a data file from being opened, for messages: "cannot be
// opened" or "is not a regular file".
const char* open_failure_text(DataOpenStatus status);

// Reads up to `count` bytes of the file open as `fd` from `offset` on,
// without moving its position: fewer only at the end of the file. -1, with
// errno set, when a read fails. Where the system has no positioned reads,
// always -1.
long long read_data_at(int fd, char* into, std::size_t count, std::int64_t offset);

// The descriptor of `file` for positioned reads, or -1 where it has none
// or the system has no positioned reads.
int data_file_descriptor(std::FILE* file);

// Moves `file` to byte `offset`; false when it cannot.
bool seek_data_file(std::FILE* file, std::int64_t offset);

} // namespace tarvek::detail

#endif
