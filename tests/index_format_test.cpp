/*
 * Checks the byte layout of index records and the writer that produces them. A record is an offset
 * of two to four bytes, least significant first, then the key and a line feed; a single header
 * byte holding the width comes before the records. The first tests cover the width, the offset
 * codec and the limits on plain numbers, the next ones the functions that lay out one record. The
 * writer tests open a writer, add keys whose offset is still open, resolve them with one offset,
 * then finish and close, and compare the bytes with a hand-written string or with a second
 * writer's output.
 */
#include "index/index_format.h"
#include "index/index_writer.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarvek::detail;

namespace {

TEST(OffsetWidth, FollowsTheDataFileSize) {
    struct Case {
        long long size;
        int width;
    };
    // The width grows with the size of the file, not with its largest offset. A file of 65536
    // bytes gets three bytes even though its last offset, 65535, would still fit in two.
    const Case cases[] = {{0, 2},        {65535, 2},    {65536, 3},
                          {16777215, 3}, {16777216, 4}, {2147483647, 4}};
    for (const Case& c : cases)
        EXPECT_EQ(offset_width_for(c.size), c.width) << "size " << c.size;
}

TEST(OffsetWidth, EveryOffsetOfAFileFitsItsWidth) {
    // The last offset inside a file is its size less one, so that is the value the chosen width
    // has to hold.
    for (long long size : {65535LL, 65536LL, 16777215LL, 16777216LL, 2147483647LL})
        EXPECT_GE(max_offset_for(offset_width_for(size)), size - 1) << "size " << size;
}

TEST(Offset, EncodesLeastSignificantByteFirst) {
    struct Case {
        int width;
        long long offset;
        std::vector<unsigned char> bytes;
    };
    // 300 is 1 * 256 + 44, hence 0x2C then 0x01. 16909060 is 0x01020304, whose four bytes all
    // differ, so any swap of two bytes shows.
    const std::vector<Case> cases = {
        {2, 300, {0x2C, 0x01}},
        {3, 65536, {0x00, 0x00, 0x01}},
        {4, 2147483647, {0xFF, 0xFF, 0xFF, 0x7F}},
        {4, 16909060, {0x04, 0x03, 0x02, 0x01}},
    };
    for (const Case& c : cases) {
        unsigned char out[4] = {};
        encode_offset(out, c.width, c.offset);
        EXPECT_EQ(std::vector<unsigned char>(out, out + c.width), c.bytes) << c.offset;
        EXPECT_EQ(decode_offset(out, c.width), c.offset);
    }
}

TEST(Offset, TheOneWordDecodeAgreesWithTheByteByByteOne) {
    // Bytes after the offset must not reach it: they are the key's.
    unsigned seed = 7;
    // All four bytes are random, so for widths two and three the bytes behind the offset are
    // mostly nonzero and a missing mask in the word decode would show. The fixed seed makes a
    // failure repeatable.
    for (int i = 0; i < 20000; ++i) {
        char bytes[4];
        for (char& b : bytes) {
            seed = seed * 1103515245u + 12345u;
            // The upper bits are taken because the low bits of such a generator repeat after a
            // short cycle.
            b = static_cast<char>(seed >> 16);
        }
        ASSERT_EQ(decode_offset_word<2>(bytes), decode_offset(bytes, 2));
        ASSERT_EQ(decode_offset_word<3>(bytes), decode_offset(bytes, 3));
        ASSERT_EQ(decode_offset_word<4>(bytes), decode_offset(bytes, 4));
    }
}

TEST(Offset, NoOffsetWithATopByteBelowTheLeastReachesTheLimit) {
    struct Case {
        long long data_size, limit;
    };
    // An unknown size, or one past the format's, leaves the 32-bit limit.
    const Case cases[] = {{-1, 2147483648LL},
                          {0, 0},
                          {300, 300},
                          {65536, 65536},
                          {70000, 70000},
                          {2147483647, 2147483647},
                          {2147483648LL, 2147483648LL},
                          {5000000000LL, 2147483648LL}};
    for (const Case& c : cases) {
        const std::int64_t limit = offset_limit(c.data_size);
        EXPECT_EQ(limit, c.limit) << "size " << c.data_size;
        for (int width : {2, 3, 4}) {
            // The least is the number of low top-byte values whose offsets all lie below the
            // limit. With a limit of 70000 and width 3, top byte 0 covers up to 65535, which is
            // below it, while top byte 1 runs to 131071, which is not, so the least must be 1. A
            // top byte under the least thus needs no full comparison.
            const std::int64_t least = least_top_byte(limit, width);
            const std::int64_t top_span = std::int64_t{1} << (8 * (width - 1));
            // The largest offset whose top byte is below the least.
            if (least > 0 && least <= 256) {
                EXPECT_LT(least * top_span - 1, limit) << "size " << c.data_size;
            }
            // From 256 on, every value a byte can take is below the least, so there is no next top
            // byte to test.
            if (least < 256) {
                EXPECT_GE((least + 1) * top_span - 1, limit) << "the least is the least";
            }
            EXPECT_EQ(top_byte_at(static_cast<std::size_t>(width)),
                      static_cast<std::size_t>(width - 1));
        }
    }
}

TEST(Record, IsTheOffsetTheKeyAndALineFeedAndStaysInItsRoom) {
    const std::string padding(16, '#');
    for (int width : {2, 3, 4}) {
        // The lengths sit on both sides of 16 and 32, where a copy made in blocks of those sizes
        // would go wrong first.
        for (std::size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 40u}) {
            for (bool padded : {true, false}) {
                const std::string key(length, 'k');
                const std::string source = key + padding;
                // Eight guard bytes follow the room; any that changes shows a write beyond what
                // record_room promised.
                std::vector<char> out(record_room(length) + 8, '@');
                // Each byte of the offset differs, and 0x010203 would not fit in two bytes, so
                // width 2 gets a shorter one.
                const std::int64_t offset = width == 2 ? 0x0102 : 0x010203;
                std::size_t size =
                    write_record(out.data(), width, offset, source.data(), length, padded);
                SCOPED_TRACE("width " + std::to_string(width) + ", key length " +
                             std::to_string(length));
                ASSERT_EQ(size, record_size(width, length));
                // The sum is spelled out so that record_size is not checked only against the
                // function it must agree with.
                ASSERT_EQ(size, width + length + 1);
                EXPECT_EQ(decode_offset(out.data(), width), offset);
                EXPECT_EQ(std::string(record_key(out.data(), width), length), key);
                EXPECT_EQ(out[size - 1], record_end);
                EXPECT_EQ(std::string(out.data() + record_room(length), 8), std::string(8, '@'))
                    << "written past its room";
            }
        }
    }
}

