/*
 * Runs whole index builds on small data files and compares the index bytes, the messages and the
 * status with expected values worked out by hand. Most build tests go through build(), which
 * writes the data, runs build_index and hands back what it left behind; one shared table of cases
 * is run over many block sizes and then over many worker plans, since neither may change the
 * result. Further tests call the index pass, the output file and the temporary naming directly,
 * for a data file that grows, for hooks, for failing message streams and for name limits.
 */
#include "data/data_file.h"
#include "index/build_index.h"
#include "index/index_pass.h"
#include "index/output_file.h"
#include "index/segment_pass.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace tarvek::detail;

namespace {

const std::string banner_end = "->";

// What one build leaves behind: the return value of build_index, the message text with the banner
// already removed, and the raw bytes of the index.
struct Outcome {
    int status;
    std::string messages;
    std::string index;
};

// Runs a build of `data` in a fresh folder, its messages caught in a stream.
Outcome build(const std::string& data, int line_size, std::size_t block_size,
              const PassPlan& plan = PassPlan{}) {
    ScratchDir dir;
    write_file(dir.file("BOOK.DAT"), data);
    std::FILE* messages = std::tmpfile();
    BuildSettings settings;
    settings.messages = messages;
    settings.block_size = block_size;
    settings.plan = plan;
    std::string data_name = dir.file("BOOK.DAT"), index_name = dir.file("BOOK.NDX");
    Outcome outcome;
    outcome.status = build_index(data_name.c_str(), index_name.c_str(), line_size, settings);
    // Read before the fclose, because a tmpfile is deleted as soon as it is closed.
    outcome.messages = read_stream(messages);
    std::fclose(messages);
    // The banner names the scratch folder; the rest is compared whole.
    std::string banner = "\nIndexing " + data_name + "->" + index_name + "\n";
    // An EXPECT does not stop the helper, so a wrong banner is reported and the rest is still
    // returned. Both substr and erase clamp their length, so messages shorter than the banner do
    // no harm here.
    EXPECT_EQ(outcome.messages.substr(0, banner.size()), banner);
    outcome.messages.erase(0, banner.size());
    outcome.index = read_file(index_name);
    return outcome;
}

// An index starts with a single byte holding the width of its offsets. With no records the header
// is the whole file, as in the empty data case.
std::string header(int width) {
    return std::string(1, static_cast<char>(width));
}

// One data file and all that a successful build must produce from it.
struct Case {
    const char* name;
    std::string data;
    // The longest piece read as one line. A longer line is split, and each piece counts as a line:
    // ":abcdefgh\n" at 4 gives ":abc", "defg" and "h\n", so 3 lines, the key "abc" and its data at
    // offset 4.
    int line_size;
    // Every byte of the index, header included. The second argument of each record is the offset
    // of the first data line after the key: in ":alpha\r\n:beta\r\ntext\r\n" the key lines take 8
    // and 7 bytes, so both keys point to 15.
    std::string index;
    // The text after the banner, compared whole, so the order of warnings counts too.
    std::string messages;
};

// The cases fix the key rules. A colon followed by a space, a tab or the line end is skipped yet
// counted as a line. A key may hold one single space: "alpha beta gamma" gives "alpha beta", while
// two spaces or a tab end it at "alpha". A high byte or NUL ends it as well, which is why that
// data is built with an explicit length of 13. Keys wait until a data line comes, even an empty
// one, and share its offset; keys still waiting at the end get a warning and no record.
const std::vector<Case> cases = {
    {"empty data file", "", 255, header(2), "0 lines read. 0 keys written for 0 entries.\n"},
    {"two keys of one entry, CR LF", ":alpha\r\n:beta\r\ntext\r\n", 255,
     header(2) + record(2, 15, "alpha") + record(2, 15, "beta"),
     "3 lines read. 2 keys written for 1 entries.\n"},
    {"key then an empty line", ":k\n\nmore\n", 255, header(2) + record(2, 3, "k"),
     "3 lines read. 1 keys written for 1 entries.\n"},
    {"data before the first key and after the first data line", "intro\n:a\nd1\nd2\n:b\nd3\n", 255,
     header(2) + record(2, 9, "a") + record(2, 18, "b"),
     "6 lines read. 2 keys written for 2 entries.\n"},
    {"ignored lines keep the key waiting", ":a\n: remark\n:\n:\tx\ndata\n", 255,
     header(2) + record(2, 18, "a"), "5 lines read. 1 keys written for 1 entries.\n"},
    {"key forms", ":alpha beta gamma\nx\n:alpha  beta\nx\n:alpha\tbeta\nx\n::x\nx\n", 255,
     header(2) + record(2, 18, "alpha beta") + record(2, 33, "alpha") + record(2, 47, "alpha") +
         record(2, 53, ":x"),
     "8 lines read. 4 keys written for 4 entries.\n"},
    {"duplicate keys keep one record each", ":k\na\n:k\nb\n", 255,
     header(2) + record(2, 3, "k") + record(2, 8, "k"),
     "4 lines read. 2 keys written for 2 entries.\n"},
    {"key at the very end without a line end", "x\n:last", 255, header(2),
     "TARVEK: Key \"last\" has no data and has been ignored.\n"
     "2 lines read. 0 keys written for 0 entries.\n"},
    {"several keys left at the end", ":a\nd\n:b\n:c d\n: no\n", 255, header(2) + record(2, 3, "a"),
     "TARVEK: Key \"b\" has no data and has been ignored.\n"
     "TARVEK: Key \"c d\" has no data and has been ignored.\n"
     "5 lines read. 1 keys written for 1 entries.\n"},
    {"key line longer than line_size", ":abcdefgh\n", 4, header(2) + record(2, 4, "abc"),
     "3 lines read. 1 keys written for 1 entries.\n"},
    {"key line whose rest is another key", ":abc:def\nx\n", 4,
     header(2) + record(2, 8, "abc") + record(2, 8, "def"),
     "4 lines read. 2 keys written for 1 entries.\n"},
    {"key running to the piece end", ":abc", 4, header(2),
     "TARVEK: Key \"abc\" has no data and has been ignored.\n"
     "1 lines read. 0 keys written for 0 entries.\n"},
    {"line of exactly 255 characters", ":k\n" + std::string(255, 'x') + "\n", 255,
     header(2) + record(2, 3, "k"), "3 lines read. 1 keys written for 1 entries.\n"},
    {"final Ctrl-Z is no line but counts in the size", ":k\r\n\x1A", 255, header(2),
     "TARVEK: Key \"k\" has no data and has been ignored.\n"
     "1 lines read. 0 keys written for 0 entries.\n"},
    {"inner Ctrl-Z is data", ":k\n\x1A\n:j\nx\n", 255,
     header(2) + record(2, 3, "k") + record(2, 8, "j"),
     "4 lines read. 2 keys written for 2 entries.\n"},
    {"keys with high bytes and NUL", std::string(":ab\xE9z\n:c\0d\nx\n", 13), 255,
     header(2) + record(2, 11, "ab") + record(2, 11, "c"),
     "3 lines read. 2 keys written for 1 entries.\n"},
    // Key lines where a chunk of 64 or a pair of chunks of the read buffer
    // begins, after plain lines that are counted a chunk at a time.
    {"key line at byte 64", std::string(63, 'x') + "\n:k\ndata\n" + std::string(200, 'y') + "\n",
     255, header(2) + record(2, 67, "k"), "4 lines read. 1 keys written for 1 entries.\n"},
    {"key line at byte 128", std::string(127, 'x') + "\n:k\ndata\n" + std::string(200, 'y') + "\n",
     255, header(2) + record(2, 131, "k"), "4 lines read. 1 keys written for 1 entries.\n"},
    {"key line at byte 128 after short lines",
     [] {
         // 64 lines of two bytes fill exactly 128 bytes, so the key line starts at 128 and its
         // data at 131. The count is 64 + 3 = 67 lines.
         std::string lines;
         for (int i = 0; i < 64; ++i)
             lines += "x\n";
         return lines + ":k\ndata\n" + std::string(200, 'y') + "\n";
     }(),
     255, header(2) + record(2, 131, "k"), "67 lines read. 1 keys written for 1 entries.\n"},
    {"key line at byte 192 after a key", ":a\nd\n" + std::string(186, 'x') + "\n:k\ndata\n", 255,
     header(2) + record(2, 3, "a") + record(2, 195, "k"),
     "5 lines read. 2 keys written for 2 entries.\n"},
    {"four keys of one entry", ":a\n:b c\n:d\n:e\nx\n", 255,
     header(2) + record(2, 14, "a") + record(2, 14, "b c") + record(2, 14, "d") +
         record(2, 14, "e"),
     "5 lines read. 4 keys written for 1 entries.\n"},
    {"keys of 15, 16 and 17 characters",
     ":fifteen-letters\n:sixteen-letters.  remark\n:pome fruit-trees\n:seventeen-letters\nx\n", 255,
     header(2) + record(2, 80, "fifteen-letters") + record(2, 80, "sixteen-letters.") +
         record(2, 80, "pome fruit-trees") + record(2, 80, "seventeen-letters"),
     "5 lines read. 4 keys written for 1 entries.\n"},
    {"key of 16 characters to the end of a piece", ":sixteen-letters.\nx\n", 17,
     header(2) + record(2, 17, "sixteen-letters."),
     "3 lines read. 1 keys written for 1 entries.\n"},
};

// Blocks of 1 to 17 bytes put a block boundary at every position within a short key line, between
// CR and LF and next to a Ctrl-Z, so state carried from one block to the next is exercised
// everywhere. The default size lets a small file arrive in one block.
TEST(BuildIndex, WritesTheRecordsAndMessagesAtEveryBlockSize) {
    std::vector<std::size_t> blocks = {1,  2,  3,  4,  5,  6,  7,  8,  9,
                                       10, 11, 12, 13, 14, 15, 16, 17, default_block_size};
    for (const Case& c : cases) {
        for (std::size_t block : blocks) {
            SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(block));
            Outcome outcome = build(c.data, c.line_size, block);
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(outcome.index, c.index);
            EXPECT_EQ(outcome.messages, c.messages);
        }
    }
}

