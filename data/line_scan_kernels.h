// The loops of the line scans, in every form of the byte masks: the plain
// runs' steps, and the keyed run, which the layer that writes index records
// compiles with its record writer (`Put`, whose static record() writes one
// record and returns its size; see RecordSpace).
#ifndef TARVEK_LINE_SCAN_KERNELS_H
#define TARVEK_LINE_SCAN_KERNELS_H

#include "data/key_line.h"
#include "data/line_scan.h"
#include "simd/byte_mask.h"

#include <cstddef>
#include <cstdint>

namespace tarvek::detail::line_scan_kernels {

// Counts the pieces of a line longer than a read, from `begin` to its LF at
// `lf`; false, with `begin` at the piece, when one of them begins with ":".
// The piece at `begin` is known not to.
inline bool plain_long_line(const char* buffer, std::size_t lf, std::size_t line_size,
                            std::size_t& begin, std::int64_t& lines) {
    std::size_t at = lf - begin;
    while (at > line_size || (at == line_size && buffer[lf - 1] != '\r')) {
        ++lines;
        begin += line_size;
        at -= line_size;
        if (is_marked(buffer[begin]))
            return false;
    }
    ++lines;
    begin = lf + 1;
    return true;
}

// Two chunks of a plain run at once, for lines of at least 128 characters a
// read: a line that begins and ends within the pair is then never long, so
// only the first line that ends in it can be. False when the pair holds a
// line to look at, or a long one; plain_chunk then goes over it again.
template <typename Masks>
TARVEK_ALWAYS_INLINE inline bool
plain_pair(std::uint64_t lf0, std::uint64_t colon0, std::uint64_t lf1, std::uint64_t colon1,
           std::size_t line_size, std::size_t chunk, std::size_t& begin, std::int64_t& lines) {
    std::uint64_t starts0 = lf0 << 1 | static_cast<std::uint64_t>(begin == chunk);
    std::uint64_t starts1 = lf1 << 1 | lf0 >> 63;
    bool has_lf = (lf0 | lf1) != 0;
    if ((marked_line_starts(starts0, colon0) | marked_line_starts(starts1, colon1)) != 0)
        return false;
    // The first line that ends here can be longer than a read only where it
    // began more than line_size - 128 bytes before the pair; most begin
    // later, and then its LF need not be found.
    if (TARVEK_SELDOM(chunk + 127 - begin >= line_size)) {
        const auto first = lf0 != 0 ? static_cast<std::size_t>(lowest_bit(lf0))
                                    : 64 + static_cast<std::size_t>(lowest_bit(lf1 | top_bit));
        if (has_lf && chunk + first - begin >= line_size)
            return false;
    }
    // Where the last LF of the pair is, chosen without a branch: whether a
    // chunk holds a LF is as good as random.
    const std::size_t none1 = pick_all(lf1 == 0);
    lines += Masks::count(lf0) + Masks::count(lf1);
    const auto last0 = static_cast<std::size_t>(highest_bit(lf0 | 1));
    const auto last1 = 64 + static_cast<std::size_t>(highest_bit(lf1 | 1));
    std::size_t last = last1 ^ ((last0 ^ last1) & none1);
    begin = has_lf ? chunk + last + 1 : begin;
    return true;
}

// A keyed run looks at this many chunks at a time: first their masks, line
// counts and lines that begin with ":", then those lines one by one.
constexpr std::size_t window_chunks = 32;

// A window goes on by up to this many chunks more while the line open at its
// end begins with ":", so that the line, and a run of them, ends within it.
constexpr std::size_t window_more_chunks = 8;

constexpr std::size_t window_most_chunks = window_chunks + window_more_chunks;

// A position in a window that no line begins at.
constexpr std::uint16_t no_line_start = 0xFFFF;

// The masks of a window and where its lines that begin with ":" begin.
struct Window {
    std::size_t first = 0;      // buffer index of its first chunk
    std::size_t chunks = 0;     // chunks looked at
    std::size_t last_lf = 0;    // buffer index of its last LF, or 0
    std::int64_t lines_end = 0; // lines before its end
    // Each chunk's LFs, and where the keys of its lines that begin with ":"
    // end (key_ends_in_chunk). After the last chunk looked at, the LFs of
    // the chunk a long line stopped the window at, or none; after that,
    // every bit set, so that a search for the next bit ends there.
    std::uint64_t lf[window_most_chunks + 2];
    std::uint64_t key_ends[window_most_chunks + 2];
    std::int64_t lines_before[window_most_chunks]; // lines before each chunk's LFs
    std::size_t colon_lines = 0;
    // From the window's first byte, and after the last one that no line
    // begins at; four more than can begin there, since they are stored four
    // at a time.
    std::uint16_t colon_line[window_most_chunks * 32 + 4];
};

// Where a keyed run stops: at the line that begins at `x`, every line
// before it counted.
inline void stop_at(const Window& w, std::size_t x, std::size_t& chunk, std::size_t& begin,
                    std::uint64_t& mask, std::int64_t& lines) {
    std::size_t at = x - w.first;
    begin = x;
    if (at >= 64 * w.chunks) {
        chunk = w.first + 64 * (w.chunks - 1);
        mask = 0;
        lines = w.lines_end;
        return;
    }
    std::size_t c = at / 64;
    std::uint64_t before = bits_below(at % 64);
    chunk = w.first + 64 * c;
    mask = w.lf[c] & ~before;
    lines = w.lines_before[c] + bit_count(w.lf[c] & before);
}

// The lines of `w` that begin with ":", while no key waits: each run of them
// followed by a data line that can be handed out without another read gives
// its key lines' records that line's position. False, with the run stopped
// where the reader must look on its own, when a run does not.
template <typename Put>
inline bool take_key_lines(const char* buffer, std::size_t end, std::size_t line_size,
                           const Window& w, std::size_t& chunk, std::size_t& begin,
                           std::uint64_t& mask, std::int64_t& lines, RecordSpace& space) {
    // The window and the space in locals, and positions from the window's
    // first byte: the records' stores may alias anything.
    const std::size_t first = w.first;
    const std::size_t window_bytes = 64 * w.chunks;
    const std::uint16_t* const starts = w.colon_line; // ended by no_line_start
    const char* const keys = buffer + first + 1;      // a line's key is after its ":"
    const int width = space.width;
    char* const stop = space.stop;
    const std::int64_t offset_base = space.buffer_offset + static_cast<std::int64_t>(first);
    char* out = space.out;
    // The data lines that begin at or before `sure` need none of the checks
    // below: they begin within the window after one of its LFs, or more than
    // a read before the buffer's end, at an offset a record holds.
    std::size_t sure = end > line_size ? end - line_size - 1 : 0;
    sure = w.last_lf > sure ? w.last_lf : sure;
    sure = first + window_bytes - 1 < sure ? first + window_bytes - 1 : sure;
    const std::int64_t offset_room = space.max_offset - space.buffer_offset;
    if (offset_room < static_cast<std::int64_t>(sure))
        sure = offset_room > 0 ? static_cast<std::size_t>(offset_room) : 0;
    // Every data line begins after a LF, 1 or more on.
    const std::size_t sure_next = sure > first ? sure - first : 0;
    // The lines taken in, those of them in runs of more than one, and the
    // ignored lines alone before a data line: the rest are key lines that
    // gave one entry a record each.
    std::size_t k = 0, in_runs = 0, ignored_alone = 0;
    std::size_t stopped = 0; // where the run stops, from the window's first byte, plus 1
    while (starts[k] != no_line_start) {
        const std::size_t run = k;
        // The LF of each line of the run; the next begins right after it. A
        // line that goes on past the window ends the run there: no line
        // begins after it.
        std::size_t next;
        do {
            next = next_bit_near(w.lf, starts[k]) + 1;
            ++k;
        } while (TARVEK_SELDOM(starts[k] == next));
        if (TARVEK_SELDOM(next > sure_next)) {
            const std::size_t at = first + next;
            bool past = next > window_bytes; // the LF lies past the window
            bool colon_follows = next >= window_bytes && at < end && is_marked(buffer[at]);
            bool ready = at <= w.last_lf || end - at > line_size;
            if (past || colon_follows || !ready ||
                offset_base + static_cast<std::int64_t>(next) > space.max_offset) {
                k = run;
                stopped = starts[run] + std::size_t{1};
                break;
            }
        }
        const std::int64_t offset = offset_base + static_cast<std::int64_t>(next);
        if (k == run + 1) {
            // One line that begins with ":" before the data line, as most
            // entries have.
            const std::size_t start = starts[run];
            const std::size_t length = next_bit_near(w.key_ends, start + 1) - start - 1;
            if (TARVEK_SELDOM(length == 0))
                ++ignored_alone;
            else
                out += Put::record(out, width, offset, keys + start, length);
        } else {
            const char* run_out = out;
            for (std::size_t j = run; j < k; ++j) {
                const std::size_t start = starts[j];
                const std::size_t length = next_bit_near(w.key_ends, start + 1) - start - 1;
                if (length != 0) {
                    out += Put::record(out, width, offset, keys + start, length);
                    ++space.records;
                }
            }
            space.entries += static_cast<std::int64_t>(out != run_out);
            in_runs += k - run;
        }
        if (out > stop) {
            space.full = true;
            stopped = next + 1;
            break;
        }
    }
    const auto alone = static_cast<std::int64_t>(k - in_runs - ignored_alone);
    space.out = out;
    space.records += alone;
    space.entries += alone;
    if (stopped == 0)
        return true;
    stop_at(w, first + stopped - 1, chunk, begin, mask, lines);
    return false;
}

// A pair of chunks counted as plain where it may be and is: a pair cannot
// take in a key line that goes on from before it.
template <typename Masks>
TARVEK_ALWAYS_INLINE inline bool take_plain_pair(const char* buffer, std::size_t end,
                                                 std::size_t line_size, std::size_t& chunk,
                                                 std::size_t& begin, std::int64_t& lines) {
    if (line_size < 128 || end - chunk < 128 || (is_marked(buffer[begin]) && begin != chunk))
        return false;
    std::uint64_t lf0, colon0, lf1, colon1;
    Masks::of(buffer + chunk, lf0, colon0);
    Masks::of(buffer + chunk + 64, lf1, colon1);
    if (!plain_pair<Masks>(lf0, colon0, lf1, colon1, line_size, chunk, begin, lines))
        return false;
    chunk += 128;
    return true;
}

// The first line that ends in a window's chunk at `first_lf`, when it is
// longer than a read: its pieces counted, the last of them with the chunk's
// LFs. False, with the window ended at this chunk, when the line is a key
// line or one of its pieces begins with ":".
inline bool count_long_line(const char* buffer, std::size_t line_size, std::size_t first_lf,
                            std::uint64_t lf, Window& w, std::size_t& begin, std::int64_t& lines) {
    w.lf[w.chunks] = lf;
    w.lines_end = lines;
    // A key line that long is the reader's to cut into pieces.
    if (is_marked(buffer[begin]))
        return false;
    std::int64_t pieces = 0;
    std::size_t piece = begin;
    if (!plain_long_line(buffer, first_lf, line_size, piece, pieces)) {
        lines += pieces;
        begin = piece;
        return false;
    }
    lines += pieces - 1;
    return true;
}

// Notes where the lines of chunk `c` of the window that begin with ":"
// (`keys`) begin, four at a time.
template <typename Masks>
TARVEK_ALWAYS_INLINE inline void note_colon_lines(Window& w, std::size_t c, std::uint64_t keys) {
    const auto base = static_cast<std::uint16_t>(64 * c);
    std::uint16_t* out = w.colon_line + w.colon_lines;
    const auto count = static_cast<std::size_t>(Masks::count(keys));
    // The first four stored whatever the count, without a branch: a chunk
    // seldom has more.
    std::size_t i = 0;
    do {
        out[i] = static_cast<std::uint16_t>(base + lowest_bit(keys | top_bit));
        keys &= keys - 1;
        out[i + 1] = static_cast<std::uint16_t>(base + lowest_bit(keys | top_bit));
        keys &= keys - 1;
        out[i + 2] = static_cast<std::uint16_t>(base + lowest_bit(keys | top_bit));
        keys &= keys - 1;
        out[i + 3] = static_cast<std::uint16_t>(base + lowest_bit(keys | top_bit));
        keys &= keys - 1;
        i += 4;
    } while (i < count);
    w.colon_lines += count;
}

// The ends of the searches of a window's masks after its last chunk.
inline void end_window(Window& w) {
    w.lf[w.chunks + 1] = ~std::uint64_t{0};
    w.colon_line[w.colon_lines] = no_line_start;
    w.key_ends[w.chunks] = ~std::uint64_t{0};
    w.key_ends[w.chunks + 1] = ~std::uint64_t{0};
}

// What a window's chunk hands on to the next: whether a line begins at its
// first byte, and what goes on from a key line.
struct WindowCarry {
    std::uint64_t line_start = 0;
    KeyEndCarry key;
};

// Chunk `w.chunks` of the window, at `chunk`: its masks, line counts, lines
// that begin with ":" and where their keys end. False, with the window ended
// there, at a long line that the reader must look at.
template <typename Masks>
TARVEK_ALWAYS_INLINE inline bool
fill_chunk(const char* buffer, std::size_t end, std::size_t line_size, Window& w, std::size_t chunk,
           std::size_t& begin, std::int64_t& lines, WindowCarry& carry) {
    std::uint64_t lf, colon, invisible, spaces;
    Masks::of(buffer + chunk, lf, colon, invisible, spaces);
    if (end - chunk < 64) {
        std::uint64_t valid = first_bytes(end - chunk);
        lf &= valid;
        colon &= valid;
    }
    std::uint64_t starts = lf << 1 | carry.line_start;
    carry.line_start = lf >> 63;
    std::size_t first_lf =
        chunk + static_cast<std::size_t>(lowest_bit(lf | std::uint64_t{1} << 63));
    // Only the first line that ends here can be long: its pieces count
    // apart, and one that begins with ":" ends the window.
    const bool long_first = (lf != 0) & (first_lf - begin >= line_size);
    if (TARVEK_SELDOM(long_first) &&
        !count_long_line(buffer, line_size, first_lf, lf, w, begin, lines)) {
        end_window(w);
        return false;
    }
    w.lf[w.chunks] = lf;
    w.lines_before[w.chunks] = lines;
    lines += Masks::count(lf);
    std::size_t after_last = chunk + static_cast<std::size_t>(highest_bit(lf | 1)) + 1;
    begin = lf != 0 ? after_last : begin;
    w.last_lf = lf != 0 ? after_last - 1 : w.last_lf;
    const std::uint64_t marked = marked_line_starts(starts, colon);
    note_colon_lines<Masks>(w, w.chunks, marked);
    const bool next_visible = is_visible_byte(static_cast<unsigned char>(buffer[chunk + 64]));
    w.key_ends[w.chunks] = key_ends_in_chunk(marked, invisible, spaces, next_visible, carry.key);
    w.lines_end = lines;
    return true;
}

// The window from `chunk` on: its masks, line counts and lines that begin
// with ":". The line at `begin` does not, unless it begins the window; nor
// does the line open at its end, unless the window holds its most chunks or
// the buffer's last. False when the window ended at a long line that the
// reader must look at, `chunk` and `begin` then where the line, or its
// piece that begins with ":", is.
template <typename Masks>
TARVEK_ALWAYS_INLINE inline bool fill_window(const char* buffer, std::size_t end,
                                             std::size_t line_size, Window& w, std::size_t& chunk,
                                             std::size_t& begin, std::int64_t& lines) {
    w.first = chunk;
    w.chunks = 0;
    w.last_lf = 0;
    w.colon_lines = 0;
    WindowCarry carry;
    carry.line_start = static_cast<std::uint64_t>(begin == chunk);
    for (; w.chunks < window_chunks && chunk < end; ++w.chunks, chunk += 64) {
        if (!fill_chunk<Masks>(buffer, end, line_size, w, chunk, begin, lines, carry))
            return false;
    }
    // A key line, or a run of them, open at the end goes on in the next
    // chunks: the window takes them in, so that the run is not left to the
    // reader.
    for (; w.chunks < window_most_chunks && chunk < end && is_marked(buffer[begin]);
         ++w.chunks, chunk += 64) {
        if (!fill_chunk<Masks>(buffer, end, line_size, w, chunk, begin, lines, carry))
            return false;
    }
    w.lf[w.chunks] = 0;
    end_window(w);
    return true;
}

// The block kernel, for reads of at least 128 characters: each chunk's LF
// and colon masks, from which the line starts that begin with ":" follow;
// a chunk with none, whose LFs are not the first after a chunk without
// any, costs its masks and a popcount. Only the lines that begin with ":",
// and the first line that ends after a chunk without a LF (the only kind
// that can be longer than a read), are looked at one by one.

// The most lines that begin with ":" one run of them before its data line
// may hold in the block kernel; a longer run is left to the reader.
constexpr std::size_t block_run_keys = 32;

// The bits from bit `n` on; none where n is 64 or more. Without a branch:
// whether a run of key lines ends in the chunk it began in is as good as
// random.
inline std::uint64_t bits_from(std::size_t n) {
    const std::uint64_t within = std::uint64_t{0} - static_cast<std::uint64_t>(n < 64);
    return (~std::uint64_t{0} << (n & 63)) & within;
}

// The first LF at or after `from`, before `limit` (at most `end`), or
// `limit` where there is none.
template <typename Masks>
TARVEK_ALWAYS_INLINE inline std::size_t find_line_end(const char* buffer, std::size_t from,
                                                      std::size_t limit) {
    for (std::size_t at = from; at < limit; at += 64) {
        std::uint64_t lf = Masks::line_ends(buffer + at);
        if (lf != 0) {
            std::size_t found = at + static_cast<std::size_t>(lowest_bit(lf));
            return found < limit ? found : limit;
        }
    }
    return limit;
}

// The LFs from `from` to `to`, counted a chunk at a time.
template <typename Masks>
TARVEK_ALWAYS_INLINE inline std::int64_t line_ends_between(const char* buffer, std::size_t from,
                                                           std::size_t to) {
    std::int64_t count = 0;
    for (; from < to; from += 64)
        count += Masks::count(Masks::line_ends(buffer + from) & first_bytes(to - from));
    return count;
}

// One key line of a run: where its key is.
struct RunKey {
    const char* key;
    std::size_t length;
};

// Where the block kernel is: the chunk whose masks it makes next, the LFs
// before it (and the pieces of long lines), and the records' space in
// locals.
struct BlockCursor {
    std::size_t chunk;
    std::int64_t lines;
    char* out;
    std::int64_t records;
    std::int64_t entries;
    // Where the last search for a line's LF stopped: the chunk with the LF,
    // or the end; the chunks before it, from where that search began, hold
    // none.
    std::size_t lf_free_until;
};

// The run of lines that begin with ":" from `start`, while no key waits,
// and the data line after it: each key line's record, with that line's
// position, written. Returns that line's start, or `start` where the
// reader must look at the run itself (a line that does not end within a
// read or the buffer, a data line not there in full, too many keys, an
// offset too large, or the record space full: `full` then set).
template <typename Masks, typename Put>
TARVEK_ALWAYS_INLINE inline std::size_t
take_key_run(const char* buffer, std::size_t end, std::size_t line_size, std::size_t start,
             const RecordSpace& space, BlockCursor& at, bool& full) {
    RunKey keys[block_run_keys];
    std::size_t count = 0;
    std::size_t line = start;
    for (;;) {
        std::size_t limit = end - line > line_size ? line + line_size : end;
        std::size_t lf = find_line_end<Masks>(buffer, line, limit);
        if (lf == limit)
            return start;
        if (is_visible_byte(static_cast<unsigned char>(buffer[line + 1]))) {
            if (count == block_run_keys)
                return start;
            keys[count++] = {buffer + line + 1, key_length_at<Masks>(buffer, line)};
        }
        line = lf + 1;
        if (line >= end)
            return start;
        if (!is_marked(buffer[line]))
            break;
    }
    // The data line: there in full where a LF ends it in the buffer or more
    // than a read's bytes are left.
    if (end - line <= line_size && find_line_end<Masks>(buffer, line, end) == end)
        return start;
    const std::int64_t offset = space.buffer_offset + static_cast<std::int64_t>(line);
    if (offset > space.max_offset)
        return start;
    // At most one record goes past space.stop; where the run has more, it
    // is left to the reader once room is made.
    char* out = at.out;
    for (std::size_t k = 0; k < count; ++k) {
        if (out > space.stop) {
            full = true;
            return start;
        }
        out += Put::record(out, space.width, offset, keys[k].key, keys[k].length);
    }
    at.out = out;
    at.records += static_cast<std::int64_t>(count);
    at.entries += static_cast<std::int64_t>(count != 0);
    full = out > space.stop;
    return line;
}

// Ends a block run at the line start `x`: the reader goes on from there with
// the LFs of its chunk not yet handed out. `x` is at or after at.chunk, or
// before it with no LF between.
template <typename Masks>
TARVEK_ALWAYS_INLINE inline void end_block_run(const char* buffer, std::size_t end,
                                               std::size_t first, std::size_t x, BlockCursor& at,
                                               PlainRun& run) {
    std::size_t chunk = at.chunk;
    std::int64_t lines = at.lines;
    if (x > chunk) {
        lines += line_ends_between<Masks>(buffer, chunk, x);
        chunk = first + (x - first) / 64 * 64;
    }
    run.chunk = chunk;
    run.begin = x;
    run.lines = lines;
    run.mask = chunk < end ? Masks::line_ends(buffer + chunk) & first_bytes(end - chunk) &
                                 ~bits_below(x > chunk ? x - chunk : 0)
                           : 0;
}

// The pieces past the first of the line from `begin` that ends at `lf`,
// longer than a read, counted; where one of them begins with ":", those
// before it counted and its start returned (0 where none does).
inline std::size_t count_pieces(const char* buffer, std::size_t begin, std::size_t lf,
                                std::size_t line_size, std::int64_t& lines) {
    std::size_t at = lf - begin;
    while (at > line_size || (at == line_size && buffer[lf - 1] != '\r')) {
        begin += line_size;
        at -= line_size;
        ++lines;
        if (is_marked(buffer[begin]))
            return begin;
    }
    return 0;
}

// Takes in the runs of lines that begin with ":" at the bits of `marked`, in
// the chunk at `chunk`, that begin at or after `taken_until`. False where
// one must be left to the reader: `stop` is then where it begins, or, where
// the record space filled, the line after it.
template <typename Masks, typename Put>
TARVEK_ALWAYS_INLINE inline bool
take_marked(const char* buffer, std::size_t end, std::size_t line_size, std::size_t chunk,
            std::uint64_t marked, RecordSpace& space, BlockCursor& at, std::size_t& taken_until,
            std::size_t& stop) {
    marked &= bits_from(taken_until > chunk ? taken_until - chunk : 0);
    while (marked != 0) {
        std::size_t start = chunk + static_cast<std::size_t>(lowest_bit(marked));
        bool full = false;
        std::size_t next = take_key_run<Masks, Put>(buffer, end, line_size, start, space, at, full);
        if (next == start || full) {
            space.full = full;
            stop = next;
            return false;
        }
        taken_until = next;
        marked &= bits_from(next - chunk);
    }
    return true;
}

// From this read size on, a line longer than a read holds 128 bytes without
// a LF from wherever a run of pairs begins, where the line open there began
// at most line_size - 128 bytes before it.
constexpr std::size_t pair_line_size = 255;

// The pairs of chunks from `chunk` on, while at least a pair is left before
// `end`, that hold a LF and no line start that begins with ":": their LFs
// counted into `lines`, `carry` kept as whether a line begins at the next
// chunk. Returns where it stopped: at the first pair that holds no LF or a
// line start that begins with ":" (the LF masks of that pair in `lf0` and
// `lf1`, its marked line starts in `marked0` and `marked1`), or where less
// than a pair is left. Only locals live in the loop, so that they stay in
// registers.
template <typename Masks>
TARVEK_ALWAYS_INLINE inline std::size_t
count_plain_pairs(const char* buffer, std::size_t end, std::size_t chunk, std::uint64_t& carry,
                  std::int64_t& lines, std::uint64_t& lf0, std::uint64_t& lf1,
                  std::uint64_t& marked0, std::uint64_t& marked1) {
    std::uint64_t starts_next = carry;
    std::int64_t counted = 0;
    while (end - chunk >= 128) {
        std::uint64_t colon0, colon1;
        Masks::of(buffer + chunk, lf0, colon0);
        Masks::of(buffer + chunk + 64, lf1, colon1);
        marked0 = marked_line_starts(lf0 << 1 | starts_next, colon0);
        marked1 = marked_line_starts(lf1 << 1 | lf0 >> 63, colon1);
        if (TARVEK_SELDOM(((marked0 | marked1) != 0) | ((lf0 | lf1) == 0)))
            break;
        counted += Masks::count(lf0) + Masks::count(lf1);
        starts_next = lf1 >> 63;
        chunk += 128;
    }
    carry = starts_next;
    lines += counted;
    return chunk;
}

// The chunk, from `from` on, that holds the first LF before `end`, where a
// pair of chunks is left from it; `end` where there is none.
template <typename Masks>
TARVEK_ALWAYS_INLINE inline std::size_t chunk_of_next_lf(const char* buffer, std::size_t end,
                                                         std::size_t from, std::uint64_t& lf) {
    for (; end - from >= 128; from += 64) {
        lf = Masks::line_ends(buffer + from);
        if (lf != 0)
            return from;
    }
    return end;
}

// Pairs of chunks from at.chunk on: their LFs counted by popcount, their
// runs of lines that begin with ":" taken in where they begin, and a line
// that goes on over a pair without a LF looked at where it ends: its pieces
// counted where it is longer than a read. Stops where less than a pair is
// left, or at a pair without a LF whose line does not end a pair before
// `end` or begins with ":"; `begin` and `carry` (whether a line begins at
// at.chunk) then follow what was counted. False where a run or a piece is
// left to the reader (see take_marked), at.chunk then the pair it is in.
template <typename Masks, typename Put>
TARVEK_ALWAYS_INLINE inline bool
run_pairs(const char* buffer, std::size_t end, std::size_t line_size, RecordSpace& space,
          BlockCursor& at, std::size_t& begin, std::uint64_t& carry, std::size_t& taken_until,
          std::size_t& stop) {
    std::size_t chunk = at.chunk;
    std::int64_t lines = at.lines;
    std::uint64_t starts_next = carry;
    // The start of the line open at `open_at`; at any other chunk it begins
    // after the last LF of the pair before, which holds one.
    std::size_t open_at = chunk, open_begin = begin;
    auto line_open_at = [&](std::size_t c) {
        if (c == open_at)
            return open_begin;
        const std::uint64_t last0 = Masks::line_ends(buffer + c - 128);
        const std::uint64_t last1 = Masks::line_ends(buffer + c - 64);
        return last1 != 0 ? c - 64 + static_cast<std::size_t>(highest_bit(last1)) + 1
                          : c - 128 + static_cast<std::size_t>(highest_bit(last0)) + 1;
    };
    for (;;) {
        std::uint64_t lf0 = 0, lf1 = 0, marked0 = 0, marked1 = 0;
        chunk = count_plain_pairs<Masks>(buffer, end, chunk, starts_next, lines, lf0, lf1, marked0,
                                         marked1);
        if (end - chunk < 128)
            break;
        if ((lf0 | lf1) == 0) {
            // The line open here ends in the chunk with the next LF; only
            // it can be longer than a read.
            if (marked0 != 0)
                break;
            // A line of many reads is met here again at each of its pieces:
            // the search goes on from where the last one stopped, never over
            // the same chunks twice.
            std::size_t from = chunk + 128;
            from = at.lf_free_until > from ? at.lf_free_until : from;
            std::uint64_t lf = 0;
            const std::size_t lf_chunk = chunk_of_next_lf<Masks>(buffer, end, from, lf);
            at.lf_free_until = lf_chunk;
            const std::size_t line = line_open_at(chunk);
            if (lf_chunk == end || is_marked(buffer[line]))
                break;
            const std::size_t first_lf = lf_chunk + static_cast<std::size_t>(lowest_bit(lf));
            if (first_lf - line >= line_size) {
                std::size_t marked_piece = count_pieces(buffer, line, first_lf, line_size, lines);
                if (marked_piece != 0) {
                    at.chunk = chunk;
                    at.lines = lines;
                    stop = marked_piece;
                    return false;
                }
            }
            // The chunks up to the LF hold no line start; the next pair
            // counts that LF.
            chunk = lf_chunk;
            starts_next = 0;
            open_at = chunk;
            open_begin = line;
            continue;
        }
        at.chunk = chunk;
        at.lines = lines;
        if (!take_marked<Masks, Put>(buffer, end, line_size, chunk, marked0, space, at, taken_until,
                                     stop) ||
            !take_marked<Masks, Put>(buffer, end, line_size, chunk + 64, marked1, space, at,
                                     taken_until, stop))
            return false;
        lines += Masks::count(lf0) + Masks::count(lf1);
        starts_next = lf1 >> 63;
        chunk += 128;
    }
    at.chunk = chunk;
    at.lines = lines;
    begin = line_open_at(chunk);
    carry = starts_next;
    return true;
}

// The block kernel's loop; see block_line_size. `begin`, the start of the
// line open at the chunk's start, is kept without a branch; a line can be
// longer than a read only where it is open more than line_size - 64 bytes
// before the chunk ends.
template <typename Masks, typename Put>
TARVEK_ALWAYS_INLINE inline void block_run_with(const char* buffer, std::size_t end,
                                                std::size_t line_size, PlainRun& run,
                                                RecordSpace& space) {
    const std::size_t first = run.chunk;
    const std::size_t long_from = line_size - 63;
    BlockCursor at{run.chunk, run.lines, space.out, space.records, space.entries, 0};
    std::size_t begin = run.begin;
    std::size_t taken_until = 0; // lines before it were taken in with a run
    std::uint64_t carry = static_cast<std::uint64_t>(begin == at.chunk);
    std::size_t stop = end; // where the reader must look
    const bool pairs = line_size >= pair_line_size;
    std::size_t chunks_alone = 0;
    while (end - at.chunk >= 64) {
        if (pairs && chunks_alone == 0 && at.chunk - begin <= line_size - 128) {
            if (!run_pairs<Masks, Put>(buffer, end, line_size, space, at, begin, carry, taken_until,
                                       stop))
                break;
            chunks_alone = 2;
            continue;
        }
        chunks_alone -= chunks_alone != 0;
        const std::size_t chunk = at.chunk;
        std::uint64_t lf, colon;
        Masks::of(buffer + chunk, lf, colon);
        std::uint64_t marked = marked_line_starts(lf << 1 | carry, colon);
        if (TARVEK_SELDOM((marked != 0) | (chunk - begin >= long_from))) {
            if (lf != 0) {
                // The first line that ends here may be longer than a read.
                std::size_t first_lf = chunk + static_cast<std::size_t>(lowest_bit(lf));
                if (first_lf - begin >= line_size) {
                    if (is_marked(buffer[begin]) && begin >= taken_until) {
                        stop = begin;
                        break;
                    }
                    std::int64_t pieces = 0;
                    std::size_t marked_piece =
                        count_pieces(buffer, begin, first_lf, line_size, pieces);
                    at.lines += pieces;
                    if (marked_piece != 0) {
                        stop = marked_piece;
                        break;
                    }
                }
            }
            if (!take_marked<Masks, Put>(buffer, end, line_size, chunk, marked, space, at,
                                         taken_until, stop))
                break;
        }
        at.lines += Masks::count(lf);
        carry = lf >> 63;
        std::size_t after_last = chunk + static_cast<std::size_t>(highest_bit(lf | 1)) + 1;
        begin ^= (begin ^ after_last) & pick_all(lf != 0);
        at.chunk = chunk + 64;
    }
    if (stop == end) // out of whole chunks: the reader takes the rest
        stop = taken_until > begin ? taken_until : begin;
    end_block_run<Masks>(buffer, end, first, stop, at, run);
    space.out = at.out;
    space.records = at.records;
    space.entries = at.entries;
}

// The keyed-run loop: pairs of chunks while whole pairs are plain, and a
// window at a time where they are not.
template <typename Masks, typename Put>
TARVEK_ALWAYS_INLINE inline void keyed_run_with(const char* buffer, std::size_t end,
                                                std::size_t line_size, PlainRun& run,
                                                RecordSpace& space) {
    if (line_size >= block_line_size && !space.dense) {
        block_run_with<Masks, Put>(buffer, end, line_size, run, space);
        return;
    }
    std::size_t chunk = run.chunk, begin = run.begin;
    std::int64_t lines = run.lines;
    std::uint64_t mask = 0;
    Window w;
    while (chunk < end) {
        if (take_plain_pair<Masks>(buffer, end, line_size, chunk, begin, lines))
            continue;
        bool long_stop = !fill_window<Masks>(buffer, end, line_size, w, chunk, begin, lines);
        if (!take_key_lines<Put>(buffer, end, line_size, w, chunk, begin, mask, lines, space))
            break;
        if (long_stop) {
            // chunk and begin are where the long line, or its piece that
            // begins with ":", is.
            mask = w.lf[w.chunks];
            break;
        }
    }
    run.chunk = chunk;
    run.begin = begin;
    run.lines = lines;
    run.mask = chunk < end ? mask : 0;
}

// The LF and mark masks of a chunk in one form, from one load.
template <typename Form> struct LineMasks {
    TARVEK_ALWAYS_INLINE static void of(const char* p, std::uint64_t& lf, std::uint64_t& colon) {
        const typename Form::Chunk chunk = Form::load(p);
        lf = Form::equal(chunk, '\n');
        colon = Form::equal(chunk, line_mark);
    }
    // The same, the bytes that are not visible and the spaces.
    TARVEK_ALWAYS_INLINE static void of(const char* p, std::uint64_t& lf, std::uint64_t& colon,
                                        std::uint64_t& invisible, std::uint64_t& spaces) {
        const typename Form::Chunk chunk = Form::load(p);
        lf = Form::equal(chunk, '\n');
        colon = Form::equal(chunk, line_mark);
        invisible = Form::invisible(chunk);
        spaces = Form::equal(chunk, ' ');
    }
    // The LFs alone, and the bytes that are not visible alone.
    TARVEK_ALWAYS_INLINE static std::uint64_t line_ends(const char* p) {
        return Form::equal(Form::load(p), '\n');
    }
    TARVEK_ALWAYS_INLINE static std::uint64_t invisible(const char* p) {
        return Form::invisible(Form::load(p));
    }
    TARVEK_ALWAYS_INLINE static void invisible_and_spaces(const char* p, std::uint64_t& invisible,
                                                          std::uint64_t& spaces) {
        const typename Form::Chunk chunk = Form::load(p);
        invisible = Form::invisible(chunk);
        spaces = Form::equal(chunk, ' ');
    }
    TARVEK_ALWAYS_INLINE static int count(std::uint64_t x) { return Form::count(x); }
};

} // namespace tarvek::detail::line_scan_kernels

#endif
