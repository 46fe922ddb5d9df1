// Building an index: tarvek_build and tarvek_build_with, their outcomes,
// messages, hooks and the index they leave.
#include "api_support.h"

#include "tarvek/tarvek.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- tarvek_build ----

// A message of a run, as the tests compare it.
struct Message {
    int kind;
    std::string text;
};

// The context must be the vector of Message that the run was given. The text is copied by its
// length, in the order the messages arrive, which the tests compare.
void collect_message(void* context, int kind, const char* text, std::size_t length) {
    static_cast<std::vector<Message>*>(context)->push_back({kind, std::string(text, length)});
}

// Each row is built in a scratch folder of its own and run through tarvek_build; status, counts,
// messages and the presence of the index are then compared with the row. An "@" in an expected
// message stands for the scratch folder's path, which is known only once the folder is made.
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
        // -1 marks a call refused for its arguments, which leaves the caller's counts untouched. A
        // run that starts and then fails sets them to 0.
        long long lines, keys, entries;
    };
    const std::string summary =
        std::to_string(book.lines) + " lines read. 7 keys written for " + "5 entries.\n";
    auto sample = [](const ScratchDir& d) { write_file(d.file("BOOK.DAT"), book.data); };
    // A key without data is a warning and no failure: the run returns TARVEK_OK and leaves an
    // index of 0 keys. The last row reads the same sample with the largest line size and counts
    // two lines fewer than the default does, with the same keys and entries.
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
             // truncate needs a file that exists, so an empty one comes first. Extending it to
             // 2^31 bytes gives the size without writing the data.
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
        // Starts at -1, a value no count can have, so an untouched struct differs from one set to
        // 0.
        tarvek_counts counts{-1, -1, -1};
        EXPECT_EQ(tarvek_build(data.c_str(), ndx.c_str(), c.line_size, collect_message, &messages,
                               &counts, nullptr),
                  c.status);
        EXPECT_EQ(file_exists(ndx), c.index_made);
        EXPECT_EQ(counts.lines_read, c.lines);
        EXPECT_EQ(counts.keys_written, c.keys);
        EXPECT_EQ(counts.entries_written, c.entries);
        // A refused argument gives no message at all, not even the banner, so there is nothing
        // more to compare.
        if (c.status == TARVEK_E_ARGUMENT) {
            EXPECT_TRUE(messages.empty());
            continue;
        }
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0].kind, TARVEK_MESSAGE_BANNER);
        EXPECT_EQ(messages[0].text, "\nIndexing " + data + "->" + ndx + "\n");
        // One more than the row lists, for the banner checked above. Asserted, so that the loop
        // stays within both lists.
        ASSERT_EQ(messages.size(), c.messages.size() + 1);
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            std::string text = c.messages[i].text;
            // Only the first "@" is replaced; the rows use no more than one in a message.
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
    // Both callbacks append to this one list, so their order relative to each other is kept.
    std::vector<std::string> events;
};

void tell_message(void* context, int kind, const char* text, std::size_t length) {
    // The banner and the summary are left out, so a successful run without warnings leaves an
    // empty list, as the first row expects.
    if (kind != TARVEK_MESSAGE_BANNER && kind != TARVEK_MESSAGE_SUMMARY)
        static_cast<Told*>(context)->events.push_back("message:" + std::string(text, length));
}

void tell_key(void* context, const char* key, std::size_t length) {
    static_cast<Told*>(context)->events.push_back("key:" + std::string(key, length));
}

