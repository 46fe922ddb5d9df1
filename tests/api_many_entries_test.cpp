// The entries of many queries written out in one call, against what
// tarvek_find_many and an entry read for each record it hands out give: the
// same bytes in the same order, the misses at the same places among them,
// and the same errors after the same entries.
#include "api_support.h"

#include "tarvek/tarvek.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What goes out: the entries' bytes, each miss marked among them where it
// came, and the pieces handed to the output; the output stops after
// `go_on` pieces (-1: never), the misses after `misses_go_on`.
struct Written {
    std::string bytes;
    std::vector<std::size_t> pieces;
    int go_on = -1;
    int misses_go_on = -1;
    unsigned flags = 0;
    tarvek_index* index = nullptr; // for the model's entries
    int entry_status = TARVEK_OK;
};

std::string miss_mark(std::size_t query) {
    return "<miss " + std::to_string(query) + ">";
}

int take_bytes(void* context, const char* text, size_t length) {
    auto& w = *static_cast<Written*>(context);
    if (w.go_on >= 0 && w.go_on-- == 0)
        return 1;
    w.bytes.append(text, length);
    w.pieces.push_back(length);
    return 0;
}

int take_miss(void* context, size_t query, const tarvek_record* record) {
    auto& w = *static_cast<Written*>(context);
    EXPECT_EQ(record, nullptr);
    if (w.misses_go_on >= 0 && w.misses_go_on-- == 0)
        return 1;
    w.bytes += miss_mark(query);
    return 0;
}

// The model's answer: a miss marked, or the record's entry read at once.
int answer(void* context, size_t query, const tarvek_record* record) {
    auto& w = *static_cast<Written*>(context);
    if (record == nullptr)
        return take_miss(context, query, record);
    w.entry_status = tarvek_entry(w.index, record, w.flags, append_text, &w.bytes);
    return w.entry_status == TARVEK_OK ? 0 : 1;
}

// tarvek_find_many with each entry read as its record comes; the status as
// tarvek_find_many_entries gives it.
int model(tarvek_index* index, const std::vector<std::string>& queries, unsigned match,
          unsigned flags, Written& w) {
    std::vector<const char*> keys;
    std::vector<size_t> lengths;
    for (const std::string& q : queries) {
        keys.push_back(q.data());
        lengths.push_back(q.size());
    }
    w.index = index;
    w.flags = flags;
    int status =
        tarvek_find_many(index, keys.data(), lengths.data(), keys.size(), match, answer, &w);
    return status == TARVEK_STOPPED && w.entry_status != TARVEK_OK ? w.entry_status : status;
}

int many_entries(tarvek_index* index, const std::vector<std::string>& queries, unsigned match,
                 unsigned flags, Written& w) {
    std::vector<const char*> keys;
    std::vector<size_t> lengths;
    for (const std::string& q : queries) {
        keys.push_back(q.data());
        lengths.push_back(q.size());
    }
    return tarvek_find_many_entries(index, keys.data(), lengths.data(), keys.size(), match, flags,
                                    take_bytes, take_miss, &w);
}

// Where `a` and `b` first differ: the length of the shorter where one
// begins the other, npos where they are equal. Entries of megabytes are
// compared by this, not shown whole.
std::size_t first_difference(const std::string& a, const std::string& b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return i;
    return a.size() == b.size() ? std::string::npos : n;
}

// Compares the call with the model on one handle, both read and loaded.
void expect_as_model(const std::string& data, const std::string& ndx,
                     const std::vector<std::string>& queries, unsigned match,
                     std::size_t* most_pieces = nullptr) {
    for (bool loaded : {false, true}) {
        for (unsigned flags : {0u, unsigned{TARVEK_KEY_LINE}}) {
            SCOPED_TRACE(std::string(loaded ? "loaded" : "read") +
                         (flags != 0 ? ", key lines" : "") + ", match " + std::to_string(match));
            Handle m(data, ndx), h(data, ndx);
            ASSERT_EQ(m.status, TARVEK_OK);
            ASSERT_EQ(h.status, TARVEK_OK);
            if (loaded) {
                ASSERT_EQ(tarvek_load(m.index), TARVEK_OK);
                ASSERT_EQ(tarvek_load(h.index), TARVEK_OK);
            }
            Written expected, got;
            const int expected_status = model(m.index, queries, match, flags, expected);
            EXPECT_EQ(many_entries(h.index, queries, match, flags, got), expected_status);
            EXPECT_EQ(got.bytes.size(), expected.bytes.size());
            EXPECT_EQ(first_difference(got.bytes, expected.bytes), std::string::npos);
            EXPECT_STREQ(tarvek_message(h.index), tarvek_message(m.index));
            if (most_pieces != nullptr && got.pieces.size() > *most_pieces)
                *most_pieces = got.pieces.size();
        }
    }
}

// Every kind of query on the sample, with queries no key can match, given
// twice, and matching nothing among them.
TEST_F(ApiTest, ManyEntriesGiveWhatTheMatchesAndTheirEntriesGive) {
    const std::vector<std::string> queries = {"pear", "apple",  "medlar", " lead", "a b c",
                                              "pear", "Apple",  "",       "p",     "APPLE",
                                              "q",    "cherry", "aple",   "p*"};
    for (unsigned match :
         {TARVEK_MATCH_EXACT, TARVEK_MATCH_IGNORE_CASE, TARVEK_MATCH_PREFIX,
          TARVEK_MATCH_PREFIX | TARVEK_MATCH_IGNORE_CASE, TARVEK_MATCH_NEAR(1), TARVEK_MATCH_GLOB})
        expect_as_model(data, ndx, queries, match);
}

