// Loading an index into a key table reads the file straight into the
// table's copy: whatever the reads' sizes, the file's size as stated before
// the load and where the file ends or fails, the table holds the records
// the index reader hands out, or fails with its error.
#include "index/index_format.h"
#include "look/index_reader.h"
#include "look/key_table.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

using namespace tarvek::detail;

namespace {

struct Outcome {
    std::vector<std::string> records;
    IndexFault fault = IndexFault::none;
    std::string error;
};

std::string text_of(const IndexRecord& r) {
    return std::to_string(r.number) + "@" + std::to_string(r.position) + ">" +
           std::to_string(r.data_offset) + "<" + std::to_string(r.previous_offset) + " " +
           std::string(r.key, r.key_length);
}

// The records and the fault of the index in `file`, read record by record.
Outcome read_by_records(std::FILE* file, std::size_t block) {
    Outcome o;
    IndexReader reader;
    if (open_index_stream(reader, file, "X.NDX", -1, block)) {
        IndexRecord record;
        while (next_index_record(reader, record) == IndexRead::record)
            o.records.push_back(text_of(record));
    }
    o.fault = reader.fault;
    o.error = reader.error;
    close_index(reader);
    return o;
}

// The same through a key table, loaded with `stated` as the file's size.
Outcome read_by_table(std::FILE* file, std::size_t block, std::int64_t stated, KeyTable& table) {
    Outcome o;
    IndexReader reader;
    if (open_index_stream(reader, file, "X.NDX", -1, block) &&
        load_key_table(reader, table, stated) == IndexRead::end) {
        for (std::uint32_t r = 0; r < table.count; ++r)
            o.records.push_back(text_of(table_record(table, r)));
    }
    o.fault = reader.fault;
    o.error = reader.error;
    close_index(reader);
    return o;
}

// An index of some thousands of records of width 3: offsets with an LF
// among their bytes, runs of one offset, keys of 1 to 90 bytes (some longer
// than a block scan settles, some with a space) and one of the longest a
// key may be.
std::string many_records() {
    std::string bytes = "\x03";
    for (int i = 0; i < 4000; ++i) {
        const long long offset = (i / 3) * 2570 + (i % 7 == 0 ? 10 : 0);
        std::string key =
            "k" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 90), 'x');
        if (i % 11 == 0)
            key += " y";
        if (i == 1700)
            key = std::string(max_key_length, 'L');
        bytes += record(3, offset, key);
    }
    return bytes;
}

TEST(KeyTable, HoldsWhatTheReaderHandsOutForEveryReadAndStatedSize) {
    const std::string whole = many_records();
    const std::size_t late = whole.find('\n', 2 * whole.size() / 3) + 1;
    const std::vector<std::string> indexes = {
        whole,
        "\x03",
        "\x03" + record(3, 7, "one"),
        whole.substr(0, late + 5),                    // cut inside a key
        whole.substr(0, late + 2),                    // cut inside an offset
        whole.substr(0, late),                        // cut at a record's end
        whole.substr(0, late) + record(3, 5, "a\tb"), // a bad key far in
        whole.substr(0, late) + std::string("\x01\x02\x03", 3) +
            std::string(max_key_length + 10, 'z'), // a key too long
    };
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        const std::string& bytes = indexes[i];
        const auto size = static_cast<std::int64_t>(bytes.size());
        for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{1000},
                                  std::size_t{65536}, default_index_block_size}) {
            const Outcome expected = read_by_records(stream_holding(bytes), block);
            // The size as it was, smaller (the file grew after), larger (it
            // shrank) and not known.
            for (std::int64_t stated : {size, size / 2, 2 * size, std::int64_t{-1}}) {
                SCOPED_TRACE("index " + std::to_string(i) + " block " + std::to_string(block) +
                             " stated " + std::to_string(stated));
                KeyTable table;
                const Outcome loaded = read_by_table(stream_holding(bytes), block, stated, table);
                EXPECT_EQ(loaded.fault, expected.fault);
                EXPECT_EQ(loaded.error, expected.error);
                ASSERT_EQ(loaded.records.size(),
                          expected.fault == IndexFault::none ? expected.records.size() : 0u);
                if (expected.fault == IndexFault::none) {
                    EXPECT_EQ(loaded.records, expected.records);
                }
                // The copy takes the room of the file and of one read past
                // it, not twice the file.
                if (stated == size && block <= 1000 && bytes.size() > 100000) {
                    EXPECT_LT(table.bytes.capacity(), bytes.size() + bytes.size() / 8);
                }
            }
        }
    }
}

TEST(KeyTable, FailsAsTheReaderWhereAReadFails) {
    // A read that fails after the records is the reader's read error; a
    // bad key well before it is the bad key.
    const std::string whole = many_records();
    const std::size_t late = whole.find('\n', whole.size() / 3) + 1;
    const std::string faulty = whole.substr(0, late) + record(3, 5, "a\tb") + whole.substr(late);
    // A bad key in the bytes of a read that fails: they are never scanned.
    const std::size_t unread = whole.find('\n', 32100) + 1;
    const std::string unscanned =
        whole.substr(0, unread) + record(3, 5, "a\tb") + whole.substr(unread);
    // The faults the reader meets in blocks of 7 and of 1000 bytes (the C
    // library reads the stream in pieces of its own).
    struct Case {
        const std::string* bytes;
        std::size_t fail_at;
        IndexFault in_small, in_large;
    };
    const std::vector<Case> cases = {
        {&whole, whole.size() / 2, IndexFault::cannot_read, IndexFault::cannot_read},
        {&whole, whole.size() - 3, IndexFault::cannot_read, IndexFault::cannot_read},
        {&faulty, faulty.size() - 10, IndexFault::bad_key, IndexFault::bad_key},
        {&unscanned, 33000, IndexFault::bad_key, IndexFault::cannot_read},
    };
    for (const Case& c : cases) {
        for (std::size_t block : {std::size_t{7}, std::size_t{1000}}) {
            SCOPED_TRACE(std::to_string(c.fail_at) + " block " + std::to_string(block));
            std::FILE* first = failing_stream(*c.bytes, c.fail_at, EIO);
            if (first == nullptr)
                GTEST_SKIP() << "no failing streams here";
            const Outcome expected = read_by_records(first, block);
            KeyTable table;
            const Outcome loaded = read_by_table(failing_stream(*c.bytes, c.fail_at, EIO), block,
                                                 static_cast<std::int64_t>(c.bytes->size()), table);
            EXPECT_EQ(expected.fault, block == 7 ? c.in_small : c.in_large) << expected.error;
            EXPECT_EQ(loaded.fault, expected.fault);
            EXPECT_EQ(loaded.error, expected.error);
            EXPECT_TRUE(loaded.records.empty());
        }
    }
}

} // namespace
