#include "data/data_file.h"
#include "data/key_line.h"
#include "data/line_scan_kernels.h"
#include "index/index_format.h"
#include "index/index_pass.h"
#include "index/keyed_scan.h"
#include "index/segment_pass.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tarvek::detail;

namespace {

struct Built {
    PassStatus status;
    std::string index; // with the keys left without data dropped
    std::vector<std::string> waiting;
    PassCounts counts;
};

// Takes the keys left waiting and writes the rest of a pass that completed.
void finish_built(Built& b, IndexWriter& writer) {
    if (b.status != PassStatus::done)
        return;
    std::size_t position = writer.pending_start;
    const char* key;
    std::size_t length;
    while (next_pending_key(writer, position, key, length))
        b.waiting.emplace_back(key, length);
    if (!finish_writer(writer))
        b.status = PassStatus::write_error;
}

Built run_pass(std::FILE* file, std::int64_t size, std::size_t line_size, std::size_t block,
               IndexSink sink = append_to_string, void* context = nullptr,
               const PassPlan& plan = PassPlan{}) {
    Built b;
    DataReader reader;
    IndexWriter writer;
    b.status =
        index_data_stream(file, size, line_size, block, sink,
                          context != nullptr ? context : &b.index, reader, writer, b.counts, plan);
    finish_built(b, writer);
    close_reader(reader);
    close_writer(writer);
    return b;
}

// The same pass with the scanners of one form, reading ahead or not.
Built run_pass_with(const std::string& data, std::size_t line_size, std::size_t block,
                    const NamedScanner& form, bool ahead,
                    std::size_t flush_size = default_flush_size) {
    Built b;
    std::FILE* file = stream_holding(data);
    DataReader reader;
    IndexWriter writer;
    EXPECT_TRUE(open_reader(reader, file, line_size, block));
    EXPECT_TRUE(open_writer(writer, append_to_string, &b.index, flush_size));
    EXPECT_TRUE(write_header(writer, offset_width_for(static_cast<std::int64_t>(data.size()))));
    reader.scan_plain = form.scan;
    reader.scan_keyed = form.keyed;
    if (ahead) {
        EXPECT_TRUE(start_reading_ahead(reader));
    }
    b.status = run_piece_pass(reader, writer, b.counts);
    stop_reading_ahead(reader);
    std::size_t position = writer.pending_start;
    const char* key;
    std::size_t length;
    while (next_pending_key(writer, position, key, length))
        b.waiting.emplace_back(key, length);
    EXPECT_TRUE(finish_writer(writer));
    close_reader(reader);
    close_writer(writer);
    std::fclose(file);
    return b;
}

// The index the plainest use of the reader gives: every piece handed out
// and judged on its own, a key waiting until the next data line.
Built expected_pass(const std::string& data, std::size_t line_size) {
    Built b;
    b.status = PassStatus::done;
    int width = offset_width_for(static_cast<std::int64_t>(data.size()));
    b.index.push_back(static_cast<char>(width));
    std::FILE* file = stream_holding(data);
    DataReader reader;
    EXPECT_TRUE(open_reader(reader, file, line_size, 3));
    scan_pieces(reader, [&](const Piece& piece) {
        ++b.counts.lines_read;
        switch (classify_line(piece.text, piece.length)) {
        case LineKind::key:
            b.waiting.emplace_back(piece.text + 1, key_length_padded(piece.text, piece.length));
            break;
        case LineKind::data:
            if (!b.waiting.empty())
                ++b.counts.entries_written;
            for (const std::string& key : b.waiting) {
                b.index += record(width, piece.offset, key);
                ++b.counts.keys_written;
            }
            b.waiting.clear();
            break;
        case LineKind::ignored:
            break;
        }
        return true;
    });
    close_reader(reader);
    std::fclose(file);
    return b;
}

// Entries of every shape, one after another, so that each kind of line lands
// on every position of a chunk and of a block in turn.
std::string entries_of_every_shape(std::size_t count) {
    // A line longer than every line size tested but the first, with colons
    // where its pieces begin at some of them.
    std::string long_line(700, 'l');
    for (std::size_t at : {64, 128, 255, 300})
        long_line[at] = ':';
    const std::string shapes[] = {
        ":k1\nd\n",                                 // a key and its data line
        ":k2\n:k3 two\nd\n",                        // two keys of one entry
        ":k4\n: remark\nd\n",                       // an ignored line between key and data
        ":k5\n\nd\n",                               // the data line is empty
        ":k6\r\n\r\nd\r\n",                         // CR LF, an empty data line
        ":k7\n::x\nd\n",                            // the next line is a key as well
        ":k8 a b\rc\nd\n",                          // a remark, a lone CR
        "plain\n",                                  // data with no key waiting
        ":k9\n\x1A\n",                              // a Ctrl-Z that is not the last byte is data
        ":" + std::string(299, 'K') + " two\nd\n",  // a key line longer than a read
        ":ka\n" + long_line + "\n",                 // a long data line after a key
        ":kb\n:kc\n" + long_line + "\r\n",          // after two keys, with CR LF
        long_line + "\n:kd\nd\n",                   // a key after a long plain line
        ": " + std::string(80, 'r') + "\n:ke\nd\n", // a long ignored line, then a key
        ": lone remark\n\n",                        // an ignored line, no key waiting
    };
    std::string data;
    for (std::size_t i = 0; i < count; ++i) {
        data += shapes[i % (sizeof shapes / sizeof shapes[0])];
        data += std::string(i % 7, '.') + "\n";
    }
    return data;
}

void expect_same(const Built& built, const Built& expected) {
    EXPECT_EQ(built.status, PassStatus::done);
    EXPECT_EQ(built.index, expected.index);
    EXPECT_EQ(built.waiting, expected.waiting);
    EXPECT_EQ(built.counts.lines_read, expected.counts.lines_read);
    EXPECT_EQ(built.counts.keys_written, expected.counts.keys_written);
    EXPECT_EQ(built.counts.entries_written, expected.counts.entries_written);
}

TEST(IndexPass, GivesTheIndexOfThePlainReadingAtEveryBlockSize) {
    std::vector<std::size_t> blocks;
    for (std::size_t b = 1; b <= 17; ++b)
        blocks.push_back(b);
    blocks.push_back(default_block_size);
    for (const std::string& tail : {std::string(), std::string(":last\n"),
                                    std::string(":last\n\x1A"), std::string(":last")}) {
        const std::string data = entries_of_every_shape(140) + tail;
        for (std::size_t line_size : {3, 64, 128, 255, 300}) {
            Built expected = expected_pass(data, line_size);
            for (std::size_t block : blocks) {
                SCOPED_TRACE("line size " + std::to_string(line_size) + ", blocks of " +
                             std::to_string(block) + ", ending \"" + tail + "\"");
                std::FILE* file = stream_holding(data);
                expect_same(
                    run_pass(file, static_cast<std::int64_t>(data.size()), line_size, block),
                    expected);
                std::fclose(file);
            }
        }
    }
}

TEST(IndexPass, EveryScannerGivesTheSameIndexReadingAheadOrNot) {
    std::size_t count;
    const NamedScanner* forms = build_scanners(count);
    std::vector<std::size_t> blocks;
    for (std::size_t b = 1; b <= 17; ++b)
        blocks.push_back(b);
    blocks.push_back(default_block_size);
    const std::string data = entries_of_every_shape(140) + ":last\n";
    for (std::size_t line_size : {64, 128, 255, 300}) {
        Built expected = expected_pass(data, line_size);
        for (std::size_t f = 0; f < count; ++f) {
            for (std::size_t block : blocks) {
                for (bool ahead : {false, true}) {
                    // A helper thread for every few bytes would take long,
                    // and shows nothing the larger blocks do not.
                    if (ahead && block < 8)
                        continue;
                    // A full index buffer after every record, or after a few.
                    for (std::size_t flush :
                         {default_flush_size, std::size_t{1}, std::size_t{50}}) {
                        SCOPED_TRACE(std::string(forms[f].name) + ", line size " +
                                     std::to_string(line_size) + ", blocks of " +
                                     std::to_string(block) + (ahead ? ", reading ahead" : "") +
                                     ", flushing at " + std::to_string(flush));
                        expect_same(run_pass_with(data, line_size, block, forms[f], ahead, flush),
                                    expected);
                    }
                }
            }
        }
    }
}

TEST(IndexPass, FewKeysThenManyThenFewAgain) {
    // The pass takes key lines in differently where they are few and where
    // they are many, judged as it goes: the records stay the same across.
    std::string data;
    // Key lines longer than a read, which the pass always looks at itself.
    auto few = [&](int entries) {
        for (int i = 0; i < entries; ++i)
            data += ":few" + std::to_string(i) + std::string(300, 'k') + "\n" +
                    std::string(3000, 'f') + "\n" + std::string(900, 'g') + "\n";
    };
    auto many = [&](int entries) {
        for (int i = 0; i < entries; ++i)
            data += (i % 3 == 0 ? ":m" + std::to_string(i) + "\n:n two\n" : ":m\n") + "d\n";
    };
    few(60);
    many(40000);
    few(60);
    many(20000);
    std::size_t count;
    const NamedScanner* forms = build_scanners(count);
    Built expected = expected_pass(data, 255);
    for (std::size_t block : {std::size_t{7}, std::size_t{4096}, default_block_size}) {
        for (bool ahead : {false, true}) {
            SCOPED_TRACE("blocks of " + std::to_string(block) + (ahead ? ", reading ahead" : ""));
            expect_same(run_pass_with(data, 255, block, forms[count - 1], ahead), expected);
            expect_same(run_pass_with(data, 255, block, forms[count - 1], ahead, 100), expected);
        }
    }
}

TEST(IndexPass, KeyLinesAroundTheEndOfAScanWindow) {
    // The scanners look at a few KiB at a time: a run of key lines whose
    // line after it begins exactly there must still wait for its data line.
    std::size_t count;
    const NamedScanner* forms = build_scanners(count);
    for (std::size_t filler = 1900; filler < 2200; ++filler) {
        std::string data = ":a\nd\n" + std::string(filler, 'x') + "\n:b\n:c\ndata\n:e\n" +
                           std::string(filler, 'y') + "\n:f\n: remark\n\n";
        Built expected = expected_pass(data, 255);
        for (std::size_t f = 0; f < count; ++f) {
            SCOPED_TRACE(std::string(forms[f].name) + ", " + std::to_string(filler) + " bytes");
            expect_same(run_pass_with(data, 255, default_block_size, forms[f], false), expected);
        }
    }
}

TEST(IndexPass, KeysOfEveryLengthWithinARead) {
    // Key lines of one or two words up to the line size, a word ended by a
    // space, a tab or the line end, starting at every place of a chunk: the
    // scanners find the key's end and the line's end 64 bytes and more on.
    std::string data;
    for (std::size_t length = 1; length < 250; length += 3) {
        for (std::size_t shift = 0; shift < 64; shift += 7 + length % 5) {
            std::string word(length, static_cast<char>('a' + length % 26));
            std::string two = word.substr(0, length / 2) + " " + word.substr(length / 2);
            data += std::string(shift, '.') + "\n";
            data += ":" + word + "\nd\n";
            data += ":" + two.substr(0, 250) + "\r\n:" + word.substr(0, 248) + "\t x\nd\n";
            data += ":" + word.substr(0, 240) + "  two\n: " + word.substr(0, 240) + "\nd\n";
        }
    }
    std::size_t count;
    const NamedScanner* forms = build_scanners(count);
    for (std::size_t line_size : {255, 300}) {
        Built expected = expected_pass(data, line_size);
        for (std::size_t f = 0; f < count; ++f) {
            SCOPED_TRACE(std::string(forms[f].name) + ", line size " + std::to_string(line_size));
            expect_same(run_pass_with(data, line_size, default_block_size, forms[f], false),
                        expected);
        }
    }
}

TEST(IndexPass, KeyRunsAndLongLinesAtEveryPlaceOfTheLastChunks) {
    // The block scan counts whole chunks and leaves the bytes after the
    // last one to the reader: a run of keys whose data line begins there,
    // the last line ended by a Ctrl-Z, a long line whose pieces begin with
    // ":", and a run of more keys than the scan keeps at once, each shifted
    // over every place of the last chunks of the data.
    std::string long_line(600, 'l');
    for (std::size_t at : {127, 128, 255, 256, 300, 510})
        long_line[at] = ':';
    std::string many_keys;
    for (int k = 0; k < 40; ++k)
        many_keys += ":m" + std::to_string(k) + "\n";
    const std::string tails[] = {
        ":plum\r\n:cherry\r\nStone fruit.\r\n:quince\r\nQuince.\x1A",
        ":a\n: remark\n\n:b two words\nd\n:c",
        ":k\n" + long_line + "\n:k2\nd\n" + long_line,
        many_keys + "d\n:last\nx\n",
    };
    std::size_t count;
    const NamedScanner* forms = build_scanners(count);
    for (const std::string& tail : tails) {
        for (std::size_t filler = 0; filler < 200; filler += 3) {
            std::string data = ":first\nd\n" + std::string(filler, 'f') + "\n" + tail;
            for (std::size_t line_size : {128, 200, 255, 256}) {
                Built expected = expected_pass(data, line_size);
                for (std::size_t f = 0; f < count; ++f) {
                    SCOPED_TRACE(std::string(forms[f].name) + ", line size " +
                                 std::to_string(line_size) + ", " + std::to_string(filler) +
                                 " bytes before " + tail.substr(0, 8));
                    expect_same(run_pass_with(data, line_size, default_block_size, forms[f], false),
                                expected);
                    expect_same(run_pass_with(data, line_size, 256, forms[f], false, 20), expected);
                }
            }
        }
    }
}

TEST(IndexPass, LinesOverPairsOfChunksWithoutALineEndAtEveryPlace) {
    // Where 128 bytes hold no LF, the block scan finds where that line
    // ends and counts its pieces there: lines about a read long and longer,
    // plain, with CR LF, with a piece that begins with ":", or a key line,
    // begun at every place of a pair of chunks, ending near the end of the
    // data or far from it.
    std::size_t count;
    const NamedScanner* forms = build_scanners(count);
    for (std::size_t line_size : {255, 256, 300}) {
        std::vector<std::string> lines;
        for (std::size_t length : {line_size - 1, line_size, line_size + 1, 2 * line_size + 5}) {
            std::string line(length, 'x');
            lines.push_back(line);
            lines.push_back(line.substr(1) + "\r");
            if (line_size < length) { // a piece after the first begins with ":"
                line[line_size] = ':';
                lines.push_back(line);
            }
            lines.push_back(":key" + line.substr(4));
        }
        for (const std::string& line : lines) {
            for (std::size_t shift = 0; shift < 130; shift += 7) {
                std::string data = ":first\nd\n";
                for (int i = 0; i < 8; ++i)
                    data += std::string(40 + i, 'p') + "\n";
                data += std::string(shift, 's') + "\n" + line + "\n:after\nd\n";
                for (std::size_t tail : {0, 150}) {
                    std::string all = data + std::string(tail, 't');
                    Built expected = expected_pass(all, line_size);
                    for (std::size_t f = 0; f < count; ++f) {
                        SCOPED_TRACE(std::string(forms[f].name) + ", line size " +
                                     std::to_string(line_size) + ", a line of " +
                                     std::to_string(line.size()) + " after " +
                                     std::to_string(shift) + ", " + std::to_string(tail) +
                                     " bytes after it");
                        expect_same(
                            run_pass_with(all, line_size, default_block_size, forms[f], false),
                            expected);
                        expect_same(run_pass_with(all, line_size, 512, forms[f], false), expected);
                    }
                }
            }
        }
    }
}

// Lines of many reads, each after a few entries and before one: plain, with
// a piece that begins with ":" at every read boundary, with CR LF, a key
// line, and a key line within a read right before a plain line of many
// reads, whose LF the scan looks for right after the key line's. Each
// begins at a few places of a pair of chunks.
std::string lines_of_many_reads(std::size_t line_size, const std::vector<std::size_t>& lengths,
                                const std::vector<std::size_t>& shifts) {
    std::string data = ":first\nd\n";
    int entry = 0;
    for (std::size_t length : lengths) {
        std::string plain(length, 'z');
        std::string marked = plain;
        for (std::size_t at = line_size; at < length; at += line_size)
            marked[at] = ':';
        const std::string key_within(line_size > 40 ? line_size - 20 : line_size / 2, 'k');
        const std::string shapes[] = {
            plain,
            marked,
            plain.substr(1) + "\r",
            ":" + plain.substr(1),
            ":" + key_within + "\n" + plain,
        };
        for (const std::string& shape : shapes) {
            for (std::size_t shift : shifts) {
                data += ":e" + std::to_string(entry++) + "\n" + std::string(shift, 's') + "\n";
                data += shape + "\n:after\nd\n" + std::string(40, 'p') + "\n";
            }
        }
    }
    return data + ":last\nd\n";
}

TEST(IndexPass, LinesOfManyReadsOnEveryFormAndLineSize) {
    // The block scan searches a line that goes on over a pair of chunks for
    // its LF once, and goes on from where it stopped when it meets the line
    // again: over the next pieces, after the reader handed one out, and
    // after a key line before it. Every line size class, each line a few
    // reads long and just around a read, blocks shorter than a read and
    // longer, reading ahead or not.
    std::size_t count;
    const NamedScanner* forms = build_scanners(count);
    for (std::size_t line_size : {64, 100, 128, 200, 255, 256, 1000, 4000, 32767}) {
        const std::size_t n = line_size;
        const bool large = line_size >= 4000;
        const std::vector<std::size_t> lengths =
            large ? std::vector<std::size_t>{n - 1, n, n + 1, 2 * n + 64, 3 * n + 129}
                  : std::vector<std::size_t>{n - 1, n, n + 1, 2 * n + 64, 3 * n + 129, 7 * n + 3};
        const std::vector<std::size_t> shifts =
            large ? std::vector<std::size_t>{0, 70} : std::vector<std::size_t>{0, 37, 64, 100, 127};
        const std::string data = lines_of_many_reads(line_size, lengths, shifts);
        Built expected = expected_pass(data, line_size);
        for (std::size_t f = 0; f < count; ++f) {
            for (std::size_t block : {std::size_t{4096}, default_block_size, build_block_size}) {
                for (bool ahead : {false, true}) {
                    SCOPED_TRACE(std::string(forms[f].name) + ", line size " +
                                 std::to_string(line_size) + ", blocks of " +
                                 std::to_string(block) + (ahead ? ", reading ahead" : ""));
                    expect_same(run_pass_with(data, line_size, block, forms[f], ahead), expected);
                    if (HasFailure())
                        return; // one index of megabytes shown is enough
                }
            }
        }
    }
}

// The portable form of the masks, counting the chunks the block scan loads.
std::int64_t chunks_loaded = 0;

struct CountedForm {
    using Chunk = PortableForm::Chunk;
    static Chunk load(const char* p) {
        ++chunks_loaded;
        return PortableForm::load(p);
    }
    static ByteMask equal(const Chunk& chunk, char c) { return PortableForm::equal(chunk, c); }
    static ByteMask invisible(const Chunk& chunk) { return PortableForm::invisible(chunk); }
    static int count(ByteMask mask) { return PortableForm::count(mask); }
};

struct CountedPut {
    static std::size_t record(char* out, int width, std::int64_t offset, const char* key,
                              std::size_t length) {
        return write_record_wide(out, width, offset, key, length);
    }
};

void scan_keyed_counted(const char* buffer, std::size_t end, std::size_t line_size, PlainRun& run,
                        RecordSpace& space) {
    line_scan_kernels::keyed_run_with<line_scan_kernels::LineMasks<CountedForm>, CountedPut>(
        buffer, end, line_size, run, space);
}

TEST(IndexPass, TheBlockScanLoadsEachChunkOfALineOfManyReadsAFewTimesAtMost) {
    // A line of 4 MiB without a LF before its end, lines of 20,000 to
    // 40,000 bytes, and key lines of 30,000: the scan loads each chunk a few
    // times, however many reads a line spans and however often it meets
    // the line again.
    std::string data = ":a\nd\n" + std::string(std::size_t{4} << 20, '0') + "\n:b\nd\n";
    for (int i = 0; i < 40; ++i)
        data += (i % 3 == 0 ? ":k" + std::to_string(i) + "\n" : std::string()) +
                std::string(20000 + 500 * static_cast<std::size_t>(i), 'w') + "\n";
    for (int i = 0; i < 20; ++i)
        data += ":" + std::string(30000, 'k') + std::to_string(i) + "\nd\n";
    const std::int64_t chunks = static_cast<std::int64_t>(data.size() / 64);
    const NamedScanner counted{MaskForm::portable, "counted", scan_plain_run_portable,
                               scan_keyed_counted};
    for (std::size_t line_size : {255, 1000, 4000, 16000, 32767}) {
        Built expected = expected_pass(data, line_size);
        for (std::size_t block : {default_block_size, build_block_size}) {
            SCOPED_TRACE("line size " + std::to_string(line_size) + ", blocks of " +
                         std::to_string(block));
            chunks_loaded = 0;
            expect_same(run_pass_with(data, line_size, block, counted, false), expected);
            EXPECT_LE(chunks_loaded, 4 * chunks);
        }
    }
}

// Several workers, segments from a byte to a few KiB, so that segments
// begin inside lines, hold no line start, hold no data line, and end with
// keys waiting for the next one's data.
std::vector<PassPlan> segment_plans() {
    return {{2, 64}, {3, 1000}, {8, 64}, {8, 1000}, {3, 5}, {2, 1}};
}

// Segments of a few bytes cost a few reads each: those plans run on fewer
// line and block sizes.
bool tiny(const PassPlan& plan) {
    return plan.segment_size < 64;
}

std::string plan_name(const PassPlan& plan) {
    return std::to_string(plan.workers) + " workers, segments of " +
           std::to_string(plan.segment_size);
}

Built run_pass_on(const std::string& data, std::size_t line_size, std::size_t block,
                  const PassPlan& plan, IndexSink sink = append_to_string) {
    std::FILE* file = stream_holding(data);
    Built built = run_pass(file, static_cast<std::int64_t>(data.size()), line_size, block, sink,
                           nullptr, plan);
    std::fclose(file);
    return built;
}

TEST(SegmentPass, GivesTheIndexOfThePlainReadingForEveryPlan) {
    for (const std::string& tail :
         {std::string(), std::string(":last\n"), std::string(":last\n\x1A"), std::string(":last"),
          std::string(":a\n:b\n"), std::string("\x1A")}) {
        const std::string data = entries_of_every_shape(140) + tail;
        for (std::size_t line_size : {3, 64, 128, 255, 300}) {
            Built expected = expected_pass(data, line_size);
            for (const PassPlan& plan : segment_plans()) {
                for (std::size_t block : {std::size_t{7}, default_block_size}) {
                    if (tiny(plan) && (block != default_block_size || line_size % 2 == 0))
                        continue;
                    SCOPED_TRACE(plan_name(plan) + ", line size " + std::to_string(line_size) +
                                 ", blocks of " + std::to_string(block) + ", ending \"" + tail +
                                 "\"");
                    expect_same(run_pass_on(data, line_size, block, plan), expected);
                }
            }
        }
    }
}

TEST(SegmentPass, KeysWaitAcrossSegmentsWithoutDataLines) {
    // Runs of keys and ignored lines longer than several segments, and lines
    // longer than a segment, with pieces that begin with ":".
    std::string keys, long_lines;
    for (int i = 0; i < 300; ++i)
        keys += ":key" + std::to_string(i) + (i % 5 == 0 ? "\n: remark\n" : "\n");
    std::string long_line(5000, 'l');
    for (std::size_t at = 255; at < long_line.size(); at += 255)
        long_line[at] = ':';
    const std::string data = "lead\n" + keys + "data\n" + keys + long_line + "\n" + keys + ":" +
                             long_line + "\n" + keys + "\r\n" + keys;
    for (std::size_t line_size : {64, 255, 1000}) {
        Built expected = expected_pass(data, line_size);
        for (const PassPlan& plan : segment_plans()) {
            SCOPED_TRACE(plan_name(plan) + ", line size " + std::to_string(line_size));
            expect_same(run_pass_on(data, line_size, default_block_size, plan), expected);
        }
    }
}

// A sink that takes only whole records, as the check of an index against
// its data needs: the width byte first, then records that each end with a LF.
struct WholeRecords {
    std::string index;
    bool whole = true;
};

bool take_whole_records(void* context, const char* bytes, std::size_t count) {
    auto& taken = *static_cast<WholeRecords*>(context);
    std::size_t at = 0;
    if (taken.index.empty() && count > 0)
        at = 1;
    taken.index.append(bytes, count);
    const std::size_t width = static_cast<unsigned char>(taken.index[0]);
    while (at < count) {
        const void* line_end = at + width < count
                                   ? std::memchr(bytes + at + width, '\n', count - at - width)
                                   : nullptr;
        if (line_end == nullptr) {
            taken.whole = false;
            return true;
        }
        at = static_cast<std::size_t>(static_cast<const char*>(line_end) - bytes) + 1;
    }
    return true;
}

TEST(SegmentPass, ManyKeysAndFewGiveTheSameIndexOnEveryPlan) {
    std::string data;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20; ++i)
            data += ":few" + std::to_string(i) + "\n" + std::string(3000, 'f') + "\n";
        for (int i = 0; i < 20000; ++i)
            data += (i % 3 == 0 ? ":m" + std::to_string(i) + "\n:n two\n" : ":m\n") + "d\n";
    }
    Built expected = expected_pass(data, 255);
    for (unsigned workers : {2u, 4u, 8u}) {
        for (std::size_t segment :
             {std::size_t{64}, std::size_t{1024}, std::size_t{65536}, default_segment_size}) {
            PassPlan plan{workers, segment};
            SCOPED_TRACE(plan_name(plan));
            expect_same(run_pass_on(data, 255, default_block_size, plan), expected);
            expect_same(run_pass_on(data, 255, 4096, plan), expected);
            // The records reach the sink whole, in every size of write.
            WholeRecords taken;
            std::FILE* file = stream_holding(data);
            Built built = run_pass(file, static_cast<std::int64_t>(data.size()), 255,
                                   default_block_size, take_whole_records, &taken, plan);
            std::fclose(file);
            EXPECT_EQ(built.status, PassStatus::done);
            EXPECT_TRUE(taken.whole);
            EXPECT_EQ(taken.index, expected.index);
        }
    }
}

