// The index file the built program leaves, whatever the run meets: closed
// descriptors, messages that cannot be written, signals, long names,
// symbolic links, owners and modes, and folders that refuse a rename.
#include "test_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The prefix is shell text placed ahead of the program's command, so descriptors closed, a umask,
// a file size limit or a change of user set there hold for the run itself. Callers end it so that
// a command can follow, mostly with a semicolon.
Result run(const ScratchDir& dir, const std::vector<std::string>& args,
           const std::string& prefix = "") {
    return run_program(TARVEK_PATH, dir, args, prefix);
}

// The first line takes 8 bytes and the second 21, so the text line starts at 29, the offset both
// keys get. The two spaces after "gamma" end the key and leave the remark out. A colon followed by
// a space gives no key, and "lone" has no data line after it, which brings a warning. The final
// 0x1A is the DOS end-of-file mark and counts as no line.
const std::string sample = ":alpha\r\n:beta gamma  remark\r\ntext\r\n: remark\r\n:lone\r\n\x1A";
// The explicit length 1 makes the header exactly one byte: the width of the offsets, here 2. Two
// keys that share a data line give two records with the same offset.
const std::string sample_index =
    std::string("\x02", 1) + record(2, 29, "alpha") + record(2, 29, "beta gamma");
const std::string sample_summary = "5 lines read. 2 keys written for 1 entries.\n";
// Deliberately no index at all: its first byte is no offset width from 2 to 4. Finding these bytes
// after a run shows that the old file was left alone, and they cannot be mistaken for a new index.
const std::string old_index = "old index bytes";

// An input together with what a run over it must produce: the bytes of the index file and the last
// line of the messages.
struct DataAndIndex {
    std::string data;
    std::string index;
    std::string summary;
};

// `entries` keys with a data line each, then `lone_keys` keys without data,
// whose warnings come after the pass and before the commit.
DataAndIndex keyed_data(int entries, int lone_keys) {
    DataAndIndex d;
    // Records are held back until the data is complete, because the width of every offset depends
    // on the size of the whole data file.
    std::vector<std::pair<long long, std::string>> records;
    for (int i = 0; i < entries; ++i) {
        std::string key = "key" + std::to_string(i);
        d.data += ":" + key + "\n";
        // Taken between the two appends, so it is the start of the data line and not of the key
        // line. The first key line, ":key0\n", is 6 bytes and gives offset 6; its data ends at 11,
        // the next key line at 17, and 17 is the second offset.
        records.emplace_back(static_cast<long long>(d.data.size()), key);
        d.data += "data\n";
    }
    for (int i = 0; i < lone_keys; ++i)
        d.data += ":lone" + std::to_string(i) + "\n";
    // Two bytes reach offsets up to 65,535. Three are enough for the largest data made here, which
    // stays under 1 MB; much larger counts would need a fourth step in this choice.
    int width = d.data.size() < 65536 ? 2 : 3;
    d.index = std::string(1, static_cast<char>(width));
    for (const auto& r : records)
        d.index += record(width, r.first, r.second);
    // An entry is two lines, its key line and its data line, and a lone key is one. 100 entries
    // and 30,000 lone keys give 30,200 lines, and the lone keys count neither as keys written nor
    // as entries.
    d.summary = std::to_string(2 * entries + lone_keys) + " lines read. " +
                std::to_string(entries) + " keys written for " + std::to_string(entries) +
                " entries.\n";
    return d;
}

// Messages far beyond any stream or pipe buffer, all before the commit.
const DataAndIndex& chatty() {
    // Built at the first call and then shared, so the tests do not assemble 30,100 keys again for
    // each case. The reference stays good until the program ends.
    static const DataAndIndex data = keyed_data(100, 30000);
    return data;
}