TEST(Record, TheWideWriterGivesTheSameRecordAndStaysInItsRoom) {
    // A key read from a buffer 32 bytes past it, as the build's keyed scan
    // reads it: the bytes after the key must not reach the record.
    const std::string after(32, '#');
    for (int width : {2, 3, 4}) {
        // Every length up to 70 is tried, which crosses the multiples of 16 and 32 as far as 64.
        for (std::size_t length = 1; length <= 70; ++length) {
            std::string key;
            // Steps of 7 through the 94 printable characters from '!' to '~' do not repeat within
            // a key, so a block copied twice or to the wrong place changes the result.
            for (std::size_t i = 0; i < length; ++i)
                key += static_cast<char>('!' + (i * 7 + length) % 94);
            const std::string source = key + after;
            const std::int64_t offset = width == 2 ? 0xBEEF : width == 3 ? 0xC0FFEE : 0x7EADBEEF;
            std::vector<char> expected(record_room(length), '@');
            const std::size_t size =
                write_record(expected.data(), width, offset, source.data(), length, false);
            std::vector<char> out(wide_record_room(length) + 8, '@');
            SCOPED_TRACE("width " + std::to_string(width) + ", key length " +
                         std::to_string(length));
            ASSERT_EQ(write_record_wide(out.data(), width, offset, source.data(), length), size);
            // Only the record itself is compared: the rest of the room may hold whatever a wide
            // store left there.
            EXPECT_EQ(std::string(out.data(), size), std::string(expected.data(), size));
            EXPECT_EQ(std::string(out.data() + wide_record_room(length), 8), std::string(8, '@'))
                << "written past its room";
        }
    }
}

