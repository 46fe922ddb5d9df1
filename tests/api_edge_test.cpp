// The edges of the C interface: short buffers, callbacks that stop, NULL
// pointers where a length of 0 allows them, calls after failed ones, and
// the texts and file names that failures come with.
#include "tarvek/tarvek.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A data file of short and long entries, two keys sharing one of them, and
// what each key's entry reads.
struct Sample {
    std::string data;
    std::vector<std::string> keys, entries;
};

Sample make_sample() {
    Sample s;
    const std::string long_line(700, 'L');
    auto entry = [&](const std::vector<std::string>& keys, const std::string& text) {
        for (const std::string& key : keys) {
            s.data += ":" + key + "\n";
            s.keys.push_back(key);
            s.entries.push_back(text);
        }
        s.data += text;
    };
    entry({"apple"}, "An apple.\nRound.\n");
    entry({"plum", "cherry"}, "Stone fruit.\n");
    entry({"pear"}, "A pear.\n" + long_line + "\n");
    entry({"quince"}, "Quince.\n");
    return s;
}

const Sample sample = make_sample();

struct Handle {
    tarvek_index* index = nullptr;
    int status = 0;
    Handle(const std::string& data, const std::string& ndx, unsigned flags = 0) {
        status = tarvek_open(&index, data.c_str(), ndx.c_str(), 0, flags);
    }
    ~Handle() { tarvek_close(index); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

int build(const std::string& data, const std::string& ndx) {
    return tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr);
}

// A scratch folder holding the sample and its index.
struct ApiEdgeTest : ::testing::Test {
    ScratchDir dir;
    std::string data = dir.file("BOOK.DAT");
    std::string ndx = dir.file("BOOK.NDX");
    void SetUp() override {
        write_file(data, sample.data);
        ASSERT_EQ(build(data, ndx), TARVEK_OK);
    }
};

// The record of `key`, found on `index`.
tarvek_record record_of(tarvek_index* index, const std::string& key) {
    tarvek_record r{};
    EXPECT_EQ(tarvek_find(index, key.data(), key.size(), TARVEK_MATCH_EXACT, &r), TARVEK_OK) << key;
    return r;
}

// ---- tarvek_status_text ----

TEST(ApiEdgeStatus, EveryStatusSaysSomethingOfItsOwn) {
    const int statuses[] = {TARVEK_OK,          TARVEK_END,      TARVEK_NOT_FOUND,
                            TARVEK_DIFFERENT,   TARVEK_STOPPED,  TARVEK_TRUNCATED,
                            TARVEK_E_ARGUMENT,  TARVEK_E_NOMEM,  TARVEK_E_OPEN,
                            TARVEK_E_NOT_FILE,  TARVEK_E_READ,   TARVEK_E_WRITE,
                            TARVEK_E_TOO_LARGE, TARVEK_E_FORMAT, TARVEK_E_STALE};
    const std::string unknown = tarvek_status_text(12345);
    EXPECT_FALSE(unknown.empty());
    // Numbers next to the statuses, and the extremes, are no statuses.
    for (int other : {6, -10, 100, -100, INT_MAX, INT_MIN})
        EXPECT_EQ(tarvek_status_text(other), unknown) << other;
    std::vector<std::string> texts;
    for (int status : statuses) {
        SCOPED_TRACE(status);
        const char* text = tarvek_status_text(status);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 3u) << "a text that says nothing";
        EXPECT_NE(text, unknown);
        for (const std::string& seen : texts)
            EXPECT_NE(text, seen);
        texts.emplace_back(text);
    }
    // The one text the interface names.
    EXPECT_STREQ(tarvek_status_text(TARVEK_E_NOMEM), "out of memory");
}

// ---- tarvek_entry_copy ----

// A buffer of `size` bytes with guard bytes after it, far more than any
// entry of the sample, which nothing may touch.
struct GuardedBuffer {
    static constexpr std::size_t guard = 4096;
    std::vector<char> bytes;
    std::size_t size;
    explicit GuardedBuffer(std::size_t n) : bytes(n + guard, '#'), size(n) {}
    char* data() { return size > 0 ? bytes.data() : nullptr; }
    bool guard_intact() const {
        for (std::size_t i = size; i < bytes.size(); ++i)
            if (bytes[i] != '#')
                return false;
        return true;
    }
};

