/*
 * Gives end-to-end and unit tests disposable folders, small file helpers, stdio streams with
 * chosen contents or failures, and a way to run a program and collect what it did. A test
 * typically makes a ScratchDir, fills it with the file helpers, then hands it to run_program,
 * which builds one shell command and returns exit status, output and error text. Two environment
 * variables decide whether that command goes through wine or an emulator, and they also set the
 * time limit, the line-end handling and the retries. Set-up helpers mostly throw when they fail,
 * so a test stops there.
 */
#include "test_files.h"

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/tarvek-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer, and the real
    // path is known only afterwards.
    if (mkdtemp(&pattern[0]) == nullptr)
        throw std::runtime_error("cannot make a scratch folder");
    path = pattern;
}

// Removed without starting a shell: a test process that has run threads
// and then forks can hang under an emulator.
ScratchDir::~ScratchDir() {
    namespace fs = std::filesystem;
    std::error_code error;
    // Folders the test made unreadable or unwritable are opened up first.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    // The iterator enters a folder only on increment, so each one is opened up in the body before
    // the walk tries to read it.
    for (auto it = fs::recursive_directory_iterator(path, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Kept apart from `error`, so that one entry that cannot be examined or changed does not
        // end the walk.
        std::error_code ignored;
        // is_directory follows links; without the second test a link could change the permissions
        // of a folder outside the scratch one.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    error.clear();
    fs::remove_all(path, error);
    if (error)
        std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, with no exception; run_program relies on
// this when the shell never made its output files.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// stat follows symbolic links, so a link whose target is gone counts as absent here, while
// name_exists, which uses lstat, finds it.
bool file_exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

long long modified_time(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + path);
    return static_cast<long long>(status.st_mtime);
}

void set_modified_time(const std::string& path, long long seconds) {
    struct utimbuf times;
    times.actime = static_cast<time_t>(seconds);
    times.modtime = static_cast<time_t>(seconds);
    if (utime(path.c_str(), &times) != 0)
        throw std::runtime_error("cannot set the time of " + path);
}

bool name_exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        throw std::runtime_error("cannot list " + folder);
    while (const dirent* entry = readdir(listing)) {
        // Copied at once, because a later readdir may overwrite the entry.
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// Leaves the stream at its end; a caller that wants to read again must rewind.
std::string read_stream(std::FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0)
        text.append(chunk, got);
    return text;
}

bool append_to_string(void* context, const char* bytes, std::size_t count) {
    static_cast<std::string*>(context)->append(bytes, count);
    return true;
}

// With width 4, offset 258 and key "ab" the bytes are 02 01 00 00, then "ab" and LF. Offset bytes
// beyond `width` are dropped, and width must not exceed 8, the size of the shifted value.
std::string record(int width, long long offset, const std::string& key) {
    std::string bytes;
    for (int i = 0; i < width; ++i)
        bytes += static_cast<char>((offset >> (8 * i)) & 0xFF);
    return bytes + key + "\n";
}

// Nothing is special inside single quotes except the quote itself, which closes the string, adds
// an escaped quote and reopens it: it's becomes 'it'\''s'. Empty text gives '', which still counts
// as an argument.
std::string shell_quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool testing_windows_build() {
    return std::getenv("TARVEK_TEST_WINDOWS_DIR") != nullptr;
}

bool testing_under_emulator() {
    const char* emulator = std::getenv("TARVEK_TEST_EMULATOR");
    return emulator != nullptr && *emulator != '\0';
}

namespace {

// The program to run: the one built here, under its emulator when it was
// built for another processor, or its Windows build under wine.
std::string program_command(const std::string& program) {
    const char* windows_dir = std::getenv("TARVEK_TEST_WINDOWS_DIR");
    if (windows_dir != nullptr) {
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
        std::string name = program.substr(program.rfind('/') + 1);
        return "wine " + shell_quoted(std::string(windows_dir) + "/" + name + ".exe");
    }
    // The emulator command stays unquoted so that the shell splits it into words; only the program
    // path is quoted.
    if (testing_under_emulator())
        return std::string(std::getenv("TARVEK_TEST_EMULATOR")) + " " + shell_quoted(program);
    return shell_quoted(program);
}

// A Windows console ends its lines with CR LF; the text is what counts.
std::string console_text(const std::string& text) {
    if (!testing_windows_build())
        return text;
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            plain += text[i];
    return plain;
}

} // namespace

Result run_program(const std::string& program, const ScratchDir& dir,
                   const std::vector<std::string>& args, const std::string& prefix) {
    // An emulated processor runs many times slower than this one.
    std::string limit = testing_under_emulator() ? "600" : "60";
    // The parentheses keep the set-up in `prefix` inside a subshell, which exec then replaces with
    // timeout. `prefix` is pasted in as it stands, so commands in it need their own closing
    // separator, such as "ulimit -n 20;". Since cd comes first, .out and .err land in the scratch
    // folder, and a relative program path is looked up from there.
    std::string command = "cd " + shell_quoted(dir.path) + " && (" + prefix + " exec timeout " +
                          limit + " " + program_command(program);
    for (const std::string& arg : args)
        command += " " + shell_quoted(arg);
    command += ") >.out 2>.err";
    Result result;
    // Under wine on a loaded machine a program now and then is not started
    // at all, and wine ends with status 1 and no output, or loses its server
    // and says so itself ("wine client error:..."), or its loader fails an
    // assertion on the way out ("Inconsistency detected by ld.so:..."); a
    // run that looks like that is made again. (The programs say why they
    // fail, but for a lookup that finds nothing, which runs again then.)
    for (int attempt = 0; attempt < (testing_windows_build() ? 3 : 1); ++attempt) {
        int raw = std::system(command.c_str());
        // -1 stands for a shell that did not exit normally, or could not be started.
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = console_text(read_file(dir.file(".out")));
        result.err = console_text(read_file(dir.file(".err")));
        // Removed after every attempt, so that a test listing the folder sees only what the
        // program left.
        std::remove(dir.file(".out").c_str());
        std::remove(dir.file(".err").c_str());
        const bool not_started = result.status == 1 && result.out.empty() && result.err.empty();
        // rfind with position 0 can match only at the start, so this is a prefix test; the
        // loader's message below may stand anywhere.
        const bool server_lost = result.err.rfind("wine client error:", 0) == 0;
        const bool loader_failed =
            result.err.find("Inconsistency detected by ld.so:") != std::string::npos;
        if (!testing_windows_build() || !(not_started || server_lost || loader_failed))
            break;
    }
    return result;
}

bool write_sparse_file(const std::string& path, long long size, const std::string& tail) {
    write_file(path, "");
    // Extending by truncate leaves a hole, and the tail is then appended after it: for size
    // 5000000000 and a 4-byte tail the hole ends at 4999999996. A tail longer than `size` gives a
    // negative length, which truncate refuses.
    if (truncate(path.c_str(), static_cast<off_t>(size - static_cast<long long>(tail.size()))) != 0)
        return false;
    std::FILE* data = std::fopen(path.c_str(), "ab");
    if (data == nullptr)
        return false;
    bool written = std::fwrite(tail.data(), 1, tail.size(), data) == tail.size();
    // fclose comes first so that the file is closed even after a short write; its result counts
    // because buffered bytes may fail only then.
    return std::fclose(data) == 0 && written;
}

std::FILE* stream_holding(const std::string& bytes) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr)
        throw std::runtime_error("cannot make a temporary file");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    return file;
}