bool ends_with(const std::string& text, const std::string& end) {
    // The size test must come first: with a text shorter than the ending the subtraction would
    // wrap round to a huge position, and compare would throw.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

mode_t mode_of(const std::string& path) {
    // Because lstat does not follow links, a link at this path would report its own mode and not
    // its target's. The mask drops the file type and keeps the permission, set-id and sticky bits.
    struct stat status;
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// A newly opened file gets the lowest free descriptor. With 1 or 2 closed at the start, the data
// file or the index could become standard output or error, and the messages would land in it. The
// thousands of warnings make sure that such a mix-up would show in the bytes.
TEST(IndexFile, HoldsIndexBytesOnlyWhateverDescriptorsTheRunStartsWith) {
    if (testing_windows_build())
        GTEST_SKIP() << "descriptors 0 to 2 are closed this way only for a POSIX program";
    struct Case {
        const char* name;
        std::string prefix;
        int status; // 1 where the messages had nowhere to go
    };
    const std::vector<Case> cases = {
        {"standard input and output closed", "exec <&- >&-;", 1},
        {"all three closed", "exec <&- >&- 2>&-;", 1},
        {"standard output closed", "exec >&-;", 1},
        {"standard input closed", "exec <&-;", 0},
        {"standard error closed", "exec 2>&-;", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.file("BOOK.DAT"), chatty().data);
        Result r = run(dir, {"BOOK"}, c.prefix);
        EXPECT_EQ(r.status, c.status);
        // Compared as a plain truth value, so that an index flooded with messages is not printed
        // whole into the test log.
        EXPECT_TRUE(read_file(dir.file("BOOK.NDX")) == chatty().index)
            << "the index holds other bytes than the records";
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"BOOK.DAT", "BOOK.NDX"}));
        // Only where standard output stayed open is there a summary to look for.
        if (c.status == 0) {
            EXPECT_TRUE(ends_with(r.out, chatty().summary));
        }
    }
}

TEST(IndexFile, IsCommittedWhenTheMessagesCannotBeWritten) {
    struct Case {
        const char* name;
        std::string prefix;
        bool posix_only;
    };
    // Writes to /dev/full fail for want of space. For the pipe, opening a FIFO for writing alone
    // would block until a reader comes, so descriptor 3 opens it for both first. Descriptor 1 then
    // opens at once, and closing 3 takes the last reader away. The redirections work from left to
    // right, so their order matters.
    const std::vector<Case> cases = {
        {"standard output on a full device", "exec >/dev/full;", false},
        // A pipe whose reader has gone, as after `| head -1`.
        {"standard output a pipe nobody reads", "mkfifo .pipe; exec 3<>.pipe 1>.pipe 3<&-;", true},
    };
    // The few messages of the sample may sit in a buffer until the run ends, while those of the
    // large input overflow it and fail in the middle of the work. The index must be committed in
    // both.
    std::vector<DataAndIndex> inputs = {{sample, sample_index, sample_summary}};
    // Under wine every failed write takes a good part of a second.
    if (!testing_windows_build())
        inputs.push_back(chatty());
    for (const Case& c : cases) {
        if (c.posix_only && testing_windows_build())
            continue; // a closed pipe ends a Windows program under wine its own way
        for (const DataAndIndex& input : inputs) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(input.data.size()) +
                         " bytes of data");
            ScratchDir dir;
            write_file(dir.file("BOOK.DAT"), input.data);
            write_file(dir.file("BOOK.NDX"), old_index);
            Result r = run(dir, {"BOOK"}, c.prefix);
            std::remove(dir.file(".pipe").c_str());
            // Writing to a pipe without a reader also raises SIGPIPE, which by default ends a
            // process, and the shell would then report 141. A status of 1 means that the run went
            // on and reported the failure itself.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(read_file(dir.file("BOOK.NDX")) == input.index);
            EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"BOOK.DAT", "BOOK.NDX"}));
        }
    }
}

// Sends `signal_name` to the run once its temporary file exists; the run
// cannot commit before, since its messages go to a pipe that nobody reads.
std::string signal_during_the_run(const std::string& signal_name) {
    // The inner shell's parent is the shell that becomes the program, so .pid holds the program's
    // process number. The background loop looks for a temporary file every 0.1 seconds, at most
    // 600 times, so after about a minute the signal goes out regardless. Opening the pipe for both
    // reading and writing does not block and leaves the run as its own silent reader: once the
    // pipe is full, its next message waits there until the signal comes.
    return "mkfifo .pipe; sh -c 'echo $PPID' >.pid;"
           " (i=0; until ls BOOK.NDX.?* || [ $i -ge 600 ]; do sleep 0.1; i=$((i+1)); done;"
           "  kill -" +
           signal_name + " $(cat .pid)) >/dev/null 2>&1 & exec 1<>.pipe;";
}

