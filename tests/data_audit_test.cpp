// The audit of a data file on the data side: what it finds where, what it
// keeps when a read fails, and a sink that asked to stop.
#include "data/audit_scan.h"
#include "data/data_audit.h"
#include "data/data_reader.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace tarvek::detail;

namespace {

// A finding as one line: kind, line, offset, column, byte, [key] [text].
struct Taken {
    std::vector<std::string> lines;
    std::size_t stop_after = 0; // findings; 0 for never
    std::size_t calls = 0;
};

bool take(void* context, const AuditFinding& f) {
    auto& t = *static_cast<Taken*>(context);
    ++t.calls;
    t.lines.push_back(std::to_string(static_cast<int>(f.kind)) + " " + std::to_string(f.line) +
                      " " + std::to_string(f.offset) + " " + std::to_string(f.column) + " " +
                      std::to_string(f.byte) + " [" +
                      std::string(f.key != nullptr ? f.key : "", f.key_length) + "] [" +
                      std::string(f.text, f.text_length) + "]");
    return t.stop_after == 0 || t.calls < t.stop_after;
}

AuditStatus audit_bytes(const std::string& bytes, std::size_t line_size, Taken& taken) {
    std::FILE* file = stream_holding(bytes);
    int reason = 0;
    AuditStatus status = audit_data(file, line_size, take, &taken, reason);
    std::fclose(file);
    return status;
}

const int not_a_key = static_cast<int>(AuditKind::not_a_key);
const int key_end = static_cast<int>(AuditKind::key_end);
const int long_key_line = static_cast<int>(AuditKind::long_key_line);
const int split_line = static_cast<int>(AuditKind::split_line);
const int marked_line = static_cast<int>(AuditKind::marked_line);
const int indented_key = static_cast<int>(AuditKind::indented_key);

std::string line_of(int kind, int line, long long offset, long long column, int byte,
                    const std::string& key, const std::string& text) {
    return std::to_string(kind) + " " + std::to_string(line) + " " + std::to_string(offset) + " " +
           std::to_string(column) + " " + std::to_string(byte) + " [" + key + "] [" + text + "]";
}

// A line that the build reads as data although it looks like a key line: a
// byte-order mark before its ":" (at the start of the file or in its middle),
// or blanks before a key line. Blanks before anything else are plain data.
TEST(DataAudit, DataLinesThatLookLikeKeyLines) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> found;
    };
    const std::vector<Case> cases = {
        {"a mark at the start",
         bom + ":apple\r\nAn apple.\r\n:pear\r\nA pear.\r\n",
         {line_of(marked_line, 1, 0, 0, 0, "apple", bom + ":apple")}},
        {"a mark in the middle",
         ":apple\nA.\n" + bom + ":pome fruit\nP.\n",
         {line_of(marked_line, 3, 10, 0, 0, "pome fruit", bom + ":pome fruit")}},
        {"a mark before a remark",
         ":a\nA\n" + bom + ": remark\n",
         {line_of(marked_line, 3, 5, 0, 0, "", bom + ": remark")}},
        {"a mark before data", bom + "apple\n:a\nA\n", {}},
        {"part of a mark", "\xEF\xBB:a\n:b\nB\n", {}},
        {"spaces",
         ":apple\nA\n  :pear\nP\n",
         {line_of(indented_key, 3, 9, 0, 0, "pear", "  :pear")}},
        {"a tab and a space",
         ":a\nA\n\t :b c\nB\n",
         {line_of(indented_key, 3, 5, 0, 0, "b c", "\t :b c")}},
        {"blanks before a remark", ":a\nA\n  : note\n  :\n", {}},
        {"blanks before plain data", ":a\n  A\n", {}},
        // Its key waits for data: the indented line is that data.
        {"indented after a key", ":a\n :b\nB\n", {line_of(indented_key, 2, 3, 0, 0, "b", " :b")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Taken taken;
        EXPECT_EQ(audit_bytes(c.bytes, 255, taken), AuditStatus::done);
        EXPECT_EQ(taken.lines, c.found);
    }
}

// The findings of a line read in pieces: each piece's offset and column, the
// line's number and the start of the line, as stored.
TEST(DataAudit, FindingsInALineReadInPieces) {
    // Line 3 is read in pieces of 10 from offset 5: "0123456789", ":key more ",
    // ":\x01 trail x", "yz".
    const std::string data = ":a\nA\n0123456789:key more :\x01 trail xyz\nD\n:long key line\nE\n";
    Taken taken;
    EXPECT_EQ(audit_bytes(data, 10, taken), AuditStatus::done);
    const std::vector<std::string> expected = {
        line_of(split_line, 3, 15, 11, 0, "key more", "0123456789"),
        line_of(split_line, 3, 25, 21, 0, "", "0123456789"),
        line_of(long_key_line, 5, 40, 0, 0, "", ":long key "),
    };
    EXPECT_EQ(taken.lines, expected);

    // The text is at most 40 bytes of the first piece, also of a long one.
    const std::string first = ":b\n" + std::string(50, 'x') + ":c\nC\n";
    Taken wide;
    EXPECT_EQ(audit_bytes(first, 50, wide), AuditStatus::done);
    EXPECT_EQ(wide.lines, std::vector<std::string>{
                              line_of(split_line, 2, 53, 51, 0, "c", std::string(40, 'x'))});
}

// A sink that asked to stop is not called again, wherever the finding came
// from: at once, held while keys waited for data, or at the end.
TEST(DataAudit, ASinkThatStoppedIsNotCalledAgain) {
    const std::string data = ":\x80\n:k\xC3\n:long key line here\nrest\n:a\n:b\xC3\n"
                             "\xEF\xBB\xBF:c\n:x\n  :y\n:end1\n:end2";
    Taken all;
    ASSERT_EQ(audit_bytes(data, 12, all), AuditStatus::done);
    ASSERT_EQ(all.lines.size(), 8u);
    for (std::size_t stop = 1; stop <= all.lines.size(); ++stop) {
        SCOPED_TRACE("stop at finding " + std::to_string(stop));
        Taken taken;
        taken.stop_after = stop;
        EXPECT_EQ(audit_bytes(data, 12, taken), AuditStatus::stopped);
        EXPECT_EQ(taken.calls, stop);
        EXPECT_EQ(taken.lines,
                  std::vector<std::string>(all.lines.begin(), all.lines.begin() + stop));
    }
}

// A read that fails keeps what the lines before it showed, and the status is
// the read's, with its reason.
TEST(DataAudit, AReadErrorKeepsTheFindingsBeforeIt) {
#ifndef __GLIBC__
    GTEST_SKIP() << "needs fopencookie to make a stream whose reads fail part way";
#else
    const std::size_t block = build_block_size; // the audit's reads
    std::string filler;
    while (filler.size() + 20 <= block)
        filler += "data line\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> found;
    };
    // A key that waits for its data line, then a key cut short: its finding is
    // held with the first key's.
    const std::string cut = ":j\n:k\xC3\n";
    const std::string fill_to_block = filler + std::string(block - filler.size() - cut.size(), 'x');
    const std::vector<Case> cases = {
        {"found at once",
         ":\x80\n" + filler + filler,
         {line_of(not_a_key, 1, 0, 0, 0x80, "", ":\x80")}},
        {"held for the data line that the failed read would give",
         fill_to_block.substr(0, fill_to_block.size() - 1) + "\n" + cut + filler,
         {line_of(key_end, static_cast<int>(filler.size() / 10 + 3), block - 4, 0, 0xC3, "k",
                  ":k\xC3")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* file = failing_stream(c.bytes, block + 100, EBADMSG);
        ASSERT_NE(file, nullptr);
        setvbuf(file, nullptr, _IONBF, 0);
        Taken taken;
        int reason = 0;
        EXPECT_EQ(audit_data(file, 255, take, &taken, reason), AuditStatus::read_error);
        EXPECT_EQ(reason, EBADMSG);
        EXPECT_EQ(taken.lines, c.found);
        std::fclose(file);
    }
#endif
}

} // namespace

namespace {

// Random lines of the kinds the audit tells apart: plain data, key lines
// with good and bad key ends, ignored lines and remarks, a byte-order mark
// before ":", blanks before ":" and before data, empty lines, CR LF ends,
// and lines of about a line size and far longer, whose pieces may begin with
// ":".
std::string random_audit_data(std::mt19937& random, std::size_t size, std::size_t line_size) {
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const std::string odd_bytes = std::string("\x01\x7F\x80\xC3\xEF\r\x1A", 7);
    auto word = [&](std::size_t most) {
        std::string w;
        for (std::size_t n = 1 + pick(most); n > 0; --n)
            w += static_cast<char>('a' + pick(26));
        return w;
    };
    auto filler = [&](std::size_t length) {
        std::string text;
        while (text.size() < length)
            text += pick(9) == 0 ? ":" + word(6) : pick(7) == 0 ? " " : word(8);
        text.resize(length);
        return text;
    };
    std::string data;
    while (data.size() < size) {
        std::string line;
        switch (pick(16)) {
        case 0:
        case 1:
            line = ":" + word(12) + (pick(3) == 0 ? " " + word(9) : "");
            if (pick(4) == 0)
                line += pick(2) == 0 ? " " + word(5) : "\t" + word(5);
            break;
        case 2:
            line = ":" + word(8) + odd_bytes[pick(odd_bytes.size())] + word(3);
            break;
        case 3:
            line = pick(2) == 0   ? ": remark"
                   : pick(2) == 0 ? ":"
                                  : ":" + odd_bytes.substr(pick(5), 1);
            break;
        case 4:
            line = "\xEF\xBB\xBF" + std::string(pick(2) == 0 ? ":" + word(6) : word(6));
            break;
        case 5:
            line =
                std::string(1 + pick(80), pick(2) == 0 ? ' ' : '\t') + (pick(2) == 0 ? ":" + word(7)
                                                                        : pick(2) == 0 ? ": x"
                                                                                       : word(7));
            break;
        case 6:
            break; // empty
        case 7: {
            if (pick(3) == 0) {
                // A piece that begins with ":" right after one or two full ones.
                line = filler(line_size * (1 + pick(2))) + ":" + word(3).substr(0, pick(3));
                break;
            }
            // About a line size, or a few times one.
            std::size_t length =
                pick(3) == 0 ? line_size * (2 + pick(4)) + pick(5) : line_size - 2 + pick(5);
            line = (pick(3) == 0 ? ":" : "") + filler(length);
            break;
        }
        case 8:
            line = filler(200 + pick(3000));
            break;
        default:
            line = filler(pick(120));
            break;
        }
        data += line + (pick(5) == 0 ? "\r\n" : "\n");
    }
    switch (pick(4)) {
    case 0:
        data += "\x1A";
        break;
    case 1:
        data += ":last key";
        break;
    case 2:
        data.pop_back(); // the last line without its LF
        break;
    default:
        break;
    }
    return data;
}

std::vector<std::string>
findings_by(AuditStatus (*audit)(std::FILE*, std::size_t, AuditSink, void*, int&),
            const std::string& bytes, std::size_t line_size, AuditStatus& status) {
    std::FILE* file = stream_holding(bytes);
    Taken taken;
    int reason = 0;
    status = audit(file, line_size, take, &taken, reason);
    std::fclose(file);
    return taken.lines;
}

// Whether the block scan finds on `bytes` what the audit that looks at every
// piece finds, with the same status; each difference is reported.
bool audits_agree(const std::string& bytes, std::size_t line_size) {
    AuditStatus by_blocks, by_pieces;
    const std::vector<std::string> fast = findings_by(audit_data, bytes, line_size, by_blocks);
    const std::vector<std::string> slow =
        findings_by(audit_data_by_pieces, bytes, line_size, by_pieces);
    EXPECT_EQ(by_blocks, by_pieces);
    EXPECT_EQ(fast, slow);
    return by_blocks == by_pieces && fast == slow;
}

} // namespace

// The block scan passes only lines that show nothing: its findings are those
// of the audit that looks at every piece, on random files of several blocks,
// at line sizes around the chunk and pair sizes.
TEST(DataAudit, TheBlockScanFindsWhatThePieceByPieceAuditFinds) {
    std::mt19937 random(20241);
    const std::size_t sizes[] = {64, 65, 100, 127, 128, 129, 255, 1000};
    for (int round = 0; round < 12; ++round) {
        for (std::size_t line_size : sizes) {
            const std::string data =
                random_audit_data(random, round % 3 == 0 ? 3 * build_block_size : 20000, line_size);
            SCOPED_TRACE("round " + std::to_string(round) + ", line size " +
                         std::to_string(line_size));
            AuditStatus by_blocks, by_pieces;
            const std::vector<std::string> fast =
                findings_by(audit_data, data, line_size, by_blocks);
            const std::vector<std::string> slow =
                findings_by(audit_data_by_pieces, data, line_size, by_pieces);
            EXPECT_EQ(by_blocks, by_pieces);
            ASSERT_EQ(fast, slow);
            EXPECT_FALSE(fast.empty());
        }
    }
}

// Findings where the lines meet the edges that the scan works by: a chunk's
// end, a pair's, and a block's, where the reader keeps a line's start and
// reads on after it. Some of the lines show nothing: a key line with a CR
// before its LF, blanks before a remark.
TEST(DataAudit, FindingsAtTheEdgesOfChunksAndBlocks) {
    const std::string lines[] = {
        ":\x80", ":k\xC3", "\xEF\xBB\xBF:m", "   :i", "\t:t u", ":a\n:b", ":c\r", "  : r",
    };
    const std::size_t block = default_block_size;
    const std::size_t read = build_block_size; // the block scan's reads
    for (const std::string& line : lines) {
        for (std::size_t edge :
             {std::size_t{64}, std::size_t{128}, block, 2 * block, read, 2 * read}) {
            for (std::size_t shift = 0; shift < 2 * line.size() + 3; ++shift) {
                // Filler lines of 32 bytes up to a little before the edge.
                std::string data;
                const std::size_t at = edge > shift + 1 ? edge - shift - 1 : 0;
                while (data.size() + 32 <= at)
                    data += std::string(31, 'd') + "\n";
                data += std::string(at - data.size(), 'e') + "\n" + line + "\nD\n:z\n" +
                        std::string(600, 'f') + ":y\nF\n";
                SCOPED_TRACE("at " + std::to_string(edge) + " - " + std::to_string(shift));
                for (std::size_t line_size : {std::size_t{64}, std::size_t{255}})
                    ASSERT_TRUE(audits_agree(data, line_size));
            }
        }
    }
}

// Every form of the audit's block scan stops where the portable one stops,
// with the same count and line end, from every line start of random bytes
// thick with the bytes it looks for.
TEST(DataAudit, EveryFormOfTheBlockScanStopsWhereThePortableOneDoes) {
    std::size_t count = 0;
    const AuditScan* scans = audit_scans(count);
    ASSERT_GE(count, 1u);
    ASSERT_EQ(scans[0].form, MaskForm::portable);
    std::mt19937 random(77);
    const char bytes[] = {'\n', '\n', ':', ' ', '\t', '\xEF', 'a', 'b', 'c', 'd', '\r', '\x80'};
    for (int round = 0; round < 40; ++round) {
        std::string data(100 + random() % 3000, 'x');
        const int thin = 1 + round % 8; // one byte in `thin` from the list
        for (char& c : data)
            if (random() % thin == 0)
                c = bytes[random() % sizeof bytes];
        data += '\n';
        const std::size_t end = data.size();
        data += std::string(chunk_bytes, '\n'); // read past the end, never counted
        for (std::size_t line_size : {std::size_t{64}, std::size_t{127}, std::size_t{255}}) {
            for (std::size_t form = 1; form < count; ++form) {
                SCOPED_TRACE(std::string(scans[form].name) + ", round " + std::to_string(round) +
                             ", line size " + std::to_string(line_size));
                for (std::size_t start = 0; start < end; start = data.find('\n', start) + 1) {
                    AuditRun want{start, 0}, got{start, 0};
                    scans[0].scan(data.data(), end, line_size, want);
                    scans[form].scan(data.data(), end, line_size, got);
                    ASSERT_EQ(got.begin, want.begin) << "from " << start;
                    ASSERT_EQ(got.lines, want.lines) << "from " << start;
                    ASSERT_EQ(got.next, want.next) << "from " << start;
                }
            }
        }
    }
}

// Every form of the audit's block scan counts exactly the LFs before the
// line it stops at, and stops at a line start before the end, or at the end:
// never a LF of the bytes past the end, here all LFs, nor one twice. The
// lines are key lines and data lines, some of them indented, with a chunk's
// and a pair's edges falling anywhere among them.
TEST(DataAudit, TheBlockScanCountsTheLinesItPasses) {
    std::size_t count = 0;
    const AuditScan* scans = audit_scans(count);
    std::mt19937 random(5);
    const std::string kinds[] = {":key",   ":key two", ":k\tx", ":a\r",  "data line", "  indented",
                                 "\tdata", "",         ":\x80", " :bad", "x"};
    for (int round = 0; round < 60; ++round) {
        std::string data;
        const std::size_t size = 200 + random() % 1500;
        while (data.size() < size) {
            data += kinds[random() % (sizeof kinds / sizeof kinds[0])];
            data += std::string(random() % 40, 'w') + "\n";
        }
        const std::size_t end = data.size();
        data += std::string(2 * chunk_bytes, '\n'); // read past the end, never counted
        for (std::size_t line_size : {std::size_t{64}, std::size_t{128}, std::size_t{255}}) {
            for (std::size_t form = 0; form < count; ++form) {
                SCOPED_TRACE(std::string(scans[form].name) + ", round " + std::to_string(round) +
                             ", line size " + std::to_string(line_size));
                for (std::size_t start = 0; start < end; start = data.find('\n', start) + 1) {
                    AuditRun run{start, 0};
                    scans[form].scan(data.data(), end, line_size, run);
                    ASSERT_LE(run.begin, end) << "from " << start;
                    ASSERT_TRUE(run.begin == start || data[run.begin - 1] == '\n')
                        << "from " << start;
                    const auto passed =
                        std::count(data.begin() + static_cast<std::ptrdiff_t>(start),
                                   data.begin() + static_cast<std::ptrdiff_t>(run.begin), '\n');
                    ASSERT_EQ(run.lines, passed) << "from " << start;
                }
            }
        }
    }
}

// Key lines whose lines end at and about a chunk's last byte, or in the next
// chunk, followed by lines that begin with ":" and no data line: each key is
// told as having no data, the block scan passing none of them, at every
// position about the edges of chunks and pairs.
TEST(DataAudit, KeyLinesAtChunkEdgesBeforeMarkedLines) {
    const std::string keys[] = {":a", ":key two", ":k\tx", ":c\r", ":a\n:b"};
    const std::string after[] = {":", ": remark", ":\x80", ":b\xC3", ":c", ":d\nD", "  :e\nD"};
    for (const std::string& key : keys) {
        for (const std::string& next : after) {
            for (std::size_t edge : {std::size_t{64}, std::size_t{128}, std::size_t{192}}) {
                for (std::size_t shift = 0; shift < 24; ++shift) {
                    // The key line's first LF from 12 bytes before the edge to
                    // 11 after it.
                    const std::size_t first_line = std::min(key.find('\n'), key.size());
                    const std::size_t filler = edge - 14 + shift - first_line;
                    std::string data(filler, 'd');
                    data += "\n" + key + "\n" + next + "\n";
                    SCOPED_TRACE(key + " | " + next + " | " + std::to_string(edge) + " - " +
                                 std::to_string(shift));
                    for (std::size_t line_size : {std::size_t{64}, std::size_t{255}})
                        ASSERT_TRUE(audits_agree(data, line_size));
                }
            }
        }
    }
}

namespace {

// Whether every form of the block scan stops where the portable one does on
// `data` (of which the first `end` bytes are scanned, the rest read past
// the end), with the LFs before the stop counted, from every line start.
bool forms_agree(const std::string& data, std::size_t end, std::size_t line_size) {
    std::size_t count = 0;
    const AuditScan* scans = audit_scans(count);
    for (std::size_t form = 0; form < count; ++form) {
        for (std::size_t start = 0; start < end; start = data.find('\n', start) + 1) {
            AuditRun want{start, 0}, got{start, 0};
            scans[0].scan(data.data(), end, line_size, want);
            scans[form].scan(data.data(), end, line_size, got);
            const auto passed =
                std::count(data.begin() + static_cast<std::ptrdiff_t>(start),
                           data.begin() + static_cast<std::ptrdiff_t>(got.begin), '\n');
            EXPECT_EQ(got.begin, want.begin) << scans[form].name << " from " << start;
            EXPECT_EQ(got.next, want.next) << scans[form].name << " from " << start;
            EXPECT_EQ(got.lines, passed) << scans[form].name << " from " << start;
            if (got.begin != want.begin || got.next != want.next || got.lines != passed)
                return false;
        }
    }
    return true;
}

} // namespace

// Lines from none to a few hundred bytes long, so that pairs of chunks
// without a LF, lines across a pair's edge, lines longer than a read whose
// pieces may begin with ":" and key lines in either chunk of a pair fall
// anywhere: every form stops where the portable one does, with
// the LFs before it counted, and the audit finds what the one that looks at
// every piece finds, at read sizes from the least that pairs are taken at.
TEST(DataAudit, PairsOfChunksAndLinesAcrossThem) {
    std::mt19937 random(311);
    const std::string kinds[] = {":key",  ":k two",     ":k\tx",         ":a\r",
                                 "data",  "  indented", "\tdata",        "",
                                 ":\x80", " :bad",      "\xEF\xBB\xBF:m"};
    for (int round = 0; round < 40; ++round) {
        std::string data;
        const std::size_t size = 2000 + random() % 3000;
        while (data.size() < size) {
            data += kinds[random() % (sizeof kinds / sizeof kinds[0])];
            const std::size_t length = random() % 4 == 0 ? 100 + random() % 400 : random() % 60;
            // Some ":" among the bytes, so that a piece of a long line may
            // begin with one.
            for (std::size_t i = 0; i < length; ++i)
                data += random() % 8 == 0 ? ':' : 'w';
            data += "\n";
        }
        for (std::size_t line_size :
             {std::size_t{255}, std::size_t{256}, std::size_t{300}, std::size_t{1000}}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", line size " +
                         std::to_string(line_size));
            ASSERT_TRUE(audits_agree(data, line_size));
        }
        const std::size_t end = data.size();
        data += std::string(2 * chunk_bytes, '\n'); // read past the end, never counted
        for (std::size_t line_size : {std::size_t{255}, std::size_t{1000}}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", line size " +
                         std::to_string(line_size));
            ASSERT_TRUE(forms_agree(data, end, line_size));
        }
    }
}

