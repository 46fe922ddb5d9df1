// Entries: reading the entry of a record, copying it, and confirming the
// record against the data file.
#include "api_support.h"

#include "tarvek/tarvek.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---- tarvek_entry and tarvek_entry_copy ----

TEST_F(ApiTest, EveryRecordReadsItsEntry) {
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    tarvek_record r;
    for (std::size_t i = 0; i < book.records.size(); ++i) {
        SCOPED_TRACE(book.records[i].key);
        ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
        int status;
        EXPECT_EQ(entry_text(h.index, r, status), book.entries[i]);
        EXPECT_EQ(status, TARVEK_OK);
    }
}

// The line size splits lines into pieces; a piece that begins with ":" and a
// visible character is a key line that ends the entry.
TEST(ApiEntry, ReadWithTheLineSizeOfTheHandle) {
    struct Case {
        int line_size;
        std::string entry;
    };
    const std::string line = std::string(255, 'L') + ":z";
    const Case cases[] = {{0, std::string(255, 'L') + "\n"},
                          {255, std::string(255, 'L') + "\n"},
                          {256, line + "\nafter\n"},
                          {100, line + "\nafter\n"}};
    ScratchDir d;
    write_file(d.file("BOOK.DAT"), ":k\n" + line + "\nafter\n");
    write_file(d.file("BOOK.NDX"), "\x02" + record(2, 3, "k"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line_size);
        Handle h(d.file("BOOK.DAT"), d.file("BOOK.NDX"), c.line_size);
        tarvek_record r;
        ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
        int status;
        EXPECT_EQ(entry_text(h.index, r, status), c.entry);
        EXPECT_EQ(status, TARVEK_OK);
    }
}

TEST_F(ApiTest, EntryErrorsAndAStop) {
    tarvek_record r;
    {
        Handle h(data, ndx);
        ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
        // A callback that stops at its first text gets nothing more.
        std::vector<std::string> pieces;
        auto stop = [](void* context, const char* text, std::size_t length) {
            static_cast<std::vector<std::string>*>(context)->emplace_back(text, length);
            return 1;
        };
        EXPECT_EQ(tarvek_entry(h.index, &r, 0, stop, &pieces), TARVEK_STOPPED);
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_EQ(book.entries[0].compare(0, pieces[0].size(), pieces[0]), 0) << pieces[0];
        EXPECT_EQ(tarvek_entry(h.index, &r, 0, nullptr, nullptr), TARVEK_E_ARGUMENT);
        EXPECT_EQ(tarvek_entry(h.index, nullptr, 0, append_text, &pieces), TARVEK_E_ARGUMENT);
    }
    // Without its data file an index lists, but reads no entry.
    ASSERT_EQ(std::remove(data.c_str()), 0);
    Handle h(data, ndx, 0, TARVEK_DATA_OPTIONAL);
    ASSERT_EQ(h.status, TARVEK_OK);
    ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
    int status;
    EXPECT_EQ(entry_text(h.index, r, status), "");
    EXPECT_EQ(status, TARVEK_E_OPEN);
    EXPECT_EQ(tarvek_message(h.index), data + ": " + std::strerror(ENOENT));
}

TEST_F(ApiTest, EntryCopiesFitOrSayHowLongTheyAre) {
    struct Case {
        std::size_t size;
        int status;
        std::string copied;
    };
    const std::string entry = book.entries[0]; // "An apple.\n\nRound and red.\n"
    const std::vector<Case> cases = {
        {100, TARVEK_OK, entry},
        {entry.size() + 1, TARVEK_OK, entry},
        {entry.size(), TARVEK_TRUNCATED, entry.substr(0, entry.size() - 1)},
        {4, TARVEK_TRUNCATED, "An "},
        {1, TARVEK_TRUNCATED, ""},
        {0, TARVEK_TRUNCATED, ""},
    };
    Handle h(data, ndx);
    tarvek_record r;
    ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> buffer(c.size + 1, '#');
        std::size_t length = 0;
        EXPECT_EQ(tarvek_entry_copy(h.index, &r, 0, c.size > 0 ? buffer.data() : nullptr, c.size,
                                    &length),
                  c.status);
        EXPECT_EQ(length, entry.size());
        if (c.size > 0) {
            EXPECT_EQ(std::string(buffer.data()), c.copied);
        }
        EXPECT_EQ(buffer[c.size], '#'); // nothing past the buffer
    }
    EXPECT_EQ(tarvek_entry_copy(h.index, &r, 0, nullptr, 5, nullptr), TARVEK_E_ARGUMENT);
}

