// Keys near a query and keys by a wildcard pattern, held to plain models
// written from the definitions: the full table of the optimal string
// alignment distance, and a pattern matcher that tries every split of the
// key at each star.
#include "look/glob_match.h"
#include "look/index_reader.h"
#include "look/key_match.h"
#include "look/near_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace tarvek::detail;

namespace {

unsigned char folded(char c, bool fold_case) {
    auto b = static_cast<unsigned char>(c);
    return fold_case && b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b;
}

// The distance by its definition: the whole table, a swap of two neighbours
// counted as one edit where neither is edited again.
unsigned model_distance(const std::string& a, const std::string& b, bool fold_case) {
    std::vector<std::vector<unsigned>> d(a.size() + 1, std::vector<unsigned>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = static_cast<unsigned>(i);
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = static_cast<unsigned>(j);
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = folded(a[i - 1], fold_case) == folded(b[j - 1], fold_case);
            d[i][j] =
                std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && folded(a[i - 1], fold_case) == folded(b[j - 2], fold_case) &&
                folded(a[i - 2], fold_case) == folded(b[j - 1], fold_case))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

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
        near_ones += expected <= edits;
    }
    EXPECT_GT(near_ones, 10000u) << "the keys should often be near";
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

// The pattern by its definition, read straight from the pattern's text: a
// star tries every length, a set is read at the place it stands.
bool model_set(const std::string& p, std::size_t at, unsigned char c, bool fold_case,
               std::size_t& end) {
    std::size_t i = at + 1;
    bool complement = i < p.size() && p[i] == '!';
    if (complement)
        ++i;
    bool found = false;
    for (bool first = true; i < p.size(); first = false) {
        if (p[i] == ']' && !first) {
            end = i + 1;
            return found != complement;
        }
        char low = p[i] == '\\' && i + 1 < p.size() ? p[++i] : p[i];
        char high = low;
        ++i;
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
            high = p[i + 1] == '\\' && i + 2 < p.size() ? p[i + 2] : p[i + 1];
            i += p[i + 1] == '\\' && i + 2 < p.size() ? 3 : 2;
        }
        for (int b = static_cast<unsigned char>(low); b <= static_cast<unsigned char>(high); ++b)
            found = found || folded(static_cast<char>(b), fold_case) == c;
    }
    end = 0; // not closed
    return false;
}

bool model_glob(const std::string& p, std::size_t pi, const std::string& k, std::size_t ki,
                bool fold_case) {
    if (pi == p.size())
        return ki == k.size();
    if (p[pi] == '*') {
        for (std::size_t take = ki; take <= k.size(); ++take)
            if (model_glob(p, pi + 1, k, take, fold_case))
                return true;
        return false;
    }
    if (ki == k.size())
        return false;
    const unsigned char c = folded(k[ki], fold_case);
    if (p[pi] == '?')
        return model_glob(p, pi + 1, k, ki + 1, fold_case);
    if (p[pi] == '[') {
        std::size_t end = 0;
        bool in = model_set(p, pi, c, fold_case, end);
        if (end != 0)
            return in && model_glob(p, end, k, ki + 1, fold_case);
    }
    std::size_t at = p[pi] == '\\' && pi + 1 < p.size() ? pi + 1 : pi;
    return folded(p[at], fold_case) == c && model_glob(p, at + 1, k, ki + 1, fold_case);
}

// A key of the index: visible bytes, at most one space between two of them.
bool is_key(const std::string& k) {
    if (k.empty() || k.front() == ' ' || k.back() == ' ')
        return false;
    return std::count(k.begin(), k.end(), ' ') <= 1;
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
        matched += expected;
    }
    EXPECT_GT(matched, 1000u);
}

} // namespace
