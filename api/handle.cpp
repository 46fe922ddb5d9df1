/*
 * Records failures on a handle, checks arguments and converts records for the calls of the C
 * interface. A call begins with enter() or enter_match(), which drop the last message, then runs
 * its work in guarded(), where fail() and its variants store file, cause and message and give back
 * the status to return. An error in reading the index is kept apart in the read_ fields, which the
 * next enter() does not touch, so index_usable() can report it again. An exception caught by
 * guarded() ends in fail_memory().
 */
#include "api/handle.h"

#include "index/index_format.h"

#include <cerrno>
#include <cstdio>

namespace tarvek::detail {

namespace {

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
        // Only a failed read of the index comes with the system's reason; a
        // folder read as the index is no file of records at all.
        if (error.system_error == EISDIR)
            return TARVEK_E_NOT_FILE;
        return error.system_error != 0 ? TARVEK_E_READ : TARVEK_E_FORMAT;
    case LookFailure::stale_record:
        return TARVEK_E_STALE;
    case LookFailure::cannot_write:
        return TARVEK_STOPPED;
    case LookFailure::out_of_memory:
        break;
    }
    return TARVEK_E_NOMEM;
}

} // namespace

void drop_message(tarvek_index* h) {
    h->error_file.clear();
    h->error_cause.clear();
    h->message.clear();
}

int refuse_arguments(tarvek_index* h) {
    return guarded(h, [&]() -> int {
        return fail(h, TARVEK_E_ARGUMENT, "", "a NULL pointer where one is needed");
    });
}

int known_bits(tarvek_index* h, unsigned bits, unsigned known, const char* name) {
    if ((bits & ~known) == 0)
        return TARVEK_OK;
    return guarded(h, [&]() -> int {
        char cause[64];
        std::snprintf(cause, sizeof cause, "unknown bits 0x%X in %s", bits & ~known, name);
        return fail(h, TARVEK_E_ARGUMENT, "", cause);
    });
}

int enter_match(tarvek_index* h, bool arguments_given, unsigned match) {
    if (int status = enter(h, arguments_given); status != TARVEK_OK)
        return status;
    if (int status = known_bits(h, match, known_match_bits, "match"); status != TARVEK_OK)
        return status;
    if (match_kinds_conflict(match))
        return guarded(h, [&]() -> int {
            return fail(h, TARVEK_E_ARGUMENT, "",
                        "match asks for more than one of prefix, glob and near");
        });
    return TARVEK_OK;
}

// The first fault found is the one reported, and the key's pointer is tested before its length.
// The position and previous_offset are not looked at here, so later code must not take them as
// checked.
int record_usable(tarvek_index* h, const tarvek_record& record) {
    const char* fault = record.key == nullptr                ? "its key is NULL"
                        : record.key_length == 0             ? "its key is empty"
                        : record.key_length > max_key_length ? "its key is too long"
                        : record.data_offset < 0 || record.data_offset > max_data_size
                            ? "its offset lies outside every data file"
                        : record.number < 1 ? "its number is below 1"
                                            : nullptr;
    if (fault == nullptr)
        return TARVEK_OK;
    return guarded(h, [&]() -> int {
        return fail(h, TARVEK_E_ARGUMENT, "",
                    std::string("the record cannot come from an index: ") + fault);
    });
}

// Runs inside the catch of guarded(), so it may not throw; if even these short assignments did,
// the message is left empty and the status still tells.
int fail_memory(tarvek_index* h) noexcept {
    if (h == nullptr)
        return TARVEK_E_NOMEM;
    h->error_file.clear();
    try {
        // Short enough to need no memory of its own.
        h->error_cause = "out of memory";
        h->message = h->error_cause;
    } catch (...) {
        h->error_cause.clear();
        h->message.clear();
    }
    return TARVEK_E_NOMEM;
}

// Copying the strings can throw, so a call to this belongs inside guarded(), as in
// refuse_arguments.
int fail(tarvek_index* h, int status, const std::string& file, const std::string& cause) {
    h->error_file = file;
    h->error_cause = cause;
    h->message = file.empty() ? cause : file + ": " + cause;
    return status;
}

int fail_with(tarvek_index* h, const LookError& error) {
    std::string cause = error.message;
    // The message may already begin with the file's name, which fail() will put in front again.
    // For the file "a.dat", "a.dat: is empty" loses its first 7 characters and becomes "is empty".
    if (!error.file.empty() && cause.compare(0, error.file.size() + 2, error.file + ": ") == 0)
        cause.erase(0, error.file.size() + 2);
    return fail(h, status_of(error), error.file, cause);
}

int fail_reading(tarvek_index* h) {
    LookError error;
    set_index_error(error, h->lookup.index);
    return keep_reading_failure(h, fail_with(h, error));
}

// Copies what fail() just stored, so it must be called after it and before another enter() drops
// the message.
int keep_reading_failure(tarvek_index* h, int status) {
    h->read_status = status;
    h->read_file = h->error_file;
    h->read_cause = h->error_cause;
    return status;
}

int index_usable(tarvek_index* h) {
    // Tested before index_open, so a kept reading error and its message win over "the index is not
    // open".
    if (h->read_status != TARVEK_OK)
        return fail(h, h->read_status, h->read_file, h->read_cause);
    if (!h->lookup.index_open)
        return fail(h, TARVEK_E_ARGUMENT, h->index_name, "the index is not open");
    return TARVEK_OK;
}

std::size_t line_size_of(int line_size) {
    if (line_size == 0)
        return TARVEK_DEFAULT_LINE_SIZE;
    // 0 is free to mean refusal, because a caller's own 0 has already become the default above.
    if (line_size < 0 || line_size > TARVEK_MAX_LINE_SIZE)
        return 0;
    return static_cast<std::size_t>(line_size);
}

MatchRule rule_of(unsigned match) {
    return MatchRule{(match & TARVEK_MATCH_IGNORE_CASE) != 0, (match & TARVEK_MATCH_PREFIX) != 0,
                     TARVEK_MATCH_EDITS(match), (match & TARVEK_MATCH_GLOB) != 0};
}

bool match_kinds_conflict(unsigned match) {
    // Ignoring case is not counted, since it may go with the other kinds. The near mask counts
    // once, whatever value its bits hold. Prefix with glob gives 2, a conflict; prefix with
    // ignored case gives 1.
    const int kinds = ((match & TARVEK_MATCH_PREFIX) != 0 ? 1 : 0) +
                      ((match & TARVEK_MATCH_GLOB) != 0 ? 1 : 0) +
                      ((match & TARVEK_MATCH_NEAR_MASK) != 0 ? 1 : 0);
    return kinds > 1;
}

void hand_out(tarvek_index* h, const IndexRecord& found, tarvek_record& record, bool terminated) {
    record.number = found.number;
    record.position = found.position;
    record.data_offset = found.data_offset;
    record.previous_offset = found.previous_offset;
    record.key = found.key;
    record.key_length = found.key_length;
    // Overwrites the key copied for an earlier record, so that record's pointer does not survive
    // the next unterminated key.
    if (!terminated) {
        h->key.assign(found.key, found.key_length);
        record.key = h->key.c_str();
    }
}

// The key is passed on as a pointer, not copied, so the caller's bytes must outlive the result.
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

} // namespace tarvek::detail