// A record is read only where a build of today's data file would write it.
TEST(ApiVerify, StaleRecordsAreRefused) {
    struct Case {
        const char* name;
        std::string data_now;             // the data file when read
        int line_size;                    // of the handle; the index was built with 255
        std::vector<std::string> entries; // of the records a and b; "" for a stale one
    };
    const std::string built = ":a\none\n:b\ntwo\n";
    const std::vector<Case> cases = {
        {"current", built, 0, {":a\none\n", ":b\ntwo\n"}},
        {"a line added before", "new\n" + built, 0, {"", ""}},
        {"a line added to the first entry", ":a\none\nmore\n:b\ntwo\n", 0, {":a\none\nmore\n", ""}},
        {"a key renamed", ":a\none\n:c\ntwo\n", 0, {":a\none\n", ""}},
        {"the data cut short", ":a\none\n", 0, {":a\none\n", ""}},
        {"a data line turned key line", ":a\n:one\n:b\ntwo\n", 0, {"", ""}},
        {"another line size", built, 1, {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        std::string data = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
        write_file(data, built);
        ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
                  TARVEK_OK);
        write_file(data, c.data_now);
        Handle h(data, ndx, c.line_size);
        ASSERT_EQ(h.status, TARVEK_OK);
        tarvek_record r;
        for (const std::string& entry : c.entries) {
            ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
            SCOPED_TRACE(r.key);
            int status = entry.empty() ? TARVEK_E_STALE : TARVEK_OK;
            EXPECT_EQ(tarvek_verify(h.index, &r), status);
            int read;
            // Nothing of a stale entry comes out, not even its key line.
            EXPECT_EQ(entry_text(h.index, r, read, TARVEK_KEY_LINE), entry);
            EXPECT_EQ(read, status);
            if (status == TARVEK_E_STALE) {
                EXPECT_EQ(tarvek_error_file(h.index), ndx);
                EXPECT_EQ(tarvek_message(h.index),
                          ndx + ": record " + std::to_string(r.number) + " (\"" + r.key + "\" at " +
                              std::to_string(r.data_offset) + ") does not match " + data +
                              ": the index is stale; rebuild it with tarvek; an index built "
                              "with another line size also reads as stale");
            }
        }
    }
}

// Records that share an offset hold only as often as their key lines wait
// for the data line there: a stale index never gives an entry more often
// than a build of today's data would. Of the records of one key at one
// offset, the last ones hold.
TEST(ApiVerify, ARepeatedKeyHoldsAsOftenAsItsKeyLinesWait) {
    struct Case {
        const char* name;
        std::string built;   // the data file the index was built from
        std::string now;     // the data file when read, of the same size
        std::string holding; // for each record of the index: "+" holds, "-" is stale
    };
    const std::vector<Case> cases = {
        {"a key twice, current", ":a\n:a\nX\n", ":a\n:a\nX\n", "++"},
        {"a key twice, one renamed", ":a\n:a\nX\n", ":a\n:b\nX\n", "-+"},
        {"a key twice, the other renamed", ":a\n:a\nX\n", ":b\n:a\nX\n", "-+"},
        {"a key three times, one renamed", ":a\n:a\n:a\nX\n", ":a\n:b\n:a\nX\n", "-++"},
        {"a key three times, two renamed", ":a\n:a\n:a\nX\n", ":b\n:a\n:c\nX\n", "--+"},
        {"a key twice among others, one renamed", ":a\n:b\n:a\nX\n", ":a\n:b\n:c\nX\n", "-++"},
        {"a key in two entries", ":a\nX\n:a\nY\n", ":a\nX\n:a\nY\n", "++"},
        {"a key in two entries, then in one twice", ":a\nX\n:a\nY\n", ":a\n:a\nX\nY\n", "--"},
        {"a key once in the index, twice in the data", ":a\n:b\nX\n", ":a\n:a\nX\n", "+-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.built.size(), c.now.size());
        ScratchDir d;
        std::string data = d.file("S.DAT"), ndx = d.file("S.NDX");
        write_file(data, c.built);
        ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
                  TARVEK_OK);
        write_file(data, c.now);
        Handle h(data, ndx);
        ASSERT_EQ(h.status, TARVEK_OK);
        std::string holding;
        tarvek_record r;
        while (tarvek_next(h.index, &r) == TARVEK_OK)
            holding += tarvek_verify(h.index, &r) == TARVEK_OK ? "+" : "-";
        EXPECT_EQ(holding, c.holding);

        // A lookup of each key, as tarvek-look makes it, answers the same.
        std::string found;
        for (int status = tarvek_find(h.index, "", 0, TARVEK_MATCH_PREFIX, &r); status == TARVEK_OK;
             status = tarvek_find_next(h.index, &r)) {
            int read;
            entry_text(h.index, r, read, 0);
            found += read == TARVEK_OK ? "+" : "-";
        }
        EXPECT_EQ(found, c.holding);
    }
}

// The same where the group has left the reader's buffer: the records of a
// lookup of many keys are confirmed after the whole index was read, and a
// group at the start of an index of over 256 KiB is read again.
TEST(ApiVerify, ARepeatedKeyHoldsAsOftenAfterTheWholeIndexWasRead) {
    std::string filler;
    for (int i = 0; i < 30000; ++i)
        filler += ":filler" + std::to_string(i) + "\nf\n";
    ScratchDir d;
    std::string data = d.file("S.DAT"), ndx = d.file("S.NDX");
    write_file(data, ":a\n:a\n:a\nX\n" + filler);
    ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
              TARVEK_OK);
    ASSERT_GT(read_file(ndx).size(), 256u * 1024);
    write_file(data, ":a\n:b\n:a\nX\n" + filler);
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    struct Found {
        tarvek_index* index;
        std::vector<tarvek_record> records;
        std::vector<std::string> keys;
    } found{h.index, {}, {}};
    auto collect = [](void* context, size_t, const tarvek_record* r) {
        auto& f = *static_cast<Found*>(context);
        if (r != nullptr) {
            f.records.push_back(*r);
            f.keys.emplace_back(r->key, r->key_length);
        }
        return 0;
    };
    const char* keys[] = {"a", "filler29999"};
    const size_t lengths[] = {1, 11};
    ASSERT_EQ(tarvek_find_many(h.index, keys, lengths, 2, TARVEK_MATCH_EXACT, collect, &found),
              TARVEK_OK);
    ASSERT_EQ(found.records.size(), 4u);
    std::string holding;
    for (std::size_t i = 0; i < found.records.size(); ++i) {
        found.records[i].key = found.keys[i].c_str();
        holding += tarvek_verify(h.index, &found.records[i]) == TARVEK_OK ? "+" : "-";
    }
    EXPECT_EQ(holding, "-+++");
}