TEST(BuildIndex, WritesTheRecordsAndMessagesOnEveryNumberOfWorkers) {
    // One worker is the plain pass; segments of a byte begin inside every
    // line, and a line holds several of them.
    const PassPlan plans[] = {{1, default_segment_size}, {2, 1}, {3, 2}, {4, 7}, {8, 64}, {2, 1024},
                              {8, default_segment_size}, {0, 64}};
    // Each case runs under 8 plans and 3 block sizes, and the output must match the plain pass
    // byte for byte. Warnings and records therefore have to come out in file order, whichever
    // worker met the key.
    for (const Case& c : cases) {
        for (const PassPlan& plan : plans) {
            for (std::size_t block : {std::size_t{1}, std::size_t{5}, default_block_size}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(plan.workers) +
                             " workers, segments of " + std::to_string(plan.segment_size) +
                             ", blocks of " + std::to_string(block));
                Outcome outcome = build(c.data, c.line_size, block, plan);
                EXPECT_EQ(outcome.status, 0);
                EXPECT_EQ(outcome.index, c.index);
                EXPECT_EQ(outcome.messages, c.messages);
            }
        }
    }
}

TEST(BuildIndex, WidthFollowsTheSizeOnDisk) {
    // Hides the Case of the enclosing namespace within this test.
    struct Case {
        std::size_t size;
        int width;
    };
    // Sizes on both sides of each step in width. The width goes by the size and not by the largest
    // offset: at 65536 bytes the last offset is 65535, which two bytes could hold, yet three are
    // expected.
    for (Case c : {Case{65535, 2}, Case{65536, 3}, Case{16777215, 3}, Case{16777216, 4}}) {
        // A key near the end, its data line last, and padding before it.
        std::string tail = ":k\nd";
        // The padding, its line end and the four bytes of the tail add up to exactly c.size, so
        // "d" is the last byte, at c.size - 1. The padding has no colon, so the pieces it is split
        // into yield no keys.
        std::string data = std::string(c.size - tail.size() - 1, '.') + "\n" + tail;
        Outcome outcome = build(data, 255, default_block_size);
        EXPECT_EQ(outcome.index, header(c.width) + record(c.width, c.size - 1, "k")) << c.size;
    }
}

