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
#include <sched.h>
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
    // Byte offset in the data file of the line where the key's entry begins, which is the line
    // after its last key line. In the sample the first entry starts at 59, so "apple" and "pome
    // fruit" both carry 59.
    long long offset;
    // Compares both fields, so a test that compares whole vectors notices a right key with a wrong
    // place as well as records out of order. EXPECT_EQ on std::vector<Rec> needs this operator.
    bool operator==(const Rec& o) const { return key == o.key && offset == o.offset; }
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the same
// namespace as Rec. Without it a failed comparison prints the raw bytes of the struct instead of a
// key and its offset.
void PrintTo(const Rec& r, std::ostream* os) {
    *os << "\"" << r.key << "\" at " << r.offset;
}

// The sample data file: where each key points and the entry it reads.
struct Book {
    // The bytes as they go to disk, 807 of them, with CR LF line ends and a Ctrl-Z as the last
    // byte. Tests also compare a file with this string to show that a refused run left the data
    // alone.
    std::string data;
    // In index order, which is the order of the key lines in the data and not an alphabetical one:
    // apple, pome fruit, pear, Apple, plum, cherry, quince. The expected lists of the search tests
    // depend on it.
    std::vector<Rec> records;
    // Runs parallel to `records`: entries[i] is the text that records[i] reads. An entry under two
    // key lines therefore stands here twice, as entries[0] and entries[1] do, and five entries
    // give seven strings.
    std::vector<std::string> entries; // of each record
    // Lines as a build with the default line size counts them, with each piece of a long line
    // counted as one. That makes 20 for the sample; a line size that reads the long line whole
    // counts two fewer.
    long long lines = 0;
};

// Builds the file's text and the expected answers side by side, so that the offsets come from the
// size of the text so far and not from typed numbers. The order of the steps matters: first the
// key lines of an entry, then the offset of their records, then the data lines. Text added out of
// that order would shift the offsets against the file.
Book make_book() {
    struct Entry {
        std::vector<std::string> key_lines;
        std::vector<std::string> lines; // ": ..." lines are ignored
        std::string text;               // what reading the entry gives
    };
    // 600 bytes need three pieces of at most 255 bytes: 255, 255 and 90. The expected entry holds
    // the line unbroken, so it is right only if the pieces are joined without line feeds between
    // them.
    const std::string long_line(600, 'L');
    // The blank line of the first entry stays in its text, while the line that begins with a colon
    // and a space drops out of the second. "apple" and "Apple" differ in case alone, which the
    // search tests use to tell exact matching from matching without regard to case.
    const std::vector<Entry> entries = {
        {{":apple", ":pome fruit  a remark"},
         {"An apple.", "", "Round and red."},
         "An apple.\n\nRound and red.\n"},
        {{":pear"}, {"A pear.", ": an ignored line", long_line}, "A pear.\n" + long_line + "\n"},
        {{":Apple"}, {"A capital apple."}, "A capital apple.\n"},
        {{":plum", ":cherry"}, {"Stone fruit, \x01 and \xE9."}, "Stone fruit, \x01 and \xE9.\n"},
    };
    Book book;
    // These 28 bytes come before the first key line, so the first offset is not 0. With 8 bytes
    // for ":apple" and 23 for ":pome fruit  a remark", line ends included, the first entry starts
    // at 28 + 8 + 23 = 59.
    book.data = "A preface line\r\n: a remark\r\n";
    book.lines = 2;
    for (const Entry& e : entries) {
        for (const std::string& k : e.key_lines) {
            book.data += k + "\r\n";
            // Two spaces end the key and begin a remark. In ":pome fruit  a remark" they are found
            // at 11, so 11 - 1 = 10 bytes from position 1 give "pome fruit". Without two spaces
            // npos takes the rest of the line after the colon.
            std::string key = k.substr(1, k.find("  ") == std::string::npos ? std::string::npos
                                                                            : k.find("  ") - 1);
            // The 0 holds the place until the last key line of this entry is in the text and the
            // loop below can tell where the data begins.
            book.records.push_back({key, 0});
            book.entries.push_back(e.text);
        }
        // Key lines that follow one another share the entry after them, so the last
        // key_lines.size() records get the same offset: "plum" and "cherry" both get 767. This
        // must run before the data lines are added, because data.size() is the offset only at this
        // point.
        for (std::size_t i = book.records.size() - e.key_lines.size(); i < book.records.size(); ++i)
            book.records[i].offset = static_cast<long long>(book.data.size());
        for (const std::string& line : e.lines)
            book.data += line + "\r\n";
        // Blank and ignored lines count as read too, although an ignored line is missing from the
        // entry's text. The four entries add 5, 4, 2 and 3 lines.
        book.lines += static_cast<long long>(e.key_lines.size() + e.lines.size());
    }
    book.lines += 2; // the long line is read in three pieces
    // The last entry's line has no line end; a Ctrl-Z ends the file.
    book.data += ":quince\r\n";
    // Taken after the key line has been added, as in the loop above, which gives 799.
    book.records.push_back({"quince", static_cast<long long>(book.data.size())});
    // The expected text ends in a line feed although the file has none there and the Ctrl-Z
    // follows "Quince." directly: reading an entry closes its last line and leaves the Ctrl-Z out.
    book.entries.emplace_back("Quince.\n");
    book.data += "Quince.\x1A";
    // One key line and the unended data line. The count is now 2 + 14 + 2 + 2 = 20.
    book.lines += 2;
    return book;
}

// Built before main runs and constant afterwards, so that tests and their threads can read it
// without a lock. Tests that need other data change a copy or the file on disk.
const Book book = make_book();

// The handle, closed when the value goes.
struct Handle {
    // Stays null if tarvek_open sets no handle. The destructor passes it on all the same, which
    // relies on tarvek_close accepting null, as NullArgumentsAreRefused also does.
    tarvek_index* index = nullptr;
    // What tarvek_open returned. A failed open still leaves a handle that carries the reason, so a
    // test has to look at this status and cannot judge by whether `index` is null.
    int status = 0;
    // Line size 0 asks for the library's default, and without flags a missing data file is an
    // error. Nothing is checked here, so a test that needs an open handle has to assert `status`
    // before it goes on.
    Handle(const std::string& data, const std::string& ndx, int line_size = 0, unsigned flags = 0) {
        status = tarvek_open(&index, data.c_str(), ndx.c_str(), line_size, flags);
    }
    ~Handle() { tarvek_close(index); }
    // A copy would hold the same tarvek_index, and the two destructors would close it twice.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Every record from the handle's place on; `status` gets what ended them.
std::vector<Rec> records(tarvek_index* index, int& status) {
    std::vector<Rec> found;
    tarvek_record r;
    // The status is stored before it is compared, so after the loop it still tells a normal end,
    // TARVEK_END, from a fault such as TARVEK_E_FORMAT. Callers have to check it, since the
    // records before a fault are returned either way.
    while ((status = tarvek_next(index, &r)) == TARVEK_OK) {
        // The two lengths agree only if the key ends in a NUL and has none inside.
        EXPECT_EQ(std::strlen(r.key), r.key_length);
        // The key becomes a std::string at once, because the pointer in `r` is good only until the
        // next read from the handle.
        found.push_back({r.key, r.data_offset});
    }
    return found;
}

// Appending lets a caller gather several entries in one string by passing the same context again.
// The return value 0 asks for more; another value would end the calling function with
// TARVEK_STOPPED.
int append_text(void* context, const char* text, std::size_t length) {
    static_cast<std::string*>(context)->append(text, length);
    return 0;
}

// The text of the entry of `r`; `status` gets the outcome.
std::string entry_text(tarvek_index* index, const tarvek_record& r, int& status,
                       unsigned flags = 0) {
    std::string text;
    // The gathered text is returned whatever the status is, so a test has to compare both. For a
    // stale record, for example, the tests expect an empty text together with TARVEK_E_STALE.
    status = tarvek_entry(index, &r, flags, append_text, &text);
    return text;
}

struct Message {
    int kind;
    std::string text;
};

// Copies the text by its length, so nothing depends on the pointer after the call. The vector
// keeps the order in which the build sent its messages, which RunsOfEveryOutcome compares position
// by position.
void collect_message(void* context, int kind, const char* text, std::size_t length) {
    static_cast<std::vector<Message>*>(context)->push_back({kind, std::string(text, length)});
}

// A scratch folder holding the sample and its index.
struct ApiTest : ::testing::Test {
    // Members are initialised in the order of declaration, so `dir` must stay in front of the two
    // names made from it. GoogleTest creates a new fixture for each test, and a test may therefore
    // remove or overwrite these files without disturbing another.
    ScratchDir dir;
    std::string data = dir.file("BOOK.DAT");
    std::string ndx = dir.file("BOOK.NDX");
    // A failed assertion here keeps GoogleTest from running the test's body, so the tests of this
    // fixture can take a data file and its current index for granted.
    void SetUp() override {
        write_file(data, book.data);
        ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
                  TARVEK_OK);
    }
};

TEST(Api, VersionIsTheProjectVersion) {
    EXPECT_STREQ(tarvek_version(), TARVEK_TEST_VERSION);
}

TEST(Api, TheHeaderNamesTheProjectVersion) {
    // The three numbers of the header, joined with dots, must equal the string that the compiled
    // library returns. A difference would mean that the header and the library do not belong
    // together.
    const std::string header = std::to_string(TARVEK_VERSION_MAJOR) + "." +
                               std::to_string(TARVEK_VERSION_MINOR) + "." +
                               std::to_string(TARVEK_VERSION_PATCH);
    EXPECT_EQ(header, TARVEK_TEST_VERSION);
    EXPECT_EQ(header, tarvek_version());
}

// ---- tarvek_file_names ----

