// tarvek-look -e and -g over generated indexes, held to the plain models of
// match_models.h: every key of the index compared by the definition, the
// entries of those that match expected in index order. And the line on a
// miss that names the near keys, which only a terminal gets.
#include "match_models.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace match_model;

namespace {

Result tarvek(const ScratchDir& dir, const std::vector<std::string>& args) {
    return run_program(TARVEK_PATH, dir, args);
}

Result look(const ScratchDir& dir, const std::vector<std::string>& args) {
    return run_program(TARVEK_LOOK_PATH, dir, args);
}

// The line size of the generated indexes: the longest key fits.
constexpr int line_size = 32767;
const std::string size_arg = std::to_string(line_size);

struct Record {
    std::string key;
    std::string entry; // the text a lookup prints for it
};

// A data file of keys of every kind, one-byte keys, two-word keys, keys
// that differ in case, a repeated key, keys holding wildcard characters and
// the longest key, each with its own data line; `records` in index order.
struct Generated {
    std::string data;
    std::vector<Record> records;
};

Generated generate(unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::string> keys = {
        "a",     "b",     "Z",     "ab",   "ba",          "apple",       "Apple",        "APPLE",
        "maple", "ample", "apply", "pear", "peer",        "stone fruit", "stone fruits", "stone",
        "fruit", "a*b",   "q?",    "[x]",  "back\\slash", "apple"};
    const std::string letters = "abcelmprstu";
    for (int i = 0; i < 120; ++i) {
        std::string key;
        for (std::size_t n = 1 + random() % 7; n > 0; --n)
            key += letters[random() % letters.size()];
        if (random() % 4 == 0) {
            key += ' ';
            for (std::size_t n = 1 + random() % 5; n > 0; --n)
                key += letters[random() % letters.size()];
        }
        keys.push_back(key);
    }
    // Keys past the 64 bytes that near keys compare at once.
    keys.push_back(std::string(200, 'm'));
    keys.push_back(std::string(100, 'm') + "n" + std::string(99, 'm'));
    // The longest keys that a key line of the line size holds with its line end.
    keys.push_back(std::string(line_size - 2, 'k'));
    keys.push_back(std::string(line_size - 3, 'k') + "j");
    Generated g;
    g.data = "a preface line\n";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string line = "entry " + std::to_string(i) + " of " + keys[i].substr(0, 20);
        g.data += ":" + keys[i] + "\n" + line + "\n";
        g.records.push_back({keys[i], line + "\n"});
    }
    return g;
}

// Whether two outputs are the same; where not, the first lines that differ,
// cut short (the longest keys are 32765 bytes).
::testing::AssertionResult same_output(const std::string& out, const std::string& expected) {
    if (out == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < out.size() && at < expected.size() && out[at] == expected[at])
        ++at;
    at = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
    auto line = [&](const std::string& s) {
        std::string l = s.substr(at, s.find('\n', at) - at);
        return l.size() > 60 ? l.substr(0, 60) + "..." : l;
    };
    return ::testing::AssertionFailure()
           << out.size() << " bytes against " << expected.size() << " expected; from byte " << at
           << ": \"" << line(out) << "\" against \"" << line(expected) << "\"";
}

// What a lookup prints for the records that `matches` takes, in index order.
template <typename Matches>
std::string expected_output(const Generated& g, bool key_lines, Matches matches) {
    std::string out;
    for (const Record& r : g.records)
        if (matches(r.key))
            out += (key_lines ? ":" + r.key + "\n" : std::string()) + r.entry;
    return out;
}

struct LookMatchTest : ::testing::Test {
    ScratchDir dir;
    Generated g = generate(5);
    void SetUp() override {
        write_file(dir.file("GEN.DAT"), g.data);
        ASSERT_EQ(tarvek(dir, {"GEN", "GEN", size_arg}).status, 0);
    }
    Result run(std::vector<std::string> args) {
        args.insert(args.begin(), {"-s", size_arg});
        return look(dir, args);
    }
};

