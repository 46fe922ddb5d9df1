// The public C interface (tarvek/tarvek.h) over the build run, the index
// reader, the lookups and the check. No exception leaves it: memory that
// cannot be had becomes TARVEK_E_NOMEM.
#include "tarvek/tarvek.h"

#include "data/data_file.h"
#include "index/build_index.h"
#include "look/data_entry.h"
#include "look/index_check.h"
#include "look/index_reader.h"
#include "look/key_match.h"
#include "look/key_set.h"
#include "look/look_error.h"
#include "look/lookup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace tarvek::detail;

#ifndef TARVEK_VERSION
#error "TARVEK_VERSION is set by the build"
#endif

// A handle joins a data file with a single forward read position in its index; reading the next
// record and searching for a key both move that position, and a rewind puts it back to the start.
// Calls check their arguments first and then run their work in a wrapper that turns exceptions
// into a status. Failures pass through a few helpers that store the file, the cause and the joined
// message in the handle and translate internal failure codes into public ones. An error in reading
// the index stays in force until a rewind, while a failed entry read or check leaves the position
// usable.
struct tarvek_index {
    std::string index_name;
    std::size_t line_size = TARVEK_DEFAULT_LINE_SIZE;
    Lookup lookup;               // the data file, the index and the entry reader
    bool data_open = false;      // without it, entries cannot be read
    LookError data_error;        // why the data file is not open
    bool index_open = false;     // tarvek_open got as far as the index's first byte
    // Set by fail_reading and by a failed seek in tarvek_rewind. While it is not TARVEK_OK, the
    // reading calls return it without touching the index, and only tarvek_rewind resets it.
    int read_status = TARVEK_OK; // an error in reading the index, returned again
    IndexRecord found;           // the record read last
    std::string key;             // a copy of a matched record's key, with a NUL
    std::string error_file;
    std::string error_cause;
    std::string message;
    // Filled by tarvek_check when the index differs, and emptied at the start of each check.
    std::string difference;
};