TEST(SegmentPass, AFileThatShrinksOrGrowsReadsAsTheOnePassReadsIt) {
    // The size taken at the start is larger or smaller than the file the
    // pass reads: the pass reads to the file's end either way.
    const std::string data = entries_of_every_shape(60) + ":last\n";
    for (std::int64_t size :
         {std::int64_t{0}, std::int64_t{100}, static_cast<std::int64_t>(data.size()) / 2,
          static_cast<std::int64_t>(data.size()) * 3, std::int64_t{60000}}) {
        std::FILE* file = stream_holding(data);
        Built expected = run_pass(file, size, 255, default_block_size, append_to_string, nullptr,
                                  PassPlan{1, default_segment_size});
        for (const PassPlan& plan : segment_plans()) {
            SCOPED_TRACE(plan_name(plan) + ", taken as " + std::to_string(size) + " bytes");
            std::rewind(file);
            expect_same(
                run_pass(file, size, 255, default_block_size, append_to_string, nullptr, plan),
                expected);
        }
        std::fclose(file);
    }
}

#ifndef _WIN32
// The segment pass itself with `workers` threads; with none, this thread
// scans every segment, as it does where the system gives no thread (a build
// under a small memory limit).
Built run_segments(std::FILE* file, std::int64_t size, std::size_t line_size, std::size_t block,
                   const PassPlan& plan, unsigned workers, IndexSink sink = append_to_string,
                   void* context = nullptr) {
    Built b;
    IndexWriter writer;
    EXPECT_TRUE(open_writer(writer, sink, context != nullptr ? context : &b.index));
    EXPECT_TRUE(write_header(writer, offset_width_for(size)));
    b.status = run_segment_pass(data_file_descriptor(file), size, line_size, block, plan, workers,
                                writer, b.counts);
    finish_built(b, writer);
    close_writer(writer);
    return b;
}

