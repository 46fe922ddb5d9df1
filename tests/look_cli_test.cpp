// tarvek-look run as a user runs it, on indexes that tarvek built.
#include "test_files.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

Result tarvek(const ScratchDir& dir, const std::vector<std::string>& args) {
    return run_program(TARVEK_PATH, dir, args);
}

Result look(const ScratchDir& dir, const std::vector<std::string>& args) {
    return run_program(TARVEK_LOOK_PATH, dir, args);
}

// A data file built from entries whose looked-up text is known.
struct Entry {
    std::vector<std::string> keys;  // as in the key lines, remarks and all
    std::vector<std::string> lines; // data lines, and ignored lines ": ..."
};

struct Book {
    std::string data;
    std::multimap<std::string, std::string> entry_of; // key -> the text a lookup prints
};

std::string key_of(const std::string& key_line) {
    // The key lines below hold a key, then at most two spaces and a remark.
    std::string key = key_line.substr(1);
    std::size_t cut = key.find("  ");
    return cut == std::string::npos ? key : key.substr(0, cut);
}

Book make_book() {
    const std::string long_line(600, 'L');
    const std::vector<Entry> entries = {
        {{":apple", ":pome fruit  remark"}, {"An apple.", "", "Round and red."}},
        {{":pear"}, {": an ignored line inside the entry", "A pear.", long_line}},
        {{":apple"}, {"A second apple entry."}},
        {{":stone fruit", ":cherry", ":plum"},
         {"Stone fruit.",
          "\x01"
          "control",
          "\xE9t\xE9"}},
        {{":quince"}, {"Quince."}},
    };
    Book book;
    book.data = "A preface line\r\n: a remark\r\n";
    for (const Entry& e : entries) {
        std::string text;
        for (const std::string& k : e.keys)
            book.data += k + "\r\n";
        for (const std::string& line : e.lines) {
            book.data += line + "\r\n";
            if (line.rfind(": ", 0) != 0)
                text += line + "\n";
        }
        for (const std::string& k : e.keys)
            book.entry_of.emplace(key_of(k), text);
    }
    book.data += ":medlar\r\n\x1A";
    return book;
}

struct LookTest : ::testing::Test {
    ScratchDir dir;
    Book book = make_book();
    void SetUp() override {
        write_file(dir.file("BOOK.DAT"), book.data);
        ASSERT_EQ(tarvek(dir, {"BOOK"}).status, 0);
    }
};

