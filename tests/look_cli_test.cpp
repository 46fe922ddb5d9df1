// tarvek-look run as a user runs it, on indexes that tarvek built.
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds the index that the look calls of a test then read. The arguments are the data file's
// name, then optionally the index's name and the line size, as in {"BOOK", "SHORT", "8"}.
Result tarvek(const ScratchDir& dir, const std::vector<std::string>& args) {
    return run_program(TARVEK_PATH, dir, args);
}

// The prefix is shell text that goes in front of the command, such as "exec </dev/null;" or "cat
// KEYS.IN |", so a test can redirect the program's input or output. Most calls leave it empty.
Result look(const ScratchDir& dir, const std::vector<std::string>& args,
            const std::string& prefix = "") {
    return run_program(TARVEK_LOOK_PATH, dir, args, prefix);
}

// The system's text for ENOENT. The tests compare the whole of standard error with it, so the
// wording has to match exactly.
const std::string not_found = "No such file or directory";

// A data file built from entries whose looked-up text is known.
struct Entry {
    // Several key lines in front of one block of data share it: each gets a record of its own, and
    // a lookup of any of them prints the same text.
    std::vector<std::string> keys;  // as in the key lines, remarks and all
    std::vector<std::string> lines; // data lines, and ignored lines ": ..."
};

// The two members must describe the same file: data is what goes on disk, entry_of is what the
// program must answer from it. A test that edits a copy of data has to work out the new answers
// itself.
struct Book {
    std::string data;
    // A multimap, because "apple" heads two entries. Equal keys stay in the order they were
    // inserted, which is the order of the file, so walking equal_range gives the entries as a
    // lookup must print them.
    std::multimap<std::string, std::string> entry_of; // key -> the text a lookup prints
};

// For ":pome fruit  remark" the colon is dropped and the text is cut at the double space, which
// leaves "pome fruit". The single space inside a key of two words does not cut it.
std::string key_of(const std::string& key_line) {
    // The key lines below hold a key, then at most two spaces and a remark.
    std::string key = key_line.substr(1);
    std::size_t cut = key.find("  ");
    return cut == std::string::npos ? key : key.substr(0, cut);
}

// Gives eight records in this order: 1 apple, 2 pome fruit, 3 pear, 4 apple, 5 stone fruit, 6
// cherry, 7 plum, 8 quince. Many tests name these numbers in the messages they expect, so an added
// or moved entry changes them too.
Book make_book() {
    // Longer than two reads of the default line size of 255, so the program meets the line in
    // pieces but has to print it as one line, with no breaks between them.
    const std::string long_line(600, 'L');
    // The control byte's string is split in two because a hex escape takes every hex digit after
    // it: "\x01control" would swallow the "c". The 0x01 and 0xE9 bytes show that data is printed
    // byte for byte.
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
    // The preface ends in a line feed, so even the first key line has one in front of it; the
    // search for "\n:" plus the key in a later test needs that.
    book.data = "A preface line\r\n: a remark\r\n";
    for (const Entry& e : entries) {
        std::string text;
        for (const std::string& k : e.keys)
            book.data += k + "\r\n";
        // Each line goes into the data file, but only data lines go into the expected text. The
        // file has CR LF ends while the text has LF alone, since that is what a lookup prints.
        for (const std::string& line : e.lines) {
            book.data += line + "\r\n";
            if (line.rfind(": ", 0) != 0)
                text += line + "\n";
        }
        // The text is complete only after the loop over the lines, so the keys are entered last,
        // each with the same copy of it.
        for (const std::string& k : e.keys)
            book.entry_of.emplace(key_of(k), text);
    }
    // The key line for medlar has no data line after it, only the 0x1A end mark, so it must get no
    // record. That is why the index has eight records and entry_of no medlar.
    book.data += ":medlar\r\n\x1A";
    return book;
}

// GoogleTest makes a new fixture for each test, so every test has its own folder, data file and
// index and may overwrite or delete them without touching another test.
struct LookTest : ::testing::Test {
    ScratchDir dir;
    Book book = make_book();
    // A failed ASSERT in SetUp keeps the test body from running, so no test reads an index that
    // was not built.
    void SetUp() override {
        write_file(dir.file("BOOK.DAT"), book.data);
        ASSERT_EQ(tarvek(dir, {"BOOK"}).status, 0);
    }
};

