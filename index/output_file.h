// The index of a run is written into a new file beside the index and takes
// the index's name only once the run has succeeded, so a failed run leaves
// an existing index as it was and no half-written one.
//
// The index name is followed through symbolic links to the file they lead
// to: the new file is made beside that file and replaces it, so the links
// stay links. The new file gets the mode of the index it replaces and, where
// the process may set them, its owner and group; a new index gets the mode a
// newly created file gets.
#ifndef TARVEK_OUTPUT_FILE_H
#define TARVEK_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvek::detail {

// Lets the caller of a run follow its temporary file, so that a signal
// handler can remove it. `hold` comes before each step that creates, replaces
// or removes the temporary file, and `release` right after it, with the name
// of the temporary file that now exists, or nullptr once none does. Either
// may be left unset.
struct TempFileHooks {
    void (*hold)(void* context) = nullptr;
    void (*release)(void* context, const char* temp_name) = nullptr;
    void* context = nullptr;
};

// A new file that replaces an existing index is handed to the disk in steps
// of this many bytes as it is written (see write_output).
constexpr std::int64_t default_write_out_step = std::int64_t{8} << 20;

struct OutputFile {
    std::FILE* file = nullptr; // the new file, open for writing, unbuffered
    std::string target;        // the file the index name leads to
    std::string temp_name;
    int existing = -1;      // the index being replaced, open for writing; -1 when none
    bool is_source = false; // refused: the index name leads to the file it is made from
    TempFileHooks hooks;
    std::int64_t written = 0;     // bytes written into the new file
    std::int64_t written_out = 0; // of them, those the disk has been asked to take
    std::int64_t write_out_step = default_write_out_step;
};

enum class CommitStatus {
    done,
    write_error,   // the new file could not be written completely
    replace_error, // it was written, but could not take the index's place
};

// Creates the new file beside the file `index_name` leads to. False when the
// index could not be written: its folder is missing or not writable, the
// name leads to something other than a regular file (a folder, a pipe, a
// device, a socket, a loop of links), or an existing index cannot be opened
// for writing, or it is the file open as `source` (the data file of the run,
// under this name or another: a symbolic or hard link to it). `source` may
// be nullptr. Never waits for another process.
bool create_output(const char* index_name, const TempFileHooks& hooks, std::FILE* source,
                   OutputFile& output);

// Writes `count` bytes at the end of the new file; false when they could not
// all be written, errno then saying why. The file is unbuffered: callers
// write in large pieces. Where the new file is to replace an existing index,
// the system is asked, each `write_out_step` bytes, to start writing the
// bytes so far to the disk: a rename over an existing file makes the system
// write the new file out first, and asking along the way spreads that work
// over the run instead of leaving all of it to the rename.
bool write_output(OutputFile& output, const char* bytes, std::size_t count);

// Closes the new file and renames it over the index. Where the folder refuses
// the rename (a sticky folder, an index owned by another user) but the index
// itself may be written, the new index is copied over the old one in place,
// once the room for it is made sure of: where it cannot be had, the old index
// stays as it was and the outcome is a replace error. The new file is gone
// afterwards, whatever the outcome.
CommitStatus commit_output(OutputFile& output);

// Closes and removes the new file; the index is left as it was.
void discard_output(OutputFile& output);

// The temporary name for a file named `base` in a folder whose names may be
// `name_max` bytes long: `base` (cut short where it must be, never within a
// UTF-8 sequence), a "." and `suffix`.
std::string temp_file_name(const std::string& base, const std::string& suffix,
                           std::size_t name_max);

} // namespace tarvek::detail

#endif