// A sink that fails on every write.
bool refuse(void*, const char*, std::size_t) {
    return false;
}

// Lists the keys still waiting for an offset, walking from pending_start with next_pending_key
// until it returns false. The keys are copied into strings, so the list does not depend on the
// writer's buffer later.
std::vector<std::string> pending_keys(const IndexWriter& writer) {
    std::vector<std::string> keys;
    std::size_t position = writer.pending_start;
    const char* key;
    std::size_t length;
    while (next_pending_key(writer, position, key, length))
        keys.emplace_back(key, length);
    return keys;
}

TEST(IndexWriter, FillsInPendingRecordsAtEveryFlushSize) {
    // The leading 0x02 is the header, and 300 appears twice because one resolve fills in both keys
    // before it. The literals are split after "\x2C\x01" because a hex escape takes every hex
    // digit that follows, so "abc" would be swallowed. Pieces with a zero byte need their explicit
    // length, or the string would end there.
    const std::string expected = std::string("\x02", 1) +
                                 "\x2C\x01"
                                 "abc\n" +
                                 "\x2C\x01"
                                 "alpha beta\n" +
                                 std::string("\x00\x01", 2) + "x\n" + std::string("\x01\x02", 2) +
                                 "at-once\n" + std::string("\x02\x02", 2) + "a-key-of-seventeen\n";
    // Keys in a buffer that may be read 16 bytes past them.
    const std::string keys =
        "at-once" + std::string(16, '#') + "a-key-of-seventeen" + std::string(16, '#');
    // Flush sizes from 1 to 20 move the flush points across the records; the output must not
    // depend on where they fall.
    for (std::size_t flush_size = 1; flush_size <= 20; ++flush_size) {
        for (bool behind : {false, true}) {
            std::string out;
            IndexWriter writer;
            ASSERT_TRUE(open_writer(writer, append_to_string, &out, flush_size));
            if (behind) {
                ASSERT_TRUE(start_writing_behind(writer));
            }
            EXPECT_TRUE(write_header(writer, 2));
            EXPECT_TRUE(add_pending_key(writer, "abc", 3));
            EXPECT_TRUE(add_pending_key(writer, "alpha beta", 10));
            EXPECT_EQ(pending_keys(writer), (std::vector<std::string>{"abc", "alpha beta"}));
            EXPECT_TRUE(resolve_pending(writer, 300));
            EXPECT_TRUE(pending_keys(writer).empty());
            EXPECT_TRUE(add_pending_key(writer, "x", 1));
            EXPECT_TRUE(resolve_pending(writer, 256));
            EXPECT_TRUE(add_record(writer, keys.data(), 7, 513));
            EXPECT_TRUE(flush_if_full(writer));
            // The second key starts at 23, after the 7 bytes of the first and its 16 bytes of
            // padding.
            EXPECT_TRUE(add_record(writer, keys.data() + 23, 18, 514));
            EXPECT_TRUE(flush_if_full(writer));
            // This key never gets an offset, and the expected bytes lack it: finishing must drop
            // what is still pending.
            EXPECT_TRUE(add_pending_key(writer, "never", 5));
            EXPECT_EQ(pending_keys(writer), (std::vector<std::string>{"never"}));
            // The helper is stopped before the string is read, since until then it may still be
            // appending to it.
            EXPECT_TRUE(stop_writing_behind(writer));
            EXPECT_TRUE(finish_writer(writer));
            close_writer(writer);
            EXPECT_EQ(out, expected)
                << "flushing at " << flush_size << (behind ? ", writing behind" : "");
        }
    }
}

