// Reading an index: opening a handle, its records in order, finding keys,
// listing, and handles in separate threads.
#include "api_support.h"

#include "tarvek/tarvek.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// ---- tarvek_open ----

TEST(ApiOpen, OpensOrSaysWhichFileAndWhy) {
    // A setup lambda fills a fresh folder, and the other fields say how the open must end. The
    // file is a bare name, resolved against that folder in the loop below. An empty one means that
    // the error concerns no file, as with a bad line size.
    struct Case {
        const char* name;
        std::function<void(const ScratchDir&)> setup;
        int line_size;
        unsigned flags;
        int status;
        const char* file; // "" for none
        std::string cause;
    };
    auto data_only = [](const ScratchDir& d) { write_file(d.file("BOOK.DAT"), book.data); };
    // The returned lambda holds its own copy of the bytes, because the argument may be a temporary
    // that is gone by the time the case runs.
    auto with_index = [](const std::string& bytes) {
        return [bytes](const ScratchDir& d) {
            write_file(d.file("BOOK.DAT"), book.data);
            write_file(d.file("BOOK.NDX"), bytes);
        };
    };
    // A width byte of 2, then one record whose offset takes two bytes. Cases that use it have a
    // sound index, so what they report comes from the other arguments.
    const std::string good = std::string(1, '\x02') + record(2, 0, "a");
    // Taken from the C library at run time, so the expected cause follows the platform's own
    // wording.
    const std::string missing = std::strerror(ENOENT);
    const std::vector<Case> cases = {
        {"both files", with_index(good), 0, 0, TARVEK_OK, "", ""},
        {"no data file", [](const ScratchDir& d) { write_file(d.file("BOOK.NDX"), "\x02"); }, 0, 0,
         TARVEK_E_OPEN, "BOOK.DAT", missing},
        {"no data file, but it may be missing",
         [](const ScratchDir& d) { write_file(d.file("BOOK.NDX"), "\x02"); }, 0,
         TARVEK_DATA_OPTIONAL, TARVEK_OK, "", ""},
        {"neither file", [](const ScratchDir&) {}, 0, 0, TARVEK_E_OPEN, "BOOK.DAT", missing},
        {"no index", data_only, 0, 0, TARVEK_E_OPEN, "BOOK.NDX", missing},
        {"no index, the data optional", data_only, 0, TARVEK_DATA_OPTIONAL, TARVEK_E_OPEN,
         "BOOK.NDX", missing},
        {"an empty index", with_index(""), 0, 0, TARVEK_E_FORMAT, "BOOK.NDX",
         "byte 0: the index is empty"},
        {"a bad width byte", with_index("\x07"), 0, 0, TARVEK_E_FORMAT, "BOOK.NDX",
         "byte 0: width byte 7 is not 2, 3 or 4"},
        {"a folder as data file",
         [](const ScratchDir& d) { mkdir(d.file("BOOK.DAT").c_str(), 0700); }, 0, 0,
         TARVEK_E_NOT_FILE, "BOOK.DAT", "is not a regular file"},
        {"a named pipe as index",
         [](const ScratchDir& d) {
             // The data file has to be sound here: a missing one would end the open with
             // TARVEK_E_OPEN for BOOK.DAT before the pipe mattered, as in the case with neither
             // file.
             write_file(d.file("BOOK.DAT"), book.data);
             // A plain read-only open of a pipe without a writer blocks. An open that did not
             // guard against this would hang the test instead of failing it.
             mkfifo(d.file("BOOK.NDX").c_str(), 0600);
         },
         0, 0, TARVEK_E_NOT_FILE, "BOOK.NDX", "is not a regular file"},
        {"a named pipe as index, the data optional",
         [](const ScratchDir& d) { mkfifo(d.file("BOOK.NDX").c_str(), 0600); }, 0,
         TARVEK_DATA_OPTIONAL, TARVEK_E_NOT_FILE, "BOOK.NDX", "is not a regular file"},
        {"a folder as index",
         [](const ScratchDir& d) {
             write_file(d.file("BOOK.DAT"), book.data);
             // A folder in the index's place has the same status as one in the data file's place,
             // but its cause is the system's text for EISDIR and not "is not a regular file".
             mkdir(d.file("BOOK.NDX").c_str(), 0700);
         },
         0, 0, TARVEK_E_NOT_FILE, "BOOK.NDX", std::strerror(EISDIR)},
        {"line size below 0", with_index(good), -5, 0, TARVEK_E_ARGUMENT, "",
         "invalid line size -5"},
        {"line size above the largest", with_index(good), 32768, 0, TARVEK_E_ARGUMENT, "",
         "invalid line size 32768"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so a file left by one case cannot stand in for one that
        // the next case wants missing.
        ScratchDir d;
        c.setup(d);
        Handle h(d.file("BOOK.DAT"), d.file("BOOK.NDX"), c.line_size, c.flags);
        EXPECT_EQ(h.status, c.status);
        // A failed open still hands back a handle, since that is where the file and the cause of
        // the failure are kept. Without it the calls below would have nothing to ask.
        ASSERT_NE(h.index, nullptr);
        std::string file = *c.file != '\0' ? d.file(c.file) : "";
        EXPECT_EQ(tarvek_error_file(h.index), file);
        EXPECT_EQ(tarvek_error_cause(h.index), c.cause);
        // The message is the file, a colon and the cause, or the cause alone when no file is to
        // blame. A width byte of 7 gives the path of BOOK.NDX and then ": byte 0: width byte 7 is
        // not 2, 3 or 4".
        EXPECT_EQ(tarvek_message(h.index), file.empty() ? c.cause : file + ": " + c.cause);
    }
}

TEST(ApiOpen, NullArgumentsAreRefused) {
    tarvek_index* index = nullptr;
    // With no place to store a handle there is nothing to close afterwards, unlike in the two
    // calls that follow.
    EXPECT_EQ(tarvek_open(nullptr, "A.DAT", "A.NDX", 0, 0), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_open(&index, nullptr, "A.NDX", 0, 0), TARVEK_E_ARGUMENT);
    // The refused open may have stored a handle in index, so it is released before the next open
    // overwrites the pointer. If nothing was stored, index is still null, which close accepts too.
    tarvek_close(index);
    EXPECT_EQ(tarvek_open(&index, "A.DAT", nullptr, 0, 0), TARVEK_E_ARGUMENT);
    tarvek_close(index);
    tarvek_close(nullptr);
    // Asking for the message of no handle gives an empty string and not a null pointer, so callers
    // can print the result unchecked.
    EXPECT_STREQ(tarvek_message(nullptr), "");
}

TEST_F(ApiTest, AHandleThatDidNotOpenRefusesWork) {
    ScratchDir d;
    // Neither file exists in the new folder, so the open fails and leaves a handle that holds an
    // error but no index.
    Handle h(d.file("X.DAT"), d.file("X.NDX"));
    ASSERT_EQ(h.status, TARVEK_E_OPEN);
    tarvek_record r;
    // The status is that of a wrong argument, not the TARVEK_E_OPEN of the open: using such a
    // handle is the caller's mistake.
    EXPECT_EQ(tarvek_next(h.index, &r), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_rewind(h.index), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_find(h.index, "a", 1, 0, &r), TARVEK_E_ARGUMENT);
}

TEST_F(ApiTest, DataNewerThanItsIndexIsTold) {
    struct Case {
        long data_time;
        long index_time;
        int newer;
    };
    // Equal times count as not newer, so an index built within the same clock tick as its data is
    // not reported as out of date.
    const Case cases[] = {{2000, 1000, 1}, {1000, 2000, 0}, {1000, 1000, 0}};
    for (const Case& c : cases) {
        // utimensat takes the access time first and the modification time second. Both get the
        // same value here.
        struct timespec data_times[2] = {{c.data_time, 0}, {c.data_time, 0}};
        struct timespec index_times[2] = {{c.index_time, 0}, {c.index_time, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, data.c_str(), data_times, 0), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, ndx.c_str(), index_times, 0), 0);
        // The handle is opened after both times are set, so the expected answer holds whether the
        // times are read at the open or at the question.
        Handle h(data, ndx);
        EXPECT_EQ(tarvek_data_is_newer(h.index), c.newer) << c.data_time << " " << c.index_time;
        // An answer of 1 is a result and not a failure, so it leaves no message.
        EXPECT_STREQ(tarvek_message(h.index), "");
    }
}