// Checks the index against the data file itself rather than against a list of offsets, so it holds
// for whatever entries make_book has.
TEST_F(LookTest, EveryRecordPointsAtTheFirstDataLineAfterItsKey) {
    Result list = look(dir, {"-l", "BOOK"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    std::size_t records = 0;
    std::size_t at = 0;
    // Takes the listing apart line by line: the decimal offset, a tab, the key, a line feed.
    // Setting at to just past the line feed moves on to the next record.
    while (at < list.out.size()) {
        std::size_t tab = list.out.find('\t', at), end = list.out.find('\n', at);
        long long offset = std::stoll(list.out.substr(at, tab - at));
        std::string key = list.out.substr(tab + 1, end - tab - 1);
        at = end + 1;
        ++records;
        // The key line stands before the offset, with only key and ignored lines between.
        std::string before = book.data.substr(0, static_cast<std::size_t>(offset));
        // The search wants the colon at the start of a line, so a key that merely occurs in some
        // text does not count. It tests that the key line comes earlier, not that it is the
        // nearest one.
        EXPECT_NE(before.find("\n:" + key), std::string::npos) << key;
        // A record that pointed at another key line or at an ignored line would have ":" at its
        // offset.
        EXPECT_NE(book.data[static_cast<std::size_t>(offset)], ':') << key;
        // The byte before the offset must end a line, so a record cannot point into the middle of
        // one.
        EXPECT_EQ(before.back(), '\n') << key;
    }
    // The loop alone would pass on a listing that lacks records; the count catches that, and a
    // record for medlar as well.
    EXPECT_EQ(records, book.entry_of.size());
}

// The loop meets apple twice, and both times the expected text is the two entries one after the
// other, in file order.
TEST_F(LookTest, LooksUpEveryKeyAndEveryDuplicate) {
    for (const auto& [key, text] : book.entry_of) {
        std::string expected;
        auto range = book.entry_of.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            expected += it->second;
        // Each key is one argument even when it holds a space, as "pome fruit" does.
        Result r = look(dir, {"BOOK", key});
        EXPECT_EQ(r.status, 0) << key;
        EXPECT_EQ(r.out, expected) << key;
        EXPECT_EQ(r.err, "");
    }
}

// Each key fails for its own reason: medlar has no data, pome and fruit are single words of a
// longer key, APPLE differs in case, and "-l" after the data file is a key and not an option. A
// plain miss has status 1 and prints nothing, not even on standard error.
TEST_F(LookTest, AKeyWithoutARecordIsNoMatch) {
    for (std::string key : {"medlar", "pome", "fruit", "APPLE", "-l"}) {
        Result r = look(dir, {"BOOK", key});
        EXPECT_EQ(r.status, 1) << key;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(LookTest, AShorterLineSizeReadsAsTheBuildWithItDid) {
    // This index goes to SHORT.NDX, so the default BOOK.NDX stays as SetUp built it.
    ASSERT_EQ(tarvek(dir, {"BOOK", "SHORT", "8"}).status, 0);
    // In reads of eight, ": an ign" is an ignored line and the rest of that
    // line is data.
    Result r = look(dir, {"-x", "SHORT", "-s", "8", "BOOK", "pear"});
    EXPECT_EQ(r.status, 0) << r.err;
    // "ored line inside the entry" has 26 characters and "A pear." has 7; with a line feed each
    // that makes 35, so the comparison stops before the long line.
    EXPECT_EQ(r.out.substr(0, 35), "ored line inside the entry\nA pear.\n");
    EXPECT_EQ(look(dir, {"-x", "SHORT", "-s", "8", "-c", "BOOK"}).status, 0);
    // Without -s the check reads the data in the default size and so expects other records than an
    // index built in reads of 8 holds. That is a difference, status 1, and not an error.
    EXPECT_EQ(look(dir, {"-x", "SHORT", "-c", "BOOK"}).status, 1) << "built with another size";
    // A lookup confirms a record before it prints the entry. In default reads the line ": an
    // ignored line ..." is ignored whole, so a record that points 8 bytes into it matches no data
    // line, and the lookup stops with status 2 and no output.
    Result stale = look(dir, {"-x", "SHORT", "BOOK", "pear"});
    EXPECT_EQ(stale.status, 2) << "an index of another line size reads as stale";
    EXPECT_EQ(stale.out, "");
    EXPECT_NE(stale.err.find("SHORT.NDX: record 3 (\"pear\" at "), std::string::npos) << stale.err;
    // The message ends with the advice about -s because the program cannot tell a changed data
    // file from another line size: both show up as a record that does not match.
    EXPECT_NE(stale.err.find("the index is stale; rebuild it with tarvek; an index built with "
                             "another line size also reads as stale: give that size with -s\n"),
              std::string::npos);
}

TEST_F(LookTest, CheckPassesOnAFreshIndex) {
    Result r = look(dir, {"-c", "BOOK"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// Each case changes either the data file or the index, and -c must report just the first record
// that differs, with what the index holds and what a new build would hold.
TEST_F(LookTest, CheckNamesTheFirstDifference) {
    struct Case {
        const char* name;
        // Empty stands for "unchanged" because no case here needs an empty data file; such a case
        // would need another marker.
        std::string data;    // the data file after the change; empty: unchanged
        std::size_t cut = 0; // the index cut to this many bytes; 0: whole
        std::string expected;
    };
    std::string renamed = book.data, inserted = book.data;
    // The replaced text grows from 7 bytes to 8, so everything after it moves by one byte. The
    // expected offset of "A pear." is therefore one higher than the one in the index.
    renamed.replace(renamed.find(":pear\r\n"), 7, ":pears\r\n");
    // The new line has 10 characters and CR LF, 12 bytes, and stands after the second apple entry.
    // Records 1 to 4 keep their offsets, so record 5 is the first to differ, by 12.
    inserted.insert(inserted.find(":stone fruit"), "a new line\r\n");
    std::string index = read_file(dir.file("BOOK.NDX"));
    auto at = [](std::size_t offset) { return std::to_string(offset); };
    std::size_t stone = book.data.find("Stone fruit.");
    std::size_t quince = book.data.find("Quince.");
    // Two bytes of offset, the six letters of "quince" and a line feed. Cutting these 9 bytes ends
    // the index cleanly after record 7, while cutting 3 leaves a piece of record 8.
    const std::size_t quince_record = 2 + 6 + 1; // the last record of the index
    // The two cuts have different wording: a piece of a record reads as "the index cut short", a
    // clean end as "no more records". In the last case the data ends early instead, and the index
    // has a record too many.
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
    // Both files are written anew for each case, so one case's change never reaches the next.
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

// An index that breaks its own format is an error, status 2, for a listing and a lookup alike. The
// message gives the byte counted from 0, and the record counted from 1 where one is concerned.
TEST_F(LookTest, MalformedIndexesAreErrors) {
    struct Case {
        const char* name;
        std::string index;
        std::string message;
        // Empty means that the lookup says the same as the listing. Only an offset past the data
        // differs: the listing calls the record malformed, while the lookup finds that it does not
        // match the data and calls the index stale.
        std::string lookup_message; // where a lookup, which confirms offsets, says otherwise
    };
    std::string good = read_file(dir.file("BOOK.NDX"));
    std::string bad_key = good;
    // Byte 0 is the width, bytes 1 and 2 are the offset of record 1, and its key starts at byte 3,
    // so byte 4 is the second letter.
    bad_key[4] = '\t'; // the second byte of "apple"
    // The byte named in a message is where the fault is seen: the start of the record for a cut
    // one, size - 9 for quince, but the first byte beyond the limit for a long key, 2 offset bytes
    // and 32766 key bytes into the added record. The offset 60000 still fits in two bytes and lies
    // well past the end of this small data file.
    const std::vector<Case> cases = {
        {"empty", "", "BOOK.NDX: byte 0: the index is empty", ""},
        {"bad width", "\x07" + good.substr(1), "BOOK.NDX: byte 0: width byte 7 is not 2, 3 or 4",
         ""},
        {"cut short", good.substr(0, good.size() - 3),
         "BOOK.NDX: byte " + std::to_string(good.size() - 9) +
             ": record cut short: its key has no line feed",
         ""},
        {"bad key byte", bad_key, "BOOK.NDX: byte 4: record 1 has byte 0x09 in its key", ""},
        {"key longer than any build writes", good + record(2, 9, std::string(40000, 'k')),
         "BOOK.NDX: byte " + std::to_string(good.size() + 2 + 32766) +
             ": record 9 has a key longer than 32766 bytes",
         ""},
        {"offset past the data", good.substr(0, 1) + record(2, 60000, "quince"),
         "BOOK.NDX: byte 1: record 1 has offset 60000, past the end of the data file (" +
             std::to_string(book.data.size()) + " bytes)",
         "BOOK.NDX: record 1 (\"quince\" at 60000) does not match BOOK.DAT: the index is stale; "
         "rebuild it with tarvek; an index built with another line size also reads as stale: "
         "give that size with -s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("BOOK.NDX"), c.index);
        // The first list names its type so that the element type of the whole braced list can be
        // deduced; the second is then converted to it. Quince is the last record, and the
        // over-long record after it must still be reported, so a lookup has to read on past its
        // match.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-l", "BOOK"}, {"BOOK", "quince"}}) {
            const std::string& message =
                args[0] != "-l" && !c.lookup_message.empty() ? c.lookup_message : c.message;
            Result r = look(dir, args);
            EXPECT_EQ(r.status, 2) << args[0];
            // The whole of standard error is compared, so a second message or a stray warning
            // would fail the test.
            EXPECT_EQ(r.err, "tarvek-look: " + message + "\n") << args[0];
        }
    }
}

// The message names the file that was tried with its extension in place, NONE.DAT or NONE.NDX, and
// the name of a key file as it was given.
TEST_F(LookTest, FilesThatCannotBeOpenedSayWhy) {
    ASSERT_EQ(mkdir(dir.file("FOLDER.NDX").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir.file("v1.2").c_str(), 0777), 0);
    // The extension replaces everything from the first dot of the whole name, folders included.
    // "./BOOK" thus becomes ".DAT" and "v1.2/BOOK" becomes "v1.DAT", and the message spells the
    // result out where a folder's dot is the cause.
    const std::string first_dot = " (the extension begins at the first \".\"): ";
    // The reason each system gives for a folder opened as a file.
    const std::string folder = testing_windows_build() ? "Permission denied" : "Is a directory";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The folder v1.2 really exists, so the cases below it fail because of the dot rule and not
    // because the folder is missing.
    const std::vector<Case> cases = {
        {{"NONE", "apple"}, "NONE.DAT: " + not_found},
        {{"-x", "NONE", "BOOK", "apple"}, "NONE.NDX: " + not_found},
        {{"-x", "NONE", "-l", "BOOK"}, "NONE.NDX: " + not_found},
        {{"-c", "NONE"}, "NONE.DAT: " + not_found},
        {{"-x", "NONE", "-c", "BOOK"}, "NONE.NDX: " + not_found},
        {{"-f", "NONE.txt", "BOOK"}, "NONE.txt: " + not_found},
        {{"-x", "FOLDER", "BOOK", "apple"}, "FOLDER.NDX: " + folder},
        {{"-x", "FOLDER", "-l", "BOOK"}, "FOLDER.NDX: " + folder},
        {{"-x", "FOLDER", "-c", "BOOK"}, "FOLDER.NDX: " + folder},
        {{"-f", "v1.2", "BOOK"}, "v1.2: " + folder},
        {{"v1.2", "apple"}, "v1.DAT: " + not_found}, // the dot is the name's, not a folder's
        {{"./BOOK", "apple"}, "./BOOK: the data file is \".DAT\"" + first_dot + not_found},
        {{"-c", "v1.2/BOOK"}, "v1.2/BOOK: the data file is \"v1.DAT\"" + first_dot + not_found},
        {{"-x", "./BOOK", "BOOK", "apple"},
         "./BOOK: the index is \".NDX\"" + first_dot + not_found},
        {{"-x", "./BOOK", "-l", "BOOK"}, "./BOOK: the index is \".NDX\"" + first_dot + not_found},
        {{"-x", "v1.2/IDX", "-f", "-", "BOOK"},
         "v1.2/IDX: the index is \"v1.NDX\"" + first_dot + not_found},
    };
    for (const Case& c : cases) {
        // Standard input comes from /dev/null, so the call with "-f -" reads an empty key file at
        // once and cannot wait for a terminal.
        Result r = look(dir, c.args, "exec </dev/null;");
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tarvek-look: " + c.message + "\n");
    }
}

// A current index larger than the check's first reads of it (50,000 keys,
// over 512 KiB) is current to its end.
TEST_F(LookTest, ALargeCurrentIndexChecksAsCurrent) {
    std::string data;
    for (int i = 0; i < 50000; ++i)
        data += ":key" + std::to_string(i) + "\nentry\n";
    // The data passes 65,535 bytes, so offsets need three bytes. A record of a five-digit key then
    // takes 3 + 8 + 1 = 12 bytes, and the index comes to about 589,000 bytes.
    write_file(dir.file("LARGE.DAT"), data);
    ASSERT_EQ(tarvek(dir, {"LARGE"}).status, 0);
    // Guards the size the test depends on: if the keys or the index format became smaller, the
    // test fails here instead of passing without reading past the first blocks.
    ASSERT_GT(read_file(dir.file("LARGE.NDX")).size(), 512u * 1024);
    Result r = look(dir, {"-c", "LARGE"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

// A stale index that holds a key twice at one offset, where the data file
// now has its key line once, gives the entry at most once.
TEST_F(LookTest, AStaleRepeatedKeyGivesItsEntryNoMoreOftenThanItsKeyLine) {
    // Both key lines wait for the one data line, so the index holds "a" twice, both times at
    // offset 6.
    write_file(dir.file("S.DAT"), ":a\n:a\nX\n");
    ASSERT_EQ(tarvek(dir, {"S"}).status, 0);
    long long built = modified_time(dir.file("S.DAT"));
    // The file keeps its 8 bytes and gets its old time back, so neither size nor time gives the
    // change away. Only reading the key lines again shows that one "a" is gone.
    write_file(dir.file("S.DAT"), ":a\n:b\nX\n");
    set_modified_time(dir.file("S.DAT"), built);
    Result r = look(dir, {"S", "a"});
    EXPECT_EQ(r.status, 2);
    // Only the doubled entry is ruled out; whether the one good entry is printed before the error
    // is left open.
    EXPECT_NE(r.out, "X\nX\n");
    EXPECT_NE(r.err.find("the index is stale"), std::string::npos) << r.err;
}

// Entries are read with the line size given, not the build's: a long line
// read in pieces of 80 can end an entry where a piece begins with ":", and
// only a check with that size says the index is not current.
TEST_F(LookTest, AnotherLineSizeReadsEntriesWithThatSize) {
    // The line has 85 characters. The default reads of 255 take it whole, as data; reads of 80
    // split it right before ":rest", which then looks like a key line.
    const std::string line = std::string(80, 'a') + ":rest";
    write_file(dir.file("L.DAT"), ":k\n" + line + "\nmore\n:j\nY\n");
    ASSERT_EQ(tarvek(dir, {"L"}).status, 0);
    Result built = look(dir, {"L", "k"});
    EXPECT_EQ(built.status, 0);
    EXPECT_EQ(built.out, line + "\nmore\n");
    Result other = look(dir, {"-s", "80", "L", "k"});
    // Status 0, although the size is not the build's: the record for "k" points right after its
    // key line in either reading, so nothing about it looks stale.
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, std::string(80, 'a') + "\n");
    // A build in reads of 80 would have a record for "rest" between k and j, which the index
    // lacks, so the check reports a difference.
    EXPECT_EQ(look(dir, {"-s", "80", "-c", "L"}).status, 1);
}

// An index that is a pipe or a device would wait for a writer, or never end:
// it is refused at once, as a data file of that kind is.
TEST_F(LookTest, AnIndexThatIsAPipeOrADeviceIsRefusedAtOnce) {
    if (testing_windows_build())
        GTEST_SKIP() << "a Windows program meets no named pipes here";
    // Opening a pipe for reading blocks until someone opens it for writing, and nobody does here.
    // A program that just opened the index would hang the test run instead of failing it.
    ASSERT_EQ(mkfifo(dir.file("Q.NDX").c_str(), 0666), 0);
    // /dev/zero opens at once but never ends, which is the other way in which reading it as an
    // index would go on for ever.
    ASSERT_EQ(symlink("/dev/zero", dir.file("Z.NDX").c_str()), 0);
    // The calls cover a lookup, a listing, a check and a prefix search, since each has to refuse
    // the index before it reads from it.
    const std::vector<std::vector<std::string>> calls = {
        {"-x", "Q", "BOOK", "apple"},   {"-x", "Q", "-l", "BOOK"},    {"-x", "Q", "-c", "BOOK"},
        {"-x", "Q", "-p", "BOOK", "a"}, {"-x", "Z", "BOOK", "apple"}, {"-x", "Z", "-l", "BOOK"},
    };
    for (const auto& args : calls) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        Result r = look(dir, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tarvek-look: " + args[1] + ".NDX: is not a regular file\n");
    }
}

TEST_F(LookTest, FilesThatCannotBeReadForPermissionSayWhy) {
    // Root may read files whatever their mode bits say, so chmod to 0 would have no effect and
    // every case would fail for the wrong reason.
    if (geteuid() == 0 || testing_windows_build())
        GTEST_SKIP() << "permissions do not bind root, nor reach a Windows program";
    write_file(dir.file("KEYS"), "apple\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"BOOK.DAT", {"BOOK", "apple"}}, {"BOOK.DAT", {"-f", "KEYS", "BOOK"}},
        {"BOOK.DAT", {"-c", "BOOK"}},    {"BOOK.NDX", {"BOOK", "apple"}},
        {"BOOK.NDX", {"-l", "BOOK"}},    {"KEYS", {"-f", "KEYS", "BOOK"}},
    };
    for (const Case& c : cases) {
        // Only one file is closed at a time. That matters for BOOK.NDX and KEYS, whose messages
        // show up only while the data file can still be read.
        ASSERT_EQ(chmod(dir.file(c.name).c_str(), 0), 0);
        Result r = look(dir, c.args);
        // EXPECT and not ASSERT up to the last chmod: a failed comparison must not skip giving the
        // file its mode back, or the next cases would stumble over it.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("tarvek-look: ") + c.name + ": Permission denied\n");
        ASSERT_EQ(chmod(dir.file(c.name).c_str(), 0644), 0);
    }
}

TEST_F(LookTest, TheIndexMayHaveAnotherName) {
    ASSERT_EQ(tarvek(dir, {"BOOK", "other.idx"}).status, 0);
    // With the default index gone, the calls below can succeed only through -x.
    std::remove(dir.file("BOOK.NDX").c_str());
    // The rest of the test shows that "other.idx" and "other" name the same index, because the
    // name's own extension gives way to the index's. The data file's name is treated alike:
    // "BOOK.txt" still finds BOOK.DAT.
    EXPECT_EQ(look(dir, {"-x", "other.idx", "BOOK", "quince"}).out, "Quince.\n");
    EXPECT_EQ(look(dir, {"-xother", "-c", "BOOK.txt"}).status, 0);
    EXPECT_EQ(look(dir, {"-x", "other", "-l", "BOOK"}).status, 0);
    // A script may give the line size to every call; a listing does not use it.
    Result sized = look(dir, {"-s", "8", "-x", "other", "-l", "BOOK"});
    EXPECT_EQ(sized.status, 0) << sized.err;
    EXPECT_EQ(sized.out, look(dir, {"-x", "other", "-l", "BOOK"}).out);
}

// Kept as one string because every wrong call must print it whole after its message, and the help
// must begin with it. A new option has to be added here too.
const std::string usage =
    "usage: tarvek-look [-ik] [-p | -e edits | -g] [-x outfile] [-s line_size] infile key\n"
    "       tarvek-look [-ik] [-p | -e edits | -g] [-x outfile] [-s line_size] -f keyfile infile\n"
    "       tarvek-look [-x outfile] [-s line_size] -l infile\n"
    "       tarvek-look [-x outfile] [-s line_size] -c infile\n"
    "       tarvek-look [-s line_size] -a infile\n"
    "       tarvek-look -h | -V\n";

TEST(LookCli, HelpAndVersion) {
    ScratchDir dir;
    for (const char* option : {"-h", "--help"}) {
        // The unknown option -q after the help option must not matter: help is printed as soon as
        // it is met, with status 0.
        Result help = look(dir, {option, "-q"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.substr(0, usage.size()), usage);
        EXPECT_EQ(help.err, "");
        // One line for each option after the usage.
        for (const char* line :
             {"\n  -a ", "\n  -c ", "\n  -e edits ", "\n  -f keyfile ", "\n  -g ",
              "\n  -h, --help ", "\n  -i ", "\n  -k ", "\n  -l ", "\n  -p ", "\n  -s line_size ",
              "\n  -V, --version ", "\n  -x outfile "})
            EXPECT_NE(help.out.find(line, usage.size() - 1), std::string::npos) << line;
    }
    for (const char* option : {"-V", "--version"}) {
        Result version = look(dir, {option});
        EXPECT_EQ(version.status, 0);
        // TARVEK_VERSION is a string literal that the compiler joins with its neighbours, so the
        // expected version comes from the build settings and not from this test.
        EXPECT_EQ(version.out, "tarvek-look " TARVEK_VERSION "\n");
        EXPECT_EQ(version.err, "");
    }
}

// The folder is empty, yet no message speaks of a missing file: the arguments are judged before a
// file is opened.
TEST(LookCli, WrongCallsSayWhatIsWrongAndPrintTheUsage) {
    ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string what;
    };
    // Options may be joined, as in "-lc", and -x, -f and -s may take their value from the same
    // argument or the next. A value may begin with "-", so "-s -5" is a bad line size and not an
    // unknown option -5. The last number is too large for 64 bits and must be refused, not wrapped
    // or clipped into the range.
    const std::vector<Case> cases = {
        {{}, "give a data file and a key"},
        {{"BOOK"}, "give a data file and a key"},
        {{"BOOK", "a", "b"}, "give a data file and a key"},
        {{"-l"}, "give one data file"},
        {{"-c", "A", "B"}, "give one data file"},
        {{"-f", "KEYS"}, "give one data file"},
        {{"-f", "KEYS", "BOOK", "key"}, "give one data file"},
        {{"", "key"}, "the data file name is empty"},
        {{"-l", "-c", "BOOK"}, "-l and -c cannot be given together"},
        {{"-lc", "BOOK"}, "-l and -c cannot be given together"},
        {{"-l", "-f", "K", "BOOK"}, "-l and -f cannot be given together"},
        {{"-c", "-fK", "BOOK"}, "-c and -f cannot be given together"},
        {{"-l", "-a", "BOOK"}, "-l and -a cannot be given together"},
        {{"-a", "-c", "BOOK"}, "-c and -a cannot be given together"},
        {{"-a", "-f", "K", "BOOK"}, "-f and -a cannot be given together"},
        {{"-a", "BOOK", "key"}, "give one data file"},
        {{"-a"}, "give one data file"},
        {{"-x", "OUT", "-a", "BOOK"}, "-x has no use with -a"},
        {{"-ai", "BOOK"}, "-i has no use with -a"},
        {{"-ka", "BOOK"}, "-k has no use with -a"},
        {{"-i", "-l", "BOOK"}, "-i has no use with -l"},
        {{"-k", "-c", "BOOK"}, "-k has no use with -c"},
        {{"-cp", "BOOK"}, "-p has no use with -c"},
        {{"-s"}, "option -s needs a value"},
        {{"-k", "BOOK"}, "give a data file and a key"},
        {{"-x"}, "option -x needs a value"},
        {{"-f"}, "option -f needs a value"},
        {{"-x", "", "BOOK", "k"}, "option -x needs a file name"},
        {{"-f", "", "BOOK"}, "option -f needs a file name"},
        {{"-q", "BOOK", "k"}, "unknown option -q"},
        {{"-iq", "BOOK", "k"}, "unknown option -q"},
        {{"-qi", "BOOK", "k"}, "unknown option -q"},
        {{"--keys", "BOOK", "k"}, "unknown option --keys"},
        {{"--version=2"}, "option --version takes no value"},
        {{"-s", "abc", "BOOK", "k"}, "invalid line size \"abc\": give a number from 0 to 32767"},
        {{"-s0x", "BOOK", "k"}, "invalid line size \"0x\": give a number from 0 to 32767"},
        {{"-s", "80x", "BOOK", "k"}, "invalid line size \"80x\": give a number from 0 to 32767"},
        {{"-s", "", "BOOK", "k"}, "invalid line size \"\": give a number from 0 to 32767"},
        {{"-s", "+", "BOOK", "k"}, "invalid line size \"+\": give a number from 0 to 32767"},
        {{"-s", "8 0", "BOOK", "k"}, "invalid line size \"8 0\": give a number from 0 to 32767"},
        {{"-s", "-5", "BOOK", "k"}, "invalid line size \"-5\": give a number from 0 to 32767"},
        {{"-s", "32768", "BOOK", "k"},
         "invalid line size \"32768\": give a number from 0 to 32767"},
        {{"-s", "99999999999999999999", "BOOK", "k"},
         "invalid line size \"99999999999999999999\": give a number from 0 to 32767"},
    };
    for (const Case& c : cases) {
        Result r = look(dir, c.args);
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tarvek-look: " + c.what + "\n" + usage);
    }
}

// Says "may be missing" and is no error: a newer data file does not prove that the index is stale,
// so the lookup still goes on and confirms its records.
const std::string warning = "tarvek-look: warning: BOOK.DAT is newer than BOOK.NDX: keys added "
                            "since the index was built may be missing\n";

// The entries of the book by key, as a lookup prints them without -k.
std::string entries_of(const Book& book, const std::string& key) {
    std::string text;
    auto range = book.entry_of.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        text += it->second;
    return text;
}

// The same under their key lines, as -k prints them.
std::string keyed(const Book& book, const std::string& key) {
    std::string text;
    auto range = book.entry_of.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        text += ":" + key + "\n" + it->second;
    return text;
}

// The number counts records from 1, and the offset is the one stored in the index, so callers pass
// positions from the unchanged book.data.
std::string stale_message(const std::string& number, const std::string& key, std::size_t offset) {
    return "tarvek-look: BOOK.NDX: record " + number + " (\"" + key + "\" at " +
           std::to_string(offset) +
           ") does not match BOOK.DAT: the index is stale; rebuild it with tarvek; an index built "
           "with another line size also reads as stale: give that size with -s\n";
}

// The index stays as built while the data file changes. A record whose key no longer stands before
// its data must stop the run with status 2, and what was printed before it stays printed.
TEST_F(LookTest, RecordsThatTheDataNoLongerHoldsAreRefused) {
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string message; // after the warning
    };
    // Taken from the data before any change, since the stale message quotes the offsets of the old
    // build.
    const std::size_t pear = book.data.find("A pear."), quince = book.data.find("Quince.");
    const std::size_t second_apple = book.data.find("A second apple");
    std::string inserted = "extra\n" + book.data;
    std::string renamed = book.data, grown = book.data, rewritten = book.data;
    // ":pear" and ":bear" have the same length, so all other records keep their offsets and only
    // record 3 is stale. The key file case needs this, as quince must still be found.
    renamed.replace(renamed.find(":pear\r\n"), 5, ":bear");
    // The new line goes in right where record 3 points, so pear still matches. The 13 added bytes
    // move the second apple entry, and so a lookup of apple prints its first entry and then fails
    // on record 4.
    grown.insert(pear, "A new line.\r\n");
    rewritten.replace(pear, 7, "A PEAR.");
    // The last case sets the limit of what is noticed: new text at the old place is no reason to
    // refuse, because a new build would store the same offset. The lookup prints the text as it is
    // now.
    const std::vector<Case> cases = {
        {"a line inserted at the top",
         inserted,
         {"BOOK", "pear"},
         2,
         "",
         stale_message("3", "pear", pear)},
        {"the key renamed", renamed, {"BOOK", "pear"}, 2, "", stale_message("3", "pear", pear)},
        {"the data cut before the entry",
         book.data.substr(0, book.data.find(":quince")),
         {"BOOK", "quince"},
         2,
         "",
         stale_message("8", "quince", quince)},
        {"the second of two entries moved",
         grown,
         {"BOOK", "apple"},
         2,
         book.entry_of.find("apple")->second,
         stale_message("4", "apple", second_apple)},
        {"in the middle of a key file",
         renamed,
         {"-f", "KEYS", "BOOK"},
         2,
         ":quince\nQuince.\n",
         stale_message("3", "pear", pear)},
        {"-p meets the stale record",
         renamed,
         {"-p", "BOOK", "pe"},
         2,
         "",
         stale_message("3", "pear", pear)},
        {"text changed in place: still where a build points",
         rewritten,
         {"BOOK", "pear"},
         0,
         "A PEAR.\n" + std::string(600, 'L') + "\n",
         ""},
    };
    // Quince comes first so that something is printed before pear fails. Apple after it gets no
    // answer, since a stale record ends the run.
    write_file(dir.file("KEYS"), "quince\npear\napple\n");
    const std::string index = dir.file("BOOK.NDX");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("BOOK.DAT"), c.data);
        // Set from the index's own time, because two files written in quick succession may carry
        // equal times and the warning would then come and go.
        set_modified_time(dir.file("BOOK.DAT"), modified_time(index) + 10);
        Result r = look(dir, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // Every case expects the warning, also the one that succeeds with status 0. It comes
        // before the stale message and only once.
        EXPECT_EQ(r.err, warning + c.message);
    }
}

// Only lookups warn, since only they could hide a key added later. A listing shows the index as it
// is, and a check compares every record anyway.
TEST_F(LookTest, ADataFileNewerThanItsIndexGivesOneWarning) {
    struct Case {
        std::vector<std::string> args;
        bool warns;
    };
    write_file(dir.file("KEYS"), "apple\nquince\n");
    const std::vector<Case> cases = {
        {{"BOOK", "apple"}, true},
        {{"-f", "KEYS", "BOOK"}, true},
        {{"-l", "BOOK"}, false},
        {{"-c", "BOOK"}, false},
    };
    const long long built = modified_time(dir.file("BOOK.NDX"));
    // The index's time is fixed and the data file's is moved to either side of it. The older data
    // file must draw no warning from any call.
    for (long long shift : {10LL, -10LL}) {
        set_modified_time(dir.file("BOOK.DAT"), built + shift);
        for (const Case& c : cases) {
            Result r = look(dir, c.args);
            EXPECT_EQ(r.status, 0) << c.args[0];
            // On a current index the check prints nothing and the other calls print something,
            // whichever of the files is newer.
            EXPECT_EQ(r.out.empty(), c.args[0] == "-c") << c.args[0];
            EXPECT_EQ(r.err, shift > 0 && c.warns ? warning : "") << c.args[0] << " " << shift;
        }
    }
}

TEST_F(LookTest, KeyLinesMakeADataFileThatIndexesAlike) {
    EXPECT_EQ(look(dir, {"-k", "BOOK", "apple"}).out, keyed(book, "apple"));
    EXPECT_EQ(look(dir, {"-k", "BOOK", "pome fruit"}).out, keyed(book, "pome fruit"));

    // All keys at once: their entries under their key lines, indexed again.
    std::string keys, expected;
    // Seven keys for eight records: apple is listed once, because one lookup already gives both
    // its entries. Listing it twice would double them in the new file.
    for (const char* key :
         {"apple", "pome fruit", "pear", "stone fruit", "cherry", "plum", "quince"}) {
        keys += std::string(key) + "\n";
        expected += keyed(book, key);
    }
    write_file(dir.file("KEYS"), keys);
    // There is no -k here: with a key file the key lines are always printed, so that answers can
    // be told apart.
    Result all = look(dir, {"-f", "KEYS", "BOOK"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, expected);
    write_file(dir.file("AGAIN.DAT"), all.out);
    ASSERT_EQ(tarvek(dir, {"AGAIN"}).status, 0);
    // The new file orders and splits the entries otherwise, as the shared stone fruit text now
    // stands three times, but each key must still give the same text as before.
    for (const auto& [key, text] : book.entry_of)
        EXPECT_EQ(look(dir, {"AGAIN", key}).out, entries_of(book, key)) << key;
}

TEST(LookCli, EveryEntryEndsWithALineEnd) {
    ScratchDir dir;
    struct Case {
        std::string data;
        std::vector<std::string> args;
        std::string out;
    };
    // A lookup adds the line feed that the data file's last line lacks, so entries printed one
    // after another never run together. The 0x1A at the end is not data and is dropped, while a CR
    // without a LF after it is data and stays.
    const std::vector<Case> cases = {
        {":a\nlast", {"D", "a"}, "last\n"},
        {":a\nlast", {"-k", "D", "a"}, ":a\nlast\n"},
        {":a\r\nlast\x1A", {"-k", "D", "a"}, ":a\nlast\n"},
        {":a\nx\n:a\nlast\r", {"D", "a"}, "x\nlast\r\n"},
        {":a\n" + std::string(300, 'y'), {"D", "a"}, std::string(300, 'y') + "\n"},
    };
    for (const Case& c : cases) {
        write_file(dir.file("D.DAT"), c.data);
        // The index is built again for every case, because each one replaces D.DAT under the same
        // name.
        ASSERT_EQ(tarvek(dir, {"D"}).status, 0);
        Result r = look(dir, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// Without -i, case counts for prefixes as it does for whole keys. Matches come in the order of the
// index and not of the alphabet: "p" gives records 2, 3 and 7, pome fruit, pear and plum.
TEST_F(LookTest, CaseAndPrefix) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // The expected answer to an empty prefix, which every key begins with: all eight records under
    // their key lines.
    std::string every;
    for (const char* key :
         {"apple", "pome fruit", "pear", "apple", "stone fruit", "cherry", "plum", "quince"})
        every += ":" + std::string(key) + "\n" + book.entry_of.find(key)->second;
    // The second apple entry is the other one.
    every.replace(every.find(":apple\n", 1), 7 + book.entry_of.find("apple")->second.size(),
                  ":apple\nA second apple entry.\n");
    // A space at the end is allowed in a prefix, as "pome " can go on to "pome fruit", although no
    // whole key can end with one.
    const std::vector<Case> cases = {
        {{"-i", "BOOK", "APPLE"}, 0, entries_of(book, "apple")},
        {{"-ik", "BOOK", "Apple"}, 0, keyed(book, "apple")}, // the record's key, not the query
        {{"-i", "BOOK", "Pome FRUIT"}, 0, entries_of(book, "pome fruit")},
        {{"-i", "BOOK", "PEARS"}, 1, ""},
        {{"-pk", "BOOK", "p"},
         0,
         keyed(book, "pome fruit") + keyed(book, "pear") + keyed(book, "plum")},
        {{"-p", "BOOK", "pome "}, 0, entries_of(book, "pome fruit")},
        {{"-p", "BOOK", "st"}, 0, entries_of(book, "stone fruit")},
        {{"-p", "BOOK", "P"}, 1, ""},
        {{"-p", "BOOK", "apples"}, 1, ""},
        {{"-ipk", "BOOK", "P"},
         0,
         keyed(book, "pome fruit") + keyed(book, "pear") + keyed(book, "plum")},
        {{"-pk", "BOOK", ""}, 0, every},
    };
    for (const Case& c : cases) {
        Result r = look(dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[2];
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[2];
        EXPECT_EQ(r.err, "");
    }
}

// Such a query is answered from its own text, by the rules that keys follow: no space at either
// end, no two spaces in a row, at most two words, visible characters only. The status is 1, as for
// any key that is not found, and not the 2 of a missing file.
TEST(LookCli, QueriesThatNoKeyCanMatchAreAnsweredAtOnce) {
    ScratchDir dir; // no data file and no index: nothing is opened
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Where a query breaks several rules, one is named: "a b " both ends with a space and starts a
    // third word, and as a prefix only the latter counts. Bytes that are not visible are written
    // as \x and two hex digits in the quotation.
    std::vector<Case> cases = {
        {{"BOOK", ""}, "no key can equal \"\": it is empty"},
        {{"BOOK", "pome "}, "no key can equal \"pome \": it ends with a space"},
        {{"BOOK", " pome"}, "no key can equal \" pome\": it begins with a space"},
        {{"BOOK", "pome  fruit"}, "no key can equal \"pome  fruit\": it holds two spaces in a row"},
        {{"BOOK", "big red apple"},
         "no key can equal \"big red apple\": it holds a third word; keys hold at most two "
         "(\"big red\")"},
        {{"BOOK", "a labor of love"},
         "no key can equal \"a labor of love\": it holds a third word; keys hold at most two "
         "(\"a labor\")"},
        {{"BOOK", "apple\r"},
         "no key can equal \"apple\\x0D\": byte 0x0D is not a visible character"},
        {{"-i", "BOOK", "tab\there"},
         "no key can equal \"tab\\x09here\": byte 0x09 is not a visible character"},
        {{"-p", "BOOK", " pome"}, "no key can begin with \" pome\": it begins with a space"},
        {{"-pk", "BOOK", "a  "}, "no key can begin with \"a  \": it holds two spaces in a row"},
        {{"-p", "BOOK", "a b "},
         "no key can begin with \"a b \": it holds a third word; keys hold at most two (\"a b\")"},
        {{"BOOK", "plankalk\xC3\xBCl"},
         "no key can equal \"plankalk\xC3\xBCl\": byte 0xC3 is not a visible character"},
    };
    // A long query is quoted by its first 60 bytes and its length.
    const std::string x60(60, 'x');
    // The limit of 60 counts bytes of the query, not characters printed. Sixty x and a space make
    // 61 bytes and are shortened, 59 x and a space make 60 and are not, and the tab counts as one
    // although it prints as \x09. The longest possible key has 32766 bytes.
    const std::vector<Case> long_cases = {
        {{"BOOK", x60 + " "},
         "no key can equal \"" + x60 + "...\" (61 bytes): it ends with a space"},
        {{"BOOK", x60.substr(1) + " "},
         "no key can equal \"" + x60.substr(1) + " \": it ends with a space"},
        {{"BOOK", std::string(32767, 'x')},
         "no key can equal \"" + x60 + "...\" (32767 bytes): it is longer than 32766 bytes"},
        {{"-p", "BOOK", "\t" + x60},
         "no key can begin with \"\\x09" + x60.substr(1) +
             "...\" (61 bytes): byte 0x09 is not a visible character"},
    };
    cases.insert(cases.end(), long_cases.begin(), long_cases.end());
    for (const Case& c : cases) {
        // A Windows program receives its arguments in its own code page.
        if (testing_windows_build() && c.args.back().find('\xC3') != std::string::npos)
            continue;
        // Nor can a Windows command line hold more than 32,767 characters.
        if (testing_windows_build() && c.args.back().size() > 30000)
            continue;
        Result r = look(dir, c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tarvek-look: " + c.message + "\n");
    }
}

// Answers follow the key file and not the index, and a key that stands twice is answered twice.
// One key without a match gives status 1 but does not stop the rest.
TEST_F(LookTest, AKeyFileIsAnsweredInItsOrder) {
    struct Case {
        const char* name;
        std::string keys;
        std::vector<std::string> args;
        std::string prefix;
        int status;
        std::string out;
        std::string err;
    };
    // Holds every kind of line at once: CR LF and LF ends, an empty line, which is skipped, a
    // repeated key, a missing one, a single space, which no key can be, a key in the wrong case,
    // and a last line without a line end.
    const std::string mixed = "quince\r\npear\n\napple\nnope\npear\n \nAPPLE\nplum";
    const std::string mixed_out = keyed(book, "quince") + keyed(book, "pear") +
                                  keyed(book, "apple") + keyed(book, "pear") + keyed(book, "plum");
    // Only a key file names the keys it did not find; a single key on the command line fails
    // silently. The lines stand in the order in which the keys were asked for.
    const std::string mixed_err = "tarvek-look: \"nope\": not found\n"
                                  "tarvek-look: no key can equal \" \": it begins with a space\n"
                                  "tarvek-look: \"APPLE\": not found\n";
    // An empty line is skipped even with -p, where an empty prefix on the command line would match
    // every key. A byte-order mark at the start of the key file is not part of the first key.
    const std::vector<Case> cases = {
        {"found, missing and impossible",
         mixed,
         {"-f", "KEYS", "BOOK"},
         "",
         1,
         mixed_out,
         mixed_err},
        {"from a pipe", "", {"-f", "-", "BOOK"}, "cat KEYS.IN |", 1, mixed_out, mixed_err},
        {"from standard input", "", {"-f-", "BOOK"}, "exec <KEYS.IN;", 1, mixed_out, mixed_err},
        {"every key found",
         "pear\nquince\n",
         {"-f", "KEYS", "BOOK"},
         "",
         0,
         keyed(book, "pear") + keyed(book, "quince"),
         ""},
        {"-k changes nothing",
         "pear\n",
         {"-k", "-f", "KEYS", "BOOK"},
         "",
         0,
         keyed(book, "pear"),
         ""},
        {"case folded",
         "APPLE\nQuince\n",
         {"-if", "KEYS", "BOOK"},
         "",
         0,
         keyed(book, "apple") + keyed(book, "quince"),
         ""},
        {"prefixes",
         "P\nqu\nx\n",
         {"-ip", "-f", "KEYS", "BOOK"},
         "",
         1,
         keyed(book, "pome fruit") + keyed(book, "pear") + keyed(book, "plum") +
             keyed(book, "quince"),
         "tarvek-look: \"x\": not found\n"},
        {"an empty prefix", "\n", {"-p", "-f", "KEYS", "BOOK"}, "", 0, "", ""},
        {"a prefix ending in its space",
         "pome \n",
         {"-p", "-f", "KEYS", "BOOK"},
         "",
         0,
         keyed(book, "pome fruit"),
         ""},
        {"no keys at all", "", {"-f", "KEYS", "BOOK"}, "", 0, "", ""},
        {"a key file saved with a byte-order mark",
         "\xEF\xBB\xBF"
         "apple\r\npear\r\n",
         {"-f", "KEYS", "BOOK"},
         "",
         0,
         keyed(book, "apple") + keyed(book, "pear"),
         ""},
        {"a CR not before a LF",
         "pear\r",
         {"-f", "KEYS", "BOOK"},
         "",
         1,
         "",
         "tarvek-look: no key can equal \"pear\\x0D\": byte 0x0D is not a visible character\n"},
    };
    // The two cases that read standard input use KEYS.IN, written once; KEYS is empty for them, so
    // an answer can only come from the redirected input.
    write_file(dir.file("KEYS.IN"), mixed);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("KEYS"), c.keys);
        Result r = look(dir, c.args, c.prefix);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Reading of options stops at the first operand or at "--". That lets a key such as "-l" be looked
// up without any quoting, which the data file here is made to prove.
TEST(LookCli, OptionsAsGetoptReadsThem) {
    ScratchDir dir;
    write_file(dir.file("D.DAT"), ":-l\ndash l\n:-p\ndash p\n:x\nex\n");
    ASSERT_EQ(tarvek(dir, {"D"}).status, 0);
    write_file(dir.file("KEYS"), "x\n");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // With -p the prefix "-" is an ordinary text and matches "-l" and "-p", whereas as the value
    // of -f it means standard input.
    const std::vector<Case> cases = {
        {{"D", "-l"}, "dash l\n"}, // options come before the operands
        {{"-k", "D", "-p"}, ":-p\ndash p\n"},
        {{"--", "D", "-l"}, "dash l\n"},
        {{"-k", "--", "D", "-p"}, ":-p\ndash p\n"},
        {{"-p", "D", "-"}, "dash l\ndash p\n"},
        {{"-pk", "D", "-"}, ":-l\ndash l\n:-p\ndash p\n"},
        {{"-ikp", "D", "X"}, ":x\nex\n"},
        {{"-i", "-k", "-p", "D", "X"}, ":x\nex\n"},
        {{"-xD", "D", "x"}, "ex\n"},
        {{"-x", "D", "D", "x"}, "ex\n"},
        {{"-s", "255", "D", "x"}, "ex\n"},
        {{"-s255", "-k", "D", "x"}, ":x\nex\n"},
        {{"-f-", "D"}, ":x\nex\n"},
        {{"-kf", "KEYS", "D"}, ":x\nex\n"},
    };
    for (const Case& c : cases) {
        // Every call gets KEYS as standard input, though only "-f-" reads it; the others must
        // answer from their arguments.
        Result r = look(dir, c.args, "exec <KEYS;");
        EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args[1] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
    }
}

TEST(LookCli, TheDefaultLineSizeIsTheBuilds) {
    // With reads of 255 the long line's ":y" is a key line of its own; with
    // reads of 256 it is data.
    ScratchDir dir;
    // Exactly one default read long. The data lines start at 3, the run of X ends at 258, and ":y"
    // with its line feed takes 3 bytes, so "after" stands at offset 261, the number in the last
    // case's message.
    const std::string xs(255, 'X');
    write_file(dir.file("D.DAT"), ":k\n" + xs + ":y\nafter\n");
    ASSERT_EQ(tarvek(dir, {"D"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // A size of 0 stands for the default, also when written "-0", and a plus sign or blanks in
    // front of the number are accepted. In reads of 256 the colon ends the first piece and "y"
    // starts the next, so there is no key y: its record is refused as stale.
    const std::vector<Case> cases = {
        {{"D", "k"}, 0, xs + "\n"},
        {{"D", "y"}, 0, "after\n"},
        {{"-s", "256", "D", "k"}, 0, xs + ":y\nafter\n"},
        {{"-s", "256", "D", "y"}, 2, ""},
        // Every number the build takes, with the build's meaning.
        {{"-s", "0", "D", "k"}, 0, xs + "\n"},
        {{"-s", "-0", "D", "y"}, 0, "after\n"},
        {{"-s0", "-c", "D"}, 0, ""},
        {{"-s", "+256", "D", "k"}, 0, xs + ":y\nafter\n"},
        {{"-s", " \t256", "D", "k"}, 0, xs + ":y\nafter\n"},
        {{"-c", "D"}, 0, ""},
        {{"-s", "256", "-c", "D"},
         1,
         "record 2: found \"y\" at 261, expected no more records; an index built with another "
         "line size also reads as stale: give that size with -s\n"},
    };
    for (const Case& c : cases) {
        Result r = look(dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
    }
}

TEST(LookCli, ListingsOfAnySizeComeOutWhole) {
    ScratchDir dir;
    std::string data, listing;
    // The offset in a listing is where the first data line starts, so data.size() is taken after
    // the key line has been added and before the data.
    for (int i = 0; i < 20000; ++i) {
        std::string key = "key" + std::to_string(i);
        data += ":" + key + "\n";
        listing += std::to_string(data.size()) + "\t" + key + "\n";
        data += "data\n";
    }
    ASSERT_GT(listing.size(), std::size_t{64} * 1024 * 3);
    write_file(dir.file("BIG.DAT"), data);
    ASSERT_EQ(tarvek(dir, {"BIG"}).status, 0);
    // The second round deletes the data file first: a listing needs only the index and must come
    // out the same without it.
    for (bool data_present : {true, false}) {
        if (!data_present)
            std::remove(dir.file("BIG.DAT").c_str());
        Result r = look(dir, {"-l", "BIG"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), listing.size()) << "data file present: " << data_present;
        // Compares with EXPECT_TRUE because a failed EXPECT_EQ would print both texts, several
        // hundred thousand characters each. The comparison of sizes above gives the useful hint
        // instead.
        EXPECT_TRUE(r.out == listing);
        EXPECT_EQ(r.err, "");
    }
}

// First the unchanged files must agree over the whole length of the index, then a change far
// inside it must be found at the right record.
TEST(LookCli, ChecksIndexesLargerThanTheWritersBuffer) {
    ScratchDir dir;
    std::string data;
    for (int i = 0; i < 40000; ++i)
        data += ":k" + std::to_string(i) + "\nd\n";
    write_file(dir.file("BIG.DAT"), data);
    ASSERT_EQ(tarvek(dir, {"BIG"}).status, 0);
    // Makes sure the index really is larger than 256 KiB; with smaller records the test would lose
    // its purpose without failing.
    ASSERT_GT(read_file(dir.file("BIG.NDX")).size(), std::size_t{256} * 1024);
    Result same = look(dir, {"-c", "BIG"});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    // A key past the first write of the index, the same length.
    std::size_t at = data.find(":k35000\n");
    data[at + 1] = 'j';
    write_file(dir.file("BIG.DAT"), data);
    Result changed = look(dir, {"-c", "BIG"});
    // ":k35000" and its line feed are 8 bytes, so the data starts at at + 8. Old and new key have
    // the same length, and both sides of the message give the same offset.
    std::string offset = std::to_string(at + 8);
    EXPECT_EQ(changed.status, 1) << changed.err;
    EXPECT_EQ(changed.out, "record 35001: found \"k35000\" at " + offset +
                               ", expected \"j35000\" at " + offset + "\n");
}

// The book has eight records, so whatever follows them is record 9. Extra bytes that could be a
// record or the start of one are a difference, status 1; bytes that no record may hold are an
// error, status 2.
TEST_F(LookTest, CheckOfAnIndexWithBytesAfterItsRecords) {
    struct Case {
        const char* name;
        std::string extra;
        int status;
        std::string out, err;
    };
    const std::string index = read_file(dir.file("BOOK.NDX"));
    // The second case keeps 5 of 7 bytes: the offset and "mor". In the last the tab follows 2
    // offset bytes and "bad", hence byte size + 5.
    const std::vector<Case> cases = {
        {"a partial record", "\x05", 1,
         "record 9: found a record cut short, expected no more records\n", ""},
        {"a record without its line feed", record(2, 5, "more").substr(0, 5), 1,
         "record 9: found a record cut short, expected no more records\n", ""},
        {"a whole record", record(2, 5, "more"), 1,
         "record 9: found \"more\" at 5, expected no more records\n", ""},
        {"a malformed record", record(2, 5, "bad\tkey"), 2, "",
         "tarvek-look: BOOK.NDX: byte " + std::to_string(index.size() + 5) +
             ": record 9 has byte 0x09 in its key\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("BOOK.NDX"), index + c.extra);
        Result r = look(dir, {"-c", "BOOK"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(LookCli, ChecksADataFileOfTheLargestSize) {
    ScratchDir dir;
    // The largest signed 32-bit number, and the largest size the build accepts; the audit test
    // further down shows that one byte more is refused.
    const long long size = 2147483647LL;
    const std::string tail = "\n:last key\r\ndata";
    // The file is sparse, so the test needs hardly any disk space although the check reads through
    // all of it.
    ASSERT_TRUE(write_sparse_file(dir.file("BOOK.DAT"), size, tail));
    // The index is put together by hand: four-byte offsets, and one record that points at the last
    // four bytes, "data". An offset that overflowed or lost its top byte on the way would not
    // match it.
    write_file(dir.file("BOOK.NDX"), std::string("\x04", 1) + record(4, size - 4, "last key"));
    // The largest line size keeps the number of reads low over two gigabytes without line ends.
    Result r = look(dir, {"-s", "32767", "-c", "BOOK"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// On /dev/full every write fails for lack of space. Short outputs fail only when the buffer is
// written out at the end, so the program must check that last step too and not end with status 0.
TEST_F(LookTest, OutputThatCannotBeWrittenIsAnError) {
    write_file(dir.file("KEYS"), "apple\n");
    write_file(dir.file("BIGKEYS"), "k1\n");
    // Output far larger than a buffer fails while the run goes on.
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += ":k" + std::to_string(i) + "\ndata\n";
    write_file(dir.file("BIG.DAT"), big);
    ASSERT_EQ(tarvek(dir, {"BIG"}).status, 0);
    // The calls on BIG print far more than one buffer, through a listing, a prefix search and a
    // key file. The error must still be reported once, not for each write that fails.
    const std::vector<std::vector<std::string>> calls = {
        {"BOOK", "apple"},
        {"-k", "BOOK", "apple"},
        {"-l", "BOOK"},
        {"-f", "KEYS", "BOOK"},
        {"-h"},
        {"-V"},
        {"-l", "BIG"},
        {"-pk", "BIG", "k"},
        {"-pf", "BIGKEYS", "BIG"},
    };
    for (const std::vector<std::string>& args : calls) {
        Result r = look(dir, args, "exec >/dev/full;");
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.err, "tarvek-look: cannot write the output: No space left on device\n")
            << args[0];
    }
}

// The audit of a data file: one line per finding, in the order of the file,
// with the line's number however it is read; status 1 when there is one.
TEST(LookAudit, ReportsWhatTheBuildReadsOtherwiseThanItLooks) {
    ScratchDir dir;
    // The line in error is quoted last, with bytes that are not visible written as \x and two hex
    // digits. The doubled backslashes here stand for one in the output.
    const std::string ignored =
        ": not a key line (\\xC3 after \":\"): the build ignores it, and its data lines join the "
        "entry before it: ";
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::string> options;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}, ""},
        {"remarks after \": \", a tab or a space, a colon alone, a third word",
         ":apple  remark\r\n:\tremark\r\n: remark\r\n:\r\n:pome fruit of trees\r\n"
         ":alpha\tbeta\r\nAn apple.\r\n\x1A",
         {},
         ""},
        {"a key line in UTF-8",
         "Preface\r\n:apple\r\nA.\r\n:\xC3\x85ngstr\xC3\xB6m\r\nUnit.\r\n",
         {},
         "D.DAT:4" + ignored + ":\\xC3\\x85ngstr\\xC3\\xB6m\n"},
        {"keys that end at an invisible byte",
         ":H\xC3\xA9loise\nx\n:del\x7F\nx\n:cr\rx\r\nx\n:alpha beta\xE9 gamma\nx\n",
         {},
         "D.DAT:1: the key ends at \\xC3: the build takes the key \"H\": :H\\xC3\\xA9loise\n"
         "D.DAT:3: the key ends at \\x7F: the build takes the key \"del\": :del\\x7F\n"
         "D.DAT:5: the key ends at \\x0D: the build takes the key \"cr\": :cr\\x0Dx\n"
         "D.DAT:7: the key ends at \\xE9: the build takes the key \"alpha beta\": "
         ":alpha beta\\xE9 gamma\n"},
        {"keys without data, in their lines' places",
         ":a\nx\n:b\n:\xC3\n:c",
         {},
         "D.DAT:3: the key \"b\" has no data: the build ignores it: :b\n"
         "D.DAT:4" +
             ignored + ":\\xC3\n" +
             "D.DAT:5: the key \"c\" has no data: the build ignores it: :c\n"},
        {"a line read in pieces counts once",
         "0123456789abcdefghij\r\n:ok\r\n0123456789abcdefghij\r\n:\xC3\r\n",
         {"-s", "8"},
         "D.DAT:4" + ignored + ":\\xC3\n"},
        {"a key line longer than the line size",
         ":verylongkey remark\r\ndata\r\n",
         {"-s", "8"},
         "D.DAT:1: a key line longer than the line size (8): the rest of it is read as the next "
         "line: :verylon\n"},
        {"a piece of a long line that begins with \":\"",
         "x\n12345678:key\n1234567812345678: r\n",
         {"-s", "8"},
         "D.DAT:2: the piece from character 9 on begins with \":\": the build reads it as the key "
         "\"key\": 12345678\n"
         "D.DAT:3: the piece from character 17 on begins with \":\": the build reads it as an "
         "ignored line: 12345678\n"},
        {"a long key line at the end",
         ":1234567:key",
         {"-s", "8"},
         "D.DAT:1: a key line longer than the line size (8): the rest of it is read as the next "
         "line: :1234567\n"
         "D.DAT:1: the key \"1234567\" has no data: the build ignores it: :1234567\n"
         "D.DAT:1: the piece from character 9 on begins with \":\": the build reads it as the key "
         "\"key\": :1234567\n"
         "D.DAT:1: the key \"key\" has no data: the build ignores it: :1234567\n"},
        {"a last line of the line size without a line end",
         "x\n:abcdefg",
         {"-s", "8"},
         "D.DAT:2: the key \"abcdefg\" has no data: the build ignores it: :abcdefg\n"},
        {"the start of a long line",
         std::string(":") + std::string(60, 'k') + "\xC3\nx\n",
         {},
         "D.DAT:1: the key ends at \\xC3: the build takes the key \"" + std::string(60, 'k') +
             "\": :" + std::string(39, 'k') + "\n"},
        {"a byte-order mark before the first key, and one in the middle",
         "\xEF\xBB\xBF:apple\r\nAn apple.\r\n:pear\r\nA pear.\r\n\xEF\xBB\xBF:plum\r\nP.\r\n",
         {},
         "D.DAT:1: a byte-order mark before \":\": the build reads a data line, not the key "
         "\"apple\": \\xEF\\xBB\\xBF:apple\n"
         "D.DAT:5: a byte-order mark before \":\": the build reads a data line, not the key "
         "\"plum\": \\xEF\\xBB\\xBF:plum\n"},
        {"a byte-order mark before a remark",
         ":a\nA\n\xEF\xBB\xBF: remark\n",
         {},
         "D.DAT:3: a byte-order mark before \":\": the build reads a data line: "
         "\\xEF\\xBB\\xBF: remark\n"},
        {"key lines indented by spaces or tabs",
         ":apple\nA\n  :pear\nP\n\t:pome fruit\n    : indented remark\n  data\n",
         {},
         "D.DAT:3: spaces or tabs before \":\": the build reads a data line, not the key "
         "\"pear\":   :pear\n"
         "D.DAT:5: spaces or tabs before \":\": the build reads a data line, not the key "
         "\"pome fruit\": \\x09:pome fruit\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("D.DAT"), c.data);
        std::vector<std::string> args = c.options;
        // The options go before "-a" and the name, because nothing after the first operand is read
        // as an option.
        args.insert(args.end(), {"-a", "D"});
        Result r = look(dir, args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // A finding gives status 1 and an audit without one gives 0; an error would be 2 and leave
        // text on standard error.
        EXPECT_EQ(r.status, c.out.empty() ? 0 : 1);
    }
}

// Ties the audit's wording to the build: the key it says the build takes has to be the one found
// in the index.
TEST(LookAudit, TheKeysItNamesAreTheKeysTheBuildWrites) {
    ScratchDir dir;
    write_file(dir.file("D.DAT"), ":H\xC3\xA9loise\nx\n:\xC3\x85ngstr\xC3\xB6m\ny\n");
    Result audit = look(dir, {"-a", "D"});
    EXPECT_EQ(audit.status, 1);
    EXPECT_NE(audit.out.find("the build takes the key \"H\""), std::string::npos) << audit.out;
    // No index is needed; once built, it holds "H" and the ignored line's data
    // under it.
    ASSERT_EQ(tarvek(dir, {"D"}).status, 0);
    // ":H", the two bytes of the accented letter, "loise" and the line feed make 10 bytes, so the
    // data of H starts at 10. The line beginning with \xC3 gets no record.
    EXPECT_EQ(look(dir, {"-l", "D"}).out, "10\tH\n");
    EXPECT_EQ(look(dir, {"D", "H"}).out, "x\ny\n");
}

// A data file that the build refuses for its size is refused by the audit
// with the same words, before a line of it is read.
TEST(LookAudit, ADataFileTooLargeToIndexIsRefusedAsTheBuildRefusesIt) {
    ScratchDir dir;
    // One byte more than the largest size allowed. The tail holds a line that would be a finding,
    // so the empty output shows that the file was refused before it was read.
    ASSERT_TRUE(write_sparse_file(dir.file("BIG.DAT"), 2147483648LL, "\n:\xC3\n"));
    Result audit = look(dir, {"-a", "BIG"});
    EXPECT_EQ(audit.status, 2);
    EXPECT_EQ(audit.out, "");
    EXPECT_EQ(audit.err, "tarvek-look: BIG.DAT: is too large to index\n");
    Result build = tarvek(dir, {"BIG"});
    // The two programs differ here: tarvek gives status 1 and writes its message to standard
    // output, tarvek-look gives 2 and uses standard error.
    EXPECT_EQ(build.status, 1);
    EXPECT_NE(build.out.find("\"BIG.DAT\" is too large to index"), std::string::npos) << build.out;
}

// Status 1 means that the audit found something, so a run that could not be finished needs another
// status, or a script could not tell the two apart.
TEST(LookAudit, ErrorsHaveStatus2) {
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("FOLDER.DAT").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir.file("v1.2").c_str(), 0777), 0);
    // Has one finding, so that the audit has something to write; with a clean file the run on
    // /dev/full would print nothing and could not fail.
    write_file(dir.file("D.DAT"), ":\xC3\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"-a", "NOPE"}, "tarvek-look: NOPE.DAT: " + not_found + "\n"},
        {{"-a", "FOLDER"}, "tarvek-look: FOLDER.DAT: is not a regular file\n"},
        {{"-a", "v1.2/BOOK"},
         "tarvek-look: v1.2/BOOK: the data file is \"v1.DAT\" (the extension begins at the first "
         "\".\"): " +
             not_found + "\n"},
    };
    for (const Case& c : cases) {
        Result r = look(dir, c.args);
        EXPECT_EQ(r.status, 2) << c.args[1];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    Result full = look(dir, {"-a", "D"}, "exec >/dev/full;");
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "tarvek-look: cannot write the output: No space left on device\n");
}

} // namespace

namespace {

// Entries whose previous offset lies far into a line with no line end
// before it, on current and stale indexes: every way of looking them up
// answers, as a build of the data file as it is now would have it.
TEST(LookCli, EntriesFarIntoALineWithoutLineEndsAreAnswered) {
    // One line of a million bytes: in reads of 2, ":a" is a key line and "XX" its data, over and
    // over. Looking back from "b" for a line feed finds none at all.
    std::string keys_in_reads_of_two;
    for (int i = 0; i < 250000; ++i)
        keys_in_reads_of_two += ":aXX";
    // Here a key line and a data line of 255 characters each alternate, so that every piece is a
    // full default read and again no line feed occurs in some 867,000 bytes.
    std::string long_lines;
    for (int i = 0; i < 1700; ++i)
        long_lines += ":a" + std::string(253, 'x') + std::string(255, 'y');
    std::string filler;
    for (int i = 0; i < 40000; ++i)
        filler += "filler line " + std::to_string(1000000000 + i) + "\n";
    std::string stale = filler + ":a\nA\n:b\nB\n";
    std::string stale_now = stale;
    // CR takes the place of LF byte for byte, so the size and all offsets stay valid. But a CR
    // alone ends no line, so the whole file is now one line and the key lines of a and b are gone.
    std::replace(stale_now.begin(), stale_now.end(), '\n', '\r');
    const std::string does_not_match = "does not match D.DAT: the index is stale";
    struct Case {
        const char* name;
        // An empty now means that the data file stays as it was built, and the lookups must
        // succeed; otherwise they must find the index stale.
        std::string built, now;
        std::vector<std::string> size; // the line size, for both programs
        std::string keys;              // the key file of -f
    };
    const std::vector<Case> cases = {
        {"reads of 2, current", keys_in_reads_of_two + ":bYY\n:cZZ\n", "", {"2"}, "b\nc\n"},
        {"long lines, current", long_lines + "\n:b\nYY\n:c\nZZ\n", "", {}, "b\nc\n"},
        {"LF turned into CR", stale, stale_now, {}, "a\nb\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.file("D.DAT"), c.built);
        // The line size is tarvek's third argument, so the index has to be named even though "D"
        // is its default. tarvek-look takes the size with -s instead, and both must get the same
        // one.
        std::vector<std::string> build = {"D", "D"};
        build.insert(build.end(), c.size.begin(), c.size.end());
        ASSERT_EQ(tarvek(dir, build).status, 0);
        std::vector<std::string> size;
        if (!c.size.empty())
            size = {"-s", c.size[0]};
        if (!c.now.empty())
            write_file(dir.file("D.DAT"), c.now);
        write_file(dir.file("KEYS"), c.keys);
        const std::vector<std::vector<std::string>> lookups = {
            {"D", "b"}, {"-p", "D", "b"}, {"-f", "KEYS", "D"}};
        // Belongs to the lookups above by position. Only the key file prints key lines, and its
        // answers are those of the current cases; the stale one fails on its first key.
        const std::vector<std::string> answers = {"YY\n", "YY\n", ":b\nYY\n:c\nZZ\n"};
        for (std::size_t l = 0; l < lookups.size(); ++l) {
            std::vector<std::string> args = size;
            args.insert(args.end(), lookups[l].begin(), lookups[l].end());
            SCOPED_TRACE(args[args.size() - 2] + " " + args.back());
            Result r = look(dir, args);
            if (c.now.empty()) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out, answers[l]);
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.out, "");
                EXPECT_NE(r.err.find(does_not_match), std::string::npos) << r.err;
            }
        }
    }
}

} // namespace

namespace {

// A key that stands twice in a group of records at one offset, of which
// the data now holds one key line: only the later record holds, however
// many other records lie between, and however far the group reaches into
// the index. A group counted short would confirm both and print the entry
// twice.
TEST(LookCli, ARepeatedKeyOfALargeGroupHoldsOnlyAsOftenAsItWaits) {
    // With 800 keys the group fits in a few kilobytes of the index. With 20,000 the records come
    // to about 269,000 bytes, so the two for "dup" lie more than 256 KiB apart.
    for (int others : {800, 20000}) {
        SCOPED_TRACE(std::to_string(others) + " other keys between");
        std::string between;
        for (int i = 0; i < others; ++i)
            between += ":other" + std::to_string(i) + "\n";
        // No data line stands between the key lines, so all of them wait for "data" and all their
        // records have the same offset.
        const std::string built = ":dup\n" + between + ":dup\ndata\n:last\nend\n";
        std::string now = built;
        // Searching from 1 skips the first ":dup" at the start of the file and changes the second.
        now.replace(now.find(":dup", 1), 4, ":   "); // an ignored line of the same size
        ScratchDir dir;
        write_file(dir.file("D.DAT"), built);
        ASSERT_EQ(tarvek(dir, {"D"}).status, 0);
        write_file(dir.file("D.DAT"), now);
        write_file(dir.file("KEYS"), "dup\nlast\n");
        // Record 1 is named, the first of the two, because the key line still there is counted for
        // the later record. The lookup stops at once, so nothing is printed.
        const std::string stale = "D.NDX: record 1 (\"dup\" at " +
                                  std::to_string(built.find("data")) + ") does not match D.DAT";
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"D", "dup"}, {"-p", "D", "du"}, {"-f", "KEYS", "D"}}) {
            SCOPED_TRACE(args[0] + " " + args[1]);
            Result r = look(dir, args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(stale), std::string::npos) << r.err;
        }
        // The other records of the group hold.
        write_file(dir.file("KEYS"), "other0\nlast\n");
        Result r = look(dir, {"-f", "KEYS", "D"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, ":other0\ndata\n:last\nend\n");
    }
}

// A key file's match whose record shares its offset with the next record
// (its key line waits with another for one data line) is confirmed with the
// records of its key after it, wherever the reader's blocks of the index
// end: around the end of the first block, a repeated key whose second key
// line has since become an ignored line is refused, record and all, from
// each place, exactly and without regard to case.
TEST(LookCli, AKeyFileFindsAStaleRepeatedKeyAcrossTheIndexsBlocks) {
    // Single key lines of 7 bytes, each with a data line: records of 11
    // bytes (offsets of 3), so that the first block of 256 KiB ends within
    // the record numbered `edge`.
    const int edge = 262144 / 11 + 1;
    // Keys must all be 7 bytes long, or the records would not be 11 bytes and edge would be wrong.
    // Adding 1000000 keeps the leading zeros, and the "f" replaces the 1: filler(1) is "f000001".
    auto filler = [](int i) {
        std::string key = std::to_string(1000000 + i);
        key[0] = 'f';
        return key;
    };
    // Moves the pair of equal records, at and at + 1, across the end of the block, so that it lies
    // before it, is parted by it or touches it, and lies after it.
    for (int at = edge - 3; at <= edge + 1; ++at) {
        SCOPED_TRACE("the repeated key at record " + std::to_string(at));
        std::string built;
        std::string before;
        for (int i = 1; i < edge + 50; ++i) {
            // The pair goes in front of filler(at), so filler(at - 1) is the record before it and
            // filler(at) the one after it, record at + 2.
            if (i == at) {
                before = built;
                built += ":dupdupd\n:dupdupd\ndata\n";
            }
            built += ":" + filler(i) + "\nx\n";
        }
        std::string now = built;
        // ":dupdupd" and its line feed are 9 bytes, so the second key line begins at before.size()
        // + 9 and the data at + 18. A colon and 7 spaces replace the 8 characters without moving
        // anything.
        now.replace(before.size() + 9, 8, ":       "); // an ignored line of the same size
        ScratchDir dir;
        write_file(dir.file("D.DAT"), built);
        ASSERT_EQ(tarvek(dir, {"D"}).status, 0);
        ASSERT_GT(read_file(dir.file("D.NDX")).size(), std::size_t{262144});
        write_file(dir.file("D.DAT"), now);
        const std::string stale = "D.NDX: record " + std::to_string(at) + " (\"dupdupd\" at " +
                                  std::to_string(before.size() + 18) + ") does not match D.DAT";
        // The first key file asks for the pair and both its neighbours. The second asks in another
        // case, which finds the pair only with -i.
        for (const std::string& keys :
             {filler(at - 1) + "\ndupdupd\n" + filler(at), "DUPdupd\n" + filler(edge)}) {
            write_file(dir.file("KEYS"), keys + "\n");
            for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                     {"-f", "KEYS", "D"}, {"-i", "-f", "KEYS", "D"}}) {
                SCOPED_TRACE(args[0] + " " + keys);
                Result r = look(dir, args);
                // Without -i, "DUPdupd" is simply not found, so the stale record is never touched
                // and the next key is answered as usual.
                if (keys[0] == 'D' && args[0] == "-f") { // no key of that case
                    EXPECT_EQ(r.status, 1) << r.err;
                    EXPECT_EQ(r.out, ":" + filler(edge) + "\nx\n");
                    continue;
                }
                // What the key file asks for before the stale record goes out.
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.out, keys[0] == 'f' ? ":" + filler(at - 1) + "\nx\n" : "");
                // Searched for and not compared whole, since the data file was written after the
                // index and a warning may stand before the message.
                EXPECT_NE(r.err.find(stale), std::string::npos) << r.err;
            }
        }
        // Without the change every record holds.
        write_file(dir.file("D.DAT"), built);
        write_file(dir.file("KEYS"), filler(at - 1) + "\ndupdupd\n" + filler(at) + "\n");
        Result r = look(dir, {"-f", "KEYS", "D"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The repeated key prints its entry twice here, because both key lines are back and each
        // of the two records holds.
        EXPECT_EQ(r.out, ":" + filler(at - 1) +
                             "\nx\n:dupdupd\ndata\n:dupdupd\ndata\n:" + filler(at) + "\nx\n");
    }
}

} // namespace
