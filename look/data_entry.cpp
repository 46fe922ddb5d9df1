#include "look/data_entry.h"

#include "data/data_file.h"
#include "data/key_line.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace tarvek::detail {

namespace {

// Sets the reader to read from `offset` on as open_reader left it, keeping
// its buffer.
void restart_reader(DataReader& r, std::int64_t offset) {
    restart_keeping_buffer(r);
    r.buffer_offset = offset;
}

EntryStatus read_failed(EntryReader& e) {
    e.system_error = errno != 0 ? errno : EIO;
    return EntryStatus::read_error;
}

// The start of the line that holds byte `offset`: the byte after the last LF
// before it, or 0. Reads backwards from it in steps that grow to the size of
// the reader's buffer, into that buffer.
EntryStatus find_line_start_before(EntryReader& e, std::int64_t offset, std::int64_t& start) {
    std::size_t step = 256 < e.reader.capacity ? 256 : e.reader.capacity;
    std::int64_t end = offset;
    while (end > 0) {
        std::size_t count = step;
        if (static_cast<std::int64_t>(count) > end)
            count = static_cast<std::size_t>(end);
        errno = 0;
        if (!seek_data_file(e.file, end - static_cast<std::int64_t>(count)))
            return read_failed(e);
        std::size_t got = std::fread(e.reader.buffer, 1, count, e.file);
        if (got < count)
            return std::ferror(e.file) != 0 ? read_failed(e) : EntryStatus::stale; // it shrank
        for (std::size_t i = count; i-- > 0;) {
            if (e.reader.buffer[i] == '\n') {
                start = end - static_cast<std::int64_t>(count - i - 1);
                return EntryStatus::done;
            }
        }
        end -= static_cast<std::int64_t>(count);
        if (step < e.reader.capacity / 2)
            step *= 2;
        else
            step = e.reader.capacity;
    }
    start = 0;
    return EntryStatus::done;
}

// Drops the counts and their buckets, which clearing would walk again each
// time.
void drop_counts(WaitingKeys& w) {
    std::unordered_map<std::string_view, std::size_t>().swap(w.counts);
    w.counted = false;
}

// Forgets the keys: a data line was read.
void forget_keys(WaitingKeys& w) {
    w.keys.clear();
    w.ends.clear();
    if (w.counted)
        drop_counts(w);
}

// Adds the key of the key line `piece`.
void add_key(WaitingKeys& w, const Piece& piece) {
    if (w.counted)
        drop_counts(w); // they look into `keys`, which may move
    w.keys.append(line_key(piece.text), key_length_padded(piece.text, piece.length));
    w.ends.push_back(w.keys.size());
}

// How many of the keys waiting are `key`: for a few, by looking at each; for
// more, from the counts of all, made the first time they are asked.
std::size_t times_waiting(WaitingKeys& w, const char* key, std::size_t length) {
    constexpr std::size_t few = 16;
    if (!w.counted && w.ends.size() > few) {
        std::size_t start = 0;
        for (std::size_t end : w.ends) {
            ++w.counts[std::string_view(w.keys.data() + start, end - start)];
            start = end;
        }
        w.counted = true;
    }
    if (w.counted) {
        auto found = w.counts.find(std::string_view(key, length));
        return found == w.counts.end() ? 0 : found->second;
    }
    std::size_t n = 0, start = 0;
    for (std::size_t end : w.ends) {
        if (end - start == length && std::memcmp(w.keys.data() + start, key, length) == 0)
            ++n;
        start = end;
    }
    return n;
}

// The data file's size and modification time; left unknown (size -1) where
// the stream has no file behind it.
DataStamp stamp_of(std::FILE* file) {
    DataStamp stamp;
#ifdef _WIN32
    struct _stat64 status;
    if (_fstat64(_fileno(file), &status) == 0) {
        stamp.size = static_cast<long long>(status.st_size);
        stamp.modified_ns = static_cast<long long>(status.st_mtime) * 1000000000LL;
    }
#else
    struct stat status;
    int fd = fileno(file);
    if (fd >= 0 && fstat(fd, &status) == 0) {
        stamp.size = static_cast<long long>(status.st_size);
        stamp.modified_ns =
            static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
    }
#endif
    return stamp;
}

struct EntryScan {
    const RecordSpot& spot;
    bool key_line;
    EntrySink sink;
    void* context;
    // How the keys before the offset are taken: all of them, into `waiting`;
    // only the record's own, counted in `own_keys`; or none, where the scan
    // begins at the offset, known to hold.
    enum class Keys { all, own, known } keys;
    WaitingKeys* waiting = nullptr;
    std::size_t own_keys = 0;
    bool reached = false;   // a piece at or after the record's offset was read
    bool data_line = false; // the piece at the offset is a data line
    bool copying = false;   // the record is confirmed; its entry goes out
    bool refused = false;
    bool ends_with_lf = false;

