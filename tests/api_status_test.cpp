// The library's version, the texts of its statuses, and the message that a
// handle keeps of its last failure.
#include "api_support.h"

#include "tarvek/tarvek.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// ---- tarvek_version and tarvek_status_text ----

TEST(Api, VersionIsTheProjectVersion) {
    EXPECT_STREQ(tarvek_version(), TARVEK_TEST_VERSION);
}

TEST(Api, TheHeaderNamesTheProjectVersion) {
    // Built from the header's numbers, while tarvek_version answers from the library. Comparing
    // the two shows a header that does not belong to the library in use.
    const std::string header = std::to_string(TARVEK_VERSION_MAJOR) + "." +
                               std::to_string(TARVEK_VERSION_MINOR) + "." +
                               std::to_string(TARVEK_VERSION_PATCH);
    EXPECT_EQ(header, TARVEK_TEST_VERSION);
    EXPECT_EQ(header, tarvek_version());
}

TEST(Api, EveryStatusHasItsOwnText) {
    // A new status has to be added here by hand, or its text goes unchecked.
    const int statuses[] = {TARVEK_OK,          TARVEK_END,      TARVEK_NOT_FOUND,
                            TARVEK_DIFFERENT,   TARVEK_STOPPED,  TARVEK_TRUNCATED,
                            TARVEK_E_ARGUMENT,  TARVEK_E_NOMEM,  TARVEK_E_OPEN,
                            TARVEK_E_NOT_FILE,  TARVEK_E_READ,   TARVEK_E_WRITE,
                            TARVEK_E_TOO_LARGE, TARVEK_E_FORMAT, TARVEK_E_STALE};
    std::vector<std::string> texts;
    for (int status : statuses) {
        std::string text = tarvek_status_text(status);
        // 12345 is none of the statuses above, so its text is what an unknown number gets. A
        // status without a text of its own would come out the same and fail here.
        EXPECT_NE(text, tarvek_status_text(12345)) << status;
        // Comparing each text with the earlier ones covers every pair once.
        for (const std::string& seen : texts)
            EXPECT_NE(text, seen) << status;
        texts.push_back(text);
    }
    EXPECT_STREQ(tarvek_status_text(TARVEK_E_NOMEM), "out of memory");
}

// ---- the handle's message ----

// A record that the sample's index cannot hold at its offset: verifying it
// leaves a stale record's message on the handle.
void leave_stale_message(tarvek_index* index) {
    // The fields are number, position, offset, previous offset, key and key length. The values are
    // ones an index could hold, so the record is not refused as an argument, but the entry of
    // "apple" does not begin at offset 0.
    tarvek_record wrong{1, 1, 0, 0, "apple", 5};
    // A failed ASSERT leaves this helper alone, not the test that called it.
    ASSERT_EQ(tarvek_verify(index, &wrong), TARVEK_E_STALE);
    ASSERT_NE(std::string(tarvek_message(index)).find("stale"), std::string::npos);
}