// Runs each row with both callbacks, the counts and the error buffer given. Unlike the messages,
// the error text names the file first and then the reason, and for a file that does not exist that
// reason is the system's own.
TEST(ApiBuildWith, SaysWhyARunFailedAndHandsOutKeysWithoutData) {
    struct Case {
        const char* name;
        std::function<void(const ScratchDir&)> setup;
        const char* data; // in the scratch folder
        const char* ndx;
        int line_size;
        int status;
        std::string error; // "@" for the scratch folder
        std::vector<std::string> events;
    };
    auto sample = [](const ScratchDir& d) { write_file(d.file("BOOK.DAT"), book.data); };
    const std::vector<Case> cases = {
        {"the sample", sample, "BOOK.DAT", "BOOK.NDX", 0, TARVEK_OK, "", {}},
        {"keys without data",
         [](const ScratchDir& d) {
             // Four key lines with no data between them, but only three keys expected: the line
             // with byte \xC5 after its colon gives no key and does not count as data for "lost"
             // either. The last key ends before the two spaces, so it is reported as "also".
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
             // The link's target is a bare name, which is looked up in the folder that holds the
             // link, so it leads to the data file beside it.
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
        // Filled without a terminator, so the comparison below holds only if the call writes one
        // itself. On success it must leave an empty string.
        std::memset(error, 'x', sizeof error);
        tarvek_counts counts{-1, -1, -1};
        tarvek_build_options options{};
        options.line_size = c.line_size;
        options.message = tell_message;
        options.key_without_data = tell_key;
        options.context = &told;
        options.counts = &counts;
        options.error = error;
        options.error_size = sizeof error;
        EXPECT_EQ(tarvek_build_with(data.c_str(), ndx.c_str(), &options), c.status);
        auto in_scratch = [&](std::string text) {
            std::size_t at = text.find('@');
            return at == std::string::npos ? text : text.replace(at, 1, d.path);
        };
        EXPECT_EQ(error, in_scratch(c.error));
        std::vector<std::string> events;
        for (const std::string& e : c.events)
            events.push_back(in_scratch(e));
        EXPECT_EQ(told.events, events);
        // lstat looks at the link itself. A symbolic link under the index name was there before
        // the run, so its presence says nothing about the outcome and that row checks the data
        // instead. In the other rows the index exists exactly when the run succeeded.
        struct stat link_status;
        if (lstat(ndx.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode))
            EXPECT_EQ(read_file(data), book.data) << "the data file is untouched";
        else
            EXPECT_EQ(file_exists(ndx), c.status == TARVEK_OK);
        if (c.status == TARVEK_OK) {
            EXPECT_GT(counts.lines_read, 0);
        }
    }
}

// One index built by tarvek_build with no extras is the measure; tarvek_build_with must then give
// the same bytes without options, with zeros, and with one thread or four.
TEST(ApiBuildWith, OptionsOfZerosOrNoneAreTheDefaults) {
    ScratchDir d;
    const std::string data = d.file("BOOK.DAT");
    write_file(data, book.data);
    ASSERT_EQ(tarvek_build(data.c_str(), d.file("OLD.NDX").c_str(), 0, nullptr, nullptr, nullptr,
                           nullptr),
              TARVEK_OK);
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
    // 11 characters and the terminator fill the 12 bytes.
    EXPECT_STREQ(error, "a NULL poin");
    // error_size still says 12, so this call differs from an accepted one only in having no buffer
    // for it.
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
    // BOOK.DAT was never written, so the run fails when it opens its data.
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
        // The signature of both symlink and link, so a row names the system call itself. nullptr
        // makes no link, for the row whose index is the data file's own name.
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
        // Taken after the link is made, so that the equal listing at the end shows that the
        // refused run left no temporary file and removed nothing.
        std::vector<std::string> before = names_in(d.path);
        std::string messages;
        // Without captures, so it converts to the plain function pointer the library takes; the
        // string comes in through the context. Only errors are kept, so the banner does not count.
        auto collect = [](void* context, int kind, const char* text, std::size_t length) {
            if (kind == TARVEK_MESSAGE_ERROR)
                static_cast<std::string*>(context)->append(text, length);
        };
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
        int holds = 0;
        std::vector<std::string> names; // "" for none
        // Recorded inside the release callback, because the file is gone by the end of the run.
        std::vector<bool> existed;
    };
    auto hold = [](void* context) { ++static_cast<Told*>(context)->holds; };
    // Adds to both lists on each call, a NULL name included, so that names and existed stay the
    // same length and their entries match by position.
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
        // At least two releases: the first tells the name of the file, the last that there is none
        // any more.
        ASSERT_GE(told.names.size(), 2u);
        // Compares the start of the name with the folder and its slash: for a folder "/tmp/s" the
        // first 7 characters must be "/tmp/s/". The slash keeps a sibling such as "/tmp/s2" from
        // matching.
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
    // The data file comes to 288890 bytes and is written by the parent, before the child lowers
    // its limit. With 20000 keys, an index of even one byte for each would pass 4096 bytes.
    for (int i = 0; i < 20000; ++i)
        data += ":key" + std::to_string(i) + "\ntext\n";
    write_file(d.file("BOOK.DAT"), data);
    std::string data_name = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Past the limit the system sends SIGXFSZ, whose default action ends the process. Ignored,
        // it lets the write fail with EFBIG, which the library can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        int status =
            tarvek_build(data_name.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr);
        // _exit ends the child at once: it neither runs the rest of the tests nor flushes output
        // buffers copied from the parent. The status is all that the parent learns.
        _exit(status == TARVEK_E_WRITE ? 0 : 1);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal fails
    // here as well.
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
    // EFBIG is what a write past RLIMIT_FSIZE fails with, so the reason is the system's text for
    // it after the index's name.
    const std::string expected = ndx + ": " + std::strerror(EFBIG);
    for (bool one_processor : {false, true}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (one_processor) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(0, &one);
                // The first 0 means the calling thread. Threads started later inherit its mask, so
                // this comes before the build.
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
            if (status != TARVEK_E_WRITE || error != expected) {
                // Failures recorded by the test macros in the child would not reach the parent, so
                // the child prints what it got and tells the rest by its status.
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

// ---- edges that a changed line of the library would pass unseen ----

// The descriptors the process has open.
std::size_t open_descriptors() {
    // Listing the folder takes a descriptor of its own, which is counted each time, so only the
    // difference between two calls has a meaning.
    return names_in("/proc/self/fd").size();
}

// Every hold of the hooks has its release, in order, and a run leaves no
// descriptor open, whether it succeeds or fails.
TEST(ApiEdges, HooksPairUpAndNoDescriptorStaysOpen) {
    // Skips only if both signs are absent: standard input alone may be closed where /proc is
    // there.
    if (!file_exists("/proc/self/fd/0") && names_in("/proc/self/fd").empty())
        GTEST_SKIP() << "/proc/self/fd is needed to count descriptors";
    auto hold = [](void* context) { *static_cast<std::string*>(context) += "h"; };
    auto release = [](void* context, const char*) { *static_cast<std::string*>(context) += "r"; };
    auto paired = [](const std::string& told) {
        // An empty record is refused, so a run that never called the hooks cannot pass as paired.
        // "hrhr" passes; "hhrr" has an even length but fails at its first pair, "hh".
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
    for (int i = 0; i < 20000; ++i)
        big += ":key" + std::to_string(i) + "\ntext\n";
    write_file(data, big);
    // The first run has to replace this; the blocks below use the index it leaves, so their order
    // matters.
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
        // Passes through open, find, read and check before closing, so a descriptor taken by one
        // of these steps and not given back shows in the count.
        tarvek_index* index = nullptr;
        EXPECT_EQ(tarvek_open(&index, data.c_str(), ndx.c_str(), 0, 0), TARVEK_OK);
        tarvek_record r;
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
        // The :: is needed because the string named link hides the function.
        ASSERT_EQ(::link(data.c_str(), link.c_str()), 0);
        std::size_t before = open_descriptors();
        std::string told;
        tarvek_temp_hooks hooks{hold, release, &told};
        EXPECT_EQ(tarvek_build(data.c_str(), link.c_str(), 0, nullptr, nullptr, nullptr, &hooks),
                  TARVEK_E_OPEN);
        // The refusal comes before either hook is called, so paired, which rejects an empty
        // record, would not fit here.
        EXPECT_EQ(told, "");
        EXPECT_EQ(open_descriptors(), before);
    }
    // A write refused part way, in a child so that the limit binds nothing
    // else; it tells by its status what went wrong.
    const std::string first = read_file(ndx);
    // Writes out buffered output before the fork, so that the child does not hold a second copy of
    // it.
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        // Counted in the child, whose descriptors and whose copy of told are its own; the parent
        // could not see either.
        std::size_t before = open_descriptors();
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string told;
        tarvek_temp_hooks hooks{hold, release, &told};
        int status = tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, &hooks);
        // The checks go in order, so the status names the first that failed.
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
    // Compared inside EXPECT_TRUE, so a difference prints the note and not the contents of two
    // index files.
    EXPECT_TRUE(read_file(ndx) == first) << "the index of the first run stays";
}

} // namespace
