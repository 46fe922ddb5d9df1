#include "index/output_file.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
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

namespace tarvek::detail {

namespace {

void hold(const OutputFile& output) {
    if (output.hooks.hold != nullptr)
        output.hooks.hold(output.hooks.context);
}

void release(const OutputFile& output, const char* temp_name) {
    if (output.hooks.release != nullptr)
        output.hooks.release(output.hooks.context, temp_name);
}

// Where the folder part of a path ends: after its last separator.
std::size_t folder_end(const std::string& path) {
#ifdef _WIN32
    std::size_t last = path.find_last_of("/\\:");
#else
    std::size_t last = path.rfind('/');
#endif
    return last == std::string::npos ? 0 : last + 1;
}

// Six letters and digits that differ from run to run and from try to try.
std::string random_suffix(std::uint64_t& state) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        suffix += letters[(state >> 33) % (sizeof letters - 1)];
    }
    return suffix;
}

std::uint64_t random_seed() {
    auto now = std::chrono::system_clock::now().time_since_epoch().count();
#ifdef _WIN32
    auto pid = static_cast<std::uint64_t>(_getpid());
#else
    auto pid = static_cast<std::uint64_t>(getpid());
#endif
    return static_cast<std::uint64_t>(now) ^ pid << 40;
}

int open_new_file(const std::string& name, int mode) {
#ifdef _WIN32
    (void)mode;
    return _open(name.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    return open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOCTTY | O_CLOEXEC,
                static_cast<mode_t>(mode));
#endif
}

// The longest name a file in `folder` may have.
std::size_t name_max_of(const std::string& folder) {
#ifdef _WIN32
    (void)folder;
    return 255;
#else
    long max = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
#ifdef NAME_MAX
    const std::size_t fallback = NAME_MAX;
#else
    const std::size_t fallback = 255;
#endif
    return max > 0 ? static_cast<std::size_t>(max) : fallback;
#endif
}