TEST(ApiFileNames, TheExtensionsAtTheFirstDot) {
    struct Case {
        const char* infile;
        const char* outfile;
        // Room of each of the two output buffers, the NUL included. The longer name decides:
        // "LONGER.NDX" has 10 bytes, so 11 is enough and 10 is not, even though "BOOK.DAT" would
        // fit.
        std::size_t size;
        int status;
        // The names expected, or two empty strings after a refusal. Both buffers are emptied then,
        // including the one whose name would have fitted, so a caller cannot go on with half a
        // result.
        const char* data;
        const char* index;
    };
    // The cut is made at the first dot of the whole path and not of its last part. "./BOOK"
    // therefore loses everything and gives ".DAT", and "data.v2/BOOK" gives "data.DAT". A caller
    // with dots in folder names has to reckon with that.
    const Case cases[] = {
        {"BOOK", nullptr, 64, TARVEK_OK, "BOOK.DAT", "BOOK.NDX"},
        {"book.dat", nullptr, 64, TARVEK_OK, "book.DAT", "book.NDX"},
        {"book.dat", "OUT", 64, TARVEK_OK, "book.DAT", "OUT.NDX"},
        {"book.ndx.old", "out.x.y", 64, TARVEK_OK, "book.DAT", "out.NDX"},
        {"./BOOK", nullptr, 64, TARVEK_OK, ".DAT", ".NDX"},
        {"data.v2/BOOK", nullptr, 64, TARVEK_OK, "data.DAT", "data.NDX"},
        {"", nullptr, 64, TARVEK_OK, ".DAT", ".NDX"},
        // Exactly the room of the longer name and its NUL, and a byte less.
        {"BOOK", "LONGER", 11, TARVEK_OK, "BOOK.DAT", "LONGER.NDX"},
        {"BOOK", "LONGER", 10, TARVEK_E_ARGUMENT, "", ""},
        {"LONGER", "BOOK", 10, TARVEK_E_ARGUMENT, "", ""},
        {"BOOK", nullptr, 9, TARVEK_OK, "BOOK.DAT", "BOOK.NDX"},
        {"BOOK", nullptr, 8, TARVEK_E_ARGUMENT, "", ""},
        {"BOOK", nullptr, 1, TARVEK_E_ARGUMENT, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.infile) + " " + (c.outfile ? c.outfile : "NULL") + " " +
                     std::to_string(c.size));
        // Filled with 'x' so that a buffer left untouched by a refused call cannot pass for an
        // empty string. The vectors have exactly the size that is told to the library, which lets
        // a memory checker see a byte written past it.
        std::vector<char> data(c.size, 'x'), index(c.size, 'x');
        EXPECT_EQ(tarvek_file_names(c.infile, c.outfile, data.data(), index.data(), c.size),
                  c.status);
        EXPECT_STREQ(data.data(), c.data);
        EXPECT_STREQ(index.data(), c.index);
    }
    char data[16], index[16];
    // With a size of 0 there is no room even for an empty string, so the status is all that can be
    // checked here.
    EXPECT_EQ(tarvek_file_names("BOOK", nullptr, data, index, 0), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_file_names(nullptr, "OUT", data, index, 16), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_file_names("BOOK", nullptr, nullptr, index, 16), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_file_names("BOOK", nullptr, data, nullptr, 16), TARVEK_E_ARGUMENT);
    // The data name may take the place of the infile.
    char name[16] = "book.txt";
    // One array is both input and output. The library must not clear it or write over the stem
    // before it has made both names, or the index name would not come out as "book.NDX".
    EXPECT_EQ(tarvek_file_names(name, nullptr, name, index, 16), TARVEK_OK);
    EXPECT_STREQ(name, "book.DAT");
    EXPECT_STREQ(index, "book.NDX");
}

TEST(Api, EveryStatusHasItsOwnText) {
    // A new status code has to be added to this list by hand; the test cannot notice one that is
    // left out.
    const int statuses[] = {TARVEK_OK,          TARVEK_END,      TARVEK_NOT_FOUND,
                            TARVEK_DIFFERENT,   TARVEK_STOPPED,  TARVEK_TRUNCATED,
                            TARVEK_E_ARGUMENT,  TARVEK_E_NOMEM,  TARVEK_E_OPEN,
                            TARVEK_E_NOT_FILE,  TARVEK_E_READ,   TARVEK_E_WRITE,
                            TARVEK_E_TOO_LARGE, TARVEK_E_FORMAT, TARVEK_E_STALE};
    std::vector<std::string> texts;
    for (int status : statuses) {
        std::string text = tarvek_status_text(status);
        // 12345 is not a status, so its text is the fallback for unknown codes. A status that
        // gives the same text has none of its own.
        EXPECT_NE(text, tarvek_status_text(12345)) << status;
        for (const std::string& seen : texts)
            EXPECT_NE(text, seen) << status;
        // Added after the comparison, so a text is compared with those before it and not with
        // itself. Over the whole loop each pair of statuses meets once.
        texts.push_back(text);
    }
    EXPECT_STREQ(tarvek_status_text(TARVEK_E_NOMEM), "out of memory");
}

// ---- tarvek_build ----

TEST(ApiBuild, RunsOfEveryOutcome) {
    struct Case {
        const char* name;
        // Runs in a fresh folder before the build. An ASSERT inside such a lambda leaves the
        // lambda alone, so after a failed setup the case still goes on to the build and may report
        // further failures.
        std::function<void(const ScratchDir&)> setup;
        const char* data; // in the scratch folder
        const char* ndx;
        int line_size;
        int status;
        // A "@" stands for the scratch folder, whose path is known only at run time. The loop
        // replaces the first one in a text and no others.
        std::vector<Message> messages; // after the banner
        bool index_made;
        // The counts are set to -1 before the call. An expected -1 therefore means that a refused
        // call left them untouched, while 0 means that a run which failed later wrote zeros.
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
             // Extends the empty file to 2^31 bytes, one more than the largest signed 32-bit
             // number. On a file system with sparse files this needs next to no disk space.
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
        // Covers both directions: a failed or refused run leaves no index behind, while a run that
        // warned about a key without data still makes one, even if no key is left to write.
        EXPECT_EQ(file_exists(ndx), c.index_made);
        EXPECT_EQ(counts.lines_read, c.lines);
        EXPECT_EQ(counts.keys_written, c.keys);
        EXPECT_EQ(counts.entries_written, c.entries);
        // A refused argument is told by the status alone. Not even the banner goes out, so there
        // are no messages to compare.
        if (c.status == TARVEK_E_ARGUMENT) {
            EXPECT_TRUE(messages.empty());
            continue;
        }
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0].kind, TARVEK_MESSAGE_BANNER);
        EXPECT_EQ(messages[0].text, "\nIndexing " + data + "->" + ndx + "\n");
        // The banner comes first and was checked on its own, so the expected list is one shorter
        // and its item i belongs to message i + 1. The assertion guards the indexing in the loop.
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

// ---- tarvek_build_with ----

// What a run told its caller, in order: "key:" for a key without data,
// "message:" for a message.
struct Told {
    // Both callbacks write into one list, which makes their order visible: the key is handed out
    // before the warning about it.
    std::vector<std::string> events;
};

// Banner and summary are dropped, so a run without warnings or errors leaves no event at all and
// the first case can expect an empty list.
void tell_message(void* context, int kind, const char* text, std::size_t length) {
    if (kind != TARVEK_MESSAGE_BANNER && kind != TARVEK_MESSAGE_SUMMARY)
        static_cast<Told*>(context)->events.push_back("message:" + std::string(text, length));
}

// Gets the bare key, without the words of the warning and without a remark: the line ":also  lost"
// is expected to give "key:also".
void tell_key(void* context, const char* key, std::size_t length) {
    static_cast<Told*>(context)->events.push_back("key:" + std::string(key, length));
}

