// The entries of every record of a query in one call: the search through
// tarvek_find and tarvek_find_next, then each record's entry through
// tarvek_entry, so that what it finds, confirms and fails with is theirs.
#include "tarvek/tarvek.h"

#include "api/handle.h"

#include <cstddef>
#include <string>
#include <vector>

using namespace tarvek::detail;

namespace {

// The records of a search, kept past the next read of the index: their keys
// back to back in `keys`, each with its NUL, since an unloaded handle's key
// stays only until then.
struct FoundRecords {
    std::vector<tarvek_record> records;
    std::vector<std::size_t> key_starts;
    std::string keys;
};

// Finds every record of the query; TARVEK_NOT_FOUND once the last is found.
int find_all(tarvek_index* index, const char* key, size_t length, unsigned match,
             FoundRecords& found) {
    tarvek_record r;
    int status = tarvek_find(index, key, length, match, &r);
    while (status == TARVEK_OK) {
        found.key_starts.push_back(found.keys.size());
        found.keys.append(r.key, r.key_length);
        found.keys.push_back('\0');
        found.records.push_back(r);
        status = tarvek_find_next(index, &r);
    }
    for (std::size_t i = 0; i < found.records.size(); ++i)
        found.records[i].key = found.keys.c_str() + found.key_starts[i];
    return status;
}

int append_entry_text(void* context, const char* text, size_t length) {
    static_cast<std::string*>(context)->append(text, length);
    return 0;
}

// Confirms and reads the entry of each record found, in their order, and
// hands it out whole.
int hand_out_entries(tarvek_index* index, const FoundRecords& found, unsigned flags,
                     tarvek_found_entry_fn on_entry, void* context) {
    std::string text;
    for (const tarvek_record& r : found.records) {
        text.clear();
        if (int status = tarvek_entry(index, &r, flags, append_entry_text, &text);
            status != TARVEK_OK)
            return status;
        if (on_entry(context, &r, text.data(), text.size()) != 0)
            return TARVEK_STOPPED;
    }
    return TARVEK_OK;
}

} // namespace

extern "C" {

int tarvek_find_entries(tarvek_index* index, const char* key, size_t length, unsigned match,
                        unsigned flags, tarvek_found_entry_fn on_entry, void* context) {
    if (int status = enter(index, on_entry != nullptr); status != TARVEK_OK)
        return status;
    if (int status = known_bits(index, flags, TARVEK_KEY_LINE, "flags"); status != TARVEK_OK)
        return status;
    return guarded(index, [&]() -> int {
        FoundRecords found;
        int status = find_all(index, key, length, match, found);
        if (status != TARVEK_NOT_FOUND)
            return status;
        if (found.records.empty())
            return TARVEK_NOT_FOUND;
        return hand_out_entries(index, found, flags, on_entry, context);
    });
}

} // extern "C"
