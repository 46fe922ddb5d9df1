// A handle whose index is loaded into memory answers every read as one that
// reads its index file: the same operations, in random order, on generated
// indexes (sound, stale, hand-made and faulty) give the same records,
// outcomes, messages and entries on both.
#include "tarvek/tarvek.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string text_of(const tarvek_record& r) {
    return std::to_string(r.number) + "@" + std::to_string(r.position) + ">" +
           std::to_string(r.data_offset) + "<" + std::to_string(r.previous_offset) + " \"" +
           std::string(r.key, r.key_length) + "\"";
}

// What a call gave: its status, its record or text, and the handle's message.
std::string outcome(tarvek_index* h, int status, const tarvek_record* r = nullptr) {
    std::string text = std::to_string(status);
    if (status == TARVEK_OK && r != nullptr)
        text += " " + text_of(*r);
    return text + " [" + tarvek_message(h) + "|" + tarvek_error_file(h) + "|" +
           tarvek_error_cause(h) + "]";
}

int collect_text(void* context, const char* text, size_t length) {
    static_cast<std::string*>(context)->append(text, length);
    return 0;
}

struct ManyAnswers {
    tarvek_index* handle;
    std::string text;
    int stop_after; // answers before the callback stops, or -1
};

int collect_match(void* context, size_t query, const tarvek_record* record) {
    auto& a = *static_cast<ManyAnswers*>(context);
    a.text += std::to_string(query) + ":";
    if (record == nullptr) {
        a.text += "none\n";
    } else {
        a.text += text_of(*record);
        char entry[256];
        size_t length = 0;
        int status = tarvek_entry_copy(a.handle, record, 0, entry, sizeof entry, &length);
        a.text += " " + std::to_string(status) + " " +
                  std::string(entry, length < sizeof entry ? length : sizeof entry - 1) + "\n";
    }
    return a.stop_after >= 0 && a.stop_after-- == 0 ? 1 : 0;
}

// Random keys from few letters, so that keys repeat, differ only in case and
// begin with one another.
std::string random_key(std::mt19937& rng) {
    static const char letters[] = "aAbBc";
    std::string key;
    int length = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < length; ++i)
        key += letters[rng() % 5];
    if (rng() % 6 == 0)
        key += " " + std::string(1, letters[rng() % 5]);
    return key;
}

std::string random_data(std::mt19937& rng, int entries) {
    std::string data;
    for (int e = 0; e < entries; ++e) {
        int keys = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < keys; ++k)
            data += ":" + random_key(rng) + (rng() % 2 == 1 ? "\r\n" : "\n");
        int lines = static_cast<int>(rng() % 3);
        for (int l = 0; l < lines; ++l)
            data += "line " + std::to_string(e) + "." + std::to_string(l) + "\n";
        if (lines == 0)
            data += "x\n";
    }
    return data;
}

// The queries of a run: the keys as they are, in other case, their
// prefixes, keys no record has and keys no key can be.
std::vector<std::string> queries_of(std::mt19937& rng) {
    std::vector<std::string> queries = {"",     " a",  "a  b", "a b c", "zz",
                                        "AbBa", "*a*", "a?",   "[ab]*", "*b"};
    for (int i = 0; i < 12; ++i)
        queries.push_back(random_key(rng));
    for (int i = 0; i < 4; ++i)
        queries.push_back(random_key(rng).substr(0, 1));
    return queries;
}

// One random operation on both handles; what each gave.
struct Step {
    std::string a, b;
};