TEST(IndexFile, ASignalRemovesTheTemporaryFileAndEndsTheRunAsUsual) {
    if (testing_windows_build())
        GTEST_SKIP() << "signals of the shell do not reach a Windows program";
    // The prefix brings the signal about, and the number is only what the exit status is checked
    // against, so the two must agree in each row.
    struct Case {
        const char* name;
        int signal_number;
        std::string prefix;
        DataAndIndex input;
    };
    // The last row needs no helper that sends a signal, as the system raises SIGXFSZ when a write
    // passes the limit. Its index is 18,891 bytes: one for the width, and for each of 2,000
    // records 2 offset bytes, the key and a newline. That is beyond the limit whether a shell
    // counts blocks of 512 or of 1,024 bytes.
    const std::vector<Case> cases = {
        {"hangup", SIGHUP, signal_during_the_run("HUP"), chatty()},
        {"interrupt", SIGINT, signal_during_the_run("INT"), chatty()},
        {"termination", SIGTERM, signal_during_the_run("TERM"), chatty()},
        // An index of about 20 KiB meets a limit of 8 KiB.
        {"file size limit", SIGXFSZ, "ulimit -f 8;", keyed_data(2000, 0)},
    };
    for (const Case& c : cases) {
        for (bool index_existed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (index_existed ? ", index existed" : ""));
            ScratchDir dir;
            write_file(dir.file("BOOK.DAT"), c.input.data);
            // The listing the folder must return to. It is kept in the sorted order in which the
            // names are compared, so the data file comes before the index.
            std::vector<std::string> before = {"BOOK.DAT"};
            if (index_existed) {
                write_file(dir.file("BOOK.NDX"), old_index);
                before.emplace_back("BOOK.NDX");
            }
            Result r = run(dir, {"BOOK"}, c.prefix);
            // The helper files of the prefix go before the folder is listed. In the file size case
            // there are none, and the calls do nothing.
            std::remove(dir.file(".pipe").c_str());
            std::remove(dir.file(".pid").c_str());
            // The shell's status of a command that a signal ended.
            EXPECT_EQ(r.status, 128 + c.signal_number);
            EXPECT_EQ(names_in(dir.path), before) << "only the temporary file goes";
            if (index_existed) {
                EXPECT_EQ(read_file(dir.file("BOOK.NDX")), old_index);
            }
        }
    }
}

// The banner of a run that a limit (or a signal) ends is in the log, though
// the log is a file, which the run's messages would reach only at its end.
TEST(IndexFile, ARunThatALimitEndsLeavesItsBannerInTheLog) {
    if (testing_windows_build())
        GTEST_SKIP() << "signals of the shell do not reach a Windows program";
    struct Case {
        const char* name;
        std::string prefix;
        DataAndIndex input;
    };
    const std::vector<Case> cases = {
        {"file size limit", "ulimit -f 8; exec >log;", keyed_data(2000, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.file("BOOK.DAT"), c.input.data);
        // The status is not looked at here, since the test before covers how such a run ends.
        run(dir, {"BOOK"}, c.prefix);
        // The comparison is exact: the banner must have been written out before the index met the
        // limit, with nothing after it. The log is under the same limit but far too short to reach
        // it.
        EXPECT_EQ(read_file(dir.file("log")), "\nIndexing BOOK.DAT->BOOK.NDX\n");
    }
}

// A signal that comes once the new index has taken the old one's place
// waits: the run prints its summary and ends as completed. The rename is
// held up by strace, and the signal sent while it is.
TEST(IndexFile, ASignalAfterTheRenameLetsTheRunComplete) {
    if (testing_windows_build() || testing_under_emulator())
        GTEST_SKIP() << "the rename is delayed by strace, for a native POSIX program only";
    // Tries the same kind of injection on a trivial command, with a delay of one microsecond. A
    // strace that is missing, does not know delay_exit or may not trace fails here and skips the
    // test.
    if (std::system("strace -f -o /dev/null -e inject=rename,renameat,renameat2:delay_exit=1 "
                    "true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is missing, or may not trace here";
    struct Case {
        const char* name;
        int signal_number;
        bool index_existed;
    };
    const std::vector<Case> cases = {
        {"termination", SIGTERM, false},
        {"termination, an index existed", SIGTERM, true},
        {"interrupt", SIGINT, false},
        {"hangup, an index existed", SIGHUP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.file("BOOK.DAT"), sample);
        if (c.index_existed)
            write_file(dir.file("BOOK.NDX"), old_index);
        // The signal goes once the index is new and no temporary file is left:
        // the rename has been made, and its return is held up for two seconds.
        // A loaded machine may take long to start the traced run: the wait
        // for it is bounded at two minutes, and ends when the traced run does
        // (strace refused to start, say), so the log tells what went wrong.
        const std::string script =
            "cd " + shell_quoted(dir.path) +
            // Leak checking does not work under a tracer.
            " && (ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e "
            "inject=rename,renameat,renameat2:delay_exit=2000000"
            " sh -c 'echo $$ >.pid; exec \"$0\" BOOK' " +
            shell_quoted(TARVEK_PATH) +
            " >log 2>&1 & i=0; until cmp -s BOOK.NDX .expected && ! ls BOOK.NDX.?* || "
            "! kill -0 $! || [ $i -ge 2400 ]; do sleep 0.05; i=$((i+1)); done >/dev/null 2>&1; "
            "[ -s .pid ] && kill -" +
            std::to_string(c.signal_number) + " $(cat .pid); wait $!; echo $? >.status)";
        // Must exist before the script starts, as its loop compares BOOK.NDX with this file to
        // learn that the rename has been made.
        write_file(dir.file(".expected"), sample_index);
        // Returns only once the traced run is over, because the script waits for it. The result is
        // that of the script's last echo, so it says nothing about the run, whose status strace
        // passes on and the script saves in .status. The signal goes to the number in .pid, which
        // the inner shell wrote before exec turned it into the program, and so not to strace.
        ASSERT_EQ(std::system(script.c_str()), 0);
        EXPECT_EQ(read_file(dir.file(".status")), "0\n");
        // The sample's one warning is followed directly by the summary, so the late signal has
        // added no message in between.
        EXPECT_TRUE(ends_with(read_file(dir.file("log")), "ignored.\n" + sample_summary))
            << read_file(dir.file("log"));
        EXPECT_TRUE(read_file(dir.file("BOOK.NDX")) == sample_index);
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{".expected", ".pid", ".status",
                                                                "BOOK.DAT", "BOOK.NDX", "log"}));
    }
}

// The lengths lie on both sides of the point where the temporary name stops fitting. An index name
// of 248 bytes gives one of 255, which fits; 249 gives 256, which does not, although the index
// name itself is still allowed.
TEST(IndexFile, TakesAnyNameTheFolderTakes) {
    if (testing_windows_build())
        GTEST_SKIP() << "a Windows path holds at most 260 characters";
    // Names with their extension of up to 255 bytes, the most most file
    // systems allow; the temporary name is 7 bytes longer than the index's.
    for (std::size_t length : {248, 249, 250, 254, 255}) {
        for (bool index_existed : {false, true}) {
            SCOPED_TRACE(std::to_string(length) + " bytes" +
                         (index_existed ? ", index existed" : ""));
            ScratchDir dir;
            // Four bytes are left for the extension, and .DAT and .NDX are equally long, so both
            // file names have exactly the chosen length.
            std::string stem(length - 4, 'n');
            write_file(dir.file(stem + ".DAT"), sample);
            if (index_existed)
                write_file(dir.file(stem + ".NDX"), old_index);
            Result r = run(dir, {stem});
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(dir.file(stem + ".NDX")), sample_index);
            EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{stem + ".DAT", stem + ".NDX"}));
        }
    }
}

