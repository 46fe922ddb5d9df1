/*
 * Compiles a wildcard pattern into a flat list of items, each matching exactly one key byte, and
 * tests keys against it. Stars are not items: they cut the list into runs, index ranges over the
 * items, so a pattern without a star has one run and each group of adjacent stars adds one more.
 * Compilation also checks the pattern against the key rules and collects the unfolded literal
 * start and a literal byte pair. Matching pins the first and last runs to the ends of the key and
 * places the others from left to right. A pattern must have compiled without a fault before it is
 * matched, since matching relies on its list of runs being filled.
 */
#include "look/glob_match.h"

#include "data/key_line.h"
#include "look/index_reader.h"

namespace tarvek::detail {

namespace {

// The upper two bits of the byte pick one of the 64-bit words and the lower six the bit in it: 'a'
// (97) is bit 33 of word 1. Members are stored folded because item_matches folds the key byte
// before it looks.
void add_to_set(GlobSet& set, unsigned char c, bool fold_case) {
    if (fold_case)
        c = fold_ascii(c);
    set.bits[c >> 6] |= std::uint64_t{1} << (c & 63);
}

// Reads the set that begins after the "[" at `at`; false, with nothing
// taken, where no "]" closes it. `at` ends past the "]".
bool read_set(GlobPattern& glob, const char* p, std::size_t length, std::size_t& at) {
    std::size_t i = at + 1;
    const bool complement = i < length && p[i] == '!';
    if (complement)
        ++i;
    GlobSet set;
    bool first = true;
    // A "]" in first place, also right after "!", is a member and does not close the set: "[]a]"
    // holds "]" and "a".
    for (; i < length && (first || p[i] != ']'); first = false) {
        unsigned char low = static_cast<unsigned char>(p[i]);
        if (low == '\\' && i + 1 < length)
            low = static_cast<unsigned char>(p[++i]);
        ++i;
        unsigned char high = low;
        // A "-" between two members makes a range; first or last, it is itself.
        if (i + 1 < length && p[i] == '-' && p[i + 1] != ']') {
            high = static_cast<unsigned char>(p[i + 1]);
            i += 2;
            if (high == '\\' && i < length)
                high = static_cast<unsigned char>(p[i++]);
        }
        // The counter is wider than a byte so that a range up to 255 ends instead of wrapping to
        // 0. A range that runs backwards, such as "z-a", adds nothing.
        for (unsigned c = low; c <= high; ++c)
            add_to_set(set, static_cast<unsigned char>(c), glob.fold_case);
    }
    // `at` and `glob` are still untouched here, so the caller can go on to take the "[" as a plain
    // byte.
    if (i >= length)
        return false;
    if (complement)
        for (std::uint64_t& word : set.bits)
            word = ~word;
    GlobItem item;
    item.kind = GlobItemKind::set;
    item.set = static_cast<std::uint32_t>(glob.sets.size());
    glob.sets.push_back(set);
    glob.items.push_back(item);
    at = i + 1;
    return true;
}

// Whether a star comes right before item `item`.
bool star_before(const GlobPattern& glob, std::size_t item) {
    for (std::size_t r = 1; r < glob.runs.size(); ++r)
        if (glob.runs[r].begin == item)
            return true;
    return false;
}

// Where the pattern's spaces, each the one space of a two-word key, make a
// key of more or fewer words: `spaces` are the pattern positions of the
// spaces that stand for themselves, `items` the items they are.
QueryCheck check_spaces(const GlobPattern& glob, const std::vector<std::size_t>& spaces,
                        const std::vector<std::size_t>& items) {
    QueryCheck check;
    for (std::size_t s = 0; s < spaces.size() && check.fault == QueryFault::none; ++s) {
        check.position = spaces[s];
        const std::size_t item = items[s];
        // After a closing star the last run is empty and begins past every item, so in "a *" the
        // space does not count as last.
        const bool last = item + 1 == glob.items.size() && glob.runs.back().begin <= item;
        if (item == 0 && !star_before(glob, 0))
            check.fault = QueryFault::leading_space;
        else if (s > 0 && items[s - 1] + 1 == item && !star_before(glob, item))
            check.fault = QueryFault::double_space;
        else if (s > 0)
            check.fault = QueryFault::third_word;
        else if (last)
            check.fault = QueryFault::trailing_space;
    }
    return check;
}

bool item_matches(const GlobPattern& glob, const GlobItem& item, unsigned char c) {
    if (glob.fold_case)
        c = fold_ascii(c);
    switch (item.kind) {
    case GlobItemKind::byte:
        return c == item.byte;
    case GlobItemKind::any:
        return true;
    case GlobItemKind::set:
        break;
    }
    return (glob.sets[item.set].bits[c >> 6] >> (c & 63) & 1) != 0;
}

// Reads as many key bytes as the run has items; the caller makes sure they are there.
bool run_matches(const GlobPattern& glob, const GlobRun& run, const char* key) {
    for (std::size_t i = run.begin; i < run.end; ++i)
        if (!item_matches(glob, glob.items[i], static_cast<unsigned char>(key[i - run.begin])))
            return false;
    return true;
}

// The first two bytes that stand for themselves side by side in a run after
// a star; the run before the first star is tested where it stands.
void find_pair(GlobPattern& glob) {
    for (std::size_t r = 1; r < glob.runs.size() && !glob.pair; ++r)
        for (std::size_t i = glob.runs[r].begin; i + 1 < glob.runs[r].end && !glob.pair; ++i)
            if (glob.items[i].kind == GlobItemKind::byte &&
                glob.items[i + 1].kind == GlobItemKind::byte) {
                glob.pair = true;
                glob.pair_first = glob.items[i].byte;
                glob.pair_second = glob.items[i + 1].byte;
            }
}

} // namespace

// On a fault, `position` is the pattern byte at which it was found, or `length` for a pattern that
// is too long.
QueryCheck compile_glob(GlobPattern& glob, const char* p, std::size_t length, bool fold_case) {
    glob = GlobPattern{};
    glob.fold_case = fold_case;
    QueryCheck check;
    if (length == 0) {
        check.fault = QueryFault::empty;
        return check;
    }
    std::vector<std::size_t> spaces, space_items;
    bool literal = true; // no wildcard yet
    GlobRun run;
    for (std::size_t at = 0; at < length;) {
        auto c = static_cast<unsigned char>(p[at]);
        if (!is_visible(c) && c != ' ') {
            check.fault = QueryFault::bad_byte;
            check.position = at;
            return check;
        }
        if (c == '*') {
            run.end = glob.items.size();
            glob.runs.push_back(run);
            run.begin = run.end;
            glob.star = true;
            literal = false;
            // Adjacent stars count as one, so only the first and last runs can be empty.
            while (at < length && p[at] == '*')
                ++at;
            continue;
        }
        if (c == '[' && read_set(glob, p, length, at)) {
            literal = false;
            continue;
        }
        GlobItem item;
        if (c == '?') {
            item.kind = GlobItemKind::any;
            literal = false;
        } else {
            if (c == '\\') {
                if (at + 1 == length) {
                    check.fault = QueryFault::lone_escape;
                    check.position = at;
                    return check;
                }
                c = static_cast<unsigned char>(p[++at]);
                if (!is_visible(c) && c != ' ') {
                    check.fault = QueryFault::bad_byte;
                    check.position = at;
                    return check;
                }
            }
            if (c == ' ') {
                spaces.push_back(at);
                space_items.push_back(glob.items.size());
            }
            // Taken before folding: with `fold_case` the items hold folded bytes, while this
            // prefix keeps the pattern's own case.
            if (literal)
                glob.literal_start.push_back(static_cast<char>(c));
            item.byte = fold_case ? fold_ascii(c) : c;
        }
        glob.items.push_back(item);
        ++at;
    }
    run.end = glob.items.size();
    glob.runs.push_back(run);
    glob.min_length = glob.items.size();
    find_pair(glob);
    if (glob.min_length > max_key_length) {
        check.fault = QueryFault::too_long;
        check.position = length;
        return check;
    }
    return check_spaces(glob, spaces, space_items);
}

bool glob_matches(const GlobPattern& glob, const char* key, std::size_t length) {
    // Also keeps the first and last runs from overlapping: "ab*ba" needs 4 bytes, so "aba" fails
    // here.
    if (length < glob.min_length)
        return false;
    const GlobRun& head = glob.runs.front();
    const std::size_t head_length = head.end - head.begin;
    if (!glob.star)
        return length == head_length && run_matches(glob, head, key);
    const GlobRun& tail = glob.runs.back();
    const std::size_t tail_length = tail.end - tail.begin;
    if (!run_matches(glob, head, key) || !run_matches(glob, tail, key + length - tail_length))
        return false;
    // Each run between two stars at the first place it fits, after the run
    // before it and before the last run.
    std::size_t at = head_length;
    const std::size_t end = length - tail_length;
    // The earliest fit is enough, with no backtracking, as it leaves the most room for later runs.
    // For "a*bc*d" on "abxbcd", `end` is 5 and "bc" is tried at 1 and 2, then fits at 3.
    for (std::size_t r = 1; r + 1 < glob.runs.size(); ++r) {
        const GlobRun& middle = glob.runs[r];
        const std::size_t size = middle.end - middle.begin;
        while (at + size <= end && !run_matches(glob, middle, key + at))
            ++at;
        if (at + size > end)
            return false;
        at += size;
    }
    return true;
}

} // namespace tarvek::detail