// Every size of buffer, from one byte to more than the entry, under the key
// line or without it: at most size - 1 bytes of the entry and a NUL, never a
// byte past the buffer; read one by one and among many matches alike.
TEST_F(ApiEdgeTest, EntryCopiesNeverWritePastTheBuffer) {
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    for (const char* name : {"apple", "pear"}) {
        const std::string key = name;
        const std::size_t i = static_cast<std::size_t>(
            std::find(sample.keys.begin(), sample.keys.end(), key) - sample.keys.begin());
        for (unsigned flags : {0u, TARVEK_KEY_LINE}) {
            const std::string entry =
                (flags != 0 ? ":" + key + "\n" : std::string()) + sample.entries[i];
            const std::vector<std::size_t> sizes = {0,
                                                    1,
                                                    2,
                                                    3,
                                                    key.size() + 2,
                                                    key.size() + 3,
                                                    17,
                                                    entry.size() - 1,
                                                    entry.size(),
                                                    entry.size() + 1,
                                                    entry.size() + 100};
            tarvek_record r = record_of(h.index, key);
            for (std::size_t size : sizes) {
                SCOPED_TRACE(key + (flags != 0 ? " under its key line" : "") + ", " +
                             std::to_string(size) + " bytes");
                GuardedBuffer buffer(size);
                std::size_t length = 0;
                int status = tarvek_entry_copy(h.index, &r, flags, buffer.data(), size, &length);
                EXPECT_EQ(status, size > entry.size() ? TARVEK_OK : TARVEK_TRUNCATED);
                EXPECT_EQ(length, entry.size());
                EXPECT_TRUE(buffer.guard_intact()) << "written past the buffer";
                if (size > 0) {
                    const std::size_t copied = std::min(size - 1, entry.size());
                    EXPECT_EQ(std::string(buffer.bytes.data(), copied), entry.substr(0, copied));
                    EXPECT_EQ(buffer.bytes[copied], '\0');
                }
            }
        }
    }
}

// The same where the entries of many matches were read ahead in one sweep.
TEST_F(ApiEdgeTest, EntryCopiesAmongManyMatchesNeverWritePastTheBuffer) {
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    struct Copy {
        tarvek_index* index;
        std::size_t size;
        unsigned flags;
        std::vector<std::string> copies;
        bool intact = true;
        std::vector<int> statuses;
    };
    auto copy = [](void* context, std::size_t, const tarvek_record* record) {
        auto& c = *static_cast<Copy*>(context);
        if (record == nullptr)
            return 1;
        GuardedBuffer buffer(c.size);
        c.statuses.push_back(
            tarvek_entry_copy(c.index, record, c.flags, buffer.data(), c.size, nullptr));
        c.intact = c.intact && buffer.guard_intact();
        c.copies.emplace_back(buffer.bytes.data());
        return 0;
    };
    const char* keys[] = {"apple", "pear", "cherry"};
    const std::size_t lengths[] = {5, 4, 6};
    const std::size_t numbers[] = {0, 3, 2}; // in the sample
    for (unsigned flags : {0u, TARVEK_KEY_LINE})
        for (std::size_t size : {std::size_t{1}, std::size_t{6}, std::size_t{12}}) {
            SCOPED_TRACE(std::to_string(size) + " bytes" + (flags != 0 ? ", key lines" : ""));
            Copy c{h.index, size, flags, {}, true, {}};
            ASSERT_EQ(tarvek_rewind(h.index), TARVEK_OK);
            EXPECT_EQ(tarvek_find_many(h.index, keys, lengths, 3, TARVEK_MATCH_EXACT, copy, &c),
                      TARVEK_OK);
            EXPECT_TRUE(c.intact) << "written past the buffer";
            ASSERT_EQ(c.copies.size(), 3u);
            for (std::size_t q = 0; q < 3; ++q) {
                std::string entry = (flags != 0 ? ":" + std::string(keys[q]) + "\n" : "") +
                                    sample.entries[numbers[q]];
                EXPECT_EQ(c.copies[q], entry.substr(0, size - 1));
                EXPECT_EQ(c.statuses[q], TARVEK_TRUNCATED);
            }
        }
}