// A run through a symbolic link writes the file it leads to and leaves the
// link as it was.
struct LinkCase {
    // Shown in the trace of a failure; the check itself does not use it.
    const char* name;
    // Builds the links and targets in a fresh folder. Being a plain function pointer, it takes
    // only lambdas without captures, so whatever depends on the folder must come through the
    // parameter.
    void (*prepare)(const ScratchDir& dir);
    // Given without its extension, which the program adds.
    std::string index_arg;            // the index argument
    std::string link;                 // the index's name, a link
    std::string link_text;            // what the link holds, before and after
    std::string target;               // the file that gets the index
    std::vector<std::string> folders; // where no temporary file may stay
    mode_t target_mode;               // the target's mode before and after; 0 for none
};

// The arguments stand as in symlink: first what the link holds, then where it is made. The text is
// stored unchecked, so it may name a file that does not exist, and it is read from the link's own
// folder. A failed assertion leaves only this function; the test that called it goes on.
void make_link(const std::string& text, const std::string& name) {
    ASSERT_EQ(symlink(text.c_str(), name.c_str()), 0) << name;
}

// The mode is set explicitly because the umask cuts the one a file is created with. 0640 also
// differs from the 0644 that a new file gets under the common umask 022, so a lost mode shows.
void old_target(const std::string& name) {
    write_file(name, old_index);
    ASSERT_EQ(chmod(name.c_str(), 0640), 0);
}

