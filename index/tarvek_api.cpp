// The public C interface (tarvek/tarvek.h) over the build run, the index
// reader and the data-file reader. No exception leaves it: memory that
// cannot be had becomes TARVEK_E_NOMEM.
#include "tarvek/tarvek.h"

#include "index/build_index.h"
#include "index/data_file.h"
#include "index/data_reader.h"
#include "index/index_check.h"
#include "index/index_reader.h"
#include "index/key_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#ifndef TARVEK_VERSION
#error "TARVEK_VERSION is set by the build"
#endif

// What a handle keeps between calls. The C functions return pointers into these strings, so such a
// pointer holds only until a later call changes the string or the handle is closed.
struct tarvek_index {
    std::string data_name;
    std::string index_name;
    std::size_t line_size = TARVEK_DEFAULT_LINE_SIZE;
    DataFile data;
    int data_status = TARVEK_OK; // why `data` is not open
    std::string data_cause;
    IndexReader reader;
    int read_status = TARVEK_OK; // an error in reading the index, returned again
    // -1 until a record has been handed out since the index was opened or rewound.
    std::int64_t previous_offset = -1;
    std::string key; // the key of the last record handed out
    std::string error_file;
    std::string error_cause;
    std::string message;
    std::string difference;
};

namespace {

// Returns `status` unchanged, so that a caller can record the error and leave in one statement.
// With the file "a.idx" and the cause "cannot be read" the message is "a.idx: cannot be read";
// with no file it is the cause alone.
int fail(tarvek_index* h, int status, const std::string& file, const std::string& cause) {
    h->error_file = file;
    h->error_cause = cause;
    h->message = file.empty() ? cause : file + ": " + cause;
    return status;
}

// Runs `body`, turning an exception (memory for a string) into TARVEK_E_NOMEM.
template <typename Body> int guarded(tarvek_index* h, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        if (h != nullptr) {
            // Clearing needs no memory, so nothing can throw again inside this noexcept function.
            // It also drops what `fail` may have set only in part.
            h->error_file.clear();
            h->error_cause.clear();
            h->message.clear();
        }
        return TARVEK_E_NOMEM;
    }
}

// The line size that `line_size` asks for, or 0 when it is out of range.
std::size_t line_size_of(int line_size) {
    // Zero asks for the default, which leaves 0 free as the return value for a size that is
    // refused.
    if (line_size == 0)
        return TARVEK_DEFAULT_LINE_SIZE;
    // Tested before the cast, which would turn a negative size into a huge one.
    if (line_size < 0 || line_size > TARVEK_MAX_LINE_SIZE)
        return 0;
    return static_cast<std::size_t>(line_size);
}

// An error of the index reader: the file's name, then ": " and the cause.
int fail_reading(tarvek_index* h) {
    const IndexReader& r = h->reader;
    std::string cause = r.error;
    // `fail` puts the name in front again, so it is taken off here; otherwise the message would
    // name the file twice. For the name "a.idx" that is 5 + 2 = 7 characters. An error without
    // this prefix is kept whole.
    if (cause.compare(0, r.name.size() + 2, r.name + ": ") == 0)
        cause.erase(0, r.name.size() + 2);
    int status = TARVEK_E_FORMAT;
    // Only the text tells a lack of memory from a file that cannot be read, so the comparison has
    // to match the reader's wording. Every other fault counts as a file that is not an index.
    if (r.fault == IndexFault::cannot_open)
        status = cause == "out of memory" ? TARVEK_E_NOMEM : TARVEK_E_READ;
    // Kept so that `tarvek_next` returns the same status again instead of reading on after the
    // error; a rewind clears it.
    h->read_status = status;
    return fail(h, status, r.name, cause);
}