// Entries around the size of the output's room and far beyond it, short
// ones between them, so that entries end exactly at the room's end, cross
// it and fill it alone; one query's records lie far apart, another's are
// out of offset order in the key file's order.
TEST(ApiManyEntries, EntriesAtAndBeyondTheOutputsRoomGoOutWhole) {
    ScratchDir d;
    const std::string data = d.file("BIG.DAT"), ndx = d.file("BIG.NDX");
    constexpr std::size_t room = std::size_t{256} * 1024;
    std::string text;
    // ":big4\n" and its entry fill the room exactly.
    const std::size_t sizes[] = {10, room - 9, room - 8, room - 7, room - 6,  room,    room + 1,
                                 3,  room / 2, room / 2, 2 * room, room - 20, 1000000, 7};
    int n = 0;
    for (std::size_t size : sizes) {
        const std::string key = "big" + std::to_string(n++);
        text += ":" + key + "\n";
        // Lines of 99 bytes and a LF, the last cut to the size.
        std::string body;
        while (body.size() < size)
            body += std::string(99, static_cast<char>('a' + n % 26)) + "\n";
        body.resize(size - 1);
        text += body + "\n";
        for (int i = 0; i < 50; ++i)
            text += ":small" + std::to_string(n) + "x" + std::to_string(i) + "\nshort " +
                    std::to_string(i) + "\n";
    }
    write_file(data, text);
    ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 32767, nullptr, nullptr, nullptr, nullptr),
              TARVEK_OK);
    const std::vector<std::string> queries = {"big",  "small1", "nothing", "big3", "small",
                                              "big1", "big",    "b",       "s"};
    std::size_t most_pieces = 0;
    expect_as_model(data, ndx, queries, TARVEK_MATCH_PREFIX, &most_pieces);
    expect_as_model(data, ndx, {"big12", "big0", "big5", "small3x7", "none", "big4"},
                    TARVEK_MATCH_EXACT);
    // Many entries go out in few pieces.
    EXPECT_GT(most_pieces, 1u);
    EXPECT_LT(most_pieces, 60u);
}

// The output refusing, a miss refusing, a stale record after good ones, the
// data file missing, and the arguments refused.
TEST(ApiManyEntries, StopsAndFailsAsTheEntriesDo) {
    ScratchDir d;
    const std::string data = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
    write_file(data, ":a\none\n:b\ntwo\n:a\nthree\n:c\nfour\n");
    ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
              TARVEK_OK);
    const std::vector<std::string> queries = {"c", "x", "a", "b"};
    {
        Handle h(data, ndx);
        Written w;
        w.go_on = 0;
        EXPECT_EQ(many_entries(h.index, queries, 0, 0, w), TARVEK_STOPPED);
        EXPECT_EQ(w.bytes, "");
        Written misses;
        misses.misses_go_on = 0;
        EXPECT_EQ(many_entries(h.index, queries, 0, 0, misses), TARVEK_STOPPED);
        EXPECT_EQ(misses.bytes, "four\n"); // the entries before the miss went out
        const char* keys[] = {"a"};
        const size_t lengths[] = {1};
        EXPECT_EQ(
            tarvek_find_many_entries(h.index, keys, lengths, 1, 0, 0, nullptr, nullptr, nullptr),
            TARVEK_E_ARGUMENT);
        EXPECT_EQ(
            tarvek_find_many_entries(h.index, keys, lengths, 1, 0, 8u, take_bytes, nullptr, &w),
            TARVEK_E_ARGUMENT);
        EXPECT_EQ(
            tarvek_find_many_entries(nullptr, keys, lengths, 1, 0, 0, take_bytes, nullptr, &w),
            TARVEK_E_ARGUMENT);
        // Without a callback for misses they go unreported.
        Written quiet;
        EXPECT_EQ(
            tarvek_find_many_entries(h.index, keys, lengths, 1, 0, 0, take_bytes, nullptr, &quiet),
            TARVEK_OK);
        EXPECT_EQ(quiet.bytes, "one\nthree\n");
    }
    // The second "a" no longer confirms; then the data file gone.
    write_file(data, ":a\none\n:b\ntwo\n:z\nthree\n:c\nfour\n");
    expect_as_model(data, ndx, queries, TARVEK_MATCH_EXACT);
    expect_as_model(data, ndx, queries, TARVEK_MATCH_PREFIX);
    for (unsigned flags : {0u, unsigned{TARVEK_KEY_LINE}}) {
        Handle h(data, ndx);
        Written w;
        EXPECT_EQ(many_entries(h.index, queries, 0, flags, w), TARVEK_E_STALE);
        EXPECT_EQ(w.bytes, flags != 0 ? ":c\nfour\n<miss 1>:a\none\n" : "four\n<miss 1>one\n");
        EXPECT_NE(std::string(tarvek_message(h.index)).find("record 3"), std::string::npos);
    }
    const std::string gone = d.file("GONE.DAT");
    Handle m(gone, ndx, 0, TARVEK_DATA_OPTIONAL), h(gone, ndx, 0, TARVEK_DATA_OPTIONAL);
    ASSERT_EQ(h.status, TARVEK_OK);
    Written expected, got;
    const int status = model(m.index, queries, 0, 0, expected);
    EXPECT_EQ(many_entries(h.index, queries, 0, 0, got), status);
    EXPECT_EQ(got.bytes, expected.bytes);
    EXPECT_STREQ(tarvek_message(h.index), tarvek_message(m.index));
    EXPECT_STRNE(tarvek_message(h.index), "");
}

} // namespace