    bool put(const char* bytes, std::size_t count) {
        if (count == 0 || sink == nullptr)
            return true;
        ends_with_lf = bytes[count - 1] == '\n';
        if (!sink(context, bytes, count)) {
            refused = true;
            return false;
        }
        return true;
    }

    bool put_data_line(const Piece& piece) {
        return put(piece.text, piece.length) && (!piece.has_line_end || put("\n", 1));
    }

    void take_key_or_data(const Piece& piece, LineKind kind) {
        if (keys == Keys::all) {
            if (kind == LineKind::data)
                forget_keys(*waiting);
            else
                add_key(*waiting, piece);
        } else if (kind == LineKind::data) {
            own_keys = 0;
        } else {
            std::size_t length = key_length_padded(piece.text, piece.length);
            if (length == spot.key_length &&
                std::memcmp(line_key(piece.text), spot.key, length) == 0)
                ++own_keys;
        }
    }

    // How many key lines of the record's key wait at its offset.
    std::size_t waiting_for() {
        switch (keys) {
        case Keys::all:
            return times_waiting(*waiting, spot.key, spot.key_length);
        case Keys::own:
            return own_keys;
        case Keys::known:
            break;
        }
        return SIZE_MAX;
    }

    // Before the record's offset: which keys are pending. At it: whether the
    // record holds. After it: the entry.
    bool on_piece(const Piece& piece) {
        LineKind kind = classify_line(piece.text, piece.length);
        if (copying) {
            if (kind == LineKind::key)
                return false;
            return kind == LineKind::ignored || put_data_line(piece);
        }
        if (piece.offset < spot.data_offset) {
            if (kind != LineKind::ignored)
                take_key_or_data(piece, kind);
            return true;
        }
        reached = true;
        data_line = piece.offset == spot.data_offset && kind == LineKind::data;
        if (!data_line || waiting_for() <= spot.later_of_key)
            return false;
        copying = true;
        if (sink == nullptr)
            return false;
        if (key_line && !(put(":", 1) && put(spot.key, spot.key_length) && put("\n", 1)))
            return false;
        return put_data_line(piece);
    }
};

// Reads `size` bytes of the data from `base` on (fewer at its end) into the
// reader's buffer with one positioned read, after which the reader reads on
// with positioned reads, as if it had read them. False where the file has no
// descriptor or the read fails: the caller then reads through the stream,
// which meets what this met.
bool read_block_at(EntryReader& e, std::int64_t base, std::size_t size) {
    DataReader& r = e.reader;
    const int fd = data_file_descriptor(e.file);
    if (fd < 0 || r.buffer == nullptr || r.ahead != nullptr)
        return false;
    if (size > r.capacity)
        size = r.capacity;
    long long got = read_data_at(fd, r.buffer, size, base);
    if (got < 0)
        return false;
    restart_keeping_buffer(r);
    r.fd = fd;
    r.buffer_offset = base;
    r.end = static_cast<std::size_t>(got);
    r.read_at = base + got;
    r.at_eof = static_cast<std::size_t>(got) < size;
    return true;
}

// Sets the reader to hand out pieces from buffer byte `at` on.
void start_within(DataReader& r, std::size_t at) {
    // The scan steps to the chunk at `begin` first.
    r.begin = at;
    r.chunk = at - 64;
    r.mask = 0;
}

// Sets the reader to read from `start`, a line start or the start of a
// piece: with one small positioned read, or by a seek of the stream.
bool start_reading_at(EntryReader& e, std::int64_t start) {
    if (read_block_at(e, start, first_read_size)) {
        start_within(e.reader, 0);
        return true;
    }
    errno = 0;
    if (!seek_data_file(e.file, start))
        return false;
    restart_reader(e.reader, start);
    return true;
}

// Sets the reader to read from the start of the line that holds byte
// `from` (the byte after the last LF before it, or 0): most often with one
// small positioned read from a little before it, far enough past
// `data_offset` for a short entry; else by reading backwards from it.
EntryStatus start_at_line_before(EntryReader& e, std::int64_t from, std::int64_t data_offset) {
    const auto most_back = static_cast<std::int64_t>(first_read_back);
    const std::int64_t base = from > most_back ? from - most_back : 0;
    const auto back = static_cast<std::size_t>(from - base);
    std::size_t size = static_cast<std::size_t>(data_offset - base) + first_read_ahead;
    size = size < first_read_size ? first_read_size : size;
    if (read_block_at(e, base, size) && e.reader.end >= back) {
        const char* bytes = e.reader.buffer;
        std::size_t i = back;
        while (i > 0 && bytes[i - 1] != '\n')
            --i;
        if (i > 0 || base == 0) {
            start_within(e.reader, i);
            return EntryStatus::done;
        }
    }
    std::int64_t start = 0;
    EntryStatus found = find_line_start_before(e, from, start);
    if (found != EntryStatus::done)
        return found;
    if (read_block_at(e, start, static_cast<std::size_t>(data_offset - start) + first_read_ahead)) {
        start_within(e.reader, 0);
        return EntryStatus::done;
    }
    errno = 0;
    if (!seek_data_file(e.file, start))
        return read_failed(e);
    restart_reader(e.reader, start);
    return EntryStatus::done;
}

ReadStatus scan_on(EntryReader& e, EntryScan& scan) {
    return scan_pieces(e.reader, [&](const Piece& piece) { return scan.on_piece(piece); });
}

// What a scan that read without a failure means.
EntryStatus scan_result(EntryScan& scan) {
    if (scan.refused)
        return EntryStatus::sink_refused;
    if (!scan.copying)
        return EntryStatus::stale;
    if (!scan.ends_with_lf && !scan.put("\n", 1))
        return EntryStatus::sink_refused;
    return EntryStatus::done;
}

bool same_stamp(const DataStamp& a, const DataStamp& b) {
    return a.size == b.size && a.modified_ns == b.modified_ns;
}

} // namespace