// Where it cannot tell, the answer is an error, not "not newer".
TEST_F(ApiTest, DataNewerCannotBeToldWithoutBothFiles) {
    // Answers are 0 and 1, and errors lie below 0. A caller that tests only for nonzero would take
    // an error for "newer".
    EXPECT_LT(tarvek_data_is_newer(nullptr), 0);
    ScratchDir d;
    struct Case {
        const char* name;
        std::string data;
        std::string ndx;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"no data file", d.file("NONE.DAT"), ndx, TARVEK_E_OPEN,
         d.file("NONE.DAT") + ": No such file or directory"},
        {"no index", data, d.file("NONE.NDX"), TARVEK_E_ARGUMENT,
         d.file("NONE.NDX") + ": the index is not open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the data optional, the first case gets past the open, so its error comes from the
        // question itself. In the second the open fails for want of an index, and the question
        // then puts its own message in place of the open's.
        Handle h(c.data, c.ndx, 0, TARVEK_DATA_OPTIONAL);
        EXPECT_EQ(tarvek_data_is_newer(h.index), c.status);
        EXPECT_EQ(tarvek_message(h.index), c.message);
    }
}

// ---- tarvek_next and tarvek_rewind ----

TEST_F(ApiTest, RecordsComeInIndexOrderWithTheirPlaces) {
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    tarvek_record r;
    // The previous offset is that of the entry before: of the last earlier
    // record whose offset differs, 0 for none.
    long long position = 1, previous = 0, entry_offset = book.records[0].offset;
    for (std::size_t i = 0; i < book.records.size(); ++i) {
        ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
        EXPECT_EQ(r.number, static_cast<long long>(i + 1));
        EXPECT_EQ(r.position, position);
        // The key is built from its length, not from its terminator. The extra parentheses keep
        // the commas within the braces from splitting the macro's arguments.
        EXPECT_EQ((Rec{std::string(r.key, r.key_length), r.data_offset}), book.records[i]);
        // Records that share an offset belong to one entry, so previous moves on only when the
        // offset changes. Offsets 4, 4, 30 would give previous offsets 0, 0, 4.
        if (r.data_offset != entry_offset) {
            previous = entry_offset;
            entry_offset = r.data_offset;
        }
        EXPECT_EQ(r.previous_offset, previous) << r.key;
        // The key ends in a NUL that its length does not count, which lets other tests use it as a
        // C string.
        EXPECT_EQ(r.key[r.key_length], '\0');
        // A record is its two offset bytes, its key and a line feed. "apple" at position 1 takes 2
        // + 5 + 1 = 8 bytes, so "pome fruit" stands at 9 and the record after it at 22.
        position += 2 + static_cast<long long>(r.key_length) + 1;
    }
    EXPECT_EQ(tarvek_next(h.index, &r), TARVEK_END);
    // The end is a lasting state: reading again gives the same status, and only a rewind brings
    // the records back.
    EXPECT_EQ(tarvek_next(h.index, &r), TARVEK_END);
    ASSERT_EQ(tarvek_rewind(h.index), TARVEK_OK);
    int status;
    EXPECT_EQ(records(h.index, status), book.records);
    EXPECT_EQ(status, TARVEK_END);
}

