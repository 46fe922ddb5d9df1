// The library as a program that uses it sees it: through tarvek/tarvek.h
// alone.
#include "tarvek/tarvek.h"

#include "test_files.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A record as the tests compare it.
struct Rec {
    std::string key;
    long long offset;
    bool operator==(const Rec& o) const { return key == o.key && offset == o.offset; }
};

void PrintTo(const Rec& r, std::ostream* os) {
    *os << "\"" << r.key << "\" at " << r.offset;
}

// The sample data file: where each key points and the entry it reads.
struct Book {
    std::string data;
    std::vector<Rec> records;
    std::vector<std::string> entries; // of each record
    long long lines = 0;
};

Book make_book() {
    struct Entry {
        std::vector<std::string> key_lines;
        std::vector<std::string> lines; // ": ..." lines are ignored
        std::string text;               // what reading the entry gives
    };
    const std::string long_line(600, 'L');
    const std::vector<Entry> entries = {
        {{":apple", ":pome fruit  a remark"},
         {"An apple.", "", "Round and red."},
         "An apple.\n\nRound and red.\n"},
        {{":pear"}, {"A pear.", ": an ignored line", long_line}, "A pear.\n" + long_line + "\n"},
        {{":Apple"}, {"A capital apple."}, "A capital apple.\n"},
        {{":plum", ":cherry"}, {"Stone fruit, \x01 and \xE9."}, "Stone fruit, \x01 and \xE9.\n"},
    };
    Book book;
    book.data = "A preface line\r\n: a remark\r\n";
    book.lines = 2;
    for (const Entry& e : entries) {
        for (const std::string& k : e.key_lines) {
            book.data += k + "\r\n";
            std::string key = k.substr(1, k.find("  ") == std::string::npos ? std::string::npos
                                                                            : k.find("  ") - 1);
            book.records.push_back({key, 0});
            book.entries.push_back(e.text);
        }
        for (std::size_t i = book.records.size() - e.key_lines.size(); i < book.records.size(); ++i)
            book.records[i].offset = static_cast<long long>(book.data.size());
        for (const std::string& line : e.lines)
            book.data += line + "\r\n";
        book.lines += static_cast<long long>(e.key_lines.size() + e.lines.size());
    }
    book.lines += 2; // the long line is read in three pieces
    // The last entry's line has no line end; a Ctrl-Z ends the file.
    book.data += ":quince\r\n";
    book.records.push_back({"quince", static_cast<long long>(book.data.size())});
    book.entries.emplace_back("Quince.\n");
    book.data += "Quince.\x1A";
    book.lines += 2;
    return book;
}

const Book book = make_book();

