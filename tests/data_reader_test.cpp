/*
 * Tests that scan_pieces cuts a stream into the expected pieces of lines whatever the block size,
 * with blocks read on demand or ahead and with either scanner for plain lines. A run opens a
 * reader on a stream, may start reading ahead, sets the scanner and the skipping, scans with a
 * callback, then closes the reader and after it the stream. Expected pieces come from a table
 * written by hand, are computed by the test, or are taken from a scan without skipping that the
 * other settings must match. The last tests cover reads that fail and a callback that stops the
 * scan.
 */
#include "data/data_reader.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

using namespace tarvek::detail;

namespace {

// Blocks read when the scan needs them, or ahead of it by a helper thread.
enum class Reading { on_demand, ahead };

// The order matches the indexes 0 and 1 that a comparison with Reading::ahead gives, which the
// read error test uses to keep the two results apart.
const Reading both_readings[] = {Reading::on_demand, Reading::ahead};

// Gives a suffix for a failure message, with its own leading comma, so that on-demand runs add
// nothing to the text.
std::string named(Reading reading) {
    return reading == Reading::ahead ? ", reading ahead" : "";
}

// Returns void because ASSERT_TRUE can only be used in such a function. A failure marks the test
// as failed but leaves only this helper, not its caller.
void start(DataReader& reader, Reading reading) {
    if (reading == Reading::ahead) {
        ASSERT_TRUE(start_reading_ahead(reader));
    }
}

// Scans all of `bytes` without skipping and returns every piece in order. The checks on the way
// are EXPECT and not ASSERT, since an ASSERT cannot return from a function that gives back a
// value.
std::vector<Seen> read_all(const std::string& bytes, std::size_t line_size, std::size_t block_size,
                           bool portable = false, Reading reading = Reading::on_demand) {
    std::FILE* file = stream_holding(bytes);
    DataReader reader;
    EXPECT_TRUE(open_reader(reader, file, line_size, block_size));
    start(reader, reading);
    if (portable)
        reader.scan_plain = scan_plain_run_portable;
    std::vector<Seen> seen;
    auto collect = [&](const Piece& piece) {
        // The string is built from pointer and length because a piece may hold NUL bytes, at which
        // a plain C string would end.
        seen.push_back({piece.offset, std::string(piece.text, piece.length), piece.has_line_end});
        return true;
    };
    EXPECT_EQ(scan_pieces(reader, collect), ReadStatus::end);
    // The second scan uses the same callback, so a piece wrongly handed out after the end would
    // also show up in the returned list.
    EXPECT_EQ(scan_pieces(reader, collect), ReadStatus::end) << "the end stays the end";
    close_reader(reader);
    std::fclose(file);
    return seen;
}

// Block sizes around every boundary a small input can have, and the default.
std::vector<std::size_t> block_sizes() {
    std::vector<std::size_t> sizes;
    // At size 1 every byte arrives in its own block, so a CR is parted from its LF, and a Ctrl-Z
    // from the byte that shows it is not the last one. The sizes up to 17 move the block boundary
    // through the short cases.
    for (std::size_t s = 1; s <= 17; ++s)
        sizes.push_back(s);
    sizes.push_back(default_block_size);
    return sizes;
}

// One input and the pieces it must give. A piece holds at most line_size characters, and its
// offset is the position in `bytes` of its first byte. Offsets count the line ends that the text
// leaves out: in "ab\ncd\n" the second piece is at 3.
struct Case {
    const char* name;
    std::string bytes;
    std::size_t line_size;
    std::vector<Seen> pieces;
};

// Must stay above `cases`, whose initializers use it: objects in one file are constructed in the
// order of their definitions. Joining it as a separate string also keeps a following letter such
// as "b" from being read as part of the hex escape.
const std::string ctrl_z = "\x1A";

// The cases with line size 3 show how a full piece meets a line end. "abc\n" gives "abc" without
// an end and then an empty piece at 3 that has it. In "ab\r\ncd" the CR would be the third
// character, but the LF after it makes both a line end, so the piece is "ab" and the next begins
// at 4. In "ab\rc\n" no LF follows, and the CR stays in the piece.
const std::vector<Case> cases = {
    {"empty", "", 255, {}},
    {"one line without end", "abc", 255, {{0, "abc", false}}},
    {"LF lines", "ab\ncd\n", 255, {{0, "ab", true}, {3, "cd", true}}},
    {"CR LF lines count two bytes",
     ":alpha\r\n:beta\r\ntext\r\n",
     255,
     {{0, ":alpha", true}, {8, ":beta", true}, {15, "text", true}}},
    {"empty lines", "\n\r\n\n", 255, {{0, "", true}, {1, "", true}, {3, "", true}}},
    {"lone CR is a character", "a\rb\r\nc\r", 255, {{0, "a\rb", true}, {5, "c\r", false}}},
    {"CR CR LF keeps the first CR", "a\r\r\n", 255, {{0, "a\r", true}}},
    {"NUL and high bytes are characters",
     std::string("a\0\x80\xFF\n", 5),
     255,
     {{0, std::string("a\0\x80\xFF", 4), true}}},
    {"final Ctrl-Z is not data", "ab\r\n" + ctrl_z, 255, {{0, "ab", true}}},
    {"final Ctrl-Z after an unended line", "ab" + ctrl_z, 255, {{0, "ab", false}}},
    {"Ctrl-Z alone", ctrl_z, 255, {}},
    {"only the last Ctrl-Z goes", "a" + ctrl_z + ctrl_z, 255, {{0, "a" + ctrl_z, false}}},
    {"inner Ctrl-Z is a character",
     "a" + ctrl_z + "b\nc\n",
     255,
     {{0, "a" + ctrl_z + "b", true}, {4, "c", true}}},
    {"Ctrl-Z that is not last, then a line",
     "a\n" + ctrl_z + "\n",
     255,
     {{0, "a", true}, {2, ctrl_z, true}}},
    {"long line in pieces",
     "abcdefgh\n",
     3,
     {{0, "abc", false}, {3, "def", false}, {6, "gh", true}}},
    {"line end alone in the last piece", "abc\n", 3, {{0, "abc", false}, {3, "", true}}},
    {"CR LF alone in the last piece",
     "abc\r\nd",
     3,
     {{0, "abc", false}, {3, "", true}, {5, "d", false}}},
    {"CR LF completes a full piece", "ab\r\ncd", 3, {{0, "ab", true}, {4, "cd", false}}},
    {"CR at a piece end without LF", "ab\rc\n", 3, {{0, "ab\r", false}, {3, "c", true}}},
    {"line size 1",
     "ab\r\n:\n",
     1,
     {{0, "a", false}, {1, "b", false}, {2, "", true}, {4, ":", false}, {5, "", true}}},
    {"line of exactly line_size and its end",
     std::string(255, 'x') + "\r\ny",
     255,
     {{0, std::string(255, 'x'), false}, {255, "", true}, {257, "y", false}}},
    {"Ctrl-Z ends a full piece", "abc" + ctrl_z, 3, {{0, "abc", false}}},
    {"pieces at the end of the data",
     "abcde",
     2,
     {{0, "ab", false}, {2, "cd", false}, {4, "e", false}}},
    // Key lines where a chunk of 64 bytes or a pair of chunks begins.
    {"key line at byte 64",
     std::string(63, 'x') + "\n:k\ndata\n" + std::string(200, 'y') + "\n",
     255,
     {{0, std::string(63, 'x'), true},
      {64, ":k", true},
      {67, "data", true},
      {72, std::string(200, 'y'), true}}},
    {"key line at byte 128",
     std::string(127, 'x') + "\n:k\ndata\n" + std::string(200, 'y') + "\n",
     255,
     {{0, std::string(127, 'x'), true},
      {128, ":k", true},
      {131, "data", true},
      {136, std::string(200, 'y'), true}}},
    {"key line at byte 128 after short lines",
     [] {
         // 64 lines of two bytes each fill exactly 128 bytes, so the key line begins at 128 after
         // many line ends instead of one long line.
         std::string text;
         for (int i = 0; i < 64; ++i)
             text += "x\n";
         return text + ":k\ndata\n" + std::string(200, 'y') + "\n";
     }(),
     255,
     [] {
         // The short lines begin at 0, 2, 4 up to 126. ":k" and its LF take 128 to 130, "data" and
         // its LF 131 to 135, which puts the last line at 136.
         std::vector<Seen> pieces;
         for (long long i = 0; i < 64; ++i)
             pieces.push_back({2 * i, "x", true});
         pieces.push_back({128, ":k", true});
         pieces.push_back({131, "data", true});
         pieces.push_back({136, std::string(200, 'y'), true});
         return pieces;
     }()},
    {"key piece at byte 64 of a long line",
     std::string(64, 'x') + ":k\n" + std::string(100, 'y') + "\n",
     64,
     {{0, std::string(64, 'x'), false},
      {64, ":k", true},
      {67, std::string(64, 'y'), false},
      {131, std::string(36, 'y'), true}}},
    {"key piece at byte 128 of a long line",
     std::string(128, 'x') + ":k\n" + std::string(100, 'y') + "\n",
     64,
     {{0, std::string(64, 'x'), false},
      {64, std::string(64, 'x'), false},
      {128, ":k", true},
      {131, std::string(64, 'y'), false},
      {195, std::string(36, 'y'), true}}},
};

// The expected pieces do not depend on the block or on the way of reading, so one table entry
// serves all combinations.
TEST(DataReader, ReadsPiecesAndPositionsAtEveryBlockSize) {
    for (const Case& c : cases) {
        for (std::size_t block : block_sizes()) {
            for (Reading reading : both_readings) {
                SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(block) +
                             named(reading));
                EXPECT_EQ(read_all(c.bytes, c.line_size, block, false, reading), c.pieces);
            }
        }
    }
}