TEST(BuildIndex, ACtrlZAtTheEndCountsForTheWidth) {
    // 65532 dots, three bytes of "\n:k" and the Ctrl-Z make 65536 bytes. Without the Ctrl-Z the
    // size would be 65535 and the width 2. The key has no data, so the index is the header alone.
    std::string data = std::string(65532, '.') + "\n:k" + "\x1A";
    ASSERT_EQ(data.size(), 65536u);
    EXPECT_EQ(build(data, 255, default_block_size).index, header(3));
}

// Both totals exceed 32767 and the line count also exceeds 65535, so a 16-bit counter, signed or
// unsigned, would wrap in the summary line.
TEST(BuildIndex, CountsBeyondSixteenBits) {
    std::string data;
    for (int i = 0; i < 40000; ++i)
        data += ":k" + std::to_string(i) + "\nd\n";
    Outcome outcome = build(data, 255, default_block_size);
    EXPECT_EQ(outcome.messages, "80000 lines read. 40000 keys written for 40000 entries.\n");
}

TEST(BuildIndex, ADataFileThatGrowsPastItsWidthIsRefused) {
    // Measured at 65,535 bytes, so offsets get two bytes; then another
    // process appends an entry whose offset two bytes cannot hold.
    ScratchDir dir;
    std::string name = dir.file("BOOK.DAT");
    // The entry takes 9 bytes, then come 65525 dots and a line end: 65535 in all, the largest size
    // that still gets two-byte offsets.
    write_file(name, ":first\nx\n" + std::string(65535 - 9 - 1, '.') + "\n");
    DataFile data;
    ASSERT_EQ(open_data_file(name.c_str(), data), DataOpenStatus::ok);
    ASSERT_EQ(data.size, 65535);
    {
        // Appends through a second handle while data.file stays open, so data.size keeps the old
        // value. The key line ":late\n" fills 65535 to 65540, which puts its data at 65541.
        std::FILE* more = std::fopen(name.c_str(), "ab");
        std::fputs(":late\ndata\n", more);
        std::fclose(more);
    }
    std::string index;
    DataReader reader;
    IndexWriter writer;
    PassCounts counts;
    // Tries the plain pass, segments much smaller than the file, and segments of 100000 bytes,
    // larger than the whole grown file of 65546.
    for (const PassPlan& plan : {PassPlan{1, 4096}, PassPlan{4, 4096}, PassPlan{3, 100000}}) {
        // The passes share one stream, and each has to start at offset 0 again.
        std::rewind(data.file);
        EXPECT_EQ(index_data_stream(data.file, data.size, 255, 4096, append_to_string, &index,
                                    reader, writer, counts, plan),
                  PassStatus::offset_too_large)
            << plan.workers << " workers";
        // Reader and writer are reused by the next plan, so both are closed after each pass,
        // including one that was refused.
        close_reader(reader);
        close_writer(writer);
    }
    std::fclose(data.file);
}