TEST(ApiBuildWith, SaysWhyARunFailedAndHandsOutKeysWithoutData) {
    struct Case {
        const char* name;
        std::function<void(const ScratchDir&)> setup;
        const char* data; // in the scratch folder
        const char* ndx;
        int line_size;
        int status;
        // The full text of the error buffer: the file, a colon and the reason. It is empty after a
        // success, warnings or not, and has no file in front when the line size is refused.
        std::string error; // "@" for the scratch folder
        std::vector<std::string> events;
    };
    auto sample = [](const ScratchDir& d) { write_file(d.file("BOOK.DAT"), book.data); };
    const std::vector<Case> cases = {
        {"the sample", sample, "BOOK.DAT", "BOOK.NDX", 0, TARVEK_OK, "", {}},
        {"keys without data",
         [](const ScratchDir& d) {
             // The second line has a byte outside ASCII right after its colon. It counts neither
             // as a key line nor as data: it brings no event of its own, and "lost" before it is
             // still without data. The other keys have no data line either.
             write_file(d.file("BOOK.DAT"), ":lost\r\n:\xC5ngstr\xF6m\n:a\n:also  lost\n");
         },
         "BOOK.DAT",
         "BOOK.NDX",
         0,
         TARVEK_OK,
         "",
         {"key:lost", "message:TARVEK: Key \"lost\" has no data and has been ignored.\n", "key:a",
          "message:TARVEK: Key \"a\" has no data and has been ignored.\n", "key:also",
          "message:TARVEK: Key \"also\" has no data and has been ignored.\n"}},
        {"no data file",
         [](const ScratchDir&) {},
         "NOPE.DAT",
         "NOPE.NDX",
         0,
         TARVEK_E_OPEN,
         "@/NOPE.DAT: No such file or directory",
         {"message:\n---File \"@/NOPE.DAT\" not found\n"}},
        {"no folder for the index",
         sample,
         "BOOK.DAT",
         "none/BOOK.NDX",
         0,
         TARVEK_E_OPEN,
         "@/none/BOOK.NDX: No such file or directory",
         {"message:\n---Error opening \"@/none/BOOK.NDX\" for output\n"}},
        {"an index name that leads to the data file",
         [](const ScratchDir& d) {
             write_file(d.file("BOOK.DAT"), book.data);
             // The target is relative and so is resolved inside the scratch folder. Opening
             // BOOK.NDX for output would follow the link and empty BOOK.DAT, which is why the run
             // has to be refused before it writes.
             ASSERT_EQ(symlink("BOOK.DAT", d.file("BOOK.NDX").c_str()), 0);
         },
         "BOOK.DAT",
         "BOOK.NDX",
         0,
         TARVEK_E_OPEN,
         "@/BOOK.NDX: leads to the data file itself, which writing the index would destroy",
         {"message:\n---Error opening \"@/BOOK.NDX\" for output\n"}},
        {"a folder as data file",
         [](const ScratchDir& d) { mkdir(d.file("D").c_str(), 0700); },
         "D",
         "BOOK.NDX",
         0,
         TARVEK_E_NOT_FILE,
         "@/D: is not a regular file",
         {"message:\n---Error reading \"@/D\"\n"}},
        {"a data file of 2 GiB",
         [](const ScratchDir& d) {
             write_file(d.file("BOOK.DAT"), "");
             ASSERT_EQ(truncate(d.file("BOOK.DAT").c_str(), 2147483648LL), 0);
         },
         "BOOK.DAT",
         "BOOK.NDX",
         0,
         TARVEK_E_TOO_LARGE,
         "@/BOOK.DAT: is too large to index",
         {"message:\n---File \"@/BOOK.DAT\" is too large to index\n"}},
        {"a line size below 0",
         sample,
         "BOOK.DAT",
         "BOOK.NDX",
         -1,
         TARVEK_E_ARGUMENT,
         "invalid line size -1",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        c.setup(d);
        std::string data = d.file(c.data), ndx = d.file(c.ndx);
        Told told;
        char error[256];
        // Filled with 'x' so that a buffer the library never touched cannot be taken for an empty
        // reason after a successful run.
        std::memset(error, 'x', sizeof error);
        tarvek_counts counts{-1, -1, -1};
        // The braces zero the members that are not set below, such as `threads` and `temp`. That
        // zeros mean the defaults is tested in OptionsOfZerosOrNoneAreTheDefaults.
        tarvek_build_options options{};
        options.line_size = c.line_size;
        options.message = tell_message;
        options.key_without_data = tell_key;
        options.context = &told;
        options.counts = &counts;
        options.error = error;
        options.error_size = sizeof error;
        EXPECT_EQ(tarvek_build_with(data.c_str(), ndx.c_str(), &options), c.status);
        // Puts the folder's path in place of the first "@". replace returns a reference to the
        // by-value parameter, but the lambda returns a std::string by value, so the result is a
        // copy and does not dangle.
        auto in_scratch = [&](std::string text) {
            std::size_t at = text.find('@');
            return at == std::string::npos ? text : text.replace(at, 1, d.path);
        };
        EXPECT_EQ(error, in_scratch(c.error));
        std::vector<std::string> events;
        for (const std::string& e : c.events)
            events.push_back(in_scratch(e));
        EXPECT_EQ(told.events, events);
        struct stat link_status;
        // lstat looks at the link itself, which singles out the case where the index name is a
        // symbolic link to the data file. That name exists although the run failed, so the bytes
        // of the data file are compared instead of asking whether an index was made.
        if (lstat(ndx.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode))
            EXPECT_EQ(read_file(data), book.data) << "the data file is untouched";
        else
            EXPECT_EQ(file_exists(ndx), c.status == TARVEK_OK);
        if (c.status == TARVEK_OK) {
            EXPECT_GT(counts.lines_read, 0);
        }
    }
}

TEST(ApiBuildWith, OptionsOfZerosOrNoneAreTheDefaults) {
    ScratchDir d;
    const std::string data = d.file("BOOK.DAT");
    write_file(data, book.data);
    ASSERT_EQ(tarvek_build(data.c_str(), d.file("OLD.NDX").c_str(), 0, nullptr, nullptr, nullptr,
                           nullptr),
              TARVEK_OK);
    // The index that tarvek_build writes is the reference. The runs below must give the same bytes
    // with any of the thread counts, so the result may not depend on how the work is divided.
    const std::string expected = read_file(d.file("OLD.NDX"));
    struct Case {
        const char* name;
        bool given;
        unsigned threads;
    };
    const Case cases[] = {{"no options", false, 0},
                          {"zeros", true, 0},
                          {"one thread", true, 1},
                          {"four threads", true, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvek_build_options options{};
        options.threads = c.threads;
        // The same name in each round, so from the second one on the run replaces an index that is
        // already there.
        const std::string ndx = d.file("NEW.NDX");
        EXPECT_EQ(tarvek_build_with(data.c_str(), ndx.c_str(), c.given ? &options : nullptr),
                  TARVEK_OK);
        EXPECT_EQ(read_file(ndx), expected);
    }
    // The reason is cut to the buffer; a buffer of its size without one is refused.
    char error[12];
    tarvek_build_options options{};
    options.error = error;
    options.error_size = sizeof error;
    EXPECT_EQ(tarvek_build_with(nullptr, "X.NDX", &options), TARVEK_E_ARGUMENT);
    // The buffer has 12 bytes, 11 characters and the NUL, so the reason "a NULL pointer" stops
    // after "a NULL poin". A cut reason is still ended properly.
    EXPECT_STREQ(error, "a NULL poin");
    // error_size still says 12 while the pointer is now null. Such a pair is refused before any
    // file is made, as the check for X.NDX shows.
    options.error = nullptr;
    EXPECT_EQ(tarvek_build_with(data.c_str(), d.file("X.NDX").c_str(), &options),
              TARVEK_E_ARGUMENT);
    EXPECT_FALSE(file_exists(d.file("X.NDX")));
}

// The initialiser names every member, so that no compiler warns of one left
// out, and gives each its default.
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
#endif
TEST(ApiBuildWith, TheInitialiserGivesTheDefaults) {
    tarvek_build_options options = TARVEK_BUILD_OPTIONS_INIT;
    EXPECT_EQ(options.line_size, 0);
    EXPECT_EQ(options.threads, 0u);
    EXPECT_EQ(options.message, nullptr);
    EXPECT_EQ(options.key_without_data, nullptr);
    EXPECT_EQ(options.context, nullptr);
    EXPECT_EQ(options.counts, nullptr);
    EXPECT_EQ(options.temp, nullptr);
    EXPECT_EQ(options.error, nullptr);
    EXPECT_EQ(options.error_size, 0u);
    ScratchDir d;
    write_file(d.file("BOOK.DAT"), book.data);
    EXPECT_EQ(tarvek_build_with(d.file("BOOK.DAT").c_str(), d.file("BOOK.NDX").c_str(), &options),
              TARVEK_OK);
    EXPECT_TRUE(file_exists(d.file("BOOK.NDX")));
}
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The callback, its context, the counts and the hooks may be null, and the first call leaves out
// all of them together. The two file names may not, and each is tried alone.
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
    // No BOOK.DAT is written in this folder, so the run fails on its input. The old bytes survive
    // only if the library does not touch the index name before it knows that the data can be read.
    write_file(ndx, "old index");
    EXPECT_EQ(tarvek_build(d.file("BOOK.DAT").c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr,
                           nullptr),
              TARVEK_E_OPEN);
    EXPECT_EQ(read_file(ndx), "old index");
}

// An index name that is the data file, or leads to it, is refused before
// anything is written.
TEST(ApiBuild, AnIndexThatIsTheDataFileIsRefused) {
    struct Case {
        const char* name;
        const char* index; // made a link to BOOK.DAT where it is not BOOK.DAT
        // Has the signature of the POSIX functions symlink and link, so these stand in the table
        // directly. Both take the existing file first and the new name second. Null means that no
        // link is needed because the index name is BOOK.DAT itself.
        int (*make)(const char* data, const char* index);
    };
    const Case cases[] = {
        {"the same name", "BOOK.DAT", nullptr},
        {"a symbolic link", "BOOK.NDX", symlink},
        {"a hard link", "BOOK.NDX", link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        std::string data = d.file("BOOK.DAT"), index = d.file(c.index);
        write_file(data, book.data);
        if (c.make != nullptr) {
            ASSERT_EQ(c.make(data.c_str(), index.c_str()), 0);
        }
        // Taken after the link is made, so that the comparison at the end shows what the build
        // alone left in the folder, for instance a temporary file.
        std::vector<std::string> before = names_in(d.path);
        std::string messages;
        auto collect = [](void* context, int kind, const char* text, std::size_t length) {
            // Keeps errors alone. The banner is sent too and would otherwise stand in front of the
            // text that is compared below.
            if (kind == TARVEK_MESSAGE_ERROR)
                static_cast<std::string*>(context)->append(text, length);
        };
        // Comparing names would catch just the first case. A hard link is an ordinary file under a
        // second name and no link to follow; its device and inode numbers are what tell that it is
        // the data file.
        EXPECT_EQ(
            tarvek_build(data.c_str(), index.c_str(), 0, collect, &messages, nullptr, nullptr),
            TARVEK_E_OPEN);
        EXPECT_EQ(messages, "\n---Error opening \"" + index + "\" for output\n");
        EXPECT_EQ(read_file(data), book.data);
        EXPECT_EQ(names_in(d.path), before);
    }
}

// The hooks hear of the temporary file while it exists, and of its end.
TEST(ApiBuild, TheTemporaryFileIsToldToTheHooks) {
    struct Told {
        // Counts the calls of `hold`. Each needs its release, so in the end this must equal the
        // number of names recorded.
        int holds = 0;
        std::vector<std::string> names; // "" for none
        // Asked inside the release hook, because the temporary file is gone by the time the run
        // has returned and could no longer be looked for.
        std::vector<bool> existed;
    };
    // Lambdas without captures convert to the plain function pointers that the hooks need, so
    // their state has to travel through `context`.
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
        // At least two releases: the first names the temporary file while it exists, the last
        // gives a null name to say that none is left. The assertion comes first because front and
        // back of an empty vector must not be used.
        ASSERT_GE(told.names.size(), 2u);
        // The name must begin with the scratch folder and a slash, so the temporary file lies
        // beside the index and not in a folder shared by the whole system.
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
    // 20000 keys make the index much larger than the limit below: a record takes at least two
    // offset bytes, a key of 4 to 8 bytes and a line feed, which comes to more than 140000 bytes.
    for (int i = 0; i < 20000; ++i)
        data += ":key" + std::to_string(i) + "\ntext\n";
    write_file(d.file("BOOK.DAT"), data);
    std::string data_name = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ ends a process that writes past its file-size limit. When it is
        // ignored, the write fails with EFBIG instead, and the library gets the chance to report
        // it.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        int status =
            tarvek_build(data_name.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr);
        // _exit and not exit: the child is a copy of the test process and must not run its exit
        // handlers, flush its copied output buffers or go on with the remaining tests. The exit
        // status is its one answer to the parent.
        _exit(status == TARVEK_E_WRITE ? 0 : 1);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    // WIFEXITED comes first, because WEXITSTATUS means nothing for a child that a signal ended.
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    EXPECT_FALSE(file_exists(ndx));
}

// The reason of a failed write comes from the thread that wrote: the one
// that writes behind, or, on one processor, the caller's.
TEST(ApiBuildWith, AnIndexThatCannotBeWrittenSaysWhy) {
    ScratchDir d;
    std::string data;
    for (int i = 0; i < 20000; ++i)
        data += ":key" + std::to_string(i) + "\ntext\n";
    write_file(d.file("BOOK.DAT"), data);
    std::string data_name = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
    // The system's own words for the error that a write past RLIMIT_FSIZE gives. Taking them from
    // strerror keeps the test independent of their wording.
    const std::string expected = ndx + ": " + std::strerror(EFBIG);
    for (bool one_processor : {false, true}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (one_processor) {
                // Binds the child to processor 0 before the library runs, which brings about the
                // case where the caller's thread does the writing. Since it happens in the child,
                // the parent and its other child keep their processors.
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(0, &one);
                sched_setaffinity(0, sizeof one, &one);
            }
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            char error[512];
            tarvek_build_options options{};
            options.error = error;
            options.error_size = sizeof error;
            int status = tarvek_build_with(data_name.c_str(), ndx.c_str(), &options);
            // Compares the whole reason. errno is kept per thread, so a reason formed in another
            // thread than the one whose write failed would carry the wrong text even though the
            // status is right.
            if (status != TARVEK_E_WRITE || error != expected) {
                // The parent sees an exit code and nothing else, so the status and text that were
                // really given have to be printed here.
                std::fprintf(stderr, "status %d, \"%s\"\n", status, error);
                _exit(1);
            }
            _exit(0);
        }
        int raw = 0;
        ASSERT_EQ(waitpid(child, &raw, 0), child);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << one_processor;
        EXPECT_FALSE(file_exists(ndx));
    }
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
    // Returns a setup that writes the sample and the given bytes as its index. The bytes are
    // captured by value because the returned lambda outlives the call that made it.
    auto with_index = [](const std::string& bytes) {
        return [bytes](const ScratchDir& d) {
            write_file(d.file("BOOK.DAT"), book.data);
            write_file(d.file("BOOK.NDX"), bytes);
        };
    };
    // A width byte of 2 and one record for the key "a" at 0. The sample has no such key, yet the
    // open is expected to succeed: records are not compared with the data at this stage.
    const std::string good = std::string(1, '\x02') + record(2, 0, "a");
    const std::string missing = std::strerror(ENOENT);
    // With both files missing the data file is named, so it is tried first; if the data is
    // optional, the index is named. A folder is refused in either place but with different
    // reasons: "is not a regular file" for the data file and the system's text for EISDIR for the
    // index.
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
             write_file(d.file("BOOK.DAT"), book.data);
             // Opening a named pipe for reading normally waits for a writer, and there is none. If
             // this case hangs instead of failing, the library has begun to wait on the open.
             mkfifo(d.file("BOOK.NDX").c_str(), 0600);
         },
         0, 0, TARVEK_E_NOT_FILE, "BOOK.NDX", "is not a regular file"},
        {"a named pipe as index, the data optional",
         [](const ScratchDir& d) { mkfifo(d.file("BOOK.NDX").c_str(), 0600); }, 0,
         TARVEK_DATA_OPTIONAL, TARVEK_E_NOT_FILE, "BOOK.NDX", "is not a regular file"},
        {"a folder as index",
         [](const ScratchDir& d) {
             write_file(d.file("BOOK.DAT"), book.data);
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
        ScratchDir d;
        c.setup(d);
        // Declared after `d` and so destroyed before it: the handle is closed while its folder
        // still exists.
        Handle h(d.file("BOOK.DAT"), d.file("BOOK.NDX"), c.line_size, c.flags);
        EXPECT_EQ(h.status, c.status);
        ASSERT_NE(h.index, nullptr);
        std::string file = *c.file != '\0' ? d.file(c.file) : "";
        EXPECT_EQ(tarvek_error_file(h.index), file);
        EXPECT_EQ(tarvek_error_cause(h.index), c.cause);
        // File and cause are joined by a colon and a space. Where no file is to blame, as with a
        // bad line size, the message is the cause alone.
        EXPECT_EQ(tarvek_message(h.index), file.empty() ? c.cause : file + ": " + c.cause);
    }
}