TEST_F(ApiTest, EntriesUnderTheirKeyLines) {
    Handle h(data, ndx);
    tarvek_record r;
    std::string all;
    while (tarvek_next(h.index, &r) == TARVEK_OK) {
        int status;
        all += entry_text(h.index, r, status, TARVEK_KEY_LINE);
        EXPECT_EQ(status, TARVEK_OK);
    }
    // The entries under their key lines make a data file with the same keys.
    ScratchDir d;
    write_file(d.file("BOOK.DAT"), all);
    ASSERT_EQ(tarvek_build(d.file("BOOK.DAT").c_str(), d.file("BOOK.NDX").c_str(), 0, nullptr,
                           nullptr, nullptr, nullptr),
              TARVEK_OK);
    Handle again(d.file("BOOK.DAT"), d.file("BOOK.NDX"));
    int status;
    std::vector<Rec> keys = records(again.index, status);
    ASSERT_EQ(keys.size(), book.records.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(keys[i].key, book.records[i].key);
}

// ---- entries of many matches, read in one sweep ----

// Every record's entry with and without its key line, and its check.
struct SweptTexts {
    tarvek_index* index = nullptr;
    std::vector<std::string> texts;
    std::vector<int> statuses;
};

int take_entries(void* context, std::size_t, const tarvek_record* r) {
    auto& s = *static_cast<SweptTexts*>(context);
    if (r == nullptr)
        return 0;
    for (unsigned flags : {0u, unsigned{TARVEK_KEY_LINE}}) {
        std::string text;
        s.statuses.push_back(tarvek_entry(s.index, r, flags, append_text, &text));
        s.texts.push_back(text);
    }
    s.statuses.push_back(tarvek_verify(s.index, r));
    return 0;
}

TEST_F(ApiTest, EntriesOfManyMatchesReadAsOneByOne) {
    // Every key, twice, and by prefix: the entries that the answers read
    // are those that each record reads alone, with and without key lines.
    const std::vector<std::string> queries = {"quince", "apple",  "pome fruit", "pear", "Apple",
                                              "plum",   "cherry", "apple",      "p"};
    for (unsigned match : {0u, unsigned{TARVEK_MATCH_PREFIX}}) {
        SCOPED_TRACE(match);
        Handle h(data, ndx);
        ASSERT_EQ(h.status, TARVEK_OK);
        SweptTexts expected{h.index, {}, {}};
        for (const std::string& q : queries) {
            tarvek_record r;
            for (int status = tarvek_find(h.index, q.data(), q.size(), match, &r);
                 status == TARVEK_OK; status = tarvek_find_next(h.index, &r))
                take_entries(&expected, 0, &r);
        }
        ASSERT_EQ(tarvek_rewind(h.index), TARVEK_OK);
        std::vector<const char*> keys;
        std::vector<std::size_t> lengths;
        for (const std::string& q : queries) {
            keys.push_back(q.data());
            lengths.push_back(q.size());
        }
        SweptTexts swept{h.index, {}, {}};
        EXPECT_EQ(tarvek_find_many(h.index, keys.data(), lengths.data(), keys.size(), match,
                                   take_entries, &swept),
                  match == 0 ? TARVEK_NOT_FOUND : TARVEK_OK); // no key is "p"
        EXPECT_EQ(swept.texts, expected.texts);
        EXPECT_EQ(swept.statuses, expected.statuses);
        EXPECT_EQ(std::count(swept.statuses.begin(), swept.statuses.end(), TARVEK_OK),
                  static_cast<long>(swept.statuses.size()));
    }
}

// Many more matches than one batch of the sweep takes, with runs of records
// at one offset (a key waiting twice among them) and the data edited after
// the build, so that some records no longer hold: each entry and each check
// that the answers read are those of the record read alone.
TEST(ApiManyMatches, EntriesOfManyBatchesReadAsOneByOne) {
    ScratchDir d;
    const std::string data = d.file("MANY.DAT"), ndx = d.file("MANY.NDX");
    std::string text;
    for (int e = 0; e < 90000; ++e) {
        const std::string key = (e % 3 == 0 ? "ka" : "kb") + std::to_string(e % 1000);
        text += ":" + key + "\n";
        if (e % 7 == 0)
            text += ":" + key + "\n:kc" + std::to_string(e) + "\n"; // a run at one offset
        text += "line " + std::to_string(e) + "\n";
        if (e % 5 == 0)
            text += "more\n";
    }
    write_file(data, text);
    ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
              TARVEK_OK);
    // Edits of the same length here and there: a key line made a data line,
    // a key changed, a data line made a key line.
    for (std::size_t at = 1000; at + 100 < text.size(); at += 7919) {
        std::size_t line = text.find('\n', at) + 1;
        text[line] = text[line] == ':' ? 'x' : ':';
        if (text[line + 2] != '\n')
            text[line + 2] = 'Q';
    }
    write_file(data, text);
    const std::vector<std::string> queries = {"kb", "ka", "kc", "ka1", "nothing", "kb"};
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    SweptTexts expected{h.index, {}, {}};
    for (const std::string& q : queries) {
        tarvek_record r;
        for (int status = tarvek_find(h.index, q.data(), q.size(), TARVEK_MATCH_PREFIX, &r);
             status == TARVEK_OK; status = tarvek_find_next(h.index, &r))
            take_entries(&expected, 0, &r);
    }
    std::vector<const char*> keys;
    std::vector<std::size_t> lengths;
    for (const std::string& q : queries) {
        keys.push_back(q.data());
        lengths.push_back(q.size());
    }
    SweptTexts swept{h.index, {}, {}};
    EXPECT_EQ(tarvek_find_many(h.index, keys.data(), lengths.data(), keys.size(),
                               TARVEK_MATCH_PREFIX, take_entries, &swept),
              TARVEK_NOT_FOUND);
    ASSERT_EQ(swept.statuses.size(), expected.statuses.size());
    EXPECT_TRUE(swept.texts == expected.texts);
    EXPECT_TRUE(swept.statuses == expected.statuses);
    const auto stale =
        std::count(expected.statuses.begin(), expected.statuses.end(), TARVEK_E_STALE);
    EXPECT_GT(stale, 0) << "the edits leave some records stale";
    EXPECT_GT(expected.statuses.size() - static_cast<std::size_t>(stale), 3u * 70000u);
}