// What a run tells its caller of the temporary file.
struct TempFileLog {
    std::vector<std::string> events; // "hold", then the name or "none"
    // Starts true and can only turn false, so a single name reported without its file on disk is
    // remembered to the end.
    bool named_files_existed = true;
};

void log_hold(void* context) {
    static_cast<TempFileLog*>(context)->events.emplace_back("hold");
}

// A null name means that there is no temporary file at this point. The existence check has to
// happen inside the call, since the file may be gone once the build returns.
void log_release(void* context, const char* temp_name) {
    auto& log = *static_cast<TempFileLog*>(context);
    log.events.emplace_back(temp_name != nullptr ? temp_name : "none");
    if (temp_name != nullptr && !file_exists(temp_name))
        log.named_files_existed = false;
}

// A completed run logs hold, the name, hold, "none": one pair around the creation and one around
// the end of the temporary file. A run that cannot create it logs just hold and "none".
TEST(BuildIndex, TellsItsCallerTheTemporaryFileWhileItExists) {
    struct Case {
        const char* name;
        const char* index; // in the scratch folder
        int status;
    };
    // The folder "none" is never made in the scratch folder, so creating a file beside that index
    // fails and the build returns 1.
    for (Case c : {Case{"a run that completes", "BOOK.NDX", 0},
                   Case{"an index that cannot be created", "none/BOOK.NDX", 1}}) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string data_name = dir.file("BOOK.DAT"), index_name = dir.file(c.index);
        write_file(data_name, ":k\nd\n");
        TempFileLog log;
        std::FILE* messages = std::tmpfile();
        BuildSettings settings;
        settings.messages = messages;
        settings.temp_file_hooks.hold = log_hold;
        settings.temp_file_hooks.release = log_release;
        settings.temp_file_hooks.context = &log;
        EXPECT_EQ(build_index(data_name.c_str(), index_name.c_str(), 255, settings), c.status);
        std::fclose(messages);
        // Stops the test before the indexing and the back() below could reach past the end of a
        // short log.
        ASSERT_GE(log.events.size(), 2u);
        if (c.status == 0) {
            ASSERT_EQ(log.events.size(), 4u);
            EXPECT_EQ(log.events[0], "hold");
            // Beside the index, so that the rename stays within one folder.
            EXPECT_EQ(log.events[1].rfind(index_name + ".", 0), 0u) << log.events[1];
            // The name was on disk when it was reported but must be gone after the build.
            EXPECT_FALSE(file_exists(log.events[1]));
            EXPECT_EQ(log.events[2], "hold");
        } else {
            EXPECT_EQ(log.events, (std::vector<std::string>{"hold", "none"}));
        }
        EXPECT_EQ(log.events.back(), "none");
        EXPECT_TRUE(log.named_files_existed);
    }
}

