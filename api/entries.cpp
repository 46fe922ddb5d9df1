// Confirming records and reading their entries through the C interface.
#include "tarvek/tarvek.h"

#include "api/handle.h"

#include <cstring>

using namespace tarvek::detail;

namespace {

struct TextTarget {
    tarvek_text_fn out;
    void* context;
};

// The caller's function returns 0 to go on, while write_entry's expects true for that, so the
// answer is turned round here.
bool hand_text(void* context, const char* bytes, std::size_t count) {
    auto& target = *static_cast<TextTarget*>(context);
    return target.out(target.context, bytes, count) == 0;
}

// Confirms `record` and, with `out`, hands its entry out.
int read_entry_of(tarvek_index* h, const tarvek_record* record, bool key_line, tarvek_text_fn out,
                  void* context) {
    // The handle can exist without its data file; the reason was kept in the lookup and is
    // reported now.
    if (!h->lookup.data_open)
        return fail_with(h, h->lookup.data_error);
    TextTarget target{out, context};
    LookError error;
    // A loaded handle counts the group of a record of its table in the
    // table; one that the caller made, whose position begins no record
    // there, in the index file, as an unloaded handle does.
    GroupCount& group = h->lookup.group_count;
    // Kept so that the table can be put back once write_entry is done; otherwise later records of
    // the table would be counted in the index file.
    const char* table = group.table;
    if (table != nullptr && !is_table_record(h->table, record->number, record->position))
        group.table = nullptr;
    bool written = write_entry(h->lookup, record_of(*record), key_line,
                               out != nullptr ? hand_text : nullptr, &target, error);
    group.table = table;
    if (written)
        return TARVEK_OK;
    // The callback asked to stop, which is no error, so no message is recorded.
    if (error.failure == LookFailure::cannot_write)
        return TARVEK_STOPPED;
    return fail_with(h, error);
}

// Collects an entry into the caller's buffer.
struct EntryBuffer {
    char* bytes;
    std::size_t room;
    std::size_t length;
};

// Goes on counting once the buffer is full, and returns 0 so that the read is not stopped, which
// yields the full length. With room 4, the pieces "abc" and "def" leave "abcd" and length 6.
int copy_to_buffer(void* context, const char* text, std::size_t length) {
    auto& b = *static_cast<EntryBuffer*>(context);
    if (b.length < b.room) {
        std::size_t left = b.room - b.length;
        std::memcpy(b.bytes + b.length, text, length < left ? length : left);
    }
    b.length += length;
    return 0;
}

} // namespace

extern "C" {

int tarvek_verify(tarvek_index* index, const tarvek_record* record) {
    if (int status = enter(index, record != nullptr); status != TARVEK_OK)
        return status;
    if (int status = record_usable(index, *record); status != TARVEK_OK)
        return status;
    return guarded(index,
                   [&]() -> int { return read_entry_of(index, record, false, nullptr, nullptr); });
}

int tarvek_entry(tarvek_index* index, const tarvek_record* record, unsigned flags,
                 tarvek_text_fn out, void* context) {
    if (int status = enter(index, record != nullptr && out != nullptr); status != TARVEK_OK)
        return status;
    if (int status = known_bits(index, flags, TARVEK_KEY_LINE, "flags"); status != TARVEK_OK)
        return status;
    if (int status = record_usable(index, *record); status != TARVEK_OK)
        return status;
    return guarded(index, [&]() -> int {
        return read_entry_of(index, record, (flags & TARVEK_KEY_LINE) != 0, out, context);
    });
}

int tarvek_entry_copy(tarvek_index* index, const tarvek_record* record, unsigned flags,
                      char* buffer, size_t size, size_t* length) {
    // Passing false makes enter() record the message about a NULL pointer, or refuse a NULL
    // handle.
    if (buffer == nullptr && size > 0)
        return enter(index, false);
    // One byte is held back for the NUL; size 0 gives room 0, so a call can ask for the length
    // alone.
    EntryBuffer entry{buffer, size > 0 ? size - 1 : 0, 0};
    int status = tarvek_entry(index, record, flags, copy_to_buffer, &entry);
    // Written whatever the status, so the buffer is a string after a failure too, holding the part
    // copied so far.
    if (size > 0)
        buffer[entry.length < entry.room ? entry.length : entry.room] = '\0';
    if (length != nullptr)
        *length = entry.length;
    // TARVEK_TRUNCATED replaces only a success; a failure keeps its own status.
    if (status == TARVEK_OK && entry.length > entry.room)
        return TARVEK_TRUNCATED;
    return status;
}

} // extern "C"
