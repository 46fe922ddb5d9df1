#include "data/key_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace tarvek::detail;

namespace {

bool visible(char c) {
    return c >= 0x21 && c <= 0x7E;
}

// The key's length, straight from the rule: word 1 after the colon, and,
// where one space and a visible character follow, that space and word 2.
std::size_t reference_key_length(const std::string& line) {
    std::size_t i = 1;
    while (i < line.size() && visible(line[i]))
        ++i;
    if (i + 1 < line.size() && line[i] == ' ' && visible(line[i + 1])) {
        i += 2;
        while (i < line.size() && visible(line[i]))
            ++i;
    }
    return i - 1;
}

struct Case {
    std::string line; // the characters before the line end
    LineKind kind;
    std::string key; // for key lines
};

const Case cases[] = {
    {"", LineKind::data, ""},
    {"text", LineKind::data, ""},
    {" :alpha", LineKind::data, ""},
    {":alpha", LineKind::key, "alpha"},
    {":alpha beta", LineKind::key, "alpha beta"},
    {":alpha beta gamma", LineKind::key, "alpha beta"},
    {":alpha beta  remark", LineKind::key, "alpha beta"},
    {":alpha  beta", LineKind::key, "alpha"},
    {":alpha\tbeta", LineKind::key, "alpha"},
    {":alpha ", LineKind::key, "alpha"},
    {":alpha \x01", LineKind::key, "alpha"},
    {":alpha\x7F"
     "beta",
     LineKind::key, "alpha"},
    {":alpha\xC3\xA9", LineKind::key, "alpha"},
    {":alpha be\xFFta", LineKind::key, "alpha be"},
    {":alpha\rbeta", LineKind::key, "alpha"},
    {"::x", LineKind::key, ":x"},
    {":~!", LineKind::key, "~!"},
    {":a b", LineKind::key, "a b"},
    {":", LineKind::ignored, ""},
    {": remark", LineKind::ignored, ""},
    {":\talpha", LineKind::ignored, ""},
    {":\x7F", LineKind::ignored, ""},
    {":\x80", LineKind::ignored, ""},
    {":\r", LineKind::ignored, ""},
    {std::string(":\0a", 3), LineKind::ignored, ""},
};

TEST(KeyLine, ClassifiesByTheFirstTwoCharactersAndFormsTheKey) {
    for (const Case& c : cases) {
        SCOPED_TRACE("line \"" + c.line + "\"");
        EXPECT_EQ(classify_line(c.line.data(), c.line.size()), c.kind);
        if (c.kind == LineKind::key) {
            EXPECT_EQ(c.line.substr(1, reference_key_length(c.line)), c.key);
            // Visible bytes after the line must not lengthen the key.
            std::string padded = c.line + std::string(40, 'v');
            EXPECT_EQ(padded.substr(1, key_length_padded(padded.data(), c.line.size())), c.key);
        }
    }
}

TEST(KeyLine, AnIgnoredLineIsARemarkOnlyWithASpaceOrATabAfterTheMark) {
    const struct {
        std::string line;
        bool remark;
    } cases[] = {{":", true},
                 {": remark", true},
                 {":\tremark", true},
                 {":\x7F", false},
                 {":\x80", false},
                 {":\r", false},
                 {std::string(":\0a", 3), false}};
    for (const auto& c : cases) {
        ASSERT_EQ(classify_line(c.line.data(), c.line.size()), LineKind::ignored) << c.line;
        EXPECT_EQ(is_remark(c.line.data(), c.line.size()), c.remark) << c.line;
    }
}

TEST(KeyLine, LongKeysAcrossManyBlocksOfSixteen) {
    for (std::size_t length : {15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
        std::string word(length, 'w');
        std::string line = ":" + word + " " + word + " third";
        std::string padded = line + std::string(40, 'v');
        EXPECT_EQ(reference_key_length(line), 2 * length + 1);
        EXPECT_EQ(key_length_padded(padded.data(), line.size()), 2 * length + 1);
        EXPECT_EQ(key_length_padded(padded.data(), length + 3), length + 2) << "cut after \"w\"";
    }
}

TEST(KeyLine, AKeyStopsAtTheEndOfItsPieceEvenWhenVisibleBytesFollow) {
    const std::string buffer = ":alpha beta" + std::string(20, 'x');
    EXPECT_EQ(key_length_padded(buffer.data(), 4), 3u); // ":alp"
    EXPECT_EQ(key_length_padded(buffer.data(), 7), 5u); // ":alpha " - no second word
    EXPECT_EQ(key_length_padded(buffer.data(), 8), 7u); // ":alpha b"
    EXPECT_EQ(classify_line(buffer.data(), 1), LineKind::ignored);
}

TEST(KeyLine, TheMeasureOfTheReadersBufferAgreesWithThePlainOne) {
    // Lines of up to 40 characters from bytes on both sides of every bound
    // of a key: visible ones, space, tab, CR, 0x20 and 0x21, 0x7E and 0x7F,
    // 0x80 and 0xFF; pieces cut anywhere, with visible bytes after them.
    const char alphabet[] = {'a',  '~',  '!',    ' ',    ' ',    ' ',
                             '\t', '\r', '\x7F', '\x80', '\xFF', '\0'};
    unsigned seed = 11;
    for (int i = 0; i < 200000; ++i) {
        seed = seed * 1103515245u + 12345u;
        std::size_t length = 2 + (seed >> 8) % 39;
        std::string line = ":";
        for (std::size_t j = 1; j < length; ++j) {
            seed = seed * 1103515245u + 12345u;
            // Mostly visible, so that words run long.
            unsigned pick = (seed >> 16) % 24;
            line += pick < 12 ? static_cast<char>('b' + pick) : alphabet[pick - 12];
        }
        line[1] = 'k';
        std::string padded = line + std::string(40, 'v');
        ASSERT_EQ(key_length_padded(padded.data(), length), reference_key_length(line))
            << "line \"" << line << "\"";
    }
}

} // namespace

namespace {

TEST(KeyLine, TheMaskFormMarksTheLinesThatAreNotDataLines) {
    const char alphabet[] = {'\n', ':', 'a', ' ', '\r'};
    unsigned seed = 5;
    for (int round = 0; round < 2000; ++round) {
        std::string chunk(64, ' ');
        std::uint64_t lf = 0, marks = 0;
        for (std::size_t i = 0; i < 64; ++i) {
            seed = seed * 1103515245u + 12345u;
            chunk[i] = alphabet[(seed >> 16) % 5];
            lf |= static_cast<std::uint64_t>(chunk[i] == '\n') << i;
            marks |= static_cast<std::uint64_t>(chunk[i] == ':') << i;
        }
        const std::uint64_t starts = lf << 1 | 1;
        const std::uint64_t marked = marked_line_starts(starts, marks);
        for (std::size_t i = 0; i < 64; ++i) {
            if ((starts >> i & 1) == 0)
                continue;
            std::size_t end = chunk.find('\n', i);
            std::size_t length = (end == std::string::npos ? 64 : end) - i;
            bool data = is_data_line(chunk.data() + i, length);
            ASSERT_EQ((marked >> i & 1) != 0, !data)
                << "line at " << i << " of \"" << chunk << "\"";
            ASSERT_EQ(is_marked(chunk[i]) && length > 0, !data);
        }
    }
}

} // namespace

namespace {

TEST(KeyLine, TheMaskFormGivesTheKindAndTheKeyOfThePlainRule) {
    // Lines of up to 200 characters, so that words run past one and two
    // chunks, at every place of a chunk, ended by LF or CR LF; the masks of
    // the bytes that are not visible made here byte by byte.
    const char alphabet[] = {' ', ' ', ' ', '\t', '\r', '\x7F', '\x80', '\0', '\n'};
    unsigned seed = 17;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t at = (seed >> 8) % 64;
        seed = seed * 1103515245u + 12345u;
        const std::size_t length = 1 + (seed >> 8) % 200;
        std::string line = ":";
        for (std::size_t j = 1; j < length; ++j) {
            seed = seed * 1103515245u + 12345u;
            // Mostly visible, so that words run long; no LF within the line.
            unsigned pick = (seed >> 16) % (i % 2 == 0 ? 40 : 400);
            line +=
                pick < sizeof alphabet - 1 ? alphabet[pick] : static_cast<char>('!' + pick % 94);
        }
        const bool crlf = i % 3 == 0;
        std::string chunks = std::string(at, 'v') + line + (crlf ? "\r\n" : "\n");
        chunks.resize((chunks.size() / 64 + 2) * 64, 'v');
        std::uint64_t invisible[8] = {};
        for (std::size_t b = 0; b < chunks.size(); ++b)
            if (!visible(chunks[b]))
                invisible[b / 64] |= std::uint64_t{1} << (b % 64);
        std::size_t key_length = 0;
        const bool key = key_line_in_masks(chunks.data(), invisible, at, key_length);
        SCOPED_TRACE("line \"" + line + "\" at " + std::to_string(at));
        ASSERT_EQ(key, classify_line(line.data(), line.size()) == LineKind::key);
        if (key) {
            ASSERT_EQ(key_length, reference_key_length(line));
        }
    }
}

} // namespace