// A full message stream makes the build return 1, but the finished index still replaces the old
// one.
TEST(BuildIndex, CommitsTheIndexWhenItsMessagesCannotBeWritten) {
    // /dev/full opens normally and fails each write with a "no space" error. This first open just
    // finds out whether the device exists, so that the test can be skipped.
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr)
        GTEST_SKIP() << "this system has no /dev/full";
    std::fclose(full);
    // With a buffer the error may not show until the stream is flushed; without one the first
    // write fails at once. Both must give the same status and index.
    for (bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
        ScratchDir dir;
        std::string data_name = dir.file("BOOK.DAT"), index_name = dir.file("BOOK.NDX");
        // The key "lone" has no data, so there is a warning to write besides the banner and the
        // summary.
        write_file(data_name, ":k\nd\n:lone\n");
        write_file(index_name, "old");
        std::FILE* messages = std::fopen("/dev/full", "w");
        ASSERT_NE(messages, nullptr);
        if (!buffered)
            std::setvbuf(messages, nullptr, _IONBF, 0);
        BuildSettings settings;
        settings.messages = messages;
        EXPECT_EQ(build_index(data_name.c_str(), index_name.c_str(), 255, settings), 1);
        std::fclose(messages);
        EXPECT_EQ(read_file(index_name), header(2) + record(2, 3, "k"));
    }
}