TEST(ApiOpen, NullArgumentsAreRefused) {
    tarvek_index* index = nullptr;
    EXPECT_EQ(tarvek_open(nullptr, "A.DAT", "A.NDX", 0, 0), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_open(&index, nullptr, "A.NDX", 0, 0), TARVEK_E_ARGUMENT);
    // A refused open may have set a handle all the same, so it is closed before the pointer is
    // used for the next call.
    tarvek_close(index);
    EXPECT_EQ(tarvek_open(&index, "A.DAT", nullptr, 0, 0), TARVEK_E_ARGUMENT);
    tarvek_close(index);
    tarvek_close(nullptr);
    EXPECT_STREQ(tarvek_message(nullptr), "");
}

TEST_F(ApiTest, AHandleThatDidNotOpenRefusesWork) {
    ScratchDir d;
    // Nothing is written into this second folder, so the open fails on X.DAT. The fixture's own
    // files are not used.
    Handle h(d.file("X.DAT"), d.file("X.NDX"));
    ASSERT_EQ(h.status, TARVEK_E_OPEN);
    tarvek_record r;
    // The handle exists but has no open index behind it. Calls that need one answer
    // TARVEK_E_ARGUMENT and do not repeat the TARVEK_E_OPEN of the open.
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
        // utimensat takes the access time first and the modification time second. Both get the
        // same value here, in whole seconds with 0 nanoseconds.
        struct timespec data_times[2] = {{c.data_time, 0}, {c.data_time, 0}};
        struct timespec index_times[2] = {{c.index_time, 0}, {c.index_time, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, data.c_str(), data_times, 0), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, ndx.c_str(), index_times, 0), 0);
        // Opened only after both times are set, so the answer is right whether the library looks
        // at them on opening or when it is asked. Equal times, the third case, count as not newer.
        Handle h(data, ndx);
        EXPECT_EQ(tarvek_data_is_newer(h.index), c.newer) << c.data_time << " " << c.index_time;
        EXPECT_STREQ(tarvek_message(h.index), "");
    }
}

// Where it cannot tell, the answer is an error, not "not newer".
TEST_F(ApiTest, DataNewerCannotBeToldWithoutBothFiles) {
    // An error is below 0, and a caller that takes the result for a plain truth value would read
    // it as "newer". The answers proper are 0 and 1.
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
        // The flag is needed for the first case, whose handle could not open without it. The
        // second still fails on opening, and the question is then answered with the index's name
        // and "the index is not open".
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
        EXPECT_EQ((Rec{std::string(r.key, r.key_length), r.data_offset}), book.records[i]);
        // Moves on only when the offset changes, since records of one entry share theirs. "apple"
        // and "pome fruit" at 59 both have 0 before them, "pear" at 95 has 59, and "plum" and
        // "cherry" at 767 both have 733.
        if (r.data_offset != entry_offset) {
            previous = entry_offset;
            entry_offset = r.data_offset;
        }
        EXPECT_EQ(r.previous_offset, previous) << r.key;
        EXPECT_EQ(r.key[r.key_length], '\0');
        // The place of the next record in the index file. Counting starts at 1, behind the width
        // byte, and a record takes two offset bytes, its key and a line feed: "apple" is at 1,
        // "pome fruit" at 1 + 2 + 5 + 1 = 9.
        position += 2 + static_cast<long long>(r.key_length) + 1;
    }
    EXPECT_EQ(tarvek_next(h.index, &r), TARVEK_END);
    // Asking again at the end repeats TARVEK_END; it neither turns into an error nor starts over.
    // Going back needs the rewind below.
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
    // The width byte. It has to agree with the 2 given to record() in the cases, or the offsets
    // would be read with the wrong number of bytes.
    const std::string w2(1, '\x02');
    // Ten bytes, so 9 is the last offset inside the data and 10 the first one past it.
    const std::string data = "0123456789";
    const unsigned optional = TARVEK_DATA_OPTIONAL, checked = optional | TARVEK_CHECK_OFFSETS;
    // The byte in a cause counts from the start of the index. The width byte is 0 and the record
    // for "a" takes bytes 1 to 4, so a fault in the next record is at 5. In "a b c" the key starts
    // at 3, which puts its second space at 6. With the key "in" the first record is a byte longer
    // and the second starts at 6.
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
        // Opening succeeds in all these cases. A fault among the records is found when the reading
        // reaches it, after the good records before it have come out.
        ASSERT_EQ(h.status, TARVEK_OK);
        int status;
        EXPECT_EQ(records(h.index, status), c.good);
        EXPECT_EQ(status, c.status);
        // An empty cause beside an error status means that its wording is left unchecked, as for
        // the overlong key. Beside TARVEK_END it is a real expectation: no cause may be left on
        // the handle.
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
    // Copied before the second read, since `first.key` need not be valid after it.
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
    // Matches are listed in index order, so the prefix "p" gives pome fruit, pear and plum. The
    // empty query begins all seven keys but equals none of them. "pome" is no exact match, because
    // both words belong to the key.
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
    // One handle serves all the queries, so a search that depended on where the one before it had
    // stopped would show up here.
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    for (const Case& c : cases) {
        // The empty key may also be given as a null pointer of length 0.
        for (bool null_key : {false, true}) {
            // A null pointer with a length above 0 is an error, so the round with the null key is
            // run for the empty queries alone.
            if (null_key && !c.query.empty())
                continue;
            SCOPED_TRACE("\"" + c.query + "\" " + std::to_string(c.match) +
                         (null_key ? ", a null key" : ""));
            const char* key = null_key ? nullptr : c.query.data();
            std::vector<std::string> keys;
            tarvek_record r;
            int status = tarvek_find(h.index, key, c.query.size(), c.match, &r);
            // tarvek_find gives the first match and tarvek_find_next the later ones. The loop ends
            // in TARVEK_NOT_FOUND whether there were matches or not, so that status alone does not
            // mean that the key is missing.
            for (; status == TARVEK_OK; status = tarvek_find_next(h.index, &r))
                keys.emplace_back(r.key, r.key_length);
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
    write_file(d.file("BOOK.NDX"), "\x02" + record(2, 1, "a") + "\x05");
    Handle h(d.file("BOOK.DAT"), d.file("BOOK.NDX"));
    tarvek_record r;
    EXPECT_EQ(tarvek_find(h.index, "a", 1, 0, &r), TARVEK_OK);
    // The match lies before the stray byte and is handed out. Going on runs into the fault, and
    // the answer must then be the error: records that cannot be read might hold another match, so
    // "not found" would claim too much. The search for "b" further down fails for the same reason.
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
    // This read takes "pear" off the handle in the middle of the search. The search goes on from
    // the place reached, so its next match is "plum", and "pear" is passed over although it begins
    // with "p".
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
    // A space at the end is allowed for a prefix, as "pome " begins "pome fruit", but a space at
    // the start is not, since no key begins with one. "a b " is refused even as a prefix, because
    // its second space could only lead to a third word. Length is limited to 32766 bytes, tried on
    // both sides of the limit.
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
        SCOPED_TRACE("\"" + c.query.substr(0, 20) + "\" " + std::to_string(c.match));
        // The longest reason in the table has 56 characters, so 64 bytes hold it with its NUL. A
        // longer one would be cut and fail the comparison.
        char reason[64];
        EXPECT_EQ(
            tarvek_query_fault(c.query.data(), c.query.size(), c.match, reason, sizeof reason),
            c.status);
        EXPECT_EQ(std::string(reason), c.reason);
        // Null with a size of 0 means that no reason is wanted; the status must be the same
        // without it. Null with a size above 0 is refused, as the last line of the test shows.
        EXPECT_EQ(tarvek_query_fault(c.query.data(), c.query.size(), c.match, nullptr, 0),
                  c.status);
    }
    // Five bytes take four characters of "it is empty" and the NUL. The '#' filling shows that the
    // text was written and cut, not left alone.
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
    // Needed when read_entries is set: the callback gets a record but no handle, and must be told
    // which one to read the entry from.
    tarvek_index* index = nullptr;
    bool read_entries = false;
    std::string entries;
};