// ---- a callback that asks to stop ----

// Receives pieces of an entry and asks to stop at piece number `stop_at`.
struct Stopper {
    int stop_at;
    int calls = 0;
    std::string text;
};

int stop_at_piece(void* context, const char* text, std::size_t length) {
    auto& s = *static_cast<Stopper*>(context);
    ++s.calls;
    s.text.append(text, length);
    return s.calls >= s.stop_at ? 1 : 0;
}

// An entry under its key line stops at whichever piece the callback refuses,
// the key line's own pieces too, and is never handed another.
TEST_F(ApiEdgeTest, AKeyLineRefusedStopsTheEntry) {
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    for (const char* name : {"apple", "pear"}) {
        const std::string key = name;
        tarvek_record r = record_of(h.index, key);
        std::string whole;
        Stopper all{INT_MAX, 0, ""};
        ASSERT_EQ(tarvek_entry(h.index, &r, TARVEK_KEY_LINE, stop_at_piece, &all), TARVEK_OK);
        ASSERT_EQ(all.text.compare(0, key.size() + 2, ":" + key + "\n"), 0) << all.text;
        for (int stop_at = 1; stop_at <= all.calls; ++stop_at) {
            SCOPED_TRACE(key + ", stopped at piece " + std::to_string(stop_at));
            Stopper s{stop_at, 0, ""};
            EXPECT_EQ(tarvek_entry(h.index, &r, TARVEK_KEY_LINE, stop_at_piece, &s),
                      TARVEK_STOPPED);
            EXPECT_EQ(s.calls, stop_at);
            EXPECT_EQ(all.text.compare(0, s.text.size(), s.text), 0) << s.text;
        }
    }
}

// The same for entries read ahead among many matches: a short one comes
// under its key line in one piece, a long one in several.
TEST_F(ApiEdgeTest, AKeyLineRefusedAmongManyMatchesStopsTheEntry) {
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    struct Reading {
        tarvek_index* index;
        int stop_at;
        std::vector<Stopper> stoppers;
        std::vector<int> statuses;
    };
    auto read = [](void* context, std::size_t, const tarvek_record* record) {
        auto& r = *static_cast<Reading*>(context);
        if (record == nullptr)
            return 1;
        r.stoppers.push_back(Stopper{r.stop_at, 0, ""});
        r.statuses.push_back(
            tarvek_entry(r.index, record, TARVEK_KEY_LINE, stop_at_piece, &r.stoppers.back()));
        return 0;
    };
    const char* keys[] = {"pear", "apple"};
    const std::size_t lengths[] = {4, 5};
    const std::string pear = ":pear\n" + sample.entries[3], apple = ":apple\n" + sample.entries[0];
    // The number of pieces of the long entry, read whole.
    int pieces = 0;
    for (int stop_at : {INT_MAX, 1, 2, 3, 4, 5}) {
        SCOPED_TRACE("stopped at piece " + std::to_string(stop_at));
        Reading reading{h.index, stop_at, {}, {}};
        reading.stoppers.reserve(2);
        ASSERT_EQ(tarvek_rewind(h.index), TARVEK_OK);
        ASSERT_EQ(tarvek_find_many(h.index, keys, lengths, 2, TARVEK_MATCH_EXACT, read, &reading),
                  TARVEK_OK);
        ASSERT_EQ(reading.statuses.size(), 2u);
        const Stopper& p = reading.stoppers[0];
        const Stopper& a = reading.stoppers[1];
        if (stop_at == INT_MAX) {
            EXPECT_EQ(reading.statuses[0], TARVEK_OK);
            EXPECT_EQ(p.text, pear);
            pieces = p.calls;
            ASSERT_GE(pieces, 3) << "the long entry's key line comes in pieces";
        } else if (stop_at <= pieces) {
            // The long entry: its key line in pieces, then its text.
            EXPECT_EQ(reading.statuses[0], TARVEK_STOPPED);
            EXPECT_EQ(p.calls, stop_at);
            EXPECT_EQ(pear.compare(0, p.text.size(), p.text), 0) << p.text;
        } else {
            EXPECT_EQ(reading.statuses[0], TARVEK_OK);
            EXPECT_EQ(p.text, pear);
        }
        // The short one, in one piece.
        EXPECT_EQ(a.calls, 1);
        EXPECT_EQ(a.text, apple);
        EXPECT_EQ(reading.statuses[1], stop_at == 1 ? TARVEK_STOPPED : TARVEK_OK);
    }
}