// The pieces that begin with ":" of `bytes`, the others only counted in
// `plain`, as the scan gives them while it skips plain lines.
std::vector<Seen> read_keyed(const std::string& bytes, std::size_t line_size,
                             std::size_t block_size, bool portable, long long& plain) {
    std::FILE* file = stream_holding(bytes);
    DataReader reader;
    EXPECT_TRUE(open_reader(reader, file, line_size, block_size));
    if (portable)
        reader.scan_plain = scan_plain_run_portable;
    // Set before the scan, so that plain pieces are counted in the reader from the first one on
    // and never reach the callback.
    reader.skip_plain_lines = true;
    std::vector<Seen> seen;
    auto collect = [&](const Piece& piece) {
        seen.push_back({piece.offset, std::string(piece.text, piece.length), piece.has_line_end});
        return true;
    };
    EXPECT_EQ(scan_pieces(reader, collect), ReadStatus::end);
    // Taken while the reader is still open, so the result does not rest on what close_reader
    // leaves in the fields.
    plain = reader.plain_lines;
    close_reader(reader);
    std::fclose(file);
    return seen;
}

// Derives what a skipping scan must give from the table of full scans: pieces beginning with ":"
// are handed out, the rest counted. The unit is the piece, not the line. For "ab\r\n:\n" at line
// size 1 that is one piece handed out and four counted, two of them empty.
TEST(DataReader, SkipsPlainLinesAlikeWithEitherScanner) {
    std::vector<std::size_t> blocks = block_sizes();
    // One byte less and more than a chunk of 64 and a pair of chunks, so that a block ends just
    // before, at and just after those widths.
    for (std::size_t size : {63, 64, 65, 127, 128, 129})
        blocks.push_back(size);
    for (const Case& c : cases) {
        std::vector<Seen> keyed;
        long long plain = 0;
        for (const Seen& piece : c.pieces) {
            if (!piece.text.empty() && piece.text[0] == ':')
                keyed.push_back(piece);
            else
                ++plain;
        }
        for (bool portable : {false, true}) {
            for (std::size_t block : blocks) {
                SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(block) +
                             (portable ? ", portable" : ""));
                // No count can be -1, so the comparison below can only pass with a value that the
                // scan delivered.
                long long counted = -1;
                EXPECT_EQ(read_keyed(c.bytes, c.line_size, block, portable, counted), keyed);
                EXPECT_EQ(counted, plain);
            }
        }
    }
}

