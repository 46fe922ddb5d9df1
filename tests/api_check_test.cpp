// Checking an index against the data file it was built from.
#include "api_support.h"

#include "tarvek/tarvek.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---- tarvek_check ----

TEST(ApiCheck, CurrentOrTheFirstDifference) {
    struct Case {
        const char* name;
        std::string data_now; // the data file when checked
        int line_size;
        int status;
        // "Found" is what the index holds and "expected" is what the data file gives now, each a
        // key and the offset of its text. It is empty when the two agree.
        std::string difference;
    };
    const std::string built = ":a\none\n:b\ntwo\n";
    // Where another line size may explain the difference, the check says so.
    const std::string sized = "; an index built with another line size also reads as stale";
    // Offsets count bytes from 0. In `built` the line ":a\n" takes bytes 0 to 2, so the text of a
    // is at 3, and that of b at 7 + 3 = 10. Four bytes put in front move a to 7; a key line added
    // at byte 14 has its text at 17. With a line size of 2, ":a" fills one line and its "\n"
    // starts the next, so a is expected at 2.
    const std::vector<Case> cases = {
        {"current", built, 0, TARVEK_OK, ""},
        {"a line added before", "new\n" + built, 0, TARVEK_DIFFERENT,
         "record 1: found \"a\" at 3, expected \"a\" at 7"},
        {"a key renamed", ":a\none\n:c\ntwo\n", 0, TARVEK_DIFFERENT,
         "record 2: found \"b\" at 10, expected \"c\" at 10"},
        {"a key added", built + ":d\nfour\n", 0, TARVEK_DIFFERENT,
         "record 3: found no more records, expected \"d\" at 17"},
        {"a key removed", ":a\none\n", 0, TARVEK_DIFFERENT,
         "record 2: found \"b\" at 10, expected no more records"},
        {"another line size", built, 2, TARVEK_DIFFERENT,
         "record 1: found \"a\" at 3, expected \"a\" at 2" + sized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        std::string data = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
        write_file(data, built);
        ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
                  TARVEK_OK);
        // The index is built first and the data replaced after it, so the index still describes
        // `built` whatever the case puts here.
        write_file(data, c.data_now);
        Handle h(data, ndx, c.line_size);
        // Opening succeeds even where the data has changed: only the check compares the records.
        ASSERT_EQ(h.status, TARVEK_OK);
        EXPECT_EQ(tarvek_check(h.index), c.status);
        EXPECT_EQ(tarvek_difference(h.index), c.difference);
    }
}

// The check adds its word on the line size where another size may explain
// the difference: a record that a piece of a line gives under a smaller
// size, or a line that a larger size reads whole; not for a change of the
// data that no line size makes, long data lines or not.
TEST(ApiCheck, SaysWhenAnotherLineSizeMayExplainTheDifference) {
    struct Case {
        const char* name;
        std::string built, now; // the data file when built and when checked
        int built_with, checked_with;
        // whether the difference must end with the words on the line size
        bool sized;
    };
    const std::string xs(255, 'x');
    // With a size of 255 the x's fill one piece and the next starts at ":y", which reads as a key
    // line. With 256 the first piece takes the colon too, the next starts at "y", and there is no
    // such key.
    const std::string pieced = ":k\n" + xs + ":y\nafter\n";
    // The 300 x's are cut in two at a size of 200, but neither piece starts with a colon, so the
    // cut makes no key.
    const std::string long_data = ":a\n" + std::string(300, 'x') + "\n:b\nB\n";
    // In the case of an offset inside a key line, the three keys share the offset 32 when built.
    // The added line of 11 bytes moves ":cherry" to 29, so 32 now falls within it, which must not
    // be taken for a piece of a line.
    const std::vector<Case> cases = {
        {"a key line read in pieces when built", ":abc\ndata\n", ":abc\ndata\n", 2, 0, true},
        {"a key from a piece when built", pieced, pieced, 255, 256, true},
        {"a piece that a larger size reads whole", pieced, pieced, 256, 255, true},
        {"a key line of the size, its line end apart", ":a\none\n", ":a\none\n", 0, 2, true},
        {"keys waiting while the next key line is read in pieces",
         ":apple\n:pome fruit (a second key)\nAn apple.\n",
         ":apple\n:pome fruit (a second key)\nAn apple.\n", 12, 0, true},
        {"a key renamed", ":a\nA\n:b\nB\n", ":a\nA\n:c\nB\n", 0, 0, false},
        {"a line added before key lines: an offset now inside one",
         ":a\nA\n:stone fruit\n:cherry\n:plum\nS\n",
         ":a\nA\na new line\n:stone fruit\n:cherry\n:plum\nS\n", 0, 0, false},
        {"a line added before", ":a\nA\n", "new\n:a\nA\n", 0, 0, false},
        {"a key renamed after a long data line", long_data,
         std::string(long_data).replace(long_data.find(":b"), 2, ":c"), 0, 200, false},
    };
    const std::string words = "; an index built with another line size also reads as stale";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        std::string data = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
        write_file(data, c.built);
        ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), c.built_with, nullptr, nullptr, nullptr,
                               nullptr),
                  TARVEK_OK);
        write_file(data, c.now);
        Handle h(data, ndx, c.checked_with);
        ASSERT_EQ(h.status, TARVEK_OK);
        ASSERT_EQ(tarvek_check(h.index), TARVEK_DIFFERENT);
        const std::string difference = tarvek_difference(h.index);
        // The sizes are compared first, as the subtraction would wrap around for a text shorter
        // than the words. A text of the words alone does not count: a difference has to come
        // before them.
        const bool ends_so =
            difference.size() > words.size() &&
            difference.compare(difference.size() - words.size(), words.size(), words) == 0;
        EXPECT_EQ(ends_so, c.sized) << difference;
    }
}