// Each call that fails says why on the handle, in place of an earlier
// call's message; each call that succeeds leaves no message.
TEST_F(ApiTest, EveryCallSaysWhyItFailedAndNothingWhenItDidNot) {
    struct Case {
        const char* name;
        std::function<int(tarvek_index*, tarvek_record&)> call;
        int status;
        const char* message; // "" for none; else the start of the message
    };
    std::string text; // of the entry calls; only the one that succeeds gives any
    // Despite its name it takes matches as well. It ignores them and returns 0, so the pass runs
    // to its end.
    auto no_match = [](void*, std::size_t, const tarvek_record*) { return 0; };
    // tarvek_find_many takes arrays of keys and lengths. The addresses of these two variables
    // serve as arrays of one element.
    const char* key = "apple";
    const std::size_t length = 5;
    // The calls get a handle that already holds a stale record's message and a record set to zero.
    // Those that need a real record first read one for themselves.
    const std::vector<Case> cases = {
        {"next without a record",
         [](tarvek_index* i, tarvek_record&) { return tarvek_next(i, nullptr); }, TARVEK_E_ARGUMENT,
         "a NULL pointer"},
        {"next", [](tarvek_index* i, tarvek_record& r) { return tarvek_next(i, &r); }, TARVEK_OK,
         ""},
        {"rewind", [](tarvek_index* i, tarvek_record&) { return tarvek_rewind(i); }, TARVEK_OK, ""},
        {"find without a record",
         [](tarvek_index* i, tarvek_record&) { return tarvek_find(i, "apple", 5, 0, nullptr); },
         TARVEK_E_ARGUMENT, "a NULL pointer"},
        {"find with a length and no key",
         [](tarvek_index* i, tarvek_record& r) { return tarvek_find(i, nullptr, 3, 0, &r); },
         TARVEK_E_ARGUMENT, "a NULL pointer"},
        {"find with an unknown match bit",
         [](tarvek_index* i, tarvek_record& r) { return tarvek_find(i, "apple", 5, 0x40u, &r); },
         TARVEK_E_ARGUMENT, "unknown bits 0x40 in match"},
        {"find with two kinds of match",
         [](tarvek_index* i, tarvek_record& r) {
             // The kinds of match exclude each other, unlike ignoring case, which may be added to
             // a prefix.
             return tarvek_find(i, "apple", 5, TARVEK_MATCH_PREFIX | TARVEK_MATCH_GLOB, &r);
         },
         TARVEK_E_ARGUMENT, "match asks for more than one of prefix, glob and near"},
        {"find",
         [](tarvek_index* i, tarvek_record& r) { return tarvek_find(i, "apple", 5, 0, &r); },
         TARVEK_OK, ""},
        {"find that finds nothing",
         [](tarvek_index* i, tarvek_record& r) { return tarvek_find(i, "fig", 3, 0, &r); },
         TARVEK_NOT_FOUND, ""},
        {"find many without a callback",
         [&](tarvek_index* i, tarvek_record&) {
             return tarvek_find_many(i, &key, &length, 1, 0, nullptr, nullptr);
         },
         TARVEK_E_ARGUMENT, "a NULL pointer"},
        {"find many with an unknown match bit",
         [&](tarvek_index* i, tarvek_record&) {
             return tarvek_find_many(i, &key, &length, 1, 0x80000000u, no_match, nullptr);
         },
         TARVEK_E_ARGUMENT, "unknown bits 0x80000000 in match"},
        {"find many",
         [&](tarvek_index* i, tarvek_record&) {
             tarvek_rewind(i);
             return tarvek_find_many(i, &key, &length, 1, 0, no_match, nullptr);
         },
         TARVEK_OK, ""},
        {"verify without a record",
         [](tarvek_index* i, tarvek_record&) { return tarvek_verify(i, nullptr); },
         TARVEK_E_ARGUMENT, "a NULL pointer"},
        {"verify",
         [](tarvek_index* i, tarvek_record& r) {
             // Rewinding and reading fill r with the first record of the sample, "apple". The
             // zeroed record passed in has no key and would be refused.
             tarvek_rewind(i);
             tarvek_next(i, &r);
             return tarvek_verify(i, &r);
         },
         TARVEK_OK, ""},
        {"entry without a callback",
         [](tarvek_index* i, tarvek_record& r) {
             tarvek_rewind(i);
             tarvek_next(i, &r);
             return tarvek_entry(i, &r, 0, nullptr, nullptr);
         },
         TARVEK_E_ARGUMENT, "a NULL pointer"},
        {"entry with an unknown flag",
         [&](tarvek_index* i, tarvek_record& r) {
             tarvek_rewind(i);
             tarvek_next(i, &r);
             // The callback is valid here, so the unknown bit is the sole ground for refusing.
             // Nothing may reach text, which the check after the loop would show.
             return tarvek_entry(i, &r, 2u, append_text, &text);
         },
         TARVEK_E_ARGUMENT, "unknown bits 0x2 in flags"},
        {"entry",
         [&](tarvek_index* i, tarvek_record& r) {
             tarvek_rewind(i);
             tarvek_next(i, &r);
             return tarvek_entry(i, &r, TARVEK_KEY_LINE, append_text, &text);
         },
         TARVEK_OK, ""},
        {"entry copy without a buffer",
         [](tarvek_index* i, tarvek_record& r) {
             tarvek_rewind(i);
             tarvek_next(i, &r);
             // A null buffer with a size of 10 claims room that is not there.
             return tarvek_entry_copy(i, &r, 0, nullptr, 10, nullptr);
         },
         TARVEK_E_ARGUMENT, "a NULL pointer"},
        {"entry copy",
         [](tarvek_index* i, tarvek_record& r) {
             tarvek_rewind(i);
             tarvek_next(i, &r);
             // Eight bytes are too few for the entry. A cut copy has its own status, but it does
             // not count as a failure and leaves no message.
             char buffer[8];
             return tarvek_entry_copy(i, &r, 0, buffer, sizeof buffer, nullptr);
         },
         TARVEK_TRUNCATED, ""},
        {"check", [](tarvek_index* i, tarvek_record&) { return tarvek_check(i); }, TARVEK_OK, ""},
        {"data is newer", [](tarvek_index* i, tarvek_record&) { return tarvek_data_is_newer(i); },
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new handle for each case, so neither the position nor a message carries over from the
        // one before.
        Handle h(data, ndx);
        ASSERT_EQ(h.status, TARVEK_OK);
        leave_stale_message(h.index);
        tarvek_record r{};
        EXPECT_EQ(c.call(h.index, r), c.status);
        std::string message = tarvek_message(h.index);
        // An empty expectation is checked in full, for the message, its file and its cause.
        // Otherwise just the start is compared, so the wording after it may change.
        if (*c.message == '\0') {
            EXPECT_EQ(message, "");
            EXPECT_STREQ(tarvek_error_file(h.index), "");
            EXPECT_STREQ(tarvek_error_cause(h.index), "");
        } else {
            EXPECT_EQ(message.substr(0, std::strlen(c.message)), c.message) << message;
        }
    }
    // Of the entry calls given this callback, one is refused and one succeeds, so the text must
    // hold the key line and the entry exactly once.
    EXPECT_EQ(text, ":apple\n" + book.entries[0]);
}

// An error in reading the index comes back with its message on every later
// read, whatever the calls between them said.
TEST_F(ApiTest, AnIndexErrorKeepsItsMessageOnEveryRead) {
    // This replaces the fixture's index before the handle opens it: a sound record for "apple",
    // then one whose key holds two spaces in a row.
    write_file(ndx, "\x02" + record(2, book.records[0].offset, "apple") + record(2, 1, "a  b"));
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    tarvek_record r;
    ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
    ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_E_FORMAT);
    // Copied, because the calls below change the handle's message.
    const std::string first = tarvek_message(h.index);
    ASSERT_NE(first, "");
    // This error puts its own message on the handle. The next read must bring back that of the
    // index, which therefore has to be kept apart from the current message.
    EXPECT_EQ(tarvek_next(h.index, nullptr), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_next(h.index, &r), TARVEK_E_FORMAT);
    EXPECT_EQ(tarvek_message(h.index), first);
    // The search starts again at the first record, passes over "apple", which is not equal to "a",
    // and so runs into the same broken record.
    EXPECT_EQ(tarvek_find(h.index, "a", 1, 0, &r), TARVEK_E_FORMAT);
    EXPECT_EQ(tarvek_message(h.index), first);
}