Step step(std::mt19937& rng, tarvek_index* a, tarvek_index* b,
          const std::vector<std::string>& queries) {
    const unsigned op = rng() % 9;
    const std::string& q = queries[rng() % queries.size()];
    // Exact, by prefix, near and by pattern, each with case or without.
    const unsigned kinds[] = {0u, TARVEK_MATCH_PREFIX, TARVEK_MATCH_NEAR(1), TARVEK_MATCH_NEAR(2),
                              TARVEK_MATCH_GLOB};
    const unsigned match = kinds[rng() % 5] | (rng() % 2 == 0 ? 0u : TARVEK_MATCH_IGNORE_CASE);
    Step s;
    auto both = [&](auto call) {
        s.a = call(a);
        s.b = call(b);
    };
    switch (op) {
    case 0:
    case 1:
        both([&](tarvek_index* h) {
            tarvek_record r;
            int status = tarvek_find(h, q.data(), q.size(), match, &r);
            return "find " + q + "/" + std::to_string(match) + " " + outcome(h, status, &r);
        });
        break;
    case 2:
    case 3:
        both([&](tarvek_index* h) {
            tarvek_record r;
            int status = tarvek_find_next(h, &r);
            return "find_next " + outcome(h, status, &r);
        });
        break;
    case 4: {
        // Also the entry of a record made from it, at another position or
        // with another number, as a caller may make one.
        const std::int64_t moved = static_cast<std::int64_t>(rng() % 7) - 3;
        const std::int64_t renumbered = static_cast<std::int64_t>(rng() % 3) - 1;
        both([&](tarvek_index* h) {
            tarvek_record r;
            int status = tarvek_next(h, &r);
            std::string text = "next " + outcome(h, status, &r);
            if (status == TARVEK_OK) {
                std::string entry;
                int e = tarvek_entry(h, &r, TARVEK_KEY_LINE, collect_text, &entry);
                text += " entry " + outcome(h, e) + " " + entry;
                tarvek_record made = r;
                made.position += moved;
                made.number = made.number + renumbered > 0 ? made.number + renumbered : 1;
                std::string other;
                e = tarvek_entry(h, &made, 0, collect_text, &other);
                text += " made " + outcome(h, e) + " " + other;
            }
            return text;
        });
        break;
    }
    case 5:
        both([&](tarvek_index* h) { return "rewind " + outcome(h, tarvek_rewind(h)); });
        break;
    case 6: {
        std::vector<const char*> keys;
        std::vector<size_t> lengths;
        const int count = static_cast<int>(rng() % 5);
        std::vector<std::string> chosen;
        chosen.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            chosen.push_back(queries[rng() % queries.size()]);
        for (const std::string& c : chosen) {
            keys.push_back(c.data());
            lengths.push_back(c.size());
        }
        const int stop_after = rng() % 4 == 0 ? static_cast<int>(rng() % 3) : -1;
        both([&](tarvek_index* h) {
            ManyAnswers answers{h, "", stop_after};
            int status = tarvek_find_many(h, keys.data(), lengths.data(), keys.size(), match,
                                          collect_match, &answers);
            return "find_many/" + std::to_string(match) + " " + outcome(h, status) + "\n" +
                   answers.text;
        });
        break;
    }
    case 7:
        both([&](tarvek_index* h) {
            std::string listing;
            int status = tarvek_list(h, collect_text, &listing);
            return "list " + outcome(h, status) + "\n" + listing;
        });
        break;
    default:
        both([&](tarvek_index* h) {
            tarvek_record r;
            int status = tarvek_find(h, q.data(), q.size(), match, &r);
            std::string text = "find+verify " + q + " " + outcome(h, status, &r);
            if (status == TARVEK_OK)
                text += " " + outcome(h, tarvek_verify(h, &r));
            return text;
        });
        break;
    }
    return s;
}

// Runs `steps` random operations on a loaded and an unloaded handle of the
// files, with the queries `more` among the random ones; the load's own outcome is what
// tarvek_rewind and reading to the end give the unloaded one. Returns the load's status.
int compare_handles(const std::string& data, const std::string& index, unsigned flags,
                    unsigned seed, int steps, const std::vector<std::string>& more = {}) {
    tarvek_index* loaded = nullptr;
    tarvek_index* plain = nullptr;
    int opened = tarvek_open(&loaded, data.c_str(), index.c_str(), 0, flags);
    EXPECT_EQ(opened, tarvek_open(&plain, data.c_str(), index.c_str(), 0, flags));
    int load = tarvek_load(loaded);
    if (opened == TARVEK_OK) {
        // A load reads the records as a listing does.
        std::string listing;
        int listed = tarvek_list(plain, collect_text, &listing);
        EXPECT_EQ(load == TARVEK_OK ? TARVEK_OK : load, listed);
        if (load != TARVEK_OK) {
            EXPECT_STREQ(tarvek_message(loaded), tarvek_message(plain));
        }
        tarvek_rewind(plain);
        if (load != TARVEK_OK)
            tarvek_rewind(loaded);
    }
    std::mt19937 rng(seed);
    std::vector<std::string> queries = queries_of(rng);
    queries.insert(queries.end(), more.begin(), more.end());
    for (int i = 0; i < steps; ++i) {
        Step s = step(rng, loaded, plain, queries);
        EXPECT_EQ(s.a, s.b) << "step " << i << " of seed " << seed;
        if (s.a != s.b)
            break;
    }
    tarvek_close(loaded);
    tarvek_close(plain);
    return load;
}