// A null record stands for a query without a match. The line is added before the stop is decided,
// so stop_after = 2 leaves two lines and not one. A return other than 0, from the limit or from an
// entry that could not be read, ends the pass with TARVEK_STOPPED.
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
    // Looks the offset up in the sample, so that the cases need no typed numbers. A key that the
    // sample lacks gives "?", which matches no answer.
    auto at = [](const std::string& key) {
        for (const Rec& r : book.records)
            if (r.key == key)
                return key + " " + std::to_string(r.offset);
        return key + " ?";
    };
    // Answers are grouped by query in the order given, and within one query they follow the index.
    // A query given twice is answered twice. A single query without a match makes the status
    // TARVEK_NOT_FOUND, although the others are answered as usual.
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
            // The pointers lead into the strings of c.queries, which stay unchanged until the call
            // is over. The lengths travel in a second array with the same numbering.
            keys.push_back(q.data());
            lengths.push_back(q.size());
        }
        Answers answers;
        // With no queries both vectors are empty and data() may be null; the call still has to
        // succeed.
        EXPECT_EQ(tarvek_find_many(h.index, keys.data(), lengths.data(), keys.size(), c.match,
                                   take_answer, &answers),
                  c.status);
        EXPECT_EQ(answers.lines, c.answers);
        // The pass read the index to its end.
        tarvek_record r;
        // Holds for the case without queries too. A caller who wants to go through the records
        // afterwards has to rewind first.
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
        // The key line is made from the key: the remark behind "pome fruit" in the data file does
        // not come back. "fig" has no record and so adds nothing.
        EXPECT_EQ(answers.entries,
                  ":pome fruit\n" + book.entries[1] + ":quince\n" + book.entries.back());
    }
    {
        Handle h(data, ndx);
        Answers answers;
        answers.stop_after = 2;
        // The second answer is the miss of "fig", so a miss counts as a call and its return value
        // is obeyed just like that of a match. "quince" is not reached.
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
    // The shifted arrays pass one query, "quince". The pass must give the same number, position
    // and previous offset as the search above. The previous offset matters most, as confirming a
    // record starts from it.
    EXPECT_EQ(tarvek_find_many(h.index, keys + 2, lengths + 2, 1, 0, take, &seen), TARVEK_OK);
    EXPECT_EQ(seen.number, number);
    EXPECT_EQ(seen.position, position);
    EXPECT_EQ(seen.previous, previous);
}

// Whatever moved the handle before, a pass over many keys starts at the first
// record, as every search does, and leaves no search to go on with.
TEST_F(ApiTest, ManyKeysStartAtTheFirstRecordAfterAnyCall) {
    struct Case {
        const char* name;
        // Leaves the handle in the state that the case is named after. Its own expectations make
        // sure that this state was really reached.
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
        EXPECT_EQ(tarvek_find_next(h.index, &r), TARVEK_E_ARGUMENT);
    }
}

TEST(ApiFindMany, AFaultyIndexAnswersNothing) {
    ScratchDir d;
    write_file(d.file("BOOK.DAT"), ":a\none\n");
    write_file(d.file("BOOK.NDX"), "\x02" + record(2, 3, "a") + "\x05");
    Handle h(d.file("BOOK.DAT"), d.file("BOOK.NDX"));
    const char* keys[] = {"a"};
    const std::size_t lengths[] = {1};
    Answers answers;
    // The match for "a" was read before the fault, and still the callback is not called: answers
    // go out only after the whole index has been read. tarvek_find differs here and returns a
    // match that lies before a fault.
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
        // Reading an entry between two calls of tarvek_next must not move the place among the
        // records. If it did, the next record would read an entry other than the expected one.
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
    // 257 bytes. At size 255 the second piece is ":z", a key line that ends the entry. At 256 the
    // cut falls between the colon and the "z", and at 100 the last piece is 55 times 'L' and ":z";
    // neither begins with a colon, so the line is joined again and "after" follows.
    const std::string line = std::string(255, 'L') + ":z";
    const Case cases[] = {{0, std::string(255, 'L') + "\n"},
                          {255, std::string(255, 'L') + "\n"},
                          {256, line + "\nafter\n"},
                          {100, line + "\nafter\n"}};
    ScratchDir d;
    write_file(d.file("BOOK.DAT"), ":k\n" + line + "\nafter\n");
    // The key line ":k" takes three bytes with its line feed, so the entry starts at 3.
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
        // How much text comes in one call is left to the library. The piece is therefore only
        // required to be a beginning of the entry.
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
    // 26 bytes long. With its NUL it needs 27, the second case; with 26 the final line feed is
    // lost and the copy counts as truncated.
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
        // One byte longer than the size told to the library. That last '#' changes if the copy or
        // its NUL goes past the end.
        std::vector<char> buffer(c.size + 1, '#');
        std::size_t length = 0;
        // Null goes with a size of 0, which is a way to ask for the length before making a buffer.
        // The length reported is that of the whole entry, whether it fitted or not.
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
    // The index has "a" at 3 and "b" at 10. A line added to the first entry leaves "a" at 3, so
    // its record holds and reads the new text, while "b" moves to 15 and is stale. Each record is
    // judged by itself, so one change need not spoil the whole index.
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
        // Written after the build, so the index still describes the old data.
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
                // The message is compared whole, with the record's number, key and offset filled
                // in. It names the line size because other pieces of the same data move the
                // offsets just as an edit does; the last case, an unchanged file read with size 1,
                // shows this.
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
    // In the second case both records point at 6, but only one ":a" now waits there, so one record
    // may hold and it is the last. When the key lines move together in front of "X", neither old
    // offset fits: at 3 there is now a key line, and at 8 the data line "Y" has no key waiting for
    // it.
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
        // Equal sizes keep the change from being noticed by the length of the file alone, so the
        // key lines themselves have to be read.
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
        // Confirming a record between two reads must leave the place in the index alone, since
        // tarvek_next goes on from there.
        while (tarvek_next(h.index, &r) == TARVEK_OK)
            holding += tarvek_verify(h.index, &r) == TARVEK_OK ? "+" : "-";
        EXPECT_EQ(holding, c.holding);

        // A lookup of each key, as tarvek-look makes it, answers the same.
        std::string found;
        // The empty prefix matches each record in index order, so the signs gathered here line up
        // with those of the first loop.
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
    // Even with only two offset bytes each, these 30000 records would take over 400000 bytes of
    // index, so the group of "a" at the front is far behind by the time the last record is read.
    std::string filler;
    for (int i = 0; i < 30000; ++i)
        filler += ":filler" + std::to_string(i) + "\nf\n";
    ScratchDir d;
    std::string data = d.file("S.DAT"), ndx = d.file("S.NDX");
    write_file(data, ":a\n:a\n:a\nX\n" + filler);
    ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
              TARVEK_OK);
    // Guards the premise. With a smaller index the group could still be in the buffer, and the
    // test would pass without trying the second reading.
    ASSERT_GT(read_file(ndx).size(), 256u * 1024);
    // The second of the three key lines is renamed. Two still wait at 9 for three records of "a",
    // so the first record is stale and the other two hold.
    write_file(data, ":a\n:b\n:a\nX\n" + filler);
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    struct Found {
        tarvek_index* index;
        // The structs are copied, but the keys they point at need not outlive the callback. `keys`
        // holds their bytes under the same numbering.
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
        // Points the copied record at the saved key before it is used again. `keys` no longer
        // grows here, so the pointer from c_str() stays good.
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
        // Each record brings its own key line and its entry, so an entry with two keys is written
        // twice and the result is not the sample again. That is why the keys and their order are
        // compared below, but not the offsets.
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
    // Where another line size may explain the difference, the check says so.
    const std::string sized = "; an index built with another line size also reads as stale";
    // "found" is what the index holds and "expected" what a build of the data would write now.
    // "new" and its line feed move "a" from 3 to 7; the added ":d" ends at 14 + 3 = 17. With a
    // line size of 2 the piece ":a" is full before its line end, so the data is expected at 2.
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
        write_file(data, c.data_now);
        Handle h(data, ndx, c.line_size);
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
        // Line sizes of the build and of the handle that checks; 0 is the default. Where they
        // differ, the data is mostly left alone, so that the size is the one cause of the
        // difference.
        int built_with, checked_with;
        bool sized;
    };
    const std::string xs(255, 'x');
    const std::string pieced = ":k\n" + xs + ":y\nafter\n";
    const std::string long_data = ":a\n" + std::string(300, 'x') + "\n:b\nB\n";
    // At size 2 the line ":abc" falls into ":a" and "bc" and gives the key "a", where the default
    // reads "abc". The `pieced` text turns on one byte: at 255 its second piece is ":y", a key
    // line, and at 256 the colon belongs to the first piece. The cases marked false change the
    // data, and no line size would explain that.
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
        // Tests whether the text ends with those words. The length is compared first, so the
        // subtraction cannot wrap below 0.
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
        // Byte 13 is the second space. The width byte and the 8 bytes of the record for "apple"
        // put the second record at 9, two offset bytes put its key at 11, and the spaces follow at
        // 12 and 13.
        EXPECT_EQ(tarvek_error_cause(h.index),
                  std::string("byte 13: record 2 has a space at the start or end of its key, or a "
                              "second one"));
    }
    ASSERT_EQ(std::remove(data.c_str()), 0);
    Handle h(data, ndx, 0, TARVEK_DATA_OPTIONAL);
    EXPECT_EQ(tarvek_check(h.index), TARVEK_E_OPEN);
    EXPECT_EQ(tarvek_error_file(h.index), data);
    // A check that could not be carried out has found no difference, so the text is empty and not
    // left over.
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
    // In the second case the two calls blame different files: the open does not mind the size of
    // the data and fails for want of an index, while the check meets the large data file first.
    // The third case shows that such a file alone does not keep a handle from opening.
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
            // The index has to be made while the data file is still small, since a build refuses
            // one of 2 GiB. The file is made larger afterwards.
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