namespace {

// Where each line that begins with ":" ends its key, by the rule: the byte
// after the key for a key line, the byte after the ":" for an ignored one.
std::vector<std::size_t> reference_key_ends(const std::string& text) {
    std::vector<std::size_t> ends;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string::npos)
            break;
        const std::string line = text.substr(start, lf - start);
        if (!line.empty() && line[0] == ':') {
            bool key = classify_marked_line(line.data(), line.size()) == LineKind::key;
            ends.push_back(start + 1 + (key ? reference_key_length(line) : 0));
        }
        start = lf + 1;
    }
    return ends;
}

// The chunk-wide rule's bits, chunk after chunk, as positions in `text`,
// with the masks of each chunk made here byte by byte.
std::vector<std::size_t> chunk_key_ends(const std::string& text) {
    std::string chunks = text;
    chunks.resize((text.size() / 64 + 2) * 64, 'v');
    std::vector<std::size_t> ends;
    KeyEndCarry carry;
    std::uint64_t line_start = 1;
    for (std::size_t c = 0; c + 64 < chunks.size(); c += 64) {
        std::uint64_t lf = 0, marks = 0, invisible = 0, spaces = 0;
        for (std::size_t i = 0; i < 64; ++i) {
            const char b = chunks[c + i];
            const bool in_text = c + i < text.size();
            lf |= static_cast<std::uint64_t>(in_text && b == '\n') << i;
            marks |= static_cast<std::uint64_t>(in_text && b == ':') << i;
            invisible |= static_cast<std::uint64_t>(!visible(b)) << i;
            spaces |= static_cast<std::uint64_t>(b == ' ') << i;
        }
        const std::uint64_t marked = marked_line_starts(lf << 1 | line_start, marks);
        line_start = lf >> 63;
        std::uint64_t bits =
            key_ends_in_chunk(marked, invisible, spaces, visible(chunks[c + 64]), carry);
        for (; bits != 0; bits &= bits - 1)
            ends.push_back(c + static_cast<std::size_t>(lowest_bit(bits)));
    }
    return ends;
}