// ---- NULL keys ----

// A NULL key of no bytes is the empty key; of one byte or more, a NULL
// pointer that is refused.
TEST(ApiEdgeQuery, ANullKeyOfNoBytesIsTheEmptyKey) {
    for (unsigned match = 0; match < 4; ++match) {
        SCOPED_TRACE(match);
        char empty_reason[64] = "x", null_reason[64] = "x";
        int empty = tarvek_query_fault("", 0, match, empty_reason, sizeof empty_reason);
        EXPECT_EQ(tarvek_query_fault(nullptr, 0, match, null_reason, sizeof null_reason), empty);
        EXPECT_STREQ(null_reason, empty_reason);
        EXPECT_EQ(empty, (match & TARVEK_MATCH_PREFIX) != 0 ? TARVEK_OK : TARVEK_NOT_FOUND);
        EXPECT_EQ(tarvek_query_fault(nullptr, 0, match, nullptr, 0), empty);
        EXPECT_EQ(tarvek_query_fault(nullptr, 1, match, null_reason, sizeof null_reason),
                  TARVEK_E_ARGUMENT);
    }
    char reason[64];
    EXPECT_EQ(tarvek_query_fault(nullptr, 0, TARVEK_MATCH_EXACT, reason, sizeof reason),
              TARVEK_NOT_FOUND);
    EXPECT_STREQ(reason, "it is empty");
}

struct Answers {
    std::vector<std::pair<std::size_t, std::string>> seen; // query, key or "-" for none
};

int collect_answer(void* context, std::size_t query, const tarvek_record* record) {
    static_cast<Answers*>(context)->seen.emplace_back(query, record != nullptr ? record->key : "-");
    return 0;
}

TEST_F(ApiEdgeTest, NullKeysOfFindManyAreEmptyOnlyWithNoBytes) {
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    const char* keys[] = {"plum", nullptr, "apple"};
    std::size_t lengths[] = {4, 0, 5};
    using Seen = std::vector<std::pair<std::size_t, std::string>>;
    {
        // The empty key matches no key exactly.
        Answers answers;
        EXPECT_EQ(tarvek_find_many(h.index, keys, lengths, 3, TARVEK_MATCH_EXACT, collect_answer,
                                   &answers),
                  TARVEK_NOT_FOUND);
        EXPECT_EQ(answers.seen, (Seen{{0, "plum"}, {1, "-"}, {2, "apple"}}));
        EXPECT_STREQ(tarvek_message(h.index), "");
    }
    {
        // As a prefix it begins every key.
        ASSERT_EQ(tarvek_rewind(h.index), TARVEK_OK);
        Answers answers;
        EXPECT_EQ(tarvek_find_many(h.index, keys, lengths, 3, TARVEK_MATCH_PREFIX, collect_answer,
                                   &answers),
                  TARVEK_OK);
        Seen expected{{0, "plum"}};
        for (const std::string& key : sample.keys)
            expected.emplace_back(1, key);
        expected.emplace_back(2, "apple");
        EXPECT_EQ(answers.seen, expected);
    }
    // A NULL key of some bytes is refused before anything is answered.
    lengths[1] = 3;
    ASSERT_EQ(tarvek_rewind(h.index), TARVEK_OK);
    Answers answers;
    EXPECT_EQ(
        tarvek_find_many(h.index, keys, lengths, 3, TARVEK_MATCH_EXACT, collect_answer, &answers),
        TARVEK_E_ARGUMENT);
    EXPECT_TRUE(answers.seen.empty());
    EXPECT_STRNE(tarvek_message(h.index), "");
}