// A query a few random edits from a key of the index.
std::string edited(std::mt19937& random, std::string key) {
    for (unsigned e = 1 + random() % 3; e > 0; --e) {
        std::size_t at = random() % key.size();
        switch (random() % 4) {
        case 0:
            key.insert(at, 1, "aelmx"[random() % 5]);
            break;
        case 1:
            if (key.size() > 1)
                key.erase(at, 1);
            break;
        case 2:
            key[at] = "aelmX"[random() % 5];
            break;
        default:
            if (at + 1 < key.size())
                std::swap(key[at], key[at + 1]);
        }
    }
    return key;
}

TEST_F(LookMatchTest, NearKeysAreThoseTheModelFinds) {
    std::mt19937 random(3);
    std::vector<std::string> queries = {"aple",
                                        "a",
                                        "c",
                                        "bb",
                                        "stone fruitz",
                                        "stonefruit",
                                        "APLE",
                                        "zzzzzzzz",
                                        "pera",
                                        "a*",
                                        std::string(199, 'm') + "n",
                                        std::string(201, 'm')};
    // Not the longest keys: the model's table of a query and a key of 32765
    // bytes each is too large to make, and the unit tests hold them to known
    // distances.
    for (int i = 0; i < 16; ++i)
        queries.push_back(edited(random, g.records[random() % 144].key));
    std::size_t found = 0;
    for (const std::string& query : queries) {
        for (int edits = 1; edits <= 3; ++edits) {
            const bool fold_case = (edits + query.size()) % 2 == 0;
            const bool key_lines = edits != 2;
            SCOPED_TRACE(query.substr(0, 20) + ", -e " + std::to_string(edits) +
                         (fold_case ? " -i" : "") + (key_lines ? " -k" : ""));
            std::vector<std::string> args = {"-e", std::to_string(edits)};
            if (fold_case)
                args.push_back("-i");
            if (key_lines)
                args.push_back("-k");
            args.insert(args.end(), {"GEN", query});
            const std::string expected = expected_output(g, key_lines, [&](const std::string& key) {
                return model_distance(query, key, fold_case) <= unsigned(edits);
            });
            Result r = run(args);
            EXPECT_EQ(r.status, expected.empty() ? 1 : 0);
            EXPECT_TRUE(same_output(r.out, expected));
            EXPECT_EQ(r.err, "");
            found += expected.empty() ? 0 : 1;
        }
    }
    EXPECT_GT(found, 30u) << "most queries should find keys";
}

TEST_F(LookMatchTest, PatternsMatchWhatTheModelMatches) {
    const std::vector<std::string> patterns = {
        "apple",  "a*",       "*e",    "*pl*",      "?",        "??",    "[ab]",         "[!ab]",
        "[a-c]*", "[!a-m]*",  "* *",   "stone *",   "* fruit*", "*e f*", "a\\*b",        "a*b",
        "q\\?",   "\\[x]",    "[[]x]", "back\\\\*", "*[]]",     "k*",    "*kj",          "a?p*e",
        "[]ab]*", "*[!a-z]*", "*p?e",  "APP*",      "a[p-q]*",  "m*e",   "stone?fruit*",
    };
    std::size_t found = 0;
    for (const std::string& pattern : patterns) {
        for (int variant = 0; variant < 3; ++variant) {
            const bool fold_case = variant == 1;
            const bool key_lines = variant != 2;
            SCOPED_TRACE(pattern + (fold_case ? " -i" : "") + (key_lines ? " -k" : ""));
            std::vector<std::string> args = {"-g"};
            if (fold_case)
                args.push_back("-i");
            if (key_lines)
                args.push_back("-k");
            args.insert(args.end(), {"GEN", pattern});
            const std::string expected = expected_output(g, key_lines, [&](const std::string& key) {
                return model_glob(pattern, 0, key, 0, fold_case);
            });
            Result r = run(args);
            EXPECT_EQ(r.status, expected.empty() ? 1 : 0);
            EXPECT_TRUE(same_output(r.out, expected));
            EXPECT_EQ(r.err, "");
            found += expected.empty() ? 0 : 1;
        }
    }
    EXPECT_GT(found, 60u);
}

