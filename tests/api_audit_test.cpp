// Auditing a data file: the lines that a build reads otherwise than they
// look.
#include "api_support.h"

#include "tarvek/tarvek.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ---- tarvek_audit ----

// What tarvek_audit hands out, one line per finding.
struct Findings {
    // Each finding is flattened to one string, so that a whole audit compares as one list.
    std::vector<std::string> lines;
    std::size_t stop_after = 0; // findings; 0 for never
};

int take_finding(void* context, const tarvek_finding* f) {
    auto& found = *static_cast<Findings*>(context);
    found.lines.push_back(std::to_string(f->kind) + " " + std::to_string(f->line) + " " +
                          std::to_string(f->offset) + " " + std::to_string(f->byte) + " [" +
                          std::string(f->key, f->key_length) + "] [" +
                          std::string(f->text, f->text_length) + "] " + f->what);
    // Nonzero ends the audit. The finding just stored counts, so a stop_after of 1 stops at the
    // first one.
    return found.stop_after != 0 && found.lines.size() >= found.stop_after ? 1 : 0;
}

TEST(ApiAudit, HandsOutEachFindingWithWhereItIs) {
    ScratchDir dir;
    const std::string data = dir.file("D.DAT");
    write_file(data, ":ok\r\nx\r\n:H\xC3\xA9\r\ny\r\n:\x80\r\n:end");
    Findings found;
    // Starts non-empty, so that the empty string expected below shows that a successful call
    // clears the buffer.
    char message[128] = "#";
    ASSERT_EQ(tarvek_audit(data.c_str(), 0, take_finding, &found, message, sizeof message),
              TARVEK_OK);
    EXPECT_STREQ(message, "");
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
    // A buffer size without a buffer is refused, while a NULL buffer of size 0 is accepted above.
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
    // The mark's 3 bytes, the 6 of ":apple", its line end and the next 4 bytes make 15, the offset
    // expected for the second finding. It points at the line's first space, not at the colon.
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
    EXPECT_EQ(TARVEK_FINDING_MARKED_LINE, 5);
    EXPECT_EQ(TARVEK_FINDING_INDENTED_KEY, 6);

    const std::string big = dir.file("BIG.DAT");
    // The size is 2^31, one more than a signed 32-bit number holds. The empty list below shows
    // that the refusal comes before any finding is handed out.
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
        tarvek_finding_fn callback;
        const char* message;
    };
    // Each row breaks one argument and keeps the others valid, so the message can only come from
    // that one.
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