// ---- tarvek_find_next after tarvek_find failed ----

TEST_F(ApiEdgeTest, FindNextAfterAFindThatFoundNothingFindsNothing) {
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    tarvek_record r;
    struct Case {
        const char* first; // a search that finds a record, or nullptr
        std::string query;
        unsigned match;
    };
    const std::vector<Case> cases = {
        {nullptr, "zzz", TARVEK_MATCH_EXACT},
        {nullptr, "APPLE", TARVEK_MATCH_EXACT},
        {nullptr, " apple", TARVEK_MATCH_EXACT}, // no key can match it
        {nullptr, "", TARVEK_MATCH_EXACT},
        {"p", "zzz", TARVEK_MATCH_PREFIX},   // after a search with more to find
        {"p", "pearl", TARVEK_MATCH_PREFIX}, // the same first byte
        {"p", " pear", TARVEK_MATCH_PREFIX}, // one that no key can match
        {"p", "", TARVEK_MATCH_EXACT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        if (c.first != nullptr) {
            ASSERT_EQ(tarvek_find(h.index, c.first, 1, TARVEK_MATCH_PREFIX, &r), TARVEK_OK);
            EXPECT_STREQ(r.key, "plum");
        }
        EXPECT_EQ(tarvek_find(h.index, c.query.data(), c.query.size(), c.match, &r),
                  TARVEK_NOT_FOUND);
        EXPECT_EQ(tarvek_find_next(h.index, &r), TARVEK_NOT_FOUND);
        EXPECT_EQ(tarvek_find_next(h.index, &r), TARVEK_NOT_FOUND);
        EXPECT_STREQ(tarvek_message(h.index), "");
        // A new search starts again at the first record.
        ASSERT_EQ(tarvek_find(h.index, "quince", 6, TARVEK_MATCH_EXACT, &r), TARVEK_OK);
    }
}

TEST_F(ApiEdgeTest, FindNextAfterAFindThatFailedFailsAlike) {
    // The second record breaks the format: a search for a key after it fails.
    write_file(ndx, "\x02" + record(2, 7, "apple") + record(2, 20, "a  b") + record(2, 20, "pear"));
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    tarvek_record r;
    ASSERT_EQ(tarvek_find(h.index, "pear", 4, TARVEK_MATCH_EXACT, &r), TARVEK_E_FORMAT);
    const std::string message = tarvek_message(h.index);
    EXPECT_NE(message.find("byte 13: record 2"), std::string::npos) << message;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(tarvek_find_next(h.index, &r), TARVEK_E_FORMAT);
        EXPECT_EQ(tarvek_message(h.index), message);
    }
    // The record before the fault is still found, and the search goes no
    // further than the fault.
    ASSERT_EQ(tarvek_find(h.index, "apple", 5, TARVEK_MATCH_EXACT, &r), TARVEK_OK);
    EXPECT_EQ(tarvek_find_next(h.index, &r), TARVEK_E_FORMAT);
    EXPECT_EQ(tarvek_message(h.index), message);
}

// A search whose index cannot be read again from its start: the search
// goes on with that error, as every read of the index does, not as though
// no search had been asked for.
TEST_F(ApiEdgeTest, FindNextAfterAFindThatCouldNotStartFailsAlike) {
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    tarvek_record r;
    ASSERT_EQ(tarvek_find(h.index, "apple", 5, TARVEK_MATCH_EXACT, &r), TARVEK_OK);
    ASSERT_EQ(truncate(ndx.c_str(), 0), 0); // the index emptied under the handle
    ASSERT_EQ(tarvek_find(h.index, "pear", 4, TARVEK_MATCH_EXACT, &r), TARVEK_E_FORMAT);
    const std::string message = tarvek_message(h.index);
    EXPECT_EQ(message, ndx + ": byte 0: the index is empty");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(tarvek_find_next(h.index, &r), TARVEK_E_FORMAT);
        EXPECT_EQ(tarvek_message(h.index), message);
    }
    EXPECT_EQ(tarvek_next(h.index, &r), TARVEK_E_FORMAT);
    EXPECT_EQ(tarvek_message(h.index), message);
}