// Lines longer than both line_size and the smaller blocks. Each line of 100000 characters gives
// pieces at 0, 32767, 65534 and 98301, the last with 1699 characters, as substr stops at the end
// of the string.
TEST(DataReader, LongLinesOverManyBlocks) {
    std::string line(100000, 'q');
    std::string bytes = line + "\r\n" + line + "\n";
    std::vector<Seen> expected;
    for (long long at = 0; at < 100000; at += 32767)
        expected.push_back({at, line.substr(at, 32767), false});
    // Only the last piece of a line carries its line end.
    expected.back().line_end = true;
    // The count is fixed before the loop below appends to the same vector; with expected.size() as
    // its bound the loop would never finish.
    std::size_t first = expected.size();
    // The second line repeats the pieces of the first, moved by 100002: its 100000 characters and
    // the two bytes of CR LF.
    for (std::size_t i = 0; i < first; ++i)
        expected.push_back({expected[i].offset + 100002, expected[i].text, expected[i].line_end});
    for (std::size_t block : {std::size_t{7}, std::size_t{4096}, default_block_size})
        for (Reading reading : both_readings)
            EXPECT_EQ(read_all(bytes, 32767, block, false, reading), expected)
                << "blocks of " << block << named(reading);
}

TEST(DataReader, ReportsAReadError) {
    for (Reading reading : both_readings) {
        // A stream open only for writing fails every read.
        std::FILE* write_only = std::fopen("/dev/null", "wb");
        ASSERT_NE(write_only, nullptr);
        DataReader reader;
        ASSERT_TRUE(open_reader(reader, write_only, 255));
        // Starting must succeed even on this stream. The failure is expected from scan_pieces, in
        // the same way for both kinds of reading.
        start(reader, reading);
        EXPECT_EQ(scan_pieces(reader, [](const Piece&) { return true; }), ReadStatus::error)
            << named(reading);
        close_reader(reader);
        std::fclose(write_only);
    }
}

