// The reader of index files: it checks the width byte and every record as it
// goes, in one pass over large blocks, and hands the records out in order.
#ifndef TARVEK_INDEX_READER_H
#define TARVEK_INDEX_READER_H

#include "index/byte_buffer.h"
#include "index/index_format.h"
#include "look/key_match.h"
#include "simd/byte_mask.h"
#include "simd/mask_forms.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

// A function kept out of its callers' loops.
#if defined(__GNUC__) || defined(__clang__)
#define TARVEK_NOINLINE __attribute__((noinline))
#else
#define TARVEK_NOINLINE
#endif

namespace tarvek::detail {

struct IndexRecord {
    std::int64_t number = 0;   // 1 for the first record
    std::int64_t position = 0; // byte offset of the record in the index file
    std::int64_t data_offset = 0;
    // The offset of the last earlier record whose offset differs from this
    // one's, 0 where there is none: in an index that a build wrote, the data
    // line that ended the previous entry.
    std::int64_t previous_offset = 0;
    const char* key = nullptr; // valid until the next read
    std::size_t key_length = 0;
};

enum class IndexFault {
    none,
    cannot_open, // system_error tells why
    not_regular, // a pipe, a device or a socket, refused unread
    cannot_read, // system_error tells why
    out_of_memory,
    empty,
    bad_width,
    cut_short, // the file ends inside a record
    bad_key,
    key_too_long,
    bad_offset,
};

constexpr std::size_t default_index_block_size = std::size_t{256} * 1024;

struct IndexReader;

// Makes the masks of blocks `first` to `end` (not included) of the reader's
// buffer: one form of the index scan.
using IndexMasker = void (*)(IndexReader& reader, std::size_t first, std::size_t end);

struct IndexReader {
    std::FILE* file = nullptr;
    std::size_t block_size = default_index_block_size;
    std::string name;
    ByteBuffer buffer;
    std::size_t begin = 0;          // the next unread byte of `buffer`
    std::int64_t buffer_offset = 0; // file offset of buffer.bytes[0]
    bool at_eof = false;
    int offset_width = 0;
    std::int64_t data_size = -1; // offsets must lie below it, where known
    std::int64_t records = 0;
    std::int64_t last_offset = 0;     // of the last record handed out
    std::int64_t previous_offset = 0; // the last one before it that differs
    // With it set, the line feed that ends a record's key gives way to a NUL
    // in the buffer, so that the key is a C string; the reader is past it.
    bool terminate_keys = false;
    IndexFault fault = IndexFault::none;
    int system_error = 0; // errno, for cannot_open and cannot_read
    std::string error;    // "NAME: byte N: what is wrong", "NAME: reason"
    // The buffer as bit masks, bit i of word c for buffer byte 64 c + i: its
    // LFs (none past the bytes read; in the blocks the block scan settled,
    // none among offset bytes) and its bytes that are not visible.
    // They cover the buffer's first `masked` bytes; a read of more drops them.
    std::vector<std::uint64_t> line_ends;
    std::vector<std::uint64_t> invisible;
    // Its spaces, and the number of LFs in each word of `line_ends`.
    std::vector<std::uint64_t> spaces;
    std::vector<std::uint8_t> line_counts;
    // With `firsts_of` set, its bytes that are `first_lower` or `first_upper`
    // (what a search looks for first); and with `high_of` set, the bytes
    // that are `top_least` or more: only an offset whose top byte is one of
    // them may reach the limit (without it, none can).
    std::vector<std::uint64_t> firsts;
    std::vector<std::uint64_t> high;
    bool firsts_of = false;
    unsigned char first_lower = 0, first_upper = 0;
    // With `seconds_of` set, its bytes that are `second_lower` or
    // `second_upper`: the second byte of a pair a search looks for.
    std::vector<std::uint64_t> seconds;
    bool seconds_of = false;
    unsigned char second_lower = 0, second_upper = 0;
    bool high_of = false;
    unsigned char top_least = 0;
    // With `head_count` not 0, its bytes that are one of the first
    // `head_count` of `head_bytes`: bytes a search looks for near key starts.
    std::vector<std::uint64_t> heads;
    unsigned char head_bytes[8] = {};
    std::size_t head_count = 0;
    std::size_t masked = 0;
    IndexMasker masker = nullptr; // the fastest form, unless told otherwise
    // The blocks the block scan could not settle, left to the record by
    // record read: in an index that a build wrote, about none.
    std::int64_t blocks_read_alone = 0;
};

enum class IndexRead { record, end, error };

// Opens the index `name` and reads its width byte. With `data_size` of 0 or
// more, every offset must lie below it. False with `error` set when the file
// cannot be opened, is empty, or has a bad width byte.
bool open_index(IndexReader& reader, const char* name, std::int64_t data_size = -1);

// The same for an index already open as `file`, read in blocks of `block_size`
// bytes; the reader closes it.
bool open_index_stream(IndexReader& reader, std::FILE* file, const char* name,
                       std::int64_t data_size, std::size_t block_size = default_index_block_size);

// Reads `count` bytes of the index at `at` into `out`, without moving the
// reader's place; fewer at the end of the file, none when it cannot be read.
std::size_t read_index_at(IndexReader& index, std::int64_t at, char* out, std::size_t count);

// Whether `reader` stands before its first record, with nothing gone wrong.
bool index_at_start(const IndexReader& reader);

// The size in bytes of the index open on `reader`; -1 where it cannot be had.
std::int64_t index_file_size(const IndexReader& reader);

// Ends reading with the fault that a read of the index failed, for the
// reason `system_error` ("NAME: reason"). Always false.
bool fail_index_read(IndexReader& reader, int system_error);

// Whether the record after the one handed out last has an offset other than
// `data_offset` (that one's), or none follows, as far as the reader's buffer
// still holds the bytes after it: false where the next record has that
// offset or its offset bytes are not held.
inline bool next_offset_differs(const IndexReader& reader, std::int64_t data_offset) {
    const auto width = static_cast<std::size_t>(reader.offset_width);
    if (reader.buffer.bytes == nullptr || reader.begin > reader.buffer.size)
        return false;
    if (reader.buffer.size - reader.begin < width)
        return reader.at_eof && reader.begin == reader.buffer.size;
    return decode_offset(reader.buffer.bytes + reader.begin, reader.offset_width) != data_offset;
}

// Whether the record after `record`, which the reader's buffer holds (one
// a search is offered), has an offset other than `record`'s, or none
// follows, as far as the buffer holds the bytes after it: false where the
// next record has that offset or its offset bytes are not held.
inline bool offset_differs_after(const IndexReader& reader, const IndexRecord& record) {
    const auto width = static_cast<std::size_t>(reader.offset_width);
    const auto next = static_cast<std::size_t>(record.position - reader.buffer_offset) + width +
                      record.key_length + 1;
    if (reader.buffer.size - next < width || next > reader.buffer.size)
        return reader.at_eof && next == reader.buffer.size;
    return decode_offset(reader.buffer.bytes + next, reader.offset_width) != record.data_offset;
}

// How reading an index again from its start went.
enum class IndexRewind { done, seek_failed, open_failed };

// Reads the index open in `reader` again from its first byte, as
// open_index_stream read it, keeping its file and whether keys end with a
// NUL. Where the file cannot be sought, it is closed and `reason` holds the
// system's error; where it cannot be read again, the reader's error says why.
IndexRewind rewind_index_reader(IndexReader& reader, const char* name, int& reason);

// The next record, checked. `error` tells what is wrong with the file. A key
// longer than max_key_length is refused as soon as that many bytes without a
// line feed are read, so the buffer never grows past a block and one key.
IndexRead next_index_record(IndexReader& reader, IndexRecord& record);

// Reads on from the reader's position to the first record that `wanted(key,
// length)`, or `wanted(record)` where it takes an IndexRecord, accepts, checking every record on
// the way exactly as next_index_record does (the same errors at the same bytes): `record`, the end,
// or an error. The records are found a block at a time with the buffer's masks; a record they
// cannot settle (a fault, a key of 64 bytes or more, the end of the buffer) goes through
// next_index_record.
template <typename Wanted>
IndexRead find_index_record(IndexReader& reader, IndexRecord& record, Wanted&& wanted);

void close_index(IndexReader& reader);

// Where `key` breaks the rules of index keys (visible bytes, and at most one
// space, between two of them): the index of the bad byte, or `length` for an
// empty key; -1 when the key is sound.
std::ptrdiff_t key_fault(const char* key, std::size_t length);

namespace index_scan {

// Masks the buffer's bytes from `reader.masked` to its end; false with the
// reader's fault set when memory cannot be had.
bool mask_buffer(IndexReader& reader);

// The forms of the index scan.
struct IndexMaskForm {
    MaskForm form;
    const char* name;
    IndexMasker mask;
};

// Every form this processor runs, the portable one first, the fastest last.
const IndexMaskForm* index_mask_forms(std::size_t& count);

// The reader's masks are made in `form` from now on; false, with nothing
// changed, where this processor does not run it.
bool use_mask_form(IndexReader& reader, MaskForm form);

// The 64 bits of `masks` from buffer byte `at` on.
inline std::uint64_t bits_at(const std::uint64_t* masks, std::size_t at) {
    std::size_t word = at >> 6, shift = at & 63;
    std::uint64_t low = masks[word] >> shift;
    return shift == 0 ? low : low | masks[word + 1] << (64 - shift);
}

// Whether a key whose bytes that are not visible are `bad` (bit i for byte
// i, `length` bytes, fewer than 64) is sound: all visible, or one space
// between two words. Without branches: most keys pass, a few of them with a
// space.
inline bool sound_key_bits(const char* key, std::size_t length, std::uint64_t bad) {
    const std::uint64_t inner = (((std::uint64_t{1} << length) - 1) >> 1) & ~std::uint64_t{1};
    const bool one_inner = ((bad & ~inner) | (bad & (bad - 1))) == 0;
    const bool space = key[lowest_bit(bad | std::uint64_t{1} << 63)] == ' ';
    // Bitwise, so that the sound keys of a block take no branch.
    const unsigned sound = static_cast<unsigned>(length > 0) & static_cast<unsigned>(one_inner) &
                           (static_cast<unsigned>(bad == 0) | static_cast<unsigned>(space));
    return sound != 0;
}

// Whether `wanted` is given whole records (with their numbers and offsets)
// rather than keys: a search that keeps the records it is offered and never
// stops the scan.
template <typename Wanted>
constexpr bool wants_records = std::is_invocable_v<Wanted&, const IndexRecord&>;

// Asks `wanted` about `record`, in the form it takes.
template <typename Wanted> inline bool ask(Wanted& wanted, const IndexRecord& record) {
    if constexpr (wants_records<Wanted>)
        return wanted(record);
    else
        return wanted(record.key, record.key_length);
}

// The records of the buffer from the reader's position with offsets of
// `Width` bytes, as far as the masks settle them: true with `record` at the
// first that `wanted` accepts, false at one they cannot settle. The LFs are
// taken in order from the masks: one among a record's offset bytes is passed
// over, the next one ends its key.
template <std::size_t Width, typename Wanted>
bool scan_records(IndexReader& r, IndexRecord& record, Wanted& wanted,
                  std::size_t stop = ~std::size_t{0}) {
    const char* bytes = r.buffer.bytes;
    const std::uint64_t* line_ends = r.line_ends.data();
    const std::uint64_t* invisible = r.invisible.data();
    const std::size_t size = r.buffer.size;
    const std::int64_t limit = offset_limit(r.data_size);
    std::size_t start = r.begin; // of the record being read
    std::int64_t records = r.records, last = r.last_offset, previous = r.previous_offset;
    std::size_t word = start >> 6;
    std::uint64_t lfs = line_ends[word] & ~first_bytes(start & 63);
    const std::size_t words = (size + 63) >> 6;
    bool found = false;
    for (;;) {
        if (start >= stop)
            break;
        while (lfs == 0) {
            if (++word >= words)
                goto settled;
            lfs = line_ends[word];
        }
        const std::size_t lf = (word << 6) + static_cast<std::size_t>(lowest_bit(lfs));
        lfs &= lfs - 1;
        if (lf < start + Width)
            continue; // among the offset bytes
        const std::size_t length = lf - start - Width;
        const char* key = bytes + start + Width;
        if (length >= 64)
            break;
        std::int64_t offset = decode_offset_word<Width>(bytes + start);
        const std::uint64_t key_bits = (std::uint64_t{1} << length) - 1;
        if (!sound_key_bits(key, length, bits_at(invisible, start + Width) & key_bits) ||
            offset >= limit)
            break;
        ++records;
        if (offset != last) {
            previous = last;
            last = offset;
        }
        const std::size_t record_start = start;
        start = lf + 1;
        bool take;
        if constexpr (wants_records<Wanted>) {
            IndexRecord offered;
            offered.number = records;
            offered.position = r.buffer_offset + static_cast<std::int64_t>(record_start);
            offered.data_offset = offset;
            offered.previous_offset = previous;
            offered.key = key;
            offered.key_length = length;
            take = wanted(offered);
        } else {
            take = wanted(key, length);
        }
        if (take) {
            record.number = records;
            record.position = r.buffer_offset + static_cast<std::int64_t>(record_start);
            record.data_offset = offset;
            record.previous_offset = previous;
            record.key = key;
            record.key_length = length;
            if (r.terminate_keys)
                r.buffer.bytes[lf] = '\0';
            found = true;
            break;
        }
    }
settled:
    r.begin = start;
    r.records = records;
    r.last_offset = last;
    r.previous_offset = previous;
    return found;
}

// The start of the record that ends at the LF at `lf`, among the records
// from `entry` on, each of which ends at an LF of `line_ends`.
inline std::size_t record_start_before(const std::uint64_t* line_ends, std::size_t entry,
                                       std::size_t lf) {
    if (lf <= entry)
        return entry;
    std::size_t word = (lf - 1) >> 6;
    std::uint64_t lfs = line_ends[word] & first_bytes(((lf - 1) & 63) + 1);
    for (;;) {
        if (lfs != 0) {
            std::size_t at = (word << 6) + static_cast<std::size_t>(highest_bit(lfs));
            return at >= entry ? at + 1 : entry;
        }
        if ((word << 6) <= entry)
            return entry;
        lfs = line_ends[--word];
    }
}

// The offsets that the records from `entry` to `end` leave as the last one
// and the one before it that differs, from `last` and `previous` as they
// stood at `entry`: found from the last record back, most often at once.
template <std::size_t Width>
void settle_offsets(const char* bytes, const std::uint64_t* line_ends, std::size_t entry,
                    std::size_t end, std::int64_t& last, std::int64_t& previous) {
    if (end <= entry)
        return;
    std::size_t at = record_start_before(line_ends, entry, end - 1);
    const std::int64_t offset = decode_offset_word<Width>(bytes + at);
    while (at > entry) {
        at = record_start_before(line_ends, entry, at - 1);
        std::int64_t other = decode_offset_word<Width>(bytes + at);
        if (other != offset) {
            previous = other;
            last = offset;
            return;
        }
    }
    if (offset != last) {
        previous = last;
        last = offset;
    }
}

// The bytes 1 to `Width` after each LF of `lfs`, with those that the LFs
// of the block before (`before`) reach into this one: the offset bytes.
template <std::size_t Width>
inline std::uint64_t offset_bits(std::uint64_t lfs, std::uint64_t before) {
    static_assert(Width >= 2 && Width <= 4, "offsets of 2 to 4 bytes");
    std::uint64_t up = lfs | lfs << 1, down = before | before >> 1;
    if (Width == 3) {
        up |= lfs << 2;
        down |= before >> 2;
    } else if (Width == 4) {
        up |= up << 2;
        down |= down >> 2;
    }
    return up << 1 | down >> (64 - Width);
}

// What a search tells the block scan about the keys it may want: with
// `first`, those that begin with byte `lower` or `upper`, and where `length`
// is not 0, those of that length; where `longest` is not 0, those of
// `shortest` to `longest` bytes, with or without a first byte. Without
// either, every key is offered. A length of 64 or more is not told.
// With `pair` (and not `first`), only the keys that hold, anywhere, byte
// `lower` or `upper` followed by `second_lower` or `second_upper` (none of
// them an LF), whatever their lengths. With lengths told, and `head_depth`
// (1 to 4) and `head_count` (1 to 8) not 0, only the keys that hold one of
// the first `head_count` bytes of `heads` among their first `head_depth`
// bytes; a shorter key may be offered for the bytes after it.
// A small table of the keys a search may want, which the block scan tests
// every record of a block against before it offers any: a key sets two bits
// of one word, both found from a hash of its length and its first and last
// eight bytes, folded with `fold_case`; with `head_length` (1 to 8) not 0,
// from its first `head_length` bytes alone, for prefixes of that length or
// longer, and a key of fewer bytes is none. Equal keys (under the fold)
// set the same bits; most others leave at least one unset.
struct KeyFilter {
    std::vector<std::uint64_t> words; // a power of two of them
    std::size_t word_mask = 0;        // their number - 1
    bool fold_case = false;
    std::size_t head_length = 0;
};

namespace key_filter {

// The 8 bytes at `p` as a word, the first in the lowest byte.
inline std::uint64_t word_at(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

// The low `count` bytes (1 to 8) of a word.
inline std::uint64_t low_bytes(std::size_t count) {
    return ~std::uint64_t{0} >> (64 - 8 * count);
}

// The hash of a word of a key's bytes and its length: one product, whose
// top bits depend on every bit of them, folded onto its low bits.
inline std::uint64_t hash(std::uint64_t word, std::size_t length) {
    const std::uint64_t h =
        (word ^ static_cast<std::uint64_t>(length) << 29) * 0x9E3779B97F4A7C15ULL;
    return h ^ h >> 32;
}

// The two bits of a hash in its word.
inline std::uint64_t bits(std::uint64_t h) {
    return std::uint64_t{1} << (h >> 58) | std::uint64_t{1} << (h >> 52 & 63);
}

// The hash of the key of `length` bytes at `key`, as a filter with
// `head_length` takes keys (folded with `FoldCase`): its first eight bytes
// (its bytes, where it has no more), with its last eight turned by half a
// word where it is longer, or with `Head` (for prefixes) its first
// `head_length`; the 8 bytes from `key` may be read.
template <bool FoldCase, bool Head>
inline std::uint64_t key_hash_as(std::size_t head_length, const char* key, std::size_t length) {
    if (Head) {
        std::uint64_t word = word_at(key) & low_bytes(head_length);
        return hash(FoldCase ? fold_word(word) : word, head_length);
    }
    // Without a branch: keys of up to 8 bytes are about one in ten.
    const bool has_tail = length > 8;
    std::uint64_t head = word_at(key) & low_bytes(has_tail ? 8 : length);
    std::uint64_t tail = word_at(key + (has_tail ? length - 8 : 0)) &
                         (std::uint64_t{0} - static_cast<std::uint64_t>(has_tail));
    if (FoldCase) {
        head = fold_word(head);
        tail = fold_word(tail);
    }
    return hash(head ^ (tail << 32 | tail >> 32), length);
}

// The same as `filter` takes keys.
inline std::uint64_t key_hash(const KeyFilter& filter, const char* key, std::size_t length) {
    if (filter.head_length != 0)
        return filter.fold_case ? key_hash_as<true, true>(filter.head_length, key, length)
                                : key_hash_as<false, true>(filter.head_length, key, length);
    return filter.fold_case ? key_hash_as<true, false>(0, key, length)
                            : key_hash_as<false, false>(0, key, length);
}

// Whether a key of `length` bytes whose hash is `h` may be one that
// `filter` was given.
inline bool hash_passes(const KeyFilter& filter, std::uint64_t h, std::size_t length) {
    const std::uint64_t wanted = bits(h);
    const bool set =
        (filter.words[static_cast<std::size_t>(h) & filter.word_mask] & wanted) == wanted;
    // Bitwise, so that the test takes no branch.
    return (static_cast<unsigned>(set) & static_cast<unsigned>(length >= filter.head_length)) != 0;
}

} // namespace key_filter

// Whether the key of `length` bytes (1 or more) at `key` may be one that
// `filter` was given; the 8 bytes from `key` may be read.
inline bool may_pass_filter(const KeyFilter& filter, const char* key, std::size_t length) {
    return key_filter::hash_passes(filter, key_filter::key_hash(filter, key, length), length);
}

// Makes `filter` ready for `count` keys, folded with `fold_case`, and with
// `head_length` not 0 for prefixes whose shortest is that long (at most 8
// of their bytes are taken). False where memory cannot be had.
bool start_key_filter(KeyFilter& filter, std::size_t count, bool fold_case,
                      std::size_t head_length);

// Gives `filter` the key (or prefix) of `length` bytes at `key`.
void add_filter_key(KeyFilter& filter, const char* key, std::size_t length);

struct ScanHint {
    bool first = false;
    unsigned char lower = 0, upper = 0; // where they differ, a letter and its capital
    std::size_t length = 0;
    std::size_t shortest = 0, longest = 0;
    bool pair = false;
    unsigned char second_lower = 0, second_upper = 0;
    unsigned char heads[8] = {};
    std::size_t head_count = 0, head_depth = 0;
    // Where not null, only the keys that may pass it, and no other hint.
    const KeyFilter* keys = nullptr;
};

// How the block scan picks the records it offers: every one; those of a
// first byte; those of a first byte or none and of some lengths; those of
// some lengths that hold a head byte near their start; those that hold a
// pair of bytes; those that may pass a key filter of whole keys, of whole
// keys in any case, of prefixes, or of prefixes in any case.
enum class Offer {
    every,
    first,
    lengths,
    heads,
    pair,
    keys,
    folded_keys,
    prefixes,
    folded_prefixes
};

// Whether the block scan offers by a key filter.
constexpr bool by_keys(Offer how) {
    return how == Offer::keys || how == Offer::folded_keys || how == Offer::prefixes ||
           how == Offer::folded_prefixes;
}

// The hint as the block scan applies it.
struct BlockFilter {
    Offer offer = Offer::every;
    bool first = false; // with Offer::lengths: by the first byte as well
    std::size_t shortest = 1, longest = 0;
    std::size_t head_depth = 0;      // with Offer::heads
    const KeyFilter* keys = nullptr; // offered by a key filter
};

inline BlockFilter block_filter(const ScanHint& hint) {
    BlockFilter f;
    std::size_t shortest = hint.longest > 0 ? hint.shortest : hint.first ? hint.length : 0;
    f.longest = hint.longest > 0 ? hint.longest : shortest;
    f.shortest = shortest > 0 ? shortest : 1;
    f.first = hint.first;
    const bool by_length = f.longest > 0 && f.longest < 64 && f.shortest <= f.longest;
    f.offer = by_length    ? Offer::lengths
              : hint.first ? Offer::first
              : hint.pair  ? Offer::pair
                           : Offer::every;
    const bool by_heads =
        hint.head_count > 0 && hint.head_count <= 8 && hint.head_depth > 0 && hint.head_depth <= 4;
    f.head_depth = by_length && by_heads ? hint.head_depth : 0;
    if (f.head_depth > 0)
        f.offer = Offer::heads;
    if (hint.keys != nullptr) {
        f = BlockFilter{};
        const bool fold = hint.keys->fold_case, head = hint.keys->head_length != 0;
        f.offer = head   ? (fold ? Offer::folded_prefixes : Offer::prefixes)
                  : fold ? Offer::folded_keys
                         : Offer::keys;
        f.keys = hint.keys;
    }
    return f;
}

// The reader's masks as the block scan reads them.
struct BlockMasks {
    const std::uint64_t* line_ends;
    const std::uint8_t* line_counts;
    const std::uint64_t* invisible;
    const std::uint64_t* spaces;
    const std::uint64_t* firsts;
    const std::uint64_t* seconds;
    const std::uint64_t* high;
    const std::uint64_t* heads;
};

inline BlockMasks block_masks(const IndexReader& r) {
    return {r.line_ends.data(), r.line_counts.data(), r.invisible.data(), r.spaces.data(),
            r.firsts.data(),    r.seconds.data(),     r.high.data(),      r.heads.data()};
}

// What the block scan carries from one block to the next.
struct BlockState {
    std::uint64_t before = 0; // the LFs of the block before that end records
    std::uint64_t starts = 0; // its key starts that the hint let through
    std::uint64_t carry = 0;  // of a key let through that has not ended
    std::uint64_t spaced = 0; // 1 where the record not yet ended holds a space
    std::uint64_t hidden = 0; // the bytes of the block before that are not visible
    // 1 where its last byte is a space of a key, whose next byte is this
    // block's first.
    std::uint64_t space_last = 0;
    std::size_t key_at = 0; // by a key filter: where the key not yet ended starts
};

// The LFs of a block that end records (`ends`, and with the one that ended
// the record before the scan's first, `lfs`), where some stand among offset
// bytes or a key is empty: taken in order, an LF within `Width` bytes after
// the last one that ended a record is passed over, and dropped from the
// reader's masks so that the records can be walked back from their LFs.
// False, with nothing changed, where a key is empty.
template <std::size_t Width>
bool drop_offset_line_ends(IndexReader& r, std::size_t word, std::uint64_t before,
                           std::uint64_t& ends, std::uint64_t& lfs) {
    std::uint64_t among = 0;
    int last = before != 0 ? highest_bit(before) - 64 : -64;
    for (std::uint64_t each = lfs; each != 0; each &= each - 1) {
        const int at = lowest_bit(each);
        if (at - last <= static_cast<int>(Width))
            among |= std::uint64_t{1} << at;
        else
            last = at;
    }
    const std::uint64_t kept = lfs & ~among;
    const std::uint64_t key_starts = kept << (Width + 1) | before >> (63 - Width);
    if ((ends & ~among & key_starts) != 0)
        return false; // an empty key
    ends &= ~among;
    lfs = kept;
    r.line_ends[word] &= ~among;
    r.line_counts[word] = static_cast<std::uint8_t>(bit_count(r.line_ends[word]));
    return true;
}

// Whether the key bytes of a block (`keys`; `key_starts` their first ones)
// are all visible but for lone spaces, each between two visible bytes and
// the only one of its record; `s` carries the bytes before the block that
// are not visible, whether the block before ends in a space of a key, and
// whether the record not yet ended holds a space. A space that ends a block
// is held to the next one's first byte there: where the scan stops before
// it, the record of the space is left to the careful read. Without
// branches: about one block in two holds a space.
TARVEK_ALWAYS_INLINE inline bool sound_block_keys(const BlockMasks& m, std::size_t word,
                                                  std::uint64_t keys, std::uint64_t key_starts,
                                                  std::uint64_t ends, BlockState& s) {
    const std::uint64_t here = m.invisible[word];
    const std::uint64_t spaces = m.spaces[word] & keys;
    const std::uint64_t other = here & keys & ~spaces;
    // Bit i of each: byte i + 1, or byte i - 1, is not visible.
    const std::uint64_t next = here >> 1;
    const std::uint64_t last = here << 1 | s.hidden >> 63;
    const std::uint64_t edged = (spaces & (next | last | key_starts)) | (s.space_last & here);
    // A space added to the run of ones up to its record's LF carries to
    // the LF; a second space of the same record then keeps its one.
    const std::uint64_t sum = spaces + ~ends;
    const std::uint64_t total = sum + s.spaced;
    const std::uint64_t twice = total & spaces;
    s.spaced = static_cast<std::uint64_t>(sum < spaces) | static_cast<std::uint64_t>(total < sum);
    s.hidden = here;
    s.space_last = spaces >> 63;
    return (other | edged | twice) == 0;
}

// Whether every offset of the records whose top bytes are at `tops` lies
// below `limit`.
template <std::size_t Width>
bool offsets_below(const char* bytes, std::size_t word, std::uint64_t tops, std::int64_t limit) {
    bool over = false;
    for (; tops != 0; tops &= tops - 1) {
        std::size_t at = (word << 6) + static_cast<std::size_t>(lowest_bit(tops));
        over |= decode_offset_word<Width>(bytes + at - top_byte_at(Width)) >= limit;
    }
    return !over;
}

// The LFs of `ends` that end a record the filter lets through, with the key
// starts of the block (`key_starts`) and its key bytes (`keys`).
template <Offer How>
inline std::uint64_t offered_ends(const BlockMasks& m, std::size_t word, const BlockFilter& f,
                                  std::uint64_t ends, std::uint64_t keys, std::uint64_t key_starts,
                                  BlockState& s) {
    // Marks carried on to the LF that ends their record: across key bytes,
    // a one at each.
    auto carried = [&](std::uint64_t marks) {
        const std::uint64_t sum = marks + ~ends;
        const std::uint64_t total = sum + s.carry;
        s.carry = static_cast<std::uint64_t>(sum < marks) | static_cast<std::uint64_t>(total < sum);
        return ends & total;
    };
    if (How == Offer::every)
        return ends;
    if (How == Offer::pair) {
        // The first bytes of the pairs within keys.
        const std::uint64_t seconds = m.seconds[word] >> 1 | m.seconds[word + 1] << 63;
        return carried(m.firsts[word] & seconds & keys);
    }
    if (How == Offer::first)
        return carried(m.firsts[word] & key_starts);
    std::uint64_t firsts = f.first ? m.firsts[word] & key_starts : key_starts;
    if (How == Offer::heads) {
        // The places up to `head_depth` - 1 bytes before a head byte, those
        // of the next block's head bytes too.
        const std::uint64_t here = m.heads[word], next = m.heads[word + 1];
        std::uint64_t near = here;
        for (std::size_t k = 1; k < f.head_depth; ++k)
            near |= here >> k | next << (64 - k);
        firsts &= near;
    }
    std::uint64_t reach;
    if (f.shortest == f.longest) {
        reach = firsts << f.shortest | s.starts >> (64 - f.shortest);
    } else {
        // Each LF that ends a key of one of the lengths.
        reach = 0;
        for (std::size_t n = f.shortest; n <= f.longest; ++n)
            reach |= firsts << n | s.starts >> (64 - n);
    }
    s.starts = firsts;
    return ends & reach;
}

// The LFs of `ends`, those of block `word` that end records, whose keys may
// pass `filter`, which folds case where `FoldCase` is set and takes the first
// `filter.head_length` bytes of keys where `Head` is: each record of the
// block tested in turn, from its key's start (`key_at`, the next one's left
// there) to its LF. The filter's form is known when compiling, so that the
// loop, run for every record, takes no branch on it.
template <std::size_t Width, bool FoldCase, bool Head>
TARVEK_ALWAYS_INLINE inline std::uint64_t keyed_ends(const char* bytes, std::size_t word,
                                                     const KeyFilter& filter, std::uint64_t ends,
                                                     std::size_t& key_at) {
    const std::uint64_t* words = filter.words.data();
    const std::size_t word_mask = filter.word_mask, head_length = filter.head_length;
    std::uint64_t offered = 0;
    for (; ends != 0; ends &= ends - 1) {
        const auto bit = static_cast<std::size_t>(lowest_bit(ends));
        const std::size_t lf = (word << 6) + bit, length = lf - key_at;
        const std::uint64_t h =
            key_filter::key_hash_as<FoldCase, Head>(head_length, bytes + key_at, length);
        const std::uint64_t bits = key_filter::bits(h);
        const bool set = (words[static_cast<std::size_t>(h) & word_mask] & bits) == bits;
        // Bitwise, so that the test takes no branch.
        const unsigned may =
            static_cast<unsigned>(set) & static_cast<unsigned>(!Head || length >= head_length);
        offered |= static_cast<std::uint64_t>(may) << bit;
        key_at = lf + 1 + Width;
    }
    return offered;
}

// Hands out the record of block `word` that ends at its byte `bit` and
// starts at `record_start`; `records` were read before the block.
template <std::size_t Width>
void found_in_block(IndexReader& r, IndexRecord& record, std::size_t word, std::size_t bit,
                    std::size_t record_start, std::int64_t records) {
    const std::size_t lf = (word << 6) + bit;
    const char* bytes = r.buffer.bytes;
    const std::size_t entry = r.begin;
    r.records = records + bit_count(r.line_ends[word] & first_bytes(bit + 1));
    r.begin = lf + 1;
    settle_offsets<Width>(bytes, r.line_ends.data(), entry, r.begin, r.last_offset,
                          r.previous_offset);
    record.number = r.records;
    record.position = r.buffer_offset + static_cast<std::int64_t>(record_start);
    record.data_offset = r.last_offset;
    record.previous_offset = r.previous_offset;
    record.key = bytes + record_start + Width;
    record.key_length = lf - record_start - Width;
    if (r.terminate_keys)
        r.buffer.bytes[lf] = '\0';
}

// Offers `wanted` the records of block `word` that end at the LFs of
// `offered`, few of them, apart from the scan's loop: true with `record` at
// the first it accepts. `records` were read before the block.
// Where the offsets of the records a block scan offers whole were settled:
// the last one and the one before it that differs, as they stand after the
// records before buffer byte `at`.
struct OfferCursor {
    std::size_t at = 0;
    std::int64_t last = 0, previous = 0;
};

// Whether `wanted` accepts the record of block `word` that ends at its byte
// `bit` and starts at `record_start`; `records` were read before the block.
// A search given whole records has them with their numbers and offsets,
// settled from `cursor` on.
template <std::size_t Width, typename Wanted>
inline bool ask_in_block(const IndexReader& r, std::size_t word, std::size_t bit,
                         std::size_t record_start, std::int64_t records, OfferCursor& cursor,
                         Wanted& wanted) {
    const std::size_t lf = (word << 6) + bit;
    const char* key = r.buffer.bytes + record_start + Width;
    if constexpr (wants_records<Wanted>) {
        settle_offsets<Width>(r.buffer.bytes, r.line_ends.data(), cursor.at, lf + 1, cursor.last,
                              cursor.previous);
        cursor.at = lf + 1;
        IndexRecord offered;
        offered.number = records + bit_count(r.line_ends[word] & first_bytes(bit + 1));
        offered.position = r.buffer_offset + static_cast<std::int64_t>(record_start);
        offered.data_offset = cursor.last;
        offered.previous_offset = cursor.previous;
        offered.key = key;
        offered.key_length = lf - record_start - Width;
        return wanted(offered);
    } else {
        (void)records;
        (void)cursor;
        return wanted(key, lf - record_start - Width);
    }
}

template <std::size_t Width, typename Wanted>
TARVEK_NOINLINE bool offer_records(IndexReader& r, IndexRecord& record, std::size_t word,
                                   std::uint64_t offered, std::size_t entry, std::int64_t records,
                                   OfferCursor& cursor, Wanted& wanted) {
    for (; offered != 0; offered &= offered - 1) {
        const auto bit = static_cast<std::size_t>(lowest_bit(offered));
        const std::size_t lf = (word << 6) + bit;
        const std::size_t record_start = record_start_before(r.line_ends.data(), entry, lf);
        if (ask_in_block<Width>(r, word, bit, record_start, records, cursor, wanted)) {
            found_in_block<Width>(r, record, word, bit, record_start, records);
            return true;
        }
    }
    return false;
}

// The records from the reader's position on, 64 bytes at a time while every
// LF of a block ends a record or stands among its offset bytes apart from
// any other, every key is sound and no longer than a build writes, and no
// offset reaches the limit; only the keys that `hint` lets through are
// offered to `wanted`. True with `record` at the first that `wanted`
// accepts; false at the first block it cannot settle whole, or past the
// buffer's last whole block, with the reader's position at the first record
// it left. Where some records are offered, the scan keeps no count of its
// place: the records of a block are counted by their LFs, and a record's
// start is found back from its LF.
template <std::size_t Width, Offer How, typename Wanted>
bool scan_blocks_by(IndexReader& r, IndexRecord& record, const BlockFilter& hint, Wanted& wanted) {
    // By a key filter: whether it folds case, and whether it takes prefixes.
    constexpr bool fold_keys = How == Offer::folded_keys || How == Offer::folded_prefixes;
    constexpr bool key_heads = How == Offer::prefixes || How == Offer::folded_prefixes;
    const char* bytes = r.buffer.bytes;
    const BlockMasks m = block_masks(r);
    const BlockFilter filter = hint;
    const std::size_t words = r.buffer.size >> 6; // the whole blocks
    const std::int64_t limit = offset_limit(r.data_size);
    const bool high_of = r.high_of;
    const std::size_t entry = r.begin;
    const std::size_t first_word = entry >> 6, first_bit = entry & 63;
    // The records before the first word's LFs, less those before `entry`.
    std::uint64_t earlier = first_bytes(first_bit);
    std::int64_t records = r.records - bit_count(m.line_ends[first_word] & earlier);
    BlockState s;
    // The LF that ended the record before `entry`, whether or not the
    // buffer holds it: in the first block, or as the last of the one before.
    std::uint64_t entry_lf = first_bit == 0 ? 0 : std::uint64_t{1} << (first_bit - 1);
    s.before = first_bit == 0 ? std::uint64_t{1} << 63 : 0;
    s.hidden = first_word > 0 ? m.invisible[first_word - 1] : ~std::uint64_t{0};
    std::size_t start = entry; // kept only where every record is offered
    s.key_at = entry + Width;
    OfferCursor cursor{entry, r.last_offset, r.previous_offset};
    std::size_t word = first_word;
    for (; word < words; ++word) {
        std::uint64_t ends = m.line_ends[word] & ~earlier, lfs = ends | entry_lf;
        std::uint64_t offsets = offset_bits<Width>(lfs, s.before);
        if ((ends & (offsets | lfs << (Width + 1) | s.before >> (63 - Width))) != 0) {
            if (!drop_offset_line_ends<Width>(r, word, s.before, ends, lfs))
                break;
            offsets = offset_bits<Width>(lfs, s.before);
        }
        // A key longer than any build writes runs through a block without
        // an LF well past its start: it is left to the careful read.
        if (ends == 0 && (word << 6) + 128 - record_start_before(m.line_ends, entry, word << 6) >
                             Width + max_key_length)
            break;
        auto after = [&](std::size_t k) { return lfs << k | s.before >> (64 - k); };
        const std::uint64_t key_starts = after(Width + 1);
        const std::uint64_t keys = ~(offsets | ends | earlier);
        if (!sound_block_keys(m, word, keys, key_starts, ends, s))
            break;
        if (high_of && !offsets_below<Width>(bytes, word, after(Width) & m.high[word], limit))
            break;
        std::uint64_t offered;
        if constexpr (by_keys(How))
            offered =
                keyed_ends<Width, fold_keys, key_heads>(bytes, word, *filter.keys, ends, s.key_at);
        else
            offered = offered_ends<How>(m, word, filter, ends, keys, key_starts, s);
        if (How == Offer::every) {
            for (; offered != 0; offered &= offered - 1) {
                const auto bit = static_cast<std::size_t>(lowest_bit(offered));
                const std::size_t lf = (word << 6) + bit;
                const std::size_t record_start = start;
                start = lf + 1;
                if (ask_in_block<Width>(r, word, bit, record_start, records, cursor, wanted)) {
                    found_in_block<Width>(r, record, word, bit, record_start, records);
                    return true;
                }
            }
        } else if (offered != 0 &&
                   offer_records<Width>(r, record, word, offered, entry, records, cursor, wanted)) {
            return true;
        }
        if (How == Offer::every && ends != 0)
            start = (word << 6) + static_cast<std::size_t>(highest_bit(ends)) + 1;
        records += m.line_counts[word];
        s.before = lfs;
        earlier = 0;
        entry_lf = 0;
    }
    if (How != Offer::every)
        start = record_start_before(m.line_ends, entry, word << 6);
    settle_offsets<Width>(bytes, m.line_ends, entry, start, r.last_offset, r.previous_offset);
    r.begin = start;
    // No LF stands between `start` and the block the scan stopped at.
    if (word > first_word)
        r.records = records;
    return false;
}

template <std::size_t Width, typename Wanted>
bool scan_blocks(IndexReader& r, IndexRecord& record, const ScanHint& hint, Wanted& wanted) {
    const BlockFilter filter = block_filter(hint);
    switch (filter.offer) {
    case Offer::every:
        return scan_blocks_by<Width, Offer::every>(r, record, filter, wanted);
    case Offer::first:
        return scan_blocks_by<Width, Offer::first>(r, record, filter, wanted);
    case Offer::lengths:
        return scan_blocks_by<Width, Offer::lengths>(r, record, filter, wanted);
    case Offer::heads:
        return scan_blocks_by<Width, Offer::heads>(r, record, filter, wanted);
    case Offer::keys:
        return scan_blocks_by<Width, Offer::keys>(r, record, filter, wanted);
    case Offer::folded_keys:
        return scan_blocks_by<Width, Offer::folded_keys>(r, record, filter, wanted);
    case Offer::prefixes:
        return scan_blocks_by<Width, Offer::prefixes>(r, record, filter, wanted);
    case Offer::folded_prefixes:
        return scan_blocks_by<Width, Offer::folded_prefixes>(r, record, filter, wanted);
    case Offer::pair:
        break;
    }
    return scan_blocks_by<Width, Offer::pair>(r, record, filter, wanted);
}

} // namespace index_scan

template <typename Wanted>
IndexRead find_index_record(IndexReader& r, IndexRecord& record, const index_scan::ScanHint& hint,
                            Wanted&& wanted) {
    using namespace index_scan;
    if (r.fault != IndexFault::none)
        return IndexRead::error;
    const int width = r.offset_width;
    const bool firsts_of = hint.first || hint.pair;
    const std::size_t head_count = block_filter(hint).head_depth > 0 ? hint.head_count : 0;
    if (firsts_of != r.firsts_of || hint.lower != r.first_lower || hint.upper != r.first_upper ||
        hint.pair != r.seconds_of || hint.second_lower != r.second_lower ||
        hint.second_upper != r.second_upper || head_count != r.head_count ||
        std::memcmp(hint.heads, r.head_bytes, head_count) != 0) {
        // The buffer's masks of first bytes are made again for this search.
        r.firsts_of = firsts_of;
        r.first_lower = hint.lower;
        r.first_upper = hint.upper;
        r.seconds_of = hint.pair;
        r.second_lower = hint.second_lower;
        r.second_upper = hint.second_upper;
        r.head_count = head_count;
        std::memcpy(r.head_bytes, hint.heads, sizeof r.head_bytes);
        r.masked = r.begin & ~std::size_t{63};
    }
    for (;;) {
        if (r.masked != r.buffer.size && !mask_buffer(r))
            return IndexRead::error;
        for (;;) {
            bool found = width == 2   ? scan_blocks<2>(r, record, hint, wanted)
                         : width == 3 ? scan_blocks<3>(r, record, hint, wanted)
                                      : scan_blocks<4>(r, record, hint, wanted);
            if (found)
                return IndexRead::record;
            // The records of the block the block scan left, one by one; past
            // the last whole block, all of them.
            const bool alone = (r.begin >> 6) + 1 < (r.buffer.size >> 6);
            const std::size_t stop = alone ? ((r.begin >> 6) + 1) << 6 : ~std::size_t{0};
            r.blocks_read_alone += alone ? 1 : 0;
            found = width == 2   ? scan_records<2>(r, record, wanted, stop)
                    : width == 3 ? scan_records<3>(r, record, wanted, stop)
                                 : scan_records<4>(r, record, wanted, stop);
            if (found)
                return IndexRead::record;
            if (r.begin < stop)
                break;
        }
        // One record the masks cannot settle, read and checked alone.
        IndexRead read = next_index_record(r, record);
        if (read != IndexRead::record || ask(wanted, record))
            return read;
    }
}

template <typename Wanted>
IndexRead find_index_record(IndexReader& r, IndexRecord& record, Wanted&& wanted) {
    return find_index_record(r, record, index_scan::ScanHint{}, wanted);
}

} // namespace tarvek::detail

#endif