// -f takes every key of the key file the same way, each answered in the
// order of the file under its key lines; a query that finds nothing is named.
TEST_F(LookMatchTest, AKeyFileOfNearKeysOrPatterns) {
    write_file(dir.file("NEAR"), "aple\nzzzzzz\nab\n");
    std::string expected;
    for (const char* query : {"aple", "zzzzzz", "ab"})
        expected += expected_output(g, true, [&](const std::string& key) {
            return model_distance(query, key, false) <= 1;
        });
    Result near = run({"-e", "1", "-f", "NEAR", "GEN"});
    EXPECT_EQ(near.status, 1);
    EXPECT_TRUE(same_output(near.out, expected));
    EXPECT_EQ(near.err, "tarvek-look: \"zzzzzz\": not found\n");

    write_file(dir.file("GLOBS"), "A*\na b c\n*fruit*\n");
    expected.clear();
    for (const char* pattern : {"A*", "*fruit*"})
        expected += expected_output(
            g, true, [&](const std::string& key) { return model_glob(pattern, 0, key, 0, true); });
    Result glob = run({"-g", "-i", "-f", "GLOBS", "GEN"});
    EXPECT_EQ(glob.status, 1);
    EXPECT_TRUE(same_output(glob.out, expected));
    EXPECT_EQ(glob.err, "tarvek-look: no key can match \"a b c\": it holds a third word; keys "
                        "hold at most two (\"a b\")\n");
}

// Near keys of a key file whose queries have lengths far apart, from one
// byte to past the 64 that the block scan tells: the scan offers the keys
// of every query's lengths, whatever the query's place in the file.
TEST_F(LookMatchTest, AKeyFileOfNearKeysOfEveryLength) {
    const std::vector<std::string> queries = {
        "stone fruit", "b",   "aple", std::string(100, 'm') + "x" + std::string(98, 'm'),
        "Stnoe",       "pear"};
    std::string file;
    for (const std::string& query : queries)
        file += query + "\n";
    write_file(dir.file("NEAR"), file);
    for (unsigned edits = 1; edits <= 3; ++edits)
        for (bool fold_case : {false, true}) {
            SCOPED_TRACE(std::to_string(edits) + (fold_case ? " -i" : ""));
            std::string expected;
            for (const std::string& query : queries)
                expected += expected_output(g, true, [&](const std::string& key) {
                    return model_distance(query, key, fold_case) <= edits;
                });
            std::vector<std::string> args = {"-e", std::to_string(edits), "-f", "NEAR"};
            if (fold_case)
                args.push_back("-i");
            args.push_back("GEN");
            Result r = run(args);
            EXPECT_TRUE(same_output(r.out, expected));
            EXPECT_EQ(r.status, r.err.empty() ? 0 : 1) << r.err;
        }
}

TEST_F(LookMatchTest, APatternNoKeyCanMatchIsAnsweredWithTheReason) {
    struct Case {
        const char* pattern;
        const char* reason;
    };
    const Case cases[] = {
        {"a b c", "it holds a third word; keys hold at most two (\"a b\")"},
        {"a* b* c", "it holds a third word; keys hold at most two (\"a* b*\")"},
        {"a  b", "it holds two spaces in a row"},
        {" a*", "it begins with a space"},
        {"*a ", "it ends with a space"},
        {"ab\\", "it ends with a \\ that takes no byte"},
        {"", "it is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        Result r = run({"-g", "GEN", c.pattern});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("tarvek-look: no key can match \"") + c.pattern +
                             "\": " + c.reason + "\n");
    }
}

TEST(LookMatchCli, WrongCallsSayWhatIsWrong) {
    ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        const char* what;
    };
    const Case cases[] = {
        {{"-e", "1", "-g", "GEN", "a"}, "-e and -g cannot be given together"},
        {{"-p", "-e", "2", "GEN", "a"}, "-p and -e cannot be given together"},
        {{"-g", "-p", "GEN", "a"}, "-p and -g cannot be given together"},
        {{"-e", "0", "GEN", "a"}, "invalid number of edits \"0\": give 1, 2 or 3"},
        {{"-e", "4", "GEN", "a"}, "invalid number of edits \"4\": give 1, 2 or 3"},
        {{"-e", "1x", "GEN", "a"}, "invalid number of edits \"1x\": give 1, 2 or 3"},
        {{"-e"}, "option -e needs a value"},
        {{"-e", "1", "-l", "GEN"}, "-e has no use with -l"},
        {{"-g", "-c", "GEN"}, "-g has no use with -c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = look(dir, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
                  std::string("tarvek-look: ") + c.what + "\n");
    }
}