TEST_F(LookTest, EveryRecordPointsAtTheFirstDataLineAfterItsKey) {
    Result list = look(dir, {"-l", "BOOK"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    std::size_t records = 0;
    std::size_t at = 0;
    while (at < list.out.size()) {
        std::size_t tab = list.out.find('\t', at), end = list.out.find('\n', at);
        long long offset = std::stoll(list.out.substr(at, tab - at));
        std::string key = list.out.substr(tab + 1, end - tab - 1);
        at = end + 1;
        ++records;
        // The key line stands before the offset, with only key and ignored lines between.
        std::string before = book.data.substr(0, static_cast<std::size_t>(offset));
        EXPECT_NE(before.find("\n:" + key), std::string::npos) << key;
        EXPECT_NE(book.data[static_cast<std::size_t>(offset)], ':') << key;
        EXPECT_EQ(before.back(), '\n') << key;
    }
    EXPECT_EQ(records, book.entry_of.size());
}

TEST_F(LookTest, LooksUpEveryKeyAndEveryDuplicate) {
    for (const auto& [key, text] : book.entry_of) {
        std::string expected;
        auto range = book.entry_of.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            expected += it->second;
        Result r = look(dir, {"BOOK", key});
        EXPECT_EQ(r.status, 0) << key;
        EXPECT_EQ(r.out, expected) << key;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(LookTest, AKeyWithoutARecordIsNoMatch) {
    for (std::string key : {"medlar", "pome", "apple ", "fruit", "APPLE"}) {
        Result r = look(dir, {"BOOK", key});
        EXPECT_EQ(r.status, 1) << key;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(LookTest, AShorterLineSizeReadsAsTheBuildWithItDid) {
    ASSERT_EQ(tarvek(dir, {"BOOK", "SHORT", "8"}).status, 0);
    // In reads of eight, ": an ign" is an ignored line and the rest of that
    // line is data.
    Result r = look(dir, {"-x", "SHORT", "-s", "8", "BOOK", "pear"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 35), "ored line inside the entry\nA pear.\n");
    EXPECT_EQ(look(dir, {"-x", "SHORT", "-s", "8", "-c", "BOOK"}).status, 0);
    EXPECT_EQ(look(dir, {"-x", "SHORT", "-c", "BOOK"}).status, 1) << "built with another size";
}

TEST_F(LookTest, CheckPassesOnAFreshIndex) {
    Result r = look(dir, {"-c", "BOOK"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(LookTest, CheckNamesTheFirstDifference) {
    struct Case {
        const char* name;
        std::string data;    // the data file after the change; empty: unchanged
        std::size_t cut = 0; // the index cut to this many bytes; 0: whole
        std::string expected;
    };
    std::string renamed = book.data, inserted = book.data;
    renamed.replace(renamed.find(":pear\r\n"), 7, ":pears\r\n");
    inserted.insert(inserted.find(":stone fruit"), "a new line\r\n");
    std::string index = read_file(dir.file("BOOK.NDX"));
    auto at = [](std::size_t offset) { return std::to_string(offset); };
    std::size_t stone = book.data.find("Stone fruit.");
    std::size_t quince = book.data.find("Quince.");
    const std::size_t quince_record = 2 + 6 + 1; // the last record of the index
    const std::vector<Case> cases = {
        {"key renamed", renamed, 0,
         "record 3: found \"pear\" at " + at(book.data.find("A pear.")) +
             ", expected \"pears\" at " + at(book.data.find("A pear.") + 1) + "\n"},
        {"line inserted", inserted, 0,
         "record 5: found \"stone fruit\" at " + at(stone) + ", expected \"stone fruit\" at " +
             at(stone + 12) + "\n"},
        {"index cut inside a record", "", index.size() - 3,
         "record 8: found the index cut short, expected \"quince\" at " + at(quince) + "\n"},
        {"index cut after a record", "", index.size() - quince_record,
         "record 8: found no more records, expected \"quince\" at " + at(quince) + "\n"},
        {"data file lost its last entry", book.data.substr(0, book.data.find(":quince")), 0,
         "record 8: found \"quince\" at " + at(quince) + ", expected no more records\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("BOOK.DAT"), c.data.empty() ? book.data : c.data);
        write_file(dir.file("BOOK.NDX"), c.cut != 0 ? index.substr(0, c.cut) : index);
        Result r = look(dir, {"-c", "BOOK"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(LookTest, MalformedIndexesAreErrors) {
    struct Case {
        const char* name;
        std::string index;
        std::string message;
    };
    std::string good = read_file(dir.file("BOOK.NDX"));
    std::string bad_key = good;
    bad_key[4] = '\t'; // the second byte of "apple"
    const std::vector<Case> cases = {
        {"empty", "", "BOOK.NDX: byte 0: the index is empty"},
        {"bad width", "\x07" + good.substr(1), "BOOK.NDX: byte 0: width byte 7 is not 2, 3 or 4"},
        {"cut short", good.substr(0, good.size() - 3),
         "BOOK.NDX: byte " + std::to_string(good.size() - 9) +
             ": record cut short: its key has no line feed"},
        {"bad key byte", bad_key, "BOOK.NDX: byte 4: record 1 has byte 0x09 in its key"},
        {"offset past the data", good.substr(0, 1) + record(2, 60000, "far"),
         "BOOK.NDX: byte 1: record 1 has offset 60000, past the end of the data file (" +
             std::to_string(book.data.size()) + " bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("BOOK.NDX"), c.index);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-l", "BOOK"}, {"BOOK", "quince"}}) {
            Result r = look(dir, args);
            EXPECT_EQ(r.status, 2) << args[0];
            EXPECT_EQ(r.err, "tarvek-look: " + c.message + "\n") << args[0];
        }
    }
}

TEST_F(LookTest, MissingFilesAreErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"NONE", "apple"}, "tarvek-look: NONE.DAT: cannot be opened\n"},
        {{"-x", "NONE", "BOOK", "apple"}, "tarvek-look: NONE.NDX: cannot be opened\n"},
        {{"-x", "NONE", "-l", "BOOK"}, "tarvek-look: NONE.NDX: cannot be opened\n"},
        {{"-c", "NONE"}, "tarvek-look: NONE.DAT: cannot be opened\n"},
        {{"-x", "NONE", "-c", "BOOK"}, "tarvek-look: NONE.NDX: cannot be opened\n"},
    };
    for (const Case& c : cases) {
        Result r = look(dir, c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }
}

TEST_F(LookTest, TheIndexMayHaveAnotherName) {
    ASSERT_EQ(tarvek(dir, {"BOOK", "other.idx"}).status, 0);
    std::remove(dir.file("BOOK.NDX").c_str());
    EXPECT_EQ(look(dir, {"-x", "other.idx", "BOOK", "quince"}).out, "Quince.\n");
    EXPECT_EQ(look(dir, {"-xother", "-c", "BOOK.txt"}).status, 0);
    EXPECT_EQ(look(dir, {"-x", "other", "-l", "BOOK"}).status, 0);
}

TEST(LookCli, UsageAndWrongCalls) {
    ScratchDir dir;
    const std::string usage = "usage: tarvek-look [-x outfile] [-s line_size] infile key\n"
                              "       tarvek-look [-x outfile] -l infile\n"
                              "       tarvek-look [-x outfile] [-s line_size] -c infile\n"
                              "       tarvek-look -h\n";
    Result help = look(dir, {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage);
    EXPECT_EQ(help.err, "");
    struct Case {
        std::vector<std::string> args;
        std::string what;
    };
    const std::vector<Case> cases = {
        {{}, "give a data file and a key"},
        {{"BOOK"}, "give a data file and a key"},
        {{"BOOK", "a", "b"}, "give a data file and a key"},
        {{"-l"}, "give one data file"},
        {{"-c", "A", "B"}, "give one data file"},
        {{"-l", "-c", "BOOK"}, "-l and -c cannot be given together"},
        {{"-s", "80", "-l", "BOOK"}, "-s has no use with -l"},
        {{"-s", "0x", "BOOK", "k"}, ""}, // 0 digits: the default size, a valid call
        {{"-s", "40000", "BOOK", "k"}, "invalid line size \"40000\""},
        {{"-x"}, "option -x needs a value"},
        {{"-q", "BOOK", "k"}, "unknown option -q"},
    };
    for (const Case& c : cases) {
        Result r = look(dir, c.args);
        if (c.what.empty()) {
            EXPECT_EQ(r.err, "tarvek-look: BOOK.DAT: cannot be opened\n");
            continue;
        }
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tarvek-look: " + c.what + "\n" + usage);
    }
}

} // namespace
