// Scratch folders and files for the tests.
#ifndef TARVEK_TEST_FILES_H
#define TARVEK_TEST_FILES_H

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

// A fresh empty folder, removed with all it holds when the value goes.
struct ScratchDir {
    std::string path;
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Makes `path` a file of `size` bytes that ends with `tail`, the rest a hole;
// false when it cannot be made.
bool write_sparse_file(const std::string& path, long long size, const std::string& tail);

// The modification time of `path` in seconds, and `path` given another.
long long modified_time(const std::string& path);
void set_modified_time(const std::string& path, long long seconds);

// True when `path` names anything at all, a broken symbolic link included.
bool name_exists(const std::string& path);

// The names in `folder`, "." and ".." left out, in byte order.
std::vector<std::string> names_in(const std::string& folder);

// A temporary stdio stream that holds `bytes`, at its start.
std::FILE* stream_holding(const std::string& bytes);

// A stream that holds `bytes` but fails every read that would go past
// `fail_at`, setting errno to `reason` where that is not 0; nullptr where the
// C library cannot make such a stream (it needs fopencookie).
std::FILE* failing_stream(const std::string& bytes, std::size_t fail_at, int reason);

// A piece of a line as the data reader hands it out: where it begins, its
// bytes and whether the line ends with it.
struct Seen {
    long long offset;
    std::string text;
    bool line_end;
    bool operator==(const Seen& o) const {
        return offset == o.offset && text == o.text && line_end == o.line_end;
    }
};
std::ostream& operator<<(std::ostream& out, const Seen& s);

// Reads what a stdio stream holds from its start.
std::string read_stream(std::FILE* stream);

struct Result {
    int status;
    std::string out;
    std::string err;
};

// `text` quoted for the shell.
std::string shell_quoted(const std::string& text);

// True when the end-to-end tests run the Windows build (under wine): the
// directory of its programs is in TARVEK_TEST_WINDOWS_DIR.
bool testing_windows_build();

// True when the programs were built for another processor and run under the
// emulator whose command (shell words, such as "qemu-s390x-static -L
// /usr/s390x-linux-gnu") is in TARVEK_TEST_EMULATOR. The emulator and the
// program are one process: a memory limit binds both together.
bool testing_under_emulator();

// Runs `program` with `args` in `dir`, under the emulator if there is one;
// `prefix` is shell set-up for the run (limits, signals) that applies to the
// program alone. A run that does not end within a minute (ten under an
// emulator) is stopped.
Result run_program(const std::string& program, const ScratchDir& dir,
                   const std::vector<std::string>& args, const std::string& prefix = "");

// An index sink that appends to the std::string its context points at.
bool append_to_string(void* context, const char* bytes, std::size_t count);

// The bytes of an index record: offset least significant first, key, LF.
std::string record(int width, long long offset, const std::string& key);

#endif