// A record that the data file no longer holds is refused before anything of
// its entry is printed, near keys and patterns alike; the entries of the
// records before it come out as they would today.
TEST_F(LookMatchTest, StaleRecordsAreRefused) {
    std::string renamed = g.data;
    renamed.replace(renamed.find("\n:maple\n"), 8, "\n:mable\n");
    write_file(dir.file("GEN.DAT"), renamed);
    const std::string warning = "tarvek-look: warning: GEN.DAT is newer than GEN.NDX: keys "
                                "added since the index was built may be missing\n";
    set_modified_time(dir.file("GEN.DAT"), modified_time(dir.file("GEN.NDX")) + 10);
    const std::string stale = "does not match GEN.DAT: the index is stale";
    struct Case {
        std::vector<std::string> args;
        std::string out; // before the stale record
    };
    const Case cases[] = {
        {{"-e", "1", "GEN", "mapel"}, ""},
        {{"-g", "GEN", "m*"}, ""},
        {{"-g", "GEN", "[m]aple"}, ""},
        // The records before it in index order.
        {{"-e", "1", "GEN", "aple"}, g.records[5].entry},
        {{"-g", "-k", "GEN", "*ple"},
         ":apple\n" + g.records[5].entry + ":Apple\n" + g.records[6].entry},
    };
    for (const Case& c : cases) {
        const std::vector<std::string>& args = c.args;
        SCOPED_TRACE(args[0] + " " + args.back());
        Result r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(same_output(r.out, c.out));
        EXPECT_EQ(r.err.substr(0, warning.size()), warning);
        EXPECT_NE(r.err.find("(\"maple\" at "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(stale), std::string::npos) << r.err;
    }
}

// An index of many reads of the index reader's buffer, where the keys that a
// pattern after a star finds lie far apart, at the ends of reads and across
// them: the search passes over the keys before the next place of the
// pattern's pair of bytes, and must find it again in every read.
TEST(LookMatchCli, PatternsFindRareKeysInALargeIndex) {
    ScratchDir dir;
    std::mt19937 random(23);
    std::string data;
    std::vector<std::string> keys;
    for (int i = 0; i < 120000; ++i) {
        std::string key = "k" + std::to_string(random() % 100000000);
        if (random() % 3000 == 0)
            key.insert(1 + random() % (key.size() - 1), random() % 2 == 0 ? "QZ" : "qz");
        if (random() % 5000 == 0)
            key += "Q"; // half a pair at a key's end, its other half the next record's
        keys.push_back(key);
        data += ":" + key + "\nZ" + std::to_string(i) + "\n";
    }
    write_file(dir.file("BIG.DAT"), data);
    ASSERT_EQ(tarvek(dir, {"BIG"}).status, 0);
    for (const char* pattern : {"*QZ*", "*qz*", "k*QZ*", "*Q", "*Z*"}) {
        for (bool fold_case : {false, true}) {
            SCOPED_TRACE(std::string(pattern) + (fold_case ? " -i" : ""));
            std::string expected;
            for (std::size_t i = 0; i < keys.size(); ++i)
                if (model_glob(pattern, 0, keys[i], 0, fold_case))
                    expected += ":" + keys[i] + "\nZ" + std::to_string(i) + "\n";
            std::vector<std::string> args = {"-g", "-k"};
            if (fold_case)
                args.push_back("-i");
            args.insert(args.end(), {"BIG", pattern});
            Result r = look(dir, args);
            EXPECT_EQ(r.status, expected.empty() ? 1 : 0);
            EXPECT_TRUE(same_output(r.out, expected));
            EXPECT_EQ(r.err, "");
        }
    }
}

// Runs tarvek-look in `dir` with its standard error on a pseudo-terminal,
// its standard output into a file.
Result look_at_terminal(const ScratchDir& dir, const std::vector<std::string>& args) {
    Result result{-1, "", ""};
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return result;
    const std::string slave_name = ptsname(master);
    int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0)
        return result;
    std::vector<std::string> words = {TARVEK_LOOK_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string out_name = dir.file(".out");
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || chdir(dir.path.c_str()) != 0 || dup2(out, 1) < 0 || dup2(slave, 2) < 0)
            _exit(127);
        close(master);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(slave); // the terminal ends once the child's end closes
    char buffer[4096];
    for (;;) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0)
            result.err.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    close(master);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    // The terminal writes each line end as CR LF.
    result.err.erase(std::remove(result.err.begin(), result.err.end(), '\r'), result.err.end());
    result.out = read_file(out_name);
    return result;
}

