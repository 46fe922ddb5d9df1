// Looking entries up: an index opened with its data file, the records of a
// query or of many queries found in one pass over the index, and every entry
// confirmed against the data file before any of it is handed out.
#ifndef TARVEK_LOOKUP_H
#define TARVEK_LOOKUP_H

#include "data/data_file.h"
#include "look/data_entry.h"
#include "look/index_reader.h"
#include "look/key_match.h"
#include "look/key_set.h"
#include "look/look_error.h"
#include "look/record_group.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvek::detail {

// What a sweep of the data file found for one match: what read_entry would
// find for its record, and where its text without the key line lies.
struct SweptEntry {
    std::size_t text_start = 0; // in SweptEntries::text
    std::uint32_t text_length = 0;
    EntryStatus status = EntryStatus::done;
    bool decided = false; // false: write_entry confirms the record itself
};

struct MatchList;

// The entries of many matches read ahead by one sweep of the data file.
struct SweptEntries {
    const MatchList* list = nullptr;      // while set, the matches swept
    std::vector<SweptEntry> entries;      // by match of `list`, in its order
    std::vector<std::uint32_t> by_number; // each record's first match, by record number
    std::string text;                     // records of one offset share their text
    // The matches are mostly asked for in their order: `next` is the one
    // asked for next.
    std::size_t next = 0;
};

struct Lookup {
    std::string data_name;
    DataFile data;
    IndexReader index; // its offsets are checked by confirming, not against the size
    EntryReader entries;
    GroupCount group_count;  // of the index, for confirming a repeated key
    bool data_open = false;  // without it, entries cannot be read
    LookError data_error;    // why the data file is not open
    bool index_open = false; // the index was opened as far as its first record
    SweptEntries swept;      // while set, write_entry serves these records from it
    // The query of the last search, which a search that goes on takes up.
    bool searching = false;
    std::string query;
    MatchRule rule;
};

struct LookupOptions {
    bool data_optional = false;  // a data file that cannot be opened leaves the index usable
    bool check_offsets = false;  // every offset is checked against the data file's size
    bool terminate_keys = false; // each key handed out ends with a NUL in the buffer
};

// Opens the data file `data_name` and the index `index_name`, whose entries
// are read in reads of at most `line_size` characters. False with `error`
// set when either cannot be opened (the data file only where it is not
// optional) or memory cannot be had; the caller closes the lookup either
// way.
bool open_lookup(Lookup& lookup, const char* data_name, const char* index_name,
                 std::size_t line_size, const LookupOptions& options, LookError& error);

void close_lookup(Lookup& lookup);

// Whether the data file was changed after the index was written, so that
// keys added since may be missing from it: 1 when it was, 0 when not, -1 when
// the time of either file cannot be had, with `data_failed` telling which and
// `reason` why (an errno value).
int data_newer_than_index(const Lookup& lookup, bool& data_failed, int& reason);

// Confirms the record `record` (of the index) and hands its entry, under a
// key line ":KEY" with `key_line`, to `sink`. False with `error` set: a
// stale record (nothing of its entry handed out), a read error, or a sink
// that refused.
bool write_entry(Lookup& lookup, const IndexRecord& record, bool key_line, EntrySink sink,
                 void* context, LookError& error);

enum class ListStatus { done, index_failed, out_of_memory, sink_refused };

// Lists the records from the reader's place to the end as lines
// "OFFSET\tKEY\n", formatted a block of records at a time into one buffer
// and handed to `sink` in pieces of about 64 KiB that end at a line's end;
// the lines of the records before a fault of the index go out first.
ListStatus list_records(IndexReader& index, EntrySink sink, void* context);

// A record that matched a group of a KeySet; its key is in MatchList::keys.
// Offsets are stored in 32 bits, as an index holds them.
struct Match {
    std::uint32_t group = 0;
    std::uint16_t key_length = 0;
    // No record of its offset follows it in the index (false: not known).
    bool last_of_offset = false;
    std::size_t key_start = 0;
    std::int64_t number = 0;
    std::int64_t position = 0;
    std::uint32_t data_offset = 0;
    std::uint32_t previous_offset = 0;
};

struct MatchList {
    std::vector<Match> matches;                // by group, then in index order
    std::vector<std::uint32_t> in_index_order; // of `matches`, a record's matches together
    std::string keys; // the matched records' keys back to back, each ended by a NUL
    std::vector<std::size_t> group_start; // group g: matches[group_start[g] .. group_start[g+1])
};

// Keeps `record` in `found` as a match of `group`, its key in `list`.
void keep_match(const IndexRecord& record, std::uint32_t group, std::vector<Match>& found,
                MatchList& list);

// Puts the matches `found` of `group_count` groups, found in index order,
// into `list`: by group, each one's records in index order.
void group_matches(std::size_t group_count, const std::vector<Match>& found, MatchList& list);

// Reads the index from its current record to its end and collects the
// records that match each group of `set`. Memory grows with the matches
// only. False with `error` set when the index fails or memory runs out.
bool find_matches(Lookup& lookup, const KeySet& set, MatchList& list, LookError& error);

// Confirms the records of `list` and reads their entries in one forward
// sweep of the data file in offset order (sweep_spots), through a stream of
// its own, so that records whose entries lie close share what they read;
// write_entry then serves them from memory, confirmed as read_entry would
// confirm them, and confirms itself any the sweep could not tell. Memory
// grows with the entries found. Where the data file cannot be opened again
// as the same file, cannot be read, or memory runs short, nothing is swept
// and write_entry reads each entry itself. The swept entries hold on to
// `list`, which must stay until drop_swept_entries.
void sweep_entries(Lookup& lookup, const MatchList& list);

void drop_swept_entries(Lookup& lookup);

// The text of match `m` of `list` without its key line, as the sweep of
// `list` read and confirmed it: false where the sweep did not find it
// confirmed and read (write_entry then tells what the record is). Its bytes
// stay until drop_swept_entries.
inline bool swept_text(const Lookup& lookup, const MatchList& list, std::size_t m,
                       const char*& text, std::size_t& length) {
    const SweptEntries& swept = lookup.swept;
    if (swept.list != &list)
        return false;
    const SweptEntry& entry = swept.entries[m];
    if (!entry.decided || entry.status != EntryStatus::done)
        return false;
    text = swept.text.data() + entry.text_start;
    length = entry.text_length;
    return true;
}

// The record of a match, as write_entry takes it; valid while `list` is.
IndexRecord match_record(const MatchList& list, const Match& match);

} // namespace tarvek::detail

#endif