// The handle, closed when the value goes.
struct Handle {
    tarvek_index* index = nullptr;
    int status = 0;
    Handle(const std::string& data, const std::string& ndx, int line_size = 0, unsigned flags = 0) {
        status = tarvek_open(&index, data.c_str(), ndx.c_str(), line_size, flags);
    }
    ~Handle() { tarvek_close(index); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Every record from the handle's place on; `status` gets what ended them.
std::vector<Rec> records(tarvek_index* index, int& status) {
    std::vector<Rec> found;
    tarvek_record r;
    while ((status = tarvek_next(index, &r)) == TARVEK_OK) {
        EXPECT_EQ(std::strlen(r.key), r.key_length);
        found.push_back({r.key, r.data_offset});
    }
    return found;
}

int append_text(void* context, const char* text, std::size_t length) {
    static_cast<std::string*>(context)->append(text, length);
    return 0;
}

// The text of the entry of `r`; `status` gets the outcome.
std::string entry_text(tarvek_index* index, const tarvek_record& r, int& status,
                       unsigned flags = 0) {
    std::string text;
    status = tarvek_entry(index, &r, flags, append_text, &text);
    return text;
}

struct Message {
    int kind;
    std::string text;
};

void collect_message(void* context, int kind, const char* text, std::size_t length) {
    static_cast<std::vector<Message>*>(context)->push_back({kind, std::string(text, length)});
}

// A scratch folder holding the sample and its index.
struct ApiTest : ::testing::Test {
    ScratchDir dir;
    std::string data = dir.file("BOOK.DAT");
    std::string ndx = dir.file("BOOK.NDX");
    void SetUp() override {
        write_file(data, book.data);
        ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
                  TARVEK_OK);
    }
};

TEST(Api, VersionIsTheProjectVersion) {
    EXPECT_STREQ(tarvek_version(), TARVEK_TEST_VERSION);
}

TEST(Api, EveryStatusHasItsOwnText) {
    const int statuses[] = {TARVEK_OK,          TARVEK_END,      TARVEK_NOT_FOUND,
                            TARVEK_DIFFERENT,   TARVEK_STOPPED,  TARVEK_TRUNCATED,
                            TARVEK_E_ARGUMENT,  TARVEK_E_NOMEM,  TARVEK_E_OPEN,
                            TARVEK_E_NOT_FILE,  TARVEK_E_READ,   TARVEK_E_WRITE,
                            TARVEK_E_TOO_LARGE, TARVEK_E_FORMAT, TARVEK_E_STALE};
    std::vector<std::string> texts;
    for (int status : statuses) {
        std::string text = tarvek_status_text(status);
        EXPECT_NE(text, tarvek_status_text(12345)) << status;
        for (const std::string& seen : texts)
            EXPECT_NE(text, seen) << status;
        texts.push_back(text);
    }
    EXPECT_STREQ(tarvek_status_text(TARVEK_E_NOMEM), "out of memory");
}

// ---- tarvek_build ----

TEST(ApiBuild, RunsOfEveryOutcome) {
    struct Case {
        const char* name;
        std::function<void(const ScratchDir&)> setup;
        const char* data; // in the scratch folder
        const char* ndx;
        int line_size;
        int status;
        std::vector<Message> messages; // after the banner
        bool index_made;
        long long lines, keys, entries;
    };
    const std::string summary =
        std::to_string(book.lines) + " lines read. 7 keys written for " + "5 entries.\n";
    auto sample = [](const ScratchDir& d) { write_file(d.file("BOOK.DAT"), book.data); };
    const std::vector<Case> cases = {
        {"the sample",
         sample,
         "BOOK.DAT",
         "BOOK.NDX",
         0,
         TARVEK_OK,
         {{TARVEK_MESSAGE_SUMMARY, summary}},
         true,
         book.lines,
         7,
         5},
        {"a key without data",
         [](const ScratchDir& d) { write_file(d.file("BOOK.DAT"), "text\n:lonely\n"); },
         "BOOK.DAT",
         "BOOK.NDX",
         0,
         TARVEK_OK,
         {{TARVEK_MESSAGE_WARNING, "TARVEK: Key \"lonely\" has no data and has been ignored.\n"},
          {TARVEK_MESSAGE_SUMMARY, "2 lines read. 0 keys written for 0 entries.\n"}},
         true,
         2,
         0,
         0},
        {"no data file",
         [](const ScratchDir&) {},
         "BOOK.DAT",
         "BOOK.NDX",
         0,
         TARVEK_E_OPEN,
         {{TARVEK_MESSAGE_ERROR, "\n---File \"@/BOOK.DAT\" not found\n"}},
         false,
         0,
         0,
         0},
        {"no folder for the index",
         sample,
         "BOOK.DAT",
         "none/BOOK.NDX",
         0,
         TARVEK_E_OPEN,
         {{TARVEK_MESSAGE_ERROR, "\n---Error opening \"@/none/BOOK.NDX\" for output\n"}},
         false,
         0,
         0,
         0},
        {"a folder as data file",
         [](const ScratchDir& d) { mkdir(d.file("D").c_str(), 0700); },
         "D",
         "BOOK.NDX",
         0,
         TARVEK_E_NOT_FILE,
         {{TARVEK_MESSAGE_ERROR, "\n---Error reading \"@/D\"\n"}},
         false,
         0,
         0,
         0},
        {"a data file of 2 GiB",
         [](const ScratchDir& d) {
             write_file(d.file("BOOK.DAT"), "");
             ASSERT_EQ(truncate(d.file("BOOK.DAT").c_str(), 2147483648LL), 0);
         },
         "BOOK.DAT",
         "BOOK.NDX",
         0,
         TARVEK_E_TOO_LARGE,
         {{TARVEK_MESSAGE_ERROR, "\n---File \"@/BOOK.DAT\" is too large to index\n"}},
         false,
         0,
         0,
         0},
        {"line size below 0",
         sample,
         "BOOK.DAT",
         "BOOK.NDX",
         -1,
         TARVEK_E_ARGUMENT,
         {},
         false,
         -1,
         -1,
         -1},
        {"line size above the largest",
         sample,
         "BOOK.DAT",
         "BOOK.NDX",
         TARVEK_MAX_LINE_SIZE + 1,
         TARVEK_E_ARGUMENT,
         {},
         false,
         -1,
         -1,
         -1},
        {"the largest line size",
         sample,
         "BOOK.DAT",
         "BOOK.NDX",
         TARVEK_MAX_LINE_SIZE,
         TARVEK_OK,
         {{TARVEK_MESSAGE_SUMMARY,
           std::to_string(book.lines - 2) + " lines read. 7 keys written for 5 entries.\n"}},
         true,
         book.lines - 2,
         7,
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        c.setup(d);
        std::string data = d.file(c.data), ndx = d.file(c.ndx);
        std::vector<Message> messages;
        tarvek_counts counts{-1, -1, -1};
        EXPECT_EQ(tarvek_build(data.c_str(), ndx.c_str(), c.line_size, collect_message, &messages,
                               &counts, nullptr),
                  c.status);
        EXPECT_EQ(file_exists(ndx), c.index_made);
        EXPECT_EQ(counts.lines_read, c.lines);
        EXPECT_EQ(counts.keys_written, c.keys);
        EXPECT_EQ(counts.entries_written, c.entries);
        if (c.status == TARVEK_E_ARGUMENT) {
            EXPECT_TRUE(messages.empty());
            continue;
        }
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0].kind, TARVEK_MESSAGE_BANNER);
        EXPECT_EQ(messages[0].text, "\nIndexing " + data + "->" + ndx + "\n");
        ASSERT_EQ(messages.size(), c.messages.size() + 1);
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            std::string text = c.messages[i].text;
            std::size_t at = text.find('@');
            if (at != std::string::npos)
                text.replace(at, 1, d.path);
            EXPECT_EQ(messages[i + 1].kind, c.messages[i].kind) << i;
            EXPECT_EQ(messages[i + 1].text, text) << i;
        }
    }
}