TEST_F(ApiTest, UnknownFlagsOfOpenAreRefused) {
    struct Case {
        unsigned flags;
        int status;
        const char* message;
    };
    // The message names the unknown bits alone. In the last case a known flag is set beside 0x100,
    // and just 0x100 is reported.
    const Case cases[] = {
        {TARVEK_DATA_OPTIONAL | TARVEK_CHECK_OFFSETS, TARVEK_OK, ""},
        {4u, TARVEK_E_ARGUMENT, "unknown bits 0x4 in flags"},
        {TARVEK_DATA_OPTIONAL | 0x100u, TARVEK_E_ARGUMENT, "unknown bits 0x100 in flags"},
    };
    for (const Case& c : cases) {
        Handle h(data, ndx, 0, c.flags);
        EXPECT_EQ(h.status, c.status) << c.flags;
        EXPECT_STREQ(tarvek_message(h.index), c.message) << c.flags;
    }
    char reason[64];
    // Unknown bits make this an error of the arguments and not a TARVEK_NOT_FOUND, although the
    // query itself is one that a key could equal.
    EXPECT_EQ(tarvek_query_fault("a", 1, 8u, reason, sizeof reason), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_query_fault("a", 1, TARVEK_MATCH_PREFIX | TARVEK_MATCH_IGNORE_CASE, reason,
                                 sizeof reason),
              TARVEK_OK);
}

// A record that no index can hold is an error of the caller's, not a stale
// record, nor an entry read from wherever it points.
TEST_F(ApiTest, RecordsThatCannotComeFromAnIndexAreRefused) {
    // The table below keeps a pointer to this text, so it has to live as long as the cases do. It
    // is one byte longer than the longest key, 32766.
    const std::string too_long(32767, 'k');
    struct Case {
        const char* name;
        tarvek_record record;
        int status;
    };
    // Each refused record differs from the sound first one in a single respect. 2147483648 is 2 to
    // the power of 31, one more than a signed 32-bit number can hold.
    const Case cases[] = {
        {"a record of the index", {1, 1, book.records[0].offset, 0, "apple", 5}, TARVEK_OK},
        {"a stale one", {1, 1, 0, 0, "apple", 5}, TARVEK_E_STALE},
        {"no key", {1, 1, book.records[0].offset, 0, nullptr, 5}, TARVEK_E_ARGUMENT},
        {"an empty key", {1, 1, book.records[0].offset, 0, "", 0}, TARVEK_E_ARGUMENT},
        {"a key longer than any build writes",
         {1, 1, book.records[0].offset, 0, too_long.c_str(), too_long.size()},
         TARVEK_E_ARGUMENT},
        {"a negative offset", {1, 1, -1, 0, "apple", 5}, TARVEK_E_ARGUMENT},
        {"an offset past every data file", {1, 1, 2147483648LL, 0, "apple", 5}, TARVEK_E_ARGUMENT},
        {"record number 0", {0, 1, book.records[0].offset, 0, "apple", 5}, TARVEK_E_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h(data, ndx);
        ASSERT_EQ(h.status, TARVEK_OK);
        EXPECT_EQ(tarvek_verify(h.index, &c.record), c.status);
        std::string text;
        // Reading the entry must judge the record just as verifying does, with the same status,
        // and hand out no text unless the record is sound.
        EXPECT_EQ(tarvek_entry(h.index, &c.record, 0, append_text, &text), c.status);
        EXPECT_EQ(text, c.status == TARVEK_OK ? book.entries[0] : "");
        // The stale record is left out here: it could have come from an index, so its message is a
        // different one.
        if (c.status == TARVEK_E_ARGUMENT) {
            EXPECT_NE(std::string(tarvek_message(h.index)).find("cannot come from an index"),
                      std::string::npos)
                << tarvek_message(h.index);
        }
    }
}

} // namespace