TEST(SegmentPass, AReadErrorInAnySegmentIsAReadError) {
    // A folder opened for reading: every positioned read of it fails, in the
    // search for a segment's bounds or, where the range is one segment, in
    // the range's own read. Either way its reason is the one left in errno.
    ScratchDir dir;
    std::FILE* folder = std::fopen(dir.path.c_str(), "rb");
    ASSERT_NE(folder, nullptr);
    struct Case {
        std::int64_t size;
        PassPlan plan;
    };
    const Case cases[] = {
        {100000, {1, 64}},   {100000, {2, 64}},
        {100000, {8, 1000}}, {50, {2, 64}},
        {64, {3, 64}}, // one segment
        {100000, {4, 0}},    {100000, {4, default_segment_size}},
    };
    for (const Case& c : cases) {
        for (bool threads : {true, false}) {
            SCOPED_TRACE(plan_name(c.plan) + ", taken as " + std::to_string(c.size) + " bytes" +
                         (threads ? "" : ", without worker threads"));
            std::string index;
            errno = 0;
            Built built = threads ? run_pass(folder, c.size, 255, default_block_size,
                                             append_to_string, &index, c.plan)
                                  : run_segments(folder, c.size, 255, default_block_size, c.plan, 0,
                                                 append_to_string, &index);
            EXPECT_EQ(built.status, PassStatus::read_error);
            EXPECT_EQ(errno, EISDIR);
        }
    }
    std::fclose(folder);
}

