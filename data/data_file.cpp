/*
 * Opens a data file by name and gives its stream and size, and reads or seeks at byte offsets,
 * once for Windows and once for POSIX systems. Opening goes from descriptor to kind check to
 * stream, and `data` is filled in only when all of these succeed. Positioned reads work on the
 * descriptor and leave the stream's position alone.
 */
#include "data/data_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tarvek::detail {

const char* open_failure_text(DataOpenStatus status) {
    return status == DataOpenStatus::not_regular ? "is not a regular file" : "cannot be opened";
}

#ifdef _WIN32

DataOpenStatus open_data_file(const char* name, DataFile& data) {
    int fd = _open(name, _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        // Windows cannot open a folder at all; it is no more a data file here
        // than anywhere else.
        struct _stat64 status;
        if (_stat64(name, &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFDIR)
            return DataOpenStatus::not_regular;
        return DataOpenStatus::cannot_open;
    }
    struct _stat64 status;
    if (_fstat64(fd, &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
        _close(fd);
        return DataOpenStatus::not_regular;
    }
    // On success the stream owns `fd`, and closing the stream closes it; until then each failure
    // path must close `fd` itself.
    std::FILE* file = _fdopen(fd, "rb");
    if (file == nullptr) {
        _close(fd);
        return DataOpenStatus::cannot_open;
    }
    data.file = file;
    data.size = status.st_size;
    return DataOpenStatus::ok;
}

bool seek_data_file(std::FILE* file, std::int64_t offset) {
    return _fseeki64(file, offset, SEEK_SET) == 0;
}

int data_file_descriptor(std::FILE*) {
    return -1;
}

long long read_data_at(int, char*, std::size_t, std::int64_t) {
    errno = ENOSYS;
    return -1;
}

#else

bool seek_data_file(std::FILE* file, std::int64_t offset) {
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

int data_file_descriptor(std::FILE* file) {
    return fileno(file);
}

long long read_data_at(int fd, char* into, std::size_t count, std::int64_t offset) {
    std::size_t got = 0;
    // One pread may give less than asked: with `count` 100 and 60 bytes got, the next asks for 40
    // at `offset` + 60.
    while (got < count) {
        ssize_t n = pread(fd, into + got, count - got,
                          static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        // Bytes already got are not reported when a later pread fails.
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(got);
}

DataOpenStatus open_data_file(const char* name, DataFile& data) {
    int fd = open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return DataOpenStatus::cannot_open;
    struct stat status;
    // Asks the open descriptor, not the name, so that kind and size belong to the file opened even
    // if the name is replaced meanwhile.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return DataOpenStatus::not_regular;
    }
    // O_NONBLOCK served only the open; it is cleared with the other flags kept, before the stream
    // is made.
    int flags = fcntl(fd, F_GETFL);
    std::FILE* file = nullptr;
    if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1)
        file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        return DataOpenStatus::cannot_open;
    }
    data.file = file;
    data.size = status.st_size;
    return DataOpenStatus::ok;
}

#endif

} // namespace tarvek::detail