namespace {

// With file "a.idx" and cause "the index is not open", the message becomes "a.idx: the index is
// not open"; with an empty file it is the cause alone. The string copies can throw, so callers
// must run inside guarded.
int fail(tarvek_index* h, int status, const std::string& file, const std::string& cause) {
    h->error_file = file;
    h->error_cause = cause;
    h->message = file.empty() ? cause : file + ": " + cause;
    return status;
}

int status_of(const LookError& error) {
    switch (error.failure) {
    case LookFailure::none:
        return TARVEK_OK;
    case LookFailure::cannot_open_data:
    case LookFailure::cannot_open_index:
        return TARVEK_E_OPEN;
    case LookFailure::data_not_regular:
        return TARVEK_E_NOT_FILE;
    case LookFailure::cannot_read_data:
        return TARVEK_E_READ;
    case LookFailure::data_too_large:
        return TARVEK_E_TOO_LARGE;
    case LookFailure::bad_index:
        // Only a failed read of the index comes with the system's reason.
        return error.system_error != 0 ? TARVEK_E_READ : TARVEK_E_FORMAT;
    case LookFailure::stale_record:
        return TARVEK_E_STALE;
    // The sink given to write_entry fails only when the caller's callback asks to stop, so this is
    // reported as a stop and not as an error.
    case LookFailure::cannot_write:
        return TARVEK_STOPPED;
    case LookFailure::out_of_memory:
        break;
    }
    return TARVEK_E_NOMEM;
}

// A failure as the lookups describe it: its message is "FILE: cause".
int fail_with(tarvek_index* h, const LookError& error) {
    std::string cause = error.message;
    // The prefix is the file name plus two characters for ": ". For file "a.txt" the first 7
    // characters go, because fail puts the name in front again and the message would otherwise
    // carry it twice.
    if (!error.file.empty() && cause.compare(0, error.file.size() + 2, error.file + ": ") == 0)
        cause.erase(0, error.file.size() + 2);
    return fail(h, status_of(error), error.file, cause);
}

int fail_reading(tarvek_index* h) {
    LookError error;
    set_index_error(error, h->lookup.index);
    // The status is stored only once the strings are built. If building them throws, read_status
    // keeps its old value and guarded returns TARVEK_E_NOMEM for this call.
    h->read_status = fail_with(h, error);
    return h->read_status;
}

// Runs `body`, turning an exception (memory for a string) into TARVEK_E_NOMEM.
template <typename Body> int guarded(tarvek_index* h, Body body) noexcept {
    // The handler only clears strings, which needs no memory, so nothing can throw again inside
    // this noexcept function. After such a failure the handle's message is empty; callers without
    // a handle pass null.
    try {
        return body();
    } catch (...) {
        if (h != nullptr) {
            h->error_file.clear();
            h->error_cause.clear();
            h->message.clear();
        }
        return TARVEK_E_NOMEM;
    }
}

// The line size that `line_size` asks for, or 0 when it is out of range.
std::size_t line_size_of(int line_size) {
    // Zero has two meanings here: as an argument it asks for the default, as a result it means out
    // of range. tarvek_build and tarvek_open must test the result before they use it.
    if (line_size == 0)
        return TARVEK_DEFAULT_LINE_SIZE;
    if (line_size < 0 || line_size > TARVEK_MAX_LINE_SIZE)
        return 0;
    return static_cast<std::size_t>(line_size);
}

// Bits other than these two are ignored. The values fill MatchRule by position, so the order of
// its fields matters here.
MatchRule rule_of(unsigned match) {
    return MatchRule{(match & TARVEK_MATCH_IGNORE_CASE) != 0, (match & TARVEK_MATCH_PREFIX) != 0};
}

// Opens the data file, or keeps why it cannot be opened.
void open_data(tarvek_index* h) {
    Lookup& l = h->lookup;
    // Cleared so that a value left by some earlier call is not reported as the reason. If the open
    // fails and errno is still 0, ENOENT is used instead.
    errno = 0;
    switch (open_data_file(l.data_name.c_str(), l.data)) {
    case DataOpenStatus::ok:
        h->data_open = true;
        return;
    case DataOpenStatus::cannot_open:
        set_system_error(h->data_error, LookFailure::cannot_open_data, l.data_name,
                         errno != 0 ? errno : ENOENT);
        return;
    case DataOpenStatus::not_regular:
        set_error(h->data_error, LookFailure::data_not_regular, l.data_name,
                  l.data_name + ": " + open_failure_text(DataOpenStatus::not_regular));
        return;
    }
}

// The data file comes first because its size may be needed to open the index. With
// TARVEK_DATA_OPTIONAL a failure here is not returned, but data_error keeps it for a later attempt
// to read an entry.
int open_handle(tarvek_index* h, unsigned flags) {
    open_data(h);
    if (!h->data_open && (flags & TARVEK_DATA_OPTIONAL) == 0)
        return fail_with(h, h->data_error);
    Lookup& l = h->lookup;
    bool check_offsets = h->data_open && (flags & TARVEK_CHECK_OFFSETS) != 0;
    // The size is passed only when the data file is open and the caller asked for the offset
    // check; otherwise -1 takes its place.
    if (!open_index(l.index, h->index_name.c_str(), check_offsets ? l.data.size : -1))
        return fail_reading(h);
    // hand_out relies on this for records that come straight from the reader, so it must be set
    // before the first record is read.
    l.index.terminate_keys = true;
    h->index_open = true;
    if (h->data_open && !open_entry_reader(l.entries, l.data.file, l.data.size, h->line_size))
        return fail(h, TARVEK_E_NOMEM, "", "out of memory");
    return TARVEK_OK;
}

// Copies `found` into `record`. The index reader ends the keys it hands out
// with a NUL; any other key is copied into the handle's, to end with one.
void hand_out(tarvek_index* h, const IndexRecord& found, tarvek_record& record,
              bool terminated = true) {
    record.number = found.number;
    record.position = found.position;
    record.data_offset = found.data_offset;
    record.previous_offset = found.previous_offset;
    record.key = found.key;
    record.key_length = found.key_length;
    if (!terminated) {
        // The copy lives in the handle and the next such record overwrites it. A callback that
        // wants to keep the key must copy it before it returns.
        h->key.assign(found.key, found.key_length);
        record.key = h->key.c_str();
    }
}

// The key pointer is taken over, not copied, so the key in the caller's record must still be valid
// while the entry is read.
IndexRecord record_of(const tarvek_record& record) {
    IndexRecord found;
    found.number = record.number;
    found.position = record.position;
    found.data_offset = record.data_offset;
    found.previous_offset = record.previous_offset;
    found.key = record.key;
    found.key_length = record.key_length;
    return found;
}

// The next record of the index; an error stays.
int step(tarvek_index* h, IndexRecord& found) {
    // Tested before index_open because a failed seek in tarvek_rewind sets both: the caller then
    // keeps getting the read error and not "the index is not open".
    if (h->read_status != TARVEK_OK)
        return h->read_status;
    if (!h->index_open)
        return fail(h, TARVEK_E_ARGUMENT, h->index_name, "the index is not open");
    switch (next_index_record(h->lookup.index, found)) {
    case IndexRead::record:
        return TARVEK_OK;
    case IndexRead::end:
        return TARVEK_END;
    case IndexRead::error:
        break;
    }
    return fail_reading(h);
}

struct TextTarget {
    tarvek_text_fn out;
    void* context;
};

// Translates between two conventions: the public callback returns 0 to go on, while the internal
// sink returns true to go on.
bool hand_text(void* context, const char* bytes, std::size_t count) {
    auto& target = *static_cast<TextTarget*>(context);
    return target.out(target.context, bytes, count) == 0;
}

// Confirms `record` and, with `out`, hands its entry out.
int read_entry_of(tarvek_index* h, const tarvek_record* record, bool key_line, tarvek_text_fn out,
                  void* context) {
    if (!h->data_open)
        return fail_with(h, h->data_error);
    TextTarget target{out, context};
    LookError error;
    if (write_entry(h->lookup, record_of(*record), key_line, out != nullptr ? hand_text : nullptr,
                    &target, error))
        return TARVEK_OK;
    // Handled before fail_with, so a stop by the caller leaves the handle's last error texts as
    // they were.
    if (error.failure == LookFailure::cannot_write)
        return TARVEK_STOPPED;
    return fail_with(h, error);
}

// Collects an entry into the caller's buffer.
struct EntryBuffer {
    char* bytes;
    // Bytes available for text, one less than the caller's size, which leaves a place for the NUL.
    std::size_t room;
    // Counts the whole entry, including what did not fit, so it can grow beyond room.
    std::size_t length;
};

int copy_to_buffer(void* context, const char* text, std::size_t length) {
    auto& b = *static_cast<EntryBuffer*>(context);
    // With room 9 and length 6, a piece of 5 bytes has 3 left: 3 are copied and length becomes 11.
    // Later pieces are only counted. The test also keeps the unsigned subtraction from wrapping,
    // and keeps memcpy away from a null buffer when room is 0.
    if (b.length < b.room) {
        std::size_t left = b.room - b.length;
        std::memcpy(b.bytes + b.length, text, length < left ? length : left);
    }
    b.length += length;
    // Returning 0 even when the buffer is full lets the entry run to its end, which gives the
    // caller the full length.
    return 0;
}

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
    // Leaves the switch for the shared return below, where a value outside the enumeration would
    // also end up.
    case BuildFailure::out_of_memory:
        break;
    }
    return TARVEK_E_NOMEM;
}