// Reads fail part way through the data. The pieces handed out before the error must be a beginning
// of what a full read gives, must reach close to the failed read, and must be the same with and
// without reading ahead.
TEST(DataReader, AReadErrorComesAfterThePiecesReadBeforeIt) {
#ifndef __GLIBC__
    GTEST_SKIP() << "needs fopencookie to make a stream whose reads fail part way";
#else
    std::string bytes;
    for (int i = 0; i < 3000; ++i)
        bytes += (i % 3 == 0 ? ":key" : "data line ") + std::to_string(i) + "\n";
    // The reference, read from a stream that does not fail. A shorter result is compared with its
    // first pieces.
    const std::vector<Seen> all = read_all(bytes, 255, default_block_size);
    for (std::size_t block : {std::size_t{1}, std::size_t{5}, std::size_t{64}, std::size_t{4096}}) {
        std::vector<Seen> seen[2];
        for (Reading reading : both_readings) {
            SCOPED_TRACE("blocks of " + std::to_string(block) + named(reading));
            std::FILE* file = failing_stream(bytes, 20000, EBADMSG);
            ASSERT_NE(file, nullptr);
            // Turns off the buffer of stdio, which would otherwise fetch bytes in its own sizes
            // and move the failure away from the block boundary computed below. setvbuf has to
            // come before the first read on the stream.
            setvbuf(file, nullptr, _IONBF, 0);
            DataReader reader;
            ASSERT_TRUE(open_reader(reader, file, 255, block));
            start(reader, reading);
            // The comparison gives 0 for on demand and 1 for ahead, so each way of reading fills
            // its own list.
            std::vector<Seen>& pieces = seen[reading == Reading::ahead];
            // Without the reset, EBADMSG left over from an earlier round could satisfy the check
            // below. errno belongs to a thread, so a failure met by the helper must be passed on
            // to be seen here.
            errno = 0;
            EXPECT_EQ(scan_pieces(reader,
                                  [&](const Piece& piece) {
                                      pieces.push_back({piece.offset,
                                                        std::string(piece.text, piece.length),
                                                        piece.has_line_end});
                                      return true;
                                  }),
                      ReadStatus::error);
            // Checked directly after the scan, because closing the reader or the stream may change
            // errno.
            EXPECT_EQ(errno, EBADMSG) << "the reason of the failed read, on the reader's thread";
            close_reader(reader);
            std::fclose(file);
            // Every piece before the failed read, and none after it.
            ASSERT_LE(pieces.size(), all.size());
            // The ASSERT_LE before this keeps the end iterator within `all`.
            EXPECT_EQ(pieces, std::vector<Seen>(all.begin(), all.begin() + pieces.size()));
            // The reads before the failed one took whole blocks; the lines
            // are short, so the last piece handed out ends just before that.
            long long read = 20000 / static_cast<long long>(block) * static_cast<long long>(block);
            // `read` is 20000 rounded down to whole blocks: 16384 for blocks of 4096, 19968 for
            // 64. The check for an empty list must come before back() is used.
            ASSERT_FALSE(pieces.empty());
            // The 1 stands for the LF, which the text of the piece does not include.
            long long last_end =
                pieces.back().offset + static_cast<long long>(pieces.back().text.size()) + 1;
            EXPECT_LE(last_end, read);
            EXPECT_GT(last_end, read - 20);
        }
        EXPECT_EQ(seen[0], seen[1]) << "the same pieces, read ahead or not";
    }
#endif
}

