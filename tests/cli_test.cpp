// The built program, run as a user runs it: its messages, its exit status
// and the files it leaves.
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the built program in the scratch folder and returns its status, output and error text.
// `prefix` is shell text put before the program, such as a `ulimit`, and is empty for a plain run.
Result run(const ScratchDir& dir, const std::vector<std::string>& args,
           const std::string& prefix = "") {
    return run_program(TARVEK_PATH, dir, args, prefix);
}

// Tests compare this whole listing, so a stray temporary file fails them just as a missing index
// does.
std::vector<std::string> folder_names(const ScratchDir& dir) {
    return names_in(dir.path);
}

// The same text is expected with status 1 after a wrong call and with status 0 after `--help`.
const std::string usage = "\nUsage:\n  TARVEK <infile> [ <outfile> [ <line_size> ] ]\n\n";
// One line of each kind: a key, a key cut off from its remark by two blanks, data, a remark with
// no key, and a key with no data after it. The first two lines take 8 and 21 bytes, so "text"
// begins at offset 29. The closing 0x1A is not counted as a line.
const std::string sample = ":alpha\r\n:beta gamma  remark\r\ntext\r\n: remark\r\n:lone\r\n\x1A";

// Both keys stand before the same data line, so both records carry offset 29 and the summary tells
// of 2 keys for 1 entry. The index opens with a byte holding the offset width, here 2, the same
// width that is given to `record`.
TEST(Cli, IndexesADataFile) {
    ScratchDir dir;
    write_file(dir.file("BOOK.DAT"), sample);
    Result r = run(dir, {"BOOK"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nIndexing BOOK.DAT->BOOK.NDX\n"
                     "TARVEK: Key \"lone\" has no data and has been ignored.\n"
                     "5 lines read. 2 keys written for 1 entries.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("BOOK.NDX")),
              std::string("\x02", 1) + record(2, 29, "alpha") + record(2, 29, "beta gamma"));
    EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"BOOK.DAT", "BOOK.NDX"}));
}