bool open_entry_reader(EntryReader& entries, std::FILE* file, std::int64_t data_size,
                       std::size_t line_size, std::size_t block_size) {
    entries = EntryReader{};
    entries.file = file;
    entries.data_size = data_size;
    return open_reader(entries.reader, file, line_size, block_size);
}

void close_entry_reader(EntryReader& entries) {
    close_reader(entries.reader);
}

namespace {

// The entry of a record of the offsets that the last confirmation of a group
// read: it holds as often as its key waits there, and its entry is read
// from its offset on, which begins a piece. False, with nothing handed out,
// where no data line begins there now, so that the data file changed.
bool read_seen_entry(EntryReader& e, const RecordSpot& spot, bool key_line, EntrySink sink,
                     void* context, EntryStatus& status) {
    GroupSeen& seen = e.seen;
    status = EntryStatus::stale;
    if (!seen.data_line ||
        times_waiting(seen.waiting, spot.key, spot.key_length) <= spot.later_of_key)
        return true;
    status = EntryStatus::done;
    if (sink == nullptr)
        return true;
    EntryScan scan{spot, key_line, sink, context, EntryScan::Keys::known};
    if (!start_reading_at(e, spot.data_offset) || scan_on(e, scan) == ReadStatus::error) {
        status = read_failed(e);
        return true;
    }
    status = scan_result(scan);
    return scan.copying || scan.refused;
}

// Confirms the record by reading from the line start at or before `from`
// and hands out its entry; for a group that goes on, keeps what it found
// at the offset, as of `stamp`.
EntryStatus confirm_and_read(EntryReader& e, const RecordSpot& spot, std::int64_t from,
                             const DataStamp& stamp, bool key_line, EntrySink sink, void* context) {
    GroupSeen& seen = e.seen;
    EntryStatus started = start_at_line_before(e, from, spot.data_offset);
    if (started != EntryStatus::done)
        return started;
    EntryScan scan{spot, key_line, sink, context, EntryScan::Keys::own};
    if (spot.group_goes_on) {
        seen.valid = false;
        forget_keys(seen.waiting);
        scan.keys = EntryScan::Keys::all;
        scan.waiting = &seen.waiting;
    }
    ReadStatus read = scan_on(e, scan);
    if (read == ReadStatus::error)
        return read_failed(e);
    // What lies at the offset is known once a piece there or after it was
    // read, or the data ended before it.
    if (spot.group_goes_on && (scan.reached || read == ReadStatus::end)) {
        seen.valid = true;
        seen.from = from;
        seen.data_offset = spot.data_offset;
        seen.data_line = scan.data_line;
        seen.stamp = stamp;
    }
    return scan_result(scan);
}

} // namespace