const std::vector<LinkCase>& link_cases() {
    static const std::vector<LinkCase> cases = {
        {"a link beside its target",
         [](const ScratchDir& dir) {
             old_target(dir.file("real.NDX"));
             make_link("real.NDX", dir.file("IDX.NDX"));
         },
         "IDX",
         "IDX.NDX",
         "real.NDX",
         "real.NDX",
         {""},
         0640},
        {"a relative link in another folder",
         [](const ScratchDir& dir) {
             mkdir(dir.file("links").c_str(), 0777);
             mkdir(dir.file("data").c_str(), 0777);
             old_target(dir.file("data/real.NDX"));
             // The text holds from the folder "links". Read from the folder the program runs in,
             // the same text would lead out of the scratch folder, so a run that resolves it from
             // there misses the target.
             make_link("../data/real.NDX", dir.file("links/IDX.NDX"));
         },
         "links/IDX",
         "links/IDX.NDX",
         "../data/real.NDX",
         "data/real.NDX",
         {"", "links", "data"},
         0640},
        {"a chain of links",
         [](const ScratchDir& dir) {
             mkdir(dir.file("data").c_str(), 0777);
             old_target(dir.file("data/real.NDX"));
             // Following only one link would end at "hop" and put the index there. The target
             // would then keep its old bytes, which the check of the target's content catches.
             make_link("data/real.NDX", dir.file("hop"));
             make_link("hop", dir.file("IDX.NDX"));
         },
         "IDX",
         "IDX.NDX",
         "hop",
         "data/real.NDX",
         {"", "data"},
         0640},
        {"a link to a file yet to be made",
         [](const ScratchDir& dir) { make_link("new.NDX", dir.file("IDX.NDX")); },
         "IDX",
         "IDX.NDX",
         "new.NDX",
         "new.NDX",
         {""},
         0},
    };
    return cases;
}

void check_link_case(const LinkCase& c, const ScratchDir& dir) {
    Result r = run(dir, {"BOOK", c.index_arg});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(ends_with(r.out, sample_summary)) << r.out;
    struct stat status;
    ASSERT_EQ(lstat(dir.file(c.link).c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link became a file";
    // readlink writes no terminating null and returns the number of bytes, so the text is cut to
    // that length before it is compared. The buffer is far longer than the link texts used here,
    // and the assertion stops a result of -1 from being turned into a size.
    std::string text(4096, '\0');
    ssize_t length = readlink(dir.file(c.link).c_str(), &text[0], text.size());
    ASSERT_GT(length, 0);
    EXPECT_EQ(text.substr(0, static_cast<std::size_t>(length)), c.link_text);
    EXPECT_EQ(read_file(dir.file(c.target)), sample_index);
    // A target that did not exist before has no mode to keep.
    if (c.target_mode != 0) {
        EXPECT_EQ(mode_of(dir.file(c.target)), c.target_mode);
    }
    // Temporary names are the index's name with a dot and more characters after it, so ".NDX."
    // occurs in them and not in the finished files. The empty folder name stands for the scratch
    // folder itself.
    for (const std::string& folder : c.folders)
        for (const std::string& name : names_in(dir.file(folder)))
            EXPECT_EQ(name.find(".NDX."), std::string::npos) << folder << "/" << name;
}

TEST(IndexFile, ALinkAtTheIndexNameStaysALinkAndItsTargetGetsTheIndex) {
    if (testing_windows_build())
        GTEST_SKIP() << "a Windows program does not meet these symbolic links";
    for (const LinkCase& c : link_cases()) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.file("BOOK.DAT"), sample);
        c.prepare(dir);
        check_link_case(c, dir);
    }
    // This case cannot stand in the table, which is built once, because its text holds the path of
    // a scratch folder known only now. Name and preparation stay empty: the check uses neither,
    // and the links are made right here.
    SCOPED_TRACE("an absolute link");
    ScratchDir dir;
    write_file(dir.file("BOOK.DAT"), sample);
    mkdir(dir.file("data").c_str(), 0777);
    old_target(dir.file("data/real.NDX"));
    make_link(dir.file("data/real.NDX"), dir.file("IDX.NDX"));
    check_link_case({"",
                     nullptr,
                     "IDX",
                     "IDX.NDX",
                     dir.file("data/real.NDX"),
                     "data/real.NDX",
                     {"", "data"},
                     0640},
                    dir);
}

