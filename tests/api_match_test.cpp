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

namespace {

// A data file of entries under one to three key lines each, the keys drawn
// from few letters in both cases (so that keys repeat, also within one
// entry), and each key line's entry as a plain model reads it.
struct Grouped {
    ScratchDir dir;
    std::vector<std::string> keys;    // in the order of the key lines
    std::vector<std::string> entries; // of each key line: ":KEY\n" and the entry's lines
    tarvek_index* index = nullptr;
    Grouped() {
        std::mt19937 random(29);
        std::string data;
        for (int e = 0; e < 400; ++e) {
            std::vector<std::string> group;
            for (std::size_t n = 1 + random() % 3; n > 0; --n) {
                std::string key;
                for (std::size_t length = 1 + random() % 4; length > 0; --length)
                    key += "abAB"[random() % 4];
                if (random() % 6 == 0)
                    key += " b";
                group.push_back(key);
            }
            std::string text;
            for (std::size_t n = 1 + random() % 2; n > 0; --n)
                text += "entry " + std::to_string(e) + " line " + std::to_string(n) + "\n";
            for (const std::string& key : group) {
                data += ":" + key + "\n";
                keys.push_back(key);
                entries.push_back(":" + key + "\n" + text);
            }
            data += text;
        }
        write_file(dir.file("GROUPED.DAT"), data);
        const std::string dat = dir.file("GROUPED.DAT"), ndx = dir.file("GROUPED.NDX");
        EXPECT_EQ(tarvek_build(dat.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
                  TARVEK_OK);
        EXPECT_EQ(tarvek_open(&index, dat.c_str(), ndx.c_str(), 0, 0), TARVEK_OK);
    }
    ~Grouped() { tarvek_close(index); }
    Grouped(const Grouped&) = delete;
    Grouped& operator=(const Grouped&) = delete;
};

std::string folded(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Whether `key` is `query`, or begins with it, by the plain model.
bool model_key_matches(const std::string& query, const std::string& key, unsigned match) {
    const bool fold_case = (match & TARVEK_MATCH_IGNORE_CASE) != 0;
    const std::string q = fold_case ? folded(query) : query;
    const std::string k = fold_case ? folded(key) : key;
    if ((match & TARVEK_MATCH_PREFIX) != 0)
        return k.compare(0, q.size(), q) == 0;
    return k == q;
}

struct Handed {
    tarvek_index* index;
    std::vector<std::string> lines; // "QUERY: ENTRY" or "QUERY: none", in the order handed out
};

int append_entry(void* context, const char* text, size_t length) {
    static_cast<std::string*>(context)->append(text, length);
    return 0;
}

int take_entry(void* context, size_t query, const tarvek_record* record) {
    auto& h = *static_cast<Handed*>(context);
    std::string line = std::to_string(query) + ": ";
    if (record == nullptr)
        line += "none";
    else if (tarvek_entry(h.index, record, TARVEK_KEY_LINE, append_entry, &line) != TARVEK_OK)
        line += std::string("failed: ") + tarvek_message(h.index);
    h.lines.push_back(line);
    return 0;
}

} // namespace

// Many exact or prefix queries, with repeats and case variants, over records
// that share their offsets and keys: every query in the given order, each
// one's records in index order, a repeated query as often as it is given,
// and every entry as the plain model reads it.
TEST(ApiMatch, FindManyOfKeysAndPrefixesAnswersInOrderAsTheModelDoes) {
    Grouped g;
    ASSERT_NE(g.index, nullptr);
    std::mt19937 random(31);
    std::vector<std::string> texts = {"a", "A", "ab", "ab b", "AB B", "zz", "a", "b", "abab"};
    for (int i = 0; i < 60; ++i) {
        std::string text = g.keys[random() % g.keys.size()];
        if (random() % 3 == 0)
            text = text.substr(0, 1 + random() % text.size());
        texts.push_back(text);
    }
    std::vector<const char*> keys;
    std::vector<size_t> lengths;
    for (const std::string& t : texts) {
        keys.push_back(t.data());
        lengths.push_back(t.size());
    }
    for (unsigned match : {TARVEK_MATCH_EXACT, TARVEK_MATCH_IGNORE_CASE, TARVEK_MATCH_PREFIX,
                           TARVEK_MATCH_PREFIX | TARVEK_MATCH_IGNORE_CASE}) {
        SCOPED_TRACE(match);
        std::vector<std::string> expected;
        for (std::size_t q = 0; q < texts.size(); ++q) {
            std::size_t before = expected.size();
            for (std::size_t r = 0; r < g.keys.size(); ++r)
                if (model_key_matches(texts[q], g.keys[r], match))
                    expected.push_back(std::to_string(q) + ": " + g.entries[r]);
            if (expected.size() == before)
                expected.push_back(std::to_string(q) + ": none");
        }
        Handed handed{g.index, {}};
        ASSERT_EQ(tarvek_rewind(g.index), TARVEK_OK);
        EXPECT_EQ(tarvek_find_many(g.index, keys.data(), lengths.data(), keys.size(), match,
                                   take_entry, &handed),
                  TARVEK_NOT_FOUND); // no key is "zz"
        EXPECT_EQ(handed.lines, expected);
    }
}
