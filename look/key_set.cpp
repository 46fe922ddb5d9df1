/*
 * Builds the tables that match_key reads for each key. Queries are folded and equal ones merged
 * into groups, whose texts go into one string and whose hashes go into the slots; the bit tables,
 * lengths and scan filter are then derived from the finished groups. Hashes made here must agree
 * with those made from keys at lookup, or a query would silently never be found.
 */
#include "look/key_set.h"

#include <algorithm>

namespace tarvek::detail {

namespace {

using namespace key_set_detail;

// Takes the same steps as the growing hash in match_key and prefix_group; a change to one must be
// made in all.
std::uint32_t hash_text(const char* text, std::size_t length) {
    std::uint64_t hash = hash_start;
    for (std::size_t i = 0; i < length; ++i)
        hash = hash_byte(hash, static_cast<unsigned char>(text[i]));
    return finish_hash(hash);
}

// The groups in the set's filter; none where a group is the empty prefix,
// which every key begins with.
void filter_groups(KeySet& set) {
    if (set.groups.empty() || set.empty_group != 0)
        return;
    // The shortest query's length, since front() is the smallest once the lengths are sorted;
    // hence the call at the very end of build_key_set.
    const std::size_t head_length = set.rule.prefix ? set.lengths.front() : 0;
    if (!index_scan::start_key_filter(set.filter, set.groups.size(), set.rule.fold_case,
                                      head_length))
        return;
    for (const KeyGroup& group : set.groups)
        index_scan::add_filter_key(set.filter, set.text.data() + group.start, group.length);
}

} // namespace

void build_key_set(KeySet& set, const std::vector<std::string_view>& queries, const MatchRule& rule,
                   std::vector<std::uint32_t>& group_of) {
    set = KeySet{};
    set.rule = rule;
    // At least twice as many slots as queries, so an empty one always remains to end the probe in
    // find_group. 20 queries need 40 and get 64.
    std::size_t slot_count = 16;
    while (slot_count < 2 * queries.size())
        slot_count *= 2;
    set.slots.assign(slot_count, KeySlot{});
    group_of.assign(queries.size(), 0);

    std::string folded;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        folded.assign(queries[q].data(), queries[q].size());
        if (rule.fold_case)
            for (char& c : folded)
                c = static_cast<char>(fold_ascii(static_cast<unsigned char>(c)));
        // The empty prefix gets a group but no slot or length, because match_key reports it apart
        // from the table.
        if (folded.empty() && rule.prefix) {
            if (set.empty_group == 0) {
                set.groups.push_back({set.text.size(), 0});
                set.empty_group = static_cast<std::uint32_t>(set.groups.size());
            }
            group_of[q] = set.empty_group - 1;
            continue;
        }
        // The text is folded already, and nothing promises 8 readable bytes after it, hence false
        // for both flags.
        std::uint32_t hash = rule.prefix ? hash_text(folded.data(), folded.size())
                                         : hash_words(folded.data(), folded.size(), false, false);
        // An equal earlier query is found here and its group reused: under fold_case "Ab" and "ab"
        // both get group 0.
        std::uint32_t group = find_group(set, folded.data(), folded.size(), hash);
        if (group == 0) {
            // The start must be taken before the text is appended. It is an offset, as the string
            // may move when it grows.
            set.groups.push_back({set.text.size(), folded.size()});
            set.text += folded;
            group = static_cast<std::uint32_t>(set.groups.size());
            std::size_t mask = set.slots.size() - 1;
            std::size_t i = hash & mask;
            while (set.slots[i].group != 0)
                i = (i + 1) & mask;
            set.slots[i] = {hash, group};
            set.longest = std::max(set.longest, folded.size());
            set.lengths.push_back(folded.size());
        }
        group_of[q] = group - 1;
    }
    // Sized by distinct groups, so it waits for the loop above. 100 groups ask for 1600 bits and
    // get 2048: 32 words, mask 31.
    std::size_t bits = 1024;
    while (bits < 16 * set.groups.size())
        bits *= 2;
    // As many words as the 32 bits of a hash below its three bits' can tell.
    bits = static_cast<std::size_t>(std::min<std::uint64_t>(bits, std::uint64_t{64} << 32));
    set.hash_bits.assign(bits / 64, 0);
    set.text_bits.assign(bits / 64, 0);
    set.hash_word_mask = static_cast<std::uint32_t>(bits / 64 - 1);
    for (const KeyGroup& group : set.groups) {
        const char* text = set.text.data() + group.start;
        std::uint64_t quick = first_hash(text, group.length, false, false);
        set.hash_bits[hash_word(quick, set.hash_word_mask)] |= hash_word_bits(quick);
        if (!rule.prefix) {
            std::uint32_t whole = hash_words(text, group.length, false, false);
            set.text_bits[text_word(whole, set.hash_word_mask)] |= text_word_bits(whole);
        }
    }
    // match_key stops at the first length beyond the key's and extends its hash from one to the
    // next, so they must ascend; a repeated length would report a group twice.
    std::sort(set.lengths.begin(), set.lengths.end());
    set.lengths.erase(std::unique(set.lengths.begin(), set.lengths.end()), set.lengths.end());
    set.length_wanted.assign(set.longest + 1, 0);
    for (std::size_t length : set.lengths)
        set.length_wanted[length] = 1;
    filter_groups(set);
}

std::uint32_t query_group(const KeySet& set, const char* key, std::size_t length, bool padded) {
    const std::uint32_t hash = hash_words(key, length, set.rule.fold_case, padded);
    const std::uint64_t bits = text_word_bits(hash);
    // A missing bit proves that no group has this hash. Bits may be set by several groups
    // together, so a pass still needs find_group to compare the text.
    if ((set.text_bits[text_word(hash, set.hash_word_mask)] & bits) != bits)
        return 0;
    return find_group(set, key, length, hash);
}

} // namespace tarvek::detail