// Opens the index file and reads its first byte; the reader then owns the file.
int open_reader_of(tarvek_index* h) {
    std::FILE* file = std::fopen(h->index_name.c_str(), "rb");
    if (file == nullptr)
        return fail(h, TARVEK_E_OPEN, h->index_name, std::strerror(errno));
    // A size of -1 stands for a data file that is not open.
    std::int64_t data_size = h->data.file != nullptr ? h->data.size : -1;
    h->previous_offset = -1;
    // Reset before the stream is opened, since `fail_reading` sets `read_status` when that fails
    // and a later reset would wipe it out.
    h->read_status = TARVEK_OK;
    if (!open_index_stream(h->reader, file, h->index_name.c_str(), data_size))
        return fail_reading(h);
    return TARVEK_OK;
}

// Opens the data file; where it cannot be, records why for the functions
// that need it.
void open_data(tarvek_index* h) {
    // Nothing is reported here: whether a missing data file is an error depends on the flags of
    // `tarvek_open`. On success `data_status` keeps its initial TARVEK_OK.
    switch (open_data_file(h->data_name.c_str(), h->data)) {
    case DataOpenStatus::ok:
        break;
    case DataOpenStatus::cannot_open:
        h->data_status = TARVEK_E_OPEN;
        h->data_cause = std::strerror(errno);
        break;
    case DataOpenStatus::not_regular:
        h->data_status = TARVEK_E_NOT_FILE;
        h->data_cause = open_failure_text(DataOpenStatus::not_regular);
        break;
    }
}

// What keeps the data file from use, for the functions that need it.
int data_missing(tarvek_index* h) {
    return fail(h, h->data_status, h->data_name, h->data_cause);
}

