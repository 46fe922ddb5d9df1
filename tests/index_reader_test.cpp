#include "look/index_reader.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <string>
#include <vector>

using namespace tarvek::detail;

namespace {

struct Listed {
    long long offset;
    std::string key;
    bool operator==(const Listed& o) const { return offset == o.offset && key == o.key; }
};

std::ostream& operator<<(std::ostream& out, const Listed& l) {
    return out << l.offset << ":" << l.key;
}

// Reads every record of `bytes`; the error of the first fault, if any.
std::vector<Listed> read_index(const std::string& bytes, long long data_size, std::string& error,
                               IndexFault& fault) {
    ScratchDir dir;
    write_file(dir.file("X.NDX"), bytes);
    IndexReader reader;
    std::vector<Listed> records;
    if (open_index(reader, dir.file("X.NDX").c_str(), data_size)) {
        IndexRecord record;
        while (next_index_record(reader, record) == IndexRead::record)
            records.push_back({record.data_offset, std::string(record.key, record.key_length)});
    }
    fault = reader.fault;
    error = reader.error;
    // The name is the scratch file's; the rest is compared.
    std::size_t name_end = error.find(".NDX");
    if (name_end != std::string::npos)
        error.erase(0, name_end + 4);
    close_index(reader);
    return records;
}

const std::string w2 = "\x02", w3 = "\x03", w4 = "\x04";

TEST(IndexReader, ReadsWellFormedIndexes) {
    struct Case {
        std::string bytes;
        std::vector<Listed> records;
    };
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
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    std::vector<Listed> records;
    if (open_index_stream(reader, file, "X.NDX", -1, block_size)) {
        IndexRecord record;
        while (next_index_record(reader, record) == IndexRead::record)
            records.push_back({record.data_offset, std::string(record.key, record.key_length)});
    }
    return records;
}

TEST(IndexReader, ReadsKeysLongerThanItsBlocks) {
    std::string key(max_key_length, 'k');
    std::string bytes = w3 + record(3, 70000, key) + record(3, 70001, "after");
    for (std::size_t block_size : {std::size_t{1}, std::size_t{1000}, default_index_block_size}) {
        IndexReader reader;
        std::vector<Listed> records = read_in_blocks(bytes, block_size, reader);
        EXPECT_EQ(reader.fault, IndexFault::none) << reader.error;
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
    const std::vector<Case> cases = {
        {"with its line feed", w2 + record(2, 5, "ok") + record(2, 9, too_long)},
        {"without one", w2 + record(2, 5, "ok") + std::string("\x09\x00", 2) + too_long},
        // Megabytes without a line feed: refused before they are read.
        {"endless", w2 + record(2, 5, "ok") + std::string("\x09\x00", 2) +
                        std::string(std::size_t{8} << 20, 'k')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t block_size : {std::size_t{7}, std::size_t{4096}}) {
            IndexReader reader;
            std::vector<Listed> records = read_in_blocks(c.bytes, block_size, reader);
            EXPECT_EQ(records, (std::vector<Listed>{{5, "ok"}}));
            EXPECT_EQ(reader.fault, IndexFault::key_too_long);
            EXPECT_EQ(reader.error, "X.NDX: byte " + std::to_string(6 + 2 + max_key_length) +
                                        ": record 2 has a key longer than 32766 bytes");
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
        std::string error;
        std::size_t good_records;
    };
    const std::string one = record(2, 5, "ok");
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
    read_index(w2 + record(2, 99, "in"), 100, error, fault);
    EXPECT_EQ(fault, IndexFault::none) << error;
}

TEST(IndexReader, FilesThatCannotBeReadSayWhy) {
    ScratchDir dir;
    struct Case {
        std::string name;
        IndexFault fault;
        int system_error;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"/nonexistent/X.NDX", IndexFault::cannot_open, ENOENT, "No such file or directory"},
        {dir.path, IndexFault::cannot_read, EISDIR, "Is a directory"},
        {dir.file("pipe"), IndexFault::not_regular, 0, "is not a regular file"},
        {"/dev/zero", IndexFault::not_regular, 0, "is not a regular file"},
    };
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

TEST(KeyFault, AcceptsExactlyTheKeysABuildWrites) {
    struct Case {
        std::string key;
        long fault;
    };
    const Case cases[] = {{"a", -1},    {"a b", -1},  {":x", -1},  {"~!", -1},
                          {"", 0},      {" a", 0},    {"a ", 1},   {"a  b", 2},
                          {"a b c", 3}, {"a\x7F", 1}, {"a\nb", 1}, {std::string("a\0", 2), 1}};
    for (const Case& c : cases)
        EXPECT_EQ(key_fault(c.key.data(), c.key.size()), c.fault) << "\"" << c.key << "\"";
}

} // namespace