// Text whose lines fall on and around every chunk boundary: lengths from 0 to
// 300, some beginning with ":", some with CR LF ends.
std::string varied_text(unsigned seed) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
        // Unsigned arithmetic wraps around, so a seed gives the same text on each run and a
        // failure can be repeated from the seed in its trace.
        seed = seed * 1103515245u + 12345u;
        std::size_t length = (seed >> 8) % 301;
        if (i % 7 == 0)
            length = 62 + (seed >> 4) % 4; // around the width of a chunk
        // The letter changes from line to line, so a piece taken from a neighbouring line shows up
        // as different text and not only as a wrong offset.
        std::string line(length, static_cast<char>('a' + i % 26));
        // An empty line has no first character to replace, hence the check of the length.
        if (length > 0 && (seed >> 20) % 9 == 0)
            line[0] = ':';
        // Colons where pieces of a long line begin, at each line size tested.
        if (length > 256 && (seed >> 16) % 3 == 0)
            for (std::size_t at : {std::size_t{64}, std::size_t{130}, std::size_t{255}})
                line[at] = ':';
        text += line + ((seed >> 12) % 3 == 0 ? "\r\n" : "\n");
    }
    // The last line has no line end, so the text also covers data that stops in the middle of a
    // line.
    return text + "tail without an end";
}

// Compares skipping scans with a full scan of the same text, which is sorted here into counted and
// handed out pieces. This allows far more input than a table written by hand.
TEST(DataReader, CountsPlainLinesAndHandsOutEveryOther) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const std::string text = varied_text(seed);
        for (std::size_t line_size : {std::size_t{64}, std::size_t{65}, std::size_t{255}}) {
            std::vector<Seen> all = read_all(text, line_size, default_block_size);
            // While skipping, every piece but those that begin with ":" is counted.
            std::vector<Seen> others;
            long long plain = 0;
            for (const Seen& piece : all) {
                if (piece.text.empty() || piece.text[0] != ':')
                    ++plain;
                else
                    others.push_back(piece);
            }
            for (bool portable : {false, true}) {
                for (std::size_t block :
                     {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{100},
                      std::size_t{4096}, default_block_size}) {
                    for (Reading reading : both_readings) {
                        // A helper thread for every byte would take long, and
                        // shows nothing the larger blocks do not.
                        if (reading == Reading::ahead && block < 64)
                            continue;
                        SCOPED_TRACE("seed " + std::to_string(seed) + ", line size " +
                                     std::to_string(line_size) + ", blocks of " +
                                     std::to_string(block) + (portable ? ", portable" : "") +
                                     named(reading));
                        std::FILE* file = stream_holding(text);
                        DataReader reader;
                        ASSERT_TRUE(open_reader(reader, file, line_size, block));
                        start(reader, reading);
                        if (portable)
                            reader.scan_plain = scan_plain_run_portable;
                        reader.skip_plain_lines = true;
                        std::vector<Seen> handed;
                        auto collect = [&](const Piece& piece) {
                            handed.push_back({piece.offset, std::string(piece.text, piece.length),
                                              piece.has_line_end});
                            return true;
                        };
                        EXPECT_EQ(scan_pieces(reader, collect), ReadStatus::end);
                        // This counts pieces: a plain line of 300 characters without colons adds 5
                        // at line size 64, four full pieces and one of 44.
                        EXPECT_EQ(reader.plain_lines, plain);
                        EXPECT_EQ(handed, others);
                        close_reader(reader);
                        std::fclose(file);
                    }
                }
            }
        }
    }
}

// A callback that returns false ends the scan with ReadStatus::piece instead of end. The piece it
// refused has already been handed over, so "b" is in the list and "c" is not.
TEST(DataReader, StopsWhereTheCallerSays) {
    for (Reading reading : both_readings) {
        std::FILE* file = stream_holding("a\nb\nc\n");
        DataReader reader;
        ASSERT_TRUE(open_reader(reader, file, 255));
        start(reader, reading);
        std::vector<std::string> seen;
        auto until_b = [&](const Piece& piece) {
            seen.emplace_back(piece.text, piece.length);
            return seen.back() != "b";
        };
        EXPECT_EQ(scan_pieces(reader, until_b), ReadStatus::piece);
        EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"})) << named(reading);
        // The scan stopped before the end, so a helper thread may still be at work on the stream;
        // the reader is therefore closed first.
        close_reader(reader);
        std::fclose(file);
    }
}

} // namespace