// Folds only the ASCII letters, whatever the locale: 'K' becomes 'k', while bytes from 128 up must
// be equal as they stand.
bool equal_ignoring_case(const char* a, const char* b, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The length test comes first, so the comparison never reads past the record's key. With the
// prefix flag "ab" matches "abc", without it only a key of two bytes; an empty key with the flag
// matches every record.
bool key_matches(const tarvek_record& record, const char* key, std::size_t length, unsigned match) {
    bool prefix = (match & TARVEK_MATCH_PREFIX) != 0;
    if (prefix ? record.key_length < length : record.key_length != length)
        return false;
    if ((match & TARVEK_MATCH_IGNORE_CASE) != 0)
        return equal_ignoring_case(record.key, key, length);
    return std::memcmp(record.key, key, length) == 0;
}

// Hands the data lines of the entry at `offset` to `out`, as the reader
// gives them; the entry ends with a LF also where the data's last line has
// none.
int read_entry(tarvek_index* h, std::int64_t offset, tarvek_text_fn out, void* context) {
    if (!seek_data_file(h->data.file, offset))
        return fail(h, TARVEK_E_READ, h->data_name, "cannot be read");
    DataReader reader;
    if (!open_reader(reader, h->data.file, h->line_size)) {
        close_reader(reader);
        return fail(h, TARVEK_E_NOMEM, "", "out of memory");
    }
    // The stream was moved without the reader, which has to be told where in the file its buffer
    // begins.
    reader.buffer_offset = offset;
    bool stopped = false;
    bool line_open = false; // the last piece handed out had no line end
    // Returning false ends the scan. A key line does so because the next entry's keys begin there,
    // and it leaves `stopped` false, which later tells this normal end from a refusal by `out`.
    auto hand_out = [&](const Piece& piece) {
        LineKind kind = classify_line(piece.text, piece.length);
        if (kind == LineKind::key)
            return false;
        if (kind == LineKind::ignored)
            return true;
        // A LF line end goes out with its line; a CR LF one as a LF after it.
        bool lf_follows = piece.has_line_end && piece.text[piece.length] == '\n';
        // The LF lies in the buffer right behind the piece, so one more byte takes it along: "ab"
        // with a LF goes out as one call of 3 bytes, with CR LF as a call of 2 and a call of 1.
        stopped = out(context, piece.text, piece.length + (lf_follows ? 1 : 0)) != 0;
        if (!stopped && piece.has_line_end && !lf_follows)
            stopped = out(context, "\n", 1) != 0;
        // Set anew by each data piece, so after the scan it speaks of the last one handed out;
        // ignored lines leave it alone.
        line_open = !piece.has_line_end;
        return !stopped;
    };
    ReadStatus status = scan_pieces(reader, hand_out);
    // Closed before the result is looked at, so that none of the returns below has to do it.
    close_reader(reader);
    if (status == ReadStatus::error)
        return fail(h, TARVEK_E_READ, h->data_name, "cannot be read");
    if (stopped)
        return TARVEK_STOPPED;
    if (line_open && out(context, "\n", 1) != 0)
        return TARVEK_STOPPED;
    return TARVEK_OK;
}

// Collects an entry into the caller's buffer.
struct EntryBuffer {
    char* bytes;
    // The bytes that text may fill; `tarvek_entry_copy` has already taken off the one for the
    // final NUL.
    std::size_t size;
    // The length of the whole entry so far, which may exceed `size`.
    std::size_t length;
};

// Goes on counting once the buffer is full and never asks to stop, so that the full length is
// known at the end. With a `size` of 4, "abc" is copied whole, of "de" only the "d", and `length`
// becomes 5. With a `size` of 0, `bytes` is not touched and may be null.
int copy_to_buffer(void* context, const char* text, std::size_t length) {
    auto& b = *static_cast<EntryBuffer*>(context);
    if (b.length < b.size) {
        std::size_t room = b.size - b.length;
        std::memcpy(b.bytes + b.length, text, length < room ? length : room);
    }
    b.length += length;
    return 0;
}

// Several failures share a status: a data file not found and an index that cannot be created both
// give TARVEK_E_OPEN, so the status alone does not say which file it was.
int status_of_build(BuildFailure failure) {
    switch (failure) {
    case BuildFailure::none:
        return TARVEK_OK;
    case BuildFailure::data_not_found:
    case BuildFailure::cannot_create:
        return TARVEK_E_OPEN;
    case BuildFailure::data_not_regular:
        return TARVEK_E_NOT_FILE;
    case BuildFailure::read_error:
        return TARVEK_E_READ;
    case BuildFailure::too_large:
        return TARVEK_E_TOO_LARGE;
    case BuildFailure::write_error:
    case BuildFailure::replace_error:
        return TARVEK_E_WRITE;
    case BuildFailure::out_of_memory:
        break;
    }
    return TARVEK_E_NOMEM;
}

// Carries the caller's function and context through the single context pointer that the build
// passes to its sink.
struct MessageTarget {
    tarvek_message_fn message;
    void* context;
};

// The kind goes out as a plain number, so the values of MessageKind are part of what callers see.
// Without a message function the text is dropped.
void hand_message(void* context, MessageKind kind, const char* text, std::size_t length) {
    auto& target = *static_cast<MessageTarget*>(context);
    if (target.message != nullptr)
        target.message(target.context, static_cast<int>(kind), text, length);
}

// What a failed check names: the data file, the index, or neither.
int fail_check(tarvek_index* h, const std::string& error) {
    // The error comes as one text, so its prefix has to tell which file it is about; the data file
    // is tried first. For the index, "cannot be read" and "cannot be opened" give TARVEK_E_READ
    // and any other cause TARVEK_E_FORMAT.
    for (const std::string* name : {&h->data_name, &h->index_name}) {
        if (error.compare(0, name->size() + 2, *name + ": ") != 0)
            continue;
        std::string cause = error.substr(name->size() + 2);
        int status = TARVEK_E_FORMAT;
        if (name == &h->data_name)
            status =
                cause.find("too large") != std::string::npos ? TARVEK_E_TOO_LARGE : TARVEK_E_READ;
        else if (cause == "cannot be read" || cause == "cannot be opened")
            status = TARVEK_E_READ;
        return fail(h, status, *name, cause);
    }
    // A text that begins with neither name is taken for a lack of memory and kept whole as the
    // cause.
    return fail(h, TARVEK_E_NOMEM, "", error);
}

#ifdef _WIN32
bool modified_at(const std::string& name, long long& seconds, long long& nanoseconds) {
    struct _stat64 status;
    if (_stat64(name.c_str(), &status) != 0)
        return false;
    seconds = status.st_mtime;
    // Only whole seconds are available here, so two files changed within the same second count as
    // equally old.
    nanoseconds = 0;
    return true;
}
#else
bool modified_at(const std::string& name, long long& seconds, long long& nanoseconds) {
    struct stat status;
    if (stat(name.c_str(), &status) != 0)
        return false;
    seconds = status.st_mtim.tv_sec;
    nanoseconds = status.st_mtim.tv_nsec;
    return true;
}
#endif

} // namespace

