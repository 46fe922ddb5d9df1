// The audit of a data file on the data side: what it finds where, what it
// keeps when a read fails, and a sink that asked to stop.
#include "data/data_audit.h"
#include "data/data_reader.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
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
    const std::size_t block = default_block_size;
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