TEST(ApiNext, EveryFaultOfAnIndexStopsTheRecords) {
    struct Case {
        const char* name;
        std::string index;
        bool with_data;
        unsigned flags;
        std::vector<Rec> good; // the records before the fault
        int status;
        std::string cause;
    };
    // With a width of 2, the record for "a" fills bytes 1 to 4, so the next begins at byte 5.
    // Faults of a whole record are placed at its first byte, a bad key at the offending character:
    // in "a b c", whose key starts at byte 3, the second space is byte 6.
    const std::string w2(1, '\x02');
    // Ten bytes, so offset 9 is the last one inside the data and 10 the first one past it. The
    // cases on offsets use just these two.
    const std::string data = "0123456789";
    // Both sets of flags make the data optional. That lets the case without a data file open,
    // where the check on offsets then has no size to compare with and lets both records through.
    const unsigned optional = TARVEK_DATA_OPTIONAL, checked = optional | TARVEK_CHECK_OFFSETS;
    const std::vector<Case> cases = {
        {"no records", w2, true, optional, {}, TARVEK_END, ""},
        {"cut short",
         w2 + record(2, 1, "a") + "\x05",
         true,
         optional,
         {{"a", 1}},
         TARVEK_E_FORMAT,
         "byte 5: record cut short in its offset"},
        {"a key without its line feed",
         w2 + record(2, 1, "a") + record(2, 2, "b").substr(0, 3),
         true,
         optional,
         {{"a", 1}},
         TARVEK_E_FORMAT,
         "byte 5: record cut short: its key has no line feed"},
        {"a bad key",
         w2 + record(2, 1, "a b c"),
         true,
         optional,
         {},
         TARVEK_E_FORMAT,
         "byte 6: record 1 has a space at the start or end of its key, or a second one"},
        {"a key longer than any build writes",
         w2 + record(2, 1, std::string(32767, 'k')),
         true,
         optional,
         {},
         TARVEK_E_FORMAT,
         ""},
        {"an offset past the data, checked",
         w2 + record(2, 9, "in") + record(2, 10, "out"),
         true,
         checked,
         {{"in", 9}},
         TARVEK_E_FORMAT,
         "byte 6: record 2 has offset 10, past the end of the data file (10 bytes)"},
        {"an offset past the data, left to verification",
         w2 + record(2, 9, "in") + record(2, 10, "out"),
         true,
         optional,
         {{"in", 9}, {"out", 10}},
         TARVEK_END,
         ""},
        {"an offset with no data file to check it",
         w2 + record(2, 9, "in") + record(2, 10, "out"),
         false,
         checked,
         {{"in", 9}, {"out", 10}},
         TARVEK_END,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        if (c.with_data)
            write_file(d.file("BOOK.DAT"), data);
        write_file(d.file("BOOK.NDX"), c.index);
        Handle h(d.file("BOOK.DAT"), d.file("BOOK.NDX"), 0, c.flags);
        // Opening succeeds for each of these indexes, since their width byte is sound. The faults
        // show when the records are read.
        ASSERT_EQ(h.status, TARVEK_OK);
        int status;
        EXPECT_EQ(records(h.index, status), c.good);
        EXPECT_EQ(status, c.status);
        // An empty cause beside an error status means that the text is not pinned down, as for the
        // overlong key. Beside TARVEK_END it means that there must be no cause at all.
        if (!c.cause.empty() || c.status == TARVEK_END) {
            EXPECT_EQ(tarvek_error_cause(h.index), c.cause);
        }
        // The checks below concern errors, and reaching the end is none.
        if (c.status == TARVEK_END)
            continue;
        EXPECT_EQ(tarvek_error_file(h.index), d.file("BOOK.NDX"));
        // The error stays, and so does it after a rewind.
        tarvek_record r;
        EXPECT_EQ(tarvek_next(h.index, &r), c.status);
        // The rewind itself succeeds even on a faulty index. The records before the fault then
        // come again, followed by the same error.
        ASSERT_EQ(tarvek_rewind(h.index), TARVEK_OK);
        EXPECT_EQ(records(h.index, status), c.good);
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(ApiTest, TheKeyStaysUntilTheNextRead) {
    Handle h(data, ndx);
    tarvek_record first, second;
    ASSERT_EQ(tarvek_next(h.index, &first), TARVEK_OK);
    // The key is copied before the next read, because the pointer in a record holds good only
    // until then.
    std::string kept = first.key;
    EXPECT_EQ(kept, "apple");
    ASSERT_EQ(tarvek_next(h.index, &second), TARVEK_OK);
    EXPECT_STREQ(second.key, "pome fruit");
}

// ---- tarvek_find ----

TEST_F(ApiTest, FindsTheRecordsOfAKey) {
    // The expected keys stand in index order, which is not alphabetical. A search hands out
    // matches in the order in which it meets their records.
    struct Case {
        std::string query;
        unsigned match;
        std::vector<std::string> keys;
    };
    // Prefix and ignoring case can be combined. Ignoring case alone still compares whole keys,
    // which is why "appl" finds nothing while "APPLE" finds two records.
    const unsigned exact = TARVEK_MATCH_EXACT, fold = TARVEK_MATCH_IGNORE_CASE,
                   prefix = TARVEK_MATCH_PREFIX;
    const std::vector<Case> cases = {
        {"apple", exact, {"apple"}},
        {"Apple", exact, {"Apple"}},
        {"APPLE", exact, {}},
        {"APPLE", fold, {"apple", "Apple"}},
        {"pome fruit", exact, {"pome fruit"}},
        {"pome", exact, {}},
        {"pome fruitx", prefix, {}},
        {"p", prefix, {"pome fruit", "pear", "plum"}},
        {"P", prefix, {}},
        {"P", prefix | fold, {"pome fruit", "pear", "plum"}},
        {"pome ", prefix, {"pome fruit"}},
        {"", prefix, {"apple", "pome fruit", "pear", "Apple", "plum", "cherry", "quince"}},
        {"", exact, {}},
        {"quince", exact, {"quince"}},
        {"quinces", exact, {}},
        {"appl", fold, {}},
    };
    // One handle serves all the cases, so each search also shows that the finished one before it
    // leaves nothing behind.
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    for (const Case& c : cases) {
        // The empty key may also be given as a null pointer of length 0.
        for (bool null_key : {false, true}) {
            if (null_key && !c.query.empty())
                continue;
            SCOPED_TRACE("\"" + c.query + "\" " + std::to_string(c.match) +
                         (null_key ? ", a null key" : ""));
            // For an empty query the first round passes a valid pointer with length 0, and the
            // second a null pointer. Both must give the same keys.
            const char* key = null_key ? nullptr : c.query.data();
            std::vector<std::string> keys;
            tarvek_record r;
            int status = tarvek_find(h.index, key, c.query.size(), c.match, &r);
            for (; status == TARVEK_OK; status = tarvek_find_next(h.index, &r))
                keys.emplace_back(r.key, r.key_length);
            // A search that runs out of matches ends in TARVEK_NOT_FOUND, whether it found some or
            // none, and not in the TARVEK_END of tarvek_next.
            EXPECT_EQ(status, TARVEK_NOT_FOUND);
            EXPECT_EQ(keys, c.keys);
            // Once the search is over, it stays over.
            EXPECT_EQ(tarvek_find_next(h.index, &r), TARVEK_NOT_FOUND);
        }
    }
}

TEST(ApiFind, AFaultyIndexIsAnErrorNotAMiss) {
    ScratchDir d;
    write_file(d.file("BOOK.DAT"), "0123456789");
    // One sound record, then a single byte where the two bytes of an offset should be.
    write_file(d.file("BOOK.NDX"), "\x02" + record(2, 1, "a") + "\x05");
    Handle h(d.file("BOOK.DAT"), d.file("BOOK.NDX"));
    tarvek_record r;
    EXPECT_EQ(tarvek_find(h.index, "a", 1, 0, &r), TARVEK_OK);
    // Past the match the search meets the broken record. It cannot know whether a further match
    // was lost there, so it reports the error and goes on reporting it.
    EXPECT_EQ(tarvek_find_next(h.index, &r), TARVEK_E_FORMAT);
    EXPECT_EQ(tarvek_find_next(h.index, &r), TARVEK_E_FORMAT);
    // A new search starts again at the first record.
    EXPECT_EQ(tarvek_find(h.index, "a", 1, 0, &r), TARVEK_OK);
    // The key is not among the readable records, but the rest of the index is unreadable.
    // TARVEK_NOT_FOUND would claim more than the search knows.
    EXPECT_EQ(tarvek_find(h.index, "b", 1, 0, &r), TARVEK_E_FORMAT);
    // A null key is accepted with a length of 0 alone. Here the length promises a byte that is not
    // there.
    EXPECT_EQ(tarvek_find(h.index, nullptr, 1, 0, &r), TARVEK_E_ARGUMENT);
}

TEST_F(ApiTest, EverySearchStartsAtTheFirstRecord) {
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    tarvek_record r;
    // Going on needs a search to go on with.
    EXPECT_EQ(tarvek_find_next(h.index, &r), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_find_next(nullptr, &r), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_find_next(h.index, nullptr), TARVEK_E_ARGUMENT);
    // A miss leaves the handle at the end; the next search finds all the same.
    EXPECT_EQ(tarvek_find(h.index, "nothing", 7, TARVEK_MATCH_EXACT, &r), TARVEK_NOT_FOUND);
    ASSERT_EQ(tarvek_find(h.index, "pear", 4, TARVEK_MATCH_EXACT, &r), TARVEK_OK);
    EXPECT_STREQ(r.key, "pear");
    // Past the match, a search for a key before it still finds it.
    ASSERT_EQ(tarvek_find(h.index, "apple", 5, TARVEK_MATCH_EXACT, &r), TARVEK_OK);
    EXPECT_EQ(r.number, 1);
    // Going on keeps the query and rule of the search, whatever came between.
    ASSERT_EQ(tarvek_find(h.index, "p", 1, TARVEK_MATCH_PREFIX, &r), TARVEK_OK);
    EXPECT_STREQ(r.key, "pome fruit");
    tarvek_record other;
    // Searching and reading share one position. This read takes "pear", which also begins with
    // "p", so the search goes on behind it and its next match is "plum".
    ASSERT_EQ(tarvek_next(h.index, &other), TARVEK_OK);
    EXPECT_STREQ(other.key, "pear");
    ASSERT_EQ(tarvek_find_next(h.index, &r), TARVEK_OK);
    EXPECT_STREQ(r.key, "plum");
    EXPECT_EQ(tarvek_find_next(h.index, &r), TARVEK_NOT_FOUND);
    // A null key of no bytes is the empty key: every key begins with it.
    ASSERT_EQ(tarvek_find(h.index, nullptr, 0, TARVEK_MATCH_PREFIX, &r), TARVEK_OK);
    EXPECT_EQ(r.number, 1);
    EXPECT_EQ(tarvek_find(h.index, nullptr, 0, TARVEK_MATCH_EXACT, &r), TARVEK_NOT_FOUND);
}

TEST(ApiQuery, SaysWhyNoKeyCanMatch) {
    struct Case {
        std::string query;
        unsigned match;
        int status;
        std::string reason;
    };
    // The rule of matching decides some faults. A space at the end rules out an exact match, but
    // "pome " is a proper beginning of "pome fruit". After two words it is a fault for prefixes
    // too, since only a third word could follow.
    const unsigned exact = TARVEK_MATCH_EXACT, prefix = TARVEK_MATCH_PREFIX,
                   fold = TARVEK_MATCH_IGNORE_CASE;
    const std::vector<Case> cases = {
        {"apple", exact, TARVEK_OK, ""},
        {"pome fruit", exact, TARVEK_OK, ""},
        {"APPLE", fold, TARVEK_OK, ""},
        {"", exact, TARVEK_NOT_FOUND, "it is empty"},
        {"", prefix, TARVEK_OK, ""},
        {" apple", exact, TARVEK_NOT_FOUND, "it begins with a space"},
        {" apple", prefix, TARVEK_NOT_FOUND, "it begins with a space"},
        {"pome ", exact, TARVEK_NOT_FOUND, "it ends with a space"},
        {"pome ", prefix, TARVEK_OK, ""},
        {"pome  fruit", exact, TARVEK_NOT_FOUND, "it holds two spaces in a row"},
        {"a b c", exact, TARVEK_NOT_FOUND,
         "it holds a third word; keys hold at most two (\"a b\")"},
        {"a b ", prefix | fold, TARVEK_NOT_FOUND,
         "it holds a third word; keys hold at most two (\"a b\")"},
        {"a labor of love", exact, TARVEK_NOT_FOUND,
         "it holds a third word; keys hold at most two (\"a labor\")"},
        {"pl\xC3\xA4", exact, TARVEK_NOT_FOUND, "byte 0xC3 is not a visible character"},
        {"a\tb", prefix, TARVEK_NOT_FOUND, "byte 0x09 is not a visible character"},
        {std::string(32766, 'k'), exact, TARVEK_OK, ""},
        {std::string(32767, 'k'), exact, TARVEK_NOT_FOUND, "it is longer than 32766 bytes"},
    };
    for (const Case& c : cases) {
        // The query is cut to 20 bytes for the trace, or the two longest cases would print some
        // 32,000 characters each.
        SCOPED_TRACE("\"" + c.query.substr(0, 20) + "\" " + std::to_string(c.match));
        // The longest reason expected here, the one that quotes "a labor", has 56 characters and
        // so fits with its NUL.
        char reason[64];
        EXPECT_EQ(
            tarvek_query_fault(c.query.data(), c.query.size(), c.match, reason, sizeof reason),
            c.status);
        EXPECT_EQ(std::string(reason), c.reason);
        // A caller that wants the status alone may pass a null buffer of size 0.
        EXPECT_EQ(tarvek_query_fault(c.query.data(), c.query.size(), c.match, nullptr, 0),
                  c.status);
    }
    // Filled beforehand, so that a missing terminator would show. "it is empty" is cut to the four
    // characters that leave room for the NUL in five bytes.
    char small[5] = "####";
    EXPECT_EQ(tarvek_query_fault("", 0, 0, small, sizeof small), TARVEK_NOT_FOUND);
    EXPECT_STREQ(small, "it i");
    // A null buffer is refused once its size says that there is room to write.
    EXPECT_EQ(tarvek_query_fault("a", 1, 0, nullptr, 4), TARVEK_E_ARGUMENT);
}

// What tarvek_find_many hands out, one line per call: the query's number and
// the record's key and offset, or "none".
struct Answers {
    std::vector<std::string> lines;
    std::size_t stop_after = 0; // calls; 0 for never
    // Needed when read_entries is set: the callback then reads entries through the same handle
    // that is running the pass.
    tarvek_index* index = nullptr;
    bool read_entries = false;
    std::string entries;
};

// The callback for tarvek_find_many. A null record means that the query has no match. Returning 0
// lets the pass go on, and any other value stops it.
int take_answer(void* context, std::size_t query, const tarvek_record* r) {
    auto& a = *static_cast<Answers*>(context);
    a.lines.push_back(std::to_string(query) + " " +
                      (r != nullptr ? std::string(r->key) + " " + std::to_string(r->data_offset)
                                    : std::string("none")));
    // The entry is read in the middle of the pass, so tarvek_find_many has to bear calls on its
    // own handle from within the callback. A failed read stops the pass, which the test then sees
    // in the status.
    if (r != nullptr && a.read_entries &&
        tarvek_entry(a.index, r, TARVEK_KEY_LINE, append_text, &a.entries) != TARVEK_OK)
        return 1;
    // The call that brings the count to stop_after is recorded before it stops the pass: with 2,
    // the lines hold two answers.
    return a.stop_after != 0 && a.lines.size() >= a.stop_after ? 1 : 0;
}

TEST_F(ApiTest, FindsManyKeysInOnePass) {
    struct Case {
        const char* name;
        std::vector<std::string> queries;
        unsigned match;
        int status;
        std::vector<std::string> answers; // "query key": the key's offset follows
    };
    // Gives the key with the offset of its first record in the sample. The question mark for an
    // unknown key matches no real answer, so a misspelt key fails the test.
    auto at = [](const std::string& key) {
        for (const Rec& r : book.records)
            if (r.key == key)
                return key + " " + std::to_string(r.offset);
        return key + " ?";
    };
    // Answers come grouped by query in the order given, and within a query in index order. One
    // query without a match makes the whole status TARVEK_NOT_FOUND, though the others are still
    // answered. With no queries nothing is missing, so the status is TARVEK_OK.
    const std::vector<Case> cases = {
        {"exact, in the order given, twice and missing",
         {"pear", "apple", "fig", "pear", "Apple"},
         TARVEK_MATCH_EXACT,
         TARVEK_NOT_FOUND,
         {"0 " + at("pear"), "1 " + at("apple"), "2 none", "3 " + at("pear"), "4 " + at("Apple")}},
        {"a query no key can equal",
         {" apple", "quince"},
         TARVEK_MATCH_EXACT,
         TARVEK_NOT_FOUND,
         {"0 none", "1 " + at("quince")}},
        {"without regard to case, in index order",
         {"APPLE", "Cherry"},
         TARVEK_MATCH_IGNORE_CASE,
         TARVEK_OK,
         {"0 " + at("apple"), "0 " + at("Apple"), "1 " + at("cherry")}},
        {"prefixes, one of them empty",
         {"p", "qu", ""},
         TARVEK_MATCH_PREFIX,
         TARVEK_OK,
         {"0 " + at("pome fruit"), "0 " + at("pear"), "0 " + at("plum"), "1 " + at("quince"),
          "2 " + at("apple"), "2 " + at("pome fruit"), "2 " + at("pear"), "2 " + at("Apple"),
          "2 " + at("plum"), "2 " + at("cherry"), "2 " + at("quince")}},
        {"no queries", {}, TARVEK_MATCH_EXACT, TARVEK_OK, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h(data, ndx);
        ASSERT_EQ(h.status, TARVEK_OK);
        // These arrays point into the strings of the case, which outlive the call. In the case
        // without queries they stay empty, and data() may then be null with a count of 0.
        std::vector<const char*> keys;
        std::vector<std::size_t> lengths;
        for (const std::string& q : c.queries) {
            keys.push_back(q.data());
            lengths.push_back(q.size());
        }
        Answers answers;
        EXPECT_EQ(tarvek_find_many(h.index, keys.data(), lengths.data(), keys.size(), c.match,
                                   take_answer, &answers),
                  c.status);
        EXPECT_EQ(answers.lines, c.answers);
        // The pass read the index to its end.
        tarvek_record r;
        EXPECT_EQ(tarvek_next(h.index, &r), TARVEK_END);
    }
}

TEST_F(ApiTest, ManyKeysAnsweredWithTheirEntriesOrStopped) {
    const char* keys[] = {"pome fruit", "fig", "quince"};
    const std::size_t lengths[] = {10, 3, 6};
    {
        // The callback reads each record's entry under its key line.
        Handle h(data, ndx);
        Answers answers;
        answers.index = h.index;
        answers.read_entries = true;
        EXPECT_EQ(tarvek_find_many(h.index, keys, lengths, 3, 0, take_answer, &answers),
                  TARVEK_NOT_FOUND);
        // "fig" has no match and adds no text, so the entries of the other two follow each other
        // directly. "quince" is the last record of the sample, hence back().
        EXPECT_EQ(answers.entries,
                  ":pome fruit\n" + book.entries[1] + ":quince\n" + book.entries.back());
    }
    {
        Handle h(data, ndx);
        Answers answers;
        // The pass stops at the answer "none" for "fig", before "quince" is handed out. Stopping
        // then decides the status, although one query had no match.
        answers.stop_after = 2;
        EXPECT_EQ(tarvek_find_many(h.index, keys, lengths, 3, 0, take_answer, &answers),
                  TARVEK_STOPPED);
        EXPECT_EQ(answers.lines.size(), 2u);
    }
    // The records handed out are those of the index, places and all.
    Handle h(data, ndx);
    tarvek_record expected;
    ASSERT_EQ(tarvek_find(h.index, "quince", 6, 0, &expected), TARVEK_OK);
    // The figures of a plain search serve as the measure for those that the callback gets below.
    std::int64_t number = expected.number, position = expected.position,
                 previous = expected.previous_offset;
    ASSERT_EQ(tarvek_rewind(h.index), TARVEK_OK);
    struct Seen {
        std::int64_t number = 0, position = 0, previous = 0;
    } seen;
    // It captures nothing, so it converts to the plain function pointer that the library takes,
    // and its results travel through the context. It reads the record without a null check, which
    // needs a query that is sure to match.
    auto take = [](void* context, std::size_t, const tarvek_record* r) {
        auto& s = *static_cast<Seen*>(context);
        s.number = r->number;
        s.position = r->position;
        s.previous = r->previous_offset;
        return 0;
    };
    // Shifting both arrays by two leaves "quince" as the sole query.
    EXPECT_EQ(tarvek_find_many(h.index, keys + 2, lengths + 2, 1, 0, take, &seen), TARVEK_OK);
    EXPECT_EQ(seen.number, number);
    EXPECT_EQ(seen.position, position);
    EXPECT_EQ(seen.previous, previous);
}

// Whatever moved the handle before, a pass over many keys starts at the first
// record, as every search does, and leaves no search to go on with.
TEST_F(ApiTest, ManyKeysStartAtTheFirstRecordAfterAnyCall) {
    // Each step before the pass is a function that leaves the handle in a different place:
    // untouched, on a match, at the end after a miss, after three records, or at the end after a
    // listing.
    struct Case {
        const char* name;
        void (*before)(tarvek_index*);
    };
    const Case cases[] = {
        {"a fresh handle", [](tarvek_index*) {}},
        {"a search that found its record",
         [](tarvek_index* i) {
             tarvek_record r;
             EXPECT_EQ(tarvek_find(i, "quince", 6, 0, &r), TARVEK_OK);
         }},
        {"a search that found nothing",
         [](tarvek_index* i) {
             tarvek_record r;
             EXPECT_EQ(tarvek_find(i, "fig", 3, 0, &r), TARVEK_NOT_FOUND);
         }},
        {"records read one by one",
         [](tarvek_index* i) {
             tarvek_record r;
             for (int n = 0; n < 3; ++n)
                 EXPECT_EQ(tarvek_next(i, &r), TARVEK_OK);
         }},
        {"a listing to the end",
         [](tarvek_index* i) {
             std::string listing;
             EXPECT_EQ(tarvek_list(i, append_text, &listing), TARVEK_OK);
         }},
    };
    const char* keys[] = {"apple", "quince"};
    const std::size_t lengths[] = {5, 6};
    std::string apple, quince;
    // The expected lines are built in the form that take_answer writes, with "apple" as query 0
    // and "quince" as query 1. The first record of the index and the last one are both needed, so
    // a pass that began too late would lose "apple".
    for (const Rec& r : book.records) {
        if (r.key == "apple")
            apple = "0 apple " + std::to_string(r.offset);
        if (r.key == "quince")
            quince = "1 quince " + std::to_string(r.offset);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h(data, ndx);
        ASSERT_EQ(h.status, TARVEK_OK);
        c.before(h.index);
        Answers answers;
        EXPECT_EQ(tarvek_find_many(h.index, keys, lengths, 2, 0, take_answer, &answers), TARVEK_OK);
        EXPECT_EQ(answers.lines, (std::vector<std::string>{apple, quince}));
        EXPECT_STREQ(tarvek_message(h.index), "");
        tarvek_record r;
        // This holds even where a search was under way before the pass: tarvek_find_many drops it.
        EXPECT_EQ(tarvek_find_next(h.index, &r), TARVEK_E_ARGUMENT);
    }
}

TEST(ApiFindMany, AFaultyIndexAnswersNothing) {
    ScratchDir d;
    // The key line ":a" and its line feed take three bytes, so the entry's text begins at offset
    // 3, the offset in the record below.
    write_file(d.file("BOOK.DAT"), ":a\none\n");
    write_file(d.file("BOOK.NDX"), "\x02" + record(2, 3, "a") + "\x05");
    Handle h(d.file("BOOK.DAT"), d.file("BOOK.NDX"));
    const char* keys[] = {"a"};
    const std::size_t lengths[] = {1};
    Answers answers;
    EXPECT_EQ(tarvek_find_many(h.index, keys, lengths, 1, 0, take_answer, &answers),
              TARVEK_E_FORMAT);
    // The record for "a" stands before the fault, and tarvek_find would hand it out. A pass over
    // many keys gives no answers unless the whole index can be read.
    EXPECT_TRUE(answers.lines.empty());
    EXPECT_EQ(tarvek_error_cause(h.index), std::string("byte 5: record cut short in its offset"));
    EXPECT_EQ(tarvek_find_many(h.index, keys, nullptr, 1, 0, take_answer, &answers),
              TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_find_many(h.index, keys, lengths, 1, 0, nullptr, nullptr), TARVEK_E_ARGUMENT);
}

// ---- tarvek_list ----

int refuse_text(void*, const char*, size_t) {
    // A value other than 0 asks the listing to stop. Where the listing still ends in TARVEK_OK,
    // this function was not called.
    return 1;
}

TEST(ApiList, ListsTheRecordsAsTheirLinesAndStopsWhereTheIndexFails) {
    // Offsets with LFs among their bytes, a two-word key, keys of 63 and 64
    // bytes (past one mask), and enough records to fill several pieces.
    std::string ndx = "\x03", expected;
    for (int i = 0; i < 9000; ++i) {
        // 257 is 256 + 1, so each step raises both low bytes and the line feed's value, 10, turns
        // up in them again and again, at once for i = 0. The largest offset, 2,312,753, needs the
        // third byte.
        long long offset = 10 + 257LL * i;
        std::string key = i % 5 == 0 ? "two words" + std::to_string(i)
                          : i == 7   ? std::string(63, 'k')
                          : i == 8   ? std::string(64, 'q')
                                     : "key" + std::to_string(i);
        ndx += record(3, offset, key);
        // A listed line is the offset in decimal, a tab, the key and a line feed.
        expected += std::to_string(offset) + "\t" + key + "\n";
    }
    ScratchDir d;
    // The data file is a single byte, so these offsets lie far past its end. The listing accepts
    // them because the handle is opened without TARVEK_CHECK_OFFSETS.
    write_file(d.file("BIG.DAT"), "x");
    write_file(d.file("BIG.NDX"), ndx);
    {
        Handle h(d.file("BIG.DAT"), d.file("BIG.NDX"), 0, TARVEK_DATA_OPTIONAL);
        std::string listed;
        ASSERT_EQ(tarvek_list(h.index, append_text, &listed), TARVEK_OK);
        EXPECT_EQ(listed, expected);
        EXPECT_EQ(tarvek_list(h.index, refuse_text, nullptr), TARVEK_OK); // nothing is left
        ASSERT_EQ(tarvek_rewind(h.index), TARVEK_OK);
        EXPECT_EQ(tarvek_list(h.index, refuse_text, nullptr), TARVEK_STOPPED);
        EXPECT_EQ(tarvek_list(h.index, nullptr, nullptr), TARVEK_E_ARGUMENT);
    }
    // A fault: the lines before it go out, then the error of tarvek_next.
    write_file(d.file("BAD.DAT"), "x");
    // The broken record comes after the 9000 sound ones, so the lines before it have to survive an
    // error that is met late.
    write_file(d.file("BAD.NDX"), ndx + record(3, 5, "bad\x01key"));
    Handle h(d.file("BAD.DAT"), d.file("BAD.NDX"), 0, TARVEK_DATA_OPTIONAL);
    std::string listed;
    EXPECT_EQ(tarvek_list(h.index, append_text, &listed), TARVEK_E_FORMAT);
    EXPECT_EQ(listed, expected);
    std::string message = tarvek_message(h.index);
    // ndx counts its width byte, so its size is the position of the bad record. Three offset bytes
    // and the three letters of "bad" come before the control byte, which is the one the message
    // must name.
    EXPECT_NE(message.find("byte " + std::to_string(ndx.size() + 3 + 3)), std::string::npos)
        << message;
}

// ---- handles in threads ----

// Handles share nothing: threads that each read their own see their own
// records and entries.
TEST_F(ApiTest, HandlesOfSeparateThreadsShareNothing) {
    // One counter for each thread. They are separate elements of a vector that does not grow, so
    // the threads need no lock to write them.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        // The number t is copied, because the loop changes it while the thread runs. The rest is
        // taken by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                tarvek_index* index = nullptr;
                if (tarvek_open(&index, data.c_str(), ndx.c_str(), 0, 0) != TARVEK_OK) {
                    ++failures[t];
                    // A failed open may leave a handle behind, so it is closed on this path as
                    // well.
                    tarvek_close(index);
                    continue;
                }
                tarvek_record r;
                for (std::size_t i = 0; tarvek_next(index, &r) == TARVEK_OK; ++i) {
                    std::string text;
                    // The bound is tested first, so a surplus record counts as a failure instead
                    // of reading past the sample.
                    if (i >= book.records.size() || r.key != book.records[i].key ||
                        tarvek_entry(index, &r, 0, append_text, &text) != TARVEK_OK ||
                        text != book.entries[i])
                        ++failures[t];
                }
                tarvek_close(index);
            }
        });
    }
    // The counters may be read once each thread has been joined, and not before.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---- edges that a changed line of the library would pass unseen ----

TEST(ApiEdges, NoDataFileCannotTellNewerAndNoHandleIsNoCheck) {
    ScratchDir d;
    // The explicit length makes the width byte a string of its own, to which the record is added.
    write_file(d.file("BOOK.NDX"), std::string("\x02", 1) + record(2, 0, "a"));
    Handle h(d.file("BOOK.DAT"), d.file("BOOK.NDX"), 0, TARVEK_DATA_OPTIONAL);
    ASSERT_EQ(h.status, TARVEK_OK);
    EXPECT_EQ(tarvek_data_is_newer(h.index), TARVEK_E_OPEN) << "no data file: it cannot tell";
    EXPECT_EQ(tarvek_check(nullptr), TARVEK_E_ARGUMENT);
}

// Newer by a nanosecond across a second boundary is newer; the other way
// round it is not.
TEST(ApiEdges, ANanosecondAcrossASecondIsNewer) {
    ScratchDir d;
    std::string data = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
    write_file(data, ":a\none\n");
    ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
              TARVEK_OK);
    // The two times are one nanosecond apart, yet the earlier one has the larger nanosecond part.
    // A comparison that looked at nanoseconds without the seconds would answer the wrong way
    // round.
    const struct timespec before = {1000, 999999999}, after = {1001, 0};
    struct Case {
        struct timespec data, index;
        int newer;
    };
    const Case cases[] = {{after, before, 1}, {before, after, 0}, {after, after, 0}};
    for (const Case& c : cases) {
        struct timespec data_times[2] = {c.data, c.data}, index_times[2] = {c.index, c.index};
        ASSERT_EQ(utimensat(AT_FDCWD, data.c_str(), data_times, 0), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, ndx.c_str(), index_times, 0), 0);
        Handle h(data, ndx);
        EXPECT_EQ(tarvek_data_is_newer(h.index), c.newer) << c.data.tv_sec;
    }
}

} // namespace