TEST(ApiBuild, NeedsNoCallbackNorCounts) {
    ScratchDir d;
    write_file(d.file("BOOK.DAT"), book.data);
    EXPECT_EQ(tarvek_build(d.file("BOOK.DAT").c_str(), d.file("BOOK.NDX").c_str(), 0, nullptr,
                           nullptr, nullptr, nullptr),
              TARVEK_OK);
    EXPECT_EQ(
        tarvek_build(nullptr, d.file("BOOK.NDX").c_str(), 0, nullptr, nullptr, nullptr, nullptr),
        TARVEK_E_ARGUMENT);
    EXPECT_EQ(
        tarvek_build(d.file("BOOK.DAT").c_str(), nullptr, 0, nullptr, nullptr, nullptr, nullptr),
        TARVEK_E_ARGUMENT);
}

TEST(ApiBuild, AFailedRunKeepsTheIndexThatWasThere) {
    ScratchDir d;
    std::string ndx = d.file("BOOK.NDX");
    write_file(ndx, "old index");
    EXPECT_EQ(tarvek_build(d.file("BOOK.DAT").c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr,
                           nullptr),
              TARVEK_E_OPEN);
    EXPECT_EQ(read_file(ndx), "old index");
}

// The hooks hear of the temporary file while it exists, and of its end.
TEST(ApiBuild, TheTemporaryFileIsToldToTheHooks) {
    struct Told {
        int holds = 0;
        std::vector<std::string> names; // "" for none
        std::vector<bool> existed;
    };
    auto hold = [](void* context) { ++static_cast<Told*>(context)->holds; };
    auto release = [](void* context, const char* temp_name) {
        auto& told = *static_cast<Told*>(context);
        told.names.emplace_back(temp_name != nullptr ? temp_name : "");
        told.existed.push_back(temp_name != nullptr && file_exists(temp_name));
    };
    struct Case {
        const char* name;
        bool data;
        int status;
    };
    const Case cases[] = {{"a run that succeeds", true, TARVEK_OK},
                          {"a run whose data file is missing", false, TARVEK_E_OPEN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        if (c.data)
            write_file(d.file("BOOK.DAT"), book.data);
        Told told;
        tarvek_temp_hooks hooks{hold, release, &told};
        EXPECT_EQ(tarvek_build(d.file("BOOK.DAT").c_str(), d.file("BOOK.NDX").c_str(), 0, nullptr,
                               nullptr, nullptr, &hooks),
                  c.status);
        EXPECT_EQ(static_cast<std::size_t>(told.holds), told.names.size());
        if (!c.data) {
            EXPECT_TRUE(told.names.empty()); // no temporary file was made
            continue;
        }
        ASSERT_GE(told.names.size(), 2u);
        EXPECT_EQ(told.names.front().compare(0, d.path.size() + 1, d.path + "/"), 0)
            << told.names.front();
        EXPECT_TRUE(told.existed.front());
        EXPECT_EQ(told.names.back(), "");
        EXPECT_FALSE(file_exists(told.names.front()));
        EXPECT_TRUE(file_exists(d.file("BOOK.NDX")));
    }
}

// A write refused part way (a file-size limit) is a write error, in a child
// process so that the limit binds nothing else.
TEST(ApiBuild, AnIndexThatCannotBeWrittenIsAWriteError) {
    ScratchDir d;
    std::string data;
    for (int i = 0; i < 20000; ++i)
        data += ":key" + std::to_string(i) + "\ntext\n";
    write_file(d.file("BOOK.DAT"), data);
    std::string data_name = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        int status =
            tarvek_build(data_name.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr);
        _exit(status == TARVEK_E_WRITE ? 0 : 1);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    EXPECT_FALSE(file_exists(ndx));
}

// ---- tarvek_open ----

TEST(ApiOpen, OpensOrSaysWhichFileAndWhy) {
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
    auto with_index = [](const std::string& bytes) {
        return [bytes](const ScratchDir& d) {
            write_file(d.file("BOOK.DAT"), book.data);
            write_file(d.file("BOOK.NDX"), bytes);
        };
    };
    const std::string good = std::string(1, '\x02') + record(2, 0, "a");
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
        {"a folder as index",
         [](const ScratchDir& d) {
             write_file(d.file("BOOK.DAT"), book.data);
             mkdir(d.file("BOOK.NDX").c_str(), 0700);
         },
         0, 0, TARVEK_E_READ, "BOOK.NDX", std::strerror(EISDIR)},
        {"line size below 0", with_index(good), -5, 0, TARVEK_E_ARGUMENT, "",
         "invalid line size -5"},
        {"line size above the largest", with_index(good), 32768, 0, TARVEK_E_ARGUMENT, "",
         "invalid line size 32768"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        c.setup(d);
        Handle h(d.file("BOOK.DAT"), d.file("BOOK.NDX"), c.line_size, c.flags);
        EXPECT_EQ(h.status, c.status);
        ASSERT_NE(h.index, nullptr);
        std::string file = *c.file != '\0' ? d.file(c.file) : "";
        EXPECT_EQ(tarvek_error_file(h.index), file);
        EXPECT_EQ(tarvek_error_cause(h.index), c.cause);
        EXPECT_EQ(tarvek_message(h.index), file.empty() ? c.cause : file + ": " + c.cause);
    }
}

TEST(ApiOpen, NullArgumentsAreRefused) {
    tarvek_index* index = nullptr;
    EXPECT_EQ(tarvek_open(nullptr, "A.DAT", "A.NDX", 0, 0), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_open(&index, nullptr, "A.NDX", 0, 0), TARVEK_E_ARGUMENT);
    tarvek_close(index);
    EXPECT_EQ(tarvek_open(&index, "A.DAT", nullptr, 0, 0), TARVEK_E_ARGUMENT);
    tarvek_close(index);
    tarvek_close(nullptr);
    EXPECT_STREQ(tarvek_message(nullptr), "");
}

TEST_F(ApiTest, AHandleThatDidNotOpenRefusesWork) {
    ScratchDir d;
    Handle h(d.file("X.DAT"), d.file("X.NDX"));
    ASSERT_EQ(h.status, TARVEK_E_OPEN);
    tarvek_record r;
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
    const Case cases[] = {{2000, 1000, 1}, {1000, 2000, 0}, {1000, 1000, 0}};
    for (const Case& c : cases) {
        struct timespec data_times[2] = {{c.data_time, 0}, {c.data_time, 0}};
        struct timespec index_times[2] = {{c.index_time, 0}, {c.index_time, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, data.c_str(), data_times, 0), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, ndx.c_str(), index_times, 0), 0);
        Handle h(data, ndx);
        EXPECT_EQ(tarvek_data_is_newer(h.index), c.newer) << c.data_time << " " << c.index_time;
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
        EXPECT_EQ((Rec{std::string(r.key, r.key_length), r.data_offset}), book.records[i]);
        if (r.data_offset != entry_offset) {
            previous = entry_offset;
            entry_offset = r.data_offset;
        }
        EXPECT_EQ(r.previous_offset, previous) << r.key;
        EXPECT_EQ(r.key[r.key_length], '\0');
        position += 2 + static_cast<long long>(r.key_length) + 1;
    }
    EXPECT_EQ(tarvek_next(h.index, &r), TARVEK_END);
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
    const std::string w2(1, '\x02');
    const std::string data = "0123456789";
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
        ASSERT_EQ(h.status, TARVEK_OK);
        int status;
        EXPECT_EQ(records(h.index, status), c.good);
        EXPECT_EQ(status, c.status);
        if (!c.cause.empty() || c.status == TARVEK_END) {
            EXPECT_EQ(tarvek_error_cause(h.index), c.cause);
        }
        if (c.status == TARVEK_END)
            continue;
        EXPECT_EQ(tarvek_error_file(h.index), d.file("BOOK.NDX"));
        // The error stays, and so does it after a rewind.
        tarvek_record r;
        EXPECT_EQ(tarvek_next(h.index, &r), c.status);
        ASSERT_EQ(tarvek_rewind(h.index), TARVEK_OK);
        EXPECT_EQ(records(h.index, status), c.good);
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(ApiTest, TheKeyStaysUntilTheNextRead) {
    Handle h(data, ndx);
    tarvek_record first, second;
    ASSERT_EQ(tarvek_next(h.index, &first), TARVEK_OK);
    std::string kept = first.key;
    EXPECT_EQ(kept, "apple");
    ASSERT_EQ(tarvek_next(h.index, &second), TARVEK_OK);
    EXPECT_STREQ(second.key, "pome fruit");
}

// ---- tarvek_find ----

TEST_F(ApiTest, FindsTheRecordsOfAKey) {
    struct Case {
        std::string query;
        unsigned match;
        std::vector<std::string> keys;
    };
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
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.query + "\" " + std::to_string(c.match));
        std::vector<std::string> keys;
        tarvek_record r;
        int status = tarvek_find(h.index, c.query.data(), c.query.size(), c.match, &r);
        for (; status == TARVEK_OK; status = tarvek_find_next(h.index, &r))
            keys.emplace_back(r.key, r.key_length);
        EXPECT_EQ(status, TARVEK_NOT_FOUND);
        EXPECT_EQ(keys, c.keys);
        // Once the search is over, it stays over.
        EXPECT_EQ(tarvek_find_next(h.index, &r), TARVEK_NOT_FOUND);
    }
}