extern "C" {

const char* tarvek_version(void) {
    return TARVEK_VERSION;
}

// The texts are literals: they need no freeing and outlive every handle. An unknown number gets a
// text too, never null.
const char* tarvek_status_text(int status) {
    switch (status) {
    case TARVEK_OK:
        return "done";
    case TARVEK_END:
        return "no record is left";
    case TARVEK_NOT_FOUND:
        return "no record has the key";
    case TARVEK_DIFFERENT:
        return "the index is not current";
    case TARVEK_STOPPED:
        return "stopped by the caller";
    case TARVEK_TRUNCATED:
        return "the entry did not fit";
    case TARVEK_E_ARGUMENT:
        return "invalid argument";
    case TARVEK_E_NOMEM:
        return "out of memory";
    case TARVEK_E_OPEN:
        return "a file cannot be opened";
    case TARVEK_E_NOT_FILE:
        return "the data file is not a regular file";
    case TARVEK_E_READ:
        return "a file cannot be read";
    case TARVEK_E_WRITE:
        return "the index cannot be written";
    case TARVEK_E_TOO_LARGE:
        return "the data file is too large to index";
    case TARVEK_E_FORMAT:
        return "the file is not an index";
    case TARVEK_E_STALE:
        return "the index is stale";
    default:
        return "unknown status";
    }
}

// There is no handle to keep an error in, so a failure shows only in the status and in what the
// build sends to `message`.
int tarvek_build(const char* data_name, const char* index_name, int line_size,
                 tarvek_message_fn message, void* context, tarvek_counts* counts) {
    std::size_t size = line_size_of(line_size);
    if (data_name == nullptr || index_name == nullptr || size == 0)
        return TARVEK_E_ARGUMENT;
    return guarded(nullptr, [&]() -> int {
        MessageTarget target{message, context};
        BuildSettings settings;
        settings.message_sink = hand_message;
        // Points to a local object, which lives until `build_index` has returned.
        settings.message_context = &target;
        BuildReport report;
        build_index(data_name, index_name, static_cast<int>(size), settings, &report);
        // Filled in after a failed build too; left untouched where the arguments are refused or an
        // exception ends the build.
        if (counts != nullptr) {
            counts->lines_read = report.counts.lines_read;
            counts->keys_written = report.counts.keys_written;
            counts->entries_written = report.counts.entries_written;
        }
        return status_of_build(report.failure);
    });
}

// The handle is given out before anything else can fail, so that the caller can read the message
// of a failed open. It must therefore be closed after a failure as well, unless `*index` is null.
int tarvek_open(tarvek_index** index, const char* data_name, const char* index_name, int line_size,
                unsigned flags) {
    if (index == nullptr)
        return TARVEK_E_ARGUMENT;
    *index = nullptr;
    tarvek_index* h = nullptr;
    try {
        h = new tarvek_index;
    } catch (...) {
        return TARVEK_E_NOMEM;
    }
    *index = h;
    return guarded(h, [&]() -> int {
        std::size_t size = line_size_of(line_size);
        if (data_name == nullptr || index_name == nullptr)
            return fail(h, TARVEK_E_ARGUMENT, "", "no file name given");
        if (size == 0)
            return fail(h, TARVEK_E_ARGUMENT, "", "invalid line size " + std::to_string(line_size));
        h->data_name = data_name;
        h->index_name = index_name;
        h->line_size = size;
        open_data(h);
        // With TARVEK_DATA_OPTIONAL the index is opened all the same; the recorded reason comes
        // back from the functions that need the data.
        if (h->data_status != TARVEK_OK && (flags & TARVEK_DATA_OPTIONAL) == 0)
            return data_missing(h);
        return open_reader_of(h);
    });
}

void tarvek_close(tarvek_index* index) {
    if (index == nullptr)
        return;
    close_index(index->reader);
    if (index->data.file != nullptr)
        std::fclose(index->data.file);
    delete index;
}

// Successful calls do not clear the text, so it has a meaning only right after a call that failed.
const char* tarvek_message(const tarvek_index* index) {
    return index != nullptr ? index->message.c_str() : "";
}

const char* tarvek_error_file(const tarvek_index* index) {
    return index != nullptr ? index->error_file.c_str() : "";
}

const char* tarvek_error_cause(const tarvek_index* index) {
    return index != nullptr ? index->error_cause.c_str() : "";
}

// Looks the files up by name, not through the open streams. It returns 0 also where either cannot
// be looked up, so 0 does not prove that the index is current.
int tarvek_data_is_newer(const tarvek_index* index) {
    if (index == nullptr)
        return 0;
    long long data_seconds, data_nanoseconds, index_seconds, index_nanoseconds;
    if (!modified_at(index->data_name, data_seconds, data_nanoseconds) ||
        !modified_at(index->index_name, index_seconds, index_nanoseconds))
        return 0;
    // The nanoseconds count only within the same second: data at 100 s and 5 ns is newer than an
    // index at 99 s and 900 ns.
    if (data_seconds != index_seconds)
        return data_seconds > index_seconds ? 1 : 0;
    return data_nanoseconds > index_nanoseconds ? 1 : 0;
}

int tarvek_next(tarvek_index* index, tarvek_record* record) {
    if (index == nullptr || record == nullptr)
        return TARVEK_E_ARGUMENT;
    return guarded(index, [&]() -> int {
        if (index->read_status != TARVEK_OK)
            return index->read_status;
        if (index->reader.file == nullptr)
            return fail(index, TARVEK_E_ARGUMENT, index->index_name, "the index is not open");
        IndexRecord found;
        switch (next_index_record(index->reader, found)) {
        case IndexRead::record:
            break;
        case IndexRead::end:
            return TARVEK_END;
        case IndexRead::error:
            return fail_reading(index);
        }
        // Copied before any field of `record` is set, so a lack of memory leaves the record as it
        // was. The next record read overwrites this string, so a caller that keeps a key has to
        // copy it.
        index->key.assign(found.key, found.key_length);
        record->number = found.number;
        record->position = found.position;
        record->data_offset = found.data_offset;
        // Taken before it is moved on below: records at the offsets 40, 40 and 90 get -1, 40 and
        // 40.
        record->previous_offset = index->previous_offset;
        record->key = index->key.c_str();
        record->key_length = found.key_length;
        index->previous_offset = found.data_offset;
        return TARVEK_OK;
    });
}

int tarvek_rewind(tarvek_index* index) {
    if (index == nullptr)
        return TARVEK_E_ARGUMENT;
    return guarded(index, [&]() -> int {
        std::FILE* file = index->reader.file;
        if (file == nullptr)
            return fail(index, TARVEK_E_ARGUMENT, index->index_name, "the index is not open");
        // Taken out of the reader first, since `close_index` would otherwise close the file that
        // is to be read again.
        index->reader.file = nullptr;
        close_index(index->reader);
        if (std::fseek(file, 0, SEEK_SET) != 0) {
            // The reader no longer owns the file, so it is closed here; `read_status` then makes
            // later reads fail with the same status.
            std::fclose(file);
            index->read_status = TARVEK_E_READ;
            return fail(index, TARVEK_E_READ, index->index_name, std::strerror(errno));
        }
        std::int64_t data_size = index->data.file != nullptr ? index->data.size : -1;
        index->previous_offset = -1;
        index->read_status = TARVEK_OK;
        if (!open_index_stream(index->reader, file, index->index_name.c_str(), data_size))
            return fail_reading(index);
        return TARVEK_OK;
    });
}

// Searches on from the record after the last one read, not from the start. Calling it again finds
// the next match, and `tarvek_rewind` is needed to search the whole index.
int tarvek_find(tarvek_index* index, const char* key, size_t length, unsigned match,
                tarvek_record* record) {
    if (index == nullptr || record == nullptr || (key == nullptr && length > 0))
        return TARVEK_E_ARGUMENT;
    int status;
    // Each record passed over is written to `record` too, so after TARVEK_NOT_FOUND it may hold
    // one that does not match.
    while ((status = tarvek_next(index, record)) == TARVEK_OK) {
        if (key_matches(*record, key, length, match))
            return TARVEK_OK;
    }
    return status == TARVEK_END ? TARVEK_NOT_FOUND : status;
}

// Of the record only `data_offset` is used, so a kept copy still serves after the key it points to
// has been overwritten.
int tarvek_entry(tarvek_index* index, const tarvek_record* record, unsigned flags,
                 tarvek_text_fn out, void* context) {
    (void)flags;
    if (index == nullptr || record == nullptr || out == nullptr)
        return TARVEK_E_ARGUMENT;
    return guarded(index, [&]() -> int {
        if (index->data.file == nullptr)
            return data_missing(index);
        return read_entry(index, record->data_offset, out, context);
    });
}

int tarvek_entry_copy(tarvek_index* index, const tarvek_record* record, unsigned flags,
                      char* buffer, size_t size, size_t* length) {
    if (buffer == nullptr && size > 0)
        return TARVEK_E_ARGUMENT;
    // One byte is set aside for the NUL; a `size` of 0 must not be lowered, as it would wrap
    // around to a huge one.
    EntryBuffer entry{buffer, size > 0 ? size - 1 : 0, 0};
    int status = tarvek_entry(index, record, flags, copy_to_buffer, &entry);
    // Written after a failure too, so the buffer holds a string whatever the status. For a buffer
    // of 5 and an entry of 7 bytes, 4 are copied, the NUL goes to index 4, and the call gives a
    // length of 7 and TARVEK_TRUNCATED.
    if (size > 0)
        buffer[entry.length < entry.size ? entry.length : entry.size] = '\0';
    // Does not count the NUL: a buffer of this length plus one holds the entry.
    if (length != nullptr)
        *length = entry.length;
    if (status == TARVEK_OK && entry.length > entry.size)
        return TARVEK_TRUNCATED;
    return status;
}

int tarvek_check(tarvek_index* index) {
    if (index == nullptr)
        return TARVEK_E_ARGUMENT;
    return guarded(index, [&]() -> int {
        // Cleared first, so that a check that fails or finds no difference does not leave the text
        // of an earlier one.
        index->difference.clear();
        if (index->data.file == nullptr)
            return data_missing(index);
        std::string difference;
        LookError error;
        // Works from the file names, so the place reached in the handle's own index reader does
        // not move.
        switch (check_index(index->data_name.c_str(), index->index_name.c_str(), index->line_size,
                            difference, error)) {
        case CheckResult::equal:
            return TARVEK_OK;
        case CheckResult::different:
            index->difference = difference;
            return TARVEK_DIFFERENT;
        case CheckResult::error:
            break;
        }
        return fail_check(index, error.message);
    });
}

const char* tarvek_difference(const tarvek_index* index) {
    return index != nullptr ? index->difference.c_str() : "";
}

} // extern "C"