std::string record_bytes(int width, long long offset, const std::string& key) {
    std::string bytes;
    for (int i = 0; i < width; ++i)
        bytes += static_cast<char>((offset >> (8 * i)) & 0xFF);
    return bytes + key + "\n";
}

TEST(LoadedHandle, AnswersAsTheIndexFileOnBuiltIndexes) {
    ScratchDir dir;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        const std::string data = dir.file("D.DAT"), index = dir.file("D.NDX");
        write_file(data, random_data(rng, 1 + static_cast<int>(rng() % 60)));
        ASSERT_EQ(tarvek_build(data.c_str(), index.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
                  TARVEK_OK);
        EXPECT_EQ(compare_handles(data, index, 0, seed, 300), TARVEK_OK);
    }
}

TEST(LoadedHandle, AnswersAsTheIndexFileOnStaleIndexes) {
    // The data file changed after the build: records no longer confirm,
    // offsets lie past its end (refused with TARVEK_CHECK_OFFSETS).
    ScratchDir dir;
    for (unsigned seed = 100; seed < 130; ++seed) {
        std::mt19937 rng(seed);
        const std::string data = dir.file("S.DAT"), index = dir.file("S.NDX");
        write_file(data, random_data(rng, 2 + static_cast<int>(rng() % 40)));
        ASSERT_EQ(tarvek_build(data.c_str(), index.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
                  TARVEK_OK);
        std::string changed = random_data(rng, 1 + static_cast<int>(rng() % 40));
        write_file(data, changed);
        unsigned flags = seed % 2 == 1 ? TARVEK_CHECK_OFFSETS : 0;
        compare_handles(data, index, flags, seed, 300);
    }
}

TEST(LoadedHandle, AnswersAsTheIndexFileOnFaultyIndexes) {
    // Hand-made indexes, some with a fault after sound records: the load
    // fails as a reading of the index fails, and the handle goes on as one
    // that was never loaded.
    ScratchDir dir;
    const std::string data = dir.file("F.DAT"), index = dir.file("F.NDX");
    write_file(data, ":a\none\n:b\n:B\ntwo\n:a\nthree\n");
    const std::string sound = "\x02" + record_bytes(2, 0, "a") + record_bytes(2, 7, "b") +
                              record_bytes(2, 7, "B") + record_bytes(2, 15, "a");
    struct Case {
        std::string bytes;
        int load;
    };
    const std::vector<Case> cases = {
        {sound, TARVEK_OK},
        {"\x02", TARVEK_OK},                                   // no record
        {sound + record_bytes(2, 3, "b"), TARVEK_OK},          // unconfirmed
        {sound + record_bytes(2, 900, "c"), TARVEK_OK},        // past the end
        {sound + record_bytes(2, 1, "a  b"), TARVEK_E_FORMAT}, // bad key
        {sound + std::string("\x01\x00"
                             "cut",
                             5),
         TARVEK_E_FORMAT},                                   // cut short
        {"\x07" + record_bytes(2, 0, "a"), TARVEK_E_FORMAT}, // width
        {sound + record_bytes(2, 3, "") + record_bytes(2, 0, "a"), TARVEK_E_FORMAT},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        write_file(index, cases[c].bytes);
        for (unsigned flags : {0u, TARVEK_CHECK_OFFSETS}) {
            int expected = cases[c].load;
            if (c == 3 && flags == TARVEK_CHECK_OFFSETS)
                expected = TARVEK_E_FORMAT;
            EXPECT_EQ(compare_handles(data, index, flags, static_cast<unsigned>(c), 200), expected)
                << "case " << c << " flags " << flags;
        }
    }
}

TEST(LoadedHandle, LoadsOnlyAnOpenIndex) {
    ScratchDir dir;
    tarvek_index* h = nullptr;
    EXPECT_EQ(tarvek_load(nullptr), TARVEK_E_ARGUMENT);
    const std::string missing = dir.file("NONE.NDX");
    EXPECT_EQ(
        tarvek_open(&h, dir.file("NONE.DAT").c_str(), missing.c_str(), 0, TARVEK_DATA_OPTIONAL),
        TARVEK_E_OPEN);
    // As tarvek_next, the error that kept the index from being opened.
    EXPECT_EQ(tarvek_load(h), TARVEK_E_OPEN);
    const std::string message = tarvek_message(h);
    EXPECT_EQ(message.rfind(missing + ": ", 0), 0u) << message;
    tarvek_record r;
    EXPECT_EQ(tarvek_next(h, &r), TARVEK_E_OPEN);
    EXPECT_EQ(tarvek_message(h), message);
    tarvek_close(h);
}

TEST(LoadedHandle, AnswersLargeIndexesFilledInManyBuckets) {
    // Enough records for the table to be filled a bucket of slots at a
    // time, with keys repeated often, differing in case, and distinct.
    ScratchDir dir;
    std::string data;
    for (int i = 0; i < 60000; ++i)
        data += ":k" + std::to_string(i % 20000) + "\n:" + (i % 2 == 1 ? "same" : "SAME") + "\n:u" +
                std::to_string(i) + "\nline " + std::to_string(i) + "\n";
    const std::string d = dir.file("L.DAT"), n = dir.file("L.NDX");
    write_file(d, data);
    ASSERT_EQ(tarvek_build(d.c_str(), n.c_str(), 0, nullptr, nullptr, nullptr, nullptr), TARVEK_OK);
    EXPECT_EQ(compare_handles(d, n, 0, 7, 400), TARVEK_OK);
    // Every key of the index is found, first of its records, after a load.
    tarvek_index* h = nullptr;
    ASSERT_EQ(tarvek_open(&h, d.c_str(), n.c_str(), 0, 0), TARVEK_OK);
    ASSERT_EQ(tarvek_load(h), TARVEK_OK);
    for (int i = 0; i < 60000; i += 7) {
        const std::string key = "u" + std::to_string(i);
        tarvek_record r;
        ASSERT_EQ(tarvek_find(h, key.data(), key.size(), 0, &r), TARVEK_OK) << key;
        EXPECT_EQ(r.number, 3 * i + 3);
        EXPECT_EQ(tarvek_find_next(h, &r), TARVEK_NOT_FOUND);
    }
    tarvek_record r;
    int same = 0;
    for (int s = tarvek_find(h, "Same", 4, TARVEK_MATCH_IGNORE_CASE, &r); s == TARVEK_OK;
         s = tarvek_find_next(h, &r))
        ++same;
    EXPECT_EQ(same, 60000);
    tarvek_close(h);
}

TEST(LoadedHandle, GivesEveryRecordOfALargeIndexAsTheIndexFile) {
    // An index of some megabytes, whose table is held in memory of its own:
    // entries of one key line and of many (runs of one offset longer than
    // the steps between kept previous offsets), and a key of many records
    // in both cases. Every record, and every find of a key of many records,
    // is what the index file gives; cut short, it fails as the file does.
    ScratchDir dir;
    std::string data;
    for (int i = 0; i < 200000; ++i) {
        const int keys = i % 1500 == 7 ? 65 + i % 131 : 1 + i % 3;
        for (int k = 0; k < keys; ++k)
            data += ":k" + std::to_string(i) + "-" + std::to_string(k) + "\n";
        if (i % 10 == 3)
            data += i % 20 == 3 ? ":Dup\n" : ":dUP\n";
        data += "line " + std::to_string(i) + "\n";
    }
    const std::string d = dir.file("M.DAT"), n = dir.file("M.NDX");
    write_file(d, data);
    ASSERT_EQ(tarvek_build(d.c_str(), n.c_str(), 0, nullptr, nullptr, nullptr, nullptr), TARVEK_OK);
    tarvek_index* loaded = nullptr;
    tarvek_index* plain = nullptr;
    ASSERT_EQ(tarvek_open(&loaded, d.c_str(), n.c_str(), 0, 0), TARVEK_OK);
    ASSERT_EQ(tarvek_open(&plain, d.c_str(), n.c_str(), 0, 0), TARVEK_OK);
    ASSERT_EQ(tarvek_load(loaded), TARVEK_OK);
    tarvek_record a;
    tarvek_record b;
    long long records = 0;
    for (;;) {
        const int s = tarvek_next(loaded, &a);
        ASSERT_EQ(s, tarvek_next(plain, &b)) << "record " << records;
        if (s != TARVEK_OK)
            break;
        ASSERT_EQ(text_of(a), text_of(b));
        ++records;
    }
    EXPECT_GT(records, 400000);
    for (const char* key : {"dup", "DUP", "k7-70", "k1507-0", "nokey"}) {
        for (unsigned match : {0u, unsigned{TARVEK_MATCH_IGNORE_CASE}}) {
            int s = tarvek_find(loaded, key, std::strlen(key), match, &a);
            int t = tarvek_find(plain, key, std::strlen(key), match, &b);
            for (long long found = 0;; ++found) {
                ASSERT_EQ(s, t) << key << " " << match << " after " << found;
                if (s != TARVEK_OK)
                    break;
                ASSERT_EQ(text_of(a), text_of(b));
                s = tarvek_find_next(loaded, &a);
                t = tarvek_find_next(plain, &b);
            }
        }
    }
    tarvek_close(loaded);
    tarvek_close(plain);
    // Cut short inside a record far into the file: two bytes after an LF,
    // which no record ends at.
    const std::string index = read_file(n);
    write_file(n, index.substr(0, index.find('\n', 2 * index.size() / 3) + 2));
    EXPECT_EQ(compare_handles(d, n, 0, 11, 100), TARVEK_E_FORMAT);
}

// Keys of 40 bytes alike in their first, middle and last 8 bytes, which
// differ in bytes 8 to 15 or 24 to 31, some only in case there.
std::string alike_key(int i) {
    std::string key = "alikekey-" + std::string(31, 'x');
    key[10] = static_cast<char>('a' + i % 7);
    key[26] = static_cast<char>((i % 3 == 0 ? 'A' : 'a') + i % 5);
    return key;
}

TEST(LoadedHandle, AnswersAsTheIndexFileWhereKeysHashAlike) {
    // Records whose keys hash alike share a chain: a lookup compares every
    // key of it, and gives the records of its own key alone, in index order.
    ScratchDir dir;
    std::string data;
    for (int i = 0; i < 300; ++i)
        data += ":" + alike_key(i * 7 % 40) + "\n" + (i % 4 == 0 ? ":" + alike_key(i) + "\n" : "") +
                "line " + std::to_string(i) + "\n";
    const std::string d = dir.file("H.DAT"), n = dir.file("H.NDX");
    write_file(d, data);
    ASSERT_EQ(tarvek_build(d.c_str(), n.c_str(), 0, nullptr, nullptr, nullptr, nullptr), TARVEK_OK);
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) {
        keys.push_back(alike_key(i));
        std::string upper = alike_key(i);
        upper[26] = static_cast<char>(upper[26] & ~0x20);
        keys.push_back(upper);
    }
    keys.push_back(alike_key(0).substr(0, 12));
    EXPECT_EQ(compare_handles(d, n, 0, 21, 600, keys), TARVEK_OK);
    tarvek_index* loaded = nullptr;
    ASSERT_EQ(tarvek_open(&loaded, d.c_str(), n.c_str(), 0, 0), TARVEK_OK);
    ASSERT_EQ(tarvek_load(loaded), TARVEK_OK);
    for (const std::string& key : keys) {
        tarvek_record r;
        long long last = 0;
        for (int s = tarvek_find(loaded, key.data(), key.size(), 0, &r); s == TARVEK_OK;
             s = tarvek_find_next(loaded, &r)) {
            EXPECT_EQ(std::string(r.key, r.key_length), key);
            EXPECT_GT(r.number, last);
            last = r.number;
        }
    }
    tarvek_close(loaded);
}

