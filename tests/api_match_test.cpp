// Near keys and wildcard patterns through the C interface alone: tarvek_find
// with tarvek_find_next, and tarvek_find_many, held to the plain models of
// match_models.h over a generated index.
#include "tarvek/tarvek.h"

#include "match_models.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace match_model;

namespace {

// An index of generated keys: short keys over a few letters, some of two
// words, differing in case, with wildcard characters, and one key twice.
struct Indexed {
    ScratchDir dir;
    std::vector<std::string> keys; // in index order
    tarvek_index* index = nullptr;
    Indexed() {
        std::mt19937 random(17);
        keys = {"a", "B", "ab", "apple", "Apple", "maple", "a*b", "[x]", "stone fruit", "apple"};
        for (int i = 0; i < 200; ++i) {
            std::string key;
            for (std::size_t n = 1 + random() % 6; n > 0; --n)
                key += "abpleAB"[random() % 7];
            if (random() % 5 == 0)
                key += std::string(" ") + "xyz"[random() % 3];
            keys.push_back(key);
        }
        std::string data;
        for (std::size_t i = 0; i < keys.size(); ++i)
            data += ":" + keys[i] + "\nentry " + std::to_string(i) + "\n";
        write_file(dir.file("GEN.DAT"), data);
        const std::string dat = dir.file("GEN.DAT"), ndx = dir.file("GEN.NDX");
        EXPECT_EQ(tarvek_build(dat.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
                  TARVEK_OK);
        EXPECT_EQ(tarvek_open(&index, dat.c_str(), ndx.c_str(), 0, 0), TARVEK_OK);
    }
    ~Indexed() { tarvek_close(index); }
    Indexed(const Indexed&) = delete;
    Indexed& operator=(const Indexed&) = delete;
};

// Whether `key` matches `query` under `match`, by the models.
bool model_matches(const std::string& query, const std::string& key, unsigned match) {
    const bool fold_case = (match & TARVEK_MATCH_IGNORE_CASE) != 0;
    if ((match & TARVEK_MATCH_GLOB) != 0)
        return model_glob(query, 0, key, 0, fold_case);
    return model_distance(query, key, fold_case) <= TARVEK_MATCH_EDITS(match);
}

// The record numbers that match, by the models.
std::vector<long long> model_numbers(const Indexed& ix, const std::string& query, unsigned match) {
    std::vector<long long> numbers;
    for (std::size_t i = 0; i < ix.keys.size(); ++i)
        if (model_matches(query, ix.keys[i], match))
            numbers.push_back(static_cast<long long>(i) + 1);
    return numbers;
}

struct Query {
    const char* text;
    unsigned match;
};

const Query queries[] = {
    {"aple", TARVEK_MATCH_NEAR(1)},
    {"aple", TARVEK_MATCH_NEAR(2) | TARVEK_MATCH_IGNORE_CASE},
    {"ab", TARVEK_MATCH_NEAR(3)},
    {"", TARVEK_MATCH_NEAR(1)}, // the one-byte keys
    {"stone fruity", TARVEK_MATCH_NEAR(1)},
    {"a*", TARVEK_MATCH_GLOB},
    {"A*", TARVEK_MATCH_GLOB | TARVEK_MATCH_IGNORE_CASE},
    {"*e", TARVEK_MATCH_GLOB},
    {"* ?", TARVEK_MATCH_GLOB},
    {"[!a]?", TARVEK_MATCH_GLOB},
    {"a\\*b", TARVEK_MATCH_GLOB},
    {"\\[x]", TARVEK_MATCH_GLOB},
    {"?", TARVEK_MATCH_GLOB},
};

TEST(ApiMatch, FindAndFindNextGiveWhatTheModelsFind) {
    Indexed ix;
    ASSERT_NE(ix.index, nullptr);
    for (const Query& q : queries) {
        SCOPED_TRACE(std::string(q.text) + " " + std::to_string(q.match));
        std::vector<long long> numbers;
        tarvek_record record;
        int status = tarvek_find(ix.index, q.text, std::strlen(q.text), q.match, &record);
        for (; status == TARVEK_OK; status = tarvek_find_next(ix.index, &record)) {
            numbers.push_back(record.number);
            EXPECT_EQ(std::string(record.key, record.key_length), ix.keys[record.number - 1]);
        }
        EXPECT_EQ(status, TARVEK_NOT_FOUND) << tarvek_message(ix.index);
        EXPECT_EQ(numbers, model_numbers(ix, q.text, q.match));
    }
}

struct Answers {
    std::vector<std::vector<long long>> numbers; // by query
    std::vector<int> misses;                     // calls with no record, by query
};

int take(void* context, size_t query, const tarvek_record* record) {
    auto& a = *static_cast<Answers*>(context);
    if (record == nullptr)
        ++a.misses[query];
    else
        a.numbers[query].push_back(record->number);
    return 0;
}

// Each query answered in order with the records the models find; a query
// given twice twice, and one that no key can match as having none.
TEST(ApiMatch, FindManyAnswersEveryQueryAsTheModelsDo) {
    Indexed ix;
    ASSERT_NE(ix.index, nullptr);
    for (unsigned match : {TARVEK_MATCH_NEAR(1), TARVEK_MATCH_NEAR(2) | TARVEK_MATCH_IGNORE_CASE,
                           TARVEK_MATCH_GLOB, TARVEK_MATCH_GLOB | TARVEK_MATCH_IGNORE_CASE}) {
        SCOPED_TRACE(match);
        const std::vector<std::string> texts = {"aple", "a*", "zzzzzzzz", "a b c", "aple", "*e"};
        std::vector<const char*> keys;
        std::vector<size_t> lengths;
        for (const std::string& t : texts) {
            keys.push_back(t.data());
            lengths.push_back(t.size());
        }
        Answers a{std::vector<std::vector<long long>>(texts.size()),
                  std::vector<int>(texts.size())};
        ASSERT_EQ(tarvek_rewind(ix.index), TARVEK_OK);
        EXPECT_EQ(
            tarvek_find_many(ix.index, keys.data(), lengths.data(), keys.size(), match, take, &a),
            TARVEK_NOT_FOUND);
        for (std::size_t q = 0; q < texts.size(); ++q) {
            SCOPED_TRACE(texts[q]);
            // A pattern of three words matches nothing, whatever the model makes of it.
            std::vector<long long> expected =
                (match & TARVEK_MATCH_GLOB) != 0 && texts[q] == "a b c"
                    ? std::vector<long long>{}
                    : model_numbers(ix, texts[q], match);
            EXPECT_EQ(a.numbers[q], expected);
            EXPECT_EQ(a.misses[q], expected.empty() ? 1 : 0);
        }
    }
}

TEST(ApiMatch, QueryFaultsAndWrongMatches) {
    struct Case {
        const char* query;
        unsigned match;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {"a b c", TARVEK_MATCH_GLOB, TARVEK_NOT_FOUND,
         "it holds a third word; keys hold at most two (\"a b\")"},
        {"a*b ", TARVEK_MATCH_GLOB, TARVEK_NOT_FOUND, "it ends with a space"},
        {"a*b *", TARVEK_MATCH_GLOB, TARVEK_OK, ""},
        {"a b c", TARVEK_MATCH_NEAR(1), TARVEK_OK, ""}, // "a bc" is one edit away
        {"", TARVEK_MATCH_NEAR(2), TARVEK_OK, ""},
        {"a", TARVEK_MATCH_PREFIX | TARVEK_MATCH_NEAR(1), TARVEK_E_ARGUMENT, ""},
        {"a", TARVEK_MATCH_GLOB | TARVEK_MATCH_NEAR(1), TARVEK_E_ARGUMENT, ""},
        {"a", TARVEK_MATCH_PREFIX | TARVEK_MATCH_GLOB, TARVEK_E_ARGUMENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " " + std::to_string(c.match));
        char reason[128] = "unchanged";
        EXPECT_EQ(tarvek_query_fault(c.query, std::strlen(c.query), c.match, reason, sizeof reason),
                  c.status);
        if (c.status != TARVEK_E_ARGUMENT) {
            EXPECT_STREQ(reason, c.reason);
        }
    }
    EXPECT_EQ(TARVEK_MATCH_EDITS(TARVEK_MATCH_NEAR(3) | TARVEK_MATCH_IGNORE_CASE), 3u);
    Indexed ix;
    tarvek_record record;
    EXPECT_EQ(tarvek_find(ix.index, "a", 1, TARVEK_MATCH_PREFIX | TARVEK_MATCH_NEAR(2), &record),
              TARVEK_E_ARGUMENT);
    EXPECT_STREQ(tarvek_message(ix.index), "match asks for more than one of prefix, glob and near");
}

} // namespace
