// The entries of every record of a query in one call, against what a search
// and an entry read for each of its records give.
#include "api_support.h"

#include "tarvek/tarvek.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What a call hands out: each record's key, offset and entry, and how often
// it lets the call go on before it stops it (-1: never).
struct Taken {
    std::vector<Rec> records;
    std::vector<std::string> entries;
    int go_on = -1;
};

int take(void* context, const tarvek_record* record, const char* text, size_t length) {
    auto& taken = *static_cast<Taken*>(context);
    EXPECT_EQ(std::string(record->key).size(), record->key_length);
    taken.records.push_back({std::string(record->key, record->key_length), record->data_offset});
    taken.entries.emplace_back(text, length);
    return taken.go_on >= 0 && taken.go_on-- == 0 ? 1 : 0;
}

// The model: the records of tarvek_find and tarvek_find_next, then the
// entry of each; `status` gets NOT_FOUND for none, or the first error.
Taken searched(tarvek_index* index, const std::string& key, unsigned match, unsigned flags,
               int& status) {
    Taken model;
    std::vector<tarvek_record> found;
    std::vector<std::string> keys;
    tarvek_record r;
    status = tarvek_find(index, key.data(), key.size(), match, &r);
    for (; status == TARVEK_OK; status = tarvek_find_next(index, &r)) {
        keys.emplace_back(r.key, r.key_length);
        found.push_back(r);
    }
    if (status != TARVEK_NOT_FOUND || found.empty())
        return model;
    status = TARVEK_OK;
    for (std::size_t i = 0; i < found.size() && status == TARVEK_OK; ++i) {
        found[i].key = keys[i].c_str();
        std::string text = entry_text(index, found[i], status, flags);
        if (status == TARVEK_OK) {
            model.records.push_back({keys[i], found[i].data_offset});
            model.entries.push_back(text);
        }
    }
    return model;
}

// Every kind of query, with and without the key line, on the handle read
// from its file and loaded.
TEST_F(ApiTest, FindEntriesGivesWhatASearchAndItsEntriesGive) {
    struct Query {
        const char* key;
        unsigned match;
    };
    const Query queries[] = {
        {"apple", TARVEK_MATCH_EXACT},  {"APPLE", TARVEK_MATCH_IGNORE_CASE},
        {"p", TARVEK_MATCH_PREFIX},     {"P", TARVEK_MATCH_PREFIX | TARVEK_MATCH_IGNORE_CASE},
        {"aple", TARVEK_MATCH_NEAR(1)}, {"p*", TARVEK_MATCH_GLOB},
        {"medlar", TARVEK_MATCH_EXACT}, {"", TARVEK_MATCH_PREFIX}};
    for (bool loaded : {false, true}) {
        Handle h(data, ndx);
        ASSERT_EQ(h.status, TARVEK_OK);
        if (loaded) {
            ASSERT_EQ(tarvek_load(h.index), TARVEK_OK);
        }
        for (const Query& q : queries) {
            for (unsigned flags : {0u, unsigned{TARVEK_KEY_LINE}}) {
                SCOPED_TRACE(std::string(q.key) + (loaded ? " loaded" : "") +
                             (flags != 0 ? " with key lines" : ""));
                int expected;
                Taken model = searched(h.index, q.key, q.match, flags, expected);
                Taken taken;
                EXPECT_EQ(tarvek_find_entries(h.index, q.key, std::string(q.key).size(), q.match,
                                              flags, take, &taken),
                          expected);
                EXPECT_EQ(taken.records, model.records);
                EXPECT_EQ(taken.entries, model.entries);
                EXPECT_STREQ(tarvek_message(h.index), "");
            }
        }
    }
}

// The records of one key far apart in an index read from its file: each
// one's key is handed out as it is, however far the index was read since.
TEST(ApiFindEntries, KeysOfRecordsFarApartStay) {
    ScratchDir d;
    std::string text = ":k\nfirst\n";
    for (int i = 0; i < 20000; ++i)
        text += ":other" + std::to_string(i) + "\nline\n";
    text += ":k\nlast\n";
    write_file(d.file("FAR.DAT"), text);
    ASSERT_EQ(tarvek_build(d.file("FAR.DAT").c_str(), d.file("FAR.NDX").c_str(), 0, nullptr,
                           nullptr, nullptr, nullptr),
              TARVEK_OK);
    Handle h(d.file("FAR.DAT"), d.file("FAR.NDX"));
    Taken taken;
    ASSERT_EQ(
        tarvek_find_entries(h.index, "k", 1, TARVEK_MATCH_EXACT, TARVEK_KEY_LINE, take, &taken),
        TARVEK_OK);
    EXPECT_EQ(taken.entries, (std::vector<std::string>{":k\nfirst\n", ":k\nlast\n"}));
    ASSERT_EQ(taken.records.size(), 2u);
    EXPECT_EQ(taken.records[1].key, "k");
}

// A callback that stops, a stale record among good ones, a fault of the
// index after the first match, and the arguments refused.
TEST(ApiFindEntries, StopsAndFailsAsItsPartsDo) {
    ScratchDir d;
    std::string data = d.file("BOOK.DAT"), ndx = d.file("BOOK.NDX");
    write_file(data, ":a\none\n:b\ntwo\n:a\nthree\n");
    ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
              TARVEK_OK);
    {
        Handle h(data, ndx);
        Taken taken;
        taken.go_on = 0;
        EXPECT_EQ(tarvek_find_entries(h.index, "a", 1, 0, 0, take, &taken), TARVEK_STOPPED);
        EXPECT_EQ(taken.entries, std::vector<std::string>{"one\n"});
        EXPECT_EQ(tarvek_find_entries(h.index, "a", 1, 0, 0, nullptr, nullptr), TARVEK_E_ARGUMENT);
        EXPECT_EQ(tarvek_find_entries(h.index, "a", 1, 0, 8u, take, &taken), TARVEK_E_ARGUMENT);
        EXPECT_EQ(tarvek_find_entries(nullptr, "a", 1, 0, 0, take, &taken), TARVEK_E_ARGUMENT);
    }
    {
        // The second "a" no longer confirms: the first entry goes out, then
        // the error, with the message of tarvek_entry.
        write_file(data, ":a\none\n:b\ntwo\n:c\nthree\n");
        Handle h(data, ndx);
        Taken taken;
        EXPECT_EQ(tarvek_find_entries(h.index, "a", 1, 0, 0, take, &taken), TARVEK_E_STALE);
        EXPECT_EQ(taken.entries, std::vector<std::string>{"one\n"});
        EXPECT_NE(std::string(tarvek_message(h.index)).find("record 3"), std::string::npos);
    }
    {
        // An index cut short after its second record: the search fails
        // before any entry is read.
        std::string index = read_file(ndx);
        write_file(ndx, index.substr(0, index.size() - 2));
        write_file(data, ":a\none\n:b\ntwo\n:a\nthree\n");
        Handle h(data, ndx);
        Taken taken;
        EXPECT_EQ(tarvek_find_entries(h.index, "a", 1, 0, 0, take, &taken), TARVEK_E_FORMAT);
        EXPECT_TRUE(taken.entries.empty());
    }
}

} // namespace
