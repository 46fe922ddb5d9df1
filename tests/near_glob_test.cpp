// Keys near a query and keys by a wildcard pattern, held to the plain
// models of match_models.h.
#include "look/glob_match.h"
#include "look/index_reader.h"
#include "look/key_match.h"
#include "look/near_match.h"
#include "match_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace tarvek::detail;
using namespace match_model;

namespace {

unsigned distance_of(const std::string& query, const std::string& key, unsigned edits,
                     bool fold_case) {
    NearQuery near;
    make_near_query(near, query.data(), query.size(), edits, fold_case);
    return near_distance(near, key.data(), key.size());
}

TEST(NearMatch, NamedCasesOfTheDistance) {
    struct Case {
        const char* query;
        const char* key;
        unsigned edits;
        bool fold_case;
        unsigned expected; // edits + 1 where the key is farther
    };
    const Case cases[] = {
        {"aple", "apple", 1, false, 1},  // an insertion
        {"aple", "maple", 1, false, 1},  // one in front
        {"apple", "aple", 1, false, 1},  // a deletion
        {"apple", "appla", 1, false, 1}, // a replacement
        {"apple", "paple", 1, false, 1}, // two neighbours swapped
        {"ab", "ba", 1, false, 1},       // a swap of the whole key
        {"ca", "abc", 3, false, 3},      // no byte edited twice: not 2
        {"ca", "abc", 2, false, 3},      // so farther than two
        {"a", "b", 1, false, 1},         // one-byte keys
        {"a", "a", 1, false, 0},         // the query itself
        {"", "ab", 2, false, 2},         // the empty query: the key's length
        {"", "abcd", 3, false, 4},       // too long a key is told by its length
        {"apple", "APPLE", 3, true, 0},  // case does not count with fold_case
        {"apple", "APPLE", 3, false, 4}, // but does without
        {"stone fruit", "stone fruits", 1, false, 1},
        {"stone fruit", "stonefruit", 1, false, 1}, // the space deleted
        {"abcdef", "badcfe", 3, false, 3},          // three swaps
        {"abcdef", "badcfe", 2, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " / " + c.key);
        EXPECT_EQ(distance_of(c.query, c.key, c.edits, c.fold_case), c.expected);
        EXPECT_EQ(std::min(model_distance(c.query, c.key, c.fold_case), c.edits + 1), c.expected)
            << "the model disagrees with the table of cases";
    }
}

// Random queries and keys over a few letters, where edits are common, and
// queries of every length up to 80 bytes: the bit-parallel rule (up to 64)
// and the table (above) against the model.
TEST(NearMatch, AgreesWithTheModelOnRandomQueriesAndKeys) {
    std::mt19937 random(7);
    const std::string letters = "abAB c";
    auto text_of = [&](std::size_t length) {
        std::string s;
        for (std::size_t i = 0; i < length; ++i)
            s += letters[random() % letters.size()];
        return s;
    };
    std::size_t near_ones = 0;
    for (int round = 0; round < 30000; ++round) {
        const std::size_t length = round % 10 == 0 ? 56 + random() % 25 : random() % 9;
        std::string query = text_of(length), key = query;
        // A key a few random edits from the query, or any key at all.
        if (random() % 4 == 0) {
            key = text_of(random() % (length + 4));
        } else {
            for (unsigned e = random() % 5; e > 0; --e) {
                std::size_t at = key.empty() ? 0 : random() % key.size();
                switch (random() % 4) {
                case 0:
                    key.insert(at, 1, letters[random() % letters.size()]);
                    break;
                case 1:
                    if (!key.empty())
                        key.erase(at, 1);
                    break;
                case 2:
                    if (!key.empty())
                        key[at] = letters[random() % letters.size()];
                    break;
                default:
                    if (at + 1 < key.size())
                        std::swap(key[at], key[at + 1]);
                }
            }
        }
        const unsigned edits = 1 + random() % 3;
        const bool fold_case = random() % 2 == 0;
        const unsigned expected = std::min(model_distance(query, key, fold_case), edits + 1);
        ASSERT_EQ(distance_of(query, key, edits, fold_case), expected)
            << "\"" << query << "\" / \"" << key << "\", " << edits << " edits"
            << (fold_case ? ", fold_case" : "");
        NearQuery near;
        make_near_query(near, query.data(), query.size(), edits, fold_case);
        ASSERT_EQ(near_matches(near, key.data(), key.size()), expected <= edits)
            << "\"" << query << "\" / \"" << key << "\", the quick tests";
        near_ones += expected <= edits ? 1 : 0;
    }
    EXPECT_GT(near_ones, 10000u) << "the keys should often be near";
}

// Every query of up to 4 bytes over three letters against every key of up to
// 6 bytes over them and a fourth, at each number of edits, with and without
// case: the quick tests never refuse a key within reach, at the ends of the
// query and key above all, where the test of their first and last bytes
// looks.
TEST(NearMatch, TheQuickTestsKeepEveryNearKeyOfShortQueries) {
    auto every_text = [](const std::string& letters, std::size_t longest) {
        std::vector<std::string> texts{""};
        for (std::size_t at = 0; texts[at].size() < longest; ++at)
            for (char c : letters)
                texts.push_back(texts[at] + c);
        return texts;
    };
    const std::vector<std::string> queries = every_text("abA", 4);
    const std::vector<std::string> keys = every_text("abAc", 6);
    std::vector<unsigned> distances(keys.size());
    std::size_t refused = 0;
    for (const std::string& query : queries)
        for (bool fold_case : {false, true}) {
            for (std::size_t k = 0; k < keys.size(); ++k)
                distances[k] = model_distance(query, keys[k], fold_case);
            for (unsigned edits = 1; edits <= max_near_edits; ++edits) {
                NearQuery near;
                make_near_query(near, query.data(), query.size(), edits, fold_case);
                for (std::size_t k = 0; k < keys.size(); ++k) {
                    const std::string& key = keys[k];
                    const bool near_enough = distances[k] <= edits;
                    ASSERT_EQ(near_matches(near, key.data(), key.size()), near_enough)
                        << "\"" << query << "\" / \"" << key << "\", " << edits << " edits"
                        << (fold_case ? ", fold_case" : "");
                    if (near.by_ends && !near_enough && !key.empty() &&
                        !holds_query_ends(near, key.data(), key.size()))
                        ++refused;
                }
            }
        }
    EXPECT_GT(refused, 10000u) << "the test of the ends should refuse many keys";
}

// The longest keys, and queries just past the bit-parallel rule's 64 bytes.
TEST(NearMatch, LongQueriesAndTheLongestKeys) {
    const std::string longest(max_key_length, 'k');
    std::string changed = longest;
    changed[100] = 'x';
    std::swap(changed[2000], changed[2001]);
    changed[2001] = 'y';
    EXPECT_EQ(distance_of(longest, changed, 3, false), 2u);
    EXPECT_EQ(distance_of(longest, longest + "kk", 2, false), 2u);
    EXPECT_EQ(distance_of(longest, longest + "kkk", 2, false), 3u);
    for (std::size_t length : {63u, 64u, 65u}) {
        const std::string query(length, 'q');
        EXPECT_EQ(distance_of(query, "x" + query.substr(1), 1, false), 1u) << length;
        EXPECT_EQ(distance_of(query, query.substr(0, length - 1) + "x", 1, false), 1u) << length;
        EXPECT_EQ(distance_of(query, query + "xx", 1, false), 2u) << length;
    }
}

bool compiled_match(const std::string& pattern, const std::string& key, bool fold_case,
                    QueryFault& fault) {
    GlobPattern glob;
    fault = compile_glob(glob, pattern.data(), pattern.size(), fold_case).fault;
    return fault == QueryFault::none && glob_matches(glob, key.data(), key.size());
}

TEST(GlobMatch, EveryFormOfWildcard) {
    struct Case {
        const char* pattern;
        const char* key;
        bool fold_case;
        bool matches;
    };
    const Case cases[] = {
        {"apple", "apple", false, true},
        {"apple", "apples", false, false}, // the whole key
        {"ap*", "apple", false, true},
        {"ap*", "ap", false, true}, // a star takes no byte too
        {"*le", "apple", false, true},
        {"*pl*", "apple", false, true},
        {"*pl*", "pear", false, false},
        {"a*p*e", "apple", false, true},
        {"a*p*e", "ape", false, true},
        {"a*x*e", "apple", false, false},
        {"a**e", "apple", false, true},
        {"?", "a", false, true}, // one-byte keys
        {"?", "ab", false, false},
        {"a?ple", "apple", false, true},
        {"????", "pear", false, true},
        {"[ab]pple", "apple", false, true},
        {"[a-c]pple", "bpple", false, true},
        {"[!a-c]pple", "apple", false, false},
        {"[!a-c]pple", "dpple", false, true},
        {"[]]x", "]x", false, true},   // "]" first is in the set
        {"[!]]x", "ax", false, true},  // and after "!"
        {"[a-]x", "-x", false, true},  // "-" last is itself
        {"[\\]]x", "]x", false, true}, // an escape in a set
        {"[ab", "[ab", false, true},   // a "[" that nothing closes
        {"\\*x", "*x", false, true},   // an escaped star
        {"\\*x", "ax", false, false},
        {"\\?", "?", false, true},
        {"a\\ b", "a b", false, true}, // an escaped space is the key's space
        {"stone *", "stone fruit", false, true},
        {"* fruit", "stone fruit", false, true},
        {"*e f*", "stone fruit", false, true},
        {"*", "stone fruit", false, true}, // a star takes the space too
        {"stone?fruit", "stone fruit", false, true},
        {"APPLE", "apple", true, true},
        {"[A-C]pple", "apple", true, true},
        {"[!a]pple", "Apple", true, false},
        {"APPLE", "apple", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.key);
        QueryFault fault;
        EXPECT_EQ(compiled_match(c.pattern, c.key, c.fold_case, fault), c.matches);
        EXPECT_EQ(fault, QueryFault::none);
        EXPECT_EQ(model_glob(c.pattern, 0, c.key, 0, c.fold_case), c.matches)
            << "the model disagrees with the table of cases";
    }
}

TEST(GlobMatch, PatternsThatNoKeyCanMatchSayWhy) {
    struct Case {
        std::string pattern;
        QueryFault fault;
        const char* text;
    };
    const Case cases[] = {
        {"", QueryFault::empty, "it is empty"},
        {"a b c", QueryFault::third_word, "it holds a third word; keys hold at most two (\"a b\")"},
        {"a*b c*d e", QueryFault::third_word,
         "it holds a third word; keys hold at most two (\"a*b c*d\")"},
        {"a  b", QueryFault::double_space, "it holds two spaces in a row"},
        {" a*", QueryFault::leading_space, "it begins with a space"},
        {"a ", QueryFault::trailing_space, "it ends with a space"},
        {"a\\ ", QueryFault::trailing_space, "it ends with a space"},
        {"ab\\", QueryFault::lone_escape, "it ends with a \\ that takes no byte"},
        {"a\tb", QueryFault::bad_byte, "byte 0x09 is not a visible character"},
        {std::string(max_key_length + 1, '?'), QueryFault::too_long,
         "it is longer than 32766 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 20));
        MatchRule rule;
        rule.glob = true;
        QueryCheck check = check_query(c.pattern.data(), c.pattern.size(), rule);
        EXPECT_EQ(check.fault, c.fault);
        EXPECT_EQ(query_fault_text(check, c.pattern.data()), c.text);
    }
    // Stars around a space leave a key of two words possible.
    for (const std::string& possible :
         std::vector<std::string>{"* b", "a *", "* *", "*\\ *", std::string(max_key_length, '?')}) {
        MatchRule rule;
        rule.glob = true;
        EXPECT_EQ(check_query(possible.data(), possible.size(), rule).fault, QueryFault::none)
            << possible.substr(0, 20);
    }
}

// Random patterns of every form against random keys: the compiled pattern
// agrees with the model, and a pattern refused as one no key can match
// matches no key.
TEST(GlobMatch, AgreesWithTheModelOnRandomPatternsAndKeys) {
    std::mt19937 random(11);
    const std::string key_bytes = "abAB-] ";
    const std::string pattern_bytes = "abAB-] *?[]!\\";
    std::size_t matched = 0;
    for (int round = 0; round < 60000; ++round) {
        std::string pattern, key;
        for (std::size_t n = random() % 8; n > 0; --n)
            pattern += pattern_bytes[random() % pattern_bytes.size()];
        for (std::size_t n = 1 + random() % 6; n > 0; --n)
            key += key_bytes[random() % key_bytes.size()];
        if (!is_key(key))
            continue;
        const bool fold_case = random() % 2 == 0;
        QueryFault fault;
        const bool compiled = compiled_match(pattern, key, fold_case, fault);
        const bool expected = model_glob(pattern, 0, key, 0, fold_case);
        if (fault != QueryFault::none) {
            ASSERT_FALSE(expected)
                << "\"" << pattern << "\" was refused yet matches \"" << key << "\"";
            continue;
        }
        ASSERT_EQ(compiled, expected)
            << "\"" << pattern << "\" / \"" << key << "\"" << (fold_case ? ", fold_case" : "");
        matched += expected ? 1 : 0;
    }
    EXPECT_GT(matched, 1000u);
}

} // namespace

namespace {

// The pair of bytes that a pattern with a star needs is looked for a word at
// a time: at every place of keys of every length, and never in the bytes
// after the key.
TEST(GlobMatch, ThePairOfBytesIsFoundAtEveryPlaceAndNoFurther) {
    for (bool fold_case : {false, true}) {
        GlobPattern glob;
        ASSERT_EQ(compile_glob(glob, "*cD*", 4, fold_case).fault, QueryFault::none);
        ASSERT_TRUE(glob.pair);
        for (std::size_t length = 2; length <= 40; ++length) {
            for (std::size_t at = 0; at + 1 < length; ++at) {
                std::string key(length, 'x');
                key[at] = 'c';
                key[at + 1] = fold_case ? 'd' : 'D';
                const std::string padded = key + "cDcDcDcD";
                EXPECT_TRUE(holds_pair(glob, padded.data(), length)) << length << " " << at;
                EXPECT_TRUE(glob_may_match(glob, padded.data(), length));
                EXPECT_TRUE(glob_matches(glob, padded.data(), length));
            }
            // A pair that the bytes after the key would make.
            const std::string cut = std::string(length - 1, 'x') + "cDcDcDcDcD";
            EXPECT_FALSE(holds_pair(glob, cut.data(), length)) << length;
            EXPECT_FALSE(glob_matches(glob, cut.data(), length)) << length;
        }
    }
}

} // namespace