// ---- tarvek_check ----

TEST_F(ApiEdgeTest, ACheckOnAHandleWithoutNamesIsRefused) {
    struct Case {
        const char* name;
        const char* data;
        const char* index;
    };
    const Case cases[] = {
        {"no names", nullptr, nullptr},
        {"no data name", nullptr, ndx.c_str()},
        {"no index name", data.c_str(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvek_index* index = nullptr;
        EXPECT_EQ(tarvek_open(&index, c.data, c.index, 0, 0), TARVEK_E_ARGUMENT);
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(tarvek_check(index), TARVEK_E_ARGUMENT);
        EXPECT_STREQ(tarvek_message(index), "the handle names no files");
        EXPECT_STREQ(tarvek_error_file(index), "");
        EXPECT_STREQ(tarvek_difference(index), "");
        tarvek_close(index);
    }
}

// ---- a build whose new index cannot take the old one's place ----

// Before the step that renames the temporary file, a folder takes the
// index's name: the rename fails, and the failure names the index.
TEST(ApiEdgeBuild, ARenameThatFailsNamesTheIndex) {
    ScratchDir d;
    const std::string data = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
    write_file(data, sample.data);
    struct Steps {
        std::string ndx;
        std::string temp;    // the temporary file, once there is one
        bool folder = false; // made in its way
    } steps{ndx, "", false};
    auto hold = [](void* context) {
        auto& s = *static_cast<Steps*>(context);
        if (!s.temp.empty() && !s.folder)
            s.folder = mkdir(s.ndx.c_str(), 0700) == 0;
    };
    auto release = [](void* context, const char* temp_name) {
        if (temp_name != nullptr)
            static_cast<Steps*>(context)->temp = temp_name;
    };
    tarvek_temp_hooks hooks{hold, release, &steps};
    std::vector<std::string> messages;
    auto message = [](void* context, int kind, const char* text, std::size_t length) {
        if (kind == TARVEK_MESSAGE_ERROR)
            static_cast<std::vector<std::string>*>(context)->emplace_back(text, length);
    };
    char error[512] = "x";
    tarvek_build_options options{};
    options.message = message;
    options.context = &messages;
    options.temp = &hooks;
    options.error = error;
    options.error_size = sizeof error;
    EXPECT_EQ(tarvek_build_with(data.c_str(), ndx.c_str(), &options), TARVEK_E_WRITE);
    ASSERT_TRUE(steps.folder) << "the hooks were not called before the rename";
    EXPECT_EQ(std::string(error), ndx + ": " + std::strerror(EISDIR));
    EXPECT_EQ(messages, (std::vector<std::string>{"\n---Error replacing \"" + ndx + "\"\n"}));
    // The temporary file is gone, the folder is as it was.
    EXPECT_FALSE(name_exists(steps.temp)) << steps.temp;
    EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"BOOK.DAT", "BOOK.NDX"}));
    EXPECT_TRUE(names_in(ndx).empty());
    // Through tarvek_build, the same status.
    ASSERT_EQ(rmdir(ndx.c_str()), 0);
    steps = Steps{ndx, "", false};
    EXPECT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, &hooks),
              TARVEK_E_WRITE);
    EXPECT_TRUE(steps.folder);
}

// ---- tarvek_verify ----