struct MessageTarget {
    tarvek_message_fn message;
    void* context;
};

void hand_message(void* context, MessageKind kind, const char* text, std::size_t length) {
    auto& target = *static_cast<MessageTarget*>(context);
    // A build without a message callback is allowed; its messages are dropped. The kind crosses
    // the interface as a plain number, so the numbering of MessageKind is visible to callers.
    if (target.message != nullptr)
        target.message(target.context, static_cast<int>(kind), text, length);
}

// Answers the queries of tarvek_find_many, in their order, from the matches.
int answer_queries(tarvek_index* h, const std::vector<QueryCheck>& checks,
                   const std::vector<std::uint32_t>& group_of, const MatchList& list,
                   tarvek_match_fn on_match, void* context) {
    int status = TARVEK_OK;
    std::size_t next_possible = 0;
    tarvek_record record;
    for (std::size_t q = 0; q < checks.size(); ++q) {
        std::size_t first = 0, end = 0;
        if (checks[q].fault == QueryFault::none) {
            // group_of has entries only for queries without a fault, so its index advances
            // separately from q. If the second of three queries is faulty, queries 0 and 2 use
            // group_of[0] and group_of[1].
            std::uint32_t group = group_of[next_possible++];
            // The matches of a group run from its start up to the start of the next one. With
            // starts 0, 2, 2, group 0 owns matches 0 and 1 and group 1 owns none.
            first = list.group_start[group];
            end = list.group_start[group + 1];
        }
        if (first == end) {
            // A faulty query and one without matches are answered alike, with a null record. One
            // such query makes the final status TARVEK_NOT_FOUND, even if all the others matched.
            status = TARVEK_NOT_FOUND;
            if (on_match(context, q, nullptr) != 0)
                return TARVEK_STOPPED;
            continue;
        }
        for (std::size_t m = first; m < end; ++m) {
            // The false makes hand_out copy the key, since a key from the match list is not taken
            // to end with a NUL.
            hand_out(h, match_record(list, list.matches[m]), record, false);
            if (on_match(context, q, &record) != 0)
                return TARVEK_STOPPED;
        }
    }
    return status;
}

} // namespace