// An index name that leads to the data file itself, under its own name or
// another, would write the index over the data it is made from.
TEST(IndexFile, AnIndexNameThatLeadsToTheDataFileIsRefused) {
    if (testing_windows_build())
        GTEST_SKIP() << "a Windows program does not meet these links";
    // The data file is named apart from the arguments because in the last case BOOK.DAT is only a
    // link and the bytes are in REAL.NDX.
    struct Case {
        const char* name;
        void (*prepare)(const ScratchDir& dir);
        std::vector<std::string> args;
        std::string data_file; // the file that holds the data
        std::string index_name;
    };
    const std::vector<Case> cases = {
        {"a symbolic link at the index name",
         [](const ScratchDir& dir) { make_link("BOOK.DAT", dir.file("BOOK.NDX")); },
         {"BOOK"},
         "BOOK.DAT",
         "BOOK.NDX"},
        {"two symbolic links, one in another folder",
         [](const ScratchDir& dir) {
             mkdir(dir.file("links").c_str(), 0777);
             make_link("../BOOK.DAT", dir.file("links/hop"));
             make_link("links/hop", dir.file("IDX.NDX"));
         },
         {"BOOK", "IDX"},
         "BOOK.DAT",
         "IDX.NDX"},
        {"a hard link at the index name",
         [](const ScratchDir& dir) {
             // A hard link is a second name of the same file and has no text to follow. The run
             // can notice it only by comparing the identity of the files, not by resolving names.
             ASSERT_EQ(link(dir.file("BOOK.DAT").c_str(), dir.file("BOOK.NDX").c_str()), 0);
         },
         {"BOOK"},
         "BOOK.DAT",
         "BOOK.NDX"},
        {"a data file that is a link to the index",
         [](const ScratchDir& dir) {
             write_file(dir.file("REAL.NDX"), sample);
             std::remove(dir.file("BOOK.DAT").c_str());
             make_link("REAL.NDX", dir.file("BOOK.DAT"));
         },
         {"BOOK", "REAL"},
         "REAL.NDX",
         "REAL.NDX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.file("BOOK.DAT"), sample);
        c.prepare(dir);
        // Listed after the preparation, so the links belong to what must be found unchanged.
        std::vector<std::string> before = names_in(dir.path);
        Result r = run(dir, c.args);
        EXPECT_EQ(r.status, 1);
        // The message gives the index name as asked for, with its extension, and not the file it
        // leads to.
        EXPECT_TRUE(ends_with(r.out, "\n---Error opening \"" + c.index_name + "\" for output\n"))
            << r.out;
        EXPECT_EQ(read_file(dir.file(c.data_file)), sample);
        EXPECT_EQ(names_in(dir.path), before) << "no temporary file stays";
    }
}

TEST(IndexFile, ANewIndexGetsTheModeOfANewFile) {
    if (testing_windows_build())
        GTEST_SKIP() << "Windows files have no POSIX mode";
    for (mode_t mask : {0022, 0027, 0077, 0}) {
        // The trace shows the mask in decimal: 0022 appears as 18.
        SCOPED_TRACE("umask " + std::to_string(mask));
        ScratchDir dir;
        write_file(dir.file("BOOK.DAT"), sample);
        char prefix[32];
        // Written in octal, as the shell reads it: 0027 becomes "umask 027;".
        std::snprintf(prefix, sizeof prefix, "umask %03o;", static_cast<unsigned>(mask));
        Result r = run(dir, {"BOOK"}, prefix);
        EXPECT_EQ(r.status, 0);
        // The mode that an ordinary create would give: for mask 0027, 0666 becomes 0640. A
        // temporary file made private with 0600 and renamed as it is would fail here for the masks
        // 0022, 0027 and 0, and pass only for 0077.
        EXPECT_EQ(mode_of(dir.file("BOOK.NDX")), 0666 & ~mask);
    }
}

TEST(IndexFile, AnExistingIndexKeepsItsMode) {
    if (testing_windows_build())
        GTEST_SKIP() << "Windows files have no POSIX mode";
    for (mode_t mode : {0600, 0640, 0604, 0660, 0666}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        ScratchDir dir;
        write_file(dir.file("BOOK.DAT"), sample);
        write_file(dir.file("BOOK.NDX"), old_index);
        ASSERT_EQ(chmod(dir.file("BOOK.NDX").c_str(), mode), 0);
        // Under this umask a new file would get 0600, so the wider modes can only come from the
        // old index. The mode 0600 itself would look the same either way.
        Result r = run(dir, {"BOOK"}, "umask 077;");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir.file("BOOK.NDX")), sample_index);
        EXPECT_EQ(mode_of(dir.file("BOOK.NDX")), mode);
    }
}

bool user_ids(const char* name, uid_t& uid, gid_t& gid) {
    // The entry lies in storage that the next getpwnam call may overwrite, so both numbers are
    // copied out at once. For an unknown user the arguments are left unset, and callers must not
    // use them.
    const passwd* user = getpwnam(name);
    if (user == nullptr)
        return false;
    uid = user->pw_uid;
    gid = user->pw_gid;
    return true;
}