// A record whose position in the index holds another record counts no
// later records of its key there: it holds where a key line of its key
// waits for the data line at its offset, as a record made by hand does.
TEST(ApiEdgeVerify, ARecordWhosePositionHoldsAnotherKey) {
    ScratchDir d;
    const std::string data = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
    // Records: b, a, c at the offset of "X"; a at the offset of "Y".
    write_file(data, ":b\n:a\n:c\nX\n:a\nY\n");
    ASSERT_EQ(build(data, ndx), TARVEK_OK);
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    std::vector<tarvek_record> records(4);
    std::vector<std::string> keys;
    for (tarvek_record& r : records) {
        ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
        keys.emplace_back(r.key);
    }
    ASSERT_EQ(keys, (std::vector<std::string>{"b", "a", "c", "a"}));
    struct Case {
        const char* name;
        std::size_t like;   // the record whose number and offset it has
        const char* key;    // its key
        long long position; // -1: that of the record `like`
        int status;
    };
    const long long first = records[0].position, second = records[1].position,
                    third = records[2].position, last = records[3].position;
    const Case cases[] = {
        {"as read", 1, "a", -1, TARVEK_OK},
        {"a at the place of b", 1, "a", first, TARVEK_OK},
        {"a at the place of c", 1, "a", third, TARVEK_OK},
        {"c at the place of b", 2, "c", first, TARVEK_OK},
        {"b at the place of a", 0, "b", second, TARVEK_OK},
        {"a at the place of a record of another offset", 1, "a", last, TARVEK_OK},
        {"a at a place past the index", 1, "a", last + 1000, TARVEK_OK},
        {"a at the offset of Y at the place of b", 3, "a", first, TARVEK_OK},
        {"b at the offset of Y at the place of a", 3, "b", second, TARVEK_E_STALE},
        {"d, no key of the data, at the place of a", 1, "d", second, TARVEK_E_STALE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvek_record r = records[c.like];
        r.key = c.key;
        r.key_length = std::strlen(c.key);
        if (c.position >= 0)
            r.position = c.position;
        EXPECT_EQ(tarvek_verify(h.index, &r), c.status) << tarvek_message(h.index);
    }
}

// ---- case-blind searches over many blocks of the index ----

// The index's scan takes many records at a time where its blocks are whole:
// the capitals of a case-blind search are found in each of them.
TEST(ApiEdgeFind, ACaseBlindSearchFindsCapitalsInEveryBlock) {
    ScratchDir d;
    const std::string data = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
    const std::vector<std::string> keys = {"Kq", "kq", "KQ", "Kz", "fk", "KQ K", "kQ", "Kiwi"};
    std::string text;
    std::vector<std::string> all;
    for (int i = 0; i < 200; ++i) {
        const std::string& key = keys[static_cast<std::size_t>(i) % keys.size()];
        text += ":" + key + "\nline " + std::to_string(i) + "\n";
        all.push_back(key);
    }
    write_file(data, text);
    ASSERT_EQ(build(data, ndx), TARVEK_OK);
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    struct Search {
        std::string query;
        unsigned match;
    };
    const Search searches[] = {
        {"k", TARVEK_MATCH_IGNORE_CASE | TARVEK_MATCH_PREFIX},
        {"K", TARVEK_MATCH_IGNORE_CASE | TARVEK_MATCH_PREFIX},
        {"kq", TARVEK_MATCH_IGNORE_CASE},
        {"Kq k", TARVEK_MATCH_IGNORE_CASE},
        {"kI", TARVEK_MATCH_IGNORE_CASE | TARVEK_MATCH_PREFIX},
        {"K", TARVEK_MATCH_PREFIX},
    };
    for (const Search& s : searches) {
        SCOPED_TRACE(s.query + " " + std::to_string(s.match));
        std::vector<std::string> expected;
        for (const std::string& key : all) {
            bool prefix = (s.match & TARVEK_MATCH_PREFIX) != 0;
            if (prefix ? key.size() < s.query.size() : key.size() != s.query.size())
                continue;
            bool same = true;
            for (std::size_t i = 0; i < s.query.size(); ++i)
                same = same && ((s.match & TARVEK_MATCH_IGNORE_CASE) != 0
                                    ? std::tolower(key[i]) == std::tolower(s.query[i])
                                    : key[i] == s.query[i]);
            if (same)
                expected.push_back(key);
        }
        std::vector<std::string> found;
        tarvek_record r;
        for (int status = tarvek_find(h.index, s.query.data(), s.query.size(), s.match, &r);
             status == TARVEK_OK; status = tarvek_find_next(h.index, &r))
            found.emplace_back(r.key);
        EXPECT_EQ(found, expected);
        EXPECT_GT(found.size(), 20u);
    }
}

} // namespace