// Creates a file of a name no other file has, beside `target`, with `mode`
// (before the umask); -1 when it cannot be had.
int create_temp(const std::string& target, int mode, std::string& temp_name) {
    std::string folder = target.substr(0, folder_end(target));
    std::string base = target.substr(folder.size());
    std::size_t name_max = name_max_of(folder);
    if (base.size() > name_max) {
        errno = ENAMETOOLONG; // the index itself could not have this name
        return -1;
    }
    std::uint64_t state = random_seed() ^ reinterpret_cast<std::uintptr_t>(&temp_name);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_name = folder + temp_file_name(base, random_suffix(state), name_max);
        int fd = open_new_file(temp_name, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

#ifdef _WIN32

bool follow_links(const char* index_name, std::string& target) {
    target = index_name;
    return true;
}

// Windows replaces no file that is open, so the existing index is only
// tried for writing here.
bool open_existing(OutputFile& output) {
    struct _stat64 status;
    if (_stat64(output.target.c_str(), &status) != 0)
        return errno == ENOENT;
    if ((status.st_mode & _S_IFMT) != _S_IFREG)
        return false;
    int fd = _open(output.target.c_str(), _O_WRONLY | _O_BINARY);
    if (fd < 0)
        return false;
    _close(fd);
    return true;
}

bool take_over_attributes(const OutputFile&, int) {
    return true;
}

bool is_source(const OutputFile&, std::FILE*) {
    return false;
}

bool replace_file(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool rename_refused() {
    return false;
}

CommitStatus copy_over(const std::string&, int) {
    return CommitStatus::replace_error;
}

void close_file(int fd) {
    _close(fd);
}

#else

constexpr int max_link_hops = 40;

bool read_link(const std::string& name, std::string& text) {
    for (std::size_t size = 256; size <= std::size_t{1} << 20; size *= 2) {
        std::string buffer(size, '\0');
        ssize_t got = readlink(name.c_str(), &buffer[0], size);
        if (got < 0)
            return false;
        if (static_cast<std::size_t>(got) < size) {
            text.assign(buffer, 0, static_cast<std::size_t>(got));
            return !text.empty();
        }
    }
    return false;
}

// The file that `index_name` leads to through any symbolic links; a link's
// relative target is taken from the link's own folder. The name need not
// exist. False for a loop of links, or a link that cannot be read.
bool follow_links(const char* index_name, std::string& target) {
    target = index_name;
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        struct stat status;
        if (lstat(target.c_str(), &status) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(status.st_mode))
            return true;
        std::string link;
        if (!read_link(target, link))
            return false;
        target = link[0] == '/' ? link : target.substr(0, folder_end(target)) + link;
    }
    return false;
}

// Opens the existing index for writing without waiting and without changing
// it: a pipe, device or socket is refused before it is ever opened. True when
// there is none, or it is a regular file that may be written.
bool open_existing(OutputFile& output) {
    struct stat status;
    if (lstat(output.target.c_str(), &status) != 0)
        return errno == ENOENT;
    if (!S_ISREG(status.st_mode))
        return false;
    int fd = open(output.target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flags == -1 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        close(fd);
        return false;
    }
    output.existing = fd;
    return true;
}

// Gives the new file the owner and group of the index it replaces where the
// process may set them (a process that may not keeps its own), then its
// mode, which a change of owner could have cut.
bool take_over_attributes(const OutputFile& output, int fd) {
    struct stat old;
    if (fstat(output.existing, &old) != 0)
        return false;
    bool owned = fchown(fd, old.st_uid, old.st_gid) == 0 ||
                 fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
    (void)owned;
    return fchmod(fd, old.st_mode & 07777) == 0;
}

// True when the existing index is the file open as `source`: writing the
// index would destroy what it is made from.
bool is_source(const OutputFile& output, std::FILE* source) {
    if (output.existing < 0 || source == nullptr)
        return false;
    struct stat index, data;
    return fstat(output.existing, &index) == 0 && fstat(fileno(source), &data) == 0 &&
           index.st_dev == data.st_dev && index.st_ino == data.st_ino;
}

bool replace_file(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

// The folder forbids replacing the index, though the index itself may be
// writable: a sticky folder, or a file that is a mount point.
bool rename_refused() {
    return errno == EPERM || errno == EACCES || errno == EBUSY;
}

bool write_all(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        ssize_t put = write(fd, bytes, count);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

// Makes sure that `fd` has room for `length` bytes, without changing what it
// holds. False when the room cannot be had; the file then keeps its length.
bool reserve_space(int fd, off_t old_length, off_t length) {
    int failed;
    do
        failed = posix_fallocate(fd, 0, length);
    while (failed == EINTR);
    if (failed == 0)
        return true;
    // A file system that cannot reserve space in advance gets the bytes
    // written in place as they come, as before.
    if (failed == EOPNOTSUPP || failed == EINVAL)
        return true;
    while (ftruncate(fd, old_length) != 0 && errno == EINTR) {
    }
    errno = failed;
    return false;
}

// Writes the file `from` over the file open as `to`, from its first byte,
// and closes `to`. The space for the new bytes is made sure of first, so a
// replace error (no room, `from` unreadable) leaves `to` as it was; only a
// write error part way leaves it changed.
CommitStatus copy_over(const std::string& from, int to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat old_status, new_status;
    if (in < 0 || fstat(to, &old_status) != 0 || fstat(in, &new_status) != 0 ||
        !reserve_space(to, old_status.st_size, new_status.st_size)) {
        if (in >= 0)
            close(in);
        close(to);
        return CommitStatus::replace_error;
    }
    bool copied = lseek(to, 0, SEEK_SET) == 0;
    off_t length = 0;
    char bytes[64 * 1024];
    while (copied) {
        ssize_t got = read(in, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            break;
        copied = got > 0 && write_all(to, bytes, static_cast<std::size_t>(got));
        length += got > 0 ? got : 0;
    }
    close(in);
    copied = copied && ftruncate(to, length) == 0;
    copied = close(to) == 0 && copied;
    return copied ? CommitStatus::done : CommitStatus::write_error;
}

void close_file(int fd) {
    close(fd);
}

#endif

// Asks the system to start writing the new file's bytes from `from` on to
// the disk, without waiting for it; where it cannot be asked, the rename
// does it all as before.
void start_writing_out(const OutputFile& output, std::int64_t from, std::int64_t count) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    sync_file_range(fileno(output.file), from, count, SYNC_FILE_RANGE_WRITE);
#else
    (void)output;
    (void)from;
    (void)count;
#endif
}

void close_existing(OutputFile& output) {
    if (output.existing >= 0)
        close_file(output.existing);
    output.existing = -1;
}

void remove_temp(OutputFile& output) {
    std::remove(output.temp_name.c_str());
    release(output, nullptr);
    close_existing(output);
}

} // namespace

std::string temp_file_name(const std::string& base, const std::string& suffix,
                           std::size_t name_max) {
    std::size_t keep = base.size();
    std::size_t added = suffix.size() + 1;
    if (keep + added > name_max) {
        keep = name_max > added ? name_max - added : 0;
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
            --keep;
    }
    return base.substr(0, keep) + "." + suffix;
}

bool create_output(const char* index_name, const TempFileHooks& hooks, std::FILE* source,
                   OutputFile& output) {
    output = OutputFile{};
    output.hooks = hooks;
    if (!follow_links(index_name, output.target) || !open_existing(output))
        return false;
    if (is_source(output, source)) {
        output.is_source = true;
        close_existing(output);
        return false;
    }
    hold(output);
    // A temporary file that is to take over an existing index's mode starts
    // out private; a new index gets what a new file gets.
    int fd = create_temp(output.target, output.existing >= 0 ? 0600 : 0666, output.temp_name);
    release(output, fd >= 0 ? output.temp_name.c_str() : nullptr);
    if (fd < 0) {
        close_existing(output);
        return false;
    }
    if (output.existing >= 0 && !take_over_attributes(output, fd)) {
        close_file(fd);
        hold(output);
        remove_temp(output);
        return false;
    }
#ifdef _WIN32
    output.file = _fdopen(fd, "wb");
#else
    output.file = fdopen(fd, "wb");
#endif
    if (output.file == nullptr) {
        close_file(fd);
        hold(output);
        remove_temp(output);
        return false;
    }
    // Every write is large already: a stream buffer would only split it.
    std::setvbuf(output.file, nullptr, _IONBF, 0);
    return true;
}

bool write_output(OutputFile& output, const char* bytes, std::size_t count) {
    if (std::fwrite(bytes, 1, count, output.file) != count)
        return false;
    output.written += static_cast<std::int64_t>(count);
    if (output.existing >= 0 && output.write_out_step > 0 &&
        output.written - output.written_out >= output.write_out_step) {
        start_writing_out(output, output.written_out, output.written - output.written_out);
        output.written_out = output.written;
    }
    return true;
}

CommitStatus commit_output(OutputFile& output) {
    bool closed = std::fclose(output.file) == 0;
    output.file = nullptr;
    hold(output);
    CommitStatus status = CommitStatus::write_error;
    if (closed && replace_file(output.temp_name, output.target)) {
        release(output, nullptr);
        close_existing(output);
        return CommitStatus::done;
    }
    if (closed) {
        status = CommitStatus::replace_error;
        if (output.existing >= 0 && rename_refused()) {
            status = copy_over(output.temp_name, output.existing);
            output.existing = -1;
        }
    }
    remove_temp(output);
    return status;
}

void discard_output(OutputFile& output) {
    if (output.file != nullptr)
        std::fclose(output.file);
    output.file = nullptr;
    hold(output);
    remove_temp(output);
}

} // namespace tarvek::detail