namespace {

// Data lines of `length` bytes (LF included), as filler.
std::string data_lines(std::size_t bytes, std::size_t length) {
    std::string text;
    while (text.size() + length <= bytes)
        text += std::string(length - 1, 'd') + "\n";
    return text + std::string(bytes - text.size(), 'e');
}

} // namespace

// A run of lines that begin with ":" put at every place of a pair of chunks
// and across its end, then a line of each kind: runs that show nothing
// (keys that end at a space, a tab, a CR before the LF or the LF, remarks)
// are passed only where a data line follows them before the data's end, and
// every other one is told in its place, as the audit that looks at every
// piece tells it. A run the scan took in wrongly, or a key of a run cut off
// by the end, shows as a lost or moved finding.
TEST(DataAudit, RunsOfKeyLinesAtEveryPlaceOfAPair) {
    const std::string runs[] = {
        ":key",
        ":key two",
        ":key two three",
        ":k\tx",
        ":k \x80",
        ":a\r",
        ":",
        ": remark",
        ":\t",
        ":\r",
        ":a\n: remark\n:b two",
        ":a\n:b\n:c\n:d\n:e\n:f",
        ":" + std::string(70, 'k') + " " + std::string(60, 'w'),
        ":bad\x01",
        ":\x80",
        ":c\rx",
        ":a\n:k\xC3",
        "   :i",
        "\xEF\xBB\xBF:m",
        // Over three pairs and more.
        std::string(":key one\n: remark of a key\n:key two\n:key three\n:another key\n") +
            ": and a remark\n:key four\n:key five\n:key six\n:key seven\n:key eight\n" +
            ":key nine\n:key ten\n:eleven\n:key twelve\n: a remark\n:thirteen\n" +
            ":key fourteen\n:fifteen\n:key sixteen\n:key seventeen\n:eighteen\n" +
            ":key nineteen\n: remark\n:twenty\n:twenty-one\n:last key",
    };
    // Data lines, lines that begin with ":" and then data, and lines that
    // begin with ":" at the data's end.
    const std::string after[] = {"D",         "",        "\r",  ": r\nD", ":z\nD",
                                 ":y\xC3\nD", "  :x\nD", "\tD", ": r",    ":\x80"};
    for (const std::string& run : runs) {
        for (const std::string& next : after) {
            for (std::size_t shift = 0; shift < 130; ++shift) {
                // Filler of 40-byte lines and the run's first byte `shift`
                // bytes after the second chunk of 64 begins, at every place
                // of a pair and a few past it; the data may end right after
                // the line that follows the run.
                std::string data = data_lines(64 + shift, 40) + "\n" + run + "\n" + next + "\n";
                const std::string tail = shift % 3 == 0 ? "" : data_lines(300, 30) + "\n";
                data += tail;
                SCOPED_TRACE(run + " | " + next + " | " + std::to_string(shift));
                ASSERT_TRUE(audits_agree(data, 255));
                const std::size_t end = data.size();
                ASSERT_TRUE(forms_agree(data + std::string(2 * chunk_bytes, '\n'), end, 255));
            }
        }
    }
}