TEST(ApiFind, AFaultyIndexIsAnErrorNotAMiss) {
    ScratchDir d;
    write_file(d.file("BOOK.DAT"), "0123456789");
    write_file(d.file("BOOK.NDX"), "\x02" + record(2, 1, "a") + "\x05");
    Handle h(d.file("BOOK.DAT"), d.file("BOOK.NDX"));
    tarvek_record r;
    EXPECT_EQ(tarvek_find(h.index, "a", 1, 0, &r), TARVEK_OK);
    EXPECT_EQ(tarvek_find_next(h.index, &r), TARVEK_E_FORMAT);
    EXPECT_EQ(tarvek_find_next(h.index, &r), TARVEK_E_FORMAT);
    // A new search starts again at the first record.
    EXPECT_EQ(tarvek_find(h.index, "a", 1, 0, &r), TARVEK_OK);
    EXPECT_EQ(tarvek_find(h.index, "b", 1, 0, &r), TARVEK_E_FORMAT);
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
        {"a b c", exact, TARVEK_NOT_FOUND, "it holds a third word"},
        {"a b ", prefix | fold, TARVEK_NOT_FOUND, "it holds a third word"},
        {"pl\xC3\xA4", exact, TARVEK_NOT_FOUND, "byte 0xC3 is not a visible character"},
        {"a\tb", prefix, TARVEK_NOT_FOUND, "byte 0x09 is not a visible character"},
        {std::string(32766, 'k'), exact, TARVEK_OK, ""},
        {std::string(32767, 'k'), exact, TARVEK_NOT_FOUND, "it is longer than 32766 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.query.substr(0, 20) + "\" " + std::to_string(c.match));
        char reason[64];
        EXPECT_EQ(
            tarvek_query_fault(c.query.data(), c.query.size(), c.match, reason, sizeof reason),
            c.status);
        EXPECT_EQ(std::string(reason), c.reason);
        EXPECT_EQ(tarvek_query_fault(c.query.data(), c.query.size(), c.match, nullptr, 0),
                  c.status);
    }
    char small[5] = "####";
    EXPECT_EQ(tarvek_query_fault("", 0, 0, small, sizeof small), TARVEK_NOT_FOUND);
    EXPECT_STREQ(small, "it i");
    EXPECT_EQ(tarvek_query_fault("a", 1, 0, nullptr, 4), TARVEK_E_ARGUMENT);
}