// ---- the handle's message ----

// A record that the sample's index cannot hold at its offset: verifying it
// leaves a stale record's message on the handle.
void leave_stale_message(tarvek_index* index) {
    // The fields are number, position, data offset, previous offset, key and key length. Each lies
    // in the range that an index can hold, so the record is stale and not refused as an argument:
    // the sample has "apple" at 59 and not at 0.
    tarvek_record wrong{1, 1, 0, 0, "apple", 5};
    // A failed assertion here ends this helper but not the test that called it.
    ASSERT_EQ(tarvek_verify(index, &wrong), TARVEK_E_STALE);
    ASSERT_NE(std::string(tarvek_message(index)).find("stale"), std::string::npos);
}

// Each call that fails says why on the handle, in place of an earlier
// call's message; each call that succeeds leaves no message.
TEST_F(ApiTest, EveryCallSaysWhyItFailedAndNothingWhenItDidNot) {
    struct Case {
        const char* name;
        // Gets a fresh handle that carries a stale record's message, and a zeroed record. It
        // returns the status of its last call, the one the case is about; calls before that one
        // only prepare the record or the place.
        std::function<int(tarvek_index*, tarvek_record&)> call;
        int status;
        const char* message; // "" for none; else the start of the message
    };
    std::string text; // of the entry calls; only the one that succeeds gives any
    auto no_match = [](void*, std::size_t, const tarvek_record*) { return 0; };
    // tarvek_find_many takes arrays. The addresses of these two variables serve as arrays of one
    // item.
    const char* key = "apple";
    const std::size_t length = 5;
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
             // Both bits are known, but they exclude each other, so the reason differs from the
             // one for an unknown bit.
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
             tarvek_rewind(i);
             // Fills the zeroed record with the first one of the index. Without this the call
             // under test would be refused for a record that cannot come from an index.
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
             // Refused before any text goes out. `text` is shared with the case that succeeds, and
             // the comparison after the loop would show anything added here.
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
             return tarvek_entry_copy(i, &r, 0, nullptr, 10, nullptr);
         },
         TARVEK_E_ARGUMENT, "a NULL pointer"},
        {"entry copy",
         [](tarvek_index* i, tarvek_record& r) {
             tarvek_rewind(i);
             tarvek_next(i, &r);
             char buffer[8];
             // Eight bytes are too few for the entry. TARVEK_TRUNCATED is an answer and not a
             // failure, so no message may be left, not even the earlier one.
             return tarvek_entry_copy(i, &r, 0, buffer, sizeof buffer, nullptr);
         },
         TARVEK_TRUNCATED, ""},
        {"check", [](tarvek_index* i, tarvek_record&) { return tarvek_check(i); }, TARVEK_OK, ""},
        {"data is newer", [](tarvek_index* i, tarvek_record&) { return tarvek_data_is_newer(i); },
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h(data, ndx);
        ASSERT_EQ(h.status, TARVEK_OK);
        leave_stale_message(h.index);
        tarvek_record r{};
        EXPECT_EQ(c.call(h.index, r), c.status);
        std::string message = tarvek_message(h.index);
        if (*c.message == '\0') {
            EXPECT_EQ(message, "");
            EXPECT_STREQ(tarvek_error_file(h.index), "");
            EXPECT_STREQ(tarvek_error_cause(h.index), "");
        } else {
            // Compared as a beginning, so the library may go on to say more, such as which pointer
            // was null.
            EXPECT_EQ(message.substr(0, std::strlen(c.message)), c.message) << message;
        }
    }
    EXPECT_EQ(text, ":apple\n" + book.entries[0]);
}

// An error in reading the index comes back with its message on every later
// read, whatever the calls between them said.
TEST_F(ApiTest, AnIndexErrorKeepsItsMessageOnEveryRead) {
    // The first record is sound and the second has two spaces in a row in its key, so one read
    // succeeds before the fault is met.
    write_file(ndx, "\x02" + record(2, book.records[0].offset, "apple") + record(2, 1, "a  b"));
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    tarvek_record r;
    ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
    ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_E_FORMAT);
    const std::string first = tarvek_message(h.index);
    ASSERT_NE(first, "");
    // This call fails for its own reason and puts its own message on the handle. The next read
    // must bring back the format error word for word, so the library cannot rely on the handle's
    // message still being there.
    EXPECT_EQ(tarvek_next(h.index, nullptr), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_next(h.index, &r), TARVEK_E_FORMAT);
    EXPECT_EQ(tarvek_message(h.index), first);
    // The search starts at the first record, finds that "apple" is not "a", goes on and meets the
    // same fault.
    EXPECT_EQ(tarvek_find(h.index, "a", 1, 0, &r), TARVEK_E_FORMAT);
    EXPECT_EQ(tarvek_message(h.index), first);
}

TEST_F(ApiTest, UnknownFlagsOfOpenAreRefused) {
    struct Case {
        unsigned flags;
        int status;
        const char* message;
    };
    // Known flags may be combined. One unknown bit refuses the whole call, and the reason names
    // that bit alone: 0x100, without the TARVEK_DATA_OPTIONAL given beside it.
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
    // The rule for unknown bits holds for the match of a query as well. The query "a" itself is
    // sound, so the refusal comes from the bit.
    EXPECT_EQ(tarvek_query_fault("a", 1, 8u, reason, sizeof reason), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_query_fault("a", 1, TARVEK_MATCH_PREFIX | TARVEK_MATCH_IGNORE_CASE, reason,
                                 sizeof reason),
              TARVEK_OK);
}

// A record that no index can hold is an error of the caller's, not a stale
// record, nor an entry read from wherever it points.
TEST_F(ApiTest, RecordsThatCannotComeFromAnIndexAreRefused) {
    // Declared before the table, because one record there points at its characters. It is one byte
    // longer than the longest key that a query may have.
    const std::string too_long(32767, 'k');
    struct Case {
        const char* name;
        tarvek_record record;
        int status;
    };
    // The first two rows draw the line: an offset that is possible but wrong makes a record stale,
    // while the later rows hold values that no index has, which is the caller's error. The offset
    // 2147483648 is the file size at which a build already refuses the data.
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
        // Reading the entry must come to the same status as verifying the record, and must give no
        // text unless the record holds.
        EXPECT_EQ(tarvek_entry(h.index, &c.record, 0, append_text, &text), c.status);
        EXPECT_EQ(text, c.status == TARVEK_OK ? book.entries[0] : "");
        if (c.status == TARVEK_E_ARGUMENT) {
            EXPECT_NE(std::string(tarvek_message(h.index)).find("cannot come from an index"),
                      std::string::npos)
                << tarvek_message(h.index);
        }
    }
}

// ---- handles in threads ----