TEST(OutputFile, WritesEveryPieceOverANewOrAnExistingIndex) {
    // Pieces of every size, handed to the disk after each one or never.
    std::vector<std::string> pieces;
    std::string whole;
    // The sizes jump about between 0 and 4985 bytes: piece 0 is empty, piece 5 has 4985 bytes and
    // piece 6 has 5982 % 5000 = 982. The letter changes with each piece, so a lost or swapped
    // piece shows in the comparison.
    for (int i = 0; i < 40; ++i) {
        pieces.push_back(
            std::string(static_cast<std::size_t>(i * 997 % 5000), static_cast<char>('a' + i % 26)));
        whole += pieces.back();
    }
    struct Case {
        const char* what;
        bool existing;
        // Goes into write_out_step: 1 writes out after each piece, 4096 in steps of that many
        // bytes, and 0 never early.
        long long step;
    };
    const Case cases[] = {{"a new index", false, 1},
                          {"over an index, written out after each piece", true, 1},
                          {"over an index, written out in steps", true, 4096},
                          {"over an index, never written out early", true, 0}};
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string name = dir.file("BOOK.NDX");
        if (c.existing)
            write_file(name, std::string(100000, 'o'));
        OutputFile output;
        ASSERT_TRUE(create_output(name.c_str(), TempFileHooks{}, nullptr, output)) << c.what;
        // Set after create_output has filled in the output and before the first write.
        output.write_out_step = c.step;
        for (const std::string& piece : pieces)
            EXPECT_TRUE(write_output(output, piece.data(), piece.size())) << c.what;
        EXPECT_EQ(output.written, static_cast<long long>(whole.size())) << c.what;
        EXPECT_EQ(commit_output(output), CommitStatus::done) << c.what;
        EXPECT_EQ(read_file(name), whole) << c.what;
        // After the commit the index is the sole name in the folder, so the temporary file has not
        // been left beside it.
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"BOOK.NDX"}) << c.what;
    }
}

// A temporary name is the base, a dot and the six-character suffix, so 7 bytes are reserved and
// the base is cut to name_max - 7: 248 bytes for a limit of 255, and 7 for a limit of 14, which
// turns "BOOK.NDX" into "BOOK.ND". With a limit below 7 nothing of the base is kept, and the
// suffix stays whole even though it exceeds the limit.
TEST(OutputFile, TemporaryNamesFitTheFolder) {
    struct Case {
        const char* name;
        std::string base;
        std::size_t name_max;
        std::string temp;
    };
    // One byte and then 125 two-byte characters make 251 bytes, with each character starting at an
    // odd index. A cut at 248 would keep the lead byte at 247 without its second byte, so the cut
    // moves back to 247.
    std::string accented = "x";
    for (int i = 0; i < 125; ++i)
        accented += "\xC3\xA9";
    const std::vector<Case> cases = {
        {"a short name whole", "BOOK.NDX", 255, "BOOK.NDX.abcdef"},
        {"a name that just fits", std::string(248, 'n'), 255, std::string(248, 'n') + ".abcdef"},
        {"a name one byte too long", std::string(249, 'n'), 255, std::string(248, 'n') + ".abcdef"},
        {"the longest name", std::string(255, 'n'), 255, std::string(248, 'n') + ".abcdef"},
        {"a cut never splits a UTF-8 sequence", accented, 255, accented.substr(0, 247) + ".abcdef"},
        {"a folder of short names", "BOOK.NDX", 15, "BOOK.NDX.abcdef"},
        {"a folder of shorter names", "BOOK.NDX", 14, "BOOK.ND.abcdef"},
        {"no room for any of the name", "BOOK.NDX", 5, ".abcdef"},
        // Cut back over continuation bytes to the name's first byte, no further.
        {"a name of continuation bytes alone", std::string(300, '\x80'), 255, ".abcdef"},
        {"one lead byte, then continuation bytes", "\xC3" + std::string(300, '\xA9'), 255,
         ".abcdef"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(temp_file_name(c.base, "abcdef", c.name_max), c.temp) << c.name;
}

} // namespace