// A built index of some steps of records, a key for each record.
struct StepFiles {
    ScratchDir dir;
    std::string data = dir.file("C.DAT"), index = dir.file("C.NDX");
    StepFiles() {
        std::string text;
        for (int i = 0; i < 500; ++i)
            text += ":key" + std::to_string(i) + "\n" + (i % 9 == 0 ? ":Same\n" : "") + "line " +
                    std::to_string(i) + "\n";
        write_file(data, text);
        EXPECT_EQ(tarvek_build(data.c_str(), index.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
                  TARVEK_OK);
    }
};

std::string listing_of(tarvek_index* h, int& status) {
    std::string text;
    status = tarvek_list(h, collect_text, &text);
    return text + "[" + tarvek_message(h) + "]";
}

// What a handle lists, then finds for each of `keys`, with the entries.
struct Answers {
    std::string listing;
    std::vector<std::string> found;
};

Answers answers_of(tarvek_index* h, const std::vector<std::string>& keys) {
    Answers answers;
    int status = 0;
    answers.listing = listing_of(h, status) + std::to_string(status);
    for (const std::string& key : keys) {
        tarvek_record r;
        std::string found;
        for (int s = tarvek_find(h, key.data(), key.size(), 0, &r); s == TARVEK_OK;
             s = tarvek_find_next(h, &r)) {
            found += std::string(r.key, r.key_length) + "@" + std::to_string(r.data_offset) + " ";
            std::string entry;
            EXPECT_EQ(tarvek_entry(h, &r, 0, collect_text, &entry), TARVEK_OK);
            found += entry;
        }
        answers.found.push_back(found + tarvek_message(h));
    }
    return answers;
}

bool operator==(const Answers& a, const Answers& b) {
    return a.listing == b.listing && a.found == b.found;
}

TEST(LoadedHandle, AnswersFromWhatItLoadedWhenTheIndexChangesAfter) {
    // A loaded handle holds the index's records: an index cut short (inside
    // a key, inside an offset, at the end of a record) or changed (a key, its
    // case, its line feed) after the load changes none of its answers.
    StepFiles files;
    const std::string whole = read_file(files.index);
    const std::vector<std::string> keys = {"key7",   "key250", "key321", "key322",
                                           "key400", "key499", "Same"};
    tarvek_index* before = nullptr;
    ASSERT_EQ(tarvek_open(&before, files.data.c_str(), files.index.c_str(), 0, 0), TARVEK_OK);
    const Answers expected = answers_of(before, keys);
    tarvek_close(before);
    ASSERT_NE(expected.found[5].find("key499@"), std::string::npos);
    std::vector<std::string> changed = {
        whole.substr(0, whole.find("key321\n") + 2),
        whole.substr(0, whole.find("key322\n") - 1),
        whole.substr(0, whole.find("key400\n") + 7),
    };
    for (const char* to : {"kez250\n", "KEY250\n", "key25\n0"}) {
        std::string text = whole;
        text.replace(text.find("key250\n"), 7, to);
        changed.push_back(text);
    }
    for (const std::string& index : changed) {
        SCOPED_TRACE(index.size());
        tarvek_index* loaded = nullptr;
        ASSERT_EQ(tarvek_open(&loaded, files.data.c_str(), files.index.c_str(), 0, 0), TARVEK_OK);
        ASSERT_EQ(tarvek_load(loaded), TARVEK_OK);
        write_file(files.index, index);
        EXPECT_TRUE(answers_of(loaded, keys) == expected);
        tarvek_close(loaded);
        write_file(files.index, whole);
    }
}

} // namespace