TEST(IndexWriter, AWholeRecordIsTheRecordOfAResolvedKey) {
    const std::string keys = "k" + std::string(15, '#') + "sixteen-bytes-ok" +
                             std::string(16, '#') + "seventeen-bytes-k" + std::string(16, '#');
    struct Key {
        std::size_t at, length;
    };
    for (int width : {2, 3, 4}) {
        for (Key key : {Key{0, 1}, Key{16, 16}, Key{48, 17}}) {
            std::string whole, pending;
            IndexWriter a, b;
            ASSERT_TRUE(open_writer(a, append_to_string, &whole));
            ASSERT_TRUE(open_writer(b, append_to_string, &pending));
            write_header(a, width);
            write_header(b, width);
            // 65535 is the largest offset for two bytes, 65793 is 0x010101 and 16909060 needs all
            // four; the check below skips those too large for the width.
            for (long long offset : {0LL, 65535LL, 65793LL, 16909060LL}) {
                if (offset > max_offset_for(width))
                    continue;
                EXPECT_TRUE(add_record(a, keys.data() + key.at, key.length, offset));
                EXPECT_TRUE(add_pending_key(b, keys.data() + key.at, key.length));
                EXPECT_TRUE(resolve_pending(b, offset));
            }
            EXPECT_TRUE(finish_writer(a));
            EXPECT_TRUE(finish_writer(b));
            close_writer(a);
            close_writer(b);
            EXPECT_EQ(whole, pending) << "width " << width << ", key length " << key.length;
        }
    }
}

TEST(IndexWriter, WithoutASinkKeepsEveryRecordAsItsBufferGrows) {
    // Keys in a buffer that may be read 16 bytes past them.
    const std::string keys = "a-key-of-twenty-bytes" + std::string(16, '#');
    for (std::size_t flush_size : {1, 7, 64, 4096}) {
        std::string expected;
        IndexWriter sunk, kept;
        ASSERT_TRUE(open_writer(sunk, append_to_string, &expected, flush_size));
        ASSERT_TRUE(open_writer(kept, nullptr, nullptr, flush_size));
        ByteBuffer given{}; // a buffer the writer takes, then gives back filled
        for (int round = 0; round < 2; ++round) {
            expected.clear();
            // In the second round the buffer handed over still holds the first round's records, so
            // the writer has to begin again at its start for the comparison to hold.
            ASSERT_TRUE(swap_buffer(kept, given));
            // The width is set directly because no header is written here, so the output begins
            // with a record.
            sunk.offset_width = kept.offset_width = 3;
            for (IndexWriter* w : {&sunk, &kept}) {
                for (int i = 0; i < 3000; ++i) {
                    std::size_t length = 1 + static_cast<std::size_t>(i % 21);
                    if (i % 3 == 0) {
                        EXPECT_TRUE(add_record(*w, keys.data(), length, i));
                        EXPECT_TRUE(flush_if_full(*w));
                        continue;
                    }
                    EXPECT_TRUE(add_pending_key(*w, keys.data(), length, true));
                    // Each resolve covers two keys: at i = 5 the keys added at 4 and 5 both get
                    // offset 70005. The last i, 2999, also resolves, so nothing is left pending at
                    // the end of a round.
                    if (i % 3 == 2) {
                        EXPECT_TRUE(resolve_pending(*w, 70000 + i));
                    }
                }
            }
            EXPECT_TRUE(finish_writer(sunk));
            ByteBuffer filled = given;
            ASSERT_TRUE(swap_buffer(kept, filled));
            given = filled;
            EXPECT_EQ(std::string(given.bytes, given.size), expected)
                << "flushing at " << flush_size << ", round " << round;
        }
        close_writer(sunk);
        close_writer(kept);
        // The last swap took the filled bytes out of the writer, so they are released here
        // separately.
        release_bytes(given);
    }
}

