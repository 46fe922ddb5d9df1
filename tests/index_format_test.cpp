#include "index/index_format.h"
#include "index/index_writer.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(OffsetWidth, FollowsTheDataFileSize) {
    struct Case {
        long long size;
        int width;
    };
    const Case cases[] = {{0, 2},        {65535, 2},    {65536, 3},
                          {16777215, 3}, {16777216, 4}, {2147483647, 4}};
    for (const Case& c : cases)
        EXPECT_EQ(offset_width_for(c.size), c.width) << "size " << c.size;
}

TEST(OffsetWidth, EveryOffsetOfAFileFitsItsWidth) {
    for (long long size : {65535LL, 65536LL, 16777215LL, 16777216LL, 2147483647LL})
        EXPECT_GE(max_offset_for(offset_width_for(size)), size - 1) << "size " << size;
}

TEST(Offset, EncodesLeastSignificantByteFirst) {
    struct Case {
        int width;
        long long offset;
        std::vector<unsigned char> bytes;
    };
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

bool refuse(void*, const char*, std::size_t) {
    return false;
}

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
    const std::string expected = std::string("\x02", 1) +
                                 "\x2C\x01"
                                 "abc\n" +
                                 "\x2C\x01"
                                 "alpha beta\n" +
                                 std::string("\x00\x01", 2) + "x\n";
    for (std::size_t flush_size = 1; flush_size <= 20; ++flush_size) {
        std::string out;
        IndexWriter writer;
        ASSERT_TRUE(open_writer(writer, append_to_string, &out, flush_size));
        EXPECT_TRUE(write_header(writer, 2));
        EXPECT_TRUE(add_pending_key(writer, "abc", 3));
        EXPECT_TRUE(add_pending_key(writer, "alpha beta", 10));
        EXPECT_EQ(pending_keys(writer), (std::vector<std::string>{"abc", "alpha beta"}));
        EXPECT_TRUE(resolve_pending(writer, 300));
        EXPECT_TRUE(pending_keys(writer).empty());
        EXPECT_TRUE(add_pending_key(writer, "x", 1));
        EXPECT_TRUE(resolve_pending(writer, 256));
        EXPECT_TRUE(add_pending_key(writer, "never", 5));
        EXPECT_EQ(pending_keys(writer), (std::vector<std::string>{"never"}));
        EXPECT_TRUE(finish_writer(writer));
        close_writer(writer);
        EXPECT_EQ(out, expected) << "flushing at " << flush_size;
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
    EXPECT_EQ(out.size(), 1 + 5000 * 15u);
    EXPECT_EQ(out.substr(1, 15), std::string("\x00\x00\x01", 3) + "waiting-key\n");
    close_writer(writer);
}

TEST(IndexWriter, ReportsAFailedSinkAndStaysFailed) {
    IndexWriter writer;
    ASSERT_TRUE(open_writer(writer, refuse, nullptr, 8));
    EXPECT_TRUE(write_header(writer, 3)); // still buffered
    EXPECT_TRUE(add_pending_key(writer, "a-long-key", 10));
    EXPECT_FALSE(resolve_pending(writer, 1));
    EXPECT_TRUE(add_pending_key(writer, "k", 1));
    EXPECT_FALSE(resolve_pending(writer, 2));
    EXPECT_FALSE(finish_writer(writer));
    close_writer(writer);

    ASSERT_TRUE(open_writer(writer, refuse, nullptr));
    EXPECT_TRUE(write_header(writer, 2));
    EXPECT_FALSE(finish_writer(writer)) << "the final write must not hide a failure";
    close_writer(writer);
}

} // namespace