TEST(SegmentPass, WithoutWorkerThreadsGivesTheIndexOfThePlainReading) {
    // Where the system gives no thread, the joining thread scans each segment
    // itself, with one reader and writer for them all.
    for (const std::string& tail :
         {std::string(), std::string(":last\n"), std::string(":last"), std::string("\x1A")}) {
        const std::string data = entries_of_every_shape(140) + tail;
        for (std::size_t line_size : {3, 64, 255}) {
            Built expected = expected_pass(data, line_size);
            for (std::size_t segment : {std::size_t{1}, std::size_t{5}, std::size_t{64},
                                        std::size_t{1000}, default_segment_size}) {
                for (std::size_t block : {std::size_t{7}, default_block_size}) {
                    if (segment < 64 && block != default_block_size)
                        continue;
                    SCOPED_TRACE("segments of " + std::to_string(segment) + ", line size " +
                                 std::to_string(line_size) + ", blocks of " +
                                 std::to_string(block) + ", ending \"" + tail + "\"");
                    std::FILE* file = stream_holding(data);
                    expect_same(run_segments(file, static_cast<std::int64_t>(data.size()),
                                             line_size, block, PassPlan{1, segment}, 0),
                                expected);
                    std::fclose(file);
                }
            }
        }
    }
}

TEST(SegmentPass, ASegmentSizeOfNoneOrOfMoreThanTheFileIsOneThatWorks) {
    // 0 is the default size; a size beyond the file, however large, makes
    // one segment of it.
    const std::string data = entries_of_every_shape(60) + ":last\n";
    const auto size = static_cast<std::int64_t>(data.size());
    Built expected = expected_pass(data, 255);
    for (std::size_t segment :
         {std::size_t{0}, data.size() - 1, data.size(), data.size() + 1,
          static_cast<std::size_t>(INT64_MAX), static_cast<std::size_t>(INT64_MAX) + 1, SIZE_MAX}) {
        for (unsigned workers : {0u, 3u}) {
            SCOPED_TRACE("segments of " + std::to_string(segment) + ", " + std::to_string(workers) +
                         " workers");
            std::FILE* file = stream_holding(data);
            expect_same(
                run_segments(file, size, 255, default_block_size, PassPlan{3, segment}, workers),
                expected);
            std::fclose(file);
        }
    }
}