// ---- edges that a changed line of the library would pass unseen ----

// The record's own previous offset is where the confirming starts: from the
// line at 3 the key "k" is not waiting at 6; from the line at 0 it is.
TEST(ApiEdges, VerifyReadsFromTheRecordsPreviousOffset) {
    ScratchDir d;
    std::string data = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
    write_file(data, ":k\n:j\nD\n");
    write_file(ndx, std::string("\x02", 1) + record(2, 3, "x") + record(2, 6, "k"));
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    tarvek_record r;
    ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
    ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
    ASSERT_EQ(r.previous_offset, 3);
    EXPECT_EQ(tarvek_verify(h.index, &r), TARVEK_E_STALE);
    r.previous_offset = 0;
    EXPECT_EQ(tarvek_verify(h.index, &r), TARVEK_OK);
}

// A data file cut short under an open handle makes its records stale; the
// read that comes up short is not a read error.
TEST(ApiEdges, ADataFileCutShortUnderTheHandleIsStale) {
    ScratchDir d;
    std::string data = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
    write_file(data, book.data);
    ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
              TARVEK_OK);
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    ASSERT_EQ(truncate(data.c_str(), 5), 0);
    tarvek_record r;
    std::string last;
    int statuses = 0;
    while (tarvek_next(h.index, &r) == TARVEK_OK) {
        int read;
        entry_text(h.index, r, read);
        EXPECT_EQ(read, TARVEK_E_STALE) << r.key << ": " << tarvek_message(h.index);
        ++statuses;
    }
    EXPECT_EQ(statuses, static_cast<int>(book.records.size()));
}

// The line feed added after a last line without one goes to the callback
// like any other text, and its refusal stops the entry.
TEST(ApiEdges, ARefusedClosingLineFeedStops) {
    ScratchDir d;
    std::string data = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
    write_file(data, ":k\nlast");
    ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
              TARVEK_OK);
    Handle h(data, ndx);
    tarvek_record r;
    ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
    int read;
    EXPECT_EQ(entry_text(h.index, r, read), "last\n");
    EXPECT_EQ(read, TARVEK_OK);
    std::string seen;
    auto refuse_line_feed = [](void* context, const char* text, std::size_t length) {
        static_cast<std::string*>(context)->append(text, length);
        return std::string(text, length) == "\n" ? 1 : 0;
    };
    EXPECT_EQ(tarvek_entry(h.index, &r, 0, refuse_line_feed, &seen), TARVEK_STOPPED);
    EXPECT_EQ(seen, "last\n");
}

} // namespace
