// Confirming records against their data file and reading entries back, and
// matching keys against queries one at a time and many in one pass.
#include "index/index_format.h"
#include "index/index_pass.h"
#include "look/data_entry.h"
#include "look/key_match.h"
#include "look/key_set.h"
#include "look/large_pages.h"
#include "look/lookup.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace tarvek::detail;

namespace {

struct Built {
    std::string key;
    long long offset;
    long long previous; // the last earlier offset that differs, 0 for none
};

// The records that a build of `data` with `line_size` writes.
std::vector<Built> build(const std::string& data, std::size_t line_size) {
    std::FILE* file = std::tmpfile();
    std::fwrite(data.data(), 1, data.size(), file);
    std::rewind(file);
    std::string index;
    DataReader reader;
    IndexWriter writer;
    PassCounts counts;
    EXPECT_EQ(index_data_stream(file, static_cast<std::int64_t>(data.size()), line_size,
                                default_block_size, append_to_string, &index, reader, writer,
                                counts),
              PassStatus::done);
    EXPECT_TRUE(finish_writer(writer));
    close_reader(reader);
    close_writer(writer);
    std::fclose(file);

    std::vector<Built> records;
    auto width = static_cast<std::size_t>(static_cast<unsigned char>(index[0]));
    long long last = 0, previous = 0;
    for (std::size_t at = 1; at < index.size();) {
        long long offset = decode_offset(reinterpret_cast<const unsigned char*>(&index[at]),
                                         static_cast<int>(width));
        std::size_t end = index.find('\n', at + width);
        if (offset != last) {
            previous = last;
            last = offset;
        }
        records.push_back({index.substr(at + width, end - at - width), offset, previous});
        at = end + 1;
    }
    return records;
}

// The reads of `data` by the rules, one character at a time: each piece's
// offset, characters and whether it ends its line.
struct Read {
    std::size_t offset;
    std::string text;
    bool line_end;
};

std::vector<Read> reads_of(const std::string& data, std::size_t line_size) {
    std::vector<Read> reads;
    std::size_t n = data.size();
    if (n > 0 && data[n - 1] == 0x1A)
        --n;
    for (std::size_t pos = 0; pos < n;) {
        Read read{pos, "", false};
        while (read.text.size() + 1 <= line_size && pos < n) {
            if (data[pos] == '\n' || (data[pos] == '\r' && pos + 1 < n && data[pos + 1] == '\n')) {
                // The line end counts as one of the characters of a read.
                pos += data[pos] == '\r' ? 2 : 1;
                read.line_end = true;
                break;
            }
            read.text += data[pos++];
        }
        reads.push_back(read);
    }
    return reads;
}

bool visible(char c) {
    return c >= 0x21 && c <= 0x7E;
}

// The entry at `offset` as the rules give it.
std::string entry_at(const std::string& data, std::size_t line_size, std::size_t offset) {
    std::string text;
    bool started = false;
    for (const Read& read : reads_of(data, line_size)) {
        if (read.offset < offset)
            continue;
        started = true;
        bool colon = !read.text.empty() && read.text[0] == ':';
        if (colon && read.text.size() > 1 && visible(read.text[1]))
            break;
        if (colon)
            continue;
        text += read.text + (read.line_end ? "\n" : "");
    }
    if (started && (text.empty() || text.back() != '\n'))
        text += '\n';
    return text;
}

struct DataFixture {
    std::FILE* file;
    EntryReader entries;
    DataFixture(const std::string& data, std::size_t line_size, std::size_t block_size) {
        file = std::tmpfile();
        std::fwrite(data.data(), 1, data.size(), file);
        std::fflush(file);
        EXPECT_TRUE(open_entry_reader(entries, file, static_cast<std::int64_t>(data.size()),
                                      line_size, block_size));
    }
    ~DataFixture() {
        close_entry_reader(entries);
        std::fclose(file);
    }
    DataFixture(const DataFixture&) = delete;
    DataFixture& operator=(const DataFixture&) = delete;