TEST(IndexWriter, NothingPendingReachesTheSink) {
    std::string out;
    IndexWriter writer;
    ASSERT_TRUE(open_writer(writer, append_to_string, &out, 1));
    EXPECT_TRUE(write_header(writer, 3));
    for (int i = 0; i < 5000; ++i)
        EXPECT_TRUE(add_pending_key(writer, "waiting-key", 11));
    EXPECT_EQ(out, "") << "records whose offset is open stay in the buffer";
    EXPECT_TRUE(resolve_pending(writer, 65536));
    // One header byte, then 5000 records of 3 + 11 + 1 bytes. With a flush size of 1, the resolve
    // alone delivers everything, without a finish.
    EXPECT_EQ(out.size(), 1 + 5000 * 15u);
    EXPECT_EQ(out.substr(1, 15), std::string("\x00\x00\x01", 3) + "waiting-key\n");
    close_writer(writer);
}

TEST(IndexWriter, ReportsAFailedSinkAndStaysFailed) {
    IndexWriter writer;
    ASSERT_TRUE(open_writer(writer, refuse, nullptr, 8));
    EXPECT_TRUE(write_header(writer, 3)); // still buffered
    EXPECT_TRUE(add_pending_key(writer, "a-long-key", 10));
    // The header and this record make 1 + 14 bytes, past the flush size of 8, so resolving causes
    // the first write and meets the refusal.
    EXPECT_FALSE(resolve_pending(writer, 1));
    // Adding a pending key only buffers it, so it still succeeds after the failure; the resolve is
    // what reports it again.
    EXPECT_TRUE(add_pending_key(writer, "k", 1));
    EXPECT_FALSE(resolve_pending(writer, 2));
    EXPECT_FALSE(finish_writer(writer));
    close_writer(writer);

    // A closed writer can be opened again and starts without the earlier failure. At the default
    // flush size the one header byte waits until the finish, which makes the only write.
    ASSERT_TRUE(open_writer(writer, refuse, nullptr));
    EXPECT_TRUE(write_header(writer, 2));
    EXPECT_FALSE(finish_writer(writer)) << "the final write must not hide a failure";
    close_writer(writer);
}

// Takes two writes, then fails every one; counts the calls.
struct FailingThird {
    int calls = 0;
};

bool fail_from_third(void* context, const char*, std::size_t) {
    // The count rises before the comparison, so calls one and two succeed and the third is the
    // first to fail.
    return ++static_cast<FailingThird*>(context)->calls < 3;
}

TEST(IndexWriter, WritingBehindStopsAtTheFirstFailedWrite) {
    FailingThird sink;
    IndexWriter writer;
    ASSERT_TRUE(open_writer(writer, fail_from_third, &sink, 8));
    ASSERT_TRUE(start_writing_behind(writer));
    EXPECT_TRUE(write_header(writer, 3));
    // The failure shows at a later write, once the helper has met it.
    bool failed = false;
    // How soon the failure shows depends on the helper's timing, so the loop allows many tries and
    // stops at the first refusal.
    for (int i = 0; i < 1000 && !failed; ++i) {
        EXPECT_TRUE(add_pending_key(writer, "a-long-key", 10));
        failed = !resolve_pending(writer, i);
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(stop_writing_behind(writer));
    // The counter is read only after the helper has stopped, as it is a plain int that the helper
    // increments.
    EXPECT_EQ(sink.calls, 3) << "nothing more reaches the sink after a failed write";
    EXPECT_FALSE(finish_writer(writer));
    EXPECT_EQ(sink.calls, 3);
    close_writer(writer);

    // A failure met by the helper alone shows when it stops.
    FailingThird once;
    ASSERT_TRUE(open_writer(writer, fail_from_third, &once, 8));
    ASSERT_TRUE(start_writing_behind(writer));
    EXPECT_TRUE(write_header(writer, 3));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(add_pending_key(writer, "a-long-key", 10));
        // The result is ignored because timing decides whether the third write has failed by now.
        // Each round adds 14 bytes, past the flush size of 8, so three rounds make exactly the
        // three writes needed.
        resolve_pending(writer, i);
    }
    EXPECT_FALSE(stop_writing_behind(writer));
    EXPECT_EQ(once.calls, 3);
    close_writer(writer);
}

} // namespace