EntryStatus read_entry(EntryReader& e, const RecordSpot& spot, bool key_line, EntrySink sink,
                       void* context) {
    if (spot.data_offset < 0 || spot.data_offset >= e.data_size)
        return EntryStatus::stale;
    const std::int64_t from =
        spot.previous_offset < spot.data_offset ? spot.previous_offset : spot.data_offset;
    GroupSeen& seen = e.seen;
    const bool seen_here = seen.valid && seen.from == from && seen.data_offset == spot.data_offset;
    // The stamp is taken only where a group is or will be read from what was
    // found: a record alone at its offset costs no more than one reading.
    DataStamp stamp;
    if (seen_here || spot.group_goes_on)
        stamp = stamp_of(e.file);
    if (seen_here && same_stamp(seen.stamp, stamp)) {
        EntryStatus status;
        if (read_seen_entry(e, spot, key_line, sink, context, status))
            return status;
        seen.valid = false; // what lies before the offset is read again
    }
    return confirm_and_read(e, spot, from, stamp, key_line, sink, context);
}

namespace {

// The state of a sweep: the records not yet told start at `next`; the keys
// read since the last data line wait for the data line after them.
struct Sweep {
    Sweep(SweptSpot* spots_, std::size_t count_, std::string& text_, std::size_t jump_size_)
        : spots(spots_), count(count_), text(text_), jump_size(jump_size_) {}

    SweptSpot* spots;
    std::size_t count;
    std::string& text;
    std::size_t jump_size;
    std::size_t next = 0;
    std::size_t group_end = 0;    // the records at the offset of `next`
    std::int64_t group_from = 0;  // the earliest line the group's records start from
    std::int64_t jump_before = 0; // a piece before it is so far back that the sweep jumps
    std::size_t jumped_for = std::numeric_limits<std::size_t>::max();
    std::int64_t stretch_start = 0; // the line start this stretch of reading began at
    bool have_data = false;         // a data line read in this stretch
    std::int64_t last_data = 0;     // where the last of them begins
    WaitingKeys waiting;            // the keys since then
    bool keys_passed = false;       // a key line since then was passed over, not kept
    bool copying = false;
    std::size_t body_start = 0; // in `text`, of the entry being copied
    std::size_t body_first = 0; // its records
    std::size_t body_end = 0;
    bool jump = false;

    static std::int64_t from_of(const RecordSpot& spot) {
        return spot.previous_offset < spot.data_offset ? spot.previous_offset : spot.data_offset;
    }

    // The records at the offset of `next`, and where reading them starts.
    void set_group() {
        group_end = next;
        if (next == count)
            return;
        group_from = from_of(spots[next].spot);
        while (group_end < count &&
               spots[group_end].spot.data_offset == spots[next].spot.data_offset) {
            std::int64_t from = from_of(spots[group_end].spot);
            if (from < group_from)
                group_from = from;
            ++group_end;
        }
        jump_before = jumped_for == next ? std::numeric_limits<std::int64_t>::min()
                                         : group_from - static_cast<std::int64_t>(jump_size);
    }

    void tell(SweptSpot& spot, EntryStatus status) {
        spot.decided = true;
        spot.status = status;
    }

    void finish_body() {
        copying = false;
        if (text.size() > body_start && text.back() != '\n')
            text.push_back('\n');
        for (std::size_t i = body_first; i < body_end; ++i) {
            if (spots[i].decided && spots[i].status == EntryStatus::done) {
                spots[i].text_start = body_start;
                spots[i].text_length = text.size() - body_start;
            }
        }
    }

    void forget_waiting() {
        forget_keys(waiting);
        keys_passed = false;
    }

    // The records at the piece's offset: confirmed as read_entry confirms
    // them, where what this stretch read tells.
    void decide(const Piece& piece, LineKind kind) {
        std::size_t first = next;
        bool confirmed = false;
        for (; next < group_end; ++next) {
            SweptSpot& s = spots[next];
            std::int64_t from = from_of(s.spot);
            if (kind != LineKind::data) {
                tell(s, EntryStatus::stale);
                continue;
            }
            // read_entry reads from the line that holds `from`: it meets the
            // last data line read here where that lies at or after it, and
            // nothing before the stretch's start where that is `from`. The
            // keys since must all have been kept.
            if (!(have_data ? from <= last_data : from == stretch_start) || keys_passed)
                continue;
            bool holds =
                times_waiting(waiting, s.spot.key, s.spot.key_length) > s.spot.later_of_key;
            tell(s, holds ? EntryStatus::done : EntryStatus::stale);
            confirmed = confirmed || holds;
        }
        set_group();
        if (confirmed && !copying) {
            copying = true;
            body_start = text.size();
            body_first = first;
            body_end = next;
            copy(piece);
        }
    }