extern "C" {

const char* tarvek_version(void) {
    return TARVEK_VERSION;
}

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
    // Keeps the result non-null for numbers that are not statuses.
    default:
        return "unknown status";
    }
}

int tarvek_build(const char* data_name, const char* index_name, int line_size,
                 tarvek_message_fn message, void* context, tarvek_counts* counts,
                 const tarvek_temp_hooks* temp) {
    std::size_t size = line_size_of(line_size);
    if (data_name == nullptr || index_name == nullptr || size == 0)
        return TARVEK_E_ARGUMENT;
    // There is no handle to hold an error text, so a failed build is described only by the
    // returned status and by what the message callback receives.
    return guarded(nullptr, [&]() -> int {
        MessageTarget target{message, context};
        BuildSettings settings;
        settings.message_sink = hand_message;
        settings.message_context = &target;
        if (temp != nullptr) {
            settings.temp_file_hooks.hold = temp->hold;
            settings.temp_file_hooks.release = temp->release;
            settings.temp_file_hooks.context = temp->context;
        }
        BuildReport report;
        build_index(data_name, index_name, static_cast<int>(size), settings, &report);
        // Filled from the report even if the build failed, so the counts alone do not show
        // success. They stay untouched when an exception ends the build.
        if (counts != nullptr) {
            counts->lines_read = report.counts.lines_read;
            counts->keys_written = report.counts.keys_written;
            counts->entries_written = report.counts.entries_written;
        }
        return status_of_build(report.failure);
    });
}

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
    // From here on the caller owns the handle, even if opening fails: it stays in *index so that
    // the error texts can be read, and it must still be passed to tarvek_close.
    return guarded(h, [&]() -> int {
        std::size_t size = line_size_of(line_size);
        if (data_name == nullptr || index_name == nullptr)
            return fail(h, TARVEK_E_ARGUMENT, "", "no file name given");
        // Both names are stored before any file is opened, because tarvek_check works from the
        // names and can be called on a handle whose files did not open.
        h->lookup.data_name = data_name;
        h->index_name = index_name;
        if (size == 0)
            return fail(h, TARVEK_E_ARGUMENT, "", "invalid line size " + std::to_string(line_size));
        h->line_size = size;
        return open_handle(h, flags);
    });
}

// Also ends the life of every string obtained from the handle, such as its message and difference
// texts.
void tarvek_close(tarvek_index* index) {
    if (index == nullptr)
        return;
    close_lookup(index->lookup);
    delete index;
}

// The pointer leads into the handle's own string and can become invalid at the next failure or at
// the close. A successful call does not clear the text, so it means something only after a failed
// one.
const char* tarvek_message(const tarvek_index* index) {
    return index != nullptr ? index->message.c_str() : "";
}

const char* tarvek_error_file(const tarvek_index* index) {
    return index != nullptr ? index->error_file.c_str() : "";
}

const char* tarvek_error_cause(const tarvek_index* index) {
    return index != nullptr ? index->error_cause.c_str() : "";
}

int tarvek_data_is_newer(const tarvek_index* index) {
    // A result of 0 covers both "not newer" and "cannot be compared", the latter when either file
    // is not open.
    if (index == nullptr || !index->data_open || !index->index_open)
        return 0;
    return data_newer_than_index(index->lookup) ? 1 : 0;
}