// A data file that grows during the build keeps the width chosen from its
// size at the start, in whichever segment its last data line falls: one
// that then begins at 65,535 still fits two bytes, one at 65,536 does not.
// Measured at 65,535 bytes, segments of a size that divides 65,534 (151,
// 4,681, 32,767) make the data line the first line of the last segment, the key
// waiting in the one before; other sizes hold both in one segment.
TEST(SegmentPass, AGrownFileFitsTheWidthUpToItsLastOffsetOnEveryPlan) {
    struct Case {
        std::size_t filler; // bytes before the key line
        PassStatus status;
    };
    const Case cases[] = {{65532, PassStatus::done}, {65533, PassStatus::offset_too_large}};
    for (const Case& c : cases) {
        // Short lines before the key, so that finding a line start reads a
        // few bytes.
        std::string data;
        while (data.size() + 100 < c.filler)
            data += std::string(99, 'x') + "\n";
        data += std::string(c.filler - data.size() - 1, 'x') + "\n:k\nD\n";
        for (std::size_t segment : {std::size_t{151}, std::size_t{4681}, std::size_t{32767},
                                    std::size_t{64}, std::size_t{4096}, std::size_t{100000}}) {
            for (std::size_t block : {std::size_t{7}, default_block_size}) {
                for (unsigned workers : {0u, 3u}) {
                    SCOPED_TRACE(std::to_string(c.filler) + " bytes before the key, segments of " +
                                 std::to_string(segment) + ", blocks of " + std::to_string(block) +
                                 ", " + std::to_string(workers) + " workers");
                    std::FILE* file = stream_holding(data);
                    Built built =
                        run_segments(file, 65535, 255, block, PassPlan{3, segment}, workers);
                    std::fclose(file);
                    EXPECT_EQ(built.status, c.status);
                    if (c.status == PassStatus::done) {
                        EXPECT_TRUE(built.index == std::string("\x02", 1) + record(2, 65535, "k"));
                    }
                }
            }
        }
    }
}