TEST(IndexFile, AnExistingIndexKeepsItsOwnerAndGroup) {
    if (testing_windows_build())
        GTEST_SKIP() << "Windows files have no POSIX owner";
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may give a file to another user";
    uid_t daemon_uid, nobody_uid;
    gid_t daemon_gid, nobody_gid;
    if (!user_ids("daemon", daemon_uid, daemon_gid) || !user_ids("nobody", nobody_uid, nobody_gid))
        GTEST_SKIP() << "the users daemon and nobody are needed";
    struct Case {
        const char* name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    // Each row differs in owner, group or both from a file that root creates for itself, so an
    // index left with the ownership of a fresh file fails.
    const std::vector<Case> cases = {
        {"another user's index", daemon_uid, daemon_gid, 0640},
        {"root's index of another group", 0, daemon_gid, 0640},
        {"another user's private index", nobody_uid, nobody_gid, 0600},
        {"owner and group of two others", nobody_uid, daemon_gid, 0664},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.file("BOOK.DAT"), sample);
        std::string index = dir.file("BOOK.NDX");
        write_file(index, old_index);
        ASSERT_EQ(chown(index.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(index.c_str(), c.mode), 0);
        Result r = run(dir, {"BOOK"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(index), sample_index);
        struct stat status;
        ASSERT_EQ(stat(index.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, c.uid);
        EXPECT_EQ(status.st_gid, c.gid);
        EXPECT_EQ(status.st_mode & 07777, c.mode);
    }
}

// In a sticky folder only a file's owner may rename over it, though others
// may be allowed to write it.
TEST(IndexFile, AStickyFolderThatRefusesTheRenameStillGetsTheIndex) {
    if (testing_windows_build())
        GTEST_SKIP() << "Windows folders are not sticky";
    if (geteuid() != 0)
        GTEST_SKIP() << "files of two other users are needed, which only root can make";
    uid_t daemon_uid, nobody_uid;
    gid_t daemon_gid, nobody_gid;
    if (!user_ids("daemon", daemon_uid, daemon_gid) || !user_ids("nobody", nobody_uid, nobody_gid))
        GTEST_SKIP() << "the users daemon and nobody are needed";
    // The run is nobody's.
    const std::string as_nobody = "exec setpriv --reuid=" + std::to_string(nobody_uid) +
                                  " --regid=" + std::to_string(nobody_gid) +
                                  " --clear-groups sh -c 'shift; exec \"$@\"' sh";
    struct Case {
        const char* name;
        mode_t old_mode; // 0: no index yet
        int status;
        std::string message;
        uid_t owner;
    };
    // The owner tells how the index was written. In the first row the sticky folder refuses the
    // rename, so the bytes go into the existing file and it stays daemon's. In the second, 0644
    // gives others no right to write, and the old index must stay. In the third no other user's
    // file is in the way, and the new one is nobody's.
    const std::vector<Case> cases = {
        {"a writable index of another user", 0666, 0, sample_summary, daemon_uid},
        {"an index the user may not write", 0644, 1,
         "\n---Error opening \"shared/IDX.NDX\" for output\n", daemon_uid},
        {"no index yet", 0, 0, sample_summary, nobody_uid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // The run is another user's and must be able to pass through the scratch folder.
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        write_file(dir.file("BOOK.DAT"), sample);
        std::string shared = dir.file("shared"), index = dir.file("shared/IDX.NDX");
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        // The umask cuts the mode given to mkdir, so the sticky bit and the right of everyone to
        // write are set separately.
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        if (c.old_mode != 0) {
            write_file(index, old_index);
            ASSERT_EQ(chown(index.c_str(), daemon_uid, daemon_gid), 0);
            ASSERT_EQ(chmod(index.c_str(), c.old_mode), 0);
        }
        // Checks as nobody that the program can be started and the data read. The inner shell
        // takes "sh" as its own name, shift drops the word "exec" that follows, and the rest is
        // the command to run. The prefix therefore needs one such word ahead of the command.
        std::string probe = "cd " + shell_quoted(dir.path) + " && (" + as_nobody +
                            " exec test -x " + shell_quoted(TARVEK_PATH) +
                            " -a -r BOOK.DAT) 2>/dev/null";
        if (std::system(probe.c_str()) != 0)
            GTEST_SKIP() << "nobody cannot run the program here, or setpriv is missing";

        Result r = run(dir, {"BOOK", "shared/IDX"}, as_nobody);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(ends_with(r.out, c.message)) << r.out;
        EXPECT_EQ(read_file(index), c.status == 0 ? sample_index : old_index);
        // No temporary file may stay in the shared folder, whether the run succeeds or is refused.
        EXPECT_EQ(names_in(shared), (std::vector<std::string>{"IDX.NDX"}));
        struct stat status;
        ASSERT_EQ(stat(index.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, c.owner);
        if (c.old_mode != 0) {
            EXPECT_EQ(status.st_mode & 07777, c.old_mode);
        }
    }
}

// A folder of its own file system, mounted for a test and unmounted after.
struct SmallFileSystem {
    std::string path;
    bool mounted = false;
    // A mount that fails is no test failure: it leaves `mounted` false, and the caller must look
    // at that before using the folder, which would otherwise be an ordinary one without the size
    // limit.
    SmallFileSystem(const std::string& folder, const char* options) : path(folder) {
        mkdir(path.c_str(), 0777);
        std::string command = "mount -t tmpfs -o " + std::string(options) + " tarvek-test " +
                              shell_quoted(path) + " 2>/dev/null";
        mounted = std::system(command.c_str()) == 0;
    }
    // Runs before the scratch folder's own destructor, provided the object is declared after it,
    // so the mount is gone before the folder around it is. Only a mount that was made is undone.
    ~SmallFileSystem() {
        if (mounted && std::system(("umount " + shell_quoted(path)).c_str()) != 0)
            ADD_FAILURE() << path << " could not be unmounted";
    }
    // A copy would unmount the same folder a second time.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
};

// The in-place copy of a sticky folder on a disk without room for the new
// index: the old index stays whole, and the run says so.
TEST(IndexFile, AStickyFolderWithoutRoomKeepsTheOldIndex) {
    if (testing_windows_build())
        GTEST_SKIP() << "Windows folders are not sticky";
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system and files of two users need root";
    uid_t daemon_uid, nobody_uid;
    gid_t daemon_gid, nobody_gid;
    if (!user_ids("daemon", daemon_uid, daemon_gid) || !user_ids("nobody", nobody_uid, nobody_gid))
        GTEST_SKIP() << "the users daemon and nobody are needed";
    // Begins with exec and needs the word "exec" and then the command after it: the inner shell's
    // shift drops that one word and runs what remains as nobody.
    const std::string as_nobody = "exec setpriv --reuid=" + std::to_string(nobody_uid) +
                                  " --regid=" + std::to_string(nobody_gid) +
                                  " --clear-groups sh -c 'shift; exec \"$@\"' sh";
    // An index of about 650 KB fits the 1 MiB file system, but not twice; one
    // of about 320 KB does.
    const DataAndIndex large = keyed_data(50000, 0), small = keyed_data(25000, 0);
    struct Case {
        const char* name;
        // A reference, so that the large inputs are not copied. Both are declared before the table
        // and outlive it.
        const DataAndIndex& input;
        std::string old_index;
        int status;
    };
    // The large index is 588,891 bytes. Beside an old one of 300,000 it still fits in 1,048,576,
    // so the run gets as far as replacing, but there is no room to let the old file grow to the
    // new size as well. The small index, 288,891 bytes, is shorter than the old one it overwrites.
    const std::vector<Case> cases = {
        {"no room, a small old index", large, old_index, 1},
        {"no room, an old index of 300 KB", large, std::string(300000, 'o'), 1},
        {"room for the copy", small, std::string(300000, 'o'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        write_file(dir.file("BOOK.DAT"), c.input.data);
        // The mode makes the root of the mounted file system sticky and open to everyone, so no
        // chmod is needed after mounting. Declared after the scratch folder, it is unmounted
        // first.
        SmallFileSystem shared(dir.file("shared"), "size=1m,mode=1777");
        if (!shared.mounted)
            GTEST_SKIP() << "a tmpfs file system cannot be mounted here";
        std::string index = dir.file("shared/IDX.NDX");
        write_file(index, c.old_index);
        ASSERT_EQ(chown(index.c_str(), daemon_uid, daemon_gid), 0);
        // Everyone may write the old index, so what stands in the way is the refused rename and
        // then the room, not the file's mode.
        ASSERT_EQ(chmod(index.c_str(), 0666), 0);
        std::string probe = "cd " + shell_quoted(dir.path) + " && (" + as_nobody +
                            " exec test -x " + shell_quoted(TARVEK_PATH) +
                            " -a -r BOOK.DAT) 2>/dev/null";
        if (std::system(probe.c_str()) != 0)
            GTEST_SKIP() << "nobody cannot run the program here, or setpriv is missing";

        Result r = run(dir, {"BOOK", "shared/IDX"}, as_nobody);
        EXPECT_EQ(r.status, c.status);
        std::string index_bytes = read_file(index);
        if (c.status == 0) {
            EXPECT_TRUE(ends_with(r.out, c.input.summary)) << r.out;
            EXPECT_TRUE(index_bytes == c.input.index) << index_bytes.size() << " bytes";
        } else {
            // The message is about replacing and not about opening, which tells a failure at the
            // last step from an index that may not be written at all.
            EXPECT_TRUE(ends_with(r.out, "\n---Error replacing \"shared/IDX.NDX\"\n")) << r.out;
            // The whole content is compared, so an old index that was cut short or partly
            // overwritten before the room ran out would fail. Only the size is printed, not the
            // bytes.
            EXPECT_TRUE(index_bytes == c.old_index) << index_bytes.size() << " bytes";
        }
        EXPECT_EQ(names_in(shared.path), (std::vector<std::string>{"IDX.NDX"}));
    }
}

} // namespace
