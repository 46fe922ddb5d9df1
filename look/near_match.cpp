#include "look/near_match.h"

#include "look/key_match.h"

#include <algorithm>

namespace tarvek::detail {

namespace {

unsigned char byte_of(const NearQuery& near, char c) {
    auto byte = static_cast<unsigned char>(c);
    return near.fold_case ? fold_ascii(byte) : byte;
}

// The distance by the bit-parallel rule for a query of 1 to 64 bytes: a
// column of the table kept as the bits of its vertical steps up (vp) and down
// (vn); `score` follows the query's last row.
unsigned bit_distance(const NearQuery& near, const char* key, std::size_t length) {
    const std::size_t m = near.query.size();
    const std::uint64_t last = std::uint64_t{1} << (m - 1);
    const unsigned over = near.edits + 1;
    std::uint64_t vp = ~std::uint64_t{0}, vn = 0, d0 = 0, before = 0;
    std::size_t score = m;
    for (std::size_t j = 0; j < length; ++j) {
        const std::uint64_t eq = near.equal[byte_of(near, key[j])];
        // A swap of this key byte and the one before.
        const std::uint64_t swap = ((~d0 & eq) << 1) & before;
        d0 = (((eq & vp) + vp) ^ vp) | eq | vn | swap;
        std::uint64_t hp = vn | ~(d0 | vp);
        std::uint64_t hn = vp & d0;
        if ((hp & last) != 0)
            ++score;
        else if ((hn & last) != 0)
            --score;
        hp = hp << 1 | 1; // the top row counts the key's bytes
        hn <<= 1;
        vp = hn | ~(d0 | hp);
        vn = hp & d0;
        before = eq;
        // The rest of the key can bring the score down by one a byte at most.
        if (score > over + (length - j - 1))
            return over;
    }
    return score < over ? static_cast<unsigned>(score) : over;
}

// The distance by the table, for queries longer than 64 bytes: three rows
// kept, and of each only the band of cells within `edits` of the diagonal,
// since a cell farther off is more than `edits` already.
unsigned table_distance(NearQuery& near, const char* key, std::size_t length) {
    const std::string& q = near.query;
    const std::size_t m = q.size(), e = near.edits;
    const unsigned over = near.edits + 1;
    unsigned* two_up = near.rows.data();
    unsigned* up = two_up + (m + 2);
    unsigned* row = up + (m + 2);
    for (std::size_t i = 0; i <= m && i <= e + 1; ++i)
        up[i] = static_cast<unsigned>(std::min<std::size_t>(i, over));
    unsigned lowest_up = 0; // of the row before, which a swap may still take up
    for (std::size_t j = 1; j <= length; ++j) {
        const unsigned char b = byte_of(near, key[j - 1]);
        const std::size_t low = j > e ? j - e : 1, high = std::min(m, j + e);
        row[low - 1] = low == 1 ? static_cast<unsigned>(std::min<std::size_t>(j, over)) : over;
        unsigned lowest = over;
        for (std::size_t i = low; i <= high; ++i) {
            const auto a = static_cast<unsigned char>(q[i - 1]);
            unsigned best = std::min({up[i] + 1, row[i - 1] + 1, up[i - 1] + (a == b ? 0u : 1u)});
            if (i > 1 && j > 1 && a == byte_of(near, key[j - 2]) &&
                static_cast<unsigned char>(q[i - 2]) == b)
                best = std::min(best, two_up[i - 2] + 1);
            row[i] = std::min(best, over);
            lowest = std::min(lowest, row[i]);
        }
        row[high + 1] = over; // the next row's band reaches one cell further
        if (lowest >= over && lowest_up + 1 >= over)
            return over;
        lowest_up = lowest;
        unsigned* oldest = two_up;
        two_up = up;
        up = row;
        row = oldest;
    }
    return up[m] < over ? up[m] : over;
}

} // namespace

void make_near_query(NearQuery& near, const char* query, std::size_t length, unsigned edits,
                     bool fold_case) {
    near.query.assign(query, length);
    near.edits = edits;
    near.fold_case = fold_case;
    std::fill(std::begin(near.equal), std::end(near.equal), std::uint64_t{0});
    for (char& c : near.query)
        c = static_cast<char>(byte_of(near, c));
    for (unsigned b = 0; b < 256; ++b)
        near.bit_of[b] = std::uint64_t{1} << (byte_of(near, static_cast<char>(b)) & 63);
    near.bytes_seen = key_bytes_seen(near, near.query.data(), length);
    std::fill(std::begin(near.ends), std::end(near.ends), std::uint8_t{0});
    near.by_ends = length > edits;
    if (near.by_ends) {
        for (unsigned b = 0; b < 256; ++b) {
            const unsigned char c = byte_of(near, static_cast<char>(b));
            for (std::size_t i = 0; i <= edits; ++i) {
                if (static_cast<unsigned char>(near.query[i]) == c)
                    near.ends[b] |= 1u;
                if (static_cast<unsigned char>(near.query[length - 1 - i]) == c)
                    near.ends[b] |= 2u;
            }
        }
    }
    if (length <= 64) {
        for (std::size_t i = 0; i < length; ++i)
            near.equal[static_cast<unsigned char>(near.query[i])] |= std::uint64_t{1} << i;
        near.rows.clear();
    } else {
        near.rows.assign(3 * (length + 2), 0);
    }
}

unsigned near_distance(NearQuery& near, const char* key, std::size_t length) {
    const std::size_t m = near.query.size();
    const unsigned over = near.edits + 1;
    // A key more than `edits` bytes shorter or longer is too far.
    if ((m > length ? m - length : length - m) > near.edits)
        return over;
    if (m == 0)
        return static_cast<unsigned>(length);
    return m <= 64 ? bit_distance(near, key, length) : table_distance(near, key, length);
}

} // namespace tarvek::detail