// Runs `pass` on a thread of its own and waits for it, but never for ever:
// a pass that has not ended after two minutes, where it takes milliseconds,
// fails the test and ends the test program, whose thread cannot be taken
// back.
template <typename Pass> void run_bounded(Pass&& pass) {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread runner([&] {
        pass();
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        ended.notify_one();
    });
    std::unique_lock<std::mutex> hold(lock);
    if (!ended.wait_for(hold, std::chrono::minutes(2), [&] { return done; })) {
        ADD_FAILURE() << "the pass never ended";
        std::fputs("the pass never ended\n", stderr);
        std::_Exit(1);
    }
    hold.unlock();
    runner.join();
}

TEST(SegmentPass, AFileThatShrankBelowTheFirstSegmentsEndEndsWithIt) {
    // Taken as up to the largest data file and now shorter than the first
    // segment: the pass reads the first segment to the file's end and ends
    // there, never going on through the segments that were (in segments of
    // 4 bytes, more than five hundred million of them).
    const std::string data = entries_of_every_shape(40) + ":last\n";
    for (std::int64_t size : {static_cast<std::int64_t>(data.size()) * 40, max_data_size}) {
        std::FILE* file = stream_holding(data);
        Built expected = run_pass(file, size, 255, default_block_size, append_to_string, nullptr,
                                  PassPlan{1, default_segment_size});
        for (std::size_t segment :
             {std::size_t{4}, data.size() + 1, std::size_t{8192}, default_segment_size}) {
            for (unsigned workers : {0u, 3u}) {
                SCOPED_TRACE("taken as " + std::to_string(size) + " bytes, segments of " +
                             std::to_string(segment) + ", " + std::to_string(workers) + " workers");
                Built built;
                run_bounded([&] {
                    built = run_segments(file, size, 255, default_block_size, PassPlan{3, segment},
                                         workers);
                });
                expect_same(built, expected);
            }
        }
        std::fclose(file);
    }
}