// What tarvek_find_many hands out, one line per call: the query's number and
// the record's key and offset, or "none".
struct Answers {
    std::vector<std::string> lines;
    std::size_t stop_after = 0; // calls; 0 for never
    tarvek_index* index = nullptr;
    bool read_entries = false;
    std::string entries;
};

int take_answer(void* context, std::size_t query, const tarvek_record* r) {
    auto& a = *static_cast<Answers*>(context);
    a.lines.push_back(std::to_string(query) + " " +
                      (r != nullptr ? std::string(r->key) + " " + std::to_string(r->data_offset)
                                    : std::string("none")));
    if (r != nullptr && a.read_entries &&
        tarvek_entry(a.index, r, TARVEK_KEY_LINE, append_text, &a.entries) != TARVEK_OK)
        return 1;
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
    auto at = [](const std::string& key) {
        for (const Rec& r : book.records)
            if (r.key == key)
                return key + " " + std::to_string(r.offset);
        return key + " ?";
    };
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
        EXPECT_EQ(answers.entries,
                  ":pome fruit\n" + book.entries[1] + ":quince\n" + book.entries.back());
    }
    {
        Handle h(data, ndx);
        Answers answers;
        answers.stop_after = 2;
        EXPECT_EQ(tarvek_find_many(h.index, keys, lengths, 3, 0, take_answer, &answers),
                  TARVEK_STOPPED);
        EXPECT_EQ(answers.lines.size(), 2u);
    }
    // The records handed out are those of the index, places and all.
    Handle h(data, ndx);
    tarvek_record expected;
    ASSERT_EQ(tarvek_find(h.index, "quince", 6, 0, &expected), TARVEK_OK);
    std::int64_t number = expected.number, position = expected.position,
                 previous = expected.previous_offset;
    ASSERT_EQ(tarvek_rewind(h.index), TARVEK_OK);
    struct Seen {
        std::int64_t number = 0, position = 0, previous = 0;
    } seen;
    auto take = [](void* context, std::size_t, const tarvek_record* r) {
        auto& s = *static_cast<Seen*>(context);
        s.number = r->number;
        s.position = r->position;
        s.previous = r->previous_offset;
        return 0;
    };
    EXPECT_EQ(tarvek_find_many(h.index, keys + 2, lengths + 2, 1, 0, take, &seen), TARVEK_OK);
    EXPECT_EQ(seen.number, number);
    EXPECT_EQ(seen.position, position);
    EXPECT_EQ(seen.previous, previous);
}

