// The entry that a record points at, confirmed against the data file and
// read back from it with the reader and line rules of a build.
//
// A record (key K, offset O) is confirmed when the pieces read from a line
// start at or before the record's previous offset P (IndexRecord) reach a
// data line that begins exactly at O with K among the key lines read since
// the data line before, and there as often as the build writes K at O: a
// record followed by n more of K at O needs n + 1 key lines K waiting. That
// is what a build of the data file as it is now would write; the cost is the
// previous entry and this one, never the file, and the records of one
// offset share one reading of the key lines before it.
#ifndef TARVEK_DATA_ENTRY_H
#define TARVEK_DATA_ENTRY_H

#include "data/data_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvek::detail {

// Takes `count` bytes of an entry; false to stop, as when they cannot be
// written.
using EntrySink = bool (*)(void* context, const char* bytes, std::size_t count);

// The keys of the key lines read since the last data line, in their order.
struct WaitingKeys {
    std::string keys;              // back to back
    std::vector<std::size_t> ends; // where each ends in `keys`
    // How often each waits, made where the records of a group ask: a key's
    // count is then one look, however many keys wait.
    std::unordered_map<std::string_view, std::size_t> counts;
    bool counted = false;
};

// The data file as a confirmation found it: its size and modification time.
struct DataStamp {
    long long size = -1;
    long long modified_ns = 0;
};

// What the last confirmation read: the keys waiting at a record's offset
// and the kind of line there, read from the line start at or before the
// record's previous offset. The records that share both offsets are
// confirmed from it, the data file unchanged, without reading the keys
// again.
struct GroupSeen {
    bool valid = false;
    std::int64_t from = 0; // the earlier of the previous offset and the offset
    std::int64_t data_offset = 0;
    bool data_line = false; // a data line begins at the offset
    WaitingKeys waiting;
    DataStamp stamp;
};

// Reads entries of one data file; its buffer serves every entry.
struct EntryReader {
    std::FILE* file = nullptr; // the data file, the caller's
    std::int64_t data_size = 0;
    DataReader reader;
    int system_error = 0; // errno of a failed read
    GroupSeen seen;
};

// The reads of an entry: large enough for most entries in one, small enough
// that a lookup of many short ones reads little more than they hold.
constexpr std::size_t entry_block_size = std::size_t{16} * 1024;

// The first read of an entry, positioned: from `first_read_back` bytes
// before where its confirmation begins (most lines start within them) to
// `first_read_ahead` bytes past its offset, and at least `first_read_size`
// bytes, so that a short entry and the lines before it take one read.
// Longer entries read on in blocks.
constexpr std::size_t first_read_back = 256;
constexpr std::size_t first_read_ahead = 2048;
constexpr std::size_t first_read_size = 2048;

// Prepares to read entries of `file`, `data_size` bytes long, in reads of at
// most `line_size` characters. False when memory cannot be had.
bool open_entry_reader(EntryReader& entries, std::FILE* file, std::int64_t data_size,
                       std::size_t line_size, std::size_t block_size = entry_block_size);

void close_entry_reader(EntryReader& entries);

// What a record is checked against: its key, its offset and the offset
// before it.
struct RecordSpot {
    const char* key = nullptr;
    std::size_t key_length = 0;
    std::int64_t data_offset = 0;
    std::int64_t previous_offset = 0;
    std::size_t later_of_key = 0; // records after it in the index with its key and offset
    // Other records of its offset follow it in the index: what the
    // confirmation finds is kept for them.
    bool group_goes_on = false;
};

enum class EntryStatus : std::uint8_t {
    done,       // confirmed, and the entry handed to the sink
    stale,      // not confirmed: nothing was handed to the sink
    read_error, // system_error tells why
    sink_refused,
};

// Confirms `spot` and then hands its entry to `sink`: with `key_line`, first
// ":KEY" and a line feed; then the data lines from the offset up to the next
// key line or the end of the data, each with one LF for its line end, pieces
// of a long line one after another, ignored lines left out. The entry always
// ends with a LF, also where the data's last line has none. With a null
// `sink`, only confirms. A record of the offsets that the last confirmation
// of a group read is confirmed from what it found (GroupSeen), and its entry
// read from its offset on.
EntryStatus read_entry(EntryReader& entries, const RecordSpot& spot, bool key_line, EntrySink sink,
                       void* context);

// A record to confirm in a sweep of the data file, and what the sweep found.
struct SweptSpot {
    RecordSpot spot;
    // Whether the sweep told: false where read_entry must confirm the record
    // itself (the data line that ended the entry before it lies before the
    // record's previous offset, or was not read in this stretch).
    bool decided = false;
    EntryStatus status = EntryStatus::stale; // done or stale, where decided
    // The entry without its key line, in the sweep's text: its data lines as
    // read_entry hands them out, a final LF added where the last has none;
    // empty where the data line at the offset gave no bytes. Records of one
    // offset share it.
    std::size_t text_start = 0;
    std::size_t text_length = 0;
};

enum class SweepStatus { done, read_error, out_of_memory };

// Stretches of the data file with no record are jumped over, where they are
// longer than this: within the bytes read, or by a seek past them. A jump
// within the bytes read costs less than reading a few lines piece by piece,
// so that short stretches between many records are jumped too.
constexpr std::size_t sweep_jump_size = 64;

// Confirms the `count` records of `spots`, in offset order, and reads their
// entries into `text` in one forward pass over the data file: its pieces are
// read as read_entry reads them, from a line start at or before the first
// record's previous offset, and stretches longer than `jump_size` before a
// record's previous offset are jumped over. A record is confirmed exactly
// where read_entry would confirm it; one the pass cannot tell is left
// undecided. On a read error (system_error tells why) or with no memory for
// the text, what was decided is void.
SweepStatus sweep_spots(EntryReader& entries, SweptSpot* spots, std::size_t count,
                        std::string& text, std::size_t jump_size = sweep_jump_size);

} // namespace tarvek::detail

#endif