// Handles share nothing: threads that each read their own see their own
// records and entries.
TEST_F(ApiTest, HandlesOfSeparateThreadsShareNothing) {
    // One element for each thread, so no two threads write to the same one and no lock is needed.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value. By reference, the thread could see the value that the loop has
        // moved on to. The other captures refer to objects that live until the threads are joined.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                tarvek_index* index = nullptr;
                if (tarvek_open(&index, data.c_str(), ndx.c_str(), 0, 0) != TARVEK_OK) {
                    // Threads count their failures, and the one expectation after the joins
                    // reports them all. The handle of a failed open is closed as well before the
                    // next round.
                    ++failures[t];
                    tarvek_close(index);
                    continue;
                }
                tarvek_record r;
                for (std::size_t i = 0; tarvek_next(index, &r) == TARVEK_OK; ++i) {
                    std::string text;
                    // The order of the tests matters: the index is checked before it is used on
                    // the sample's vectors, so a surplus record counts as a failure and not as a
                    // read past the end, and the entry is read before its text is compared.
                    if (i >= book.records.size() || r.key != book.records[i].key ||
                        tarvek_entry(index, &r, 0, append_text, &text) != TARVEK_OK ||
                        text != book.entries[i])
                        ++failures[t];
                }
                tarvek_close(index);
            }
        });
    }
    // The threads use locals of this test by reference, so they must have ended before `failures`
    // is read and before the test returns.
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
    // No index has been made in this folder, so the program can succeed only by building it first.
    Result first = run_program(TARVEK_LOOKUP_EXAMPLE, d, {"BOOK.DAT", "BOOK.NDX", "apple"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, book.entries[0]);
    EXPECT_TRUE(file_exists(d.file("BOOK.NDX")));

    Result some = run_program(TARVEK_LOOKUP_EXAMPLE, d, {"BOOK.DAT", "BOOK.NDX", "pear", "fig"});
    // One key found and one missing gives exit status 1. The entry found still goes to standard
    // output, and the miss is told on standard error, so the two can be told apart.
    EXPECT_EQ(some.status, 1);
    EXPECT_EQ(some.out, book.entries[2]);
    EXPECT_EQ(some.err, "lookup: fig: not found\n");

    // A changed data file is indexed again before the lookup.
    write_file(d.file("BOOK.DAT"), "new first line\n" + book.data);
    // The new line of 15 bytes moves each offset, that of "quince" from 799 to 814. An answer from
    // the old index would be wrong or stale, so the right entry shows that the index was made
    // anew.
    Result again = run_program(TARVEK_LOOKUP_EXAMPLE, d, {"BOOK.DAT", "BOOK.NDX", "quince"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "Quince.\n");

    Result missing = run_program(TARVEK_LOOKUP_EXAMPLE, d, {"NONE.DAT", "NONE.NDX", "apple"});
    // Exit status 2 stands for a failure that prevents the lookup, here a data file that does not
    // exist, as against 1 for a key that was not found.
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "lookup: NONE.DAT: No such file or directory\n");

    // A build that fails says why, with the system's reason.
    Result unbuilt = run_program(TARVEK_LOOKUP_EXAMPLE, d, {"BOOK.DAT", "none/BOOK.NDX", "apple"});
    EXPECT_EQ(unbuilt.status, 2);
    EXPECT_EQ(unbuilt.err, "lookup: none/BOOK.NDX: No such file or directory\n");
}

} // namespace

namespace {

// ---- edges that a changed line of the library would pass unseen ----

TEST(ApiEdges, NoDataFileCannotTellNewerAndNoHandleIsNoCheck) {
    ScratchDir d;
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
    // `after` is one nanosecond later, although its nanosecond field is the smaller one. A
    // comparison that looked at the nanoseconds without the seconds first would turn both answers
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

// The record's own previous offset is where the confirming starts: from the
// line at 3 the key "k" is not waiting at 6; from the line at 0 it is.
TEST(ApiEdges, VerifyReadsFromTheRecordsPreviousOffset) {
    ScratchDir d;
    std::string data = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
    write_file(data, ":k\n:j\nD\n");
    // Written by hand, since a build would give "k" and "j", both at 6. The record "x" fits
    // nothing in the data; it is there to make 3 the previous offset of "k".
    write_file(ndx, std::string("\x02", 1) + record(2, 3, "x") + record(2, 6, "k"));
    Handle h(data, ndx);
    ASSERT_EQ(h.status, TARVEK_OK);
    tarvek_record r;
    ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
    ASSERT_EQ(tarvek_next(h.index, &r), TARVEK_OK);
    ASSERT_EQ(r.previous_offset, 3);
    EXPECT_EQ(tarvek_verify(h.index, &r), TARVEK_E_STALE);
    // Changing the field in the caller's copy is enough to change the answer, so the library takes
    // the starting place from the record that is passed and not from the index.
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
    // Five bytes are left, and the first entry starts at 59, so each of the seven records now
    // points past the end of the file.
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
    // Makes sure that the loop saw all the records. If it had ended early, the expectations inside
    // it would have passed for want of anything to check.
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
    // Refuses a piece that is a line feed and nothing else, which catches the closing one only if
    // it comes in a call of its own. The piece is added to the string before it is refused, so
    // "last" and the line feed are both seen.
    auto refuse_line_feed = [](void* context, const char* text, std::size_t length) {
        static_cast<std::string*>(context)->append(text, length);
        return std::string(text, length) == "\n" ? 1 : 0;
    };
    EXPECT_EQ(tarvek_entry(h.index, &r, 0, refuse_line_feed, &seen), TARVEK_STOPPED);
    EXPECT_EQ(seen, "last\n");
}

// The descriptors the process has open.
std::size_t open_descriptors() {
    // Listing this folder may itself need a descriptor, so the number is good for comparing with
    // another count taken the same way, not as an exact figure.
    return names_in("/proc/self/fd").size();
}

// Every hold of the hooks has its release, in order, and a run leaves no
// descriptor open, whether it succeeds or fails.
TEST(ApiEdges, HooksPairUpAndNoDescriptorStaysOpen) {
    // Without /proc each count would be 0, and equal counts would prove nothing.
    if (!file_exists("/proc/self/fd/0") && names_in("/proc/self/fd").empty())
        GTEST_SKIP() << "/proc/self/fd is needed to count descriptors";
    auto hold = [](void* context) { *static_cast<std::string*>(context) += "h"; };
    auto release = [](void* context, const char*) { *static_cast<std::string*>(context) += "r"; };
    // Accepts "hr" repeated at least once. "hhrr" and "rh" both fail, so holds may not be nested
    // and a release may not come before its hold.
    auto paired = [](const std::string& told) {
        if (told.empty() || told.size() % 2 != 0)
            return false;
        for (std::size_t i = 0; i < told.size(); i += 2)
            if (told.compare(i, 2, "hr") != 0)
                return false;
        return true;
    };
    ScratchDir d;
    std::string data = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
    std::string big;
    // As in the write tests above, 20000 keys make an index far larger than the limit of 4096
    // bytes that the child sets at the end.
    for (int i = 0; i < 20000; ++i)
        big += ":key" + std::to_string(i) + "\ntext\n";
    write_file(data, big);
    write_file(ndx, "old index");
    {
        SCOPED_TRACE("a run over an existing index");
        std::size_t before = open_descriptors();
        std::string told;
        tarvek_temp_hooks hooks{hold, release, &told};
        EXPECT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, &hooks),
                  TARVEK_OK);
        EXPECT_TRUE(paired(told)) << told;
        EXPECT_EQ(open_descriptors(), before);
    }
    {
        SCOPED_TRACE("a handle opened and closed");
        std::size_t before = open_descriptors();
        tarvek_index* index = nullptr;
        EXPECT_EQ(tarvek_open(&index, data.c_str(), ndx.c_str(), 0, 0), TARVEK_OK);
        tarvek_record r;
        // Search, entry and check each read from files, so that closing the handle has to give
        // back whatever any of them opened.
        EXPECT_EQ(tarvek_find(index, "key7", 4, TARVEK_MATCH_EXACT, &r), TARVEK_OK);
        int read;
        entry_text(index, r, read);
        EXPECT_EQ(tarvek_check(index), TARVEK_OK);
        tarvek_close(index);
        EXPECT_EQ(open_descriptors(), before);
    }
    {
        SCOPED_TRACE("a run refused: the index is the data file");
        std::string link = d.file("LINK.NDX");
        // The local string hides the function of the same name, hence the leading "::".
        ASSERT_EQ(::link(data.c_str(), link.c_str()), 0);
        std::size_t before = open_descriptors();
        std::string told;
        tarvek_temp_hooks hooks{hold, release, &told};
        EXPECT_EQ(tarvek_build(data.c_str(), link.c_str(), 0, nullptr, nullptr, nullptr, &hooks),
                  TARVEK_E_OPEN);
        // No hook is called at all: the run is refused before it comes to a temporary file, so
        // there is nothing to hold or release.
        EXPECT_EQ(told, "");
        EXPECT_EQ(open_descriptors(), before);
    }
    // A write refused part way, in a child so that the limit binds nothing
    // else; it tells by its status what went wrong.
    const std::string first = read_file(ndx);
    // Empties the output buffers before the fork, so that parent and child do not both hold the
    // same unwritten text.
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        // Counted in the child, whose own descriptors are the ones compared after the run.
        std::size_t before = open_descriptors();
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string told;
        tarvek_temp_hooks hooks{hold, release, &told};
        int status = tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, &hooks);
        // The first check that fails decides the exit code, which the parent explains in its
        // message. An expectation that failed in the child would not reach the parent's results.
        if (status != TARVEK_E_WRITE)
            _exit(1);
        if (!paired(told))
            _exit(2);
        _exit(open_descriptors() == before ? 0 : 3);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0)
        << "1: not a write error, 2: hooks unpaired, 3: a descriptor left";
    // Comparing inside EXPECT_TRUE keeps a failure from printing two large binary strings. The
    // refused run must have left the index of the first block as it was.
    EXPECT_TRUE(read_file(ndx) == first) << "the index of the first run stays";
}

// What tarvek_audit hands out, one line per finding.
struct Findings {
    std::vector<std::string> lines;
    std::size_t stop_after = 0; // findings; 0 for never
};

int take_finding(void* context, const tarvek_finding* f) {
    auto& found = *static_cast<Findings*>(context);
    // Puts a finding into one line: kind, line number, offset and byte, then key and text in
    // brackets, then the library's words. Key and text are taken by their lengths. The byte is -1
    // where no single byte is to blame.
    found.lines.push_back(std::to_string(f->kind) + " " + std::to_string(f->line) + " " +
                          std::to_string(f->offset) + " " + std::to_string(f->byte) + " [" +
                          std::string(f->key, f->key_length) + "] [" +
                          std::string(f->text, f->text_length) + "] " + f->what);
    return found.stop_after != 0 && found.lines.size() >= found.stop_after ? 1 : 0;
}