int tarvek_next(tarvek_index* index, tarvek_record* record) {
    if (index == nullptr || record == nullptr)
        return TARVEK_E_ARGUMENT;
    // The path of every record, kept short: a listing takes it millions of
    // times. Only a failure builds strings.
    IndexRead read = IndexRead::error;
    // If this test fails, read keeps its initial value of error and control reaches the slow path
    // at the end, which finds out the reason.
    if (index->read_status == TARVEK_OK && index->index_open) {
        try {
            read = next_index_record(index->lookup.index, index->found);
        } catch (...) {
            return TARVEK_E_NOMEM;
        }
    }
    if (read == IndexRead::record) {
        // With the default argument this only copies fields and allocates nothing, so it can stay
        // outside the try block.
        hand_out(index, index->found, *record);
        return TARVEK_OK;
    }
    if (read == IndexRead::end)
        return TARVEK_END;
    return guarded(index, [&]() -> int {
        if (index->read_status != TARVEK_OK)
            return index->read_status;
        if (!index->index_open)
            return fail(index, TARVEK_E_ARGUMENT, index->index_name, "the index is not open");
        // Reached when the read itself failed. It also stores the status, so the next call returns
        // it without reading again.
        return fail_reading(index);
    });
}

int tarvek_rewind(tarvek_index* index) {
    if (index == nullptr)
        return TARVEK_E_ARGUMENT;
    return guarded(index, [&]() -> int {
        IndexReader& reader = index->lookup.index;
        std::FILE* file = reader.file;
        if (!index->index_open || file == nullptr)
            return fail(index, TARVEK_E_ARGUMENT, index->index_name, "the index is not open");
        // The stream is taken out of the reader before close_index, because it is used again
        // below. From here until open_index_stream this function is responsible for closing it.
        reader.file = nullptr;
        // Saved before the reader is closed, so that the index is opened again with the same data
        // size setting as before.
        std::int64_t data_size = reader.data_size;
        close_index(reader);
        index->read_status = TARVEK_OK;
        errno = 0;
        if (std::fseek(file, 0, SEEK_SET) != 0) {
            int reason = errno != 0 ? errno : EIO;
            std::fclose(file);
            // The stream is gone, so the handle cannot be rewound again; reading calls return the
            // stored error from now on.
            index->index_open = false;
            index->read_status =
                fail(index, TARVEK_E_READ, index->index_name, std::strerror(reason));
            return index->read_status;
        }
        if (!open_index_stream(reader, file, index->index_name.c_str(), data_size))
            return fail_reading(index);
        // Set again after the reopening, as in open_handle, because records handed out later
        // depend on it.
        reader.terminate_keys = true;
        return TARVEK_OK;
    });
}

int tarvek_query_fault(const char* key, size_t length, unsigned match, char* reason, size_t size) {
    if ((key == nullptr && length > 0) || (reason == nullptr && size > 0))
        return TARVEK_E_ARGUMENT;
    return guarded(nullptr, [&]() -> int {
        QueryCheck check = check_query(key != nullptr ? key : "", length, rule_of(match));
        // Makes the buffer a valid empty string even when the key has no fault and no reason is
        // written.
        if (size > 0)
            reason[0] = '\0';
        if (check.fault == QueryFault::none)
            return TARVEK_OK;
        // A reason longer than size - 1 characters is cut and still ends with a NUL. With size 0
        // the caller learns only the status.
        if (size > 0)
            std::snprintf(reason, size, "%s", query_fault_text(check, key).c_str());
        return TARVEK_NOT_FOUND;
    });
}

int tarvek_find(tarvek_index* index, const char* key, size_t length, unsigned match,
                tarvek_record* record) {
    if (index == nullptr || record == nullptr || (key == nullptr && length > 0))
        return TARVEK_E_ARGUMENT;
    return guarded(index, [&]() -> int {
        const MatchRule rule = rule_of(match);
        IndexRecord found;
        int status;
        // The search starts at the current position and stops just after a match. If records 3 and
        // 7 match, successive calls return 3, then 7, then TARVEK_NOT_FOUND; tarvek_rewind is
        // needed to search from the start again.
        while ((status = step(index, found)) == TARVEK_OK) {
            if (key_matches(rule, key, length, found.key, found.key_length)) {
                hand_out(index, found, *record);
                return TARVEK_OK;
            }
        }
        return status == TARVEK_END ? TARVEK_NOT_FOUND : status;
    });
}