#ifdef __GLIBC__
namespace {

// The state behind one failing stream. The stream owns it from a successful fopencookie until
// fclose, which calls close_failing.
struct FailingSource {
    std::string bytes;
    std::size_t fail_at;
    int reason;
    std::size_t at = 0;
};

ssize_t read_failing(void* cookie, char* out, std::size_t size) {
    auto& source = *static_cast<FailingSource*>(cookie);
    // The size asked for is what counts, not the bytes left. With fail_at 5000 and requests of
    // 4096, the first read succeeds and the second, which would reach 8192, fails whole. `at` does
    // not move on failure, so repeating the same request fails again.
    if (source.at + size > source.fail_at) {
        if (source.reason != 0)
            errno = source.reason;
        return -1;
    }
    // At the end of the bytes this is 0, which stdio takes as end of file.
    std::size_t n = std::min(size, source.bytes.size() - source.at);
    source.bytes.copy(out, n, source.at);
    source.at += n;
    return static_cast<ssize_t>(n);
}

int close_failing(void* cookie) {
    delete static_cast<FailingSource*>(cookie);
    return 0;
}

} // namespace

std::FILE* failing_stream(const std::string& bytes, std::size_t fail_at, int reason) {
    auto* source = new FailingSource{bytes, fail_at, reason};
    cookie_io_functions_t io{read_failing, nullptr, nullptr, close_failing};
    std::FILE* file = fopencookie(source, "r", io);
    // No stream exists to call close_failing, so the source is freed here.
    if (file == nullptr)
        delete source;
    return file;
}
#else
std::FILE* failing_stream(const std::string&, std::size_t, int) {
    return nullptr;
}
#endif

// Used for readable test failures: offset 12, text "abc" and a line end print as 12:"abc"+LF.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << s.offset << ":\"" << s.text << "\"" << (s.line_end ? "+LF" : "");
}
