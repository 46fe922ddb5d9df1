#include "data/audit_scan.h"

#include "data/key_line.h"
#include "data/line_scan_kernels.h"
#include "simd/byte_mask.h"

namespace tarvek::detail {

namespace {

// The line starts among `starts` that begin a run of blanks (`blank`) which
// a ":" may end: where no such run ends at a byte of `marked`, none, and
// all of them where one does or where a run reaches past the chunk.
inline std::uint64_t blanks_before_mark(std::uint64_t starts, std::uint64_t blank,
                                        std::uint64_t marked) {
    const std::uint64_t indented = starts & blank;
    if (indented == 0)
        return 0;
    // Adding a run's first bit to the run carries to the byte after it.
    const std::uint64_t after = indented + blank;
    const bool past_chunk = after < blank;
    return past_chunk || (after & ~blank & marked) != 0 ? indented : 0;
}

// The LF of the line from `from`, where buffer[end - 1] is a LF.
template <typename Form>
TARVEK_ALWAYS_INLINE inline std::size_t line_end_from(const char* buffer, std::size_t from) {
    for (std::size_t chunk = from;; chunk += chunk_bytes) {
        const std::uint64_t lf = Form::equal(Form::load(buffer + chunk), '\n');
        if (lf != 0)
            return chunk + static_cast<std::size_t>(lowest_bit(lf));
    }
}

// Where the lines from `start` that begin with ":" are each a key line of
// one piece whose key ends at a space, a tab or the line end, and a line
// that begins otherwise follows them before `end`: that line's start, with
// `keys` set to their count. 0 where there are none or they are not. Such
// keys have their data line, and their lines show nothing. `chunk_lf`: the
// LFs of the chunk at `chunk`, which holds `start`.
template <typename Form>
TARVEK_ALWAYS_INLINE inline std::size_t
past_plain_key_lines(const char* buffer, std::size_t end, std::size_t line_size, std::size_t chunk,
                     std::uint64_t chunk_lf, std::size_t start, std::int64_t& keys) {
    std::size_t at = start;
    std::int64_t count = 0;
    while (at < end && is_marked(buffer[at])) {
        // The LF from the chunk's mask, where it is there.
        const std::uint64_t ahead =
            at - chunk < chunk_bytes ? chunk_lf & ~first_bytes(at - chunk) : 0;
        const std::size_t lf = ahead != 0 ? chunk + static_cast<std::size_t>(lowest_bit(ahead))
                                          : line_end_from<Form>(buffer, at);
        const char* text = buffer + at;
        std::size_t length = lf - at;
        if (length >= line_size)
            return 0;
        if (length > 0 && text[length - 1] == '\r')
            --length;
        if (classify_marked_line(text, length) != LineKind::key)
            return 0;
        const std::size_t key_end = 1 + key_length_padded(text, length);
        if (key_end < length && text[key_end] != ' ' && text[key_end] != '\t')
            return 0;
        ++count;
        at = lf + 1;
    }
    if (count == 0 || at >= end)
        return 0;
    keys = count;
    return at;
}

// The line starts among `starts` that need a look, but for long lines:
// those of a ":" or a mark's first byte, and those of blanks that end at one
// of these or run past the chunk.
template <typename Form>
TARVEK_ALWAYS_INLINE inline std::uint64_t exact_looks(const typename Form::Chunk& bytes,
                                                      std::uint64_t starts) {
    const std::uint64_t marked = Form::either(bytes, line_mark, '\xEF');
    const std::uint64_t blank = Form::either(bytes, ' ', '\t');
    return (starts & marked) | blanks_before_mark(starts, blank, marked);
}

// The line starts among `starts` that may need a look, and more: those of a
// ":" or a byte that is not visible (as blanks and a mark's first byte are
// not), but for empty lines.
template <typename Form>
TARVEK_ALWAYS_INLINE inline std::uint64_t maybe_looks(const typename Form::Chunk& bytes,
                                                      std::uint64_t starts, std::uint64_t lf) {
    return starts & ~lf & (Form::equal(bytes, line_mark) | Form::invisible(bytes));
}

// Whether the line from `begin` to its LF at `lf` is a data line whose
// pieces show nothing: its first byte cannot begin a line to look at, and
// no piece after the first begins with ":".
inline bool plain_long_line(const char* buffer, std::size_t begin, std::size_t lf,
                            std::size_t line_size) {
    const char first = buffer[begin];
    if (first == line_mark || first == '\xEF' || first == ' ' || first == '\t')
        return false;
    std::size_t at = lf - begin;
    while (at > line_size || (at == line_size && buffer[lf - 1] != '\r')) {
        begin += line_size;
        at -= line_size;
        if (is_marked(buffer[begin]))
            return false;
    }
    return true;
}

// Where a scan stands: the chunk it looks at next, the start of the
// current line, and whether the chunk's first byte begins a line.
struct ScanAt {
    std::size_t chunk;
    std::size_t begin;
    std::uint64_t carry;
    std::int64_t lines;
};

// One chunk. A line begins after every LF, and at the chunk's start when the
// current line does; of the lines that end in a chunk, only the first can
// have begun before it, so only that one can be long, and it is passed
// where it is a data line whose pieces show nothing. Key lines that show
// nothing and are followed by a data line are passed, and the scan goes on
// at that line. False, with run set, where the chunk holds a line to look
// at.
template <typename Form>
TARVEK_ALWAYS_INLINE inline bool audit_chunk(const char* buffer, std::size_t end,
                                             std::size_t line_size, ScanAt& s, AuditRun& run) {
    const typename Form::Chunk bytes = Form::load(buffer + s.chunk);
    const std::uint64_t valid = first_bytes(end - s.chunk);
    const std::uint64_t lf = Form::equal(bytes, '\n') & valid;
    const std::uint64_t starts = (lf << 1 | s.carry) & valid;
    const std::uint64_t colon = Form::equal(bytes, line_mark);
    std::uint64_t look = starts & ~lf & (colon | Form::invisible(bytes));
    if ((look & ~colon) != 0)
        look = exact_looks<Form>(bytes, starts); // not only lines that begin with ":"
    const std::size_t first_lf =
        s.chunk + static_cast<std::size_t>(lowest_bit(lf | std::uint64_t{1} << 63));
    if (lf != 0 && first_lf - s.begin >= line_size &&
        !plain_long_line(buffer, s.begin, first_lf, line_size)) {
        run.begin = s.begin; // the current line may be long
        run.lines = s.lines;
        return false;
    }
    while (look != 0) {
        const auto at = static_cast<std::size_t>(lowest_bit(look));
        std::int64_t keys = 0;
        const std::size_t after_keys =
            past_plain_key_lines<Form>(buffer, end, line_size, s.chunk, lf, s.chunk + at, keys);
        if (after_keys != 0 && after_keys - s.chunk <= chunk_bytes) {
            // The key lines end in this chunk, their LFs among its own.
            look &= ~first_bytes(after_keys - s.chunk);
            continue;
        }
        if (after_keys != 0) {
            // The scan goes on at the data line.
            s.lines += Form::count(lf & first_bytes(at)) + keys;
            s.chunk = after_keys;
            s.begin = after_keys;
            s.carry = 1;
            return true;
        }
        run.begin = s.chunk + at;
        run.lines = s.lines + Form::count(lf & first_bytes(at));
        const std::uint64_t after = lf & ~first_bytes(at + 1);
        run.next = after != 0 ? s.chunk + static_cast<std::size_t>(lowest_bit(after)) + 1 : 0;
        return false;
    }
    s.lines += Form::count(lf);
    if (lf != 0)
        s.begin = s.chunk + static_cast<std::size_t>(highest_bit(lf)) + 1;
    s.carry = lf >> 63;
    s.chunk += chunk_bytes;
    return true;
}

// Whether the lines that begin with ":" at the bits of `marked`, in the
// chunk at `chunk` whose LFs are `lf` and whose bytes that are not visible
// are `invisible`, are all key lines that past_plain_key_lines passes, each
// shorter than a read and ending within the chunk or the next one, and each
// run of them followed by a line that does not begin with ":" before `end`.
template <typename Form>
TARVEK_ALWAYS_INLINE inline bool
plain_key_lines_from_chunk(const char* buffer, std::size_t end, std::size_t line_size,
                           std::size_t chunk, std::uint64_t marked, std::uint64_t lf,
                           std::uint64_t invisible) {
    std::uint64_t masks[3] = {invisible, ~std::uint64_t{0}, ~std::uint64_t{0}};
    const char* bytes = buffer + chunk;
    while (marked != 0) {
        const auto mark = static_cast<std::size_t>(lowest_bit(marked));
        const std::uint64_t ahead = lf & ~first_bytes(mark);
        std::size_t line_end = 0;
        if (ahead != 0) {
            line_end = static_cast<std::size_t>(lowest_bit(ahead));
        } else {
            // The line goes on into the next chunk, the last of this one.
            const typename Form::Chunk next_bytes = Form::load(bytes + chunk_bytes);
            const std::uint64_t next_lf = Form::equal(next_bytes, '\n');
            if (next_lf == 0)
                return false;
            line_end = chunk_bytes + static_cast<std::size_t>(lowest_bit(next_lf));
            if (line_end - mark >= line_size)
                return false;
            masks[1] = Form::invisible(next_bytes);
        }
        std::size_t key_length = 0;
        if (!key_line_in_masks(bytes, masks, mark, key_length))
            return false;
        const std::size_t key_end = mark + 1 + key_length;
        const char after_key = bytes[key_end];
        if (key_end != line_end && after_key != ' ' && after_key != '\t' &&
            !(after_key == '\r' && key_end + 1 == line_end))
            return false;
        const std::size_t next = line_end + 1;
        if (next >= chunk_bytes) {
            // The line after it begins past the chunk's marks.
            return next < 2 * chunk_bytes && chunk + next < end && !is_marked(bytes[next]);
        }
        marked &= ~first_bytes(next);
    }
    return true;
}

// Whether the lines of the chunk at `chunk` that may need a look (`look`,
// from maybe_looks), none of them long, show nothing: they begin with blanks
// and no ":" after them, or are key lines that plain_key_lines_from_chunk
// passes.
template <typename Form>
TARVEK_ALWAYS_INLINE inline bool
looks_show_nothing(const char* buffer, std::size_t end, std::size_t line_size, std::size_t chunk,
                   const typename Form::Chunk& bytes, std::uint64_t starts, std::uint64_t lf,
                   std::uint64_t look) {
    if (look == 0)
        return true;
    const std::uint64_t colon = Form::equal(bytes, line_mark);
    const std::uint64_t marked = look & colon;
    // Lines that begin with a byte not visible, blanks among them, are
    // the ones of `look` that may need the exact test.
    if (marked != look && (exact_looks<Form>(bytes, starts) & ~marked) != 0)
        return false;
    return marked == 0 || plain_key_lines_from_chunk<Form>(buffer, end, line_size, chunk, marked,
                                                           lf, Form::invisible(bytes));
}

// From this read size on, a line that begins after a LF of a pair of chunks
// and ends in the next pair is never long.
constexpr std::size_t pair_line_size = 255;

// The masks of a chunk that the test of a pair looks at.
struct PairMasks {
    std::uint64_t lf, colon, invisible, space, tab, cr;
};

// The masks of `chunk` beyond its LFs, its marks and its bytes that are not
// visible.
template <typename Form>
TARVEK_ALWAYS_INLINE inline void more_pair_masks(const typename Form::Chunk& chunk, PairMasks& m) {
    m.space = Form::equal(chunk, ' ');
    m.tab = Form::equal(chunk, '\t');
    m.cr = Form::equal(chunk, '\r');
}

// The carries of the key-line rule, each 0 or 1, as the bits of one word,
// so that a run of pairs keeps them in one register.
inline KeyEndCarry unpack_key_carry(std::uint64_t bits) {
    KeyEndCarry carry;
    carry.after_mark = bits & 1;
    carry.word1 = bits >> 1 & 1;
    carry.to_word2 = bits >> 2 & 1;
    carry.word2 = bits >> 3 & 1;
    return carry;
}

inline std::uint64_t pack_key_carry(const KeyEndCarry& carry) {
    return carry.after_mark | carry.word1 << 1 | carry.to_word2 << 2 | carry.word2 << 3;
}

// The lines that begin with ":" among the line starts of a chunk
// (`starts`, of the masks `m`) that need a look, as bits of where their keys
// end, with no branch: all but key lines whose key ends at a space, a tab
// or the line end, and remarks. `next_visible` and `next_lf`: whether the
// byte after the chunk is visible, and a LF. Where the line ends is not
// looked at here.
TARVEK_ALWAYS_INLINE inline std::uint64_t marked_looks(const PairMasks& m, std::uint64_t starts,
                                                       bool next_visible, bool next_lf,
                                                       KeyEndCarry& carry) {
    // Where each key ends, and the byte after the mark of each ignored line:
    // a space, a tab or the line end there shows nothing.
    const std::uint64_t ends =
        key_ends_in_chunk(starts & m.colon, m.invisible, m.space, next_visible, carry);
    const std::uint64_t lf_next = m.lf >> 1 | static_cast<std::uint64_t>(next_lf) << 63;
    return ends & ~(m.space | m.tab | m.lf | (m.cr & lf_next));
}

// Whether the last line start of a chunk, among `starts`, is one of
// `marked`; `none`, where it holds no line start.
TARVEK_ALWAYS_INLINE inline bool last_start_marked(std::uint64_t starts, std::uint64_t marked,
                                                   bool none) {
    // The highest bit of the two, which have none in common, is the
    // greater number's.
    const std::uint64_t plain = starts & ~marked;
    // Without a branch: which way it goes is as good as random.
    const auto below = static_cast<unsigned>(plain < marked);
    const auto empty = static_cast<unsigned>(starts == 0) & static_cast<unsigned>(none);
    return (below | empty) != 0;
}

// The bit of pack_key_carry's word that tells that a run of lines that
// begin with ":" is open: the line after it not yet seen.
constexpr std::uint64_t key_run_open = 16;

// The start of the line open at `chunk`, where it is not `open_at` (whose
// line begins at `open_begin`) and the pair of chunks before it holds a LF.
template <typename Form>
TARVEK_ALWAYS_INLINE inline std::size_t line_open_at(const char* buffer, std::size_t chunk,
                                                     std::size_t open_at, std::size_t open_begin) {
    if (chunk == open_at)
        return open_begin;
    const std::uint64_t lf0 = Form::equal(Form::load(buffer + chunk - 2 * chunk_bytes), '\n');
    const std::uint64_t lf1 = Form::equal(Form::load(buffer + chunk - chunk_bytes), '\n');
    return lf1 != 0 ? chunk - chunk_bytes + static_cast<std::size_t>(highest_bit(lf1)) + 1
                    : chunk - 2 * chunk_bytes + static_cast<std::size_t>(highest_bit(lf0)) + 1;
}

// Over a pair without a LF at `chunk`, whose open line begins at `line`:
// where the scan goes on past chunks that hold no LF, the chunk of the LF
// that ends the line, or, where none is found with a pair left, the chunk
// from which less than a pair is left; `chunk` where it does not. `plain`:
// whether the line shows nothing and pairs may go on from there, where it
// ends; where not, the chunk of its LF has it looked at again.
template <typename Form>
TARVEK_ALWAYS_INLINE inline std::size_t
past_line_without_lf(const char* buffer, std::size_t end, std::size_t line_size, std::size_t chunk,
                     std::size_t line, bool& plain) {
    plain = false;
    // A line that begins here was not looked at in a pair before.
    const char first = buffer[line];
    if (is_marked(first) || (line == chunk && (first == '\xEF' || first == ' ' || first == '\t')))
        return chunk;
    std::uint64_t lf = 0;
    const std::size_t from = chunk + 2 * chunk_bytes;
    const std::size_t lf_chunk =
        line_scan_kernels::chunk_of_next_lf<line_scan_kernels::LineMasks<Form>>(buffer, end, from,
                                                                                lf);
    if (lf_chunk == end) {
        // The search stopped at the first chunk from which less than a pair
        // is left.
        const std::size_t left = end - from;
        return left < 2 * chunk_bytes
                   ? from
                   : from + ((left - 2 * chunk_bytes) / chunk_bytes + 1) * chunk_bytes;
    }
    const std::size_t first_lf = lf_chunk + static_cast<std::size_t>(lowest_bit(lf));
    plain = first_lf - line < line_size || plain_long_line(buffer, line, first_lf, line_size);
    return lf_chunk;
}

// Passes pairs of chunks from `chunk` on, while a whole pair is left before
// `end`, that hold a LF and no line that needs a look, as the chunks of
// pass_plain_chunks (the line open at a pair began after a LF of the pair
// before it, or late enough, so that none is long): their LFs counted into
// `lines`, `carry` kept as whether a line begins at the next chunk, and
// `begin` as the start of the line open there. The lines that begin with
// ":" are tested by masks, with no branch: a run of them that shows nothing
// is passed once the line after it is seen not to begin with ":", the pairs
// from the one it began in taken back where it is not. A pair without a LF
// is passed with the chunks after it up to the next LF, on from there
// where its line shows nothing, and else stopping there, so that no chunk
// is searched twice for the LF. Returns the chunk it stopped at. Only
// locals live in the loop, so that they stay in registers.
template <typename Form>
TARVEK_ALWAYS_INLINE inline std::size_t
pass_plain_pairs(const char* buffer, std::size_t end, std::size_t line_size, std::size_t chunk,
                 std::uint64_t& carry, std::size_t& begin, std::int64_t& lines) {
    const std::size_t first = chunk;
    std::uint64_t starts_next = carry;
    std::int64_t counted = 0;
    std::size_t open_at = chunk, open_begin = begin;
    // What a line that begins with ":" hands on (pack_key_carry), and
    // whether a run of them is open (key_run_open); 0 where none is. Few
    // values live in the loop, so that they stay in registers.
    std::uint64_t run = 0;
    std::size_t run_from = chunk; // the pair the open run began in
    while (chunk + 2 * chunk_bytes <= end) {
        const typename Form::Chunk bytes0 = Form::load(buffer + chunk);
        const typename Form::Chunk bytes1 = Form::load(buffer + chunk + chunk_bytes);
        PairMasks m0{}, m1{};
        m0.lf = Form::equal(bytes0, '\n');
        m1.lf = Form::equal(bytes1, '\n');
        if ((m0.lf | m1.lf) == 0) {
            if (run != 0)
                break;
            const std::size_t line = line_open_at<Form>(buffer, chunk, open_at, open_begin);
            bool plain = false;
            const std::size_t to =
                past_line_without_lf<Form>(buffer, end, line_size, chunk, line, plain);
            if (to == chunk)
                break;
            // No line begins in the chunks passed, nor at `to`.
            open_begin = line;
            open_at = to;
            chunk = to;
            starts_next = 0;
            if (!plain)
                break;
            continue;
        }
        const std::uint64_t starts0 = m0.lf << 1 | starts_next;
        const std::uint64_t starts1 = m1.lf << 1 | m0.lf >> 63;
        // The lines that begin with ":" or a mark's first byte, or with
        // blanks and then one of these, or with blanks that go on past the
        // pair, need the closer test.
        const std::uint64_t blank0 = Form::either(bytes0, ' ', '\t');
        const std::uint64_t blank1 = Form::either(bytes1, ' ', '\t');
        std::uint64_t blanks_on = 0;
        const std::uint64_t after0 = add_carrying(starts0 & blank0, blank0, blanks_on);
        const std::uint64_t after1 = add_carrying(starts1 & blank1, blank1, blanks_on);
        const std::uint64_t look0 =
            (starts0 | (after0 & ~blank0)) & Form::either(bytes0, line_mark, '\xEF');
        const std::uint64_t look1 =
            (starts1 | (after1 & ~blank1)) & Form::either(bytes1, line_mark, '\xEF');
        if (TARVEK_SELDOM(((look0 | look1 | blanks_on | run) != 0))) {
            m0.colon = Form::equal(bytes0, line_mark);
            m1.colon = Form::equal(bytes1, line_mark);
            m0.invisible = Form::invisible(bytes0);
            m1.invisible = Form::invisible(bytes1);
            more_pair_masks<Form>(bytes0, m0);
            more_pair_masks<Form>(bytes1, m1);
            const std::uint64_t marked0 = starts0 & m0.colon, marked1 = starts1 & m1.colon;
            // Blanks that begin a line and go on past the pair are not
            // followed.
            if (((look0 & ~marked0) | (look1 & ~marked1) | blanks_on) != 0)
                break;
            const char after = buffer[chunk + 2 * chunk_bytes];
            KeyEndCarry kc = unpack_key_carry(run);
            const std::uint64_t looks =
                marked_looks(m0, starts0, (m1.invisible & 1) == 0, (m1.lf & 1) != 0, kc) |
                marked_looks(m1, starts1, is_visible_byte(static_cast<unsigned char>(after)),
                             after == '\n', kc);
            if (looks != 0)
                break;
            const bool was_open = (run & key_run_open) != 0;
            run_from = was_open ? run_from : chunk;
            const bool open =
                last_start_marked(starts1, marked1, last_start_marked(starts0, marked0, was_open));
            run = pack_key_carry(kc) | (open ? key_run_open : 0);
        }
        counted += Form::count(m0.lf) + Form::count(m1.lf);
        starts_next = m1.lf >> 63;
        chunk += 2 * chunk_bytes;
    }
    if ((run & key_run_open) != 0) {
        // Back to the pair the run began in, its LFs and those after it
        // not counted.
        for (; chunk != run_from; chunk -= chunk_bytes)
            counted -= Form::count(Form::equal(Form::load(buffer + chunk - chunk_bytes), '\n'));
        starts_next =
            chunk == first ? carry : static_cast<std::uint64_t>(buffer[chunk - 1] == '\n');
    }
    begin = line_open_at<Form>(buffer, chunk, open_at, open_begin);
    carry = starts_next;
    lines += counted;
    return chunk;
}

// Passes whole chunks while no line of one may need a look or be long,
// counting their LFs; audit_chunk then looks again at the chunk it stopped
// before. From pair_line_size on, pairs of chunks at a time while the line
// open at a pair began late enough that no line ending in it is long, and
// two chunks alone after a pair that is not passed whole. Where the scan
// stands is kept in locals, in registers, until it stops.
template <typename Form>
TARVEK_ALWAYS_INLINE inline void pass_plain_chunks(const char* buffer, std::size_t end,
                                                   std::size_t line_size, ScanAt& s) {
    std::size_t chunk = s.chunk, begin = s.begin;
    std::uint64_t carry = s.carry;
    std::int64_t lines = s.lines;
    const bool pairs = line_size >= pair_line_size;
    std::size_t chunks_alone = 0;
    for (; chunk + chunk_bytes <= end; chunk += chunk_bytes) {
        if (pairs && chunks_alone == 0 && chunk - begin <= line_size - 2 * chunk_bytes) {
            chunk = pass_plain_pairs<Form>(buffer, end, line_size, chunk, carry, begin, lines);
            chunks_alone = 2;
            if (chunk + chunk_bytes > end)
                break;
        }
        chunks_alone -= chunks_alone != 0;
        const typename Form::Chunk bytes = Form::load(buffer + chunk);
        const std::uint64_t lf = Form::equal(bytes, '\n');
        const std::uint64_t starts = lf << 1 | carry;
        const bool has_lf = lf != 0;
        const std::size_t first_lf =
            chunk + static_cast<std::size_t>(lowest_bit(lf | std::uint64_t{1} << 63));
        // Whether a chunk holds a LF is as good as random: masks, not
        // branches, on it.
        const std::size_t with_lf = std::size_t{0} - static_cast<std::size_t>(has_lf);
        const bool may_be_long = ((first_lf - begin) & with_lf) >= line_size;
        const std::uint64_t look = maybe_looks<Form>(bytes, starts, lf);
        if ((look != 0) | may_be_long) {
            // Lines that begin with blanks and no ":" after them, most of
            // those that are not plain by their first byte, are passed here.
            if (may_be_long ||
                !looks_show_nothing<Form>(buffer, end, line_size, chunk, bytes, starts, lf, look))
                break;
        }
        lines += Form::count(lf);
        const std::size_t next_begin = chunk + static_cast<std::size_t>(highest_bit(lf | 1)) + 1;
        begin ^= (begin ^ next_begin) & with_lf;
        carry = lf >> 63;
    }
    s.chunk = chunk;
    s.begin = begin;
    s.carry = carry;
    s.lines = lines;
}

// The scan over the masks of one form: whole chunks while they are plain,
// and a closer look at those that are not.
template <typename Form>
TARVEK_ALWAYS_INLINE inline void audit_run_with(const char* buffer, std::size_t end,
                                                std::size_t line_size, AuditRun& run) {
    ScanAt s{run.begin, run.begin, 1, run.lines};
    run.next = 0;
    for (;;) {
        pass_plain_chunks<Form>(buffer, end, line_size, s);
        if (s.chunk >= end)
            break;
        if (!audit_chunk<Form>(buffer, end, line_size, s, run))
            return;
    }
    run.begin = end;
    run.lines = s.lines;
}

void audit_run_portable(const char* buffer, std::size_t end, std::size_t line_size, AuditRun& run) {
    audit_run_with<PortableForm>(buffer, end, line_size, run);
}

#ifdef TARVEK_SIMD_SSE2
void audit_run_sse2(const char* buffer, std::size_t end, std::size_t line_size, AuditRun& run) {
    audit_run_with<Sse2Form>(buffer, end, line_size, run);
}
#endif

#ifdef TARVEK_SIMD_NEON
void audit_run_neon(const char* buffer, std::size_t end, std::size_t line_size, AuditRun& run) {
    audit_run_with<NeonForm>(buffer, end, line_size, run);
}
#endif

#ifdef TARVEK_SIMD_AVX2
TARVEK_TARGET_AVX2 void audit_run_avx2(const char* buffer, std::size_t end, std::size_t line_size,
                                       AuditRun& run) {
    audit_run_with<Avx2Form>(buffer, end, line_size, run);
}
#endif

#ifdef TARVEK_SIMD_AVX512
TARVEK_TARGET_AVX512 void audit_run_avx512(const char* buffer, std::size_t end,
                                           std::size_t line_size, AuditRun& run) {
    audit_run_with<Avx512Form>(buffer, end, line_size, run);
}
#endif

constexpr AuditScan named(MaskForm form, AuditScanner scan) {
    return {form, form_name(form), scan};
}

const AuditScan scans[] = {
    named(MaskForm::portable, audit_run_portable),
#ifdef TARVEK_SIMD_SSE2
    named(MaskForm::sse2, audit_run_sse2),
#endif
#ifdef TARVEK_SIMD_NEON
    named(MaskForm::neon, audit_run_neon),
#endif
#ifdef TARVEK_SIMD_AVX2
    named(MaskForm::avx2, audit_run_avx2),
#endif
#ifdef TARVEK_SIMD_AVX512
    named(MaskForm::avx512, audit_run_avx512),
#endif
};

} // namespace

const AuditScan* audit_scans(std::size_t& count) {
    return runnable_forms(scans, count);
}

AuditScanner audit_scanner() {
    std::size_t count;
    const AuditScan* all = audit_scans(count);
    return all[count - 1].scan;
}

} // namespace tarvek::detail