TEST(ApiAudit, HandsOutEachFindingWithWhereItIs) {
    ScratchDir dir;
    const std::string data = dir.file("D.DAT");
    // Three lines are at fault. ":ok" takes 5 bytes and "x" 3, so the third line starts at 8; the
    // fifth starts at 17 and the sixth, a key with nothing after it, at 21.
    write_file(data, ":ok\r\nx\r\n:H\xC3\xA9\r\ny\r\n:\x80\r\n:end");
    Findings found;
    char message[128] = "#";
    ASSERT_EQ(tarvek_audit(data.c_str(), 0, take_finding, &found, message, sizeof message),
              TARVEK_OK);
    EXPECT_STREQ(message, "");
    // Lines count from 1 and offsets from 0, and the offset is that of the line's start, not of
    // the faulty byte. 195 is 0xC3 and 128 is 0x80. The findings come in the order of the file,
    // not sorted by kind.
    const std::vector<std::string> expected = {
        "1 3 8 195 [H] [:H\xC3\xA9] the key ends at \\xC3: the build takes the key \"H\"",
        "0 5 17 128 [] [:\x80] not a key line (\\x80 after \":\"): the build ignores it, and its "
        "data lines join the entry before it",
        "3 6 21 -1 [end] [:end] the key \"end\" has no data: the build ignores it",
    };
    EXPECT_EQ(found.lines, expected);

    // A line across the reader's first block boundary, after 656 lines.
    std::string big;
    for (int i = 0; i < 655; ++i)
        big += std::string(99, 'x') + "\n";
    big += std::string(29, 'y') + "\n:H\xC3\xA9loise\r\nz\r\n";
    write_file(data, big);
    Findings across;
    ASSERT_EQ(tarvek_audit(data.c_str(), 0, take_finding, &across, nullptr, 0), TARVEK_OK);
    EXPECT_EQ(across.lines,
              std::vector<std::string>{"1 657 65530 195 [H] [:H\xC3\xA9loise] the key ends at "
                                       "\\xC3: the build takes the key \"H\""});
    write_file(data, ":ok\r\nx\r\n:H\xC3\xA9\r\ny\r\n:\x80\r\n:end");

    Findings first;
    // Of the file's three findings one goes out: the callback's first refusal ends the audit at
    // once.
    first.stop_after = 1;
    EXPECT_EQ(tarvek_audit(data.c_str(), 0, take_finding, &first, nullptr, 0), TARVEK_STOPPED);
    EXPECT_EQ(first.lines.size(), 1u);

    const std::string missing = dir.file("NOPE.DAT");
    EXPECT_EQ(tarvek_audit(missing.c_str(), 0, take_finding, &found, message, sizeof message),
              TARVEK_E_OPEN);
    EXPECT_EQ(std::string(message), missing + ": No such file or directory");
    EXPECT_EQ(tarvek_audit(dir.path.c_str(), 0, take_finding, &found, message, sizeof message),
              TARVEK_E_NOT_FILE);
    EXPECT_EQ(tarvek_audit(nullptr, 0, take_finding, &found, nullptr, 0), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_audit(data.c_str(), 0, nullptr, &found, nullptr, 0), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_audit(data.c_str(), 0, take_finding, &found, nullptr, 4), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_audit(data.c_str(), -1, take_finding, &found, nullptr, 0), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_audit(data.c_str(), 32768, take_finding, &found, nullptr, 0),
              TARVEK_E_ARGUMENT);
}

// The kinds of the data lines that look like key lines, through the header's
// numbers, and a data file that the build refuses for its size.
TEST(ApiAudit, MarkedAndIndentedKeyLinesAndATooLargeFile) {
    ScratchDir dir;
    const std::string data = dir.file("D.DAT");
    // The byte-order mark and the indentation count as part of their lines, so the findings are at
    // 0 and 15: the first line takes 11 bytes and "A." with its line end 4. Their texts also
    // include what stands before the colon.
    write_file(data, "\xEF\xBB\xBF:apple\r\nA.\r\n \t:pear\r\nP.\r\n");
    Findings found;
    ASSERT_EQ(tarvek_audit(data.c_str(), 0, take_finding, &found, nullptr, 0), TARVEK_OK);
    const std::vector<std::string> expected = {
        std::to_string(TARVEK_FINDING_MARKED_LINE) +
            " 1 0 -1 [apple] [\xEF\xBB\xBF:apple] a byte-order mark before \":\": the build "
            "reads a data line, not the key \"apple\"",
        std::to_string(TARVEK_FINDING_INDENTED_KEY) +
            " 3 15 -1 [pear] [ \t:pear] spaces or tabs before \":\": the build reads a data "
            "line, not the key \"pear\"",
    };
    EXPECT_EQ(found.lines, expected);
    // The numbers are fixed here because programs compiled against the header carry them; a
    // renumbering would change what those programs understand.
    EXPECT_EQ(TARVEK_FINDING_MARKED_LINE, 5);
    EXPECT_EQ(TARVEK_FINDING_INDENTED_KEY, 6);

    const std::string big = dir.file("BIG.DAT");
    // The bytes given for the file include a line that would be a finding. That none is handed out
    // shows that the size is refused before findings are reported.
    ASSERT_TRUE(write_sparse_file(big, 2147483648LL, "\n:\xC3\n"));
    Findings none;
    char message[128] = "#";
    EXPECT_EQ(tarvek_audit(big.c_str(), 0, take_finding, &none, message, sizeof message),
              TARVEK_E_TOO_LARGE);
    EXPECT_EQ(std::string(message), big + ": is too large to index");
    EXPECT_TRUE(none.lines.empty());
}

// Every refused call says why in the message buffer, as other failures do.
TEST(ApiAudit, ArgumentsRefusedWithTheirReason) {
    ScratchDir dir;
    const std::string data = dir.file("D.DAT");
    write_file(data, ":a\nA\n");
    struct Case {
        const char* name;
        int line_size;
        // Null in the second case only. `name` is null in the first, so each row has one thing
        // wrong and its message can be told from the others.
        tarvek_finding_fn callback;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, 0, take_finding, "no file name given"},
        {data.c_str(), 0, nullptr, "no callback given for the findings"},
        {data.c_str(), -1, take_finding, "invalid line size"},
        {data.c_str(), 32768, take_finding, "invalid line size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Findings found;
        char message[64] = "#";
        EXPECT_EQ(tarvek_audit(c.name, c.line_size, c.callback, &found, message, sizeof message),
                  TARVEK_E_ARGUMENT);
        EXPECT_STREQ(message, c.message);
        EXPECT_TRUE(found.lines.empty());
    }
}

} // namespace

// ---- tarvek_list ----

namespace {

// Stops at the first text it gets. This also serves to show that there was none: a listing that
// returns TARVEK_OK with this callback never called it.
int refuse_text(void*, const char*, size_t) {
    return 1;
}

} // namespace

TEST(ApiList, ListsTheRecordsAsTheirLinesAndStopsWhereTheIndexFails) {
    // Offsets with LFs among their bytes, a two-word key, keys of 63 and 64
    // bytes (past one mask), and enough records to fill several pieces.
    std::string ndx = "\x03", expected;
    for (int i = 0; i < 9000; ++i) {
        // The factor 257 changes both low bytes of the offset at each step, so a byte equal to a
        // line feed turns up in different places: i = 0 gives 0x00000A and i = 10 gives 0x000A14.
        // A reader that took such a byte for the end of a record would lose its place. The largest
        // offset, 2312753, still fits three bytes.
        long long offset = 10 + 257LL * i;
        std::string key = i % 5 == 0 ? "two words" + std::to_string(i)
                          : i == 7   ? std::string(63, 'k')
                          : i == 8   ? std::string(64, 'q')
                                     : "key" + std::to_string(i);
        ndx += record(3, offset, key);
        expected += std::to_string(offset) + "\t" + key + "\n";
    }
    ScratchDir d;
    // One byte of data, far less than the offsets reach. Without TARVEK_CHECK_OFFSETS the listing
    // does not compare them with the size of the file.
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
    // The 9000 good records are handed out although the call ends in an error, so a caller may
    // have printed lines before it learns of the fault. tarvek_find_many, by contrast, answers
    // nothing from a faulty index.
    EXPECT_EQ(listed, expected);
    std::string message = tarvek_message(h.index);
    // The bad record begins at ndx.size(); three offset bytes and the three of "bad" lead to the
    // byte \x01, which a key may not hold.
    EXPECT_NE(message.find("byte " + std::to_string(ndx.size() + 3 + 3)), std::string::npos)
        << message;
}

// ---- entries of many matches, read in one sweep ----

namespace {

// Every record's entry with and without its key line, and its check.
struct SweptTexts {
    tarvek_index* index = nullptr;
    // Two texts for each record, first the entry alone and then the entry under its key line.
    std::vector<std::string> texts;
    // Three for each record: the two reads and then the verification. Both vectors have to be
    // filled in the same order for the comparison at the end to mean anything.
    std::vector<int> statuses;
};

int take_entries(void* context, std::size_t, const tarvek_record* r) {
    auto& s = *static_cast<SweptTexts*>(context);
    // A query without a match adds nothing. The loop of single searches never calls this function
    // for a miss, so the two results stay comparable.
    if (r == nullptr)
        return 0;
    // A braced list needs items of one type, hence the unsigned{} around the flag.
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
        // The reference is gathered first, one search for each query, through the same callback.
        // The query number passed there is 0 throughout, as the callback does not use it.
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
        // The answers come query by query in the order given and within a query in index order,
        // just as the single searches did, so the vectors can be compared item by item. The order
        // of the queries is not that of the index, so reading the entries in file order must not
        // change what the callback sees.
        EXPECT_EQ(tarvek_find_many(h.index, keys.data(), lengths.data(), keys.size(), match,
                                   take_entries, &swept),
                  match == 0 ? TARVEK_NOT_FOUND : TARVEK_OK); // no key is "p"
        EXPECT_EQ(swept.texts, expected.texts);
        EXPECT_EQ(swept.statuses, expected.statuses);
        // Two equal results could both be wrong, so each status also has to be TARVEK_OK.
        EXPECT_EQ(std::count(swept.statuses.begin(), swept.statuses.end(), TARVEK_OK),
                  static_cast<long>(swept.statuses.size()));
    }
}