    EntryStatus read(const std::string& key, long long offset, long long previous, std::string& out,
                     bool key_line = false) {
        out.clear();
        RecordSpot spot{key.data(), key.size(), offset, previous};
        return read_entry(entries, spot, key_line, append_to_string, &out);
    }
};

// Data files with the cases that matter to reading an entry back.
std::vector<std::string> data_files() {
    // DOS lines, an ignored line inside an entry, two keys of one entry, a
    // duplicate key, control and high bytes, a key without data, Ctrl-Z.
    const std::string book =
        "preface\r\n:apple\r\n:pome fruit  remark\r\nAn apple.\r\n\r\nRound.\r\n: ignored\r\n"
        ":pear\r\n: ignored\r\nA pear, described at some length.\r\n:apple\r\nAgain.\r\n"
        ":cherry\r\n\x01x\xE9\r\n:medlar\r\n\x1A";
    std::vector<std::string> files = {
        book,
        // A key line longer than a read: its rest is the data line of its key.
        ":" + std::string(40, 'k') + "\n:next\nnext data\n",
        // No line end at the end; a key followed by an empty line; "::x".
        "::x\n\n:y\nlast line",
        // A piece of a long data line that begins like a key line ends the entry.
        ":long\n" + std::string(7, 'a') + ":b" + std::string(10, 'c') + "\n:z\nz\n",
        // CR that are not line ends, LF alone, and a CR LF split across a read.
        ":cr\na\rb\r\r\nc\n:q\n1234567\r\n",
    };
    // Bytes drawn from what matters, in a fixed sequence.
    const char alphabet[] = {':', ':', 'a', 'b', ' ', '\r', '\n', '\n', 'x', ':', '\x1A', '\t'};
    unsigned state = 12345;
    for (int f = 0; f < 6; ++f) {
        std::string data;
        for (int i = 0; i < 160; ++i) {
            state = state * 1103515245u + 12345u;
            data += alphabet[(state >> 16) % sizeof alphabet];
        }
        files.push_back(data);
    }
    return files;
}

const std::size_t line_sizes[] = {1, 2, 3, 8, 255};

TEST(ReadEntry, ConfirmsEveryRecordOfABuildAndReadsItsEntry) {
    for (const std::string& data : data_files()) {
        for (std::size_t line_size : line_sizes) {
            for (std::size_t block_size :
                 {std::size_t{1}, std::size_t{3}, std::size_t{64}, entry_block_size}) {
                DataFixture f(data, line_size, block_size);
                for (const Built& r : build(data, line_size)) {
                    SCOPED_TRACE(testing::Message()
                                 << "line size " << line_size << ", block " << block_size << ", \""
                                 << r.key << "\" at " << r.offset << " in \"" << data << "\"");
                    std::string out;
                    ASSERT_EQ(f.read(r.key, r.offset, r.previous, out), EntryStatus::done);
                    EXPECT_EQ(out, entry_at(data, line_size, static_cast<std::size_t>(r.offset)));
                    ASSERT_EQ(f.read(r.key, r.offset, r.previous, out, true), EntryStatus::done);
                    EXPECT_EQ(out,
                              ":" + r.key + "\n" +
                                  entry_at(data, line_size, static_cast<std::size_t>(r.offset)));
                }
            }
        }
    }
}

// Whatever the record says, it is confirmed only where a build writes it,
// and a record not confirmed hands out nothing.
TEST(ReadEntry, ConfirmsNothingThatABuildWouldNotWrite) {
    for (const std::string& data : data_files()) {
        for (std::size_t line_size : line_sizes) {
            std::vector<Built> built = build(data, line_size);
            std::set<std::pair<std::string, long long>> written;
            std::set<std::string> keys = {"absent", "APPLE", "pome"};
            for (const Built& r : built) {
                written.insert({r.key, r.offset});
                keys.insert(r.key);
            }
            for (std::size_t block_size : {std::size_t{1}, entry_block_size}) {
                DataFixture f(data, line_size, block_size);
                auto size = static_cast<long long>(data.size());
                for (long long offset = 0; offset <= size + 1; ++offset) {
                    for (const std::string& key : keys) {
                        for (long long previous :
                             {0LL, offset / 2, offset - 1, offset, offset + 3}) {
                            std::string out;
                            EntryStatus status = f.read(key, offset, previous, out);
                            if (status == EntryStatus::done) {
                                EXPECT_EQ(written.count({key, offset}), 1u)
                                    << "\"" << key << "\" at " << offset << ", previous "
                                    << previous << ", line size " << line_size;
                            } else {
                                EXPECT_EQ(status, EntryStatus::stale);
                                EXPECT_EQ(out, "");
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(ReadEntry, FindsTheLineStartFarBeforeThePreviousOffset) {
    // With reads of 300, the rest of the long key line is the data line at
    // 304; the record after it has 304 as its previous offset, deep inside
    // a line that begins at 4.
    const std::string data = "pre\n:" + std::string(999, 'k') + "\n:next\nnext data\n";
    std::vector<Built> built = build(data, 300);
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[0].offset, 304);
    DataFixture f(data, 300, 16);
    std::string out;
    EXPECT_EQ(f.read("next", built[1].offset, 304, out), EntryStatus::done);
    EXPECT_EQ(out, "next data\n");
}

// A file larger than the first read of an entry, with lines before key
// lines of about the length that read takes back, key lines longer than a
// read whose rest is the next entry's line (so that a confirmation begins
// within a line whose start lies just within that length, at its first
// byte, or just before it), entries longer than the first read and than
// the reader's buffer, CR LF, and a Ctrl-Z at the end: every record is
// confirmed and read as the rules give it, and records beside them are not.
TEST(ReadEntry, ConfirmsEveryRecordOfALargeFileFromAnyPlace) {
    std::string data;
    unsigned state = 2024;
    auto next = [&](unsigned below) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % below;
    };
    for (int entry = 0; entry < 90; ++entry) {
        const unsigned kind = next(6);
        std::size_t lines = kind == 0 ? 40 + next(80) : 1 + next(4);
        if (kind == 1)
            data += std::string(first_read_back - 2 + next(5), 'r') + "\n"; // a remark line
        data += ":key" + std::to_string(next(40));
        if (kind == 4)
            data += std::string(first_read_back + next(600), 'k');
        data += next(3) == 0 ? "\r\n" : "\n";
        if (next(4) == 0)
            data += ":key" + std::to_string(next(40)) + "\n";
        for (std::size_t l = 0; l < lines; ++l) {
            std::size_t length = kind == 2 ? first_read_back - 3 + next(7) : next(300);
            if (kind == 3 && l == 0)
                length = first_read_size + entry_block_size + next(100);
            data += std::string(length, static_cast<char>('a' + next(26)));
            data += next(5) == 0 ? "\r\n" : "\n";
        }
    }
    data += "last\x1A";
    ASSERT_GT(data.size(), 8 * first_read_size);
    const std::size_t sizes[] = {8, 255, first_read_back - 1, first_read_back, first_read_back + 1};
    for (std::size_t line_size : sizes) {
        std::vector<Built> built = build(data, line_size);
        ASSERT_GT(built.size(), 90u);
        std::vector<std::string> entries;
        entries.reserve(built.size());
        for (const Built& r : built)
            entries.push_back(entry_at(data, line_size, static_cast<std::size_t>(r.offset)));
        for (std::size_t block_size : {std::size_t{64}, entry_block_size}) {
            DataFixture f(data, line_size, block_size);
            for (std::size_t i = 0; i < built.size(); ++i) {
                const Built& r = built[i];
                SCOPED_TRACE(testing::Message()
                             << "line size " << line_size << ", block " << block_size << ", \""
                             << r.key << "\" at " << r.offset << ", previous " << r.previous);
                std::string out;
                ASSERT_EQ(f.read(r.key, r.offset, r.previous, out), EntryStatus::done);
                EXPECT_EQ(out, entries[i]);
                EXPECT_EQ(f.read(r.key + "x", r.offset, r.previous, out), EntryStatus::stale);
                EXPECT_EQ(f.read(r.key, r.offset + 1, r.previous, out), EntryStatus::stale);
                EXPECT_EQ(out, "");
            }
        }
    }
}

// A data file cut short since it was opened: the records past its end now
// are stale, with nothing handed out, and those before it still hold.
TEST(ReadEntry, AFileCutShortSinceItWasOpenedIsReadAsItIsNow) {
#ifdef _WIN32
    GTEST_SKIP() << "an open file is not cut short here";
#else
    std::string data;
    for (int i = 0; i < 400; ++i)
        data += ":k" + std::to_string(i) + "\nentry " + std::to_string(i) + "\n";
    std::vector<Built> built = build(data, 255);
    ASSERT_EQ(built.size(), 400u);
    DataFixture f(data, 255, entry_block_size);
    const auto cut = static_cast<long long>(data.size() / 2);
    ASSERT_EQ(ftruncate(fileno(f.file), static_cast<off_t>(cut)), 0);
    for (const Built& r : built) {
        SCOPED_TRACE(testing::Message() << "\"" << r.key << "\" at " << r.offset);
        std::string out;
        EntryStatus status = f.read(r.key, r.offset, r.previous, out);
        if (r.offset >= cut) {
            EXPECT_EQ(status, EntryStatus::stale);
            EXPECT_EQ(out, "");
        } else if (r.offset + 20 < cut) {
            EXPECT_EQ(status, EntryStatus::done);
            EXPECT_EQ(out, entry_at(data, 255, static_cast<std::size_t>(r.offset)));
        }
    }
#endif
}

TEST(ReadEntry, EntriesAsTheBuildReadThem) {
    struct Case {
        const char* name;
        std::string data;
        std::size_t line_size;
        std::string key;
        std::string entry;
    };
    const std::vector<Case> cases = {
        {"line ends as LF", ":k\r\none\r\ntwo\n:j\r\nx", 255, "k", "one\ntwo\n"},
        {"ignored lines left out", ":k\na\n: remark\n:\nb\n", 255, "k", "a\nb\n"},
        {"a line end added to the last line", ":k\nlast", 255, "k", "last\n"},
        {"Ctrl-Z at the end is not data", ":k\nlast\x1A", 255, "k", "last\n"},
        {"Ctrl-Z elsewhere is", ":k\na\x1A\nb", 255, "k", "a\x1A\nb\n"},
        {"pieces of a long line joined", ":k\nabcdefghij\n", 4, "k", "abcdefghij\n"},
        {"a piece that is a key line ends it", ":k\nabcd:efg\n", 4, "k", "abcd\n"},
        {"a piece that is ignored is left out", ":k\nabcd: fgh\n", 4, "k", "abcdh\n"},
        {"a lone CR is data", ":k\na\rb\n", 255, "k", "a\rb\n"},
        {"an empty line is data", ":k\n\n\nx\n", 255, "k", "\n\nx\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Built> built = build(c.data, c.line_size);
        ASSERT_FALSE(built.empty());
        ASSERT_EQ(built[0].key, c.key);
        DataFixture f(c.data, c.line_size, entry_block_size);
        std::string out;
        EXPECT_EQ(f.read(c.key, built[0].offset, built[0].previous, out), EntryStatus::done);
        EXPECT_EQ(out, c.entry);
    }
}

TEST(ReadEntry, RecordsThatDoNotHoldAreStale) {
    // Offsets: ":a\n" 0, "one\n" 3, ":b\n" 7, "two\n" 10, ":c d\n" 14, "long line\n" 19.
    const std::string data = ":a\none\n:b\ntwo\n:c d\nlong line\n";
    struct Case {
        const char* name;
        std::string key;
        long long offset, previous;
        std::size_t line_size = 255;
    };
    const std::vector<Case> cases = {
        {"offset inside a line", "b", 11, 3},
        {"offset at a key line", "b", 7, 3},
        {"key of another entry", "a", 10, 3},
        {"key only in another case", "B", 10, 3},
        {"key that begins the real one", "c", 19, 10},
        {"offset past the data", "b", 29, 10},
        {"offset far past the data", "b", 1LL << 40, 10},
        {"offset 0", "a", 0, 0},
        {"offset before the previous", "b", 10, 19},
        {"read with another line size", "c d", 19, 10, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataFixture f(data, c.line_size, entry_block_size);
        std::string out = "untouched";
        EXPECT_EQ(f.read(c.key, c.offset, c.previous, out, true), EntryStatus::stale);
        EXPECT_EQ(out, "");
    }
    DataFixture f(data, 255, entry_block_size);
    std::string out;
    EXPECT_EQ(f.read("c d", 19, 10, out), EntryStatus::done) << "the sound record beside them";
}

TEST(ReadEntry, ConfirmsWithoutASink) {
    const std::string data = ":a\none\n:b\ntwo\n";
    DataFixture f(data, 255, entry_block_size);
    RecordSpot sound{"b", 1, 10, 3};
    RecordSpot stale{"b", 1, 11, 3};
    EXPECT_EQ(read_entry(f.entries, sound, true, nullptr, nullptr), EntryStatus::done);
    EXPECT_EQ(read_entry(f.entries, stale, true, nullptr, nullptr), EntryStatus::stale);
}

TEST(ReadEntry, ASinkThatRefusesStopsTheEntry) {
    const std::string data = ":a\none\ntwo\nthree\n";
    DataFixture f(data, 255, entry_block_size);
    int calls = 0;
    auto refuse_second = [](void* context, const char*, std::size_t) {
        return ++*static_cast<int*>(context) < 2;
    };
    RecordSpot spot{"a", 1, 3, 0};
    EXPECT_EQ(read_entry(f.entries, spot, false, refuse_second, &calls), EntryStatus::sink_refused);
    EXPECT_EQ(calls, 2) << "nothing more after the refusal";
}

#ifdef __GLIBC__
// A stream that may be sought in, holding `bytes`, whose reads fail with
// ENXIO from byte `fail_at` on, and whose seeks fail with EIO once
// `seeks_left` have been made.
struct SeekableFailing {
    std::string bytes;
    std::size_t fail_at;
    std::size_t at = 0;
    std::size_t seeks_left = SIZE_MAX;
};

ssize_t read_seekable(void* cookie, char* buffer, std::size_t size) {
    auto& s = *static_cast<SeekableFailing*>(cookie);
    if (s.at + size > s.fail_at && s.at < s.bytes.size()) {
        errno = ENXIO;
        return -1;
    }
    std::size_t count = s.at < s.bytes.size() ? std::min(size, s.bytes.size() - s.at) : 0;
    s.bytes.copy(buffer, count, s.at);
    s.at += count;
    return static_cast<ssize_t>(count);
}

int seek_seekable(void* cookie, off64_t* offset, int whence) {
    auto& s = *static_cast<SeekableFailing*>(cookie);
    if (s.seeks_left == 0) {
        errno = EIO;
        return -1;
    }
    --s.seeks_left;
    off64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<off64_t>(s.at)
                                        : static_cast<off64_t>(s.bytes.size());
    if (base + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    s.at = static_cast<std::size_t>(base + *offset);
    *offset = static_cast<off64_t>(s.at);
    return 0;
}

int close_seekable(void* cookie) {
    delete static_cast<SeekableFailing*>(cookie);
    return 0;
}
#endif

// A read that fails while a record is confirmed, or while its entry is read,
// keeps the system's own reason, through to the lookup's message.
TEST(ReadEntry, AFailedReadKeepsItsReason) {
#ifndef __GLIBC__
    GTEST_SKIP() << "needs fopencookie to make a stream whose reads fail";
#else
    // Offsets: ":a\n" 0, "one\n" 3, ":b\n" 7, then a long entry from 10.
    const std::string data = ":a\none\n:b\n" + std::string(40000, 'x') + "\n";
    struct Case {
        const char* name;
        std::size_t fail_at;
    };
    const Case cases[] = {
        {"before the previous offset", 0},
        {"within the entry", 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cookie_io_functions_t io{read_seekable, nullptr, seek_seekable, close_seekable};
        std::FILE* file = fopencookie(new SeekableFailing{data, c.fail_at}, "r", io);
        ASSERT_NE(file, nullptr);
        Lookup lookup;
        lookup.data_name = "D.DAT";
        ASSERT_TRUE(open_entry_reader(lookup.entries, file, static_cast<std::int64_t>(data.size()),
                                      255, 4096));
        IndexRecord record;
        record.number = 2;
        record.key = "b";
        record.key_length = 1;
        record.data_offset = 10;
        record.previous_offset = 3;
        std::string out;
        LookError error;
        EXPECT_FALSE(write_entry(lookup, record, false, append_to_string, &out, error));
        EXPECT_EQ(error.failure, LookFailure::cannot_read_data);
        EXPECT_EQ(error.system_error, ENXIO);
        EXPECT_EQ(error.message, std::string("D.DAT: ") + std::strerror(ENXIO));
        close_entry_reader(lookup.entries);
        std::fclose(file);
    }
#endif
}

// The line that holds a record's previous offset may begin far back, with
// no LF for many reads before it: it is found by reading back to it once,
// a read of the buffer at a time, never by a search that loses its way. A
// stream that allows a few seeks more than the stretch needs tells a search
// that does not end.
TEST(ReadEntry, FindsALineStartFarBackWithinBoundedReads) {
#ifndef __GLIBC__
    GTEST_SKIP() << "needs fopencookie to make a stream that counts its seeks";
#else
    struct Case {
        const char* name;
        std::string built; // the data file the index was built from
        std::string now;   // the data file when read
        std::size_t line_size;
        EntryStatus status;
        std::string entry;
    };
    std::string filler;
    for (int i = 0; i < 2000; ++i)
        filler += "filler line\n";
    std::string long_lines;
    for (int i = 0; i < 40; ++i)
        long_lines += ":a" + std::string(253, 'x') + std::string(255, 'y');
    std::string stale = filler + ":a\nA\n:b\nB\n";
    std::string stale_now = stale;
    std::replace(stale_now.begin(), stale_now.end(), '\n', '\r');
    std::string pieces;
    for (int i = 0; i < 100; ++i)
        pieces += ":aXX";
    const std::vector<Case> cases = {
        {"keys and data in reads of 2, one line", pieces + ":bYY\n", pieces + ":bYY\n", 2,
         EntryStatus::done, "YY\n"},
        {"long lines of a key and its data, one line", long_lines + "\n:b\nB\n",
         long_lines + "\n:b\nB\n", 255, EntryStatus::done, "B\n"},
        {"LF turned into CR since the build", stale, stale_now, 255, EntryStatus::stale, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Built> built = build(c.built, c.line_size);
        ASSERT_FALSE(built.empty());
        const Built& last = built.back();
        ASSERT_EQ(last.key, "b");
        // Reads of line size and one more byte: the stretch takes many, and
        // a sweep may read it back twice, once more after a jump.
        const std::size_t capacity = c.line_size + 1;
        const std::size_t seeks = 2 * (c.now.size() / capacity) + 8;
        cookie_io_functions_t io{read_seekable, nullptr, seek_seekable, close_seekable};
        auto* stream = new SeekableFailing{c.now, SIZE_MAX};
        std::FILE* file = fopencookie(stream, "r", io);
        ASSERT_NE(file, nullptr);
        EntryReader entries;
        ASSERT_TRUE(open_entry_reader(entries, file, static_cast<std::int64_t>(c.now.size()),
                                      c.line_size, 1));
        RecordSpot spot{"b", 1, last.offset, last.previous, 0};
        stream->seeks_left = seeks;
        std::string out;
        EXPECT_EQ(read_entry(entries, spot, false, append_to_string, &out), c.status);
        EXPECT_EQ(out, c.entry);

        stream->seeks_left = seeks;
        std::vector<SweptSpot> swept(1);
        swept[0].spot = spot;
        std::string text;
        EXPECT_EQ(sweep_spots(entries, swept.data(), swept.size(), text), SweepStatus::done);
        if (swept[0].decided) {
            EXPECT_EQ(swept[0].status, c.status);
            if (c.status == EntryStatus::done) {
                EXPECT_EQ(text.substr(swept[0].text_start, swept[0].text_length), c.entry);
            }
        }
        close_entry_reader(entries);
        std::fclose(file);
    }
#endif
}

// The records of a group are confirmed from one reading of its key lines:
// confirming all of a group twice as large reads about twice as many bytes,
// not four times.
TEST(ReadEntry, ConfirmsAGroupInReadsThatGrowWithItsSize) {
#ifndef __GLIBC__
    GTEST_SKIP() << "needs fopencookie to make a stream that counts what it reads";
#else
    struct CountedStream {
        std::string bytes;
        std::size_t at = 0;
        std::size_t read = 0;
    };
    auto read_counted = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
        auto& s = *static_cast<CountedStream*>(cookie);
        std::size_t count = s.at < s.bytes.size() ? std::min(size, s.bytes.size() - s.at) : 0;
        s.bytes.copy(buffer, count, s.at);
        s.at += count;
        s.read += count;
        return static_cast<ssize_t>(count);
    };
    // NOLINTNEXTLINE(readability-non-const-parameter): the stream's seek is given so
    auto seek_counted = [](void* cookie, off64_t* offset, int whence) {
        auto& s = *static_cast<CountedStream*>(cookie);
        if (whence != SEEK_SET)
            return -1;
        s.at = static_cast<std::size_t>(*offset);
        return 0;
    };
    auto close_counted = [](void* cookie) {
        delete static_cast<CountedStream*>(cookie);
        return 0;
    };
    // Every record of a group of n, the keys repeated and distinct, confirmed
    // and its entry read; the bytes the stream handed out.
    auto bytes_read = [&](std::size_t n, bool distinct) {
        std::string data = "pre\n";
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < n; ++i) {
            keys.push_back(distinct ? "k" + std::to_string(i) : "k");
            data += ":" + keys.back() + "\n";
        }
        const auto offset = static_cast<long long>(data.size());
        data += "data\n:next\nnext\n";
        cookie_io_functions_t io{read_counted, nullptr, seek_counted, close_counted};
        auto* stream = new CountedStream{data};
        std::FILE* file = fopencookie(stream, "r", io);
        std::setvbuf(file, nullptr, _IONBF, 0); // the reader's own reads, each counted
        EntryReader entries;
        EXPECT_TRUE(
            open_entry_reader(entries, file, static_cast<std::int64_t>(data.size()), 255, 64));
        for (std::size_t i = 0; i < n; ++i) {
            RecordSpot spot{keys[i].data(),           keys[i].size(), offset, 0,
                            distinct ? 0 : n - 1 - i, i + 1 < n};
            std::string out;
            EXPECT_EQ(read_entry(entries, spot, false, append_to_string, &out), EntryStatus::done);
            EXPECT_EQ(out, "data\n");
        }
        std::size_t read = stream->read;
        close_entry_reader(entries);
        std::fclose(file);
        return static_cast<double>(read);
    };
    for (bool distinct : {false, true}) {
        double small = bytes_read(1000, distinct), large = bytes_read(2000, distinct);
        EXPECT_LT(large, 2.5 * small) << (distinct ? "distinct keys" : "one key") << ": " << small
                                      << " bytes for 1000 records, " << large << " for 2000";
    }
#endif
}

// ---- many records confirmed in one sweep of the data file ----

// A swept entry as write_entry hands it out: under its key line, or without
// it, an entry of no text as one LF.
std::string served(const SweptSpot& s, const std::string& text, bool key_line) {
    std::string body = text.substr(s.text_start, s.text_length);
    if (key_line)
        return ":" + std::string(s.spot.key, s.spot.key_length) + "\n" + body;
    return body.empty() ? "\n" : body;
}

struct SweepCount {
    std::size_t decided = 0;
    std::size_t undecided = 0;
    std::size_t done = 0;
};

// Sweeps `spots` and compares what the sweep told of each with read_entry
// of it alone, with and without its key line.
SweepCount compare_sweep(const std::string& data, std::size_t line_size, std::size_t block_size,
                         const std::vector<RecordSpot>& spots,
                         std::size_t jump_size = sweep_jump_size) {
    DataFixture f(data, line_size, block_size);
    std::vector<SweptSpot> swept(spots.size());
    for (std::size_t i = 0; i < spots.size(); ++i)
        swept[i].spot = spots[i];
    std::stable_sort(swept.begin(), swept.end(), [](const SweptSpot& a, const SweptSpot& b) {
        return a.spot.data_offset < b.spot.data_offset;
    });
    std::string text;
    EXPECT_EQ(sweep_spots(f.entries, swept.data(), swept.size(), text, jump_size),
              SweepStatus::done);
    SweepCount count;
    for (const SweptSpot& s : swept) {
        if (!s.decided) {
            ++count.undecided;
            continue;
        }
        ++count.decided;
        std::string key(s.spot.key, s.spot.key_length);
        SCOPED_TRACE(testing::Message()
                     << "\"" << key << "\" at " << s.spot.data_offset << ", previous "
                     << s.spot.previous_offset << ", " << s.spot.later_of_key
                     << " later, line size " << line_size << ", block " << block_size);
        for (bool key_line : {false, true}) {
            std::string alone;
            EntryStatus status = read_entry(f.entries, s.spot, key_line, append_to_string, &alone);
            EXPECT_EQ(s.status, status);
            if (status == EntryStatus::done && s.status == EntryStatus::done) {
                EXPECT_EQ(served(s, text, key_line), alone);
            }
        }
        count.done += s.status == EntryStatus::done ? 1 : 0;
    }
    return count;
}

// The records of a build as spots, each with the later records of its key
// at its offset; `keys` holds their keys.
std::vector<RecordSpot> spots_of(const std::vector<Built>& built) {
    std::vector<RecordSpot> spots;
    for (std::size_t i = 0; i < built.size(); ++i) {
        std::size_t later = 0;
        for (std::size_t j = i + 1; j < built.size() && built[j].offset == built[i].offset; ++j)
            later += built[j].key == built[i].key ? 1 : 0;
        spots.push_back(
            {built[i].key.data(), built[i].key.size(), built[i].offset, built[i].previous, later});
    }
    return spots;
}

TEST(SweepSpots, ConfirmsEveryRecordOfABuildAsReadEntryDoes) {
    for (const std::string& data : data_files()) {
        for (std::size_t line_size : line_sizes) {
            std::vector<Built> built = build(data, line_size);
            for (std::size_t block_size : {std::size_t{1}, std::size_t{3}, default_block_size}) {
                for (std::size_t jump_size : {std::size_t{0}, std::size_t{5}, sweep_jump_size}) {
                    SweepCount count =
                        compare_sweep(data, line_size, block_size, spots_of(built), jump_size);
                    EXPECT_EQ(count.undecided, 0u) << "a sound index is told whole";
                    EXPECT_EQ(count.done, built.size());
                }
            }
        }
    }
}

TEST(SweepSpots, TellsStaleAndSoundRecordsAsReadEntryDoes) {
    // Offsets: ":a\n" 0, "one\n" 3, ":b\n" 7, ":b\n" 10, ": x\n" 13, "two\n" 17,
    // ":c d\n" 21, "long line\n" 26, ":e\n" 36, "\n" 39.
    const std::string data = ":a\none\n:b\n:b\n: x\ntwo\n:c d\nlong line\n:e\n\n";
    struct Case {
        const char* name;
        std::vector<RecordSpot> spots;
        EntryStatus alone; // of the first spot, read alone
        std::size_t line_size = 255;
        std::size_t undecided = 0; // left to read_entry
    };
    const std::vector<Case> cases = {
        {"sound", {{"b", 1, 17, 3, 1}, {"b", 1, 17, 3, 0}}, EntryStatus::done},
        {"a key once too often", {{"b", 1, 17, 3, 2}}, EntryStatus::stale},
        {"previous offset at the second key line", {{"b", 1, 17, 10, 1}}, EntryStatus::stale},
        {"previous offset at the second key line, once", {{"b", 1, 17, 10, 0}}, EntryStatus::done},
        // Past the data line before it: read_entry finds the line start.
        {"previous offset inside the first key line",
         {{"b", 1, 17, 8, 1}},
         EntryStatus::done,
         255,
         1},
        {"previous offset at the ignored line", {{"b", 1, 17, 13, 0}}, EntryStatus::stale},
        {"previous offset after the offset", {{"b", 1, 17, 26, 0}}, EntryStatus::stale},
        {"previous offset equal to the offset", {{"b", 1, 17, 17, 0}}, EntryStatus::stale},
        {"previous offset far back", {{"b", 1, 17, 0, 1}}, EntryStatus::done},
        {"offset inside a line", {{"c d", 3, 27, 17, 0}}, EntryStatus::stale},
        {"offset at a key line", {{"b", 1, 10, 3, 0}}, EntryStatus::stale},
        {"offset at an ignored line", {{"b", 1, 13, 3, 0}}, EntryStatus::stale},
        {"key of another entry", {{"a", 1, 17, 3, 0}}, EntryStatus::stale},
        {"key that begins the real one", {{"c", 1, 26, 17, 0}}, EntryStatus::stale},
        {"offset past the data", {{"e", 1, 40, 26, 0}}, EntryStatus::stale},
        {"offset negative", {{"a", 1, -1, 0, 0}}, EntryStatus::stale},
        {"the first entry", {{"a", 1, 3, 0, 0}}, EntryStatus::done},
        {"an entry of one empty line", {{"e", 1, 39, 26, 0}}, EntryStatus::done},
        {"a record between two sound ones",
         {{"c d", 3, 26, 17, 0}, {"a", 1, 3, 0, 0}, {"b", 1, 26, 17, 0}, {"e", 1, 39, 26, 0}},
         EntryStatus::done},
        {"records of one offset, one stale",
         {{"b", 1, 17, 3, 1}, {"a", 1, 17, 3, 0}},
         EntryStatus::done},
        {"read with another line size", {{"c d", 3, 26, 17, 0}}, EntryStatus::stale, 3},
        // A key passed over before the first record's previous offset is
        // one the second needs.
        {"a record whose keys another passed over",
         {{"b", 1, 13, 12, 0}, {"b", 1, 17, 3, 1}},
         EntryStatus::stale,
         255,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            DataFixture f(data, c.line_size, entry_block_size);
            EXPECT_EQ(read_entry(f.entries, c.spots[0], false, nullptr, nullptr), c.alone);
        }
        for (std::size_t block_size : {std::size_t{1}, default_block_size}) {
            SweepCount count = compare_sweep(data, c.line_size, block_size, c.spots);
            EXPECT_EQ(count.undecided, c.undecided);
        }
    }
}

TEST(SweepSpots, JumpsOverLongStretchesAndTellsTheSame) {
    // Entries far apart: most of the data lies between the records swept.
    std::string data;
    for (int i = 0; i < 4000; ++i)
        data += ":k" + std::to_string(i) + "\n" +
                std::string(i % 7 == 0 ? 2000 : 90, static_cast<char>('a' + i % 26)) + "\n";
    std::vector<Built> built = build(data, 255);
    ASSERT_GT(data.size(), 64 * sweep_jump_size);
    std::vector<RecordSpot> all = spots_of(built), some;
    for (std::size_t i = 0; i < all.size(); i += i < 2000 ? 997 : 3)
        some.push_back(all[i]);
    for (std::size_t block_size : {std::size_t{512}, default_block_size}) {
        for (std::size_t jump_size : {std::size_t{0}, sweep_jump_size, 8 * sweep_jump_size,
                                      std::size_t{2048}, std::size_t{16384}}) {
            SweepCount count = compare_sweep(data, 255, block_size, some, jump_size);
            EXPECT_EQ(count.undecided, 0u);
            EXPECT_EQ(count.done, some.size());
        }
    }
    // The same records against the data edited after the build.
    std::string edited = data;
    edited.insert(data.size() / 2, ":k1\nmoved\n");
    edited.erase(data.size() / 5, 40);
    for (std::size_t jump_size : {std::size_t{0}, sweep_jump_size}) {
        SweepCount count = compare_sweep(edited, 255, default_block_size, some, jump_size);
        EXPECT_LT(count.done, some.size());
    }
}

// Records of a build swept over the data edited since, and records made
// up: what the sweep tells, it tells as read_entry does.
TEST(SweepSpots, AgreesWithReadEntryOverEditedData) {
    unsigned state = 2024;
    auto next = [&](unsigned below) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % below;
    };
    const char alphabet[] = {':', 'a', 'b', ' ', '\r', '\n', '\n', 'x', '\x1A'};
    std::size_t decided = 0, undecided = 0;
    for (const std::string& data : data_files()) {
        for (std::size_t line_size : line_sizes) {
            std::vector<Built> built = build(data, line_size);
            for (int round = 0; round < 12; ++round) {
                // A few bytes replaced, inserted or removed.
                std::string edited = data;
                for (unsigned e = next(4); e-- > 0 && !edited.empty();) {
                    std::size_t at = next(static_cast<unsigned>(edited.size()));
                    char c = alphabet[next(sizeof alphabet)];
                    switch (next(3)) {
                    case 0:
                        edited[at] = c;
                        break;
                    case 1:
                        edited.insert(at, 1, c);
                        break;
                    default:
                        edited.erase(at, 1 + next(3));
                    }
                }
                std::vector<RecordSpot> spots = spots_of(built);
                // Made-up records: keys of the build at offsets and previous
                // offsets near the real ones.
                for (int r = 0; r < 20 && !built.empty(); ++r) {
                    const Built& b = built[next(static_cast<unsigned>(built.size()))];
                    long long offset = static_cast<long long>(
                                  next(static_cast<unsigned>(edited.size() + 2))),
                              previous = next(2) == 0 ? b.previous
                                                      : static_cast<long long>(next(
                                                            static_cast<unsigned>(offset + 3)));
                    spots.push_back({b.key.data(), b.key.size(), next(2) == 0 ? b.offset : offset,
                                     previous, next(3)});
                }
                SCOPED_TRACE(testing::Message() << "\"" << edited << "\" line size " << line_size);
                for (std::size_t jump_size : {std::size_t{0}, std::size_t{7}, sweep_jump_size}) {
                    SweepCount count =
                        compare_sweep(edited, line_size, 3 + jump_size % 64, spots, jump_size);
                    decided += count.decided;
                    undecided += count.undecided;
                }
            }
        }
    }
    // Stale records are often left to read_entry; the comparison still
    // covers many that the sweep tells.
    EXPECT_GT(decided, 5000u) << undecided << " left to read_entry";
}

TEST(SweepSpots, AFailedReadVoidsTheSweep) {
#ifndef __GLIBC__
    GTEST_SKIP() << "needs fopencookie to make a stream whose reads fail";
#else
    const std::string data = ":a\none\n:b\n" + std::string(40000, 'x') + "\n:c\nthree\n";
    cookie_io_functions_t io{read_seekable, nullptr, seek_seekable, close_seekable};
    std::FILE* file = fopencookie(new SeekableFailing{data, 20000}, "r", io);
    ASSERT_NE(file, nullptr);
    EntryReader entries;
    ASSERT_TRUE(
        open_entry_reader(entries, file, static_cast<std::int64_t>(data.size()), 255, 4096));
    std::vector<SweptSpot> spots(3);
    spots[0].spot = {"a", 1, 3, 0, 0};
    spots[1].spot = {"b", 1, 10, 3, 0};
    spots[2].spot = {"c", 1, 40014, 10, 0};
    std::string text;
    EXPECT_EQ(sweep_spots(entries, spots.data(), spots.size(), text), SweepStatus::read_error);
    EXPECT_EQ(entries.system_error, ENXIO);
    close_entry_reader(entries);
    std::fclose(file);
#endif
}

TEST(CheckQuery, RefusesWhatNoKeyCanMatch) {
    struct Case {
        std::string query;
        QueryFault exact, prefix;
        std::size_t position;
        std::string text; // for the exact query
    };
    const std::string longest(max_key_length, 'k');
    const std::vector<Case> cases = {
        {"apple", QueryFault::none, QueryFault::none, 0, ""},
        {"pome fruit", QueryFault::none, QueryFault::none, 0, ""},
        {":x", QueryFault::none, QueryFault::none, 0, ""},
        {longest, QueryFault::none, QueryFault::none, 0, ""},
        {longest + "k", QueryFault::too_long, QueryFault::too_long, max_key_length,
         "it is longer than 32766 bytes"},
        {"", QueryFault::empty, QueryFault::none, 0, "it is empty"},
        {"pome ", QueryFault::trailing_space, QueryFault::none, 4, "it ends with a space"},
        {" pome", QueryFault::leading_space, QueryFault::leading_space, 0,
         "it begins with a space"},
        {"pome  fruit", QueryFault::double_space, QueryFault::double_space, 5,
         "it holds two spaces in a row"},
        {"a b c", QueryFault::third_word, QueryFault::third_word, 3,
         "it holds a third word; keys hold at most two (\"a b\")"},
        {"a b ", QueryFault::third_word, QueryFault::third_word, 3,
         "it holds a third word; keys hold at most two (\"a b\")"},
        // Two long words are quoted by their first 60 bytes and their length.
        {std::string(58, 'a') + " b c", QueryFault::third_word, QueryFault::third_word, 60,
         "it holds a third word; keys hold at most two (\"" + std::string(58, 'a') + " b\")"},
        {std::string(60, 'a') + " b c", QueryFault::third_word, QueryFault::third_word, 62,
         "it holds a third word; keys hold at most two (\"" + std::string(60, 'a') +
             "...\", 62 bytes)"},
        {"plankalk\xC3\xBCl", QueryFault::bad_byte, QueryFault::bad_byte, 8,
         "byte 0xC3 is not a visible character"},
        {"apple\r", QueryFault::bad_byte, QueryFault::bad_byte, 5,
         "byte 0x0D is not a visible character"},
        {"a\tb", QueryFault::bad_byte, QueryFault::bad_byte, 1,
         "byte 0x09 is not a visible character"},
        {std::string("a\0b", 3), QueryFault::bad_byte, QueryFault::bad_byte, 1,
         "byte 0x00 is not a visible character"},
        {"del\x7F", QueryFault::bad_byte, QueryFault::bad_byte, 3,
         "byte 0x7F is not a visible character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.substr(0, 20));
        QueryCheck exact = check_query(c.query.data(), c.query.size(), MatchRule{});
        QueryCheck folded = check_query(c.query.data(), c.query.size(), MatchRule{true, false});
        QueryCheck prefix = check_query(c.query.data(), c.query.size(), MatchRule{true, true});
        EXPECT_EQ(exact.fault, c.exact);
        EXPECT_EQ(folded.fault, c.exact);
        EXPECT_EQ(prefix.fault, c.prefix);
        if (c.exact != QueryFault::none) {
            EXPECT_EQ(exact.position, c.position);
            EXPECT_EQ(query_fault_text(exact, c.query.c_str()), c.text);
        }
    }
}

TEST(KeyMatches, ExactlyCaseFoldedAndByPrefix) {
    struct Case {
        const char* query;
        const char* key;
        bool exact, folded, prefix, folded_prefix;
    };
    const Case cases[] = {
        {"apple", "apple", true, true, true, true},
        {"Apple", "apple", false, true, false, true},
        {"app", "apple", false, false, true, true},
        {"APP", "apple", false, false, false, true},
        {"apples", "apple", false, false, false, false},
        {"pome ", "pome fruit", false, false, true, true},
        {"", "anything", false, false, true, true},
        {"[", "{", false, false, false, false}, // folding is for letters only
        {"@", "`", false, false, false, false},
    };
    for (const Case& c : cases) {
        std::string q = c.query, k = c.key;
        auto match = [&](bool fold, bool prefix) {
            return key_matches(MatchRule{fold, prefix}, q.data(), q.size(), k.data(), k.size());
        };
        EXPECT_EQ(match(false, false), c.exact) << q << " / " << k;
        EXPECT_EQ(match(true, false), c.folded) << q << " / " << k;
        EXPECT_EQ(match(false, true), c.prefix) << q << " / " << k;
        EXPECT_EQ(match(true, true), c.folded_prefix) << q << " / " << k;
    }
}

// The set finds for every key exactly the groups whose queries match it one
// by one.
TEST(KeySet, FindsWhatMatchingEachQueryFinds) {
    std::vector<std::string> keys = {"a",    "A",    "ab",         "aB",         "abc", "b",
                                     "pome", "Pome", "pome fruit", "POME FRUIT", "~",   ":x",
                                     "zz",   "a b",  "xyzzy",      "Zebra"};
    for (int i = 0; i < 300; ++i)
        keys.push_back("k" + std::to_string(i * 7919 % 1000));
    std::vector<std::string> query_texts = {"a",    "A",  "ab", "AB",  "pome", "pome ", "POME F",
                                            "pome", "zz", "k1", "k12", "k123", "K99",   "",
                                            "nope", "~",  ":",  "a b", "A B",  "k7"};
    for (int i = 0; i < 200; ++i)
        query_texts.push_back("k" + std::to_string(i * 31 % 1000));
    for (bool fold : {false, true}) {
        for (bool prefix : {false, true}) {
            SCOPED_TRACE(testing::Message() << "fold " << fold << ", prefix " << prefix);
            MatchRule rule{fold, prefix};
            std::vector<std::string_view> queries;
            for (const std::string& q : query_texts)
                if (check_query(q.data(), q.size(), rule).fault == QueryFault::none)
                    queries.push_back(q);
            KeySet set;
            std::vector<std::uint32_t> group_of;
            build_key_set(set, queries, rule, group_of);
            for (std::size_t a = 0; a < queries.size(); ++a)
                for (std::size_t b = 0; b < queries.size(); ++b) {
                    bool same =
                        queries[a].size() == queries[b].size() &&
                        key_matches(MatchRule{fold, false}, queries[a].data(), queries[a].size(),
                                    queries[b].data(), queries[b].size());
                    EXPECT_EQ(group_of[a] == group_of[b], same)
                        << "\"" << queries[a] << "\" and \"" << queries[b] << "\"";
                }
            for (const std::string& key : keys) {
                std::set<std::uint32_t> found, expected;
                std::vector<std::uint32_t> order;
                match_key(set, key.data(), key.size(), [&](std::uint32_t g) {
                    found.insert(g);
                    order.push_back(g);
                });
                for (std::size_t q = 0; q < queries.size(); ++q)
                    if (key_matches(rule, queries[q].data(), queries[q].size(), key.data(),
                                    key.size()))
                        expected.insert(group_of[q]);
                EXPECT_EQ(found, expected) << key;
                EXPECT_EQ(order.size(), found.size()) << "a group once per key: " << key;
            }
        }
    }
}

// Keys as real data holds them begin alike far past their first eight
// bytes: the set, read from a buffer whose bytes after each key may be read
// as the index scan reads it, finds each query among thousands of keys that
// share its length and its beginning, and nothing else.
TEST(KeySet, TellsKeysThatBeginAlikeByAllTheirBytes) {
    const std::vector<std::string> stems = {"kochea", "kochea momoutebrus", "Thaidacou-chitagal",
                                            "zoulevachitagalutrplywpegraby22bruplo"};
    std::vector<std::string> keys;
    for (const std::string& stem : stems)
        for (int i = 0; i < 1500; ++i) {
            std::string tail = std::to_string(i * 7919 % 10000);
            keys.push_back(stem + tail);
            keys.push_back(tail + stem); // the same ends, other beginnings
        }
    for (bool fold : {false, true}) {
        SCOPED_TRACE(fold ? "any case" : "exact");
        std::vector<std::string> texts;
        for (std::size_t k = 0; k < keys.size(); k += 3) {
            std::string q = keys[k];
            if (fold)
                for (char& c : q)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            texts.push_back(q);
        }
        const std::vector<std::string_view> queries(texts.begin(), texts.end());
        KeySet set;
        std::vector<std::uint32_t> group_of;
        build_key_set(set, queries, MatchRule{fold, false}, group_of);
        std::size_t found_count = 0;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            // Each key in a buffer of its own, other bytes after it.
            const std::string buffer = keys[k] + "\nx99999999";
            std::vector<std::uint32_t> found;
            match_key(
                set, buffer.data(), keys[k].size(), [&](std::uint32_t g) { found.push_back(g); },
                true);
            const bool wanted = k % 3 == 0;
            ASSERT_EQ(found.size(), wanted ? 1u : 0u) << keys[k];
            if (wanted) {
                EXPECT_EQ(found[0], group_of[k / 3]) << keys[k];
                ++found_count;
            }
        }
        EXPECT_EQ(found_count, texts.size());
    }
}

TEST(FindMatches, GathersEachGroupsRecordsInIndexOrder) {
    ScratchDir dir;
    write_file(dir.file("B.DAT"), ":b\n1\n:a\n2\n:B\n3\n:ab\n4\n:b\n5\n");
    write_file(dir.file("B.NDX"), std::string("\x02") + record(2, 3, "b") + record(2, 8, "a") +
                                      record(2, 13, "B") + record(2, 19, "ab") +
                                      record(2, 24, "b"));
    Lookup lookup;
    LookError error;
    ASSERT_TRUE(
        open_lookup(lookup, dir.file("B.DAT").c_str(), dir.file("B.NDX").c_str(), 255, {}, error))
        << error.message;
    std::vector<std::string_view> queries = {"b", "a", "b", "A"};
    KeySet set;
    std::vector<std::uint32_t> group_of;
    build_key_set(set, queries, MatchRule{true, true}, group_of);
    MatchList list;
    ASSERT_TRUE(find_matches(lookup, set, list, error)) << error.message;
    auto numbers_of = [&](std::size_t q) {
        std::vector<long long> numbers;
        std::uint32_t g = group_of[q];
        for (std::size_t m = list.group_start[g]; m < list.group_start[g + 1]; ++m)
            numbers.push_back(list.matches[m].number);
        return numbers;
    };
    EXPECT_EQ(numbers_of(0), (std::vector<long long>{1, 3, 5}));
    EXPECT_EQ(numbers_of(1), (std::vector<long long>{2, 4}));
    EXPECT_EQ(numbers_of(2), numbers_of(0));
    EXPECT_EQ(numbers_of(3), numbers_of(1));
    IndexRecord third = match_record(list, list.matches[list.group_start[group_of[0]] + 1]);
    EXPECT_EQ(std::string(third.key, third.key_length), "B") << "the record's key, not the query";
    EXPECT_EQ(third.previous_offset, 8);
    std::string out;
    EXPECT_TRUE(write_entry(lookup, third, true, append_to_string, &out, error)) << error.message;
    EXPECT_EQ(out, ":B\n3\n");
    close_lookup(lookup);
}

// An index of many blocks whose records the block scan settles a block at a
// time, and some it leaves to the careful read (keys of 64 bytes or more):
// every match carries the number, place and offsets that reading the
// records one by one gives, also for a search that starts after the first
// records, and one marked last of its offset is followed by another offset.
TEST(FindMatches, CountsEveryRecordAsReadingThemOneByOneDoes) {
    ScratchDir dir;
    write_file(dir.file("C.DAT"), std::string(70000, 'x') + "\n");
    std::string index(1, '\x03');
    const char* const stems[] = {"ab", "cd", "abc d", "ef", "cdab"};
    long long offset = 5;
    for (int r = 0; r < 3000; ++r) {
        std::string key = stems[r % 5] + std::to_string(r % 7);
        if (r % 97 == 0)
            key += std::string(70, 'z'); // left to the careful read
        index += record(3, offset, key);
        if (r % 4 != 0) // runs of records at one offset
            offset += 1 + r % 13;
    }
    write_file(dir.file("C.NDX"), index);
    const struct {
        std::vector<std::string_view> queries;
        MatchRule rule;
        std::size_t skipped; // records read before the search
    } cases[] = {
        {{"ab", "cd"}, MatchRule{false, true}, 0},   // prefixes of one length
        {{"ab", "cd"}, MatchRule{false, true}, 713}, // from a record within
        {{"a", "cda", "EF"}, MatchRule{true, true}, 0},
        {{"ab3", "cd1", "abc d2", "nothing"}, MatchRule{false, false}, 0},
        {{"ab3", "AB3"}, MatchRule{true, false}, 1500},
    };
    for (const auto& c : cases) {
        Lookup lookup;
        LookError error;
        ASSERT_TRUE(open_lookup(lookup, dir.file("C.DAT").c_str(), dir.file("C.NDX").c_str(), 255,
                                {}, error))
            << error.message;
        IndexRecord record;
        for (std::size_t r = 0; r < c.skipped; ++r)
            ASSERT_EQ(next_index_record(lookup.index, record), IndexRead::record);
        // What reading every record from there gives, matched as the search
        // matches it.
        struct Expected {
            IndexRecord record;
            std::string key;
            bool last_of_offset;
        };
        std::vector<Expected> expected;
        {
            IndexReader alone;
            ASSERT_TRUE(open_index(alone, dir.file("C.NDX").c_str()));
            std::vector<Expected> all;
            while (next_index_record(alone, record) == IndexRead::record) {
                if (!all.empty())
                    all.back().last_of_offset = all.back().record.data_offset != record.data_offset;
                all.push_back({record, std::string(record.key, record.key_length), true});
            }
            close_index(alone);
            for (std::size_t r = c.skipped; r < all.size(); ++r) {
                const std::string& key = all[r].key;
                for (std::string_view q : c.queries)
                    if (key_matches(c.rule, q.data(), q.size(), key.data(), key.size())) {
                        expected.push_back(all[r]);
                        break;
                    }
            }
        }
        KeySet set;
        std::vector<std::uint32_t> group_of;
        build_key_set(set, c.queries, c.rule, group_of);
        MatchList list;
        ASSERT_TRUE(find_matches(lookup, set, list, error)) << error.message;
        // A record's matches stand together in index order, once a query.
        std::vector<const Match*> records;
        for (std::uint32_t m : list.in_index_order)
            if (records.empty() || records.back()->number != list.matches[m].number)
                records.push_back(&list.matches[m]);
        ASSERT_EQ(records.size(), expected.size()) << c.skipped;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const Expected& e = expected[i];
            IndexRecord found = match_record(list, *records[i]);
            ASSERT_EQ(found.number, e.record.number) << i;
            EXPECT_EQ(found.position, e.record.position) << e.key;
            EXPECT_EQ(found.data_offset, e.record.data_offset) << e.key;
            EXPECT_EQ(found.previous_offset, e.record.previous_offset) << e.key;
            EXPECT_EQ(std::string(found.key, found.key_length), e.key);
            EXPECT_TRUE(!records[i]->last_of_offset || e.last_of_offset) << e.key;
        }
        close_lookup(lookup);
    }
}

// Prefixes of several lengths that the same records match: a record stands
// in every group it matches, so that there are more matches than records
// and the room taken for them grows past what was set aside at the start.
// Every group keeps each of its records, in index order, with its key.
TEST(FindMatches, PrefixesOfManyLengthsKeepEveryMatchOfEachGroup) {
    ScratchDir dir;
    write_file(dir.file("P.DAT"), std::string(70000, 'x') + "\n");
    std::string index(1, '\x03');
    std::vector<std::string> keys;
    const char* const stems[] = {"abcd", "abce", "abd", "b", "abcdefgh"};
    for (int r = 0; r < 20000; ++r) {
        keys.push_back(stems[r % 5] + std::to_string(r % 11));
        index += record(3, 5 + r, keys.back());
    }
    write_file(dir.file("P.NDX"), index);
    Lookup lookup;
    LookError error;
    ASSERT_TRUE(
        open_lookup(lookup, dir.file("P.DAT").c_str(), dir.file("P.NDX").c_str(), 255, {}, error))
        << error.message;
    const std::vector<std::string_view> queries = {"a", "ab", "abc", "abcd", "abcdefgh", "b", "c"};
    KeySet set;
    std::vector<std::uint32_t> group_of;
    build_key_set(set, queries, MatchRule{false, true}, group_of);
    MatchList list;
    ASSERT_TRUE(find_matches(lookup, set, list, error)) << error.message;
    std::size_t all = 0;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        std::vector<std::pair<long long, std::string>> expected, found;
        for (std::size_t r = 0; r < keys.size(); ++r)
            if (keys[r].compare(0, queries[q].size(), queries[q]) == 0)
                expected.emplace_back(static_cast<long long>(r) + 1, keys[r]);
        const std::uint32_t g = group_of[q];
        for (std::size_t m = list.group_start[g]; m < list.group_start[g + 1]; ++m) {
            const IndexRecord found_record = match_record(list, list.matches[m]);
            found.emplace_back(found_record.number,
                               std::string(found_record.key, found_record.key_length));
        }
        EXPECT_EQ(found, expected) << queries[q];
        all += expected.size();
    }
    EXPECT_GT(all, 2 * keys.size()) << "more matches than records";
    EXPECT_EQ(list.matches.size(), all);
    close_lookup(lookup);
}

// Room grown for a large array keeps what it held, at every size, whether
// it is advised for large pages or not.
TEST(LargeRoom, GrowingKeepsWhatWasHeld) {
    const std::size_t sizes[] = {0, 1, 1000, std::size_t{3} << 20};
    for (std::size_t size : sizes) {
        std::vector<std::uint32_t> numbers;
        std::string bytes;
        for (std::size_t i = 0; i < size; ++i) {
            make_room_large(numbers, 1);
            numbers.push_back(static_cast<std::uint32_t>(i * 2654435761u));
            make_room_large(bytes, 1);
            bytes.push_back(static_cast<char>('a' + i % 26));
        }
        reserve_large(numbers, 2 * size + 5);
        reserve_large(bytes, 2 * size + 5);
        EXPECT_GE(numbers.capacity(), 2 * size + 5);
        EXPECT_GE(bytes.capacity(), 2 * size + 5);
        ASSERT_EQ(numbers.size(), size);
        ASSERT_EQ(bytes.size(), size);
        for (std::size_t i = 0; i < size; ++i) {
            ASSERT_EQ(numbers[i], static_cast<std::uint32_t>(i * 2654435761u)) << size;
            ASSERT_EQ(bytes[i], static_cast<char>('a' + i % 26)) << size;
        }
    }
}

// The records of one group, asked about in any order and more than once: each
// holds exactly where its key waits more often than it stands in the group
// after it, whether the group is counted afresh or read on from the record
// asked about before; and a data file changed since the last confirmation
// is read again.
TEST(WriteEntry, RecordsOfAGroupHoldInEveryOrderAsTheirKeysWait) {
    const char* const keys[] = {"a", "b", "a", "c", "a", "b", "a", "a", "c", "b"};
    std::vector<std::string> group;
    for (int round = 0; round < 4; ++round)
        group.insert(group.end(), std::begin(keys), std::end(keys));
    std::string built, now;
    for (std::size_t i = 0; i < group.size(); ++i) {
        built += ":" + group[i] + "\n";
        // Some of the key lines renamed since the build.
        now += ":" + (i % 7 == 3 || i % 11 == 5 ? std::string("z") : group[i]) + "\n";
    }
    const long long offset = static_cast<long long>(built.size()) + 4;
    built = "pre\n" + built + "X\n";
    now = "pre\n" + now + "X\n";
    ASSERT_EQ(offset, static_cast<long long>(built.find("X\n")));

    // Which records a build of `data` confirms: those of a key that waits
    // there more often than it stands in the group after them.
    auto holding = [&](const std::string& data) {
        std::vector<bool> holds;
        for (std::size_t i = 0; i < group.size(); ++i) {
            std::size_t waiting = 0, later = 0;
            for (std::size_t at = data.find(":" + group[i] + "\n"); at != std::string::npos;
                 at = data.find(":" + group[i] + "\n", at + 1))
                ++waiting;
            for (std::size_t j = i + 1; j < group.size(); ++j)
                later += group[j] == group[i] ? 1 : 0;
            holds.push_back(later < waiting);
        }
        return holds;
    };
    ScratchDir dir;
    std::string index = "\x02";
    std::vector<IndexRecord> records;
    for (std::size_t i = 0; i < group.size(); ++i) {
        IndexRecord r;
        r.number = static_cast<std::int64_t>(i) + 1;
        r.position = static_cast<std::int64_t>(index.size());
        r.data_offset = offset;
        r.key = group[i].c_str();
        r.key_length = group[i].size();
        records.push_back(r);
        index += record(2, offset, group[i]);
    }
    write_file(dir.file("G.NDX"), index);
    std::vector<std::size_t> forward(group.size());
    for (std::size_t i = 0; i < forward.size(); ++i)
        forward[i] = i;
    std::vector<std::size_t> backward(forward.rbegin(), forward.rend()), twice, scattered;
    for (std::size_t i : forward) {
        twice.push_back(i);
        twice.push_back(i);
        scattered.push_back(i * 17 % group.size());
    }
    for (const std::string& data : {built, now}) {
        const std::vector<bool> holds = holding(data);
        write_file(dir.file("G.DAT"), data);
        for (const std::vector<std::size_t>* order : {&forward, &backward, &twice, &scattered}) {
            Lookup lookup;
            LookError error;
            ASSERT_TRUE(open_lookup(lookup, dir.file("G.DAT").c_str(), dir.file("G.NDX").c_str(),
                                    255, {}, error))
                << error.message;
            for (std::size_t i : *order) {
                SCOPED_TRACE(testing::Message() << "record " << i + 1 << " (\"" << group[i]
                                                << "\"), data " << (data == now ? "now" : "built"));
                // Each record of the scattered order is confirmed without its
                // entry first, as tarvek_verify does.
                if (order == &scattered) {
                    EXPECT_EQ(write_entry(lookup, records[i], false, nullptr, nullptr, error),
                              holds[i]);
                }
                std::string out;
                bool held = write_entry(lookup, records[i], false, append_to_string, &out, error);
                EXPECT_EQ(held, holds[i]);
                EXPECT_EQ(out, held ? "X\n" : "");
            }
            close_lookup(lookup);
        }
    }
    // A lookup that confirmed the group once sees the data file changed
    // under it.
    Lookup lookup;
    LookError error;
    write_file(dir.file("G.DAT"), built);
    ASSERT_TRUE(
        open_lookup(lookup, dir.file("G.DAT").c_str(), dir.file("G.NDX").c_str(), 255, {}, error));
    std::string out;
    EXPECT_TRUE(write_entry(lookup, records[0], false, append_to_string, &out, error));
    write_file(dir.file("G.DAT"), now);
    set_modified_time(dir.file("G.DAT"), modified_time(dir.file("G.DAT")) + 10);
    const std::vector<bool> holds = holding(now);
    for (std::size_t i = 0; i < group.size(); ++i)
        EXPECT_EQ(write_entry(lookup, records[i], false, append_to_string, &out, error), holds[i])
            << "record " << i + 1;
    close_lookup(lookup);
}

TEST(OpenLookup, SaysWhyAFileCannotBeOpened) {
    ScratchDir dir;
    write_file(dir.file("B.DAT"), ":b\n1\n");
    write_file(dir.file("B.NDX"), std::string("\x02") + record(2, 3, "b"));
    struct Case {
        std::string data, index;
        LookFailure failure;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"none.DAT", "B.NDX", LookFailure::cannot_open_data, "none.DAT: No such file or directory"},
        {"B.DAT", "none.NDX", LookFailure::cannot_open_index,
         "none.NDX: No such file or directory"},
        {".", "B.NDX", LookFailure::data_not_regular, ".: is not a regular file"},
    };
    for (const Case& c : cases) {
        Lookup lookup;
        LookError error;
        EXPECT_FALSE(open_lookup(lookup, dir.file(c.data).c_str(), dir.file(c.index).c_str(), 255,
                                 {}, error));
        close_lookup(lookup);
        EXPECT_EQ(error.failure, c.failure);
        EXPECT_EQ(error.message, dir.file(c.message));
    }
}

} // namespace
