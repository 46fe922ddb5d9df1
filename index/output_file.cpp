#include "index/output_file.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

bool is_folder(const char* name) {
#ifdef _WIN32
    struct _stat64 status;
    return _stat64(name, &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFDIR;
#else
    struct stat status;
    return stat(name, &status) == 0 && S_ISDIR(status.st_mode);
#endif
}

// An existing index that the user could not overwrite stays refused, as it
// would be if the index were opened for writing in place; so does a folder.
bool existing_index_writable(const char* index_name) {
    if (is_folder(index_name))
        return false;
    std::FILE* existing = std::fopen(index_name, "rb");
    if (existing == nullptr)
        return true;
    std::fclose(existing);
    std::FILE* writable = std::fopen(index_name, "r+b");
    if (writable == nullptr)
        return false;
    std::fclose(writable);
    return true;
}

#ifdef _WIN32

std::FILE* create_temp(const std::string& index_name, std::string& temp_name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_name = index_name + ".~" + std::to_string(_getpid()) + "-" + std::to_string(attempt);
        int fd = _open(temp_name.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                       _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            std::FILE* file = _fdopen(fd, "wb");
            if (file == nullptr)
                _close(fd);
            return file;
        }
    }
    return nullptr;
}

bool replace_file(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

#else

// The index gets the mode an existing index had, or the one a newly created
// file would get; a temporary file starts out private.
mode_t index_mode(const char* index_name) {
    struct stat status;
    if (stat(index_name, &status) == 0)
        return status.st_mode & 07777;
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

std::FILE* create_temp(const std::string& index_name, std::string& temp_name) {
    std::string pattern = index_name + ".XXXXXX";
    int fd = mkstemp(&pattern[0]);
    if (fd < 0)
        return nullptr;
    temp_name = pattern;
    std::FILE* file = nullptr;
    if (fchmod(fd, index_mode(index_name.c_str())) == 0)
        file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
        std::remove(temp_name.c_str());
    }
    return file;
}

bool replace_file(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

#endif

} // namespace

bool create_output(const char* index_name, OutputFile& output) {
    output = OutputFile{};
    output.index_name = index_name;
    if (!existing_index_writable(index_name))
        return false;
    output.file = create_temp(output.index_name, output.temp_name);
    return output.file != nullptr;
}

bool commit_output(OutputFile& output) {
    bool closed = std::fclose(output.file) == 0;
    output.file = nullptr;
    if (closed && replace_file(output.temp_name, output.index_name))
        return true;
    std::remove(output.temp_name.c_str());
    return false;
}

void discard_output(OutputFile& output) {
    if (output.file != nullptr)
        std::fclose(output.file);
    output.file = nullptr;
    std::remove(output.temp_name.c_str());
}