TEST_F(ApiTest, CheckErrorsNameTheirFile) {
    {
        // The check does not move the handle's place among the records.
        Handle h(data, ndx);
        tarvek_record r;
        ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
        EXPECT_EQ(tarvek_check(h.index), TARVEK_OK);
        ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
        EXPECT_STREQ(r.key, "pome fruit");
    }
    {
        // An index whose records break the format.
        write_file(ndx, "\x02" + record(2, book.records[0].offset, "apple") + record(2, 1, "a  b"));
        Handle h(data, ndx);
        EXPECT_EQ(tarvek_check(h.index), TARVEK_E_FORMAT);
        EXPECT_EQ(tarvek_error_file(h.index), ndx);
        // The cause leaves out the file's name, which tarvek_error_file gives.
        EXPECT_EQ(tarvek_error_cause(h.index),
                  std::string("byte 13: record 2 has a space at the start or end of its key, or a "
                              "second one"));
    }
    // The index still holds the broken record from the block above, so the error below also shows
    // that the missing data file is reported before it.
    ASSERT_EQ(std::remove(data.c_str()), 0);
    Handle h(data, ndx, 0, TARVEK_DATA_OPTIONAL);
    EXPECT_EQ(tarvek_check(h.index), TARVEK_E_OPEN);
    EXPECT_EQ(tarvek_error_file(h.index), data);
    // A check that fails before comparing leaves no difference to read.
    EXPECT_STREQ(tarvek_difference(h.index), "");
}

// A check reads both files afresh, in its own order: the data file first.
TEST(ApiCheck, AnswersOnAHandleThatDidNotOpen) {
    struct Case {
        const char* name;
        bool data_too_large;
        bool index;
        int open_status;
        int check_status;
        // the bare name of the file the check must blame; the folder is new for each case
        const char* file;
    };
    const Case cases[] = {
        {"no index", false, false, TARVEK_E_OPEN, TARVEK_E_OPEN, "BOOK.NDX"},
        {"no index, and the data too large", true, false, TARVEK_E_OPEN, TARVEK_E_TOO_LARGE,
         "BOOK.DAT"},
        {"the data too large", true, true, TARVEK_OK, TARVEK_E_TOO_LARGE, "BOOK.DAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        write_file(d.file("BOOK.DAT"), ":a\none\n");
        if (c.index) {
            ASSERT_EQ(tarvek_build(d.file("BOOK.DAT").c_str(), d.file("BOOK.NDX").c_str(), 0,
                                   nullptr, nullptr, nullptr, nullptr),
                      TARVEK_OK);
        }
        if (c.data_too_large) {
            // This comes after the build, which needs the small file. It lengthens the data to
            // 2^31 bytes, one more than a signed 32-bit number can hold.
            ASSERT_EQ(truncate(d.file("BOOK.DAT").c_str(), 2147483648LL), 0);
        }
        Handle h(d.file("BOOK.DAT"), d.file("BOOK.NDX"));
        EXPECT_EQ(h.status, c.open_status);
        // With no index and the data too large, the open fails on the index but the check on the
        // data, so the check cannot just repeat the error the open left.
        EXPECT_EQ(tarvek_check(h.index), c.check_status);
        EXPECT_EQ(tarvek_error_file(h.index), d.file(c.file));
    }
}

} // namespace