TEST_F(LookMatchTest, AMissAtATerminalNamesTheNearKeys) {
    if (testing_windows_build() || testing_under_emulator())
        GTEST_SKIP() << "the terminal is this system's";
    const std::vector<std::vector<std::string>> calls = {
        {"GEN", "aple"},          {"GEN", "stone fruitx"},
        {"-i", "GEN", "PEAX"},    {"GEN", "bb"},
        {"GEN", "zzzzzzzz"},      {"-p", "GEN", "zzzzzzzz"},
        {"-e", "1", "GEN", "zz"}, {"-g", "GEN", "zz"},
        {"GEN", "apple"},
    };
    std::size_t hints = 0;
    for (const std::vector<std::string>& call : calls) {
        const std::string& query = call.back();
        SCOPED_TRACE(query);
        const bool fold_case = call[0] == "-i";
        const bool exact = call.size() == 2 || fold_case;
        const bool found = std::any_of(g.records.begin(), g.records.end(), [&](const Record& r) {
            return model_distance(query, r.key, fold_case) == 0;
        });
        // Up to five keys, one edit away first, then two, each in index
        // order and each key once.
        std::vector<std::string> near;
        for (unsigned edits = 1; edits <= 2; ++edits)
            for (const Record& r : g.records)
                if (near.size() < 5 && model_distance(query, r.key, fold_case) == edits &&
                    std::find(near.begin(), near.end(), r.key) == near.end())
                    near.push_back(r.key);
        std::string hint;
        if (exact && !found && !near.empty()) {
            hint = "tarvek-look: \"" + query + "\": not found; near it: ";
            for (std::size_t k = 0; k < near.size(); ++k)
                hint += (k > 0 ? ", \"" : "\"") + near[k] + "\"";
            hint += "\n";
            ++hints;
        }
        std::vector<std::string> args = {"-s", size_arg};
        args.insert(args.end(), call.begin(), call.end());
        Result r = look_at_terminal(dir, args);
        if (exact) {
            EXPECT_EQ(r.status, found ? 0 : 1);
        }
        EXPECT_EQ(r.err, hint);
        // Where standard error is not a terminal, nothing is added.
        Result plain = run(call);
        EXPECT_EQ(plain.status, r.status);
        EXPECT_EQ(plain.err, "");
        EXPECT_TRUE(same_output(plain.out, r.out));
    }
    EXPECT_GE(hints, 4u);
}

// The line as a person sees it, on a small index.
TEST(LookMatchCli, TheHintOfAMisspeltKey) {
    if (testing_windows_build() || testing_under_emulator())
        GTEST_SKIP() << "the terminal is this system's";
    ScratchDir dir;
    write_file(dir.file("BOOK.DAT"), ":apple\nAn apple.\n:maple\nA maple.\n:pear\nA pear.\n");
    ASSERT_EQ(tarvek(dir, {"BOOK"}).status, 0);
    Result r = look_at_terminal(dir, {"BOOK", "aple"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarvek-look: \"aple\": not found; near it: \"apple\", \"maple\"\n");
    EXPECT_EQ(look_at_terminal(dir, {"BOOK", "plum"}).err, "") << "nothing near";
}

} // namespace