int tarvek_find_many(tarvek_index* index, const char* const* keys, const size_t* lengths,
                     size_t count, unsigned match, tarvek_match_fn on_match, void* context) {
    if (index == nullptr || on_match == nullptr ||
        (count > 0 && (keys == nullptr || lengths == nullptr)))
        return TARVEK_E_ARGUMENT;
    // All keys are checked before the index is read, so an invalid argument never follows a
    // callback that was already made.
    for (size_t q = 0; q < count; ++q)
        if (keys[q] == nullptr && lengths[q] > 0)
            return TARVEK_E_ARGUMENT;
    return guarded(index, [&]() -> int {
        if (index->read_status != TARVEK_OK)
            return index->read_status;
        if (!index->index_open)
            return fail(index, TARVEK_E_ARGUMENT, index->index_name, "the index is not open");
        const MatchRule rule = rule_of(match);
        std::vector<QueryCheck> checks;
        // Holds only the queries without a fault, in their original order, while checks has one
        // element for each query. The views point into the caller's keys, which must stay
        // unchanged during the call.
        std::vector<std::string_view> possible;
        checks.reserve(count);
        for (size_t q = 0; q < count; ++q) {
            const char* key = keys[q] != nullptr ? keys[q] : "";
            checks.push_back(check_query(key, lengths[q], rule));
            if (checks.back().fault == QueryFault::none)
                possible.emplace_back(key, lengths[q]);
        }
        KeySet set;
        std::vector<std::uint32_t> group_of;
        build_key_set(set, possible, rule, group_of);
        MatchList list;
        LookError error;
        if (!find_matches(index->lookup, set, list, error)) {
            // Running out of memory says nothing about the index, so it is not stored in
            // read_status. Other failures go through fail_reading and stay until a rewind.
            if (error.failure == LookFailure::out_of_memory)
                return fail_with(index, error);
            return fail_reading(index);
        }
        // Callbacks start only after the whole search has succeeded, so a read error is never
        // preceded by partial answers.
        return answer_queries(index, checks, group_of, list, on_match, context);
    });
}

int tarvek_verify(tarvek_index* index, const tarvek_record* record) {
    if (index == nullptr || record == nullptr || record->key == nullptr)
        return TARVEK_E_ARGUMENT;
    return guarded(index,
                   [&]() -> int { return read_entry_of(index, record, false, nullptr, nullptr); });
}

int tarvek_entry(tarvek_index* index, const tarvek_record* record, unsigned flags,
                 tarvek_text_fn out, void* context) {
    // A null callback is refused here because read_entry_of would take it as a request to confirm
    // the record without its text.
    if (index == nullptr || record == nullptr || record->key == nullptr || out == nullptr)
        return TARVEK_E_ARGUMENT;
    return guarded(index, [&]() -> int {
        return read_entry_of(index, record, (flags & TARVEK_KEY_LINE) != 0, out, context);
    });
}

int tarvek_entry_copy(tarvek_index* index, const tarvek_record* record, unsigned flags,
                      char* buffer, size_t size, size_t* length) {
    if (buffer == nullptr && size > 0)
        return TARVEK_E_ARGUMENT;
    // For size 10 and an entry of 11 bytes, 9 bytes are copied, the NUL goes to buffer[9], the
    // length is 11 and the result is TARVEK_TRUNCATED. Size 0 with a null buffer therefore
    // measures an entry; the buffer then needs length + 1 bytes.
    EntryBuffer entry{buffer, size > 0 ? size - 1 : 0, 0};
    int status = tarvek_entry(index, record, flags, copy_to_buffer, &entry);
    // Runs after a failure too, so the buffer holds a terminated string in each case, possibly
    // only the part that arrived before the error.
    if (size > 0)
        buffer[entry.length < entry.room ? entry.length : entry.room] = '\0';
    if (length != nullptr)
        *length = entry.length;
    // Only a complete read can become TARVEK_TRUNCATED; an error or a stale record keeps its own
    // status.
    if (status == TARVEK_OK && entry.length > entry.room)
        return TARVEK_TRUNCATED;
    return status;
}

int tarvek_check(tarvek_index* index) {
    if (index == nullptr || index->index_name.empty())
        return TARVEK_E_ARGUMENT;
    return guarded(index, [&]() -> int {
        // Cleared first, so a check that succeeds or fails does not leave the text of an earlier
        // one behind.
        index->difference.clear();
        std::string difference;
        LookError error;
        switch (check_index(index->lookup.data_name.c_str(), index->index_name.c_str(),
                            index->line_size, difference, error)) {
        case CheckResult::equal:
            return TARVEK_OK;
        case CheckResult::different:
            index->difference = difference;
            return TARVEK_DIFFERENT;
        case CheckResult::error:
            break;
        }
        // Goes through fail_with and not fail_reading, so a failed check does not block further
        // reading through the handle.
        return fail_with(index, error);
    });
}

const char* tarvek_difference(const tarvek_index* index) {
    return index != nullptr ? index->difference.c_str() : "";
}

} // extern "C"
