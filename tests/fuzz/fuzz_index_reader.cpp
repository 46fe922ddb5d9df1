// Fuzzing of the index reader: it must accept exactly the well-formed index
// files, hand out exactly their records, and never read out of bounds.
// Every form of the block scan's masks is held to the record-by-record read.
// Input: one byte that chooses the read block size, four that give the data
// file's size (or none known), then the index file's bytes.
#include "look/index_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarvek::detail;

namespace {

struct Record {
    std::int64_t offset;
    std::string key;
    std::int64_t number, position, previous;
    bool operator==(const Record& o) const {
        return offset == o.offset && key == o.key && number == o.number && position == o.position &&
               previous == o.previous;
    }
};

bool visible(unsigned char c) {
    return c >= 0x21 && c <= 0x7E;
}

bool sound_key(const std::string& key) {
    // No build writes a key longer than a line of 32,767 characters less its colon.
    if (key.empty() || key.size() > 32766 || !visible(key.front()) || !visible(key.back()))
        return false;
    int spaces = 0;
    for (unsigned char c : key) {
        if (c == ' ')
            ++spaces;
        else if (!visible(c))
            return false;
    }
    return spaces <= 1;
}

// The format, straight: false for a malformed file.
bool reference(const std::string& bytes, std::int64_t data_size, std::vector<Record>& records) {
    if (bytes.empty())
        return false;
    std::size_t width = static_cast<unsigned char>(bytes[0]);
    if (width < 2 || width > 4)
        return false;
    std::size_t pos = 1;
    std::int64_t last = 0, previous = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < width)
            return false;
        std::int64_t offset = 0;
        for (std::size_t i = width; i-- > 0;)
            offset = offset << 8 | static_cast<unsigned char>(bytes[pos + i]);
        std::size_t end = bytes.find('\n', pos + width);
        if (end == std::string::npos)
            return false;
        std::string key = bytes.substr(pos + width, end - pos - width);
        if (!sound_key(key) || offset > 2147483647 || (data_size >= 0 && offset >= data_size))
            return false;
        if (offset != last) {
            previous = last;
            last = offset;
        }
        records.push_back({offset, key, static_cast<std::int64_t>(records.size()) + 1,
                           static_cast<std::int64_t>(pos), previous});
        pos = end + 1;
    }
    return true;
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The keys a search by a key filter looks for, and the prefixes (their
// first bytes, at most 3).
struct Chosen {
    std::vector<std::string> keys, prefixes;
};

// Which records a search takes: all of them (1), those whose key begins
// with `letter` (2), told to the block scan as a hint (3), with its capital
// too (4), or only those of `length` bytes (5); or, whatever their first
// byte, those of `length` to `length` + 3 bytes (6); or those that hold
// `letter` or its capital followed by a 'b', anywhere (7); or, told to the
// scan by a key filter, the chosen keys (8), in any case (9), or the keys
// that begin with a chosen prefix (10), in any case (11).
bool takes(int pick, char letter, std::size_t length, const char* key, std::size_t n,
           const Chosen& chosen) {
    const char capital = static_cast<char>(letter - ('a' - 'A'));
    const std::string k(key, n);
    switch (pick) {
    case 8:
        return std::find(chosen.keys.begin(), chosen.keys.end(), k) != chosen.keys.end();
    case 9:
        for (const std::string& c : chosen.keys)
            if (lower(c) == lower(k))
                return true;
        return false;
    case 10:
        for (const std::string& c : chosen.prefixes)
            if (k.compare(0, c.size(), c) == 0)
                return true;
        return false;
    case 11:
        for (const std::string& c : chosen.prefixes)
            if (lower(k).compare(0, c.size(), lower(c)) == 0)
                return true;
        return false;
    case 1:
        return true;
    case 6:
        return n >= length && n <= length + 3;
    case 7:
        for (std::size_t i = 0; i + 1 < n; ++i)
            if ((key[i] == letter || key[i] == capital) && key[i + 1] == 'b')
                return true;
        return false;
    case 4:
        return key[0] == letter || key[0] == capital;
    case 5:
        return key[0] == letter && n == length;
    default:
        return key[0] == letter;
    }
}

// Reads the index in `file` from its start, record by record (`pick` 0) or
// with the block scan, taking the records that `takes` picks. False with
// `error` set for a malformed file.
bool read_all(std::FILE* file, std::size_t block_size, std::int64_t data_size, int pick,
              char letter, std::size_t length, const Chosen& chosen, std::vector<Record>& records,
              std::string& error, MaskForm form = MaskForm::portable) {
    std::rewind(file);
    // The reader closes the file it is given: it gets a copy of the stream.
    std::FILE* copy = fdopen(dup(fileno(file)), "rb");
    if (copy == nullptr)
        std::abort();
    IndexReader reader;
    bool accepted = open_index_stream(reader, copy, "X.NDX", data_size, block_size);
    if (accepted && !index_scan::use_mask_form(reader, form))
        std::abort();
    if (accepted) {
        index_scan::ScanHint hint;
        if (pick >= 3 && pick <= 5) {
            hint.first = true;
            hint.lower = static_cast<unsigned char>(letter);
            hint.upper = pick == 4 ? static_cast<unsigned char>(letter - ('a' - 'A')) : hint.lower;
            hint.length = pick == 5 ? length : 0;
        }
        if (pick == 6) {
            hint.shortest = length;
            hint.longest = length + 3;
        }
        if (pick == 7) {
            hint.pair = true;
            hint.lower = static_cast<unsigned char>(letter);
            hint.upper = static_cast<unsigned char>(letter - ('a' - 'A'));
            hint.second_lower = hint.second_upper = 'b';
        }
        index_scan::KeyFilter filter;
        if (pick >= 8) {
            const bool prefixes = pick >= 10, fold_case = pick == 9 || pick == 11;
            const std::vector<std::string>& given = prefixes ? chosen.prefixes : chosen.keys;
            std::size_t shortest = 8;
            for (const std::string& c : given)
                shortest = std::min(shortest, c.size());
            if (!index_scan::start_key_filter(filter, given.size(), fold_case,
                                              prefixes ? shortest : 0))
                std::abort();
            for (const std::string& c : given) {
                const std::string text = fold_case ? lower(c) : c;
                index_scan::add_filter_key(filter, text.data(), text.size());
            }
            hint.keys = &filter;
        }
        IndexRecord record;
        IndexRead read;
        auto wanted = [&](const char* key, std::size_t n) {
            return takes(pick, letter, length, key, n, chosen);
        };
        while ((read = pick == 0
                           ? next_index_record(reader, record)
                           : find_index_record(reader, record, hint, wanted)) == IndexRead::record)
            records.push_back({record.data_offset, std::string(record.key, record.key_length),
                               record.number, record.position, record.previous_offset});
        accepted = read == IndexRead::end;
    }
    error = reader.error;
    close_index(reader);
    return accepted;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 5)
        return 0;
    // Blocks of a few bytes, or one that holds most inputs whole.
    std::size_t block_size = bytes[0] & 0x40 ? 65536 : 1 + bytes[0] % 32;
    std::int64_t data_size =
        bytes[1] & 0x80 ? -1 : bytes[1] << 24 | bytes[2] << 16 | bytes[3] << 8 | bytes[4];
    std::string index(reinterpret_cast<const char*>(bytes + 5), size - 5);

    std::FILE* file = std::tmpfile();
    if (file == nullptr || std::fwrite(index.data(), 1, index.size(), file) != index.size())
        std::abort();
    // Record by record; then by the block scan, taking every record, those
    // whose key begins with the block size's letter, told to the scan or not,
    // and those of the length the input's size gives, or near it whatever
    // their first byte: the same records, every
    // field of them, and the same error at the same byte.
    const char letter = static_cast<char>('a' + block_size % 26);
    const std::size_t length = 1 + index.size() % 70;
    std::vector<Record> records;
    std::string error;
    Chosen chosen;
    bool accepted =
        read_all(file, block_size, data_size, 0, letter, length, chosen, records, error);
    // The keys of every third record, in capitals where the block size is
    // odd, and one of no record; their prefixes of 1 to 3 bytes.
    chosen.keys.push_back("ka");
    for (std::size_t i = 0; i < records.size(); i += 3) {
        std::string key = records[i].key;
        if (block_size % 2 == 1)
            for (char& c : key)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        chosen.keys.push_back(key);
    }
    for (std::size_t i = 0; i < chosen.keys.size(); ++i)
        chosen.prefixes.push_back(chosen.keys[i].substr(0, 1 + (i + block_size) % 3));
    // Every form of the block scan's masks that this processor runs.
    std::size_t forms_run;
    const index_scan::IndexMaskForm* forms = index_scan::index_mask_forms(forms_run);
    for (std::size_t f = 0; f < forms_run; ++f) {
        for (int pick : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) {
            std::vector<Record> scanned;
            std::string scan_error;
            bool scan_accepted = read_all(file, block_size, data_size, pick, letter, length, chosen,
                                          scanned, scan_error, forms[f].form);
            std::vector<Record> wanted;
            for (const Record& r : records)
                if (takes(pick, letter, length, r.key.data(), r.key.size(), chosen))
                    wanted.push_back(r);
            if (scan_accepted != accepted || scan_error != error || scanned != wanted) {
                std::fprintf(stderr, "the scan (%d, %s) differs: %s / %s\n", pick, forms[f].name,
                             scan_error.c_str(), error.c_str());
                std::abort();
            }
        }
    }
    std::fclose(file);

    std::vector<Record> expected;
    bool sound = reference(index, data_size, expected);
    if (accepted != sound) {
        std::fprintf(stderr, "accepted %d, well-formed %d\n", accepted, sound);
        std::abort();
    }
    // Of a malformed file, both give the sound records before the fault.
    if (records != expected) {
        std::fprintf(stderr, "%zu records, %zu expected\n", records.size(), expected.size());
        std::abort();
    }
    return 0;
}