// Lines that go on over pairs of chunks without a LF, from about a pair to
// many line sizes long: the scan passes over them to their LF where they
// show nothing, and stops where one of their pieces begins with ":", where
// they begin with ":", a byte-order mark or blanks and then ":", or where a
// run of lines that begin with ":" waits before them; at line sizes from the
// least that pairs are taken at to the largest.
TEST(DataAudit, LinesOverPairsWithoutALineEnd) {
    const std::string firsts[] = {"d", ":k", ":", ": r", "  :i", "  x", "\t:t", "\xEF\xBB\xBF:m"};
    const std::string befores[] = {"", ":k\n", ":k\n: r\n", "  :i\n"};
    const std::size_t line_sizes[] = {255, 256, 300, 1000, 32767};
    std::mt19937 random(4021);
    for (const std::string& first : firsts) {
        for (const std::string& before : befores) {
            for (int round = 0; round < 24; ++round) {
                const std::size_t line_size = line_sizes[round % 5];
                const std::size_t length = round % 4 == 0   ? 120 + random() % 200
                                           : round % 4 == 1 ? line_size - 2 + random() % 5
                                                            : 200 + random() % 3000;
                std::string line = first + std::string(length, 'w');
                // A ":" at a piece's first byte, or just off it, now and then.
                for (std::size_t piece = line_size; piece < line.size(); piece += line_size) {
                    const std::size_t at = piece + random() % 3 - 1;
                    if (random() % 3 == 0 && at < line.size())
                        line[at] = ':';
                }
                std::string data = data_lines(random() % 400, 1 + random() % 60) + "\n" + before +
                                   line + (round % 5 == 0 ? "\r\n" : "\n") +
                                   data_lines(200 + random() % 300, 50) + "\n:end\nD\n";
                SCOPED_TRACE(first + " | " + before + " | round " + std::to_string(round));
                ASSERT_TRUE(audits_agree(data, line_size));
                const std::size_t end = data.size();
                ASSERT_TRUE(forms_agree(data + std::string(2 * chunk_bytes, '\n'), end, line_size));
            }
        }
    }
}

// Runs of key lines and lines without a LF about the end of a read, where
// the scan stops for the reader to read on: a key of a run cut off there is
// held for what the next read gives, and a long line is looked at again.
TEST(DataAudit, KeyRunsAndLongLinesAtTheEndOfARead) {
    const std::size_t read = build_block_size;
    const std::string pieces[] = {":a\n:b two\n: r\nD\n", ":a\n: r\n:c\xC3\nD\n",
                                  std::string(900, 'w') + ":x\nD\n",
                                  ":k\n" + std::string(700, 'w') + "\n"};
    for (const std::string& piece : pieces) {
        for (std::size_t shift = 0; shift < 300; shift += 7) {
            const std::size_t at = read - shift;
            std::string data = data_lines(at, 50) + "\n" + piece + data_lines(500, 40) + "\n";
            SCOPED_TRACE(piece.substr(0, 12) + " | " + std::to_string(shift));
            for (std::size_t line_size : {std::size_t{255}, std::size_t{1000}})
                ASSERT_TRUE(audits_agree(data, line_size));
        }
    }
}
