/*
 * Checks the reader of index files: a byte that gives the offset width, then records of an offset,
 * low byte first, a key and a line feed. The first tests compare records, faults and error texts
 * with values written out by hand. The block scan tests take the record-by-record read as
 * reference: the same bytes and predicate go through both, and the records and the final error
 * must agree. Helpers place records at chosen bytes of 64-byte blocks, so that offsets and keys
 * fall on block edges. A reader is opened, read to its end, inspected and then closed.
 */
#include "look/index_reader.h"
#include "look/key_pattern.h"
#include "match_models.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

using namespace tarvek::detail;

namespace {

// The parts of a record that the simpler tests compare. The key is a copy, so a list of these
// stays valid after the reader has moved on or been closed.
struct Listed {
    long long offset;
    std::string key;
    bool operator==(const Listed& o) const { return offset == o.offset && key == o.key; }
};

// GoogleTest finds this operator by argument-dependent lookup and prints failed comparisons with
// it: offset 15 with key "alpha" shows as 15:alpha.
std::ostream& operator<<(std::ostream& out, const Listed& l) {
    return out << l.offset << ":" << l.key;
}

// Reads every record of `bytes`; the error of the first fault, if any.
std::vector<Listed> read_index(const std::string& bytes, long long data_size, std::string& error,
                               IndexFault& fault) {
    // Goes through a real file and so through open_index, where read_in_blocks and read_with hand
    // over a stream and choose the block size themselves.
    ScratchDir dir;
    write_file(dir.file("X.NDX"), bytes);
    IndexReader reader;
    std::vector<Listed> records;
    // A failed open leaves `records` empty, but the reader still holds the fault and the error,
    // which are taken below in either case.
    if (open_index(reader, dir.file("X.NDX").c_str(), data_size)) {
        IndexRecord record;
        // The loop ends at the end of the index and at a fault alike, so records read before a
        // fault are kept and `fault` alone tells the two apart. Keys are copied by their length,
        // since no NUL is asked for here.
        while (next_index_record(reader, record) == IndexRead::record)
            records.push_back({record.data_offset, std::string(record.key, record.key_length)});
    }
    fault = reader.fault;
    error = reader.error;
    // The name is the scratch file's; the rest is compared.
    std::size_t name_end = error.find(".NDX");
    // Cuts through the end of the path, which the expected texts cannot know: "dir/X.NDX: byte 6:
    // ..." becomes ": byte 6: ...", 4 being the length of ".NDX". Without an error there is no
    // name to find and the text is left as it is.
    if (name_end != std::string::npos)
        error.erase(0, name_end + 4);
    close_index(reader);
    return records;
}

// Strings rather than literals, so that + joins them with records. Each is the first byte of an
// index, the width of its offsets, and alone it is a complete index without records.
const std::string w2 = "\x02", w3 = "\x03", w4 = "\x04";

TEST(IndexReader, ReadsWellFormedIndexes) {
    struct Case {
        std::string bytes;
        std::vector<Listed> records;
    };
    // 65536 is the first offset that needs a third byte, and 2147483646, 0x7FFFFFFE, is one below
    // the largest that four signed bytes hold. The data size of -1 used below sets no limit on
    // them. Equal offsets, and one that falls back to 0, are accepted: the reader checks no order.
    const std::vector<Case> cases = {
        {w2, {}},
        {w2 + record(2, 300, "abc"), {{300, "abc"}}},
        {w2 + record(2, 15, "alpha") + record(2, 15, "beta gamma") + record(2, 0, ":x"),
         {{15, "alpha"}, {15, "beta gamma"}, {0, ":x"}}},
        {w3 + record(3, 65536, "k"), {{65536, "k"}}},
        {w4 + record(4, 2147483646, "last"), {{2147483646, "last"}}},
    };
    for (const Case& c : cases) {
        std::string error;
        IndexFault fault;
        EXPECT_EQ(read_index(c.bytes, -1, error, fault), c.records);
        EXPECT_EQ(fault, IndexFault::none) << error;
    }
}

// Reads `bytes` in blocks of `block_size`: the records, and the reader's state
// at the end.
std::vector<Listed> read_in_blocks(const std::string& bytes, std::size_t block_size,
                                   IndexReader& reader) {
    // The same FILE is written and then read, so it must be rewound in between: reading has to
    // start at byte 0, and C demands a positioning call between a write and a read.
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    std::vector<Listed> records;
    // The reader is left open on return, so that the caller can look at its fault, error and
    // buffer. The caller then owes it a close_index.
    if (open_index_stream(reader, file, "X.NDX", -1, block_size)) {
        IndexRecord record;
        while (next_index_record(reader, record) == IndexRead::record)
            records.push_back({record.data_offset, std::string(record.key, record.key_length)});
    }
    return records;
}

TEST(IndexReader, ReadsKeysLongerThanItsBlocks) {
    // The longest key a record may hold, 32766 bytes by the error text in the next test. It spans
    // at least 33 blocks of 1000 bytes, and one block for each byte at a block size of 1. The
    // record after it shows that the reader finds the next record's start again.
    std::string key(max_key_length, 'k');
    std::string bytes = w3 + record(3, 70000, key) + record(3, 70001, "after");
    for (std::size_t block_size : {std::size_t{1}, std::size_t{1000}, default_index_block_size}) {
        IndexReader reader;
        std::vector<Listed> records = read_in_blocks(bytes, block_size, reader);
        EXPECT_EQ(reader.fault, IndexFault::none) << reader.error;
        // Closed before the ASSERT below, which returns from the test when it fails and would
        // leave the reader open. That ASSERT in turn guards the indexing of records[0] and
        // records[1].
        close_index(reader);
        ASSERT_EQ(records.size(), 2u) << block_size;
        EXPECT_EQ(records[0].key, key);
        EXPECT_EQ(records[1], (Listed{70001, "after"}));
    }
}

TEST(IndexReader, RefusesKeysLongerThanABuildWritesAsSoonAsThatIsClear) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::string too_long(max_key_length + 1, 'k');
    // The offset "\x09\x00" is given with its length of 2, since as a C string it would end at the
    // NUL and lose its high byte. The key would then begin one byte early.
    const std::vector<Case> cases = {
        {"with its line feed", w2 + record(2, 5, "ok") + record(2, 9, too_long)},
        {"without one", w2 + record(2, 5, "ok") + std::string("\x09\x00", 2) + too_long},
        // Megabytes without a line feed: refused before they are read.
        {"endless", w2 + record(2, 5, "ok") + std::string("\x09\x00", 2) +
                        std::string(std::size_t{8} << 20, 'k')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The records, the fault and the byte it names must not depend on how the bytes arrive. In
        // blocks of 7 the key comes in thousands of pieces, in blocks of 4096 in a few.
        for (std::size_t block_size : {std::size_t{7}, std::size_t{4096}}) {
            IndexReader reader;
            std::vector<Listed> records = read_in_blocks(c.bytes, block_size, reader);
            EXPECT_EQ(records, (std::vector<Listed>{{5, "ok"}}));
            EXPECT_EQ(reader.fault, IndexFault::key_too_long);
            // The byte named is the first one too many. Record 1 fills bytes 1 to 5, record 2
            // begins at byte 6 and its key at byte 8, so the longest key would end at 32773 and
            // the fault is at 8 + 32766 = 32774.
            EXPECT_EQ(reader.error, "X.NDX: byte " + std::to_string(6 + 2 + max_key_length) +
                                        ": record 2 has a key longer than 32766 bytes");
            // For blocks of 7 bytes the bound is 2 * (32766 + 14) + 64 = 65624 and for 4096 it is
            // 81980, while the endless case holds more than 8 million bytes. The factor 2 allows
            // for a buffer that doubles as it grows.
            EXPECT_LT(reader.buffer.capacity, 2 * (max_key_length + 2 * block_size) + 64)
                << "the buffer grew past one key and a block";
            close_index(reader);
        }
    }
}

TEST(IndexReader, GivesEachRecordThePreviousOffset) {
    struct Case {
        std::vector<long long> offsets, previous;
    };
    // previous_offset is the last offset that differed from the record's own, not simply that of
    // the record before: in 5, 5, 9, 9, 9, 12 all three records at 9 get 5. Until another offset
    // has been seen it is 0, which looks the same as a real offset of 0, as the third record of
    // the second case shows.
    const std::vector<Case> cases = {
        {{5, 5, 9, 9, 9, 12}, {0, 0, 5, 5, 5, 9}},
        {{0, 0, 7}, {0, 0, 0}},
        {{20, 10, 10, 30}, {0, 20, 20, 10}}, // out of order, as no build writes
    };
    for (const Case& c : cases) {
        std::string bytes = w2;
        for (long long offset : c.offsets)
            bytes += record(2, offset, "k");
        std::FILE* file = std::tmpfile();
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::rewind(file);
        IndexReader reader;
        ASSERT_TRUE(open_index_stream(reader, file, "X.NDX", -1));
        std::vector<long long> previous;
        IndexRecord record;
        while (next_index_record(reader, record) == IndexRead::record)
            previous.push_back(record.previous_offset);
        close_index(reader);
        EXPECT_EQ(previous, c.previous);
    }
}

TEST(IndexReader, RejectsMalformedIndexesNamingTheByte) {
    struct Case {
        const char* name;
        std::string bytes;
        long long data_size;
        IndexFault fault;
        // What read_index leaves of the text after cutting off the file name, hence the colon in
        // front.
        std::string error;
        // Records handed out before the fault. A fault ends the reading but takes back none of
        // them.
        std::size_t good_records;
    };
    const std::string one = record(2, 5, "ok");
    // The width byte is byte 0 and `one` fills bytes 1 to 5, so a second record begins at 6 and
    // its key at 8. A bad offset or a cut record is reported at the record's first byte, a bad key
    // at the byte at fault: "ab " as first key starts at 3 and its last space is at 5. An offset
    // equal to the data size is already past the data. 0x80000000 in four bytes is read as a
    // signed number, hence negative.
    const std::vector<Case> cases = {
        {"empty", "", -1, IndexFault::empty, ": byte 0: the index is empty", 0},
        {"width 1", "\x01", -1, IndexFault::bad_width, ": byte 0: width byte 1 is not 2, 3 or 4",
         0},
        {"width 5", "\x05" + one, -1, IndexFault::bad_width,
         ": byte 0: width byte 5 is not 2, 3 or 4", 0},
        {"width 0", std::string(1, '\0'), -1, IndexFault::bad_width,
         ": byte 0: width byte 0 is not 2, 3 or 4", 0},
        {"offset cut short", w2 + one + "\x05", -1, IndexFault::cut_short,
         ": byte 6: record cut short in its offset", 1},
        {"offset only", w2 + one + std::string("\x05\x00", 2), -1, IndexFault::cut_short,
         ": byte 6: record cut short: its key has no line feed", 1},
        {"key without line feed", w2 + one + record(2, 7, "next").substr(0, 5), -1,
         IndexFault::cut_short, ": byte 6: record cut short: its key has no line feed", 1},
        {"empty key", w2 + one + record(2, 7, ""), -1, IndexFault::bad_key,
         ": byte 8: record 2 has an empty key", 1},
        {"control byte", w2 + record(2, 7, "a\tb"), -1, IndexFault::bad_key,
         ": byte 4: record 1 has byte 0x09 in its key", 0},
        {"high byte", w2 + record(2, 7, "ab\xE9"), -1, IndexFault::bad_key,
         ": byte 5: record 1 has byte 0xE9 in its key", 0},
        {"leading space", w2 + record(2, 7, " ab"), -1, IndexFault::bad_key,
         ": byte 3: record 1 has a space at the start or end of its key, or a second one", 0},
        {"trailing space", w2 + record(2, 7, "ab "), -1, IndexFault::bad_key,
         ": byte 5: record 1 has a space at the start or end of its key, or a second one", 0},
        {"two spaces", w2 + record(2, 7, "a b c"), -1, IndexFault::bad_key,
         ": byte 6: record 1 has a space at the start or end of its key, or a second one", 0},
        {"offset past the data", w2 + one + record(2, 100, "far"), 100, IndexFault::bad_offset,
         ": byte 6: record 2 has offset 100, past the end of the data file (100 bytes)", 1},
        {"negative offset", w4 + record(4, 0x80000000LL, "neg"), -1, IndexFault::bad_offset,
         ": byte 1: record 1 has a negative offset", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        IndexFault fault;
        std::vector<Listed> records = read_index(c.bytes, c.data_size, error, fault);
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(records.size(), c.good_records);
    }
}

TEST(IndexReader, OffsetsWithinTheDataPass) {
    std::string error;
    IndexFault fault;
    // 99 is the last offset inside 100 bytes of data. The table above has 100 as the first one
    // refused.
    read_index(w2 + record(2, 99, "in"), 100, error, fault);
    EXPECT_EQ(fault, IndexFault::none) << error;
}

TEST(IndexReader, FilesThatCannotBeReadSayWhy) {
    ScratchDir dir;
    struct Case {
        std::string name;
        IndexFault fault;
        // The errno value where the system refused the file, and 0 where the reader itself turned
        // it down for its type.
        int system_error;
        std::string reason;
    };
    // The first two reasons are the system's own texts for the errno beside them, the last two the
    // reader's words. A directory can be opened for reading on Linux and fails only at the read,
    // so its fault is cannot_read and not cannot_open.
    const std::vector<Case> cases = {
        {"/nonexistent/X.NDX", IndexFault::cannot_open, ENOENT, "No such file or directory"},
        {dir.path, IndexFault::cannot_read, EISDIR, "Is a directory"},
        {dir.file("pipe"), IndexFault::not_regular, 0, "is not a regular file"},
        {"/dev/zero", IndexFault::not_regular, 0, "is not a regular file"},
    };
    // The table holds only the pipe's name, so the pipe can be made after it, but it must exist
    // before the loop or its case would end as a missing file. No one writes to it: an ordinary
    // blocking open for reading would wait for ever, so the case also shows that the reader gets
    // as far as refusing it.
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    for (const Case& c : cases) {
        IndexReader reader;
        EXPECT_FALSE(open_index(reader, c.name.c_str()));
        EXPECT_EQ(reader.fault, c.fault);
        EXPECT_EQ(reader.system_error, c.system_error);
        EXPECT_EQ(reader.error, c.name + ": " + c.reason);
        close_index(reader);
    }
}

// A record as a reader hands it out, every field.
struct Found {
    // `position` is the byte of the index where the record's offset begins, on which differs_after
    // relies. `previous` is the last offset that differed from `offset`, as the test above
    // describes it.
    long long number, position, offset, previous;
    std::string key;
    bool operator==(const Found& o) const {
        return number == o.number && position == o.position && offset == o.offset &&
               previous == o.previous && key == o.key;
    }
};

// Prints "#2@6 9<5:kq" for record 2 at byte 6 with offset 9, previous offset 5 and key "kq".
std::ostream& operator<<(std::ostream& out, const Found& f) {
    return out << "#" << f.number << "@" << f.position << " " << f.offset << "<" << f.previous
               << ":" << f.key;
}

// The records of `bytes` that `wanted` takes, read in blocks of
// `block_size` bytes record by record (`hint` null) or by the block scan
// with `hint`, its masks in `form` where one is given; the error that ended
// the reading. With `terminate_keys`, each key handed out ends with a NUL in
// the buffer, as the library asks.
template <typename Wanted>
std::vector<Found> read_with(const std::string& bytes, long long data_size, std::size_t block_size,
                             const index_scan::ScanHint* hint, Wanted wanted, std::string& error,
                             const MaskForm* form = nullptr, bool terminate_keys = false) {
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    IndexReader reader;
    std::vector<Found> found;
    if (open_index_stream(reader, file, "X.NDX", data_size, block_size)) {
        // This and the mask form are set after the open and before the first read, so that they
        // hold for every record of the run.
        reader.terminate_keys = terminate_keys;
        if (form != nullptr) {
            EXPECT_TRUE(index_scan::use_mask_form(reader, *form)) << form_name(*form);
        }
        IndexRecord r;
        // The two ways differ in who asks `wanted`: without a hint the loop drops the unwanted
        // records itself, with one find_index_record asks and returns matches alone. A hint that
        // rules out a wanted key therefore shows as a record missing from `found`.
        for (;;) {
            IndexRead read;
            if (hint == nullptr) {
                read = next_index_record(reader, r);
                if (read == IndexRead::record && !wanted(r.key, r.key_length))
                    continue;
            } else {
                read = find_index_record(reader, r, *hint, wanted);
            }
            if (read != IndexRead::record)
                break;
            found.push_back({r.number, r.position, r.data_offset, r.previous_offset,
                             std::string(r.key, r.key_length)});
        }
    }
    // Empty when the index was read to its end without a fault, so comparing the errors of two
    // runs also compares whether they failed at all.
    error = reader.error;
    close_index(reader);
    return found;
}

// The records of `bytes` that `wanted` takes, as the block scan with `hint`
// offers them whole to a search that keeps them and never stops it, with
// whether the record after each has another offset as far as the reader's
// buffer tells (`ends_offset`); the error that ended the reading.
template <typename Wanted>
std::vector<Found> offered_with(const std::string& bytes, long long data_size,
                                std::size_t block_size, const index_scan::ScanHint& hint,
                                Wanted wanted, std::vector<bool>& ends_offset, std::string& error,
                                const MaskForm* form = nullptr) {
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    IndexReader reader;
    std::vector<Found> found;
    ends_offset.clear();
    if (open_index_stream(reader, file, "X.NDX", data_size, block_size)) {
        if (form != nullptr) {
            EXPECT_TRUE(index_scan::use_mask_form(reader, *form)) << form_name(*form);
        }
        // Takes the whole record, where read_with's predicate takes key and length. It returns
        // false even for a record it keeps, so the search goes on and `found` grows inside the one
        // call below.
        auto keep = [&](const IndexRecord& r) {
            if (wanted(r.key, r.key_length)) {
                found.push_back({r.number, r.position, r.data_offset, r.previous_offset,
                                 std::string(r.key, r.key_length)});
                // Asked here, inside the callback, while the reader stands at this record. Once
                // the search has returned, the reader is at the end of its reading and its buffer
                // may hold other bytes.
                ends_offset.push_back(offset_differs_after(reader, r));
            }
            return false;
        };
        IndexRecord r;
        // As `keep` accepts nothing, this single call reads on until the index ends or a fault
        // stops it. `r` is not used afterwards.
        EXPECT_NE(find_index_record(reader, r, hint, keep), IndexRead::record);
    }
    error = reader.error;
    close_index(reader);
    return found;
}

// Index files of `width`-byte offsets made of records of every kind the
// block scan treats apart, each preceded by a first key of 1 to 64 bytes so
// that what follows falls at every place of a 64-byte block.
std::vector<std::string> scan_cases(int width) {
    const long long lf = 0x0A;
    // Offsets are stored low byte first, so 0x0A puts the LF in the first byte, lf << 8 in the
    // second and lf << 16 in the third. Where the width has no such byte, the plain value is used
    // so that the offset still fits. None of these LFs ends a key, and a scan that looks for line
    // feeds has to tell them apart from those that do.
    std::vector<std::string> tails = {
        // LFs among the offset bytes, at each place, and all of them.
        record(width, lf, "kx") + record(width, lf << 8, "ky") +
            record(width, width > 2 ? lf << 16 : lf, "kz") +
            record(width, width > 3 ? lf << 24 : lf, "kw") +
            record(width,
                   width == 2   ? 0x0A0A
                   : width == 3 ? 0x0A0A0A
                                : 0x0A0A0A0A,
                   "kv"),
        // Keys of 63, 64 and 65 bytes, and one of 200.
        record(width, 7, std::string(63, 'k')) + record(width, 7, std::string(64, 'k')) +
            record(width, 8, std::string(65, 'K')) + record(width, 9, std::string(200, 'k')) +
            record(width, 9, "k"),
        // Two-word keys, a space at each place, and a run of them.
        record(width, 1, "k b") + record(width, 2, "kk bb") + record(width, 2, "kkkkkkkk b") +
            record(width, 3, "a k") + record(width, 4, "k b") + record(width, 5, "k b"),
        // Keys as real data holds them: many first bytes, two words, 30 to
        // 45 bytes, capitals, digits and punctuation.
        record(width, 1, "Shamail raby") + record(width, 2, "zoulevachitagalutrplywpegraby22") +
            record(width, 2, "kochea momoutebrusteasgobruploubikile") + record(width, 3, "K9+x") +
            record(width, 3, "thaidacou-chitagalutrplywpeg.raby.coujoploug") +
            record(width, 4, "a") + record(width, 4, "kq kq") + record(width, 5, "Kq") +
            record(width, 5, "kqkqkqkqkqkqkqkqkqkqkqkqkqkqkqkqkqkqkqkqkqkqk"),
        // Faults: a second space, a space at either end, a control byte, an
        // empty key, an offset past the data, a record cut short.
        record(width, 1, "k b c"),
        record(width, 1, "k "),
        record(width, 1, " k"),
        record(width, 1, "k  b"),
        record(width, 1, std::string("k\x01x", 3)),
        record(width, 1, "k\x7F"),
        record(width, 1, ""),
        record(width, 5000, "k"),
        record(width, 1, "kk").substr(0, static_cast<std::size_t>(width) + 1),
        record(width, 1, "kk").substr(0, 1),
    };
    // Only a four-byte offset has the sign bit within reach, so the negative offset is a case of
    // width 4 alone.
    if (width == 4)
        tails.push_back(record(4, 0x80000000LL, "k"));
    // Each tail is combined with 64 first keys: 14 tails make 896 indexes, and the 15 of width 4
    // make 960.
    std::vector<std::string> cases;
    for (const std::string& tail : tails)
        for (std::size_t first = 1; first <= 64; ++first) {
            // At width 2 a first key of n bytes makes the next record begin at byte 1 + 2 + n + 1.
            // With n from 1 to 64 that is byte 5 to byte 68, which meets each place of a 64-byte
            // block once.
            std::string bytes(1, static_cast<char>(width));
            bytes += record(width, 3, std::string(first, 'f'));
            // The tail is repeated, so a sound one meets several places of a block in one index. A
            // tail that is cut short does not stand at the end of the bytes: the next record
            // follows and is read as the rest of it. At width 2, 01 00 'k' runs into 05 00, so its
            // key holds the control byte 0x05.
            for (int i = 0; i < 3; ++i)
                bytes += record(width, 4 + i, "kq") + tail;
            bytes += record(width, 50, "kq") + record(width, 50, "k");
            cases.push_back(bytes);
        }
    return cases;
}

TEST(IndexScan, FindsWhatTheRecordByRecordReaderFindsWithTheSameError) {
    // `query`, `fold_case` and `prefix`, with the bounds in `hint`, say which keys match. The hint
    // may let through more keys than that, since the predicate has the last word, but must not
    // rule out one that matches.
    struct Search {
        index_scan::ScanHint hint;
        bool fold_case, prefix;
        std::string query;
    };
    // A `length` of 0 sets no length, which is what the prefix searches pass. Otherwise only keys
    // of exactly that length are wanted.
    auto hint = [](unsigned char lower, unsigned char upper, std::size_t length) {
        index_scan::ScanHint h;
        h.first = true;
        h.lower = lower;
        h.upper = upper;
        h.length = length;
        return h;
    };
    // Keys of `shortest` to `longest` bytes, with the first byte of `first`
    // where it is not NUL.
    auto lengths = [](std::size_t shortest, std::size_t longest, unsigned char first = 0) {
        index_scan::ScanHint h;
        h.first = first != 0;
        h.lower = h.upper = first;
        h.shortest = shortest;
        h.longest = longest;
        return h;
    };
    // Keys that hold a byte of `a` or `A` followed by one of `b` or `B`.
    auto pair = [](unsigned char a, unsigned char upper_a, unsigned char b, unsigned char upper_b) {
        index_scan::ScanHint h;
        h.pair = true;
        h.lower = a;
        h.upper = upper_a;
        h.second_lower = b;
        h.second_upper = upper_b;
        return h;
    };
    // Under `fold_case` the query must be lower case, because the predicate below folds the key
    // alone. The lengths 63, 64 and 65 lie around the size of a block. lengths(5, 3) is an empty
    // range: it may find no record, yet faults in the index must still be reported as the
    // reference reports them.
    const std::vector<Search> searches = {
        {index_scan::ScanHint{}, false, true, ""}, // every record
        {hint('k', 'k', 0), false, true, "k"},
        {hint('k', 'K', 0), true, true, "k"},
        {hint('k', 'k', 2), false, false, "kq"},
        {hint('k', 'k', 3), false, false, "k b"},
        {hint('k', 'K', 65), true, false, std::string(65, 'k')},
        {hint('k', 'k', 64), false, false, std::string(64, 'k')},
        {hint('k', 'k', 63), false, false, std::string(63, 'k')},
        {lengths(2, 3), false, true, ""},
        {lengths(1, 1), false, true, ""},
        {lengths(1, 63), false, true, ""},
        {lengths(30, 46), false, true, ""},
        {lengths(44, 46, 'k'), false, true, "k"},
        {lengths(62, 66), false, true, ""},
        {lengths(5, 3), false, true, ""},
        {pair('k', 'k', 'q', 'q'), false, true, ""},
        {pair('q', 'Q', 'k', 'K'), false, true, ""},
        {pair('k', 'k', ' ', ' '), false, true, ""},
        {pair('f', 'f', 'f', 'f'), false, true, ""},
        {pair('a', 'A', 'b', 'B'), false, true, ""},
    };
    for (int width : {2, 3, 4})
        for (const std::string& bytes : scan_cases(width))
            for (long long data_size : {-1LL, 1000LL})
                for (std::size_t block_size : {std::size_t{65536}, std::size_t{100}}) {
                    for (const Search& s : searches) {
                        // Spells out in plain loops what the hint stands for. The reference read
                        // is given no hint, so the length range and the byte pair must be tested
                        // here too, or it would return keys that the scan rightly leaves out.
                        auto wanted = [&](const char* key, std::size_t length) {
                            if (s.prefix ? length < s.query.size() : length != s.query.size())
                                return false;
                            if (s.hint.longest > 0 &&
                                (length < s.hint.shortest || length > s.hint.longest))
                                return false;
                            if (s.hint.pair) {
                                auto is = [](char c, unsigned char one, unsigned char other) {
                                    return c == static_cast<char>(one) ||
                                           c == static_cast<char>(other);
                                };
                                bool held = false;
                                // Compares neighbouring bytes. Writing the bound as i + 1 < length
                                // keeps the second byte inside the key and, with unsigned numbers,
                                // also holds for a length of 0. A key of one byte holds no pair.
                                for (std::size_t i = 0; i + 1 < length && !held; ++i)
                                    held = is(key[i], s.hint.lower, s.hint.upper) &&
                                           is(key[i + 1], s.hint.second_lower, s.hint.second_upper);
                                if (!held)
                                    return false;
                            }
                            for (std::size_t i = 0; i < s.query.size(); ++i)
                                if ((s.fold_case ? std::tolower(key[i]) : key[i]) != s.query[i])
                                    return false;
                            return true;
                        };
                        std::string expected_error, error;
                        auto expected = read_with(bytes, data_size, block_size, nullptr, wanted,
                                                  expected_error);
                        auto found =
                            read_with(bytes, data_size, block_size, &s.hint, wanted, error);
                        // Stops at the first difference: the 2752 indexes, two data sizes, two
                        // block sizes and 20 searches make more than 200,000 comparisons, and one
                        // mistake could fail thousands of them.
                        ASSERT_EQ(found, expected)
                            << "width " << width << ", block " << block_size << ", query \""
                            << s.query << "\", " << bytes.size() << " bytes";
                        ASSERT_EQ(error, expected_error);
                    }
                }
}

// Whether `key` matches one of `queries`, in any case with `fold_case`, as a
// prefix with `prefix`.
bool matches_any(const std::vector<std::string>& queries, bool fold_case, bool prefix,
                 const char* key, std::size_t length) {
    for (const std::string& q : queries) {
        if (prefix ? length < q.size() : length != q.size())
            continue;
        bool same = true;
        // Both sides are folded, so queries may be written in capitals here. The casts are needed
        // because std::tolower takes the value of an unsigned char, and a plain char past 0x7F may
        // be negative.
        for (std::size_t i = 0; i < q.size() && same; ++i)
            same = fold_case ? std::tolower(static_cast<unsigned char>(key[i])) ==
                                   std::tolower(static_cast<unsigned char>(q[i]))
                             : key[i] == q[i];
        if (same)
            return true;
    }
    return false;
}

// Whether the record after `f` in the index `bytes` has another offset, or
// no record follows.
bool differs_after(const std::string& bytes, const Found& f) {
    const int width = static_cast<unsigned char>(bytes[0]);
    // A record at byte 6 of width 2 with the key "kq" has its line feed at byte 10, so the next
    // one begins at 6 + 2 + 2 + 1 = 11.
    const std::size_t next =
        static_cast<std::size_t>(f.position) + static_cast<std::size_t>(width) + f.key.size() + 1;
    if (next == bytes.size())
        return true;
    long long offset = 0;
    // Goes from the last offset byte to the first, as the low byte is stored first: 0A 01 becomes
    // 0x010A.
    for (int i = width; i-- > 0;)
        offset =
            offset << 8 | static_cast<unsigned char>(bytes[next + static_cast<std::size_t>(i)]);
    return offset != f.offset;
}

// A key filter of `queries` as a key set makes it: the texts folded to
// lower case under `fold_case`, by their shortest length under `prefix`.
index_scan::KeyFilter filter_of(const std::vector<std::string>& queries, bool fold_case,
                                bool prefix) {
    index_scan::KeyFilter filter;
    // Starts at the largest size_t, so that the first query replaces it. Keys that match a prefix
    // agree with it only as far as it goes, so the filter can rely on no more bytes than the
    // shortest has: "ab" and "Shamai" give 2. For whole keys 0 is passed instead.
    std::size_t shortest = ~std::size_t{0};
    for (const std::string& q : queries)
        shortest = std::min(shortest, q.size());
    EXPECT_TRUE(
        index_scan::start_key_filter(filter, queries.size(), fold_case, prefix ? shortest : 0));
    for (std::string q : queries) {
        if (fold_case)
            for (char& c : q)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        index_scan::add_filter_key(filter, q.data(), q.size());
    }
    return filter;
}

TEST(KeyFilter, PassesEveryKeyItWasGivenAndFewOthers) {
    // Keys of 1 to 45 bytes, of many first bytes, some of two words.
    std::vector<std::string> keys;
    for (int i = 0; i < 4000; ++i) {
        std::string key(1, static_cast<char>('a' + i % 26));
        // 100003 is prime and greater than i, so the numbers all differ and with them the 4000
        // keys, even when case is ignored: i = 1 gives "b7919B". The count of strangers further
        // down needs this, since a repeated key would rightly pass.
        key += std::to_string(i * 7919 % 100003);
        key += i % 5 == 0 ? " raby" : "";
        key += std::string(static_cast<std::size_t>(i % 30), static_cast<char>('A' + i % 26));
        keys.push_back(key);
    }
    const std::vector<std::string> given(keys.begin(), keys.begin() + 2000);
    for (bool fold_case : {false, true}) {
        const index_scan::KeyFilter filter = filter_of(given, fold_case, false);
        std::size_t others = 0;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            // In a buffer, with other bytes after the key.
            std::string key = keys[k];
            // The filter was given its texts in lower case. Putting every second key in capitals
            // shows that the lookup folds as well, while the others go in as they were made.
            if (fold_case && k % 2 == 1)
                for (char& c : key)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // The filter is told the key's length, so the line feed and the bytes behind it must
            // not sway the answer.
            const std::string bytes = key + "\nxyzxyzxy";
            const bool passes = index_scan::may_pass_filter(filter, bytes.data(), key.size());
            // The two halves are judged differently. A given key that does not pass would be a
            // record lost, so none may fail. A stranger that passes costs only a closer look at
            // the key, so less than 3 in 100 are allowed.
            if (k < given.size()) {
                EXPECT_TRUE(passes) << key;
            } else {
                others += passes ? 1 : 0;
            }
        }
        // Of 2,000 keys that are none, a few pass.
        EXPECT_LT(others, 60u) << (fold_case ? "any case" : "exact");
    }
    // Prefixes: every key that begins with one passes, whatever follows;
    // a shorter key does not.
    const index_scan::KeyFilter prefixes = filter_of({"ab", "Shamai", "x9"}, false, true);
    for (const char* key : {"ab", "abc", "ab cd", "Shamail raby", "x9y"}) {
        const std::string bytes = std::string(key) + "\nxyzxyzxy";
        EXPECT_TRUE(index_scan::may_pass_filter(prefixes, bytes.data(), std::strlen(key))) << key;
    }
    // The key is the single byte "a", shorter than the shortest prefix, which has 2 bytes. The
    // bytes after its line feed must not be taken as the rest of it.
    EXPECT_FALSE(index_scan::may_pass_filter(prefixes, "a\nbbbbbbbbb", 1));
}

// The block scan told a search's keys by a key filter finds, on every index
// of scan_cases, what the record-by-record reader finds, with the same
// error: whole keys, in any case, and prefixes, on every form of the masks.
TEST(IndexScan, KeyFilterFindsWhatTheRecordByRecordReaderFinds) {
    struct Search {
        bool fold_case, prefix;
        std::vector<std::string> queries;
    };
    const std::vector<Search> searches = {
        {false,
         false,
         {"kq", "k b", "Shamail raby", "zoulevachitagalutrplywpegraby22",
          "kochea momoutebrusteasgobruploubikile", "K9+x", std::string(63, 'k'),
          std::string(64, 'k'), "kqkqkqkqkqkqkqkqkqkqkqkqkqkqkqkqkqkqkqkqkqkqk", "a", "kv"}},
        {true,
         false,
         {"KQ", "k B", "shamail RABY", "THAIDACOU-chitagalutrplywpeg.raby.coujoploug", "kq kq",
          "KK BB", "ZOULEVACHITAGALUTRPLYWPEGRABY22", std::string(65, 'K')}},
        {false, true, {"kq", "Sh", "zoulevach", "k b", "tha", "f"}},
        {true, true, {"KQ", "s", "KOCHEA MOM", "a K"}},
        {false, true, {"kochea mo", "thaidacou-c", "kqkqkqkq"}}, // the first 8 bytes
    };
    std::size_t form_count;
    const index_scan::IndexMaskForm* forms = index_scan::index_mask_forms(form_count);
    for (const Search& s : searches) {
        const index_scan::KeyFilter filter = filter_of(s.queries, s.fold_case, s.prefix);
        index_scan::ScanHint hint;
        // The hint holds only a pointer, so `filter` has to live as long as the hint is in use.
        // Both belong to the same round of the loop.
        hint.keys = &filter;
        auto wanted = [&](const char* key, std::size_t length) {
            return matches_any(s.queries, s.fold_case, s.prefix, key, length);
        };
        for (int width : {2, 3, 4})
            for (const std::string& bytes : scan_cases(width))
                for (long long data_size : {-1LL, 1000LL})
                    for (std::size_t block_size : {std::size_t{65536}, std::size_t{100}}) {
                        std::string expected_error;
                        auto expected = read_with(bytes, data_size, block_size, nullptr, wanted,
                                                  expected_error);
                        // Every form in blocks that hold the index whole.
                        const std::size_t form_runs = block_size > bytes.size() ? form_count : 1;
                        // An index smaller than the block is read with every form. For a larger
                        // one form_runs is 1, so the loop starts at form_count - 1 and runs the
                        // last form alone.
                        for (std::size_t f = form_count - form_runs; f < form_count; ++f) {
                            std::string error;
                            auto found = read_with(bytes, data_size, block_size, &hint, wanted,
                                                   error, &forms[f].form);
                            ASSERT_EQ(found, expected)
                                << "width " << width << ", block " << block_size << ", "
                                << forms[f].name << ", " << s.queries[0] << ", " << bytes.size()
                                << " bytes";
                            ASSERT_EQ(error, expected_error);
                            // Offered whole, without a stop: the same records,
                            // the next one's offset told where it is known.
                            std::vector<bool> ends_offset;
                            found = offered_with(bytes, data_size, block_size, hint, wanted,
                                                 ends_offset, error, &forms[f].form);
                            ASSERT_EQ(found, expected)
                                << "offered whole, width " << width << ", block " << block_size;
                            ASSERT_EQ(error, expected_error);
                            // Only a true answer can be checked. False stands both for an equal
                            // offset and for a next offset that the buffer did not hold.
                            for (std::size_t k = 0; k < found.size(); ++k)
                                if (ends_offset[k]) {
                                    ASSERT_TRUE(differs_after(bytes, found[k]))
                                        << found[k] << ", width " << width;
                                }
                        }
                    }
    }
}

// An index built record by record, each record placed at the byte a test
// needs it at.
struct PlacedIndex {
    int width;
    std::string bytes;
    // The width byte comes first, as in a file, so the first record begins at byte 1 and places in
    // `bytes` are the byte numbers that errors name.
    explicit PlacedIndex(int w) : width(w), bytes(1, static_cast<char>(w)) {}
    PlacedIndex& add(long long offset, const std::string& key) {
        bytes += record(width, offset, key);
        return *this;
    }
    // A record of filler key bytes, so that the next one begins at byte `at`.
    PlacedIndex& fill_to(std::size_t at) {
        // The smallest filler record: the offset, one key byte and the line feed. At width 2,
        // fill_to(50) on a new index has 1 byte and a room of 4, so the key gets 50 - 1 - 4 + 1 =
        // 46 bytes. The record then takes 49 and the next begins at byte 50.
        const std::size_t room = static_cast<std::size_t>(width) + 2;
        EXPECT_GE(at, bytes.size() + room) << "no room for a filler record";
        // Checked again because EXPECT does not stop the function. With too little room the
        // unsigned subtraction would wrap round and ask for an enormous key.
        if (at >= bytes.size() + room)
            add(1, std::string(at - bytes.size() - room + 1, 'f'));
        return *this;
    }
    // The bytes, and after them sound records that fill three blocks more:
    // the block scan reads whole blocks alone.
    std::string done() {
        // At width 2 a record here takes 5 bytes, so 39 of them follow, with offsets 40 to 78.
        // None of these offsets holds an LF byte and all lie below 1000, the smallest data size
        // used with such an index, so a fault found can only come from what was placed before. The
        // records go into the index itself: a second call would add three blocks more.
        const std::size_t end = bytes.size() + std::size_t{3} * 64;
        for (long long offset = 40; bytes.size() < end; ++offset)
            add(offset, offset % 2 == 0 ? "kq" : "kz");
        return bytes;
    }
};

// A search as the library makes it: the block scan's hint from its query.
struct ScanSearch {
    bool fold_case, prefix;
    // Lower case where `fold_case` is set, since expect_scan_agrees folds the key and compares it
    // with this text as it stands.
    std::string query;
};

index_scan::ScanHint hint_of(const ScanSearch& s) {
    index_scan::ScanHint hint;
    // Without a first byte to look for, the default hint is returned, which narrows nothing.
    if (s.query.empty())
        return hint;
    auto first = static_cast<unsigned char>(s.query[0]);
    hint.first = true;
    hint.lower = s.fold_case ? static_cast<unsigned char>(std::tolower(first)) : first;
    hint.upper = s.fold_case ? static_cast<unsigned char>(std::toupper(first)) : first;
    // A prefix matches keys of any greater length, so no length is set for it.
    hint.length = s.prefix ? 0 : s.query.size();
    return hint;
}

// Every search of `searches` finds in `bytes` by the block scan what the
// record-by-record reader finds, with the same error, keys ended by a NUL or
// not; the reader's error is `error`.
void expect_scan_agrees(const std::string& bytes, long long data_size, const std::string& error,
                        const std::vector<ScanSearch>& searches) {
    for (const ScanSearch& s : searches) {
        SCOPED_TRACE("query \"" + s.query + "\"" + (s.fold_case ? ", any case" : "") +
                     (s.prefix ? ", prefix" : ""));
        auto wanted = [&](const char* key, std::size_t length) {
            if (s.prefix ? length < s.query.size() : length != s.query.size())
                return false;
            for (std::size_t i = 0; i < s.query.size(); ++i)
                if ((s.fold_case ? std::tolower(key[i]) : key[i]) != s.query[i])
                    return false;
            return true;
        };
        const index_scan::ScanHint hint = hint_of(s);
        // In the index a line feed follows each key. With a NUL written there, the scan goes on
        // over a buffer that no longer holds that line feed, and must still find the same records
        // and the same error.
        for (bool terminate : {false, true}) {
            std::string expected_error, found_error;
            auto expected = read_with(bytes, data_size, default_index_block_size, nullptr, wanted,
                                      expected_error, nullptr, terminate);
            auto found = read_with(bytes, data_size, default_index_block_size, &hint, wanted,
                                   found_error, nullptr, terminate);
            // The reference is itself held to the text written out in the case. Otherwise the two
            // reads could agree on the same wrong answer.
            EXPECT_EQ(expected_error, error);
            EXPECT_EQ(found, expected) << (terminate ? "keys ended by a NUL" : "");
            EXPECT_EQ(found_error, expected_error);
        }
    }
}

// "kq" and "kz" are the keys that PlacedIndex::done appends, so each of these searches has records
// to find behind the tested one whenever that one is sound.
const std::vector<ScanSearch> common_searches = {
    {false, true, ""},    {false, true, "k"},  {true, true, "k"},
    {false, false, "kq"}, {true, false, "kq"}, {false, false, "kz"},
};

// Records that the block scan must refuse, or pass on to the careful read,
// where the record-by-record reader refuses them; beside them, their sound
// neighbours that both accept.
TEST(IndexScan, RefusesWhatTheRecordReaderRefusesAtBlockEdges) {
    struct Case {
        const char* name;
        std::string bytes;
        // An offset equal to the size is refused, so with 1000 bytes of data 999 passes and 1000
        // does not. Placed at byte 63, the offset 1000, which is 0x03E8, has its low byte E8 at
        // the end of one block and its high byte 03 at the start of the next.
        long long data_size;
        std::string error; // of the record reader
    };
    const std::string space_error = " has a space at the start or end of its key, or a second one";
    // Two spaces: at `first` and `second`, in a key from byte 52 on.
    auto two_spaces = [](std::size_t first, std::size_t second, std::size_t end) {
        // `end` is the byte of the key's line feed: the record begins at 50, its key at 52, and an
        // `end` of 80 makes 28 key bytes.
        std::string key(end - 52, 'k');
        key[first - 52] = ' ';
        key[second - 52] = ' ';
        return PlacedIndex(2).fill_to(50).add(5, key).add(6, "kq").done();
    };
    // Record 2 begins at byte 6 and its key at byte 8, so the first byte too many is 8 + 32766 =
    // 32774, both for a key one byte too long and for one of 40,000 bytes.
    const std::string long_error = ": record 2 has a key longer than 32766 bytes";
    // Filler records count in the record numbers. A record of width 2 at byte 62 has its key at
    // 64, so the space that begins it is the first byte of a block. A space at byte 63 with the
    // line feed at 64 is known to end its key only from the next block. The case of one space in
    // each of two keys has them at bytes 60 and 70, like the refused case of two blocks, but a
    // line feed at byte 65 parts them.
    const std::vector<Case> cases = {
        {"a key that begins with a space at byte 64",
         PlacedIndex(2).fill_to(62).add(5, " k").add(6, "kq").done(), -1,
         "X.NDX: byte 64: record 2" + space_error},
        {"a key that begins with a space at byte 128",
         PlacedIndex(2).fill_to(60).add(5, "kq").fill_to(126).add(6, " kq").add(7, "kq").done(), -1,
         "X.NDX: byte 128: record 4" + space_error},
        {"a key that ends with a space at byte 63",
         PlacedIndex(2).fill_to(60).add(5, "k ").add(6, "kq").done(), -1,
         "X.NDX: byte 63: record 2" + space_error},
        {"a key that ends with a space at byte 63, after a record found in its block",
         PlacedIndex(2).add(4, "kq").fill_to(60).add(5, "k ").add(6, "kq").done(), -1,
         "X.NDX: byte 63: record 3" + space_error},
        {"a key that ends with a space at byte 127",
         PlacedIndex(3).fill_to(70).add(5, "kq").fill_to(122).add(6, "kk ").add(7, "kq").done(), -1,
         "X.NDX: byte 127: record 4" + space_error},
        {"two spaces in two blocks", two_spaces(60, 70, 80), -1,
         "X.NDX: byte 70: record 2" + space_error},
        {"two spaces on either side of a block edge", two_spaces(62, 65, 80), -1,
         "X.NDX: byte 65: record 2" + space_error},
        {"two spaces with a block between them", two_spaces(60, 130, 140), -1,
         "X.NDX: byte 130: record 2" + space_error},
        {"one space in each of two keys across a block edge",
         PlacedIndex(2).fill_to(50).add(5, "kkkkkkkk kkkk").add(6, "kz k").add(7, "kq").done(), -1,
         ""},
        {"a key of the longest length",
         PlacedIndex(2).add(5, "kq").add(6, std::string(max_key_length, 'k')).add(7, "kz").done(),
         -1, ""},
        {"a key a byte longer than that",
         PlacedIndex(2)
             .add(5, "kq")
             .add(6, std::string(max_key_length + 1, 'k'))
             .add(7, "kz")
             .done(),
         -1, "X.NDX: byte " + std::to_string(8 + max_key_length) + long_error},
        {"a key of 40,000 bytes",
         PlacedIndex(2).add(5, "kq").add(6, std::string(40000, 'k')).add(7, "kz").done(), -1,
         "X.NDX: byte " + std::to_string(8 + max_key_length) + long_error},
        {"an offset past the data in the second block",
         PlacedIndex(2).add(5, "kq").fill_to(80).add(1000, "kq").add(6, "kz").done(), 1000,
         "X.NDX: byte 80: record 3 has offset 1000, past the end of the data file (1000 bytes)"},
        {"an offset past the data across the first block edge",
         PlacedIndex(2).add(5, "kq").fill_to(63).add(1000, "kq").add(6, "kz").done(), 1000,
         "X.NDX: byte 63: record 3 has offset 1000, past the end of the data file (1000 bytes)"},
        {"an offset past the data across the second block edge",
         PlacedIndex(2).add(5, "kq").fill_to(127).add(4095, "kq").add(6, "kz").done(), 1000,
         "X.NDX: byte 127: record 3 has offset 4095, past the end of the data file (1000 bytes)"},
        {"an offset of three bytes past the data in the second block",
         PlacedIndex(3).add(5, "kq").fill_to(100).add(70000, "kq").add(6, "kz").done(), 70000,
         "X.NDX: byte 100: record 3 has offset 70000, past the end of the data file (70000 "
         "bytes)"},
        {"the last offset within the data in the second block",
         PlacedIndex(2).add(5, "kq").fill_to(80).add(999, "kq").add(6, "kz").done(), 1000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_scan_agrees(c.bytes, c.data_size, c.error, common_searches);
    }
}

// A search that found a record ending at byte 63 goes on at byte 64, the
// start of a block, where the block scan knows the LF before it without
// reading it.
TEST(IndexScan, ASearchResumedOnABlockEdgeChecksTheRecordThere) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    auto after_63 = [](int width) {
        PlacedIndex index(width);
        // At width 2 the filler ends before byte 59, the offset takes 59 and 60, "kq" takes 61 and
        // 62, and the line feed 63. What is added next begins at byte 64.
        index.fill_to(static_cast<std::size_t>(61 - width)).add(5, "kq"); // its LF at byte 63
        return index;
    };
    // The record at byte 64 has its key at 64 plus the width, so a bad first key byte is byte 66
    // at width 2. Offset bytes such as 0x41 look like letters but are no part of a key. 0x0A41 is
    // stored as 41 0A and 0x410A as 0A 41: in neither does the LF end a record.
    const std::vector<Case> cases = {
        {"a control byte first", after_63(2).add(6, "\x01k").add(7, "kq").done(),
         "X.NDX: byte 66: record 3 has byte 0x01 in its key"},
        {"a control byte second", after_63(2).add(6, "k\x01").add(7, "kq").done(),
         "X.NDX: byte 67: record 3 has byte 0x01 in its key"},
        {"a control byte after a space", after_63(3).add(6, "k \x1Fk").add(7, "kq").done(),
         "X.NDX: byte 69: record 3 has byte 0x1F in its key"},
        {"a byte past 0x7E", after_63(4).add(6, "kz\x80").add(7, "kq").done(),
         "X.NDX: byte 70: record 3 has byte 0x80 in its key"},
        {"an empty key", after_63(2).add(6, "").add(7, "kq").done(),
         "X.NDX: byte 66: record 3 has an empty key"},
        {"visible offset bytes", after_63(2).add(0x4141, "kz").add(0x4242, "kq").done(), ""},
        {"visible offset bytes of three",
         after_63(3).add(0x414141, "kz").add(0x424242, "kq").done(), ""},
        {"visible offset bytes of four",
         after_63(4).add(0x41414141, "kz").add(0x42424242, "kq").done(), ""},
        {"an LF among visible offset bytes", after_63(2).add(0x0A41, "kz").add(7, "kq").done(), ""},
        {"an LF as the first offset byte", after_63(2).add(0x410A, "kz").add(7, "kq").done(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_scan_agrees(c.bytes, -1, c.error, common_searches);
    }
}

// Offsets of two bytes that are both visible, 0x4141 and up, pass for key
// bytes where the scan loses track of which bytes are offsets: a space next
// to them then looks like one between two visible key bytes.
TEST(IndexScan, OffsetsOfVisibleBytesAreNoKeyBytes) {
    // Records of visible offsets after a first key of 1 to 64 bytes, so that
    // what follows them falls at every place of a block.
    auto visible = [](std::size_t first) {
        PlacedIndex index(2);
        index.add(0x4141, std::string(first, 'f'));
        const std::vector<std::string> keys = {"kq", "kz", "k b", "Kq", "kqq", "zk", "kq kq", "kz"};
        long long offset = 0x4141;
        for (int i = 0; i < 40; ++i) {
            index.add(offset, keys[static_cast<std::size_t>(i) % keys.size()]);
            // Of the 40 records 26 move the offset on, which takes it from 0x4141 to 0x5B5B. Both
            // bytes are the same at every step, so each offset consists of two visible bytes and
            // none holds an LF.
            offset += i % 3 == 0 ? 0 : 0x0101; // runs of equal offsets too
        }
        // Keeps these offsets below the data size of 0x6000 that some cases set, so that a
        // bad_offset can come from the tail alone.
        EXPECT_LT(offset, 0x5F00);
        return index;
    };
    struct Case {
        const char* name;
        std::string tail; // after the records of visible offsets
        long long data_size;
        IndexFault fault;
    };
    // The offset 0x5C5C of the faulty keys is again two visible bytes, next to the space that is
    // to be refused. 0x6060 lies past 0x6000, and 0x5F7E does not.
    const std::vector<Case> cases = {
        {"sound", record(2, 0x5F7E, "kq"), -1, IndexFault::none},
        {"sound, within the data", record(2, 0x5F7E, "kq"), 0x6000, IndexFault::none},
        {"a key that begins with a space", record(2, 0x5C5C, " kq"), -1, IndexFault::bad_key},
        {"a key that ends with a space", record(2, 0x5C5C, "kq "), -1, IndexFault::bad_key},
        {"a second space", record(2, 0x5C5C, "k q z"), -1, IndexFault::bad_key},
        {"an offset past the data", record(2, 0x6060, "kq"), 0x6000, IndexFault::bad_offset},
    };
    const std::vector<ScanSearch> searches = {{false, true, ""},
                                              {true, true, "k"},
                                              {false, false, "kq"},
                                              {false, false, "k b"},
                                              {false, false, "zk"}};
    for (const Case& c : cases)
        for (std::size_t first = 1; first <= 64; ++first) {
            SCOPED_TRACE(std::string(c.name) + ", a first key of " + std::to_string(first));
            // The tail is appended to the raw bytes, and done() then puts whole blocks behind it,
            // so that the scan meets the tail in the middle of the index and not in its last
            // bytes.
            PlacedIndex index = visible(first);
            index.bytes += c.tail;
            const std::string bytes = index.done();
            std::string error;
            IndexFault fault;
            // This read fixes which fault the index has and gives the text that the scan must
            // repeat. read_index has cut the file name off, so it is put back in front for the
            // comparison with a stream opened as "X.NDX".
            read_index(bytes, c.data_size, error, fault);
            EXPECT_EQ(fault, c.fault) << error;
            expect_scan_agrees(bytes, c.data_size, error.empty() ? "" : "X.NDX" + error, searches);
        }
}

// Keys as a build of real data writes them: words of many first letters,
// capitals, digits and punctuation, one key in five of two words, 2 to 45
// bytes; offsets of every byte, LFs among them, none with two LFs.
std::string realistic_index(int width, std::size_t records, std::vector<std::string>& keys) {
    std::uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so each call draws from the same series.
    // The low 8 bits are dropped because in such a generator, with a power of two as modulus, they
    // repeat after short cycles.
    auto next = [&seed](std::uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    const std::string letters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.'+";
    auto word = [&](std::size_t length) {
        std::string w;
        // The first byte comes from the 52 letters alone, the later ones from all 66 characters,
        // so digits and punctuation do not begin a word.
        for (std::size_t i = 0; i < length; ++i)
            w += letters[next(i == 0 ? 52 : static_cast<std::uint32_t>(letters.size()))];
        return w;
    };
    // Offsets are taken modulo this value and so stay below it. At width 4 that keeps them from
    // turning negative when read back.
    const long long top = width == 2 ? 0xFFFF : width == 3 ? 0xFFFFFF : 0x7FFFFFFF;
    auto lfs_in = [width](long long offset) {
        int n = 0;
        for (int i = 0; i < width; ++i)
            n += ((offset >> (8 * i)) & 0xFF) == 0x0A ? 1 : 0;
        return n;
    };
    std::string bytes(1, static_cast<char>(width));
    long long offset = 0;
    for (std::size_t i = 0; i < records; ++i) {
        std::string key;
        // Two words give keys of 3 to 33 bytes with one space between them, a single word gives 2
        // to 45.
        if (next(5) == 0)
            key = word(1 + next(12)) + " " + word(1 + next(20));
        else
            key = word(2 + next(44));
        // Draws again while two or more offset bytes are LFs: at width 2 an offset of 0x0A37
        // turned into 0x0A0A is not used. Each try goes on from the last value and wraps at `top`,
        // so the offsets of the index are not in ascending order.
        do {
            offset = (offset + 1 + next(0x10000)) % top;
            if (next(3) == 0)
                offset = (offset & ~0xFFLL) | 0x0A; // an LF among the offset bytes
        } while (lfs_in(offset) > 1);
        keys.push_back(key);
        bytes += record(width, offset, key);
    }
    return bytes;
}

// Blocks of two-word keys, of keys of many first bytes and of 30 to 45
// bytes, and of LFs among offset bytes, are settled by the block scan: a
// search reads none of them record by record, and finds what the record
// reader finds.
TEST(IndexScan, SettlesTheBlocksOfRealKeysWithoutTheCarefulRead) {
    for (int width : {2, 3, 4}) {
        std::vector<std::string> keys;
        const std::string bytes = realistic_index(width, 20000, keys);
        // One more than the largest offset the width can hold, or at width 4 the largest that is
        // not negative. The limit is thus checked on every record and refuses none.
        const long long data_size = width == 2 ? 0x10000 : width == 3 ? 0x1000000 : 0x80000000LL;
        const std::string& middle = keys[keys.size() / 2];
        std::string folded = middle.substr(0, 2);
        for (char& c : folded)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::vector<ScanSearch> searches = {
            {false, false, "zzzz-no-such-key"},
            {true, false, "zzzz-no-such-key"},
            {false, true, "zzzz-no-such-key"},
            {false, true, ""},
            {false, false, middle},
            {true, true, folded},
        };
        // Compares the results first. read_with closes its reader and returns none of its
        // counters, so the loop below opens the index again to look at those.
        expect_scan_agrees(bytes, data_size, "", searches);
        ScratchDir dir;
        write_file(dir.file("X.NDX"), bytes);
        for (const ScanSearch& s : searches) {
            SCOPED_TRACE("width " + std::to_string(width) + ", query \"" + s.query + "\"");
            IndexReader reader;
            ASSERT_TRUE(open_index(reader, dir.file("X.NDX").c_str(), data_size));
            const index_scan::ScanHint hint = hint_of(s);
            IndexRecord r;
            std::size_t found = 0;
            auto wanted = [&](const char* key, std::size_t length) {
                if (s.prefix ? length < s.query.size() : length != s.query.size())
                    return false;
                for (std::size_t i = 0; i < s.query.size(); ++i)
                    if ((s.fold_case ? std::tolower(key[i]) : key[i]) != s.query[i])
                        return false;
                return true;
            };
            while (find_index_record(reader, r, hint, wanted) == IndexRead::record)
                ++found;
            EXPECT_EQ(reader.fault, IndexFault::none) << reader.error;
            // The count takes in the records that were passed over, not only those returned, so it
            // equals the number of keys once the whole index has been read.
            EXPECT_EQ(reader.records, static_cast<std::int64_t>(keys.size()));
            // The comparison above cannot show this: a scan that left every block to the careful
            // read would find the same records, only slower.
            EXPECT_EQ(reader.blocks_read_alone, 0) << found << " found";
            close_index(reader);
        }
    }
}

// Near queries made from real keys so that their matches hold the query's
// head bytes as deep in as a near key may, at every place of a block: the
// block scan with the near query's hint finds every key that the plain
// model finds, record by record.
TEST(IndexScan, ANearQueryHintDropsNoNearKey) {
    for (int width : {2, 3, 4}) {
        std::vector<std::string> keys;
        const std::string bytes = realistic_index(width, 2000, keys);
        for (unsigned edits = 1; edits <= 3; ++edits) {
            std::vector<std::string> queries;
            // Takes the keys 100, 431, 762 and so on up to 1755. Those of at most 2 * edits bytes
            // are left out, as the swap below needs a byte at place `edits` and enough of the key
            // must stay unchanged.
            for (std::size_t i = 100; i < keys.size(); i += 331) {
                const std::string& k = keys[i];
                if (k.size() <= std::size_t{2} * edits)
                    continue;
                // From the key "abcdefgh" with 2 edits the four queries are "cdefgh", "##cdefgh",
                // "#abcdefgh" and "#cbdefgh". '#' is not among the characters of realistic_index,
                // so it does not match a key byte by chance.
                queries.push_back(k.substr(edits)); // bytes added in front
                queries.push_back(std::string(edits, '#') + k.substr(edits)); // replaced
                queries.push_back("#" + k);                                   // a byte taken away
                // Swaps the last two bytes that the edits can reach and replaces those before
                // them. That is edits - 1 replacements and one swap, so the key stays within the
                // limit when a swap counts as one edit.
                std::string swapped = k;
                std::swap(swapped[edits - 1], swapped[edits]);
                queries.push_back(std::string(edits - 1, '#') + swapped.substr(edits - 1));
            }
            queries.push_back(keys[7].substr(0, edits + 1)); // the shortest query hinted
            for (bool fold_case : {false, true}) {
                for (std::string query : queries) {
                    // Turns the case of each letter round, so that a key found must have matched
                    // by folding and not byte for byte.
                    if (fold_case)
                        for (char& c : query)
                            c = static_cast<char>(
                                std::islower(static_cast<unsigned char>(c)) != 0
                                    ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
                    SCOPED_TRACE("width " + std::to_string(width) + ", -e " +
                                 std::to_string(edits) + (fold_case ? " -i" : "") + ", \"" + query +
                                 "\"");
                    MatchRule rule;
                    rule.near = edits;
                    rule.fold_case = fold_case;
                    KeyPattern pattern;
                    ASSERT_TRUE(make_key_pattern(pattern, rule, query.data(), query.size()));
                    // A hint that narrows nothing would pass the comparison below without testing
                    // anything, so the depth is checked first: 1 edit must give 2, and 3 edits
                    // must give 4.
                    ASSERT_EQ(pattern.hint.head_depth, edits + 1);
                    auto wanted = [&](const char* key, std::size_t length) {
                        const std::size_t m = query.size();
                        // One edit changes the length by at most one, so a greater difference in
                        // length is already too far. The larger length comes first in the
                        // subtraction because both are unsigned.
                        if ((m > length ? m - length : length - m) > edits)
                            return false;
                        return match_model::model_distance(query, std::string(key, length),
                                                           fold_case) <= edits;
                    };
                    for (std::size_t block_size : {std::size_t{65536}, std::size_t{100}}) {
                        std::string expected_error, error;
                        auto expected =
                            read_with(bytes, -1, block_size, nullptr, wanted, expected_error);
                        auto found = read_with(bytes, -1, block_size, &pattern.hint, wanted, error);
                        ASSERT_EQ(found, expected) << "blocks of " << block_size;
                        ASSERT_EQ(error, expected_error);
                        // A query that begins with '#' was made from a key of this index at most
                        // `edits` away, so that key at least must be found. Without this check two
                        // empty lists would count as agreement.
                        if (query.size() > std::size_t{2} * edits && query[0] == '#') {
                            ASSERT_FALSE(expected.empty());
                        }
                    }
                }
            }
        }
    }
}

// The case-blind hint lets through the keys that begin with the capital as
// well, in every block of the buffer, not the first ones alone.
TEST(IndexScan, ACaseBlindSearchFindsCapitalsInEveryBlock) {
    PlacedIndex index(2);
    const std::vector<std::string> keys = {"Kq", "kq",   "KQ", "Kz",
                                           "fk", "KQ K", "kQ", std::string(70, 'K')};
    // The eight keys take 110 bytes with their offsets and line feeds, so 80 records and the width
    // byte make 1101 bytes, or 17 whole blocks. The capitals thus come back block after block. The
    // first offset, 10, is itself an LF byte.
    for (int i = 0; i < 80; ++i)
        index.add(10 + i, keys[static_cast<std::size_t>(i) % keys.size()]);
    ASSERT_GT(index.bytes.size(), 4u * 64);
    // The last two searches are exact: they must find the capitals and leave out the same keys in
    // small letters.
    const std::vector<ScanSearch> searches = {
        {true, true, "k"},
        {true, false, "kq"},
        {true, false, "kq k"},
        {true, true, "kq"},
        {true, false, std::string(70, 'k')},
        {false, true, "K"},
        {false, false, "KQ"},
    };
    expect_scan_agrees(index.bytes, -1, "", searches);
}

TEST(IndexScan, EveryFormFindsWhatThePortableOneFinds) {
    std::size_t count;
    const index_scan::IndexMaskForm* forms = index_scan::index_mask_forms(count);
    ASSERT_GE(count, 1u);
    // Form 0 serves as the reference and the comparison loop starts at 1, so the portable form has
    // to come first. With a count of 1 there is no other form to compare.
    ASSERT_EQ(forms[0].form, MaskForm::portable);
    for (std::size_t f = 0; f < count; ++f)
        EXPECT_EQ(std::string(forms[f].name), form_name(forms[f].form));
    // Every visible byte in keys, among them letters and their capitals,
    // offsets of every top byte up to the limit or past it, then a key byte
    // past the visible ones.
    std::string noise;
    // The offsets run from 0x21DE, or 8670, to 0x7E81, or 32385. A data size of 1000 refuses the
    // first record and 20000 the one of 0x4E, whose offset is 20145. With 40000, or without a
    // limit, all of them pass and the byte 0x80 added below ends the reading.
    for (int c = 0x21; c <= 0x7E; ++c)
        noise += record(2, c << 8 | (255 - c), std::string("k") + static_cast<char>(c) + "k");
    noise += record(2, 1, "k\x80k");
    struct Search {
        index_scan::ScanHint hint;
        char first;
    };
    auto hint = [](unsigned char lower, unsigned char upper) {
        index_scan::ScanHint h;
        h.first = true;
        h.lower = lower;
        h.upper = upper;
        return h;
    };
    const Search searches[] = {{index_scan::ScanHint{}, 0}, {hint('k', 'K'), 'k'}};
    for (int width : {2, 3, 4}) {
        std::vector<std::string> cases = scan_cases(width);
        // These records were built with two-byte offsets, so they make sense only behind a width
        // byte of 2.
        if (width == 2)
            cases.push_back(std::string(1, '\x02') + noise);
        for (const std::string& bytes : cases)
            for (long long data_size : {-1LL, 1000LL, 20000LL, 40000LL})
                for (const Search& s : searches) {
                    auto wanted = [&](const char* key, std::size_t) {
                        return s.first == 0 || std::tolower(key[0]) == s.first;
                    };
                    std::string expected_error;
                    const MaskForm portable = MaskForm::portable;
                    auto expected = read_with(bytes, data_size, 65536, &s.hint, wanted,
                                              expected_error, &portable);
                    for (std::size_t f = 1; f < count; ++f) {
                        std::string error;
                        auto found = read_with(bytes, data_size, 65536, &s.hint, wanted, error,
                                               &forms[f].form);
                        ASSERT_EQ(found, expected) << forms[f].name << ", width " << width;
                        ASSERT_EQ(error, expected_error) << forms[f].name;
                    }
                }
    }
}

TEST(IndexScan, AFormThisProcessorDoesNotRunIsRefused) {
    IndexReader reader;
    std::FILE* file = std::tmpfile();
    // A lone width byte is a valid index without records, which is enough for an open reader to
    // set a form on.
    std::fwrite("\x02", 1, 1, file);
    std::rewind(file);
    ASSERT_TRUE(open_index_stream(reader, file, "X.NDX", -1));
    // use_mask_form must accept exactly the forms that form_runs reports for this processor. A
    // form that is accepted wrongly would run instructions the processor does not have.
    for (MaskForm form :
         {MaskForm::portable, MaskForm::sse2, MaskForm::neon, MaskForm::avx2, MaskForm::avx512})
        EXPECT_EQ(index_scan::use_mask_form(reader, form), form_runs(form)) << form_name(form);
    close_index(reader);
}

TEST(KeyFault, AcceptsExactlyTheKeysABuildWrites) {
    struct Case {
        std::string key;
        long fault;
    };
    // The result is the place of the first byte at fault, or -1 for a sound key. '!' and '~' are
    // the lowest and the highest visible byte. "a " fails at its space, place 1, and "a  b" only
    // at the second space, place 2. An empty key gives 0 although it has no byte there. The key
    // with a NUL is given its length, or it would be read as "a".
    const Case cases[] = {{"a", -1},    {"a b", -1},  {":x", -1},  {"~!", -1},
                          {"", 0},      {" a", 0},    {"a ", 1},   {"a  b", 2},
                          {"a b c", 3}, {"a\x7F", 1}, {"a\nb", 1}, {std::string("a\0", 2), 1}};
    for (const Case& c : cases)
        EXPECT_EQ(key_fault(c.key.data(), c.key.size()), c.fault) << "\"" << c.key << "\"";
}

} // namespace