    // A line that ends in a bare LF is taken with it in one append; the
    // reader's buffer may be read past a piece's text.
    void copy(const Piece& piece) {
        if (piece.has_line_end && piece.text[piece.length] == '\n') {
            text.append(piece.text, piece.length + 1);
            return;
        }
        text.append(piece.text, piece.length);
        if (piece.has_line_end)
            text.push_back('\n');
    }

    bool on_piece(const Piece& piece) {
        if (!copying && piece.offset < group_from) {
            // Before what the next records read: only where data lines
            // end the keys waiting.
            if (piece.length == 0 || piece.text[0] != ':') {
                have_data = true;
                last_data = piece.offset;
                forget_waiting();
            } else {
                keys_passed = true;
            }
            if (piece.offset < jump_before) {
                jump = true;
                jumped_for = next;
                jump_before = std::numeric_limits<std::int64_t>::min();
                return false;
            }
            return true;
        }
        LineKind kind = classify_line(piece.text, piece.length);
        if (copying) {
            if (kind == LineKind::data)
                copy(piece);
            else if (kind == LineKind::key)
                finish_body();
        }
        bool passed = false;
        while (next < count && spots[next].spot.data_offset < piece.offset) {
            tell(spots[next++], EntryStatus::stale); // no piece begins there
            passed = true;
        }
        if (passed)
            set_group();
        if (next < count && spots[next].spot.data_offset == piece.offset)
            decide(piece, kind);
        if (kind == LineKind::data) {
            have_data = true;
            last_data = piece.offset;
            forget_waiting();
        } else if (kind == LineKind::key) {
            add_key(waiting, piece);
        }
        // Past the last record and its entry nothing is left to read.
        return next < count || copying;
    }
};

// Where the line that holds byte `at` begins within the bytes the reader
// holds, sets the reader to read on from that line, as if it had been read
// from there. False where those bytes do not tell.
bool restart_within(DataReader& r, std::int64_t at, std::int64_t& start) {
    if (r.buffer == nullptr || r.failed || at < r.buffer_offset ||
        at >= r.buffer_offset + static_cast<std::int64_t>(r.end))
        return false;
    auto i = static_cast<std::size_t>(at - r.buffer_offset);
    while (i > 0 && r.buffer[i - 1] != '\n')
        --i;
    if (i == 0 && r.buffer_offset != 0)
        return false; // the line may begin before them
    start_within(r, i);
    start = r.buffer_offset + static_cast<std::int64_t>(i);
    return true;
}

} // namespace

SweepStatus sweep_spots(EntryReader& e, SweptSpot* spots, std::size_t count, std::string& text,
                        std::size_t jump_size) {
    std::size_t first = 0, end = count;
    for (std::size_t i = 0; i < count; ++i)
        spots[i].decided = false;
    // Offsets outside the data, as read_entry finds them.
    for (; first < count && spots[first].spot.data_offset < 0; ++first) {
        spots[first].decided = true;
        spots[first].status = EntryStatus::stale;
    }
    for (; end > first && spots[end - 1].spot.data_offset >= e.data_size; --end) {
        spots[end - 1].decided = true;
        spots[end - 1].status = EntryStatus::stale;
    }
    Sweep s(spots, end, text, jump_size);
    s.next = first;
    s.set_group();
    try {
        for (bool first = true; s.next < s.count; first = false) {
            std::int64_t start = 0;
            if (first || !restart_within(e.reader, s.group_from, start)) {
                EntryStatus found = find_line_start_before(e, s.group_from, start);
                if (found == EntryStatus::read_error)
                    return SweepStatus::read_error;
                if (found != EntryStatus::done)
                    return SweepStatus::done; // it shrank: read_entry tells the rest
                errno = 0;
                if (!seek_data_file(e.file, start)) {
                    read_failed(e);
                    return SweepStatus::read_error;
                }
                restart_reader(e.reader, start);
            }
            s.stretch_start = start;
            s.have_data = false;
            s.forget_waiting();
            s.jump = false;
            ReadStatus read =
                scan_pieces(e.reader, [&](const Piece& piece) { return s.on_piece(piece); });
            if (read == ReadStatus::error) {
                read_failed(e);
                return SweepStatus::read_error;
            }
            if (s.jump)
                continue;
            // The end of the data: no piece begins at the offsets left.
            if (s.copying)
                s.finish_body();
            for (; s.next < s.count; ++s.next)
                s.tell(spots[s.next], EntryStatus::stale);
        }
    } catch (const std::bad_alloc&) {
        return SweepStatus::out_of_memory;
    }
    return SweepStatus::done;
}

} // namespace tarvek::detail