// A sink that refuses one write, the `refused`-th, and takes every other.
struct RefusedWrite {
    int refused = 0;
    int writes = 0;
    std::string index;
};

bool refuse_one_write(void* context, const char* bytes, std::size_t count) {
    auto& sink = *static_cast<RefusedWrite*>(context);
    if (++sink.writes == sink.refused)
        return false;
    sink.index.append(bytes, count);
    return true;
}

TEST(SegmentPass, AWriteThatFailedStaysFailed) {
    // Every write of the index in turn is refused, the later ones taken: the
    // pass, or the writing of what it left, fails all the same. Few records
    // join the writer's buffer, many reach the sink as they are.
    std::string data;
    for (int i = 0; i < 200000; ++i)
        data += (i % 1000 == 0 ? ":k" + std::to_string(i) + "\n" + std::string(2000, 'd')
                               : ":m" + std::to_string(i) + "\n:n\nd") +
                "\n";
    const auto size = static_cast<std::int64_t>(data.size());
    for (std::size_t segment : {std::size_t{4096}, std::size_t{100000}, default_segment_size}) {
        for (unsigned workers : {0u, 4u}) {
            const std::string plan = "segments of " + std::to_string(segment) + ", " +
                                     std::to_string(workers) + " workers";
            std::FILE* file = stream_holding(data);
            RefusedWrite all;
            Built taken = run_segments(file, size, 255, default_block_size, PassPlan{4, segment},
                                       workers, refuse_one_write, &all);
            ASSERT_EQ(taken.status, PassStatus::done) << plan;
            ASSERT_GT(all.writes, 2) << plan;
            for (int refused = 1; refused <= all.writes; ++refused) {
                SCOPED_TRACE(plan + ", write " + std::to_string(refused) + " of " +
                             std::to_string(all.writes) + " refused");
                std::rewind(file);
                RefusedWrite one;
                one.refused = refused;
                Built built = run_segments(file, size, 255, default_block_size,
                                           PassPlan{4, segment}, workers, refuse_one_write, &one);
                EXPECT_EQ(built.status, PassStatus::write_error);
                EXPECT_EQ(one.writes, refused); // nothing is written after it
            }
            std::fclose(file);
        }
    }
}
#endif

