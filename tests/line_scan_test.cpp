#include "data/data_reader.h"
#include "data/line_scan.h"
#include "index/keyed_scan.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace tarvek::detail;

namespace {

std::uint64_t plain_mask(const char* p, char c) {
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        mask |= static_cast<std::uint64_t>(p[i] == c) << i;
    return mask;
}

// Chunks that hold the wanted byte beside bytes one bit away from it, so that
// a word-at-a-time compare that lets a carry or a high bit through shows.
std::vector<std::string> tricky_chunks(char wanted) {
    std::vector<std::string> chunks;
    const auto w = static_cast<unsigned char>(wanted);
    const unsigned char near[] = {static_cast<unsigned char>(w ^ 0x80),
                                  static_cast<unsigned char>(w ^ 0x01),
                                  static_cast<unsigned char>(w + 1),
                                  static_cast<unsigned char>(w - 1),
                                  0x00,
                                  0xFF,
                                  0x7F,
                                  0x80};
    for (unsigned char background : near) {
        // Every single position, and the wanted byte everywhere but one.
        for (int at = 0; at < 64; ++at) {
            std::string one(64, static_cast<char>(background));
            one[at] = wanted;
            chunks.push_back(one);
            std::string all(64, wanted);
            all[at] = static_cast<char>(background);
            chunks.push_back(all);
        }
    }
    unsigned seed = 7;
    for (int i = 0; i < 2000; ++i) {
        std::string random(64, '\0');
        for (char& c : random) {
            seed = seed * 1103515245u + 12345u;
            unsigned pick = (seed >> 16) % 4;
            if (pick == 0)
                c = wanted;
            else if (pick == 3)
                c = static_cast<char>(seed >> 24);
            else
                c = static_cast<char>(near[(seed >> 20) % 8]);
        }
        chunks.push_back(random);
    }
    return chunks;
}

TEST(LineScan, EveryFormOfTheByteMaskFindsExactlyTheWantedBytes) {
    for (char wanted : {'\n', ':', '\r', '\0', static_cast<char>(0x80), static_cast<char>(0xFF)}) {
        for (const std::string& chunk : tricky_chunks(wanted)) {
            std::string padded = chunk + std::string(scan_overrun, wanted);
            std::uint64_t expected = plain_mask(padded.data(), wanted);
            ASSERT_EQ(byte_mask_portable(padded.data(), wanted), expected)
                << "byte " << static_cast<int>(static_cast<unsigned char>(wanted));
            ASSERT_EQ(byte_mask(padded.data(), wanted), expected)
                << "byte " << static_cast<int>(static_cast<unsigned char>(wanted));
        }
    }
}

struct Skipped {
    std::vector<Seen> handed;
    long long plain = 0;
};

// Reads `text` with plain pieces only counted, through `scan`.
Skipped read_skipping(const std::string& text, std::size_t line_size, std::size_t block,
                      PlainRunScanner scan) {
    std::FILE* file = stream_holding(text);
    DataReader reader;
    EXPECT_TRUE(open_reader(reader, file, line_size, block));
    reader.scan_plain = scan;
    reader.skip_plain_lines = true;
    Skipped out;
    auto collect = [&](const Piece& piece) {
        out.handed.push_back(
            {piece.offset, std::string(piece.text, piece.length), piece.has_line_end});
        return true;
    };
    EXPECT_EQ(scan_pieces(reader, collect), ReadStatus::end);
    out.plain = reader.plain_lines;
    close_reader(reader);
    std::fclose(file);
    return out;
}

// Lines of every length up to a few chunks, some of many pieces, with
// colons where lines and pieces begin, CR LF and LF ends, and runs of plain
// lines long enough for a scanner to take them two chunks at a time.
std::string scanner_text(unsigned seed) {
    std::string text;
    for (int i = 0; i < 160; ++i) {
        seed = seed * 1103515245u + 12345u;
        std::size_t length = (seed >> 8) % 200;
        if (i % 5 == 0)
            length = (seed >> 4) % 800; // long lines, in pieces at every line size
        if (i % 11 == 0)
            length = 60 + (seed >> 6) % 10; // around one chunk
        std::string line(length, static_cast<char>('a' + i % 26));
        if (length > 0 && (seed >> 20) % 7 == 0)
            line[0] = ':';
        for (std::size_t at : {std::size_t{64}, std::size_t{65}, std::size_t{128}, std::size_t{129},
                               std::size_t{255}, std::size_t{256}})
            if (at < length && (seed >> (at % 13)) % 5 == 0)
                line[at] = ':';
        if (length > 1 && (seed >> 24) % 6 == 0)
            line[length - 1] = '\r'; // a CR that the LF does not follow directly
        text += line + ((seed >> 12) % 3 == 0 ? "\r\n" : "\n");
    }
    return text + "the end, without a line end";
}

TEST(LineScan, EveryScannerCountsAndHandsOutThePiecesThePortableOneDoes) {
    std::size_t count;
    const PlainScanner* scanners = plain_scanners(count);
    ASSERT_GE(count, 1u);
    ASSERT_EQ(scanners[0].scan, &scan_plain_run_portable);
    std::vector<std::size_t> blocks;
    for (std::size_t b = 1; b <= 17; ++b)
        blocks.push_back(b);
    blocks.push_back(default_block_size);
    for (unsigned seed : {1u, 2u, 3u}) {
        const std::string text = scanner_text(seed);
        for (std::size_t line_size : {64, 65, 100, 127, 128, 129, 255, 300}) {
            // The pieces as a reader that looks at every one of them sees them.
            std::vector<Seen> all;
            {
                std::FILE* file = stream_holding(text);
                DataReader reader;
                ASSERT_TRUE(open_reader(reader, file, line_size));
                scan_pieces(reader, [&](const Piece& piece) {
                    all.push_back(
                        {piece.offset, std::string(piece.text, piece.length), piece.has_line_end});
                    return true;
                });
                close_reader(reader);
                std::fclose(file);
            }
            Skipped expected;
            for (const Seen& piece : all) {
                if (piece.text.empty() || piece.text[0] != ':')
                    ++expected.plain;
                else
                    expected.handed.push_back(piece);
            }
            for (std::size_t block : blocks) {
                Skipped portable = read_skipping(text, line_size, block, scan_plain_run_portable);
                ASSERT_EQ(portable.handed, expected.handed)
                    << "seed " << seed << ", line size " << line_size << ", blocks of " << block;
                ASSERT_EQ(portable.plain, expected.plain);
                for (std::size_t s = 1; s < count; ++s) {
                    SCOPED_TRACE(std::string(scanners[s].name) + ", seed " + std::to_string(seed) +
                                 ", line size " + std::to_string(line_size) + ", blocks of " +
                                 std::to_string(block));
                    Skipped other = read_skipping(text, line_size, block, scanners[s].scan);
                    EXPECT_EQ(other.handed, portable.handed);
                    EXPECT_EQ(other.plain, portable.plain);
                }
            }
        }
    }
}

TEST(LineScan, TheProcessorsOwnFormIsBuiltInAndChosen) {
    std::size_t count;
    const PlainScanner* scanners = plain_scanners(count);
    std::string names;
    for (std::size_t s = 0; s < count; ++s)
        names += std::string(" ") + scanners[s].name;
    std::printf("scanners on this processor:%s\n", names.c_str());
#if defined(__aarch64__)
    EXPECT_NE(names.find(" NEON"), std::string::npos);
#endif
#if defined(__x86_64__) || defined(_M_X64)
    EXPECT_NE(names.find(" SSE2"), std::string::npos);
#endif
    EXPECT_EQ(plain_run_scanner(), scanners[count - 1].scan) << "the last listed is the fastest";
    // The build's table pairs each plain scanner with the keyed one of its form.
    std::size_t build_count;
    const NamedScanner* build = build_scanners(build_count);
    ASSERT_EQ(build_count, count);
    for (std::size_t s = 0; s < count; ++s) {
        EXPECT_EQ(build[s].form, scanners[s].form);
        EXPECT_EQ(build[s].scan, scanners[s].scan);
        EXPECT_EQ(std::string(build[s].name), form_name(scanners[s].form));
    }
    EXPECT_EQ(keyed_run_scanner(), build[count - 1].keyed);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // AVX2 is in the table exactly where the processor runs it, and
    // AVX-512 where it runs that too; the last one run is chosen.
    bool avx2 = processor_runs(MaskForm::avx2);
    bool avx512 = avx2 && processor_runs(MaskForm::avx512);
    EXPECT_EQ(names.find(" AVX2") != std::string::npos, avx2) << names;
    EXPECT_EQ(names.find(" AVX-512") != std::string::npos, avx512) << names;
    const std::string chosen = scanners[count - 1].name;
    EXPECT_EQ(chosen, avx512 ? "AVX-512" : avx2 ? "AVX2" : chosen) << names;
#endif
}

// A data file made up entry by entry, with what each entry's key lines
// should give.
struct KeyedText {
    std::string text;
    std::vector<std::pair<std::string, long long>> keys; // with the offset of their data line
};

void add_entry(KeyedText& t, const std::vector<std::string>& key_lines, const std::string& data) {
    const std::size_t first = t.keys.size();
    for (const std::string& line : key_lines) {
        if (line.size() > 1 && line[1] != ' ')
            t.keys.emplace_back(line.substr(1), 0);
        t.text += line + "\n";
    }
    for (std::size_t k = first; k < t.keys.size(); ++k)
        t.keys[k].second = static_cast<long long>(t.text.size());
    t.text += data + "\n";
}

// Entries of one short key line each, `bytes` of them in all.
void add_dense_entries(KeyedText& t, std::size_t bytes) {
    for (; bytes >= 10; bytes -= 5)
        add_entry(t, {":f"}, "d");
    add_entry(t, {":f"}, std::string(bytes - 4, 'd'));
}

TEST(LineScan, AKeyedRunTakesInKeyLinesAcrossTheEndOfItsWindowOnce) {
    // Key lines that many: the run looks at 2 KiB at a time, and a line, or a
    // run of lines, open at that end is taken in once with the next bytes.
    const std::size_t window_end = 2048;
    const std::string k30(30, 'k'), k200(200, 'w'), k600(600, 'v');
    const std::vector<std::vector<std::string>> shapes = {
        {":a"},
        {":" + k30},
        {":" + k30, ":b"},
        {":" + k30, ": remark " + k30},
        {":" + k200, ":" + k200},
        {":" + k600}, // longer than the bytes a window goes on by
    };
    std::size_t count;
    const NamedScanner* forms = build_scanners(count);
    std::vector<char> records(1 << 20);
    for (std::size_t line_size : {64, 255, 1000, 32767}) {
        for (const auto& shape : shapes) {
            std::size_t longest = 0, bytes = 2;
            for (const std::string& line : shape) {
                longest = std::max(longest, line.size() + 1);
                bytes += line.size() + 1;
            }
            if (longest > line_size)
                continue;
            // The window's end at every byte of the entry, and just before it.
            for (std::size_t back = 0; back <= bytes + 1; ++back) {
                KeyedText t;
                add_dense_entries(t, window_end - back);
                add_entry(t, shape, "data");
                add_dense_entries(t, line_size + 3000);
                std::string buffer = t.text + std::string(scan_overrun + 64, '\0');
                const std::size_t end = t.text.size();
                // The LFs before each byte; the records of the first keys.
                std::vector<long long> lfs_before(end + 1, 0);
                for (std::size_t i = 0; i < end; ++i)
                    lfs_before[i + 1] = lfs_before[i] + static_cast<long long>(t.text[i] == '\n');
                std::string all_records;
                std::vector<std::size_t> records_end;
                std::vector<long long> entries_of;
                for (std::size_t k = 0; k < t.keys.size(); ++k) {
                    all_records += record(4, t.keys[k].second, t.keys[k].first);
                    records_end.push_back(all_records.size());
                    bool new_entry = k == 0 || t.keys[k].second != t.keys[k - 1].second;
                    entries_of.push_back((k == 0 ? 0 : entries_of[k - 1]) +
                                         static_cast<long long>(new_entry));
                }
                for (std::size_t f = 0; f < count; ++f) {
                    SCOPED_TRACE(std::string(forms[f].name) + ", line size " +
                                 std::to_string(line_size) + ", key lines of " +
                                 std::to_string(bytes) + " bytes from " +
                                 std::to_string(window_end - back));
                    RecordSpace space;
                    space.out = records.data();
                    space.stop = records.data() + records.size() - 4096;
                    space.width = 4;
                    space.max_offset = 0x7FFFFFFF;
                    space.dense = true;
                    PlainRun run{0, 0, 0, 0};
                    forms[f].keyed(buffer.data(), end, line_size, run, space);
                    // Every line before where the run stopped counted once,
                    // and the records of exactly the entries whose data line
                    // begins there or before.
                    ASSERT_LE(run.begin, end);
                    EXPECT_EQ(run.lines, lfs_before[run.begin]);
                    std::size_t keys = 0;
                    while (keys < t.keys.size() &&
                           t.keys[keys].second <= static_cast<long long>(run.begin))
                        ++keys;
                    EXPECT_EQ(std::string(records.data(), space.out),
                              all_records.substr(0, keys == 0 ? 0 : records_end[keys - 1]));
                    EXPECT_EQ(space.entries, keys == 0 ? 0 : entries_of[keys - 1]);
                    std::uint64_t lfs = 0;
                    for (std::size_t i = std::max(run.chunk, run.begin);
                         i < std::min(run.chunk + 64, end); ++i)
                        lfs |= static_cast<std::uint64_t>(buffer[i] == '\n') << (i - run.chunk);
                    EXPECT_EQ(run.mask, run.chunk < end ? lfs : 0);
                    // Key lines within a few hundred bytes of the end stay
                    // with the run rather than being left to the reader,
                    // who would take them from where the run stopped.
                    if (bytes <= 448) {
                        EXPECT_GT(run.begin, window_end + bytes + 64);
                    }
                }
            }
        }
    }
}

} // namespace