TEST(Cli, WrongCallsPrintTheUsage) {
    // Too few and too many: the program takes one to three arguments.
    const std::vector<std::vector<std::string>> calls = {{}, {"A", "B", "80", "D"}};
    for (const auto& args : calls) {
        ScratchDir dir;
        Result r = run(dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(folder_names(dir).empty());
    }
}

// "--help" or "--version" as the whole command line answers and opens
// nothing; beside another argument, or spelt otherwise, it is a file name.
TEST(Cli, HelpAndVersionAsTheWholeCommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // The last two cases are taken as file names. They fail with status 1 because the scratch
    // folder holds no such data file, but the banner shows how the names were read.
    const std::vector<Case> cases = {
        {{"--help"}, 0, usage},
        {{"--version"}, 0, "tarvek " TARVEK_VERSION "\n"},
        {{"--help", "OUT"}, 1, "\nIndexing --help.DAT->OUT.NDX\n"},
        {{"--Version"}, 1, "\nIndexing --Version.DAT->--Version.NDX\n"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        Result r = run(dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        // Only the start is compared, since a failing run prints its error message after the
        // banner. The successful answers are compared whole below.
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.args[0];
        if (c.status == 0) {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(folder_names(dir).empty());
    }
}

// The index name, when given, loses everything from its first dot, so "out.x.y" gives out.NDX. A
// size of "0" or "X" falls back to 255, which the count of 3 lines shows.
TEST(Cli, NamesAndLineSizeFromTheArguments) {
    struct Case {
        std::vector<std::string> args;
        std::string banner, index, summary;
    };
    // A line of 300 characters and its line end: two pieces at 255, one at 301.
    const std::string data = ":k\n" + std::string(300, 'x') + "\n";
    // The summary counts pieces, not text lines. With " +2ABC" the size is 2: the 3 bytes of the
    // key line make 2 pieces and the 301 bytes of the long line make 151, together 153.
    const std::vector<Case> cases = {
        {{"book.txt"}, "book.DAT->book.NDX", "book.NDX", "3 lines"},
        {{"book.dat", "OUT"}, "book.DAT->OUT.NDX", "OUT.NDX", "3 lines"},
        {{"book", "out.x.y", "0"}, "book.DAT->out.NDX", "out.NDX", "3 lines"},
        {{"book", "OUT", "X"}, "book.DAT->OUT.NDX", "OUT.NDX", "3 lines"},
        {{"book", "OUT", "301"}, "book.DAT->OUT.NDX", "OUT.NDX", "2 lines"},
        {{"book", "OUT", " +2ABC"}, "book.DAT->OUT.NDX", "OUT.NDX", "153 lines"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir.file("book.DAT"), data);
        Result r = run(dir, c.args);
        EXPECT_EQ(r.status, 0) << c.banner;
        // The 11 added characters are the 10 of "\nIndexing " and the closing line end.
        EXPECT_EQ(r.out.substr(0, c.banner.size() + 11), "\nIndexing " + c.banner + "\n");
        EXPECT_NE(r.out.find("\n" + c.summary + " read. "), std::string::npos) << r.out;
        EXPECT_TRUE(file_exists(dir.file(c.index))) << c.index;
    }
}

TEST(Cli, RefusesALineSizeOutOfRange) {
    // 32768 is one above the largest size. 65616 is 65536 + 80 and would pass as 80 if it were cut
    // to 16 bits; the last one overflows a 64-bit number too.
    for (std::string size : {"-1", "32768", "65616", "99999999999999999999999"}) {
        ScratchDir dir;
        write_file(dir.file("BOOK.DAT"), sample);
        Result r = run(dir, {"BOOK", "BOOK", size});
        EXPECT_EQ(r.status, 1) << size;
        // The whole output is compared, so no "Indexing" banner may come before the refusal.
        EXPECT_EQ(r.out, "\n---Invalid line size \"" + size + "\"\n");
        EXPECT_FALSE(file_exists(dir.file("BOOK.NDX")));
    }
}

// The folder and the file name each stay under the usual limit of 255 for one part of a path,
// while together they make 275 characters with the extension. A fixed buffer of 256 or 260 would
// cut them.
TEST(Cli, LongNamesAreKeptWhole) {
    if (testing_windows_build())
        GTEST_SKIP() << "Windows limits a path to 260 characters";
    ScratchDir dir;
    std::string folder = std::string(120, 'f');
    ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0777), 0);
    std::string name = folder + "/" + std::string(150, 'n');
    write_file(dir.file(name + ".DAT"), sample);
    Result r = run(dir, {name});
    EXPECT_EQ(r.status, 0);
    // The search starts at 1 to step over the leading line end, so the cut falls after the banner
    // line.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n', 1) + 1),
              "\nIndexing " + name + ".DAT->" + name + ".NDX\n");
    EXPECT_TRUE(file_exists(dir.file(name + ".NDX")));
}

const std::string old_index = "old index bytes";

// Each failure ends with its message and status 1, leaves an existing index
// as it was and no other file behind.
struct FailureCase {
    const char* name;
    void (*prepare)(const ScratchDir& dir); // makes the failure
    std::vector<std::string> args;
    // Shell text that sets a limit for the program alone; the files of `prepare` are written
    // before it applies. The row for a full disk also ignores XFSZ, since that signal would
    // otherwise kill the program at the limit instead of letting the write fail.
    std::string prefix;
    // What must follow the banner, to the last character.
    std::string message;
    bool posix_only = false; // pipes, sockets, links: nothing a Windows program meets
};

void no_data_file(const ScratchDir&) {}
void data_is_a_folder(const ScratchDir& dir) {
    mkdir(dir.file("BOOK.DAT").c_str(), 0777);
}
// Opening a pipe that has no writer normally blocks, so a program that simply opened it would hang
// here instead of failing.
void data_is_a_pipe(const ScratchDir& dir) {
    mkfifo(dir.file("BOOK.DAT").c_str(), 0666);
}
void sample_data(const ScratchDir& dir) {
    write_file(dir.file("BOOK.DAT"), sample);
}
void index_is_a_folder(const ScratchDir& dir) {
    sample_data(dir);
    mkdir(dir.file("IDX.NDX").c_str(), 0777);
}
// The 2000 key names alone come to 12890 bytes, more than the 8 blocks that the row's file limit
// allows, even at 1024 bytes a block.
void big_index(const ScratchDir& dir) {
    std::string data;
    for (int i = 0; i < 2000; ++i)
        data += ":key" + std::to_string(i) + "\ndata\n";
    write_file(dir.file("BOOK.DAT"), data);
}
void keys_without_end(const ScratchDir& dir) {
    // Keys that wait for data never come: their list outgrows the memory limit.
    std::string line = ":" + std::string(32765, 'k') + "\n";
    std::string data;
    for (int i = 0; i < 3000; ++i)
        data += line;
    write_file(dir.file("BOOK.DAT"), data);
}
// Extending an empty file with `truncate` gives it the size without writing the bytes, so a huge
// file costs next to no time or disk space.
void sparse_data(const ScratchDir& dir, long long size) {
    std::string name = dir.file("BOOK.DAT");
    write_file(name, "");
    ASSERT_EQ(truncate(name.c_str(), size), 0);
}
void data_of_2_gib(const ScratchDir& dir) {
    // 2^31 bytes, one more than the largest file that is indexed; the last test covers that one.
    sparse_data(dir, 2147483648LL);
}
void data_unreadable(const ScratchDir& dir) {
    sample_data(dir);
    // The mode changes only after the sample is written, since the write needs the permission
    // taken away here.
    chmod(dir.file("BOOK.DAT").c_str(), 0);
}
void index_folder_unwritable(const ScratchDir& dir) {
    sample_data(dir);
    // The folder can be listed and entered, but no file can be created in it.
    mkdir(dir.file("out").c_str(), 0555);
}

void index_folder_is_a_file(const ScratchDir& dir) {
    sample_data(dir);
    write_file(dir.file("plain"), "not a folder");
}

void index_is_a_pipe(const ScratchDir& dir) {
    sample_data(dir);
    mkfifo(dir.file("IDX.NDX").c_str(), 0666);
}

void index_is_a_socket(const ScratchDir& dir) {
    sample_data(dir);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = dir.file("IDX.NDX");
    // Strictly less, because the copy below takes the closing null as well.
    ASSERT_LT(name.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Binding is what creates the name in the folder, and closing the descriptor does not remove
    // it.
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

void index_links_to_a_device(const ScratchDir& dir) {
    sample_data(dir);
    // The device would accept and drop every byte, so a program that merely opened and wrote would
    // report success.
    ASSERT_EQ(symlink("/dev/null", dir.file("IDX.NDX").c_str()), 0);
}

void index_links_to_a_folder(const ScratchDir& dir) {
    sample_data(dir);
    mkdir(dir.file("sub").c_str(), 0777);
    ASSERT_EQ(symlink("sub", dir.file("IDX.NDX").c_str()), 0);
}

void index_is_a_loop_of_links(const ScratchDir& dir) {
    sample_data(dir);
    // The two links name each other, so following either one never reaches a file.
    ASSERT_EQ(symlink("LOOP.NDX", dir.file("IDX.NDX").c_str()), 0);
    ASSERT_EQ(symlink("IDX.NDX", dir.file("LOOP.NDX").c_str()), 0);
}

// Permissions bind every user but root.
bool permissions_bind() {
    return geteuid() != 0;
}

// Index names are given here without an extension and without a dot, as the test adds ".NDX"
// itself to get the expected name. The last row's 252 characters become 256 with it, one more than
// the usual limit for a file name.
const std::vector<FailureCase> failures = {
    {"missing data file", no_data_file, {"BOOK"}, "", "\n---File \"BOOK.DAT\" not found\n"},
    {"data file is a folder", data_is_a_folder, {"BOOK"}, "", "\n---Error reading \"BOOK.DAT\"\n"},
    {"data file is a pipe", data_is_a_pipe, {"BOOK"}, "", "\n---Error reading \"BOOK.DAT\"\n"},
    {"index folder missing",
     sample_data,
     {"BOOK", "none/IDX"},
     "",
     "\n---Error opening \"none/IDX.NDX\" for output\n"},
    {"index is a folder",
     index_is_a_folder,
     {"BOOK", "IDX"},
     "",
     "\n---Error opening \"IDX.NDX\" for output\n"},
    {"disk full while writing",
     big_index,
     {"BOOK"},
     "ulimit -f 8; trap '' XFSZ;",
     "\n---Error writing \"BOOK.NDX\"\n"},
    {"out of memory for pending keys",
     keys_without_end,
     {"BOOK", "BOOK", "32767"},
     "ulimit -v 60000;",
     "\n---Out of memory\n"},
    {"data file unreadable", data_unreadable, {"BOOK"}, "", "\n---File \"BOOK.DAT\" not found\n"},
    {"index folder unwritable",
     index_folder_unwritable,
     {"BOOK", "out/IDX"},
     "",
     "\n---Error opening \"out/IDX.NDX\" for output\n"},
    {"index folder is a file",
     index_folder_is_a_file,
     {"BOOK", "plain/IDX"},
     "",
     "\n---Error opening \"plain/IDX.NDX\" for output\n"},
    {"data file of 2 GiB",
     data_of_2_gib,
     {"BOOK"},
     "",
     "\n---File \"BOOK.DAT\" is too large to index\n"},
    {"index is a pipe",
     index_is_a_pipe,
     {"BOOK", "IDX"},
     "",
     "\n---Error opening \"IDX.NDX\" for output\n",
     true},
    {"index is a socket",
     index_is_a_socket,
     {"BOOK", "IDX"},
     "",
     "\n---Error opening \"IDX.NDX\" for output\n",
     true},
    {"index links to a device",
     index_links_to_a_device,
     {"BOOK", "IDX"},
     "",
     "\n---Error opening \"IDX.NDX\" for output\n",
     true},
    {"index links to a folder",
     index_links_to_a_folder,
     {"BOOK", "IDX"},
     "",
     "\n---Error opening \"IDX.NDX\" for output\n",
     true},
    {"index is a loop of links",
     index_is_a_loop_of_links,
     {"BOOK", "IDX"},
     "",
     "\n---Error opening \"IDX.NDX\" for output\n",
     true},
    {"index name longer than the folder takes",
     sample_data,
     {"BOOK", std::string(252, 'n')},
     "",
     "\n---Error opening \"" + std::string(252, 'n') + ".NDX\" for output\n"},
};

TEST(Cli, FailuresSayWhatFailedAndLeaveNoPartialIndex) {
    for (const FailureCase& c : failures) {
#ifdef TARVEK_SANITIZED
        // A sanitized program maps far more than any memory limit it could run under.
        if (c.prepare == keys_without_end)
            continue;
#endif
        // The emulator and the program are one process, and qemu-user alone maps
        // more than the limit before the program starts.
        if (c.prepare == keys_without_end && testing_under_emulator())
            continue;
        if ((c.prepare == data_unreadable || c.prepare == index_folder_unwritable) &&
            !permissions_bind())
            continue;
        // Limits, signals and pipes of the shell do not reach a Windows program.
        if (testing_windows_build() &&
            (!c.prefix.empty() || c.prepare == data_is_a_pipe || c.prepare == data_unreadable ||
             c.prepare == index_folder_unwritable || c.posix_only))
            continue;
        // Rows that cannot have an old index simply run a second time without one.
        for (bool index_existed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (index_existed ? ", index existed" : ""));
            ScratchDir dir;
            c.prepare(dir);
            std::string index = c.args.size() > 1 ? c.args[1] + ".NDX" : "BOOK.NDX";
            bool index_folder_exists = index.find('/') == std::string::npos;
            // No old index where its name cannot be created, or is taken.
            bool old_index_written = false;
            // The old index is written only where nothing stands in its way: not in a subfolder,
            // not over what `prepare` put there, and not under a name too long to create.
            if (index_existed && index_folder_exists && !name_exists(dir.file(index)) &&
                index.size() < 255) {
                write_file(dir.file(index), old_index);
                old_index_written = true;
            }
            // Listed after all preparation, so any difference afterwards is the program's doing.
            std::vector<std::string> before = folder_names(dir);
            std::string data = "BOOK.DAT";
            std::string banner = "\nIndexing " + data + "->" + index + "\n";

            Result r = run(dir, c.args, c.prefix);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, banner + c.message);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(folder_names(dir), before) << "no file may be left or removed";
            if (old_index_written) {
                EXPECT_EQ(read_file(dir.file(index)), old_index);
            }
        }
    }
}

TEST(Cli, AFileOfTheLargestSizeIsIndexedWithFourByteOffsets) {
    ScratchDir dir;
    // 2^31 - 1, the largest size accepted.
    const long long size = 2147483647LL;
    // The leading line end closes the long stretch before it, so that ":last key" starts a line.
    // The data is the file's last 4 bytes, hence the offset `size - 4` below.
    const std::string tail = "\n:last key\r\ndata";
    ASSERT_TRUE(write_sparse_file(dir.file("BOOK.DAT"), size, tail));
    Result r = run(dir, {"BOOK", "BOOK", "32767"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir.file("BOOK.NDX")),
              std::string("\x04", 1) + record(4, size - 4, "last key"));
    // The number of lines read is left out of the comparison; only the end of the summary is
    // checked.
    EXPECT_NE(r.out.find(" 1 keys written for 1 entries.\n"), std::string::npos) << r.out;
}

} // namespace