TEST(ApiFindMany, AFaultyIndexAnswersNothing) {
    ScratchDir d;
    write_file(d.file("BOOK.DAT"), ":a\none\n");
    write_file(d.file("BOOK.NDX"), "\x02" + record(2, 3, "a") + "\x05");
    Handle h(d.file("BOOK.DAT"), d.file("BOOK.NDX"));
    const char* keys[] = {"a"};
    const std::size_t lengths[] = {1};
    Answers answers;
    EXPECT_EQ(tarvek_find_many(h.index, keys, lengths, 1, 0, take_answer, &answers),
              TARVEK_E_FORMAT);
    EXPECT_TRUE(answers.lines.empty());
    EXPECT_EQ(tarvek_error_cause(h.index), std::string("byte 5: record cut short in its offset"));
    EXPECT_EQ(tarvek_find_many(h.index, keys, nullptr, 1, 0, take_answer, &answers),
              TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_find_many(h.index, keys, lengths, 1, 0, nullptr, nullptr), TARVEK_E_ARGUMENT);
}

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
                              ": the index is stale; rebuild it with tarvek");
            }
        }
    }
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

// ---- tarvek_check ----

TEST(ApiCheck, CurrentOrTheFirstDifference) {
    struct Case {
        const char* name;
        std::string data_now; // the data file when checked
        int line_size;
        int status;
        std::string difference;
    };
    const std::string built = ":a\none\n:b\ntwo\n";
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
         "record 1: found \"a\" at 3, expected \"a\" at 2"},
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
        EXPECT_EQ(tarvek_check(h.index), c.status);
        EXPECT_EQ(tarvek_difference(h.index), c.difference);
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
        EXPECT_EQ(tarvek_error_cause(h.index),
                  std::string("byte 13: record 2 has a space at the start or end of its key, or a "
                              "second one"));
    }
    ASSERT_EQ(std::remove(data.c_str()), 0);
    Handle h(data, ndx, 0, TARVEK_DATA_OPTIONAL);
    EXPECT_EQ(tarvek_check(h.index), TARVEK_E_OPEN);
    EXPECT_EQ(tarvek_error_file(h.index), data);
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
            ASSERT_EQ(truncate(d.file("BOOK.DAT").c_str(), 2147483648LL), 0);
        }
        Handle h(d.file("BOOK.DAT"), d.file("BOOK.NDX"));
        EXPECT_EQ(h.status, c.open_status);
        EXPECT_EQ(tarvek_check(h.index), c.check_status);
        EXPECT_EQ(tarvek_error_file(h.index), d.file(c.file));
    }
}