TEST(KeyLine, TheWholeChunkFormGivesEveryKeysEndByThePlainRule) {
    // Key lines of one, two and three words, a word ended by one space or
    // two, a tab, a CR or the line end, ignored lines and data lines, so
    // that words and the space between them fall on every byte of a chunk
    // and run on into the next one.
    const char* const between[] = {" ", "  ", "\t", "\r", " \x7F", " \x80"};
    unsigned seed = 29;
    auto next = [&seed](unsigned below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % below;
    };
    for (int round = 0; round < 300; ++round) {
        std::string text;
        while (text.size() < 4096) {
            const unsigned kind = next(10);
            std::string line = kind < 7 ? ":" : kind < 8 ? ": remark" : kind < 9 ? ":" : "data";
            if (kind < 7) {
                for (unsigned word = 0, words = 1 + next(3); word < words; ++word) {
                    if (word > 0)
                        line += between[next(kind < 4 ? 1 : 6)];
                    for (unsigned i = 0, length = 1 + next(kind % 2 == 0 ? 8 : 90); i < length; ++i)
                        line += static_cast<char>('!' + next(94));
                }
            }
            text += line + (next(4) == 0 ? "\r\n" : "\n");
        }
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<std::size_t> expected = reference_key_ends(text);
        std::vector<std::size_t> found = chunk_key_ends(text);
        // The rule may give a bit for a line that the text does not end.
        ASSERT_GE(found.size(), expected.size());
        found.resize(expected.size());
        ASSERT_EQ(found, expected);
    }
}

TEST(KeyLine, TheNearSearchFindsTheBitTheLongOneDoes) {
    // Bits near each other, 57 and more bits apart, and across chunks.
    std::uint64_t masks[6] = {0, 0, 0, 0, 0, ~std::uint64_t{0}};
    unsigned seed = 3;
    for (int round = 0; round < 2000; ++round) {
        for (int c = 0; c < 5; ++c) {
            seed = seed * 1103515245u + 12345u;
            const unsigned spread = (seed >> 16) % 4;
            masks[c] = 0;
            for (unsigned bit = (seed >> 8) % 64; bit < 64;
                 bit += 1 + (seed >> 20) % (20 << spread))
                masks[c] |= std::uint64_t{1} << bit;
            if (spread == 3 && c % 2 == 0)
                masks[c] = 0;
        }
        for (std::size_t at = 0; at < std::size_t{5} * 64; ++at)
            ASSERT_EQ(next_bit_near(masks, at), next_bit_at(masks, at)) << "at " << at;
    }
}

} // namespace