#ifdef __GLIBC__
bool refuse(void*, const char*, std::size_t) {
    return false;
}
#endif

TEST(IndexPass, TheFirstFailureInTheDataIsTheOneReported) {
#ifndef __GLIBC__
    GTEST_SKIP() << "needs fopencookie to make a stream whose reads fail part way";
#else
    // The index fills its first buffer long before the data's read fails:
    // in the longer file the build goes on after the failed write; in the
    // shorter one, whose index is larger than the data, the read fails right
    // after the first write.
    std::string data, short_keys;
    for (int i = 0; data.size() < 2000000; ++i)
        data += ":key" + std::to_string(i) + "\ndata\n";
    while (short_keys.size() < 600000)
        short_keys += ":k\n:k\nd\n";
    struct Case {
        const std::string& data;
        std::size_t fail_at;
        IndexSink sink;
        PassStatus status;
    };
    const Case cases[] = {
        {data, 1500000, refuse, PassStatus::write_error},          // the write failed first
        {short_keys, 300000, refuse, PassStatus::write_error},     // just before the read
        {data, 1500000, append_to_string, PassStatus::read_error}, // only the read fails
        {data, 1000, refuse, PassStatus::read_error},              // the read failed first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("read fails at " + std::to_string(c.fail_at));
        std::FILE* file = failing_stream(c.data, c.fail_at, 0);
        ASSERT_NE(file, nullptr);
        std::string index;
        Built built = run_pass(file, static_cast<std::int64_t>(c.data.size()), 255,
                               default_block_size, c.sink, &index);
        std::fclose(file);
        EXPECT_EQ(built.status, c.status);
    }
#endif
}

// A data file that grows during the build keeps the width chosen from its
// size at the start: a data line that then begins at 65,535 still fits two
// bytes, and one at 65,536 does not.
TEST(IndexPass, AGrownFileFitsTheWidthUpToItsLastOffset) {
    struct Case {
        std::size_t filler; // bytes before the key line
        PassStatus status;
    };
    const Case cases[] = {{65532, PassStatus::done}, {65533, PassStatus::offset_too_large}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filler);
        const std::string data = std::string(c.filler - 1, 'x') + "\n:k\nD\n";
        std::FILE* file = stream_holding(data);
        ASSERT_NE(file, nullptr);
        // The size taken at the start: that of a file of 100 bytes.
        Built built = run_pass(file, 100, 32767, default_block_size);
        std::fclose(file);
        EXPECT_EQ(built.status, c.status);
        if (c.status == PassStatus::done) {
            EXPECT_TRUE(built.index == std::string("\x02", 1) + record(2, 65535, "k"));
        }
    }
}

} // namespace