// ---- handles in threads ----

// Handles share nothing: threads that each read their own see their own
// records and entries.
TEST_F(ApiTest, HandlesOfSeparateThreadsShareNothing) {
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                tarvek_index* index = nullptr;
                if (tarvek_open(&index, data.c_str(), ndx.c_str(), 0, 0) != TARVEK_OK) {
                    ++failures[t];
                    tarvek_close(index);
                    continue;
                }
                tarvek_record r;
                for (std::size_t i = 0; tarvek_next(index, &r) == TARVEK_OK; ++i) {
                    std::string text;
                    if (i >= book.records.size() || r.key != book.records[i].key ||
                        tarvek_entry(index, &r, 0, append_text, &text) != TARVEK_OK ||
                        text != book.entries[i])
                        ++failures[t];
                }
                tarvek_close(index);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---- the example program ----

TEST(ApiExample, LooksKeysUpAndBuildsTheIndexWhenNeeded) {
    if (testing_windows_build())
        GTEST_SKIP() << "the example is built for this system only";
    ScratchDir d;
    write_file(d.file("BOOK.DAT"), book.data);
    Result first = run_program(TARVEK_LOOKUP_EXAMPLE, d, {"BOOK.DAT", "BOOK.NDX", "apple"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, book.entries[0]);
    EXPECT_TRUE(file_exists(d.file("BOOK.NDX")));

    Result some = run_program(TARVEK_LOOKUP_EXAMPLE, d, {"BOOK.DAT", "BOOK.NDX", "pear", "fig"});
    EXPECT_EQ(some.status, 1);
    EXPECT_EQ(some.out, book.entries[2]);
    EXPECT_EQ(some.err, "lookup: fig: not found\n");

    // A changed data file is indexed again before the lookup.
    write_file(d.file("BOOK.DAT"), "new first line\n" + book.data);
    Result again = run_program(TARVEK_LOOKUP_EXAMPLE, d, {"BOOK.DAT", "BOOK.NDX", "quince"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "Quince.\n");

    Result missing = run_program(TARVEK_LOOKUP_EXAMPLE, d, {"NONE.DAT", "NONE.NDX", "apple"});
    EXPECT_EQ(missing.status, 2);
}

} // namespace

// ---- tarvek_list ----

namespace {

int refuse_text(void*, const char*, size_t) {
    return 1;
}

} // namespace

TEST(ApiList, ListsTheRecordsAsTheirLinesAndStopsWhereTheIndexFails) {
    // Offsets with LFs among their bytes, a two-word key, keys of 63 and 64
    // bytes (past one mask), and enough records to fill several pieces.
    std::string ndx = "\x03", expected;
    for (int i = 0; i < 9000; ++i) {
        long long offset = 10 + 257LL * i;
        std::string key = i % 5 == 0 ? "two words" + std::to_string(i)
                          : i == 7   ? std::string(63, 'k')
                          : i == 8   ? std::string(64, 'q')
                                     : "key" + std::to_string(i);
        ndx += record(3, offset, key);
        expected += std::to_string(offset) + "\t" + key + "\n";
    }
    ScratchDir d;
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
    write_file(d.file("BAD.NDX"), ndx + record(3, 5, "bad\x01key"));
    Handle h(d.file("BAD.DAT"), d.file("BAD.NDX"), 0, TARVEK_DATA_OPTIONAL);
    std::string listed;
    EXPECT_EQ(tarvek_list(h.index, append_text, &listed), TARVEK_E_FORMAT);
    EXPECT_EQ(listed, expected);
    std::string message = tarvek_message(h.index);
    EXPECT_NE(message.find("byte " + std::to_string(ndx.size() + 3 + 3)), std::string::npos)
        << message;
}

// ---- entries of many matches, read in one sweep ----

namespace {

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

} // namespace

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
